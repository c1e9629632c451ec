#pragma once
// CAPTCHAs kept in Redis, so that any instance of a site can show, reload and check
// one that another instance made. Each lives ten minutes by its key's expiry; checking
// one consumes it on the server itself, so a right answer works once across every
// instance and a wrong one consumes it for all of them.

#include <chrono>
#include <string>

#include "captcha/keeper.hpp"
#include "redis/client.hpp"

namespace app {

class RedisKeeper final : public captcha::Keeper {
 public:
  // Keys are prefix + "captcha:" + identifier; each call waits at most timeout.
  RedisKeeper(redis::Client& client, std::string prefix, std::chrono::milliseconds timeout);

  base::Result<std::string> create(std::size_t digitCount) override;

  // A CAPTCHA not stored yet, for sending its command together with others: send
  // store, then call stored once it succeeded.
  struct Draft {
    std::string id;
    std::string digits;
    redis::Command store;
  };
  Draft draft(std::size_t digitCount) const;
  void stored(const Draft& draft) const { observe(draft.id, draft.digits); }
  base::Result<void> reload(std::string_view id) override;
  base::Result<bool> verify(std::string_view id, std::string_view solution) override;
  base::Result<void> discard(std::string_view id) override;
  base::Result<std::optional<captcha::Digits>> digits(std::string_view id) override;

  // Called after every create and reload with the identifier and the new digits.
  // Set it before the keeper is shared between threads.
  void setObserver(captcha::Observer observer) { observer_ = std::move(observer); }

 private:
  std::string key(std::string_view id) const;
  void observe(std::string_view id, const std::string& digits) const;

  redis::Client& client_;
  std::string prefix_;
  std::chrono::milliseconds timeout_;
  captcha::Observer observer_;
};

}  // namespace app
