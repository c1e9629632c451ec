/*
 * Wraps an HTTP handler so that requests with a non-exempt method reach it only when they carry
 * back the token held in the visitor's signed cookie. protect() builds one shared, constant Layer;
 * for each request it reads or issues the cookie, puts the raw token and field name into
 * request.context, checks the submitted token where the method calls for it, then calls the next
 * handler. templateField() and token() read that context later and give out a masked copy, which
 * submittedToken() unmasks before the comparison.
 */
#include "csrf/csrf.hpp"

// For SHA256_CTX (see HmacSha256).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/secure_random.hpp"

namespace csrf {
namespace {

constexpr std::size_t tokenLength = 32;
// Far above what encode() makes: 32 token bytes give a 47-byte JSON text and a 64-character v, so
// with a 10-digit time and the 32-byte mac the value is 108 bytes, or 144 in base64.
constexpr std::size_t maxCookieLength = 4096;
constexpr std::string_view tokenKey = "csrf.token";
constexpr std::string_view fieldKey = "csrf.field";

using Token = std::string;  // tokenLength raw bytes

base::Result<std::string> randomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  auto drawn = base::secureRandom({reinterpret_cast<unsigned char*>(bytes.data()), n});
  if (!drawn) return std::unexpected(drawn.error());
  return bytes;
}

// HMAC-SHA256 under one key (RFC 2104). The hash states after the key's inner and
// outer pad blocks are computed once, so a message costs a copy of each state and
// its own blocks: no allocation, no key schedule, no provider lookup per request.
// SHA256_CTX is OpenSSL's deprecated low-level API; its EVP replacement duplicates a
// heap context at every copy, which cost more than the hash of a cookie.
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key) {
    // Zero-filled, since HMAC pads a short key with zeros. A 64-byte key is used as it is; one of
    // 65 bytes is replaced by its 32-byte hash.
    std::array<unsigned char, SHA256_CBLOCK> block{};
    if (key.size() > block.size())
      SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block.data());
    else
      std::ranges::copy(key, block.begin());
    inner_ = padded(block, 0x36);
    outer_ = padded(block, 0x5c);
    OPENSSL_cleanse(block.data(), block.size());
  }
  ~HmacSha256() {
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
  }

  std::string operator()(std::string_view data) const {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest;
    // Works on a copy, so the saved states never change and concurrent requests can share one
    // object.
    SHA256_CTX context = inner_;
    SHA256_Update(&context, data.data(), data.size());
    SHA256_Final(digest.data(), &context);
    context = outer_;
    SHA256_Update(&context, digest.data(), digest.size());
    SHA256_Final(digest.data(), &context);
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
  }

 private:
  static SHA256_CTX padded(std::span<const unsigned char, SHA256_CBLOCK> key, unsigned char pad) {
    std::array<unsigned char, SHA256_CBLOCK> block;
    std::ranges::transform(key, block.begin(), [pad](unsigned char b) { return static_cast<unsigned char>(b ^ pad); });
    SHA256_CTX context;
    SHA256_Init(&context);
    // The pad block is exactly one SHA-256 block, so it is fully absorbed here and the returned
    // state holds no pending input.
    SHA256_Update(&context, block.data(), block.size());
    OPENSSL_cleanse(block.data(), block.size());
    return context;
  }

  SHA256_CTX inner_;
  SHA256_CTX outer_;
};

// The sizes must agree before CRYPTO_memcmp reads both buffers; its time depends on the length,
// not on where the bytes differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// b must be at least as long as a, as its bytes are read without a check.
std::string xorBytes(std::string_view a, std::string_view b) {
  std::string out(a.size(), '\0');
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = static_cast<char>(a[i] ^ b[i]);
  return out;
}

// The cookie: "t|v|mac" in URL-safe base64, where v carries the token as a JSON
// string and mac authenticates "name|t|v".
class CookieCodec {
 public:
  CookieCodec(std::string_view key, std::string name) : mac_(key), name_(std::move(name)) {}

  std::string encode(const Token& token) const {
    // The newline is part of the signed value; tokenFromJson() strips it again as white space.
    const std::string json = "\"" + base::base64Encode(token, base::Base64Alphabet::standard) + "\"\n";
    const std::string v = base::base64Encode(json, base::Base64Alphabet::urlSafe);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string t = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    // The cookie's name is signed too, so a value issued under one name fails under another even
    // with the same key.
    const std::string mac = mac_(name_ + "|" + t + "|" + v);
    return base::base64Encode(t + "|" + v + "|" + mac, base::Base64Alphabet::urlSafe);
  }

