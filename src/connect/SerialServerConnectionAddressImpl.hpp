// A candidate of the serial strategy: one server of the servers document, tried protocol by
// protocol.
#ifndef FERRYBOX_CONNECT_SERIALSERVERCONNECTIONADDRESSIMPL_HPP
#define FERRYBOX_CONNECT_SERIALSERVERCONNECTIONADDRESSIMPL_HPP

#include <string>

#include "connect/IServerConnectionAddress.hpp"
#include "service/Server.hpp"

namespace Halvoric::Qrv {

// Is-a Server (a copy of the one it was made from). Host and relay names were validated by
// Server, so the URL lists built here cannot carry extra separators.
class SerialServerConnectionAddressImpl : public IServerConnectionAddress, public Server {
 public:
  explicit SerialServerConnectionAddressImpl(const Server& server);

  // ServerUrlListMarshaller::marshal(*this, type): every protocol of that type, times every
  // relay (or direct); empty when the server has no protocol of that type.
  [[nodiscard]] std::string getConnectionString(const ProtocolType& type) const override;
  // Always empty: this candidate is only tried one protocol at a time.
  [[nodiscard]] std::string getConnectionString() const override;
  // The server's certificate with literal "\n" sequences and carriage returns turned into line
  // feeds (ServerCertificate::getFormattedCertificateLF).
  [[nodiscard]] std::string getCertificate() const override;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_CONNECT_SERIALSERVERCONNECTIONADDRESSIMPL_HPP
