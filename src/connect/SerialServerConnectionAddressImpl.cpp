// The serial strategy's candidate: URL lists per protocol from the server descriptor.
#include "connect/SerialServerConnectionAddressImpl.hpp"

#include "service/ServerUrlListMarshaller.hpp"

namespace Halvoric::Qrv {

SerialServerConnectionAddressImpl::SerialServerConnectionAddressImpl(const Server& server)
    : Server(server) {}

std::string SerialServerConnectionAddressImpl::getConnectionString(const ProtocolType& type) const {
  return ServerUrlListMarshaller::marshal(*this, type);
}

std::string SerialServerConnectionAddressImpl::getConnectionString() const {
  return {};
}

std::string SerialServerConnectionAddressImpl::getCertificate() const {
  return getServerCertificate().getFormattedCertificateLF();
}

}  // namespace Halvoric::Qrv
