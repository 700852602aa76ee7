// What a run's result tells: a run in which a named item failed or was not found ends with exit
// code 4 and one "Transfer error" line that says how many items failed and names the first,
// while the transfer's own state and counts stay what they are; a run that selected nothing to
// transfer is a failure of its own; and names or texts from outside (the server's names, local
// file names) never reach the console or the log file with their control characters, so they
// cannot forge a line of the report.
// Each test runs in a network namespace of its own.

#include <sys/stat.h>

#include "e2e_fixture.hpp"

namespace {

using namespace ferrybox::test::e2e;

class FerryboxResults : public FerryboxE2e {
 protected:
  std::string outText() const { return readText(dir_.path() / "ferrybox.out"); }

  // The run's "Transfer error" records; fails the test unless there is exactly one.
  std::string theOneError() const {
    const auto errors = records(outLines(), "Transfer error");
    EXPECT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors) << "\n" << outText();
    return errors.empty() ? std::string() : errors.front();
  }

  std::string lastState() const {
    const auto states = records(outLines(), "Transfer state");
    return states.empty() ? std::string() : states.back();
  }
};

// ---- Items not found and items in error ------------------------------------------------------

// A download naming an object the server holds and one it does not: the one it holds arrives,
// the other is named in the per-file report and in the one error, and the run exits 4.
TEST_F(FerryboxResults, DownloadWithAMissingObjectFailsNamingIt) {
  writeText(bucket_ / "store" / "here.txt", "here\n");
  const fs::path dest = dir_.path() / "download";
  fs::create_directories(dest);
  startCloud();
  startTransferPeer();
  auto args = options(kGoodKey, "download");
  args.insert(args.end(),
              {"-e", "0", "-w", dest.string(), "hvc://store/here.txt", "hvc://store/nosuch.bin"});
  const ExitStatus s = runToEnd(args);
  EXPECT_EQ(s.exitCode, 4) << describe(s) << "\n" << outText();
  const auto lines = outLines();
  EXPECT_EQ(malformedBatchLines(lines), std::vector<std::string>{});
  EXPECT_EQ(theOneError(),
            "DOWNLOAD_FILES_DO_NOT_EXIST - 1 of 2 items failed; the first: the remote object "
            "'store/nosuch.bin' was not found on the transfer server");
  // The transfer itself completed: its state and counts are those of the object it moved.
  EXPECT_EQ(lastState(), "COMPLETED");
  const StatsRecord st = statsRecord();
  EXPECT_EQ(st.state, "COMPLETED");
  EXPECT_EQ(st.filesTransferred, 1u);
  EXPECT_EQ(readText(dest / "store" / "here.txt"), "here\n");
  const auto files = records(lines, "File transfer stats");
  EXPECT_NE(std::find(files.begin(), files.end(), "NOT_FOUND:0:0:store/nosuch.bin"), files.end())
      << ::testing::PrintToString(files);
  // The error comes after the final state, before the statistics.
  EXPECT_TRUE(linesInOrder(lines, {"Transfer state: COMPLETED", "Transfer error: " + theOneError(),
                                   "Transfer stats: " + records(lines, "Transfer stats").at(0)}));
}

struct MissingAloneCase {
  const char* name;
  std::vector<std::string> args;  // after the shared options and the download folder
  std::string object;             // as the error names it
};

void PrintTo(const MissingAloneCase& c, std::ostream* os) {
  *os << c.name;
}

class MissingAlone : public FerryboxResults,
                     public ::testing::WithParamInterface<MissingAloneCase> {};

