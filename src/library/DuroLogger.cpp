/*
 * Dispatches a transfer's log lines to a registered handler and a log function, with a separate
 * pair for diagnose lines. All settings sit behind one mutex. Each logging call escapes the text,
 * copies the id and targets under the lock through logTargets or diagnoseTargets, and then calls
 * out with no lock held, so a handler may call the logger's setters without deadlock. xferlog
 * formats its arguments and routes through logAlways or logNormal.
 */
#include "library/DuroLogger.hpp"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "library/StringUtilities.hpp"

namespace Halvoric::Qrv {

DuroLogger::DuroLogger(const std::string& transferId) : _transferId(transferId) {}

void DuroLogger::setVerbose(bool verbose) {
  std::lock_guard lock(_mutex);
  _verbose = verbose;
}

bool DuroLogger::isVerbose() const {
  std::lock_guard lock(_mutex);
  return _verbose;
}

void DuroLogger::setTransferId(const std::string& transferId) {
  std::lock_guard lock(_mutex);
  _transferId = transferId;
}

std::string DuroLogger::getTransferId() const {
  std::lock_guard lock(_mutex);
  return _transferId;
}

void DuroLogger::setLogFunction(LogFunction logFn) {
  std::lock_guard lock(_mutex);
  _logFn = std::move(logFn);
}

void DuroLogger::setLogFunctionDiagnose(LogFunction logDiagnoseFn) {
  std::lock_guard lock(_mutex);
  _logDiagnoseFn = std::move(logDiagnoseFn);
}

void DuroLogger::registerForLogMessages(TransferLogMessageHandler* handler) {
  std::lock_guard lock(_mutex);
  _regTransferLogMessageHandler = handler;
}

void DuroLogger::registerForLogDiagnose(TransferLogMessageHandler* handler) {
  std::lock_guard lock(_mutex);
  _regTransferLogDiagnoseMessageHandler = handler;
}

DuroLogger::Targets DuroLogger::logTargets() const {
  std::lock_guard lock(_mutex);
  return Targets{_transferId, _regTransferLogMessageHandler, _logFn};
}

DuroLogger::Targets DuroLogger::diagnoseTargets() const {
  std::lock_guard lock(_mutex);
  return Targets{_transferId, _regTransferLogDiagnoseMessageHandler, _logDiagnoseFn};
}

void DuroLogger::logAlways(const std::string& rawMessage) {
  // Log lines carry names and server texts: their control characters never reach a log.
  const std::string message = StringUtilities::escapeLogLine(rawMessage);
  // Targets are copied before delivery, so a change made during delivery applies only from the
  // next line on.
  const Targets targets = logTargets();
  if (targets.handler != nullptr) {
    targets.handler->handleLogMessage(targets.transferId, message);
  }
  if (targets.function) {
    targets.function(targets.transferId, message);
  }
}

void DuroLogger::logNormal(const std::string& message) {
  if (isVerbose()) {
    logAlways(message);
  }
}

void DuroLogger::logDiagnose(const std::string& rawMessage) {
  const std::string message = StringUtilities::escapeLogLine(rawMessage);
  // The order here is the reverse of logAlways: the function runs first, then the handler.
  const Targets targets = diagnoseTargets();
  if (targets.function) {
    targets.function(targets.transferId, message);
  }
  if (targets.handler != nullptr) {
    targets.handler->handleLogMessage(targets.transferId, message);
  }
}

void DuroLogger::xferlog(bool force, const char* format, ...) {
  // When not verbose, non-forced lines are dropped before any formatting.
  if (!force && !isVerbose()) {
    return;
  }
  std::string text;
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    // The list is copied because the measuring vsnprintf consumes it, and the second pass needs
    // the original.
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length >= 0) {
      // std::string keeps room for a terminator past size(), so size() + 1 fits. For example, "id
      // %d" with 42 measures 5, giving a 5-character string and a 6-byte write.
      text.resize(static_cast<size_t>(length));
      std::vsnprintf(text.data(), text.size() + 1, format, args);
    } else {
      text = "(log line could not be formatted)\n";
    }
    va_end(args);
  }
  // A null format logs an empty message.
  if (force) {
    logAlways(text);
  } else {
    logNormal(text);
  }
}

}  // namespace Halvoric::Qrv
