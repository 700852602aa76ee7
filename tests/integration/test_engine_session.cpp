// The engine session against ferrybox-testpeer's transfer server: whole transfer attempts (upload
// and download of a tree, resume, dispositions, collisions, hostile names, cancel in each phase,
// heartbeat silence, raw messages), with the peer's scripted faults. The fixture runs the
// program in a network namespace of its own.

#include "engine_session_fixture.hpp"

namespace {

using namespace ferrybox::test::engine;

// ---- Whole transfers --------------------------------------------------------------------------

TEST_F(EngineSession, UploadThenDownloadOfATreeKeepsEveryByte) {
  const fs::path tree = src_ / "tree";
  fs::create_directories(tree / "empty folder");
  writeText(tree / "zero.bin", "");
  writeText(tree / "one.bin", "x");
  writePattern(tree / "exact 64000.bin", 64000, 1);
  writeText(tree / "nested" / "deeper" / "na\xC3\xAFve caf\xC3\xA9 \xE2\x82\xAC.txt",
            "UTF-8 names travel as bytes\n");
  writePattern(tree / "big.bin", 100ull * 1000 * 1000, 2);
  uint64_t totalBytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(tree))
    if (e.is_regular_file())
      totalBytes += e.file_size();
  const auto source = treeDigests(tree);
  ASSERT_EQ(source.size(), 8u);
  startPeer();

  AttemptOptions o;
  o.deadline = std::chrono::seconds(600);
  VarTablePtr up = config("SEND", {tree.string()}, "/store");
  AttemptResult u = attempt(up.get(), o);
  EXPECT_EQ(u.connect, CTL_CHNL_CONNECTED);
  EXPECT_EQ(u.completion, 0) << describe(u) << "\n" << messages_;
  EXPECT_EQ(treeDigests(bucket_ / "store" / "tree"), source);
  EXPECT_EQ(u.stats.csr_filesToTransfer, 5) << describe(u);
  EXPECT_EQ(u.stats.csr_filesTransferred, 5) << describe(u);
  EXPECT_EQ(u.stats.csr_directoriesToTransfer, 4) << describe(u);
  EXPECT_EQ(u.stats.csr_directoriesTransferred, 4) << describe(u);
  EXPECT_EQ(u.stats.csr_bytesToTransfer, totalBytes);
  EXPECT_EQ(u.stats.csr_sessionBytesTransferred, totalBytes);
  EXPECT_EQ(u.stats.csr_failedFiles + u.stats.csr_unrecoveredErrorCount, 0);
  EXPECT_EQ(u.files.size(), 9u) << describe(u);
  for (const FileResult& f : u.files)
    EXPECT_EQ(f.disposition, FTB_STATE_TRANSFERRED) << f.name;
  ASSERT_NE(u.file("/big.bin"), nullptr) << describe(u);
  EXPECT_EQ(u.file("/big.bin")->bytes, 100ull * 1000 * 1000);
  clear_file_trans_block_list(u.completed);

  const fs::path dest = dir_.path() / "download";
  VarTablePtr down = config("RECEIVE", {"tree"}, dest.string(), {{PROP_KEY_SANDBOX, "store"}});
  AttemptResult d = attempt(down.get(), o);
  EXPECT_EQ(d.completion, 0) << describe(d) << "\n" << messages_;
  EXPECT_EQ(treeDigests(dest / "tree"), source);
  EXPECT_EQ(d.stats.csr_filesTransferred, 5) << describe(d);
  EXPECT_EQ(d.stats.csr_directoriesTransferred, 4) << describe(d);
  EXPECT_EQ(d.stats.csr_sessionBytesTransferred, totalBytes);
  EXPECT_EQ(d.stats.csr_failedFiles + d.stats.csr_unrecoveredErrorCount, 0);
  // No work or checkpoint files are left behind.
  for (const auto& [name, digest] : treeDigests(dest))
    EXPECT_EQ(name.find('#'), std::string::npos) << name;
  clear_file_trans_block_list(d.completed);
  EXPECT_EQ(peer_->stop(), 0);
}

