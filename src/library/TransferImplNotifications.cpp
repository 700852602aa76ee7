// The transfer's engine notification sinks, its state changes and events, progress, the
// statistics record and its publishing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "bridge/FileTypes.hpp"
#include "bridge/TransferVUZTamer.hpp"
#include "engine/cte_session.hpp"
#include "engine/msgbrkr_cmds.hpp"
#include "engine/notifications.hpp"
#include "library/TransferImpl.hpp"
#include "library/TransferLibraryImpl.hpp"
#include "service/APIRequestFactory.hpp"
#include "service/APIRequestPublishStatsDetailed.hpp"
#include "service/ApiKeyResponseParser.hpp"
#include "service/NetworkInfoProvider.hpp"
#include "service/ProtocolConnectionInfo.hpp"
#include "service/RequestCancellation.hpp"
#include "service/TransferStatsBuilder.hpp"
#include "service/TransferStatsGenerator.hpp"
#include "service/TransportEngineStats.hpp"

namespace Halvoric::Qrv {

namespace {

// A fixed-size engine text field up to its first NUL (the field may be full without one).
template <std::size_t N>
std::string fieldText(const char (&field)[N]) {
  // strnlen stops at N, so a field filled to its end without a NUL gives all N characters and
  // nothing past the array is read. For example, a char[8] holding "abc" followed by NULs gives
  // "abc".
  return std::string(field, strnlen(field, N));
}

// Clamps the engine's signed counts to zero, so -1 reads 0 instead of wrapping to a huge unsigned
// value.
std::uint64_t nonNegative(int value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The statistics record from an engine record: the engine's counts and, over every attempt,
// the run's bytes moved, duration and average rate. The record counts towards the run when it
// belongs to the open attempt.
void refreshTransferStats(TransferStats& stats, TransferStatsAccumulator& run,
                          const cte_stats_record& record) {
  // observe has to run before figures(), so the figures already include this record when it
  // belongs to the open attempt.
  run.observe(record);
  const TransferRunFigures figures = run.figures();
  stats._transferProtocol = fieldText(record.csr_protocol);
  stats._totalBytesToTransfer = record.csr_bytesToTransfer;
  stats._filesToTransfer = nonNegative(record.csr_filesToTransfer);
  stats._filesTransferred = nonNegative(record.csr_filesTransferred);
  stats._filesSkipped = nonNegative(record.csr_filesSkipped);
  // The error count comes from the accumulator rather than straight from the record, so files a
  // cancel closed off (handed over in endStatsAttempt) can be left out.
  stats._filesInError = run.filesInError(record);
  // Bytes, duration and rate come from the run's figures across every attempt, not from this one
  // session's record, so a restart does not reset them to zero.
  stats._totalBytesTransferred = figures.bytesMoved;
  stats._transferDuration = figures.durationMs;
  stats._avgTransferRate = figures.averageRate;
}

}  // namespace

// ---- State and event raising ------------------------------------------------------------------

bool TransferImpl::setTransferState(TransferState state) {
  // updateTransferState applies the state rules on the atomic. When it refuses the change or
  // nothing changes, no state record is raised, so listeners see each real change once.
  if (!updateTransferState(_currentState, state)) {
    return false;
  }
  _transferEventSignal.raise(TransferNotificationType::TRANSFER_STATUS_TYPE,
                             std::make_shared<TransferStateEvent>(_transferId, state));
  return true;
}

// Raises nothing and ignores the state rules, so a final state from an earlier run can be
// overwritten when a new run starts.
void TransferImpl::forceTransferState(TransferState state) {
  _currentState.store(state);
}

TransferState TransferImpl::getTransferState() {
  return _currentState.load();
}

void TransferImpl::fireTxEventNotification(TransferEventType type,
                                           const TransferEvent::EventData& data,
                                           const std::string& message) {
  // The event is checked against the state at the moment it is raised. Callers that also change
  // the state fire the event first, so it is judged against the state before the change.
  if (!TransferEvent::isDeliveredInState(type, _currentState.load())) {
    return;
  }
  _transferEventSignal.raise(TransferNotificationType::TRANSFER_EVENT_TYPE,
                             std::make_shared<TransferEvent>(type, _transferId, data, message));
}

void TransferImpl::raiseError(std::shared_ptr<TransferError> error) {
  // A null error is dropped, which lets the error sink pass on an outcome that carries no error.
  if (error) {
    _transferEventSignal.raise(TransferNotificationType::TRANSFER_ERROR_TYPE, std::move(error));
  }
}

// ---- Engine sinks -----------------------------------------------------------------------------

void TransferImpl::processCoreNotification(int code, void* data) {
  // Every branch runs inside one try, because this is called on engine threads and nothing may
  // propagate back into the engine.
  try {
    switch (code) {
      case CLNT_SESSION_STATUS: {
        // Only state 2, which this code logs as SES_ACTIVE, leads to a state change. Every other
        // session state is just logged.
        const long state = NOTIFY_DATA_INT(data);
        _logger->xferlog(false, "CLNT_SESSION_STATUS event notification: state: %ld\n", state);
        if (state == 2) {
          _logger->xferlog(false, "Core event notification: code: SES_ACTIVE\n");
          // The state rules may refuse this, for example when a cancel has already moved the state
          // on. The result is not checked.
          setTransferState(TransferState::TRANSFERRING);
        }
        break;
      }
      case CLNT_CONTROL_CHANNEL_STATUS:
        _logger->xferlog(false, "CLNT_CONTROL_CHANNEL_STATUS event notification: state: %ld\n",
                         static_cast<long>(NOTIFY_DATA_INT(data)));
        break;
      case CLNT_DATA_CHANNEL_STATUS:
        _logger->xferlog(false, "CLNT_DATA_CHANNEL_STATUS event notification: state: %ld\n",
                         static_cast<long>(NOTIFY_DATA_INT(data)));
        break;
      case CLNT_STATISTICS: {
        _logger->xferlog(false, "CLNT_STATISTICS notification received\n");
        // A statistics notification purged at the end of a session arrives without its record.
        if (data == nullptr) {
          break;
        }
        const auto* record = static_cast<const cte_stats_record*>(data);
        // Progress records are built only while _trackStats is set. The statistics record is
        // refreshed either way (unless its session's statistics are already closed).
        if (_trackStats.load()) {
          generateProgress(*record);
        }
        updateSessionTransferStats(*record);
        break;
      }
      case CLNT_REMOTE_COMMAND: {
        if (data == nullptr) {
          break;
        }
        const auto* command = static_cast<const msgbrkr_cmdbroadcast*>(data);
        // A command without a source is the local throttle call, which names this host as
        // its issuer: report it under that name so that it reads LOCAL.
        std::string source = fieldText(command->cmd_source);
        if (source.empty())
          source = fieldText(command->issuer_name);
        switch (command->cmd_name_key) {
          case BRKRCMD_SETBANDWITH: {
            _logger->xferlog(false, "SetBandwidth broker command received\n");
            _logger->xferlog(false, "Bandwidth command received with a throttle of %d\n",
                             command->throttle);
            // Bytes per second in the command, bits per second in the event; a throttle that
            // was not given (-1) reads 0.
            const std::uint64_t bitsPerSecond = nonNegative(command->throttle) * 8U;
            const bool local = source == getLocalHostnameFromLibrary();
            // The throttle is multiplied from bytes to bits per second. For example, a throttle of
            // 125000 bytes per second becomes an event value of 1000000. The source is reported as
            // LOCAL only when it equals this host's name.
            fireTxEventNotification(
                TransferEventType::BANDWIDTH_THROTTLE_EVENT,
                {{TransferEvent::EventSource_KeyName, local ? "LOCAL" : "REMOTE"},
                 {TransferEvent::BandwidthThrottle_KeyName, std::to_string(bitsPerSecond)}},
                source);
            break;
          }
          case BRKRCMD_SETUPUDPTHRESHOLD:
            _logger->xferlog(false, "SetUDPThreshold broker command received\n");
            _logger->xferlog(false,
                             "UDP threshold command received, applying: ceiling: %d, floor: %d\n",
                             command->ceiling, command->floor);
            break;
          case BRKRCMD_CANCEL:
            _logger->xferlog(false, "Cancel broker command received\n");
            // The cancel event is fired before the state becomes CANCELLING, so its delivery check
            // sees the state as it was before the cancel.
            fireTxEventNotification(TransferEventType::TRANSFER_CANCELLED_EVENT,
                                    {{TransferEvent::EventSource_KeyName, source}}, "");
            setTransferState(TransferState::CANCELLING);
            break;
          case BRKRCMD_COMPONENT_WAIT:
            _logger->xferlog(false, "Component wait broker command received: %llu\n",
                             static_cast<unsigned long long>(command->waitTimeEstimate));
            _logger->xferlog(false, "Wait command info - source=%s, manager=%s\n", source.c_str(),
                             fieldText(command->manager_name).c_str());
            // As with cancel, the queued event is fired while the state is still the earlier one.
            // Only after that is QUEUED requested.
            fireTxEventNotification(
                TransferEventType::TRANSFER_QUEUED,
                {{TransferEvent::WaitTimeEstimate_KeyName,
                  std::to_string(static_cast<long>(command->waitTimeEstimate))}},
                source);
            setTransferState(TransferState::QUEUED);
            break;
          case BRKRCMD_COMPONENT_RUN:
            // Run and UDP-threshold commands are only logged. They raise no event and change no
            // state.
            _logger->xferlog(false, command->runIsReleased
                                        ? "Component run broker command received, now running\n"
                                        : "Component run broker command received, still queued\n");
            break;
          default:
            break;
        }
        break;
      }
      case CLNT_PREFILE:
        if (data != nullptr) {
          // The engine's data is taken as a NUL-terminated path and becomes the event's message.
          fireTxEventNotification(TransferEventType::PRE_FILE_EVENT, {},
                                  static_cast<const char*>(data));
        }
        break;
      case CLNT_PROTOFALLBACK: {
        if (data == nullptr) {
          break;
        }
        const auto* fallback = static_cast<const protocol_fallback_info*>(data);
        // A warning is logged only when there was a previous protocol and the new protocol is 1 or
        // 3. Any other switch passes without a log line.
        if (fallback->previousProtocol != 0) {
          if (fallback->currentProtocol == 1) {
            _logger->xferlog(false,
                             "CLNT_PROTOFALLBACK: "
                             "TransferFallbackWarningText{threeStarService}{twoStarService}\n");
          } else if (fallback->currentProtocol == 3) {
            _logger->xferlog(false,
                             "CLNT_PROTOFALLBACK: "
                             "TransferFallbackWarningText{twoStarService}{oneStarService}\n");
          }
        }
        break;
      }
      case CLNT_PROTOCONNECTION: {
        if (data == nullptr) {
          break;
        }
        const auto* connection = static_cast<const protocol_connection_info*>(data);
        // The event is raised first. The connected server name is then stored under _statsMutex,
        // because getTransferStats reads _transferAgent under that lock and reports it as the
        // server.
        const ProtocolConnectionInfo info = ProtocolConnectionInfo::fromEngineFields(
            connection->connectedProtocol, connection->connectedHostName, connection->usedRelay);
        generateProtocolConnectionEvent(info);
        std::lock_guard<std::mutex> lock(_statsMutex);
        _transferAgent = info.getServerName();
        break;
      }
      case CLNT_NAMECOLLISION:
        if (data != nullptr) {
          _logger->xferlog(false, "File name collision detected: %s\n",
                           static_cast<const char*>(data));
        }
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    // The logging in the catch block is guarded again, so a throwing log handler cannot escape
    // into the engine thread.
    try {
      _logger->xferlog(true, "Engine notification %d failed: %s\n", code, e.what());
    } catch (...) {
      // The engine thread must go on whatever the log handler does.
    }
  } catch (...) {
    try {
      _logger->xferlog(true, "Engine notification %d failed\n", code);
    } catch (...) {
      // As above.
    }
  }
}

void TransferImpl::processCoreErrorNotification(void* context, int messageId, int severity,
                                                char* text, int length) {
  (void)context;
  try {
    // The engine text is built from the pointer and the given length, not from a terminator.
    const std::string_view engineText = TransferErrorsMap::engineText(text, length);
    CoreErrorOutcome outcome = _errorMap.processCoreErrorMessage(
        messageId, severity, engineText, _currentState.load(), _transferId, _direction);
    // Not-found items are gathered from every message, inside a run or not, before any decision
    // about logging or raising.
    noteItemsNotFound(messageId, engineText);
    // Without an engine log folder the engine traces every message to this transfer's logger
    // itself: logging it here too would show it twice.
    const std::shared_ptr<TransferVUZTamer> engine = _xferEngine;
    // The message counts as already traced only when the engine both uses this transfer's logger
    // and has a trace context. A missing engine object also means it is logged here.
    const bool tracedToLogger = engine && engine->getLegacyLogger() == _logger.get() &&
                                engine->getTraceContext() != nullptr;
    if (!tracedToLogger) {
      _logger->xferlog(outcome.logForced, "%s", outcome.logLine.c_str());
    }
    // During a run a message only explains why an attempt failed; a failed run reports its
    // cause once, when it ends.
    if (_failureCause.noteEngineMessage(messageId, severity, engineText)) {
      return;
    }
    raiseError(std::move(outcome.error));
  } catch (const std::exception& e) {
    try {
      _logger->xferlog(true, "Engine message %d failed: %s\n", messageId, e.what());
    } catch (...) {
      // The engine thread must go on whatever the log handler does.
    }
  } catch (...) {
    try {
      _logger->xferlog(true, "Engine message %d failed\n", messageId);
    } catch (...) {
      // As above.
    }
  }
}

// ---- Progress and statistics ------------------------------------------------------------------

void TransferImpl::generateProgress(const cte_stats_record& record) {
  try {
    _logger->xferlog(false,
                     "Stats: tb: %llu, skipped: %llu, acked: %llu, acked_recv: %llu, "
                     "total_transferred: %llu session_transferred: %llu\n",
                     static_cast<unsigned long long>(record.csr_bytesToTransfer),
                     static_cast<unsigned long long>(record.csr_bytesSkipped),
                     static_cast<unsigned long long>(record.csr_nwacked),
                     static_cast<unsigned long long>(record.csr_nwacked_recv),
                     static_cast<unsigned long long>(record.csr_totalBytesTransferred),
                     static_cast<unsigned long long>(record.csr_sessionBytesTransferred));
    std::shared_ptr<TransferProgress> progress;
    {
      // The lock covers the figures, the accumulator and the rate window together. The record is
      // raised after the lock is released.
      std::lock_guard<std::mutex> lock(_statsMutex);
      const TransferProgressFigures engine =
          _xferStats->generateProgressFigures(_transferId, _direction, record);
      _runStats.observe(record);
      const std::int64_t now = _statsClock();
      // The window receives the run's total bytes at a monotonic time. The rate it returns is the
      // change over the window in bits per second, as the header states.
      _rateWindow.add(now, _runStats.figures().bytesMoved);
      // The run accumulator combines the engine's position with what this run showed before, so
      // the shown bytes never go backwards after a restart.
      const TransferProgressFigures f = _runStats.progress(engine, _rateWindow.rate(now));
      progress = std::make_shared<TransferProgress>(f.transferId, f.bytesTransferred, f.totalBytes,
                                                    f.percentComplete, f.estimatedTimeRemaining,
                                                    f.transferRate);
    }
    // Any state ordered after CANCELLING counts as over. Tracking stops, so later statistics
    // notifications build no more progress, but this record is still raised.
    if (static_cast<int>(_currentState.load()) > static_cast<int>(TransferState::CANCELLING)) {
      _trackStats = false;
    }
    _transferEventSignal.raise(TransferNotificationType::TRANSFER_PROGRESS_TYPE, progress);
  } catch (const std::exception& e) {
    _logger->xferlog(false, "Exception caught processing stats: %s\n", e.what());
  }
}

void TransferImpl::updateSessionTransferStats(const cte_stats_record& record) {
  std::lock_guard<std::mutex> lock(_statsMutex);
  // Once endStatsAttempt has closed the session's statistics, a late record is ignored and the
  // final record stays.
  if (_runStats.attemptOpen()) {
    refreshTransferStats(_lastBasicTxStats, _runStats, record);
  }
}

void TransferImpl::updateTransferStats(const cte_stats_record& record) {
  std::lock_guard<std::mutex> lock(_statsMutex);
  // Unlike the session variant, this always refreshes. It is for callers that hand over a record
  // of the attempt itself.
  refreshTransferStats(_lastBasicTxStats, _runStats, record);
}

void TransferImpl::beginStatsAttempt() {
  std::lock_guard<std::mutex> lock(_statsMutex);
  _runStats.beginAttempt();
  // The shown rate is the rate of this attempt, counted from its start (not over the restart
  // delay before it).
  _rateWindow.reset();
  // A baseline sample at the attempt's start, so the first rate is measured from now and not
  // across the restart delay.
  _rateWindow.add(_statsClock(), _runStats.figures().bytesMoved);
}

void TransferImpl::endStatsAttempt(const cte_stats_record& beforeClose,
                                   const cte_stats_record& afterClose,
                                   const cte_stats_record& final) {
  // The files the session closed off unfinished; when a cancel ended the session they were
  // cut short by it, not failed.
  const TransferState state = _currentState.load();
  // A cancel is recognised either by the flag or by the state, because a broker cancel sets only
  // the state.
  const bool cancelled = _isCancelled.load() || state == TransferState::CANCELLING ||
                         state == TransferState::CANCELLED;
  // The count of files the close marked as failed. For example, 2 before and 5 after means 3 were
  // closed off. A negative difference becomes 0 further down.
  const int closedOff = afterClose.csr_failedFiles - beforeClose.csr_failedFiles;
  std::lock_guard<std::mutex> lock(_statsMutex);
  // Closed-off files are passed on only for a cancelled session. Otherwise they stay counted as
  // failed.
  _runStats.endAttempt(final, cancelled ? nonNegative(closedOff) : 0U);
  // Kept for makeFinalProgress, which uses this record's times and total.
  _lastRawStatsRec = final;
}

std::shared_ptr<TransferProgress> TransferImpl::makeFinalProgress() {
  std::uint64_t failedBytes = 0;
  {
    // _sessionMutex is released before _statsMutex is taken, so the two locks are never held
    // together here.
    std::lock_guard<std::recursive_mutex> lock(_sessionMutex);
    for (const FileStat& file : _lastPerFileCteStats) {
      if (file._fileStatus == FileDispositionTypes::FAILED) {
        // A saturating add: the sum stops at UINT64_MAX instead of wrapping.
        failedBytes += std::min(file._fileSize, UINT64_MAX - failedBytes);
      }
    }
  }
  std::lock_guard<std::mutex> lock(_statsMutex);
  const cte_stats_record& record = _lastRawStatsRec;
  // Either time being zero is taken to mean the engine never reported a transfer start or end, and
  // no final record is made.
  if (record.csr_transferStartTime == 0 || record.csr_transferEndTime == 0) {
    return nullptr;
  }
  const std::uint64_t total = record.csr_bytesToTransfer;
  // For example, a total of 1000 with 300 failed bytes gives 700. When failed bytes reach or
  // exceed the total, 0 is used instead of an underflowing subtraction.
  const std::uint64_t done = total > failedBytes ? total - failedBytes : 0U;
  const TransferProgressFigures f = _runStats.finalProgress(_transferId, total, done);
  return std::make_shared<TransferProgress>(f.transferId, f.bytesTransferred, f.totalBytes,
                                            f.percentComplete, f.estimatedTimeRemaining,
                                            f.transferRate);
}

TransferStats TransferImpl::getTransferStats() {
  // Outside the lock: these may ask the system.
  const std::string hostName = getLocalHostnameFromLibrary();
  const std::string hostIP = getHostIPFromConnectionInfo();
  std::lock_guard<std::mutex> lock(_statsMutex);
  _lastBasicTxStats._hostName = hostName;
  _lastBasicTxStats._hostIP = hostIP;
  _lastBasicTxStats._transferId = _transferId;
  _lastBasicTxStats._transferDirection = _direction;
  // Each call stamps the identity fields and the current state onto the stored record and returns
  // a copy of it.
  _lastBasicTxStats._transferState = _currentState.load();
  _lastBasicTxStats._server = _transferAgent;
  _lastBasicTxStats._version = TransferStats::RECORD_VERSION;
  return _lastBasicTxStats;
}

void TransferImpl::noteItemsNotFound(int messageId, std::string_view engineText) {
  std::vector<std::string> names;
  // At most one name is taken from the message itself.
  if (std::optional<std::string> name =
          TransferErrorsMap::notFoundItemName(messageId, engineText)) {
    names.push_back(std::move(*name));
  }
  std::lock_guard<std::mutex> lock(_notFoundMutex);
  // A download message saying nothing was found replaces that name with every requested item.
  if (TransferErrorsMap::isNothingFoundMessage(messageId) &&
      _direction == TransferDirection::DOWNLOAD) {
    names = _itemsRequested;  // the server offered none of the objects asked for
  }
  for (std::string& name : names) {
    // A linear search keeps each name once, in the order it was first reported.
    if (std::find(_itemsNotFound.begin(), _itemsNotFound.end(), name) == _itemsNotFound.end()) {
      _itemsNotFound.push_back(std::move(name));
    }
  }
}

std::vector<std::string> TransferImpl::getItemsNotFound() {
  std::lock_guard<std::mutex> lock(_notFoundMutex);
  return _itemsNotFound;
}

TransferStats TransferImpl::getDetailedTransferStats() {
  // The lock is held across the validity check and the read, so that a session ending under
  // _sessionMutex cannot close between the two.
  std::lock_guard<std::recursive_mutex> lock(_sessionMutex);
  TransferStats stats = getTransferStats();
  const bool over =
      static_cast<int>(_currentState.load()) > static_cast<int>(TransferState::CANCELLING);
  // After the run, or without a live session, the per-file figures saved from the last session are
  // returned.
  if (over || !_xferEngine->isSessionValid()) {
    stats._fileStats = _lastPerFileCteStats;
  } else {
    stats._fileStats = _xferEngine->getTransferFileStats();
  }
  return stats;
}

void TransferImpl::generateProtocolConnectionEvent(const ProtocolConnectionInfo& info) {
  const auto display = ProtocolConnectionInfo::CTE_PROTOCOL_STRING_MAP.find(info.getProtocol());
  const auto scheme = ProtocolConnectionInfo::CTE_PROTOCOL_NAMES_MAP.find(info.getProtocol());
  // A protocol with no entry in a map gives empty text, for both the logged name and the event
  // message.
  const std::string protocolText =
      display != ProtocolConnectionInfo::CTE_PROTOCOL_STRING_MAP.end() ? display->second : "";
  const std::string schemeText =
      scheme != ProtocolConnectionInfo::CTE_PROTOCOL_NAMES_MAP.end() ? scheme->second : "";
  if (info.getRelayName().empty()) {
    _logger->xferlog(true, "Successfully connected using '%s' to server: '%s'\n",
                     protocolText.c_str(), info.getServerName().c_str());
  } else {
    _logger->xferlog(true, "Successfully connected using '%s' to server: '%s' via relay: '%s'\n",
                     protocolText.c_str(), info.getServerName().c_str(),
                     info.getRelayName().c_str());
  }
  // The event data is the connection's map, and the message is the protocol's scheme name.
  const auto eventMap = info.generateEventMap();
  fireTxEventNotification(TransferEventType::PRE_TRANSFER_EVENT,
                          TransferEvent::EventData(eventMap.begin(), eventMap.end()), schemeText);
}

void TransferImpl::publishStats() {
  try {
    NetworkConnectionInfo networkInfo;
    // Without a provider, the default network information is published.
    if (NetworkInfoProvider* provider = TransferLibraryImpl::getNetworkInfoProvider()) {
      networkInfo = provider->getNetworkConnectionInfo();
    }
    TransferStats stats = getTransferStats();
    // A non-empty jsId replaces the transfer id in the published document only. _lastBasicTxStats
    // keeps the real id.
    if (const std::string jsId = _varTable->getVarTableEntry(propertyKey("jsId")); !jsId.empty()) {
      stats._transferId = jsId;
    }
    auto generator = makeTransferStatsDocument(stats, networkInfo, getLocalHostnameFromLibrary(),
                                               _varTable->getVarTableEntry(propertyKey("api_key")),
                                               _apiKeyResponseParser->getIdentityDataExcludes());
    std::shared_ptr<RequestCancellation> cancellation;
    {
      // The token is copied under _restartMutex, the lock it is guarded by for cancel, so a cancel
      // can also end this publish request.
      std::lock_guard<std::mutex> lock(_restartMutex);
      cancellation = _requestCancellation;
    }
    auto request = APIRequestFactory::getPublishStatsDetailedRequest();
    // Each retry notice goes into the transfer's log as a forced line.
    request->setRetryNotice(
        [this](const std::string& text) { _logger->xferlog(true, "%s\n", text.c_str()); });
    request->publishDetailedStats(_apiKeyResponseParser->getStatsURL(), generator, cancellation);
  } catch (const std::exception& e) {
    // A failed publish is only logged. It never throws back into the run that called it.
    _logger->xferlog(false, "%s", (std::string(e.what()) + "\n").c_str());
  }
}

}  // namespace Halvoric::Qrv
