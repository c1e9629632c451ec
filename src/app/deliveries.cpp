/*
 * Wraps a delivery in another that observes each result and returns it unchanged. One wrapper
 * times and counts the attempts for the metrics, the other turns a failure into a short cause for
 * the health check. via() and stores() pass through, so the wrappers can be nested. Each owns its
 * inner way but only refers to the metrics or health, which must outlive it.
 */
#include "deliveries.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace app {

namespace {

// Any other name counts as mbox, so a new kind of delivery needs its own case here.
Via viaOf(std::string_view name) {
  if (name == "sendgrid") return Via::sendgrid;
  if (name == "smtp") return Via::smtp;
  return Via::mbox;
}

class MeteredDelivery final : public delivery::Delivery {
 public:
  // way must not be null: via_ is worked out from way_, which is declared first and so already
  // set.
  MeteredDelivery(std::unique_ptr<delivery::Delivery> way, SiteMetrics& metrics)
      : way_(std::move(way)), via_(viaOf(way_->via())), metrics_(metrics) {}

  delivery::Result deliver(const delivery::Message& message) override {
    const auto started = std::chrono::steady_clock::now();
    delivery::Result result = way_->deliver(message);
    metrics_.delivery(via_, result.delivered(), std::chrono::steady_clock::now() - started);
    return result;
  }
  std::string_view via() const override { return way_->via(); }
  bool stores() const override { return way_->stores(); }

 private:
  std::unique_ptr<delivery::Delivery> way_;
  Via via_;
  SiteMetrics& metrics_;
};

class WatchedDelivery final : public delivery::Delivery {
 public:
  WatchedDelivery(std::unique_ptr<delivery::Delivery> way, DeliveryHealth& health)
      : way_(std::move(way)), health_(health) {}

  delivery::Result deliver(const delivery::Message& message) override {
    delivery::Result result = way_->deliver(message);
    record(result);
    return result;
  }
  std::string_view via() const override { return way_->via(); }
  bool stores() const override { return way_->stores(); }

 private:
  // The reason at the end of a failure's text: "write tarvo.mbox: no space left on device"
  // gives "mailbox: no space left on device".
  void record(const delivery::Result& result) {
    if (result.delivered()) return health_.succeeded();
    std::string_view reason = result.reason;
    reason = reason.substr(0, reason.find('\n'));
    // The last ": " of the first line decides: "smtp: relay: refused" gives "refused". A text that
    // is empty or ends in ": " leaves nothing, hence the "not delivered" below.
    if (const auto colon = reason.rfind(": "); colon != std::string_view::npos) reason.remove_prefix(colon + 2);
    health_.failed(std::string(where()) + ": " + std::string(reason.empty() ? "not delivered" : reason));
  }
  std::string_view where() const {
    // A way that stores without being "mbox" is reported as the outbox, whatever its via() says.
    if (!way_->stores()) return way_->via();
    return way_->via() == "mbox" ? "mailbox" : "outbox";
  }

  std::unique_ptr<delivery::Delivery> way_;
  DeliveryHealth& health_;
};

}  // namespace

std::unique_ptr<delivery::Delivery> metered(std::unique_ptr<delivery::Delivery> way, SiteMetrics& metrics) {
  return std::make_unique<MeteredDelivery>(std::move(way), metrics);
}

std::unique_ptr<delivery::Delivery> watched(std::unique_ptr<delivery::Delivery> way, DeliveryHealth& health) {
  return std::make_unique<WatchedDelivery>(std::move(way), health);
}

}  // namespace app
