#include "url_key.hpp"

#include <string_view>

#include "base/logger.hpp"

namespace app {

namespace {
// Digits and "_" weigh four times as much as each letter; no lower case, "/" or
// white space, so a key never contains a character of "/send".
constexpr std::string_view keyAlphabet = "____ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890123456789012345678901234567890";
static_assert(keyAlphabet.size() == 70);

// The key as a path carries it: the characters of "/send", which no key holds, are trimmed
// from the end of its segment.
constexpr std::string_view notInKeys = "/send";
static_assert(keyAlphabet.find_first_of(notInKeys) == std::string_view::npos);
}  // namespace

std::string_view keyOfSegment(std::string_view segment) {
  const auto last = segment.find_last_not_of(notInKeys);
  return last == std::string_view::npos ? std::string_view() : segment.substr(0, last + 1);
}

std::string generateURLKey(Random& random, std::size_t n) {
  std::string key(n, ' ');
  for (auto& c : key) c = keyAlphabet[static_cast<std::size_t>(random.uniform(0, 69))];
  return key;
}

void URLKeys::install(std::string key, std::optional<std::string> previous) {
  // The previous key first: a reader that sees the new key sees its predecessor too.
  previous_.store(std::make_shared<const std::string>(previous ? std::move(*previous) : current()));
  current_.store(std::make_shared<const std::string>(std::move(key)));
}

bool URLKeys::accepts(std::string_view key) const {
  if (key == current()) return true;
  const std::string before = previous();
  return !before.empty() && key == before;
}

void rotateURLKey(URLKeys& keys, Random& random, bool verbose) {
  if (verbose) base::logLine("Info: Generating Random 40 URL Key...");
  std::string key = generateURLKey(random, 40);
  keys.install(key);
  if (verbose) base::logLine("Info: URL Key is " + key);
}

}  // namespace app
