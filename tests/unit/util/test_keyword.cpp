#include "util/keyword.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Trace levels as a channel reads them, with their minimum abbreviations.
const keyword_entry kLevels[] = {
    {"info", 4, 0},
    {"fine", 4, 1},
    {"finer", 5, 2},
    {"finest", 6, 3},
};

// Message categories, including two keywords for one value and short minimums.
const keyword_entry kCategories[] = {
    {"legacy", 6, 1},
    {"network", 7, 2},
    {"filesystem", 7, 4},
    {"application", 4, 16},
    {"operatingsystem", 15, 128},
    {"opersys", 7, 128},
};

struct Case {
  const keyword_entry* table;
  size_t count;
  std::string word;
  int flags;
  int index;  // -1: no match
  int value;
};

TEST(Keyword, MatchesWholeWordsAndAbbreviationsDownToTheMinimum) {
  const Case cases[] = {
      {kLevels, 4, "info", KW_EXACT_CASE, 0, 0},
      {kLevels, 4, "fine", KW_EXACT_CASE, 1, 1},
      {kLevels, 4, "finer", KW_EXACT_CASE, 2, 2},
      {kLevels, 4, "finest", KW_EXACT_CASE, 3, 3},
      {kLevels, 4, "fines", KW_EXACT_CASE, -1, 0},    // below finest's minimum, not finer
      {kLevels, 4, "finestx", KW_EXACT_CASE, -1, 0},  // longer than any keyword
      {kLevels, 4, "inf", KW_EXACT_CASE, -1, 0},      // below the minimum
      {kLevels, 4, "FINER", KW_EXACT_CASE, -1, 0},
      {kLevels, 4, "FINER", KW_IGNORE_CASE, 2, 2},
      {kLevels, 4, "Finest", KW_IGNORE_CASE, 3, 3},
      {kLevels, 4, "", KW_IGNORE_CASE, -1, 0},
      {kCategories, 6, "appl", KW_EXACT_CASE, 3, 16},
      {kCategories, 6, "applicat", KW_EXACT_CASE, 3, 16},
      {kCategories, 6, "app", KW_EXACT_CASE, -1, 0},
      {kCategories, 6, "filesys", KW_EXACT_CASE, 2, 4},
      {kCategories, 6, "opersys", KW_EXACT_CASE, 5, 128},
      {kCategories, 6, "operatingsystem", KW_EXACT_CASE, 4, 128},
      {kCategories, 6, "operating", KW_EXACT_CASE, -1, 0},
      {kCategories, 6, "Network", KW_EXACT_CASE, -1, 0},
      {kCategories, 6, "n\xc3\xa9twork", KW_IGNORE_CASE, -1, 0},
  };
  for (const auto& c : cases) {
    int value = -99;
    const int index =
        keyword_lookup(c.table, c.count, c.word.data(), c.word.size(), c.flags, &value);
    EXPECT_EQ(index, c.index) << "'" << c.word << "'";
    EXPECT_EQ(value, c.index < 0 ? -99 : c.value) << "'" << c.word << "'";
  }
}

TEST(Keyword, LengthBoundsTheWordAndZeroMinimumMeansWholeWord) {
  const keyword_entry table[] = {{"strong", 0, 10}, {"none", 99, 11}};
  int value = 0;
  // The word is the first 4 bytes only; the rest of the buffer must not be read as part of it.
  EXPECT_EQ(keyword_lookup(table, 2, "nonesuch", 4, KW_EXACT_CASE, &value), 1);
  EXPECT_EQ(value, 11);
  EXPECT_EQ(keyword_lookup_cstr(table, 2, "stro", KW_IGNORE_CASE, &value), -1);
  EXPECT_EQ(keyword_lookup_cstr(table, 2, "STRONG", KW_IGNORE_CASE, &value), 0);
  EXPECT_EQ(value, 10);
  EXPECT_EQ(keyword_lookup_cstr(table, 2, "non", KW_EXACT_CASE, nullptr), -1);
  EXPECT_EQ(keyword_lookup_cstr(table, 2, nullptr, KW_EXACT_CASE, &value), -1);
  EXPECT_EQ(keyword_lookup_cstr(nullptr, 2, "none", KW_EXACT_CASE, &value), -1);
  // A word with an embedded NUL is compared byte for byte and does not match.
  EXPECT_EQ(keyword_lookup(table, 2, "no\0e", 4, KW_EXACT_CASE, &value), -1);
}

}  // namespace
