#pragma once
// Log lines that a client or a broken peer could repeat thousands of times a second, written
// at most once a minute each and summarised with their count, so that no one fills the disk.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace app {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
using LineWriter = std::function<void(const std::string& line)>;

// Refusal lines ("Too many attempts from 192.0.2.1: TARVO_CAPTCHA_LIMIT 20/10m"): the first
// of a minute is written; the same line again within that minute is only counted, and once
// the minute is over the count is written as one line, "… (57 more in the last minute)",
// which starts the next minute. At most kMaxLines lines are followed at once; refusals of
// others in a minute when that many are are written as one count.
class RefusalLog {
 public:
  static constexpr std::size_t kMaxLines = 10000;

  explicit RefusalLog(LineWriter write, SteadyClock clock = {}, std::chrono::seconds period = std::chrono::minutes(1));

  void note(const std::string& line);
  // Writes the counts of the minutes that are over; called each second, and by tests.
  void flush();

 private:
  struct Seen {
    std::chrono::steady_clock::time_point until;
    std::size_t more = 0;
  };

  LineWriter write_;
  SteadyClock clock_;
  std::chrono::seconds period_;
  std::mutex mutex_;
  std::unordered_map<std::string, Seen> seen_;
  std::size_t others_ = 0;  // refusals not written, past kMaxLines
  std::chrono::steady_clock::time_point othersSince_{};
};

// The outage lines of a server this process depends on ("Redis at …: unavailable: …" and
// "… answering again"): at most one pair a minute. Outages that begin within a minute of the
// last written one are counted, and written as one summary once that minute is over, with
// the state at that moment.
class OutageLog {
 public:
  // where leads every line: "Redis at redis://127.0.0.1:6379".
  OutageLog(std::string where, LineWriter write, SteadyClock clock = {},
            std::chrono::seconds period = std::chrono::minutes(1));

  void down(const std::string& reason);
  void up();
  void flush();

 private:
  std::string where_;
  LineWriter write_;
  SteadyClock clock_;
  std::chrono::seconds period_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> lastStart_;  // of the last outage written
  bool downWritten_ = false;  // the current outage has its line: its end gets one too
  bool isDown_ = false;
  std::size_t unwritten_ = 0;  // outages since the last line
  std::string lastReason_;
};

}  // namespace app
