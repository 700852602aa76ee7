#include "library/VariableTable.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "messages/property_keys.hpp"

namespace Halvoric::Qrv {
namespace {

static_assert(!std::is_copy_constructible_v<VariableTable>);
static_assert(!std::is_copy_assignable_v<VariableTable>);
static_assert(!std::is_move_constructible_v<VariableTable>);

TEST(VariableTable, AddGetAndPresence) {
  VariableTable table;
  ASSERT_NE(table.getVuzVarTable(), nullptr);
  EXPECT_EQ(table.createVarTable(), table.getVuzVarTable());  // never replaced

  EXPECT_TRUE(table.addVarTableEntry(PROP_KEY_USER, "alice"));
  EXPECT_EQ(table.getVarTableEntry(PROP_KEY_USER), "alice");
  EXPECT_TRUE(table.isVarTableEntryPresent(PROP_KEY_USER));

  // An empty key or value leaves the table unchanged.
  EXPECT_FALSE(table.addVarTableEntry(PROP_KEY_USER, ""));
  EXPECT_EQ(table.getVarTableEntry(PROP_KEY_USER), "alice");
  EXPECT_FALSE(table.addVarTableEntry("", "value"));

  // Absent keys read as the empty text.
  EXPECT_EQ(table.getVarTableEntry(PROP_KEY_PASSWORD), "");
  EXPECT_FALSE(table.isVarTableEntryPresent(PROP_KEY_PASSWORD));
  EXPECT_EQ(table.getVarTableEntry(""), "");
  EXPECT_FALSE(table.isVarTableEntryPresent(""));

  // The copy stays as it was when the entry changes later.
  const std::string copy = table.getVarTableEntry(PROP_KEY_USER);
  EXPECT_TRUE(table.addVarTableEntry(PROP_KEY_USER, "bob"));
  EXPECT_EQ(copy, "alice");
  EXPECT_EQ(table.getVarTableEntry(PROP_KEY_USER), "bob");

  // The engine table behind it sees the same values.
  EXPECT_STREQ(var_get(table.getVuzVarTable(), PROP_KEY_USER), "bob");
}

TEST(VariableTable, ItcParametersAreAnOwnedProtectedCopy) {
  VariableTable table;
  ASSERT_TRUE(table.addVarTableEntry(PROP_KEY_FILES, "/a\n/b"));
  ASSERT_TRUE(table.addVarTableEntry(PROP_KEY_SERVERS, "[]"));
  VarTablePtr itc = table.getVuzItcParameters();
  ASSERT_NE(itc, nullptr);
  EXPECT_NE(itc.get(), table.getVuzVarTable());
  EXPECT_STREQ(var_get(itc.get(), PROP_KEY_FILES), "/a\\\\n/b");
  EXPECT_EQ(var_get(itc.get(), PROP_KEY_SERVERS), nullptr);
  EXPECT_EQ(var_set(itc.get(), PROP_KEY_FILES, "/other"), 0);

  // Each call makes a new table; handing one over releases it from the handle.
  VarTablePtr second = table.getVuzItcParameters();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second.get(), itc.get());
  vartable* handedOver = second.release();
  EXPECT_EQ(second, nullptr);
  var_term(handedOver);  // what the receiving session does at its end
}

}  // namespace
}  // namespace Halvoric::Qrv
