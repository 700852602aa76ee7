// The property side of a transfer: typed setters and getters over the text properties, the
// defaults of a new transfer, log naming, handler registration and the throttle of a running
// transfer.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "bridge/TransferVUZTamer.hpp"
#include "library/StringUtilities.hpp"
#include "library/TransferConstants.hpp"
#include "library/TransferImpl.hpp"
#include "library/TransferLibraryImpl.hpp"
#include "library/ValidationException.hpp"
#include "runtime/threads.hpp"
#include "service/BuiltInCertificate.hpp"
#include "service/NetworkInfoProvider.hpp"
#include "service/ServerCertificate.hpp"

#ifndef FERRYBOX_REVISION_LABEL
// Used only by version(); a build that does not define it reports "1.1 build 0".
#define FERRYBOX_REVISION_LABEL "0"
#endif

namespace Halvoric::Qrv {

namespace {

// Property names (the part after the key prefix).
constexpr const char* kFileCryptConfig = "file_crypt_config";
// Each name here is joined to TRANSFER_PROPERTY_KEY_PREFIX by propertyKey before it is used in the
// property map or the variable table.
constexpr const char* kCaCertificate = "ca_certificate";
constexpr const char* kUser = "user";
constexpr const char* kPassword = "password";
constexpr const char* kServiceData = "service_data";
constexpr const char* kStorageConfig = "storage.config";
constexpr const char* kStripTargetPrefix = "strip_target_prefix";
constexpr const char* kRestarts = "restarts";
constexpr const char* kBandwidthThrottle = "bandwidth_throttle";
constexpr const char* kUdpCeiling = "udp.ceiling";
constexpr const char* kUdpFloor = "udp.floor";
constexpr const char* kUdpUsePortrange = "udp.use_portrange";
constexpr const char* kProbeLb = "probelb";
constexpr const char* kServerSideEncryption = "server_side_encryption";
constexpr const char* kLogging = "logging";
constexpr const char* kLoggingPath = "logging.path";
constexpr const char* kDestinationDir = "destination_dir";
constexpr const char* kApiKey = "api_key";
constexpr const char* kGenerateManifest = "generate_manifest";
constexpr const char* kTransferId = "transfer_id";
constexpr const char* kUdpAggressiveness = "udp.aggressiveness";
constexpr const char* kFollowSymlinks = "follow_symlinks";
constexpr const char* kAllowUdp = "allow_udp";
constexpr const char* kAllowHttp = "allow_http";
constexpr const char* kCertificateValidate = "certificatevalidate";
constexpr const char* kEncrypt = "encrypt";
constexpr const char* kStreams = "streams";
constexpr const char* kHttpProxyHost = "http.proxy_host";
constexpr const char* kHttpProxyPort = "http.proxy_port";

// Each host added through addServer(host) gets this port for HTTP, while UDP and TCP are added
// with port 0.
constexpr std::uint16_t kDefaultHttpPort = 8080;

// The length check comes first, so "Yes" against "yes" compares three byte pairs, but "yes " fails
// at once. Only ASCII A to Z are folded; other bytes must match exactly.
bool equalsIgnoringCase(const std::string& text, const char* expected) {
  const std::size_t length = std::strlen(expected);
  if (text.size() != length)
    return false;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char a = static_cast<unsigned char>(text[i]);
    const unsigned char b = static_cast<unsigned char>(expected[i]);
    const auto lower = [](unsigned char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    };
    if (lower(a) != lower(b))
      return false;
  }
  return true;
}

// A stored bytes-per-second value as bits per second; 0 when absent or not a number, the
// largest value when eight times it does not fit.
std::uint64_t storedBytesAsBits(const std::string& text) {
  if (text.empty())
    return 0;
  std::uint64_t bytes = 0;
  try {
    bytes = StringUtilities::stoull(text);
  } catch (const std::exception&) {
    return 0;
  }
  // The check stops the multiplication from wrapping: any stored value above max/8 reads back as
  // the largest value. For example, "125000" gives 1,000,000 bits per second.
  if (bytes > std::numeric_limits<std::uint64_t>::max() / 8)
    return std::numeric_limits<std::uint64_t>::max();
  return bytes * 8;
}

// Registers the calling thread with the engine's thread layer for the lifetime of the object.
class EngineThreadRegistration {
 public:
  // Deregistration only happens when register_thread reported a registration, so a thread the
  // layer refused is never deregistered.
  EngineThreadRegistration() : _registered(register_thread() != THREADS_NONE) {}
  ~EngineThreadRegistration() {
    if (_registered)
      deregister_thread();
  }
  EngineThreadRegistration(const EngineThreadRegistration&) = delete;
  EngineThreadRegistration& operator=(const EngineThreadRegistration&) = delete;

