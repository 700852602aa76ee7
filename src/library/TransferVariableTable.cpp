/*
 * Fills the engine variable table with a transfer's settings: configuration pairs, the mode
 * derived from the direction, the joined file list and the server JSON. Every entry goes through
 * addVarTableEntry, which skips empty keys and values.
 */
#include "library/TransferVariableTable.hpp"

#include "library/ValidationException.hpp"
#include "messages/property_keys.hpp"

namespace Halvoric::Qrv {

namespace {

// Whether the engine or the server would split name into several names.
bool splitsIntoOtherNames(const std::string& name) {
  // Checks both for a real CR or LF and for the two-character sequence backslash followed by n.
  return name.find_first_of("\r\n") != std::string::npos || name.find("\\n") != std::string::npos;
}

}  // namespace

void TransferVariableTable::addConfigProperties(
    const std::map<std::string, std::string>& properties) {
  for (const auto& [key, value] : properties) {
    addVarTableEntry(key, value);
  }
}

void TransferVariableTable::addTransferDirection(TransferDirection direction) {
  addVarTableEntry(PROP_KEY_MODE, direction == TransferDirection::DOWNLOAD ? PROP_VALUE_MODE_RECEIVE
                                                                           : PROP_VALUE_MODE_SEND);
}

void TransferVariableTable::addTransferFiles(const std::vector<std::string>& files) {
  // An existing files entry wins; a later call leaves it untouched.
  if (files.empty() || isVarTableEntryPresent(PROP_KEY_FILES)) {
    return;
  }
  size_t length = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    // The name itself is left out of the text: it may hold the very line breaks refused here.
    if (splitsIntoOtherNames(files[i])) {
      // The index is 1-based, so the third name is reported as "File name 3".
      throw ValidationException(PROP_KEY_FILES, "File name " + std::to_string(i + 1) +
                                                    " of the list holds a line break or \"\\n\"");
    }
    // sizeof on the separator array counts its terminator, hence the minus one; the sum reserves
    // one separator more than needed, e.g. two 5-character names reserve 16 for a 13-character
    // result.
    length += files[i].size() + sizeof(PROP_FILES_SEPARATOR) - 1;
  }
  std::string joined;
  joined.reserve(length);
  for (size_t i = 0; i < files.size(); ++i) {
    if (i != 0) {
      joined.append(PROP_FILES_SEPARATOR);
    }
    joined.append(files[i]);
  }
  addVarTableEntry(PROP_KEY_FILES, joined);
}

void TransferVariableTable::addServerProtocols(const std::string& serversJson) {
  addVarTableEntry(PROP_KEY_SERVERS, serversJson);
}

}  // namespace Halvoric::Qrv
