/*
 * Runs one transfer described by a TransferConfig and turns its callbacks into console, log and
 * batch report text. The constructor claims a single static slot for the live runner, builds a
 * download or upload (a filtering subclass when any include or exclude filter exists), applies the
 * configuration, opens the optional log file and subscribes its handlers. The handlers run on the
 * transfer's threads, format text with the free report functions and write it under the console
 * mutex. Progress state, the current file name and the cancel reason each have their own lock.
 * Expected use: construct, startTransfer, waitForTransferCompletion, then display the results and
 * call reportRunOutcome.
 */
#include "TransferRunner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "Console.hpp"
#include "CustomFilterDownload.hpp"
#include "CustomFilterUpload.hpp"
#include "RunOutcome.hpp"
#include "library/StringUtilities.hpp"

namespace Halvoric::Qrv {

namespace {

// Whole seconds on the system clock, so batch progress timing has one-second granularity.
std::int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// N plus the approximate size in the largest unit it exceeds.
std::string byteCountText(std::uint64_t n) {
  std::string text = std::to_string(n);
  // The tests are strict and the shifts truncate: 1048576 gives "1048576 (~1024 KB)", and
  // 3221225472 gives "3221225472 (~3 GB)".
  if (n > 1073741824ULL) {
    text += " (~" + std::to_string(n >> 30) + " GB)";
  } else if (n > 1048576ULL) {
    text += " (~" + std::to_string(n >> 20) + " MB)";
  } else if (n > 1024ULL) {
    text += " (~" + std::to_string(n >> 10) + " KB)";
  }
  return text;
}

std::string stateText(TransferState state) {
  return TransferStateEvent::getTransferStateString(state);
}

}  // namespace

// ---- Pure report forms ------------------------------------------------------------------------

std::string headerLine(const std::string& name, const std::string& content) {
  return name + HDR_SEP + content + "\n";
}

// Builds the interactive progress line, which starts with "\r\n" and ends in a newline only at 100
// %.
std::string formatProgress(const TransferProgressStatus& status, const std::string& currentFile) {
  const unsigned percent = status.percentComplete;
  // The width shrinks by one for each extra digit of the percentage (5 % uses 15, 50 % uses 14,
  // 100 % uses 13), so the byte and rate columns stay in place.
  const int width = percent == 100 ? 13 : (percent <= 9 ? 15 : 14);
  std::ostringstream out;
  out << std::setw(width) << "\r\nTotal " << percent << " %";

  const std::uint64_t bytes = status.currentBytes;
  bool plainBytes = false;
  if (bytes < 1024) {
    out << std::setw(width) << static_cast<double>(bytes) << " Bytes";
    plainBytes = true;
  } else if (bytes < 1048576) {
    // std::fixed and the precision stay set on the stream, so the rate below inherits them; rates
    // under 1024 are integers and are not affected.
    out << std::fixed << std::setprecision(3) << std::setw(width)
        << static_cast<double>(bytes) / 1024.0 << " KB";
  } else if (bytes < 1073741824) {
    out << std::fixed << std::setprecision(3) << std::setw(width)
        << static_cast<double>(bytes) / 1048576.0 << " MB";
  } else {
    out << std::fixed << std::setprecision(3) << std::setw(width)
        << static_cast<double>(bytes) / 1073741824.0 << " GB";
  }

  const std::uint64_t rate = status.currTransferRate;
  // " Bytes" is three characters longer than " KB", " MB" or " GB", so the rate column is three
  // narrower after a plain byte count to keep its right edge aligned.
  const int rateWidth = plainBytes ? 12 : 15;
  if (rate < 1024) {
    out << std::setw(rateWidth) << rate << " bps ";
  } else if (rate < 1048576) {
    out << std::fixed << std::setprecision(3) << std::setw(rateWidth)
        << static_cast<double>(rate) / 1024.0 << " Kbps";
  } else {
    out << std::fixed << std::setprecision(3) << std::setw(rateWidth)
        << static_cast<double>(rate) / 1048576.0 << " Mbps";
  }
  if (!currentFile.empty()) {
    out << "  Current File: " << currentFile;
  }
  // The final newline keeps the 100 % line from being overwritten by whatever is printed next.
  if (percent == 100) {
    out << '\n';
  }
  return out.str();
}

std::string formatBatchProgress(const TransferProgressStatus& status,
                                const std::string& currentFile) {
  // The record holds four fields joined by REC_SEP: percent, current bytes, total bytes and rate.
  // headerLine already ends in a newline, so any current file goes on the next line.
  std::string text =
      headerLine(HDR_XFER_PROGRESS, std::to_string(static_cast<unsigned>(status.percentComplete)) +
                                        REC_SEP + std::to_string(status.currentBytes) + REC_SEP +
                                        std::to_string(status.totalBytes) + REC_SEP +
                                        std::to_string(status.currTransferRate));
  if (!currentFile.empty()) {
    text += "Current File : " + currentFile;
  }
  text += "  \n";
  return text;
}

// Due when the elapsed seconds are a multiple of REPORTINTERVAL. Every event that lands in a
// matching second prints, including one in the start second itself; a matching second with no
// event prints nothing.
bool isBatchProgressDue(std::int64_t now, std::int64_t start) noexcept {
  return (now - start) % REPORTINTERVAL == 0;
}

// A two-frame spinner. "\b \b" erases the previous frame, except on the first call, and the frames
// alternate between '/' and '\'. The caller owns both flags; handleTransferProgress keeps them
// under _progressLock.
std::string animateTick(bool& firstTime, bool& forward) {
  std::string text;
  if (!firstTime) {
    text = "\b \b";
  }
  firstTime = false;
  text += forward ? "/" : "\\";
  forward = !forward;
  return text;
}

std::string formatTransferStats(const TransferStats& stats, const std::string& direction,
                                bool batchMode) {
  // The average rate times 8, shown as bps.
  const std::uint64_t avgBits = stats._avgTransferRate * 8;
  // The server's name and the protocol come from the server's answers.
  const std::string server = escapeControlCharacters(stats._server);
  const std::string protocol = escapeControlCharacters(stats._transferProtocol);
  if (batchMode) {
    // The batch record has thirteen fields in this fixed order, joined by REC_SEP and written as
    // one header line.
    const std::vector<std::string> fields = {direction,
                                             server,
                                             stateText(stats._transferState),
                                             protocol,
                                             std::to_string(stats._transferDuration),
                                             std::to_string(avgBits),
                                             std::to_string(stats._totalBytesToTransfer),
                                             std::to_string(stats._totalBytesTransferred),
                                             std::to_string(stats._restarts),
                                             std::to_string(stats._filesToTransfer),
                                             std::to_string(stats._filesTransferred),
                                             std::to_string(stats._filesSkipped),
                                             std::to_string(stats._filesInError)};
    std::string record;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      record += (i == 0 ? "" : REC_SEP) + fields[i];
    }
    return headerLine(HDR_XFER_STATS, record);
  }

