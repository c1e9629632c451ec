/*
 * Puts a queue between the caller and the relay: deliver formats the message, stores it and
 * returns, while the thread begun by start() takes what is due from the queue to the relay. The
 * two sides meet in the queue and in woken_, which mutex_ guards.
 */
#include "delivery/outbox.hpp"

#include "outbox_file.hpp"
#include "outbox_queue.hpp"

namespace delivery {

base::Result<std::unique_ptr<Outbox>> Outbox::open(std::unique_ptr<Delivery> relay, OutboxOptions options) {
  // Copies what the schedule needs, because options itself is moved into the Outbox afterwards.
  auto queue = outbox::Queue::open(options.dir, outbox::Schedule{.firstRetry = options.firstRetry,
                                                                 .longestRetry = options.longestRetry,
                                                                 .giveUpAfter = options.giveUpAfter,
                                                                 .rescanEvery = options.rescanEvery,
                                                                 .clock = options.clock});
  if (!queue) return std::unexpected(queue.error());
  return std::unique_ptr<Outbox>(new Outbox(std::move(relay), std::move(*queue), std::move(options)));
}

Outbox::Outbox(std::unique_ptr<Delivery> relay, std::unique_ptr<outbox::Queue> queue, OutboxOptions options)
    : relay_(std::move(relay)), queue_(std::move(queue)), options_(std::move(options)) {}

void Outbox::start() {
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

Outbox::~Outbox() = default;

Result Outbox::deliver(const Message& message) {
  auto text = outbox::formatFile(
      message, {.via = std::string(relay_->via()), .sender = options_.envelopeSender, .recipient = options_.recipient});
  if (!text) return {Outcome::failedForGood, "Outbox: cannot keep the message: " + text.error().message};
  auto name = queue_->store(*text);
  if (!name) return {Outcome::failedForNow, "Outbox: cannot keep the message: " + name.error().message};
  {
    // Set after the store and under the lock, so a message stored while run is inside deliverDue
    // makes it skip the wait instead of sleeping on.
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  wake_.notify_one();
  return {Outcome::delivered, "Outbox: queued " + *name};
}

std::string_view Outbox::via() const { return relay_->via(); }

OutboxStats Outbox::stats() const { return queue_->stats(); }

void Outbox::run(std::stop_token stop) {
  const auto stopping = [&stop] { return stop.stop_requested(); };
  while (!stop.stop_requested()) {
    const auto next = queue_->deliverDue(*relay_, stopping);
    std::unique_lock lock(mutex_);
    // Zero or less when a message has already come due: the loop then goes round at once.
    const auto wait = next - options_.clock();
    if (!woken_ && wait > std::chrono::system_clock::duration::zero())
      wake_.wait_for(lock, stop, wait, [this] { return woken_; });
    // Cleared under the lock before the next deliverDue, which picks up what was stored until
    // then.
    woken_ = false;
  }
}

}  // namespace delivery
