/*
 * Charges a client's CAPTCHA and submission counts in one shared store, undoing the CAPTCHA charge
 * when the submission limit refuses or the solution proves right. A limit without a rate never
 * touches the store.
 */
#include "client_limits.hpp"

#include <vector>

namespace app {

namespace {

// One store holds both counts: each under its own name for the client.
std::string submitKey(std::string_view client) { return "submit " + std::string(client); }
std::string captchaKey(std::string_view client) { return "captcha " + std::string(client); }

}  // namespace

ClientLimits::ClientLimits(std::optional<ratelimit::Rate> submit, std::optional<ratelimit::Rate> captcha,
                           std::unique_ptr<ratelimit::CounterStore> store)
    : submit_(submit), captcha_(captcha), store_(std::move(store)) {}

std::optional<std::string> ClientLimits::enter(std::string_view client) {
  if (captcha_ && !store_->take(captchaKey(client), *captcha_))
    return "TARVO_CAPTCHA_LIMIT " + ratelimit::formatRate(*captcha_);
  if (submit_ && !store_->take(submitKey(client), *submit_)) {
    // The CAPTCHA count was already taken above, so a refused submission must return it, or it
    // would count as a failed solution.
    if (captcha_) store_->giveBack(captchaKey(client), *captcha_);
    return "TARVO_SUBMIT_LIMIT " + ratelimit::formatRate(*submit_);
  }
  return std::nullopt;
}

void ClientLimits::solved(std::string_view client) {
  if (captcha_) store_->giveBack(captchaKey(client), *captcha_);
}

std::string clientOf(const http::Request& request, const ratelimit::TrustedProxies& trusted) {
  std::vector<std::string_view> forwardedFor;
  // Without trusted proxies the header is not read, and the key is derived from the remote address
  // and an empty list.
  if (!trusted.empty()) forwardedFor = request.headers.values("X-Forwarded-For");
  return ratelimit::clientKey(request.remoteAddr, forwardedFor, trusted);
}

}  // namespace app
