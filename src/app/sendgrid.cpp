#include "sendgrid.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "base/percent.hpp"
#include "libcurl.hpp"
#include "rfc5322/address.hpp"

namespace app {
namespace {

constexpr std::string_view kPath = "/api/mail.send.json";
constexpr std::string_view kErrorPrefix = "Sendgrid Error:";

// At most this much of a refusal's body is read; the rest is never received.
constexpr std::size_t kBodyLimit = std::size_t{64} * 1024;
// At most this much of it goes into the note.
constexpr std::size_t kLoggedLimit = std::size_t{4} * 1024;

// The value that the first `digits` hexadecimal digits of text spell, or -1.
int hexByte(std::string_view text, std::size_t digits) {
  if (text.size() < digits) return -1;
  int value = 0;
  for (char c : text.substr(0, digits)) {
    int d = base::hexValue(c);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

// The JSON escape of a byte written with a backslash and one letter, or 0.
char shortJsonEscape(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

// The lengths of the spellings of byte c at the start of text: as it is, percent-encoded (either
// case of digits; "+" for a space) or JSON-escaped (\uXXXX for ASCII only).
template <class Out>
void spellings(std::string_view text, unsigned char c, Out out) {
  if (text.empty()) return;
  if (static_cast<unsigned char>(text[0]) == c || (c == ' ' && text[0] == '+')) out(1);
  if (text[0] == '%' && hexByte(text.substr(1), 2) == c) out(3);
  if (text[0] != '\\' || text.size() < 2) return;
  if (char e = shortJsonEscape(c); e && text[1] == e) out(2);
  if (c < 0x80 && text[1] == 'u' && hexByte(text.substr(2), 4) == c) out(6);
}

// The length of the longest spelling at the start of text of key's first `minimum` bytes or
// more, mixing the forms byte by byte as encoders do; 0 when there is none. Follows every way
// of reading at once, so a key full of "%" or "\\" costs no more than any other.
std::size_t keyLengthAt(std::string_view text, std::string_view key, std::size_t minimum) {
  bool starts = false;
  spellings(text, static_cast<unsigned char>(key[0]), [&](std::size_t) { starts = true; });
  if (!starts) return 0;
  std::vector<std::size_t> ends{0}, next;
  std::size_t longest = 0;
  for (std::size_t matched = 0; matched < key.size(); ++matched) {
    next.clear();
    for (std::size_t end : ends) {
      spellings(text.substr(end), static_cast<unsigned char>(key[matched]), [&](std::size_t n) {
        if (std::find(next.begin(), next.end(), end + n) == next.end()) next.push_back(end + n);
      });
    }
    if (next.empty()) break;
    std::swap(ends, next);
    if (matched + 1 >= minimum) longest = std::max(longest, *std::max_element(ends.begin(), ends.end()));
  }
  return longest;
}

// The start of text, at most limit bytes, not ending inside a UTF-8 character.
std::string_view utf8Prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  for (int back = 0; back < 3 && end > 0 && continuation(end); ++back) --end;
  if (continuation(end)) end = limit;  // not UTF-8 here: any byte boundary will do
  return text.substr(0, end);
}

// The refusal's body for the note: its first few KiB, then how many bytes were left out. unread
// counts those never received, unknown when the answer did not announce its length.
std::string bodyForNote(std::string_view body, std::optional<std::size_t> unread) {
  std::string_view kept = utf8Prefix(body, kLoggedLimit);
  const std::size_t left = body.size() - kept.size() + unread.value_or(0);
  if (unread == 0 && left == 0) return std::string(body);
  return std::string(kept) + "\u2026 [cut: " + (unread ? "" : "over ") + std::to_string(left) +
         (left == 1 ? " more byte]" : " more bytes]");
}

struct Exchange {
  const Libcurl* curl = nullptr;
  CURL* easy = nullptr;
  std::string body;
  bool cut = false;  // the transfer was stopped at kBodyLimit
};

// A 200 answer's body is not read: the first chunk of it ends the transfer. Another's is read up
// to kBodyLimit; a short count then ends the transfer, which is a cut, not a failure.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  long status = 0;
  exchange->curl->easy_getinfo(exchange->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) return 0;
  const std::size_t n = size * count;
  const std::size_t room = kBodyLimit - exchange->body.size();
  exchange->body.append(data, std::min(n, room));
  if (n <= room) return n;
  exchange->cut = true;
  return 0;
}

// The body of a refusal for the note, redacted before it is cut so that no key is left there
// half-spelled.
std::string refusal(const Exchange& exchange, const std::string& apiKey) {
  std::optional<std::size_t> unread = 0;
  if (exchange.cut) {
    curl_off_t total = -1;
    exchange.curl->easy_getinfo(exchange.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    unread = total >= 0 && static_cast<std::size_t>(total) >= exchange.body.size()
                 ? std::optional(static_cast<std::size_t>(total) - exchange.body.size())
                 : std::nullopt;
  }
  return bodyForNote(redactKey(exchange.body, apiKey), unread);
}

CurlList requestHeaders(const Libcurl& curl, const std::string& apiKey) {
  const std::array<std::string, 3> lines{"Content-Type: application/x-www-form-urlencoded",
                                         "Authorization: Bearer " + apiKey, "Expect:"};
  return curlList(curl, lines);
}

SendgridResult failure(const std::string& text, const std::string& apiKey) {
  return {false, redactKey(std::string(kErrorPrefix) + text, apiKey)};
}

}  // namespace

std::string redactKey(std::string_view text, std::string_view key) {
  if (key.empty()) return std::string(text);
  // A run this long of a random key is as good as the key to whoever guesses the rest.
  constexpr std::size_t kRun = 16;
  const std::size_t minimum = std::min(kRun, key.size());
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = 0;
    for (std::size_t from = 0; from + minimum <= key.size(); ++from)
      n = std::max(n, keyLengthAt(text.substr(i), key.substr(from), minimum));
    if (n) {
      out += "[redacted]";
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string sendgridBody(const std::string& destination, const mbox::Form& form) {
  std::vector<std::pair<std::string, std::string>> fields;
  auto sender = rfc5322::parseAddress(form.Email);
  fields.emplace_back("from", sender ? sender->address : "");
  // The record's Name is the display name; one written into Email serves when it has none.
  if (const std::string& name = form.Name.empty() && sender ? sender->name : form.Name; !name.empty())
    fields.emplace_back("fromname", name);
  fields.emplace_back("headers", "null");
  fields.emplace_back("html", "");
  fields.emplace_back("replyto", "");
  fields.emplace_back("subject", form.Subject);
  fields.emplace_back("text", form.Message);
  if (auto recipient = rfc5322::parseAddress(destination)) {
    fields.emplace_back("to[]", recipient->address);
    if (!recipient->name.empty()) fields.emplace_back("toname[]", recipient->name);
  }
  fields.emplace_back("x-smtpapi", "{}");
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += base::queryEscape(name);
    body += '=';
    body += base::queryEscape(value);
  }
  return body;
}

SendgridResult sendgridder(const std::string& destination, const mbox::Form& form, const SendgridConfig& config) {
  const auto& shared = CurlShare::get();
  if (!shared) return failure(shared.error().message, config.apiKey);
  const Libcurl& curl = (*shared)->curl();
  EasyHandle easy = shareEasy(**shared);
  CurlList headers = requestHeaders(curl, config.apiKey);
  if (!easy || !headers) return failure("cannot set up the HTTP client", config.apiKey);

  const std::string url = config.baseUrl + std::string(kPath);
  const std::string body = sendgridBody(destination, form);
  Exchange exchange{&curl, easy.get(), {}};
  char errorText[CURL_ERROR_SIZE] = {};

  CURL* h = easy.get();
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(config.timeout.count()));
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl.easy_setopt(h, CURLOPT_USERAGENT, config.userAgent.c_str());
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl.easy_setopt(h, CURLOPT_POST, 1L);
  curl.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectBody);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &exchange);

