/*
 * Parses a media type with its parameters, as found in Content-Type style headers. Small consumers
 * each take a piece off the front of the text and return the rest, and the main loop calls them
 * until nothing is left. Parameters with a '*' in their name are gathered apart and joined, once
 * the loop is done, into ordinary ones.
 */
#include "http/media_type.hpp"

#include <cctype>
#include <optional>
#include <string_view>

#include "http/escape.hpp"

namespace http {
namespace {

bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

// Printable ASCII without space or the separators above. The unsigned cast sends bytes from 0x80
// up to the upper test.
bool isTokenChar(char c) {
  auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x7f && !isTSpecial(c);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits off the leading run of token characters.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
  std::size_t n = 0;
  while (n < v.size() && isTokenChar(v[n])) ++n;
  return {v.substr(0, n), v.substr(n)};
}

// A token or a quoted string. A backslash escapes only special characters, so
// unescaped Windows paths ("C:\dir\f.txt") survive.
struct Consumed {
  std::string value;
  std::string_view rest;
};

// Failure is reported as an empty value with the input handed back whole. An empty quoted string
// also gives an empty value, but its rest has moved past the quotes.
Consumed consumeValue(std::string_view v) {
  if (v.empty()) return {{}, v};
  if (v.front() != '"') {
    auto [token, rest] = consumeToken(v);
    return {std::string(token), rest};
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return {std::move(out), v.substr(i + 1)};
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      out.push_back(v[++i]);
      continue;
    }
    // A bare line break inside quotes makes the whole value invalid.
    if (c == '\r' || c == '\n') return {{}, v};
    out.push_back(c);
  }
  return {{}, v};  // no closing quote
}

struct Param {
  std::string name;
  std::string value;
  std::string_view rest;
};

// "; name=value"; an empty name means it did not parse.
Param consumeParam(std::string_view v) {
  std::string_view rest = trimLeft(v);
  if (!rest.starts_with(';')) return {{}, {}, v};
  rest = trimLeft(rest.substr(1));
  auto [name, afterName] = consumeToken(rest);
  if (name.empty()) return {{}, {}, v};
  rest = trimLeft(afterName);
  if (!rest.starts_with('=')) return {{}, {}, v};
  rest = trimLeft(rest.substr(1));
  auto value = consumeValue(rest);
  // Both tests are needed: name="" is a valid empty value, while "name=" with nothing after it is
  // not.
  if (value.value.empty() && value.rest == rest) return {{}, {}, v};
  return {lower(name), std::move(value.value), value.rest};
}

// The slash is not a token character, so it ends the type. A single token without a slash, such as
// "attachment", is accepted as well.
base::Result<void> checkType(std::string_view s) {
  auto [type, rest] = consumeToken(s);
  if (type.empty()) return base::fail("mime: no media type");
  if (rest.empty()) return {};
  if (!rest.starts_with('/')) return base::fail("mime: expected slash after first token");
  auto [subtype, after] = consumeToken(rest.substr(1));
  if (subtype.empty()) return base::fail("mime: expected token after slash");
  if (!after.empty()) return base::fail("mime: unexpected content after media subtype");
  return {};
}

// charset'language'percent-encoded-value, for UTF-8 and US-ASCII only.
std::optional<std::string> decode2231(std::string_view v) {
  auto first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto charset = lower(v.substr(0, first));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  auto value = v.substr(second + 1);
  auto decoded = unescapePath(value);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

using Params = std::map<std::string, std::string>;

// Joins RFC 2231 pieces: name* (encoded), or name*0, name*1* ... in order.
void stitchContinuations(Params& params, const std::map<std::string, Params>& continuations) {
  for (const auto& [name, pieces] : continuations) {
    // The unnumbered form wins over numbered pieces. If it does not decode, they are not tried and
    // the parameter is not set from here.
    if (auto single = pieces.find(name + "*"); single != pieces.end()) {
      if (auto decoded = decode2231(single->second)) params[name] = std::move(*decoded);
      continue;
    }
    std::string joined;
    bool valid = false;
    // Pieces are joined from 0 until a number is missing: *0 "a" and *1 "b" give "ab", while a *3
    // without a *2 is ignored. A piece that fails to decode adds nothing, yet still counts as
    // present.
    for (int n = 0;; ++n) {
      auto simple = name + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      // Only piece 0 carries the charset and language prefix; later encoded pieces are
      // percent-encoding alone.
      if (n == 0) {
        if (auto decoded = decode2231(it->second)) joined += *decoded;
      } else if (auto decoded = unescapePath(it->second)) {
        joined += *decoded;
      }
    }
    // Replaces a plain parameter of the same name, as this runs after the main loop.
    if (valid) params[name] = std::move(joined);
  }
}

}  // namespace

base::Result<MediaType> parseMediaType(std::string_view text) {
  auto semicolon = text.find(';');
  std::string_view base = text.substr(0, semicolon);
  MediaType media{lower(trim(base)), {}};
  if (auto checked = checkType(media.type); !checked) return std::unexpected(checked.error());

  std::map<std::string, Params> continuations;
  // Starts at the first semicolon, which consumeParam expects to find in front; without one, v is
  // empty and the loop is skipped.
  std::string_view v = text.substr(base.size());
  while (!v.empty()) {
    v = trimLeft(v);
    if (v.empty()) break;
    auto param = consumeParam(v);
    if (param.name.empty()) {
      if (trim(param.rest) == ";") break;  // a trailing semicolon is allowed
      return base::fail("mime: invalid media parameter");
    }
    Params* target = &media.params;
    // "filename*0" is filed under "filename" but keeps its full name as the inner key, which is
    // how stitchContinuations looks it up.
    if (auto star = param.name.find('*'); star != std::string::npos)
      target = &continuations[param.name.substr(0, star)];
    // A repeated parameter passes if its value is the same and fails if it differs.
    if (auto it = target->find(param.name); it != target->end() && it->second != param.value)
      return base::fail("mime: duplicate parameter name");
    (*target)[param.name] = std::move(param.value);
    v = param.rest;
  }
  stitchContinuations(media.params, continuations);
  return media;
}

}  // namespace http
