#pragma once
// Fixture of the library's integration tests: whole transfers through the library's public
// objects (TransferLibraryImpl, Upload, Download) against ferrybox-testpeer's transfer server
// and cloud service, in the test program's own network namespace (so the transfer server takes
// the engine's default port 49221 and the programs run in parallel).
//
// The cloud service runs over HTTPS with the test certificates; the library's built-in HTTPS
// client is registered with the test CA as its trusted CA. Statistics POSTs are logged by the
// cloud peer (one JSON line each) and checked by it against the statistics document's members.
//
// Every run waits under a watchdog: a run that does not end in time is cancelled and fails the
// test; one that does not end even then aborts the program, so a hang is a failure and never
// blocks the run. The library's log lines and the peers' logs of a failed test (of every test
// with FERRYBOX_KEEP_TRACES set) are kept under test-traces/library/ in the build tree.

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../unit/runtime/netns_sandbox.hpp"
#include "FileTree.hpp"
#include "KeptTraces.hpp"
#include "ProcessRunner.hpp"
#include "TempDir.hpp"
#include "library/Transfer.hpp"
#include "library/TransferImpl.hpp"
#include "library/TransferLibraryImpl.hpp"
#include "messages/property_keys.hpp"
#include "peer_process.hpp"
#include "service/APIRequest.hpp"
#include "service/CppHttpHelper.hpp"
#include "service/Server.hpp"

namespace ferrybox::test::library {

namespace fs = std::filesystem;
using namespace Halvoric::Qrv;
using ferrybox::test::PeerProcess;
using ferrybox::test::TempDir;
using Clock = std::chrono::steady_clock;

const std::string kCerts = FERRYBOX_TEST_CERTS_DIR;
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "library-Pa55word";
constexpr int kPort = 49221;  // the engine's default: servers and URLs name no other port

// The statistics document's members, in the order the document must hold them.
constexpr const char* kStatsMembers[] = {"apiKey",           "avgTransferSpeed",
                                         "direction",        "filesInError",
                                         "filesSkipped",     "filesToTransfer",
                                         "filesTransferred", "hostIP",
                                         "hostName",         "macAddress",
                                         "protocol",         "targetAgent",
                                         "totalTime",        "totalTransferredBytes",
                                         "transferId",       "transferStatus",
                                         "userAgent",        "version"};

// The refused key's answer from the cloud service.
constexpr const char* kRefusedCode = "api.key.revoked";
constexpr const char* kRefusedText = "This API key was revoked by the test service";

// ---- Files ------------------------------------------------------------------------------------

using ferrybox::test::readText;
using ferrybox::test::sha256File;
using ferrybox::test::treeDigests;
using ferrybox::test::writePattern;
using ferrybox::test::writeText;

inline uint64_t treeBytes(const fs::path& root) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file())
      n += e.file_size();
  return n;
}

inline std::vector<Json::Value> jsonLines(const fs::path& file) {
  std::vector<Json::Value> out;
  std::ifstream in(file);
  std::string l;
  while (std::getline(in, l)) {
    Json::Value v;
    std::istringstream s(l);
    std::string errs;
    if (Json::parseFromStream(Json::CharReaderBuilder(), s, &v, &errs))
      out.push_back(v);
  }
  return out;
}

// The member names of a one-level JSON object text, in the order they appear (string values
// are skipped, nested values are not expected).
inline std::vector<std::string> memberOrder(const std::string& body) {
  std::vector<std::string> names;
  bool expectName = true;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"') {
      std::string text;
      for (++i; i < body.size() && body[i] != '"'; ++i) {
        if (body[i] == '\\')
          ++i;
        if (i < body.size())
          text += body[i];
      }
      if (expectName)
        names.push_back(text);
      expectName = false;
    } else if (c == '{' || c == ',') {
      expectName = true;
    } else if (c == ':') {
      expectName = false;
    }
  }
  return names;
}

// ---- What a transfer reports ------------------------------------------------------------------

