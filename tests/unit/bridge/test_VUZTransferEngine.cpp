// The engine object: log levels and files, the manifest comparator and upload filter rules,
// per-file statuses, and the session guard against calls from other threads.
#include "bridge/VUZTransferEngine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.hpp"
#include "bridge/DuroCCallbackBridge.hpp"
#include "bridge/FileTypes.hpp"
#include "bridge_session_test_util.hpp"
#include "library/DuroLogger.hpp"

namespace {

namespace fs = std::filesystem;
using ferrybox::test::TempDir;
using ferrybox::test::bridge::OpenEngine;
using ferrybox::test::bridge::readFile;
using ferrybox::test::bridge::uploadTable;
using Halvoric::Qrv::DuroLogger;
using Halvoric::Qrv::FileDispositionTypes;
using Halvoric::Qrv::FileManifestEntry;
using Halvoric::Qrv::FileTypes;
using Halvoric::Qrv::VUZTransferEngine;

// Collects the names of the folder's direct entries. The std::set sorts them, so a test can
// compare the exact set of files made, with no regard to order.
std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// ---- Log level and log files ------------------------------------------------------------------

TEST(VUZTransferEngineLogLevel, ExactLowerCaseNamesSelectTheTraces) {
  // Only exact lower-case names turn tracing on. "finest", "finer" and "fine" all enable engine
  // tracing, but only "finest" also enables channel tracing. Upper or mixed case, other names,
  // empty text and a trailing space turn both off.
  struct Case {
    const char* level;
    bool trace;
    bool channel;
  } const cases[] = {
      {"finest", true, true},   {"finer", true, false},    {"fine", true, false},
      {"FINEST", false, false}, {"Fine", false, false},    {"info", false, false},
      {"", false, false},       {"finest ", false, false},
  };
  for (const Case& c : cases) {
    VUZTransferEngine engine;
    // Setting "finest" first shows that the later level replaces it completely rather than leaving
    // tracing on.
    engine.setLogLevel("finest");  // a level set earlier is replaced
    engine.setLogLevel(c.level);
    EXPECT_EQ(engine.isLogLevelTrace(), c.trace) << c.level;
    EXPECT_EQ(engine.isChannelLogLevelTrace(), c.channel) << c.level;
  }
}

// cleanLogPath turns backslashes into slashes, collapses runs of separators and ends a non-empty
// path with exactly one slash. For example "//x///logs" becomes "/x/logs/". "/" stays "/", and an
// empty path stays empty with no slash added.
TEST(VUZTransferEngineLogPath, SeparatorsAreCleanedAndOneSlashAppended) {
  const std::pair<const char*, const char*> cases[] = {
      {"/x/logs", "/x/logs/"},
      {"/x/logs/", "/x/logs/"},
      {"/x//logs//", "/x/logs/"},
      {"//x///logs", "/x/logs/"},
      {"rel\\logs\\", "rel/logs/"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(VUZTransferEngine::cleanLogPath(in), out) << in;
}

// Each spelling of the folder, with doubled, trailing or leading extra slashes, gives the same
// cleaned base path and the same three files.
TEST(VUZTransferEngineLogFiles, EveryFormOfThePathNamesTheSameOwnerOnlyFiles) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "logs").string();
  fs::create_directories(dir);
  for (const std::string& form : {dir, dir + "/", dir + "//", "/" + dir + "///"}) {
    // The folder is recreated for each form, so files left by an earlier form cannot satisfy the
    // check.
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
      VUZTransferEngine engine;
      engine.setLogLevel("finest");
      engine.startLogger(form, "xfer-1");
      EXPECT_EQ(engine.getLogBasePath(), VUZTransferEngine::cleanLogPath(dir));
      EXPECT_EQ(engine.getLogBase(), "xfer-1");
      // At "finest" the session log plus a control and a data channel log are made, each named
      // after the base.
      EXPECT_EQ(filesIn(dir),
                (std::set<std::string>{"xfer-1.log", "xfer-1_control.log", "xfer-1_data.log"}))
          << form;
    }
    for (const char* name : {"xfer-1.log", "xfer-1_control.log", "xfer-1_data.log"}) {
      struct stat st {};
      ASSERT_EQ(::stat((fs::path(dir) / name).c_str(), &st), 0) << name;
      // Only the owner's read and write bits may be set; group and others get nothing.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
  }
}

// Below "finest" only the session log is made, and the control and data trace routines stay null.
// "fine" and "info" behave alike here.
TEST(VUZTransferEngineLogFiles, WithoutChannelTracingOnlyTheSessionLogIsMade) {
  TempDir tmp;
  for (const char* level : {"fine", "info"}) {
    const fs::path dir = tmp.path() / level;
    fs::create_directories(dir);
    VUZTransferEngine engine;
    engine.setLogLevel(level);
    engine.startLogger(dir.string(), "b");
    EXPECT_EQ(filesIn(dir), (std::set<std::string>{"b.log"})) << level;
    EXPECT_EQ(engine.getTransportTrace()->controlTraceRtn, nullptr);
    EXPECT_EQ(engine.getTransportTrace()->dataTraceRtn, nullptr);
  }
}

// A raw engine message must reach the notify sink with the engine's notify context, severity 0 and
// the exact bytes. The same text must also appear in the session log at "info".
TEST(VUZTransferEngineLogFiles, AnEngineMessageIsPassedOnAndLoggedVerbatim) {
  TempDir tmp;
  std::vector<std::pair<int, std::string>> received;
  VUZTransferEngine engine;
  engine.setLogLevel("info");
  engine.startLogger(tmp.path().string(), "m");
  engine.setUpCoreCallBacks(nullptr, [&](void* ctx, int id, int severity, char* text, int len) {
    EXPECT_EQ(ctx, engine.getNotifyClientContext());
    EXPECT_EQ(severity, 0);
    // The sink builds the string from the pointer and the length it was given, so the comparison
    // covers exactly the bytes passed.
    received.emplace_back(id, std::string(text, static_cast<size_t>(len)));
  });
  // A server text with conversions in it must come out exactly as it went in.
  const std::string text = "agent='peer' msg='%s%n%x %d'";
  // The raw output routine is called directly with the engine's notify context, standing in for
  // the engine, so no session is needed.
  Halvoric::Qrv::ddsapi_rawOutputRtn(engine.getNotifyClientContext(), 41108, 0, text.c_str(),
                                     static_cast<int>(text.size()));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], std::make_pair(41108, text));
  EXPECT_NE(readFile((tmp.path() / "m.log").string()).find(text), std::string::npos)
      << readFile((tmp.path() / "m.log").string());
}

