/*
 * Drives an Outbox with a fake relay behind it and a real directory for its queue. A message
 * handed to deliver is stored first, and the thread begun by start passes it on to the relay. The
 * delivery tests keep a plain reference to the relay before its ownership moves into Outbox::open,
 * so that they can still ask it what arrived. They wait for that thread in two steps: waitFor for
 * the arrival, then eventually for the change in the queue that follows it.
 */
#include "delivery/outbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "outbox_test_support.hpp"

namespace {

using namespace std::chrono;
using delivery::Outbox;
using delivery::Outcome;
using outbox_test::FakeRelay;
using outbox_test::messageAbout;
using outbox_test::TempDir;

// Polls a condition until it holds or 20 s have passed.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = steady_clock::now() + 20s;
  while (!condition()) {
    // The condition is tested before the deadline, so one that already holds returns at once
    // without a sleep.
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);  // polling a condition, not timing
  }
  return true;
}

TEST(Outbox, SendsWhatIsStoredOnceStarted) {
  TempDir dir;
  auto relay = std::make_unique<FakeRelay>(Outcome::delivered, "sendgrid");
  FakeRelay& seen = *relay;
  auto outbox = Outbox::open(std::move(relay), {.dir = dir.str(), .recipient = "owner@example.org"});
  ASSERT_TRUE(outbox) << outbox.error().message;
  EXPECT_EQ((*outbox)->via(), "sendgrid");
  EXPECT_TRUE((*outbox)->stores());

  // Kept, not sent, until the delivery thread starts: then at once.
  const auto early = (*outbox)->deliver(messageAbout("early"));
  // A true delivered() means here that the outbox took the message; the relay has not seen it yet.
  EXPECT_TRUE(early.delivered()) << early.reason;
  EXPECT_TRUE(early.reason.starts_with("Outbox: queued ")) << early.reason;
  EXPECT_TRUE(seen.got().empty());
  EXPECT_EQ((*outbox)->stats().queued, 1u);
  (*outbox)->start();
  ASSERT_TRUE(seen.waitFor(1));
  // Woken by a message: far sooner than the minute after which it would look by itself.
  EXPECT_TRUE((*outbox)->deliver(messageAbout("now")).delivered());
  ASSERT_TRUE(seen.waitFor(2));
  EXPECT_EQ(seen.subjects(), (std::vector<std::string>{"early", "now"}));
  // The relay records a message before it returns its outcome, so waitFor(2) can end while the
  // outbox still counts that message as queued.
  EXPECT_TRUE(eventually([&] { return (*outbox)->stats().queued == 0; }));
}

TEST(Outbox, ManyThreadsStoreWhileItSends) {
  TempDir dir;
  auto relay = std::make_unique<FakeRelay>();
  FakeRelay& seen = *relay;
  auto outbox = Outbox::open(std::move(relay), {.dir = dir.str(), .recipient = "owner@example.org"});
  ASSERT_TRUE(outbox) << outbox.error().message;
  (*outbox)->start();
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!(*outbox)->deliver(messageAbout(std::to_string(t) + "-" + std::to_string(i))).delivered()) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(seen.waitFor(kThreads * kEach));
  EXPECT_TRUE(eventually([&] { return (*outbox)->stats().queued == 0; }));
  auto subjects = seen.subjects();
  // waitFor also accepts more than 100 arrivals, so the subjects, "0-0" to "3-24", are checked for
  // repeats and for their exact number. std::unique finds only equal neighbours, hence the sort.
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(std::unique(subjects.begin(), subjects.end()), subjects.end());
  EXPECT_EQ(subjects.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Outbox, StopsWhileTheRelayIsAway) {
  // Declared outside the inner block so that the directory outlives the outbox and can be looked
  // at after its destructor has run.
  TempDir dir;
  auto relay = std::make_unique<FakeRelay>(Outcome::failedForNow);
  FakeRelay& seen = *relay;
  {
    auto outbox = Outbox::open(std::move(relay), {.dir = dir.str(), .recipient = "owner@example.org"});
    ASSERT_TRUE(outbox) << outbox.error().message;
    (*outbox)->start();
    EXPECT_TRUE((*outbox)->deliver(messageAbout("kept")).delivered());
    ASSERT_TRUE(seen.waitFor(1));
    // The relay wakes waitFor before the outbox learns the outcome, so the new file name has to be
    // polled for. The size is tested first because files[0] needs an entry.
    EXPECT_TRUE(eventually([&] {
      auto files = dir.files("new");
      return files.size() == 1 && files[0].find(",tries=1,") != std::string::npos;
    }));
    auto stats = (*outbox)->stats();
    // A failure "for now" leaves the message queued and does not count as failed.
    EXPECT_EQ(stats.queued, 1u);
    EXPECT_EQ(stats.failed, 0u);
    EXPECT_TRUE(stats.oldestQueued);
  }  // waiting a minute for the next try, it stops at once
  EXPECT_EQ(dir.files("new").size(), 1u);
}

TEST(OutboxOpen, AMissingDirectoryIsNamed) {
  TempDir dir;
  auto outbox = Outbox::open(std::make_unique<FakeRelay>(), {.dir = dir.str() + "/nope"});
  ASSERT_FALSE(outbox);
  EXPECT_EQ(outbox.error().message, "open " + dir.str() + "/nope: no such file or directory");
}

}  // namespace
