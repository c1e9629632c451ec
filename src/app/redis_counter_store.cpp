#include "redis_counter_store.hpp"

#include <algorithm>

#include "base/logger.hpp"

namespace app {
namespace {

// The same token bucket as the in-memory store: the key holds the instant (milliseconds of
// the Redis server's clock) at which the bucket is full again, and expires then. A take
// moves it on by one interval (window / count) unless that would pass now + window.
constexpr std::string_view kTake = R"(
local t = redis.call('TIME')
local now = t[1] * 1000 + math.floor(t[2] / 1000)
local interval, window = tonumber(ARGV[1]), tonumber(ARGV[2])
local full = math.max(tonumber(redis.call('GET', KEYS[1]) or now), now)
if full + interval > now + window then return 0 end
redis.call('SET', KEYS[1], full + interval, 'PX', full + interval - now)
return 1
)";

constexpr std::string_view kGiveBack = R"(
local t = redis.call('TIME')
local now = t[1] * 1000 + math.floor(t[2] / 1000)
local full = tonumber(redis.call('GET', KEYS[1]))
if not full then return 0 end
full = full - tonumber(ARGV[1])
if full <= now then redis.call('DEL', KEYS[1]) else redis.call('SET', KEYS[1], full, 'PX', full - now) end
return 1
)";

std::chrono::milliseconds::rep windowMs(const ratelimit::Rate& rate) {
  return std::max<std::chrono::milliseconds::rep>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(rate.window).count());
}

std::chrono::milliseconds::rep intervalMs(const ratelimit::Rate& rate) {
  return std::max<std::chrono::milliseconds::rep>(1, windowMs(rate) / static_cast<long long>(rate.count));
}

}  // namespace

RedisCounterStore::RedisCounterStore(redis::Client& client, std::string prefix, std::chrono::milliseconds timeout)
    : client_(client), prefix_(std::move(prefix)), timeout_(timeout) {}

base::Result<bool> RedisCounterStore::take(std::string_view key, const ratelimit::Rate& rate) {
  auto taken = client_.call({"EVAL", std::string(kTake), "1", prefix_ + std::string(key),
                             std::to_string(intervalMs(rate)), std::to_string(windowMs(rate))},
                            timeout_);
  if (!taken) return std::unexpected(taken.error());
  if (taken->kind != redis::Reply::Kind::Integer) return base::fail("redis: the limit's answer is not a number");
  return taken->integer == 1;
}

void RedisCounterStore::giveBack(std::string_view key, const ratelimit::Rate& rate) {
  auto given = client_.call(
      {"EVAL", std::string(kGiveBack), "1", prefix_ + std::string(key), std::to_string(intervalMs(rate))}, timeout_);
  // The client is then counted once too often, until the count's window has passed.
  if (!given) base::logLine("redis: a limit's count was not given back: " + given.error().message);
}

}  // namespace app