  std::string duration = std::to_string(stats._transferDuration) + " ms";
  // Adds whole seconds, truncated: 2500 gives "2500 ms (~2 sec)".
  if (stats._transferDuration > 1000) {
    duration += " (~" + std::to_string(stats._transferDuration / 1000) + " sec)";
  }
  std::string rate = std::to_string(avgBits) + " bps";
  // The thresholds test the unscaled rate but the shifts apply to the bit value: a rate of 2000
  // gives avgBits 16000 and "16000 bps (~15 Kbps)".
  if (stats._avgTransferRate > 1048576) {
    rate += " (~" + std::to_string(avgBits >> 20) + " Mbps)";
  } else if (stats._avgTransferRate > 1024) {
    rate += " (~" + std::to_string(avgBits >> 10) + " Kbps)";
  }
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Transfer Direction", direction},
      {"Target Server", server},
      {"State", stateText(stats._transferState)},
      {"Protocol", protocol},
      {"Transfer Duration", duration},
      {"Avg. Transfer Rate", rate},
      {"Total Bytes", byteCountText(stats._totalBytesToTransfer)},
      {"Bytes Transferred", byteCountText(stats._totalBytesTransferred)},
      {"Transfer Restarts", std::to_string(stats._restarts)},
      {"Total Files", std::to_string(stats._filesToTransfer)},
      {"Files Transferred", std::to_string(stats._filesTransferred)},
      {"Files Skipped", std::to_string(stats._filesSkipped)},
      {"Files in Error", std::to_string(stats._filesInError)},
  };
  std::ostringstream out;
  out << "\nTransfer Statistics:\n-------------------\n";
  for (const auto& [label, value] : rows) {
    // Labels are right-aligned in 18 columns, so every colon lines up.
    out << std::right << std::setw(18) << label << ": " << value << '\n';
  }
  return out.str();
}

