// The runner's report forms (progress, statistics, batch records, exit codes, the server-side
// encryption rule) and the cancel detector on a pipe.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CancelDetector.hpp"
#include "FileTree.hpp"
#include "SignalWatcher.hpp"
#include "TempDir.hpp"
#include "TransferRunner.hpp"
#include "library/TransferLibraryImpl.hpp"
#include "messages/property_keys.hpp"
#include "service/NetworkInfoProvider.hpp"

using namespace Halvoric::Qrv;
using testing::HasSubstr;

namespace {

// Spells out runs of padding so the expected progress lines show their exact widths, e.g.
// blanks(7) for the lead before a one-digit percent.
std::string blanks(std::size_t n) {
  return std::string(n, ' ');
}

// Sets totalBytes to twice the current bytes so a form that prints both shows them apart:
// progress(42, 100, 800) appears as "42:100:200:800" in the batch record below.
TransferProgressStatus progress(unsigned percent, std::uint64_t bytes, std::uint64_t rate) {
  TransferProgressStatus s;
  s.percentComplete = static_cast<std::uint8_t>(percent);
  s.currentBytes = bytes;
  s.totalBytes = bytes * 2;
  s.currTransferRate = rate;
  return s;
}

struct ProgressCase {
  TransferProgressStatus status;
  std::string file;
  std::string expected;
};

// The leading blanks shrink by one per extra percent digit (7, 6, 5). Sizes and rates switch unit
// only from 1024 upwards: 2000 bytes per second gives 2000 / 1024 = 1.953 Kbps, while 1023 stays
// "1023 bps". Only 100 % ends with a line break; the others end with a space or the current file.
TEST(TransferRunnerForms, ProgressLineFieldsAndUnits) {
  const std::vector<ProgressCase> cases = {
      // 5 %: width 15; bytes below 1 KiB use 12 columns for the rate.
      {progress(5, 512, 100), "",
       blanks(7) + "\r\nTotal 5 %" + blanks(12) + "512 Bytes" + blanks(9) + "100 bps "},
      // 50 %: width 14; KiB and Kbps with three decimals, the current file at the end.
      {progress(50, 2048, 2000), "f.txt",
       blanks(6) + "\r\nTotal 50 %" + blanks(9) + "2.000 KB" + blanks(10) + "1.953 Kbps" +
           "  Current File: f.txt"},
      // 100 %: width 13 and a final line break.
      {progress(100, 5 * 1048576ULL, 3 * 1048576ULL), "",
       blanks(5) + "\r\nTotal 100 %" + blanks(8) + "5.000 MB" + blanks(10) + "3.000 Mbps\n"},
      // GiB and a rate just under 1 Kbps.
      {progress(75, 3 * 1073741824ULL + 536870912ULL, 1023), "",
       blanks(6) + "\r\nTotal 75 %" + blanks(9) + "3.500 GB" + blanks(11) + "1023 bps "},
      // 9 % still has width 15; 10 % has 14.
      {progress(9, 0, 0), "",
       blanks(7) + "\r\nTotal 9 %" + blanks(14) + "0 Bytes" + blanks(11) + "0 bps "},
      {progress(10, 1023, 0), "",
       blanks(6) + "\r\nTotal 10 %" + blanks(10) + "1023 Bytes" + blanks(11) + "0 bps "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatProgress(c.status, c.file), c.expected)
        << "percent " << static_cast<unsigned>(c.status.percentComplete);
  }
}

// Records std::cout's flags and precision before calling two forms and compares them afterwards,
// so a form that sets fixed notation or a precision on std::cout without restoring it fails here.
TEST(TransferRunnerForms, FormsLeaveNoFormattingStateOnStandardOutput) {
  const auto flags = std::cout.flags();
  const auto precision = std::cout.precision();
  (void)formatProgress(progress(50, 2048, 2000), "x");
  TransferStats stats;
  stats._fileStats.push_back({"a", "SUCCESS", 1, 1, "F", 0});
  (void)formatFileStats(stats, false);
  EXPECT_EQ(std::cout.flags(), flags);
  EXPECT_EQ(std::cout.precision(), precision);
}

// Each value sits just past a threshold: 1500 ms shows "~1 sec", and 2000 bytes per second is
// printed as 2000 × 8 = 16000 bps, then 16000 / 1024 = 15.6, cut to "~15 Kbps". 1025 total bytes
// gets "~1 KB", while bytes transferred never gets an approximation.
TransferStats sampleStats() {
  TransferStats s;
  s._transferState = TransferState::COMPLETED;
  s._server = "srv.example";
  s._transferProtocol = "TCP";
  s._transferDuration = 1500;
  s._avgTransferRate = 2000;
  s._totalBytesToTransfer = 1025;
  s._totalBytesTransferred = 1024;
  s._restarts = 1;
  s._filesToTransfer = 3;
  s._filesTransferred = 2;
  s._filesSkipped = 1;
  s._filesInError = 0;
  return s;
}

// Every label is right-aligned to 18 columns, the length of "Transfer Direction" and "Avg.
// Transfer Rate", so the colons line up.
TEST(TransferRunnerForms, StatisticsBlock) {
  const std::string expected =
      "\nTransfer Statistics:\n-------------------\n"
      "Transfer Direction: upload\n"
      "     Target Server: srv.example\n"
      "             State: COMPLETED\n"
      "          Protocol: TCP\n"
      " Transfer Duration: 1500 ms (~1 sec)\n"
      "Avg. Transfer Rate: 16000 bps (~15 Kbps)\n"
      "       Total Bytes: 1025 (~1 KB)\n"
      " Bytes Transferred: 1024\n"
      " Transfer Restarts: 1\n"
      "       Total Files: 3\n"
      " Files Transferred: 2\n"
      "     Files Skipped: 1\n"
      "    Files in Error: 0\n";
  EXPECT_EQ(formatTransferStats(sampleStats(), "upload", false), expected);
}

struct UnitCase {
  std::uint64_t avgRate;
  std::uint64_t bytes;
  std::uint64_t duration;
  std::string rateText;
  std::string bytesText;
  std::string durationText;
};

// An approximation appears only once the value is above one unit, and that test uses bytes, not
// bits: 1024 bytes per second prints "8192 bps" with no suffix, and 1025 prints "8200 bps (~8
// Kbps)". In the same way 1048576 bytes shows "~1024 KB" and 1048577 shows "~1 MB". Durations get
// "~N sec" only above 1000 ms, and 0 ms gets none.
TEST(TransferRunnerForms, StatisticsUnitsAndThresholds) {
  const std::vector<UnitCase> cases = {
      {1024, 1048576, 1000, "8192 bps\n", "1048576 (~1024 KB)\n", "1000 ms\n"},
      {1025, 1048577, 1001, "8200 bps (~8 Kbps)\n", "1048577 (~1 MB)\n", "1001 ms (~1 sec)\n"},
      {1048576, 1073741824, 0, "8388608 bps (~8192 Kbps)\n", "1073741824 (~1024 MB)\n", "0 ms\n"},
      {2 * 1048576ULL, 2 * 1073741824ULL, 61000, "16777216 bps (~16 Mbps)\n",
       "2147483648 (~2 GB)\n", "61000 ms (~61 sec)\n"},
  };
  for (const auto& c : cases) {
    TransferStats s;
    s._avgTransferRate = c.avgRate;
    s._totalBytesToTransfer = c.bytes;
    s._transferDuration = c.duration;
    const std::string text = formatTransferStats(s, "download", false);
    EXPECT_THAT(text, HasSubstr("Avg. Transfer Rate: " + c.rateText)) << c.avgRate;
    EXPECT_THAT(text, HasSubstr("       Total Bytes: " + c.bytesText)) << c.bytes;
    EXPECT_THAT(text, HasSubstr(" Transfer Duration: " + c.durationText)) << c.duration;
  }
}

// Batch records carry the statistics' values as colon-separated fields in block order. The file
// name comes last, so a name with a colon such as "dir/a:b.txt" still reads whole after the fourth
// field. Empty statistics give empty text in both modes.
TEST(TransferRunnerForms, BatchRecords) {
  EXPECT_EQ(formatTransferStats(sampleStats(), "upload", true),
            "Transfer stats: upload:srv.example:COMPLETED:TCP:1500:16000:1025:1024:1:3:2:1:0\n");

  TransferStats s;
  s._fileStats.push_back({"dir/a:b.txt", "SUCCESS", 10, 10, "F", 0});
  s._fileStats.push_back({"c", "SKIPPED", 7, 0, "F", 0});
  EXPECT_EQ(formatFileStats(s, true),
            "File transfer stats: SUCCESS:10:10:dir/a:b.txt\n"
            "File transfer stats: SKIPPED:7:0:c\n");
  EXPECT_EQ(formatFileStats(TransferStats{}, true), "");
  EXPECT_EQ(formatFileStats(TransferStats{}, false), "");

  // Batch progress is percent, current bytes, total bytes and rate. It is followed by a "Current
  // File" line, and with no file only the two trailing blanks remain.
  EXPECT_EQ(formatBatchProgress(progress(42, 100, 800), "f"),
            "Transfer progress: 42:100:200:800\nCurrent File : f  \n");
  EXPECT_EQ(formatBatchProgress(progress(100, 5, 0), ""), "Transfer progress: 100:5:10:0\n  \n");

  // The expectations fix the outcome for 1000, 1004 and 1005 against 1000: due, not due, due.
  EXPECT_TRUE(isBatchProgressDue(1000, 1000));
  EXPECT_FALSE(isBatchProgressDue(1004, 1000));
  EXPECT_TRUE(isBatchProgressDue(1005, 1000));
}

// Columns are padded to 10 characters for the status and 15 for each byte count. The "F"/"D" field
// in each entry is not printed in the table.
TEST(TransferRunnerForms, FileStatisticsTable) {
  TransferStats s;
  s._fileStats.push_back({"a.bin", "SUCCESS", 300000, 300000, "F", 0});
  s._fileStats.push_back({"sub", "SKIPPED", 4096, 0, "D", 0});
  const std::string expected =
      "\nFile Statistics:\n---------------\n"
      "Status    Size (Bytes)   Bytes          Transferred File\n"
      "------    ------------   -----          ----------------\n"
      "SUCCESS   300000         300000         a.bin\n"
      "SKIPPED   4096           0              sub\n";
  EXPECT_EQ(formatFileStats(s, false), expected);
}

// first and forward carry the spinner's state between calls. The first tick draws "/" with nothing
// to erase, and later ticks back up over the previous mark with "\b \b" before drawing the other
// slash.
TEST(TransferRunnerForms, SpinnerAlternatesAndErasesItsMark) {
  bool first = true;
  bool forward = true;
  EXPECT_EQ(animateTick(first, forward), "/");
  EXPECT_EQ(animateTick(first, forward), "\b \b\\");
  EXPECT_EQ(animateTick(first, forward), "\b \b/");
}

Server server(const std::string& host) {
  Server s;
  s.setHost(host);
  return s;
}

// The warning is due only when encryption is enabled and the first server's host does not end with
// the suffix constant. An empty list, later servers and a suffix followed by more text (".evil")
// are covered below.
TEST(TransferRunnerForms, ServerSideEncryptionWarningRule) {
  struct Case {
    bool enabled;
    std::vector<Server> servers;
    bool warn;
  };
  const std::vector<Case> cases = {
      {false, {server("other.example")}, false},
      {true, {}, false},
      {true, {server("eu1" + AMAZON_SERVER_NAMES_SUFFIX)}, false},
      {true, {server("EU1" + AMAZON_SERVER_NAMES_SUFFIX)}, false},
      {true, {server("other.example")}, true},
      // Only the first server counts.
      {true, {server("other.example"), server("x" + AMAZON_SERVER_NAMES_SUFFIX)}, true},
      {true, {server("x" + AMAZON_SERVER_NAMES_SUFFIX), server("other.example")}, false},
      // The suffix must end the name.
      {true, {server("x" + AMAZON_SERVER_NAMES_SUFFIX + ".evil")}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(isServerSideEncryptionWarningRequired(cases[i].enabled, cases[i].servers),
              cases[i].warn)
        << "case " << i;
  }
}

// ---- Cancel detector ----------------------------------------------------------------------

class DetectorHarness {
 public:
  // The pipe's read end stands in for standard input, and the test keeps the write end. The
  // detector's three callbacks read the atomic state, count cancels, and append its report under
  // the mutex, waking waitFor.
  explicit DetectorHarness(TransferState state) : state_(state) {
    if (::pipe(fds_) != 0)
      throw std::runtime_error("pipe");
    detector_ = std::make_unique<CancelDetector>([this] { return state_.load(); },
                                                 [this] { ++cancels_; }, fds_[0],
                                                 [this](const std::string& text) {
                                                   std::lock_guard g(mu_);
                                                   out_ += text;
                                                   cv_.notify_all();
                                                 });
  }
  // Destroys the detector explicitly first, because mu_, cv_ and out_ are declared after detector_
  // and would otherwise be destroyed before it while its output callback still refers to them.
  ~DetectorHarness() {
    detector_.reset();
    for (int fd : fds_)
      if (fd >= 0)
        ::close(fd);
  }
  // Closing the only write end lets the detector's read end see end of file. Setting -1 stops the
  // destructor from closing the descriptor a second time.
  void closeInput() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  // The predicate re-checks the collected text under the lock, so text that arrived before the
  // wait began still counts. It returns false after 20 seconds, which the ASSERTs turn into a
  // failure instead of a hang.
  bool waitFor(const std::string& text) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(20),
                        [&] { return out_.find(text) != std::string::npos; });
  }
  std::string output() {
    std::lock_guard g(mu_);
    return out_;
  }

