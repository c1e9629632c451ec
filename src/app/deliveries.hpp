#pragma once
// The way this instance delivers messages, chosen once at start-up, and its count in the metrics.

#include <memory>

#include "delivery/delivery.hpp"
#include "site_metrics.hpp"

namespace app {

// way, with every attempt counted and timed in metrics by its via() and result.
std::unique_ptr<delivery::Delivery> metered(std::unique_ptr<delivery::Delivery> way, SiteMetrics& metrics);

// way, with each result told to health: a failure's cause until the next success. Put it
// where the visitor's answer is decided: around an outbox, whose relay's failed tries
// only queue a message, not around the relay.
std::unique_ptr<delivery::Delivery> watched(std::unique_ptr<delivery::Delivery> way, DeliveryHealth& health);

}  // namespace app
