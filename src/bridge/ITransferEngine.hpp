// The face of a transfer's engine object that the server connectors drive: one connection
// attempt to the server(s) of an engine URL list, with the CA certificate to trust.
#ifndef FERRYBOX_BRIDGE_ITRANSFERENGINE_HPP
#define FERRYBOX_BRIDGE_ITRANSFERENGINE_HPP

#include <string>

namespace Halvoric::Qrv {

class ITransferEngine {
 public:
  virtual ~ITransferEngine() = default;
  // Brings up a new engine session with its control channel to the server(s) named by an
  // engine URL list ("scheme://host[@relay][:port]" entries joined by "|"). 0 = connected;
  // 3 = authentication or TLS failure; any other value = not connected. Blocks the calling
  // thread for the whole set-up; a cancel of the engine object ends it early.
  virtual int connectToServer(const std::string& serverConnect) = 0;
  // The CA certificate (PEM text) the next connectToServer must trust.
  virtual void updateServerCertificate(const std::string& certificate) = 0;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_BRIDGE_ITRANSFERENGINE_HPP
