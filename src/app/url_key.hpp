#pragma once
// The rotating URL key: the first path segment of the form's target.

#include <optional>
#include <string>
#include <string_view>

#include "state.hpp"

namespace app {

// The URL key in force and the one it replaced, which is accepted until the next change, so
// that a page stays good for at least one whole interval. Each is swapped whole: a reader
// always holds a complete key.
class URLKeys {
 public:
  std::string current() const { return current_.get(); }
  std::string previous() const { return previous_.get(); }
  // Makes key the current one; the one before it becomes previous, or by default the key it replaces.
  void install(std::string key, std::optional<std::string> previous = std::nullopt);
  // Whether key is the current key or the one before it.
  bool accepts(std::string_view key) const;

 private:
  SwappedString current_;
  SwappedString previous_;
};

// The key in a send path's key segment: the segment without its trailing run of "/", "s",
// "e", "n" and "d", none of which a key holds, so a key followed by any run of them reads whole.
std::string_view keyOfSegment(std::string_view segment);

// n characters drawn from the weighted 70-entry key alphabet.
std::string generateURLKey(Random& random, std::size_t n);

// Makes a new key and installs it as the current one in keys; verbose logs it.
void rotateURLKey(URLKeys& keys, Random& random, bool verbose);

}  // namespace app
