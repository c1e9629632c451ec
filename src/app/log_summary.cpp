/*
 * Writes the first of a run of repeated lines at once and turns the rest into counts. State
 * changes under the mutex, but lines are written after it is released, so a slow writer does not
 * hold up other callers' counting. flush() has to be called regularly, since only it writes the
 * counts and drops idle lines.
 */
#include "log_summary.hpp"

#include <vector>

namespace app {

namespace {

// Calling an empty function would throw, so the constructors' default becomes the real steady
// clock.
SteadyClock orNow(SteadyClock clock) {
  return clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); });
}

void writeAll(const LineWriter& write, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) write(line);
}

}  // namespace

RefusalLog::RefusalLog(LineWriter write, SteadyClock clock, std::chrono::seconds period)
    : write_(std::move(write)), clock_(orNow(std::move(clock))), period_(period) {}

void RefusalLog::note(const std::string& line) {
  const auto now = clock_();
  {
    std::lock_guard lock(mutex_);
    if (auto found = seen_.find(line); found != seen_.end()) {
      if (now < found->second.until) {
        ++found->second.more;
        return;
      }
      // The minute is over and flush has not come yet: this line starts the next one.
      found->second = {now + period_, 0};
    } else if (seen_.size() >= kMaxLines) {
      // The first refusal that finds the table full starts the period after which flush() writes
      // this count.
      if (others_++ == 0) othersSince_ = now;
      return;
    } else {
      seen_.emplace(line, Seen{now + period_, 0});
    }
  }
  write_(line);
}

void RefusalLog::flush() {
  const auto now = clock_();
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    for (auto it = seen_.begin(); it != seen_.end();) {
      Seen& seen = it->second;
      if (now < seen.until) {
        ++it;
        continue;
      }
      // No repeat for a whole period: the line gives up its place, and its next refusal is written
      // at once.
      if (seen.more == 0) {
        it = seen_.erase(it);
        continue;
      }
      // Of 58 equal refusals note() wrote the first, so this says 57 more.
      lines.push_back(it->first + " (" + std::to_string(seen.more) + " more in the last minute)");
      seen = {now + period_, 0};
      ++it;
    }
    if (others_ > 0 && now - othersSince_ >= period_) {
      lines.push_back("Too many refusals to list: " + std::to_string(others_) + " more in the last minute");
      others_ = 0;
    }
  }
  writeAll(write_, lines);
}

OutageLog::OutageLog(std::string where, LineWriter write, SteadyClock clock, std::chrono::seconds period)
    : where_(std::move(where)), write_(std::move(write)), clock_(orNow(std::move(clock))), period_(period) {}

void OutageLog::down(const std::string& reason) {
  const auto now = clock_();
  std::string line;
  {
    std::lock_guard lock(mutex_);
    isDown_ = true;
    lastReason_ = reason;
    // With a period of 60 s and a line written at 0 s, outages at 10 s and 50 s are only counted.
    if (lastStart_ && now - *lastStart_ < period_) {
      ++unwritten_;
      return;
    }
    lastStart_ = now;
    downWritten_ = true;
    line = where_ + ": unavailable: " + reason;
  }
  write_(line);
}

void OutageLog::up() {
  {
    std::lock_guard lock(mutex_);
    isDown_ = false;
    // An outage that was only counted ends without a line, as does a second up() in a row.
    if (!downWritten_) return;
    downWritten_ = false;
  }
  write_(where_ + ": answering again");
}

void OutageLog::flush() {
  const auto now = clock_();
  std::string line;
  {
    std::lock_guard lock(mutex_);
    if (unwritten_ == 0 || !lastStart_ || now - *lastStart_ < period_) return;
    line = where_ + ": " + std::to_string(unwritten_) + " more outages in the last minute, the last: " + lastReason_ +
           (isDown_ ? "; unavailable now" : "; answering now");
    unwritten_ = 0;
    // The summary opens a new period, so an outage just after it is counted, not written.
    lastStart_ = now;
    // An outage that goes on was told as one: its end is told too.
    downWritten_ = isDown_;
  }
  write_(line);
}

}  // namespace app
