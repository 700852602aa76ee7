// The parallel strategy: one ready engine URL list handed to the engine whole; the engine works
// through its entries itself.
#ifndef FERRYBOX_CONNECT_PARALLELSERVERCONNECTORIMPL_HPP
#define FERRYBOX_CONNECT_PARALLELSERVERCONNECTORIMPL_HPP

#include <memory>

#include "connect/ServerConnector.hpp"

namespace Halvoric::Qrv {

class ParallelServerConnectorImpl : public ServerConnector {
 public:
  ParallelServerConnectorImpl() = default;

  // Throws std::runtime_error("Expecting 1 connection end-point, received: <n>") unless the list
  // holds exactly one candidate. Returns 1 without an attempt when the cancel check reports a
  // cancel. Otherwise engine.updateServerCertificate(certificate), then
  // engine.connectToServer(whole URL list, unchanged), with the two log lines; returns the
  // engine's code.
  [[nodiscard]] int connect(std::shared_ptr<ITransferEngine> engine) override;

  // Always false: each restart decision of the run gets exactly one attempt over the same list.
  bool nextServer() override;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_CONNECT_PARALLELSERVERCONNECTORIMPL_HPP