// Returns an empty string in either mode when there are no file stats. Batch mode writes one
// header line per file (status, size, bytes transferred, escaped name); otherwise it writes a
// left-aligned table of 10, 15 and 15 columns.
std::string formatFileStats(const TransferStats& stats, bool batchMode) {
  if (stats._fileStats.empty()) {
    return {};
  }
  std::ostringstream out;
  if (batchMode) {
    for (const auto& f : stats._fileStats) {
      out << headerLine(HDR_XFER_FILE_STATS, f._fileStatus + REC_SEP + std::to_string(f._fileSize) +
                                                 REC_SEP + std::to_string(f._fileBytesTransferred) +
                                                 REC_SEP + escapeControlCharacters(f._fileName));
    }
    return out.str();
  }
  out << "\nFile Statistics:\n---------------\n" << std::left;
  out << std::setw(10) << "Status" << std::setw(15) << "Size (Bytes)" << std::setw(15)
      << "Bytes          "
      << "Transferred File" << '\n';
  out << std::setw(10) << "------" << std::setw(15) << "------------" << std::setw(15)
      << "-----          "
      << "----------------" << '\n';
  for (const auto& f : stats._fileStats) {
    out << std::setw(10) << f._fileStatus << std::setw(15) << f._fileSize << std::setw(15)
        << f._fileBytesTransferred << escapeControlCharacters(f._fileName) << '\n';
  }
  return out.str();
}

// Only the first server's host is checked. It is lowercased, so a match against
// AMAZON_SERVER_NAMES_SUFFIX ignores case, and the warning is needed only when encryption is on
// and the host does not end with that suffix.
bool isServerSideEncryptionWarningRequired(bool enabled, const std::vector<Server>& servers) {
  if (!enabled || servers.empty()) {
    return false;
  }
  std::string host = servers.front().getHost();
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string& suffix = AMAZON_SERVER_NAMES_SUFFIX;
  const bool endsWith = host.size() >= suffix.size() &&
                        host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
  return !endsWith;
}

// SIGINT and SIGTERM are named; any other number is printed as is, so 10 gives "by signal 10".
std::string signalCancelReason(int signal) {
  switch (signal) {
    case SIGINT:
      return "by signal SIGINT";
    case SIGTERM:
      return "by signal SIGTERM";
    default:
      return "by signal " + std::to_string(signal);
  }
}

// A "LOCAL" source shows the runner's stored reason, or "by the application" when none was stored.
// Any other source is the server, with its escaped text in parentheses when the source is not
// empty.
std::string cancelledText(const std::string& source, const std::string& localReason) {
  if (source == "LOCAL") {
    return localReason.empty() ? "by the application" : localReason;
  }
  return source.empty() ? "by the server"
                        : "by the server (" + escapeControlCharacters(source) + ")";
}

// ---- The runner -------------------------------------------------------------------------------

std::mutex TransferRunner::_thisLock;
// The one live runner, through which doCancelTransfer reaches it. It is read and written only
// under _thisLock.
TransferRunner* TransferRunner::_this = nullptr;

