#pragma once
// multipart/form-data bodies held whole in memory.

#include <string_view>

#include "base/error.hpp"
#include "http/form_values.hpp"

namespace http {

// The values of the parts that carry a form field name and no file name, in
// body order. Any malformed framing or header fails the whole body, as on the
// reference platform; file parts are skipped.
base::Result<FormValues> parseMultipartForm(std::string_view body, std::string_view boundary);

// The boundary of a "multipart/form-data; boundary=..." Content-Type.
base::Result<std::string> multipartBoundary(std::string_view contentType);

}  // namespace http
