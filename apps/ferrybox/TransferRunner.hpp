#pragma once
// The runner of one transfer: builds the upload or download from the configuration, prints
// what the transfer reports while it runs (states, errors, events, progress, log lines) and the
// report at its end (statistics, per-file statistics, the server-side encryption warning).
//
// The report texts are built by the free functions below (pure, no I/O, tested as tables); the
// runner writes each finished text under the one console lock (consoleMutex()) and never
// changes the formatting state of std::cout.
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TransferConfig.hpp"
#include "library/Transfer.hpp"
#include "service/Server.hpp"
#include "service/TransferStats.hpp"

namespace Halvoric::Qrv {

inline const std::string HDR_XFER_ERROR = "Transfer error";
inline const std::string HDR_XFER_API_VERSION = "Transfer API version";
inline const std::string HDR_XFER_ID = "Transfer id";
inline const std::string HDR_XFER_PROTOCOL = "Transfer protocol";
inline const std::string HDR_XFER_RESTART = "\nTransfer waiting to restart, attempt ";
inline const std::string HDR_XFER_QUEUED = "Transfer queued";
inline const std::string HDR_XFER_CANCELLED = "Transfer cancelled";
inline const std::string HDR_XFER_STATE = "Transfer state";
inline const std::string HDR_XFER_PROGRESS = "Transfer progress";
inline const std::string HDR_XFER_STATS = "Transfer stats";
inline const std::string HDR_XFER_FILE_STATS = "File transfer stats";

// Seconds between two batch-mode progress records.
inline constexpr std::int64_t REPORTINTERVAL = 5;

// Host-name suffix of the transfer servers whose storage is Amazon S3 (compared in lower case).
inline const std::string AMAZON_SERVER_NAMES_SUFFIX = ".aws.halvoric.com";
inline const std::string SSE_UNSUPPORTED_WARNING =
    "Warning: --enable-server-side-encryption option is currently supported for Amazon S3 "
    "storage only and may be ignored for this transfer.";

// Latest progress figures (rates in bits per second).
struct TransferProgressStatus {
  std::uint64_t minTransferRate = 0;
  std::uint64_t maxTransferRate = 0;
  std::uint64_t currTransferRate = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t currentBytes = 0;
  std::uint8_t percentComplete = 0;
};

// ---- Pure report forms ------------------------------------------------------------------------

// name + ": " + content + "\n".
[[nodiscard]] std::string headerLine(const std::string& name, const std::string& content);

// The interactive progress text: "\r\nTotal " padded on the left to the field width (13 at
// 100 %, 15 up to 9 %, 14 otherwise), the percentage, the byte count and the rate with their
// units, the current file when known, and a final "\n" at 100 %.
[[nodiscard]] std::string formatProgress(const TransferProgressStatus& status,
                                         const std::string& currentFile);

// The batch progress record: the "Transfer progress" header line
// (percent:currentBytes:totalBytes:rate), "Current File : name" when a name is known, then two
// blanks and "\n".
[[nodiscard]] std::string formatBatchProgress(const TransferProgressStatus& status,
                                              const std::string& currentFile);

// Whether a batch progress record is due at wall-clock second `now` for a program started at
// second `start`.
[[nodiscard]] bool isBatchProgressDue(std::int64_t now, std::int64_t start) noexcept;

// One step of the spinner: "\b \b" unless it is the first step, then "/" or "\\" by `forward`;
// updates both flags.
[[nodiscard]] std::string animateTick(bool& firstTime, bool& forward);

// The statistics block (batch: one "Transfer stats" record; otherwise the labelled table).
[[nodiscard]] std::string formatTransferStats(const TransferStats& stats,
                                              const std::string& direction, bool batchMode);

// The per-file statistics (batch: one "File transfer stats" record per file; otherwise the
// table); empty when the list is empty.
[[nodiscard]] std::string formatFileStats(const TransferStats& stats, bool batchMode);

// True when server-side encryption is enabled, there is at least one server and the first
// server's host does not end with AMAZON_SERVER_NAMES_SUFFIX.
[[nodiscard]] bool isServerSideEncryptionWarningRequired(bool enabled,
                                                         const std::vector<Server>& servers);

// Why the program cancels its transfer (the text after "Transfer cancelled: "): standard input
// of a batch run ended, or a signal arrived ("by signal SIGINT", "by signal SIGTERM", "by
// signal N" for others).
inline const std::string CANCEL_REASON_STDIN_CLOSED = "standard input closed";
[[nodiscard]] std::string signalCancelReason(int signal);

// The text after "Transfer cancelled: " for a cancel event from `source` (the event's SOURCE):
// a local cancel shows `localReason`, or "by the application" when the program recorded none;
// any other source is the server's: "by the server", with the source in parentheses when there
// is one (control characters escaped).
[[nodiscard]] std::string cancelledText(const std::string& source, const std::string& localReason);

// ---- The runner -------------------------------------------------------------------------------

// One per process: a second instance while one exists throws std::logic_error("TransferRunner
// is initialized more than once"). Build it after TransferLibraryImpl::initialize and destroy it
// before cleanup. The handlers run on the library's threads, never throw, and write through the
// console lock; cancelTransfer may be called from any thread (the signal thread, the cancel
// detector). Signals are not handled here: see SignalWatcher.
class TransferRunner {
 public:
  // Copies the configuration, builds the transfer (a filtering upload or download when any
  // filter list is non-empty), applies the configuration, opens the log file (mode 0600 when
  // created) and subscribes the handlers. Throws what building or applying throws.
  explicit TransferRunner(const TransferConfig& config);
  ~TransferRunner();
  TransferRunner(const TransferRunner&) = delete;
  TransferRunner& operator=(const TransferRunner&) = delete;

