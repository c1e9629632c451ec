#include "deliveries.hpp"

#include <chrono>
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
    return result;
  }
  std::string_view via() const override { return way_->via(); }
  bool stores() const override { return way_->stores(); }

 private:
  std::unique_ptr<delivery::Delivery> way_;
  Via via_;
  SiteMetrics& metrics_;
};

}  // namespace

std::unique_ptr<delivery::Delivery> metered(std::unique_ptr<delivery::Delivery> way, SiteMetrics& metrics) {
  return std::make_unique<MeteredDelivery>(std::move(way), metrics);
}

}  // namespace app
