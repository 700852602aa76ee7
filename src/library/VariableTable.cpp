/*
 * Wraps one engine variable table: the constructor creates it, the accessors forward to var_set
 * and var_get, and the destructor frees it with var_term.
 */
#include "library/VariableTable.hpp"

#include <stdexcept>

#include "messages/PropertyFlags.hpp"

namespace Halvoric::Qrv {

VariableTable::VariableTable() {
  createVarTable();
}

VariableTable::~VariableTable() {
  var_term(_vuzVarTable);
}

vartable* VariableTable::createVarTable() {
  // Creates a table only when none exists, so repeated calls return the same table.
  if (_vuzVarTable == nullptr) {
    _vuzVarTable = var_init();
    if (_vuzVarTable == nullptr) {
      throw std::runtime_error("Unable to create the engine variable table");
    }
  }
  return _vuzVarTable;
}

bool VariableTable::addVarTableEntry(const std::string& key, const std::string& value) {
  if (key.empty() || value.empty()) {
    return false;
  }
  // The engine reports success as 1; any other result becomes false.
  return var_set(_vuzVarTable, key.c_str(), value.c_str()) == 1;
}

std::string VariableTable::getVarTableEntry(const std::string& key) const {
  if (key.empty()) {
    return std::string();
  }
  const char* value = var_get(_vuzVarTable, key.c_str());
  // A missing key yields null from var_get, which is returned as the empty text.
  return value == nullptr ? std::string() : std::string(value);
}

bool VariableTable::isVarTableEntryPresent(const std::string& key) const {
  return !key.empty() && var_get(_vuzVarTable, key.c_str()) != nullptr;
}

VarTablePtr VariableTable::getVuzItcParameters() const {
  return VarTablePtr(generate_itc_parameters(_vuzVarTable));
}

}  // namespace Halvoric::Qrv
