#pragma once
// The message record and its making from submitted form values.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/form_values.hpp"

namespace mbox {

class Mailbox;

// The visitor's text as written: Email the sender's address alone, Name the display name
// (from the name field, else from an email field written "Name <address>"); Name and
// Subject hold no line break or control character.
struct Form {
  std::string Name;
  std::string Email;
  std::string Subject;
  std::string Message;
};

// Sets mailbox's destination to destination, then returns ParseQueryGPG(values, skipped, publicKey).
Form ParseFormGPG(Mailbox& mailbox, const std::string& destination, const http::FormValues& values,
                  std::span<const std::string_view> skipped, const std::optional<std::string>& publicKey);
// Builds a record from every field but the skipped ones (names compared in lower case, as
// the fields' own): "message: " and the message, then "Additional:" and one "name: value"
// line for each further field; encrypts the body when publicKey is present.
Form ParseQueryGPG(const http::FormValues& values, std::span<const std::string_view> skipped,
                   const std::optional<std::string>& publicKey);

}  // namespace mbox
