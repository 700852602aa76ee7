// The transfer's engine notification sinks, its state changes and events, progress, the
// statistics record and its publishing.
#include <cstring>
#include <exception>
#include <string>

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
  return std::string(field, strnlen(field, N));
}

std::uint64_t nonNegative(int value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

// ---- State and event raising ------------------------------------------------------------------

bool TransferImpl::setTransferState(TransferState state) {
  if (!updateTransferState(_currentState, state)) {
    return false;
  }
  _transferEventSignal.raise(TransferNotificationType::TRANSFER_STATUS_TYPE,
                             std::make_shared<TransferStateEvent>(_transferId, state));
  return true;
}

void TransferImpl::forceTransferState(TransferState state) {
  _currentState.store(state);
}

TransferState TransferImpl::getTransferState() {
  return _currentState.load();
}

void TransferImpl::fireTxEventNotification(TransferEventType type,
                                           const TransferEvent::EventData& data,
                                           const std::string& message) {
  if (!TransferEvent::isDeliveredInState(type, _currentState.load())) {
    return;
  }
  _transferEventSignal.raise(TransferNotificationType::TRANSFER_EVENT_TYPE,
                             std::make_shared<TransferEvent>(type, _transferId, data, message));
}

void TransferImpl::raiseError(std::shared_ptr<TransferError> error) {
  if (error) {
    _transferEventSignal.raise(TransferNotificationType::TRANSFER_ERROR_TYPE, std::move(error));
  }
}

// ---- Engine sinks -----------------------------------------------------------------------------

void TransferImpl::processCoreNotification(int code, void* data) {
  try {
    switch (code) {
      case CLNT_SESSION_STATUS: {
        const long state = NOTIFY_DATA_INT(data);
        _logger->xferlog(false, "CLNT_SESSION_STATUS event notification: state: %ld\n", state);
        if (state == 2) {
          _logger->xferlog(false, "Core event notification: code: SES_ACTIVE\n");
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
        if (_trackStats.load()) {
          generateProgress(*record);
        }
        updateTransferStats(*record);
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
            fireTxEventNotification(TransferEventType::TRANSFER_CANCELLED_EVENT,
                                    {{TransferEvent::EventSource_KeyName, source}}, "");
            setTransferState(TransferState::CANCELLING);
            break;
          case BRKRCMD_COMPONENT_WAIT:
            _logger->xferlog(false, "Component wait broker command received: %llu\n",
                             static_cast<unsigned long long>(command->waitTimeEstimate));
            _logger->xferlog(false, "Wait command info - source=%s, manager=%s\n", source.c_str(),
                             fieldText(command->manager_name).c_str());
            fireTxEventNotification(
                TransferEventType::TRANSFER_QUEUED,
                {{TransferEvent::WaitTimeEstimate_KeyName,
                  std::to_string(static_cast<long>(command->waitTimeEstimate))}},
                source);
            setTransferState(TransferState::QUEUED);
            break;
          case BRKRCMD_COMPONENT_RUN:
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
          fireTxEventNotification(TransferEventType::PRE_FILE_EVENT, {},
                                  static_cast<const char*>(data));
        }
        break;
      case CLNT_PROTOFALLBACK: {
        if (data == nullptr) {
          break;
        }
        const auto* fallback = static_cast<const protocol_fallback_info*>(data);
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
    CoreErrorOutcome outcome = _errorMap.processCoreErrorMessage(
        messageId, severity, TransferErrorsMap::engineText(text, length), _currentState.load(),
        _transferId);
    _logger->xferlog(outcome.logForced, "%s", outcome.logLine.c_str());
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
      std::lock_guard<std::mutex> lock(_statsMutex);
      cte_stats_record copy = record;
      progress = _xferStats->generateProgress(_transferId, _direction, &copy);
    }
    if (static_cast<int>(_currentState.load()) > static_cast<int>(TransferState::CANCELLING)) {
      _trackStats = false;
    }
    if (progress) {
      _transferEventSignal.raise(TransferNotificationType::TRANSFER_PROGRESS_TYPE, progress);
    }
  } catch (const std::exception& e) {
    _logger->xferlog(false, "Exception caught processing stats: %s\n", e.what());
  }
}

void TransferImpl::updateTransferStats(const cte_stats_record& record) {
  std::lock_guard<std::mutex> lock(_statsMutex);
  TransferStats& stats = _lastBasicTxStats;
  stats._transferProtocol = fieldText(record.csr_protocol);
  stats._totalBytesToTransfer = record.csr_bytesToTransfer;
  stats._totalBytesTransferred = record.csr_totalBytesTransferred;
  stats._filesToTransfer = nonNegative(record.csr_filesToTransfer);
  stats._filesTransferred = nonNegative(record.csr_filesTransferred);
  stats._filesSkipped = nonNegative(record.csr_filesSkipped);
  stats._filesInError = nonNegative(record.csr_failedFiles);
  const std::int64_t start = record.csr_transferStartTime;
  const std::int64_t end = record.csr_transferEndTime;
  stats._transferDuration = (start >= 1 && end >= 1 && end >= start)
                                ? static_cast<std::uint64_t>(end - start) / 1000U
                                : 0U;
  const std::uint64_t bytes = record.csr_sessionBytesTransferred;
  if (bytes == 0 || stats._transferDuration == 0) {
    stats._avgTransferRate = 0;
  } else {
    // bytes x 1000 / duration without overflowing the product.
    const unsigned __int128 rate =
        static_cast<unsigned __int128>(bytes) * 1000U / stats._transferDuration;
    stats._avgTransferRate = rate > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(rate);
  }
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
  _lastBasicTxStats._transferState = _currentState.load();
  _lastBasicTxStats._server = _transferAgent;
  _lastBasicTxStats._version = TransferStats::RECORD_VERSION;
  return _lastBasicTxStats;
}

TransferStats TransferImpl::getDetailedTransferStats() {
  std::lock_guard<std::recursive_mutex> lock(_sessionMutex);
  TransferStats stats = getTransferStats();
  const bool over =
      static_cast<int>(_currentState.load()) > static_cast<int>(TransferState::CANCELLING);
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
  const auto eventMap = info.generateEventMap();
  fireTxEventNotification(TransferEventType::PRE_TRANSFER_EVENT,
                          TransferEvent::EventData(eventMap.begin(), eventMap.end()), schemeText);
}

void TransferImpl::publishStats() {
  try {
    NetworkConnectionInfo networkInfo;
    if (NetworkInfoProvider* provider = TransferLibraryImpl::getNetworkInfoProvider()) {
      networkInfo = provider->getNetworkConnectionInfo();
    }
    TransferStats stats = getTransferStats();
    if (const std::string jsId = _varTable->getVarTableEntry(propertyKey("jsId")); !jsId.empty()) {
      stats._transferId = jsId;
    }
    auto generator = makeTransferStatsDocument(stats, networkInfo, getLocalHostnameFromLibrary(),
                                               _varTable->getVarTableEntry(propertyKey("api_key")),
                                               _apiKeyResponseParser->getIdentityDataExcludes());
    std::shared_ptr<RequestCancellation> cancellation;
    {
      std::lock_guard<std::mutex> lock(_restartMutex);
      cancellation = _requestCancellation;
    }
    auto request = APIRequestFactory::getPublishStatsDetailedRequest();
    request->publishDetailedStats(_apiKeyResponseParser->getStatsURL(), generator, cancellation);
  } catch (const std::exception& e) {
    _logger->xferlog(false, "%s", (std::string(e.what()) + "\n").c_str());
  }
}

}  // namespace Halvoric::Qrv
