// The single candidate of the parallel strategy: a ready engine URL list, handed to the engine
// whole, and the CA certificate for it.
#ifndef FERRYBOX_CONNECT_PARALLELSERVERCONNECTIONADDRESSIMPL_HPP
#define FERRYBOX_CONNECT_PARALLELSERVERCONNECTIONADDRESSIMPL_HPP

#include <string>

#include "connect/IServerConnectionAddress.hpp"

namespace Halvoric::Qrv {

// Set both fields before handing the object to a connector; not synchronised.
class ParallelServerConnectionAddressImpl : public IServerConnectionAddress {
 public:
  ParallelServerConnectionAddressImpl() = default;

  // Always empty: the whole list goes to the engine in one attempt.
  [[nodiscard]] std::string getConnectionString(const ProtocolType& type) const override;
  // The URL list exactly as it was set (line feeds included).
  [[nodiscard]] std::string getConnectionString() const override;
  // The certificate exactly as it was set.
  [[nodiscard]] std::string getCertificate() const override;

  void setConnectionString(const std::string& connectionString);
  void setCertificate(const std::string& certificate);

 private:
  std::string _connectionString;
  std::string _certificate;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_CONNECT_PARALLELSERVERCONNECTIONADDRESSIMPL_HPP
