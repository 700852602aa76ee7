#include "SignalWatcher.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace Halvoric::Qrv {

namespace {

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Restores the default action of `sig` and raises it in this thread, which then takes it.
[[noreturn]] void raiseDefault(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  // SIGINT and SIGTERM end the process by default; in case an outside party ignores them:
  std::_Exit(128 + sig);
}

}  // namespace

void SignalWatcher::blockSignals() {
  const sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(CancelFunction cancel) : _cancel(std::move(cancel)) {
  if (!_cancel) {
    throw std::invalid_argument("SignalWatcher needs a cancel function");
  }
  const sigset_t set = watchedSignals();
  _signalFd = signalfd(-1, &set, SFD_CLOEXEC);
  _wakeFd = eventfd(0, EFD_CLOEXEC);
  if (_signalFd < 0 || _wakeFd < 0) {
    const int error = errno;
    closeDescriptors();
    throw std::system_error(error, std::generic_category(), "SignalWatcher");
  }
  try {
    _thread = std::thread([this] { run(); });
  } catch (...) {
    closeDescriptors();
    throw;
  }
}

SignalWatcher::~SignalWatcher() {
  stop();
  closeDescriptors();
}

void SignalWatcher::stop() {
  if (_thread.joinable()) {
    const std::uint64_t one = 1;
    // The eventfd counter cannot overflow from one write; the thread wakes at once.
    [[maybe_unused]] const ssize_t n = ::write(_wakeFd, &one, sizeof one);
    _thread.join();
  }
}

void SignalWatcher::closeDescriptors() noexcept {
  for (int* fd : {&_signalFd, &_wakeFd}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
}

int SignalWatcher::nextSignal() const {
  for (;;) {
    pollfd fds[2] = {{_signalFd, POLLIN, 0}, {_wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    if (fds[1].revents != 0) {
      return -1;  // stop() was called
    }
    signalfd_siginfo info{};
    const ssize_t n = ::read(_signalFd, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) {
      return static_cast<int>(info.ssi_signo);
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return -1;
    }
  }
}

void SignalWatcher::run() {
  const sigset_t set = watchedSignals();
  // The thread inherits the creator's mask; make sure the two signals are blocked here too, so
  // that the signal descriptor is what takes them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  bool cancelAsked = false;
  for (int sig = nextSignal(); sig > 0; sig = nextSignal()) {
    if (cancelAsked) {
      // A second signal while the cancel is under way: whatever the transfer says of it (it may
      // already count itself cancelled while its worker is still stuck), the user wants out now.
      raiseDefault(sig);
    }
    int result = 0;
    try {
      result = _cancel(sig);
    } catch (...) {
      result = 0;
    }
    if (result != 0) {
      raiseDefault(sig);
    }
    cancelAsked = true;
  }
}

}  // namespace Halvoric::Qrv
