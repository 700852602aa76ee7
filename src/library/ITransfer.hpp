// The transfer interface: what an application can set, start, watch and stop on one transfer.
// Implemented by TransferImpl; the application uses it through the Transfer facade (Upload,
// Download).
#ifndef FERRYBOX_LIBRARY_ITRANSFER_HPP
#define FERRYBOX_LIBRARY_ITRANSFER_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "library/TransferError.hpp"
#include "library/TransferEvent.hpp"
#include "library/TransferLogMessageHandler.hpp"
#include "library/TransferNotificationHandler.hpp"
#include "library/TransferProgress.hpp"
#include "library/TransferState.hpp"
#include "library/TransferStateEvent.hpp"
#include "service/Server.hpp"
#include "service/TransferStats.hpp"

namespace Halvoric::Qrv {

// Declaration order is the operation order of the interface; keep it.
//
// Threads: properties, files and servers are set by one application thread before
// startTransfer and are not locked. cancel, waitForCompletion, getTransferState, the statistics
// getters and setBandwidthThrottle may be called from any application thread while the transfer
// runs. Callbacks and handlers run on the transfer's delivery thread (notifications) or on
// library threads (log lines).
class ITransfer {
 public:
  using LogFunction =
      std::function<void(const std::string& transferId, const std::string& message)>;
  using TransferEventCallback = std::function<void(std::shared_ptr<const TransferEvent>)>;
  using TransferProgressCallback = std::function<void(std::shared_ptr<const TransferProgress>)>;
  using TransferStateCallback = std::function<void(std::shared_ptr<const TransferStateEvent>)>;
  using TransferErrorCallback = std::function<void(std::shared_ptr<const TransferError>)>;

  virtual ~ITransfer() = default;

  // "1.1 build " + the build's revision label.
  virtual std::string version() = 0;
  // file_crypt_config: the encryption JSON ({"key": 64 hex digits, "iv": 32 hex digits}); an
  // empty text is not stored.
  virtual void setFileEncryption(const std::string& encryptionProperties) = 0;
  virtual std::string getFileEncryption() = 0;
  virtual std::string getTransferId() = 0;
  // ca_certificate, re-formatted with line feeds. Throws ValidationException
  // "Empty server certificate" for an empty text.
  virtual std::string getTrustedCA() = 0;
  virtual void setTrustedCA(const std::string& pemCertificate) = 0;
  virtual std::string getUsername() = 0;
  virtual void setUsername(const std::string& user) = 0;
  virtual std::string getPassword() = 0;
  virtual void setPassword(const std::string& password) = 0;
  // One Server per host (UDP port 0, TCP port 0, HTTP port 8080). An empty host is ignored.
  virtual void addServer(const std::string& host) = 0;
  virtual void addServers(const std::vector<std::string>& hosts) = 0;
  virtual void addServer(const Server& server) = 0;
  virtual void clearServers() = 0;
  virtual std::vector<Server> getServers() = 0;
  virtual std::vector<std::string> getFiles() = 0;
  // Clears the list, then adds every non-empty name in order.
  virtual void setFiles(const std::vector<std::string>& files) = 0;
  // Empty names are ignored.
  virtual void addFile(const std::string& file) = 0;
  // Removes every entry equal to file.
  virtual void removeFile(const std::string& file) = 0;
  virtual std::string getServiceData() = 0;
  virtual std::string getStorageConfig() = 0;
  virtual void setServiceData(const std::string& serviceData) = 0;
  virtual void setStorageConfig(const std::string& storageConfig) = 0;
  // Transfer restarts after a failed attempt (property "restarts"; 4 when unset).
  virtual void setRetries(int retries) = 0;
  virtual int getRetries() = 0;
  // Bits per second (stored as bytes per second). May be called while the transfer runs: the
  // new limit then also applies to the running session and to every later attempt.
  virtual void setBandwidthThrottle(std::uint64_t bitsPerSecond) = 0;
  virtual std::uint64_t getBandwidthThrottle() = 0;
  virtual void setBandwidthCeiling(std::uint64_t bitsPerSecond) = 0;
  virtual std::uint64_t getBandwidthCeiling() = 0;
  virtual void setBandwidthFloor(std::uint64_t bitsPerSecond) = 0;
  virtual std::uint64_t getBandwidthFloor() = 0;
  virtual bool isLogVerbose() = 0;
  virtual void setLogVerbose(bool verbose) = 0;
  virtual void setLogPrefix(const std::string& prefix) = 0;
  virtual std::string getLogPrefix() = 0;
  // Stores the folder and creates it with mode 0700.
  virtual void setLogPath(const std::string& directory) = 0;
  virtual std::string getLogPath() = 0;
  virtual void setLogFunction(LogFunction logFunction) = 0;
  virtual void registerForLogMessages(TransferLogMessageHandler* handler) = 0;
  virtual void setLogFunctionDiagnose(LogFunction logFunction) = 0;
  virtual void registerForLogDiagnose(TransferLogMessageHandler* handler) = 0;
  // Full engine key ("com.halvoric.interactivetransfer.engine." + name). An empty key throws
  // std::invalid_argument("Missing key") (the facade swallows it).
  virtual void setConfigProperty(const std::string& key, const std::string& value) = 0;
  // Throws ValidationException "Missing key" / "Object '<key>' not in property list." (the
  // facade returns the empty text instead).
  virtual std::string getConfigProperty(const std::string& key) = 0;
  virtual TransferState getTransferState() = 0;
  virtual TransferStats getTransferStats() = 0;
  // getTransferStats plus the per-file list.
  virtual TransferStats getDetailedTransferStats() = 0;
  // The named items of the latest run that were not found, each once, in the order reported:
  // the objects a download asked for that the server did not offer, the local files an upload
  // named that do not exist. Empty before a run and while none is missing.
  virtual std::vector<std::string> getItemsNotFound() = 0;
  // Checks the properties and starts the worker. Throws ValidationException (after raising an
  // INVALID_TRANSFERCONFIG_PROPERTY error) for bad properties or "There is already an active
  // transfer".
  virtual void startTransfer() = 0;
  // Returns 0 (1 when a cancel was already under way). Never waits for the network.
  virtual int cancel() = 0;
  // Returns once the run is over and every notification raised by it has been delivered.
  virtual void waitForCompletion() = 0;
  virtual void subscribeForTransferEvents(TransferEventCallback callback) = 0;
  virtual void registerForTransferEvents(TransferNotificationHandler* handler) = 0;
  virtual void subscribeForTransferProgress(TransferProgressCallback callback) = 0;
  virtual void registerForTransferProgressEvents(TransferNotificationHandler* handler) = 0;
  virtual void subscribeForTransferStateEvents(TransferStateCallback callback) = 0;
  virtual void registerForTransferStateEvents(TransferNotificationHandler* handler) = 0;
  virtual void subscribeForTransferErrors(TransferErrorCallback callback) = 0;
  virtual void registerForTransferErrorsEvents(TransferNotificationHandler* handler) = 0;
  // strip_target_prefix.
  virtual void stripTargetPrefix(const std::string& prefix) = 0;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_ITRANSFER_HPP
