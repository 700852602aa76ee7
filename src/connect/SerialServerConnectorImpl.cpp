// The serial strategy: servers one after another, protocol by protocol.
#include "connect/SerialServerConnectorImpl.hpp"

#include <stdexcept>
#include <string>

namespace Halvoric::Qrv {

// Resumes from the pair (_protocolOrderIndex, _serverConnectionAddressIndex). After a full failed
// run both indices are past their ends, so a second call tries nothing and returns 1.
int SerialServerConnectorImpl::connect(std::shared_ptr<ITransferEngine> engine) {
  const std::size_t count = _serverConnectionAddressList.size();
  // The empty-list check comes first, so an empty list with a null engine throws runtime_error,
  // not invalid_argument.
  if (count == 0) {
    throw std::runtime_error("Expecting at least 1 connection end-point, received: " +
                             std::to_string(count));
  }
  if (engine == nullptr) {
    throw std::invalid_argument("ServerConnector::connect: no engine");
  }
  // Stays 1 when no candidate had a URL list or the protocols were already used up.
  int status = 1;
  while (_protocolOrderIndex < PROTOCOL_ORDER.size()) {
    const ProtocolType protocol = PROTOCOL_ORDER[_protocolOrderIndex];
    while (_serverConnectionAddressIndex < count) {
      const auto& address = _serverConnectionAddressList[_serverConnectionAddressIndex];
      // A null entry is handled like a candidate without a URL list for this protocol.
      const std::string url = address ? address->getConnectionString(protocol) : std::string();
      if (!url.empty()) {
        // Checked only before a real attempt, and the index is not moved, so a later connect
        // retries this same candidate.
        if (isCancelled()) {
          return 1;
        }
        engine->updateServerCertificate(address->getCertificate());
        status = attempt(*engine, url);
        // Returns without advancing, so the position stays on the candidate that connected.
        if (status == 0) {
          return 0;
        }
      }
      ++_serverConnectionAddressIndex;
    }
    ++_protocolOrderIndex;
    // Example: with A (UDP, TCP) and B (TCP only), the order is A/UDP, B/UDP skipped, A/TCP,
    // B/TCP, then HTTP with nothing to try.
    _serverConnectionAddressIndex = 0;
  }
  return status;
}

bool SerialServerConnectorImpl::nextServer() {
  const std::size_t count = _serverConnectionAddressList.size();
  // Move one step.
  if (_serverConnectionAddressIndex >= count) {
    // Past the end of the list with no protocol left means nothing remains.
    if (_protocolOrderIndex >= PROTOCOL_ORDER.size()) {
      return false;
    }
    // This may move the protocol index to its end, in which case the search below does not run and
    // the result is false.
    ++_protocolOrderIndex;
    _serverConnectionAddressIndex = 0;
  } else {
    ++_serverConnectionAddressIndex;
  }
  // Seek the first candidate from here on that has a URL list for its protocol.
  while (_protocolOrderIndex < PROTOCOL_ORDER.size()) {
    const ProtocolType protocol = PROTOCOL_ORDER[_protocolOrderIndex];
    while (_serverConnectionAddressIndex < count) {
      const auto& address = _serverConnectionAddressList[_serverConnectionAddressIndex];
      // Builds the URL list only to test it for emptiness; the engine is not called here.
      if (address && !address->getConnectionString(protocol).empty()) {
        return true;
      }
      ++_serverConnectionAddressIndex;
    }
    ++_protocolOrderIndex;
    _serverConnectionAddressIndex = 0;
  }
  return false;
}

bool SerialServerConnectorImpl::getCurrentProtocol(ProtocolType& type) const noexcept {
  if (_protocolOrderIndex >= PROTOCOL_ORDER.size()) {
    return false;
  }
  type = PROTOCOL_ORDER[_protocolOrderIndex];
  return true;
}

}  // namespace Halvoric::Qrv
