/*
 * Builds the engine URL list for one server and protocol type. marshal walks the server's
 * protocols of that type, and for each one either the direct entry or one entry per relay.
 * getServerProtocolUrl formats each entry as scheme, host, optional relay and optional port.
 * appendServerProtocolUrl joins the entries with "|".
 */
#include "service/ServerUrlListMarshaller.hpp"

namespace Halvoric::Qrv {

std::string ServerUrlListMarshaller::getProtocolNameString(const ProtocolType& type) {
  switch (type) {
    case UDP:
      return "mxwan://";
    case TCP:
      return "mxtcp://";
    case HTTP:
      return "http://";
  }
  // Reached only for a value outside the three cases; the entry then has no scheme.
  return "";
}

std::string ServerUrlListMarshaller::getServerProtocolUrl(const std::string& host,
                                                          const std::string& relay,
                                                          const Protocol& protocol) {
  std::string url = getProtocolNameString(protocol.getProtocol()) + host;
  if (!relay.empty())
    url += "@" + relay;
  if (protocol.getPort() != 0)
    url += ":" + std::to_string(protocol.getPort());
  return url;
}

void ServerUrlListMarshaller::appendServerProtocolUrl(std::string& list, const std::string& host,
                                                      const std::string& relay,
                                                      const Protocol& protocol) {
  if (!list.empty())
    list += "|";
  list += getServerProtocolUrl(host, relay, protocol);
}

void ServerUrlListMarshaller::appendServerProtocolUrl(std::string& list, const std::string& host,
                                                      const Protocol& protocol) {
  appendServerProtocolUrl(list, host, std::string(), protocol);
}

std::string ServerUrlListMarshaller::marshal(const Server& server, const ProtocolType& type) {
  std::string list;
  // Copied once, since getRelays returns a fresh vector on each call.
  const std::vector<std::string> relays = server.getRelays();
  // Protocols form the outer loop: two TCP ports and relays r1 and r2 give
  // p1@r1|p1@r2|p2@r1|p2@r2.
  for (const Protocol& protocol : server.getProtocols(type)) {
    if (relays.empty()) {
      appendServerProtocolUrl(list, server.getHost(), protocol);
    } else {
      for (const std::string& relay : relays) {
        appendServerProtocolUrl(list, server.getHost(), relay, protocol);
      }
    }
  }
  return list;
}

}  // namespace Halvoric::Qrv