// A download whose only object is missing fails naming it, whatever the form of the name and
// the restart setting; "No files property specified" is never the reason.
TEST_P(MissingAlone, FailsNamingTheObject) {
  const MissingAloneCase& c = GetParam();
  writeText(bucket_ / "store" / "here.txt", "here\n");
  const fs::path dest = dir_.path() / "download";
  fs::create_directories(dest);
  startCloud();
  startTransferPeer();
  auto args = options(kGoodKey, "download");
  args.insert(args.end(), {"-w", dest.string()});
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ExitStatus s = runToEnd(args);
  EXPECT_EQ(s.exitCode, 4) << describe(s) << "\n" << outText();
  EXPECT_EQ(malformedBatchLines(outLines()), std::vector<std::string>{});
  EXPECT_EQ(theOneError(), "DOWNLOAD_FILES_DO_NOT_EXIST - The remote object '" + c.object +
                               "' was not found on the transfer server");
  const std::string all = outText() + errText();
  EXPECT_EQ(all.find("No files property specified"), std::string::npos) << all;
  EXPECT_EQ(all.find("NO_FILES_TO_DOWNLOAD"), std::string::npos) << all;
  EXPECT_EQ(lastState(), "FAILED");
  EXPECT_TRUE(fileNames(dest).empty());
  // The per-file report names it too.
  EXPECT_EQ(records(outLines(), "File transfer stats"),
            std::vector<std::string>{"NOT_FOUND:0:0:" + c.object});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingAlone,
    ::testing::Values(
        MissingAloneCase{"in_a_folder", {"-e", "0", "hvc://store/nosuch.bin"}, "store/nosuch.bin"},
        MissingAloneCase{"at_the_root", {"-e", "0", "hvc://nosuch.bin"}, "nosuch.bin"},
        MissingAloneCase{"folder_missing", {"-e", "0", "hvc://nofolder/"}, "nofolder/"},
        MissingAloneCase{
            "with_restarts", {"-e", "1", "hvc://store/nosuch.bin"}, "store/nosuch.bin"}),
    [](const ::testing::TestParamInfo<MissingAloneCase>& info) {
      return std::string(info.param.name);
    });

// An upload whose one file the server refuses while it still reports the transfer complete
// ("complete 0"): the transfer's counts show the file in error, and the program exits 4 with
// one error naming it.
TEST_F(FerryboxResults, UploadWithARefusedFileFailsNamingIt) {
  writeText(src_ / "tree" / "a.txt", "a\n");
  writeText(src_ / "tree" / "b.txt", "b\n");
  startCloud();
  startTransferPeer(
      {"--fault", "data:skip-error=store/tree/b.txt", "--fault", "session:complete=0"});
  auto args = options(kGoodKey, "upload");
  args.insert(args.end(), {"-e", "0", (src_ / "tree").string(), "hvc://store/"});
  const ExitStatus s = runToEnd(args);
  EXPECT_EQ(s.exitCode, 4) << describe(s) << "\n" << outText();
  const auto lines = outLines();
  EXPECT_EQ(malformedBatchLines(lines), std::vector<std::string>{});
  const std::string error = theOneError();
  EXPECT_TRUE(std::regex_match(
      error, std::regex(R"(FILES_IN_ERROR - 1 of 2 items failed; the first: '.*tree/b\.txt')")))
      << error;
  EXPECT_EQ(lastState(), "COMPLETED");
  const StatsRecord st = statsRecord();
  EXPECT_EQ(st.filesInError, 1u);
  EXPECT_EQ(readText(uploadFolder() / "store" / "tree" / "a.txt"), "a\n");
}

// An upload naming a file that does not exist beside one that does: the run fails naming the
// missing file as a local file (never as a download's missing object).
TEST_F(FerryboxResults, UploadWithAMissingFileFailsNamingIt) {
  writeText(src_ / "here.txt", "here\n");
  startCloud();
  startTransferPeer();
  const std::string missing = (src_ / "nosuch.txt").string();
  auto args = options(kGoodKey, "upload");
  args.insert(args.end(), {"-e", "0", (src_ / "here.txt").string(), missing, "hvc://store/"});
  const ExitStatus s = runToEnd(args);
  EXPECT_EQ(s.exitCode, 4) << describe(s) << "\n" << outText();
  EXPECT_EQ(malformedBatchLines(outLines()), std::vector<std::string>{});
  const std::string error = theOneError();
  EXPECT_EQ(error.rfind("SPECIFIED_FILE_DOES_NOT_EXIST - ", 0), 0u) << error;
  EXPECT_NE(error.find(missing), std::string::npos) << error;
  const std::string all = outText() + errText();
  EXPECT_EQ(all.find("NO_FILES_TO_DOWNLOAD"), std::string::npos) << all;
  EXPECT_EQ(lastState(), "FAILED");
  const auto files = records(outLines(), "File transfer stats");
  EXPECT_NE(std::find(files.begin(), files.end(), "NOT_FOUND:0:0:" + missing), files.end())
      << ::testing::PrintToString(files);
}

