// The run of a transfer: construction, start and validation of the properties, the worker
// (key validation, server check, attempts with restarts), one attempt over the server
// connectors and the engine session, cancel and the end of a run.
#include "library/TransferImpl.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "bridge/FileCryptConfig.hpp"
#include "bridge/TransferVUZTamer.hpp"
#include "bridge/evp_crypto_filter.hpp"
#include "bridge/hex_key_converter.hpp"
#include "connect/ServerConnectionArtifactGenerator.hpp"
#include "connect/ServerConnector.hpp"
#include "library/DuroUtil.hpp"
#include "library/TransferConstants.hpp"
#include "library/TransferLibraryImpl.hpp"
#include "library/ValidationException.hpp"
#include "runtime/threads.hpp"
#include "service/APIKeyVerify.hpp"
#include "service/ApiKeyResponseParser.hpp"
#include "service/ApiKeyValidationException.hpp"
#include "service/RequestCancellation.hpp"
#include "service/ServerCertificate.hpp"
#include "service/ServerJsonMarshaller.hpp"
#include "service/ServerValidationException.hpp"
#include "service/TransportEngineStats.hpp"

namespace Halvoric::Qrv {

namespace {

// Restart delay settings (milliseconds); tests shorten them.
constexpr std::uint64_t kRestartDelayMinimumMs = 10000;
constexpr std::uint64_t kRestartDelayCapMs = 30000;
std::atomic<std::uint64_t> gRestartDelayMinimumMs{kRestartDelayMinimumMs};
std::atomic<std::uint64_t> gRestartDelayCapMs{kRestartDelayCapMs};

// Engine completion codes the run looks at.
constexpr int kExitAuthentication = 15;  // TLS or log-on failure
constexpr int kExitAuthorization = 33;   // the remote agent refused the user
constexpr int kExitCancelled = 59;
constexpr int kExitNotConnected = 61;  // no candidate connected

// Registers the calling thread with the engine's thread layer for the scope (registrations are
// counted by the layer, so nesting is harmless).
class EngineThreadScope {
 public:
  EngineThreadScope() noexcept : _registered(register_thread() != THREADS_NONE) {}
  ~EngineThreadScope() {
    if (_registered) {
      deregister_thread();
    }
  }
  EngineThreadScope(const EngineThreadScope&) = delete;
  EngineThreadScope& operator=(const EngineThreadScope&) = delete;

