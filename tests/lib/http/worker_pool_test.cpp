#include "worker_pool.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>

namespace {

// Jobs that wait until all of them run at once can only get there if the pool starts a
// thread for each while the others are busy. A pool that does not is caught at the deadline,
// and the jobs are let go so that it still ends.
TEST(WorkerPoolTest, StartsThreadsWhileEveryWorkerIsBusy) {
  constexpr int jobs = 8;
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  bool release = false;
  {
    http::WorkerPool pool(jobs);
    for (int i = 0; i < jobs; ++i) {
      pool.post([&] {
        std::unique_lock lock(mutex);
        ++running;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
      });
    }
    std::unique_lock lock(mutex);
    const bool together = changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == jobs; });
    EXPECT_TRUE(together) << running << " of " << jobs << " jobs ran at once";
    release = true;
    changed.notify_all();
  }
}

TEST(WorkerPoolTest, QueuedJobsRunWhenThePoolIsFull) {
  std::atomic<int> done = 0;
  {
    http::WorkerPool pool(2);
    for (int i = 0; i < 100; ++i) pool.post([&] { ++done; });
  }  // the destructor runs what is queued
  EXPECT_EQ(done.load(), 100);
}

TEST(WorkerPoolTest, ABoundedQueueRefusesJobsWhenFull) {
  std::latch running(1), release(1);
  std::atomic<int> done = 0;
  {
    http::WorkerPool pool(http::WorkerPoolOptions{.maxThreads = 1, .maxQueued = 2});
    EXPECT_TRUE(pool.post([&] {
      running.count_down();
      release.wait();
    }));
    running.wait();
    EXPECT_TRUE(pool.post([&] { ++done; }));
    EXPECT_TRUE(pool.post([&] { ++done; }));
    EXPECT_FALSE(pool.post([&] { done += 100; }));
    release.count_down();
  }
  EXPECT_EQ(done.load(), 2);
}

TEST(WorkerPoolTest, WorkersRunAtTheLowerPriorityAskedFor) {
  errno = 0;
  const int ours = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  std::atomic<int> theirs = -100;
  {
    http::WorkerPool pool(http::WorkerPoolOptions{.maxThreads = 1, .niceness = 5});
    pool.post([&] { theirs = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); });
  }
  EXPECT_EQ(theirs.load(), std::min(ours + 5, 19));
}

}  // namespace
