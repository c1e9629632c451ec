#pragma once
// The per-client limits on submissions and page views, counted in a counter store.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/request.hpp"
#include "ratelimit/client.hpp"
#include "ratelimit/counter_store.hpp"
#include "ratelimit/rate.hpp"

namespace app {

// The limits in force; an empty rate is a limit that is off.
struct LimitRates {
  std::optional<ratelimit::Rate> submit;
  std::optional<ratelimit::Rate> captcha;
  std::optional<ratelimit::Rate> page;
};

// A refused event: the count that is full ("192.0.2.1", or an IPv6 client's /64 or /48) and
// the limit, as in "TARVO_CAPTCHA_LIMIT 20/10m" (for a /48, the limit it holds there).
struct Refusal {
  std::string who;
  std::string limit;
  // When the client may try again.
  std::chrono::seconds retryAfter{1};
};

// An answer of the limits: a refusal or nothing; an error when the counts cannot be reached,
// which the caller treats as a refusal of its own (the limits never fail open).
using Verdict = base::Result<std::optional<Refusal>>;

class ClientLimits {
 public:
  ClientLimits(LimitRates rates, std::unique_ptr<ratelimit::CounterStore> store);

  // Counts a submission of client that is about to have its CAPTCHA checked, and counts its
  // solution as failed until solved() says otherwise, so that concurrent guesses cannot pass
  // the limit. Over either limit nothing is counted.
  Verdict enter(const ratelimit::ClientKeys& client);
  // The submission of client that entered has solved its CAPTCHA: its failure is taken back.
  void solved(const ratelimit::ClientKeys& client);
  // Counts a page view or CAPTCHA picture or sound of client (one count for all three).
  Verdict view(const ratelimit::ClientKeys& client);

 private:
  Verdict take(std::string_view kind, const ratelimit::ClientKeys& client, const ratelimit::Rate& rate,
               std::string_view name);
  void giveBack(std::string_view kind, const ratelimit::ClientKeys& client, const ratelimit::Rate& rate);

  LimitRates rates_;
  std::unique_ptr<ratelimit::CounterStore> store_;
};

// The client the request counts for: see ratelimit::clientKeys.
ratelimit::ClientKeys clientOf(const http::Request& request, const ratelimit::TrustedProxies& trusted);

// The visitor as the log names it: the connection's address ("192.0.2.1:5000"), or behind a
// trusted proxy the client it reports.
std::string visitorOf(const http::Request& request, const ratelimit::TrustedProxies& trusted);

}  // namespace app