 private:
  bool _registered;
};

// Runs a function when the scope ends, whatever way it ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : _f(std::move(f)) {}
  ~ScopeExit() { _f(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F _f;
};

std::string toLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Host names of the entries of an engine URL list ("scheme://host[@relay][:port]|...").
std::vector<std::string> hostsOfUrlList(const std::string& urlList) {
  std::vector<std::string> hosts;
  std::size_t start = 0;
  while (start <= urlList.size()) {
    std::size_t end = urlList.find('|', start);
    if (end == std::string::npos) {
      end = urlList.size();
    }
    std::string entry = urlList.substr(start, end - start);
    if (const auto scheme = entry.find("://"); scheme != std::string::npos) {
      entry.erase(0, scheme + 3);
    }
    std::string host;
    if (!entry.empty() && entry.front() == '[') {
      const auto close = entry.find(']');
      host = close == std::string::npos ? entry.substr(1) : entry.substr(1, close - 1);
    } else {
      host = entry.substr(0, entry.find_first_of("@:/"));
    }
    if (!host.empty()) {
      hosts.push_back(host);
    }
    start = end + 1;
  }
  return hosts;
}

// The servers the engine will actually use: the servers document when there is one (it holds
// the added servers too), otherwise the URL list; plus the added servers. Relays are not
// checked. Throws ServerValidationException for a host the key may not use (permitted hosts
// are lower case; an empty list permits every host).
void verifyServerHosts(const std::vector<std::string>& permitted, const std::string& serversJson,
                       const std::string& urlList, const std::vector<Server>& added) {
  if (permitted.empty()) {
    return;
  }
  const std::set<std::string> allowed(permitted.begin(), permitted.end());
  std::vector<std::string> hosts;
  if (!serversJson.empty()) {
    for (const Server& server : ServerJsonMarshaller::unmarshall(serversJson)) {
      hosts.push_back(server.getHost());
    }
  } else {
    hosts = hostsOfUrlList(urlList);
  }
  for (const Server& server : added) {
    hosts.push_back(server.getHost());
  }
  for (const std::string& host : hosts) {
    if (allowed.count(toLower(host)) == 0) {
      throw ServerValidationException("Server " + host +
                                      " is not a permitted transfer server for the API key");
    }
  }
}

}  // namespace

// ---- Log masking ------------------------------------------------------------------------------

namespace {

// The first four characters of a key and "...": enough to tell keys apart in a log.
std::string maskApiKey(const std::string& key) {
  if (key.empty()) {
    return key;
  }
  return key.substr(0, std::min<std::size_t>(4, key.size())) + "...";
}

// A URL with the user information (user:password@) of its authority replaced by "****@".
std::string maskUrlCredentials(const std::string& url) {
  const auto scheme = url.find("://");
  const std::size_t authorityStart = scheme == std::string::npos ? 0 : scheme + 3;
  const auto authorityEnd = url.find_first_of("/?#", authorityStart);
  const auto at =
      url.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd - 1);
  if (at == std::string::npos || at < authorityStart ||
      (authorityEnd != std::string::npos && at > authorityEnd)) {
    return url;
  }
  return url.substr(0, authorityStart) + "****" + url.substr(at);
}

}  // namespace

// ---- Construction ---------------------------------------------------------------------------

TransferImpl::TransferImpl(TransferDirection direction) : _direction(direction) {
  _transferId = boost::uuids::to_string(boost::uuids::random_generator()());
  _logBasePrefix = LOG_BASE_PREFIX_DEFAULT;
  _logBaseSuffix = makeLogBaseSuffix();
  _logBase = _logBasePrefix + _logBaseSuffix;
  _logger = std::make_shared<DuroLogger>(_transferId);
  _varTable = std::make_shared<TransferVariableTable>();
  _xferEngine = std::make_shared<TransferVUZTamer>();
  _xferEngine->setVariableTable(_varTable);
  _xferStats = std::make_unique<TransportEngineStats>();
  _statsClock = []() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  _requestCancellation = std::make_shared<RequestCancellation>();
  _apiKeyResponseParser = std::make_unique<ApiKeyResponseParser>();
  std::weak_ptr<DuroLogger> logger = _logger;
  _transferEventSignal.setErrorSink([logger](const std::string& what) {
    try {
      if (auto l = logger.lock()) {
        l->xferlog(true, "Notification handler failed: %s\n", what.c_str());
      }
    } catch (...) {
      // The delivery thread goes on whatever the log function does.
    }
  });
  initializeConfigProperties();
}

TransferImpl::~TransferImpl() {
  if (_workerThread.joinable()) {
    if (_workerThread.get_id() == std::this_thread::get_id()) {
      // Destroyed from its own run (a log handler dropped the last reference): the run cannot
      // be waited for from inside itself.
      _workerThread.detach();
    } else {
      try {
        _workerThread.join();
      } catch (...) {
        // Nothing sensible is left to do with a thread that cannot be joined.
      }
    }
  }
  // Delivery first: queued records may still reach handlers that read this object.
  _transferEventSignal.stop();
  if (_savedManifest != nullptr && _xferEngine) {
    _xferEngine->clear_file_trans_block_list(_savedManifest);
    _savedManifest = nullptr;
  }
  _xferStats.reset();
}

// ---- Restart rules ----------------------------------------------------------------------------

bool TransferImpl::shouldRestart(int exitCode, TransferState state) noexcept {
  if (exitCode == 63 || exitCode == 65) {
    return state != TransferState::CANCELLING && state != TransferState::CANCELLED;
  }
  if (state != TransferState::FAILURE) {
    return false;
  }
  switch (exitCode) {
    case 15:
    case 17:
    case 33:
    case 58:
    case 59:
    case 60:
    case 64:
      return false;
    default:
      return true;
  }
}

std::chrono::milliseconds TransferImpl::restartDelay(int restartCount) noexcept {
  const std::uint64_t minimum = gRestartDelayMinimumMs.load();
  const std::uint64_t cap = gRestartDelayCapMs.load();
  // The rule at its own scale (10000 ms minimum, 30000 ms cap), then scaled to the setting.
  const std::uint64_t base =
      std::min(DuroUtil::getWaitTimeExponentialMilliseconds(restartCount, kRestartDelayMinimumMs),
               kRestartDelayCapMs);
  std::uint64_t delay = base;
  if (minimum != kRestartDelayMinimumMs) {
    // base <= 30000, so the product fits for any minimum below 2^49 ms.
    const std::uint64_t scaledMinimum = std::min<std::uint64_t>(minimum, 1ULL << 48);
    delay = base * scaledMinimum / kRestartDelayMinimumMs;
  }
  delay = std::min(delay, cap);
  constexpr std::uint64_t kMaxRep = static_cast<std::uint64_t>(INT64_MAX);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(delay, kMaxRep)));
}

void TransferImpl::setRestartDelaysForTesting(std::chrono::milliseconds minimum,
                                              std::chrono::milliseconds cap) {
  gRestartDelayMinimumMs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, minimum.count()));
  gRestartDelayCapMs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, cap.count()));
}