// A second startLogger replaces the first. A trace line written afterwards lands only in
// second.log, and first.log has no content.
TEST(VUZTransferEngineLogFiles, ALaterStartReplacesTheFilesOfTheEarlierOne) {
  TempDir tmp;
  VUZTransferEngine engine;
  engine.setLogLevel("fine");
  engine.startLogger(tmp.path().string(), "first");
  engine.startLogger(tmp.path().string(), "second");
  engine.getMessageBlock()->traceRtn(engine.getMessageBlock()->traceCtx, "line %d", 2);
  EXPECT_EQ(readFile((tmp.path() / "first.log").string()), "");
  EXPECT_NE(readFile((tmp.path() / "second.log").string()).find("line 2"), std::string::npos);
}

// With a DuroLogger instead of a folder, engine trace lines go to the plain log function. Control
// and data channel traces go to the diagnose function.
TEST(VUZTransferEngineLegacyLog, TraceLinesGoToTheTransferLogger) {
  TempDir tmp;
  // Changing into the temp folder means any file made relative to the working directory would show
  // up in filesIn.
  ferrybox::test::ScopedChdir cd(tmp.path());
  std::vector<std::string> always;
  std::vector<std::string> diagnose;
  DuroLogger logger("t-1");
  logger.setLogFunction([&](const std::string&, const std::string& m) { always.push_back(m); });
  logger.setLogFunctionDiagnose(
      [&](const std::string&, const std::string& m) { diagnose.push_back(m); });
  VUZTransferEngine engine;
  engine.setLogLevel("finest");
  engine.startLegacyLogger(&logger, "legacy");
  EXPECT_EQ(engine.getLogBasePath(), "");
  EXPECT_TRUE(filesIn(tmp.path()).empty()) << "no log file without a folder";

  const MIOB* miob = engine.getMessageBlock();
  miob->traceRtn(miob->traceCtx, "engine line %d\n", 1);
  const transport_trace* tt = engine.getTransportTrace();
  tt->controlTraceRtn(tt->controlTraceCtx, "control line %s\n", "x");
  tt->dataTraceRtn(tt->dataTraceCtx, "data line\n");
  // There is exactly one engine line and two diagnose lines, in call order: control first, then
  // data.
  ASSERT_EQ(always.size(), 1u);
  EXPECT_NE(always[0].find("engine line 1"), std::string::npos) << always[0];
  ASSERT_EQ(diagnose.size(), 2u);
  EXPECT_NE(diagnose[0].find("control line x"), std::string::npos) << diagnose[0];
  EXPECT_NE(diagnose[1].find("data line"), std::string::npos) << diagnose[1];
}

