#pragma once
// The message record and its making from submitted form values.

#include <optional>
#include <string>
#include <string_view>

#include "http/form_values.hpp"

namespace mbox {

// The field the default pages hide from people: only programs fill it. Never stored.
inline constexpr std::string_view kHoneypotField = "tarvo_website";

class Mailbox;

struct Form {
  std::string Name;
  std::string Email;
  std::string Subject;
  std::string Message;
};

// Sets mailbox's destination to destination, then returns ParseQueryGPG(values, publicKey).
Form ParseFormGPG(Mailbox& mailbox, const std::string& destination, const http::FormValues& values,
                  const std::optional<std::string>& publicKey);
// Builds a sanitised record; encrypts the body when publicKey is present.
Form ParseQueryGPG(const http::FormValues& values, const std::optional<std::string>& publicKey);

}  // namespace mbox
