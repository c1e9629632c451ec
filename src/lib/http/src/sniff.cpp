/*
 * Picks a media type for a body from its first bytes, trying signature groups in a fixed order and
 * returning the first match. Each matching helper gives back an empty view for no match, which
 * detectContentType takes as the cue to try the next group. HTML, XML and the closing text test
 * look past leading white space, while the other signatures must start at byte zero. The types
 * returned are views of string literals, so they outlive the input.
 */
#include "http/sniff.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace http {
namespace {

constexpr std::size_t sniffLen = 512;

bool isWhiteSpace(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// "<TAG" followed by a space or ">", ASCII letters compared case-insensitively.
std::string_view htmlSig(std::string_view tag, std::string_view data) {
  // The extra byte is the terminator read after the loop, so data ending right after "<B" does not
  // match.
  if (data.size() < tag.size() + 1) return {};
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = tag[i];
    unsigned char d = data[i];
    // Clearing bit 0x20 turns 'a' (0x61) into 'A' (0x41). It is done only where the tag has a
    // letter, since '1' (0x31) in "<H1" would become 0x11 and never match.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return {};
  }
  unsigned char next = data[tag.size()];
  // The terminator keeps "<B" from claiming "<BODY", where the next byte is 'O', so the order of
  // htmlTags does not affect the result.
  if (next != ' ' && next != '>') return {};
  return "text/html; charset=utf-8";
}

// The mask must be as long as the pattern, and a pattern byte must be zero wherever its mask byte
// is zero, because only the data is masked before the comparison.
struct Masked {
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
  bool skipWhiteSpace = false;
};

bool maskedMatch(const Masked& sig, std::string_view data) {
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(sig.mask[i])) !=
        static_cast<unsigned char>(sig.pattern[i]))
      return false;
  }
  return true;
}

struct Exact {
  std::string_view prefix;
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::array htmlTags{"<!DOCTYPE HTML"sv,
                              "<HTML"sv,
                              "<HEAD"sv,
                              "<SCRIPT"sv,
                              "<IFRAME"sv,
                              "<H1"sv,
                              "<DIV"sv,
                              "<FONT"sv,
                              "<TABLE"sv,
                              "<A"sv,
                              "<STYLE"sv,
                              "<TITLE"sv,
                              "<B"sv,
                              "<BODY"sv,
                              "<BR"sv,
                              "<P"sv,
                              "<!--"sv};

const Masked xmlSig{"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true};

constexpr std::array documentSigs{
    Exact{"%PDF-"sv, "application/pdf"},
    Exact{"%!PS-Adobe-"sv, "application/postscript"},
};

// Bytes with a zero mask still count towards the length, so a mark needs four bytes of data to
// match. These come before the binary test because ASCII text in UTF-16 is full of zero bytes.
const std::array bomSigs{
    Masked{"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    Masked{"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
    Masked{"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
};

// The sv suffix keeps embedded zeros. Built from a plain char pointer, the icon prefixes would be
// empty and match any data.
constexpr std::array imageSigs{
    Exact{"\x00\x00\x01\x00"sv, "image/x-icon"},
    Exact{"\x00\x00\x02\x00"sv, "image/x-icon"},
    Exact{"BM"sv, "image/bmp"},
    Exact{"GIF87a"sv, "image/gif"},
    Exact{"GIF89a"sv, "image/gif"},
};

const Masked webpSig{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
                     "image/webp"};

constexpr std::array imageSigs2{
    Exact{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    Exact{"\xFF\xD8\xFF"sv, "image/jpeg"},
};

// The FORM and AVI literals are split because a hex escape takes in every hex digit after it, so
// the 'A' would become part of "\x00".
const std::array mediaSigs{
    Masked{"\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"},
    Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "audio/aiff"},
    Masked{"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
    Masked{"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
    Masked{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "video/avi"},
    Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"},
};

// Thirty-four bytes of anything, then "LP".
const Masked eotSig{
    std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF", 36),
    std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP", 36),
    "application/vnd.ms-fontobject"};

constexpr std::array laterSigs{
    Exact{"\x00\x01\x00\x00"sv, "font/ttf"},
    Exact{"OTTO"sv, "font/otf"},
    Exact{"ttcf"sv, "font/collection"},
    Exact{"wOFF"sv, "font/woff"},
    Exact{"wOF2"sv, "font/woff2"},
    Exact{"\x1F\x8B\x08"sv, "application/x-gzip"},
    Exact{"PK\x03\x04"sv, "application/zip"},
    Exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    Exact{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    Exact{"\x00\x61\x73\x6D"sv, "application/wasm"},
};

// Needs at least four bytes. The bytes 00 00 00 18 give 24.
std::uint32_t bigEndian32(std::string_view b) {
  return (std::uint32_t{static_cast<unsigned char>(b[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[2])} << 8) | std::uint32_t{static_cast<unsigned char>(b[3])};
}

bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::size_t boxSize = bigEndian32(data);
  // The whole box must lie within the sniffed bytes, which with the multiple of four keeps every
  // substr in the loop in range. A size of 24 compares offsets 8, 16 and 20.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool hasBinaryByte(std::string_view data) {
  // Taking the byte as unsigned matters: a signed 0xC3 would be negative and pass the first test.
  // Tab, line feed, form feed, carriage return, escape and bytes from 0x80 up count as text.
  return std::ranges::any_of(data, [](unsigned char b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
  });
}

template <std::size_t N>
std::string_view firstExact(const std::array<Exact, N>& sigs, std::string_view data) {
  for (const auto& sig : sigs)
    if (data.starts_with(sig.prefix)) return sig.type;
  return {};
}

template <std::size_t N>
std::string_view firstMasked(const std::array<Masked, N>& sigs, std::string_view data) {
  for (const auto& sig : sigs)
    if (maskedMatch(sig, data)) return sig.type;
  return {};
}

}  // namespace

std::string_view detectContentType(std::string_view data) {
  data = data.substr(0, sniffLen);
  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWhiteSpace(data[firstNonWS])) ++firstNonWS;
  // All-white or empty input leaves this empty, which fails the HTML and XML tests and, if nothing
  // else matches, ends as plain text.
  const std::string_view text = data.substr(firstNonWS);

  for (auto tag : htmlTags)
    if (auto type = htmlSig(tag, text); !type.empty()) return type;
  if (maskedMatch(xmlSig, text)) return xmlSig.type;
  if (auto type = firstExact(documentSigs, data); !type.empty()) return type;
  if (auto type = firstMasked(bomSigs, data); !type.empty()) return type;
  if (auto type = firstExact(imageSigs, data); !type.empty()) return type;
  if (maskedMatch(webpSig, data)) return webpSig.type;
  if (auto type = firstExact(imageSigs2, data); !type.empty()) return type;
  if (auto type = firstMasked(mediaSigs, data); !type.empty()) return type;
  if (isMp4(data)) return "video/mp4";
  if (data.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";
  // Only offsets 34 and 35 are compared, so data shorter than 36 bytes cannot match.
  if (maskedMatch(eotSig, data)) return eotSig.type;
  if (auto type = firstExact(laterSigs, data); !type.empty()) return type;
  if (!hasBinaryByte(text)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace http
