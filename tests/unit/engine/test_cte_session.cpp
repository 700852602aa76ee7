// The engine session shell without a server: creation from the configuration table (what each
// broken setting reports), the settings calls, copy_stats, the completion code rules, a cancel
// before any connection, and the completion check's conditions.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "../transport/miob_capture.hpp"
#include "TempDir.hpp"
#include "engine/cte_session_shell.hpp"
#include "messages/property_keys.hpp"
#include "messages/varsub.hpp"
#include "runtime/common.hpp"
#include "transport/ssl_support.hpp"
#include "transport/transport_bio.hpp"

namespace {

using ferrybox::test::MiobCapture;
using ferrybox::test::TempDir;

// Reads the whole file into a string. It loads the CA certificate and also checks that a file in
// the way kept its content.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The function-local static reads the CA file once per test run and shares it with every Config.
const std::string& caPem() {
  static const std::string pem = readFile(std::string(FERRYBOX_TEST_CERTS_DIR) + "/ca.pem");
  return pem;
}

// A configuration that creates an upload session; each case changes it.
struct Config {
  // The table is owned by VarTablePtr and freed with the Config unless it is moved out, as
  // ControlLines::start does.
  VarTablePtr table{var_init()};
  // Each refused case removes or breaks one of these settings; together they make creation succeed
  // as an upload.
  Config() {
    set(PROP_KEY_USER, "alice");
    set(PROP_KEY_PASSWORD, "secret");
    set(PROP_KEY_CA_CERTIFICATE, caPem());
    set(PROP_KEY_URL_LIST, "mxtcp://localhost:1234");
    set(PROP_KEY_MODE, "SEND");
  }
  void set(const char* key, const std::string& value) { var_set(table.get(), key, value.c_str()); }
  void unset(const char* key) { var_unset(table.get(), key); }
};

class SessionShell : public ::testing::Test {
 protected:
  // Initialised once per suite because session creation builds an SSL context (checked non-null
  // below).
  static void SetUpTestSuite() { initialize_ssl(); }
  // Frees only the session stored by create(). Loops that call cte_session directly terminate
  // their own sessions.
  void TearDown() override { session_terminate(session_); }

  CTE_SESSION create(Config& c) {
    // Passing the capture's miob makes the session's messages and traces land in cap_, where the
    // tests inspect them.
    session_ = cte_session(c.table.get(), "logbase", nullptr, cap_.miob(), nullptr);
    return session_;
  }

