#pragma once
// Delivery of a message through the SendGrid mail API (Web API v2, mail.send).

#include <chrono>
#include <string>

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

// Posts the message to baseUrl + "/api/mail.send.json"; status 200 means accepted.
// Safe to call from many threads at once.
SendgridResult sendgridder(const std::string& destination, const mbox::Form& form, const SendgridConfig& config);

}  // namespace app
