#pragma once
// Cancels a batch-mode transfer when its standard input ends: a thread reads the input (and
// ignores it) until end of input or a read error, then cancels the transfer if it is still
// running. Stoppable: stop() wakes the thread through a pipe of its own and joins it, so no
// thread outlives the runner or the library.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "library/TransferState.hpp"

namespace Halvoric::Qrv {

class TransferRunner;

class CancelDetector {
 public:
  using StateFunction = std::function<TransferState()>;
  using CancelFunction = std::function<void()>;
  using WriteFunction = std::function<void(const std::string&)>;

  // Watches standard input; writes its lines to standard output under the console lock; asks
  // `runner` for the state and cancels through it. Holds the runner until destroyed.
  explicit CancelDetector(std::shared_ptr<TransferRunner> runner);
  // Watches `fd` (not owned; must stay open until stop() returns), for tests and embedding.
  // Throws std::invalid_argument for an empty function.
  CancelDetector(StateFunction state, CancelFunction cancel, int fd, WriteFunction write);
  // stop().
  ~CancelDetector();
  CancelDetector(const CancelDetector&) = delete;
  CancelDetector& operator=(const CancelDetector&) = delete;

  // Starts the thread; a second call does nothing. Throws std::system_error when no pipe or
  // thread can be made.
  void start();
  // Ends the thread (without cancelling when the input has not ended) and joins it. Idempotent.
  // Call from the thread that called start().
  void stop();

  // Every state before a final one counts as a running transfer: a cancel is never lost because
  // the input ended while the transfer was connecting or waiting to restart.
  [[nodiscard]] static bool isActive(TransferState state) noexcept;

 private:
  void detectCancel();

  std::shared_ptr<TransferRunner> _txRunner;
  StateFunction _state;
  CancelFunction _cancel;
  WriteFunction _write;
  int _fd = 0;
  int _wake[2] = {-1, -1};
  std::thread _detectionThread;
};

}  // namespace Halvoric::Qrv
