// Picks the connection strategy of a transfer run from its configuration table and builds the
// candidate list for it.
#ifndef FERRYBOX_CONNECT_SERVERCONNECTIONARTIFACTGENERATOR_HPP
#define FERRYBOX_CONNECT_SERVERCONNECTIONARTIFACTGENERATOR_HPP

#include <memory>

#include "connect/ServerConnector.hpp"
#include "library/TransferVariableTable.hpp"

namespace Halvoric::Qrv {

// Stateless; any thread. The table is only read; nothing of it is kept.
//
// The serial strategy applies when the table holds a (non-empty) value for
// "com.halvoric.interactivetransfer.engine.servers"; otherwise the parallel strategy, over
// "...engine.url_list" and "...engine.ca_certificate".
class ServerConnectionArtifactGenerator {
 public:
  // A new SerialServerConnectorImpl or ParallelServerConnectorImpl (no list, logger or cancel
  // check set yet).
  [[nodiscard]] static std::shared_ptr<ServerConnector> getServerConnector(
      const TransferVariableTable& table);

  // The candidate list for the connector getServerConnector picks.
  [[nodiscard]] static ServerConnectionAddressList getServerConnectionAddressList(
      const TransferVariableTable& table);

  // One SerialServerConnectionAddressImpl per server of the servers document, in document
  // order (servers without a target are left out, so the list may be empty). Throws
  // ValidationException (property: the servers key) for a malformed server, as
  // ServerJsonMarshaller::unmarshall does.
  [[nodiscard]] static ServerConnectionAddressList getSerialConnectionAddressList(
      const TransferVariableTable& table);

  // Exactly one ParallelServerConnectionAddressImpl: the url_list value unchanged as its
  // connection string, the ca_certificate value as its certificate (each empty when absent).
  [[nodiscard]] static ServerConnectionAddressList getParallelConnectionAddressList(
      const TransferVariableTable& table);
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_CONNECT_SERVERCONNECTIONARTIFACTGENERATOR_HPP
