#include "fleet.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "context.hpp"
#include "redis_server.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using redis::testing::RedisServer;

redis::Address addressOf(const RedisServer& server) {
  redis::Address address;
  address.host = "127.0.0.1";
  address.port = server.port();
  return address;
}

// Digits hold the values 0 to 9, not characters: {4, 0, 7} becomes "407", the form verify() takes.
std::string text(const captcha::Digits& digits) {
  std::string out;
  for (unsigned char d : digits) out += static_cast<char>('0' + d);
  return out;
}

// The context of one instance, which logs no "connected" line.
Context& quiet(Context& context) {
  context.settings.quiet = true;
  return context;
}

class FleetTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.client().awaitUp(10s));
    ASSERT_TRUE(b.client().awaitUp(10s));
  }
  std::string digitsOn(Fleet& fleet, const std::string& id) { return text(fleet.captchas().digits(id)->value()); }
  std::string raw(const std::string& key) { return a.client().call({"GET", key}, 5s)->text; }

  RedisServer server;
  Context contextA;
  Context contextB;
  Fleet a{addressOf(server), quiet(contextA)};
  Fleet b{addressOf(server), quiet(contextB)};
};

TEST_F(FleetTest, ACaptchaMadeOnOneInstanceIsShownAndCheckedOnAnother) {
  const std::string id = a.captchas().create(4).value();
  const std::string digits = digitsOn(b, id);
  EXPECT_EQ(digits.size(), 4u);
  const auto ttl = a.client().call({"TTL", "tarvo:captcha:" + id}, 5s);
  // The lifetime is 600 seconds; the lower bound leaves ten for the calls made since create().
  EXPECT_GT(ttl->integer, 590);
  EXPECT_LE(ttl->integer, 600);
  EXPECT_EQ(b.captchas().verify(id, digits), true);
  EXPECT_EQ(a.captchas().verify(id, digits), false) << "a right answer works once";
  EXPECT_EQ(a.captchas().digits(id).value(), std::nullopt);
}

TEST_F(FleetTest, AWrongAnswerConsumesItEverywhereButANonAnswerDoesNot) {
  const std::string id = a.captchas().create(3).value();
  const std::string digits = digitsOn(a, id);
  EXPECT_EQ(b.captchas().verify(id, "x1"), false);
  EXPECT_EQ(b.captchas().verify(id, ""), false);
  EXPECT_EQ(digitsOn(a, id), digits) << "a solution that is no attempt leaves it";
  // As long as the CAPTCHA, so it counts as an attempt; "111" steps in if the digits happen to be
  // "000".
  const std::string wrong = digits == "000" ? "111" : "000";
  EXPECT_EQ(b.captchas().verify(id, wrong), false);
  EXPECT_EQ(a.captchas().verify(id, digits), false);
}

TEST_F(FleetTest, ManyInstancesRacingWithTheRightAnswerWinOnce) {
  const std::string id = a.captchas().create(4).value();
  const std::string digits = digitsOn(a, id);
  std::atomic<int> wins = 0;
  {
    // The inner scope ends by joining the sixteen threads, so wins is final when it is read below.
    std::vector<std::jthread> racers;
    for (int i = 0; i < 16; ++i)
      racers.emplace_back([&, i] {
        // Even numbers ask a and odd ones b, eight each, so the race runs between instances as
        // well as within one.
        if ((i % 2 == 0 ? a : b).captchas().verify(id, digits).value()) ++wins;
      });
  }
  EXPECT_EQ(wins.load(), 1);
}

TEST_F(FleetTest, ReloadDrawsNewDigitsOfTheSameCountAndKeepsTheExpiry) {
  std::vector<std::string> seen;
  // Set on b alone: the create() on a leaves seen empty, and the one entry expected later comes
  // from b's reload.
  b.captchas().setObserver([&](std::string_view, const captcha::Digits& d) { seen.push_back(text(d)); });
  const std::string id = a.captchas().create(4).value();
  // Cut from 600 to 100 seconds, so a reload that began a full lifetime again would show a TTL
  // above 100.
  ASSERT_TRUE(a.client().call({"EXPIRE", "tarvo:captcha:" + id, "100"}, 5s));
  ASSERT_TRUE(b.captchas().reload(id));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(digitsOn(a, id), seen[0]);
  EXPECT_EQ(seen[0].size(), 4u);
  EXPECT_LE(a.client().call({"TTL", "tarvo:captcha:" + id}, 5s)->integer, 100);
  ASSERT_TRUE(b.captchas().reload("AAAAAAAAAAAAAAAAAAAA"));
  EXPECT_EQ(seen.size(), 1u) << "an unknown CAPTCHA is left alone";
  EXPECT_TRUE(a.client().call({"GET", "tarvo:captcha:AAAAAAAAAAAAAAAAAAAA"}, 5s)->nil());
}