// ---- Nothing selected --------------------------------------------------------------------------

struct NothingCase {
  const char* name;
  std::function<std::vector<std::string>(const fs::path& src)> files;  // the names to upload
  std::vector<std::string> extra;                                      // options before them
};

void PrintTo(const NothingCase& c, std::ostream* os) {
  *os << c.name;
}

class NothingSelected : public FerryboxResults,
                        public ::testing::WithParamInterface<NothingCase> {};

// An upload that selects nothing to send is a failure with its own message, never COMPLETED
// with 0 files.
TEST_P(NothingSelected, IsAFailureOfItsOwn) {
  const NothingCase& c = GetParam();
  startCloud();
  startTransferPeer();
  auto args = options(kGoodKey, "upload");
  args.insert(args.end(), {"-e", "0"});
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const auto files = c.files(src_);
  args.insert(args.end(), files.begin(), files.end());
  args.push_back("hvc://store/");
  const ExitStatus s = runToEnd(args);
  EXPECT_EQ(s.exitCode, 4) << describe(s) << "\n" << outText();
  EXPECT_EQ(malformedBatchLines(outLines()), std::vector<std::string>{});
  const std::string error = theOneError();
  EXPECT_TRUE(std::regex_match(error, std::regex(R"([A-Z_]+ - Nothing was selected to transfer)"
                                                 R"(: .+)")))
      << error;
  EXPECT_TRUE(fileNames(bucket_).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NothingSelected,
    ::testing::Values(
        NothingCase{"fifo",
                    [](const fs::path& src) {
                      const fs::path fifo = src / "pipe";
                      EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
                      return std::vector<std::string>{fifo.string()};
                    },
                    {}},
        NothingCase{
            "dev_zero", [](const fs::path&) { return std::vector<std::string>{"/dev/zero"}; }, {}},
        NothingCase{"filter_excludes_the_file",
                    [](const fs::path& src) {
                      writeText(src / "one.txt", "one\n");
                      return std::vector<std::string>{(src / "one.txt").string()};
                    },
                    {"-E", "*"}}),
    [](const ::testing::TestParamInfo<NothingCase>& info) { return std::string(info.param.name); });

// A download whose filters let none of the offered objects through is a failure of its own.
TEST_F(FerryboxResults, DownloadFiltersExcludingEverythingIsAFailureOfItsOwn) {
  writeText(bucket_ / "tree" / "a.txt", "a\n");
  writeText(bucket_ / "tree" / "sub" / "b.txt", "b\n");
  const fs::path dest = dir_.path() / "download";
  fs::create_directories(dest);
  startCloud();
  startTransferPeer();
  auto args = options(kGoodKey, "download");
  args.insert(args.end(), {"-e", "0", "-E", "*", "-w", dest.string(), "hvc://tree"});
  const ExitStatus s = runToEnd(args);
  EXPECT_EQ(s.exitCode, 4) << describe(s) << "\n" << outText();
  EXPECT_EQ(malformedBatchLines(outLines()), std::vector<std::string>{});
  const std::string error = theOneError();
  EXPECT_EQ(error.rfind("NOTHING_SELECTED - Nothing was selected to transfer: ", 0), 0u) << error;
  EXPECT_TRUE(fileNames(dest).empty());
}

// ---- Outside text on the console and in the log ----------------------------------------------

// The lines of `text`; fails the test for any line that starts with the forged marker and for
// any control character other than the line feeds, tabs, carriage returns and backspaces the
// program writes itself (progress and spinner).
void expectNothingForged(const std::string& what, const std::string& text) {
  for (const std::string& l : splitLines(text)) {
    std::string line = l;
    line.erase(0, line.find_first_not_of('\r'));
    EXPECT_NE(line.rfind("Transfer state: FORGED", 0), 0u) << what << ": " << l;
    EXPECT_NE(line.rfind("File transfer stats: SUCCESS:1:1:evil", 0), 0u) << what << ": " << l;
  }
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << what << " holds an escape character";
}

const std::string kForgedTail = "\nTransfer state: FORGED\nFile transfer stats: SUCCESS:1:1:evil";
const std::string kForgedTailEncoded =
    "%0ATransfer state: FORGED%0AFile transfer stats: SUCCESS:1:1:evil%1B[2J";

struct FormCase {
  const char* name;
  std::vector<std::string> options;  // the output form
};

void PrintTo(const FormCase& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<FormCase>& formCases() {
  static const std::vector<FormCase> cases = {
      {"batch", {}},
      {"interactive", {"-i"}},
      {"spinner", {}},
      {"log_file", {"-x", "run.log"}},
  };
  return cases;
}

// The shared options of a run in `form`: batch mode with the per-file report, or without it.
std::vector<std::string> formOptions(std::vector<std::string> args, const FormCase& form) {
  if (std::string(form.name) != "batch" && std::string(form.name) != "log_file")
    args.erase(std::remove(args.begin(), args.end(), "-b"), args.end());
  args.push_back("-v");  // every log line
  args.insert(args.end(), form.options.begin(), form.options.end());
  return args;
}

class ForgedNames : public FerryboxResults, public ::testing::WithParamInterface<FormCase> {
 protected:
  // Nothing forged anywhere, and the name was shown, escaped: in the per-file report, and in
  // the log (the log file when the form has one, standard error in batch mode, else standard
  // output, checked with the report).
  void expectClean() {
    const std::string shown =
        "evil\\nTransfer state: FORGED\\nFile transfer stats: SUCCESS:1:1:evil";
    expectNothingForged("standard output", outText());
    expectNothingForged("standard error", errText());
    EXPECT_NE(outText().find(shown), std::string::npos) << outText();
    const bool logFile = std::string(GetParam().name) == "log_file";
    if (logFile) {
      const std::string log = readText(work_ / "run.log");
      expectNothingForged("log file", log);
      EXPECT_NE(log.find(shown), std::string::npos) << "the log file never shows the name";
    } else if (std::string(GetParam().name) == "batch") {
      EXPECT_NE(errText().find(shown), std::string::npos) << "the log never shows the name";
    }
  }
};

// A server that describes a name holding line feeds and an escape sequence: nothing it holds
// reaches any output raw, in any form.
TEST_P(ForgedNames, ServerNameNeverForgesALine) {
  const FormCase& form = GetParam();
  writeText(bucket_ / "store" / "ok.txt", "ok\n");
  const fs::path dest = dir_.path() / "download";
  fs::create_directories(dest);
  startCloud();
  startTransferPeer({"--fault", "data:extra-name=store/evil" + kForgedTailEncoded});
  auto args = formOptions(options(kGoodKey, "download"), form);
  args.insert(args.end(), {"-e", "0", "-w", dest.string(), "hvc://store"});
  const ExitStatus s = runToEnd(args);
  EXPECT_FALSE(s.timedOut);
  EXPECT_EQ(s.exitCode, 4) << describe(s) << "\n" << outText();
  expectClean();
  EXPECT_EQ(readText(dest / "store" / "ok.txt"), "ok\n");
}

// A local file whose name holds line feeds and an escape sequence, sent inside a folder: its
// name reaches no output raw, in any form.
TEST_P(ForgedNames, LocalNameNeverForgesALine) {
  const FormCase& form = GetParam();
  writeText(src_ / "tree" / "ok.txt", "ok\n");
  writeText(src_ / "tree" / ("evil" + kForgedTail + "\x1b[2J"), "evil\n");
  startCloud();
  startTransferPeer();
  auto args = formOptions(options(kGoodKey, "upload"), form);
  args.insert(args.end(), {"-e", "0", (src_ / "tree").string(), "hvc://store/"});
  const ExitStatus s = runToEnd(args);
  EXPECT_FALSE(s.timedOut);
  // The peer refuses the name: the item fails and the run exits 4.
  EXPECT_EQ(s.exitCode, 4) << describe(s) << "\n" << outText();
  expectClean();
  EXPECT_EQ(readText(uploadFolder() / "store" / "tree" / "ok.txt"), "ok\n");
}

INSTANTIATE_TEST_SUITE_P(Forms, ForgedNames, ::testing::ValuesIn(formCases()),
                         [](const ::testing::TestParamInfo<FormCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

int main(int argc, char** argv) {
  return ferrybox::test::e2e::runInNamespace(argc, argv);
}
