#pragma once
// Fixture of the engine integration tests: ferrybox-testpeer's transfer server in the test
// program's own network namespace (so it takes the engine's default port 49221), whole transfer
// attempts driven through the session calls the library uses (cte_session,
// connect_control_channel, perform_transfer, the statistics and file lists, session_terminate),
// file trees and digests, and the peer's event log.
//
// An attempt runs on a worker thread under a watchdog: an attempt that does not end in time is
// cancelled and fails the test; one that does not end even then aborts the program, so a hang
// is a failure and never blocks the run. The engine's trace and the peer's event log of a
// failed test (of every test with FERRYBOX_KEEP_TRACES set) are kept under
// test-traces/engine/ in the build tree.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../unit/runtime/netns_sandbox.hpp"
#include "FileTree.hpp"
#include "KeptTraces.hpp"
#include "PeerLog.hpp"
#include "TempDir.hpp"
#include "engine/cte_session.hpp"
#include "messages/PropertyFlags.hpp"
#include "messages/property_keys.hpp"
#include "messages/varsub.hpp"
#include "peer_process.hpp"
#include "transport/ssl_support.hpp"

namespace ferrybox::test::engine {

namespace fs = std::filesystem;
using ferrybox::test::PeerProcess;
using ferrybox::test::TempDir;
using Clock = std::chrono::steady_clock;

const std::string kCerts = FERRYBOX_TEST_CERTS_DIR;
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "engine-Pa55word";
constexpr int kPort = 49221;                      // the engine's default: the URL names no port
constexpr const char* kFilesSeparator = "\\\\n";  // the three characters backslash backslash n

// ---- Files ------------------------------------------------------------------------------------

using ferrybox::test::readText;
using ferrybox::test::sha256File;
using ferrybox::test::treeDigests;
using ferrybox::test::writePattern;
using ferrybox::test::writeText;

// ---- Engine messages and traces ---------------------------------------------------------------

// The message I/O block, the channel trace routines and the client context of one attempt:
// trace lines go to a file (kept when the test fails), numbered messages are also remembered.
class EngineLog {
 public:
  explicit EngineLog(const fs::path& file) : file_(std::fopen(file.c_str(), "a")) {
    miob_.errorRtn = &EngineLog::onMessage;
    miob_.errorCtx = this;
    miob_.infoRtn = &EngineLog::onMessage;
    miob_.infoCtx = this;
    miob_.traceRtn = &EngineLog::onTrace;
    miob_.traceCtx = this;
    miob_.textRtn = &EngineLog::onTrace;
    miob_.textCtx = this;
    transport_.controlTraceRtn = &EngineLog::onControlTrace;
    transport_.controlTraceCtx = this;
    transport_.dataTraceRtn = &EngineLog::onDataTrace;
    transport_.dataTraceCtx = this;
    client_.clientDataCtx = this;
    client_.clientEventRtn = &EngineLog::onEvent;
    client_.logTraceRtn = nullptr;
  }
  ~EngineLog() {
    if (file_ != nullptr)
      std::fclose(file_);
  }
  EngineLog(const EngineLog&) = delete;
  EngineLog& operator=(const EngineLog&) = delete;

  MIOB* miob() { return &miob_; }
  const transport_trace* transport() const { return &transport_; }
  client_context* client() { return &client_; }

  bool hasMessage(unsigned id) const {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& m : messages_)
      if (m.first == id)
        return true;
    return false;
  }
  std::string messageList() const {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    for (const auto& m : messages_)
      out += std::to_string(m.first) + " " + m.second + "\n";
    return out;
  }

 private:
  void line(const char* prefix, const char* text) {
    std::lock_guard<std::mutex> g(mu_);
    if (file_ == nullptr)
      return;
    std::fputs(prefix, file_);
    std::fputs(text, file_);
    const std::size_t n = std::strlen(text);
    if (n == 0 || text[n - 1] != '\n')
      std::fputc('\n', file_);
    std::fflush(file_);
  }
  static std::string format(const char* fmt, va_list ap) {
    char buf[8192];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
  }
  static void onTrace(void* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = format(fmt, ap);
    va_end(ap);
    static_cast<EngineLog*>(ctx)->line("", text.c_str());
  }
  static void onControlTrace(void* ctx, const char* fmt, ...)
      __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = format(fmt, ap);
    va_end(ap);
    static_cast<EngineLog*>(ctx)->line("[control] ", text.c_str());
  }
  static void onDataTrace(void* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = format(fmt, ap);
    va_end(ap);
    static_cast<EngineLog*>(ctx)->line("[data] ", text.c_str());
  }
  static void onMessage(void* ctx, unsigned id, int severity, const char*, const char*,
                        const char* fmt, ...) __attribute__((format(printf, 6, 7))) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = format(fmt, ap);
    va_end(ap);
    auto* self = static_cast<EngineLog*>(ctx);
    const std::string shown =
        "MESSAGE " + std::to_string(id) + " sev " + std::to_string(severity) + ": " + text;
    self->line("", shown.c_str());
    std::lock_guard<std::mutex> g(self->mu_);
    self->messages_.emplace_back(id, text);
  }
  static void onEvent(void*, int, void*) {}

  mutable std::mutex mu_;
  std::FILE* file_;
  MIOB miob_{};
  transport_trace transport_{};
  client_context client_{};
  std::vector<std::pair<unsigned, std::string>> messages_;
};

