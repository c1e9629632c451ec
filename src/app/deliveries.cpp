#include "deliveries.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace app {

namespace {

Via viaOf(std::string_view name) {
  if (name == "sendgrid") return Via::sendgrid;
  if (name == "smtp") return Via::smtp;
  return Via::mbox;
}

class MeteredDelivery final : public delivery::Delivery {
 public:
  MeteredDelivery(std::unique_ptr<delivery::Delivery> way, SiteMetrics& metrics)
      : way_(std::move(way)), via_(viaOf(way_->via())), metrics_(metrics) {}

  delivery::Result deliver(const delivery::Message& message) override {
    const auto started = std::chrono::steady_clock::now();
    delivery::Result result = way_->deliver(message);
    metrics_.delivery(via_, result.delivered(), std::chrono::steady_clock::now() - started);
    recordHealth(result);
    return result;
  }
  std::string_view via() const override { return way_->via(); }
  bool stores() const override { return way_->stores(); }

 private:
  // For /healthz, the reason at the end of a failure's text: "write tarvo.mbox: no space left
  // on device" gives "mailbox: no space left on device".
  void recordHealth(const delivery::Result& result) {
    if (result.delivered()) return metrics_.deliveryHealth.succeeded();
    std::string_view reason = result.reason;
    reason = reason.substr(0, reason.find('\n'));
    if (const auto colon = reason.rfind(": "); colon != std::string_view::npos) reason.remove_prefix(colon + 2);
    const std::string_view where = via_ == Via::mbox ? "mailbox" : way_->via();
    metrics_.deliveryHealth.failed(std::string(where) + ": " + std::string(reason.empty() ? "not delivered" : reason));
  }

  std::unique_ptr<delivery::Delivery> way_;
  Via via_;
  SiteMetrics& metrics_;
};

}  // namespace

std::unique_ptr<delivery::Delivery> metered(std::unique_ptr<delivery::Delivery> way, SiteMetrics& metrics) {
  return std::make_unique<MeteredDelivery>(std::move(way), metrics);
}

}  // namespace app
