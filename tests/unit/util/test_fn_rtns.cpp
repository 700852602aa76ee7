/*
 * Tests the path text helpers. fn_clean normalizes separators, and fn_join and fn_abspath build
 * paths. fn_is_safe_relative screens names, and fn_last_component finds the final part. The
 * buffer-filling calls return the result's length, or FN_TRUNCATED when it does not fit. fn_clean
 * returns FN_BAD_ARG for a null pointer or zero size. fn_abspath depends on the working directory,
 * which its test sets to a fresh temporary directory.
 */
#include "util/fn_rtns.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TempDir.hpp"

namespace {

using ferrybox::test::ScopedChdir;
using ferrybox::test::TempDir;

// Backslashes become '/', runs of separators collapse to one, and FN_DROP_TRAILING removes a final
// separator unless it is the whole path; dot components are left as text.
TEST(FnRtns, CleanTable) {
  const struct {
    const char* in;
    int flags;
    const char* out;
  } cases[] = {
      {"a\\b\\c", FN_DROP_TRAILING, "a/b/c"},
      {"a//b///c", FN_DROP_TRAILING, "a/b/c"},
      {"a\\/\\b", FN_DROP_TRAILING, "a/b"},
      {"dir/", FN_DROP_TRAILING, "dir"},
      {"dir//\\", FN_DROP_TRAILING, "dir"},
      {"dir//\\", FN_KEEP_TRAILING, "dir/"},
      {"/", FN_DROP_TRAILING, "/"},
      {"///", FN_DROP_TRAILING, "/"},
      {"\\", FN_DROP_TRAILING, "/"},
      {"//server/share", FN_DROP_TRAILING, "/server/share"},
      {"", FN_DROP_TRAILING, ""},
      {"./a/../b", FN_DROP_TRAILING, "./a/../b"},  // dots are not this function's business
      {"name", FN_KEEP_TRAILING, "name"},
  };
  for (const auto& c : cases) {
    char buf[FN_MAX_PATH];
    EXPECT_EQ(fn_clean(c.in, buf, sizeof buf, c.flags), static_cast<int>(std::strlen(c.out)))
        << c.in;
    EXPECT_STREQ(buf, c.out) << c.in;
    // In place gives the same.
    std::string inPlace = c.in;
    // Sizes the buffer to the input plus its NUL, so the in-place call gets no spare room.
    inPlace.resize(std::strlen(c.in) + 1);
    EXPECT_GE(fn_clean(inPlace.data(), inPlace.data(), inPlace.size(), c.flags), 0);
    EXPECT_STREQ(inPlace.c_str(), c.out) << c.in;
  }
}

// The result is capped at 4095 characters even when the buffer is larger, and the cap is measured
// on the cleaned text.
TEST(FnRtns, CleanKeepsAtMost4095CharactersAndReportsTheCut) {
  std::string exact(4095, 'x');
  std::string longer(5000, 'y');
  std::string collapsing = std::string(3000, '/') + std::string(4095, 'z');  // fits once cleaned
  char buf[FN_MAX_PATH + 100];
  EXPECT_EQ(fn_clean(exact.c_str(), buf, sizeof buf, FN_DROP_TRAILING), 4095);
  EXPECT_EQ(fn_clean(longer.c_str(), buf, sizeof buf, FN_DROP_TRAILING), FN_TRUNCATED);
  EXPECT_EQ(std::strlen(buf), 4095u);
  // 3000 slashes collapse to one, giving 1 + 4095 = 4096 characters, one past the cap.
  EXPECT_EQ(fn_clean(collapsing.c_str(), buf, sizeof buf, FN_DROP_TRAILING), FN_TRUNCATED);
  // 2000 slashes collapse to one, giving 1 + 4094 = 4095 characters, exactly the cap.
  EXPECT_EQ(
      fn_clean(std::string(2000, '/').append(4094, 'z').c_str(), buf, sizeof buf, FN_DROP_TRAILING),
      4095);
  char small[8];
  // An 8-byte buffer holds 7 characters plus NUL: "abc/def" fits, while "abc/defg" does not and
  // leaves the first 7 behind.
  EXPECT_EQ(fn_clean("abc//def", small, sizeof small, FN_DROP_TRAILING), 7);
  EXPECT_EQ(fn_clean("abc//defg", small, sizeof small, FN_DROP_TRAILING), FN_TRUNCATED);
  EXPECT_STREQ(small, "abc/def");
  EXPECT_EQ(fn_clean(nullptr, small, sizeof small, 0), FN_BAD_ARG);
  EXPECT_EQ(fn_clean("a", nullptr, 4, 0), FN_BAD_ARG);
  EXPECT_EQ(fn_clean("a", small, 0, 0), FN_BAD_ARG);
}

// One separator joins dir and name whatever slashes they carry; an empty side drops out, and the
// result loses a trailing separator.
TEST(FnRtns, Join) {
  const struct {
    const char* dir;
    const char* name;
    const char* out;
  } cases[] = {
      {"/dest", "a/b.txt", "/dest/a/b.txt"},
      {"/dest/", "/a", "/dest/a"},
      {"", "a\\b", "a/b"},
      {"/", "x", "/x"},
      {"/dest", "", "/dest"},
      {"d", "sub/", "d/sub"},
  };
  for (const auto& c : cases) {
    char buf[FN_MAX_PATH];
    EXPECT_EQ(fn_join(c.dir, c.name, buf, sizeof buf), static_cast<int>(std::strlen(c.out)));
    EXPECT_STREQ(buf, c.out);
  }
  char small[6];
  // "/dest/name" is 10 characters, more than the 5 a 6-byte buffer holds.
  EXPECT_EQ(fn_join("/dest", "name", small, sizeof small), FN_TRUNCATED);
}

// Relative input is prefixed with the working directory, and . and .. are resolved on the text
// alone; .. at the root stays at the root, so /x/../../y gives /y.
TEST(FnRtns, AbsolutePathsResolveDotsAsText) {
  TempDir dir;
  ScopedChdir in(dir.path());
  const std::string cwd = dir.path().string();
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"file", cwd + "/file"}, {"a/./b/../c/", cwd + "/a/c"}, {"", cwd},    {".", cwd},
      {"/x/../../y", "/y"},    {"\\abs\\path", "/abs/path"},  {"/..", "/"}, {"/a/b/..", "/a"},
  };
  for (const auto& c : cases) {
    char buf[FN_MAX_PATH];
    EXPECT_EQ(fn_abspath(c.in, buf, sizeof buf), static_cast<int>(c.out.size())) << c.in;
    EXPECT_EQ(std::string(buf), c.out) << c.in;
  }
  // A 4-byte buffer holds 3 characters, far short of the 7 in "/abcdef".
  char small[4];
  EXPECT_EQ(fn_abspath("/abcdef", small, sizeof small), FN_TRUNCATED);
}

