#pragma once
// The message record and its making from submitted form values.

#include <optional>
#include <string>

#include "http/form_values.hpp"

namespace mbox {

struct Form {
  std::string Name;
  std::string Email;
  std::string Subject;
  std::string Message;
};

// Sets Destination to destination, then returns ParseQueryGPG(values, publicKey).
Form ParseFormGPG(const std::string& destination, const http::FormValues& values,
                  const std::optional<std::string>& publicKey);
// Builds a sanitised record; encrypts the body when publicKey is present.
Form ParseQueryGPG(const http::FormValues& values, const std::optional<std::string>& publicKey);

}  // namespace mbox