// The static slot is claimed before any other work, so a second runner throws std::logic_error
// while the first still exists.
TransferRunner::TransferRunner(const TransferConfig& config) : _xferConfig(config) {
  {
    std::lock_guard lock(_thisLock);
    if (_this != nullptr) {
      throw std::logic_error("TransferRunner is initialized more than once");
    }
    _this = this;
  }
  try {
    // Filtering is used when either the configuration-file filter list or the command-line filter
    // list is non-empty.
    const bool filtered =
        !_xferConfig.getFilesConfigFilter().empty() || !_xferConfig.getFilesCommandFilter().empty();
    if (_xferConfig.getDirection() == "download") {
      std::shared_ptr<Download> download;
      if (filtered) {
        auto filter = std::make_shared<CustomFilterDownload>(_xferConfig.getFilesConfigFilter(),
                                                             _xferConfig.getFilesCommandFilter(),
                                                             _xferConfig.getDownloadFolder());
        // Captures the filter's raw pointer. The object stays alive because _xfer holds it through
        // its base pointer.
        _filtersLeftEverythingOut = [filter = filter.get()]() {
          return filter->filtersLeftEverythingOut();
        };
        download = std::move(filter);
      } else {
        download = std::make_shared<Download>();
      }
      // apply may throw from the transfer's setters. The catch below then releases the static
      // slot.
      _xferConfig.apply(*download);
      _xfer = download;
    } else {
      std::shared_ptr<Upload> upload;
      if (filtered) {
        auto filter = std::make_shared<CustomFilterUpload>(_xferConfig.getFilesConfigFilter(),
                                                           _xferConfig.getFilesCommandFilter(),
                                                           _xferConfig.getFiles());
        _filtersLeftEverythingOut = [filter = filter.get()]() {
          return filter->filtersLeftEverythingOut();
        };
        upload = std::move(filter);
      } else {
        upload = std::make_shared<Upload>();
      }
      _xferConfig.apply(*upload);
      _xfer = upload;
    }

    const std::string& logName = _xferConfig.getLogFileName();
    if (!logName.empty()) {
      // Log lines can carry sensitive details: a new file is readable by its owner only.
      const int fd = ::open(logName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        _logFile.open(logName, std::ios::out | std::ios::app);
        _useLogFile = _logFile.good();
      }
    }
    // The reference point for isBatchProgressDue.
    _startTime = wallSeconds();

    // Every handler captures this, which is why the destructor must drop the transfer before any
    // member is destroyed.
    _xfer->setLogFunction(
        [this](const std::string& id, const std::string& message) { logMessage(id, message); });
    _xfer->setLogFunctionDiagnose([this](const std::string& id, const std::string& message) {
      logMessageDiagnose(id, message);
    });
    _xfer->subscribeForTransferErrors(
        [this](std::shared_ptr<const TransferError> e) { handleTransferError(e); });
    _xfer->subscribeForTransferEvents(
        [this](std::shared_ptr<const TransferEvent> e) { handleTransferEvent(e); });
    _xfer->subscribeForTransferStateEvents(
        [this](std::shared_ptr<const TransferStateEvent> e) { handleTransferStatus(e); });
    _xfer->subscribeForTransferProgress(
        [this](std::shared_ptr<const TransferProgress> p) { handleTransferProgress(p); });
  } catch (...) {
    // Drops the half-built transfer and frees the slot so a later runner can be built, then
    // rethrows.
    _xfer.reset();
    std::lock_guard lock(_thisLock);
    _this = nullptr;
    throw;
  }
}

TransferRunner::~TransferRunner() {
  {
    std::lock_guard lock(_thisLock);
    // The slot is cleared first, so a concurrent doCancelTransfer either finishes under the lock
    // before this point or finds nothing to cancel.
    _this = nullptr;
  }
  // The transfer's threads call back into this object: end them before any member goes.
  _xfer.reset();
  std::lock_guard lock(_logLock);
  if (_logFile.is_open()) {
    _logFile.close();
  }
}

void TransferRunner::startTransfer() {
  _xfer->startTransfer();
}

void TransferRunner::waitForTransferCompletion() {
  _xfer->waitForCompletion();
}

// Only the first reason is kept: a SIGTERM after a SIGINT still reports "by signal SIGINT". The
// return value is the transfer's cancel result.
int TransferRunner::cancelTransfer(const std::string& reason) {
  {
    std::lock_guard lock(_cancelLock);
    if (_cancelReason.empty()) {
      _cancelReason = reason;
    }
  }
  return _xfer->cancel();
}

TransferState TransferRunner::getTransferState() {
  return _xfer->getTransferState();
}

void TransferRunner::setCurrentFileName(const std::string& name) {
  // A name from the file system or the server: kept as it is shown.
  std::string shown = escapeControlCharacters(name);
  std::lock_guard lock(_mutex);
  _currentFileName = std::move(shown);
}

