#include "http/file_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "answer.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/path.hpp"
#include "base/secure_random.hpp"
#include "base/unique_fd.hpp"
#include "http/escape.hpp"
#include "http/sniff.hpp"
#include "http_date.hpp"
#include "mime.hpp"
#include "open_files.hpp"

namespace http {
namespace {

using detail::OpenFiles;

using Clock = std::chrono::system_clock;
using ModTime = std::optional<Clock::time_point>;

constexpr std::size_t kSniffLength = 512;
// Ranges of more bytes than this get the whole file instead, streamed.
constexpr std::uint64_t kMaxRangeBytes = 16u << 20;
// More ranges than this, once overlapping and adjacent ones are joined, get the whole
// representation: many small parts are a dumb or hostile client.
constexpr std::size_t kMaxRanges = 16;

// ---- small text helpers ----

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = text.find_first_not_of(kSpace);
  // Text of nothing but spaces has no first position to cut from.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// "/a/b/" gives "b", "/" stays "/", and empty text gives ".".
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return path.empty() ? "." : path;
}

// Searches from the end and stops at a slash: "a.tar.gz" gives ".gz", and "v1.2/readme" gives
// nothing.
std::string_view extension(std::string_view name) {
  for (auto i = name.size(); i-- > 0 && name[i] != '/';) {
    if (name[i] == '.') return name.substr(i);
  }
  return {};
}

// ---- HTTP dates ----

std::time_t toSeconds(Clock::time_point t) {
  // The cast rounds toward zero, so times before 1970 with a fraction need one second less: -1.5 s
  // is cast to -1 and becomes -2.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() -
         (t.time_since_epoch() % std::chrono::seconds(1) < Clock::duration::zero() ? 1 : 0);
}

// No time, or exactly the Unix epoch, means "unknown".
bool isZeroTime(const ModTime& t) { return !t || t->time_since_epoch() == Clock::duration::zero(); }

void setLastModified(Response& response, const ModTime& modTime) {
  if (!isZeroTime(modTime)) response.set("Last-Modified", formatHttpDate(toSeconds(*modTime)));
}

// ---- conditional requests (RFC 7232 section 6); we never send an ETag ----

enum class Cond { none, isTrue, isFalse };

bool isGetOrHead(const Request& request) { return request.method == "GET" || request.method == "HEAD"; }

// The first entity tag of text and what follows it; an empty tag when malformed.
std::pair<std::string_view, std::string_view> scanETag(std::string_view text) {
  text = trim(text);
  // A weak tag's "W/" is stepped over to find the quote but stays in the tag: from W/"a", "b" come
  // W/"a" and the rest , "b".
  std::size_t start = text.starts_with("W/") ? 2 : 0;
  // The shortest tag is two quotes with nothing between them.
  if (text.size() - start < 2 || text[start] != '"') return {};
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return {text.substr(0, i + 1), text.substr(i + 1)};
    // Spaces, control characters and DEL may not stand inside a tag; the quote was handled above.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

// Walks an entity-tag list; returns whether "*" came before the list ended or broke.
Cond scanTagList(std::string_view list, Cond onStar, Cond otherwise) {
  // Each turn that goes on removes at least one byte, so the loop ends. A malformed tag stops the
  // walk, and a "*" after it is not seen.
  while (true) {
    list = trim(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return onStar;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) break;
    list = rest;  // no tag of ours can match: we have none
  }
  return otherwise;
}

Cond checkIfMatch(const Request& request) {
  auto value = request.header("If-Match");
  if (value.empty()) return Cond::none;
  // "*" holds because the content exists. A list of tags alone fails, and checkPreconditions then
  // answers 412.
  return scanTagList(value, Cond::isTrue, Cond::isFalse);
}

Cond checkIfNoneMatch(const Request& request) {
  auto value = request.header("If-None-Match");
  if (value.empty()) return Cond::none;
  // The reverse of If-Match: "*" fails because the content exists, while a list of tags cannot
  // match and so passes.
  return scanTagList(value, Cond::isFalse, Cond::isTrue);
}

// Whether the file is no newer than the header's date, or nothing without a date to compare.
// Last-Modified has whole seconds, so the comparison drops the fraction too.
std::optional<bool> unmodifiedSince(const Request& request, std::string_view header, const ModTime& modTime) {
  auto value = request.header(header);
  if (value.empty() || isZeroTime(modTime)) return std::nullopt;
  auto since = parseHttpDate(value);
  if (!since) return std::nullopt;
  return toSeconds(*modTime) <= *since;
}

Cond checkIfUnmodifiedSince(const Request& request, const ModTime& modTime) {
  const auto unmodified = unmodifiedSince(request, "If-Unmodified-Since", modTime);
  if (!unmodified) return Cond::none;
  return *unmodified ? Cond::isTrue : Cond::isFalse;
}

Cond checkIfModifiedSince(const Request& request, const ModTime& modTime) {
  if (!isGetOrHead(request)) return Cond::none;
  const auto unmodified = unmodifiedSince(request, "If-Modified-Since", modTime);
  if (!unmodified) return Cond::none;
  return *unmodified ? Cond::isFalse : Cond::isTrue;
}

Cond checkIfRange(const Request& request, const ModTime& modTime) {
  if (!isGetOrHead(request)) return Cond::none;
  auto value = request.header("If-Range");
  if (value.empty()) return Cond::none;
  // A tag cannot match without an ETag, so the Range is dropped and the whole content is sent.
  if (!scanETag(value).first.empty()) return Cond::isFalse;
  if (isZeroTime(modTime)) return Cond::isFalse;
  auto date = parseHttpDate(value);
  // Equality is required, not "no later than": the client's partial copy can only be continued
  // from the very same version, and a file put back to an older date is a different one.
  return date && *date == toSeconds(*modTime) ? Cond::isTrue : Cond::isFalse;
}

// Removes the fields that describe a body, since none follows; a Last-Modified set earlier stays.
void writeNotModified(Response& response) {
  response.headers.erase("Content-Type");
  response.headers.erase("Content-Length");
  response.headers.erase("Content-Encoding");
  response.body.clear();
  response.status = 304;
}

// True when the answer is complete; otherwise rangeHeader holds the Range to honour.
bool checkPreconditions(const Request& request, Response& response, const ModTime& modTime,
                        std::string_view& rangeHeader) {
  // Each date header counts only when its tag header is absent: If-Match outranks
  // If-Unmodified-Since, and If-None-Match outranks If-Modified-Since below.
  Cond cond = checkIfMatch(request);
  if (cond == Cond::none) cond = checkIfUnmodifiedSince(request, modTime);
  if (cond == Cond::isFalse) {
    response.status = 412;
    return true;
  }
  switch (checkIfNoneMatch(request)) {
    case Cond::isFalse:
      // For a read, the client's copy is still good and 304 says so; for other methods a failed
      // If-None-Match means that the request must not be carried out.
      if (isGetOrHead(request)) {
        writeNotModified(response);
      } else {
        response.status = 412;
      }
      return true;
    case Cond::none:
      if (checkIfModifiedSince(request, modTime) == Cond::isFalse) {
        writeNotModified(response);
        return true;
      }
      break;
    case Cond::isTrue: break;
  }
  // Read only once every condition has passed. The view points into request's headers, so it is
  // good only as long as they are unchanged.
  rangeHeader = request.header("Range");
  if (!rangeHeader.empty() && checkIfRange(request, modTime) == Cond::isFalse) rangeHeader = {};
  return false;
}

// ---- byte ranges ----

struct ByteRange {
  std::uint64_t start;
  std::uint64_t length;

  // The last position in Content-Range is inclusive: start 0 and length 500 out of 1234 give
  // "bytes 0-499/1234".
  std::string contentRange(std::uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

// Both lead to 416, but noOverlap also tells the client the real size, and is ignored for empty
// content.
enum class RangeError { invalid, noOverlap };

// A signed decimal as the reference platform's ParseInt reads it.
std::optional<std::int64_t> parseInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return std::nullopt;
  }
  // Negated while unsigned, because 2^63, the magnitude of the lowest value, does not fit a
  // positive int64_t.
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

// Turns a Range header into start and length pairs. For 1000 bytes, "bytes=0-99" gives {0, 100},
// while "bytes=900-" and "bytes=-100" both give {900, 100}. A malformed piece fails the whole
// header, whereas a piece that starts past the end is only left out. An empty result without an
// error means the whole content.
std::variant<std::vector<ByteRange>, RangeError> parseRange(std::string_view header, std::uint64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeError::invalid;
  header.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  const auto total = static_cast<std::int64_t>(size);
  while (true) {
    auto comma = header.find(',');
    // Without a comma, substr takes all that is left. Empty pieces, as in "0-1,,5-6", are skipped.
    std::string_view piece = trim(header.substr(0, comma));
    if (!piece.empty()) {
      auto dash = piece.find('-');
      if (dash == std::string_view::npos) return RangeError::invalid;
      auto first = trim(piece.substr(0, dash));
      auto last = trim(piece.substr(dash + 1));
      if (first.empty()) {
        // A suffix: the last n bytes.
        if (last.empty() || last.front() == '-') return RangeError::invalid;
        auto n = parseInt(last);
        if (!n || *n < 0) return RangeError::invalid;
        if (*n == 0) {
          // Zero bytes from the end select nothing: unsatisfiable rather than an empty part.
          noOverlap = true;
        } else {
          // A suffix longer than the content means all of it: "-5000" of 1000 bytes gives start 0
          // and length 1000.
          auto length = std::min(*n, total);
          ranges.push_back({static_cast<std::uint64_t>(total - length), static_cast<std::uint64_t>(length)});
        }
      } else {
        auto start = parseInt(first);
        if (!start || *start < 0) return RangeError::invalid;
        // The last position is not looked at here, so "1000-3" of 1000 bytes is out of range
        // rather than invalid.
        if (*start >= total) {
          noOverlap = true;
        } else if (last.empty()) {
          ranges.push_back({static_cast<std::uint64_t>(*start), static_cast<std::uint64_t>(total - *start)});
        } else {
          auto end = parseInt(last);
          if (!end || *start > *end) return RangeError::invalid;
          // The end is inclusive and may lie past the content: "900-5000" of 1000 bytes stops at
          // 999, which makes 100 bytes.
          auto stop = std::min(*end, total - 1);
          ranges.push_back({static_cast<std::uint64_t>(*start), static_cast<std::uint64_t>(stop - *start + 1)});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // One usable range is enough: "bytes=0-9,5000-" of 1000 bytes yields just {0, 10}.
  if (noOverlap && ranges.empty()) return RangeError::noOverlap;
  return ranges;
}

// Sorted, with overlapping and adjacent ranges joined into one.
std::vector<ByteRange> coalesce(std::vector<ByteRange> ranges) {
  std::ranges::sort(ranges, {}, &ByteRange::start);
  std::vector<ByteRange> joined;
  for (const auto& range : ranges) {
    if (!joined.empty() && range.start <= joined.back().start + joined.back().length) {
      auto& last = joined.back();
      last.length = std::max(last.length, range.start + range.length - last.start);
    } else {
      joined.push_back(range);
    }
  }
  return joined;
}

std::string randomBoundary() {
  std::array<unsigned char, 30> random{};
  if (!base::secureRandom(random)) random = {};  // still a boundary, if a guessable one
  return base::hexEncode(random);
}

// ---- what is served ----

// The bytes serveContent answers from: in memory, or an open regular file.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  virtual base::Result<std::string> read(std::uint64_t offset, std::uint64_t length) const = 0;
  virtual void sendWhole(Response& response) = 0;
  // Whether pieces can be streamed rather than read into the answer.
  virtual bool streams() const { return false; }
  virtual void sendPieces(Response& /*response*/, std::vector<FileBody::Piece>&& /*pieces*/, std::uint64_t /*length*/) {
  }
};

// Holds only a view, so the text must outlive this object; what goes to the response is a copy.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view content) : content_(content) {}
  std::uint64_t size() const override { return content_.size(); }
  base::Result<std::string> read(std::uint64_t offset, std::uint64_t length) const override {
    // substr throws when offset is past the end; the callers here pass 0 or a start that
    // parseRange has checked.
    return std::string(content_.substr(offset, length));
  }
  void sendWhole(Response& response) override { response.body.assign(content_); }

 private:
  std::string_view content_;
};

// Content made for this one answer, which takes it whole rather than a copy.
class OwnedSource final : public Source {
 public:
  explicit OwnedSource(std::string&& content) : content_(std::move(content)) {}
  std::uint64_t size() const override { return content_.size(); }
  base::Result<std::string> read(std::uint64_t offset, std::uint64_t length) const override {
    return content_.substr(offset, length);
  }
  void sendWhole(Response& response) override { response.body = std::move(content_); }

 private:
  std::string content_;
};

// A regular file: opened for this request, whose descriptor the response takes
// to stream it, or kept open between requests, and then read into the answer.
class FileSource final : public Source {
 public:
  FileSource(base::UniqueFd fd, std::shared_ptr<const base::UniqueFd> kept, std::uint64_t size)
      : fd_(std::move(fd)), kept_(std::move(kept)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  base::Result<std::string> read(std::uint64_t offset, std::uint64_t length) const override {
    const int fd = kept_ ? kept_->get() : fd_.get();
    std::string data(length, '\0');
    std::size_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(fd, data.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail("read error");
      if (n == 0) break;  // the file shrank: send what there is
      done += static_cast<std::size_t>(n);
    }
    data.resize(done);
    return data;
  }
  bool streams() const override { return !kept_; }
  void sendPieces(Response& response, std::vector<FileBody::Piece>&& pieces, std::uint64_t length) override {
    response.file = FileBody{std::move(fd_), length, std::move(pieces)};
  }
  void sendWhole(Response& response) override {
    if (!kept_) {
      response.file = FileBody{std::move(fd_), size_, {}};  // the server streams it from the descriptor
    } else if (auto whole = read(0, size_)) {
      response.body = std::move(*whole);
    } else {
      error(response, "500 Internal Server Error", 500);
    }
  }

 private:
  base::UniqueFd fd_;
  std::shared_ptr<const base::UniqueFd> kept_;
  std::uint64_t size_;
};

void internalError(Response& response) { error(response, "500 Internal Server Error", 500); }

// The preset Content-Type, else one from the name's extension, else sniffed (and set).
base::Result<std::string> chooseContentType(Response& response, std::string_view name, const Source& source) {
  if (response.headers.has("Content-Type")) return std::string(response.headers.get("Content-Type"));
  std::string type(typeByExtension(extension(name)));
  if (type.empty()) {
    // Content is read only when the name's extension says nothing.
    auto head = source.read(0, std::min<std::uint64_t>(kSniffLength, source.size()));
    if (!head) return std::unexpected(std::move(head.error()));
    type = detectContentType(*head);
  }
  response.set("Content-Type", type);
  return type;
}

// Go's multipart/byteranges layout: a part per range, each with its own headers
// before its bytes, and the closing boundary as a last piece of no bytes.
std::vector<FileBody::Piece> multipartPieces(const std::vector<ByteRange>& ranges, std::string_view boundary,
                                             std::string_view contentType, std::uint64_t size) {
  std::vector<FileBody::Piece> pieces;
  pieces.reserve(ranges.size() + 1);
  for (const auto& range : ranges) {
    std::string text = pieces.empty() ? "--" : "\r\n--";
    text += boundary;
    text += "\r\nContent-Range: " + range.contentRange(size);
    text += "\r\nContent-Type: ";
    text += contentType;
    text += "\r\n\r\n";
    pieces.push_back({std::move(text), range.start, range.length});
  }
  pieces.push_back({"\r\n--" + std::string(boundary) + "--\r\n", 0, 0});
  return pieces;
}

std::uint64_t lengthOf(const std::vector<FileBody::Piece>& pieces) {
  std::uint64_t length = 0;
  for (const auto& piece : pieces) length += piece.text.size() + piece.length;
  return length;
}

// The pieces in the answer: streamed from a file when they are many bytes, else read.
bool sendPieces(Response& response, std::vector<FileBody::Piece> pieces, Source& source) {
  const std::uint64_t length = lengthOf(pieces);
  if (source.streams() && length > kSmallFile) {
    source.sendPieces(response, std::move(pieces), length);
    return true;
  }
  std::string body;
  body.reserve(length);
  for (const auto& piece : pieces) {
    body += piece.text;
    if (piece.length == 0) continue;
    auto data = source.read(piece.offset, piece.length);
    if (!data) return false;
    body += *data;
  }
  response.body = std::move(body);
  return true;
}

void serveSource(const Request& request, Response& response, std::string_view name, const ModTime& modTime,
                 Source& source) {
  setLastModified(response, modTime);
  std::string_view rangeHeader;
  if (checkPreconditions(request, response, modTime, rangeHeader)) return;

  auto contentType = chooseContentType(response, name, source);
  if (!contentType) return internalError(response);

  const std::uint64_t size = source.size();
  auto parsed = parseRange(rangeHeader, size);
  std::vector<ByteRange> ranges;
  if (auto* failure = std::get_if<RangeError>(&parsed)) {
    if (*failure == RangeError::invalid) return error(response, "invalid range", 416);
    // An empty file ignores the Range that some clients send with every request.
    if (size != 0) {
      response.set("Content-Range", "bytes */" + std::to_string(size));
      return error(response, "invalid range: failed to overlap", 416);
    }
  } else {
    ranges = std::move(std::get<std::vector<ByteRange>>(parsed));
  }

  std::uint64_t requested = 0;
  for (const auto& range : ranges) requested += range.length;
  // More bytes than the file holds is a dumb or hostile client; either way, send it once.
  if (requested > size || requested > kMaxRangeBytes) ranges.clear();
  ranges = coalesce(std::move(ranges));
  if (ranges.size() > kMaxRanges) ranges.clear();

  // Several parts, with their headers, may not make a larger answer than the whole.
  const std::string boundary = ranges.size() > 1 ? randomBoundary() : std::string();
  std::vector<FileBody::Piece> pieces;
  if (ranges.size() == 1) pieces.push_back({"", ranges[0].start, ranges[0].length});
  if (ranges.size() > 1) pieces = multipartPieces(ranges, boundary, *contentType, size);
  if (lengthOf(pieces) > std::min(size, kMaxRangeBytes)) pieces.clear();

  if (pieces.empty()) {
    response.status = 200;
    source.sendWhole(response);
  } else {
    if (!sendPieces(response, std::move(pieces), source)) return internalError(response);
    response.status = 206;
    if (ranges.size() == 1) {
      response.set("Content-Range", ranges[0].contentRange(size));
    } else {
      response.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    }
  }
  response.set("Accept-Ranges", "bytes");
  if (!response.headers.has("Content-Encoding")) {
    response.set("Content-Length", std::to_string(response.file ? response.file->size : response.body.size()));
  }
}

// ---- the file server ----

Clock::time_point modTimeOf(const struct stat& info) {
  // Seconds and nanoseconds are added before the cast, which drops only what is finer than the
  // clock's own unit.
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

void openError(Response& response, int code) {
  switch (code) {
    case ENOENT:
    // ENOTDIR arises when a file stands where the path needs a directory, as in "/a.txt/b"; to the
    // client that is simply not found.
    case ENOTDIR: return error(response, "404 page not found", 404);
    case EACCES:
    case EPERM: return error(response, "403 Forbidden", 403);
    default: return internalError(response);
  }
}

// A redirect relative to the request path, so that it still holds behind stripPrefix.
void localRedirect(const Request& request, Response& response, std::string target) {
  // The query is kept as sent, apart from spaces, control characters and non-ASCII bytes, which
  // become escapes: a line break must not reach the Location header.
  if (!request.rawQuery.empty()) target += "?" + escapeControls(request.rawQuery);
  response.set("Location", target);
  response.status = 301;
}

struct OpenFile {
  base::UniqueFd fd;                           // opened for this request,
  std::shared_ptr<const base::UniqueFd> kept;  // or kept open between requests
  struct stat info {};

  int get() const { return kept ? kept->get() : fd.get(); }
};

// O_NONBLOCK so that a FIFO below root cannot stall the worker. A small regular
// file is kept open in files, and found there again while stat sees the same file.
std::optional<OpenFile> openFile(const std::string& path, int& code, OpenFiles& files) {
  OpenFile file;
  if (::stat(path.c_str(), &file.info) == 0 && OpenFiles::keeps(file.info)) {
    if (auto kept = files.find(path, file.info)) {
      file.kept = std::move(kept);
      return file;
    }
  }
  // Errors come from open, whose reasons are the ones that count.
  file.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.fd || ::fstat(file.fd.get(), &file.info) != 0) {
    code = errno;
    files.forget(path);
    return std::nullopt;
  }
  if (OpenFiles::keeps(file.info)) {
    file.kept = std::make_shared<const base::UniqueFd>(std::move(file.fd));
    files.keep(path, file.info, file.kept);
  }
  return file;
}

// "<pre>" and one link per entry, sorted by name; directories end in "/".
void listDirectory(Response& response, int dirFd) {
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  // closedir closes the descriptor given to fdopendir, but dirFd belongs to the caller and is
  // still needed for fstatat, so the listing works on a duplicate.
  base::UniqueFd copy(::dup(dirFd));
  std::unique_ptr<DIR, CloseDir> dir(copy ? ::fdopendir(copy.get()) : nullptr);
  if (!dir) return error(response, "Error reading directory", 500);
  copy.release();  // the DIR owns it now
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return error(response, "Error reading directory", 500);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = entry->d_type == DT_DIR;
    // Some file systems do not report a type with the entry, so it is looked up. Links are not
    // followed, which lists a link to a directory without "/", just as when the type is reported.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      isDir = ::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    names.push_back(std::string(name) + (isDir ? "/" : ""));
  }
  // The "/" is left out of the comparison: "." sorts before "/", so "a.txt" would otherwise come
  // ahead of the directory "a/".
  std::ranges::sort(names, [](const std::string& a, const std::string& b) {
    return std::string_view(a).substr(0, a.size() - a.ends_with('/')) <
           std::string_view(b).substr(0, b.size() - b.ends_with('/'));
  });

  std::string body = "<pre>\n";
  for (const auto& name : names) {
    // escapePath would turn "*" into "%2A"; a file of just that name keeps it.
    std::string href = name == "*" ? name : escapePath(name);
    // "a:b" would read as a scheme; "./a:b" is the same relative path.
    if (name.substr(0, name.find('/')).find(':') != std::string::npos) href = "./" + href;
    body += "<a href=\"" + href + "\">" + htmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  response.set("Content-Type", "text/html; charset=utf-8");
  response.body = std::move(body);
}

void serveFile(const Request& request, Response& response, const std::string& root, OpenFiles& files) {
  // Neither byte has a place in a file name we publish: NUL ends a C path and
  // backslash is a separator elsewhere.
  if (request.path.find('\0') != std::string::npos || request.path.find('\\') != std::string::npos) {
    return error(response, "404 page not found", 404);
  }
  const std::string urlPath = request.path.starts_with('/') ? request.path : "/" + request.path;
  if (urlPath.ends_with("/index.html")) return localRedirect(request, response, "./");

  const std::string name = base::cleanPath(urlPath);
  int code = 0;
  auto file = openFile(root + name, code, files);
  if (!file) return openError(response, code);

  const bool isDir = S_ISDIR(file->info.st_mode);
  if (isDir && !urlPath.ends_with('/')) {
    return localRedirect(request, response, escapePath(baseName(urlPath)) + "/");
  }
  if (!isDir && urlPath.ends_with('/')) {
    return localRedirect(request, response, "../" + escapePath(baseName(urlPath)));
  }

  std::string servedName(baseName(name));
  if (isDir) {
    const std::string index = (name == "/" ? "" : name) + "/index.html";
    int ignored = 0;
    if (auto indexFile = openFile(root + index, ignored, files)) {
      file = std::move(indexFile);
      servedName = "index.html";
    }
  }

  const ModTime modTime = modTimeOf(file->info);
  if (S_ISDIR(file->info.st_mode)) {
    if (checkIfModifiedSince(request, modTime) == Cond::isFalse) return writeNotModified(response);
    setLastModified(response, modTime);
    return listDirectory(response, file->get());
  }
  // Devices, sockets and FIFOs are not content.
  if (!S_ISREG(file->info.st_mode)) return error(response, "404 page not found", 404);

  FileSource source(std::move(file->fd), std::move(file->kept), static_cast<std::uint64_t>(file->info.st_size));
  serveSource(request, response, servedName, modTime, source);
}

// Without trailing "/", so that root + "/name" is the path; "/" itself becomes "".
std::string normalRoot(std::string root) {
  // Empty means the working directory; left empty it would make every path start at the file
  // system's top.
  if (root.empty()) return ".";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

Handler fileServer(std::string root) {
  return [root = normalRoot(std::move(root)), files = std::make_shared<OpenFiles>()](
             Request& request, Response& response) { serveFile(request, response, root, *files); };
}

// The prefix is compared as plain text: with "/static", "/static/a" reaches next as "/a" and
// "/static" as an empty path, to which serveFile adds the "/".
Handler stripPrefix(std::string prefix, Handler next) {
  if (prefix.empty()) return next;
  return [prefix = std::move(prefix), next = std::move(next)](Request& request, Response& response) {
    if (!request.path.starts_with(prefix)) return error(response, "404 page not found", 404);
    // The inner handler sees the shorter path; the request gets its own back afterwards.
    std::string full = std::exchange(request.path, request.path.substr(prefix.size()));
    // A destructor puts the path back even when next throws.
    struct Restore {
      std::string& path;
      std::string& full;
      ~Restore() { path.swap(full); }
    } restore{request.path, full};
    next(request, response);
  };
}

void serveContent(const Request& request, Response& response, std::string_view name,
                  std::optional<std::chrono::system_clock::time_point> modTime, std::string_view content) {
  // content need only last for this call, as the response receives copies. Without a modTime there
  // is no Last-Modified, and the date conditions are ignored; name serves only to find a type by
  // its extension.
  MemorySource source(content);
  serveSource(request, response, name, modTime, source);
}

void serveContent(const Request& request, Response& response, std::string_view name,
                  std::optional<std::chrono::system_clock::time_point> modTime, std::string&& content) {
  OwnedSource source(std::move(content));
  serveSource(request, response, name, modTime, source);
}

}  // namespace http