  // Atomic because the detector's thread reads the state and bumps the count while the test thread
  // checks them.
  std::atomic<TransferState> state_;
  std::atomic<int> cancels_{0};
  int fds_[2] = {-1, -1};
  std::unique_ptr<CancelDetector> detector_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
};

// FAILURE and STARTED count as active here, unlike the final FAILED. Data written before the close
// is read and never mentioned in the report; only the end of input cancels, and exactly once.
TEST(CancelDetector, ClosedInputCancelsARunningTransfer) {
  for (const auto state : {TransferState::TRANSFERRING, TransferState::CONNECTED,
                           TransferState::FAILURE, TransferState::STARTED}) {
    DetectorHarness h(state);
    h.detector_->start();
    ASSERT_TRUE(h.waitFor("Cancel Detection: starting...\n"));
    const char data[] = "ignored line\nanother\n";
    ASSERT_EQ(::write(h.fds_[1], data, sizeof data - 1), static_cast<ssize_t>(sizeof data - 1));
    h.closeInput();
    ASSERT_TRUE(h.waitFor("Cancel Detection is finished.\n"));
    h.detector_->stop();
    EXPECT_EQ(h.cancels_, 1) << static_cast<int>(state);
    EXPECT_EQ(h.output(),
              "Cancel Detection: starting...\n"
              "Cancel Detection: standard input stream connection disconnecting...\n"
              "Cancel Detection: cancelling transfer...\n"
              "\nCancel Detection is finished.\n");
  }
}

