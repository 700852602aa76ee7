// C++ owner of an engine variable table.
#ifndef FERRYBOX_LIBRARY_VARIABLETABLE_HPP
#define FERRYBOX_LIBRARY_VARIABLETABLE_HPP

#include <string>

#include "messages/varsub.hpp"

namespace Halvoric::Qrv {

// Owns one engine variable table (created on construction, freed on destruction). Neither
// copyable nor movable: the engine keeps the raw table pointer (getVuzVarTable) for as long as
// this object lives, so the owner never changes. Every operation may be called from any thread
// (the engine table has its own lock).
class VariableTable {
 public:
  // Creates the engine table. Throws std::runtime_error when it cannot be created.
  VariableTable();
  virtual ~VariableTable();
  VariableTable(const VariableTable&) = delete;
  VariableTable& operator=(const VariableTable&) = delete;
  VariableTable(VariableTable&&) = delete;
  VariableTable& operator=(VariableTable&&) = delete;

  // Creates the engine table when there is none yet (the constructor does it) and returns it.
  // Throws std::runtime_error when it cannot be created.
  vartable* createVarTable();

  // Stores value under key. Does nothing (returns false) when key or value is empty; otherwise
  // returns whether the table took the value (false for a protected key or no memory).
  bool addVarTableEntry(const std::string& key, const std::string& value);

  // A copy of the value of key; the empty text when it is absent.
  std::string getVarTableEntry(const std::string& key) const;

  // Whether key has a value.
  bool isVarTableEntryPresent(const std::string& key) const;

  // The engine table itself (owned by this object; valid while it lives).
  vartable* getVuzVarTable() const { return _vuzVarTable; }

  // A new ITC parameter table derived from this table (generate_itc_parameters). The caller
  // owns it: release() it when an engine session takes it over; otherwise it is freed when the
  // handle goes out of scope. Empty when it cannot be made.
  VarTablePtr getVuzItcParameters() const;

 private:
  vartable* _vuzVarTable = nullptr;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_VARIABLETABLE_HPP
