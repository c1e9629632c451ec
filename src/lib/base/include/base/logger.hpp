#pragma once
// A line logger in the style of the reference platform's standard logger:
// "YYYY/MM/DD HH:MM:SS " in local time, then the message, with a line feed
// added when the message lacks one. Lines never interleave; the output can be
// switched from standard error to another file descriptor at any time.

#include <fmt/format.h>

#include <shared_mutex>
#include <string>
#include <string_view>

namespace base {

class Logger {
 public:
  explicit Logger(int fd = 2) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one entry (prefix + message [+ "\n"]) in a single write(2).
  void print(std::string_view message);
  // Later entries go to fd; the logger does not own or close it.
  void setOutput(int fd);
  int output() const;

 private:
  mutable std::shared_mutex mutex_;  // shared by short entries, held alone to switch outputs
  int fd_;
};

// The process-wide logger (standard error until switched).
Logger& processLogger();

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  processLogger().print(fmt::format(format, std::forward<Args>(args)...));
}
inline void logLine(std::string_view message) { processLogger().print(message); }

}  // namespace base
