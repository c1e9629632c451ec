/*
 * Maps status codes to their reason phrases and fills in redirect and plain-text error responses.
 * A redirect target is first classified: a reference local to this server is resolved against the
 * request path and cleaned, while anything else keeps its form apart from the escaping of
 * non-ASCII bytes in the header. Both response functions only change the Response they are given.
 */
#include "http/handler.hpp"

#include <algorithm>
#include <string>

#include "base/path.hpp"
#include "http/escape.hpp"

namespace http {

// A code without a case, such as 306, gives an empty view rather than an error. The views point at
// string literals, so callers may keep them.
std::string_view statusText(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

namespace {

bool hasControlByte(std::string_view s) {
  // Taking the byte as unsigned keeps values from 0x80 up out of the control range; as a negative
  // char they would pass the < 0x20 test.
  return std::ranges::any_of(s, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether the URL parser of the reference platform would read url as relative to
// this server (no scheme, no host) and accept it; only then is it rewritten.
bool isLocalReference(std::string_view url) {
  if (hasControlByte(url)) return false;
  auto hash = url.find('#');
  // The fragment has to unescape too, and is then cut off so that a colon or slash in it has no
  // say in the tests below.
  if (hash != std::string_view::npos) {
    if (!unescapePath(url.substr(hash + 1))) return false;
    url = url.substr(0, hash);
  }
  // Looks for a scheme, a run of letters, digits, '+', '-' or '.' ending in a colon. In "a/b:c"
  // the slash ends the scan first, so that colon does not count. A leading digit also ends it,
  // leaving "9a:b" to the segment test further down.
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (isLetter(c)) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') return false;  // a scheme, or a missing one: left alone either way
    break;
  }
  url = url.substr(0, url.find('?'));
  // Two slashes introduce a host, which is what follows the last '@' in the authority; "//host/x"
  // is therefore not local. Three slashes are read as a plain path.
  if (url.starts_with("//") && !url.starts_with("///")) {
    auto afterSlashes = url.substr(2);
    auto authority = afterSlashes.substr(0, afterSlashes.find('/'));
    auto at = authority.rfind('@');
    auto host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (!host.empty()) return false;
  } else if (!url.starts_with('/')) {
    // In a relative path a colon before the first slash would read as a scheme, so such a target
    // is not rewritten.
    auto segment = url.substr(0, url.find('/'));
    if (segment.find(':') != std::string_view::npos) return false;
  }
  return static_cast<bool>(unescapePath(url));
}

// For request path "/a/b" and url "c?x=1", the directory "/a/" is put in front, "?x=1" is set
// aside, "/a/c" is cleaned, and the result is "/a/c?x=1". An empty request path counts as "/".
std::string absoluteLocation(const Request& request, std::string_view url) {
  std::string target(url);
  if (target.empty() || target.front() != '/') {
    std::string_view old = request.path.empty() ? std::string_view("/") : std::string_view(request.path);
    target = std::string(old.substr(0, old.rfind('/') + 1)) + target;
  }
  // The query is split off before cleaning, since dots and slashes inside it are data and not path
  // steps.
  std::string query;
  if (auto q = target.find('?'); q != std::string::npos) {
    query = target.substr(q);
    target.resize(q);
  }
  const bool trailing = target.ends_with('/');
  target = base::cleanPath(target);
  // A trailing slash can matter to the target, so it is put back if cleaning dropped it; the
  // second test keeps "/" from becoming "//".
  if (trailing && !target.ends_with('/')) target.push_back('/');
  return target + query;
}

}  // namespace

void redirect(const Request& request, Response& response, std::string_view url, unsigned status) {
  std::string location = isLocalReference(url) ? absoluteLocation(request, url) : std::string(url);
  // Read before this function sets a type of its own, because the body test below needs to know
  // what the caller did. A caller that chose a type keeps it, along with its own body.
  const bool hadType = response.headers.has("Content-Type");
  response.set("Location", hexEscapeNonAscii(location));
  if (!hadType && (request.method == "GET" || request.method == "HEAD"))
    response.set("Content-Type", "text/html; charset=utf-8");
  response.status = status;
  // HEAD gets the same type header as GET above but no body.
  if (!hadType && request.method == "GET") {
    response.body = "<a href=\"" + htmlEscape(location) + "\">" + std::string(statusText(status)) + "</a>.\n\n";
  }
}

void error(Response& response, std::string_view text, unsigned status) {
  // The body is replaced, so a length set for the earlier one would no longer match. Unlike
  // redirect, this also overrides a type the caller had set.
  response.headers.erase("Content-Length");
  response.set("Content-Type", "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.status = status;
  response.body = std::string(text) + "\n";
}

}  // namespace http
