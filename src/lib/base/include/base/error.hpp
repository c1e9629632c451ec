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

// The system's text for errno value err, first letter in lower case: "no such file or directory".
std::string errorText(int err);

// A failed operation on a path, worded as the reference platform words it:
// "open /etc/x: no such file or directory".
Error pathError(std::string_view op, std::string_view path, int err);

}  // namespace base
