#pragma once
// A sticky, thread-safe cancel flag that service requests wait on between their retries, so that
// cancelling a transfer ends a retry delay at once instead of after up to 30 seconds. An HTTP
// helper that can abort a request in flight registers a callback that cuts its connection.
//
// Shared (std::shared_ptr) between the transfer that cancels and the request that waits. Any
// thread may call any operation at any time; cancel() is idempotent and never undone.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace Halvoric::Qrv {

class RequestCancellation {
 public:
  RequestCancellation() = default;
  RequestCancellation(const RequestCancellation&) = delete;
  RequestCancellation& operator=(const RequestCancellation&) = delete;

  // Sets the flag and wakes every waiter (now and later: the flag stays set).
  void cancel();
  [[nodiscard]] bool isCancelled() const;
  // Waits up to `delay` (monotonic clock). Returns true when the whole delay passed without a
  // cancel, false as soon as the flag is set (at once when it already is). A zero or negative
  // delay returns !isCancelled() without waiting.
  [[nodiscard]] bool waitFor(std::chrono::milliseconds delay) const;

  // Runs `callback` once the flag is set: at once, on this thread, when it already is; else on
  // the thread that cancels. The callback must be quick, must not block and must not call into
  // this object. Returns an id for removeCallback.
  [[nodiscard]] std::uint64_t onCancel(std::function<void()> callback) const;
  // Once this returns, the callback of `id` is not running and never runs again.
  void removeCallback(std::uint64_t id) const;

 private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _wakeUp;
  bool _cancelled = false;
  mutable std::map<std::uint64_t, std::function<void()>> _callbacks;  // guarded by _mutex
  mutable std::uint64_t _nextId = 1;
};

}  // namespace Halvoric::Qrv
