#pragma once
// The CSRF authentication key of this deployment: 88 characters of standard
// base64 (64 random bytes) kept in a file of the working directory.

#include <optional>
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
// The key held in path; nothing when there is no such file.
base::Result<std::optional<std::string>> readCsrfKey(const std::string& path);

// Whether text is 88 characters of standard base64 ending in "==".
bool isCsrfKey(const std::string& text);
// A fresh key: 64 bytes from the secure random source in standard base64.
base::Result<std::string> newCsrfKey();

}  // namespace app
