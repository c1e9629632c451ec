#include "worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace {

// Jobs that block until all of them run at once can only finish if the pool
// starts a thread for each while the others are busy.
TEST(WorkerPoolTest, StartsThreadsWhileEveryWorkerIsBusy) {
  constexpr int jobs = 8;
  std::latch allRunning(jobs);
  std::latch finished(jobs);
  http::WorkerPool pool(jobs);
  for (int i = 0; i < jobs; ++i) {
    pool.post([&] {
      allRunning.arrive_and_wait();
      finished.count_down();
    });
  }
  finished.wait();
  SUCCEED();
}

TEST(WorkerPoolTest, QueuedJobsRunWhenThePoolIsFull) {
  std::atomic<int> done = 0;
  {
    http::WorkerPool pool(2);
    for (int i = 0; i < 100; ++i) pool.post([&] { ++done; });
  }  // the destructor runs what is queued
  EXPECT_EQ(done.load(), 100);
}

}  // namespace
