#include "mime.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>

namespace http {
namespace {

using MimeTable = std::unordered_map<std::string, std::string>;

constexpr std::string_view kSystemTypes = "/etc/mime.types";

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A plausible "type/subtype[; params]" without white space, as mime.types holds.
bool isMediaType(std::string_view type) {
  auto slash = type.find('/');
  return slash != std::string_view::npos && slash > 0 && slash + 1 < type.size() &&
         type.find('/', slash + 1) == std::string_view::npos;
}

std::string withCharset(std::string type) {
  if (type.starts_with("text/") && lower(type).find("charset=") == std::string::npos) type += "; charset=utf-8";
  return type;
}

MimeTable builtinTypes() {
  // Fixed so that these answers do not depend on the machine's files.
  return {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
}

// Adds the lines of a mime.types file ("type ext ext ...", "#" comments) that
// the table lacks; text types get "; charset=utf-8" unless they name a charset.
void addMimeTypes(MimeTable& table, std::istream& lines) {
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string type;
    if (!(fields >> type) || type.starts_with('#') || !isMediaType(type)) continue;
    type = withCharset(std::move(type));
    std::string extension;
    while (fields >> extension && !extension.starts_with('#')) {
      table.try_emplace("." + lower(extension), type);
    }
  }
}

MimeTable loadTypes() {
  MimeTable table = builtinTypes();
  std::ifstream file{std::string(kSystemTypes)};
  if (file) addMimeTypes(table, file);
  return table;
}

}  // namespace

std::string_view typeByExtension(std::string_view extension) {
  // A function-local static: read once, on first use, safely from any thread.
  static const MimeTable table = loadTypes();
  auto it = table.find(lower(extension));
  return it == table.end() ? std::string_view{} : std::string_view{it->second};
}

}  // namespace http