 private:
  // Copying is deleted so that only one object owns the deregistration.
  bool _registered;
};

// Creates every missing folder of path with mode 0700 (an existing folder is left as it is).
void makeFolders(const std::string& path) {
  // For "a/b" the loop calls mkdir on "a" and then on "a/b". For "/x" the first part is empty and
  // skipped. A trailing slash ends with one more mkdir on "a/", which reports EEXIST.
  std::string partial;
  std::size_t position = 0;
  while (position <= path.size()) {
    const std::size_t slash = path.find('/', position);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    partial = path.substr(0, end);
    position = end + 1;
    if (partial.empty() || partial == "." || partial == "..")
      continue;
    // EEXIST is accepted so that folders that already exist pass. Any other failure stops at the
    // first folder that could not be made.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      const int error = errno;
      throw std::runtime_error("Unable to create the log folder " + partial + ": " +
                               std::strerror(error));
    }
    if (slash == std::string::npos)
      break;
  }
  struct stat info;
  // Checked once more at the end, because EEXIST also covers a plain file with that name.
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw std::runtime_error("The log folder " + path + " is not a folder");
}

}  // namespace

// Built from local time to the microsecond plus the process id, so two suffixes made in the same
// second, or by two processes, still differ. A result longer than the buffer is cut short by
// snprintf.
std::string makeLogBaseSuffix() {
  struct timeval now;
  ::gettimeofday(&now, nullptr);
  struct tm local;
  const time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &local);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, LOG_BASE_SUFFIX_FORMAT, local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now.tv_usec), static_cast<int>(::getpid()));
  return buffer;
}

// ---- Property storage -------------------------------------------------------------------

std::string TransferImpl::propertyKey(const std::string& name) {
  return std::string(TRANSFER_PROPERTY_KEY_PREFIX) + name;
}

// An absent property and an empty one both come back as an empty string. Callers that need to tell
// them apart use getConfigProperty.
std::string TransferImpl::propertyValue(const std::string& name) const {
  std::lock_guard<std::mutex> lock(_propertiesMutex);
  const auto it = _configProperties.find(propertyKey(name));
  return it == _configProperties.end() ? std::string() : it->second;
}

void TransferImpl::storeProperty(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(_propertiesMutex);
  _configProperties[key] = value;
}

std::map<std::string, std::string> TransferImpl::copyProperties() const {
  std::lock_guard<std::mutex> lock(_propertiesMutex);
  return _configProperties;
}