// Subscribes to every kind of notification of one transfer and keeps them. Must outlive the
// transfer it is attached to (the callbacks point here).
class Recorder {
 public:
  void attach(Transfer& t) {
    t.subscribeForTransferStateEvents([this](std::shared_ptr<const TransferStateEvent> e) {
      std::lock_guard<std::mutex> g(mu_);
      states_.push_back(e->getTransferState());
      changed_.notify_all();
    });
    t.subscribeForTransferEvents([this](std::shared_ptr<const TransferEvent> e) {
      std::lock_guard<std::mutex> g(mu_);
      events_.push_back(std::move(e));
      changed_.notify_all();
    });
    t.subscribeForTransferErrors([this](std::shared_ptr<const TransferError> e) {
      std::lock_guard<std::mutex> g(mu_);
      errors_.push_back(std::move(e));
      changed_.notify_all();
    });
    t.subscribeForTransferProgress([this](std::shared_ptr<const TransferProgress> p) {
      std::lock_guard<std::mutex> g(mu_);
      progress_.push_back(std::move(p));
      changed_.notify_all();
    });
  }

  std::vector<TransferState> states() const {
    std::lock_guard<std::mutex> g(mu_);
    return states_;
  }
  std::vector<std::shared_ptr<const TransferEvent>> events(TransferEventType type) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::shared_ptr<const TransferEvent>> out;
    for (const auto& e : events_)
      if (e->getEventType() == type)
        out.push_back(e);
    return out;
  }
  std::vector<std::shared_ptr<const TransferError>> errors() const {
    std::lock_guard<std::mutex> g(mu_);
    return errors_;
  }
  std::vector<std::shared_ptr<const TransferProgress>> progress() const {
    std::lock_guard<std::mutex> g(mu_);
    return progress_;
  }

  // Waits until `done` holds (checked on every notification) or `limit` passes.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(mu_);
    const auto end = Clock::now() + limit;
    for (;;) {
      g.unlock();
      const bool ok = done();
      g.lock();
      if (ok)
        return true;
      if (changed_.wait_until(g, std::min(end, Clock::now() + std::chrono::milliseconds(50))) ==
              std::cv_status::timeout &&
          Clock::now() >= end) {
        g.unlock();
        return done();
      }
    }
  }
  bool sawState(TransferState s) const {
    std::lock_guard<std::mutex> g(mu_);
    return std::find(states_.begin(), states_.end(), s) != states_.end();
  }

  // The state names in order, for failure messages.
  std::string stateText() const {
    std::string out;
    for (TransferState s : states())
      out += (out.empty() ? "" : " ") + TransferStateEvent::getTransferStateString(s);
    return out;
  }
  std::string errorText() const {
    std::string out;
    for (const auto& e : errors())
      out += "\n  error " + TransferError::getErrorTypeAsString(e->getErrorType()) + " [" +
             e->getErrorProperty() + "] " + e->getErrorMessage();
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<TransferState> states_;
  std::vector<std::shared_ptr<const TransferEvent>> events_;
  std::vector<std::shared_ptr<const TransferError>> errors_;
  std::vector<std::shared_ptr<const TransferProgress>> progress_;
};

// Whether `wanted` appears in `states` in this order (other states may come between).
inline bool inOrder(const std::vector<TransferState>& states,
                    const std::vector<TransferState>& wanted) {
  std::size_t next = 0;
  for (TransferState s : states)
    if (next < wanted.size() && s == wanted[next])
      ++next;
  return next == wanted.size();
}

// ---- The fixture ------------------------------------------------------------------------------

