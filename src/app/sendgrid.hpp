#pragma once
// Delivery of a message through the SendGrid mail API (Web API v2, mail.send).

#include <chrono>
#include <string>
#include <string_view>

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

}  // namespace app
