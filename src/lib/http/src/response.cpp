/*
 * Passes both header operations straight on to the response's own header collection.
 */
#include "http/response.hpp"

namespace http {

void Response::set(std::string_view name, std::string_view value) { headers.set(name, value); }
void Response::add(std::string_view name, std::string_view value) { headers.add(name, value); }

}  // namespace http
