// The facade over a transfer's implementation, and the two concrete directions.
#include "library/Transfer.hpp"

#include <stdexcept>
#include <utility>

#include "library/DownloadImpl.hpp"
#include "library/UploadImpl.hpp"
#include "library/ValidationException.hpp"

namespace Halvoric::Qrv {

// Takes sole ownership of the implementation. Upload and Download each pass one made with
// make_unique, so _handle is set for the object's whole life and every forwarder below may
// dereference it.
Transfer::Transfer(std::unique_ptr<TransferImpl> handle) : _handle(std::move(handle)) {}

// Destroying the facade destroys the owned implementation. Nothing in this file cancels or waits
// for a run first, so a caller who needs the run to be over calls cancel and waitForCompletion
// before.
Transfer::~Transfer() = default;

std::string Transfer::version() {
  return _handle->version();
}

void Transfer::setFileEncryption(const std::string& encryptionProperties) {
  _handle->setFileEncryption(encryptionProperties);
}

std::string Transfer::getFileEncryption() {
  return _handle->getFileEncryption();
}

std::string Transfer::getTransferId() {
  return _handle->getTransferId();
}

std::string Transfer::getTrustedCA() {
  return _handle->getTrustedCA();
}

void Transfer::setTrustedCA(const std::string& pemCertificate) {
  _handle->setTrustedCA(pemCertificate);
}

std::string Transfer::getUsername() {
  return _handle->getUsername();
}

void Transfer::setUsername(const std::string& user) {
  _handle->setUsername(user);
}

std::string Transfer::getPassword() {
  return _handle->getPassword();
}

void Transfer::setPassword(const std::string& password) {
  _handle->setPassword(password);
}

// A host string becomes a Server with the fixed ports the interface lists; for any other ports,
// build a Server and use the Server overload.
void Transfer::addServer(const std::string& host) {
  _handle->addServer(host);
}

void Transfer::addServers(const std::vector<std::string>& hosts) {
  _handle->addServers(hosts);
}

void Transfer::addServer(const Server& server) {
  _handle->addServer(server);
}

void Transfer::clearServers() {
  _handle->clearServers();
}

std::vector<Server> Transfer::getServers() {
  return _handle->getServers();
}

std::vector<std::string> Transfer::getFiles() {
  return _handle->getFiles();
}

// The list is replaced, not merged, so names added earlier with addFile are dropped unless they
// are in files again.
void Transfer::setFiles(const std::vector<std::string>& files) {
  _handle->setFiles(files);
}

void Transfer::addFile(const std::string& file) {
  _handle->addFile(file);
}

void Transfer::removeFile(const std::string& file) {
  _handle->removeFile(file);
}

std::string Transfer::getServiceData() {
  return _handle->getServiceData();
}

std::string Transfer::getStorageConfig() {
  return _handle->getStorageConfig();
}

void Transfer::setServiceData(const std::string& serviceData) {
  _handle->setServiceData(serviceData);
}

void Transfer::setStorageConfig(const std::string& storageConfig) {
  _handle->setStorageConfig(storageConfig);
}

void Transfer::setRetries(int retries) {
  _handle->setRetries(retries);
}

int Transfer::getRetries() {
  return _handle->getRetries();
}

// One of the few calls allowed while a run is active. The implementation applies the limit to the
// running session as well as to later attempts.
void Transfer::setBandwidthThrottle(std::uint64_t bitsPerSecond) {
  _handle->setBandwidthThrottle(bitsPerSecond);
}

std::uint64_t Transfer::getBandwidthThrottle() {
  return _handle->getBandwidthThrottle();
}

void Transfer::setBandwidthCeiling(std::uint64_t bitsPerSecond) {
  _handle->setBandwidthCeiling(bitsPerSecond);
}

std::uint64_t Transfer::getBandwidthCeiling() {
  return _handle->getBandwidthCeiling();
}

void Transfer::setBandwidthFloor(std::uint64_t bitsPerSecond) {
  _handle->setBandwidthFloor(bitsPerSecond);
}

std::uint64_t Transfer::getBandwidthFloor() {
  return _handle->getBandwidthFloor();
}

bool Transfer::isLogVerbose() {
  return _handle->isLogVerbose();
}

void Transfer::setLogVerbose(bool verbose) {
  _handle->setLogVerbose(verbose);
}

void Transfer::setLogPrefix(const std::string& prefix) {
  _handle->setLogPrefix(prefix);
}

std::string Transfer::getLogPrefix() {
  return _handle->getLogPrefix();
}

void Transfer::setLogPath(const std::string& directory) {
  _handle->setLogPath(directory);
}

std::string Transfer::getLogPath() {
  return _handle->getLogPath();
}

// The callable is moved into the implementation; it runs on library threads, so it must not rely
// on the thread that set it.
void Transfer::setLogFunction(LogFunction logFunction) {
  _handle->setLogFunction(std::move(logFunction));
}

void Transfer::registerForLogMessages(TransferLogMessageHandler* handler) {
  _handle->registerForLogMessages(handler);
}

void Transfer::setLogFunctionDiagnose(LogFunction logFunction) {
  _handle->setLogFunctionDiagnose(std::move(logFunction));
}

void Transfer::registerForLogDiagnose(TransferLogMessageHandler* handler) {
  _handle->registerForLogDiagnose(handler);
}

// Catches only std::invalid_argument and types derived from it. Any other exception from the
// implementation still reaches the caller, so only the empty-key case is silenced.
void Transfer::setConfigProperty(const std::string& key, const std::string& value) {
  try {
    _handle->setConfigProperty(key, value);
  } catch (const std::invalid_argument&) {
    // An empty key sets nothing.
  }
}

// A missing key and a key not in the property list both map to the empty text here. A caller
// therefore cannot tell an unknown property from one whose value is empty.
std::string Transfer::getConfigProperty(const std::string& key) {
  try {
    return _handle->getConfigProperty(key);
  } catch (const ValidationException&) {
    return "";
  }
}

TransferState Transfer::getTransferState() {
  return _handle->getTransferState();
}

TransferStats Transfer::getTransferStats() {
  return _handle->getTransferStats();
}

TransferStats Transfer::getDetailedTransferStats() {
  return _handle->getDetailedTransferStats();
}

// A copy is returned, so later runs do not change a list the caller already holds.
std::vector<std::string> Transfer::getItemsNotFound() {
  return _handle->getItemsNotFound();
}

// Unlike the config-property forwarders, nothing is caught here. A ValidationException for bad
// properties or an already active transfer reaches the application after the error notification
// was raised.
void Transfer::startTransfer() {
  _handle->startTransfer();
}

// Returns 0, or 1 when a cancel was already under way, without waiting for the network. Pair it
// with waitForCompletion to know when the run has actually ended.
int Transfer::cancel() {
  return _handle->cancel();
}

// Blocks the calling thread until every notification of the run has been delivered. Calling it
// from inside a notification callback would make the delivery thread wait for itself.
void Transfer::waitForCompletion() {
  _handle->waitForCompletion();
}

void Transfer::subscribeForTransferEvents(TransferEventCallback callback) {
  _handle->subscribeForTransferEvents(std::move(callback));
}

void Transfer::registerForTransferEvents(TransferNotificationHandler* handler) {
  _handle->registerForTransferEvents(handler);
}

void Transfer::subscribeForTransferProgress(TransferProgressCallback callback) {
  _handle->subscribeForTransferProgress(std::move(callback));
}

void Transfer::registerForTransferProgressEvents(TransferNotificationHandler* handler) {
  _handle->registerForTransferProgressEvents(handler);
}

void Transfer::subscribeForTransferStateEvents(TransferStateCallback callback) {
  _handle->subscribeForTransferStateEvents(std::move(callback));
}

void Transfer::registerForTransferStateEvents(TransferNotificationHandler* handler) {
  _handle->registerForTransferStateEvents(handler);
}

void Transfer::subscribeForTransferErrors(TransferErrorCallback callback) {
  _handle->subscribeForTransferErrors(std::move(callback));
}

void Transfer::registerForTransferErrorsEvents(TransferNotificationHandler* handler) {
  _handle->registerForTransferErrorsEvents(handler);
}

void Transfer::stripTargetPrefix(const std::string& prefix) {
  _handle->stripTargetPrefix(prefix);
}

// This and the members after it up to isManifestGenerateOn are not part of ITransfer. An
// application holding only an ITransfer reference cannot reach them and needs the Transfer type.
void Transfer::setProbeLB(bool probe) {
  _handle->setProbeLB(probe);
}

bool Transfer::getProbeLB() {
  return _handle->getProbeLB();
}

bool Transfer::getUseUDPportRange() {
  return _handle->getUseUDPportRange();
}

void Transfer::setUseUDPportRange(bool use) {
  _handle->setUseUDPportRange(use);
}

void Transfer::setSubfolder(const std::string& subfolder) {
  _handle->setSubfolder(subfolder);
}

void Transfer::setTargetFileName(const std::string& targetFileName) {
  _handle->setTargetFileName(targetFileName);
}

void Transfer::setHttpProxy(const std::string& host, std::uint16_t port) {
  _handle->setHttpProxy(host, port);
}

std::string Transfer::getHttpProxy() {
  return _handle->getHttpProxy();
}

void Transfer::setEnableServerSideEncryption(bool enable) {
  _handle->setEnableServerSideEncryption(enable);
}

bool Transfer::getEnableServerSideEncryption() {
  return _handle->getEnableServerSideEncryption();
}

// The callback is moved into the implementation.
void Transfer::setManifestControl(ManifestControlCallback callback) {
  _handle->setManifestControl(std::move(callback));
}

void Transfer::setFilterControl(FilterControlCallback callback) {
  _handle->setFilterControl(std::move(callback));
}

bool Transfer::isManifestGenerateOn() {
  return _handle->isManifestGenerateOn();
}

// Each Upload owns a fresh UploadImpl, so two Upload objects share no properties or run state.
Upload::Upload() : Transfer(std::make_unique<UploadImpl>()) {}

// Each Download owns a fresh DownloadImpl; the folder accessors below exist only on this
// direction.
Download::Download() : Transfer(std::make_unique<DownloadImpl>()) {}

// Reads the implementation's destination directory; there is no separate download-folder field.
std::string Download::getDownloadFolder() {
  return _handle->getDestinationDir();
}

// Writes the same destination directory an Upload also carries, through the implementation's
// setter.
void Download::setDownloadFolder(const std::string& folder) {
  _handle->setDestinationDir(folder);
}

}  // namespace Halvoric::Qrv
