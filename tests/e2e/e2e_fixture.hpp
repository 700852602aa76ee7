#pragma once
// Fixture of the end-to-end tests: the real `ferrybox` program run as a child process against
// ferrybox-testpeer's transfer server (TLS on the engine's default port 49221) and its cloud
// service (plain http on loopback, which the program's HTTP helper allows for loopback only).
//
// Every test program re-runs itself in a network namespace of its own; ctest starts each test
// as a process of its own, so every test has its own namespace, its own port 49221 and its own
// peers. The program's standard output and standard error go to files in the test's folder;
// its standard input is a pipe the test holds open (batch mode's cancel detector reads it) and
// may close mid-run. Every run has a watchdog: a program that does not end in time is killed
// and the test fails. The program's output and the peers' logs of a failed test (of every test
// with FERRYBOX_KEEP_TRACES set) are kept under test-traces/e2e/ in the build tree.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../unit/runtime/netns_sandbox.hpp"
#include "FileTree.hpp"
#include "KeptTraces.hpp"
#include "PeerLog.hpp"
#include "TempDir.hpp"
#include "peer_process.hpp"

namespace ferrybox::test::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ferrybox::test::PeerProcess;
using ferrybox::test::readText;
using ferrybox::test::sha256File;
using ferrybox::test::TempDir;
using ferrybox::test::treeDigests;
using ferrybox::test::writePattern;
using ferrybox::test::writeText;

const std::string kProgram = FERRYBOX_PROGRAM_PATH;
const std::string kCerts = FERRYBOX_TEST_CERTS_DIR;
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "e2e-Pa55word";
constexpr int kPort = 49221;  // the engine's default; the program names no port for TCP
constexpr const char* kRefusedText = "This API key was revoked by the test service";

// ---- Console output ---------------------------------------------------------------------------

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line))
    out.push_back(line);
  return out;
}

inline std::vector<std::string> splitFields(const std::string& text, char sep = ':') {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (;;) {
    const auto at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos)
      return out;
    start = at + 1;
  }
}

// The contents of every line "<name>: <content>" of `lines`, in order.
inline std::vector<std::string> records(const std::vector<std::string>& lines,
                                        const std::string& name) {
  std::vector<std::string> out;
  const std::string head = name + ": ";
  for (const std::string& l : lines)
    if (l.rfind(head, 0) == 0)
      out.push_back(l.substr(head.size()));
  return out;
}

// Whether `wanted` occur in `lines` in this order (other lines may come between).
inline bool linesInOrder(const std::vector<std::string>& lines,
                         const std::vector<std::string>& wanted) {
  std::size_t next = 0;
  for (const std::string& l : lines)
    if (next < wanted.size() && l == wanted[next])
      ++next;
  return next == wanted.size();
}

