/*
 * Gets the CSRF key from its file, or makes the file on first use. Only a missing file leads to a
 * new key; one that cannot be read or holds something else is an error, so an existing key is
 * never overwritten.
 */
#include "csrf_key.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/base64.hpp"
#include "base/file_io.hpp"
#include "base/secure_random.hpp"
#include "base/system_error.hpp"
#include "base/unique_fd.hpp"
#include "settings.hpp"

namespace app {

namespace {

base::Result<CsrfKey> createKeyFile(const std::string& path) {
  auto key = newCsrfKey();
  if (!key) return std::unexpected(key.error());
  // O_EXCL makes this fail when another process has created the file since the read, rather than
  // replace its key.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(base::pathError("open", path, errno));
  const std::string line = *key + "\n";
  int err = base::writeAll(fd.get(), line);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  // A half-written file would be rejected by isCsrfKey at the next start, so it is removed; err
  // was saved before unlink can change errno.
  if (err != 0) {
    ::unlink(path.c_str());
    return std::unexpected(base::pathError("write", path, err));
  }
  return CsrfKey{*key, true};
}

}  // namespace

bool isCsrfKey(const std::string& text) {
  // 64 bytes are 21 groups of three, giving 84 characters, and one byte over, giving two
  // characters and "==": 88 in all.
  if (text.size() != 88 || !text.ends_with("==")) return false;
  return std::all_of(text.begin(), text.end() - 2,
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; });
}

base::Result<std::string> newCsrfKey() {
  std::array<unsigned char, 64> raw{};
  if (auto drawn = base::secureRandom(raw); !drawn) return std::unexpected(drawn.error());
  return base::base64Encode({reinterpret_cast<const char*>(raw.data()), raw.size()});
}

base::Result<std::optional<std::string>> readCsrfKey(const std::string& path) {
  auto text = read2mem(path, 4096);
  if (!text && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return std::nullopt;
  if (!text) return base::fail("CSRF key file " + path + ": " + text.error().message);
  std::string key = *text;
  if (key.ends_with('\n')) key.pop_back();
  if (!isCsrfKey(key))
    return base::fail("CSRF key file " + path + " must hold 88 characters of standard base64 ending in \"==\"");
  return key;
}

base::Result<CsrfKey> loadOrCreateCsrfKey(const std::string& path) {
  auto key = readCsrfKey(path);
  if (!key) return std::unexpected(key.error());
  if (!*key) return createKeyFile(path);
  return CsrfKey{std::move(**key), false};
}

}  // namespace app
