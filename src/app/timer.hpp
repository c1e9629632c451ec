#pragma once
// The site's periodic work on one thread of its own: each task runs at its own period, in
// turn with the others, so a task must be quick and never wait on another service.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace app {

class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  Timer();
  // Stops the thread and waits for a task that is running.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs task every period from now on, the first time one period from now, until the
  // timer is destroyed; what task uses must outlive the timer.
  void every(Clock::duration period, std::function<void()> task);

 private:
  struct Task {
    Clock::duration period;
    Clock::time_point due;
    std::function<void()> run;
  };
  void run(const std::stop_token& stop);

  std::mutex mutex_;  // guards tasks_
  std::condition_variable_any changed_;
  std::vector<Task> tasks_;
  std::jthread thread_;  // last: stopped and joined before the tasks go
};

}  // namespace app
