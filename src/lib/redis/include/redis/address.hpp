#pragma once
// Where a Redis server listens, from the address forms operators write:
// "redis://[:password@]host[:port][/db]" and "unix://[:password@]/path/to/socket[?db=N]".

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace redis {

struct Address {
  std::string host;        // empty for a local socket
  int port = 6379;         // TCP only
  std::string socketPath;  // a local socket's path, empty for TCP
  std::string password;    // empty: no AUTH
  int db = 0;

  bool local() const { return !socketPath.empty(); }
};

// The address an operator wrote, or an error whose text shows the text with its
// password hidden.
base::Result<Address> parseAddress(std::string_view text);

// The address for a log line: its URL form with any password replaced by "***".
std::string describe(const Address& address);
// text with whatever stands between "://" and the last "@" replaced by "***" (unless it
// starts with "/"), and the values of a query but the database's; for showing text that
// may not even parse.
std::string redacted(std::string_view text);

}  // namespace redis