// ---- Start ------------------------------------------------------------------------------------

void TransferImpl::logSelectTransferProperties() {
  if (const auto ceiling = getBandwidthCeiling(); ceiling != 0) {
    _logger->xferlog(false, "Applying bandwidth ceiling: %llu (bps)\n",
                     static_cast<unsigned long long>(ceiling));
  }
  if (const auto floor = getBandwidthFloor(); floor != 0) {
    _logger->xferlog(false, "Applying bandwidth floor: %llu (bps)\n",
                     static_cast<unsigned long long>(floor));
  }
  if (const auto throttle = getBandwidthThrottle(); throttle != 0) {
    _logger->xferlog(false, "Applying bandwidth throttle: %llu (bps)\n",
                     static_cast<unsigned long long>(throttle));
  }
}

void TransferImpl::applyTransferPropertiesToVarTable() {
  _varTable->addConfigProperties(copyProperties());
}

void TransferImpl::addSdkPropertiesToVarTable() {
  _varTable->addTransferDirection(_direction);
  _varTable->addTransferFiles(_files);
  if (!_servers.empty()) {
    // Servers without a certificate of their own trust the transfer's CA certificate. The
    // object's own list stays as the application set it.
    std::vector<Server> servers = _servers;
    const std::string caCertificate = _varTable->getVarTableEntry(propertyKey("ca_certificate"));
    for (Server& server : servers) {
      if (server.getServerCertificate().getCertificate().empty()) {
        server.setServerCertificate(ServerCertificate(caCertificate));
      }
    }
    _varTable->addServerProtocols(ServerJsonMarshaller::marshal(servers));
  }
  _varTable->addVarTableEntry(propertyKey("subfolder"), _subfolder);
  _varTable->addVarTableEntry(propertyKey("target_file_name"), _targetFileName);
}

void TransferImpl::resolveApiKeyProperty() {
  const std::string key = propertyKey("api_key");
  if (!_varTable->isVarTableEntryPresent(key)) {
    _varTable->addVarTableEntry(key, TransferLibraryImpl::getApiKey());
  }
}

namespace {

// Checks a file encryption configuration: a JSON object with hexadecimal "key" (32 bytes) and
// "iv" (16 bytes) with which an AES-256-CTR context can be made. Throws with the text to show.
void validateFileEncryptionProperties(const std::string& json) {
  FileCryptConfig config;
  config.loadConfig(json);
  std::vector<unsigned char> key =
      halvoric::crypto::hex_key_converter::hex_to_byte_vector(config.getKey());
  std::vector<unsigned char> iv;
  auto wipe = [&]() {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(iv.data(), iv.size());
  };
  try {
    iv = halvoric::crypto::hex_key_converter::hex_to_byte_vector(config.getIv());
    // The key's length is checked before the IV's.
    halvoric::crypto::basic_openssl_evp cipher(key, iv, halvoric::crypto::DIRECTION_UPLOAD);
  } catch (const std::length_error&) {
    wipe();
    throw;
  } catch (const std::runtime_error& e) {
    wipe();
    if (std::string(e.what()).rfind("Failed to initialize cipher", 0) == 0) {
      throw std::runtime_error("Failed to initialize cipher");
    }
    throw;
  } catch (...) {
    wipe();
    throw;
  }
  wipe();
}

}  // namespace

