// The transfer's engine object against ferrybox-testpeer: whole attempts driven the way the
// transfer orchestration drives them (logging, callbacks, connectToServer, transfer, the
// end-of-attempt calls), with throttle and cancel from another thread, restart lists carried
// from one session to the next, and file encryption. The program runs in a network namespace
// of its own (see the fixture).
#include <openssl/evp.h>
#include <sys/stat.h>

#include <regex>

#include "bridge/FileTypes.hpp"
#include "bridge/TransferVUZTamer.hpp"
#include "engine/notifications.hpp"
#include "engine_session_fixture.hpp"
#include "library/TransferVariableTable.hpp"

namespace {

using namespace ferrybox::test::engine;
using Halvoric::Qrv::FileDispositionTypes;
using Halvoric::Qrv::FileStat;
using Halvoric::Qrv::FileTypes;
using Halvoric::Qrv::TransferVariableTable;
using Halvoric::Qrv::TransferVUZTamer;

// Every attempt in run passes this address to connectToServer, and so does the cancel test's last
// connection attempt.
constexpr const char* kUrl = "mxtcp://127.0.0.1";

// What one attempt through the engine object gave.
struct BridgeAttempt {
  // connectToServer's return code, left at -1 if the worker never stored one. The worker calls
  // transfer() only when this is 0.
  int connect = -1;
  int completion = -1;  // -1: transfer() was not called
  // Stays all zero, and files stays empty, unless the session was still valid when the worker
  // ended.
  cte_stats_record stats{};
  std::vector<FileStat> files;
  // Each test hands it to clear_file_trans_block_list, or first to the next run as its restart
  // list.
  file_trans_block* completed = nullptr;  // the caller's to free
  // Read from get_manifest_is_complete before buildFileCompletedList runs.
  bool manifestComplete = false;
  // Set when the worker outlived run's deadline and run had to cancel the attempt.
  bool hung = false;

  // Returns the first entry whose name ends with suffix, or nullptr when none does. A leading
  // slash, as in "/a.txt", keeps it from matching "ba.txt". The pointer aims into files and holds
  // only while that vector is unchanged.
  const FileStat* file(const std::string& suffix) const {
    for (const FileStat& f : files)
      if (f._fileName.size() >= suffix.size() &&
          f._fileName.compare(f._fileName.size() - suffix.size(), suffix.size(), suffix) == 0)
        return &f;
    return nullptr;
  }
};

// Builds the failure text: return codes, file and byte counts, then one line per file with status,
// type, size and bytes sent.
std::string describe(const BridgeAttempt& a) {
  std::ostringstream o;
  o << "connect " << a.connect << ", completion " << a.completion << ", files "
    << a.stats.csr_filesTransferred << "/" << a.stats.csr_filesToTransfer << ", bytes "
    << a.stats.csr_sessionBytesTransferred;
  for (const FileStat& f : a.files)
    o << "\n  " << f._fileName << " " << f._fileStatus << " " << f._fileType << " size "
      << f._fileSize << " bytes " << f._fileBytesTransferred;
  return o.str();
}

// Adds to EngineSession the table and engine setup, an attempt runner that drives connect and
// transfer on a worker thread, and checks on status codes and on the control lines the peer
// logged.
class BridgeSession : public EngineSession {
 protected:
  // The transfer's table as the library fills it.
  std::shared_ptr<TransferVariableTable> table(
      const char* mode, const std::vector<std::string>& files, const std::string& destination,
      const std::vector<std::pair<const char*, std::string>>& extra = {}) {
    // Base entries go in first and `extra` after them, so a test's extra keys come last. Whether a
    // repeated key replaces the earlier one is up to addVarTableEntry.
    auto t = std::make_shared<TransferVariableTable>();
    std::string joined;
    // The separator goes only between names: {"a", "b"} gives "a" + kFilesSeparator + "b", and a
    // single name passes unchanged.
    for (const std::string& f : files)
      joined += (joined.empty() ? "" : kFilesSeparator) + f;
    // Every table asks for two retries, certificate validation against the CA file, fine logging
    // and strong encryption.
    const std::pair<const char*, std::string> base[] = {
        {PROP_KEY_USER, kUser},
        {PROP_KEY_PASSWORD, kPassword},
        {PROP_KEY_MODE, mode},
        {PROP_KEY_FILES, joined},
        {PROP_KEY_DESTINATION_DIR, destination},
        {PROP_KEY_RETRIES, "2"},
        {PROP_KEY_CERTIFICATEVALIDATE, "yes"},
        {PROP_KEY_LOGGING, "fine"},
        {PROP_KEY_ENCRYPT, "strong"},
    };
    for (const auto& [k, v] : base)
      t->addVarTableEntry(k, v);
    for (const auto& [k, v] : extra)
      t->addVarTableEntry(k, v);
    return t;
  }

