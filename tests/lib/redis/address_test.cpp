#include "redis/address.hpp"

#include <gtest/gtest.h>

namespace {

// The fields expected after parsing. A socket address has an empty host and still carries the
// default port 6379.
struct Good {
  const char* text;
  const char* host;
  int port;
  const char* socket;
  const char* password;
  int db;
};

class GoodAddress : public testing::TestWithParam<Good> {};

TEST_P(GoodAddress, Parses) {
  const Good& want = GetParam();
  const auto address = redis::parseAddress(want.text);
  // Stops the test here, since the lines below dereference the result.
  ASSERT_TRUE(address) << address.error().message;
  EXPECT_EQ(address->host, want.host);
  EXPECT_EQ(address->port, want.port);
  EXPECT_EQ(address->socketPath, want.socket);
  EXPECT_EQ(address->password, want.password);
  EXPECT_EQ(address->db, want.db);
}

INSTANTIATE_TEST_SUITE_P(Table, GoodAddress,
                         testing::Values(Good{"redis://localhost", "localhost", 6379, "", "", 0},
                                         Good{"redis://10.0.0.5:6380", "10.0.0.5", 6380, "", "", 0},
                                         Good{"redis://cache.example:7000/3", "cache.example", 7000, "", "", 3},
                                         Good{"redis://h/", "h", 6379, "", "", 0},
                                         Good{"redis://:s3cret@h:1/15", "h", 1, "", "s3cret", 15},
                                         Good{"redis://:p%40ss%3Aword@h", "h", 6379, "", "p@ss:word", 0},
                                         Good{"redis://[::1]:6390", "::1", 6390, "", "", 0},
                                         Good{"unix:///run/redis/redis.sock", "", 6379, "/run/redis/redis.sock", "", 0},
                                         Good{"unix:///tmp/r.sock?db=2", "", 6379, "/tmp/r.sock", "", 2},
                                         Good{"unix://:pw@/tmp/r.sock?db=1", "", 6379, "/tmp/r.sock", "pw", 1},
                                         Good{"unix://:a%2Fb%3F%23@/s", "", 6379, "/s", "a/b?#", 0}));

class BadAddress : public testing::TestWithParam<const char*> {};

TEST_P(BadAddress, IsRefusedWithTheForms) {
  const auto address = redis::parseAddress(GetParam());
  ASSERT_FALSE(address);
  EXPECT_TRUE(
      address.error().message.starts_with("must be redis://[:password@]host[:port][/db] or "
                                          "unix://[:password@]/path/to/socket[?db=N]: "))
      << address.error().message;
}

INSTANTIATE_TEST_SUITE_P(Table, BadAddress,
                         testing::Values("", "localhost:6379", "http://h", "redis://", "redis://:6379", "redis://h:0",
                                         "redis://h:65536", "redis://h:port", "redis://h:", "redis://h/x",
                                         "redis://h/-1", "redis://h/1/2", "redis://h?db=1", "redis://h#f",
                                         "redis://user:pw@h", "redis://user@h", "redis://:@h", "unix://", "unix:///",
                                         "unix://host/tmp/s", "unix:///tmp/s?db=x", "unix:///tmp/s?database=1",
                                         "unix:///tmp/s?db=1&x=2", "unix:relative", "redis://h:6379 ",
                                         "unix://user:pw@/s", "unix://:@/s", "unix://:pw@host/s", "unix://:pw@:1/s"));

TEST(Address, PasswordsNeverShow) {
  const auto bad = redis::parseAddress("redis://:hunter2@h:port");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.find("hunter2"), std::string::npos) << bad.error().message;
  // The address is still quoted, with only its password masked, so the reader can find the bad
  // port.
  EXPECT_NE(bad.error().message.find("redis://***@h:port"), std::string::npos) << bad.error().message;

  const auto good = redis::parseAddress("redis://:hunter2@h:7/2");
  ASSERT_TRUE(good);
  EXPECT_EQ(redis::describe(*good), "redis://:***@h:7/2");
  // describe writes out the default port, puts the brackets back around an IPv6 host and leaves
  // out database 0.
  EXPECT_EQ(redis::describe(*redis::parseAddress("redis://[::1]")), "redis://[::1]:6379");
  EXPECT_EQ(redis::describe(*redis::parseAddress("unix:///s?db=4")), "unix:///s?db=4");
  EXPECT_EQ(redis::describe(*redis::parseAddress("unix://:pw@/s?db=4")), "unix://:***@/s?db=4");
}

TEST(Address, ARefusedAddressNeverShowsItsPassword) {
  // Passwords holding the characters that end a URL's parts, written unencoded, and a
  // password given in a query, which is not a form we take.
  for (const char* secret : {"pa/Qz", "pa?Qz", "pa#Qz", "pa@Qz", "x/y?z#w@Qz"}) {
    for (const std::string& text :
         {std::string("redis://:") + secret + "@h:1/2", std::string("redis://:") + secret + "@h:port",
          std::string("unix://:") + secret + "@/run/redis.sock?db=x",
          std::string("unix:///run/redis.sock?password=") + secret,
          std::string("unix:///run/redis.sock?db=1&password=") + secret}) {
      const auto parsed = redis::parseAddress(text);
      // Some of these texts may parse and others not. Both outcomes are accepted, and whichever
      // text a user would then see is searched.
      const std::string shown = parsed ? redis::describe(*parsed) : parsed.error().message;
      EXPECT_EQ(shown.find(secret), std::string::npos) << text << " shows as " << shown;
      EXPECT_EQ(shown.find("Qz"), std::string::npos) << text << " shows as " << shown;
    }
  }
}

TEST(Address, RedactedHidesWhatStandsBeforeTheHost) {
  EXPECT_EQ(redis::redacted("redis://:pw@h"), "redis://***@h");
  // The cut is at the last "@", so a password that holds one, here p@ss, is hidden whole.
  EXPECT_EQ(redis::redacted("redis://u:p@ss@h/1"), "redis://***@h/1");
  // What stands before the last "@" may be a password holding "/": it never shows.
  EXPECT_EQ(redis::redacted("redis://h/a@b"), "redis://***@b");
  // With no "://" to keep, everything before the last "@" is replaced.
  EXPECT_EQ(redis::redacted("no scheme:pw@h"), "***@h");
  // In a query the value of db stays readable, while other values and bare words are masked.
  EXPECT_EQ(redis::redacted("unix:///s?db=3&password=pw&pw"), "unix:///s?db=3&password=***&***");
}

}  // namespace
