#include "library/SerialTaskPool.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

namespace Halvoric::Qrv {

struct SerialTaskPool::State {
  std::mutex mutex;
  std::condition_variable wake;      // the worker: a task or the stop request arrived
  std::condition_variable progress;  // waiters: a task finished or the worker ended
  std::deque<Task> queue;
  bool stopping = false;
  bool finished = false;           // the worker has left its loop
  unsigned long long started = 0;  // tasks taken from the queue
  unsigned long long done = 0;     // tasks finished
  unsigned long long queued = 0;   // tasks ever queued
  std::thread::id workerId;
  ErrorSink errorSink;
};

namespace {

void defaultErrorSink(const std::string& what) {
  std::fprintf(stderr, "Notification handler failed: %s\n", what.c_str());
}

}  // namespace

SerialTaskPool::SerialTaskPool() : _state(std::make_shared<State>()) {
  _state->errorSink = defaultErrorSink;
  std::shared_ptr<State> state = _state;
  std::unique_lock lock(_state->mutex);
  _worker = std::thread([state] { run(state); });
  _state->workerId = _worker.get_id();
}

SerialTaskPool::~SerialTaskPool() {
  stop();
  if (_worker.joinable()) {
    _worker.detach();  // destroyed by one of its own tasks: the worker ends on its own
  }
}

void SerialTaskPool::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
    if (state->queue.empty()) {
      break;  // stopping and drained
    }
    Task task = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->started;
    ErrorSink sink = state->errorSink;
    lock.unlock();
    std::string failure;
    bool failed = false;
    try {
      task();
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
    } catch (...) {
      failed = true;
      failure = "unknown exception";
    }
    task = nullptr;  // release what the task held before reporting it done
    if (failed && sink) {
      try {
        sink(failure);
      } catch (...) {
        // The sink itself failed: nothing more can be said about it.
      }
    }
    lock.lock();
    ++state->done;
    state->progress.notify_all();
  }
  state->finished = true;
  state->progress.notify_all();
}

bool SerialTaskPool::submit(Task task) {
  std::vector<Task> tasks;
  tasks.push_back(std::move(task));
  return submitAll(std::move(tasks));
}

bool SerialTaskPool::submitAll(std::vector<Task> tasks) {
  State& state = *_state;
  std::lock_guard lock(state.mutex);
  if (state.stopping) {
    return false;
  }
  for (Task& task : tasks) {
    state.queue.push_back(std::move(task));
    ++state.queued;
  }
  state.wake.notify_one();  // under the lock: nothing of the pool is touched after unlocking
  return true;
}

bool SerialTaskPool::waitUntilIdle() {
  if (isWorkerThread()) {
    return false;
  }
  std::unique_lock lock(_state->mutex);
  if (_state->finished) {
    return false;
  }
  const unsigned long long target = _state->queued;
  _state->progress.wait(lock, [&] { return _state->done >= target || _state->finished; });
  return _state->done >= target;
}

void SerialTaskPool::stop() {
  {
    std::lock_guard lock(_state->mutex);
    _state->stopping = true;
  }
  _state->wake.notify_one();
  if (isWorkerThread()) {
    return;  // cannot join itself; the queue still drains, and the owner joins later
  }
  std::lock_guard stopLock(_stopMutex);
  if (_worker.joinable()) {
    _worker.join();
  }
}

void SerialTaskPool::setErrorSink(ErrorSink sink) {
  std::lock_guard lock(_state->mutex);
  _state->errorSink = std::move(sink);
}

bool SerialTaskPool::isWorkerThread() const {
  return std::this_thread::get_id() == _state->workerId;
}

}  // namespace Halvoric::Qrv
