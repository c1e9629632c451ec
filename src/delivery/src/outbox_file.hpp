#pragma once
// One queued message as a file: an RFC 5322 text in 8bit UTF-8 that a person can read and
// hand to any mail program, with the outbox's own lines (X-Tarvo-…) at its top, and the file
// names that carry when it was queued, how often it was tried and when it is due again.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "delivery/delivery.hpp"

namespace delivery::outbox {

using Clock = std::chrono::system_clock;

// Who the message goes from and to as the relay sees it, written for a person to read.
struct Envelope {
  std::string via;        // "sendgrid", "smtp"
  std::string sender;     // the envelope sender; empty: the visitor's address
  std::string recipient;  // the owner, as the To: line names them
};

// The file's text. A header value that is not plain printable UTF-8 of modest length is
// written as RFC 2047 encoded words, so the text always reads back to the same message.
// Fails for an address with a line break in it, which no header could hold.
base::Result<std::string> formatFile(const Message& message, const Envelope& envelope);

// The message a file's text holds; its date to the second, as formatFile wrote it.
base::Result<Message> parseFile(std::string_view text);

// A file name in new/: "20270104T182957Z.3f9a2b1c0d4e5f60", then ",tries=2,next=20270104T183357Z"
// once it has been tried. The stamps are UTC, to the second.
struct FileName {
  Clock::time_point queued;
  std::string id;  // the name up to the first ','
  unsigned tries = 0;
  Clock::time_point next;  // when it is due; queued when never tried

  std::string text() const;
  static std::optional<FileName> parse(std::string_view name);
  // A fresh name for a message queued at now, unique across processes and hosts.
  static base::Result<FileName> fresh(Clock::time_point now);
};

// "20270104T182957Z"; parseStamp reads it back.
std::string formatStamp(Clock::time_point t);
std::optional<Clock::time_point> parseStamp(std::string_view text);

}  // namespace delivery::outbox