std::string TransferRunner::getCurrentFileName() {
  std::lock_guard lock(_mutex);
  return _currentFileName;
}

// _thisLock is held across the whole cancel, so the destructor cannot clear the slot and destroy
// the runner in the middle of the call.
int TransferRunner::doCancelTransfer(int signal) {
  std::lock_guard lock(_thisLock);
  if (_this == nullptr) {
    return 1;  // nothing (left) to cancel: the caller falls back to the default action
  }
  return _this->cancelTransfer(signalCancelReason(signal));
}

void TransferRunner::writeOut(const std::string& text) {
  std::lock_guard lock(consoleMutex());
  std::cout << text << std::flush;
}

// The log file is used while it is open and healthy. Otherwise the text goes to the console:
// standard error in batch mode, which keeps log text off standard output, and standard output
// otherwise.
void TransferRunner::writeLog(const std::string& text) {
  {
    std::lock_guard lock(_logLock);
    if (_useLogFile && _logFile.good()) {
      _logFile << text << std::flush;
      return;
    }
  }
  std::lock_guard lock(consoleMutex());
  std::ostream& out = _xferConfig.getBatchMode() ? std::cerr : std::cout;
  out << text << std::flush;
}

// These run on the transfer's threads, so every exception is swallowed and none propagates back
// into the transfer's callback.
void TransferRunner::logMessage(const std::string& transferId, const std::string& message) {
  try {
    writeLog("Log: [ " + transferId + " ] " + StringUtilities::escapeLogLine(message));
  } catch (...) {
  }
}

void TransferRunner::logMessageDiagnose(const std::string& transferId, const std::string& message) {
  try {
    writeLog("Diagnose log: [ " + transferId + " ] " + StringUtilities::escapeLogLine(message));
  } catch (...) {
  }
}

void TransferRunner::handleTransferStatus(const std::shared_ptr<const TransferStateEvent>& event) {
  try {
    // Outside batch mode, the leading newline breaks away from a progress or spinner line that has
    // not ended.
    std::string text = _xferConfig.getBatchMode() ? "" : "\n";
    text += headerLine(HDR_XFER_STATE, stateText(event->getTransferState()));
    writeOut(text);
  } catch (...) {
  }
}

void TransferRunner::handleTransferError(const std::shared_ptr<const TransferError>& error) {
  try {
    std::string text = _xferConfig.getBatchMode() ? "" : "\n";
    // The message may carry server text and names from outside.
    text +=
        headerLine(HDR_XFER_ERROR, TransferError::getErrorTypeAsString(error->getErrorType()) +
                                       " - " + escapeControlCharacters(error->getErrorMessage()));
    writeOut(text);
  } catch (...) {
  }
}

void TransferRunner::handleTransferEvent(const std::shared_ptr<const TransferEvent>& event) {
  try {
    // A missing or failing event key yields an empty string instead of an exception.
    const auto data = [&event](const char* key) {
      try {
        return event->getEventData(key);
      } catch (const std::exception&) {
        return std::string();
      }
    };
    std::string text;
    // PRE_TRANSFER clears the current file name and PRE_FILE sets it, which feeds the progress
    // lines. Event types without a case write an empty string.
    switch (event->getEventType()) {
      case TransferEventType::PRE_TRANSFER_EVENT:
        text = headerLine(HDR_XFER_PROTOCOL, escapeControlCharacters(event->getEventMessage()));
        setCurrentFileName("");
        break;
      case TransferEventType::TRANSFER_QUEUED:
        text =
            headerLine(HDR_XFER_QUEUED,
                       std::string("wait time estimate") + HDR_SEP +
                           escapeControlCharacters(data(TransferEvent::WaitTimeEstimate_KeyName)));
        break;
      case TransferEventType::PRE_FILE_EVENT:
        setCurrentFileName(event->getEventMessage());
        break;
      case TransferEventType::TRANSFER_CANCELLED_EVENT: {
        // Who or what cancelled: the program's own reason for a local cancel, else the server.
        std::string reason;
        {
          std::lock_guard lock(_cancelLock);
          reason = _cancelReason;
        }
        text = headerLine(HDR_XFER_CANCELLED, cancelledText(event->getSource(), reason));
        break;
      }
      case TransferEventType::RESTART_EVENT:
        text = headerLine(HDR_XFER_RESTART,
                          escapeControlCharacters(data(TransferEvent::RestartCount_KeyName)));
        break;
      default:
        break;
    }
    writeOut(text);
  } catch (...) {
  }
}

