#pragma once
// The message record and its making from submitted form values.

#include <span>
#include <string>
#include <string_view>

#include "http/form_values.hpp"

namespace mbox {

// The visitor's text as written: Email the sender's address alone, Name the display name
// (from the name field, else from an email field written "Name <address>"); Name and
// Subject hold no line break or control character.
struct Form {
  std::string Name;
  std::string Email;
  std::string Subject;
  std::string Message;
};

// Builds a record from every field but the skipped ones (names compared in lower case, as
// the fields' own): "message: " and the message, then "Additional:" and one "name: value"
// line for each further field. Only parses: encryption and delivery are the caller's next steps.
Form ParseFormGPG(const http::FormValues& values, std::span<const std::string_view> skipped);

}  // namespace mbox
