#pragma once
// An error value: a message text that the caller logs or shows.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  const std::string& what() const noexcept { return message; }
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

// "<op> <path>: <system text>", as in "open tarvo.mbox: permission denied" (see system_error.hpp).
Error pathError(std::string_view op, std::string_view path, int err);

}  // namespace base
