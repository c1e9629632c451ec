#pragma once
// The in-memory store of digit CAPTCHAs.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace captcha {

using Digits = std::vector<unsigned char>;  // each 0..9
using Clock = std::function<std::chrono::steady_clock::time_point()>;
using Observer = std::function<void(std::string_view id, const Digits& digits)>;

// Identifiers are 20 letters and digits; entries older than ten minutes are swept in the
// background once more than 100 CAPTCHAs were stored since the last sweep, and once a minute
// while any are stored. Past its capacity the store drops the oldest first. Thread-safe.
class Store {
 public:
  static constexpr std::size_t kMaxDigits = 15;  // longer requests are cut to this

  explicit Store(Clock clock = {});  // default: steady_clock::now
  ~Store();                          // waits for a running sweep, drops pending ones
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::string create(std::size_t digitCount);
  // New digits of the same count for a stored CAPTCHA; an unknown identifier is left alone.
  void reload(std::string_view id);
  // Consumes the CAPTCHA when the solution holds at least one digit and only digits, spaces and commas.
  bool verify(std::string_view id, std::string_view solution);
  // Consumes the CAPTCHA unsolved (a submission refused before its solution was looked at).
  void discard(std::string_view id);
  // The digits, without consuming them.
  std::optional<Digits> digits(std::string_view id) const;

  // Called after every create and reload with the identifier and the new digits.
  // Set it before the store is shared between threads.
  void setObserver(Observer observer);
  // The most CAPTCHAs kept at once (at least 1; unlimited by default). Set it before the
  // store is shared between threads.
  void setCapacity(std::size_t capacity);
  // The CAPTCHAs kept now.
  std::size_t size() const;

  // Blocks until every sweep started so far has finished.
  void awaitSweeps() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace captcha