  // An engine object set up as the orchestration does it, logging into logs/.
  std::unique_ptr<TransferVUZTamer> engineFor(std::shared_ptr<TransferVariableTable> t) {
    // Set up in the orchestration's order: table, CA certificate, log level, log location, then
    // the two callbacks.
    auto e = std::make_unique<TransferVUZTamer>();
    e->setVariableTable(std::move(t));
    e->updateServerCertificate(readText(kCerts + "/ca.pem"));
    e->setLogLevel("fine");
    // The directory must exist before setLogging, since the tests later stat and read
    // logs_/bridge_it.log.
    fs::create_directories(logs_);
    e->setLogging(logs_.string(), "bridge_it");
    // The callbacks can fire while run's worker is inside connectToServer or transfer, so both
    // append under mu_, which sawCode also takes.
    e->setUpCoreCallBacks(
        [this](int code, void*) {
          std::lock_guard<std::mutex> g(mu_);
          codes_.push_back(code);
        },
        [this](void*, int id, int, char* text, int length) {
          std::lock_guard<std::mutex> g(mu_);
          // The text is copied by the given length, not read up to a terminator.
          messages_ +=
              std::to_string(id) + " " + std::string(text, static_cast<size_t>(length)) + "\n";
        });
    return e;
  }

  // connectToServer + transfer on a worker thread (watchdog: cancel, then abort), `meanwhile`
  // on this thread, then the end-of-attempt calls.
  BridgeAttempt run(TransferVUZTamer& e, file_trans_block* restartList = nullptr,
                    const std::function<void(const std::function<bool()>&)>& meanwhile = {},
                    std::chrono::seconds deadline = std::chrono::seconds(180),
                    int* restartTaken = nullptr) {
    BridgeAttempt a;
    // The worker's completion signal: done is set under m, and cv wakes the deadline wait.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread worker([&] {
      // One orchestration attempt: connect, hand over a restart list if there is one, then
      // transfer. A failed connect skips transfer, so completion stays -1.
      const int rc = e.connectToServer(kUrl);
      a.connect = rc;
      if (rc == 0) {
        // The restart list is handed over after connect succeeds and before transfer starts. Its
        // return value goes to restartTaken, so the caller can tell who frees the list.
        if (restartList != nullptr) {
          const int taken = e.setFileCompletedList(restartList);
          if (restartTaken != nullptr)
            *restartTaken = taken;
        }
        a.completion = e.transfer();
      }
      // Setting done under the lock lets both running() and the deadline predicate see it.
      std::lock_guard<std::mutex> g(m);
      done = true;
      cv.notify_all();
    });
    auto running = [&] {
      std::lock_guard<std::mutex> g(m);
      return !done;
    };
    // meanwhile runs on this thread while the worker is inside connect or transfer. The throttle
    // and cancel tests act from another thread this way.
    if (meanwhile)
      meanwhile(running);
    {
      std::unique_lock<std::mutex> g(m);
      // On timeout the attempt is marked hung and cancelled. If the worker has not finished 30
      // seconds later, the process aborts. The worker's lambda captures this frame's locals by
      // reference, so returning while it still runs would leave those references dangling.
      if (!cv.wait_for(g, deadline, [&] { return done; })) {
        a.hung = true;
        // The lock is released while cancel runs so the worker can take m and set done.
        g.unlock();
        ADD_FAILURE() << "the attempt did not end in time; cancelling it";
        e.cancel();
        g.lock();
        if (!cv.wait_for(g, std::chrono::seconds(30), [&] { return done; }))
          std::abort();
      }
    }
    worker.join();
    // The end-of-attempt calls run only while the engine still has a session, in this order:
    // manifest flag, build and retrieve the completed list, finalize stats against that list, read
    // raw and per-file stats, then destroySession.
    if (e.isSessionValid()) {
      a.manifestComplete = e.get_manifest_is_complete();
      e.buildFileCompletedList();
      a.completed = e.retrieveFileCompletedList();
      e.finalizeTransferStats(a.completed);
      a.stats = e.getLatestRawStats();
      a.files = e.getTransferFileStats();
      e.destroySession();
    }
    return a;
  }

  bool sawCode(int code) {
    std::lock_guard<std::mutex> g(mu_);
    return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
  }
  // The texts of the client's control lines "command: <n><text>", without the prefix.
  bool sawAgentCommand(const std::string& text) const {
    // Strips "command: " and the digits after it, so a line "command: 12setbwlimits 10000000::"
    // compares as "setbwlimits 10000000::". The ^ anchor makes the match start at 0, so its length
    // is exactly the prefix to cut.
    static const std::regex prefix("^command: [0-9]+");
    for (const Json::Value& v : peerEvents("control")) {
      const std::string line = v["text"].asString();
      std::smatch m;
      if (std::regex_search(line, m, prefix) &&
          line.substr(static_cast<size_t>(m.length())) == text)
        return true;
    }
    return false;
  }

  fs::path logs_ = dir_.path() / "logs";
  std::mutex mu_;
  // Every code the status callback reported, in arrival order, across all attempts on this
  // fixture.
  std::vector<int> codes_;
  std::string messages_;
};

