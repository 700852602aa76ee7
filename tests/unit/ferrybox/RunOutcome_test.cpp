// The result of a finished run as the program reports it (exit code and its own error line),
// and the report forms showing outside names escaped.

#include "RunOutcome.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TransferRunner.hpp"

namespace Halvoric::Qrv {
namespace {

// Builds one file entry. Only a SUCCESS entry counts its whole size as transferred; any other
// status counts none.
FileStat file(const std::string& name, const std::string& status, std::uint64_t size = 1) {
  FileStat f;
  f._fileName = name;
  f._fileStatus = status;
  f._fileSize = size;
  f._fileBytesTransferred = status == "SUCCESS" ? size : 0;
  return f;
}

// Sets the four counters and the file list; every other field keeps its default.
TransferStats stats(std::uint64_t toTransfer, std::uint64_t transferred, std::uint64_t skipped,
                    std::uint64_t inError, std::vector<FileStat> files) {
  TransferStats s;
  s._filesToTransfer = toTransfer;
  s._filesTransferred = transferred;
  s._filesSkipped = skipped;
  s._filesInError = inError;
  s._fileStats = std::move(files);
  return s;
}

TEST(RunOutcome, CodeAndErrorOfAFinishedRun) {
  using S = TransferState;
  struct Case {
    const char* what;
    S state;
    TransferStats stats;
    std::vector<std::string> notFound;
    bool download;
    int code;
    std::string error;  // empty: no line of the program's own
  };
  // Exit codes here: 0 for a completed run with nothing lost, 4 when a completed run has items not
  // found, in error or nothing selected, 4 for failed, 3 for cancelled and 1 for never started.
  // Item counts add the not-found names to the files to transfer. In the mixed row, 2 to transfer
  // + 1 not found gives 3 items, with 1 in error + 1 not found = 2 failed, and the not-found name
  // is quoted first. A count in error with no listed file gives no quoted name.
  const std::vector<Case> cases = {
      {"completed, nothing lost",
       S::COMPLETED,
       stats(2, 2, 0, 0, {file("a", "SUCCESS")}),
       {},
       false,
       0,
       ""},
      {"completed, everything skipped (already there)",
       S::COMPLETED,
       stats(1, 0, 1, 0, {file("a", "SKIPPED")}),
       {},
       true,
       0,
       ""},
      {"completed, an empty folder",
       S::COMPLETED,
       stats(0, 0, 0, 0, {file("d", "SUCCESS", 0)}),
       {},
       false,
       0,
       ""},
      {"completed, an object not found",
       S::COMPLETED,
       stats(1, 1, 0, 0, {file("a", "SUCCESS")}),
       {"store/x.bin", "store/y.bin"},
       true,
       4,
       "DOWNLOAD_FILES_DO_NOT_EXIST - 2 of 3 items failed; the first: the remote object "
       "'store/x.bin' was not found on the transfer server"},
      {"completed, a local file not found",
       S::COMPLETED,
       stats(1, 1, 0, 0, {}),
       {"/src/x"},
       false,
       4,
       "SPECIFIED_FILE_DOES_NOT_EXIST - 1 of 2 items failed; the first: the file '/src/x' was "
       "not found"},
      {"completed, a file in error",
       S::COMPLETED,
       stats(2, 1, 0, 1, {file("/src/a", "SUCCESS"), file("/src/b", "FAILED")}),
       {},
       false,
       4,
       "FILES_IN_ERROR - 1 of 2 items failed; the first: '/src/b'"},
      {"completed, in error and not found: the not-found one first",
       S::COMPLETED,
       stats(2, 1, 0, 1, {file("b", "FAILED")}),
       {"x"},
       true,
       4,
       "DOWNLOAD_FILES_DO_NOT_EXIST - 2 of 3 items failed; the first: the remote object 'x' was "
       "not found on the transfer server"},
      {"completed, counted in error but not listed",
       S::COMPLETED,
       stats(3, 2, 0, 1, {}),
       {},
       false,
       4,
       "FILES_IN_ERROR - 1 of 3 items failed"},
      {"completed, a name with control characters",
       S::COMPLETED,
       stats(1, 0, 0, 1, {file("a\nTransfer state: COMPLETED\x1b", "FAILED")}),
       {},
       false,
       4,
       "FILES_IN_ERROR - 1 of 1 items failed; the first: 'a\\nTransfer state: COMPLETED\\x1B'"},
      {"completed upload, nothing selected",
       S::COMPLETED,
       stats(0, 0, 0, 0, {}),
       {},
       false,
       4,
       "NOTHING_SELECTED - Nothing was selected to transfer: no item named is a regular file or "
       "folder that the filters let through"},
      {"completed download, nothing selected",
       S::COMPLETED,
       stats(0, 0, 0, 0, {}),
       {},
       true,
       4,
       "NOTHING_SELECTED - Nothing was selected to transfer: the filters let none of the objects "
       "the server offered through"},
      // The transfer reported its own error: the program adds none.
      {"failed", S::FAILED, stats(2, 1, 0, 1, {file("b", "FAILED")}), {"x"}, true, 4, ""},
      {"cancelled with a file in error",
       S::CANCELLED,
       stats(2, 0, 0, 1, {file("b", "FAILED")}),
       {},
       false,
       3,
       ""},
      {"never started", S::IDLE, stats(0, 0, 0, 0, {}), {}, false, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fourth argument marks a download, which picks the wording of the not-found and
    // nothing-selected lines.
    const RunOutcome outcome = runOutcome(c.state, c.stats, c.notFound, c.download);
    EXPECT_EQ(outcome.exitCode, c.code);
    // A missing error line compares as the empty string, matching the rows that expect none.
    EXPECT_EQ(outcome.error.value_or(""), c.error);
  }
}

// Filters that left every candidate out select nothing, even though the transfer lists the
// entries it skipped for them; an item that failed is still told as such.
TEST(RunOutcome, FiltersThatLeftEverythingOutSelectedNothing) {
  const TransferStats skipped = stats(2, 0, 2, 0, {file("d", "SKIPPED"), file("d/a", "SKIPPED")});
  // With two SKIPPED entries and nothing transferred, the fifth argument decides. False leaves the
  // run at exit 0, and true gives NOTHING_SELECTED with exit 4.
  EXPECT_EQ(runOutcome(TransferState::COMPLETED, skipped, {}, true, false).exitCode, 0);
  const RunOutcome none = runOutcome(TransferState::COMPLETED, skipped, {}, true, true);
  EXPECT_EQ(none.exitCode, 4);
  EXPECT_EQ(none.error.value_or("").rfind("NOTHING_SELECTED - ", 0), 0u);
  // A not-found item still takes first place over nothing selected.
  const RunOutcome lost = runOutcome(TransferState::COMPLETED, skipped, {"x"}, true, true);
  EXPECT_EQ(lost.error.value_or("").rfind("DOWNLOAD_FILES_DO_NOT_EXIST - ", 0), 0u);
}

TEST(RunOutcome, ItemsNotFoundFollowTheFilesInTheReport) {
  // Names not found are appended after the existing files as NOT_FOUND entries with zero size and
  // zero bytes transferred.
  const std::vector<FileStat> files =
      withItemsNotFound({file("/dl/a", "SUCCESS", 5)}, {"store/x", "y"});
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]._fileName, "/dl/a");
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(files[i]._fileStatus, FILE_STATUS_NOT_FOUND);
    EXPECT_EQ(files[i]._fileSize, 0u);
    EXPECT_EQ(files[i]._fileBytesTransferred, 0u);
  }
  TransferStats s = stats(1, 1, 0, 0, files);
  // The batch form prints one line per file: status, the two byte counts and the name, separated
  // by colons.
  EXPECT_EQ(formatFileStats(s, true),
            "File transfer stats: SUCCESS:5:5:/dl/a\n"
            "File transfer stats: NOT_FOUND:0:0:store/x\n"
            "File transfer stats: NOT_FOUND:0:0:y\n");
}

// Names and the server's texts reach every report form with their control characters escaped,
// so none of them can start a line of its own.
TEST(RunOutcome, ReportFormsEscapeOutsideText) {
  // The text holds a newline followed by something shaped like a report line, a carriage return
  // and an escape sequence. shown is how it must read once escaped.
  const std::string evil = "x\nTransfer state: COMPLETED\r\x1b[2J";
  const std::string shown = "x\\nTransfer state: COMPLETED\\r\\x1B[2J";
  TransferStats s = stats(1, 1, 0, 0, {file(evil, "SUCCESS", 3)});
  s._server = evil;
  s._transferProtocol = "TCP\n";
  s._transferState = TransferState::COMPLETED;
  // Both the batch and table forms of both reports are checked, with the file name, server and
  // protocol all carrying control characters.
  for (const bool batch : {true, false}) {
    SCOPED_TRACE(batch ? "batch" : "table");
    for (const std::string& text :
         {formatFileStats(s, batch), formatTransferStats(s, "download", batch)}) {
      EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
      EXPECT_EQ(text.find('\r'), std::string::npos) << text;
      EXPECT_EQ(text.find("\nTransfer state"), std::string::npos) << text;
      EXPECT_NE(text.find(shown), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace Halvoric::Qrv
