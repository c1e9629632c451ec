#pragma once
// CSRF protection in front of a handler: an HMAC-authenticated cookie holding a
// random token, and a masked copy of the token that every unsafe request must return.

#include <string>

#include "http/handler.hpp"

namespace csrf {

// The names are the site's: the layer knows none of its own.
struct Options {
  std::string key;         // HMAC-SHA256 key (the text itself)
  std::string cookieName;  // the cookie that carries the authenticated token
  std::string fieldName;   // the form field that carries the masked token
  std::string headerName;  // the header that may carry it instead
  // The cookie goes with "Path=/; HttpOnly; SameSite=Lax" (a cross-site post carries none);
  // secureCookie adds "Secure", for a site served only over TLS.
  bool secureCookie = false;
};

// Wraps next. Refused requests get 403 "Forbidden - <reason>\n" and never reach next.
http::Handler protect(Options options, http::Handler next);

// The hidden input carrying this request's masked token:
// <input type="hidden" name="<fieldName>" value="...">
std::string templateField(const http::Request& request);

// This request's token, freshly masked at each call (88 characters of base64), or empty text
// when the request did not pass protect().
std::string token(const http::Request& request);

}  // namespace csrf
