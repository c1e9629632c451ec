#include "clean_path.hpp"

namespace router {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// Resolves a path that starts with "/" the way the reference platform's path.Clean does.
std::string cleanRooted(std::string_view path) {
  std::string out = "/";
  out.reserve(path.size());
  std::size_t r = 1;
  const std::size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Drop the last segment; ".." at the root stays at the root.
      while (out.size() > 1 && out.back() != '/') out.pop_back();
      if (out.size() > 1) out.pop_back();
    } else {
      if (out.size() != 1) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path.front() != '/') {
    rooted.reserve(path.size() + 1);
    rooted += '/';
    rooted += path;
    path = rooted;
  }
  std::string clean = cleanRooted(path);
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (keptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) {
      appendEscaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace router
