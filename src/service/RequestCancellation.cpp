#include "service/RequestCancellation.hpp"

namespace Halvoric::Qrv {

void RequestCancellation::cancel() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_cancelled) {
      _cancelled = true;
      // Under the lock, so that removeCallback never returns while its callback runs.
      for (const auto& [id, callback] : _callbacks) {
        callback();
      }
    }
  }
  _wakeUp.notify_all();
}

std::uint64_t RequestCancellation::onCancel(std::function<void()> callback) const {
  std::lock_guard<std::mutex> lock(_mutex);
  const std::uint64_t id = _nextId++;
  if (_cancelled) {
    callback();
  } else {
    _callbacks.emplace(id, std::move(callback));
  }
  return id;
}

void RequestCancellation::removeCallback(std::uint64_t id) const {
  std::lock_guard<std::mutex> lock(_mutex);
  _callbacks.erase(id);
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