// Overwrites any earlier values under these keys. Keys not listed here, such as the throttle or
// the destination folder, stay absent until they are set.
void TransferImpl::initializeConfigProperties() {
  storeProperty(propertyKey(kUdpAggressiveness), UDP_AGGRESSION_DEFAULT);
  storeProperty(propertyKey(kFollowSymlinks), FOLLOW_SYMLINKS_DEFAULT);
  storeProperty(propertyKey(kAllowUdp), ALLOW_UDP_DEFAULT);
  storeProperty(propertyKey(kAllowHttp), ALLOW_HTTP_DEFAULT);
  storeProperty(propertyKey(kCertificateValidate), CERTIFICATE_VALIDATE_DEFAULT);
  storeProperty(propertyKey(kEncrypt), ENCRYPT_DEFAULT);
  storeProperty(propertyKey(kStreams), STREAMS_DEFAULT);
  storeProperty(propertyKey(kLogging), LOGGING_DEFAULT);
  storeProperty(propertyKey(kProbeLb), PROBELB_DEFAULT);
  storeProperty(propertyKey(kCaCertificate), COMODO_CERTIFICATE);
  storeProperty(propertyKey(kUser), DEFAULT_USERNAME);
  storeProperty(propertyKey(kPassword), DEFAULT_PASSWORD);
  storeProperty(propertyKey(kTransferId), _transferId);
}

// Takes the full key, including any prefix, exactly as given. The value is not checked, and an
// empty value is stored.
void TransferImpl::setConfigProperty(const std::string& key, const std::string& value) {
  if (key.empty())
    throw std::invalid_argument("Missing key");
  storeProperty(key, value);
}

// Unlike propertyValue, a key that was never stored throws here instead of returning an empty
// string.
std::string TransferImpl::getConfigProperty(const std::string& key) {
  if (key.empty())
    throw ValidationException("Missing key");
  std::lock_guard<std::mutex> lock(_propertiesMutex);
  const auto it = _configProperties.find(key);
  if (it == _configProperties.end())
    throw ValidationException(key, "Object '" + key + "' not in property list.");
  return it->second;
}

// ---- Identity --------------------------------------------------------------------------

std::string TransferImpl::version() {
  return std::string("1.1 build ") + FERRYBOX_REVISION_LABEL;
}

std::string TransferImpl::getTransferId() {
  return _transferId;
}

TransferDirection TransferImpl::getDirection() {
  return _direction;
}

// ---- Texts stored as given -------------------------------------------------------------

void TransferImpl::setFileEncryption(const std::string& encryptionProperties) {
  // An empty text is ignored and keeps the earlier setting, so it cannot be used to clear the
  // encryption configuration.
  if (!encryptionProperties.empty())
    storeProperty(propertyKey(kFileCryptConfig), encryptionProperties);
}

std::string TransferImpl::getFileEncryption() {
  return propertyValue(kFileCryptConfig);
}

std::string TransferImpl::getTrustedCA() {
  return propertyValue(kCaCertificate);
}

// The stored value is the certificate as ServerCertificate reformats it, not the text the caller
// gave.
void TransferImpl::setTrustedCA(const std::string& pemCertificate) {
  if (pemCertificate.empty())
    throw ValidationException(propertyKey(kCaCertificate), "Empty server certificate");
  storeProperty(propertyKey(kCaCertificate),
                ServerCertificate(pemCertificate).getFormattedCertificateLF());
}

std::string TransferImpl::getUsername() {
  return propertyValue(kUser);
}

void TransferImpl::setUsername(const std::string& user) {
  storeProperty(propertyKey(kUser), user);
}

std::string TransferImpl::getPassword() {
  return propertyValue(kPassword);
}

void TransferImpl::setPassword(const std::string& password) {
  storeProperty(propertyKey(kPassword), password);
}

std::string TransferImpl::getServiceData() {
  return propertyValue(kServiceData);
}

std::string TransferImpl::getStorageConfig() {
  return propertyValue(kStorageConfig);
}

void TransferImpl::setServiceData(const std::string& serviceData) {
  storeProperty(propertyKey(kServiceData), serviceData);
}

void TransferImpl::setStorageConfig(const std::string& storageConfig) {
  storeProperty(propertyKey(kStorageConfig), storageConfig);
}

void TransferImpl::stripTargetPrefix(const std::string& prefix) {
  storeProperty(propertyKey(kStripTargetPrefix), prefix);
}

