// Why a run failed, told once and in words a user can act on.
//
// While a run goes on, the engine's error messages of each attempt are gathered here (the
// refused or timed-out connection with its host and port, the rejected certificate with its
// reason, the failed load-balancer probe, the dropped channel, the objects not found, ...). When
// an attempt ends, its completion code and those messages give the attempt's cause; when the run
// ends FAILED, the cause of its last attempt becomes the one error the run reports, with the
// number of attempts when there were several.
#ifndef FERRYBOX_LIBRARY_TRANSFERFAILURECAUSE_HPP
#define FERRYBOX_LIBRARY_TRANSFERFAILURECAUSE_HPP

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/TransferDirection.hpp"
#include "library/TransferError.hpp"

namespace Halvoric::Qrv {

// One explanation of a failure: the error type and the text shown after it.
struct FailureCause {
  TransferErrorType type = TransferErrorType::UNKNOWN_ERROR;
  std::string text;

  bool operator==(const FailureCause& other) const {
    return type == other.type && text == other.text;
  }
};

// Thread-safe: the engine's threads note messages while the run's thread begins and ends runs
// and attempts.
class TransferFailureCause {
 public:
  // Starts collecting for a run (forgetting an earlier one). `requested` are the names the run
  // asked for (the file list), used to name what was not found.
  void beginRun(TransferDirection direction, std::vector<std::string> requested);
  // Stops collecting; what was gathered stays readable until the next beginRun.
  void endRun();

  // While a run collects: keeps an error message (severity 0) that may explain the attempt's
  // failure and returns true, also for messages it does not keep (the run reports its failure
  // itself). Outside a run: keeps nothing and returns false.
  bool noteEngineMessage(int msgId, int severity, std::string_view engineText);

  // The attempt in progress ended with `exitCode` (the engine's completion code, or the
  // library's code for a connection that could not be made) after trying `urlList` (the engine
  // URL list of its last connection; may be empty). Forgets the attempt's messages. A non-zero
  // code makes this attempt's cause the run's and returns it; 0 returns nothing.
  std::optional<FailureCause> endAttempt(int exitCode, const std::string& urlList);

  // The error of a run whose attempts failed: the last attempt's cause, its text followed by
  // "; the transfer gave up after N attempts" when the run made more than one. Null when no
  // attempt failed.
  [[nodiscard]] std::shared_ptr<TransferError> finalError(const std::string& transferId) const;
  // The text of the last failed attempt's cause ("unknown cause" when none failed yet).
  [[nodiscard]] std::string lastCauseText() const;

  // ---- Pure rules, public for tests ----

  // The cause a single engine message gives, with its weight (higher wins within an attempt,
  // the earlier message among equals), or nothing when the message explains no failure.
  struct MessageCause {
    FailureCause cause;
    int weight = 0;
  };
  [[nodiscard]] static std::optional<MessageCause> causeOfMessage(
      int msgId, std::string_view engineText, TransferDirection direction,
      const std::vector<std::string>& requested);

  // The cause an attempt's completion code gives when no message explained it. `endpoints` is
  // describeEndpoints of the attempt's URL list; `detail` the text of a lesser message of the
  // attempt (may be empty), used where the code alone says little.
  [[nodiscard]] static FailureCause causeOfExitCode(int exitCode, const std::string& endpoints,
                                                    const std::string& detail,
                                                    TransferDirection direction,
                                                    const std::vector<std::string>& requested);

  // "host:port" (or "server via relay:port") for every alternative of an engine URL list, the
  // port defaulted as the engine does, each once, joined by ", "; "the transfer server" when
  // the list names none.
  [[nodiscard]] static std::string describeEndpoints(const std::string& urlList);

  // An engine message text without its leading message number ("41301 Unable to ..." gives
  // "Unable to ...") and trailing line breaks.
  [[nodiscard]] static std::string messageBody(int msgId, std::string_view engineText);

 private:
  // Keeps what an error message tells of a connection lost during set-up (caller holds _mutex).
  void noteConnectionLoss(int msgId, const std::string& body);
  void forgetConnectionLoss();
  // The cause of an attempt that could not connect because its connection was lost during the
  // secure handshake or the log-on (closed, reset or silent), naming where; nothing when the
  // attempt's messages tell of no such loss. `endpoints` as for causeOfExitCode.
  [[nodiscard]] std::optional<FailureCause> connectionLost(const std::string& endpoints) const;

  mutable std::mutex _mutex;
  bool _collecting = false;
  TransferDirection _direction = TransferDirection::UPLOAD;
  std::vector<std::string> _requested;
  // The attempt in progress.
  std::optional<MessageCause> _best;
  std::string _lesser;  // the first message of the attempt that no rule explains
  int _notFound = 0;    // items reported not found (41028) in the attempt
  std::string _firstNotFound;
  // A connection lost while the control channel was being set up (see connectionLost).
  int _handshakeLoss = 0;         // the handshake message (41005..41008), 0 for none
  std::string _handshakeDetail;   // its system error text, when it names one
  bool _logonFailed = false;      // the log-on did not complete (41110)
  bool _connectTimedOut = false;  // the connection ran into the connect limit (41135)
  std::string _readError;         // the control channel's read error text (41001)
  // The run.
  int _attempts = 0;
  std::optional<FailureCause> _last;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_TRANSFERFAILURECAUSE_HPP
