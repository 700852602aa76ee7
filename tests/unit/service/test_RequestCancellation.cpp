// The cancel flag that service requests wait on between retries.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "service/RequestCancellation.hpp"

using namespace Halvoric::Qrv;
using namespace std::chrono_literals;

TEST(RequestCancellation, WaitRunsToItsEndWithoutCancel) {
  RequestCancellation cancellation;
  EXPECT_FALSE(cancellation.isCancelled());
  EXPECT_TRUE(cancellation.waitFor(1ms));
  EXPECT_TRUE(cancellation.waitFor(0ms));
  EXPECT_TRUE(cancellation.waitFor(-5ms));
}

TEST(RequestCancellation, CancelIsStickyAndEndsWaitsAtOnce) {
  RequestCancellation cancellation;
  cancellation.cancel();
  cancellation.cancel();  // a second cancel is harmless
  EXPECT_TRUE(cancellation.isCancelled());
  // An hour-long wait after the cancel returns at once (the test would hang otherwise).
  EXPECT_FALSE(cancellation.waitFor(std::chrono::hours(1)));
  EXPECT_FALSE(cancellation.waitFor(0ms));
}

TEST(RequestCancellation, CancelFromAnotherThreadWakesEveryWaiter) {
  RequestCancellation cancellation;
  bool results[3] = {true, true, true};
  std::thread waiters[3];
  for (int i = 0; i < 3; ++i) {
    waiters[i] = std::thread([&, i] { results[i] = cancellation.waitFor(std::chrono::hours(1)); });
  }
  cancellation.cancel();
  for (auto& t : waiters) {
    t.join();
  }
  for (bool r : results) {
    EXPECT_FALSE(r);
  }
}

TEST(RequestCancellation, CallbacksRunOnceOnCancelAndNeverAfterRemoval) {
  RequestCancellation cancellation;
  int kept = 0;
  int removed = 0;
  (void)cancellation.onCancel([&kept] { ++kept; });
  const auto id = cancellation.onCancel([&removed] { ++removed; });
  cancellation.removeCallback(id);
  EXPECT_EQ(kept, 0);
  cancellation.cancel();
  cancellation.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(removed, 0);
  // Registered after the cancel: runs at once, on the registering thread.
  int late = 0;
  cancellation.removeCallback(cancellation.onCancel([&late] { ++late; }));
  EXPECT_EQ(late, 1);
}