  const CURLcode code = curl.easy_perform(h);
  long status = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) return {true, "Sendgrid: Email sent to " + destination, status};
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && exchange.cut))
    return failure(errorText[0] ? errorText : curl.easy_strerror(code), config.apiKey);
  SendgridResult refused =
      failure("status " + std::to_string(status) + ", body: " + refusal(exchange, config.apiKey), config.apiKey);
  refused.status = status;
  return refused;
}

SendgridDelivery::SendgridDelivery(std::string destination, SendgridConfig config)
    : destination_(std::move(destination)), config_(std::move(config)) {}

delivery::Result SendgridDelivery::deliver(const delivery::Message& message) {
  const mbox::Form form{
      .Name = message.senderName, .Email = message.senderAddress, .Subject = message.subject, .Message = message.body};
  SendgridResult sent = sendgridder(destination_, form, config_);
  if (sent.ok) return {delivery::Outcome::delivered, std::move(sent.note)};
  // No answer, a server's failure and "too many requests" pass; any other refusal is the request's.
  const bool passing = sent.status == 0 || sent.status >= 500 || sent.status == 429 || sent.status == 408;
  return {passing ? delivery::Outcome::failedForNow : delivery::Outcome::failedForGood, std::move(sent.note)};
}

}  // namespace app
