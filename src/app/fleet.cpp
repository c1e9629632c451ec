#include "fleet.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/logger.hpp"
#include "context.hpp"
#include "csrf_key.hpp"
#include "url_key.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPrefix = "tarvo:";
constexpr auto kLease = 3s;  // a rotating instance that dies is replaced this long after
constexpr auto kLookEvery = 250ms;

std::string name(std::string_view key) { return std::string(kPrefix) + std::string(key); }

// KEYS: the URL key, the lease, the CSRF key, the last key made and the key before the
// current one. ARGV: this instance, the lease's life, a new key, the key's life (ms), and
// the CSRF key this instance took from Redis (or "").
// The lease holder makes the next key once the last one has expired; the expired one stays
// good as the key before for one more life. A Redis that restarted without its data gets the
// CSRF key back from the first instance to look.
constexpr std::string_view kRotate = R"(
if ARGV[5] ~= '' then redis.call('SET', KEYS[3], ARGV[5], 'NX') end
local function state()
  return {redis.call('GET', KEYS[1]), redis.call('PTTL', KEYS[1]), redis.call('GET', KEYS[5])}
end
if not redis.call('SET', KEYS[2], ARGV[1], 'NX', 'PX', ARGV[2]) then
  if redis.call('GET', KEYS[2]) ~= ARGV[1] then return state() end
  redis.call('PEXPIRE', KEYS[2], ARGV[2])
end
if redis.call('EXISTS', KEYS[1]) == 0 then
  local last = redis.call('GET', KEYS[4])
  if last then redis.call('SET', KEYS[5], last, 'PX', ARGV[4]) else redis.call('DEL', KEYS[5]) end
  redis.call('SET', KEYS[1], ARGV[3], 'PX', ARGV[4])
  redis.call('SET', KEYS[4], ARGV[3], 'PX', 2 * tonumber(ARGV[4]))
end
return state()
)";

// Policies under which Redis may evict keys that have no expiry: the CSRF key, the hit
// counter, and under a flood of page views the limits' counts.
bool evictsKeysWithoutExpiry(std::string_view policy) { return policy.starts_with("allkeys-"); }

}  // namespace

redis::ClientOptions Fleet::clientOptions() {
  redis::ClientOptions options;
  options.onState = [this, seen = false](bool up, const std::string& reason) mutable {
    if (up && !seen) {
      if (!context_.settings.quiet) base::logLine(where_ + ": connected");
      checkEvictionPolicy();
    } else if (up) {
      outages_.up();
    } else {
      context_.siteMetrics.redisErrors.inc();
      outages_.down(reason);
    }
    seen = seen || up;
  };
  return options;
}

// Asked on the client's thread, so never waited for: the answer comes back there.
void Fleet::checkEvictionPolicy() {
  client_.send({"CONFIG", "GET", "maxmemory-policy"}, [where = where_](base::Result<redis::Reply> reply) {
    if (!reply || reply->elements.size() != 2) return;  // CONFIG may be renamed away: nothing to tell
    const std::string& policy = reply->elements[1].text;
    if (evictsKeysWithoutExpiry(policy))
      base::logLine("Warning: " + where + " has maxmemory-policy " + policy +
                    ", which may evict the CSRF key and the limits' counts: run it with noeviction or a "
                    "volatile-* policy");
  });
}

namespace {

// Counts a failed call among the Redis errors.
template <class T>
base::Result<T> counted(SiteMetrics& metrics, base::Result<T> result) {
  if (!result) metrics.redisErrors.inc();
  return result;
}

std::int64_t milliseconds(base::Duration d) {
  return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

Fleet::Fleet(const redis::Address& address, Context& context)
    : context_(context),
      where_("Redis at " + redis::describe(address)),
      outages_(where_, [](const std::string& line) { base::logLine(line); }),
      client_(address, clientOptions()),
      captchas_(client_, std::string(kPrefix), callTimeout),
      self_(captcha::newId()) {}

base::Result<Fleet::Visit> Fleet::countVisitWithCaptcha(std::size_t digitCount) {
  auto captcha = captchas_.draft(digitCount);
  auto replies = counted(context_.siteMetrics, client_.callAll({{"INCR", name("hits")}, captcha.store}, callTimeout));
  if (!replies) return std::unexpected(replies.error());
  captchas_.stored(captcha);
  return Visit{(*replies)[0].integer, std::move(captcha.id)};
}

base::Result<std::string> Fleet::csrfKey() {
  for (;;) {
    if (!client_.awaitUp(1s)) continue;
    auto fresh = newCsrfKey();
    if (!fresh) return std::unexpected(fresh.error());
    auto replies = client_.callAll({{"SET", name("csrf-key"), *fresh, "NX"}, {"GET", name("csrf-key")}}, callTimeout);
    // Lost on the way: ask again once Redis is back. Refused by a Redis that answers: give up.
    if (!replies && !client_.up()) continue;
    if (!replies) return std::unexpected(replies.error());
    const std::string& key = (*replies)[1].text;
    if (!isCsrfKey(key))
      return base::fail("CSRF key in Redis (" + name("csrf-key") +
                        ") must hold 88 characters of standard base64 ending in \"==\"");
    sharedCsrfKey_ = key;
    return key;
  }
}

base::Result<Fleet::KeyState> Fleet::keyStep(base::Duration refresh) {
  auto reply =
      counted(context_.siteMetrics,
              client_.call({"EVAL", std::string(kRotate), "5", name("url-key"), name("url-key-lease"), name("csrf-key"),
                            name("url-key-last"), name("url-key-before"), self_, std::to_string(milliseconds(kLease)),
                            generateURLKey(context_.random, 40), std::to_string(milliseconds(refresh)), sharedCsrfKey_},
                           callTimeout));
  if (!reply) return std::unexpected(reply.error());
  if (reply->elements.size() != 3) return base::fail("redis: unexpected reply to the key rotation");
  return KeyState{reply->elements[0].text,
                  std::chrono::milliseconds(std::max<long long>(0, reply->elements[1].integer)),
                  reply->elements[2].text};
}

void Fleet::adopt(const KeyState& state) {
  URLKeys& keys = context_.urlKeys;
  if (state.key.empty()) return;
  const bool changed = state.key != keys.current();
  if (!changed && (state.previous.empty() || state.previous == keys.previous())) return;
  // The site's key before, else (Redis lost it) the one this instance had.
  keys.install(state.key, state.previous.empty() ? std::nullopt : std::optional(state.previous));
  if (changed && context_.settings.debug && !context_.settings.quiet) base::logLine("Info: URL Key is " + state.key);
}

void Fleet::followKey(base::Duration refresh) {
  if (client_.awaitUp(2s))
    if (auto state = keyStep(refresh); state && !state->key.empty()) return adopt(*state);
  rotateURLKey(context_);
}

void Fleet::runKeyRotation(std::stop_token stop, base::Duration refresh) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  std::chrono::milliseconds pause = kLookEvery;
  while (!wake.wait_for(lock, stop, pause, [] { return false; })) {
    if (stop.stop_requested()) return;
    pause = kLookEvery;
    auto state = keyStep(refresh);
    if (!state) continue;
    adopt(*state);
    // Look again as the key expires, so that the next one follows it closely.
    if (state->left > 0ms) pause = std::min(pause, state->left + 1ms);
  }
}

}  // namespace app
