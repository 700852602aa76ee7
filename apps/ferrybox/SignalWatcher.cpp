#include "SignalWatcher.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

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
  _thread = std::thread([this] { run(); });
}

SignalWatcher::~SignalWatcher() {
  stop();
}

void SignalWatcher::stop() {
  _stop = true;
  if (_thread.joinable()) {
    _thread.join();
  }
}

void SignalWatcher::run() {
  const sigset_t set = watchedSignals();
  // The thread inherits the creator's mask; make sure the two signals are blocked here too, so
  // that sigtimedwait is what takes them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  while (!_stop) {
    const timespec tick{0, 100 * 1000 * 1000};
    const int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig < 0) {
      continue;  // EAGAIN (tick) or EINTR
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
  }
}

}  // namespace Halvoric::Qrv
