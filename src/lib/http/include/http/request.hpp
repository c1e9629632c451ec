#pragma once
// One HTTP request as handlers see it.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/form_values.hpp"
#include "http/headers.hpp"

namespace http {

struct Request {
  std::string method;     // exactly as on the request line ("GET", "POST", ...)
  std::string target;     // the request-target exactly as on the request line
  std::string scheme;     // from an absolute-form target ("https://host/x"), else empty
  std::string authority;  // likewise
  std::string path;       // percent-decoded path of the target
  std::string rawQuery;   // the query of the target, without "?"
  unsigned version = 11;  // 10 or 11
  Headers headers;        // the head's fields; a chunked body's trailers are never among them
  std::string body;
  std::string remoteAddr;  // "ip:port", "[ipv6]:port" for IPv6

  // The header's value, or empty text.
  std::string_view header(std::string_view name) const;
  // The Host header (the authority of an absolute target wins, as on the reference platform).
  std::string_view host() const;

  // All form values: a url-encoded body's, then the query's, then a multipart body's.
  // Parsed on first use; unparsable parts are left out.
  const FormValues& form() const;
  // The first value of name in form(), or empty text.
  std::string_view formValue(std::string_view name) const { return form().first(name); }
  // Only the multipart body's values (empty unless multipart/form-data).
  const FormValues& multipartForm() const;
  // Only the body's values: a url-encoded body's (POST, PUT, PATCH), then a multipart body's.
  const FormValues& postForm() const;

  // Per-request values that layers in front of a handler pass on to it.
  std::map<std::string, std::string, std::less<>> context;

 private:
  struct Forms {
    FormValues all;
    FormValues post;
    FormValues multipart;
    bool allIsPost;  // no query values: form() is post
  };
  // The parsed forms view body and rawQuery, so a copy or move of the request parses its own.
  struct FormCache {
    FormCache() = default;
    FormCache(const FormCache& /*other*/) {}
    FormCache& operator=(const FormCache& /*other*/) {
      forms.reset();
      return *this;
    }
    std::optional<Forms> forms;
  };
  const Forms& forms() const;
  mutable FormCache forms_;
};

}  // namespace http