// ---- One attempt ------------------------------------------------------------------------------

struct FileResult {
  std::string name;
  int disposition = 0;
  uint64_t bytes = 0;
  double offset = 0;
};

struct AttemptResult {
  int connect = -1;           // the last connect_control_channel result
  int completion = -1;        // perform_transfer's result; -1 when it was not called
  int restartListTaken = -1;  // setFileCompletedList's result when a list was given
  int probe = -1;             // send_probe's result when the options asked for a probe
  cte_stats_record stats{};
  std::vector<FileResult> files;
  file_trans_block* completed = nullptr;  // retrieveFileCompletedList; the caller's to free
  bool hung = false;

  const FileResult* file(const std::string& suffix) const {
    for (const FileResult& f : files)
      if (f.name.size() >= suffix.size() &&
          f.name.compare(f.name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return &f;
    return nullptr;
  }
};

struct AttemptOptions {
  file_trans_block* restartList = nullptr;  // handed to setFileCompletedList (taken when 1)
  std::chrono::seconds deadline{180};
  int connectTimeout = 0;  // set_control_channel_connect_timeout when non-zero
  bool probe = false;      // send_probe before connecting; an attempt with a failed probe stops
  // Runs on the test thread while the attempt runs; `running` tells whether it still does.
  std::function<void(CTE_SESSION, const std::function<bool()>& running)> meanwhile;
};

// Polls `done` every 10 ms for up to `limit`; returns whether it became true.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class EngineSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    initialize_ssl();
    ::signal(SIGPIPE, SIG_IGN);
  }

  void SetUp() override {
    fs::create_directories(bucket_);
    fs::create_directories(src_);
  }

  void TearDown() override {
    peer_.reset();
    cte_session_set_timings_for_testing(0, 0, 0);
    ferrybox::test::keepTracesIfFailed("engine", dir_.path(),
                                       {"engine.trace", "peer.log", "peer.err"});
  }

  void startPeer(const std::vector<std::string>& extra = {}) {
    peer_.reset();
    const std::vector<std::string> args = ferrybox::test::transferPeerArgs(
        kPort, kUser, kPassword, dir_.path() / "peer.log", bucket_, extra);
    peer_ = std::make_unique<PeerProcess>(args, dir_.path() / "peer.err");
    ASSERT_EQ(peer_->port(), kPort);
  }

  // The settings of one attempt. `files` are joined with the three-character separator.
  VarTablePtr config(const char* mode, const std::vector<std::string>& files,
                     const std::string& destination,
                     const std::vector<std::pair<const char*, std::string>>& extra = {}) {
    VarTablePtr t(var_init());
    std::string joined;
    for (const std::string& f : files)
      joined += (joined.empty() ? "" : kFilesSeparator) + f;
    const std::pair<const char*, std::string> base[] = {
        {PROP_KEY_USER, kUser},
        {PROP_KEY_PASSWORD, kPassword},
        {PROP_KEY_CA_CERTIFICATE, readText(kCerts + "/ca.pem")},
        {PROP_KEY_URL_LIST, "mxtcp://localhost"},
        {PROP_KEY_MODE, mode},
        {PROP_KEY_FILES, joined},
        {PROP_KEY_DESTINATION_DIR, destination},
        {PROP_KEY_RETRIES, "2"},
        {PROP_KEY_CERTIFICATEVALIDATE, "yes"},
        {PROP_KEY_LOGGING, "fine"},
        {PROP_KEY_ENCRYPT, "strong"},
    };
    for (const auto& [k, v] : base)
      var_set(t.get(), k, v.c_str());
    for (const auto& [k, v] : extra)
      var_set(t.get(), k, v.c_str());
    return t;
  }

