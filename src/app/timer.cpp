#include "timer.hpp"

#include <algorithm>
#include <cstddef>

namespace app {

Timer::Timer() : thread_([this](std::stop_token stop) { run(stop); }) {}

Timer::~Timer() {
  thread_.request_stop();
  thread_.join();
}

void Timer::every(Clock::duration period, std::function<void()> task) {
  {
    const std::lock_guard lock(mutex_);
    tasks_.push_back({period, Clock::now() + period, std::move(task)});
  }
  changed_.notify_one();
}

void Timer::run(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (tasks_.empty()) {
      changed_.wait(lock, stop, [&] { return !tasks_.empty(); });
      continue;
    }
    const auto index = static_cast<std::size_t>(std::ranges::min_element(tasks_, {}, &Task::due) - tasks_.begin());
    const auto count = tasks_.size();
    const auto due = tasks_[index].due;  // a copy: a task added meanwhile may move the tasks
    // A task added meanwhile may be due sooner: look again.
    if (changed_.wait_until(lock, stop, due, [&] { return tasks_.size() != count; })) continue;
    if (stop.stop_requested() || Clock::now() < due) continue;
    // Outside the lock, so that a task may add another; tasks are only ever added at the
    // end, so this one keeps its index. Its next turn is a period after this one ends.
    std::function<void()> task = tasks_[index].run;
    lock.unlock();
    task();
    lock.lock();
    tasks_[index].due = Clock::now() + tasks_[index].period;
  }
}

}  // namespace app
