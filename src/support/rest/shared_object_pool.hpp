#pragma once

// A bounded pool of objects handed out as shared pointers: at most `capacity` objects are in
// use at once. Taking one while the pool is full waits (and says so at debug level on the
// "shared_object_pool" logger) until another one goes back; an object goes back when the last
// copy of its shared pointer goes away, which wakes one waiter. A cancelled pool refuses every
// waiting and later taker with cancelled_exception.
//
// A returned object is destroyed rather than kept for the next taker, so nothing of one use
// (a request's headers, its body callback) can leak into the next; the pool bounds the objects
// in use. Objects may outlive the pool.
//
// Thread-safe: any thread may take, return and cancel.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "support/logger/logger.hpp"

namespace rest {

class cancelled_exception : public std::runtime_error {
 public:
  cancelled_exception() : std::runtime_error("The shared object pool has been cancelled") {}
};

template <typename T>
class shared_object_pool {
 public:
  static constexpr std::size_t default_capacity = 32;

  // Requires capacity >= 1.
  explicit shared_object_pool(std::size_t capacity = default_capacity)
      : _state(std::make_shared<state>(capacity == 0 ? 1 : capacity)) {}

  // Builds an object from `args` once a place is free and returns it. While `capacity`
  // objects are in use, logs "Waiting for a pooled object, in use: <n>, max pool size:
  // <capacity>" at debug level and waits. Throws cancelled_exception when the pool is or
  // becomes cancelled, and whatever T's constructor throws (the place is given back).
  template <typename... Args>
  [[nodiscard]] std::shared_ptr<T> acquire(Args&&... args) {
    {
      std::unique_lock lock(_state->mutex);
      while (!_state->cancelled && _state->in_use >= _state->capacity) {
        _state->log->template print<logger::level::debug>(
            "Waiting for a pooled object, in use: ", _state->in_use,
            ", max pool size: ", _state->capacity);
        _state->cv.wait(lock);
      }
      if (_state->cancelled) {
        throw cancelled_exception();
      }
      ++_state->in_use;
    }
    std::unique_ptr<T> object;
    try {
      object = std::make_unique<T>(std::forward<Args>(args)...);
    } catch (...) {
      _state->release();
      throw;
    }
    // Should the control block not be allocated, the deleter runs and gives the place back.
    std::shared_ptr<state> owner = _state;
    return std::shared_ptr<T>(object.release(), [owner](T* p) {
      delete p;
      owner->release();
    });
  }

  // Wakes every waiter with cancelled_exception and refuses later takers. Objects in use stay
  // valid and still go back normally. Idempotent.
  void cancel() {
    std::lock_guard lock(_state->mutex);
    _state->cancelled = true;
    _state->cv.notify_all();
  }

  [[nodiscard]] bool cancelled() const {
    std::lock_guard lock(_state->mutex);
    return _state->cancelled;
  }
  [[nodiscard]] std::size_t in_use() const {
    std::lock_guard lock(_state->mutex);
    return _state->in_use;
  }
  [[nodiscard]] std::size_t capacity() const noexcept { return _state->capacity; }

 private:
  struct state {
    explicit state(std::size_t c) : capacity(c) {}
    void release() {
      std::lock_guard lock(mutex);
      --in_use;
      cv.notify_one();
    }
    const std::size_t capacity;
    std::mutex mutex;  // guards in_use and cancelled
    std::condition_variable cv;
    std::size_t in_use = 0;
    bool cancelled = false;
    const std::shared_ptr<logger::logger> log = logger::logger::get("shared_object_pool");
  };

  std::shared_ptr<state> _state;
};

}  // namespace rest
