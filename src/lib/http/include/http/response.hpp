#pragma once
// The response a handler builds. The server finishes it: Date, Content-Length,
// and, when the handler set no Content-Type, one sniffed from the body's first bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "http/headers.hpp"

namespace http {

// A regular file to stream as the body (kept open by the response): the whole
// file, or pieces of it, each after a text of its own (a multipart/byteranges body).
struct FileBody {
  struct Piece {
    std::string text;          // sent first,
    std::uint64_t offset = 0;  // then length bytes of the file from offset
    std::uint64_t length = 0;
  };
  base::UniqueFd fd;
  std::uint64_t size = 0;          // the body's length: the file's, or all the pieces' together
  std::vector<Piece> pieces = {};  // none: the whole file
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  std::optional<FileBody> file;  // when set, replaces body

  void write(std::string_view text) { body.append(text); }
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
};

}  // namespace http
