#pragma once
// The in-memory store of digit CAPTCHAs.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace captcha {

using Digits = std::vector<unsigned char>;  // each 0..9
using Clock = std::function<std::chrono::steady_clock::time_point()>;

class Store {
 public:
  explicit Store(Clock clock = {});
  ~Store();

  std::string create(std::size_t digitCount);
  void reload(std::string_view id);
  // Consumes the CAPTCHA when the solution holds at least one digit and only digits, spaces and commas.
  bool verify(std::string_view id, std::string_view solution);
  std::optional<Digits> digits(std::string_view id) const;

  // Called after every create and reload with the identifier and the new digits.
  void setObserver(std::function<void(std::string_view id, const Digits&)> observer);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace captcha