// The peer drops the data channel in the middle of the large file; a second attempt given the
// first one's restart list moves only the rest.
class EngineSessionResume : public EngineSession {
 public:
  void run(bool upload) {
    constexpr uint64_t kSize = 24ull * 1000 * 1000;
    constexpr uint64_t kDropAt = 9ull * 1000 * 1000;
    const fs::path dest = dir_.path() / "download";
    if (upload)
      writePattern(src_ / "big.bin", kSize, 3);
    else
      writePattern(bucket_ / "store" / "big.bin", kSize, 3);
    const std::string digest =
        sha256File(upload ? src_ / "big.bin" : bucket_ / "store" / "big.bin");
    startPeer({"--fault", "data:drop-after=" + std::to_string(kDropAt)});
    VarTablePtr settings =
        upload ? config("SEND", {(src_ / "big.bin").string()}, "/store")
               : config("RECEIVE", {"big.bin"}, dest.string(), {{PROP_KEY_SANDBOX, "store"}});

    AttemptResult first = attempt(settings.get());
    EXPECT_EQ(first.connect, CTL_CHNL_CONNECTED);
    EXPECT_NE(first.completion, 0) << describe(first);
    EXPECT_NE(first.completion, 59) << describe(first);
    ASSERT_EQ(peerEvents("fault").size(), 1u) << "the data channel was never dropped";
    EXPECT_NE(first.completed, nullptr) << "no restart list after the dropped attempt";

    AttemptOptions o;
    o.restartList = first.completed;
    AttemptResult second = attempt(settings.get(), o);
    if (first.completed != nullptr) {
      EXPECT_EQ(second.restartListTaken, 1);
    }
    if (second.restartListTaken != 1)
      clear_file_trans_block_list(first.completed);
    EXPECT_EQ(second.completion, 0) << describe(second) << "\n" << messages_;
    EXPECT_EQ(sha256File(upload ? bucket_ / "store" / "big.bin" : dest / "big.bin"), digest);
    clear_file_trans_block_list(second.completed);

    // Per connection, the bytes of big.bin that crossed: the second carries only the rest.
    std::map<int, std::pair<int64_t, int64_t>> perPort;  // port -> (offset, bytes)
    for (const Json::Value& v : peerEvents("file_bytes")) {
      EXPECT_EQ(v["direction"].asString(), upload ? "received" : "sent");
      if (v["name"].asString() == "big.bin")
        perPort[v["port"].asInt()] = {v["offset"].asInt64(), v["bytes"].asInt64()};
    }
    ASSERT_EQ(perPort.size(), 2u);
    const auto [offset1, bytes1] = perPort.begin()->second;
    const auto [offset2, bytes2] = perPort.rbegin()->second;
    EXPECT_EQ(offset1, 0);
    EXPECT_GE(bytes1, static_cast<int64_t>(kDropAt));
    EXPECT_GT(offset2, 0) << "the second attempt started from the beginning";
    EXPECT_LE(offset2, bytes1);
    EXPECT_EQ(offset2 + bytes2, static_cast<int64_t>(kSize));
    EXPECT_EQ(peer_->stop(), 0);
  }
};

TEST_F(EngineSessionResume, UploadResumesAfterADroppedDataChannel) {
  run(true);
}

TEST_F(EngineSessionResume, DownloadResumesAfterADroppedDataChannel) {
  run(false);
}

