#pragma once

// The retry policy of one REST request: how many attempts a request gets and how long the
// client waits after a failed one. Plain value with a timed sleep; one thread at a time per
// object, except expire(), which any thread may call to end a sleep early.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace rest {

class retry_policy {
 public:
  // Three attempts, 100 ms wait, back-off factor 2.
  retry_policy() = default;
  retry_policy(int max_attempts, std::chrono::milliseconds wait_time, int backoff_factor);
  retry_policy(const retry_policy& other);
  retry_policy& operator=(const retry_policy& other);

  // Success for the policy: a status below 400, or 401, or 404. A failure response (-1) never
  // succeeds.
  [[nodiscard]] static bool is_success(int status) noexcept;

  // Sets the remaining attempts back to the maximum and clears the expired flag.
  void reset() noexcept;

  // The sleep that follows a failure with the current counts: factor^(max - remaining - 1) x
  // wait time when max - remaining >= 1, otherwise zero. Pure.
  [[nodiscard]] std::chrono::milliseconds next_delay() const noexcept;

  // Records the outcome of one attempt. On success the remaining attempts become 0. Otherwise
  // sleeps next_delay() (cut short by expire()) and decrements the remaining attempts.
  void on_attempt(int status);

  // Test seam: when set, on_attempt() calls `sleeper` with each failure's delay (zero included)
  // instead of sleeping. Copies of the policy keep it.
  void set_sleeper(std::function<void(std::chrono::milliseconds)> sleeper) {
    _sleeper = std::move(sleeper);
  }

  // Ends the current and every later sleep at once; the remaining attempts become 0.
  void expire() noexcept;

  [[nodiscard]] int remaining() const noexcept { return _remaining; }
  [[nodiscard]] int max_attempts() const noexcept { return _max; }
  [[nodiscard]] std::chrono::milliseconds wait_time() const noexcept { return _wait; }

 private:
  int _remaining = 3;
  int _max = 3;
  std::chrono::milliseconds _wait{100};
  int _factor = 2;
  bool _expired = false;
  std::function<void(std::chrono::milliseconds)> _sleeper;
  std::mutex _mutex;
  std::condition_variable _cv;
};

}  // namespace rest
