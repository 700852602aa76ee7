#pragma once
// Which server, relay and protocol an engine session actually reached, as reported by the
// engine's protocol-connection notification. Plain value type; any thread.
#include <cstddef>
#include <map>
#include <string>

#include "library/TransferEvent.hpp"

namespace Halvoric::Qrv {

class ProtocolConnectionInfo {
 public:
  // Engine protocol code -> scheme name ("unknown", "mxtcp", "mxwan", "http") and -> display
  // name ("unknown", "TCP", "UDP", "HTTP"). The engine counts TCP 1, UDP 2, HTTP 3.
  static const std::map<int, std::string> CTE_PROTOCOL_NAMES_MAP;
  static const std::map<int, std::string> CTE_PROTOCOL_STRING_MAP;
  // Keys of the event map: the transfer event's connected-server and used-relay keys.
  static inline const std::string CONNECTED_SERVER_KEY = TransferEvent::ConnectedServer_KeyName;
  static inline const std::string USED_RELAY_KEY = TransferEvent::ConnectedViaRelay_KeyName;
  // Size of the engine payload's fixed name fields.
  static constexpr std::size_t ENGINE_NAME_FIELD_SIZE = 128;

  ProtocolConnectionInfo() = default;
  // From the payload's fields. A protocol code outside 0..3 becomes 0. The relay is kept only
  // when it differs from the host name. Names are read up to their first NUL.
  ProtocolConnectionInfo(int connectedProtocol, const std::string& connectedHostName,
                         const std::string& usedRelay);
  // From the engine payload's fixed 128-byte fields, which may be filled completely without a
  // NUL: at most ENGINE_NAME_FIELD_SIZE bytes are read from each. Null pointers count as "".
  static ProtocolConnectionInfo fromEngineFields(int connectedProtocol,
                                                 const char* connectedHostName,
                                                 const char* usedRelay);

  [[nodiscard]] int getProtocol() const noexcept { return _protocol; }
  [[nodiscard]] const std::string& getServerName() const noexcept { return _serverName; }
  [[nodiscard]] const std::string& getRelayName() const noexcept { return _relayName; }
  // {"connected_server": server name, "used_relay": relay name}.
  [[nodiscard]] std::map<std::string, std::string> generateEventMap() const;

 private:
  int _protocol = 0;
  std::string _serverName;
  std::string _relayName;
};

}  // namespace Halvoric::Qrv
