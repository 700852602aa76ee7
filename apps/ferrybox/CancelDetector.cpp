/*
 * Runs one background thread that reads and discards a file descriptor (standard input by default)
 * and, once that input ends or fails, cancels the transfer if it has not reached a final state.
 * The constructors fill three function objects that detectCancel calls: a state query, a cancel
 * action and an output writer. start() makes a private wake pipe before it launches the thread.
 * stop() writes one byte to that pipe, joins the thread and then closes both ends of the pipe, and
 * the destructor calls stop().
 */
#include "CancelDetector.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "Console.hpp"
#include "TransferRunner.hpp"

namespace Halvoric::Qrv {

namespace {

void writeStdout(const std::string& text) {
  std::lock_guard lock(consoleMutex());
  std::cout << text << std::flush;
}

}  // namespace

CancelDetector::CancelDetector(std::shared_ptr<TransferRunner> runner)
    : _txRunner(std::move(runner)), _fd(STDIN_FILENO) {
  if (!_txRunner) {
    throw std::invalid_argument("CancelDetector needs a runner");
  }
  TransferRunner* r = _txRunner.get();
  // The lambdas capture a raw pointer, and _txRunner keeps the runner alive. The destructor body
  // joins the thread before any member is destroyed, so the pointer is never used after the runner
  // is gone.
  _state = [r] { return r->getTransferState(); };
  _cancel = [r] { r->cancelTransfer(CANCEL_REASON_STDIN_CLOSED); };
  _write = writeStdout;
}

CancelDetector::CancelDetector(StateFunction state, CancelFunction cancel, int fd,
                               WriteFunction write)
    : _state(std::move(state)), _cancel(std::move(cancel)), _write(std::move(write)), _fd(fd) {
  if (!_state || !_cancel || !_write) {
    throw std::invalid_argument("CancelDetector needs its functions");
  }
}

CancelDetector::~CancelDetector() {
  stop();
}

bool CancelDetector::isActive(TransferState state) noexcept {
  return !isFinalTransferState(state);
}

void CancelDetector::start() {
  if (_detectionThread.joinable()) {
    return;
  }
  // The pipe is made before the thread starts, so detectCancel can poll the read end from its
  // first loop. O_CLOEXEC keeps both ends out of any program started through exec.
  if (::pipe2(_wake, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  try {
    _detectionThread = std::thread([this] { detectCancel(); });
  } catch (...) {
    ::close(_wake[0]);
    ::close(_wake[1]);
    // Setting them to -1 stops a later stop() from closing these descriptor numbers a second time.
    _wake[0] = _wake[1] = -1;
    throw;
  }
}

void CancelDetector::stop() {
  if (_detectionThread.joinable()) {
    const char byte = 1;
    // The write is retried on EINTR. The byte makes the read end readable, which ends the poll in
    // detectCancel.
    while (::write(_wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
    _detectionThread.join();
  }
  // The ends are closed only after the join, so the thread never polls a closed descriptor. Before
  // any start() both ends are -1 and nothing is closed.
  for (int& fd : _wake) {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
}

void CancelDetector::detectCancel() {
  try {
    _write("Cancel Detection: starting...\n");
    bool stopped = false;
    try {
      // Read (and drop) the input until it ends or fails, unless stop() wakes us first.
      char buffer[4096];
      for (;;) {
        pollfd fds[2] = {{_fd, POLLIN, 0}, {_wake[0], POLLIN, 0}};
        // A timeout of -1 waits without limit. Only input, end of input, an error or the wake byte
        // returns from it.
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
          if (errno == EINTR) {
            continue;
          }
          throw std::system_error(errno, std::generic_category(), "poll");
        }
        // The wake pipe is tested first. When both descriptors are ready, stop() wins and no
        // cancel happens.
        if (fds[1].revents != 0) {
          stopped = true;
          break;
        }
        if (fds[0].revents != 0) {
          const ssize_t got = ::read(_fd, buffer, sizeof buffer);
          // EAGAIN covers a non-blocking descriptor that reports readiness but has nothing to read
          // yet.
          if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
          }
          // A result of 0 means end of input and a negative one is any other read error. Both
          // count as the input ending.
          if (got <= 0) {
            break;
          }
        }
      }
      if (!stopped) {
        _write("Cancel Detection: standard input stream connection disconnecting...\n");
        if (isActive(_state())) {
          _write("Cancel Detection: cancelling transfer...\n");
          _cancel();
        } else {
          _write("Cancel Detection: transfer is not active.\n");
        }
      }
    } catch (const std::exception& e) {
      // A poll failure ends detection without cancelling the transfer.
      _write(std::string("Cancel Detection will be finished because of: ") + e.what() + "\n");
    }
    _write("\nCancel Detection is finished.\n");
  } catch (...) {
    // Output failed; nothing more can be reported.
  }
}

}  // namespace Halvoric::Qrv