class LibraryTransfer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    static std::once_flag once;
    std::call_once(once, [] {
      TransferLibraryImpl::initialize("lib-default-key");
      HttpClientSettings s;
      s.trustedCaPem = readText(kCerts + "/ca.pem");
      s.connectTimeout = std::chrono::seconds(10);
      s.handshakeTimeout = std::chrono::seconds(10);
      s.ioTimeout = std::chrono::seconds(10);
      s.requestTimeout = std::chrono::seconds(30);
      static CppHttpHelper helper(s);  // lives as long as the process
      TransferLibraryImpl::registerHTTPClient(&helper);
    });
  }

  void SetUp() override {
    fs::create_directories(bucket_);
    fs::create_directories(src_);
    // Keys are unique per test: the library caches key answers for the whole process.
    static int counter = 0;
    const std::string n = std::to_string(++counter);
    goodKey_ = "lib-good-" + n;
    refusedKey_ = "lib-refused-" + n;
    otherHostKey_ = "lib-otherhost-" + n;
    slowKey_ = "lib-slow-" + n;
    flakyKey_ = "lib-flaky-" + n;
    TransferImpl::setRestartDelaysForTesting(std::chrono::milliseconds(50),
                                             std::chrono::milliseconds(200));
  }

  void TearDown() override {
    transferPeer_.reset();
    cloudPeer_.reset();
    TransferImpl::setRestartDelaysForTesting(std::chrono::milliseconds(10000),
                                             std::chrono::milliseconds(30000));
    ferrybox::test::keepTracesIfFailed(
        "library", dir_.path(), {"library.log", "peer.log", "peer.err", "cloud.err", "stats.log"});
  }

  // The cloud service over HTTPS with the keys of this test; the library's base URL points
  // at it. `extraKeys` are added to the keys object as given (JSON members).
  void startCloud(const std::string& extraKeys = "") {
    cloudPeer_.reset();
    const std::string agents = R"("validAgentsList":["127.0.0.1","localhost"])";
    const std::string stats = R"("transferStatsUrl":"${self}/stats")";
    std::string keys = "{\"keys\":{";
    keys += "\"" + goodKey_ + "\":{" + agents + "," + stats + "},";
    keys += "\"" + refusedKey_ + "\":{\"resultCode\":\"" + kRefusedCode + "\",\"result\":\"" +
            kRefusedText + "\"},";
    keys +=
        "\"" + otherHostKey_ + "\":{\"validAgentsList\":[\"transfer.example.net\"]," + stats + "},";
    keys += "\"" + slowKey_ + "\":{" + agents + "," + stats + ",\"fail500\":1000},";
    keys += "\"" + flakyKey_ + "\":{" + agents + "," + stats + ",\"fail500\":2}";
    if (!extraKeys.empty())
      keys += "," + extraKeys;
    keys += "}}";
    const fs::path keysFile = dir_.path() / "keys.json";
    writeText(keysFile, keys);
    std::string members;
    for (const char* m : kStatsMembers)
      members += (members.empty() ? "" : ",") + std::string(m);
    cloudPeer_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"cloud", "--keys", keysFile.string(), "--listen", "127.0.0.1:0",
                                 "--tls", kCerts + "/server.pem", kCerts + "/server.key",
                                 "--stats-log", (dir_.path() / "stats.log").string(),
                                 "--stats-members", members},
        dir_.path() / "cloud.err");
    TransferLibraryImpl::setAPIUrl("https://127.0.0.1:" + std::to_string(cloudPeer_->port()));
  }

  // The transfer server on the engine's default port, storing into the bucket.
  void startTransferPeer(const std::vector<std::string>& extra = {}) {
    transferPeer_.reset();
    const std::vector<std::string> args = ferrybox::test::transferPeerArgs(
        kPort, kUser, kPassword, dir_.path() / "peer.log", bucket_, extra);
    transferPeer_ = std::make_unique<PeerProcess>(args, dir_.path() / "peer.err");
    ASSERT_EQ(transferPeer_->port(), kPort);
  }

  // Settings every transfer of these tests shares: the key, credentials, the test CA, the
  // library log into library.log.
  void common(Transfer& t, Recorder& r, const std::string& apiKey) {
    r.attach(t);
    t.setConfigProperty(PROP_KEY_API_KEY, apiKey);
    t.setUsername(kUser);
    t.setPassword(kPassword);
    t.setTrustedCA(readText(kCerts + "/ca.pem"));
    if (std::getenv("FERRYBOX_LIBRARY_VERBOSE") != nullptr)
      t.setLogVerbose(true);
    auto log = std::make_shared<std::ofstream>(dir_.path() / "library.log", std::ios::app);
    auto mu = std::make_shared<std::mutex>();
    t.setLogFunction([log, mu](const std::string& id, const std::string& message) {
      std::lock_guard<std::mutex> g(*mu);
      *log << id << " " << message;
      if (message.empty() || message.back() != '\n')
        *log << '\n';
      log->flush();
    });
  }

  // An upload to the server 127.0.0.1 (TCP on the engine's port, the test CA), into `folder`
  // of the bucket.
  void configureUpload(Upload& u, Recorder& r, const std::string& apiKey,
                       const std::vector<std::string>& files, const std::string& folder) {
    common(u, r, apiKey);
    Server s;
    s.setHost("127.0.0.1");
    s.addProtocol(TCP, kPort);
    u.addServer(s);
    u.setFiles(files);
    u.setConfigProperty(PROP_KEY_DESTINATION_DIR, folder);
  }

  // A download from the bucket folder `sandbox` into `dest`, the server given as an engine URL
  // list with the trusted CA.
  void configureDownload(Download& d, Recorder& r, const std::string& apiKey,
                         const std::vector<std::string>& files, const std::string& sandbox,
                         const fs::path& dest) {
    common(d, r, apiKey);
    d.setConfigProperty(PROP_KEY_URL_LIST, "mxtcp://127.0.0.1");
    d.setConfigProperty(PROP_KEY_SANDBOX, sandbox);
    d.setFiles(files);
    d.setDownloadFolder(dest.string());
  }

  // Starts the transfer and waits for it under the watchdog; returns the final state.
  TransferState run(Transfer& t, std::chrono::seconds deadline = std::chrono::seconds(240)) {
    try {
      t.startTransfer();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "startTransfer refused the transfer: " << e.what();
      return t.getTransferState();
    }
    return wait(t, deadline);
  }

  // waitForCompletion under the watchdog.
  TransferState wait(Transfer& t, std::chrono::seconds deadline = std::chrono::seconds(240)) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread waiter([&] {
      t.waitForCompletion();
      std::lock_guard<std::mutex> g(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> g(m);
    if (!cv.wait_for(g, deadline, [&] { return done; })) {
      g.unlock();
      ADD_FAILURE() << "the transfer did not end within " << deadline.count()
                    << " s; cancelling it";
      t.cancel();
      g.lock();
      if (!cv.wait_for(g, std::chrono::seconds(60), [&] { return done; })) {
        std::fprintf(stderr, "the transfer hangs even after a cancel; logs in %s\n",
                     dir_.path().c_str());
        std::fflush(stderr);
        std::abort();
      }
    }
    g.unlock();
    waiter.join();
    return t.getTransferState();
  }

  // Events of the transfer server's log with this "event" member.
  std::vector<Json::Value> peerEvents(const std::string& event) const {
    std::vector<Json::Value> out;
    for (Json::Value& v : jsonLines(dir_.path() / "peer.log"))
      if (v["event"].asString() == event)
        out.push_back(v);
    return out;
  }
  // The statistics POSTs the cloud service received.
  std::vector<Json::Value> statsPosts() const { return jsonLines(dir_.path() / "stats.log"); }
  // Validation requests the cloud service answered with `status` (from its request log).
  int validationsAnswered(int status) const {
    const std::string text = readText(dir_.path() / "cloud.err");
    const std::string tail = "-> " + std::to_string(status);
    int n = 0;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
      if (l.find("/validate") != std::string::npos && l.find(tail) != std::string::npos)
        ++n;
    return n;
  }
  // Bytes of one file per data channel: port -> (offset, bytes), from the peer's file_bytes
  // events.
  std::map<int, std::pair<int64_t, int64_t>> fileBytes(const std::string& name) const {
    std::map<int, std::pair<int64_t, int64_t>> out;
    for (const Json::Value& v : peerEvents("file_bytes"))
      if (v["name"].asString() == name)
        out[v["port"].asInt()] = {v["offset"].asInt64(), v["bytes"].asInt64()};
    return out;
  }

  TempDir dir_;
  fs::path bucket_ = dir_.path() / "bucket";
  fs::path src_ = dir_.path() / "src";
  std::unique_ptr<PeerProcess> cloudPeer_;
  std::unique_ptr<PeerProcess> transferPeer_;
  std::string goodKey_, refusedKey_, otherHostKey_, slowKey_, flakyKey_;
};

// The test program's main: re-runs the program in a network namespace of its own with loopback
// up, then runs the tests.
inline int runInNamespace(int argc, char** argv) {
  ferrybox::test::netns::enter(argc, argv);
  ferrybox::test::netns::run("ip link set lo up");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace ferrybox::test::library
