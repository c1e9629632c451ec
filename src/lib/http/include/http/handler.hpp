#pragma once

#include <functional>

#include "http/request.hpp"
#include "http/response.hpp"

namespace http {

using Handler = std::function<void(Request&, Response&)>;

// The reference platform's status texts ("Found", "Moved Permanently", ...).
std::string_view statusText(unsigned status);

// The reference platform's redirect: Location made absolute-path and cleaned
// (trailing "/" kept), and for GET a short HTML body linking to it.
void redirect(const Request& request, Response& response, std::string_view url, unsigned status);

// Plain-text error answer: body "text\n", text/plain; charset=utf-8, nosniff.
void error(Response& response, std::string_view text, unsigned status);

}  // namespace http