  // The token, when the value is authentic and well formed; no age limit applies.
  std::optional<Token> decode(std::string_view value) const {
    if (value.size() > maxCookieLength) return std::nullopt;
    auto text = base::base64Decode(value, base::Base64Alphabet::urlSafe);
    if (!text) return std::nullopt;
    const std::string_view b = *text;
    auto first = b.find('|');
    if (first == std::string_view::npos) return std::nullopt;
    // Only the first two bars separate fields: the mac is raw bytes and may itself contain one.
    auto second = b.find('|', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto t = b.substr(0, first);
    const auto v = b.substr(first + 1, second - first - 1);
    const auto mac = b.substr(second + 1);
    const std::string expected = mac_(name_ + "|" + std::string(b.substr(0, second)));
    // Authenticity comes before the contents are parsed, so a forged value gets no further than
    // this.
    if (!constantTimeEqual(expected, mac)) return std::nullopt;
    if (!isInteger(t)) return std::nullopt;
    auto json = base::base64Decode(v, base::Base64Alphabet::urlSafe);
    if (!json) return std::nullopt;
    auto token = tokenFromJson(*json);
    // The length matters beyond this check: mask() reads tokenLength bytes of the token by index.
    if (!token || token->size() != tokenLength) return std::nullopt;
    return token;
  }

  const std::string& name() const { return name_; }

 private:
  // One leading sign is dropped first because from_chars takes no "+". "12x" fails as the parse
  // stops early, and a number beyond long long fails through ec.
  static bool isInteger(std::string_view t) {
    if (t.starts_with('+') || t.starts_with('-')) t.remove_prefix(1);
    long long value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    return !t.empty() && ec == std::errc() && end == t.data() + t.size();
  }

  static std::optional<std::string> tokenFromJson(std::string_view json) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!json.empty() && isSpace(json.front())) json.remove_prefix(1);
    while (!json.empty() && isSpace(json.back())) json.remove_suffix(1);
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
    return base::base64Decode(json.substr(1, json.size() - 2), base::Base64Alphabet::standard);
  }

  HmacSha256 mac_;
  std::string name_;
};

