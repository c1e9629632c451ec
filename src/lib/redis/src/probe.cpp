/*
 * Opens a short-lived connection to a Redis server and reports the error with which it turns down
 * the configured login or database. The commands run in order, AUTH before SELECT before PING, and
 * the first error reply ends the run. An empty result means either that all were accepted or that
 * no verdict was possible: no connection, no reply, or a passing error.
 */
#include "redis/probe.hpp"

#include <hiredis/hiredis.h>

#include <memory>
#include <string_view>
#include <vector>

namespace redis {
namespace {

struct FreeContext {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct FreeReply {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Context = std::unique_ptr<redisContext, FreeContext>;
using ReplyPtr = std::unique_ptr<redisReply, FreeReply>;

// Errors that a server gives while it cannot serve yet, whatever the credentials.
bool passing(std::string_view error) {
  for (std::string_view code : {"LOADING", "BUSY", "MASTERDOWN", "TRYAGAIN"})
    if (error.starts_with(code)) return true;
  return false;
}

}  // namespace

std::optional<std::string> refusal(const Address& address, std::chrono::milliseconds timeout) {
  // 1500 ms becomes 1 s and 500000 µs.
  const timeval limit{static_cast<time_t>(timeout.count() / 1000),
                      static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  const Context c(address.local() ? redisConnectUnixWithTimeout(address.socketPath.c_str(), limit)
                                  : redisConnectWithTimeout(address.host.c_str(), address.port, limit));
  // The connect limit does not cover replies, so it is set again for commands; it bounds each
  // wait, not the whole probe.
  if (!c || c->err != 0 || redisSetTimeout(c.get(), limit) != REDIS_OK) return std::nullopt;
  std::vector<std::vector<std::string>> commands;
  if (!address.password.empty()) commands.push_back({"AUTH", address.password});
  if (address.db != 0) commands.push_back({"SELECT", std::to_string(address.db)});
  // Without a password, the first command tells whether one is needed (NOAUTH).
  commands.push_back({"PING"});
  for (const auto& command : commands) {
    std::vector<const char*> argv;
    // Explicit lengths keep a password with spaces or NUL bytes intact.
    std::vector<std::size_t> lengths;
    for (const std::string& arg : command) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    const ReplyPtr reply(static_cast<redisReply*>(
        redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())));
    if (!reply) return std::nullopt;  // gone or silent: an outage, not a refusal
    if (reply->type != REDIS_REPLY_ERROR) continue;
    const std::string_view error(reply->str, reply->len);
    if (passing(error)) return std::nullopt;
    // Only the command's name is prefixed, never its arguments, which may hold the password.
    return command.front() + ": " + std::string(error);
  }
  return std::nullopt;
}

}  // namespace redis
