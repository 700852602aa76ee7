// The ferrybox program against a server that sends what it should not: download names holding a
// NUL or another control character, a name repeated in one manifest or two names that clean to
// the same local path (each fails its item; nothing already downloaded is overwritten), a raw
// catalogue message without the values its text refers to, a local path whose folder is a file,
// and a connection lost or silent during the secure handshake or the log-on (a connection
// failure naming host and port, not an authentication error; a real refusal stays one).
// Each test runs in a network namespace of its own.

#include "e2e_fixture.hpp"

namespace {

using namespace ferrybox::test::e2e;

constexpr const char* kGoodText = "the served file\n";

class HostileServer : public FerryboxE2e {
 protected:
  // The bucket holds store/names/nld/ok.txt; the download of store/names goes to dest_.
  void makeBucket() {
    writeText(bucket_ / "store" / "names" / "nld" / "ok.txt", kGoodText);
    fs::create_directories(dest_);
  }
  ExitStatus download() {
    auto args = options(kGoodKey, "download");
    args.insert(args.end(), {"-e", "0", "-w", dest_.string(), "hvc://store/names"});
    return runToEnd(args);
  }
  ExitStatus upload(const std::vector<std::string>& extra = {}) {
    writeText(src_ / "f.txt", "hello\n");
    auto args = options(kGoodKey, "upload");
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-e", "0", (src_ / "f.txt").string(), "hvc://store/"});
    return runToEnd(args);
  }
  // Engine messages with this id, as logged (batch mode logs to standard error).
  std::vector<std::string> logged(const std::string& id) const {
    std::vector<std::string> out;
    for (const std::string& l : splitLines(errText())) {
      const auto at = l.find(") " + id + " ");
      if (at != std::string::npos)
        out.push_back(l.substr(at + 2 + id.size() + 1));
    }
    return out;
  }
  std::string allOutput() const { return readText(dir_.path() / "ferrybox.out") + errText(); }

