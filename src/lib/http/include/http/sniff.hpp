#pragma once
// The reference platform's content sniffing (the WHATWG MIME sniffing algorithm
// over at most the first 512 bytes); always returns a type, at worst
// "application/octet-stream".

#include <string_view>

namespace http {

std::string_view detectContentType(std::string_view data);

}  // namespace http
