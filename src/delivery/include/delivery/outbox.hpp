#pragma once
// A durable outbox in front of a relay (SendGrid, SMTP): a message is kept on disk, synced,
// before the visitor is told it was sent, and a thread of its own hands it to the relay,
// trying again for days while the relay is away. The directory is laid out like a Maildir:
//   tmp/     files being written; one left by a crash is removed
//   new/     queued messages, one file each, waiting for their next try
//   failed/  messages the relay refused for good, or that could not be sent in time
// Several processes on one host may share the directory: each file is locked while one of
// them sends it. A crash after the relay took a message but before its file was removed
// sends it once more at the next start; a message is never lost.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "delivery/delivery.hpp"

namespace delivery {

namespace outbox {
class Queue;
}

struct OutboxOptions {
  std::string dir{};
  // Who a file says the message is from and to, for a person reading it: the envelope
  // sender (empty: the visitor's address) and the owner as the To: line names them.
  std::string envelopeSender{};
  std::string recipient{};
  // "Failed for now" is tried again after firstRetry, then twice as long each time but never
  // more than longestRetry apart, until giveUpAfter has passed since it was queued.
  std::chrono::system_clock::duration firstRetry = std::chrono::minutes(1);
  std::chrono::system_clock::duration longestRetry = std::chrono::hours(1);
  std::chrono::system_clock::duration giveUpAfter = std::chrono::days(5);
  // How often new/ is read again for messages this process does not know of: another's, or
  // one a person put there.
  std::chrono::system_clock::duration rescanEvery = std::chrono::minutes(1);
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

// The directory's state now, for the gauges and the health check.
struct OutboxStats {
  std::size_t queued = 0;
  std::size_t failed = 0;
  // When the message waiting longest was queued; none when new/ is empty.
  std::optional<std::chrono::system_clock::time_point> oldestQueued;
};

class Outbox final : public Delivery {
 public:
  // Opens options.dir (which must exist), makes tmp/, new/ and failed/ when missing, and checks
  // that files can be written there. The message names the directory and what is wrong with it.
  static base::Result<std::unique_ptr<Outbox>> open(std::unique_ptr<Delivery> relay, OutboxOptions options);
  // Starts the delivery thread, which sends at once what is queued: once the process is ready
  // for its log lines. Until then messages are stored, not sent. Call it once.
  void start();
  // Stops the delivery thread, after the try under way if any.
  ~Outbox() override;

  // Stores the message and wakes the delivery thread. Delivered means kept on disk, to be
  // sent; a failure means it could not be stored (the disk full, say), and nothing was sent.
  Result deliver(const Message& message) override;
  std::string_view via() const override;
  bool stores() const override { return true; }

  OutboxStats stats() const;

 private:
  Outbox(std::unique_ptr<Delivery> relay, std::unique_ptr<outbox::Queue> queue, OutboxOptions options);
  void run(std::stop_token stop);

  std::unique_ptr<Delivery> relay_;
  std::unique_ptr<outbox::Queue> queue_;
  OutboxOptions options_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool woken_ = false;
  std::jthread thread_;  // last: it stops and joins before the rest goes; none until start()
};

}  // namespace delivery
