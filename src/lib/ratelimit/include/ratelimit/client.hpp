#pragma once
// Who a client is, for counting: its address, an IPv6 network per /64 (one subscriber's
// usual allocation) and per /48 (one site's), and behind trusted proxies the address they report.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ratelimit {

// Proxies whose X-Forwarded-For is believed: addresses and CIDR ranges.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // A comma-separated list ("127.0.0.1, 10.0.0.0/8, ::1, fd00::/8"); blanks around the
  // entries are ignored, an empty list trusts nobody. The error names the bad entry.
  static base::Result<TrustedProxies> parse(std::string_view list);

  bool contains(const boost::asio::ip::address& address) const;
  // Whether a range of the list is a whole address family (0.0.0.0/0, ::/0): then any
  // client could name itself.
  bool trustsEveryone() const;
  bool empty() const { return v4_.empty() && v6_.empty(); }

 private:
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
};

// The counts a client's events go to. An IPv6 client counts under its /64 and under its /48,
// which holds kWideFactor times the limit: one holder of a /48 cannot multiply its attempts
// by the 65,536 /64s in it.
struct ClientKeys {
  std::string own;   // "192.0.2.1", "2001:db8:1:2::/64", or a peer that is no address as it is
  std::string wide;  // "2001:db8:1::/48"; empty for IPv4
  // The client's address for the log: "192.0.2.1", "2001:db8:1:2::7"; the peer as it is when
  // the peer is the client.
  std::string address;
};
inline constexpr std::uint32_t kWideFactor = 8;

// The client behind a connection and its counts. peer is the connection's address, "ip:port"
// or "[ipv6]:port". When the peer is trusted, the client is the rightmost entry of the
// X-Forwarded-For lines (in the order received) that is not trusted; when every entry is, the
// leftmost. An entry that is not an address ends the walk at the hop that reported it.
// IPv4-mapped IPv6 addresses and NAT64 ones (64:ff9b::/96) count as their IPv4 address.
ClientKeys clientKeys(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                      const TrustedProxies& trusted);

// The key a client is counted under: "192.0.2.1", or "2001:db8:1:2::/64" for every IPv6
// address of that /64; IPv4-mapped IPv6 addresses count as IPv4. peer is the connection's
// address (see clientKeys). A peer that is not an address is its own key.
std::string clientKey(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                      const TrustedProxies& trusted);

}  // namespace ratelimit
