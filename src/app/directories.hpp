#pragma once
// Finding (or creating) the static and templates directories at start-up.

#include <string>

namespace app {

struct DirectoryOptions {
  bool debug = false;  // -debug: log the search
  bool quiet = false;  // -quiet: silence the templates search even under -debug
  // The system-wide installation, tried after the working directory.
  std::string systemDir = "/usr/local/share/tarvo/";
};

// "./static/" unless it is missing and the system-wide one is not; when both are
// missing, the built-in static files are written to ./static/.
std::string staticFinder(const DirectoryOptions& options);

// The templates directory for the home page: the first whose index.html reads and parses,
// ./templates/, then the system-wide one; failing both, the built-in templates that
// ./templates/ lacks are written there (an existing file is never replaced).
std::string templateFinder(const DirectoryOptions& options);

}  // namespace app
