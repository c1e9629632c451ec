#pragma once
// "host:port" as the reference platform reads a TCP listening address.

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace http {

struct ListenAddress {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string text;        // as error texts name it: ":8080", "127.0.0.1:8080", "[::1]:8080"
  bool dualStack = false;  // a wildcard host: IPv6 socket that also takes IPv4
};

// Fails with the platform's texts, such as
// "listen tcp: address ::1:8080: too many colons in address".
base::Result<ListenAddress> resolveListenAddress(std::string_view address);

// "127.0.0.1:8080", "[::1]:8080"; IPv4-mapped IPv6 addresses print as IPv4.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace http