  MiobCapture cap_;
  TempDir dir_;
  CTE_SESSION session_ = nullptr;
};

struct RefusedCase {
  const char* name;
  // Receives the fresh Config and the temporary directory, so a case can also place files on disk.
  std::function<void(Config&, const std::filesystem::path&)> change;
  unsigned messageId;
};

TEST_F(SessionShell, RefusedConfigurationsReportWhyAndMakeNoSession) {
  const RefusedCase cases[] = {
      {"no user", [](Config& c, auto&) { c.unset(PROP_KEY_USER); }, 41109},
      {"no password", [](Config& c, auto&) { c.unset(PROP_KEY_PASSWORD); }, 41109},
      {"no CA", [](Config& c, auto&) { c.unset(PROP_KEY_CA_CERTIFICATE); }, 41100},
      {"CA not PEM",
       [](Config& c, auto&) { c.set(PROP_KEY_CA_CERTIFICATE, "-----BEGIN CERTIFICATE-----\nxx"); },
       41102},
      {"no candidates", [](Config& c, auto&) { c.unset(PROP_KEY_URL_LIST); }, 41101},
      {"bad transport",
       [](Config& c, auto&) {
         // Candidates come from the transport and agent list here instead of the URL list, so the
         // unknown transport name is what the case reaches.
         c.unset(PROP_KEY_URL_LIST);
         c.set(PROP_KEY_TRANSPORT, "carrier-pigeon");
         c.set(PROP_KEY_AGENT_LIST, "server");
       },
       9021},
      {"bad URL", [](Config& c, auto&) { c.set(PROP_KEY_URL_LIST, "ftp://host"); }, 9023},
      {"no mode", [](Config& c, auto&) { c.unset(PROP_KEY_MODE); }, 41105},
      {"bad mode", [](Config& c, auto&) { c.set(PROP_KEY_MODE, "sideways"); }, 41105},
      {"bad encryption", [](Config& c, auto&) { c.set(PROP_KEY_ENCRYPT, "stro"); }, 41106},
      {"download without destination", [](Config& c, auto&) { c.set(PROP_KEY_MODE, "RECEIVE"); },
       41132},
      {"destination too long",
       [](Config& c, auto&) { c.set(PROP_KEY_DESTINATION_DIR, "/" + std::string(5000, 'a')); },
       30199},
      {"destination below a file",
       [](Config& c, const std::filesystem::path& d) {
         // A regular file sits where a parent folder of the destination would have to be created.
         std::ofstream(d / "report.pdf") << "keep me";
         c.set(PROP_KEY_MODE, "RECEIVE");
         c.set(PROP_KEY_DESTINATION_DIR, (d / "report.pdf" / "out").string());
       },
       30199},
  };
  // Each case starts from a fresh valid Config and clears the capture first, so only this
  // attempt's messages count for hasMessage.
  for (const RefusedCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    Config c;
    rc.change(c, dir_.path());
    cap_.clear();
    EXPECT_EQ(cte_session(c.table.get(), "logbase", nullptr, cap_.miob(), nullptr), nullptr);
    EXPECT_TRUE(cap_.hasMessage(rc.messageId)) << cap_.allTraces();
  }
  // The file in the way is never removed to make room for the folder.
  EXPECT_EQ(readFile(dir_.path() / "report.pdf"), "keep me");
}

TEST_F(SessionShell, GoodUploadKeepsCandidatesAndSettings) {
  Config c;
  // The list is split on "|" and line feeds, and host and relay names are lowercased. In
  // "beta@Relay:555" the part before "@" is the target and the rest is the relay and port. With
  // UDP disallowed the mxwan entry is purged, leaving one TCP fallback whose server list joins the
  // targets with spaces: "alpha beta".
  c.set(PROP_KEY_URL_LIST, "mxtcp://Alpha:1234|mxtcp://beta@Relay:555\nmxwan://gamma");
  c.set(PROP_KEY_ALLOW_UDP, "no");
  c.set(PROP_KEY_ENCRYPT, "None");
  c.set(PROP_KEY_RETRIES, "7");
  c.set(PROP_KEY_BANDWIDTH_THROTTLE, "1000");
  c.set(PROP_KEY_LOCKTRACE, "ON");
  c.set(PROP_KEY_HEADER_PACKAGEID, "pkg");
  cte_session_blk* s = create(c);
  ASSERT_NE(s, nullptr) << cap_.allTraces();

  ASSERT_EQ(s->cs_fallbackList.size(), 1u);  // the UDP line is purged
  const fallback_entry& fe = s->cs_fallbackList[0];
  EXPECT_EQ(fe.fe_protocol, CHNL_PROTOCOL_TCP);
  EXPECT_EQ(fe.fe_serverList, "alpha beta");
  ASSERT_EQ(fe.fe_relays.size(), 2u);
  EXPECT_STREQ(fe.fe_relays[0].re_relayName, "alpha");
  EXPECT_EQ(fe.fe_relays[0].re_port, 1234);
  EXPECT_STREQ(fe.fe_relays[1].re_target, "beta");
  EXPECT_STREQ(fe.fe_relays[1].re_relayName, "relay");
  EXPECT_EQ(fe.fe_relays[1].re_port, 555);
  // Each relay entry points back to its session and to its element of cs_fallbackList, so the
  // address comparison uses the vector element itself. No connector thread is running yet.
  for (const relay_entry& re : fe.fe_relays) {
    EXPECT_EQ(re.re_session, s);
    EXPECT_EQ(re.re_fallback, &fe);
    EXPECT_EQ(re.re_connectorThread, THREADS_NONE);
  }
  EXPECT_EQ(s->cs_fallbackCount, 1);
  EXPECT_EQ(s->cs_fallbackIndex, 0);

  EXPECT_EQ(s->cs_config.cs_transferDirection, TRANSFER_SEND);
  EXPECT_EQ(s->cs_config.cs_encryptionMode, CHNL_ENCRYPTION_NONE);
  EXPECT_EQ(s->cs_config.cs_fileRetryCount, 7);
  EXPECT_EQ(s->cs_control.cs_bandwidthThrottle, 1000);
  EXPECT_EQ(s->cs_lockTrace, 1);
  EXPECT_STREQ(s->cs_config.cs_packageId, "pkg");
  EXPECT_STREQ(s->cs_config.cs_sessionId, "");
  // Values not given in the table fall back to defaults: a connect timeout of 15, a statistics
  // period of 1, a "unix" local system type and an empty session id.
  EXPECT_EQ(s->cs_config.cs_controlChannelConnectTimeout, 15);
  EXPECT_EQ(s->cs_config.cs_statisticsPeriod, 1);
  EXPECT_STREQ(s->cs_config.cs_localSystemType, "unix");
  EXPECT_NE(s->cs_config.cs_sslContext, nullptr);
  EXPECT_NE(s->cs_config.cs_caCertificate, nullptr);
  // An upload without a destination stores "/" in the table and uses it.
  EXPECT_STREQ(var_get(c.table.get(), PROP_KEY_DESTINATION_DIR), "/");
  EXPECT_STREQ(s->cs_config.cs_destinationDir, "/");
  EXPECT_EQ(is_transfer_complete(s), 0);
  EXPECT_EQ(get_config_table(s), c.table.get());
  // The password is traced masked, never in clear.
  EXPECT_TRUE(cap_.traced("Property: " + std::string(PROP_KEY_PASSWORD) + "=********"));
  // No trace anywhere carries the clear-text password.
  EXPECT_EQ(cap_.allTraces().find("secret"), std::string::npos);
}

TEST_F(SessionShell, UnreadableNumbersWarnAndFallBack) {
  Config c;
  c.set(PROP_KEY_RETRIES, "-2");
  c.set(PROP_KEY_BANDWIDTH_THROTTLE, "12abc");
  cte_session_blk* s = create(c);
  ASSERT_NE(s, nullptr);
  // A negative retry count and a number with trailing letters are both rejected; the defaults 4
  // and 0 are used instead.
  EXPECT_EQ(s->cs_config.cs_fileRetryCount, 4);
  EXPECT_EQ(s->cs_control.cs_bandwidthThrottle, 0);
  for (unsigned id : {41125u, 60102u}) {
    bool warned = false;
    for (const auto& msg : cap_.messages()) {
      // Only the last message with each id decides, so a later message with the same id and
      // another severity fails the check.
      if (msg.id == id)
        warned = msg.severity == SEV_WARN;
    }
    EXPECT_TRUE(warned) << id;
  }
}

TEST_F(SessionShell, DownloadCreatesItsDestinationPrivately) {
  Config c;
  c.set(PROP_KEY_MODE, "receive");
  const auto dest = dir_.path() / "a" / "b" / "c";
  // The trailing "//" is trimmed; 460 compares against the path without it.
  c.set(PROP_KEY_DESTINATION_DIR, dest.string() + "//");
  // In the source this is two backslashes. The cleaned value at 465 shows they become a single "/"
  // and the trailing "/" is dropped.
  c.set(PROP_KEY_SANDBOX, "src\\\\dir/");
  cte_session_blk* s = create(c);
  ASSERT_NE(s, nullptr) << cap_.allTraces();
  EXPECT_EQ(s->cs_config.cs_transferDirection, TRANSFER_RECEIVE);
  EXPECT_EQ(std::string(s->cs_config.cs_destinationDir), dest.string());
  struct stat st {};
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // All three missing levels are created; the last is checked for owner-only permissions after
  // masking the type bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_STREQ(s->cs_config.cs_sourceDir, "src/dir");
  EXPECT_EQ(s->cs_config.cs_nullTransfer, 0);
}

TEST_F(SessionShell, NullDestinationIsANullTransfer) {
  Config c;
  c.set(PROP_KEY_MODE, "RECEIVE");
  c.set(PROP_KEY_DESTINATION_DIR, "/dev/null");
  cte_session_blk* s = create(c);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->cs_config.cs_nullTransfer, 1);
  EXPECT_TRUE(cap_.traced("The null destination directory was specified"));
}

