// The transfer object: its properties (stored as engine configuration texts) and the run of one
// transfer from startTransfer to its final state (key validation, server check, connection
// attempts through the server connectors, the engine session, restarts with cancellable delays,
// notifications, statistics and their publishing).
//
// The property operations live in TransferImplProperties.cpp; construction and the run in
// TransferImpl.cpp; the engine notification sinks, progress and statistics in
// TransferImplNotifications.cpp.
#ifndef FERRYBOX_LIBRARY_TRANSFERIMPL_HPP
#define FERRYBOX_LIBRARY_TRANSFERIMPL_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/cte_stats_record.hpp"
#include "library/DuroLogger.hpp"
#include "library/FileManifestEntry.hpp"
#include "library/ITransfer.hpp"
#include "library/TransferDirection.hpp"
#include "library/TransferErrorsMap.hpp"
#include "library/TransferEventCallbackSignal.hpp"
#include "library/TransferFailureCause.hpp"
#include "library/TransferVariableTable.hpp"
#include "service/TransferRateWindow.hpp"
#include "service/TransferStatsAccumulator.hpp"

struct file_trans_block;

namespace Halvoric::Qrv {

class TransferVUZTamer;
class TransportEngineStats;
class RequestCancellation;
class ApiKeyResponseParser;
class ProtocolConnectionInfo;

// Per downloaded manifest entry: (entry, engine's pre-filter disposition) -> the disposition.
using ManifestControlCallback = std::function<unsigned int(const FileManifestEntry&, unsigned int)>;
// Per local path of an upload: non-zero = include the file.
using FilterControlCallback = std::function<int(const char*)>;

class TransferImpl : public ITransfer {
 public:
  // Requires TransferLibraryImpl::initialize to have run. Creates the id, log base, logger,
  // variable table, engine object and the delivery thread; writes the default properties.
  explicit TransferImpl(TransferDirection direction);
  // Joins the worker of a run still going (waiting for it to end), then frees the rest.
  ~TransferImpl() override;
  TransferImpl(const TransferImpl&) = delete;
  TransferImpl& operator=(const TransferImpl&) = delete;

  // ---- ITransfer (TransferImplProperties.cpp unless noted) ----
  std::string version() override;
  void setFileEncryption(const std::string& encryptionProperties) override;
  std::string getFileEncryption() override;
  std::string getTransferId() override;
  std::string getTrustedCA() override;
  void setTrustedCA(const std::string& pemCertificate) override;
  std::string getUsername() override;
  void setUsername(const std::string& user) override;
  std::string getPassword() override;
  void setPassword(const std::string& password) override;
  void addServer(const std::string& host) override;
  void addServers(const std::vector<std::string>& hosts) override;
  void addServer(const Server& server) override;
  void clearServers() override;
  std::vector<Server> getServers() override;
  std::vector<std::string> getFiles() override;
  void setFiles(const std::vector<std::string>& files) override;
  void addFile(const std::string& file) override;
  void removeFile(const std::string& file) override;
  std::string getServiceData() override;
  std::string getStorageConfig() override;
  void setServiceData(const std::string& serviceData) override;
  void setStorageConfig(const std::string& storageConfig) override;
  void setRetries(int retries) override;
  int getRetries() override;
  // While a run is going: stores the property, writes it into the variable table (so every
  // later attempt starts with it) and applies it to the live session under _sessionMutex;
  // never waits for a state change.
  void setBandwidthThrottle(std::uint64_t bitsPerSecond) override;
  std::uint64_t getBandwidthThrottle() override;
  void setBandwidthCeiling(std::uint64_t bitsPerSecond) override;
  std::uint64_t getBandwidthCeiling() override;
  void setBandwidthFloor(std::uint64_t bitsPerSecond) override;
  std::uint64_t getBandwidthFloor() override;
  bool isLogVerbose() override;
  void setLogVerbose(bool verbose) override;
  void setLogPrefix(const std::string& prefix) override;
  std::string getLogPrefix() override;
  void setLogPath(const std::string& directory) override;
  std::string getLogPath() override;
  void setLogFunction(LogFunction logFunction) override;
  void registerForLogMessages(TransferLogMessageHandler* handler) override;
  void setLogFunctionDiagnose(LogFunction logFunction) override;
  void registerForLogDiagnose(TransferLogMessageHandler* handler) override;
  void setConfigProperty(const std::string& key, const std::string& value) override;
  std::string getConfigProperty(const std::string& key) override;
  void subscribeForTransferEvents(TransferEventCallback callback) override;
  void registerForTransferEvents(TransferNotificationHandler* handler) override;
  void subscribeForTransferProgress(TransferProgressCallback callback) override;
  void registerForTransferProgressEvents(TransferNotificationHandler* handler) override;
  void subscribeForTransferStateEvents(TransferStateCallback callback) override;
  void registerForTransferStateEvents(TransferNotificationHandler* handler) override;
  void subscribeForTransferErrors(TransferErrorCallback callback) override;
  void registerForTransferErrorsEvents(TransferNotificationHandler* handler) override;
  void stripTargetPrefix(const std::string& prefix) override;

