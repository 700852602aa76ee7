/*
 * Builds the record of the protocol, server and relay an engine session reached, from either
 * string or raw fixed-size engine fields. Names are trimmed at their first NUL, and the protocol
 * code is clamped into the range the two lookup tables cover. The result can be turned into the
 * key/value map attached to a transfer event.
 */
#include "service/ProtocolConnectionInfo.hpp"

#include <cstring>

namespace Halvoric::Qrv {

// The keys 0 to 3 match the range the constructor clamps to, so looking up getProtocol() in either
// table always finds an entry.
const std::map<int, std::string> ProtocolConnectionInfo::CTE_PROTOCOL_NAMES_MAP = {
    {0, "unknown"}, {1, "mxtcp"}, {2, "mxwan"}, {3, "http"}};
const std::map<int, std::string> ProtocolConnectionInfo::CTE_PROTOCOL_STRING_MAP = {
    {0, "unknown"}, {1, "TCP"}, {2, "UDP"}, {3, "HTTP"}};

namespace {

std::string upToNul(const std::string& text) {
  // When there is no NUL, find returns npos and substr keeps the whole text.
  return text.substr(0, text.find('\0'));
}

std::string field(const char* text) {
  // Reading is limited to the field size, so a 128-byte field with no terminator is still read
  // safely.
  return text == nullptr
             ? std::string()
             : std::string(text, strnlen(text, ProtocolConnectionInfo::ENGINE_NAME_FIELD_SIZE));
}

}  // namespace

ProtocolConnectionInfo::ProtocolConnectionInfo(int connectedProtocol,
                                               const std::string& connectedHostName,
                                               const std::string& usedRelay)
    : _protocol(connectedProtocol >= 0 && connectedProtocol <= 3 ? connectedProtocol : 0),
      _serverName(upToNul(connectedHostName)) {
  const std::string relay = upToNul(usedRelay);
  // The comparison is made after NUL trimming, so a relay equal to the server leaves the relay
  // name empty.
  if (relay != _serverName)
    _relayName = relay;
}

ProtocolConnectionInfo ProtocolConnectionInfo::fromEngineFields(int connectedProtocol,
                                                                const char* connectedHostName,
                                                                const char* usedRelay) {
  return ProtocolConnectionInfo(connectedProtocol, field(connectedHostName), field(usedRelay));
}

std::map<std::string, std::string> ProtocolConnectionInfo::generateEventMap() const {
  // The used-relay key is always present, with an empty value when no separate relay was kept.
  return {{CONNECTED_SERVER_KEY, _serverName}, {USED_RELAY_KEY, _relayName}};
}

}  // namespace Halvoric::Qrv