void TransferRunner::handleTransferProgress(
    const std::shared_ptr<const TransferProgress>& progress) {
  try {
    std::string text;
    {
      std::lock_guard lock(_progressLock);
      auto& s = _transferProgressStatus;
      s.currentBytes = progress->getBytesTransferred();
      s.totalBytes = progress->getTotalBytes();
      s.currTransferRate = progress->getTransferRate();
      s.percentComplete = progress->getPercentComplete();
      // A zero minimum means it has not been set yet, and samples taken before any bytes have
      // moved are ignored. For example, rates 0 (at 0 bytes), 500 and 300 leave min 300 and max
      // 500.
      s.maxTransferRate = std::max(s.maxTransferRate, s.currTransferRate);
      if (s.currentBytes != 0 &&
          (s.minTransferRate == 0 || s.currTransferRate < s.minTransferRate)) {
        s.minTransferRate = s.currTransferRate;
      }
      if (_xferConfig.getBatchMode()) {
        if (isBatchProgressDue(wallSeconds(), _startTime)) {
          text = formatBatchProgress(s, getCurrentFileName());
        } else if (s.percentComplete == 100) {
          text = "\n";
        }
      } else if (_xferConfig.getInteractive()) {
        text = formatProgress(s, getCurrentFileName());
      } else {
        text = animateTick(_tickFirst, _tickForward);
      }
    }
    // The text is written after _progressLock is released, so the console mutex is never taken
    // while that lock is held.
    writeOut(text);
  } catch (...) {
  }
}

void TransferRunner::displayTransferStats() {
  const TransferStats stats = _xfer->getDetailedTransferStats();
  writeOut(formatTransferStats(stats, _xferConfig.getDirection(), _xferConfig.getBatchMode()));
}

void TransferRunner::displayTransferFileStats() {
  TransferStats stats = _xfer->getDetailedTransferStats();
  // Adds the items the transfer could not find to the file list before it is formatted.
  stats._fileStats = withItemsNotFound(std::move(stats._fileStats), _xfer->getItemsNotFound());
  writeOut(formatFileStats(stats, _xferConfig.getBatchMode()));
}

int TransferRunner::reportRunOutcome() {
  // True only when a filtering transfer was built and its filters excluded every file. runOutcome
  // then decides the exit code and any error line.
  const bool leftEverythingOut = _filtersLeftEverythingOut && _filtersLeftEverythingOut();
  const RunOutcome outcome = runOutcome(
      _xfer->getTransferState(), _xfer->getDetailedTransferStats(), _xfer->getItemsNotFound(),
      _xferConfig.getDirection() == "download", leftEverythingOut);
  if (outcome.error) {
    const std::string lead = _xferConfig.getBatchMode() ? "" : "\n";
    writeOut(lead + headerLine(HDR_XFER_ERROR, *outcome.error));
  }
  return outcome.exitCode;
}

bool TransferRunner::isServerSideEncryptionWarningRequired() {
  return Halvoric::Qrv::isServerSideEncryptionWarningRequired(
      _xfer->getEnableServerSideEncryption(), _xfer->getServers());
}

void TransferRunner::displayServerSideEncryptionWarning(std::ostream& out) {
  std::lock_guard lock(consoleMutex());
  out << '\n' << SSE_UNSUPPORTED_WARNING << '\n' << std::flush;
}

// Prints the transfer statistics, then the per-file table when requested, then the server-side
// encryption warning when it applies.
void displayTransferResults(const std::shared_ptr<TransferRunner>& runner, bool fileReport) {
  runner->displayTransferStats();
  if (fileReport) {
    runner->displayTransferFileStats();
  }
  if (runner->isServerSideEncryptionWarningRequired()) {
    runner->displayServerSideEncryptionWarning(std::cout);
  }
}

}  // namespace Halvoric::Qrv
