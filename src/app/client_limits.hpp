#pragma once
// The per-client limits on submissions, counted in a counter store.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "ratelimit/client.hpp"
#include "ratelimit/counter_store.hpp"
#include "ratelimit/rate.hpp"

namespace app {

class ClientLimits {
 public:
  // An empty rate is a limit that is off.
  ClientLimits(std::optional<ratelimit::Rate> submit, std::optional<ratelimit::Rate> captcha,
               std::unique_ptr<ratelimit::CounterStore> store);

  // Counts a submission of client that is about to have its CAPTCHA checked, and counts its
  // solution as failed until solved() says otherwise, so that concurrent guesses cannot pass
  // the limit. Over either limit nothing is counted and the result names the limit, as in
  // "TARVO_CAPTCHA_LIMIT 20/10m".
  std::optional<std::string> enter(std::string_view client);
  // The submission of client that entered has solved its CAPTCHA: its failure is taken back.
  void solved(std::string_view client);

 private:
  std::optional<ratelimit::Rate> submit_;
  std::optional<ratelimit::Rate> captcha_;
  std::unique_ptr<ratelimit::CounterStore> store_;
};

// The client the request counts for: see ratelimit::clientKey.
std::string clientOf(const http::Request& request, const ratelimit::TrustedProxies& trusted);

}  // namespace app
