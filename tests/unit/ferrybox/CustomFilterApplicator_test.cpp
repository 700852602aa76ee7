/*
 * Checks the static helpers of CustomFilterApplicator against tables of expected outcomes.
 * matchPattern is tested for its glob rules alone. applyFilesFilter is tested with entry lists in
 * which the first letter picks the entry's kind and the rest is its pattern. Two path helpers are
 * checked last. Each row is checked on its own, so one mismatch is reported with its inputs and
 * the remaining rows still run.
 */
#include "CustomFilterApplicator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Halvoric::Qrv::CustomFilterApplicator;

namespace {

// One row: whether the pattern should match the whole text, not just a part of it.
struct MatchCase {
  const char* pattern;
  const char* text;
  bool matches;
};

TEST(CustomFilterApplicator, PatternTable) {
  // The rows show several rules. The whole text must be matched, so "ab" fails against "abc". "?"
  // needs exactly one character. An unclosed "[" makes the pattern fail rather than match
  // literally. A backslash takes the next character as it is, and a trailing backslash matches
  // itself. Letter case counts.
  const MatchCase cases[] = {
      {"*.tmp", "a.tmp", true},
      {"*.tmp", "sub/b.tmp", true},  // "*" crosses "/"
      {"*.tmp", "a.txt", false},
      {"*", "", true},
      {"**", "anything/at/all", true},
      {"a*", "a", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*/", "2020/", true},
      {"*/", "a.jpg", false},
      {"?", "", false},
      {"?", "ab", false},
      {"a?c", "abc", true},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"file[0-9].txt", "file7.txt", true},
      {"file[0-9].txt", "fileA.txt", false},
      {"[!a-c]*", "dog", true},
      {"[!a-c]*", "cat", false},
      {"[^a-c]*", "cat", false},
      {"[z-a]", "z", true},  // not a range: z, "-", a
      {"[z-a]", "-", true},
      {"[z-a]", "a", true},
      {"[z-a]", "m", false},
      {"[a-Z]", "-", true},  // mixed classes: members a, "-", Z
      {"[a-Z]", "b", false},
      {"[]x", "ax", true},  // an empty set matches any one character
      {"[!]x", "bx", true},
      {"[]x", "x", false},
      {"ab[c", "ab[c", false},
      {"ab[c", "abc", false},
      {"*[c", "xxc", false},
      {"[\\]]", "]", true},
      {"[a\\-z]", "-", true},
      {"[a\\-z]", "m", false},
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"a\\", "a\\", true},
      {"a\\", "a", false},
      {"*.JPG", "a.jpg", false},
      {"[-a]", "-", true},
  };
  // EXPECT_EQ rather than ASSERT keeps checking later rows after a mismatch. The message names the
  // pattern and text because the table has no row numbers.
  for (const auto& c : cases) {
    EXPECT_EQ(CustomFilterApplicator::matchPattern(c.pattern, c.text), c.matches)
        << "pattern '" << c.pattern << "' text '" << c.text << "'";
  }
}

TEST(CustomFilterApplicator, ManyStarsOverALongTextFinish) {
  // A matcher that retries every "*" at every position needs astronomically many steps here;
  // this one needs at most pattern x text.
  const std::string text(4000, 'a');
  // The pattern has 13 stars and 26 characters, so the stated bound is about 26 x 4000 = 104,000
  // steps. The text holds no "b", so the answer is false, and the test only passes if that answer
  // arrives in reasonable time.
  EXPECT_FALSE(CustomFilterApplicator::matchPattern("*a*a*a*a*a*a*a*a*a*a*a*a*b", text));
  // Ending in "*" instead of "b", every "a" is found early and the last star takes the rest of the
  // text, so it matches.
  EXPECT_TRUE(CustomFilterApplicator::matchPattern("*a*a*a*a*a*a*a*a*a*a*a*a*", text));
}

// Entries start with a letter. The rows show that E leaves a match out, C lets it through, and an
// X entry does not change the outcome. With no matching entry the path is sent. The last matching
// entry wins: "E*" then "C*.jpg" sends a.jpg, and the reverse order does not.
TEST(CustomFilterApplicator, LastMatchingEntryDecides) {
  struct Case {
    std::vector<std::string> entries;
    const char* path;
    bool send;
  };
  const Case cases[] = {
      {{}, "a.tmp", true},
      {{"E*.tmp"}, "a.tmp", false},
      {{"E*.tmp"}, "sub/b.tmp", false},
      {{"E*.tmp"}, "a.txt", true},
      {{"E*", "C*.jpg"}, "a.jpg", true},
      {{"E*", "C*.jpg"}, "a.png", false},
      {{"C*.jpg", "E*"}, "a.jpg", false},
      {{"Xabc"}, "abc", true},
      {{"E*", "Xabc"}, "abc", false},
      {{"", "E*"}, "abc", false},
      {{"E"}, "", false},  // an empty pattern matches only the empty path
      {{"E"}, "x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CustomFilterApplicator::applyFilesFilter(c.path, c.entries), c.send) << c.path;
  }
}

TEST(CustomFilterApplicator, PathHelpers) {
  // Only backslashes change; forward slashes already present are kept.
  EXPECT_EQ(CustomFilterApplicator::normalizePathSlashesToForward("a\\b\\c/d"), "a/b/c/d");
  // A slash is added only when missing, so "/data/" comes back unchanged.
  EXPECT_EQ(CustomFilterApplicator::forceTrailingSlash("/data"), "/data/");
  EXPECT_EQ(CustomFilterApplicator::forceTrailingSlash("/data/"), "/data/");
}

}  // namespace