// Checks every line a batch-mode run wrote to standard output against the forms the program
// may print, and the line that must follow each progress record. Returns the offending lines
// (empty when all are well formed).
inline std::vector<std::string> malformedBatchLines(const std::vector<std::string>& lines) {
  static const std::vector<std::regex> forms = {
      std::regex(R"(App Build: \S+)"),
      std::regex(R"(App build date: [A-Z][a-z]{2} [ 0-9]\d \d{4} \d\d:\d\d:\d\d)"),
      std::regex(R"(Transfer API version: .+)"),
      std::regex(R"(Transfer id: \S+)"),
      std::regex(R"(Transfer state: (IDLE|STARTED|CONNECTING|CONNECTED|QUEUED|TRANSFERRING|)"
                 R"(DISCONNECTING|DISCONNECTED|FAILURE|CANCELING|FAILED|CANCELED|COMPLETED))"),
      std::regex(R"(Transfer protocol: \S+)"),
      std::regex(R"(Transfer error: [A-Z_]* - .*)"),
      std::regex(R"(Transfer cancelled: (by signal (SIG[A-Z]+|\d+)|standard input closed|)"
                 R"(by the application|by the server( \(.*\))?))"),
      std::regex(R"(Transfer queued: wait time estimate: .*)"),
      std::regex(R"(Transfer waiting to restart, attempt : \d+)"),
      std::regex(R"(Transfer progress: \d{1,3}:\d+:\d+:\d+)"),
      std::regex(R"(Transfer stats: (upload|download):[^:]*:[A-Z]+:[^:]*(:\d+){9})"),
      std::regex(R"(File transfer stats: [^:]+:\d+:\d+:.+)"),
      std::regex(R"(Cancel Detection: starting\.\.\.)"),
      std::regex(R"(Cancel Detection: standard input stream connection disconnecting\.\.\.)"),
      std::regex(R"(Cancel Detection: cancelling transfer\.\.\.)"),
      std::regex(R"(Cancel Detection: transfer is not active\.)"),
      std::regex(R"(Cancel Detection is finished\.)"),
      std::regex(R"(Cancel Detection will be finished because of: .*)"),
      std::regex(R"()"),
  };
  static const std::regex progressFollower(R"((Current File : .+)?  )");
  std::vector<std::string> bad;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind("Transfer progress: ", 0) == 0) {
      if (i + 1 >= lines.size() || !std::regex_match(lines[i + 1], progressFollower))
        bad.push_back("(progress record without its file line) " + l);
      else
        ++i;
      continue;
    }
    bool ok = false;
    for (const std::regex& f : forms)
      ok = ok || std::regex_match(l, f);
    if (!ok)
      bad.push_back(l);
  }
  return bad;
}

// The "Transfer stats" record split into its thirteen fields.
struct StatsRecord {
  std::string direction, server, state, protocol;
  uint64_t durationMs = 0, rateBits = 0, totalBytes = 0, bytesTransferred = 0, restarts = 0,
           files = 0, filesTransferred = 0, filesSkipped = 0, filesInError = 0;
};

inline bool parseStatsRecord(const std::string& text, StatsRecord& r) {
  const std::vector<std::string> f = splitFields(text);
  if (f.size() != 13)
    return false;
  try {
    r.direction = f[0];
    r.server = f[1];
    r.state = f[2];
    r.protocol = f[3];
    uint64_t* numbers[] = {&r.durationMs,       &r.rateBits,     &r.totalBytes,
                           &r.bytesTransferred, &r.restarts,     &r.files,
                           &r.filesTransferred, &r.filesSkipped, &r.filesInError};
    for (std::size_t i = 0; i < 9; ++i) {
      const std::string& n = f[4 + i];
      if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos)
        return false;
      *numbers[i] = std::stoull(n);
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// ---- The program as a child process -----------------------------------------------------------

struct ExitStatus {
  int exitCode = -1;   // -1 when the program did not exit normally
  int termSignal = 0;  // the signal that ended it, or 0
  bool timedOut = false;
};

// One run of `ferrybox`: standard output and standard error into files, standard input a pipe
// the run holds open until closeStdin(). The destructor kills a program still running.
class FerryboxRun {
 public:
  FerryboxRun(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& outFile,
              const fs::path& errFile)
      : outFile_(outFile), errFile_(errFile) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (std::string& a : argv)
      cargs.push_back(a.data());
    cargs.push_back(nullptr);
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0)
      throw std::runtime_error("cannot create the output files");
    pid_ = ::fork();
    if (pid_ < 0)
      throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The test program may block signals on its threads; the child starts with none blocked.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      if (::dup2(in[0], 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
          ::chdir(cwd.c_str()) != 0)
        ::_exit(127);
      ::execv(cargs[0], cargs.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out);
    ::close(err);
    stdin_ = in[1];
  }
  ~FerryboxRun() {
    closeStdin();
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  FerryboxRun(const FerryboxRun&) = delete;
  FerryboxRun& operator=(const FerryboxRun&) = delete;

  void closeStdin() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
  }
  void signal(int sig) const {
    if (!reaped_)
      ::kill(pid_, sig);
  }
  // Waits for the program to end; after `limit` it is killed with SIGKILL and counted as
  // timed out.
  ExitStatus wait(std::chrono::milliseconds limit) {
    if (reaped_)
      return status_;
    const auto end = Clock::now() + limit;
    int st = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_)
        break;
      if (Clock::now() >= end) {
        status_.timedOut = true;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reaped_ = true;
    if (WIFEXITED(st))
      status_.exitCode = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
      status_.termSignal = WTERMSIG(st);
    return status_;
  }
  bool running() {
    if (reaped_)
      return false;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r != pid_)
      return true;
    reaped_ = true;
    if (WIFEXITED(st))
      status_.exitCode = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
      status_.termSignal = WTERMSIG(st);
    return false;
  }
  std::string out() const { return readText(outFile_); }
  std::string err() const { return readText(errFile_); }
  // Waits until `done` holds (polled every 20 ms) while the program runs, at most `limit`.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (done())
        return true;
      if (!running())
        return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

 private:
  fs::path outFile_, errFile_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
};

