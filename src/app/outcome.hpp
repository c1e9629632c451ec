#pragma once
// How a submission ends. Each outcome carries what the visitor and the operator see of it:
// the redirect back to the page, the page's text for it and its metrics label.

#include <cstddef>
#include <string>
#include <string_view>

#include "http/form_values.hpp"

namespace app {

// In the order of the metrics' labels; the failures in the order of their codes.
enum class Outcome : std::size_t {
  sent,
  badMethod,       // not a POST
  badKey,          // the path's URL key is not the current one
  badCaptcha,      // the CAPTCHA answer is wrong, spent or unknown
  badAddress,      // the sender's address fails the check
  deliveryFailed,  // the relay or SendGrid refused the message
  storeFailed,     // the mailbox, the encryption or a shared store failed
  limited,         // too many attempts from the client
  honeypot,        // answered as sent, delivered nowhere
};
inline constexpr std::size_t outcomeCount = static_cast<std::size_t>(Outcome::honeypot) + 1;

// The label of tarvo_submissions_total ("sent", "bad_method", ...).
std::string_view metricsLabel(Outcome outcome);

// Where the visitor is sent back to: "/?status=1" for what looks sent, else
// "/?status=0&r=" + the failure's code + "#contact".
std::string redirectTarget(Outcome outcome);

// The page's text for its "status" and "r" query keys, or empty text.
std::string statusMessage(const http::FormValues& query);

}  // namespace app
