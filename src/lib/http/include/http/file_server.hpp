#pragma once
// The reference platform's file server over a directory, and its seekable-content
// answer for in-memory bodies.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/handler.hpp"

namespace http {

// Serves files below root for the request's path (cleaned; nothing outside root
// can be named): Content-Type by extension or sniffing, Last-Modified,
// If-Modified-Since, byte ranges, directory redirects, index.html, listings,
// and the "404 page not found" / "403 Forbidden" / "500 Internal Server Error" answers.
Handler fileServer(std::string root);

// Calls next with the prefix removed from the path; a path without it is answered 404.
Handler stripPrefix(std::string prefix, Handler next);

// Answers with content as a seekable body: Content-Length, byte ranges (206,
// multipart/byteranges, 416), If-Modified-Since when modTime is given, and a
// Content-Type sniffed from the content when none is set.
void serveContent(const Request& request, Response& response, std::string_view name,
                  std::optional<std::chrono::system_clock::time_point> modTime, std::string_view content);
// The same for content made for this answer alone, which the answer takes instead of a copy.
void serveContent(const Request& request, Response& response, std::string_view name,
                  std::optional<std::chrono::system_clock::time_point> modTime, std::string&& content);

}  // namespace http
