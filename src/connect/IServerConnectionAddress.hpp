// One connection candidate of a transfer: the engine URL list(s) to try and the CA certificate
// the server must chain to.
#ifndef FERRYBOX_CONNECT_ISERVERCONNECTIONADDRESS_HPP
#define FERRYBOX_CONNECT_ISERVERCONNECTIONADDRESS_HPP

#include <string>

#include "service/Protocol.hpp"

namespace Halvoric::Qrv {

// Implementations are immutable once handed to a connector; their getters may be called from
// any thread.
class IServerConnectionAddress {
 public:
  virtual ~IServerConnectionAddress() = default;

  // The engine URL list for one protocol type ("scheme://host[@relay][:port]" entries joined by
  // "|"); empty when this candidate has no protocol of that type or is not split by protocol.
  [[nodiscard]] virtual std::string getConnectionString(const ProtocolType& type) const = 0;
  // The whole engine URL list of this candidate; empty when it is only split by protocol.
  [[nodiscard]] virtual std::string getConnectionString() const = 0;
  // The CA certificate in PEM form (line feeds as line ends); empty when none is configured.
  [[nodiscard]] virtual std::string getCertificate() const = 0;

 protected:
  IServerConnectionAddress() = default;
  IServerConnectionAddress(const IServerConnectionAddress&) = default;
  IServerConnectionAddress& operator=(const IServerConnectionAddress&) = default;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_CONNECT_ISERVERCONNECTIONADDRESS_HPP
