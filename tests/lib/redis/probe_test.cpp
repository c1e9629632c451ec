/*
 * Checks a one-off probe that logs in to a Redis server and returns the server's refusal, or
 * nothing when it was accepted. A server that is silent or gone also yields nothing, so an empty
 * result does not prove that the credentials work.
 */
#include "redis/probe.hpp"

#include <gtest/gtest.h>

#include "redis_server.hpp"

namespace {

using namespace std::chrono_literals;

redis::Address tcp(int port, std::string password, int db = 0) {
  redis::Address address;
  address.host = "127.0.0.1";
  address.port = port;
  address.password = std::move(password);
  address.db = db;
  return address;
}

redis::Address local(const std::string& path, std::string password, int db = 0) {
  redis::Address address;
  address.socketPath = path;
  address.password = std::move(password);
  address.db = db;
  return address;
}

TEST(Probe, TellsTheServersRefusalOfTheCredentialsOrTheDatabase) {
  // With four databases the valid indexes are 0 to 3, so index 4 below is refused.
  redis::testing::RedisServer server({"--requirepass", "s3cret", "--databases", "4"});
  struct Case {
    redis::Address address;
    std::string refusal;  // how it starts; empty: none
  };
  // Each refusal starts with the command that met it. Without a password it is PING that fails,
  // with NOAUTH.
  const Case cases[] = {
      {tcp(server.port(), "s3cret"), ""},
      {tcp(server.port(), "s3cret", 3), ""},
      {tcp(server.port(), "wrong"), "AUTH: WRONGPASS "},
      {tcp(server.port(), ""), "PING: NOAUTH "},
      {tcp(server.port(), "s3cret", 4), "SELECT: ERR DB index is out of range"},
      {local(server.socketPath(), "s3cret", 1), ""},
      {local(server.socketPath(), "wrong"), "AUTH: WRONGPASS "},
  };
  for (const Case& c : cases) {
    const auto refused = redis::refusal(c.address, 2s);
    SCOPED_TRACE(redis::describe(c.address) + " with " + c.address.password);
    if (c.refusal.empty()) {
      EXPECT_FALSE(refused) << *refused;
    } else {
      ASSERT_TRUE(refused);
      EXPECT_TRUE(refused->starts_with(c.refusal)) << *refused;
      // An empty string is found in any text, so the search makes sense only for a real password.
      if (!c.address.password.empty()) {
        EXPECT_EQ(refused->find(c.address.password), std::string::npos);
      }
    }
  }
}

TEST(Probe, AServerThatCannotBeReachedOrIsSilentRefusesNothing) {
  redis::testing::RedisServer server({"--requirepass", "s3cret"});
  server.pause();
  const auto started = std::chrono::steady_clock::now();
  // The password is wrong on purpose: a server that answered would refuse it, so an empty result
  // comes from the silence.
  EXPECT_FALSE(redis::refusal(tcp(server.port(), "wrong"), 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  server.resume();
  server.stop();
  EXPECT_FALSE(redis::refusal(tcp(server.port(), "wrong"), 300ms));
}

}  // namespace