// The peer confirms the first of two files and drops the data channel right after it (the drop
// lands in the second file's first element), so the confirmation and the end of file reach the
// client together. The first attempt still counts the confirmed file as transferred, and the
// second attempt, given the first one's restart list, does not send it again. Whether both
// arrive in one read depends on timing, so the rounds vary the framing (encryption mode, a
// first file ending inside, on and after element boundaries).
TEST_F(EngineSession, AFileConfirmedRightBeforeTheDataChannelDropsIsNotSentAgain) {
  struct Round {
    const char* encrypt;
    uint64_t firstSize;
  };
  const Round rounds[] = {
      {"strong", 1000}, {"strong", 64000}, {"strong", 200000}, {"none", 1000}, {"unsigned", 1000}};
  constexpr uint64_t kSecond = 3000;
  for (const Round& round : rounds) {
    SCOPED_TRACE(std::string(round.encrypt) + ", first file of " + std::to_string(round.firstSize) +
                 " bytes");
    fs::remove_all(bucket_ / "store");
    fs::remove(dir_.path() / "peer.log");
    writePattern(src_ / "first.bin", round.firstSize, 5);
    writePattern(src_ / "second.bin", kSecond, 6);
    // Played once per peer process: a fresh peer for every round.
    startPeer({"--fault", "data:drop-after=" + std::to_string(round.firstSize + 1)});
    VarTablePtr up = config("SEND", {(src_ / "first.bin").string(), (src_ / "second.bin").string()},
                            "/store", {{PROP_KEY_ENCRYPT, round.encrypt}});

    AttemptResult first = attempt(up.get());
    EXPECT_EQ(first.connect, CTL_CHNL_CONNECTED);
    EXPECT_EQ(first.completion, 41) << describe(first) << "\n" << messages_;
    ASSERT_EQ(peerEvents("fault").size(), 1u) << "the data channel was never dropped";
    const FileResult* confirmed = first.file("first.bin");
    ASSERT_NE(confirmed, nullptr) << describe(first);
    EXPECT_EQ(confirmed->disposition, FTB_STATE_TRANSFERRED) << describe(first);
    EXPECT_EQ(first.stats.csr_filesTransferred, 1) << describe(first);
    ASSERT_NE(first.completed, nullptr) << "no restart list after the dropped attempt";

    AttemptOptions o;
    o.restartList = first.completed;
    AttemptResult second = attempt(up.get(), o);
    if (second.restartListTaken != 1)
      clear_file_trans_block_list(first.completed);
    EXPECT_EQ(second.completion, 0) << describe(second) << "\n" << messages_;
    EXPECT_EQ(sha256File(bucket_ / "store" / "first.bin"), sha256File(src_ / "first.bin"));
    EXPECT_EQ(sha256File(bucket_ / "store" / "second.bin"), sha256File(src_ / "second.bin"));
    clear_file_trans_block_list(second.completed);

    // The connections (by port) on which each file's bytes crossed.
    std::map<std::string, std::vector<int>> ports;
    for (const Json::Value& v : peerEvents("file_bytes"))
      ports[v["name"].asString()].push_back(v["port"].asInt());
    EXPECT_EQ(ports["first.bin"].size(), 1u) << "first.bin was sent again by the second attempt";
    EXPECT_EQ(ports["second.bin"].size(), 2u);
    EXPECT_EQ(peer_->stop(), 0);
  }
}

// ---- Dispositions, collisions, names ----------------------------------------------------------

TEST_F(EngineSession, ServerSkipsAreCountedAsSkippedOrFailed) {
  writeText(src_ / "disp" / "keep.txt", "kept\n");
  writeText(src_ / "disp" / "skip.txt", "skipped by the server\n");
  writeText(src_ / "disp" / "err.txt", "refused by the server\n");
  startPeer({"--fault", "data:skip=disp/skip.txt", "--fault", "data:skip-error=disp/err.txt"});
  VarTablePtr up =
      config("SEND", {(src_ / "disp").string()}, "/store", {{PROP_KEY_ENCRYPT, "none"}});
  AttemptResult r = attempt(up.get());
  // A failed item makes the attempt end in error: the peer answers "postpackage error" with 5.
  EXPECT_EQ(r.completion, 5) << describe(r) << "\n" << messages_;
  EXPECT_EQ(r.stats.csr_filesTransferred, 1) << describe(r);
  EXPECT_EQ(r.stats.csr_filesSkipped, 1) << describe(r);
  EXPECT_EQ(r.stats.csr_failedFiles, 1) << describe(r);
  const FileResult* skip = r.file("skip.txt");
  const FileResult* err = r.file("err.txt");
  ASSERT_NE(skip, nullptr) << describe(r);
  ASSERT_NE(err, nullptr) << describe(r);
  EXPECT_EQ(skip->disposition, FTB_STATE_SKIPPED);
  EXPECT_EQ(err->disposition, FTB_STATE_FAILED_ANSWER);
  EXPECT_EQ(readText(bucket_ / "store" / "disp" / "keep.txt"), "kept\n");
  EXPECT_FALSE(fs::exists(bucket_ / "store" / "disp" / "skip.txt"));
  EXPECT_FALSE(fs::exists(bucket_ / "store" / "disp" / "err.txt"));
  clear_file_trans_block_list(r.completed);
}

