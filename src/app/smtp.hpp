#pragma once
// Delivery through an SMTP relay (TARVO_SMTP), sent by libcurl's SMTP client.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "delivery/delivery.hpp"
#include "rfc5322/address.hpp"

namespace app {

// The relay as the TARVO_SMTP* variables describe it.
struct SmtpRelay {
  std::string url;  // "smtp://host:port" or "smtps://host:port": no user or password in it
  std::string user;
  std::string password;                  // TARVO_SMTP_PASSWORD, or the URL's own
  bool requireStartTls = true;           // smtp:// to a host that is not loopback; smtps:// is TLS throughout
  std::string caFile;                    // TARVO_SMTP_CA; empty: the system's CA store
  std::optional<rfc5322::Address> from;  // TARVO_SMTP_FROM; unset: the destination address
};

// TARVO_SMTP=smtp://[user[:password]@]host[:port] (587, STARTTLS) or smtps://… (465) with
// TARVO_SMTP_PASSWORD, TARVO_SMTP_FROM and TARVO_SMTP_CA; nullopt when TARVO_SMTP is unset. A
// failure names the variable, never the password.
base::Result<std::optional<SmtpRelay>> smtpRelayFromEnvironment(const std::function<const char*(const char*)>& getenv);

// The address that messages through the relay go to: destination (-to) read as an address.
base::Result<rfc5322::Address> smtpRecipient(const std::string& destination);

// Messages for one destination through the relay: 2xx delivered; 4xx, no connection, a TLS
// failure or a timeout (10 s to connect, 30 s in all) failed for now; 5xx failed for good.
// The reason is "SMTP: Email sent to <destination>" or "SMTP Error: <the relay's reply> (…)".
// Safe to call from many threads at once; connections are kept for the next message.
class SmtpDelivery final : public delivery::Delivery {
 public:
  // Fails when destination cannot be read as an address.
  static base::Result<SmtpDelivery> make(SmtpRelay relay, std::string destination);

  delivery::Result deliver(const delivery::Message& message) override;
  std::string_view via() const override { return "smtp"; }
  bool stores() const override { return false; }

 private:
  SmtpDelivery(SmtpRelay relay, std::string destination, rfc5322::Address to);

  SmtpRelay relay_;
  std::string destination_;  // as configured, for the log
  rfc5322::Address to_;
  rfc5322::Address from_;
  std::string heloName_;
};

}  // namespace app