void TransferImpl::setDestinationDir(const std::string& directory) {
  storeProperty(propertyKey(kDestinationDir), directory);
}

std::string TransferImpl::getDestinationDir() {
  return propertyValue(kDestinationDir);
}

void TransferImpl::setApiKey(const std::string& apiKey) {
  storeProperty(propertyKey(kApiKey), apiKey);
}

std::string TransferImpl::getApiKey() {
  return propertyValue(kApiKey);
}

// ---- Servers and files -----------------------------------------------------------------

void TransferImpl::addServer(const std::string& host) {
  // An empty host is skipped without an error, so addServers passes over blank entries.
  if (host.empty())
    return;
  Server server;
  server.setHost(host);
  // Every host gets all three protocols, with UDP and TCP on port 0 and HTTP on kDefaultHttpPort.
  server.addProtocol(UDP, 0);
  server.addProtocol(TCP, 0);
  server.addProtocol(HTTP, kDefaultHttpPort);
  _servers.push_back(std::move(server));
}

void TransferImpl::addServers(const std::vector<std::string>& hosts) {
  // All or nothing: a host that Server refuses leaves the list as it was.
  const std::vector<Server> before = _servers;
  try {
    for (const std::string& host : hosts)
      addServer(host);
  } catch (...) {
    _servers = before;
    throw;
  }
}

void TransferImpl::addServer(const Server& server) {
  _servers.push_back(server);
}

void TransferImpl::clearServers() {
  _servers.clear();
}

std::vector<Server> TransferImpl::getServers() {
  return _servers;
}

std::vector<std::string> TransferImpl::getFiles() {
  return _files;
}

void TransferImpl::setFiles(const std::vector<std::string>& files) {
  // Empty names are dropped by addFile, so the new list can be shorter than the one given.
  _files.clear();
  for (const std::string& file : files)
    addFile(file);
}

void TransferImpl::addFile(const std::string& file) {
  if (!file.empty())
    _files.push_back(file);
}

void TransferImpl::removeFile(const std::string& file) {
  // Removes every entry equal to file, not only the first one.
  std::erase(_files, file);
}

// ---- Numbers -----------------------------------------------------------------------------

void TransferImpl::setRetries(int retries) {
  storeProperty(propertyKey(kRestarts), std::to_string(retries));
}

int TransferImpl::getRetries() {
  const std::string text = propertyValue(kRestarts);
  try {
    // An empty or unparsable stored value falls back to RESTARTS_DEFAULT, so a bad
    // setConfigProperty value never reaches the caller as an exception.
    return StringUtilities::stoi(text.empty() ? std::string(RESTARTS_DEFAULT) : text);
  } catch (const std::exception&) {
    return StringUtilities::stoi(RESTARTS_DEFAULT);
  }
}