inline std::string describe(const ExitStatus& s) {
  if (s.timedOut)
    return "timed out (killed)";
  if (s.termSignal != 0)
    return "ended by signal " + std::to_string(s.termSignal);
  return "exit code " + std::to_string(s.exitCode);
}

// ---- The fixture ------------------------------------------------------------------------------

class FerryboxE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bucket_);
    fs::create_directories(src_);
    fs::create_directories(work_);
  }

  void TearDown() override {
    run_.reset();
    transferPeer_.reset();
    cloudPeer_.reset();
    ferrybox::test::keepTracesIfFailed(
        "e2e", dir_.path(),
        {"ferrybox.out", "ferrybox.err", "peer.log", "peer.err", "cloud.err", "stats.log"});
  }

  // The cloud service over plain http on loopback: the good key (permitted for 127.0.0.1 and
  // localhost, statistics back to the peer) and the refused key.
  void startCloud() {
    const std::string keys =
        R"({"keys":{")" + std::string(kGoodKey) +
        R"(":{"validAgentsList":["127.0.0.1","localhost"],"transferStatsUrl":"${self}/stats"},")" +
        kRefusedKey + R"(":{"resultCode":"api.key.revoked","result":")" + kRefusedText + R"("}}})";
    const fs::path keysFile = dir_.path() / "keys.json";
    writeText(keysFile, keys);
    cloudPeer_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"cloud", "--keys", keysFile.string(), "--listen", "127.0.0.1:0",
                                 "--stats-log", (dir_.path() / "stats.log").string()},
        dir_.path() / "cloud.err");
    adminUrl_ = "http://127.0.0.1:" + std::to_string(cloudPeer_->port());
  }

  // The transfer server on the engine's default port, storing into the bucket.
  void startTransferPeer(const std::vector<std::string>& extra = {}) {
    transferPeer_.reset();
    const std::vector<std::string> args = ferrybox::test::transferPeerArgs(
        kPort, kUser, kPassword, dir_.path() / "peer.log", bucket_, extra);
    transferPeer_ = std::make_unique<PeerProcess>(args, dir_.path() / "peer.err");
    ASSERT_EQ(transferPeer_->port(), kPort);
  }

  // Options every run shares: the key, the server 127.0.0.1 over TCP, the cloud service, the
  // test CA, the credentials, batch mode and per-file report; the load-balancer probe as
  // `probe` says.
  std::vector<std::string> options(const std::string& key, const std::string& direction,
                                   bool probe = false) const {
    return {"-a",          key,         "-d", direction,
            "-s",          "127.0.0.1", "-r", "tcp",
            "--admin-url", adminUrl_,   "-c", kCerts + "/ca.pem",
            "-u",          kUser,       "-p", kPassword,
            "-b",          "-z",        "-l", probe ? "true" : "false"};
  }

  // `args` with another protocol choice than "tcp" after "-r".
  static std::vector<std::string> withProtocol(std::vector<std::string> args,
                                               const std::string& choice) {
    const auto r = std::find(args.begin(), args.end(), "-r");
    if (r != args.end() && r + 1 != args.end())
      *(r + 1) = choice;
    return args;
  }

  // A completed run over `scheme` ("mxwan", "mxtcp" or "http"; "UDP", "TCP" or "HTTP" in the
  // stats record) with no error line and nothing about an unsupported protocol in the log.
  void expectCompletedOver(const std::string& scheme, const std::string& name, uint64_t total) {
    const auto lines = outLines();
    EXPECT_EQ(malformedBatchLines(lines), std::vector<std::string>{});
    EXPECT_EQ(records(lines, "Transfer protocol"), std::vector<std::string>{scheme});
    EXPECT_TRUE(records(lines, "Transfer error").empty());
    const StatsRecord st = statsRecord();
    EXPECT_EQ(st.state, "COMPLETED");
    EXPECT_EQ(st.protocol, name);
    EXPECT_EQ(st.bytesTransferred, total);
    EXPECT_EQ(st.filesInError, 0u);
    EXPECT_EQ(errText().find("Unsupported protocol"), std::string::npos) << errText();
  }

  // Downloads a 4 MB file over protocol choice `choice` from a peer that drops the data channel
  // once after 1 MB (`peerExtra` also goes to the peer): the restart resumes it, the file
  // arrives byte for byte after one restart, and the stats record names `protocolName`.
  void expectDropResumed(const std::string& choice, const std::string& protocolName,
                         std::vector<std::string> peerExtra = {}) {
    constexpr uint64_t kSize = 4ull * 1000 * 1000;
    writePattern(bucket_ / "big.bin", kSize, 29);
    const fs::path dest = dir_.path() / "download";
    fs::create_directories(dest);
    startCloud();
    peerExtra.insert(peerExtra.end(), {"--fault", "data:drop-after=1000000"});
    startTransferPeer(peerExtra);
    auto args = withProtocol(options(kGoodKey, "download"), choice);
    args.insert(args.end(), {"-e", "3", "-w", dest.string(), "hvc://big.bin"});
    const ExitStatus s = runToEnd(args);
    ASSERT_EQ(s.exitCode, 0) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
    EXPECT_EQ(sha256File(dest / "big.bin"), sha256File(bucket_ / "big.bin"));
    const StatsRecord st = statsRecord();
    EXPECT_EQ(st.state, "COMPLETED");
    EXPECT_EQ(st.protocol, protocolName);
    EXPECT_EQ(st.restarts, 1u);
  }

  // Uploads a 20 MB file over `choice` to a peer that paces the data channel (`peerExtra` also
  // goes to the peer) and sends SIGINT once the transfer runs: the run ends CANCELED with exit
  // code 3, having moved less than the file, over `protocolName`.
  void expectSignalCancels(const std::string& choice, const std::string& protocolName,
                           std::vector<std::string> peerExtra = {}) {
    constexpr uint64_t kSize = 20ull * 1000 * 1000;
    writePattern(src_ / "big.bin", kSize, 37);
    startCloud();
    peerExtra.insert(peerExtra.end(), {"--fault", "data:pace=100"});
    startTransferPeer(peerExtra);
    auto args = withProtocol(options(kGoodKey, "upload"), choice);
    args.insert(args.end(), {(src_ / "big.bin").string(), "hvc://store/"});
    FerryboxRun& run = start(args);
    ASSERT_TRUE(
        run.waitUntil([&] { return linesInOrder(outLines(), {"Transfer state: TRANSFERRING"}); },
                      std::chrono::seconds(60)))
        << readText(dir_.path() / "ferrybox.out");
    run.signal(SIGINT);
    const ExitStatus s = run.wait(std::chrono::seconds(120));
    EXPECT_EQ(s.exitCode, 3) << describe(s);
    EXPECT_EQ(s.termSignal, 0);
    const auto lines = outLines();
    EXPECT_TRUE(linesInOrder(lines, {"Transfer cancelled: by signal SIGINT"}));
    EXPECT_EQ(records(lines, "Transfer state").back(), "CANCELED");
    const StatsRecord st = statsRecord();
    EXPECT_EQ(st.protocol, protocolName);
    EXPECT_LT(st.bytesTransferred, kSize);
  }

  // Starts the program with `args` in the test's work folder (which holds no config.cfg).
  FerryboxRun& start(const std::vector<std::string>& args) {
    run_ = std::make_unique<FerryboxRun>(args, work_, dir_.path() / "ferrybox.out",
                                         dir_.path() / "ferrybox.err");
    return *run_;
  }

  // Runs the program to its end under the watchdog.
  ExitStatus runToEnd(const std::vector<std::string>& args,
                      std::chrono::seconds limit = std::chrono::seconds(180)) {
    return start(args).wait(limit);
  }

  std::vector<std::string> outLines() const {
    return splitLines(readText(dir_.path() / "ferrybox.out"));
  }
  std::string errText() const { return readText(dir_.path() / "ferrybox.err"); }

  // The "Transfer stats" record of the run; fails the test when there is not exactly one.
  StatsRecord statsRecord() const {
    StatsRecord r;
    const auto found = records(outLines(), "Transfer stats");
    EXPECT_EQ(found.size(), 1u) << "Transfer stats records";
    if (!found.empty()) {
      EXPECT_TRUE(parseStatsRecord(found.front(), r)) << found.front();
    }
    return r;
  }

  // Events of the transfer server's log with this "event" member.
  std::vector<Json::Value> peerEvents(const std::string& event) const {
    return ferrybox::test::readPeerEvents(dir_.path() / "peer.log", event);
  }

  // The bucket folder an upload's job named as its target directory (from the peer's log of
  // the control lines; a leading "/" and the default-folder reference mean the bucket root).
  fs::path uploadFolder() const {
    const std::string key = "varvalue target_directory \"";
    fs::path folder;
    bool found = false;
    for (const Json::Value& v : peerEvents("control")) {
      const std::string text = v["text"].asString();
      if (text.rfind(key, 0) == 0 && text.size() > key.size()) {
        std::string value = text.substr(key.size(), text.size() - key.size() - 1);
        while (!value.empty() && value.front() == '/')
          value.erase(0, 1);
        // The server's default folder is the bucket root.
        const std::string defaultFolder = "%vuz_default_directory%";
        if (value.rfind(defaultFolder, 0) == 0 &&
            (value.size() == defaultFolder.size() || value[defaultFolder.size()] == '/'))
          value.erase(0, std::min(value.size(), defaultFolder.size() + 1));
        folder = value.empty() ? bucket_ : bucket_ / value;
        found = true;
      }
    }
    EXPECT_TRUE(found) << "no target_directory line in the peer's log";
    return folder;
  }

  // Names of the regular files below `root` (relative, "/" separators), sorted.
  static std::vector<std::string> fileNames(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& [name, digest] : treeDigests(root))
      if (digest != "dir" && digest != "link")
        out.push_back(name);
    return out;
  }

  static uint64_t treeBytes(const fs::path& root) {
    uint64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file())
        n += e.file_size();
    return n;
  }

  static constexpr const char* kGoodKey = "e2e-good-key-0001";
  static constexpr const char* kRefusedKey = "e2e-refused-key-0002";

  TempDir dir_;
  fs::path bucket_ = dir_.path() / "bucket";
  fs::path src_ = dir_.path() / "src";
  fs::path work_ = dir_.path() / "work";
  std::string adminUrl_;
  std::unique_ptr<PeerProcess> cloudPeer_;
  std::unique_ptr<PeerProcess> transferPeer_;
  std::unique_ptr<FerryboxRun> run_;
};

// The test program's main: re-runs the program in a network namespace of its own with loopback
// up, then runs the tests.
inline int runInNamespace(int argc, char** argv) {
  ferrybox::test::netns::enter(argc, argv);
  ferrybox::test::netns::run("ip link set lo up");
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace ferrybox::test::e2e