// At "info", engine trace lines are dropped, but raw engine messages still reach the logger. Their
// text passes verbatim, so "%n" is never treated as a format.
TEST(VUZTransferEngineLegacyLog, WithoutTracingOnlyEngineMessagesReachTheLogger) {
  std::vector<std::string> always;
  DuroLogger logger("t-2");
  logger.setLogFunction([&](const std::string&, const std::string& m) { always.push_back(m); });
  VUZTransferEngine engine;
  engine.setLogLevel("info");
  engine.startLegacyLogger(&logger, "legacy");
  const MIOB* miob = engine.getMessageBlock();
  miob->traceRtn(miob->traceCtx, "dropped line\n");
  EXPECT_TRUE(always.empty());
  const std::string text = "name='x' reason='%n'";
  Halvoric::Qrv::ddsapi_rawOutputRtn(engine.getNotifyClientContext(), 41200, 0, text.c_str(),
                                     static_cast<int>(text.size()));
  ASSERT_EQ(always.size(), 1u);
  EXPECT_NE(always[0].find(text), std::string::npos) << always[0];
}

// ---- Comparator and filter ----------------------------------------------------------------------

file_trans_block block(char* name, unsigned short mode, double size, int64_t mtime) {
  // Builds a zeroed block with only the header fields set. The name pointer is borrowed, so the
  // caller's string must outlive the block.
  file_trans_block b{};
  b.ftb_header.file_name = name;
  b.ftb_header.file_mode = mode;
  b.ftb_header.file_size = size;
  b.ftb_header.file_mtime = mtime;
  return b;
}

// The comparator gets an entry built from the block, together with the disposition passed in, and
// its return value is handed back. Backslashes become slashes. The type comes from the mode:
// 040000 gives "D", 0120000 gives "L", and regular files and anything else, such as a fifo, give
// "F". A negative size, or a NaN, becomes 0, and a size beyond range becomes the uint64 maximum.
// 2^53 converts exactly. A negative mtime becomes 0, while a NaN size leaves mtime 9 untouched.
TEST(VUZTransferEngineManifestCompare, TheComparatorSeesTheEntryAndDecides) {
  struct Case {
    std::string name;
    unsigned short mode;
    double size;
    int64_t mtime;
    FileManifestEntry expected;
  };
  const double nan = std::nan("");
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {"dir\\sub\\f.txt", 0100644, 12.0, 1700000000, {"dir/sub/f.txt", "F", 12, 1700000000}},
      {"/abs/d", 040755, 4096.0, 5, {"/abs/d", "D", 4096, 5}},
      {"l", 0120777, 3.0, 0, {"l", "L", 3, 0}},
      {"fifo", 010644, 0.0, 0, {"fifo", "F", 0, 0}},
      {"neg", 0100600, -7.0, -3, {"neg", "F", 0, 0}},
      {"nan", 0100600, nan, 9, {"nan", "F", 0, 9}},
      {"huge", 0100600, 1e30, 9, {"huge", "F", max, 9}},
      {"big", 0100600, 9007199254740992.0, 9, {"big", "F", 9007199254740992ULL, 9}},
  };
  for (const Case& c : cases) {
    VUZTransferEngine engine;
    FileManifestEntry seen;
    unsigned int seenDisposition = 0;
    engine.setManifestComparatorCallback([&](const FileManifestEntry& e, unsigned int d) {
      seen = e;
      seenDisposition = d;
      return 1u;
    });
    // The name is copied into a mutable string because the block wants a char*. It lives until
    // processManifestCompare returns.
    std::string name = c.name;
    file_trans_block b = block(name.data(), c.mode, c.size, c.mtime);
    EXPECT_EQ(engine.processManifestCompare(&b, 2), 1u) << c.name;
    EXPECT_EQ(seenDisposition, 2u);
    EXPECT_EQ(seen, c.expected) << c.name;
    EXPECT_EQ(seen.getFileName(), c.expected.getFileName());
    EXPECT_EQ(seen.getFileType(), c.expected.getFileType());
    EXPECT_EQ(seen.getFileSize(), c.expected.getFileSize()) << c.name;
  }
}

// With no comparator the result is 2. With a comparator but a null block the result is also 2, and
// the comparator is never called.
TEST(VUZTransferEngineManifestCompare, WithoutComparatorOrItemTheItemIsTransferred) {
  std::string name = "f";
  file_trans_block b = block(name.data(), 0100644, 1.0, 1);
  VUZTransferEngine engine;
  EXPECT_EQ(engine.processManifestCompare(&b, 1), 2u);
  int calls = 0;
  engine.setManifestComparatorCallback([&](const FileManifestEntry&, unsigned int) {
    ++calls;
    return 1u;
  });
  EXPECT_EQ(engine.processManifestCompare(nullptr, 1), 2u);
  EXPECT_EQ(calls, 0);
}