void TransferImpl::setBandwidthThrottle(std::uint64_t bitsPerSecond) {
  // Bits become bytes by dividing by 8, so 1,000,000 bit/s is stored as 125000 and 12 bit/s as 1.
  // A request at or above BANDWIDTH_THROTTLE_CAP_BITS stores BANDWIDTH_THROTTLE_MAX_BYTES instead.
  const std::uint64_t bytesPerSecond = bitsPerSecond >= BANDWIDTH_THROTTLE_CAP_BITS
                                           ? BANDWIDTH_THROTTLE_MAX_BYTES
                                           : bitsPerSecond / 8;
  const std::string key = propertyKey(kBandwidthThrottle);
  const std::string text = std::to_string(bytesPerSecond);
  storeProperty(key, text);
  // With no run going, the stored property is all that changes, and the next run reads it from
  // there.
  if (_currentState.load() == TransferState::IDLE)
    return;

  // A run is going. The variable table feeds every later attempt's session, so the new limit
  // survives restarts and also reaches a session that does not exist yet (while the key is
  // validated or the connection is made). No waiting for a state: the application's thread
  // returns at once.
  if (_varTable)
    _varTable->addVarTableEntry(key, text);

  // Stays 0 when no engine or valid session exists, so the stored value then remains the requested
  // one.
  std::uint64_t applied = 0;
  {
    // The engine call needs the calling thread to be known to the engine's thread layer. The
    // registration lasts only for this block.
    EngineThreadRegistration registration;
    // The worker ends sessions under this mutex, so the session stays alive during the call.
    std::lock_guard<std::recursive_mutex> session(_sessionMutex);
    if (_xferEngine && _xferEngine->isSessionValid())
      applied = _xferEngine->setBandwidthThrottle(bytesPerSecond);
  }
  // When the engine applies a different rate, the property is overwritten with that rate.
  // getBandwidthThrottle then reports what is in effect, for example 800,000 bits gives 100000
  // bytes stored.
  if (applied != 0) {
    if (_logger)
      _logger->xferlog(false,
                       "Bandwidth throttle requested = %llu (bit/s), actually applied = %llu "
                       "(bit/s)\n",
                       static_cast<unsigned long long>(bitsPerSecond),
                       static_cast<unsigned long long>(applied));
    // The engine answers in bits per second; the property holds bytes per second.
    storeProperty(key, std::to_string(applied / 8));
  }
}

std::uint64_t TransferImpl::getBandwidthThrottle() {
  return storedBytesAsBits(propertyValue(kBandwidthThrottle));
}

void TransferImpl::setBandwidthCeiling(std::uint64_t bitsPerSecond) {
  // The byte value is truncated, so a value that is not a multiple of 8 reads back lower, for
  // example 12 gives 1 byte and then 8.
  storeProperty(propertyKey(kUdpCeiling), std::to_string(bitsPerSecond / 8));
}

std::uint64_t TransferImpl::getBandwidthCeiling() {
  return storedBytesAsBits(propertyValue(kUdpCeiling));
}

void TransferImpl::setBandwidthFloor(std::uint64_t bitsPerSecond) {
  // Truncated like the ceiling, and never checked against the ceiling here.
  storeProperty(propertyKey(kUdpFloor), std::to_string(bitsPerSecond / 8));
}

std::uint64_t TransferImpl::getBandwidthFloor() {
  return storedBytesAsBits(propertyValue(kUdpFloor));
}

// ---- Switches ----------------------------------------------------------------------------

bool TransferImpl::getProbeLB() {
  // Any letter case of YES_TEXT counts as on, and an absent property counts as off.
  return equalsIgnoringCase(propertyValue(kProbeLb), YES_TEXT);
}

void TransferImpl::setProbeLB(bool probe) {
  storeProperty(propertyKey(kProbeLb), probe ? YES_TEXT : NO_TEXT);
}

bool TransferImpl::getUseUDPportRange() {
  return equalsIgnoringCase(propertyValue(kUdpUsePortrange), YES_TEXT);
}

void TransferImpl::setUseUDPportRange(bool use) {
  storeProperty(propertyKey(kUdpUsePortrange), use ? YES_TEXT : NO_TEXT);
}

void TransferImpl::setEnableServerSideEncryption(bool enable) {
  storeProperty(propertyKey(kServerSideEncryption), enable ? YES_TEXT : NO_TEXT);
}

bool TransferImpl::getEnableServerSideEncryption() {
  // Unlike getProbeLB, this compare is exact and case-sensitive.
  return propertyValue(kServerSideEncryption) == YES_TEXT;
}

bool TransferImpl::isManifestGenerateOn() {
  // Only the exact text "true" counts. An absent property, or any other spelling, reads as off.
  return propertyValue(kGenerateManifest) == "true";
}

// ---- Logging -----------------------------------------------------------------------------

bool TransferImpl::isLogVerbose() {
  // Reads the logger, not the stored logging property, so it returns false whenever there is no
  // logger.
  return _logger && _logger->isVerbose();
}