TEST_F(BridgeSession, UploadThroughTheEngineObjectReportsEveryFile) {
  const fs::path tree = src_ / "tree";
  // a.txt is 6 bytes, b.bin is 300000 patterned bytes, and skip.tmp is the file the filter drops.
  writeText(tree / "a.txt", "alpha\n");
  writePattern(tree / "b.bin", 300000, 7);
  writeText(tree / "skip.tmp", "never sent\n");
  // Stat taken before the upload: its modification time is what the engine must report for a.txt.
  struct stat st {};
  ASSERT_EQ(::stat((tree / "a.txt").c_str(), &st), 0);
  startPeer();

  // Sends the whole directory; the peer stores it under bucket_/store/tree.
  auto e = engineFor(table("SEND", {tree.string()}, "/store"));
  std::vector<std::string> filtered;
  // Records every path it is asked about. Returns 0 for names ending in ".tmp" and 1 for all
  // others; 0 must keep skip.tmp out of the store and out of the stats.
  e->setFilterComparatorCallback(std::function<int(const char*)>([&](const char* path) {
    filtered.emplace_back(path);
    const std::string p(path);
    return p.size() >= 4 && p.compare(p.size() - 4, 4, ".tmp") == 0 ? 0 : 1;
  }));
  BridgeAttempt a = run(*e);
  EXPECT_FALSE(a.hung);
  EXPECT_EQ(a.connect, 0) << messages_;
  ASSERT_EQ(a.completion, 0) << describe(a) << "\n" << messages_;

  EXPECT_EQ(readText(bucket_ / "store" / "tree" / "a.txt"), "alpha\n");
  EXPECT_EQ(sha256File(bucket_ / "store" / "tree" / "b.bin"), sha256File(tree / "b.bin"));
  EXPECT_FALSE(fs::exists(bucket_ / "store" / "tree" / "skip.tmp"));
  EXPECT_NE(std::find_if(filtered.begin(), filtered.end(),
                         [](const std::string& p) { return p.find("skip.tmp") != p.npos; }),
            filtered.end())
      << "the filter never saw the excluded file";

  // Two files: 6 bytes of a.txt plus 300000 of b.bin gives 300006, with nothing counted for the
  // filtered file.
  EXPECT_EQ(a.stats.csr_filesTransferred, 2) << describe(a);
  EXPECT_EQ(a.stats.csr_sessionBytesTransferred, 300006u) << describe(a);
  EXPECT_GT(a.stats.csr_totalReadTime, 0u) << "read time comes from the file I/O chain";
  EXPECT_NE(a.completed, nullptr);

  const FileStat* fa = a.file("/a.txt");
  const FileStat* fb = a.file("/b.bin");
  ASSERT_NE(fa, nullptr) << describe(a);
  ASSERT_NE(fb, nullptr) << describe(a);
  // The filtered file has no per-file stat at all, not even a skipped one.
  EXPECT_EQ(a.file("skip.tmp"), nullptr) << describe(a);
  EXPECT_EQ(fa->_fileStatus, FileDispositionTypes::SUCCESS);
  EXPECT_EQ(fa->_fileType, FileTypes::FILE);
  EXPECT_EQ(fa->_fileSize, 6u);
  EXPECT_EQ(fa->_fileBytesTransferred, 6u);
  EXPECT_EQ(fa->_fileModTime, static_cast<uint64_t>(st.st_mtime));
  EXPECT_EQ(fb->_fileStatus, FileDispositionTypes::SUCCESS);
  EXPECT_EQ(fb->_fileSize, 300000u);
  EXPECT_EQ(fb->_fileBytesTransferred, 300000u);
  for (const FileStat& f : a.files)
    EXPECT_EQ(f._fileStatus, FileDispositionTypes::SUCCESS) << f._fileName;

  EXPECT_TRUE(sawCode(CLNT_SESSION_STATUS));
  EXPECT_TRUE(sawCode(CLNT_CONTROL_CHANNEL_STATUS));
  EXPECT_TRUE(sawCode(CLNT_DATA_CHANNEL_STATUS));
  // run's destroySession left the object without a session.
  EXPECT_FALSE(e->isSessionValid());

  // The engine log is the owner's only.
  struct stat logStat {};
  ASSERT_EQ(::stat((logs_ / "bridge_it.log").c_str(), &logStat), 0);
  // Only the owner's read and write bits are set, and the table's password never appears in the
  // log text.
  EXPECT_EQ(logStat.st_mode & 0777, 0600u);
  EXPECT_EQ(readText(logs_ / "bridge_it.log").find(kPassword), std::string::npos);
  e->clear_file_trans_block_list(a.completed);
  EXPECT_EQ(peer_->stop(), 0);
}

