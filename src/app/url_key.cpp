#include "url_key.hpp"

#include <condition_variable>
#include <mutex>
#include <string_view>

#include "base/logger.hpp"
#include "settings.hpp"
#include "state.hpp"

namespace app {

namespace {
// Digits and "_" weigh four times as much as each letter; no lower case, "/" or
// white space, so a key never contains a character of "/send".
constexpr std::string_view keyAlphabet = "____ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890123456789012345678901234567890";
static_assert(keyAlphabet.size() == 70);
}  // namespace

std::string generateURLKey(std::size_t n) {
  std::string key(n, ' ');
  for (auto& c : key) c = keyAlphabet[static_cast<std::size_t>(random.uniform(0, 69))];
  return key;
}

void rotateURLKey() {
  const bool verbose = settings.debug && !settings.quiet;
  if (verbose) base::logLine("Info: Generating Random 40 URL Key...");
  auto key = std::make_shared<const std::string>(generateURLKey(40));
  tarvo.URLKey.store(key);
  if (verbose) base::logLine("Info: URL Key is " + *key);
}

void runKeyRotation(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (!wake.wait_for(lock, stop, settings.tarvoRefresh, [] { return false; })) {
    if (stop.stop_requested()) return;
    rotateURLKey();
  }
}

}  // namespace app
