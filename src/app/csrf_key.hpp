#pragma once
// The CSRF authentication key of this deployment: 88 characters of standard
// base64 (64 random bytes) kept in a file of the working directory.

#include <string>

#include "base/error.hpp"

namespace app {

inline constexpr const char* csrfKeyFile = "csrf.key";

struct CsrfKey {
  std::string key;
  bool created = false;  // the file did not exist and was made now
};

// Reads path, or creates it (mode 0600, exclusively) with a fresh key when it is missing.
base::Result<CsrfKey> loadOrCreateCsrfKey(const std::string& path);

}  // namespace app