// For final states the end of input is only reported as "transfer is not active", and the cancel
// callback is never called.
TEST(CancelDetector, ClosedInputAfterTheEndOnlyReports) {
  for (const auto state :
       {TransferState::COMPLETED, TransferState::CANCELLED, TransferState::FAILED}) {
    DetectorHarness h(state);
    h.detector_->start();
    h.closeInput();
    ASSERT_TRUE(h.waitFor("Cancel Detection is finished.\n"));
    h.detector_->stop();
    EXPECT_EQ(h.cancels_, 0);
    EXPECT_EQ(h.output(),
              "Cancel Detection: starting...\n"
              "Cancel Detection: standard input stream connection disconnecting...\n"
              "Cancel Detection: transfer is not active.\n"
              "\nCancel Detection is finished.\n");
  }
}

// Stopping while the input is still open gives neither the disconnection line nor a cancel, and a
// second stop adds no output.
TEST(CancelDetector, StopEndsTheThreadWithoutCancelling) {
  DetectorHarness h(TransferState::TRANSFERRING);
  h.detector_->start();
  ASSERT_TRUE(h.waitFor("Cancel Detection: starting...\n"));
  h.detector_->stop();  // the input is still open
  h.detector_->stop();  // harmless twice
  EXPECT_EQ(h.cancels_, 0);
  EXPECT_EQ(h.output(), "Cancel Detection: starting...\n\nCancel Detection is finished.\n");
}