TEST_F(FleetTest, OneLeaseHolderMakesTheKeysAndAnotherTakesOverWhenItGoes) {
  const auto first = a.keyStep(1h).value();
  ASSERT_EQ(first.key.size(), 40u);
  EXPECT_EQ(first.previous, "");
  EXPECT_EQ(b.keyStep(1h).value().key, first.key) << "b follows a's key";
  const std::string holder = raw("tarvo:url-key-lease");
  const auto lease = a.client().call({"PTTL", "tarvo:url-key-lease"}, 5s)->integer;
  EXPECT_GT(lease, 0);
  EXPECT_LE(lease, 3000);

  // When the key has lived its time, only the holder makes the next one.
  ASSERT_TRUE(a.client().call({"DEL", "tarvo:url-key"}, 5s));
  EXPECT_EQ(b.keyStep(1h).value().key, "");
  const auto second = a.keyStep(1h).value();
  EXPECT_NE(second.key, first.key);
  EXPECT_EQ(second.previous, first.key) << "the expired key is the key before";
  EXPECT_EQ(b.keyStep(1h).value().previous, first.key);
  EXPECT_EQ(raw("tarvo:url-key-lease"), holder);

  // The holder is gone (its lease expired): the next to look takes the lease and rotates.
  ASSERT_TRUE(a.client().call({"DEL", "tarvo:url-key", "tarvo:url-key-lease"}, 5s));
  const auto third = b.keyStep(1h).value();
  EXPECT_EQ(third.key.size(), 40u);
  EXPECT_NE(third.key, second.key);
  EXPECT_NE(raw("tarvo:url-key-lease"), holder);
  EXPECT_EQ(third.previous, second.key);
  EXPECT_EQ(a.keyStep(1h).value().key, third.key);

  // A key gone for longer than its life is no key before.
  ASSERT_TRUE(a.client().call({"DEL", "tarvo:url-key", "tarvo:url-key-last"}, 5s));
  EXPECT_EQ(b.keyStep(1h).value().previous, "");
}

TEST_F(FleetTest, AKeyLivesTheRefreshTime) {
  const auto state = a.keyStep(90s).value();
  EXPECT_GT(state.left, 80s);
  EXPECT_LE(state.left, 90s);
}

TEST_F(FleetTest, TheCsrfKeyIsMadeOnceAndComesBackIfRedisLosesIt) {
  const std::string key = a.csrfKey().value();
  // 88 base64 characters ending in "==" stand for 64 bytes.
  EXPECT_EQ(key.size(), 88u);
  EXPECT_EQ(b.csrfKey().value(), key);
  ASSERT_TRUE(a.client().call({"DEL", "tarvo:csrf-key"}, 5s));
  // b read the key before it was deleted, and its next key step writes that same value back.
  ASSERT_TRUE(b.keyStep(1h));
  EXPECT_EQ(raw("tarvo:csrf-key"), key);
}

TEST_F(FleetTest, AMalformedSharedCsrfKeyIsRefused) {
  // Planted before the first csrfKey() call, so the instance finds a value it can neither use nor
  // replace with its own.
  ASSERT_TRUE(a.client().call({"SET", "tarvo:csrf-key", "short"}, 5s));
  const auto key = a.csrfKey();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message,
            "CSRF key in Redis (tarvo:csrf-key) must hold 88 characters of standard base64 ending in \"==\"");
}

TEST_F(FleetTest, VisitsAreCountedAcrossInstancesEachWithItsCaptcha) {
  std::vector<std::string> made;
  a.captchas().setObserver([&](std::string_view id, const captcha::Digits&) { made.emplace_back(id); });
  const auto first = a.countVisitWithCaptcha(3).value();
  const auto second = b.countVisitWithCaptcha(4).value();
  const auto third = a.countVisitWithCaptcha(3).value();
  EXPECT_EQ(first.number, 1);
  EXPECT_EQ(second.number, 2);
  EXPECT_EQ(third.number, 3);
  EXPECT_EQ(digitsOn(b, first.captchaId).size(), 3u);
  EXPECT_EQ(digitsOn(a, second.captchaId).size(), 4u);
  EXPECT_EQ(made, (std::vector<std::string>{first.captchaId, third.captchaId}));
}

TEST_F(FleetTest, EverythingFailsWhileRedisIsAway) {
  const std::string id = a.captchas().create(4).value();
  server.stop();
  EXPECT_FALSE(b.countVisitWithCaptcha(4));
  EXPECT_FALSE(b.captchas().create(4));
  EXPECT_FALSE(b.captchas().verify(id, "1234"));
  EXPECT_FALSE(b.captchas().digits(id));
  EXPECT_FALSE(b.keyStep(1h));
}

}  // namespace
}  // namespace app
