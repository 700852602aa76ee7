// The strategy factory: serial over the servers document, or parallel over the URL list.
#include "connect/ServerConnectionArtifactGenerator.hpp"

#include <memory>

#include "connect/ParallelServerConnectionAddressImpl.hpp"
#include "connect/ParallelServerConnectorImpl.hpp"
#include "connect/SerialServerConnectionAddressImpl.hpp"
#include "connect/SerialServerConnectorImpl.hpp"
#include "messages/property_keys.hpp"
#include "service/ServerJsonMarshaller.hpp"

namespace Halvoric::Qrv {

namespace {

// Only the key's presence decides the strategy; its value is not read here.
bool hasServersEntry(const TransferVariableTable& table) {
  return table.isVarTableEntryPresent(PROP_KEY_SERVERS);
}

}  // namespace

std::shared_ptr<ServerConnector> ServerConnectionArtifactGenerator::getServerConnector(
    const TransferVariableTable& table) {
  // getServerConnector and getServerConnectionAddressList use the same test, so for an unchanged
  // table the connector and the list always match.
  if (hasServersEntry(table)) {
    return std::make_shared<SerialServerConnectorImpl>();
  }
  return std::make_shared<ParallelServerConnectorImpl>();
}

ServerConnectionAddressList ServerConnectionArtifactGenerator::getServerConnectionAddressList(
    const TransferVariableTable& table) {
  if (hasServersEntry(table)) {
    return getSerialConnectionAddressList(table);
  }
  return getParallelConnectionAddressList(table);
}

ServerConnectionAddressList ServerConnectionArtifactGenerator::getSerialConnectionAddressList(
    const TransferVariableTable& table) {
  ServerConnectionAddressList list;
  // The temporary returned by unmarshall lives for the whole loop. Its exceptions pass through
  // with no partial list returned.
  for (const Server& server :
       ServerJsonMarshaller::unmarshall(table.getVarTableEntry(PROP_KEY_SERVERS))) {
    // Each candidate holds its own copy of the Server.
    list.push_back(std::make_shared<SerialServerConnectionAddressImpl>(server));
  }
  return list;
}

ServerConnectionAddressList ServerConnectionArtifactGenerator::getParallelConnectionAddressList(
    const TransferVariableTable& table) {
  // Always exactly one candidate, which is the count the parallel connector requires.
  auto address = std::make_shared<ParallelServerConnectionAddressImpl>();
  address->setCertificate(table.getVarTableEntry(PROP_KEY_CA_CERTIFICATE));
  // The url_list value is passed whole; splitting it into entries is left to the engine.
  address->setConnectionString(table.getVarTableEntry(PROP_KEY_URL_LIST));
  return {address};
}

}  // namespace Halvoric::Qrv