void TransferImpl::validateConfigProperties() {
  std::optional<std::pair<std::string, std::string>> failure;
  auto fail = [&failure](const std::string& property, const std::string& text) {
    failure = std::make_pair(property, text);
  };
  auto present = [this](const char* name) {
    return _varTable->isVarTableEntryPresent(propertyKey(name));
  };
  auto value = [this](const char* name) { return _varTable->getVarTableEntry(propertyKey(name)); };

  if (!present("api_key")) {
    fail(propertyKey("api_key"), "Missing API key");
  }
  if (!present("destination_dir")) {
    fail(propertyKey("destination_dir"), "Missing destination directory");
  }
  if (!present("files")) {
    fail(propertyKey("files"), "Missing files to transfer");
  }
  if (present("servers")) {
    const std::string key = propertyKey("servers");
    const std::string json = value("servers");
    _logger->xferlog(false, "%s", ("Validating property " + key + "=" + json + "\n").c_str());
    try {
      const std::vector<Server> servers = ServerJsonMarshaller::unmarshall(json);
      if (servers.empty()) {
        _logger->xferlog(false, "%s",
                         ("Property " + key + " is NOT a valid server JSON array\n").c_str());
        fail(key, "Invalid servers JSON");
      } else {
        _logger->xferlog(false, "%s",
                         ("Property " + key + " is a valid server JSON array of size: " +
                          std::to_string(servers.size()) + "\n")
                             .c_str());
      }
    } catch (const ValidationException& e) {
      fail(key, e.what());
    } catch (const std::exception& e) {
      fail(key, std::string("Invalid servers JSON: ") + e.what());
    }
  } else {
    if (!present("url_list")) {
      fail(propertyKey("url_list"), "Missing target servers");
    }
    const std::string certificate = value("ca_certificate");
    if (certificate.empty()) {
      fail(propertyKey("ca_certificate"), "Missing trust store certificate");
    } else {
      const ServerCertificate serverCertificate(certificate);
      serverCertificate.validateCert();
      _varTable->addVarTableEntry(propertyKey("ca_certificate"),
                                  serverCertificate.getFormattedCertificateLF());
    }
  }
  if (value("user").empty()) {
    _varTable->addVarTableEntry(propertyKey("user"), DEFAULT_USERNAME);
  }
  if (value("password").empty()) {
    _varTable->addVarTableEntry(propertyKey("password"), DEFAULT_PASSWORD);
  }
  if (const std::string crypt = value("file_crypt_config"); !crypt.empty()) {
    _logger->xferlog(false, "File Encryption option enabled\n");
    try {
      validateFileEncryptionProperties(crypt);
    } catch (const std::exception& e) {
      fail(propertyKey("file_crypt_config"), e.what());
    }
  }
  if (failure) {
    throw ValidationException(failure->first, failure->second);
  }
}

void TransferImpl::startTransfer() {
  std::unique_lock<std::mutex> transferLock(_transferMutex, std::try_to_lock);
  _logger->xferlog(true, "Starting transfer\n");
  if (!transferLock.owns_lock()) {
    throw ValidationException("There is already an active transfer");
  }
  bool rerun = false;
  {
    std::lock_guard<std::mutex> lock(_restartMutex);
    if (_runActive) {
      throw ValidationException("There is already an active transfer");
    }
    rerun = _workerThread.joinable();
  }
  EngineThreadScope engineThread;
  try {
    logSelectTransferProperties();
    applyTransferPropertiesToVarTable();
    addSdkPropertiesToVarTable();
    resolveApiKeyProperty();
    validateConfigProperties();
  } catch (const ValidationException& e) {
    raiseError(std::make_shared<TransferError>(TransferErrorType::INVALID_TRANSFERCONFIG_PROPERTY,
                                               _transferId, e.getPropertyName(), e.what()));
    throw;
  } catch (const std::exception& e) {
    // Any other failure of the property steps is a configuration problem as well.
    ValidationException converted(e.what());
    raiseError(std::make_shared<TransferError>(TransferErrorType::INVALID_TRANSFERCONFIG_PROPERTY,
                                               _transferId, "", e.what()));
    throw converted;
  }

  if (rerun) {
    // The earlier run has ended (it cleared _runActive as its last step): collect its thread.
    _workerThread.join();
  }
  {
    std::scoped_lock lock(_sessionMutex, _restartMutex);
    if (rerun) {
      // A fresh run: nothing of the earlier one is carried over.
      if (_savedManifest != nullptr) {
        _xferEngine->clear_file_trans_block_list(_savedManifest);
        _savedManifest = nullptr;
      }
      _backupStatsRec = cte_stats_record{};
      if (_xferEngine->isCancelled()) {
        // The engine object's cancel is sticky; a new run needs a new one.
        _xferEngine = std::make_shared<TransferVUZTamer>();
        _xferEngine->setVariableTable(_varTable);
      }
      {
        std::lock_guard<std::mutex> statsLock(_statsMutex);
        _lastBasicTxStats = TransferStats{};
        _runStats.beginRun();
        _rateWindow.reset();
        _lastRawStatsRec = cte_stats_record{};
        _transferAgent.clear();
      }
    }
    _isCancelled = false;
    _requestCancellation = std::make_shared<RequestCancellation>();
    if (rerun) {
      forceTransferState(TransferState::STARTED);
      _transferEventSignal.raise(
          TransferNotificationType::TRANSFER_STATUS_TYPE,
          std::make_shared<TransferStateEvent>(_transferId, TransferState::STARTED));
    } else {
      // Refused after a cancel that came before the start: the run then ends at once.
      setTransferState(TransferState::STARTED);
    }
    _runActive = true;
  }
  try {
    _workerThread = std::thread([this]() { prepareTransfer(); });
  } catch (...) {
    forceTransferState(TransferState::FAILED);
    {
      std::lock_guard<std::mutex> lock(_restartMutex);
      _runActive = false;
    }
    _runEnded.notify_all();
    throw;
  }
}

// ---- The worker -------------------------------------------------------------------------------

