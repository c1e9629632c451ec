#include "mbox/form.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/logger.hpp"
#include "mbox/pgp.hpp"
#include "mbox/save.hpp"
#include "sanitize/sanitize.hpp"
#include "text.hpp"

namespace mbox {
namespace {

// The CSRF field, the CAPTCHA fields and the honeypot carry no part of the message.
bool isIgnored(std::string_view name) {
  static constexpr std::array kIgnored{std::string_view("tarvo"), std::string_view("captchaid"),
                                       std::string_view("captchasolution"), kHoneypotField};
  return std::ranges::find(kIgnored, name) != kIgnored.end();
}

std::string line(std::string_view name, std::string_view value) {
  std::string text;
  text.reserve(name.size() + value.size() + 7);
  text.append(name).append(": ").append(value).append("<br>\n");
  return text;
}

void encrypt(Form& form, const std::string& publicKey) {
  auto armored = PGPEncode(form.Message, publicKey);
  if (!armored) {
    base::logLine("gpg error.");
    base::logLine(armored.error().message);
    return;
  }
  form.Message = std::move(*armored);
}

}  // namespace

Form ParseFormGPG(Mailbox& mailbox, const std::string& destination, const http::FormValues& values,
                  const std::optional<std::string>& publicKey) {
  // Every call carries the configured address; skip the shared write when nothing changes.
  if (mailbox.destination() != destination) mailbox.setDestination(destination);
  return ParseQueryGPG(values, publicKey);
}

Form ParseQueryGPG(const http::FormValues& values, const std::optional<std::string>& publicKey) {
  Form form;
  std::string additional;
  for (const auto& [name, fieldValues] : values) {
    const std::string k = toLower(name);
    const std::string_view v = fieldValues.empty() ? std::string_view() : std::string_view(fieldValues.front());
    if (k == "email") {
      form.Email = sanitize::strict(v);
    } else if (k == "name") {
      form.Name = sanitize::strict(v);
    } else if (k == "subject") {
      form.Subject = sanitize::strict(v);
    } else if (k == "message") {
      form.Message = sanitize::strict(line(k, v));
    } else if (!isIgnored(k)) {
      additional += line(k, v);
    }
  }

  if (form.Subject.empty() || form.Subject == " ") form.Subject = "[New Message]";

  if (!additional.empty()) {
    const std::string section = sanitize::strict(additional);
    form.Message =
        form.Message.empty() ? "Message:\n<br>" + section : form.Message + "\n<br>Additional:\n<br>" + section;
  }

  if (publicKey) encrypt(form, *publicKey);
  return form;
}

}  // namespace mbox