  void startTransfer();
  void waitForTransferCompletion();
  // The transfer's cancel: 0, or 1 when a cancel was already under way. `reason` (see
  // CANCEL_REASON_STDIN_CLOSED, signalCancelReason) is what the cancelled line names; the
  // first cancel's reason stays.
  int cancelTransfer(const std::string& reason = {});
  [[nodiscard]] TransferState getTransferState();
  [[nodiscard]] std::shared_ptr<Transfer> getTransfer() const { return _xfer; }

  void setCurrentFileName(const std::string& name);
  [[nodiscard]] std::string getCurrentFileName();

  void logMessage(const std::string& transferId, const std::string& message);
  void logMessageDiagnose(const std::string& transferId, const std::string& message);
  void handleTransferStatus(const std::shared_ptr<const TransferStateEvent>& event);
  void handleTransferError(const std::shared_ptr<const TransferError>& error);
  void handleTransferEvent(const std::shared_ptr<const TransferEvent>& event);
  void handleTransferProgress(const std::shared_ptr<const TransferProgress>& progress);

  void displayTransferStats();
  // The per-file statistics, the named items that were not found listed after the files.
  void displayTransferFileStats();
  // Once the transfer has ended: the process exit code for its result (RunOutcome.hpp), after
  // printing the one "Transfer error" line of a completed transfer that lost named items or
  // selected nothing.
  int reportRunOutcome();
  bool isServerSideEncryptionWarningRequired();
  void displayServerSideEncryptionWarning(std::ostream& out);

  // Cancels the transfer of the process's runner: 0 when this started the cancel, 1 when one
  // was already under way or no runner exists. Called from the signal thread, never from a
  // signal handler.
  static int doCancelTransfer(int signal);

 private:
  void writeLog(const std::string& text);
  void writeOut(const std::string& text);

  TransferConfig _xferConfig;
  std::shared_ptr<Transfer> _xfer;
  std::mutex _mutex;  // guards _currentFileName
  std::string _currentFileName;
  std::mutex _logLock;  // guards the log file
  std::ofstream _logFile;
  bool _useLogFile = false;
  std::mutex _progressLock;  // guards the progress figures and the spinner
  TransferProgressStatus _transferProgressStatus;
  bool _tickFirst = true;
  bool _tickForward = true;
  std::int64_t _startTime = 0;
  // Whether the user's filters left every candidate out; null without filters.
  std::function<bool()> _filtersLeftEverythingOut;
  std::mutex _cancelLock;  // guards _cancelReason
  std::string _cancelReason;

  static std::mutex _thisLock;
  static TransferRunner* _this;
};

// The statistics, the per-file statistics when asked for, and the server-side encryption
// warning when it applies.
void displayTransferResults(const std::shared_ptr<TransferRunner>& runner, bool fileReport);

}  // namespace Halvoric::Qrv