  // ---- ITransfer, the run (TransferImpl.cpp / TransferImplNotifications.cpp) ----
  TransferState getTransferState() override;
  TransferStats getTransferStats() override;
  TransferStats getDetailedTransferStats() override;
  std::vector<std::string> getItemsNotFound() override;
  void startTransfer() override;
  int cancel() override;
  void waitForCompletion() override;

  // ---- Own operations (TransferImplProperties.cpp) ----
  virtual TransferDirection getDirection();
  virtual bool getProbeLB();
  virtual void setProbeLB(bool probe);
  virtual bool getUseUDPportRange();
  virtual void setUseUDPportRange(bool use);
  virtual std::string getLocalHostnameFromLibrary();
  virtual std::string getHostIPFromConnectionInfo();

  void setSubfolder(const std::string& subfolder);
  void setTargetFileName(const std::string& targetFileName);
  // Written straight into the variable table (http.proxy_host, http.proxy_port).
  void setHttpProxy(const std::string& host, std::uint16_t port);
  // host + ":" + port, or the empty text without a host.
  std::string getHttpProxy();
  void setEnableServerSideEncryption(bool enable);
  bool getEnableServerSideEncryption();
  void setManifestControl(ManifestControlCallback callback);
  void setFilterControl(FilterControlCallback callback);
  bool isManifestGenerateOn();
  void setDestinationDir(const std::string& directory);
  std::string getDestinationDir();
  void setApiKey(const std::string& apiKey);
  std::string getApiKey();
  // _logBase = prefix + suffix + "-" + value.
  void appendToLogBase(int value);
  // The transfer's log dispatcher (lives as long as the transfer object).
  DuroLogger& getLogger() { return *_logger; }

  // ---- Engine sinks (TransferImplNotifications.cpp). Called on engine threads through the
  // bridge; never throw (every exception is caught and logged). ----
  void processCoreNotification(int code, void* data);
  // Logs the message (unless the engine traces it to this transfer's logger itself). While a
  // run goes on, the message only feeds the run's failure cause (a run that ends FAILED raises
  // one error, see endFailedRun); outside a run its catalogue error is raised at once.
  void processCoreErrorNotification(void* context, int messageId, int severity, char* text,
                                    int length);
  // Keeps the items a not-found message names (every item asked for when a download found
  // none), each once.
  void noteItemsNotFound(int messageId, std::string_view engineText);

  // ---- Pure rules, public for tests (TransferImpl.cpp) ----
  // Whether an attempt that ended with exitCode in `state` is restarted: 63 and 65 unless the
  // state is CANCELLING or CANCELLED; otherwise only in FAILURE and not for 15, 17, 33, 58, 59,
  // 60, 64.
  static bool shouldRestart(int exitCode, TransferState state) noexcept;
  // The delay before restart number `restartCount` (1 = the first restart):
  // min(getWaitTimeExponentialMilliseconds(restartCount, minimum), cap), with minimum 10000 ms
  // and cap 30000 ms unless a test changed them.
  static std::chrono::milliseconds restartDelay(int restartCount) noexcept;
  // Test setting: the minimum and the cap of the restart delays (both kept as given; the
  // factor of the exponential rule scales with minimum / 10000). Affects runs that start later.
  static void setRestartDelaysForTesting(std::chrono::milliseconds minimum,
                                         std::chrono::milliseconds cap);

 protected:
  // Default properties of a new transfer (TransferImplProperties.cpp).
  void initializeConfigProperties();
  // Full key of a name ("com.halvoric.interactivetransfer.engine." + name).
  static std::string propertyKey(const std::string& name);
  // The stored value of a name, or the empty text when absent.
  std::string propertyValue(const std::string& name) const;
  // Inserts or replaces one property (full key).
  void storeProperty(const std::string& key, const std::string& value);
  // A copy of every property.
  std::map<std::string, std::string> copyProperties() const;

  // ---- The run (TransferImpl.cpp) ----
  void logSelectTransferProperties();
  void applyTransferPropertiesToVarTable();
  void addSdkPropertiesToVarTable();
  void resolveApiKeyProperty();
  void validateConfigProperties();
  void prepareTransfer();
  // The worker's run after its start checks (key, servers, attempts, end).
  void runWorker(const std::shared_ptr<RequestCancellation>& cancellation);
  int performTransfer();
  void terminateCTESession();
  // Sets the state of an attempt from its exit code and closes the attempt's failure cause.
  void assignTransferState(int exitCode);
  // A run whose last attempt left it in FAILURE: FAILED, with the one error naming the cause
  // (raised before the state). Nothing when a cancel changed the state first.
  void endFailedRun(int exitCode);
  void raiseRestartEvent(int restartCount);
  void firePostTransferEvents(TransferState finalState);

