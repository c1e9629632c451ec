#pragma once
// The end of the process on SIGINT, SIGHUP or SIGTERM. One watcher thread takes the
// signals and prints them. Before serving has begun a signal ends the process at once;
// while serving it wakes the serving loop, which stops gracefully; a second signal during
// that stop ends the process at once.

#include <chrono>
#include <cstdint>
#include <memory>

namespace app {

class StopSignal {
 public:
  // Blocks the signals in the calling thread and in every thread it starts later, so that
  // only the watcher receives them. Call it before any other thread starts.
  static void block();

  // Starts the watcher; seed chooses which of its two forms an interrupt is printed in.
  explicit StopSignal(std::uint64_t seed);

  // Waits at most timeout for a signal; whether one came. From the first call on, a signal
  // wakes this wait instead of ending the process.
  bool wait(std::chrono::nanoseconds timeout);

  // "Dying" on standard output (and in the log file, when there is one), then exit status 0.
  [[noreturn]] static void die();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace app
