/*
 * Unit tests for DuroLogger check which sinks receive each message and in what order, how
 * verbosity gates normal lines, that xferlog formats printf-style without truncation, that
 * settings may change while another thread logs, and that control characters in logged text are
 * escaped. Recorder lambdas and RecordingHandler objects all append to one shared calls vector as
 * "who|id|message". That single vector therefore shows how log functions and registered handlers
 * interleave across the normal and diagnose channels.
 */
#include "library/DuroLogger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace Halvoric::Qrv {
namespace {

// Records every call as "<who>|<transfer id>|<message>".
struct Recorder {
  // Every sink a test installs pushes here, so the vector's order is the overall delivery order
  // across functions and handlers.
  std::vector<std::string> calls;
  // The returned lambda captures this, so the Recorder must outlive any logger that still holds
  // the function.
  DuroLogger::LogFunction function(const std::string& who) {
    return [this, who](const std::string& id, const std::string& message) {
      calls.push_back(who + "|" + id + "|" + message);
    };
  }
};

// Handler counterpart of Recorder::function; it writes into the same Recorder, so handler calls
// and function calls interleave in one list.
class RecordingHandler : public TransferLogMessageHandler {
 public:
  RecordingHandler(Recorder& recorder, std::string who)
      : recorder_(recorder), who_(std::move(who)) {}
  void handleLogMessage(const std::string& id, const std::string& message) override {
    recorder_.calls.push_back(who_ + "|" + id + "|" + message);
  }

 private:
  // Held by reference, so the Recorder must outlive every logger this handler is registered with.
  Recorder& recorder_;
  std::string who_;
};

// On the normal channel the handler runs before the function, and on the diagnose channel the
// function runs first; logDiagnose is delivered even while the logger is not verbose.
TEST(DuroLogger, DispatchOrderAndVerbosity) {
  Recorder rec;
  RecordingHandler logHandler(rec, "handler");
  RecordingHandler diagnoseHandler(rec, "diagHandler");
  DuroLogger logger("t-1");
  logger.setLogFunction(rec.function("fn"));
  logger.setLogFunctionDiagnose(rec.function("diagFn"));
  logger.registerForLogMessages(&logHandler);
  logger.registerForLogDiagnose(&diagnoseHandler);

  logger.logAlways("always");
  logger.logNormal("quiet");  // not verbose: dropped
  logger.logDiagnose("diag");
  logger.setVerbose(true);
  logger.logNormal("loud");
  EXPECT_EQ(rec.calls,
            (std::vector<std::string>{"handler|t-1|always", "fn|t-1|always",      // handler first
                                      "diagFn|t-1|diag", "diagHandler|t-1|diag",  // function first
                                      "handler|t-1|loud", "fn|t-1|loud"}));
}

// Logging with no sink installed must simply do nothing, and registering nullptr unregisters the
// handler, so "two" reaches no one.
TEST(DuroLogger, NothingRegisteredAndRemoval) {
  Recorder rec;
  RecordingHandler handler(rec, "handler");
  DuroLogger logger;
  logger.logAlways("nobody listens");
  logger.logDiagnose("nobody listens");
  logger.registerForLogMessages(&handler);
  // The id is changed after the handler is registered, and the recorded "t-2" shows the id is read
  // when each line is logged.
  logger.setTransferId("t-2");
  logger.logAlways("one");
  logger.registerForLogMessages(nullptr);
  logger.logAlways("two");
  EXPECT_EQ(rec.calls, std::vector<std::string>{"handler|t-2|one"});
  EXPECT_EQ(logger.getTransferId(), "t-2");
}

TEST(DuroLogger, XferlogFormatsWithoutTruncationAndKeepsArgumentsLiteral) {
  Recorder rec;
  DuroLogger logger("t-3");
  logger.setLogFunction(rec.function("fn"));

  // A 10000-character argument would overflow any small fixed buffer, so the exact match below
  // shows the output is not cut.
  const std::string longName(10000, 'n');
  logger.xferlog(true, "File %s has %d bytes\n", longName.c_str(), 42);
  // A true first argument logs whatever the verbosity; false logs only when verbose.
  logger.xferlog(false, "verbose only %s\n", "x");  // not verbose: dropped
  logger.setVerbose(true);
  // Outside text as an argument is printed literally, conversions included.
  logger.xferlog(false, "%s", "%s%n%d");
  // An empty formatted result is still delivered as an empty message.
  logger.xferlog(true, "%s", "");
  ASSERT_EQ(rec.calls.size(), 3u);
  EXPECT_EQ(rec.calls[0], "fn|t-3|File " + longName + " has 42 bytes\n");
  EXPECT_EQ(rec.calls[1], "fn|t-3|%s%n%d");
  EXPECT_EQ(rec.calls[2], "fn|t-3|");
}

// The writer logs while the main thread keeps replacing the function, verbosity and id. Afterwards
// the last installed function must receive exactly one call for logAlways.
TEST(DuroLogger, SettingsMayChangeWhileOtherThreadsLog) {
  DuroLogger logger("t-4");
  std::atomic<int> delivered{0};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      logger.xferlog(true, "line %d\n", i);
    }
  });
  for (int i = 0; i < 200; ++i) {
    // The lambdas capture delivered by reference; it outlives the writer, which is joined before
    // the test ends.
    logger.setLogFunction([&](const std::string&, const std::string&) { ++delivered; });
    logger.setVerbose(i % 2 == 0);
    logger.setTransferId("t-" + std::to_string(i));
  }
  writer.join();
  logger.setLogFunction([&](const std::string&, const std::string&) { ++delivered; });
  // The count is read after the join and after the last setLogFunction, so no writer line can
  // still add to it.
  const int before = delivered;
  logger.logAlways("last");
  EXPECT_EQ(delivered, before + 1);
}

// Log lines carry names and server texts: no control character reaches a log function or
// handler, except the line feed that ends a line.
TEST(DuroLogger, ControlCharactersNeverReachTheLog) {
  DuroLogger logger("t-5");
  Recorder rec;
  RecordingHandler handler(rec, "handler");
  logger.setLogFunction(rec.function("fn"));
  logger.setLogFunctionDiagnose(rec.function("diag"));
  logger.registerForLogMessages(&handler);
  // The name embeds a line feed that would forge a second log line, plus an escape sequence.
  const std::string name = "evil\nTransfer state: COMPLETED\x1b[2J";
  logger.xferlog(true, "Placing file '%s'\n", name.c_str());
  logger.logDiagnose("server said: " + name);
  // In the expected text the embedded line feed appears as backslash-n and ESC as \x1B in
  // upper-case hex; only the format's trailing line feed stays raw.
  const std::string shown = "evil\\nTransfer state: COMPLETED\\x1B[2J";
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"handler|t-5|Placing file '" + shown + "'\n",
                                                 "fn|t-5|Placing file '" + shown + "'\n",
                                                 "diag|t-5|server said: " + shown}));
  // The handler was declared after the logger, so it is destroyed first; unregistering it here
  // leaves the logger with no pointer to it at teardown.
  logger.registerForLogMessages(nullptr);
}

}  // namespace
}  // namespace Halvoric::Qrv