TEST_F(BridgeSession, DownloadAsksTheComparatorForEveryItem) {
  // keep.txt is 5 bytes and sub/skip.txt 8 bytes, the sizes checked in the comparator's entries
  // below.
  writeText(bucket_ / "store" / "tree" / "keep.txt", "kept\n");
  writeText(bucket_ / "store" / "tree" / "sub" / "skip.txt", "skipped\n");
  startPeer();
  const fs::path dest = dir_.path() / "download";
  fs::create_directories(dest);
  // The sandbox is "store", so "tree" means bucket_/store/tree, and it lands in dest/tree.
  auto e = engineFor(table("RECEIVE", {"tree"}, dest.string(), {{PROP_KEY_SANDBOX, "store"}}));
  std::mutex m;
  std::vector<Halvoric::Qrv::FileManifestEntry> seen;
  // Records every manifest entry. Answers 1 for names ending in "skip.txt", otherwise the engine's
  // proposed value. The test expects the file answered 1 to end as SKIPPED and stay unwritten.
  e->setManifestComparatorCallback([&](const Halvoric::Qrv::FileManifestEntry& entry,
                                       unsigned int proposed) -> unsigned int {
    std::lock_guard<std::mutex> g(m);
    seen.push_back(entry);
    const std::string& name = entry.getFileName();
    return name.size() >= 8 && name.compare(name.size() - 8, 8, "skip.txt") == 0 ? 1u : proposed;
  });
  BridgeAttempt a = run(*e);
  ASSERT_EQ(a.completion, 0) << describe(a) << "\n" << messages_;
  EXPECT_EQ(readText(dest / "tree" / "keep.txt"), "kept\n");
  EXPECT_FALSE(fs::exists(dest / "tree" / "sub" / "skip.txt"));

  // Keyed from "tree" onward, so any prefix the peer puts on names drops out: "/store/tree/sub"
  // becomes "tree/sub".
  std::map<std::string, std::pair<std::string, uint64_t>> byName;  // tail -> (type, size)
  for (const auto& entry : seen) {
    const std::string& n = entry.getFileName();
    EXPECT_EQ(n.find('\\'), std::string::npos) << n;
    const size_t at = n.find("tree");
    if (at != std::string::npos)
      byName[n.substr(at)] = {entry.getFileType(), entry.getFileSize()};
  }
  EXPECT_EQ(byName["tree/keep.txt"], std::make_pair(std::string(FileTypes::FILE), uint64_t{5}));
  EXPECT_EQ(byName["tree/sub/skip.txt"], std::make_pair(std::string(FileTypes::FILE), uint64_t{8}));
  // The directory itself also went through the comparator, typed as a directory.
  EXPECT_EQ(byName["tree/sub"].first, FileTypes::DIRECTORY);

  const FileStat* kept = a.file("keep.txt");
  const FileStat* skipped = a.file("skip.txt");
  ASSERT_NE(kept, nullptr) << describe(a);
  ASSERT_NE(skipped, nullptr) << describe(a);
  EXPECT_EQ(kept->_fileStatus, FileDispositionTypes::SUCCESS);
  // The skipped file still gets a per-file stat, with SKIPPED status.
  EXPECT_EQ(skipped->_fileStatus, FileDispositionTypes::SKIPPED);
  e->clear_file_trans_block_list(a.completed);
  EXPECT_EQ(peer_->stop(), 0);
}

