#pragma once
// The outbox's directory and its schedule: storing a message the Maildir way, and one pass
// over what is due, each file locked while it is sent.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "delivery/delivery.hpp"
#include "delivery/outbox.hpp"
#include "outbox_file.hpp"

namespace delivery::outbox {

struct Schedule {
  Clock::duration firstRetry;
  Clock::duration longestRetry;
  Clock::duration giveUpAfter;
  Clock::duration rescanEvery;
  std::function<Clock::time_point()> clock;

  // The wait after the tries-th try failed for now.
  Clock::duration delayAfter(unsigned tries) const;
};

class Queue {
 public:
  // Opens dir and its tmp/, new/ and failed/ (made when missing), each checked for writing.
  static base::Result<std::unique_ptr<Queue>> open(const std::string& dir, Schedule schedule);

  // Writes text to tmp/, syncs it, renames it into new/ and syncs new/; the name in new/.
  // Safe to call from many threads at once, and beside deliverDue.
  base::Result<std::string> store(std::string_view text);

  // Tries every due message through relay, the oldest due first, until none is due or
  // stopping() says so; the relay's answers are logged. Returns when to call it again. One
  // thread at a time.
  Clock::time_point deliverDue(Delivery& relay, const std::function<bool()>& stopping);

  OutboxStats stats() const;
  const std::string& dir() const { return dir_; }

 private:
  Queue(std::string dir, base::UniqueFd tmp, base::UniqueFd fresh, base::UniqueFd failed, Schedule schedule);

  using Due = std::pair<Clock::time_point, std::string>;
  std::optional<Due> attempt(const std::string& name, Delivery& relay);
  std::optional<Due> afterFailure(const std::string& name, const FileName& file);
  void moveToFailed(const std::string& name, std::string_view why);
  void rescan();
  void sweepTmp();

  std::string dir_;
  base::UniqueFd tmp_, new_, failed_;
  Schedule schedule_;
  std::mutex storedMutex_;
  std::vector<std::string> stored_;  // names this process stored since the last pass
  // What the delivery thread knows of new/, by due time.
  std::set<Due> due_;
  Clock::time_point rescanAt_ = Clock::time_point::min();
};

}  // namespace delivery::outbox