namespace {

bool isLoggingVerbose(const std::string& logging) {
  const std::string level = toLower(logging);
  return level == LOGGING_FINER || level == LOGGING_FINEST;
}

}  // namespace

void TransferImpl::prepareTransfer() {
  std::unique_lock<std::mutex> transferLock(_transferMutex);
  {
    std::lock_guard<std::recursive_mutex> lock(_sessionMutex);
    _lastPerFileCteStats.clear();
  }
  std::shared_ptr<RequestCancellation> cancellation;
  {
    std::lock_guard<std::mutex> lock(_restartMutex);
    cancellation = _requestCancellation;
  }
  // However the run ends, the transfer is released and waiters learn that it is over.
  ScopeExit endRun([this, &transferLock]() {
    transferLock.unlock();
    {
      std::lock_guard<std::mutex> lock(_restartMutex);
      _runActive = false;
    }
    _runEnded.notify_all();
  });
  try {
    if (isCancellingOrLater(_currentState.load()) || _isCancelled.load()) {
      // Cancelled before the run got going: it still ends like every run.
      setTransferState(TransferState::CANCELLED);
      firePostTransferEvents(_currentState.load());
      return;
    }
    runWorker(cancellation);
  } catch (...) {
    // Only an application log function that throws gets here; the thread must end cleanly.
  }
}

void TransferImpl::runWorker(const std::shared_ptr<RequestCancellation>& cancellation) {
  {
    EngineThreadScope engineThread;
    _logger->setVerbose(isLoggingVerbose(propertyValue("logging")));
    {
      std::lock_guard<std::mutex> lock(_notFoundMutex);
      _itemsNotFound.clear();
      _itemsRequested = getFiles();
    }
    // From here on the engine's error messages explain the run's failure, reported once at its
    // end (endFailedRun), instead of becoming errors of their own.
    _failureCause.beginRun(_direction, getFiles());
    ScopeExit endCollecting([this]() { _failureCause.endRun(); });
    auto failRun = [this](TransferErrorType type, const std::string& message) {
      if (_isCancelled.load()) {
        // A failure caused by the cancel itself (a key validation cut short) is no error.
        setTransferState(TransferState::CANCELLED);
        return;
      }
      TransferState current = _currentState.load();
      bool changed = false;
      while (!isFinalTransferState(current)) {
        if (_currentState.compare_exchange_weak(current, TransferState::FAILED)) {
          changed = true;
          break;
        }
      }
      raiseError(std::make_shared<TransferError>(type, _transferId, message));
      if (changed) {
        _transferEventSignal.raise(
            TransferNotificationType::TRANSFER_STATUS_TYPE,
            std::make_shared<TransferStateEvent>(_transferId, TransferState::FAILED));
      }
    };
    try {
      const std::string apiKey = _varTable->getVarTableEntry(propertyKey("api_key"));
      _logger->xferlog(false, "Validating API Key: %s\n", maskApiKey(apiKey).c_str());
      std::string keyStatus;
      try {
        keyStatus = APIKeyVerify::verify(apiKey, cancellation, [this](const std::string& text) {
          _logger->xferlog(true, "%s\n", text.c_str());
        });
      } catch (...) {
        _logger->xferlog(true, "Failure Validating API Key %s\n", maskApiKey(apiKey).c_str());
        _logger->xferlog(true, "Url %s , proxy %s\n",
                         maskUrlCredentials(TransferLibraryImpl::getAPIUrl()).c_str(),
                         maskUrlCredentials(TransferLibraryImpl::getProxyUrl()).c_str());
        throw;
      }
      auto parser = std::make_unique<ApiKeyResponseParser>();
      parser->parse(keyStatus);
      _apiKeyResponseParser = std::move(parser);
      verifyServerHosts(_apiKeyResponseParser->getRestrictedHosts(),
                        _varTable->getVarTableEntry(propertyKey("servers")),
                        _varTable->getVarTableEntry(propertyKey("url_list")), _servers);

      int restartCount = 0;
      int exitCode = 0;
      bool restart = true;
      while (restart && !_isCancelled.load()) {
        ++restartCount;
        appendToLogBase(restartCount);
        exitCode = performTransfer();
        restart = shouldRestart(exitCode, _currentState.load());
        if (!restart) {
          break;
        }
        if (getRetries() >= restartCount) {
          _logger->xferlog(true,
                           "Transfer attempt %d failed with exit code %d (%s), restarting...\n",
                           restartCount, exitCode, _failureCause.lastCauseText().c_str());
          {
            std::lock_guard<std::mutex> lock(_statsMutex);
            _lastBasicTxStats._restarts =
                static_cast<std::uint16_t>(std::min(restartCount, static_cast<int>(UINT16_MAX)));
          }
          appendToLogBase(restartCount);
          raiseRestartEvent(restartCount);
          const std::chrono::milliseconds delay = restartDelay(restartCount);
          _logger->xferlog(true, "Interruptible delay for %d milliseconds before trying again...\n",
                           static_cast<int>(delay.count()));
          std::unique_lock<std::mutex> lock(_restartMutex);
          _transferRestartCancelled.wait_for(lock, delay, [this]() { return _isCancelled.load(); });
        } else {
          _logger->xferlog(true, "Transfer restart failed with exit code %d.\n", exitCode);
          break;
        }
      }
      {
        std::lock_guard<std::mutex> lock(_statsMutex);
        _lastBasicTxStats._exitCode = static_cast<std::uint16_t>(exitCode);
      }
      if (_isCancelled.load()) {
        setTransferState(TransferState::CANCELLED);
      }
      if (_currentState.load() == TransferState::FAILURE) {
        endFailedRun(exitCode);
      }
      publishStats();
    } catch (const InvalidApiKeyException& e) {
      _logger->xferlog(true, "Invalid API key: %s\n", e.what());
      failRun(TransferErrorType::INVALID_API_KEY, e.what());
    } catch (const ApiKeyValidationException& e) {
      _logger->xferlog(true, "API key validation failed: %s\n", e.what());
      failRun(TransferErrorType::ERROR_VERIFYING_API_KEY, e.what());
    } catch (const ServerValidationException& e) {
      _logger->xferlog(true, "Server validation failed: %s\n", e.what());
      failRun(TransferErrorType::INVALID_SERVER_FOR_API_KEY, e.what());
    } catch (const std::exception& e) {
      _logger->xferlog(true, "Unexpected server error: %s\n", e.what());
      failRun(TransferErrorType::UNEXPECTED_ERROR, e.what());
    } catch (...) {
      _logger->xferlog(true, "Unknown server error.\n");
      failRun(TransferErrorType::UNKNOWN_ERROR, "Unknown server error");
    }
    try {
      firePostTransferEvents(_currentState.load());
    } catch (const std::exception& e) {
      _logger->xferlog(true, "Post-transfer event failed: %s\n", e.what());
    }
  }
}

