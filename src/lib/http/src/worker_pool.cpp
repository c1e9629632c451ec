#include "worker_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace http {
namespace {

constexpr int maxPolling = 2;
constexpr auto pollTime = std::chrono::microseconds(50);

// Linux gives each thread a nice value of its own.
void lowerPriority(int niceness) {
  if (niceness == 0) return;
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (errno == 0) ::setpriority(PRIO_PROCESS, self, std::min(now + niceness, 19));
}

}  // namespace

WorkerPool::WorkerPool(WorkerPoolOptions options)
    : maxThreads_(std::max<std::size_t>(1, options.maxThreads)),
      maxQueued_(options.maxQueued),
      niceness_(options.niceness) {
  threads_.reserve(maxThreads_);
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto* idle : idle_) {
      idle->woken = true;
      idle->wake.notify_one();
    }
    idle_.clear();
  }
  for (auto& thread : threads_) thread.join();
}

bool WorkerPool::post(Job job) {
  std::unique_lock lock(mutex_);
  if (maxQueued_ != 0 && jobs_.size() >= maxQueued_) return false;
  jobs_.push_back(std::move(job));
  queued_.fetch_add(1, std::memory_order_release);
  // Enough polling workers will take the queued jobs; a poller looks at the
  // queue under the lock once more before it sleeps, so none is left behind.
  if (static_cast<std::size_t>(polling_.load(std::memory_order_acquire)) >= jobs_.size()) return true;
  if (idle_.empty()) {
    if (threads_.size() < maxThreads_) threads_.emplace_back([this] { work(); });
    return true;
  }
  Idle* idle = idle_.back();
  idle_.pop_back();
  idle->woken = true;
  lock.unlock();
  idle->wake.notify_one();
  return true;
}

void WorkerPool::work() {
  lowerPriority(niceness_);
  Idle self;
  std::unique_lock lock(mutex_);
  while (true) {
    if (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.fetch_sub(1, std::memory_order_relaxed);
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) return;
    lock.unlock();
    const bool found = pollForJob();
    lock.lock();
    if (found || !jobs_.empty() || stopping_) continue;
    self.woken = false;
    idle_.push_back(&self);
    self.wake.wait(lock, [&] { return self.woken; });
  }
}

// Spins briefly while no job is queued; at most a few workers do so at once.
bool WorkerPool::pollForJob() {
  if (polling_.fetch_add(1, std::memory_order_acq_rel) >= maxPolling) {
    polling_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + pollTime;
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 64 && !found; ++i) found = queued_.load(std::memory_order_acquire) > 0;
  }
  polling_.fetch_sub(1, std::memory_order_acq_rel);
  return found;
}

}  // namespace http
