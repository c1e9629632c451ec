#pragma once
// Delivery of a message through the SendGrid mail API (Web API v2, mail.send).

#include <chrono>
#include <string>
#include <string_view>

#include "delivery/delivery.hpp"
#include "mbox/form.hpp"

namespace app {

struct SendgridConfig {
  std::string apiKey;
  std::string baseUrl = "https://api.sendgrid.com";
  std::string userAgent = "tarvo/" TARVO_VERSION;
  std::chrono::milliseconds timeout{5000};  // the whole exchange
};

struct SendgridResult {
  bool ok = false;
  std::string note;  // for the log; never holds the API key
  long status = 0;   // the answer's HTTP status; 0 when none came
};

// The url-encoded request body: the mail's fields in byte order of their names.
std::string sendgridBody(const std::string& destination, const mbox::Form& form);

// The text with every appearance of key, and of every run of 16 or more of its bytes, replaced
// by "[redacted]": as it is, percent-encoded or JSON-escaped, each byte in any of these forms, as
// an answer may echo it. An empty key changes nothing.
std::string redactKey(std::string_view text, std::string_view key);

// Posts the message to baseUrl + "/api/mail.send.json"; status 200 means accepted. The note of
// a refusal holds its status and the first 4 KiB of its body (at most 64 KiB of it is read),
// with "… [cut: N more bytes]" after a longer one.
// Safe to call from many threads at once.
SendgridResult sendgridder(const std::string& destination, const mbox::Form& form, const SendgridConfig& config);

// Delivery through sendgridder to one destination; the note is the result's reason.
class SendgridDelivery final : public delivery::Delivery {
 public:
  SendgridDelivery(std::string destination, SendgridConfig config);

  delivery::Result deliver(const delivery::Message& message) override;
  std::string_view via() const override { return "sendgrid"; }
  bool stores() const override { return false; }

 private:
  std::string destination_;
  SendgridConfig config_;
};

}  // namespace app