// The expectation fixes enum values 0 to 9 as active and 10 to 12 as not.
TEST(CancelDetector, ActiveMeansNotFinal) {
  for (int v = 0; v <= 12; ++v) {
    const auto state = static_cast<TransferState>(v);
    EXPECT_EQ(CancelDetector::isActive(state), v < 10) << v;
  }
}

// ---- Applying the configuration --------------------------------------------------------------

class FixedProvider : public NetworkInfoProvider {
 public:
  // A fixed host name and empty connection info keep the runs independent of the machine's
  // network.
  std::string getLocalHostName() override { return "runner-host.example"; }
  NetworkConnectionInfo getNetworkConnectionInfo() override { return {}; }
};

// Transfer objects need an initialised front; every configuration is parsed in a fresh, empty
// working folder holding the files a, b.
class ApplyTest : public ::testing::Test {
 protected:
  // The provider is static so the pointer registered with the library stays valid after this
  // function returns, for the whole suite.
  static void SetUpTestSuite() {
    static FixedProvider provider;
    TransferLibraryImpl::initialize("runner-test-key");
    TransferLibraryImpl::registerNetworkInfoProvider(&provider);
  }
  // cd_ is declared after dir_, so the folder exists before the working directory moves into it;
  // these files are then written there.
  void SetUp() override {
    dir_.write("a", "1");
    dir_.write("b", "2");
  }