// With no filter, or with a null name, the path is included. The unsigned filter excludes only on
// 0. A null name bypasses the filter, which is why seen holds just "keep" and "skip".
TEST(VUZTransferEngineFilterCompare, TheFilterDecidesWhenThereIsAName) {
  VUZTransferEngine engine;
  EXPECT_TRUE(engine.processFilterCompare("a"));  // no filter
  EXPECT_TRUE(engine.processFilterCompare(nullptr));

  std::vector<std::string> seen;
  engine.setFilterComparatorCallback(
      VUZTransferEngine::FilterComparatorCallback([&](const char* name) -> unsigned int {
        seen.emplace_back(name);
        return std::string(name) == "skip" ? 0u : 5u;
      }));
  EXPECT_TRUE(engine.processFilterCompare("keep"));
  EXPECT_FALSE(engine.processFilterCompare("skip"));
  EXPECT_TRUE(engine.processFilterCompare(nullptr));
  EXPECT_EQ(seen, (std::vector<std::string>{"keep", "skip"}));

  // The int form: any non-zero value (negative too) includes the path.
  const std::pair<int, bool> ints[] = {{0, false}, {1, true}, {-1, true}, {42, true}};
  for (const auto& [value, included] : ints) {
    // Each call replaces the previous filter. The int form includes the path on any non-zero
    // value.
    engine.setFilterComparatorCallback(
        std::function<int(const char*)>([v = value](const char*) { return v; }));
    EXPECT_EQ(engine.processFilterCompare("x"), included) << value;
  }
}

// ---- Per-file statuses
// ---------------------------------------------------------------------------

TEST(VUZTransferEngineFileStats, DispositionNamesFollowTheTable) {
  // Numbers found in the table map to their own status. Any other value, such as 4, 9, 15, 16 or
  // 255, falls back to WAITING_TO_SEND.
  const std::pair<int, const char*> cases[] = {
      {0, FileDispositionTypes::WAITING_TO_SEND},  {1, FileDispositionTypes::SKIPPED},
      {2, FileDispositionTypes::WAITING_TO_SEND},  {3, FileDispositionTypes::WAITING_TO_DELETE},
      {4, FileDispositionTypes::WAITING_TO_SEND},  {9, FileDispositionTypes::WAITING_TO_SEND},
      {10, FileDispositionTypes::SUCCESS},         {11, FileDispositionTypes::SKIPPED},
      {12, FileDispositionTypes::DELETED},         {13, FileDispositionTypes::FAILED},
      {14, FileDispositionTypes::FAILED},          {15, FileDispositionTypes::WAITING_TO_SEND},
      {16, FileDispositionTypes::WAITING_TO_SEND}, {255, FileDispositionTypes::WAITING_TO_SEND},
  };
  for (const auto& [disposition, status] : cases)
    EXPECT_EQ(VUZTransferEngine::dispositionStatus(disposition), status) << disposition;
}

// With no session every query gives an empty or zero answer: no stats, null pointers, throttle 0,
// transfer -1 and connect 1. destroySession is a no-op.
TEST(VUZTransferEngineFileStats, NoSessionMeansNothingToReport) {
  VUZTransferEngine engine;
  EXPECT_FALSE(engine.isSessionValid());
  EXPECT_TRUE(engine.getTransferFileStats().empty());
  EXPECT_EQ(engine.getFileStats(), nullptr);
  EXPECT_EQ(engine.getLatestRawStats().csr_sessionBytesTransferred, 0u);
  EXPECT_EQ(engine.setBandwidthThrottle(1000), 0u);
  EXPECT_EQ(engine.retrieveFileCompletedList(), nullptr);
  EXPECT_FALSE(engine.get_manifest_is_complete());
  EXPECT_EQ(engine.transfer(), -1);
  EXPECT_EQ(engine.connect(nullptr), 1);
  engine.destroySession();  // harmless
}

// ---- Sessions
// ------------------------------------------------------------------------------------

