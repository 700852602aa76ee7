/*
 * Tests TransferVariableTable. Properties are taken from a map, with empty values skipped. The
 * direction is stored as mode text. A file list is joined into one entry with a three-character
 * separator: two backslashes and an n, written "\\\\n" in the C++ source. Any name that would
 * split at a line break or at that separator is refused with a ValidationException that names the
 * files key, and no entry is stored. A files entry that is already present is kept. The servers
 * entry is stored only when its text is not empty.
 */
#include "library/TransferVariableTable.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "library/ValidationException.hpp"
#include "messages/property_keys.hpp"

namespace Halvoric::Qrv {
namespace {

// The subfolder key has an empty value, so it is not stored. The pair with an empty key is passed
// as well, but nothing is asserted about it.
TEST(TransferVariableTable, ConfigPropertiesSkipEmptyValues) {
  TransferVariableTable table;
  table.addConfigProperties(
      {{PROP_KEY_USER, "u"}, {PROP_KEY_RETRIES, "3"}, {PROP_KEY_SUBFOLDER, ""}, {"", "no key"}});
  EXPECT_EQ(table.getVarTableEntry(PROP_KEY_USER), "u");
  EXPECT_EQ(table.getVarTableEntry(PROP_KEY_RETRIES), "3");
  EXPECT_FALSE(table.isVarTableEntryPresent(PROP_KEY_SUBFOLDER));
}

TEST(TransferVariableTable, Direction) {
  TransferVariableTable table;
  // The later call replaces the earlier mode: DOWNLOAD stores RECEIVE, and UPLOAD then overwrites
  // it with SEND.
  table.addTransferDirection(TransferDirection::DOWNLOAD);
  EXPECT_EQ(table.getVarTableEntry(PROP_KEY_MODE), "RECEIVE");
  table.addTransferDirection(TransferDirection::UPLOAD);
  EXPECT_EQ(table.getVarTableEntry(PROP_KEY_MODE), "SEND");
}

TEST(TransferVariableTable, FilesAreJoinedWithTheThreeCharacterSeparator) {
  struct Case {
    std::vector<std::string> files;
    std::string stored;  // "<none>" when nothing is stored
  };
  // A single name is stored without a separator, and an empty list stores nothing. A backslash
  // that is not followed by n, and a tab, pass through unchanged.
  const std::vector<Case> cases = {
      {{"a", "b"}, "a\\\\nb"},
      {{"/only/one"}, "/only/one"},
      {{"x", "y", "z"}, "x\\\\ny\\\\nz"},
      {{}, "<none>"},
      {{"back\\slash", "tab\tname"}, "back\\slash\\\\ntab\tname"},
  };
  for (const auto& c : cases) {
    TransferVariableTable table;
    table.addTransferFiles(c.files);
    EXPECT_EQ(table.isVarTableEntryPresent(PROP_KEY_FILES) ? table.getVarTableEntry(PROP_KEY_FILES)
                                                           : "<none>",
              c.stored);
  }
}

TEST(TransferVariableTable, FilesAlreadyPresentAreKept) {
  TransferVariableTable table;
  table.addConfigProperties({{PROP_KEY_FILES, "from-config"}});
  // The entry that came from the configuration wins over the list given here.
  table.addTransferFiles({"a", "b"});
  EXPECT_EQ(table.getVarTableEntry(PROP_KEY_FILES), "from-config");
}

TEST(TransferVariableTable, NamesThatWouldSplitAreRefused) {
  // The cases are a LF, a CR (in the second name, after an accepted first name), a literal
  // backslash-n pair and the full separator. Each would make one name read as two.
  const std::vector<std::vector<std::string>> refused = {
      {"a\nb"},
      {"ok", "a\rb"},
      {"one\\ntwo"},
      {"x", "y\\\\nz"},
  };
  for (const auto& files : refused) {
    TransferVariableTable table;
    try {
      table.addTransferFiles(files);
      // This is reached only when no exception is thrown. The last name is the refused one in
      // every case.
      ADD_FAILURE() << "accepted " << files.back();
    } catch (const ValidationException& e) {
      EXPECT_EQ(e.getPropertyName(), PROP_KEY_FILES);
    }
    // The entry is absent even when an earlier name in the list was acceptable.
    EXPECT_FALSE(table.isVarTableEntryPresent(PROP_KEY_FILES));
  }
}

TEST(TransferVariableTable, LongFileListsAndServers) {
  TransferVariableTable table;
  std::vector<std::string> files;
  std::string expected;
  for (int i = 0; i < 100000; ++i) {
    files.push_back("/data/file-" + std::to_string(i));
    // The separator goes before every name except the first, the same rule the table uses.
    expected += (i == 0 ? "" : "\\\\n") + files.back();
  }
  table.addTransferFiles(files);
  EXPECT_EQ(table.getVarTableEntry(PROP_KEY_FILES), expected);

  // Empty server text leaves the key absent. JSON text is stored exactly as given.
  table.addServerProtocols("");
  EXPECT_FALSE(table.isVarTableEntryPresent(PROP_KEY_SERVERS));
  table.addServerProtocols("[{\"target\":\"h\"}]");
  EXPECT_EQ(table.getVarTableEntry(PROP_KEY_SERVERS), "[{\"target\":\"h\"}]");
}

}  // namespace
}  // namespace Halvoric::Qrv
