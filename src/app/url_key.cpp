#include "url_key.hpp"

#include <condition_variable>
#include <mutex>
#include <string_view>

#include "base/logger.hpp"
#include "context.hpp"

namespace app {

namespace {
// Digits and "_" weigh four times as much as each letter; no lower case, "/" or
// white space, so a key never contains a character of "/send".
constexpr std::string_view keyAlphabet = "____ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890123456789012345678901234567890";
static_assert(keyAlphabet.size() == 70);
}  // namespace

std::string generateURLKey(Random& random, std::size_t n) {
  std::string key(n, ' ');
  for (auto& c : key) c = keyAlphabet[static_cast<std::size_t>(random.uniform(0, 69))];
  return key;
}

void installURLKey(Tarvo& tarvo, std::string key, std::optional<std::string> previous) {
  // The previous key first: a reader that sees the new key sees its predecessor too.
  tarvo.PreviousURLKey.store(std::make_shared<const std::string>(previous ? std::move(*previous) : tarvo.urlKey()));
  tarvo.URLKey.store(std::make_shared<const std::string>(std::move(key)));
}

bool acceptsURLKey(const Tarvo& tarvo, std::string_view key) {
  if (key == tarvo.urlKey()) return true;
  const std::string previous = tarvo.PreviousURLKey.get();
  return !previous.empty() && key == previous;
}

void rotateURLKey(Context& context) {
  const bool verbose = context.settings.debug && !context.settings.quiet;
  if (verbose) base::logLine("Info: Generating Random 40 URL Key...");
  std::string key = generateURLKey(context.random, 40);
  installURLKey(context.tarvo, key);
  if (verbose) base::logLine("Info: URL Key is " + key);
}

void runKeyRotation(Context& context, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (!wake.wait_for(lock, stop, context.settings.tarvoRefresh, [] { return false; })) {
    if (stop.stop_requested()) return;
    rotateURLKey(context);
  }
}

}  // namespace app
