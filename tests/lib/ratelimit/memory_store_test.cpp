/*
 * Drives the in-memory rate store with a clock the tests move by hand, so refills, expiry and
 * eviction are exact and need no sleeping. Each key has a bucket that take draws from and giveBack
 * refills, and size shows which keys the store still holds. The last two tests build their own
 * store, one with a small capacity and one shared by threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ratelimit/memory_store.hpp"

namespace ratelimit {
namespace {

using namespace std::chrono_literals;

class MemoryStoreTest : public testing::Test {
 protected:
  // Takes as many events as the store allows for key, up to 1000.
  int takeAll(std::string_view key, const Rate& rate) {
    // The cap of 1000 ends the loop even if the store never refuses.
    int taken = 0;
    while (taken < 1000 && *store.take(key, rate)) ++taken;
    return taken;
  }

  // Declared before store, whose clock reads it, so it is initialised first.
  std::chrono::steady_clock::time_point now{};
  MemoryStore store{MemoryStore::kDefaultCapacity, [this] { return now; }};
};

TEST_F(MemoryStoreTest, TakesTheCountAtOnceThenOneEachIntervalAndAllAfterTheWindow) {
  // Three per 30s drains one event each 10s: at 9s the key is still refused, at 10s exactly one
  // more fits.
  const Rate rate{3, 30s};
  EXPECT_EQ(takeAll("a", rate), 3);
  now += 9s;
  EXPECT_FALSE(*store.take("a", rate));
  now += 1s;  // one event drained
  EXPECT_EQ(takeAll("a", rate), 1);
  now += 30s;
  EXPECT_EQ(takeAll("a", rate), 3);
}

TEST_F(MemoryStoreTest, RefusedTakesDoNotCount) {
  const Rate rate{2, 2s};
  EXPECT_EQ(takeAll("a", rate), 2);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(*store.take("a", rate));
  now += 2s;
  EXPECT_EQ(takeAll("a", rate), 2);
}

TEST_F(MemoryStoreTest, KeysCountApart) {
  const Rate rate{1, 1h};
  EXPECT_TRUE(*store.take("a", rate));
  EXPECT_FALSE(*store.take("a", rate));
  EXPECT_TRUE(*store.take("b", rate));
}

TEST_F(MemoryStoreTest, GiveBackUncountsOneEvent) {
  const Rate rate{2, 1h};
  EXPECT_EQ(takeAll("a", rate), 2);
  store.giveBack("a", rate);
  EXPECT_EQ(takeAll("a", rate), 1);
  store.giveBack("a", rate);
  store.giveBack("a", rate);
  store.giveBack("a", rate);  // more than was taken: the bucket is only full
  // A bucket that is full again is no longer held, and giving back to an unknown key below adds no
  // entry.
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(takeAll("a", rate), 2);
  store.giveBack("unknown", rate);
  EXPECT_EQ(store.size(), 1u);
}

TEST_F(MemoryStoreTest, ExpiredKeysAreSweptByLaterInserts) {
  const Rate rate{5, 1min};
  for (int i = 0; i < 10000; ++i) (void)store.take("old" + std::to_string(i), rate);
  EXPECT_EQ(store.size(), 10000u);
  now += 1min;
  for (int i = 0; i < 10000; ++i) (void)store.take("new" + std::to_string(i), rate);
  EXPECT_LE(store.size(), 10000u + 16 * 64) << "every shard swept what had expired";
}

TEST(MemoryStore, HoldsAtMostItsCapacityAndForgetsTheNearestToFullFirst) {
  std::chrono::steady_clock::time_point now{};
  MemoryStore store(1024, [&] { return now; });
  const Rate rate{1, 1h};
  ASSERT_TRUE(*store.take("late", {1, 100h}));
  // The clock moves only 100s in all, so no one-hour key expires and room comes from eviction
  // alone. "late" needs 100h to refill, which makes it the last to be dropped.
  for (int i = 0; i < 100000; ++i) {
    (void)store.take(std::to_string(i), rate);
    now += 1ms;
  }
  EXPECT_LE(store.size(), 1024u);
  EXPECT_FALSE(*store.take("late", {1, 100h})) << "the key furthest from a full bucket is kept";
}

TEST(MemoryStore, ConcurrentTakesNeverExceedTheRate) {
  // The clock stands still, so nothing refills: of 8000 takes exactly 100 may succeed.
  MemoryStore store(MemoryStore::kDefaultCapacity, [] { return std::chrono::steady_clock::time_point{}; });
  std::atomic<int> taken = 0;
  {
    // Leaving this block joins the threads, so the count is final when it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i)
          if (*store.take("shared", {100, 1h})) ++taken;
      });
  }
  EXPECT_EQ(taken.load(), 100);
}

}  // namespace
}  // namespace ratelimit