TEST_F(SessionShell, ConnectTimeoutSetting) {
  Config c;
  cte_session_blk* s = create(c);
  ASSERT_NE(s, nullptr);
  const struct {
    int given;
    int stored;
  } cases[] = {{-5, -1}, {-1, -1}, {0, 15}, {14, 15}, {15, 15}, {30, 30}, {3600, 3600}};
  for (const auto& tc : cases) {
    set_control_channel_connect_timeout(s, tc.given);
    EXPECT_EQ(s->cs_config.cs_controlChannelConnectTimeout, tc.stored) << tc.given;
  }
}

TEST_F(SessionShell, CopyStatsStampsEveryCopy) {
  Config c;
  cte_session_blk* s = create(c);
  ASSERT_NE(s, nullptr);
  // The per-file counters are written under the stats lock. The data-channel byte count at 500 is
  // a separate field that copy_stats copies into csr_nwsent.
  session_lock_stats(s);
  s->cs_statsData.cs_stats.csr_filesToTransfer = 3;
  session_unlock_stats(s);
  s->cs_statsData.cs_dataBytesSent = 12345;  // what the data channel has written
  int64_t before = 0;
  getustod(&before);
  cte_stats_record out{};
  copy_stats(s, &out);
  int64_t after = 0;
  getustod(&after);
  EXPECT_EQ(out.csr_filesToTransfer, 3);
  EXPECT_EQ(out.csr_nwsent, 12345u);
  // The copy is stamped during the call, between the two clock readings taken around it.
  EXPECT_GE(out.csr_timestamp, before);
  EXPECT_LE(out.csr_timestamp, after);
  // A null session or a null output is accepted without crashing.
  copy_stats(nullptr, &out);  // harmless
  copy_stats(s, nullptr);
}