  // Prepends the program name as argv[0]. The pointers in argv refer to args' strings, which live
  // until after the configuration is built. A refused command line throws, so the test fails
  // instead of using an invalid configuration.
  TransferConfig parse(std::vector<std::string> args) {
    args.insert(args.begin(), "ferrybox");
    std::vector<const char*> argv;
    for (const auto& a : args)
      argv.push_back(a.c_str());
    TransferConfig config(static_cast<int>(argv.size()), argv.data());
    if (!config)
      throw std::runtime_error("configuration refused");
    return config;
  }

  ferrybox::test::TempDir dir_;
  ferrybox::test::ScopedChdir cd_{dir_.path()};
};

// Lists each protocol as type/port with a trailing space, e.g. "2/9000 " for HTTP on port 9000.
std::string protocolsText(const Server& s) {
  std::string out;
  for (const auto& p : s.getProtocols())
    out +=
        std::to_string(static_cast<int>(p.getProtocol())) + "/" + std::to_string(p.getPort()) + " ";
  return out;
}

TEST_F(ApplyTest, ServersRelaysAndProtocols) {
  struct Case {
    std::vector<std::string> protocolArgs;
    std::string protocols;  // type/port, UDP 0, TCP 1, HTTP 2
  };
  const std::vector<Case> cases = {
      {{}, "0/0 1/0 2/0 "},
      {{"-r", "udp"}, "0/0 "},
      {{"-r", "TCP"}, "1/0 "},
      {{"-r", "http", "--http-port", "9000"}, "2/9000 "},
  };
  // Hosts and relays are trimmed and blank ones dropped (" h1 " becomes "h1", "  " disappears).
  // Every server gets every relay. Protocol names match in either case, and with no -r all three
  // protocols appear with port 0.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-d", "upload", "-s", " h1 ", "-s", "  ", "-s", "h2",
                                     "-y", " r1 ",   "-y", "   ",  "-y", "r2", "a"};
    args.insert(args.end(), c.protocolArgs.begin(), c.protocolArgs.end());
    TransferConfig config = parse(args);
    Upload upload;
    config.apply(upload);
    const auto servers = upload.getServers();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].getHost(), "h1");
    EXPECT_EQ(servers[1].getHost(), "h2");
    for (const auto& s : servers) {
      EXPECT_EQ(s.getRelays(), (std::vector<std::string>{"r1", "r2"}));
      EXPECT_EQ(protocolsText(s), c.protocols);
    }
  }
}

