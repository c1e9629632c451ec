#pragma once
// Threads that run jobs in the order they were queued. A thread is started only
// when a job finds every worker busy, up to a limit, so an idle server holds no
// stacks it never used. Under load a few idle workers poll for a moment before
// they sleep, so a hand-off rarely waits for a thread to be woken; sleeping
// workers are woken one at a time, newest first. The queue may be bounded, and
// the workers may run at a lower priority than the rest of the process.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

struct WorkerPoolOptions {
  std::size_t maxThreads = 1;
  std::size_t maxQueued = 0;  // jobs waiting for a worker at most; 0: no bound
  int niceness = 0;           // added to each worker's nice value: above 0, the other threads go first
};

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit WorkerPool(std::size_t maxThreads) : WorkerPool(WorkerPoolOptions{.maxThreads = maxThreads}) {}
  explicit WorkerPool(WorkerPoolOptions options);
  ~WorkerPool();  // runs what is queued, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False, and the job dropped unrun, when the queue is full.
  bool post(Job job);

 private:
  struct Idle {
    std::condition_variable wake;
    bool woken = false;
  };

  void work();
  bool pollForJob();

  std::mutex mutex_;
  std::deque<Job> jobs_;
  std::vector<Idle*> idle_;  // sleeping workers, most recent last
  bool stopping_ = false;
  std::atomic<std::size_t> queued_{0};
  std::atomic<int> polling_{0};
  std::size_t maxThreads_;
  std::size_t maxQueued_;
  int niceness_;
  std::vector<std::thread> threads_;
};

}  // namespace http
