/*
 * Parses command-line flags into variables that the caller owns, and builds the listing that
 * describes them. Registering a flag records its target pointer and the target's value at that
 * moment; parse later writes through the pointer, and usage prints the recorded value as the
 * default. Targets must therefore hold their defaults before registration and outlive the parse.
 * When parse fails, flags that came before the bad argument have already been stored.
 */
#include "base/flag.hpp"

#include <algorithm>
#include <optional>

#include "base/quote.hpp"

namespace base {
namespace {

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

std::unexpected<FlagError> flagFailure(std::string message) {
  return std::unexpected(FlagError{.help = false, .message = std::move(message)});
}

// A back-quoted word in the usage text names the flag's value in the listing
// and loses its quotes; otherwise the value is named after its type.
std::pair<std::string, std::string> unquoteUsage(const std::string& usage, bool isBool) {
  auto open = usage.find('`');
  if (open != std::string::npos) {
    // "read `file` first" gives the name "file" and the text "read file first"; a single back
    // quote without a partner leaves the text as it is.
    auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  // The empty name tells usage to print no value after a boolean flag.
  return {isBool ? "" : "string", usage};
}

// from must not be empty, or pos would never advance.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t pos = 0;;) {
    auto next = text.find(from, pos);
    if (next == std::string_view::npos) {
      out += text.substr(pos);
      return out;
    }
    out += text.substr(pos, next - pos);
    out += to;
    pos = next + from.size();
  }
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::stringFlag(std::string name, std::string* target, std::string usage) {
  flags_.push_back(Flag{std::move(name), std::move(usage), *target, target, nullptr});
}

void FlagSet::boolFlag(std::string name, bool* target, std::string usage) {
  flags_.push_back(Flag{std::move(name), std::move(usage), *target ? "true" : "false", nullptr, target});
}

std::expected<std::vector<std::string>, FlagError> FlagSet::parse(std::span<const std::string> args) {
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // An empty argument or a lone "-" counts as an ordinary argument and ends the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++next;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Turns down forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return flagFailure("bad flag syntax: " + arg);
    ++next;

    std::optional<std::string> value;
    // Only the first "=" splits, so "-name=a=b" gives "a=b"; "-name=" gives an empty value, which
    // is not the same as having none.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    // If a name was registered twice, the first registration gets the value.
    auto flag = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
    if (flag == flags_.end()) {
      // Reached only when no flag has this name, so a program can register its own "h" or "help".
      if (name == "help" || name == "h") return std::unexpected(FlagError{.help = true, .message = {}});
      return flagFailure("flag provided but not defined: -" + name);
    }

    if (flag->boolean) {
      // A boolean never takes the next argument: "-name false" sets true, and "false" then ends
      // the flags.
      auto parsed = value ? parseBool(*value) : std::optional<bool>(true);
      if (!parsed) return flagFailure("invalid boolean value " + quote(*value) + " for -" + name + ": parse error");
      *flag->boolean = *parsed;
      continue;
    }
    if (!value) {
      if (next == args.size()) return flagFailure("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, even "--" or another flag.
      value = args[next++];
    }
    *flag->text = std::move(*value);
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    auto [valueName, text] = unquoteUsage(f->usage, f->boolean != nullptr);
    std::string entry = "  -" + f->name;
    if (!valueName.empty()) entry += " " + valueName;
    // Four characters is "  -x", a one-letter flag without a value name, whose text fits after a
    // tab on the same line; longer entries put it on the next line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += replaceAll(text, "\n", "\n    \t");
    // An empty text default is left out of the listing, as is a false boolean below.
    if (f->text && !f->defaultValue.empty()) entry += " (default " + quote(f->defaultValue) + ")";
    if (f->boolean && f->defaultValue == "true") entry += " (default true)";
    out += entry;
    out += '\n';
  }
  return out;
}

}  // namespace base