void TransferImpl::endFailedRun(int exitCode) {
  TransferState expected = TransferState::FAILURE;
  if (!_currentState.compare_exchange_strong(expected, TransferState::FAILED)) {
    return;  // a cancel came first: the run ends as the cancel says
  }
  std::shared_ptr<TransferError> error = _failureCause.finalError(_transferId);
  if (!error) {
    error = std::make_shared<TransferError>(
        TransferErrorType::UNKNOWN_ERROR, _transferId,
        "The transfer failed with completion code " + std::to_string(exitCode));
  }
  // The error before the state, so that a reader of either learns the cause first.
  raiseError(std::move(error));
  _transferEventSignal.raise(
      TransferNotificationType::TRANSFER_STATUS_TYPE,
      std::make_shared<TransferStateEvent>(_transferId, TransferState::FAILED));
}

// ---- One attempt ------------------------------------------------------------------------------

int TransferImpl::performTransfer() {
  // Statistics of the files completed by earlier attempts, restored when this attempt cannot
  // report them itself.
  bool restoreStats = false;
  std::uint16_t restarts = 0;
  {
    std::lock_guard<std::mutex> lock(_statsMutex);
    restarts = _lastBasicTxStats._restarts;
  }
  if (_savedManifest != nullptr && restarts != 0) {
    _backupStatsRec = cte_stats_record{};
    _xferEngine->rebuildTransferStatsFromList(&_backupStatsRec, _savedManifest);
    restoreStats = true;
  } else {
    restoreStats = _backupStatsRec.csr_filesToTransfer > 0;
  }

  // A new attempt starts from STARTED, but never over a final state (a cancel that ended the
  // run while the worker was between attempts).
  TransferState current = _currentState.load();
  do {
    if (isFinalTransferState(current) || current == TransferState::CANCELLING) {
      return kExitCancelled;
    }
  } while (!_currentState.compare_exchange_weak(current, TransferState::STARTED));
  setTransferState(TransferState::CONNECTING);
  _logger->xferlog(true, "Performing transfer...\n");
  {
    std::lock_guard<std::mutex> lock(_statsMutex);
    _xferStats->clearCurrentStats();
  }
  _trackStats = true;

  _xferEngine->setLogLevel(propertyValue("logging"));
  if (!getLogPath().empty()) {
    _xferEngine->setLogging(getLogPath(), _logBase);
  } else {
    _xferEngine->setLegacyLogger(_logger, _logBase);
  }
  _xferEngine->setUpCoreCallBacks(
      [this](int code, void* data) { processCoreNotification(code, data); },
      [this](void* context, int messageId, int severity, char* text, int length) {
        processCoreErrorNotification(context, messageId, severity, text, length);
      });
  if (_manifestControl) {
    _xferEngine->setManifestComparatorCallback(_manifestControl);
  } else if (_filterControl) {
    _xferEngine->setFilterComparatorCallback(_filterControl);
  }

  int exitCode = 0;
  {
    // Whatever happens from here on, the session of this attempt ends with the attempt.
    ScopeExit endSession([this]() {
      try {
        terminateCTESession();
      } catch (const std::exception& e) {
        _logger->xferlog(true, "Ending the engine session failed: %s\n", e.what());
      }
    });
    std::shared_ptr<ServerConnector> connector =
        ServerConnectionArtifactGenerator::getServerConnector(*_varTable);
    connector->setServerConnectionAddressList(
        ServerConnectionArtifactGenerator::getServerConnectionAddressList(*_varTable));
    connector->setLogger(_logger);
    connector->setCancelCheck([this]() { return _isCancelled.load(); });

    for (;;) {
      beginStatsAttempt();
      const int status = connector->connect(_xferEngine);
      if (status != 0) {
        exitCode = status == 3 ? kExitAuthentication : kExitNotConnected;
      } else {
        setTransferState(TransferState::CONNECTED);
        if (_savedManifest != nullptr) {
          _logger->xferlog(false, "Restoring saved manifest on transfer restart\n");
          if (_xferEngine->setFileCompletedList(_savedManifest) != 0) {
            _savedManifest = nullptr;  // the session owns it now
          }
        }
        exitCode = _xferEngine->transfer();
        if (exitCode == 0 || _xferEngine->get_manifest_is_complete()) {
          restoreStats = false;
        }
      }
      setTransferState(TransferState::DISCONNECTING);
      terminateCTESession();
      setTransferState(TransferState::DISCONNECTED);
      if (exitCode != 0 && shouldRestart(exitCode, _currentState.load()) && !_isCancelled.load() &&
          connector->nextServer()) {
        continue;
      }
      break;
    }
  }

  assignTransferState(exitCode);
  if (exitCode == kExitAuthorization) {
    _logger->xferlog(true, "Transfer FAILURE: AUTHORIZATION ERROR.\n");
  } else if (exitCode == kExitAuthentication) {
    _logger->xferlog(true, "Transfer FAILURE: AUTHENTICATION ERROR.\n");
  } else {
    _logger->xferlog(true, "Transfer completion status:  %s, exit code %d.\n",
                     exitCode == 0 ? "SUCCESSFUL" : "FAILURE", exitCode);
  }
  if (restoreStats && _savedManifest != nullptr) {
    // The attempt ended before it could account for the files completed earlier: the record
    // rebuilt from the saved list stands for them.
    {
      std::lock_guard<std::mutex> lock(_statsMutex);
      _xferStats->addStats(&_backupStatsRec, _direction == TransferDirection::DOWNLOAD
                                                 ? TRANSFER_RECEIVE
                                                 : TRANSFER_SEND);
    }
    updateTransferStats(_backupStatsRec);
  }
  return exitCode;
}

