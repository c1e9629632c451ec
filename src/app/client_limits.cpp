#include "client_limits.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace app {

namespace {

// One store holds every count: each under its kind's name for the client.
std::string keyOf(std::string_view kind, std::string_view who) { return std::string(kind) + " " + std::string(who); }

// A /48 holds kWideFactor times the limit of a /64, in the same window.
ratelimit::Rate widened(const ratelimit::Rate& rate) {
  constexpr auto most = std::numeric_limits<std::uint32_t>::max();
  return {.count = rate.count > most / ratelimit::kWideFactor ? most : rate.count * ratelimit::kWideFactor,
          .window = rate.window};
}

// One event drains from a full count every window / count: the wait before the next try.
std::chrono::seconds retryAfter(const ratelimit::Rate& rate) {
  const auto step = rate.window / rate.count;
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(step));
}

Refusal refusal(std::string_view who, std::string_view name, const ratelimit::Rate& rate) {
  return {std::string(who), std::string(name) + " " + ratelimit::formatRate(rate), retryAfter(rate)};
}

}  // namespace

ClientLimits::ClientLimits(LimitRates rates, std::unique_ptr<ratelimit::CounterStore> store)
    : rates_(rates), store_(std::move(store)) {}

// The client's own count, then its /48's; a refusal or a failure of the second takes the first back.
Verdict ClientLimits::take(std::string_view kind, const ratelimit::ClientKeys& client, const ratelimit::Rate& rate,
                           std::string_view name) {
  auto own = store_->take(keyOf(kind, client.own), rate);
  if (!own) return std::unexpected(own.error());
  if (!*own) return refusal(client.own, name, rate);
  if (client.wide.empty()) return std::nullopt;
  const ratelimit::Rate wide = widened(rate);
  auto shared = store_->take(keyOf(kind, client.wide), wide);
  if (shared && *shared) return std::nullopt;
  (void)store_->giveBack(keyOf(kind, client.own), rate);
  if (!shared) return std::unexpected(shared.error());
  return refusal(client.wide, name, wide);
}

void ClientLimits::giveBack(std::string_view kind, const ratelimit::ClientKeys& client, const ratelimit::Rate& rate) {
  store_->giveBack(keyOf(kind, client.own), rate);
  if (!client.wide.empty()) store_->giveBack(keyOf(kind, client.wide), widened(rate));
}

Verdict ClientLimits::enter(const ratelimit::ClientKeys& client) {
  if (rates_.captcha) {
    auto captcha = take("captcha", client, *rates_.captcha, "TARVO_CAPTCHA_LIMIT");
    if (!captcha || *captcha) return captcha;
  }
  if (rates_.submit) {
    auto submit = take("submit", client, *rates_.submit, "TARVO_SUBMIT_LIMIT");
    if (!submit || *submit) {
      if (rates_.captcha) giveBack("captcha", client, *rates_.captcha);
      return submit;
    }
  }
  return std::nullopt;
}

void ClientLimits::solved(const ratelimit::ClientKeys& client) {
  if (rates_.captcha) giveBack("captcha", client, *rates_.captcha);
}

Verdict ClientLimits::view(const ratelimit::ClientKeys& client) {
  if (!rates_.page) return std::nullopt;
  return take("page", client, *rates_.page, "TARVO_PAGE_LIMIT");
}

ratelimit::ClientKeys clientOf(const http::Request& request, const ratelimit::TrustedProxies& trusted) {
  std::vector<std::string_view> forwardedFor;
  if (!trusted.empty()) forwardedFor = request.headers.values("X-Forwarded-For");
  return ratelimit::clientKeys(request.remoteAddr, forwardedFor, trusted);
}

std::string visitorOf(const http::Request& request, const ratelimit::TrustedProxies& trusted) {
  if (trusted.empty()) return request.remoteAddr;
  ratelimit::ClientKeys client = clientOf(request, trusted);
  // The peer itself (untrusted, or every hop trusted back to it) keeps its port.
  if (client.address == ratelimit::clientKeys(request.remoteAddr, {}, {}).address) return request.remoteAddr;
  return std::move(client.address);
}

}  // namespace app
