#pragma once
// Media types and their parameters ("multipart/form-data; boundary=x",
// "form-data; name=\"a\""), parsed the way the reference platform's mime package does.

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace http {

struct MediaType {
  std::string type;                           // lower case, "text/html" or "form-data"
  std::map<std::string, std::string> params;  // names lower case; RFC 2231 values decoded
};

base::Result<MediaType> parseMediaType(std::string_view text);

}  // namespace http
