// The "Transfer cancelled: " line names who or what cancelled the run: the program's own reason
// (a signal, standard input closing), the application, or the server that sent the cancel.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FileTree.hpp"
#include "TempDir.hpp"
#include "TransferRunner.hpp"
#include "library/TransferLibraryImpl.hpp"
#include "service/NetworkInfoProvider.hpp"

using namespace Halvoric::Qrv;

namespace {

TEST(TransferRunnerCancel, ReasonTexts) {
  struct Case {
    std::string source;
    std::string localReason;
    std::string text;
  };
  const Case cases[] = {
      {"LOCAL", "by signal SIGINT", "by signal SIGINT"},
      {"LOCAL", CANCEL_REASON_STDIN_CLOSED, "standard input closed"},
      {"LOCAL", "", "by the application"},
      {"manager.example", "", "by the server (manager.example)"},
      {"manager.example", "by signal SIGINT", "by the server (manager.example)"},
      {"", "", "by the server"},
      // The source is the server's text: it can neither break the line nor steer a terminal.
      {"evil\r\nTransfer state: COMPLETED", "",
       "by the server (evil\\r\\nTransfer state: COMPLETED)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cancelledText(c.source, c.localReason), c.text) << c.source << "/" << c.localReason;
  }
  EXPECT_EQ(signalCancelReason(SIGINT), "by signal SIGINT");
  EXPECT_EQ(signalCancelReason(SIGTERM), "by signal SIGTERM");
  EXPECT_EQ(signalCancelReason(SIGUSR1), "by signal " + std::to_string(SIGUSR1));
}

class FixedProvider : public NetworkInfoProvider {
 public:
  std::string getLocalHostName() override { return "runner-host.example"; }
  NetworkConnectionInfo getNetworkConnectionInfo() override { return {}; }
};

// Captures std::cout while alive.
class CaptureOut {
 public:
  CaptureOut() : out_(std::cout.rdbuf(text_.rdbuf())) {}
  ~CaptureOut() { std::cout.rdbuf(out_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* out_;
};

class TransferRunnerCancelLine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static FixedProvider provider;
    TransferLibraryImpl::initialize("runner-cancel-key");
    TransferLibraryImpl::registerNetworkInfoProvider(&provider);
  }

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

  static std::shared_ptr<TransferEvent> cancelEvent(const std::string& source) {
    return std::make_shared<TransferEvent>(
        TransferEventType::TRANSFER_CANCELLED_EVENT, "t-1",
        TransferEvent::EventData{{TransferEvent::EventSource_KeyName, source}}, "");
  }

  ferrybox::test::TempDir dir_;
  ferrybox::test::ScopedChdir cd_{dir_.path()};
};

// The runner remembers why it cancelled (the first reason stays) and names it when the local
// cancel event arrives; a cancel from the server names the server whatever the runner did.
TEST_F(TransferRunnerCancelLine, TheLineNamesTheFirstReason) {
  ferrybox::test::writeText(dir_.path() / "a", "1");
  for (const bool batch : {true, false}) {
    std::vector<std::string> args = {"-d", "upload", "-s", "h", "a"};
    if (batch)
      args.push_back("-b");
    const TransferConfig config = parse(args);
    CaptureOut capture;
    {
      TransferRunner runner(config);
      runner.cancelTransfer(CANCEL_REASON_STDIN_CLOSED);
      runner.cancelTransfer(signalCancelReason(SIGTERM));  // a later cancel changes nothing
      runner.handleTransferEvent(cancelEvent("LOCAL"));
      runner.handleTransferEvent(cancelEvent("mgr"));
    }
    // Outside batch mode the transfer's log lines share standard output: only the event lines.
    std::istringstream lines(capture.text());
    std::vector<std::string> cancelled;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Transfer cancelled", 0) == 0)
        cancelled.push_back(line);
    }
    EXPECT_EQ(cancelled, (std::vector<std::string>{"Transfer cancelled: standard input closed",
                                                   "Transfer cancelled: by the server (mgr)"}))
        << (batch ? "batch" : "default") << "\n"
        << capture.text();
  }
}

}  // namespace