TEST_F(SessionShell, FileIoTableIsTakenOnlyWhileIdleAndComplete) {
  Config c;
  cte_session_blk* s = create(c);
  ASSERT_NE(s, nullptr);
  cte_file_io_interface table{};
  populate_default_io_interface(&table, nullptr);
  int marker = 0;
  table.client_context = &marker;
  cte_file_io_interface partial = table;
  partial.file_io_stat = nullptr;
  // A table missing one function is refused with 0, and nothing is stored.
  EXPECT_EQ(set_file_io_interface(s, &partial), 0);
  EXPECT_EQ(set_file_io_interface(s, &table), 1);
  EXPECT_EQ(s->cs_config.cs_file_io_interface.client_context, &marker);
  set_session_state(s, SES_ACTIVE);
  table.client_context = nullptr;
  // Once the session is active the table is refused. The stored copy keeps the earlier context
  // even though the caller's table changed, which shows the table was copied.
  EXPECT_EQ(set_file_io_interface(s, &table), 0);
  EXPECT_EQ(s->cs_config.cs_file_io_interface.client_context, &marker);
}

// terminate_transfer: the first code other than -1 stays; perform_transfer returns it without
// starting anything once the attempt is over.
TEST_F(SessionShell, FirstCompletionCodeStays) {
  // The first code other than -1 sticks; later codes are ignored. -1 alone ends as
  // CTE_CC_CONTROL_CHANNEL. With no connection made, the name buffer reports "Unknown host name".
  const struct {
    std::vector<int> codes;
    int result;
  } cases[] = {
      {{45, 41}, 45},
      {{-1, 45, 33}, 45},
      {{0, 41}, 0},  // a success the server reported is not undone by a later channel error
      {{-1}, CTE_CC_CONTROL_CHANNEL},
  };
  for (const auto& tc : cases) {
    Config c;
    // A fresh session per case is needed because a completion code, once set, cannot be replaced.
    cte_session_blk* s = cte_session(c.table.get(), "logbase", nullptr, cap_.miob(), nullptr);
    ASSERT_NE(s, nullptr);
    for (int code : tc.codes)
      terminate_transfer(s, code);
    EXPECT_EQ(is_transfer_complete(s), 1);
    char name[2048];
    EXPECT_EQ(perform_transfer(s, name, sizeof name), tc.result);
    EXPECT_STREQ(name, "Unknown host name");
    session_terminate(s);
  }
}