TEST_F(BridgeSession, TheCompletedListCarriesOverToTheNextSession) {
  // A 24,000,000-byte file, with the peer dropping the data connection after 9,000,000 bytes, so
  // the first attempt ends partway.
  constexpr uint64_t kSize = 24ull * 1000 * 1000;
  constexpr uint64_t kDropAt = 9ull * 1000 * 1000;
  writePattern(src_ / "big.bin", kSize, 3);
  startPeer({"--fault", "data:drop-after=" + std::to_string(kDropAt)});
  auto e = engineFor(table("SEND", {(src_ / "big.bin").string()}, "/store"));

  BridgeAttempt first = run(*e);
  EXPECT_EQ(first.connect, 0);
  // The first attempt fails, but not with 59, the code the cancel test expects for a cancelled
  // transfer.
  EXPECT_NE(first.completion, 0) << describe(first);
  EXPECT_NE(first.completion, 59) << describe(first);
  ASSERT_NE(first.completed, nullptr) << "no restart list after the dropped attempt";
  // The manifest was complete although the data was cut, and a completed list was still built.
  EXPECT_TRUE(first.manifestComplete);

  int taken = -1;
  // The same engine object runs a second session, with the first session's completed list as its
  // restart list.
  BridgeAttempt second = run(*e, first.completed, {}, std::chrono::seconds(180), &taken);
  EXPECT_EQ(taken, 1);
  // When the engine answered 1, the test leaves the list alone; otherwise it frees the list here.
  if (taken != 1)
    e->clear_file_trans_block_list(first.completed);
  EXPECT_EQ(second.completion, 0) << describe(second) << "\n" << messages_;
  EXPECT_EQ(sha256File(bucket_ / "store" / "big.bin"), sha256File(src_ / "big.bin"));
  e->clear_file_trans_block_list(second.completed);

  // The second connection carried only the rest of the file.
  std::map<int, std::pair<int64_t, int64_t>> perPort;  // port -> (offset, bytes)
  // Keeps, per data connection port, the offset and byte count of the last file_bytes event for
  // big.bin. Each session uses one port, hence two entries.
  for (const Json::Value& v : peerEvents("file_bytes"))
    if (v["name"].asString() == "big.bin")
      perPort[v["port"].asInt()] = {v["offset"].asInt64(), v["bytes"].asInt64()};
  ASSERT_EQ(perPort.size(), 2u);
  // The second session's entry is read from the highest port number. A nonzero starting offset
  // means it resumed rather than restarted.
  EXPECT_GT(perPort.rbegin()->second.first, 0) << "the second session started from the beginning";
  // Offset plus bytes reaching 24,000,000 means the second session carried the file from its
  // resume point to the end.
  EXPECT_EQ(perPort.rbegin()->second.first + perPort.rbegin()->second.second,
            static_cast<int64_t>(kSize));
  EXPECT_EQ(peer_->stop(), 0);
}

