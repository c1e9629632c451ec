/*
 * Checks how a peer address and its forwarded-for lines become the keys that events are counted
 * under, and how a list of trusted proxies is read. Each test runs a table of text through
 * clientKey, clientKeys or TrustedProxies and compares what comes back. Forwarded lines count only
 * when the peer itself is in the proxy set, so the tests that rely on them build that set first
 * through trust.
 */
#include <gtest/gtest.h>

#include "ratelimit/client.hpp"

namespace ratelimit {
namespace {

// A list that does not parse fails the running test without stopping it: the caller goes on with
// an empty set, so later expectations may fail as a consequence.
TrustedProxies trust(std::string_view list) {
  auto parsed = TrustedProxies::parse(list);
  EXPECT_TRUE(parsed) << list;
  return parsed.value_or(TrustedProxies{});
}

// An IPv6 key keeps the first 64 bits, so 2001:db8:1:2::7 and 2001:db8:1:2:ffff:ffff:ffff:ffff
// share one key while 2001:db8:1:3::7 has another. A zone such as %eth0 is dropped, and text that
// is no address is its own key.
TEST(ClientKey, TheAddressWithoutItsPortAndIpv6PerSlash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.1:5000", "192.0.2.1"},
      {"[2001:db8:1:2::7]:80", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff:ffff:ffff:ffff]:80", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::7]:80", "2001:db8:1:3::/64"},
      {"[::ffff:192.0.2.9]:80", "192.0.2.9"},
      {"[::1]:80", "::/64"},
      {"[fe80::1%eth0]:80", "fe80::/64"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& [peer, key] : cases) EXPECT_EQ(clientKey(peer, {}, {}), key) << peer;
}

TEST(ClientKeys, Ipv6CountsPerSlash64AndSlash48AndNat64AsItsIpv4Address) {
  const struct {
    const char* peer;
    const char* own;
    const char* wide;
    const char* address;
  } cases[] = {
      {"192.0.2.1:5000", "192.0.2.1", "", "192.0.2.1"},
      {"[2001:db8:1:2::7]:80", "2001:db8:1:2::/64", "2001:db8:1::/48", "2001:db8:1:2::7"},
      {"[2001:db8:1:ffff::7]:80", "2001:db8:1:ffff::/64", "2001:db8:1::/48", "2001:db8:1:ffff::7"},
      {"[64:ff9b::c000:209]:80", "192.0.2.9", "", "192.0.2.9"},
      {"[64:ff9b::1:c000:209]:80", "64:ff9b::/64", "64:ff9b::/48", "64:ff9b::1:c000:209"},  // not /96
      {"[::ffff:192.0.2.9]:80", "192.0.2.9", "", "192.0.2.9"},
      {"not an address", "not an address", "", "not an address"},
  };
  for (const auto& c : cases) {
    const ClientKeys keys = clientKeys(c.peer, {}, {});
    EXPECT_EQ(keys.own, c.own) << c.peer;
    EXPECT_EQ(keys.wide, c.wide) << c.peer;
    EXPECT_EQ(keys.address, c.address) << c.peer;
  }
  const TrustedProxies proxies = trust("127.0.0.1");
  // A forwarded hop goes through the same NAT64 and /48 steps as a direct peer.
  EXPECT_EQ(clientKeys("127.0.0.1:1", {"64:ff9b::198.51.100.7"}, proxies).own, "198.51.100.7");
  EXPECT_EQ(clientKeys("127.0.0.1:1", {"2001:db8:5:6::1"}, proxies).wide, "2001:db8:5::/48");
}

TEST(ClientKey, ForwardedForIsIgnoredFromUntrustedPeers) {
  const TrustedProxies proxies = trust("10.0.0.1");
  EXPECT_EQ(clientKey("192.0.2.1:1", {"198.51.100.7"}, proxies), "192.0.2.1");
  EXPECT_EQ(clientKey("192.0.2.1:1", {"198.51.100.7"}, {}), "192.0.2.1");
}

TEST(ClientKey, TrustedPeersReportTheRightmostUntrustedHop) {
  const TrustedProxies proxies = trust("10.0.0.0/8, 127.0.0.1, fd00::/8");
  const struct {
    const char* peer;
    std::vector<std::string_view> lines;
    const char* key;
  } cases[] = {
      {"127.0.0.1:1", {"198.51.100.7"}, "198.51.100.7"},
      {"127.0.0.1:1", {"6.6.6.6, 198.51.100.7"}, "198.51.100.7"},  // the forged left part is not believed
      {"127.0.0.1:1", {"6.6.6.6, 198.51.100.7, 10.1.2.3"}, "198.51.100.7"},
      {"127.0.0.1:1", {"6.6.6.6", "198.51.100.7,10.1.2.3"}, "198.51.100.7"},  // lines in order
      {"127.0.0.1:1", {"6.6.6.6", "198.51.100.7", ""}, "198.51.100.7"},
      {"127.0.0.1:1", {" 198.51.100.7:4711 ,"}, "198.51.100.7"},
      {"127.0.0.1:1", {"2001:db8::1"}, "2001:db8::/64"},
      {"127.0.0.1:1", {"[2001:db8::1]:443"}, "2001:db8::/64"},
      {"127.0.0.1:1", {"::ffff:198.51.100.7"}, "198.51.100.7"},
      {"[fd00::5]:1", {"198.51.100.7"}, "198.51.100.7"},
      {"[::ffff:10.0.0.2]:1", {"198.51.100.7"}, "198.51.100.7"},
      {"127.0.0.1:1", {"10.0.0.9, 10.0.0.8"}, "10.0.0.9"},               // every hop trusted: the leftmost
      {"127.0.0.1:1", {"198.51.100.7, garbage, 10.0.0.8"}, "10.0.0.8"},  // the hop that reported it
      {"127.0.0.1:1", {"unknown"}, "127.0.0.1"},
      {"127.0.0.1:1", {}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    std::string lines;
    // Brackets show where each line ends in a failure message, so an empty line is visible too.
    for (auto line : c.lines) lines += "[" + std::string(line) + "]";
    EXPECT_EQ(clientKey(c.peer, c.lines, proxies), c.key) << c.peer << " " << lines;
  }
}

TEST(TrustedProxies, AddressesAndRanges) {
  const TrustedProxies proxies = trust(" 192.0.2.1 ,198.51.100.0/24,2001:db8::/32, ::1");
  namespace ip = boost::asio::ip;
  const std::pair<const char*, bool> cases[] = {
      {"192.0.2.1", true},
      {"192.0.2.2", false},
      {"198.51.100.255", true},
      {"198.51.101.0", false},
      {"2001:db8:ffff::1", true},
      {"2001:db9::1", false},
      {"::1", true},
      {"::2", false},
      {"::ffff:192.0.2.1", true},
  };
  for (const auto& [address, trusted] : cases)
    EXPECT_EQ(proxies.contains(ip::make_address(address)), trusted) << address;
  EXPECT_TRUE(trust("").empty());
  EXPECT_TRUE(trust("  ").empty());
  EXPECT_TRUE(trust("10.1.2.3/8").contains(ip::make_address("10.200.0.1"))) << "host bits are ignored";
}

TEST(TrustedProxies, RefusesWhatIsNotAnAddressOrRange) {
  // A trailing comma is refused, although a list that is blank as a whole is accepted as empty.
  for (const char* list : {"proxy.example.org", "10.0.0.1,", "10.0.0.0/33", "::/129", "10.0.0.0/", "/8", "1.2.3",
                           "10.0.0.1:80", "10.0.0.1, x"}) {
    const auto parsed = TrustedProxies::parse(list);
    ASSERT_FALSE(parsed) << list;
    EXPECT_TRUE(parsed.error().message.starts_with("not an address or CIDR range: \"")) << list;
  }
  // The message quotes only the entry at fault, not the whole list.
  EXPECT_EQ(TrustedProxies::parse("10.0.0.1, x").error().message, "not an address or CIDR range: \"x\"");
}

}  // namespace
}  // namespace ratelimit