// The first "name" cookie of the request's Cookie headers that has a valid value.
std::optional<std::string_view> findCookie(const http::Request& request, std::string_view name) {
  auto validByte = [](unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; };
  for (auto line : request.headers.values("Cookie")) {
    while (!line.empty()) {
      auto semicolon = line.find(';');
      std::string_view part = line.substr(0, semicolon);
      // The rest of the line is cut off before any continue below, so each pass moves forward.
      line = semicolon == std::string_view::npos ? std::string_view{} : line.substr(semicolon + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      auto eq = part.find('=');
      // Without "=", substr(0, npos) is the whole part, so a bare name would compare equal; the
      // second test rejects it.
      if (part.substr(0, eq) != name || eq == std::string_view::npos) continue;
      auto value = part.substr(eq + 1);
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // A value with a forbidden byte is passed over and the search goes on to later cookies of
      // that name.
      if (std::ranges::all_of(value, validByte)) return value;
    }
  }
  return std::nullopt;
}

// Compared with case, so "get" is not exempt. Exempt requests still get a token and cookie, which
// lets a GET page embed the form field.
bool isExempt(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// Empty text when the referer is absent or does not parse; else whether it has
// the request's scheme and host.
std::optional<bool> refererMatches(const http::Request& request) {
  auto referer = request.header("Referer");
  if (referer.empty()) return std::nullopt;
  auto url = boost::urls::parse_uri_reference(referer);
  if (!url) return std::nullopt;
  std::string scheme(url->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Host and port are compared as written: "example.com:443" does not match "example.com". A
  // relative referer has an empty scheme and so never matches "https".
  return scheme == request.scheme && url->encoded_host_and_port() == request.authority;
}

struct Layer {
  Options options;
  CookieCodec codec;
  http::Handler next;

  static void refuse(http::Response& response, std::string_view reason) {
    http::error(response, std::string(http::statusText(403)) + " - " + std::string(reason), 403);
  }

  // The first non-empty source decides: a wrong header is not made good by a correct form field.
  // The decoded text is 64 bytes, pad then masked token, and XOR restores the token: pad 0x0f and
  // masked 0x3a give 0x35.
  std::optional<Token> submittedToken(const http::Request& request) const {
    std::string_view issued = request.header(options.headerName);
    if (issued.empty()) issued = request.postForm().first(options.fieldName);
    if (issued.empty()) issued = request.multipartForm().first(options.fieldName);
    auto decoded = base::base64Decode(issued, base::Base64Alphabet::standard);
    if (!decoded || decoded->size() != 2 * tokenLength) return std::nullopt;
    return xorBytes(std::string_view(*decoded).substr(tokenLength), std::string_view(*decoded).substr(0, tokenLength));
  }

  void operator()(http::Request& request, http::Response& response) const {
    std::optional<Token> real;
    if (auto cookie = findCookie(request, codec.name())) real = codec.decode(*cookie);
    // A missing, altered or malformed cookie all lead here. A POST in this state is then refused
    // below, since what it submits cannot be expected to match a token drawn just now.
    if (!real) {
      auto fresh = randomBytes(tokenLength);
      if (!fresh) return refuse(response, fresh.error().message);
      real = std::move(*fresh);
      response.add("Set-Cookie", codec.name() + "=" + codec.encode(*real) +
                                     (options.secureCookie ? "; Path=/; HttpOnly; SameSite=Lax; Secure"
                                                           : "; Path=/; HttpOnly; SameSite=Lax"));
    }
    // The masked form is made only when a handler asks for it: most answers never show it.
    request.context.insert_or_assign(std::string(tokenKey), *real);
    // Both entries must be set before next runs, as templateField() and token() find them only
    // there.
    request.context.insert_or_assign(std::string(fieldKey), options.fieldName);

    if (!isExempt(request.method)) {
      if (request.scheme == "https") {
        auto matches = refererMatches(request);
        if (!matches) return refuse(response, "referer not supplied");
        if (!*matches) return refuse(response, "referer invalid");
      }
      auto submitted = submittedToken(request);
      // Both sides are raw 32-byte tokens here, so differently masked copies of one token all
      // pass.
      if (!submitted || !constantTimeEqual(*submitted, *real)) return refuse(response, "CSRF token invalid");
    }
    // The answer may depend on the token in the cookie, so caches must keep answers apart by
    // Cookie. Refusals have returned before this point.
    response.add("Vary", "Cookie");
    next(request, response);
  }
};

// A fresh pad, then the token XOR the pad; empty when the random source fails.
std::string mask(const Token& token) {
  std::array<unsigned char, 2 * tokenLength> masked{};
  // Without a pad the token would appear in the clear, so nothing is given out; empty text sent
  // back fails the length check in submittedToken().
  if (!base::secureRandom(std::span(masked).first(tokenLength))) return {};
  for (std::size_t i = 0; i < tokenLength; ++i)
    masked[tokenLength + i] = masked[i] ^ static_cast<unsigned char>(token[i]);
  return base::base64Encode({reinterpret_cast<const char*>(masked.data()), masked.size()},
                            base::Base64Alphabet::standard);
}

// This request's token, masked anew at each call; empty before protect() saw the request.
std::string maskedToken(const http::Request& request) {
  auto it = request.context.find(tokenKey);
  return it == request.context.end() ? std::string() : mask(it->second);
}

}  // namespace

http::Handler protect(Options options, http::Handler next) {
  // Must come before the next line, which moves options away.
  CookieCodec codec(options.key, options.cookieName);
  auto layer = std::make_shared<const Layer>(Layer{std::move(options), std::move(codec), std::move(next)});
  // Copies of the returned std::function share the one Layer through the pointer, which also keeps
  // it alive as long as any copy exists.
  return [layer](http::Request& request, http::Response& response) { (*layer)(request, response); };
}

// The field name is inserted as it stands, so options.fieldName must need no HTML escaping; the
// base64 token needs none.
std::string templateField(const http::Request& request) {
  auto name = request.context.find(fieldKey);
  if (name == request.context.end()) return {};
  const std::string masked = maskedToken(request);
  std::string field;
  // The fixed pieces take 27 + 9 + 2 = 38 characters, so 40 covers them and the appends need no
  // regrowth.
  field.reserve(40 + name->second.size() + masked.size());
  field.append("<input type=\"hidden\" name=\"")
      .append(name->second)
      .append("\" value=\"")
      .append(masked)
      .append("\">");
  return field;
}

std::string token(const http::Request& request) { return maskedToken(request); }

}  // namespace csrf
