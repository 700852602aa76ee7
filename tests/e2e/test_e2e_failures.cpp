// Runs of the ferrybox program that fail, and what the user is told: every run that ends FAILED
// prints exactly one "Transfer error: <NAME> - <text>" line naming the cause and where it
// happened (host and port, the unknown host, the rejected certificate and why, the probe, or
// the missing object), and exits with 4; a configuration file that cannot be read is a
// configuration error (exit 2) and nothing else.
// Each test runs in a network namespace of its own.
//
// The black-holed server is 10.77.0.2, reached through a veth pair of the test's namespace with
// a permanent neighbour entry for an address nobody holds: the SYN leaves and is never answered,
// so the connect runs into the engine's control-channel connect limit (30 s; the program has no
// setting that shortens it). That case waits out a real time-out and carries the label realtime.

#include "e2e_fixture.hpp"

namespace {

using namespace ferrybox::test::e2e;

constexpr const char* kBlackHole = "10.77.0.2";
constexpr const char* kOpenKey = "e2e-open-key-0003";  // permits any transfer server

struct FailureCase {
  const char* name;  // the test's name suffix
  // Arguments after the shared options: server, protocol, probe and restarts.
  std::vector<std::string> args;
  // The transfer server: none (nothing listens on 49221), or the peer with these options.
  bool peer;
  std::vector<std::string> peerArgs;
  std::string errorName;  // the error type's name
  std::regex errorText;   // the whole text after "<NAME> - "
  uint64_t restarts;      // restarts the statistics record counts
  std::chrono::seconds limit;
};

// The shared options of an upload: the open key, the cloud service, the test CA, the
// credentials and batch mode (server, protocol, probe and restarts come with each case).
std::vector<std::string> baseOptions(const std::string& adminUrl) {
  return {"-d", "upload", "-a", kOpenKey,  "--admin-url", adminUrl, "-c", kCerts + "/ca.pem",
          "-u", kUser,    "-p", kPassword, "-b"};
}

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<FailureCase>& failureCases() {
  static const std::vector<FailureCase> cases = {
      {"refused_port",
       {"-s", "127.0.0.1", "-r", "tcp", "-l", "false", "-e", "0"},
       false,
       {},
       "CONNECTION_FAILURE",
       std::regex(R"(Unable to establish a TCP connection with '127\.0\.0\.1:49221': )"
                  R"(Connection refused)"),
       0,
       std::chrono::seconds(120)},
      {"black_hole",
       {"-s", kBlackHole, "-r", "tcp", "-l", "false", "-e", "0"},
       false,
       {},
       "CONNECTION_FAILURE",
       std::regex(R"(.*'10\.77\.0\.2:49221'.* timed out\.?)"),
       0,
       std::chrono::seconds(240)},
      // Names are looked up in the namespace's own files only (no query leaves the test).
      {"host_not_found",
       {"-s", "nosuch.invalid", "-r", "tcp", "-l", "false", "-e", "0"},
       false,
       {},
       "HOST_NOT_FOUND_ERROR",
       std::regex(R"(Unable to create a TCP socket for communication with 'nosuch\.invalid': .+)"),
       0,
       std::chrono::seconds(120)},
      // The peer presents an expired certificate: refused, with the reason.
      {"certificate_rejected",
       {"-s", "127.0.0.1", "-r", "tcp", "-l", "false", "-e", "0"},
       true,
       {"--cert", kCerts + "/expired.pem", "--key", kCerts + "/expired.key"},
       "CERTIFICATE_REJECTED",
       std::regex(R"(The server '127\.0\.0\.1' certificate +presented during the SSL handshake )"
                  R"(has been rejected: certificate has expired)"),
       0,
       std::chrono::seconds(120)},
      // The peer without a probe answer ends a probe connection unanswered.
      {"probe_unanswered",
       {"-s", "127.0.0.1", "-r", "tcp", "-l", "true", "-e", "0"},
       true,
       {},
       "CONNECTION_FAILURE",
       std::regex(R"(The load-balancer probe of '127\.0\.0\.1:49221' failed: .+)"),
       0,
       std::chrono::seconds(240)},
      // Every data channel is dropped; one restart (the library's real delay), then it gives up.
      {"data_channel_dropped",
       {"-s", "127.0.0.1", "-r", "tcp", "-l", "false", "-e", "1"},
       true,
       {"--fault", "data:drop-after=100000", "--fault-sessions", "5"},
       "READ_CHANNEL_ERROR",
       std::regex(R"(The connection to 127\.0\.0\.1:49221 was dropped during the transfer; )"
                  R"(the transfer gave up after 2 attempts)"),
       1,
       std::chrono::seconds(240)},
  };
  return cases;
}

class FerryboxFailures : public FerryboxE2e {
 protected:
  // The cloud service with one key and no permitted-host list, so that any server may be named.
  void startOpenCloud() {
    const fs::path keysFile = dir_.path() / "open-keys.json";
    writeText(keysFile, R"({"keys":{")" + std::string(kOpenKey) +
                            R"(":{"transferStatsUrl":"${self}/stats"}}})");
    cloudPeer_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"cloud", "--keys", keysFile.string(), "--listen", "127.0.0.1:0",
                                 "--stats-log", (dir_.path() / "stats.log").string()},
        dir_.path() / "cloud.err");
    adminUrl_ = "http://127.0.0.1:" + std::to_string(cloudPeer_->port());
  }

  // A route to kBlackHole inside this namespace that swallows every packet.
  static void makeBlackHole() {
    namespace netns = ferrybox::test::netns;
    if (netns::tryRun("ip link show fbx-hole-a >/dev/null 2>&1"))
      return;  // already made by an earlier test of this process
    netns::run("ip link add fbx-hole-a type veth peer name fbx-hole-b");
    netns::run("ip addr add 10.77.0.1/24 dev fbx-hole-a");
    netns::run("ip link set fbx-hole-a up");
    netns::run("ip link set fbx-hole-b up");
    netns::run(std::string("ip neigh add ") + kBlackHole +
               " lladdr 02:00:00:00:77:02 dev fbx-hole-a nud permanent");
  }

  // The run's "Transfer error" records; fails the test unless there is exactly one.
  std::string theOneError() const {
    const auto errors = records(outLines(), "Transfer error");
    EXPECT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    return errors.empty() ? std::string() : errors.front();
  }
};

