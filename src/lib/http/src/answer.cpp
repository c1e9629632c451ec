/*
 * Turns a handler's Response into the header, body or file to send. finishAnswer drives the rest:
 * it settles size and type while the content is still in place, decides on keep-alive, moves the
 * content into the Answer, and formats the headers last, once they are final. refusalAnswer runs
 * through finishAnswer too, and finishAnswer falls back on it when a small file cannot be read.
 * The only state kept between calls is the per-thread date.
 */
#include "answer.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <vector>

#include <boost/beast/http/rfc7230.hpp>

#include "http/handler.hpp"
#include "http/headers.hpp"
#include "http/sniff.hpp"
#include "http_date.hpp"

namespace http {

namespace {

// HTTP gives 1xx, 204 and 304 answers no body, whatever the handler supplied.
bool bodyAllowed(unsigned status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

// The Date header for now, made once a second per thread.
const std::string& httpDate() {
  // Per thread, so no lock is needed; the returned reference stays valid, but a later call on the
  // same thread may change the text.
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cached = formatHttpDate(now);
    cachedSecond = now;
  }
  return cached;
}

std::string sniffFile(int fd) {
  std::array<char, 512> buffer{};
  // pread leaves the descriptor's offset alone. An empty file or a failed read is sniffed as empty
  // data, which still yields a type.
  auto n = ::pread(fd, buffer.data(), buffer.size(), 0);
  return std::string(detectContentType(std::string_view(buffer.data(), n > 0 ? std::size_t(n) : 0)));
}

// Appends exactly length bytes to out, looping over short reads. Reaching the end of the file
// early counts as failure, because the size was already fixed; out then keeps its enlarged length,
// so callers must drop it.
bool readAt(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + length);
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + start + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool readWhole(const FileBody& file, std::string& out) {
  out.clear();
  // No pieces means the whole file; otherwise each piece is its text followed by its range of the
  // file, and a zero length adds text alone.
  if (file.pieces.empty()) return readAt(file.fd.get(), 0, file.size, out);
  for (const auto& piece : file.pieces) {
    out += piece.text;
    if (!readAt(file.fd.get(), piece.offset, piece.length, out)) return false;
  }
  return true;
}

bool hasToken(std::string_view list, std::string_view token) {
  for (auto t : boost::beast::http::token_list(list))
    if (equalsIgnoreCase(std::string_view(t.data(), t.size()), token)) return true;
  return false;
}

// Connection says "close" on HTTP/1.1 and "keep-alive" on HTTP/1.0 when that
// is not the version's default; the handler's other tokens stay.
void setConnection(Headers& headers, unsigned version, bool keepAlive) {
  auto given = headers.get("Connection");
  std::string value;
  for (auto t : boost::beast::http::token_list(given)) {
    std::string_view token(t.data(), t.size());
    // Both tokens are dropped here so that the one added below cannot contradict or repeat the
    // handler's: "keep-alive, Upgrade" on a closing HTTP/1.1 connection becomes "Upgrade, close".
    if (equalsIgnoreCase(token, "close") || equalsIgnoreCase(token, "keep-alive")) continue;
    if (!value.empty()) value += ", ";
    value += token;
  }
  std::string_view add = version >= 11 ? (keepAlive ? "" : "close") : (keepAlive ? "keep-alive" : "");
  if (!add.empty()) value += value.empty() ? std::string(add) : ", " + std::string(add);
  if (value.empty())
    headers.erase("Connection");
  else if (value != given)
    headers.set("Connection", value);
}

// A header value may not break the header block: CR and LF become spaces.
void appendValue(std::string& out, std::string_view value) {
  // Only the part just appended is scanned, so the line ends of earlier fields survive.
  const auto start = out.size();
  out += value;
  for (char c : {'\r', '\n'})
    for (auto at = out.find(c, start); at != std::string::npos; at = out.find(c, at + 1)) out[at] = ' ';
}

std::string formatHeader(unsigned version, unsigned status, const Headers& headers) {
  std::string out;
  out.reserve(128 + 48 * headers.size());
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  std::array<char, 16> code{};
  // Sixteen characters hold any 32-bit status, so ec needs no check.
  auto [end, ec] = std::to_chars(code.data(), code.data() + code.size(), status);
  out.append(code.data(), end);
  out += ' ';
  auto reason = statusText(status);
  if (reason.empty())
    out += "status code " + std::string(code.data(), end);
  else
    out += reason;
  out += "\r\n";
  for (const auto& field : headers) {
    out += field.name;
    out += ": ";
    appendValue(out, field.value);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string decimal(std::uint64_t n) {
  std::array<char, 24> text{};
  auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), n);
  return std::string(text.data(), end);
}

}  // namespace

Answer finishAnswer(Response response, const Exchange& exchange) {
  std::shared_ptr<const FileBody> file;
  // Moves the descriptor into shared ownership and leaves response.file empty.
  if (response.file) file = std::make_shared<const FileBody>(*std::exchange(response.file, std::nullopt));
  const bool allowed = bodyAllowed(response.status);
  // Taken before the content moves; HEAD answers need it too, though they carry no body.
  const std::uint64_t size = file ? file->size : response.body.size();
  auto& headers = response.headers;
  if (allowed && size > 0 && !headers.has("Content-Type"))
    headers.set("Content-Type", file ? sniffFile(file->fd.get()) : std::string(detectContentType(response.body)));

  Answer answer;
  // Must be read before setConnection rewrites the header. A handler can force a close but cannot
  // keep open a connection the request wants closed.
  answer.keepAlive = exchange.keepAlive && !hasToken(headers.get("Connection"), "close");
  const bool headerOnly = !allowed || exchange.head;
  if (!headerOnly) {
    if (file && size <= kSmallFile) {
      // The recursion ends after one level, since the refusal has no file to read.
      if (!readWhole(*file, response.body)) return refusalAnswer(500, "500 Internal Server Error");
      file.reset();
    }
    if (!file) answer.body = std::move(response.body);
    answer.file = std::move(file);
  }

  if (!headers.has("Date")) headers.add("Date", httpDate());
  setConnection(headers, exchange.version, answer.keepAlive);
  // With a body, the real size replaces any length the handler set. A HEAD answer keeps the
  // handler's own length, and 204 or 304 gets none added.
  if (!headerOnly || (allowed && !headers.has("Content-Length"))) headers.set("Content-Length", decimal(size));
  answer.header = formatHeader(exchange.version, response.status, headers);
  return answer;
}

// Setting the type here skips sniffing, and keepAlive false yields "Connection: close".
Answer refusalAnswer(unsigned status, std::string_view text) {
  Response response;
  response.status = status;
  response.set("Content-Type", "text/plain; charset=utf-8");
  response.body = text;
  return finishAnswer(std::move(response), Exchange{.version = 11, .head = false, .keepAlive = false});
}

}  // namespace http
