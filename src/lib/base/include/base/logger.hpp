#pragma once
// A line logger in the style of the reference platform's standard logger:
// "YYYY/MM/DD HH:MM:SS " in local time, then the message, with a line feed
// added when the message lacks one. Lines never interleave; the output can be
// switched from standard error to another file descriptor at any time.
//
// Two ways to write: print() is durable (every line queued before it, then
// its own, are written before it returns), for lines that may be the only
// record of something; queue() hands the line to a writer thread that writes
// in batches, at least every 100 ms, for the lines of every page view. The
// queue is bounded: when it is full, queue() waits for room, so no line is
// ever dropped. Without a writer thread, queue() writes at once.

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

struct LoggerLimits {
  std::size_t batchBytes = 64 << 10;  // a batch this large is written without waiting for the interval
  std::size_t queueBytes = 1 << 20;   // queue() waits while this much is queued
  std::chrono::milliseconds interval{100};
};

class Logger {
 public:
  explicit Logger(int fd = 2, LoggerLimits limits = {});
  ~Logger();  // stops the writer thread
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes the queued lines, then this entry (prefix + message [+ "\n"]), before returning.
  void print(std::string_view message);
  // Queues one entry for the writer thread; writes it at once when none runs.
  void queue(std::string_view message);

  // Starts the writer thread that takes queued entries.
  void startWriter();
  // Writes every queued entry and ends the writer thread; later entries are
  // written at once. What a stopping process calls last.
  void stop();

  // Later entries go to fd; the logger does not own or close it.
  void setOutput(int fd);
  int output() const;

  // Later entries go to the file at path (appended to, created with mode 0600),
  // which the logger owns. The file is reopened when the path names another
  // file: the writer thread checks once a second.
  Result<void> openFile(const std::string& path);
  // Reopens the file at the path now, whatever it names (on the operator's signal).
  void reopenFile();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The process-wide logger (standard error until switched).
Logger& processLogger();

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  processLogger().print(fmt::format(format, std::forward<Args>(args)...));
}
inline void logLine(std::string_view message) { processLogger().print(message); }

// Queued lines, for page views: formatted on the stack, written by the writer thread.
template <class... Args>
void logQueuedf(fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer text;
  fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
  processLogger().queue(std::string_view(text.data(), text.size()));
}

}  // namespace base
