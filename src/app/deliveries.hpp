#pragma once
// The way this instance delivers messages, chosen once at start-up, and its count in the metrics.

#include <memory>

#include "delivery/delivery.hpp"
#include "site_metrics.hpp"

namespace app {

// way, with every attempt counted and timed in metrics by its via() and result.
std::unique_ptr<delivery::Delivery> metered(std::unique_ptr<delivery::Delivery> way, SiteMetrics& metrics);

}  // namespace app