TEST_F(BridgeSession, ThrottleFromAnotherThreadReturnsTheRateInForceInBits) {
  // The table starts at 24,000,000, and the test lowers it to 10,000,000 mid-transfer. The
  // 60,000,000-byte file keeps the transfer running long enough.
  constexpr int kInitial = 24 * 1000 * 1000;
  constexpr uint64_t kLocal = 10 * 1000 * 1000;
  writePattern(src_ / "big.bin", 60ull * 1000 * 1000, 5);
  startPeer();
  auto e = engineFor(table("SEND", {(src_ / "big.bin").string()}, "/store",
                           {{PROP_KEY_BANDWIDTH_THROTTLE, std::to_string(kInitial)}}));
  uint64_t applied = 0;
  bool during = false;
  BridgeAttempt a = run(*e, nullptr, [&](const std::function<bool()>& running) {
    // Waits up to 30 seconds for the first bytes to move, or stops early if the attempt has
    // already ended.
    waitUntil([&] { return e->getLatestRawStats().csr_sessionBytesTransferred > 0 || !running(); },
              std::chrono::seconds(30));
    // Whether the transfer was still running when the throttle was set; the assertion below fails
    // the test if it was not.
    during = running();
    applied = e->setBandwidthThrottle(kLocal);
  });
  ASSERT_TRUE(during) << "the transfer ended before the throttle: " << describe(a);
  EXPECT_EQ(a.completion, 0) << describe(a) << "\n" << messages_;
  // The return is the set value times 8, 80,000,000, while the command to the agent carries
  // 10000000 unscaled.
  EXPECT_EQ(applied, kLocal * 8);
  EXPECT_TRUE(sawAgentCommand("setbwlimits " + std::to_string(kLocal) + "::"));
  // After the attempt there is no session to throttle.
  EXPECT_EQ(e->setBandwidthThrottle(kLocal), 0u);
  e->clear_file_trans_block_list(a.completed);
  EXPECT_EQ(peer_->stop(), 0);
}

TEST_F(BridgeSession, CancelFromAnotherThreadEndsTheTransfer) {
  writePattern(src_ / "data.bin", 16ull * 1000 * 1000, 4);
  // The peer paces its data side, so 16,000,000 bytes take long enough for the cancel to land
  // mid-transfer.
  startPeer({"--fault", "data:pace=40"});
  auto e = engineFor(table("SEND", {(src_ / "data.bin").string()}, "/store"));
  bool during = false;
  // With a 90 second deadline, run's own cancel should not be needed, and a.hung stays false if
  // this cancel works.
  BridgeAttempt a = run(
      *e, nullptr,
      [&](const std::function<bool()>& running) {
        waitUntil(
            [&] { return e->getLatestRawStats().csr_sessionBytesTransferred > 0 || !running(); },
            std::chrono::seconds(60));
        during = running();
        e->cancel();
        e->cancel();  // harmless
      },
      std::chrono::seconds(90));
  ASSERT_TRUE(during) << "the transfer ended before the cancel: " << describe(a);
  EXPECT_FALSE(a.hung);
  EXPECT_EQ(a.connect, 0);
  // 59 is the completion code for the cancelled transfer, and nothing is left in the store.
  EXPECT_EQ(a.completion, 59) << describe(a) << "\n" << messages_;
  EXPECT_FALSE(fs::exists(bucket_ / "store" / "data.bin"));
  e->clear_file_trans_block_list(a.completed);

  // The object stays cancelled: the next connection attempt makes none.
  const size_t connects = peerEvents("connect").size();
  // connectToServer returns 1, and the peer logs no new connect event.
  EXPECT_EQ(e->connectToServer(kUrl), 1);
  e->destroySession();
  EXPECT_EQ(peerEvents("connect").size(), connects);
}

