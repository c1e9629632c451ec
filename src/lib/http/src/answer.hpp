#pragma once
// Finishes a handler's response for the wire, without a socket: the sniffed
// Content-Type, Date, Content-Length and Connection, line breaks taken out of
// values, and the header's bytes.

#include <cstdint>
#include <memory>
#include <string>

#include "http/response.hpp"

namespace http {

// How the request that is answered was framed.
struct Exchange {
  unsigned version = 11;   // 10 or 11
  bool head = false;       // a HEAD request: the header only
  bool keepAlive = false;  // the request allows another after it
};

struct Answer {
  std::string header;                    // status line, fields and the blank line
  std::string body;                      // what follows the header, unless file does
  std::shared_ptr<const FileBody> file;  // a large file that follows the header, closed with the last owner
  bool keepAlive = false;                // the connection may read another request
};

// Files up to this size are read into the answer: fewer system calls than sendfile(2).
inline constexpr std::uint64_t kSmallFile = std::uint64_t{64} * 1024;

// Fails (answering 500 instead) only when a small file cannot be read.
Answer finishAnswer(Response response, const Exchange& exchange);

// The answer to a request that cannot be served: the text as a plain body, then close.
// HTTP/1.1 whatever the request said, as the reference platform answers.
Answer refusalAnswer(unsigned status, std::string_view text);

}  // namespace http