TEST_F(ApplyTest, DestinationBecomesSubfolderOrTargetFileName) {
  struct Case {
    std::vector<std::string> files;
    std::string subfolder;
    std::string target;
  };
  const std::vector<Case> cases = {
      {{"a", "b", "hvc://dir/"}, "dir/", ""},
      {{"a", "hvc://new.txt"}, "", "new.txt"},
      {{"a", "hvc://dir/"}, "dir/", ""},
  };
  // The transfer keeps both until it starts; the configuration shows what it was given.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-d", "upload", "-s", "h"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    TransferConfig config = parse(args);
    Upload upload;
    config.apply(upload);
    EXPECT_EQ(config.getSubfolder(), c.subfolder) << c.files.back();
    EXPECT_EQ(config.getTargetFileName(), c.target) << c.files.back();
  }
}

// The key and IV are written into the JSON text as given, joined by "\", \"", with a space after
// the comma.
TEST_F(ApplyTest, FileEncryptionTextKeepsItsFormAndEscapesValues) {
  const std::string key(64, 'a');
  const std::string iv(32, '0');
  {
    TransferConfig config = parse({"-d", "upload", "-s", "h", "-K", key, "-I", iv, "a"});
    Upload upload;
    config.apply(upload);
    EXPECT_EQ(upload.getFileEncryption(), "{\"key\":\"" + key + "\", \"iv\":\"" + iv + "\"}");
  }
  {
    // A quote or backslash cannot end the string early or turn into another key.
    TransferConfig config = parse({"-d", "upload", "-s", "h", "-K", "k\"x", "-I", "i\\u0041", "a"});
    Upload upload;
    config.apply(upload);
    EXPECT_EQ(upload.getFileEncryption(), "{\"key\":\"k\\\"x\", \"iv\":\"i\\\\u0041\"}");
  }
}

TEST_F(ApplyTest, DownloadGetsItsFolderAndSettings) {
  std::filesystem::create_directory(dir_.path() / "dl");
  TransferConfig config = parse({"-d", "download", "-s", "h", "-w", "dl", "-e", "7", "-v",
                                 "--probelb", "false", "hvc://bucket/x"});
  Download download;
  config.apply(download);
  EXPECT_EQ(download.getDownloadFolder(), "dl");
  EXPECT_EQ(download.getRetries(), 7);
  EXPECT_FALSE(download.getProbeLB());
  EXPECT_TRUE(download.isLogVerbose());
  EXPECT_EQ(download.getConfigProperty(PROP_KEY_LOGGING), "finest");
  EXPECT_EQ(download.getFiles(), (std::vector<std::string>{"bucket/x"}));
}

// ---- The runner's handlers --------------------------------------------------------------------

// Captures std::cout and std::cerr while alive.
class CaptureOutput {
 public:
  // Swaps in string buffers and keeps the old ones. The destructor puts them back before the
  // strings are destroyed, so a later write never reaches a dead buffer.
  CaptureOutput()
      : out_(std::cout.rdbuf(outText_.rdbuf())), err_(std::cerr.rdbuf(errText_.rdbuf())) {}
  ~CaptureOutput() {
    std::cout.rdbuf(out_);
    std::cerr.rdbuf(err_);
  }
  std::string out() const { return outText_.str(); }
  std::string err() const { return errText_.str(); }

