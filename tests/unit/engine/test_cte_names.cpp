// Manifest names: splitting the files value, mapping, safety of received names, request
// comparison, collision names and work / checkpoint file names.
#include "engine/cte_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/cte_session_internal.hpp"

namespace {

// Each value is split on one separator only, chosen in this order: the three-character form if it
// appears anywhere, else the two-character form, else real line feeds. Empty pieces are dropped,
// so "a\nb\n\nc\n" gives three names and a value made only of separators gives none.
TEST(CteNames, SplitsFilesValueOnOneSeparatorForTheWholeValue) {
  struct Case {
    std::string value;
    std::vector<std::string> names;
  };
  // In the source these are escaped, so sep3 is two backslashes and an "n" (three characters) and
  // sep2 is one backslash and an "n" (two characters).
  const std::string sep3 = "\\\\n";
  const std::string sep2 = "\\n";
  const std::vector<Case> cases = {
      {"a" + sep3 + "b" + sep3 + "c", {"a", "b", "c"}},
      {"a" + sep2 + "b", {"a", "b"}},
      {"a\nb\n\nc\n", {"a", "b", "c"}},
      // The three-character separator anywhere decides: a lone "\n" pair stays in a name.
      {"dir\\name" + sep3 + "x", {"dir\\name", "x"}},
      {"a\\nb" + sep3 + "c", {"a\\nb", "c"}},
      // Two-character form: line feeds are then part of names.
      {"a\nb" + sep2 + "c", {"a\nb", "c"}},
      {sep3 + sep3, {}},
      {"", {}},
      {"single", {"single"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cte_split_config_files(c.value), c.names) << c.value;
  }
  // A single 5000-character name is cut to CTE_NAME_MAX rather than refused.
  EXPECT_EQ(cte_split_config_files(std::string(5000, 'x'))[0].size(), CTE_NAME_MAX);
  // Joining always writes the three-character separator, so a joined list splits back the same way
  // under the first rule.
  EXPECT_EQ(cte_join_config_files({"a", "b"}), "a" + sep3 + "b");
}

// The prefix must end at a component boundary: "/data/a" matches "/data/a" and "/data/a/x" but not
// "/data/ab/x". A trailing "/" on the prefix still matches, and an empty prefix matches nothing.
TEST(CteNames, ComponentPrefixes) {
  struct Case {
    const char* path;
    const char* prefix;
    bool expected;
  };
  const Case cases[] = {
      {"/data/a/x", "/data/a", true},
      {"/data/a", "/data/a", true},
      {"/data/ab/x", "/data/a", false},
      {"/data/a/x", "/data/a/", true},
      {"x", "", false},
      {"/data", "/data/a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cte_path_has_prefix(c.path, c.prefix), c.expected) << c.path << " " << c.prefix;
  }
}

TEST(CteNames, MapsNamesByModePrefixTargetAndSubfolder) {
  struct Case {
    int mode;
    const char* prefix;
    const char* target;
    const char* subfolder;
    const char* name;
    int rc;
    const char* mapped;
  };
  // With no strip prefix, DIR_PATH keeps only the last component, and a name without "/" is not
  // mapped (rc 0, empty output). A component prefix is stripped, and the prefix itself maps to "".
  // "/home/ux" is not under "/home/u", so it falls back to the last component. A target name
  // replaces the last component, a subfolder goes in front of the result, and DIR_FULL maps
  // nothing.
  const Case cases[] = {
      {DIR_PATH, "", "", "", "/home/u/a.txt", 1, "a.txt"},
      {DIR_PATH, "", "", "", "a.txt", 0, ""},  // no "/": no mapping
      {DIR_PATH, "/home/u", "", "", "/home/u/dir/a.txt", 1, "dir/a.txt"},
      {DIR_PATH, "/home/u", "", "", "/home/u", 1, ""},              // the prefix itself
      {DIR_PATH, "/home/u", "", "", "/home/ux/a.txt", 1, "a.txt"},  // not a component prefix
      {DIR_FLAT, "/home/u", "", "", "/home/u/dir/a.txt", 1, "dir/a.txt"},
      {DIR_FLAT, "", "", "", "/home/u/dir/a.txt", 1, "a.txt"},
      {DIR_PATH, "", "new.txt", "", "/home/u/a.txt", 1, "new.txt"},
      {DIR_PATH, "", "", "sub/dir", "/home/u/a.txt", 1, "sub/dir/a.txt"},
      {DIR_PATH, "", "new.txt", "sub", "/home/u/a.txt", 1, "sub/new.txt"},
      {DIR_FULL, "", "", "", "/home/u/a.txt", 0, ""},
  };
  for (const Case& c : cases) {
    cte_name_map_config cfg;
    cfg.dirMode = c.mode;
    cfg.stripTargetPrefix = c.prefix;
    cfg.targetFileName = c.target;
    cfg.subfolder = c.subfolder;
    std::string out;
    EXPECT_EQ(cte_map_file_name(cfg, c.name, out), c.rc) << c.name;
    EXPECT_EQ(out, c.mapped) << c.name;
  }
}

TEST(CteNames, ManifestNameFallsBackToNameOrTargetBelowSubfolder) {
  struct Case {
    const char* target;
    const char* subfolder;
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"", "", "a.txt", "a.txt"}, {"", "s", "a.txt", "s/a.txt"}, {"t.bin", "s", "a.txt", "s/t.bin"},
      {"", "", "/x/y/", "y"},     {"", "", "/home/u/d//e", "e"},
  };
  for (const Case& c : cases) {
    cte_name_map_config cfg;
    cfg.targetFileName = c.target;
    cfg.subfolder = c.subfolder;
    std::string clean, out;
    // The name is cleaned first, as a caller would do it. The expected "y" and "e" depend on
    // trailing and doubled separators already being gone.
    cte_clean_name(c.name, clean);
    ASSERT_TRUE(cte_manifest_name(cfg, clean, out)) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// Backslashes become "/", and trailing and repeated separators are trimmed. Leading ones are
// dropped only when dropLeading is set. A result that ends up empty or over-long reports false
// with an empty output, and so does a null value.
TEST(CteNames, SettingsAreCleanedOrIgnored) {
  struct Case {
    const char* value;
    bool dropLeading;
    bool set;
    const char* expected;
  };
  const std::string tooLong(4095, 'a');
  const Case cases[] = {
      {"/sub/dir//", true, true, "sub/dir"},
      {"sub\\dir", true, true, "sub/dir"},
      {"///", true, false, ""},
      {"", false, false, ""},
      {"/abs/x/", false, true, "/abs/x"},
      {tooLong.c_str(), true, false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(cte_clean_setting(c.value, c.dropLeading, out), c.set) << c.value;
    EXPECT_EQ(out, c.expected);
  }
  std::string out;
  EXPECT_FALSE(cte_clean_setting(nullptr, true, out));
}

TEST(CteNames, ReceivedNamesMustStayBelowTheDestination) {
  struct Case {
    std::string name;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"a.txt", true},
      {"dir/sub/a.txt", true},
      {"..a/b..", true},
      {"../x", false},
      {"a/../b", false},
      {"a/..", false},
      {"/abs", false},
      {"a//b", false},  // an empty component (only before cleaning)
      {".", false},
      {"./a", false},
      {"", false},
      {"a\rb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\\..\\b", false},
      // Control characters of every kind (C0, DEL, C1 in UTF-8); other UTF-8 stays.
      {"a\001b", false},
      {"a\x1b[2J", false},
      {"a\x7f", false},
      {"a\302\233b", false},
      {"caf\xc3\xa9/\xc2\xa0x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cte_name_is_safe(c.name), c.safe) << c.name;
  }
  // After cleaning, doubled separators are gone but ".." stays refused.
  std::string cleaned;
  // Cleaning collapses "a//b" into "a/b", which passes. Cleaning the backslash form at 178 still
  // leaves ".." components, so it stays refused.
  cte_clean_name("a//b", cleaned);
  EXPECT_TRUE(cte_name_is_safe(cleaned));
  cte_clean_name("a\\..\\..\\x", cleaned);
  EXPECT_FALSE(cte_name_is_safe(cleaned));
}

// Names from outside are shown with their control characters spelt out.
TEST(CteNames, PrintableNamesSpellOutControlCharacters) {
  EXPECT_EQ(cte_printable_name("dir/a.txt"), "dir/a.txt");
  // The explicit length of 9 keeps the embedded NUL byte; a plain C string would end at it.
  EXPECT_EQ(cte_printable_name(std::string("a\0b\n\x1b[2J\x7f", 9)), "a\\x00b\\x0a\\x1b[2J\\x7f");
  EXPECT_EQ(cte_printable_name("a\302\233b\xc3\xa9"), "a\\u009bb\xc3\xa9");
  EXPECT_EQ(cte_printable_name("a\\b"), "a\\\\b");
}

// Case is ignored. Each of : ? | * < > " and space in the request matches "_" in the received
// name, but not the other way round. "." is not replaced, lengths must match, identical names
// match, and a null request gives 0.
TEST(CteNames, SameFileIgnoresCaseAndMatchesReplacedCharacters) {
  struct Case {
    const char* request;
    const char* received;
    int same;
  };
  const Case cases[] = {
      {"A.txt", "a.txt", 1},      {"dir/File", "DIR/file", 1},
      {"a:b?c", "a_b_c", 1},      {"a b", "a_b", 1},
      {"a|b*<>\"", "a_b____", 1}, {"a_b", "a:b", 0},  // only the request's side
      {"a.b", "a_b", 0},          {"ab", "abc", 0},
      {"a:b", "a:b", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSameFile(c.request, c.received), c.same) << c.request << " " << c.received;
  }
  EXPECT_EQ(isSameFile(nullptr, "a"), 0);
  EXPECT_TRUE(cte_has_replaceable_char("a:b"));
  EXPECT_FALSE(cte_has_replaceable_char("a_b"));
}

// Version 0 returns the name unchanged. Otherwise " (n)" goes before the last extension only:
// "archive.tar.gz" with 3 gives "archive.tar (3).gz". A name without a dot gets the suffix at its
// end, and a leading dot counts as an extension, so ".bashrc" has an empty stem.
TEST(CteNames, CollisionCandidates) {
  struct Case {
    const char* base;
    int version;
    const char* expected;
  };
  const Case cases[] = {
      {"a.txt", 0, "a.txt"},       {"a.txt", 1, "a (1).txt"},
      {"a.txt", 2, "a (2).txt"},   {"archive.tar.gz", 3, "archive.tar (3).gz"},
      {"README", 1, "README (1)"}, {".bashrc", 1, " (1).bashrc"},
  };
  for (const Case& c : cases) {
    std::string stem, ext;
    bool hasExt = false;
    cte_split_extension(c.base, stem, ext, hasExt);
    EXPECT_EQ(cte_collision_name(stem, ext, hasExt, c.version), c.expected) << c.base;
  }
  EXPECT_EQ(cte_replace_last_component("x/y/a.txt", "a (1).txt"), "x/y/a (1).txt");
  EXPECT_EQ(cte_replace_last_component("a.txt", "b"), "b");
  // Removing the last component of "/x" keeps the root "/"; a name with no "/" has an empty
  // parent.
  EXPECT_EQ(cte_parent_path("/d/x"), "/d");
  EXPECT_EQ(cte_parent_path("/x"), "/");
  EXPECT_EQ(cte_parent_path("x"), "");
}

TEST(CteNames, WorkAndCheckpointFileNames) {
  struct Case {
    const char* path;
    const char* prefix;
    const char* expected;
  };
  const Case cases[] = {
      {"/dest/dir/a.txt", CTE_WORK_FILE_PREFIX, "/dest/dir/#work_file#a.txt"},
      {"/dest/a.txt", CTE_CHKPT_FILE_PREFIX, "/dest/#chkpt_file#a.txt"},
      {"a.txt", CTE_WORK_FILE_PREFIX, "#work_file#a.txt"},
  };
  for (const Case& c : cases) {
    char out[CTE_PATH_SIZE];
    // The prefix goes in front of the last component only, and the directory part is kept as it
    // is; 1 means the result fit.
    ASSERT_EQ(make_filename(c.path, c.prefix, out, sizeof out), 1);
    EXPECT_STREQ(out, c.expected);
  }
  char small[16];
  // A 16-byte buffer cannot hold the prefixed name. The call returns 0 and leaves an empty string
  // rather than a truncated name.
  EXPECT_EQ(make_filename("/dest/long-name.txt", CTE_WORK_FILE_PREFIX, small, sizeof small), 0);
  EXPECT_STREQ(small, "");
}

}  // namespace
