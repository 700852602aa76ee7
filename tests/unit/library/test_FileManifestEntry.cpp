/*
 * Tests that FileManifestEntry returns its constructor values through its getters and that the
 * status is empty when omitted and can be set later. They also check that full 64-bit sizes and
 * times are kept, and that == and != compare name, type, size and modify time but not status.
 */
#include "library/FileManifestEntry.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace Halvoric::Qrv {
namespace {

TEST(FileManifestEntry, AccessorsAndStatus) {
  FileManifestEntry entry("dir/a.txt", "F", 1234, 1700000000);
  EXPECT_EQ(entry.getFileName(), "dir/a.txt");
  EXPECT_EQ(entry.getFileType(), "F");
  EXPECT_EQ(entry.getFileSize(), 1234u);
  EXPECT_EQ(entry.getModifyTime(), 1700000000u);
  EXPECT_EQ(entry.getFileStatus(), "");
  entry.setFileStatus("done");
  EXPECT_EQ(entry.getFileStatus(), "done");
  // Values at the top of the 64-bit range show that size and time are stored without narrowing.
  const FileManifestEntry big("b", "F", UINT64_MAX, UINT64_MAX - 1, "given");
  EXPECT_EQ(big.getFileSize(), UINT64_MAX);
  EXPECT_EQ(big.getModifyTime(), UINT64_MAX - 1);
  EXPECT_EQ(big.getFileStatus(), "given");
}

TEST(FileManifestEntry, EqualityIgnoresOnlyTheStatus) {
  // Each case changes exactly one of the four compared fields, or only the status, relative to
  // this base.
  const FileManifestEntry base("n", "F", 10, 20, "send");
  struct Case {
    FileManifestEntry other;
    bool equal;
  };
  const std::vector<Case> cases = {
      {FileManifestEntry("n", "F", 10, 20, "send"), true},
      {FileManifestEntry("n", "F", 10, 20, "skip"), true},
      {FileManifestEntry("n", "F", 10, 20), true},
      {FileManifestEntry("m", "F", 10, 20, "send"), false},
      {FileManifestEntry("n", "D", 10, 20, "send"), false},
      {FileManifestEntry("n", "F", 11, 20, "send"), false},
      {FileManifestEntry("n", "F", 10, 21, "send"), false},
  };
  for (const auto& c : cases) {
    // Both operators and both operand orders are checked, so == and != stay consistent with each
    // other and symmetric.
    EXPECT_EQ(base == c.other, c.equal) << c.other.getFileName() << c.other.getFileType();
    EXPECT_EQ(base != c.other, !c.equal);
    EXPECT_EQ(c.other == base, c.equal);
  }
}

}  // namespace
}  // namespace Halvoric::Qrv
