#include "mbox/form.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "sanitize/sanitize.hpp"
#include "text.hpp"

namespace mbox {
namespace {

std::vector<std::string> lowerCased(std::span<const std::string_view> names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (std::string_view name : names) out.push_back(toLower(name));
  return out;
}

std::string line(std::string_view name, std::string_view value) {
  std::string text;
  text.reserve(name.size() + value.size() + 7);
  text.append(name).append(": ").append(value).append("<br>\n");
  return text;
}

}  // namespace

Form ParseFormGPG(const http::FormValues& values, std::span<const std::string_view> skipped) {
  const std::vector<std::string> ignored = lowerCased(skipped);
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
    } else if (std::ranges::find(ignored, k) == ignored.end()) {
      additional += line(k, v);
    }
  }

  if (form.Subject.empty() || form.Subject == " ") form.Subject = "[New Message]";

  if (!additional.empty()) {
    const std::string section = sanitize::strict(additional);
    form.Message =
        form.Message.empty() ? "Message:\n<br>" + section : form.Message + "\n<br>Additional:\n<br>" + section;
  }

  return form;
}

}  // namespace mbox
