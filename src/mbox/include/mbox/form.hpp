#pragma once
// The message record and its making from submitted form values.

#include <span>
#include <string>
#include <string_view>

#include "http/form_values.hpp"

namespace mbox {

struct Form {
  std::string Name;
  std::string Email;
  std::string Subject;
  std::string Message;
};

// Builds a sanitised record from every field but the skipped ones (names compared in lower
// case, as the fields' own). Only parses: encryption and delivery are the caller's next steps.
Form ParseFormGPG(const http::FormValues& values, std::span<const std::string_view> skipped);

}  // namespace mbox
