#pragma once
// Fills a request's scheme, authority, path and rawQuery from its target.

#include "base/error.hpp"
#include "http/request.hpp"

namespace http {

// Origin form ("/a%20b?x=1"), absolute form ("http://host/x") or "*";
// fails for anything else or a bad escape.
base::Result<void> fillTarget(Request& request);

}  // namespace http