void TransferImpl::terminateCTESession() {
  std::lock_guard<std::recursive_mutex> lock(_sessionMutex);
  if (!_xferEngine->isSessionValid()) {
    return;
  }
  _logger->xferlog(false, "Retrieving the saved manifest for later restore on transfer restart\n");
  // Around the close-off of unfinished items, so that files a cancel cut off can be told apart.
  const cte_stats_record beforeClose = _xferEngine->getLatestRawStats();
  _xferEngine->buildFileCompletedList();
  const cte_stats_record afterClose = _xferEngine->getLatestRawStats();
  if (file_trans_block* list = _xferEngine->retrieveFileCompletedList(); list != nullptr) {
    if (_savedManifest != nullptr && _savedManifest != list) {
      _xferEngine->clear_file_trans_block_list(_savedManifest);
    }
    _savedManifest = list;
  }
  _xferEngine->finalizeTransferStats(_savedManifest);
  const cte_stats_record record = _xferEngine->getLatestRawStats();
  endStatsAttempt(beforeClose, afterClose, record);
  updateTransferStats(record);
  _logger->xferlog(false, "Total disk read time: %ld microseconds\n",
                   static_cast<long>(record.csr_totalReadTime));
  _lastPerFileCteStats = _xferEngine->getTransferFileStats();
  _xferEngine->destroySession();
}