// AES-256-CTR of `plain` under the test key and IV (the stored form of an encrypted upload).
std::string aes256ctr(const std::string& plain, const unsigned char* key, const unsigned char* iv) {
  // Only EncryptUpdate is called: counter mode adds no padding, so out, sized to plain, takes all
  // plain.size() bytes and no final block is needed.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv);
  std::string out(plain.size(), '\0');
  int n = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST_F(BridgeSession, AnEncryptedUploadStoresTheCounterModeForm) {
  unsigned char key[32];
  unsigned char iv[16];
  std::string keyHex;
  std::string ivHex;
  char two[3];
  // Key byte i is i*7+1 (1, 8, 15, ...), written as two lowercase hex digits, so keyHex has 64
  // characters; sizeof two is 3, for two digits and the terminator.
  for (int i = 0; i < 32; ++i) {
    key[i] = static_cast<unsigned char>(i * 7 + 1);
    std::snprintf(two, sizeof two, "%02x", key[i]);
    keyHex += two;
  }
  // IV byte i is 0xF0+i, so ivHex has 32 characters and starts "f0f1".
  for (int i = 0; i < 16; ++i) {
    iv[i] = static_cast<unsigned char>(0xF0 + i);
    std::snprintf(two, sizeof two, "%02x", iv[i]);
    ivHex += two;
  }
  writePattern(src_ / "secret.bin", 200003, 9);  // not a whole number of blocks
  // 200003 is 12500 blocks of 16 plus 3 bytes, so the last keystream block is used only in part.
  // plain holds the exact bytes sent, for the expected form.
  const std::string plain = readText(src_ / "secret.bin");
  startPeer();
  auto e = engineFor(table(
      "SEND", {(src_ / "secret.bin").string()}, "/store",
      {{PROP_KEY_FILE_CRYPT_CONFIG, "{\"key\": \"" + keyHex + "\", \"iv\": \"" + ivHex + "\"}"}}));
  BridgeAttempt a = run(*e);
  ASSERT_EQ(a.completion, 0) << describe(a) << "\n" << messages_;
  const std::string stored = readText(bucket_ / "store" / "secret.bin");
  // Counter mode keeps the size, so the stored file has no header or padding.
  EXPECT_EQ(stored.size(), plain.size());
  EXPECT_NE(stored, plain);
  // Compared with == inside EXPECT_TRUE, so a failure prints the message rather than two
  // 200003-byte binary strings.
  EXPECT_TRUE(stored == aes256ctr(plain, key, iv)) << "the stored bytes are not the CTR form";
  EXPECT_GT(a.stats.csr_totalReadTime, 0u);
  // Neither the key nor the IV reaches the engine log.
  const std::string log = readText(logs_ / "bridge_it.log");
  EXPECT_EQ(log.find(keyHex), std::string::npos);
  EXPECT_EQ(log.find(ivHex), std::string::npos);
  e->clear_file_trans_block_list(a.completed);
  EXPECT_EQ(peer_->stop(), 0);
}

}  // namespace

// runInNamespace receives the arguments and runs the tests inside the program's own network
// namespace.
int main(int argc, char** argv) {
  return ferrybox::test::engine::runInNamespace(argc, argv);
}