  AttemptResult attempt(vartable* configTable, const AttemptOptions& o = {}) {
    AttemptResult r;
    EngineLog log(dir_.path() / "engine.trace");
    CTE_SESSION s =
        cte_session(configTable, "ferrybox_it", log.transport(), log.miob(), log.client());
    if (s == nullptr) {
      ADD_FAILURE() << "cte_session refused the settings:\n" << log.messageList();
      return r;
    }
    if (o.connectTimeout != 0)
      set_control_channel_connect_timeout(s, o.connectTimeout);
    if (o.restartList != nullptr)
      r.restartListTaken = setFileCompletedList(s, o.restartList);
    vartable* itc = generate_itc_parameters(configTable);  // the session's from the first call

    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread worker([&] {
      int rc = CTL_CHNL_CCONNECT_FAILED;
      if (o.probe) {
        r.probe = send_probe(s);
        if (r.probe != 0) {
          rc = CTL_CHNL_FALLBACK_LIST_EXHUASTED;
          var_term(itc);  // never handed to the session
        }
      }
      for (int tries = 0; tries < 5 && rc == CTL_CHNL_CCONNECT_FAILED && !is_transfer_complete(s);
           ++tries)
        rc = connect_control_channel(s, itc);
      r.connect = rc;
      if (rc == CTL_CHNL_CONNECTED) {
        char server[2048] = {};
        r.completion = perform_transfer(s, server, sizeof server);
      }
      std::lock_guard<std::mutex> g(m);
      done = true;
      cv.notify_all();
    });
    auto running = [&] {
      std::lock_guard<std::mutex> g(m);
      return !done;
    };
    if (o.meanwhile)
      o.meanwhile(s, running);
    {
      std::unique_lock<std::mutex> g(m);
      if (!cv.wait_for(g, o.deadline, [&] { return done; })) {
        r.hung = true;
        g.unlock();
        ADD_FAILURE() << "the attempt did not end within " << o.deadline.count()
                      << " s; cancelling it";
        session_cancel(s);
        g.lock();
        if (!cv.wait_for(g, std::chrono::seconds(30), [&] { return done; })) {
          std::fprintf(stderr, "the attempt hangs even after a cancel; trace in %s\n",
                       (dir_.path() / "engine.trace").c_str());
          std::fflush(stderr);
          std::abort();
        }
      }
    }
    worker.join();
    buildFileCompletedList(s);
    r.completed = retrieveFileCompletedList(s);
    copy_stats(s, &r.stats);
    file_transfer_stats* list = get_file_transferred_stats(s);
    for (const file_transfer_stats* f = list; f != nullptr; f = f->fts_next)
      r.files.push_back(FileResult{f->fts_file_name != nullptr ? f->fts_file_name : "",
                                   f->fts_disposition, f->fts_bytes_transferred,
                                   f->fts_chkpt_offset});
    free_file_transfer_stats(list);
    session_terminate(s);
    messages_ = log.messageList();
    return r;
  }

  // Events of the peer's log with this "event" member.
  std::vector<Json::Value> peerEvents(const std::string& event) const {
    return ferrybox::test::readPeerEvents(dir_.path() / "peer.log", event);
  }
  bool peerSawControlLine(const std::string& prefix) const {
    for (const Json::Value& v : peerEvents("control"))
      if (v["text"].asString().rfind(prefix, 0) == 0)
        return true;
    return false;
  }
  bool peerSawCancel() const {
    for (const Json::Value& v : peerEvents("broker"))
      if (v["kind"].asString() == "call" && v["name"].asString() == "cancel")
        return true;
    return false;
  }

  TempDir dir_;
  fs::path bucket_ = dir_.path() / "bucket";
  fs::path src_ = dir_.path() / "src";
  std::unique_ptr<PeerProcess> peer_;
  std::string messages_;  // numbered messages of the last attempt
};

inline std::string describe(const AttemptResult& r) {
  std::ostringstream o;
  o << "connect " << r.connect << ", completion " << r.completion << ", files "
    << r.stats.csr_filesTransferred << "/" << r.stats.csr_filesToTransfer << " skipped "
    << r.stats.csr_filesSkipped << " failed " << r.stats.csr_failedFiles << ", folders "
    << r.stats.csr_directoriesTransferred << "/" << r.stats.csr_directoriesToTransfer << ", bytes "
    << r.stats.csr_sessionBytesTransferred;
  for (const FileResult& f : r.files)
    o << "\n  " << f.name << " disp " << f.disposition << " bytes " << f.bytes;
  return o.str();
}

// The test program's main: re-runs the program in a network namespace of its own with loopback
// up, then runs the tests.
inline int runInNamespace(int argc, char** argv) {
  ferrybox::test::netns::enter(argc, argv);
  ferrybox::test::netns::run("ip link set lo up");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace ferrybox::test::engine
