// The transfer objects an application creates: the facade Transfer over a TransferImpl, and the
// two concrete directions Upload and Download.
#ifndef FERRYBOX_LIBRARY_TRANSFER_HPP
#define FERRYBOX_LIBRARY_TRANSFER_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "library/ITransfer.hpp"
#include "library/TransferImpl.hpp"

namespace Halvoric::Qrv {

// Forwards every operation to the implementation it owns, except that setConfigProperty
// ignores an empty key and getConfigProperty returns the empty text for a missing or unknown
// key instead of throwing. Requires TransferLibraryImpl::initialize to have run.
class Transfer : public ITransfer {
 public:
  // Declared here and defaulted in the source; destroying a Transfer destroys the implementation
  // it owns.
  ~Transfer() override;
  // The owned implementation cannot be shared. Because copying is deleted and a destructor is
  // declared, no move operations are generated either, so a Transfer stays where it was created.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // These overrides forward to _handle; only the two config-property methods change the
  // implementation's behaviour.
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
  TransferState getTransferState() override;
  TransferStats getTransferStats() override;
  TransferStats getDetailedTransferStats() override;
  std::vector<std::string> getItemsNotFound() override;
  void startTransfer() override;
  int cancel() override;
  void waitForCompletion() override;
  void subscribeForTransferEvents(TransferEventCallback callback) override;
  void registerForTransferEvents(TransferNotificationHandler* handler) override;
  void subscribeForTransferProgress(TransferProgressCallback callback) override;
  void registerForTransferProgressEvents(TransferNotificationHandler* handler) override;
  void subscribeForTransferStateEvents(TransferStateCallback callback) override;
  void registerForTransferStateEvents(TransferNotificationHandler* handler) override;
  void subscribeForTransferErrors(TransferErrorCallback callback) override;
  void registerForTransferErrorsEvents(TransferNotificationHandler* handler) override;
  void stripTargetPrefix(const std::string& prefix) override;

  // These are extra virtuals outside ITransfer; the facade forwards them like the rest, and a
  // subclass may override them.
  virtual void setProbeLB(bool probe);
  virtual bool getProbeLB();
  virtual bool getUseUDPportRange();
  virtual void setUseUDPportRange(bool use);
  virtual void setSubfolder(const std::string& subfolder);
  virtual void setTargetFileName(const std::string& targetFileName);
  virtual void setHttpProxy(const std::string& host, std::uint16_t port);
  virtual std::string getHttpProxy();
  virtual void setEnableServerSideEncryption(bool enable);
  virtual bool getEnableServerSideEncryption();
  // The callback types come from the implementation's header, which this header includes.
  virtual void setManifestControl(ManifestControlCallback callback);
  virtual void setFilterControl(FilterControlCallback callback);
  virtual bool isManifestGenerateOn();

 protected:
  // Protected, so only Upload and Download (or another subclass) decide which implementation a
  // Transfer wraps.
  explicit Transfer(std::unique_ptr<TransferImpl> handle);
  // Subclasses reach the implementation directly through it, as Download does for the destination
  // directory.
  std::unique_ptr<TransferImpl> _handle;
};

// An upload; destination_dir starts as "%vuz_default_directory%".
class Upload : public Transfer {
 public:
  // Builds and owns an UploadImpl.
  Upload();
};

// A download; it adds accessors for the destination folder that Upload does not expose.
class Download : public Transfer {
 public:
  // Builds and owns a DownloadImpl.
  Download();
  // The destination_dir property.
  std::string getDownloadFolder();
  // Sets the destination_dir property of the owned implementation.
  void setDownloadFolder(const std::string& folder);
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_TRANSFER_HPP