TEST_F(EngineSession, DownloadCollisionStoresTheNextFreeVersion) {
  writeText(bucket_ / "coll" / "a.txt", "the server's new a.txt\n");
  const fs::path dest = dir_.path() / "download";
  writeText(dest / "a.txt", "mine\n");
  writeText(dest / "a (1).txt", "mine too\n");
  startPeer();
  VarTablePtr down = config("RECEIVE", {"a.txt"}, dest.string(),
                            {{PROP_KEY_SANDBOX, "coll"},
                             {PROP_KEY_FILE_COLLISION_HANDLING, "version"},
                             {PROP_KEY_ENCRYPT, "unsigned"}});
  AttemptResult r = attempt(down.get());
  EXPECT_EQ(r.completion, 0) << describe(r) << "\n" << messages_;
  EXPECT_EQ(readText(dest / "a (2).txt"), "the server's new a.txt\n");
  EXPECT_EQ(readText(dest / "a.txt"), "mine\n");
  EXPECT_EQ(readText(dest / "a (1).txt"), "mine too\n");
  EXPECT_EQ(r.stats.csr_filesTransferred, 1) << describe(r);
  clear_file_trans_block_list(r.completed);
}

// A download of a small tree during which the peer also describes `hostile` names (percent-
// encoded for the command line). Each of them must fail its item without writing anything
// outside the destination (a sentinel folder next to it stays as it was); the tree arrives.
class EngineSessionNames : public EngineSession {
 public:
  void run(const std::vector<std::string>& hostile, int failures) {
    writeText(bucket_ / "safe" / "tree2" / "a.txt", "first\n");
    writeText(bucket_ / "safe" / "tree2" / "sub" / "b.txt", "second\n");
    const fs::path area = dir_.path() / "area";
    const fs::path dest = area / "dest";
    writeText(area / "sentinel" / "keep.txt", "untouched\n");
    std::vector<std::string> faults;
    for (const std::string& name : hostile) {
      faults.push_back("--fault");
      faults.push_back("data:extra-name=" + name);
    }
    startPeer(faults);
    VarTablePtr down = config("RECEIVE", {"tree2"}, dest.string(), {{PROP_KEY_SANDBOX, "safe"}});
    AttemptResult r = attempt(down.get());
    EXPECT_EQ(r.connect, CTL_CHNL_CONNECTED);
    EXPECT_NE(r.completion, -1) << describe(r);
    EXPECT_EQ(r.stats.csr_failedFiles, failures) << describe(r) << "\n" << messages_;
    EXPECT_EQ(readText(dest / "tree2" / "a.txt"), "first\n");
    EXPECT_EQ(readText(dest / "tree2" / "sub" / "b.txt"), "second\n");
    // Nothing was written outside the destination.
    auto outside = treeDigests(dir_.path());
    for (auto it = outside.begin(); it != outside.end();) {
      const bool expected = it->first.rfind("area/dest", 0) == 0 ||
                            it->first.rfind("bucket", 0) == 0 || it->first.rfind("src", 0) == 0 ||
                            it->first == "area" || it->first.rfind("peer.", 0) == 0 ||
                            it->first == "engine.trace";
      it = expected ? outside.erase(it) : std::next(it);
    }
    EXPECT_EQ(outside,
              (std::map<std::string, std::string>{
                  {"area/sentinel", "dir"},
                  {"area/sentinel/keep.txt", sha256File(area / "sentinel" / "keep.txt")}}));
    EXPECT_EQ(readText(area / "sentinel" / "keep.txt"), "untouched\n");
    // Below the destination: the tree only (a name with an embedded NUL fails too, so not even
    // what a C-string reader makes of it, "n", appears).
    for (const auto& [name, digest] : treeDigests(dest))
      EXPECT_EQ(name.rfind("tree2", 0), 0u) << name;
    clear_file_trans_block_list(r.completed);
  }
};

