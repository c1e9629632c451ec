/*
 * Checks how reported delivery results and the age of the oldest queued message combine into one
 * failure text. A reported failure stays until a success clears it, and it takes precedence over a
 * queue that is too old.
 */
#include "delivery_health.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using app::DeliveryHealth;

TEST(DeliveryHealth, AFailureHoldsUntilTheNextSuccess) {
  DeliveryHealth health;
  EXPECT_FALSE(health.failure());
  health.failed("mailbox: no space left on device");
  health.failed("mailbox: no space left on device");
  EXPECT_EQ(health.failure(), "mailbox: no space left on device");
  health.succeeded();
  EXPECT_FALSE(health.failure());
}

TEST(DeliveryHealth, AMessageWaitingInTheQueueTooLongIsAFailure) {
  const auto now = DeliveryHealth::Clock::now();
  std::optional<DeliveryHealth::Clock::time_point> oldest;
  DeliveryHealth health;
  // The callback captures by reference, so later assignments to oldest are seen; while it is unset
  // there is no failure.
  health.watchQueue([&] { return oldest; });
  EXPECT_FALSE(health.failure(now));
  // Exactly ten minutes is still accepted; one second more fails and reads 10m1s.
  oldest = now - 10min;
  EXPECT_FALSE(health.failure(now));
  oldest = now - 10min - 1s;
  EXPECT_EQ(health.failure(now), "outbox: a message has waited 10m1s");
  // A failed delivery says more than the queue's age.
  health.failed("smtp: 451 try again later");
  EXPECT_EQ(health.failure(now), "smtp: 451 try again later");
}

}  // namespace
