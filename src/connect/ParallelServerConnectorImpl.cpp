// The parallel strategy: the configured URL list in one engine attempt.
#include "connect/ParallelServerConnectorImpl.hpp"

#include <stdexcept>
#include <string>

namespace Halvoric::Qrv {

// Exactly one candidate is required; zero or two candidates both throw, with the count in the
// message.
int ParallelServerConnectorImpl::connect(std::shared_ptr<ITransferEngine> engine) {
  const std::size_t count = _serverConnectionAddressList.size();
  if (count != 1) {
    throw std::runtime_error("Expecting 1 connection end-point, received: " +
                             std::to_string(count));
  }
  if (_serverConnectionAddressList.front() == nullptr) {
    throw std::invalid_argument("ServerConnector::connect: null connection end-point");
  }
  if (engine == nullptr) {
    throw std::invalid_argument("ServerConnector::connect: no engine");
  }
  // A cancelled connector returns 1 without touching the engine. Otherwise the certificate is set
  // before the single attempt with the whole URL list.
  if (isCancelled()) {
    return 1;
  }
  const auto& address = _serverConnectionAddressList.front();
  engine->updateServerCertificate(address->getCertificate());
  return attempt(*engine, address->getConnectionString());
}

// There is no further candidate, since the only list was used in one attempt.
bool ParallelServerConnectorImpl::nextServer() {
  return false;
}

}  // namespace Halvoric::Qrv