TEST_F(EngineSessionNames, ParentComponentsNeverLeaveTheDestination) {
  run({"../x", "a/../../x", "../sentinel/keep.txt", "n%00/../../y"}, 4);
}

TEST_F(EngineSessionNames, AnAbsoluteNameFailsItsItem) {
  // Not made relative either: an absolute name after cleaning fails.
  ASSERT_FALSE(fs::exists("/abs/x"));
  run({"/abs/x"}, 1);
  EXPECT_FALSE(fs::exists("/abs/x"));
}

// ---- Cancel in every phase --------------------------------------------------------------------

TEST_F(EngineSession, CancelWhileConnectingToASilentListener) {
  // A listener that takes the connection (the kernel completes it) and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  writeText(src_ / "f.txt", "x\n");
  VarTablePtr up = config("SEND", {(src_ / "f.txt").string()}, "/store");
  AttemptOptions o;
  o.connectTimeout = -1;  // no limit: only the cancel can end the connect
  o.deadline = std::chrono::seconds(60);
  o.meanwhile = [&](CTE_SESSION s, const std::function<bool()>& running) {
    // The connection waits in the listener's queue once the client dialled.
    pollfd p{fd, POLLIN, 0};
    EXPECT_TRUE(waitUntil([&] { return ::poll(&p, 1, 0) == 1; }, std::chrono::seconds(20)));
    session_cancel(s);
    session_cancel(s);  // a second cancel is harmless
    (void)running;
  };
  AttemptResult r = attempt(up.get(), o);
  ::close(fd);
  EXPECT_FALSE(r.hung);
  EXPECT_NE(r.connect, CTL_CHNL_CONNECTED);
  EXPECT_EQ(r.completion, -1);  // perform_transfer is not called after a failed connect
  clear_file_trans_block_list(r.completed);
}

class EngineSessionCancel : public EngineSession {
 public:
  // Uploads one file of `size` bytes with the peer `faults` and cancels once `reached` (checked
  // every 10 ms) holds. `storedFirst`: the file is complete at the peer before the cancel.
  void run(const std::vector<std::string>& faults, const std::function<bool(CTE_SESSION)>& reached,
           bool cancelLineExpected, uint64_t size, bool storedFirst = false) {
    writePattern(src_ / "data.bin", size, 4);
    startPeer(faults);
    VarTablePtr up = config("SEND", {(src_ / "data.bin").string()}, "/store");
    AttemptOptions o;
    o.deadline = std::chrono::seconds(90);
    bool cancelled = false;
    o.meanwhile = [&](CTE_SESSION s, const std::function<bool()>& running) {
      cancelled = waitUntil([&] { return !running() || reached(s); }, std::chrono::seconds(60)) &&
                  running();
      session_cancel(s);
    };
    AttemptResult r = attempt(up.get(), o);
    ASSERT_TRUE(cancelled) << "the attempt ended before the point to cancel at: " << describe(r);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.connect, CTL_CHNL_CONNECTED);
    EXPECT_EQ(r.completion, 59) << describe(r) << "\n" << messages_;
    EXPECT_EQ(fs::exists(bucket_ / "store" / "data.bin"), storedFirst);
    if (cancelLineExpected) {
      EXPECT_TRUE(waitUntil([&] { return peerSawCancel(); }, std::chrono::seconds(5)))
          << "the peer never saw the cancel command";
    }
    clear_file_trans_block_list(r.completed);
  }
};

