// Command lines: arguments are the input split at NUL bytes; parsing never crashes
// and what is left over is a tail of the arguments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/flag.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(std::move(current));

  std::string port = "8080", log;
  bool debug = false;
  base::FlagSet flags("./tarvo");
  flags.stringFlag("port", &port, "Port to listen on");
  flags.stringFlag("log", &log, "Use a log file\n\tExample: -log tarvo.log");
  flags.boolFlag("debug", &debug, "More verbose.");
  auto rest = flags.parse(args);
  if (rest && (rest->size() > args.size() || !std::equal(rest->rbegin(), rest->rend(), args.rbegin()))) std::abort();
  if (flags.usage().empty()) std::abort();
  return 0;
}