  fs::path dest_ = dir_.path() / "download";
};

// ---- Received names ----------------------------------------------------------------------------

struct NameCase {
  const char* name;       // the test's name suffix
  const char* extraName;  // the extra item the peer describes (percent-encoded)
  const char* reason;     // what the item's 41208 message says, up to the name
  const char* shown;      // the name as the message shows it
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.name;
}

const NameCase kNameCases[] = {
    // The C string stops at the NUL and names the file already downloaded.
    {"nul", "store/names/nld/ok.txt%00/../../../x7", "the name holds a NUL byte (shown up to it)",
     "store/names/nld/ok.txt"},
    {"control_character", "store/names/nld/a%01b.txt", "the name holds a control character",
     "store/names/nld/a\\x01b.txt"},
    {"escape", "store/names/nld/%1B[2Jx.txt", "the name holds a control character",
     "store/names/nld/\\x1b[2Jx.txt"},
    {"delete", "store/names/nld/a%7Fb.txt", "the name holds a control character",
     "store/names/nld/a\\x7fb.txt"},
    {"c1_control", "store/names/nld/a%C2%9Bb.txt", "the name holds a control character",
     "store/names/nld/a\\u009bb.txt"},
    {"repeated", "store/names/nld/ok.txt",
     "an earlier item of this transfer has the same local name", "store/names/nld/ok.txt"},
    {"same_after_cleaning", "store//names/nld/ok.txt",
     "an earlier item of this transfer has the same local name", "store/names/nld/ok.txt"},
};

class HostileNames : public HostileServer, public ::testing::WithParamInterface<NameCase> {};

// The later item fails with 41208 naming why; the file downloaded first keeps the served bytes,
// nothing else is created, and the run fails with one file in error.
TEST_P(HostileNames, FailTheirItemAndOverwriteNothing) {
  const NameCase& c = GetParam();
  makeBucket();
  startCloud();
  startTransferPeer({"--fault", std::string("data:extra-name=") + c.extraName});
  const ExitStatus s = download();
  EXPECT_EQ(s.exitCode, 4) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");

  EXPECT_EQ(fileNames(dest_), std::vector<std::string>{"store/names/nld/ok.txt"});
  EXPECT_EQ(readText(dest_ / "store" / "names" / "nld" / "ok.txt"), kGoodText);
  const std::string expected = std::string("Malformed manifest file descriptor record received: ") +
                               c.reason + ": '" + c.shown + "'.";
  EXPECT_EQ(logged("41208"), std::vector<std::string>{expected}) << errText();
  const StatsRecord st = statsRecord();
  EXPECT_EQ(st.state, "FAILED");
  EXPECT_EQ(st.filesTransferred, 1u);
  EXPECT_EQ(st.filesInError, 1u);
  // The peer served the good file once and the extra one never.
  int sent = 0;
  for (const Json::Value& v : peerEvents("file_bytes"))
    sent += v["direction"].asString() == "sent" ? 1 : 0;
  EXPECT_EQ(sent, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileNames, ::testing::ValuesIn(kNameCases),
                         [](const ::testing::TestParamInfo<NameCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Messages ----------------------------------------------------------------------------------

// A local folder on the way is a regular file: the message names the path and the system's
// reason in their places.
TEST_F(HostileServer, MessageValuesStayInTheirPlaces) {
  makeBucket();
  fs::create_directories(dest_ / "store");
  writeText(dest_ / "store" / "names", "a user file\n");
  startCloud();
  startTransferPeer();
  const ExitStatus s = download();
  EXPECT_EQ(s.exitCode, 4) << describe(s);
  const std::string folder = dest_.string() + "/store/names/nld";
  EXPECT_EQ(
      logged("41118"),
      (std::vector<std::string>{"Unable to determine the existence of file '" + folder +
                                    "' to see if it should be downloaded: Not a directory",
                                "Unable to determine the existence of file '" + folder +
                                    "/ok.txt' to see if it should be downloaded: Not a directory"}))
      << errText();
  EXPECT_EQ(readText(dest_ / "store" / "names"), "a user file\n");
  const std::string all = allOutput();
  EXPECT_EQ(all.find("%err%"), std::string::npos) << all;
  EXPECT_EQ(all.find("err="), std::string::npos) << all;
}

// A raw catalogue message from the server that carries none of its text's values: they are
// filled with the channel and the server it came on, and no placeholder is shown.
TEST_F(HostileServer, RawServerMessageShowsNoPlaceholder) {
  startCloud();
  startTransferPeer({"--fault", "session:raw=41000@after-job"});
  const ExitStatus s = upload();
  EXPECT_EQ(s.exitCode, 0) << describe(s);
  EXPECT_EQ(logged("41000"),
            std::vector<std::string>{"Internal error: Attempt to read from the control chanel to "
                                     "'127.0.0.1' which is not in the logged on state."})
      << errText();
  const std::string all = allOutput();
  EXPECT_EQ(all.find("%type%"), std::string::npos) << all;
  EXPECT_EQ(all.find("%server%"), std::string::npos) << all;
}

// ---- Connections lost while the control channel is set up ---------------------------------------

struct LossCase {
  const char* name;   // the test's name suffix ("silence" ones wait out a real time limit)
  const char* fault;  // the peer's fault
  std::string errorName;
  std::regex errorText;
  bool authentication;  // the run is an authentication failure
};

void PrintTo(const LossCase& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<LossCase>& lossCases() {
  static const std::vector<LossCase> cases = {
      {"handshake_reset", "handshake:rst", "CONNECTION_FAILURE",
       std::regex(R"(The connection to 127\.0\.0\.1:49221 failed during the secure \(TLS\) )"
                  R"(handshake: Connection reset by peer)"),
       false},
      // Closing a socket with the client's hello unread may reset it.
      {"handshake_drop", "handshake:drop", "CONNECTION_FAILURE",
       std::regex(R"(The connection to 127\.0\.0\.1:49221 (was closed by the server during the )"
                  R"(secure \(TLS\) handshake|failed during the secure \(TLS\) handshake: )"
                  R"(Connection reset by peer))"),
       false},
      // The engine's connect limit and the handshake's own run out together.
      {"handshake_silence", "handshake:silence", "CONNECTION_FAILURE",
       std::regex(R"(The secure \(TLS\) handshake with 127\.0\.0\.1:49221 timed out|)"
                  R"(The control channel connection to '127\.0\.0\.1:49221' has timed out\.)"),
       false},
      {"logon_drop", "logon:drop", "CONNECTION_FAILURE",
       std::regex(R"(The connection to 127\.0\.0\.1:49221 was closed by the server during the )"
                  R"(log-on)"),
       false},
      {"logon_reset", "logon:rst", "CONNECTION_FAILURE",
       std::regex(R"(The connection to 127\.0\.0\.1:49221 (failed during the log-on: )"
                  R"(Connection reset by peer|was closed by the server during the log-on))"),
       false},
      {"logon_silence", "logon:silence", "CONNECTION_FAILURE",
       std::regex(R"(The log-on at 127\.0\.0\.1:49221 got no answer in time)"), false},
      // A real refusal of the credentials stays an authentication failure.
      {"credentials_refused", "auth:reject", "INVALID_CREDENTIALS", std::regex(R"(.+)"), true},
  };
  return cases;
}

class LostConnections : public HostileServer, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LostConnections, NameWhatHappenedAndWhere) {
  const LossCase& c = GetParam();
  startCloud();
  startTransferPeer({"--fault", c.fault});
  const ExitStatus s = upload();
  EXPECT_EQ(s.exitCode, 4) << describe(s) << "\n" << readText(dir_.path() / "ferrybox.out");
  const auto errors = records(outLines(), "Transfer error");
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  const std::string head = c.errorName + " - ";
  ASSERT_EQ(errors.front().rfind(head, 0), 0u) << errors.front();
  EXPECT_TRUE(std::regex_match(errors.front().substr(head.size()), c.errorText)) << errors.front();
  const bool authentication = errText().find("AUTHENTICATION ERROR") != std::string::npos;
  EXPECT_EQ(authentication, c.authentication) << errText();
  EXPECT_TRUE(fileNames(bucket_).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, LostConnections, ::testing::ValuesIn(lossCases()),
                         [](const ::testing::TestParamInfo<LossCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

int main(int argc, char** argv) {
  return ferrybox::test::e2e::runInNamespace(argc, argv);
}
