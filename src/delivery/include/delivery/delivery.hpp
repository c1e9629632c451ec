#pragma once
// Where a finished message goes: the mailbox, SendGrid or an SMTP relay, chosen once at
// start-up. The submission handler sees only this interface, so a way of delivering can be
// added, or wrapped in a durable outbox, without touching it.

#include <chrono>
#include <string>
#include <string_view>

namespace delivery {

// One message as the owner will read it: already parsed and, when asked for, encrypted.
struct Message {
  std::string senderAddress;  // the visitor's address, bare ("a@example.org")
  std::string senderName;     // the visitor's display name; empty when none was given
  std::string subject;
  std::string body;  // the visitor's text, or the ASCII-armored OpenPGP message when encrypted
  std::chrono::system_clock::time_point date;
  bool encrypted = false;
};

enum class Outcome {
  delivered,
  failedForNow,   // worth another try: the peer is away, slow or asks for one (4xx)
  failedForGood,  // another try would fail the same way: refused (5xx), misconfigured
};

struct Result {
  Outcome outcome = Outcome::failedForGood;
  // For the log: what happened, with the peer's answer; never a secret. May be empty.
  std::string reason;

  bool delivered() const { return outcome == Outcome::delivered; }
};

class Delivery {
 public:
  virtual ~Delivery() = default;
  // Hands the message on; safe to call from many threads at once.
  virtual Result deliver(const Message& message) = 0;
  // The metrics' name for this way: "mbox", "sendgrid" or "smtp".
  virtual std::string_view via() const = 0;
  // Whether a failure means the message could not be stored here (the mailbox, the outbox),
  // rather than that a relay would not take it: the visitor is told which.
  virtual bool stores() const = 0;
};

}  // namespace delivery
