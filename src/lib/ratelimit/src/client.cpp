/*
 * Works out which texts a request is counted under, from its peer address and the forwarded-for
 * lines that proxies add. clientKeys reads the peer, and as long as the address in hand is trusted
 * it steps one hop back through the lines; keysOf then turns the address it stopped at into keys.
 * TrustedProxies holds the trusted ranges, IPv4 and IPv6 apart, filled by parse and asked by
 * contains. Addresses are unmapped when read and again when looked up, so an IPv4 host has the
 * same key and matches the same ranges however it was reached.
 */
#include "ratelimit/client.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <ranges>

namespace ratelimit {
namespace {

namespace ip = boost::asio::ip;

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string_view> splitList(std::string_view list) {
  std::vector<std::string_view> entries;
  // The entries are views into list, so its text must outlive them. An empty entry is kept: "a,
  // ,b" gives three, and each caller decides what an empty one means.
  for (const auto part : std::views::split(list, ',')) entries.push_back(trim(std::string_view(part)));
  return entries;
}

// A NAT64 gateway's clients are the IPv4 hosts it translates for (RFC 6052's well-known prefix).
bool isNat64(const ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  // The eight bytes not listed are zero, so all 96 bits of the prefix are compared.
  constexpr std::array<unsigned char, 12> prefix{0x00, 0x64, 0xff, 0x9b};
  return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// IPv4 hosts seen through IPv6: mapped (a dual-stack socket) and NAT64 addresses.
ip::address unmapped(const ip::address& address) {
  if (!address.is_v6()) return address;
  const ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  if (isNat64(v6)) {
    const auto bytes = v6.to_bytes();
    return ip::address_v4({bytes[12], bytes[13], bytes[14], bytes[15]});
  }
  return address;
}

std::optional<ip::address> parseAddress(std::string_view text) {
  boost::system::error_code error;
  const auto address = ip::make_address(text, error);
  if (error) return std::nullopt;
  return unmapped(address);
}

// An address as peers and proxies write it: bare, "v4:port", "[v6]" or "[v6]:port".
std::optional<ip::address> parseHost(std::string_view text) {
  // The bare form goes first because an IPv6 address has colons of its own, which the port split
  // below would cut at.
  if (auto bare = parseAddress(text)) return bare;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    boost::system::error_code error;
    const auto inner = ip::make_address_v6(text.substr(1, close - 1), error);
    if (error) return std::nullopt;
    return unmapped(inner);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = parseAddress(text.substr(0, colon));
  // Without brackets the last colon of an IPv6 address could as well belong to the address, so
  // only IPv4 may carry a port this way.
  if (!host || !host->is_v4()) return std::nullopt;
  return host;
}

// The zone of a link-local address names an interface of this host, not a client.
std::string networkOf(ip::address_v6 address, unsigned short prefix) {
  address.scope_id(0);
  return ip::network_v6(address, prefix).canonical().to_string();
}

ClientKeys keysOf(const ip::address& address) {
  if (address.is_v4()) return {address.to_string(), {}, address.to_string()};
  const ip::address_v6 v6 = address.to_v6();
  // One IPv6 host can usually pick any address in its /64, so its whole address alone would give
  // it a fresh count at will.
  return {networkOf(v6, 64), networkOf(v6, 48), v6.to_string()};
}

}  // namespace

base::Result<TrustedProxies> TrustedProxies::parse(std::string_view list) {
  TrustedProxies proxies;
  // A list of blanks would otherwise split into one empty entry and be refused; here it means that
  // no proxy is trusted.
  if (trim(list).empty()) return proxies;
  for (const std::string_view entry : splitList(list)) {
    const auto bad = [&] { return base::fail("not an address or CIDR range: \"" + std::string(entry) + "\""); };
    boost::system::error_code error;
    if (entry.find('/') == std::string_view::npos) {
      const auto address = parseAddress(entry);
      if (!address) return bad();
      if (address->is_v4())
        proxies.v4_.emplace_back(address->to_v4(), 32);
      else
        proxies.v6_.emplace_back(address->to_v6(), 128);
    } else if (entry.find(':') == std::string_view::npos) {
      const auto network = ip::make_network_v4(entry, error);
      if (error) return bad();
      // Host bits are cleared here because contains compares whole networks: a range kept with
      // host bits set would match nothing.
      proxies.v4_.push_back(network.canonical());
    } else {
      const auto network = ip::make_network_v6(entry, error);
      if (error) return bad();
      proxies.v6_.push_back(network.canonical());
    }
  }
  return proxies;
}

bool TrustedProxies::contains(const ip::address& address) const {
  const ip::address plain = unmapped(address);
  if (plain.is_v4())
    return std::ranges::any_of(v4_, [&](const ip::network_v4& network) {
      return ip::network_v4(plain.to_v4(), network.prefix_length()).canonical() == network;
    });
  return std::ranges::any_of(v6_, [&](const ip::network_v6& network) {
    return ip::network_v6(plain.to_v6(), network.prefix_length()).canonical() == network;
  });
}

bool TrustedProxies::trustsEveryone() const {
  return std::ranges::any_of(v4_, [](const ip::network_v4& n) { return n.prefix_length() == 0; }) ||
         std::ranges::any_of(v6_, [](const ip::network_v6& n) { return n.prefix_length() == 0; });
}

ClientKeys clientKeys(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                      const TrustedProxies& trusted) {
  auto client = parseHost(peer);
  // A peer that is no IP address is its own key as written, and the forwarded lines are ignored.
  if (!client) return {std::string(peer), {}, std::string(peer)};
  // Whoever connects can write any forwarded line, so the lines count only when the peer is a
  // trusted proxy.
  if (!trusted.contains(*client)) return keysOf(*client);
  std::vector<std::string_view> hops;
  for (const std::string_view line : forwardedFor) std::ranges::copy(splitList(line), std::back_inserter(hops));
  // Proxies append the address they saw, so the nearest hop is last. With P1 and P2 trusted, peer
  // P2 and "X, C, P1", the walk passes P1 and stops at C; X is only C's claim. If every hop is
  // trusted, the leftmost one is the client.
  for (const std::string_view hop : std::views::reverse(hops)) {
    if (hop.empty()) continue;
    const auto address = parseHost(hop);
    // Nothing beyond an unreadable hop can be relied on, so the last address read stays the
    // client.
    if (!address) break;
    client = address;
    if (!trusted.contains(*client)) break;
  }
  return keysOf(*client);
}

std::string clientKey(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                      const TrustedProxies& trusted) {
  return clientKeys(peer, forwardedFor, trusted).own;
}

}  // namespace ratelimit
