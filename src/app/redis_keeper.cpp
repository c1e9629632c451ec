/*
 * Stores each CAPTCHA as one Redis key holding its digits as text, and carries out the keeper's
 * operations as single commands or a short script. create is draft, send and stored in a row; a
 * caller that batches commands does these steps itself. The observer hears of new digits only
 * after Redis has accepted them. Identifiers that are not plausible are turned away before Redis
 * is asked.
 */
#include "redis_keeper.hpp"

namespace app {
namespace {

constexpr std::chrono::seconds kLifetime = std::chrono::minutes(10);

// New digits of the stored count, keeping the key's expiry: a reload never lengthens a
// CAPTCHA's life. ARGV[1] holds as many fresh digits as any CAPTCHA has.
constexpr std::string_view kReload = R"(
local stored = redis.call('GET', KEYS[1])
if not stored then return false end
local digits = string.sub(ARGV[1], 1, #stored)
redis.call('SET', KEYS[1], digits, 'KEEPTTL')
return digits
)";

captcha::Digits toDigits(const std::string& text) {
  captcha::Digits digits;
  for (char c : text) digits.push_back(static_cast<unsigned char>(c - '0'));
  return digits;
}

}  // namespace

RedisKeeper::RedisKeeper(redis::Client& client, std::string prefix, std::chrono::milliseconds timeout)
    : client_(client), prefix_(std::move(prefix)), timeout_(timeout) {}

std::string RedisKeeper::key(std::string_view id) const { return prefix_ + "captcha:" + std::string(id); }

void RedisKeeper::observe(std::string_view id, const std::string& digits) const {
  if (observer_) observer_(id, toDigits(digits));
}

RedisKeeper::Draft RedisKeeper::draft(std::size_t digitCount) const {
  Draft draft{captcha::newId(), captcha::newDigits(digitCount), {}};
  // EX takes seconds, so ten minutes is sent as 600. Nothing reaches Redis until the caller sends
  // this command.
  draft.store = {"SET", key(draft.id), draft.digits, "EX", std::to_string(kLifetime.count())};
  return draft;
}

base::Result<std::string> RedisKeeper::create(std::size_t digitCount) {
  Draft made = draft(digitCount);
  if (auto sent = client_.call(made.store, timeout_); !sent) return std::unexpected(sent.error());
  stored(made);
  return std::move(made.id);
}

base::Result<void> RedisKeeper::reload(std::string_view id) {
  if (!captcha::plausibleId(id)) return {};
  auto reloaded = client_.call(
      {"EVAL", std::string(kReload), "1", key(id), captcha::newDigits(captcha::Store::kMaxDigits)}, timeout_);
  if (!reloaded) return std::unexpected(reloaded.error());
  // A nil reply means the CAPTCHA is no longer stored: the reload still counts as a success, but
  // the observer is not called.
  if (!reloaded->nil()) observe(id, reloaded->text);
  return {};
}

base::Result<bool> RedisKeeper::verify(std::string_view id, std::string_view solution) {
  const auto answer = captcha::solutionDigits(solution);
  // An answer that solutionDigits rejects is wrong without a call to Redis, so the CAPTCHA stays
  // stored and can be tried again.
  if (!answer || !captcha::plausibleId(id)) return false;
  // Reading and deleting in one command lets just one of two simultaneous checks see the digits.
  auto stored = client_.call({"GETDEL", key(id)}, timeout_);
  if (!stored) return std::unexpected(stored.error());
  return !stored->nil() && stored->text == *answer;
}

base::Result<void> RedisKeeper::discard(std::string_view id) {
  if (!captcha::plausibleId(id)) return {};
  if (auto gone = client_.call({"DEL", key(id)}, timeout_); !gone) return std::unexpected(gone.error());
  return {};
}

base::Result<std::optional<captcha::Digits>> RedisKeeper::digits(std::string_view id) {
  if (!captcha::plausibleId(id)) return std::nullopt;
  // GET leaves the key in place, so looking at the digits does not use up the CAPTCHA.
  auto stored = client_.call({"GET", key(id)}, timeout_);
  if (!stored) return std::unexpected(stored.error());
  if (stored->nil()) return std::nullopt;
  return toDigits(stored->text);
}

}  // namespace app
