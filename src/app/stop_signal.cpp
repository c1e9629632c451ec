#include "stop_signal.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/file_io.hpp"
#include "base/logger.hpp"
#include "state.hpp"

namespace app {

struct StopSignal::State {
  std::mutex mutex;
  std::condition_variable signalled;
  bool serving = false;   // the serving loop waits for the signal
  bool stopping = false;  // a signal came while serving
};

namespace {

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

void writeOut(std::string_view text) { (void)base::writeAll(1, text); }

// Standard output carries the signal lines; a log file gets them too, so that it shows why
// the process ended.
void announce(std::string_view line) {
  writeOut(std::string(line) + "\n");
  if (base::processLogger().output() != 2) base::logLine(line);
}

// An interrupt reaches two of the reference's three subscriptions, so either of its two
// forms may be printed.
std::string_view signalLine(int signal, Random& random) {
  switch (signal) {
    case SIGHUP: return "Got signal: hangup";
    case SIGTERM: return "Got signal: terminated";
    default: return random.uniform(0, 1) == 0 ? "Got signal: interrupt" : "Got signal:interrupt";
  }
}

// The watcher draws from its own generator: it may outlive the context when the command
// line is refused.
void watch(const std::shared_ptr<StopSignal::State>& state, std::uint64_t seed) {
  Random random;
  random.seed(seed);
  const sigset_t set = watchedSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    announce(signalLine(signal, random));
    std::unique_lock lock(state->mutex);
    if (!state->serving || state->stopping) {
      lock.unlock();
      StopSignal::die();
    }
    state->stopping = true;
    state->signalled.notify_all();
  }
}

}  // namespace

void StopSignal::block() {
  const sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignal::StopSignal(std::uint64_t seed) : state_(std::make_shared<State>()) {
  std::thread([state = state_, seed] { watch(state, seed); }).detach();
}

bool StopSignal::wait(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(state_->mutex);
  state_->serving = true;
  return state_->signalled.wait_for(lock, timeout, [this] { return state_->stopping; });
}

void StopSignal::die() {
  announce("Dying");
  base::processLogger().stop();  // the queued lines
  std::_Exit(0);
}

}  // namespace app