 private:
  std::ostringstream outText_, errText_;
  std::streambuf* out_;
  std::streambuf* err_;
};

// In batch mode the state and error lines lose their leading blank line, and the log lines go to
// standard error instead of standard output. A cancel event without a source reads "by the
// application", and the post-transfer event prints nothing.
TEST_F(ApplyTest, HandlersPrintTheirLinesAndNeverThrow) {
  struct Case {
    bool batch;
    std::string expected;
  };
  for (const auto& c : {Case{true,
                             "Transfer state: TRANSFERRING\n"
                             "Transfer error: INVALID_API_KEY - bad key\n"
                             "Transfer protocol: mxtcp\n"
                             "Transfer queued: wait time estimate: 30\n"
                             "Transfer cancelled: by the application\n"
                             "\nTransfer waiting to restart, attempt : 2\n"
                             "\nTransfer waiting to restart, attempt : \n"},
                        Case{false,
                             "\nTransfer state: TRANSFERRING\n"
                             "\nTransfer error: INVALID_API_KEY - bad key\n"
                             "Transfer protocol: mxtcp\n"
                             "Transfer queued: wait time estimate: 30\n"
                             "Transfer cancelled: by the application\n"
                             "\nTransfer waiting to restart, attempt : 2\n"
                             "\nTransfer waiting to restart, attempt : \n"}}) {
    std::vector<std::string> args = {"-d", "upload", "-s", "h", "a"};
    if (c.batch)
      args.push_back("-b");
    TransferConfig config = parse(args);
    CaptureOutput capture;
    {
      // The block ends the runner's life while capture still redirects output, so whatever it
      // prints on destruction is captured too.
      TransferRunner runner(config);
      // Only one runner may exist at a time: building a second while the first lives throws
      // std::logic_error.
      EXPECT_THROW(TransferRunner second(config), std::logic_error);
      const std::string id = "t-1";
      runner.handleTransferStatus(
          std::make_shared<TransferStateEvent>(id, TransferState::TRANSFERRING));
      runner.handleTransferError(
          std::make_shared<TransferError>(TransferErrorType::INVALID_API_KEY, id, "bad key"));
      runner.handleTransferEvent(std::make_shared<TransferEvent>(
          TransferEventType::PRE_TRANSFER_EVENT, id, TransferEvent::EventData{}, "mxtcp"));
      runner.handleTransferEvent(std::make_shared<TransferEvent>(
          TransferEventType::TRANSFER_QUEUED, id,
          TransferEvent::EventData{{TransferEvent::WaitTimeEstimate_KeyName, "30"}}, ""));
      runner.handleTransferEvent(std::make_shared<TransferEvent>(
          TransferEventType::PRE_FILE_EVENT, id, TransferEvent::EventData{}, "dir/f.bin"));
      // The name comes from the pre-file event's text.
      EXPECT_EQ(runner.getCurrentFileName(), "dir/f.bin");
      runner.handleTransferEvent(std::make_shared<TransferEvent>(
          TransferEventType::TRANSFER_CANCELLED_EVENT, id, TransferEvent::EventData{}, ""));
      runner.handleTransferEvent(std::make_shared<TransferEvent>(
          TransferEventType::RESTART_EVENT, id,
          TransferEvent::EventData{{TransferEvent::RestartCount_KeyName, "2"}}, ""));
      // Without its data the restart line still prints, and nothing escapes the handler.
      runner.handleTransferEvent(std::make_shared<TransferEvent>(
          TransferEventType::RESTART_EVENT, id, TransferEvent::EventData{}, ""));
      runner.handleTransferEvent(std::make_shared<TransferEvent>(
          TransferEventType::POST_TRANSFER_EVENT, id, TransferEvent::EventData{}, ""));
      EXPECT_EQ(capture.out(), c.expected) << (c.batch ? "batch" : "default");

      // The log lines must come after the event lines: in default mode they are appended to the
      // same standard output text.
      runner.logMessage(id, "line\n");
      runner.logMessageDiagnose(id, "detail\n");
      const std::string logText = "Log: [ t-1 ] line\nDiagnose log: [ t-1 ] detail\n";
      if (c.batch)
        EXPECT_EQ(capture.err(), logText);
      else
        EXPECT_EQ(capture.out(), c.expected + logText);
    }
  }
}

