#pragma once
// Small byte-level helpers for the scanners: they run over every byte of
// every template, so they avoid locale calls and per-byte searches of a set.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/hex.hpp"

// The block scans compare 16 bytes at a time where the CPU can; a build with
// TARVO_PORTABLE_SCAN takes the portable loops that every scan falls back to.
#if defined(__SSE2__) && !defined(TARVO_PORTABLE_SCAN)
#define TMPL_BLOCK_SCAN 1
#include <emmintrin.h>
#else
#define TMPL_BLOCK_SCAN 0
#endif

namespace tmpl::detail {

// A small set of bytes: a table for single tests, and each member repeated
// over a 16-byte block for comparing a block of text with all at once.
class ByteSet {
 public:
  static constexpr std::size_t kMaxMembers = 12;
  using Block = std::array<char, 16>;
  constexpr explicit ByteSet(std::string_view members, std::string_view more = {}) {
    for (std::string_view part : {members, more}) {
      for (char c : part) {
        if (!bits_[static_cast<unsigned char>(c)]) splats_[size_++].fill(c);
        bits_[static_cast<unsigned char>(c)] = true;
      }
    }
  }
  constexpr bool has(char c) const { return bits_[static_cast<unsigned char>(c)]; }
  constexpr std::size_t size() const { return size_; }
  // 16 copies of the i-th member, aligned for a vector load.
  constexpr const Block& splat(std::size_t i) const { return splats_[i]; }

 private:
  alignas(16) std::array<Block, kMaxMembers> splats_{};
  std::array<bool, 256> bits_{};
  std::size_t size_ = 0;
};

#if TMPL_BLOCK_SCAN
// The first index at or after from whose bit hitsOf(p) sets for the 16 bytes
// at p, in a text of at least 16 bytes, or npos. The last block overlaps the
// one before it, so no byte is read past the end.
template <class HitsOf>
inline std::size_t findInBlocks(std::string_view s, std::size_t from, HitsOf hitsOf) {
  std::size_t i = from;
  for (; i <= s.size() - 16; i += 16)
    if (const unsigned mask = hitsOf(s.data() + i); mask != 0)
      return i + static_cast<std::size_t>(std::countr_zero(mask));
  if (i >= s.size()) return std::string_view::npos;
  const std::size_t last = s.size() - 16;
  const unsigned mask = hitsOf(s.data() + last) >> (i - last);  // its bytes before i do not count
  return mask != 0 ? i + static_cast<std::size_t>(std::countr_zero(mask)) : std::string_view::npos;
}
#endif

// The first index at or after from whose byte is in set, or npos. Scripts and
// styles are long runs between the few bytes that matter, so blocks of 16
// bytes are compared with all the members at once where the CPU can: the
// home page takes 9% more instructions to escape and run with the portable
// loop alone (tmpl_bench under callgrind).
inline std::size_t findAny(std::string_view s, const ByteSet& set, std::size_t from = 0) {
#if TMPL_BLOCK_SCAN
  if (s.size() >= 16) {
    return findInBlocks(s, from, [&set](const char* p) {
      auto member = [&set](std::size_t m) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(set.splat(m).data()));
      };
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i hits = _mm_cmpeq_epi8(block, member(0));
      for (std::size_t m = 1; m < set.size(); ++m) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, member(m)));
      return static_cast<unsigned>(_mm_movemask_epi8(hits));
    });
  }
#endif
  for (std::size_t i = from; i < s.size(); ++i)
    if (set.has(s[i])) return i;
  return std::string_view::npos;
}

// The character classes the scanners and escapers share, each defined once.

// White space in HTML, and in CSS, which has the same five bytes.
inline constexpr std::string_view kHTMLSpace = " \t\n\f\r";
constexpr bool isHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
static_assert([] {
  int n = 0;
  for (int c = 0; c < 256; ++c) n += isHTMLSpace(static_cast<char>(c));
  return std::ranges::all_of(kHTMLSpace, isHTMLSpace) && n == static_cast<int>(kHTMLSpace.size());
}());

constexpr bool isAsciiAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool isAsciiAlnum(char c) { return isAsciiAlpha(c) || (c >= '0' && c <= '9'); }
using base::isHexDigit;
// The ASCII bytes of JavaScript identifiers.
constexpr bool isJSIdentPart(char c) { return c == '$' || c == '_' || isAsciiAlnum(c); }

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

inline std::string asciiLower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = asciiLower(c);
  return r;
}

// Where text in a text or RCDATA state ends when the step from from to end leaves that state:
// at the last '<' in s[from, end), the one that opens what follows, or at end without one.
inline std::size_t textEndBefore(std::string_view s, std::size_t from, std::size_t end) {
  const std::size_t at = s.substr(from, end - from).rfind('<');
  return at == std::string_view::npos ? end : from + at;
}

// Case-insensitive comparison of s with a lower-case word.
inline bool equalsLower(std::string_view s, std::string_view lowerWord) {
  if (s.size() != lowerWord.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (asciiLower(s[i]) != lowerWord[i]) return false;
  return true;
}

}  // namespace tmpl::detail
