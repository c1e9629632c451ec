#include "base/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/file_io.hpp"
#include "base/unique_fd.hpp"

namespace base {

using Clock = std::chrono::steady_clock;

struct Logger::State {
  State(int output, LoggerLimits l) : limits(l), fd(output) {}

  const LoggerLimits limits;

  // The output, held by whoever writes to it; taken before `mutex` when both are.
  std::mutex outputMutex;
  int fd;
  UniqueFd file;     // when the logger opened its output itself
  std::string path;  // that file's path
  bool reopenFailed = false;
  std::string batch;  // the entries on their way out, kept for its capacity

  // The queue of entries for the writer thread.
  std::mutex mutex;
  std::condition_variable queued;  // the writer waits for entries, a full batch or the interval
  std::condition_variable room;    // queue() waits while the queue is full
  std::string entries;
  Clock::time_point firstQueued;
  bool running = false;  // entries may be queued
  bool stopping = false;
  std::atomic<bool> writing{false};  // running, read without the lock

  std::mutex lifecycle;  // startWriter() and stop()
  std::thread writer;
};

namespace {

// "YYYY/MM/DD HH:MM:SS " in local time, made once a second per thread:
// localtime_r takes the C library's time zone lock, which threads logging a
// line per request would queue for.
const std::string& timestamp() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cachedSecond) {
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    cached.assign(text, n);
    cachedSecond = now;
  }
  return cached;
}

void appendEntry(std::string& to, std::string_view message) {
  to += timestamp();
  to += message;
  if (to.back() != '\n') to += '\n';
}

int openAppending(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// The caller holds the output. Moves the queued entries into the batch.
void takeQueued(Logger::State& s) {
  {
    std::lock_guard lock(s.mutex);
    if (s.entries.empty()) return;
    if (s.batch.empty()) {
      s.batch.swap(s.entries);
    } else {
      s.batch += s.entries;
      s.entries.clear();
    }
  }
  s.room.notify_all();
}

// The caller holds the output.
void writeQueued(Logger::State& s) {
  takeQueued(s);
  (void)writeAll(s.fd, s.batch);  // a logger has nowhere to report its own failure
  s.batch.clear();
}

// The caller holds the output. Lines queued so far end the old file; on a
// failure the old file stays, and the failure is logged once until a reopen succeeds.
void reopen(Logger::State& s) {
  UniqueFd fresh(openAppending(s.path));
  if (!fresh) {
    const int err = errno;
    if (s.reopenFailed) return;
    s.reopenFailed = true;
    appendEntry(s.batch, "error reopening log file: " + pathError("open", s.path, err).message);
    writeQueued(s);
    return;
  }
  s.reopenFailed = false;
  writeQueued(s);
  s.file = std::move(fresh);
  s.fd = s.file.get();
}

// The caller holds the output. A rename or a removal gives the path another file, or none.
void reopenIfMoved(Logger::State& s) {
  if (s.path.empty()) return;
  struct stat named {
  }, open{};
  if (::stat(s.path.c_str(), &named) == 0 && ::fstat(s.fd, &open) == 0 && named.st_dev == open.st_dev &&
      named.st_ino == open.st_ino)
    return;
  reopen(s);
}

// Wakes for the first entry of a batch, then writes at the interval or a full
// batch; looks at the file once a second.
void runWriter(Logger::State& s) {
  constexpr auto checkEvery = std::chrono::seconds(1);
  auto nextCheck = Clock::now() + checkEvery;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.queued.wait_until(lock, nextCheck, [&] { return s.stopping || !s.entries.empty(); });
    if (!s.stopping && !s.entries.empty()) {
      s.queued.wait_until(lock, std::min(s.firstQueued + s.limits.interval, nextCheck),
                          [&] { return s.stopping || s.entries.size() >= s.limits.batchBytes; });
    }
    const bool stop = s.stopping;
    lock.unlock();
    {
      std::lock_guard output(s.outputMutex);
      writeQueued(s);
      if (Clock::now() >= nextCheck) {
        reopenIfMoved(s);
        nextCheck = Clock::now() + checkEvery;
      }
    }
    if (stop) return;
    lock.lock();
  }
}

}  // namespace

Logger::Logger(int fd, LoggerLimits limits) : state_(std::make_unique<State>(fd, limits)) {}

Logger::~Logger() { stop(); }

void Logger::print(std::string_view message) {
  State& s = *state_;
  std::string entry;
  entry.reserve(timestamp().size() + message.size() + 1);
  appendEntry(entry, message);
  std::lock_guard output(s.outputMutex);
  takeQueued(s);
  if (s.batch.empty()) return (void)writeAll(s.fd, entry);
  s.batch += entry;
  (void)writeAll(s.fd, s.batch);  // a logger has nowhere to report its own failure
  s.batch.clear();
}

void Logger::queue(std::string_view message) {
  State& s = *state_;
  if (!s.writing.load(std::memory_order_acquire)) return print(message);
  std::unique_lock lock(s.mutex);
  s.room.wait(lock, [&] { return !s.running || s.entries.size() < s.limits.queueBytes; });
  if (!s.running) {
    lock.unlock();
    return print(message);
  }
  const std::size_t before = s.entries.size();
  if (before == 0) s.firstQueued = Clock::now();
  appendEntry(s.entries, message);
  // The writer waits for the first entry of a batch, then for a full batch or the interval.
  const bool wake = before == 0 || (before < s.limits.batchBytes && s.entries.size() >= s.limits.batchBytes);
  lock.unlock();
  if (wake) s.queued.notify_one();
}

void Logger::startWriter() {
  State& s = *state_;
  std::lock_guard life(s.lifecycle);
  if (s.writer.joinable()) return;
  {
    std::lock_guard lock(s.mutex);
    s.running = true;
    s.stopping = false;
  }
  s.writing.store(true, std::memory_order_release);
  s.writer = std::thread([&s] { runWriter(s); });
}

void Logger::stop() {
  State& s = *state_;
  std::lock_guard life(s.lifecycle);
  if (!s.writer.joinable()) return;
  s.writing.store(false, std::memory_order_release);
  {
    std::lock_guard lock(s.mutex);
    s.running = false;
    s.stopping = true;
  }
  s.queued.notify_all();
  s.room.notify_all();
  s.writer.join();
  std::lock_guard output(s.outputMutex);
  writeQueued(s);
}

void Logger::setOutput(int fd) {
  State& s = *state_;
  std::lock_guard output(s.outputMutex);
  writeQueued(s);  // every entry so far goes to the old output
  s.fd = fd;
  s.file.reset();
  s.path.clear();
}

int Logger::output() const {
  std::lock_guard output(state_->outputMutex);
  return state_->fd;
}

Result<void> Logger::openFile(const std::string& path) {
  State& s = *state_;
  UniqueFd fd(openAppending(path));
  if (!fd) return std::unexpected(pathError("open", path, errno));
  std::lock_guard output(s.outputMutex);
  writeQueued(s);
  s.file = std::move(fd);
  s.fd = s.file.get();
  s.path = path;
  s.reopenFailed = false;
  return {};
}

void Logger::reopenFile() {
  State& s = *state_;
  std::lock_guard output(s.outputMutex);
  if (!s.path.empty()) reopen(s);
}

Logger& processLogger() {
  static Logger logger(2);
  return logger;
}

}  // namespace base