TEST_F(SessionShell, CancelBeforeConnectingEndsWith59) {
  Config c;
  cte_session_blk* s = create(c);
  ASSERT_NE(s, nullptr);
  session_cancel(s);
  session_cancel(s);  // a second cancel is harmless
  // After a cancel, connecting fails at once. perform_transfer then returns CTE_CC_CANCELLED and
  // message 41140 is reported.
  EXPECT_EQ(connect_control_channel(s, nullptr), CTL_CHNL_CCONNECT_FAILED);
  char name[64];
  EXPECT_EQ(perform_transfer(s, name, sizeof name), CTE_CC_CANCELLED);
  EXPECT_EQ(is_transfer_complete(s), 1);
  EXPECT_TRUE(cap_.hasMessage(41140));
}

// The completion check finishes an upload only with a complete manifest, a download only after
// the server's "slave_done: ".
TEST_F(SessionShell, CompletionCheckConditions) {
  const struct {
    const char* name;
    const char* mode;
    int state;
    bool manifestComplete;
    int toTransfer, transferred, skipped, failed;
    bool finishes;
  } cases[] = {
      {"upload, manifest incomplete", "SEND", SES_ACTIVE, false, 2, 2, 0, 0, false},
      {"upload, all done", "SEND", SES_ACTIVE, true, 2, 1, 1, 0, true},
      {"upload, one missing", "SEND", SES_ACTIVE, true, 3, 1, 1, 0, false},
      {"upload after an early slave_done", "SEND", SES_WAITING_ACTIVE_STATE_COMPLETION, true, 1, 0,
       0, 1, true},
      {"upload, empty and complete", "SEND", SES_ACTIVE, true, 0, 0, 0, 0, true},
      {"download before slave_done", "RECEIVE", SES_ACTIVE, true, 1, 1, 0, 0, false},
      {"download after slave_done", "RECEIVE", SES_WAITING_ACTIVE_STATE_COMPLETION, false, 2, 1, 0,
       1, true},
      {"download, file outstanding", "RECEIVE", SES_WAITING_ACTIVE_STATE_COMPLETION, true, 2, 1, 0,
       0, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c;
    c.set(PROP_KEY_MODE, tc.mode);
    c.set(PROP_KEY_DESTINATION_DIR, dir_.path().string());
    cte_session_blk* s = cte_session(c.table.get(), "logbase", nullptr, cap_.miob(), nullptr);
    ASSERT_NE(s, nullptr) << cap_.allTraces();
    set_session_state(s, tc.state);
    session_lock_stats(s);
    s->cs_statsData.cs_stats.csr_filesToTransfer = tc.toTransfer;
    s->cs_statsData.cs_stats.csr_filesTransferred = tc.transferred;
    s->cs_statsData.cs_stats.csr_filesSkipped = tc.skipped;
    s->cs_statsData.cs_stats.csr_failedFiles = tc.failed;
    session_unlock_stats(s);
    // Marking the manifest complete runs the check by itself; the complete cases finish without
    // any explicit call to it.
    if (tc.manifestComplete) {
      session_mark_manifest_complete(s);
    } else {
      active_completion_check(s);
    }
    EXPECT_EQ(s->cs_shellPrivate->finishPosted.load(), tc.finishes);
    cte_stats_record st{};
    copy_stats(s, &st);
    // A finish also sets the transfer end time, so both signals must agree.
    EXPECT_EQ(st.csr_transferEndTime != 0, tc.finishes);
    EXPECT_TRUE(cap_.traced("Active state completion check: session state="));
    session_terminate(s);
  }
}

// The control channel's line handling, driven directly: the session's control channel is a
// channel over a socket pair, the test writes the server's lines and runs the incoming routine.
class ControlLines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initialize_ssl(); }
  // Builds a real session, then swaps in a control channel over one end of a socket pair. The test
  // keeps the other end as the server. Both states are set directly to place the session at the
  // protocol step under test.
  void start(const char* mode, int ccState, int sesState) {
    Config c;
    c.set(PROP_KEY_MODE, mode);
    c.set(PROP_KEY_DESTINATION_DIR, dir_.path().string());
    // The table is moved into the fixture so it outlives the local Config while the session still
    // uses it.
    config_ = std::move(c.table);
    s_ = cte_session(config_.get(), "logbase", nullptr, cap_.miob(), nullptr);
    ASSERT_NE(s_, nullptr) << cap_.allTraces();
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    server_ = sv[1];
    CHANNEL ch = channel_create("control", "server.test", CHNL_AUTHENTICATION_NONE,
                                CHNL_ENCRYPTION_STRONG, nullptr, nullptr, nullptr, s_->cs_miobp);
    ASSERT_NE(ch, nullptr);
    BIO* bio = BIO_new_tcptrans(sv[0], 1);
    BIO_set_flags(bio, BIO_FLAGS_TRANSPORT_NO_DRAIN);
    ASSERT_EQ(channel_adopt_bio_for_testing(ch, bio), 1);
    s_->cs_control.cs_controlChannel = ch;
    s_->cs_control.cs_controlChannelActiveMsg = channel_allocate_agent_msg_buffer(ch);
    s_->cs_control.cs_controlChannelState = ccState;
    s_->cs_control.cs_sessionState = sesState;
  }
  void TearDown() override {
    session_terminate(s_);
    if (server_ >= 0)
      ::close(server_);
  }
  // Writes `bytes` as the server and runs the incoming routine once.
  void feed(const std::string& bytes) {
    // An empty string writes nothing. After a shutdown this lets the routine see only the end of
    // file.
    if (!bytes.empty()) {
      ASSERT_EQ(::write(server_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    shell_control_channel_incoming(s_);
  }
  bool terminated() const { return s_->cs_shellPrivate->terminatePosted.load(); }

  MiobCapture cap_;
  TempDir dir_;
  VarTablePtr config_;
  cte_session_blk* s_ = nullptr;
  int server_ = -1;
};

// A raw message line whose fields are separated by the byte 0xFE. raw() puts the message id where
// %d stands.
const std::string kRaw = std::string("_ms=srv\xFE_si=x\xFE_mid=") + "%d" +
                         "\xFE_sev=0\xFE_dt=2024/01/01\xFE_tm=00:00:00\xFE_pkg=\xFE\n";
std::string raw(int id) {
  std::string r = kRaw;
  r.replace(r.find("%d"), 2, std::to_string(id));
  return r;
}

TEST_F(ControlLines, LinesEndTheAttemptWithTheirCodes) {
  struct Case {
    const char* name;
    const char* mode;
    int ccState;
    int sesState;
    std::function<void(cte_stats_record&)> stats;
    std::string line;
    int code;  // -1: the attempt goes on
    unsigned messageId;
  };
  const auto none = [](cte_stats_record&) {};
  // Code -1 means the attempt goes on; any other code must be posted as the completion code. For
  // "complete 5", the code depends on the stats: 64 when every failure is a permission error, 17
  // when items were missing, 5 otherwise. A data host name of 129 characters ends the attempt, but
  // one of 128 does not.
  const Case cases[] = {
      {"raw 30011", "SEND", CCH_ACTIVE, SES_ACTIVE, none, raw(30011), 60, 0},
      {"raw 41027", "SEND", CCH_ACTIVE, SES_ACTIVE, none, raw(41027), 33, 0},
      {"raw 41128", "SEND", CCH_INIT, SES_INITIALIZING, none, raw(41128), 32, 0},
      {"remote process error", "SEND", CCH_ACTIVE, SES_ACTIVE, none, "vuz_pc: disk full\n", 33,
       60016},
      {"prepackage fails", "SEND", CCH_INIT_2, SES_INITIALIZING, none, "#agent_prepackage_fails\n",
       24, 41139},
      {"data host of 129", "SEND", CCH_INIT_2, SES_INITIALIZING, none,
       "hostname: " + std::string(129, 'h') + "\n", 26, 60148},
      {"data host of 128", "SEND", CCH_INIT_2, SES_INITIALIZING, none,
       "hostname: " + std::string(128, 'h') + "\n", -1, 0},
      {"unreadable port", "SEND", CCH_INIT_2, SES_INITIALIZING, none, "data_channel_port: 12x\n",
       38, 41133},
      {"complete 0", "RECEIVE", CCH_ACTIVE, SES_WAITING_SLAVE_AGENT_COMPLETION, none,
       "command: complete 0\n", 0, 0},
      {"complete 5, all failures for permissions", "RECEIVE", CCH_ACTIVE,
       SES_WAITING_SLAVE_AGENT_COMPLETION,
       [](cte_stats_record& st) {
         st.csr_failedFiles = 3;
         st.csr_permsErrorCount = 3;
       },
       "command: complete 5\r\n", 64, 0},
      {"complete 5, items missing", "SEND", CCH_ACTIVE, SES_WAITING_ACTIVE_STATE_COMPLETION,
       [](cte_stats_record& st) { st.csr_missingFilesOrDirs = 2; }, "command: complete 5\n", 17, 0},
      {"complete 5, other failures", "SEND", CCH_ACTIVE, SES_WAITING_SLAVE_AGENT_COMPLETION,
       [](cte_stats_record& st) {
         st.csr_failedFiles = 2;
         st.csr_permsErrorCount = 1;
       },
       "command: complete 5\n", 5, 0},
      {"complete unreadable", "SEND", CCH_ACTIVE, SES_WAITING_SLAVE_AGENT_COMPLETION, none,
       "command: complete x\n", 38, 41133},
      {"complete while still active", "SEND", CCH_ACTIVE, SES_ACTIVE, none, "command: complete 0\n",
       -1, 0},
      {"nothing found", "RECEIVE", CCH_ACTIVE, SES_ACTIVE, none, "slave_done: 0\n", 58, 41029},
      {"banner while starting", "SEND", CCH_INIT, SES_INITIALIZING, none, "Welcome aboard\n", -1,
       0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    cap_.clear();
    start(tc.mode, tc.ccState, tc.sesState);
    session_lock_stats(s_);
    // The stats are set under the lock before the line is fed, because a "complete" line derives
    // its code from them.
    tc.stats(s_->cs_statsData.cs_stats);
    session_unlock_stats(s_);
    feed(tc.line);
    EXPECT_EQ(terminated(), tc.code >= 0) << cap_.allTraces();
    if (tc.code >= 0) {
      EXPECT_EQ(s_->cs_completionCode, tc.code);
      EXPECT_EQ(is_transfer_complete(s_), 1);
    }
    if (tc.messageId != 0) {
      EXPECT_TRUE(cap_.hasMessage(tc.messageId));
    }
    // None of these lines may report message 41108.
    EXPECT_FALSE(cap_.hasMessage(41108));
    session_terminate(s_);
    // Resetting both handles keeps TearDown from terminating the session or closing the socket a
    // second time.
    s_ = nullptr;
    ::close(server_);
    server_ = -1;
  }
}

TEST_F(ControlLines, StatesMoveForwardOnly) {
  // "slave_done: " after the client finished must not move the session back.
  start("SEND", CCH_ACTIVE, SES_WAITING_SLAVE_AGENT_COMPLETION);
  session_lock_stats(s_);
  s_->cs_statsData.cs_stats.csr_filesToTransfer = 3;
  session_unlock_stats(s_);
  // In this later state, "slave_done: " changes neither the state nor the outcome.
  feed("slave_done: 3\n");
  EXPECT_EQ(s_->cs_control.cs_sessionState, SES_WAITING_SLAVE_AGENT_COMPLETION);
  EXPECT_FALSE(terminated());
  // ... and "complete" is still honoured afterwards.
  feed("command: complete 0\n");
  EXPECT_TRUE(terminated());
  EXPECT_EQ(s_->cs_completionCode, 0);
}

TEST_F(ControlLines, NothingFoundIsReportedOnce) {
  // The manifest's end and the server's "done" both find that nothing was found; the user is
  // told once.
  start("RECEIVE", CCH_ACTIVE, SES_ACTIVE);
  // This call and the "slave_done: 0" line each reach the nothing-found result, but 41029 is
  // counted exactly once.
  report_nothing_found(s_);
  feed("slave_done: 0\n");
  EXPECT_TRUE(terminated());
  EXPECT_EQ(s_->cs_completionCode, CTE_CC_NOTHING_FOUND);
  const auto messages = cap_.messages();
  EXPECT_EQ(
      std::count_if(messages.begin(), messages.end(), [](const auto& m) { return m.id == 41029; }),
      1);
}

TEST_F(ControlLines, LaunchAndStartLinesMoveTheControlChannel) {
  start("SEND", CCH_DISCONNECT_LAUNCH, SES_INITIALIZING);
  // The launch line moves CCH_DISCONNECT_LAUNCH to CCH_WAITING_SSL_DISCONNECT. Only in that state
  // is the end of file accepted, as the restart.
  feed("launching execution interface\n");
  EXPECT_EQ(s_->cs_control.cs_controlChannelState, CCH_WAITING_SSL_DISCONNECT);
  ::shutdown(server_, SHUT_WR);  // the expected end of file of the TLS restart
  feed("");
  EXPECT_EQ(s_->cs_control.cs_controlChannelState, CCH_WAITING_SSL_RECONNECT);
  EXPECT_FALSE(terminated());
  EXPECT_TRUE(cap_.traced("Expected control channel SSL renegotiation disconnect"));
}

TEST_F(ControlLines, EndOfFileElsewhereIs41) {
  start("SEND", CCH_ACTIVE, SES_ACTIVE);
  ::shutdown(server_, SHUT_WR);
  feed("");
  EXPECT_TRUE(terminated());
  // The same end of file in the active state ends the attempt with CTE_CC_CHANNEL_READ.
  EXPECT_EQ(s_->cs_completionCode, CTE_CC_CHANNEL_READ);
}

TEST_F(ControlLines, ActiveLinesUpdateTheSession) {
  start("SEND", CCH_INIT_2, SES_INITIALIZING);
  // The order matters: hostname and port lines are read in CCH_INIT_2, and "#agent_started" then
  // moves the channel to CCH_ACTIVE for the lines that follow.
  feed("hostname: data.example\n");
  ASSERT_NE(s_->cs_control.cs_dataTargetHost, nullptr);
  EXPECT_STREQ(s_->cs_control.cs_dataTargetHost, "data.example");
  feed("udp_session_port: 4444\n");
  EXPECT_EQ(s_->cs_shellPrivate->udpSessionPort, 4444);
  feed("#agent_started\n");
  EXPECT_EQ(s_->cs_control.cs_controlChannelState, CCH_ACTIVE);
  // A line that arrives in pieces is assembled first.
  feed("#agent_heart");
  EXPECT_EQ(s_->cs_control.cs_HeartbeatReceivedCount, 0);
  feed("beat\n");
  EXPECT_EQ(s_->cs_control.cs_HeartbeatReceivedCount, 1);
  feed("stats_update: tgtflbytes=77 tgtrecvflbytes=88\n");
  cte_stats_record st{};
  copy_stats(s_, &st);
  EXPECT_EQ(st.csr_nwacked, 77u);
  EXPECT_EQ(st.csr_nwacked_recv, 88u);
  feed("\x1bNFILE_RENAMED_AT_TGT:new/name\n");
  EXPECT_TRUE(cap_.traced("File name collision message received"));
  // An unreadable count adds one unrecovered error, yet the session still moves to
  // SES_WAITING_ACTIVE_STATE_COMPLETION.
  feed("slave_done: x\n");  // unreadable: one unrecovered error
  copy_stats(s_, &st);
  EXPECT_EQ(st.csr_unrecoveredErrorCount, 1);
  EXPECT_EQ(s_->cs_control.cs_sessionState, SES_WAITING_ACTIVE_STATE_COMPLETION);
  EXPECT_FALSE(cap_.hasMessage(41108));
}

}  // namespace
