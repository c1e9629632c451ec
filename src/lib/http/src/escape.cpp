/*
 * Converts text to and from its escaped forms for URLs and HTML. Both decoders share unescape and
 * differ only in how they treat "+"; the encoders each walk the bytes once and differ in which
 * they leave alone. No function keeps state, and only decoding can fail.
 */
#include "http/escape.hpp"

#include "base/hex.hpp"
#include "base/percent.hpp"
#include "base/quote.hpp"

namespace http {
namespace {

// "/" is kept, so a whole path can be passed; "%", "?" and "#" are not, so a file name holding
// them stays part of the path.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

base::Result<std::string> unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // The length test comes first, so "%4" at the end fails before a missing digit is read.
      if (i + 2 >= text.size() || base::hexValue(text[i + 1]) < 0 || base::hexValue(text[i + 2]) < 0)
        return base::fail("invalid URL escape " + base::quote(text.substr(i, 3)));
      // For "%2F" this is 2 * 16 + 15 = 47, which is "/". Output is not decoded again: "%2541"
      // gives "%41".
      out.push_back(static_cast<char>(base::hexValue(text[i + 1]) * 16 + base::hexValue(text[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> unescapeQuery(std::string_view text) { return unescape(text, true); }
base::Result<std::string> unescapePath(std::string_view text) { return unescape(text, false); }

std::string hexEscapeNonAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, or bytes from 0x80 up could compare as negative and pass as ASCII.
  for (unsigned char c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      base::appendPercentEscape(out, c, base::HexCase::lower);
    }
  }
  return out;
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (keptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      base::appendPercentEscape(out, c);
    }
  }
  return out;
}

// Escapes space, controls, DEL and non-ASCII bytes. "%" stays, so escapes already present are not
// doubled.
std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) {
      base::appendPercentEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Quotes are escaped too, so the result also fits inside a quoted attribute. Text already escaped
// is escaped again: "&lt;" becomes "&amp;lt;".
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace http