void TransferImpl::setLogVerbose(bool verbose) {
  // The property is written even with no logger, so a logger created later can still read the
  // setting.
  storeProperty(propertyKey(kLogging), verbose ? LOGGING_FINER : LOGGING_INFO);
  if (_logger)
    _logger->setVerbose(verbose);
}

void TransferImpl::setLogPrefix(const std::string& prefix) {
  _logBasePrefix = prefix;
  // The suffix is made once and then reused, so changing the prefix keeps the same time and
  // process part.
  if (_logBaseSuffix.empty())
    _logBaseSuffix = makeLogBaseSuffix();
  _logBase = _logBasePrefix + _logBaseSuffix;
}

std::string TransferImpl::getLogPrefix() {
  return _logBasePrefix;
}

void TransferImpl::appendToLogBase(int value) {
  if (_logBaseSuffix.empty())
    _logBaseSuffix = makeLogBaseSuffix();
  // The number replaces any earlier appended one rather than adding to it. Calling with 2 and then
  // 3 gives prefix+suffix+"-3".
  _logBase = _logBasePrefix + _logBaseSuffix + "-" + std::to_string(value);
}

// makeFolders throws before the assignment, so a failed folder keeps the old _logPath. An empty
// directory skips makeFolders and clears the setting.
void TransferImpl::setLogPath(const std::string& directory) {
  // Kept only once the folder exists: a failed call leaves the previous setting.
  if (!directory.empty())
    makeFolders(directory);
  _logPath = directory;
}

std::string TransferImpl::getLogPath() {
  // While no path is set, it is filled from the variable table's logging.path entry. Once a
  // non-empty value is found, it is kept.
  if (_logPath.empty() && _varTable)
    _logPath = _varTable->getVarTableEntry(propertyKey(kLoggingPath));
  return _logPath;
}

// Without a logger the function is dropped, not stored for later.
void TransferImpl::setLogFunction(LogFunction logFunction) {
  if (_logger)
    _logger->setLogFunction(std::move(logFunction));
}

void TransferImpl::registerForLogMessages(TransferLogMessageHandler* handler) {
  if (_logger)
    _logger->registerForLogMessages(handler);
}

void TransferImpl::setLogFunctionDiagnose(LogFunction logFunction) {
  if (_logger)
    _logger->setLogFunctionDiagnose(std::move(logFunction));
}

void TransferImpl::registerForLogDiagnose(TransferLogMessageHandler* handler) {
  if (_logger)
    _logger->registerForLogDiagnose(handler);
}

// ---- Notification subscriptions ------------------------------------------------------------

void TransferImpl::subscribeForTransferEvents(TransferEventCallback callback) {
  _transferEventSignal.subscribe<TransferEvent>(TransferNotificationType::TRANSFER_EVENT_TYPE,
                                                std::move(callback));
}

// The raw handler pointer is captured into the subscription, so the handler must stay valid for as
// long as events can be delivered. A null handler adds no subscription.
void TransferImpl::registerForTransferEvents(TransferNotificationHandler* handler) {
  if (handler == nullptr)
    return;
  _transferEventSignal.subscribe<TransferEvent>(
      TransferNotificationType::TRANSFER_EVENT_TYPE,
      [handler](std::shared_ptr<const TransferEvent> record) {
        handler->handleNotification(TransferNotification(*record));
      });
}

void TransferImpl::subscribeForTransferProgress(TransferProgressCallback callback) {
  _transferEventSignal.subscribe<TransferProgress>(TransferNotificationType::TRANSFER_PROGRESS_TYPE,
                                                   std::move(callback));
}

void TransferImpl::registerForTransferProgressEvents(TransferNotificationHandler* handler) {
  if (handler == nullptr)
    return;
  _transferEventSignal.subscribe<TransferProgress>(
      TransferNotificationType::TRANSFER_PROGRESS_TYPE,
      [handler](std::shared_ptr<const TransferProgress> record) {
        handler->handleNotification(TransferNotification(*record));
      });
}

