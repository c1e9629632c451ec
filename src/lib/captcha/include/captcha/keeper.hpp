#pragma once
// Where a site keeps its CAPTCHAs: this process's Store, or a store that several
// processes share. A shared one may fail (its server is away); the failure is an error
// value, never a wrong answer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "captcha/store.hpp"

namespace captcha {

class Keeper {
 public:
  virtual ~Keeper() = default;

  // A new CAPTCHA of digitCount digits (at most Store::kMaxDigits); its identifier.
  virtual base::Result<std::string> create(std::size_t digitCount) = 0;
  // New digits of the same count for a kept CAPTCHA; an unknown identifier is left alone.
  virtual base::Result<void> reload(std::string_view id) = 0;
  // Consumes the CAPTCHA, right answer or wrong, when the solution counts as an attempt
  // (see solutionDigits); whether it was right.
  virtual base::Result<bool> verify(std::string_view id, std::string_view solution) = 0;
  // Consumes the CAPTCHA without an attempt; an unknown identifier is left alone.
  virtual base::Result<void> discard(std::string_view id) = 0;
  // The digits, without consuming them; nothing for an unknown identifier.
  virtual base::Result<std::optional<Digits>> digits(std::string_view id) = 0;
};

// The Keeper over a Store of this process; it never fails.
class MemoryKeeper final : public Keeper {
 public:
  explicit MemoryKeeper(Store& store) : store_(store) {}
  base::Result<std::string> create(std::size_t digitCount) override { return store_.create(digitCount); }
  base::Result<void> reload(std::string_view id) override {
    store_.reload(id);
    return {};
  }
  base::Result<bool> verify(std::string_view id, std::string_view solution) override {
    return store_.verify(id, solution);
  }
  base::Result<void> discard(std::string_view id) override {
    store_.discard(id);
    return {};
  }
  base::Result<std::optional<Digits>> digits(std::string_view id) override { return store_.digits(id); }

 private:
  Store& store_;
};

// For keepers of other kinds, the rules the Store follows.
// A fresh identifier: 20 letters and digits from the secure random source.
std::string newId();
// Whether text could be an identifier newId made.
bool plausibleId(std::string_view text);
// count fresh digits (at most Store::kMaxDigits), each '0'..'9'.
std::string newDigits(std::size_t count);
// A typed solution's digits in order, when it counts as an attempt: at least one digit,
// and nothing but digits, spaces and commas.
std::optional<std::string> solutionDigits(std::string_view solution);

}  // namespace captcha
