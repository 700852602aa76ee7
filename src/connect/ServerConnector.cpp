// Shared parts of the connection strategies: the candidate list, logging and the cancel check.
#include "connect/ServerConnector.hpp"

#include <utility>

namespace Halvoric::Qrv {

void ServerConnector::setServerConnectionAddressList(const ServerConnectionAddressList& list) {
  // Copies the vector of shared_ptr, so the candidate objects are shared with the caller, not
  // duplicated.
  _serverConnectionAddressList = list;
  _serverConnectionAddressIndex = 0;
}

void ServerConnector::setLogger(std::shared_ptr<DuroLogger> logger) {
  _logger = std::move(logger);
}

void ServerConnector::setCancelCheck(std::function<bool()> cancelCheck) {
  _cancelCheck = std::move(cancelCheck);
}

void ServerConnector::log(const std::string& message) const {
  if (_logger) {
    _logger->logNormal(message);
  }
}

bool ServerConnector::isCancelled() const {
  // An empty function counts as no cancel.
  return _cancelCheck && _cancelCheck();
}

int ServerConnector::attempt(ITransferEngine& engine, const std::string& url) const {
  log("Connecting to URL: " + url);
  // If connectToServer throws, the outcome line is not written.
  const int status = engine.connectToServer(url);
  log("Connection to URL: " + url + (status == 0 ? " SUCCEEDED" : " FAILED"));
  return status;
}

}  // namespace Halvoric::Qrv