// A name is safe only if it is non-empty and relative, has no empty, . or .. component under
// either separator, and holds no CR or LF; dots inside a component are allowed.
TEST(FnRtns, SafeRelativeNames) {
  const struct {
    const char* name;
    int safe;
  } cases[] = {
      {"a", 1},      {"a/b/c.txt", 1}, {"..a/b..", 1}, {".hidden", 1},  {"a b/c", 1},
      {"", 0},       {"/abs", 0},      {"\\abs", 0},   {"..", 0},       {".", 0},
      {"a/../b", 0}, {"a/./b", 0},     {"a/..", 0},    {"a\\..\\b", 0}, {"a//b", 0},
      {"a/", 0},     {"a\nb", 0},      {"a\rb", 0},    {nullptr, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fn_is_safe_relative(c.name), c.safe) << (c.name ? c.name : "(null)");
}

// Returns the text after the last '/' or '\\', which is empty when the path ends in a separator.
TEST(FnRtns, LastComponent) {
  EXPECT_STREQ(fn_last_component("a/b/c.txt"), "c.txt");
  EXPECT_STREQ(fn_last_component("a\\b"), "b");
  EXPECT_STREQ(fn_last_component("plain"), "plain");
  EXPECT_STREQ(fn_last_component("dir/"), "");
  EXPECT_EQ(fn_last_component(nullptr), nullptr);
}

}  // namespace