void TransferImpl::subscribeForTransferStateEvents(TransferStateCallback callback) {
  _transferEventSignal.subscribe<TransferStateEvent>(TransferNotificationType::TRANSFER_STATUS_TYPE,
                                                     std::move(callback));
}

void TransferImpl::registerForTransferStateEvents(TransferNotificationHandler* handler) {
  if (handler == nullptr)
    return;
  // Logged on the caller's thread; the lambda logs again on each delivery.
  if (_logger)
    _logger->xferlog(false, "Registering transfer state events handler\n");
  // The logger, not the object: the delivery thread stops before the members go, but a shared
  // logger keeps the callback independent of that order.
  std::shared_ptr<DuroLogger> logger = _logger;
  _transferEventSignal.subscribe<TransferStateEvent>(
      TransferNotificationType::TRANSFER_STATUS_TYPE,
      [handler, logger](std::shared_ptr<const TransferStateEvent> record) {
        if (logger)
          logger->xferlog(false, "Processing transfer state event\n");
        // The event is copied into a TransferNotification, and the handler sees that copy, not the
        // shared record.
        handler->handleNotification(TransferNotification(*record));
        if (logger)
          logger->xferlog(false, "Processing transfer state event - done\n");
      });
}

void TransferImpl::subscribeForTransferErrors(TransferErrorCallback callback) {
  _transferEventSignal.subscribe<TransferError>(TransferNotificationType::TRANSFER_ERROR_TYPE,
                                                std::move(callback));
}

void TransferImpl::registerForTransferErrorsEvents(TransferNotificationHandler* handler) {
  if (handler == nullptr)
    return;
  _transferEventSignal.subscribe<TransferError>(
      TransferNotificationType::TRANSFER_ERROR_TYPE,
      [handler](std::shared_ptr<const TransferError> record) {
        handler->handleNotification(TransferNotification(*record));
      });
}

// ---- Callbacks and values kept outside the properties ----------------------------------------

void TransferImpl::setManifestControl(ManifestControlCallback callback) {
  _manifestControl = std::move(callback);
}

void TransferImpl::setFilterControl(FilterControlCallback callback) {
  _filterControl = std::move(callback);
}

void TransferImpl::setSubfolder(const std::string& subfolder) {
  _subfolder = subfolder;
}

void TransferImpl::setTargetFileName(const std::string& targetFileName) {
  _targetFileName = targetFileName;
}

void TransferImpl::setHttpProxy(const std::string& host, std::uint16_t port) {
  // Without a variable table the proxy is not recorded anywhere, and getHttpProxy then returns an
  // empty string.
  if (!_varTable)
    return;
  _varTable->addVarTableEntry(propertyKey(kHttpProxyHost), host);
  _varTable->addVarTableEntry(propertyKey(kHttpProxyPort), std::to_string(port));
}

std::string TransferImpl::getHttpProxy() {
  if (!_varTable)
    return "";
  // An empty host means no proxy, even if a port entry exists, so the result is empty rather than
  // ":port".
  const std::string host = _varTable->getVarTableEntry(propertyKey(kHttpProxyHost));
  if (host.empty())
    return "";
  // Joined as host:port, for example "proxy" and 3128 give "proxy:3128".
  return host + ":" + _varTable->getVarTableEntry(propertyKey(kHttpProxyPort));
}

std::string TransferImpl::getLocalHostnameFromLibrary() {
  return TransferLibraryImpl::getLocalHostname();
}

std::string TransferImpl::getHostIPFromConnectionInfo() {
  NetworkInfoProvider* provider = TransferLibraryImpl::getNetworkInfoProvider();
  // The host IP comes from a fresh connection-info query on each call. With no provider the result
  // is an empty string.
  return provider != nullptr ? provider->getNetworkConnectionInfo().getHostIP() : std::string();
}

}  // namespace Halvoric::Qrv