  // ---- Notifications and statistics (TransferImplNotifications.cpp) ----
  // Applies the state rules of TransferState (atomically) and raises a state record when the
  // state changed. Returns whether it changed.
  bool setTransferState(TransferState state);
  // Stores without raising (also over a final state: only for the start of a run).
  void forceTransferState(TransferState state);
  void fireTxEventNotification(TransferEventType type, const TransferEvent::EventData& data,
                               const std::string& message);
  void raiseError(std::shared_ptr<TransferError> error);
  // A progress record from a statistics record of the live session: the engine's position,
  // never below what this run showed before; the rate over the rate window (bits per second).
  void generateProgress(const cte_stats_record& record);
  // Refreshes the statistics record from an engine record. A record of the open attempt counts
  // towards the run's figures (bytes moved, duration, average rate), which cover every attempt.
  void updateTransferStats(const cte_stats_record& record);
  // updateTransferStats for a statistics notification: nothing once its session's statistics
  // were closed (endStatsAttempt), so a late record never replaces the session's final one.
  void updateSessionTransferStats(const cte_stats_record& record);
  // Opens the statistics of the next engine session (worker thread, before it connects).
  void beginStatsAttempt();
  // Closes the statistics of the session being ended: `beforeClose` is its record before the
  // session closed off its unfinished items, `afterClose` right after, `final` once finalised.
  // Files closed off by a cancel are not counted in error.
  void endStatsAttempt(const cte_stats_record& beforeClose, const cte_stats_record& afterClose,
                       const cte_stats_record& final);
  // The last progress record of a successful run: 100 %, never below what was shown before,
  // the run's average rate; null when the engine never reported a transfer start.
  std::shared_ptr<TransferProgress> makeFinalProgress();
  void generateProtocolConnectionEvent(const ProtocolConnectionInfo& info);
  void publishStats();

  // ---- Properties (Part of the object's settings) ----
  // Guarded by _propertiesMutex: the throttle may change while the worker reads properties.
  mutable std::mutex _propertiesMutex;
  std::map<std::string, std::string> _configProperties;
  std::vector<Server> _servers;
  std::vector<std::string> _files;
  std::string _subfolder;
  std::string _targetFileName;
  std::string _logPath;
  std::string _logBasePrefix;
  std::string _logBaseSuffix;
  std::string _logBase;
  ManifestControlCallback _manifestControl;
  FilterControlCallback _filterControl;

  // ---- Identity and shared objects ----
  const TransferDirection _direction;
  std::string _transferId;
  std::shared_ptr<DuroLogger> _logger;
  std::shared_ptr<TransferVariableTable> _varTable;
  std::shared_ptr<TransferVUZTamer> _xferEngine;
  TransferErrorsMap _errorMap;

  // ---- Run state ----
  std::atomic<TransferState> _currentState{TransferState::IDLE};
  std::atomic<bool> _isCancelled{false};
  std::atomic<bool> _trackStats{false};
  std::mutex _transferMutex;  // held by the worker for the whole run
  std::thread _workerThread;
  std::recursive_mutex _sessionMutex;  // ending a session vs. live per-file statistics, throttle
  std::mutex _restartMutex;            // with _transferRestartCancelled; cancel takes it to notify
  std::condition_variable _transferRestartCancelled;
  std::shared_ptr<RequestCancellation> _requestCancellation;  // ends service waits on cancel
  std::string _transferAgent;
  file_trans_block* _savedManifest = nullptr;  // owned; kept from one attempt for the next
  cte_stats_record _backupStatsRec{};
  std::vector<FileStat> _lastPerFileCteStats;
  std::unique_ptr<TransportEngineStats> _xferStats;
  std::mutex _statsMutex;  // guards _lastBasicTxStats, _runStats, _rateWindow
  TransferStats _lastBasicTxStats;
  std::unique_ptr<ApiKeyResponseParser> _apiKeyResponseParser;
  // Run bookkeeping: whether a worker run is going (guarded by _restartMutex,
  // _runEnded notified when it ends), and the raw engine record of the last ended session
  // (guarded by _statsMutex; the final progress record of a successful attempt comes from it).
  bool _runActive = false;
  std::condition_variable _runEnded;
  cte_stats_record _lastRawStatsRec{};
  // The run's figures across its attempts, and the window of the rate progress records show
  // (guarded by _statsMutex). _statsClock: monotonic microseconds for that window.
  TransferStatsAccumulator _runStats;
  TransferRateWindow _rateWindow;
  std::function<std::int64_t()> _statsClock;
  // Why the run's attempts failed: gathered from the engine's messages while a run goes on; a
  // run that ends FAILED reports it as its one error.
  TransferFailureCause _failureCause;
  // The named items the run's engine sessions reported as not found, each once, and the names
  // the run asked for (all of them are missing when a download finds none).
  std::mutex _notFoundMutex;
  std::vector<std::string> _itemsNotFound;
  std::vector<std::string> _itemsRequested;

  // Last member: its delivery thread stops (draining) before anything above is destroyed.
  TransferEventCallbackSignal _transferEventSignal;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_TRANSFERIMPL_HPP
