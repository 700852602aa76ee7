// The transfer's configuration table: the variable table filled from a transfer's properties.
#ifndef FERRYBOX_LIBRARY_TRANSFERVARIABLETABLE_HPP
#define FERRYBOX_LIBRARY_TRANSFERVARIABLETABLE_HPP

#include <map>
#include <string>
#include <vector>

#include "library/TransferDirection.hpp"
#include "library/VariableTable.hpp"

namespace Halvoric::Qrv {

class TransferVariableTable : public VariableTable {
 public:
  // Every (full key, value) pair in key order through addVarTableEntry (empty values are not
  // stored).
  void addConfigProperties(const std::map<std::string, std::string>& properties);

  // mode = "RECEIVE" for DOWNLOAD, "SEND" otherwise.
  void addTransferDirection(TransferDirection direction);

  // Stores files = the names joined by the three characters backslash, backslash, n (none after
  // the last), only when files is not yet in the table and the list is not empty. A name holding
  // a CR, an LF or a backslash followed by 'n' would be split into other names by the engine or
  // the server, so such a list is refused with ValidationException (property: the files key)
  // and nothing is stored.
  void addTransferFiles(const std::vector<std::string>& files);

  // servers = the server list JSON (not stored when empty).
  void addServerProtocols(const std::string& serversJson);
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_TRANSFERVARIABLETABLE_HPP