TEST_F(EngineSessionCancel, DuringTheAgentLaunch) {
  // Every answer of the peer waits 1.5 s: the cancel lands while the agent is being launched.
  run(
      {"--fault", "session:delay=1500"},
      [&](CTE_SESSION) { return peerSawControlLine("execute "); }, false, 10);
}

TEST_F(EngineSessionCancel, DuringTheTransferOfALargeFile) {
  run(
      {"--fault", "data:pace=40"},
      [&](CTE_SESSION s) {
        cte_stats_record st{};
        copy_stats(s, &st);
        return st.csr_sessionBytesTransferred > 0;
      },
      true, 16ull * 1000 * 1000);
  // The cancel came in the middle of the file: the peer got part of it.
  int64_t received = -1;
  EXPECT_TRUE(waitUntil(
      [&] {
        for (const Json::Value& v : peerEvents("file_bytes"))
          if (v["name"].asString() == "data.bin")
            received = v["bytes"].asInt64();
        return received >= 0;
      },
      std::chrono::seconds(10)));
  EXPECT_GT(received, 0);
  EXPECT_LT(received, 16ll * 1000 * 1000);
}

TEST_F(EngineSessionCancel, WhileWaitingForTheCompletion) {
  // The peer never answers postpackage; the cancel must still end the attempt.
  run(
      {"--fault", "session:no-complete"},
      [&](CTE_SESSION) { return peerSawControlLine("command: postpackage"); }, true, 1000, true);
}

// ---- Heartbeat and raw messages -----------------------------------------------------------------

TEST_F(EngineSession, HeartbeatSilenceEndsTheAttemptWith45) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    bool heartbeatLineSent;  // the agent got far enough for the client to send heartbeats
  };
  const Case cases[] = {
      // Active, waiting for a completion that never comes, heartbeats unanswered.
      {"active", {"--fault", "session:no-heartbeat", "--fault", "session:no-complete"}, true},
      // The agent start itself stalls (every answer 2 s late): the heartbeat guards it too.
      {"agent start", {"--fault", "session:delay=2000"}, false},
  };
  cte_session_set_timings_for_testing(200, 0, 0);
  writeText(src_ / "f.txt", "x\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.path() / "peer.log");
    startPeer(c.faults);
    VarTablePtr up = config("SEND", {(src_ / "f.txt").string()}, "/store");
    AttemptOptions o;
    o.deadline = std::chrono::seconds(60);
    AttemptResult r = attempt(up.get(), o);
    EXPECT_EQ(r.completion, 45) << describe(r) << "\n" << messages_;
    int heartbeats = 0;
    for (const Json::Value& v : peerEvents("control"))
      heartbeats += v["text"].asString() == "command: heartbeat";
    if (c.heartbeatLineSent) {
      EXPECT_GE(heartbeats, 1);
    } else {
      EXPECT_EQ(heartbeats, 0);  // the line is only sent once the agent runs
    }
    clear_file_trans_block_list(r.completed);
    peer_.reset();
  }
}

TEST_F(EngineSession, RawErrorMessagesEndTheAttemptWithTheirCode) {
  struct Case {
    int id;
    int completion;
  };
  writeText(src_ / "f.txt", "x\n");
  for (const Case c : {Case{30011, 60}, Case{41027, 33}, Case{41128, 32}}) {
    SCOPED_TRACE("message " + std::to_string(c.id));
    startPeer({"--fault", "session:raw=" + std::to_string(c.id) + "@after-job", "--fault",
               "session:no-complete"});
    VarTablePtr up = config("SEND", {(src_ / "f.txt").string()}, "/store");
    AttemptOptions o;
    o.deadline = std::chrono::seconds(60);
    AttemptResult r = attempt(up.get(), o);
    EXPECT_EQ(r.completion, c.completion) << describe(r) << "\n" << messages_;
    clear_file_trans_block_list(r.completed);
    EXPECT_EQ(peer_->stop(), 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return ferrybox::test::engine::runInNamespace(argc, argv);
}
