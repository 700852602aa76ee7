#pragma once
// SIGINT and SIGTERM handling of the program without signal handlers: main blocks both signals
// before any thread exists (every later thread inherits the mask), and one watcher thread takes
// them from a signal descriptor and asks for the cancel. A signal that arrives once a cancel was
// asked for (or when the cancel function says one was already under way) restores the default
// action and is raised again, so a second Ctrl-C ends a run that does not stop by itself, even
// when the transfer already reports itself cancelled. Nothing here runs in signal context.
#include <functional>
#include <thread>

namespace Halvoric::Qrv {

class SignalWatcher {
 public:
  // Returns 0 when it started a cancel (or found the transfer already ended), non-zero when there
  // is nothing to cancel or one was already under way: the signal then takes its default action.
  using CancelFunction = std::function<int(int signal)>;

  // Blocks SIGINT and SIGTERM in the calling thread. Call from main before any thread exists.
  static void blockSignals();

  // Starts the watcher thread. Requires blockSignals() to have run in every thread of the
  // process (a thread with the signals unblocked would take them instead). Throws
  // std::invalid_argument for an empty function, std::system_error when no descriptor or no
  // thread can be made.
  explicit SignalWatcher(CancelFunction cancel);
  // stop().
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Wakes, ends and joins the thread at once. Signals that arrive later stay pending.
  // Idempotent; call from one thread.
  void stop();

 private:
  void run();
  // The next watched signal, or -1 once stop() was called (or the wait failed).
  int nextSignal() const;
  void closeDescriptors() noexcept;

  CancelFunction _cancel;
  int _signalFd = -1;  // signalfd of SIGINT and SIGTERM
  int _wakeFd = -1;    // eventfd written by stop()
  std::thread _thread;
};

}  // namespace Halvoric::Qrv
