// Per-transfer log dispatcher: passes the transfer's log lines to the application's log
// functions and registered handlers.
#ifndef FERRYBOX_LIBRARY_DUROLOGGER_HPP
#define FERRYBOX_LIBRARY_DUROLOGGER_HPP

#include <functional>
#include <mutex>
#include <string>

#include "library/TransferLogMessageHandler.hpp"

namespace Halvoric::Qrv {

// Thread-safe: the settings may change while other threads log. A line is delivered with the
// settings in force when the call starts; handlers and functions run without any lock of the
// logger held, on the calling thread. Exceptions thrown by a handler or function propagate to
// the caller. Registered handlers are not owned: the application keeps them alive while
// registered (register nullptr to remove one).
class DuroLogger {
 public:
  using LogFunction =
      std::function<void(const std::string& transferId, const std::string& message)>;

  DuroLogger() = default;
  explicit DuroLogger(const std::string& transferId);
  DuroLogger(const DuroLogger&) = delete;
  DuroLogger& operator=(const DuroLogger&) = delete;

  void setVerbose(bool verbose);
  bool isVerbose() const;
  void setTransferId(const std::string& transferId);
  std::string getTransferId() const;

  void setLogFunction(LogFunction logFn);
  void setLogFunctionDiagnose(LogFunction logDiagnoseFn);
  void registerForLogMessages(TransferLogMessageHandler* handler);
  void registerForLogDiagnose(TransferLogMessageHandler* handler);

  // The registered log handler (if any) with (transfer id, message), then the log function.
  // Every control character of the message is escaped except one line feed that ends it
  // (StringUtilities::escapeLogLine): a line from outside can never forge another.
  void logAlways(const std::string& message);
  // logAlways, only in verbose mode.
  void logNormal(const std::string& message);
  // The diagnose function (if any), then the registered diagnose handler; escaped as above.
  void logDiagnose(const std::string& message);

  // Formats with printf rules into a buffer sized to fit (never truncated) and passes the text
  // to logAlways when force is set, else to logNormal. format must be one of the caller's own
  // literals: outside text (file names, server or engine texts) is passed as an argument of a
  // "%s", never as the format. A format the C library cannot apply logs a fixed notice instead.
  void xferlog(bool force, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  struct Targets {
    std::string transferId;
    TransferLogMessageHandler* handler = nullptr;
    LogFunction function;
  };
  Targets logTargets() const;
  Targets diagnoseTargets() const;

  mutable std::mutex _mutex;
  bool _verbose = false;
  std::string _transferId;
  LogFunction _logFn;
  LogFunction _logDiagnoseFn;
  TransferLogMessageHandler* _regTransferLogMessageHandler = nullptr;
  TransferLogMessageHandler* _regTransferLogDiagnoseMessageHandler = nullptr;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_DUROLOGGER_HPP
