#include "base/logger.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

namespace base {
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

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a logger has nowhere to report its own failure
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void Logger::print(std::string_view message) {
  const std::string& stamp = timestamp();
  std::string entry;
  entry.reserve(stamp.size() + message.size() + 1);
  entry += stamp;
  entry += message;
  if (entry.back() != '\n') entry += '\n';
  // One write(2) of at most PIPE_BUF bytes lands whole, in a pipe as in a file:
  // such entries need no turn of their own, and threads logging a line per
  // request never queue on the system call. Longer ones take the output alone.
  if (entry.size() <= PIPE_BUF) {
    std::shared_lock lock(mutex_);
    writeAll(fd_, entry);
  } else {
    std::unique_lock lock(mutex_);
    writeAll(fd_, entry);
  }
}

void Logger::setOutput(int fd) {
  std::unique_lock lock(mutex_);  // no entry is still on its way to the old output
  fd_ = fd;
}

int Logger::output() const {
  std::shared_lock lock(mutex_);
  return fd_;
}

Logger& processLogger() {
  static Logger logger(2);
  return logger;
}

}  // namespace base
