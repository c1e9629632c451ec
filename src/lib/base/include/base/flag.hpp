#pragma once
// A command-line flag parser with the reference platform's syntax, messages
// and usage listing:  -name value, -name=value, --name, booleans as -name or
// -name=true|false; parsing stops at the first non-flag argument or after "--".

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace base {

struct FlagError {
  bool help = false;    // -h or -help was given (no message, just the listing)
  std::string message;  // e.g. "flag provided but not defined: -x"
};

class FlagSet {
 public:
  explicit FlagSet(std::string program);

  // The target's current value is the default shown in the listing.
  void stringFlag(std::string name, std::string* target, std::string usage);
  void boolFlag(std::string name, bool* target, std::string usage);

  // Parses args (without the program name). On success returns the arguments
  // left after flag parsing stopped.
  std::expected<std::vector<std::string>, FlagError> parse(std::span<const std::string> args);

  // "Usage of <program>:\n" followed by the flags' entries in name order.
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defaultValue;
    std::string* text = nullptr;
    bool* boolean = nullptr;
  };
  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace base