class FailedRuns : public FerryboxFailures, public ::testing::WithParamInterface<FailureCase> {};

// Each run ends FAILED with exit 4 and one error line that names the cause and the place.
TEST_P(FailedRuns, EndWithOneErrorNamingTheCause) {
  const FailureCase& c = GetParam();
  writePattern(src_ / "payload.bin", 2ull * 1000 * 1000, 31);
  startOpenCloud();
  if (std::string(c.name) == "black_hole")
    makeBlackHole();
  if (std::string(c.name) == "host_not_found")
    ferrybox::test::netns::bindFile("hosts: files\n", "/etc/nsswitch.conf");
  if (c.peer)
    startTransferPeer(c.peerArgs);
  std::vector<std::string> args = baseOptions(adminUrl_);
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.insert(args.end(), {(src_ / "payload.bin").string(), "hvc://store/"});
  const ExitStatus s = runToEnd(args, c.limit);
  EXPECT_EQ(s.exitCode, 4) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");

  const auto lines = outLines();
  EXPECT_EQ(malformedBatchLines(lines), std::vector<std::string>{});
  const std::string error = theOneError();
  const std::string head = c.errorName + " - ";
  ASSERT_EQ(error.rfind(head, 0), 0u) << error;
  EXPECT_TRUE(std::regex_match(error.substr(head.size()), c.errorText)) << error;
  // The error comes before the final state, which is FAILED.
  EXPECT_TRUE(linesInOrder(lines, {"Transfer error: " + error, "Transfer state: FAILED"}));
  ASSERT_FALSE(records(lines, "Transfer state").empty());
  EXPECT_EQ(records(lines, "Transfer state").back(), "FAILED");
  const StatsRecord st = statsRecord();
  EXPECT_EQ(st.state, "FAILED");
  EXPECT_EQ(st.restarts, c.restarts);
  // Every engine message reaches the console once (batch mode logs to standard error).
  const std::string err = errText();
  for (const char* id : {" 41301 ", " 41135 ", " 41148 "}) {
    const auto first = err.find(id);
    if (first != std::string::npos) {
      EXPECT_EQ(err.find(id, first + 1), std::string::npos) << id << " logged twice\n" << err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedRuns, ::testing::ValuesIn(failureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

// A download of an object the server does not hold: the object is named, once, and the run
// ends FAILED with exit 4.
TEST_F(FerryboxFailures, MissingRemoteObjectIsNamedInTheError) {
  startCloud();
  startTransferPeer();
  const fs::path dest = dir_.path() / "download";
  fs::create_directories(dest);
  auto args = options(kGoodKey, "download");
  args.insert(args.end(), {"-e", "0", "-w", dest.string(), "hvc://store/nosuch.bin"});
  const ExitStatus s = runToEnd(args);
  EXPECT_EQ(s.exitCode, 4) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
  const auto lines = outLines();
  EXPECT_EQ(malformedBatchLines(lines), std::vector<std::string>{});
  EXPECT_EQ(theOneError(),
            "DOWNLOAD_FILES_DO_NOT_EXIST - The remote object 'store/nosuch.bin' was not found on "
            "the transfer server");
  const std::string all = readText(dir_.path() / "ferrybox.out") + errText();
  EXPECT_EQ(all.find("No files property specified"), std::string::npos) << all;
  ASSERT_FALSE(records(lines, "Transfer state").empty());
  EXPECT_EQ(records(lines, "Transfer state").back(), "FAILED");
  EXPECT_TRUE(fileNames(dest).empty());
}

// A configuration file named on the command line that does not exist: exit 2, and the one
// configuration error naming the file and the reason is all the program prints.
TEST_F(FerryboxFailures, MissingConfigFileIsAConfigurationError) {
  startCloud();
  startTransferPeer();
  writeText(src_ / "one.txt", "one\n");
  auto args = options(kGoodKey, "upload");
  args.insert(args.end(), {"--config-file", "nosuch.cfg", (src_ / "one.txt").string()});
  const ExitStatus s = runToEnd(args);
  EXPECT_EQ(s.exitCode, 2) << describe(s);
  EXPECT_EQ(readText(dir_.path() / "ferrybox.out"),
            "Configuration error: cannot read the configuration file nosuch.cfg: No such file or "
            "directory\n");
  EXPECT_EQ(errText(), "");
  EXPECT_TRUE(peerEvents("connect").empty()) << "the transfer server was contacted";
}

}  // namespace

int main(int argc, char** argv) {
  return ferrybox::test::e2e::runInNamespace(argc, argv);
}
