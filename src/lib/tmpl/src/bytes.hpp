#pragma once
// Small byte-level helpers for the scanners: they run over every byte of
// every template, so they avoid locale calls and per-byte searches of a set.

#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace tmpl::detail {

class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view members) {
    for (char c : members) bits_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool has(char c) const { return bits_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> bits_{};
};

// The first index at or after from whose byte is in set, or npos.
inline std::size_t findAny(std::string_view s, const ByteSet& set, std::size_t from = 0) {
  for (std::size_t i = from; i < s.size(); ++i)
    if (set.has(s[i])) return i;
  return std::string_view::npos;
}

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

inline std::string asciiLower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = asciiLower(c);
  return r;
}

// Case-insensitive comparison of s with a lower-case word.
inline bool equalsLower(std::string_view s, std::string_view lowerWord) {
  if (s.size() != lowerWord.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (asciiLower(s[i]) != lowerWord[i]) return false;
  return true;
}

inline int countNewlines(std::string_view s) {
  int n = 0;
  const char* p = s.data();
  const char* end = p + s.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
    ++n;
    ++p;
  }
  return n;
}

}  // namespace tmpl::detail
