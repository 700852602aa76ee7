// The parallel strategy's candidate: a URL list and a certificate, kept as given.
#include "connect/ParallelServerConnectionAddressImpl.hpp"

namespace Halvoric::Qrv {

std::string ParallelServerConnectionAddressImpl::getConnectionString(
    const ProtocolType& /*type*/) const {
  return {};
}

std::string ParallelServerConnectionAddressImpl::getConnectionString() const {
  return _connectionString;
}

std::string ParallelServerConnectionAddressImpl::getCertificate() const {
  return _certificate;
}

void ParallelServerConnectionAddressImpl::setConnectionString(const std::string& connectionString) {
  _connectionString = connectionString;
}

void ParallelServerConnectionAddressImpl::setCertificate(const std::string& certificate) {
  _certificate = certificate;
}

}  // namespace Halvoric::Qrv
