/*
 * Turns a written listening address into an endpoint to bind and the text that names it. The
 * address is split into host and port, the port is read as a number or service name, and the host
 * is taken as a literal or resolved. A failure at any step returns at once with a common prefix. A
 * wildcard host ends up as an IPv6 endpoint marked for dual stack.
 */
#include "listen_address.hpp"

#include <netdb.h>

#include <array>
#include <charconv>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

namespace http {
namespace {

using boost::asio::ip::tcp;

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// For "[::1]:8080" the closing bracket is at 4 and the last colon at 5, giving host "::1" and port
// "8080". j and k mark where the search for stray brackets starts, past the pair already accepted.
base::Result<HostPort> splitHostPort(std::string_view hostport) {
  auto addressError = [&](std::string_view why) {
    return base::fail("address " + std::string(hostport) + ": " + std::string(why));
  };
  auto last = hostport.rfind(':');
  if (last == std::string_view::npos) return addressError("missing port in address");
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (hostport.front() == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return addressError("missing ']' in address");
    if (end + 1 == hostport.size()) return addressError("missing port in address");
    // The last colon must directly follow the bracket. "[::1]:80:90" has too many colons, while
    // "[::1]x:80" counts as having no port.
    if (end + 1 != last) {
      if (hostport[end + 1] == ':') return addressError("too many colons in address");
      return addressError("missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, last);
    if (host.find(':') != std::string_view::npos) return addressError("too many colons in address");
  }
  if (hostport.find('[', j) != std::string_view::npos) return addressError("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addressError("unexpected ']' in address");
  return HostPort{host, hostport.substr(last + 1)};
}

// An empty service has no digits to reject and yields port 0.
base::Result<unsigned short> lookupPort(std::string_view service) {
  long port = 0;
  bool numeric = true;
  std::string_view digits = service;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  for (char c : digits) {
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    // The cap stops a long run of digits from overflowing, and a capped value still fails the
    // range check below.
    port = std::min(port * 10 + (c - '0'), 1L << 30);
  }
  // Text with a non-digit is looked up whole as a TCP service name, so "http" is tried in the
  // services database.
  if (!numeric) {
    std::array<char, 1024> buffer{};
    servent entry{};
    servent* found = nullptr;
    std::string name(service);
    if (::getservbyname_r(name.c_str(), "tcp", &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
      return base::fail("lookup tcp/" + name + ": unknown port");
    // The database gives the port in network byte order.
    port = ntohs(static_cast<std::uint16_t>(found->s_port));
  }
  if (negative) port = -port;
  if (port < 0 || port > 65535) return base::fail("address " + std::string(service) + ": invalid port");
  return static_cast<unsigned short>(port);
}

// A literal address, or the first IPv4 address of the name (IPv6 when the
// address was written in brackets).
base::Result<boost::asio::ip::address> lookupHost(std::string_view host, bool wantV6) {
  boost::system::error_code ec;
  auto literal = boost::asio::ip::make_address(host, ec);
  if (!ec) return literal;
  // The blocking resolve needs a context to exist but not to be run, so a local one will do.
  boost::asio::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty()) return base::fail("lookup " + std::string(host) + ": no such host");
  for (const auto& entry : results) {
    auto address = entry.endpoint().address();
    if (address.is_v6() == wantV6) return address;
  }
  // With no address of the wanted family, the first result is used rather than failing.
  return results.begin()->endpoint().address();
}

}  // namespace

std::string formatEndpoint(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

base::Result<ListenAddress> resolveListenAddress(std::string_view address) {
  auto listenError = [](const base::Error& e) { return base::fail("listen tcp: " + e.message); };
  auto split = splitHostPort(address);
  if (!split) return listenError(split.error());
  // The port is handled before the host, so when both are bad the port error is the one reported,
  // and no name lookup is made.
  auto port = lookupPort(split->port);
  if (!port) return listenError(port.error());

  ListenAddress result;
  if (split->host.empty()) {
    result.endpoint = tcp::endpoint(tcp::v6(), *port);
    result.text = ":" + std::to_string(*port);
    result.dualStack = true;
    return result;
  }
  auto host = lookupHost(split->host, address.find('[') != std::string_view::npos);
  if (!host) return listenError(host.error());
  result.endpoint = tcp::endpoint(*host, *port);
  result.text = formatEndpoint(result.endpoint);
  if (host->is_unspecified()) {
    result.endpoint = tcp::endpoint(tcp::v6(), *port);
    result.dualStack = true;
  }
  return result;
}

}  // namespace http
