/*
 * Counts the attempts of one request and waits between failed ones with exponential back-off.
 * on_attempt() takes the delay from next_delay(), sleeps it or hands it to the sleeper, then
 * lowers the count; expire() sets a flag under the mutex that cuts a sleep short and ends the
 * attempts.
 */
#include "support/rest/retry_policy.hpp"

#include <stdexcept>

namespace rest {

retry_policy::retry_policy(int max_attempts, std::chrono::milliseconds wait_time,
                           int backoff_factor)
    : _remaining(max_attempts), _max(max_attempts), _wait(wait_time), _factor(backoff_factor) {
  if (max_attempts < 1 || wait_time.count() < 0 || backoff_factor < 1) {
    throw std::invalid_argument("invalid retry policy");
  }
}

// Written out member by member because std::mutex and std::condition_variable cannot be copied;
// the copy gets fresh ones.
retry_policy::retry_policy(const retry_policy& other)
    : _remaining(other._remaining),
      _max(other._max),
      _wait(other._wait),
      _factor(other._factor),
      _expired(other._expired),
      _sleeper(other._sleeper) {}

retry_policy& retry_policy::operator=(const retry_policy& other) {
  if (this != &other) {
    _remaining = other._remaining;
    _max = other._max;
    _wait = other._wait;
    _factor = other._factor;
    _expired = other._expired;
    _sleeper = other._sleeper;
  }
  return *this;
}

bool retry_policy::is_success(int status) noexcept {
  return (status >= 0 && status < 400) || status == 401 || status == 404;
}

void retry_policy::reset() noexcept {
  std::lock_guard lock(_mutex);
  _remaining = _max;
  _expired = false;
}

std::chrono::milliseconds retry_policy::next_delay() const noexcept {
  // With max 3, wait 100 ms and factor 2, the first failure (remaining 3) waits 0, the second 100
  // ms, the third 200 ms.
  const int done = _max - _remaining;
  if (done < 1) {
    return std::chrono::milliseconds{0};
  }
  long long factor = 1;
  // Multiplying stops once factor reaches 2^20, which bounds the growth over long runs of
  // failures.
  for (int i = 0; i < done - 1 && factor < (1LL << 20); ++i) {
    factor *= _factor;
  }
  return _wait * factor;
}

void retry_policy::on_attempt(int status) {
  if (is_success(status)) {
    _remaining = 0;
    return;
  }
  const auto delay = next_delay();
  if (_sleeper) {
    _sleeper(delay);
  }
  std::unique_lock lock(_mutex);
  if (!_sleeper && delay.count() > 0) {
    // The predicate returns at once when expire() ran before or during the wait.
    _cv.wait_for(lock, delay, [this] { return _expired; });
  }
  if (_expired) {
    _remaining = 0;
  } else if (_remaining > 0) {
    --_remaining;
  }
}

void retry_policy::expire() noexcept {
  {
    std::lock_guard lock(_mutex);
    _expired = true;
  }
  _cv.notify_all();
}

}  // namespace rest