TEST(VUZTransferEngineSession, CancelIsStickyAndReachesTheSessionOnce) {
  // Two cancels on a live session give one 41140 report. The cancelled state outlives
  // destroySession, so the next createSession is cancelled at once and a second report follows.
  TempDir tmp;
  auto table = uploadTable(tmp);
  std::mutex m;
  std::vector<int> ids;
  OpenEngine engine;
  engine.startLogger("", "unit");
  // Reports may arrive on engine threads, so ids is guarded by the mutex.
  engine.setUpCoreCallBacks(nullptr, [&](void*, int id, int, char*, int) {
    std::lock_guard<std::mutex> g(m);
    ids.push_back(id);
  });
  ASSERT_TRUE(engine.createSession(table->getVuzVarTable()));
  EXPECT_TRUE(engine.isSessionValid());
  engine.cancel();
  engine.cancel();
  EXPECT_TRUE(engine.isCancelled());
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 41140), 1) << "one cancel reached the engine";
  }
  // Connecting after a cancel makes no attempt.
  EXPECT_EQ(engine.connect(table->getVuzItcParameters()), 1);
  engine.destroySession();
  EXPECT_FALSE(engine.isSessionValid());
  // A later session is cancelled as soon as it exists.
  ASSERT_TRUE(engine.createSession(table->getVuzVarTable()));
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 41140), 2);
  }
  engine.destroySession();
}

TEST(VUZTransferEngineSession, CallbacksRunningInsideACancelMayCallBackIn) {
  // The sink reacts to the cancel report by calling session accessors from the thread doing the
  // cancel. Those calls must not wait on a lock the cancel itself holds.
  TempDir tmp;
  auto table = uploadTable(tmp);
  OpenEngine engine;
  engine.startLogger("", "unit");
  std::atomic<int> inside{0};
  engine.setUpCoreCallBacks(nullptr, [&](void*, int id, int, char*, int) {
    // Other ids are ignored, so the accessor calls run only inside the cancel report.
    if (id != 41140)
      return;
    // The engine reports the cancel on the cancelling thread: the sink asks for the session's
    // state from there.
    if (engine.isSessionValid())
      inside.fetch_add(1);
    (void)engine.getLatestRawStats();
    (void)engine.getTransferFileStats();
    (void)engine.setBandwidthThrottle(100);
  });
  ASSERT_TRUE(engine.createSession(table->getVuzVarTable()));
  // The cancel runs on its own thread so that a deadlock becomes a timeout instead of a hung test.
  auto done = std::async(std::launch::async, [&] { engine.cancel(); });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "cancel deadlocked with its own callback";
    // The process exits at once here. A normal return would block in the destructor of the
    // std::async future while the cancel thread is stuck.
    std::_Exit(1);
  }
  // The session was still valid while the report ran, and the report came exactly once.
  EXPECT_EQ(inside.load(), 1);
  engine.destroySession();
}

// The throttle returns the applied rate times 8. For example, 1000 gives 8000. A request of 2^40
// is capped at 2147483647, and 2147483647 times 8 is 17179869176, computed in 64 bits.
TEST(VUZTransferEngineSession, ThrottleReturnsEightTimesTheAppliedRate) {
  TempDir tmp;
  auto table = uploadTable(tmp);
  VUZTransferEngine engine;
  engine.startLogger("", "unit");
  ASSERT_TRUE(engine.createSession(table->getVuzVarTable()));
  EXPECT_EQ(engine.setBandwidthThrottle(1000), 8000u);
  // Above the engine's int range the request is capped; the product does not overflow.
  EXPECT_EQ(engine.setBandwidthThrottle(1ULL << 40), 2147483647ULL * 8U);
  engine.destroySession();
}

// A second thread calls session accessors nonstop while the main thread creates and destroys
// sessions 40 times. No call may touch a session that is midway through being destroyed.
TEST(VUZTransferEngineSession, OtherThreadsNeverSeeASessionBeingDestroyed) {
  TempDir tmp;
  auto table = uploadTable(tmp);
  VUZTransferEngine engine;
  engine.startLogger("", "unit");
  std::atomic<bool> stop{false};
  std::atomic<int> applied{0};
  std::thread other([&] {
    while (!stop.load()) {
      if (engine.setBandwidthThrottle(500) == 4000u)
        applied.fetch_add(1);
      (void)engine.getLatestRawStats();
      (void)engine.getTransferFileStats();
      (void)engine.isSessionValid();
    }
  });
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(engine.createSession(table->getVuzVarTable()));
    engine.destroySession();
  }
  // This cancel finds no session. The session made next is created with the cancel already in
  // force, as the sticky-cancel test shows.
  engine.cancel();  // lands on no session
  ASSERT_TRUE(engine.createSession(table->getVuzVarTable()));
  // The worker stops only after a live session exists again, so it overlaps every create and
  // destroy.
  stop = true;
  other.join();
  // The session is destroyed after the join, so by then no other thread can be using it.
  engine.destroySession();
  EXPECT_FALSE(engine.isSessionValid());
}

}  // namespace
