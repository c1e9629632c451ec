#include "mbox/form.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "rfc5322/address.hpp"
#include "text.hpp"

namespace mbox {
namespace {

std::vector<std::string> lowerCased(std::span<const std::string_view> names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (std::string_view name : names) out.push_back(toLower(name));
  return out;
}

void appendLine(std::string& text, std::string_view name, std::string_view value) {
  text.append(name).append(": ").append(value).push_back('\n');
}

struct Sender {
  std::string address;
  std::string name;  // the display name written with it, on one line
};

// The email field: "Name <address>" gives the address and the name; anything else is the
// address as written, for the address check to judge.
Sender readSender(std::string_view field) {
  std::string text = asWritten(field);
  if (trimSpace(text).ends_with('>'))
    if (auto parsed = rfc5322::parseAddress(text)) return {std::move(parsed->address), oneLine(parsed->name)};
  return {std::move(text), {}};
}

bool blank(std::string_view text) { return trimSpace(text).empty(); }

}  // namespace

Form ParseFormGPG(const http::FormValues& values, std::span<const std::string_view> skipped) {
  const std::vector<std::string> ignored = lowerCased(skipped);
  Form form;
  std::string nameField;
  std::string additional;
  for (const auto& [name, fieldValues] : values) {
    const std::string k = toLower(name);
    const std::string_view v = fieldValues.empty() ? std::string_view() : std::string_view(fieldValues.front());
    if (k == "email") {
      Sender sender = readSender(v);
      form.Email = std::move(sender.address);
      form.Name = std::move(sender.name);
    } else if (k == "name") {
      nameField = oneLine(v);
    } else if (k == "subject") {
      form.Subject = oneLine(v);
    } else if (k == "message") {
      form.Message.clear();
      appendLine(form.Message, k, asWritten(v));
    } else if (std::ranges::find(ignored, k) == ignored.end()) {
      appendLine(additional, k, v);
    }
  }
  // The name field, when filled in, names the sender whatever the email field says.
  if (!blank(nameField)) form.Name = std::move(nameField);

  if (form.Subject.empty() || form.Subject == " ") form.Subject = "[New Message]";

  if (!additional.empty()) {
    const std::string section = asWritten(additional);
    form.Message = form.Message.empty() ? "Message:\n" + section : form.Message + "\nAdditional:\n" + section;
  }

  return form;
}

}  // namespace mbox