void TransferImpl::assignTransferState(int exitCode) {
  if (exitCode == 0) {
    if (auto progress = makeFinalProgress()) {
      _transferEventSignal.raise(TransferNotificationType::TRANSFER_PROGRESS_TYPE, progress);
    }
    setTransferState(TransferState::COMPLETED);
  } else if (_isCancelled.load() || exitCode == 20 || exitCode == 21 ||
             exitCode == kExitCancelled) {
    setTransferState(TransferState::CANCELLED);
  } else {
    setTransferState(TransferState::FAILURE);
  }
  _logger->xferlog(exitCode != 0, "Transfer state assigned to %d from exit code %d.\n",
                   static_cast<int>(_currentState.load()), exitCode);
  // The URL list of the attempt's last connection names the server in the cause.
  const std::optional<FailureCause> cause =
      _failureCause.endAttempt(exitCode, _varTable->getVarTableEntry(propertyKey("url_list")));
  if (cause && _currentState.load() == TransferState::FAILURE) {
    _logger->xferlog(false, "Attempt failure cause: %s - %s\n",
                     TransferError::getErrorTypeAsString(cause->type).c_str(), cause->text.c_str());
  }
}

// ---- Cancel and completion -------------------------------------------------------------------

int TransferImpl::cancel() {
  _logger->xferlog(true, "Cancelling...\n");
  TransferState observed = TransferState::IDLE;
  std::shared_ptr<TransferVUZTamer> engine;
  {
    std::lock_guard<std::mutex> lock(_restartMutex);
    observed = _currentState.load();
    if (isFinalTransferState(observed)) {
      _logger->xferlog(true, "Already cancelled.\n");
      return 0;
    }
    if (observed == TransferState::IDLE && !_runActive) {
      setTransferState(TransferState::CANCELLED);
      _logger->xferlog(false, "No started transfer, cancel.\n");
      return 0;
    }
    bool expected = false;
    if (!_isCancelled.compare_exchange_strong(expected, true)) {
      return 1;
    }
    if (_requestCancellation) {
      _requestCancellation->cancel();  // ends the waits of a key validation under way
    }
    engine = _xferEngine;
  }
  // Ends a restart delay at once (the flag was set under the delay's mutex, so the wake-up
  // cannot be missed).
  _transferRestartCancelled.notify_all();
  fireTxEventNotification(TransferEventType::TRANSFER_CANCELLED_EVENT,
                          {{TransferEvent::EventSource_KeyName, "LOCAL"}}, "");

  EngineThreadScope engineThread;
  if (!engine->isSessionValid() && observed != TransferState::CONNECTING) {
    setTransferState(TransferState::CANCELLED);
    // Sticky: a session the worker is about to create is cancelled, and no connection is tried.
    engine->cancel();
    _logger->xferlog(false, "No session to clean, cancel.\n");
    return 0;
  }
  setTransferState(TransferState::CANCELLING);
  engine->cancel();
  return 0;
}

void TransferImpl::waitForCompletion() {
  {
    std::unique_lock<std::mutex> lock(_restartMutex);
    _runEnded.wait(lock, [this]() { return !_runActive; });
  }
  // Every record of the run reaches its handlers before the caller goes on (unless the caller
  // is a handler itself, which cannot wait for its own thread).
  if (!_transferEventSignal.isDeliveryThread()) {
    _transferEventSignal.waitForDelivery();
  }
}

// ---- Events of the run -----------------------------------------------------------------------

void TransferImpl::raiseRestartEvent(int restartCount) {
  _logger->xferlog(false, "Generating restart event for attempts: %d\n", restartCount);
  std::uint16_t restarts = 0;
  {
    std::lock_guard<std::mutex> lock(_statsMutex);
    restarts = _lastBasicTxStats._restarts;
  }
  fireTxEventNotification(TransferEventType::RESTART_EVENT,
                          {{TransferEvent::RestartCount_KeyName, std::to_string(restarts)},
                           {"maxRetries", std::to_string(getRetries())}},
                          "Waiting for restart");
}

void TransferImpl::firePostTransferEvents(TransferState finalState) {
  std::string status;
  switch (finalState) {
    case TransferState::FAILED:
      status = "FAILURE";
      break;
    case TransferState::CANCELLED:
      status = "CANCELLED";
      break;
    case TransferState::COMPLETED:
      status = "SUCCESS";
      break;
    default:
      break;
  }
  const TransferStats stats = getDetailedTransferStats();
  const std::string destination =
      _direction == TransferDirection::DOWNLOAD ? propertyValue("destination_dir") : "/";
  fireTxEventNotification(TransferEventType::POST_TRANSFER_EVENT,
                          {{"status", status},
                           {"transferSize", std::to_string(stats._totalBytesTransferred)},
                           {"destination", destination}},
                          status);
}

}  // namespace Halvoric::Qrv
