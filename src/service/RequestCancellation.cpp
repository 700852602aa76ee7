#include "service/RequestCancellation.hpp"

namespace Halvoric::Qrv {

void RequestCancellation::cancel() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _cancelled = true;
  }
  _wakeUp.notify_all();
}

bool RequestCancellation::isCancelled() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _cancelled;
}

bool RequestCancellation::waitFor(std::chrono::milliseconds delay) const {
  std::unique_lock<std::mutex> lock(_mutex);
  if (delay.count() <= 0) {
    return !_cancelled;
  }
  // wait_until on steady_clock: spurious wake-ups and wall-clock steps do not shorten the wait.
  const auto deadline = std::chrono::steady_clock::now() + delay;
  return !_wakeUp.wait_until(lock, deadline, [this] { return _cancelled; });
}

}  // namespace Halvoric::Qrv