// Without -i, two progress events become two spinner ticks. With -i, each event prints the
// interactive line with no file name; the constructor's arguments map to progress(50, 2048, 2000)
// for the first event.
TEST_F(ApplyTest, ProgressGoesToTheSpinnerOrTheInteractiveLine) {
  for (const bool interactive : {false, true}) {
    std::vector<std::string> args = {"-d", "upload", "-s", "h", "a"};
    if (interactive)
      args.push_back("-i");
    TransferConfig config = parse(args);
    CaptureOutput capture;
    TransferRunner runner(config);
    runner.handleTransferProgress(std::make_shared<TransferProgress>("t", 2048, 4096, 50, 1, 2000));
    runner.handleTransferProgress(std::make_shared<TransferProgress>("t", 4096, 4096, 100, 0, 0));
    if (interactive) {
      TransferProgressStatus first = progress(50, 2048, 2000);
      TransferProgressStatus last = progress(100, 4096, 0);
      EXPECT_EQ(capture.out(), formatProgress(first, "") + formatProgress(last, ""));
    } else {
      EXPECT_EQ(capture.out(), "/\b \b\\");
    }
  }
}

// Two runners in turn write to the same -x path. The second appends rather than truncates, the
// file is readable and writable by its owner only, and nothing is echoed to standard output.
TEST_F(ApplyTest, LogFileIsCreatedPrivateAndAppended) {
  const auto path = dir_.path() / "run.log";
  TransferConfig config = parse({"-d", "upload", "-s", "h", "-x", path.string(), "a"});
  CaptureOutput capture;
  {
    TransferRunner runner(config);
    runner.logMessage("t", "one\n");
  }
  {
    TransferRunner runner(config);
    runner.logMessage("t", "two\n");
  }
  EXPECT_EQ(ferrybox::test::readText(path), "Log: [ t ] one\nLog: [ t ] two\n");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(capture.out(), "");
}

// ---- Signals --------------------------------------------------------------------------------

TEST(SignalWatcher, FirstSignalCancelsSecondRestoresTheDefaultAction) {
  // The second signal ends the process whether the cancel function calls it a repeat (1) or, as
  // a transfer that already counts itself cancelled does, answers 0 again.
  for (const int secondAnswer : {1, 0}) {
    // Each case runs in a child. SIGTERM must reach the cancel function exactly once within 20
    // seconds (exit 10 otherwise), and then SIGINT must kill the child by SIGINT; exit 11 means it
    // survived.
    SCOPED_TRACE(secondAnswer);
    // Run in a child: the signal mask and the default action are process-wide.
    EXPECT_EXIT(
        {
          SignalWatcher::blockSignals();
          std::atomic<int> calls{0};
          SignalWatcher watcher(
              [&calls, secondAnswer](int) { return calls++ == 0 ? 0 : secondAnswer; });
          ::kill(::getpid(), SIGTERM);
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (calls.load() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          if (calls.load() != 1)
            std::_Exit(10);
          ::kill(::getpid(), SIGINT);  // a cancel is under way: the default action ends us
          std::this_thread::sleep_for(std::chrono::seconds(20));
          std::_Exit(11);
        },
        testing::KilledBySignal(SIGINT), "");
  }
}

// Two stops with no signal sent must leave the cancel function uncalled; the child exits 0 only if
// calls is still zero.
TEST(SignalWatcher, StopsWithoutASignal) {
  EXPECT_EXIT(
      {
        SignalWatcher::blockSignals();
        std::atomic<int> calls{0};
        {
          SignalWatcher watcher([&calls](int) { return ++calls, 0; });
          watcher.stop();
          watcher.stop();
        }
        std::_Exit(calls.load() == 0 ? 0 : 12);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
