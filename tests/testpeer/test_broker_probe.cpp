// The test peer's scripted broker commands and its load-balancer probe endpoint: the pure
// pieces in process (step and fault parsing, due steps, reading client broker lines, the probe
// answer), then the peer process on loopback driven by a scripted client of the test's own
// (plain OpenSSL; client broker replies and the probe answer are cross-checked with the
// engine's peer-neutral codecs).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "broker_script.hpp"
#include "data_elements.hpp"
#include "engine/brkr_xmltree.hpp"
#include "engine/manifest_rtns.hpp"
#include "engine/msgbrkr_cmds.hpp"
#include "engine/probe_answer.hpp"
#include "peer_process.hpp"
#include "probe_endpoint.hpp"
#include "tls_server.hpp"
#include "transfer_server.hpp"
#include "util/base64.hpp"

namespace ferrybox::test {
namespace {

using namespace ferrybox::testpeer;
namespace fs = std::filesystem;

// These must match the peer's --user and --password arguments for any log-on in the process tests
// to pass.
const std::string kCerts = FERRYBOX_TEST_CERTS_DIR;
const std::string kUser = "alice";
const std::string kPassword = "s3cret-Pa55";
// The exact host-information request the probe answers; a test below shows that the same request
// without spaces goes unanswered.
const std::string kProbeRequest = "{ \"command\" : \"hostinfo\" }\n";

// ---------------------------------------------------------------------------------------------
// Broker script: pure pieces

TEST(BrokerScript, StepsAndCommandTextAreCheckedWhole) {
  // Each case holds the step text and the point text the parsed step reports, or nullopt when
  // parseBrokerStep must return an error. The count after after-files must be a positive integer
  // with nothing after it, the point must be a known word, and the file part must not be empty.
  struct StepCase {
    const char* text;
    std::optional<std::string> point;  // brokerPointText when accepted
  };
  const StepCase steps[] = {
      {"after-job:cmd.xml", "after-job"},
      {"after-stats:/tmp/a:b.xml", "after-stats"},  // the file is everything after the first ':'
      {"after-manifest:x", "after-manifest"},
      {"after-files=3:x", "after-files=3"},
      {"after-files=0:x", std::nullopt},
      {"after-files=-1:x", std::nullopt},
      {"after-files=2x:x", std::nullopt},
      {"after-files=:x", std::nullopt},
      {"before-job:x", std::nullopt},
      {"after-job:", std::nullopt},
      {"after-job", std::nullopt},
  };
  for (const StepCase& c : steps) {
    BrokerStep step;
    const std::string error = parseBrokerStep(c.text, step);
    EXPECT_EQ(error.empty(), c.point.has_value()) << c.text << ": " << error;
    if (c.point) {
      EXPECT_EQ(brokerPointText(step), *c.point) << c.text;
    }
  }
  BrokerStep colon;
  // Only the first colon separates the point from the file, so a path that contains a colon keeps
  // it.
  ASSERT_EQ(parseBrokerStep("after-stats:/tmp/a:b.xml", colon), "");
  EXPECT_EQ(colon.file, "/tmp/a:b.xml");

  // brokerLineText turns file content into the one line that is sent. LF and CRLF breaks become
  // 0xFF and trailing breaks are dropped. Blank or empty content, a NUL, a lone CR, or more than
  // kMaxBrokerCommand bytes gives nullopt; exactly kMaxBrokerCommand bytes still passes.
  struct TextCase {
    std::string content;
    std::optional<std::string> sent;
  };
  const TextCase texts[] = {
      {"<a>\n<b/>\n</a>\n", std::string("<a>\xff<b/>\xff</a>")},
      {"<a>\r\n<b/>\r\n\r\n", std::string("<a>\xff<b/>")},
      {"<a/>", std::string("<a/>")},
      {"\n\n", std::nullopt},
      {"", std::nullopt},
      {std::string("<a>\0</a>", 8), std::nullopt},
      {"<a>\r</a>", std::nullopt},
      {std::string(kMaxBrokerCommand, 'x'), std::string(kMaxBrokerCommand, 'x')},
      {std::string(kMaxBrokerCommand + 1, 'x'), std::nullopt},
  };
  for (const TextCase& c : texts)
    EXPECT_EQ(brokerLineText(c.content), c.sent) << c.content.substr(0, 40);
}

TEST(BrokerScript, EachStepIsSentOnceWhenItsPointIsReachedInScriptOrder) {
  // The list is not in point order: the two file-count steps come first, so the check of script
  // order for steps due together means something.
  std::vector<BrokerStep> steps;
  for (const char* s : {"after-files=2:f2", "after-job:job", "after-manifest:man",
                        "after-files=1:f1", "after-stats:stats"}) {
    BrokerStep step;
    ASSERT_EQ(parseBrokerStep(s, step), "");
    // The sent text is set to the file name, so the expected lines can be built without reading
    // any files.
    step.text = step.file;
    steps.push_back(step);
  }
  BrokerScript script(steps);
  // Collects the texts of the steps due at progress p, checking that each line is "command:
  // BROKERCMD " followed by that step's text.
  auto due = [&](BrokerProgress p) {
    std::vector<std::string> out;
    for (const auto& [step, line] : script.due(p)) {
      EXPECT_EQ(line, "command: BROKERCMD " + step->text);
      out.push_back(step->text);
    }
    return out;
  };
  struct Tick {
    BrokerProgress progress;
    std::vector<std::string> sent;
  };
  // A step goes out the first time its point is reached and never again. Steps due in the same
  // call come in script order, so with 3 files done f2 comes before f1. A file count beyond a
  // step's number, such as 9 for after-files=1, still counts as reached.
  const Tick ticks[] = {
      {{false, false, false, 0}, {}},
      {{true, false, false, 0}, {"job"}},
      {{true, false, false, 0}, {}},            // never twice
      {{true, false, false, 3}, {"f2", "f1"}},  // both due: script order
      {{true, true, true, 3}, {"man", "stats"}},
      {{true, true, true, 9}, {}},
  };
  for (const Tick& t : ticks)
    EXPECT_EQ(due(t.progress), t.sent);
}

// A command as a broker would send it, decoded by the engine's codec, answered by the engine's
// response builder, and that answer read back by the peer.
TEST(BrokerScript, BuiltCommandsDecodeAndClientRepliesAreRead) {
  BrokerCommandSpec spec;
  spec.method = "setbandwidth";
  spec.manager = "M&1 <x>";
  // Values with & and < check that the builder escapes them and the engine's parser restores them.
  spec.params = {{"throttle", "int", "125000"}, {"issuername", "", "ops & co"}};
  const std::string text = buildBrokerCommand(spec);
  // The built command must be a single line, because it travels as one control-channel line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  char error[256] = "";
  xml_tree_node* root = xml_tree_parse(text.c_str(), error, sizeof error, 1);
  ASSERT_NE(root, nullptr) << error;
  brkrcmd_envelope env{};
  // The envelope reports a supervisor method call from originator mgr1, which the builder supplies
  // although the spec names no originator.
  brkrcmd_read_envelope(root, &env);
  ASSERT_EQ(env.kind, BRKRCMD_DOC_METHODCALL);
  EXPECT_EQ(env.origin, BRKRCMD_ORIGIN_SUPERVISOR);
  ASSERT_NE(env.originator_jid, nullptr);
  EXPECT_STREQ(env.originator_jid, "mgr1");
  msgbrkr_ddscmd* cmd = nullptr;
  // The inner document decodes into a command whose cmd_source, GUI, also comes from the builder.
  ASSERT_EQ(brkrcmd_xmltree_2_ddscmd(env.document, &cmd, nullptr), BRKRCMD_OK);
  EXPECT_STREQ(cmd->name, "setbandwidth");
  EXPECT_STREQ(cmd->manager_name, "M&1 <x>");
  EXPECT_STREQ(cmd->cmd_source, "GUI");
  ASSERT_NE(brkrcmd_get_param_value(cmd, "throttle"), nullptr);
  EXPECT_STREQ(brkrcmd_get_param_value(cmd, "throttle"), "125000");
  EXPECT_STREQ(brkrcmd_get_param_value(cmd, "issuername"), "ops & co");

  // The client's answers, as its codec writes them.
  std::string success(BRKRCMD_BUFFER_SIZE, '\0');
  std::snprintf(cmd->originator_address, sizeof cmd->originator_address, "%s", "mgr1");
  cmd->cmdresultcode = 0;
  std::snprintf(cmd->cmdresulttext, sizeof cmd->cmdresulttext, "%s", "Success");
  cmd->cmdcomplete = 0;
  ASSERT_EQ(brkrcmd_build_response_line(cmd, success.data(), success.size()), 1);
  success.resize(std::strlen(success.c_str()));
  success.pop_back();  // the line feed
  std::string fault(BRKRCMD_BUFFER_SIZE, '\0');
  // The fault answer reuses the same command with the invalid-fault code and text and the complete
  // flag 1.
  cmd->cmdresultcode = BRKRCMD_FAULT_INVALID;
  std::snprintf(cmd->cmdresulttext, sizeof cmd->cmdresulttext, "%s", BRKRCMD_FAULT_INVALID_TEXT);
  cmd->cmdcomplete = 1;
  ASSERT_EQ(brkrcmd_build_response_line(cmd, fault.data(), fault.size()), 1);
  fault.resize(std::strlen(fault.c_str()));
  fault.pop_back();
  std::string cancel(BRKRCMD_BUFFER_SIZE, '\0');
  ASSERT_EQ(brkrcmd_build_cancel_line(cmd, "mgr1", cancel.data(), cancel.size()), 1);
  cancel.resize(std::strlen(cancel.c_str()));
  // The command and the tree are freed before the cases, which use only the copied strings.
  brkrcmd_free_ddscmd(cmd);
  xml_tree_release(root, 1);

  // The expected reading of one client line: the kind (nullopt when it is not a broker line), the
  // counter after "command: " (-1 when absent), the name, the result code and text, the complete
  // flag, and a broadcast's throttle.
  struct Case {
    std::string line;
    std::optional<std::string> kind;
    int seq;
    std::string name;
    std::optional<int64_t> code;
    std::string text;
    std::string complete;
    std::string throttle;
  };
  // A client broadcast whose throttle, 6250, the reader must pick out of the nested parameters.
  const std::string templ =
      "<ddsbroadcastgenerate><stats><cmdname>reqtemplate</cmdname><cmdprocess>TRANSFER_PROFILE"
      "</cmdprocess><cmdsource>h</cmdsource></stats><commandinfo><cmdmanagername>h"
      "</cmdmanagername><cmdname>reqtemplate</cmdname><cmdsource>TRANSFER_PROFILE</cmdsource>"
      "<cmdparams><queuetimeestimate>0</queuetimeestimate><throttle>6250</throttle>"
      "<commandtype>3</commandtype><issuername>h</issuername></cmdparams></commandinfo>"
      "</ddsbroadcastgenerate>";
  // The success reply reads back with code 0 and complete "no", the fault with code 1010 and an
  // empty complete, and the cancel as a call named setbandwidth. A bare BROKERCMD, the bandwidth
  // and heartbeat lines, and other prefixes are not broker lines. A broken or unknown XML document
  // is kind "unreadable" and carries an error.
  const Case cases[] = {
      {"command: 4" + success, "response", 4, "", 0, "Success", "no", ""},
      {"command: 12" + fault, "fault", 12, "", 1010, BRKRCMD_FAULT_INVALID_TEXT, "", ""},
      {"command: 7" + cancel, "call", 7, "setbandwidth", std::nullopt, "", "", ""},
      {"command: 1BROKERCMD " + templ, "broadcast", 1, "reqtemplate", std::nullopt, "", "", "6250"},
      {"command: BROKERCMD <XMLCMD>\xff" + templ + "\xff</XMLCMD>", "broadcast", -1, "reqtemplate",
       std::nullopt, "", "", "6250"},
      {"command: 3BROKERCMD <XMLCMD><methodResponse>", "unreadable", 3, "", std::nullopt, "", "",
       ""},
      {"command: 3BROKERCMD <XMLCMD><other/></XMLCMD>", "unreadable", 3, "", std::nullopt, "", "",
       ""},
      {"command: 0setbwlimits 0::", std::nullopt, 0, "", std::nullopt, "", "", ""},
      {"command: heartbeat", std::nullopt, 0, "", std::nullopt, "", "", ""},
      {"command: 5BROKERCMD", std::nullopt, 0, "", std::nullopt, "", "", ""},
      {"stats_update: BROKERCMD <a/>", std::nullopt, 0, "", std::nullopt, "", "", ""},
  };
  for (const Case& c : cases) {
    const auto r = readClientBrokerLine(c.line);
    ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.line.substr(0, 60);
    if (!r)
      continue;
    EXPECT_EQ(r->kind, *c.kind) << c.line.substr(0, 60);
    EXPECT_EQ(r->seq, c.seq) << c.line.substr(0, 60);
    EXPECT_EQ(r->name, c.name) << c.line.substr(0, 60);
    EXPECT_EQ(r->code, c.code) << c.line.substr(0, 60);
    EXPECT_EQ(r->text, c.text) << c.line.substr(0, 60);
    EXPECT_EQ(r->complete, c.complete) << c.line.substr(0, 60);
    EXPECT_EQ(r->throttle, c.throttle) << c.line.substr(0, 60);
    // An error is set for unreadable lines only, and for every unreadable line.
    EXPECT_EQ(r->error.empty(), *c.kind != "unreadable") << c.line.substr(0, 60);
  }
}

// ---------------------------------------------------------------------------------------------
// Probe endpoint: pure pieces

TEST(ProbeEndpoint, FaultsParseAndAnswersReadAsTheClientReadsThem) {
  // Count suffixes must be positive where they are allowed; rst and split-records take none. A
  // long name above its limit (5000 here), an unknown word and an empty name are refused.
  struct FaultCase {
    const char* text;
    bool ok;
    ProbeFault fault;
  };
  const FaultCase faults[] = {
      {"probe:no-handshake", true, ProbeFault::NoHandshake},
      {"probe:garbage-line", true, ProbeFault::GarbageLine},
      {"probe:tls-silence", true, ProbeFault::TlsSilence},
      {"probe:no-answer", true, ProbeFault::NoAnswer},
      {"probe:garbage", true, ProbeFault::Garbage},
      {"probe:split", true, ProbeFault::Split},
      {"probe:split=40", true, ProbeFault::Split},
      {"probe:split-records", true, ProbeFault::SplitRecords},
      {"probe:fail-first", true, ProbeFault::FailFirst},
      {"probe:fail-first=2", true, ProbeFault::FailFirst},
      {"probe:long-name=300", true, ProbeFault::LongName},
      {"probe:invalid-name", true, ProbeFault::InvalidName},
      {"probe:rst", true, ProbeFault::Rst},
      {"probe:rst=1", false, ProbeFault::None},
      {"probe:split=0", false, ProbeFault::None},
      {"probe:split-records=1", false, ProbeFault::None},
      {"probe:fail-first=0", false, ProbeFault::None},
      {"probe:split=x", false, ProbeFault::None},
      {"probe:long-name=5000", false, ProbeFault::None},
      {"probe:bogus", false, ProbeFault::None},
      {"probe:", false, ProbeFault::None},
  };
  for (const FaultCase& c : faults) {
    ProbeOptions o;
    EXPECT_EQ(parseProbeFault(c.text, o).empty(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(o.fault, c.fault) << c.text;
    }
  }
  ProbeOptions twice;
  ASSERT_EQ(parseProbeFault("probe:split=40", twice), "");
  EXPECT_EQ(twice.splitPauseMs, 40);
  ProbeOptions failing;
  ASSERT_EQ(parseProbeFault("probe:fail-first=2", failing), "");
  EXPECT_EQ(failing.failFirst, 2);
  // A second probe fault on the same options is refused, even though the first one parsed.
  EXPECT_NE(parseProbeFault("probe:garbage", twice), "");  // one probe fault only

  // longHostName(n) must give exactly n lowercase letters and dots, with no dot at either end and
  // no label longer than 63 characters, the DNS label limit. The loop counts the current label's
  // length and resets it at each dot.
  for (std::size_t n : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{127},
                        std::size_t{128}, std::size_t{300}}) {
    const std::string name = longHostName(n);
    ASSERT_EQ(name.size(), n);
    EXPECT_NE(name.front(), '.');
    EXPECT_NE(name.back(), '.');
    std::size_t label = 0;
    for (char ch : name) {
      label = ch == '.' ? 0 : label + 1;
      EXPECT_LE(label, 63u) << n;
      EXPECT_TRUE(ch == '.' || (ch >= 'a' && ch <= 'z')) << n;
    }
  }

  // The answers, read by the engine's own reader.
  struct AnswerCase {
    std::string name;
    std::optional<std::string> host;  // what the client takes, or nullopt when it refuses
  };
  // A round trip through probeAnswerText and the engine's reader: a plain name and the empty name
  // come back as written, while a name with a blank and a line break, or with a quote and a
  // backslash, is refused.
  const AnswerCase answers[] = {
      {"lb-node-2.example", std::string("lb-node-2.example")},
      {"", std::string("")},
      {"bad host\r\nname", std::nullopt},
      {"quote\"back\\slash", std::nullopt},
  };
  for (const AnswerCase& c : answers) {
    const std::string text = probeAnswerText(c.name);
    char* host = nullptr;
    const int rc = probe_read_answer(text.data(), text.size(), &host, nullptr);
    EXPECT_EQ(rc == PROBE_RC_OK, c.host.has_value()) << text;
    if (c.host && host != nullptr) {
      EXPECT_EQ(std::string(host), *c.host);
    }
    // host is freed on every path; free on a null pointer does nothing.
    std::free(host);
  }
  ProbeOptions invalid;
  invalid.host = "ok.example";
  ASSERT_EQ(parseProbeFault("probe:invalid-name", invalid), "");
  // invalid-name replaces the configured host with a fixed bad name, and long-name without a count
  // reports 128 characters.
  EXPECT_EQ(probeReportedName(invalid), "bad host\r\nname");
  ProbeOptions longName;
  ASSERT_EQ(parseProbeFault("probe:long-name", longName), "");
  EXPECT_EQ(probeReportedName(longName).size(), 128u);
}

TEST(ProbeEndpoint, CommandLineWiring) {
  const std::vector<std::string> base = {"--cert", "c.pem", "--key",    "k.pem",      "--user",
                                         "alice",  "--log", "log.json", "--password", "pw"};
  struct Case {
    std::vector<std::string> extra;
    bool ok;
  };
  // The rules these cases show: probe faults need --probe-host; the probe host may be empty but
  // must not hold a line break; --probe-cert and --probe-key come as a pair and only with
  // --probe-host; --broker needs the session handler and a known point.
  const Case cases[] = {
      {{"--probe-host", "lb.example"}, true},
      {{"--probe-host", ""}, true},  // an empty answer: "no change"
      {{"--probe-host", "a\nb"}, false},
      {{"--probe-host", "h", "--fault", "probe:split=10", "--fault", "auth:reject"}, true},
      {{"--fault", "probe:garbage"}, false},  // needs --probe-host
      {{"--probe-host", "h", "--probe-cert", "p.pem"}, false},
      {{"--probe-host", "h", "--probe-cert", "p.pem", "--probe-key", "p.key"}, true},
      {{"--probe-cert", "p.pem", "--probe-key", "p.key"}, false},
      {{"--after-logon", "session", "--bucket", "b", "--broker", "after-job:x.xml"}, true},
      {{"--broker", "after-job:x.xml"}, false},  // needs the session handler
      {{"--after-logon", "session", "--bucket", "b", "--broker", "later:x.xml"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    TransferServerOptions o;
    const std::string error = parseTransferArgs(args, o);
    EXPECT_EQ(error.empty(), c.ok) << (c.extra.empty() ? "" : c.extra[0]) << ": " << error;
  }
}

// ---------------------------------------------------------------------------------------------
// The peer process

// A plain TCP connection with optional client TLS; every read is bounded by a time-out so a
// silent peer fails the test instead of hanging it.
class Conn {
 public:
  // Connects to loopback on `port`, throwing on any failure, and starts every read with a
  // 10-second time-out.
  explicit Conn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect failed");
    setTimeout(10000);
  }
  ~Conn() {
    freeTls();
    ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Splits ms into seconds and microseconds for SO_RCVTIMEO; for example, 300 ms gives {0,
  // 300000}. Under TLS it bounds the socket reads that SSL_read makes.
  void setTimeout(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // TLS is used only when an SSL object exists and tls_ is set. Otherwise the raw socket is used,
  // with MSG_NOSIGNAL so a closed peer gives an error rather than a signal.
  void send(const std::string& bytes) {
    if (ssl_ != nullptr && tls_)
      ASSERT_EQ(SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())),
                static_cast<int>(bytes.size()));
    else
      ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(bytes.size()));
  }
  void line(const std::string& text) { send(text + "\n"); }
  // One read of at most `size` bytes ("" at end, error or time-out).
  std::string readOnce(std::size_t size = 1023) {
    // One read call, so a test can see how the peer split its output: under TLS, one SSL_read
    // returns data from at most one record.
    std::string buf(size, '\0');
    const int n = tls_ ? SSL_read(ssl_, buf.data(), static_cast<int>(size))
                       : static_cast<int>(::recv(fd_, buf.data(), size, 0));
    // A negative result (error or time-out) and 0 (end of stream) both become an empty string.
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }
  // Unlike Client::readLine, "<eof>" is appended even after partial text, so a line ending in
  // "<eof>" was cut off by the end of the stream.
  std::string readLine() {
    std::string l;
    for (;;) {
      char c = 0;
      const int n = tls_ ? SSL_read(ssl_, &c, 1) : static_cast<int>(::recv(fd_, &c, 1, 0));
      if (n <= 0)
        return l + "<eof>";
      if (c == '\n')
        return l;
      l += c;
    }
  }
  // Whether anything (data or the end) arrives within `ms`.
  bool quietFor(int ms) {
    // Bytes already decrypted and held in the SSL object would not show on the socket, so they
    // count as activity first. poll returning 0 means nothing arrived within ms; readable data,
    // the end of the stream or an error all count as not quiet.
    if (tls_ && SSL_pending(ssl_) > 0)
      return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }

  // TLS 1.2 client handshake against the test CA; `host` (may be empty) is checked against
  // the certificate.
  bool handshake(const std::string& host, bool nullCiphers = false) {
    // Unlike Client::handshake, the name check is optional and the verify result is kept, so a
    // test can tell a name mismatch from a chain failure. The error queue is cleared so a failed
    // handshake leaves nothing behind for later TLS calls.
    freeTls();
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx_, nullCiphers ? kNullCipherList : kStrongCipherList);
    SSL_CTX_load_verify_locations(ctx_, (kCerts + "/ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (!host.empty())
      SSL_set1_host(ssl_, host.c_str());
    tls_ = SSL_connect(ssl_) == 1;
    verifyResult_ = SSL_get_verify_result(ssl_);
    ERR_clear_error();
    return tls_;
  }
  [[nodiscard]] long verifyResult() const { return verifyResult_; }
  [[nodiscard]] SSL* ssl() const { return ssl_; }
  // Switches later I/O to the raw socket while keeping the SSL objects alive.
  void clearText() { tls_ = false; }

  // Connect line, TLS, log-on; ends after "userdata-ok".
  void logOn() {
    // Always uses high encryption and the name localhost, and sends no parameter block before
    // userdata.
    line("connect localhost itc high");
    ASSERT_EQ(readLine(), "initiateSSLhandshake");
    ASSERT_TRUE(handshake("localhost"));
    X509* cert = SSL_get1_peer_certificate(ssl_);
    ASSERT_NE(cert, nullptr);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr);
    std::size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(kPassword.data());
    EVP_PKEY_encrypt_init(pctx);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
    EVP_PKEY_encrypt(pctx, nullptr, &len, in, kPassword.size());
    std::string cipher(len, '\0');
    EVP_PKEY_encrypt(pctx, reinterpret_cast<unsigned char*>(cipher.data()), &len, in,
                     kPassword.size());
    cipher.resize(len);
    EVP_PKEY_CTX_free(pctx);
    X509_free(cert);
    line("user \"" + kUser + "\" version=24");
    EXPECT_EQ(readLine(), "user=" + kUser);
    EXPECT_EQ(readLine(), "version=24");
    EXPECT_EQ(readLine(), "domain=testpeer");
    line("userdata " + b64_encode(cipher, B64_STANDARD, true));
    ASSERT_EQ(readLine(), "userdata-ok");
  }

  // The agent launch: close_notify, "reinitializeSSL" in clear, a new handshake.
  void launch() {
    ASSERT_EQ(readLine(), "launching execution interface");
    ASSERT_EQ(readLine(), "<eof>");
    // tls_ is dropped after the close_notify, so reinitializeSSL is read from the raw socket.
    tls_ = false;
    ASSERT_EQ(readLine(), "reinitializeSSL");
    ASSERT_TRUE(handshake("localhost"));
  }

 private:
  void freeTls() {
    if (ssl_ != nullptr)
      SSL_free(ssl_);
    if (ctx_ != nullptr)
      SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    tls_ = false;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool tls_ = false;
  // Holds X509_V_OK until a handshake records its verification result.
  long verifyResult_ = X509_V_OK;
};

// Unlike the session fixture, start() adds no bucket or session arguments; the tests that need
// them pass them in `extra`.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(bucket_);
  }

  std::unique_ptr<PeerProcess> start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"transfer",
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--cert",
                                     kCerts + "/server.pem",
                                     "--key",
                                     kCerts + "/server.key",
                                     "--user",
                                     kUser,
                                     "--password",
                                     kPassword,
                                     "--log",
                                     log_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<PeerProcess>(args, dir_.path() / "stderr.log");
  }

  // The events named `name`, in order.
  std::vector<Json::Value> events(const std::string& name) const {
    std::vector<Json::Value> out;
    std::ifstream in(log_);
    std::string l;
    while (std::getline(in, l)) {
      Json::Value v;
      std::istringstream s(l);
      std::string errs;
      if (Json::parseFromStream(Json::CharReaderBuilder(), s, &v, &errs) &&
          v["event"].asString() == name)
        out.push_back(v);
    }
    return out;
  }

  TempDir dir_;
  fs::path bucket_ = dir_.path() / "bucket";
  fs::path log_ = dir_.path() / "events.jsonl";
};

// The answer exactly as the peer writes it: compact JSON ending in a line feed, with the host
// inserted unescaped.
std::string expectedAnswer(const std::string& host) {
  return "{\"hostinfo\":{\"hostname\":\"" + host + "\"}}\n";
}

TEST_F(PeerTest, ProbesDirectAndRelayedShareThePortWithChannels) {
  auto peer = start({"--probe-host", "lb-node-2.example"});
  {
    // Direct: the handshake request arrives alone in one read, the answer in one TLS record.
    Conn c(peer->port());
    c.send("serverconnect\n");
    EXPECT_EQ(c.readOnce(), "initiateSSLhandshake\n");
    ASSERT_TRUE(c.handshake("localhost"));
    c.send(kProbeRequest);
    const std::string answer = c.readOnce();
    EXPECT_EQ(answer, expectedAnswer("lb-node-2.example"));
    char* host = nullptr;
    // The engine's reader must accept exactly the bytes the peer sent in that one read.
    EXPECT_EQ(probe_read_answer(answer.data(), answer.size(), &host, nullptr), PROBE_RC_OK);
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host, "lb-node-2.example");
    std::free(host);
  }
  {
    // Relayed: the channel's connect line; the first line under TLS makes it a probe.
    Conn c(peer->port());
    c.send("connect localhost itc high\n");
    EXPECT_EQ(c.readOnce(), "initiateSSLhandshake\n");
    ASSERT_TRUE(c.handshake("localhost"));
    c.send(kProbeRequest);
    EXPECT_EQ(c.readOnce(), expectedAnswer("lb-node-2.example"));
  }
  {
    // A channel on the same port still logs on (the echo handler answers afterwards).
    Conn c(peer->port());
    c.logOn();
    c.line("ping");
    EXPECT_EQ(c.readLine(), "ping");
  }
  {
    // A request that is not the exact host-information line ends the probe unanswered.
    Conn c(peer->port());
    c.send("serverconnect\n");
    EXPECT_EQ(c.readOnce(), "initiateSSLhandshake\n");
    ASSERT_TRUE(c.handshake("localhost"));
    c.send("{\"command\":\"hostinfo\"}\n");
    // This request differs from kProbeRequest only in spacing, yet the connection ends without an
    // answer.
    EXPECT_EQ(c.readLine(), "<eof>");
  }
  EXPECT_EQ(peer->stop(), 0);
  // Four connections give three probe events: the log-on channel is not a probe, while the refused
  // compact request still counts as one. That is why only two answers are logged.
  const auto probes = events("probe");
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_EQ(probes[0]["form"].asString(), "direct");
  EXPECT_EQ(probes[1]["form"].asString(), "relayed");
  EXPECT_EQ(probes[1]["target"].asString(), "localhost");
  EXPECT_EQ(probes[2]["form"].asString(), "direct");
  EXPECT_EQ(events("probe_answer").size(), 2u);
  // The single userdata event comes from the channel that logged on.
  EXPECT_EQ(events("userdata").size(), 1u);
}

TEST_F(PeerTest, FailFirstClosesTheFirstProbesUnanswered) {
  auto peer = start({"--probe-host", "lb.example", "--fault", "probe:fail-first=2"});
  // With fail-first=2, the first two probes are closed right after serverconnect, and each logs a
  // probe event and a fault event; the third is answered normally.
  for (int i = 0; i < 2; ++i) {
    Conn c(peer->port());
    c.send("serverconnect\n");
    EXPECT_EQ(c.readLine(), "<eof>") << "probe " << i;
  }
  Conn c(peer->port());
  c.send("serverconnect\n");
  EXPECT_EQ(c.readOnce(), "initiateSSLhandshake\n");
  ASSERT_TRUE(c.handshake("localhost"));
  c.send(kProbeRequest);
  EXPECT_EQ(c.readOnce(), expectedAnswer("lb.example"));
  EXPECT_EQ(peer->stop(), 0);
  EXPECT_EQ(events("probe").size(), 3u);
  EXPECT_EQ(events("fault").size(), 2u);
  EXPECT_EQ(events("probe_answer").size(), 1u);
}

TEST_F(PeerTest, WithoutProbeHostServerconnectIsRefused) {
  auto peer = start({});
  Conn c(peer->port());
  c.send("serverconnect\n");
  // Without --probe-host, serverconnect is not taken as a probe: the connection closes and no
  // probe event is logged.
  EXPECT_EQ(c.readLine(), "<eof>");
  EXPECT_EQ(peer->stop(), 0);
  EXPECT_TRUE(events("probe").empty());
}

TEST_F(PeerTest, ProbeFaultsAsTheClientMeetsThem) {
  // How far each fault lets the client get after serverconnect.
  enum class Expect {
    Silent,          // nothing after serverconnect
    GarbageLine,     // a line other than the handshake request
    HandshakeFails,  // the handshake request, then no TLS
    NoAnswer,        // TLS, the request, then silence
    Answer,          // TLS, the request, then `answer` (split: in two reads)
    Reset,           // TLS, the request, then the connection ends
  };
  struct Case {
    std::string fault;
    Expect expect;
    std::string answer;
    bool split = false;
    // Set only for the long name, a well-formed answer that the engine's reader takes.
    bool clientAccepts = false;  // the engine's reader takes the answer
  };
  const std::string longName = longHostName(128);
  const Case cases[] = {
      {"probe:no-handshake", Expect::Silent, ""},
      {"probe:garbage-line", Expect::GarbageLine, ""},
      {"probe:tls-silence", Expect::HandshakeFails, ""},
      {"probe:no-answer", Expect::NoAnswer, ""},
      {"probe:garbage", Expect::Answer, "<hostinfo>not json</hostinfo>\n"},
      {"probe:split=300", Expect::Answer, expectedAnswer("lb.example"), true},
      {"probe:split-records", Expect::Answer, expectedAnswer("lb.example"), true},
      {"probe:long-name", Expect::Answer, expectedAnswer(longName), false, true},
      {"probe:invalid-name", Expect::Answer,
       "{\"hostinfo\":{\"hostname\":\"bad host\\r\\nname\"}}\n"},
      {"probe:rst", Expect::Reset, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Each case starts its own peer, and the log is removed first so events() sees only this
    // case's lines.
    fs::remove(log_);
    auto peer = start({"--probe-host", "lb.example", "--fault", c.fault});
    Conn conn(peer->port());
    conn.send("serverconnect\n");
    if (c.expect == Expect::Silent) {
      // 300 ms without data or the end of the stream is taken as the peer staying silent.
      EXPECT_TRUE(conn.quietFor(300));
      EXPECT_EQ(peer->stop(), 0);
      continue;
    }
    if (c.expect == Expect::GarbageLine) {
      const std::string got = conn.readLine();
      EXPECT_NE(got, "initiateSSLhandshake");
      // The garbage must be a complete line, not text cut off by the connection's end.
      EXPECT_EQ(got.find("<eof>"), std::string::npos);
      EXPECT_EQ(peer->stop(), 0);
      continue;
    }
    EXPECT_EQ(conn.readOnce(), "initiateSSLhandshake\n");
    if (c.expect == Expect::HandshakeFails) {
      // A short time-out makes the handshake fail quickly against a peer that never answers it.
      conn.setTimeout(300);
      EXPECT_FALSE(conn.handshake("localhost"));
      EXPECT_EQ(peer->stop(), 0);
      continue;
    }
    ASSERT_TRUE(conn.handshake("localhost"));
    conn.send(kProbeRequest);
    if (c.expect == Expect::NoAnswer) {
      EXPECT_TRUE(conn.quietFor(300));
      EXPECT_EQ(peer->stop(), 0);
      continue;
    }
    if (c.expect == Expect::Reset) {
      // An empty read means the connection ended or failed instead of answering.
      EXPECT_EQ(conn.readOnce(), "");
      EXPECT_EQ(peer->stop(), 0);
      continue;
    }
    const std::string first = conn.readOnce();
    if (c.split) {
      // One read gets half the answer (one record), which the reader alone refuses: the
      // client must read on.
      ASSERT_LT(first.size(), c.answer.size());
      char* host = nullptr;
      EXPECT_EQ(probe_read_answer(first.data(), first.size(), &host, nullptr), PROBE_RC_FAILED);
      std::free(host);
      // The second read must hold exactly the rest of the answer.
      EXPECT_EQ(first + conn.readOnce(), c.answer);
    } else {
      EXPECT_EQ(first, c.answer);
      // Well-formed but long names pass the reader (the length rule is the session's);
      // garbage and names with blanks or line breaks do not.
      char* host = nullptr;
      EXPECT_EQ(probe_read_answer(first.data(), first.size(), &host, nullptr) == PROBE_RC_OK,
                c.clientAccepts);
      std::free(host);
    }
    // Every faulted run logs exactly one fault event, at the probe stage.
    EXPECT_EQ(peer->stop(), 0);
    const auto f = events("fault");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0]["stage"].asString(), "probe");
  }
}

TEST_F(PeerTest, ProbeCertificateIsServedToDirectProbesOnly) {
  // --probe-cert and --probe-key give direct probes a certificate of their own, issued by the test
  // CA but not for the name localhost.
  auto peer = start({"--probe-host", "lb.example", "--probe-cert", kCerts + "/wrongname.pem",
                     "--probe-key", kCerts + "/wrongname.key"});
  {
    Conn c(peer->port());
    c.send("serverconnect\n");
    EXPECT_EQ(c.readOnce(), "initiateSSLhandshake\n");
    EXPECT_FALSE(c.handshake("localhost"));  // the chain verifies, the name does not
    EXPECT_EQ(c.verifyResult(), X509_V_ERR_HOSTNAME_MISMATCH);
  }
  {
    Conn c(peer->port());
    c.send("serverconnect\n");
    EXPECT_EQ(c.readOnce(), "initiateSSLhandshake\n");
    // An empty host skips SSL_set1_host, so only the chain is checked and the handshake succeeds.
    ASSERT_TRUE(c.handshake(""));  // a client that only checks the chain gets the answer
    c.send(kProbeRequest);
    EXPECT_EQ(c.readOnce(), expectedAnswer("lb.example"));
  }
  {
    // A relayed probe is told apart only after the handshake: it meets the channel's certificate.
    Conn c(peer->port());
    c.send("connect localhost itc high\n");
    EXPECT_EQ(c.readOnce(), "initiateSSLhandshake\n");
    ASSERT_TRUE(c.handshake("localhost"));
    c.send(kProbeRequest);
    EXPECT_EQ(c.readOnce(), expectedAnswer("lb.example"));
  }
  EXPECT_EQ(peer->stop(), 0);
}

// ---------------------------------------------------------------------------------------------
// Broker commands during a transfer

const char* const kVuzLines[] = {
    "VUZ_LOGBASE=ferrybox_1_2",        "VUZ_AGENT_PROTOCOL=24",       "VUZ_MASTER_HOST=client",
    "VUZ_MASTER_USER=\"bob\"",         "VUZ_MASTER_SYSTEM_TYPE=unix", "VUZ_USE_DATACHANNEL=yes",
    "VUZ_STREAM_TERM_MSG_SUPPORT=yes", "VUZ_STATISTICS_PERIOD=1",     "VUZ_HEARTBEATS=REQUESTED"};

// The same buffer sink as in the session client helpers: filled buffers become elements of the
// sink's type and are deleted, and a zeroed buffer is made only on REQ_NEW_BUFFER.
struct Sink {
  std::vector<Element>* out;
  uint8_t type;
};

data_element_buffer* sinkRtn(void* ctx, int request, data_element_buffer* filled) {
  auto* sink = static_cast<Sink*>(ctx);
  if (filled != nullptr) {
    const int n = de_get_length(&filled->deb_dataElement);
    if (n > 0)
      sink->out->push_back(
          Element{sink->type, 0,
                  std::string(reinterpret_cast<char*>(filled->deb_dataElement.de_data),
                              static_cast<std::size_t>(n))});
    delete filled;
  }
  if (request != REQ_NEW_BUFFER)
    return nullptr;
  auto* b = new data_element_buffer{};
  b->deb_dataElement.de_type = sink->type;
  return b;
}

// The client's manifest for one file: activation, descriptor, finish, terminator.
std::vector<Element> describeOneFile(const std::string& name, int64_t size) {
  // A short-lived context describes one regular file, with sequence 0 and a fixed modification
  // time, then finishes; it is torn down before returning.
  manifest_context* ctx = manifest_init(nullptr, 0, 1);
  std::vector<Element> out{textElement(DE_ACTIVATE_MANIFEST, 0, "")};
  Sink sink{&out, DE_MANIFEST_INFO};
  vuz_stat st{};
  st.dst_mode = 0100644;
  st.dst_size = static_cast<double>(size);
  st.dst_mtime = 1700000000;
  file_trans_block* ftb = manifest_ftb_allocate(name.c_str(), 0, &st);
  EXPECT_EQ(manifest_deflate_file_descriptor(ctx, ftb, &sinkRtn, &sink), 0);
  manifest_ftb_free(ftb);
  EXPECT_EQ(manifest_deflate_file_descriptor(ctx, nullptr, &sinkRtn, &sink), 0);
  out.push_back(textElement(DE_MANIFEST_TERMINATOR, 0, ""));
  // The deflate buffer left in the context is deleted and its pointer cleared before
  // manifest_term.
  delete ctx->mnfst_deflate_deb;
  ctx->mnfst_deflate_deb = nullptr;
  manifest_term(ctx);
  return out;
}

// Element reads built on readOnce. They loop because one read may return only part of a header or
// body, since TLS records or TCP segments can split them.
class ElementConn : public Conn {
 public:
  using Conn::Conn;
  void sendElement(const Element& e) { send(encodeElement(e)); }
  Element readElement() {
    std::string h;
    while (h.size() < 4) {
      const std::string got = readOnce(4 - h.size());
      if (got.empty())
        return Element{0, 0, "<eof>"};
      h += got;
    }
    // A big-endian 16-bit length from header bytes 2 and 3; for example, 0x00 0x05 gives 5.
    const std::size_t n = (static_cast<uint8_t>(h[2]) << 8) | static_cast<uint8_t>(h[3]);
    std::string body;
    while (body.size() < n) {
      const std::string got = readOnce(n - body.size());
      if (got.empty())
        break;
      body += got;
    }
    // A short body is returned as far as it came; only a short header reports <eof>.
    return Element{static_cast<uint8_t>(h[0]), static_cast<uint8_t>(h[1]), body};
  }
};

TEST_F(PeerTest, ScriptedBrokerCommandsGoOutAtTheirPointsAndRepliesAreLogged) {
  // Four command files: one per point; line breaks in a file travel as 0xFF.
  struct Script {
    const char* at;
    std::string method;
  };
  // One command per point, each with a different method; broker_sent events must later appear in
  // this same order.
  const Script scripts[] = {{"after-job", "setbandwidth"},
                            {"after-stats", "componentwait"},
                            {"after-manifest", "setudpthreshold"},
                            {"after-files=1", "cancel"}};
  std::vector<std::string> args = {"--bucket", bucket_.string(), "--after-logon", "session"};
  std::vector<std::string> expected;
  for (const Script& s : scripts) {
    BrokerCommandSpec spec;
    spec.method = s.method;
    spec.params = {{"throttle", "int", "125000"}};
    std::string text = buildBrokerCommand(spec);
    // Readable files: a line break after the envelope's opening.
    const std::size_t open = text.find("<methodCall>");
    const std::string file = text.substr(0, open) + "\n" + text.substr(open) + "\n";
    const fs::path path = dir_.path() / (s.method + ".xml");
    std::ofstream(path, std::ios::binary) << file;
    args.push_back("--broker");
    args.push_back(std::string(s.at) + ":" + path.string());
    expected.push_back("command: BROKERCMD " + text.substr(0, open) + "\xff" + text.substr(open));
  }
  auto peer = start(args);

  Conn c(peer->port());
  c.logOn();
  for (const char* l : kVuzLines)
    c.line(l);
  c.line(
      "execute vuz_file_agnt -target -sslauth serveronly -encryption high -slave -streams 2 "
      "-cleanlogs ");
  c.launch();
  ASSERT_EQ(c.readLine(), "#get_package");
  for (const char* l :
       {"file_transfer_type push", "varvalue target_directory \"/in\"", "End_Of_Transaction"})
    c.line(l);
  EXPECT_EQ(c.readLine(), "hostname: localhost");
  const std::string portLine = c.readLine();
  ASSERT_EQ(portLine.rfind("data_channel_port: ", 0), 0u);
  EXPECT_EQ(c.readLine(), "#agent_started");
  // The after-job command follows #agent_started at once, before the client sends anything more.
  EXPECT_EQ(c.readLine(), expected[0]);  // after the job

  // The client's side: its initial broadcast and a success response for the first command.
  c.line("command: 0setbwlimits 0::");
  c.line("");
  // Broadcast counter 1 and, below, a success reply with counter 2 to the first command; both must
  // show up as broker events.
  c.line(
      "command: 1BROKERCMD <ddsbroadcastgenerate><stats><cmdname>reqtemplate</cmdname>"
      "</stats><commandinfo><cmdparams><throttle>0</throttle></cmdparams></commandinfo>"
      "</ddsbroadcastgenerate>");
  c.line(
      "command: 2BROKERCMD <XMLCMD><originator_jid>mgr1</originator_jid><methodResponse>"
      "<params><param><value><struct><member><name>cmdresultcode</name><value><int>0</int>"
      "</value></member><member><name>cmdresulttext</name><value>Success</value></member>"
      "<member><name>cmdcomplete</name><value>no</value></member></struct></value></param>"
      "</params></methodResponse></XMLCMD>");
  c.line("");
  // The first statistics exchange reaches the after-stats point; the peer's own statistics line
  // comes before the command.
  c.line("stats_update: initbwthrtl=0");
  EXPECT_EQ(c.readLine(), "stats_update: tgtflbytes=0 tgtrecvflbytes=0");
  EXPECT_EQ(c.readLine(), expected[1]);  // after the first statistics

  ElementConn d(peer->port());
  d.logOn();
  // substr(19) drops the "data_channel_port: " prefix, leaving the port digits.
  d.line("agent_portconnect " + portLine.substr(19));
  d.launch();
  ASSERT_EQ(d.readLine(), "#data_channel_started");
  for (const Element& e : describeOneFile("one.txt", 5))
    d.sendElement(e);
  // Every element before the terminator must be a manifest response; only then does the
  // after-manifest command appear on the control channel.
  for (Element e = d.readElement(); e.type != DE_MANIFEST_TERMINATOR; e = d.readElement())
    ASSERT_EQ(e.type, DE_MANIFEST_RESP);
  EXPECT_EQ(c.readLine(), expected[2]);  // after the manifest
  // The file travels on stream 1: the activation, five data bytes, and a terminator with the byte
  // count. The peer's reply reads "5 0", after which the first file counts as done.
  d.sendElement(textElement(DE_STREAM_ACTIVATE, 1, "0 fast"));
  d.sendElement(Element{DE_DATA, 1, "hello"});
  d.sendElement(textElement(DE_DATA_TERMINATOR, 1, "5"));
  EXPECT_EQ(elementText(d.readElement()), "5 0");
  EXPECT_EQ(c.readLine(), expected[3]);  // after the first file
  // postpackage ends the job; the peer answers complete 0 and can then be stopped with exit code
  // 0.
  c.line("command: postpackage normal");
  EXPECT_EQ(c.readLine(), "command: complete 0");
  EXPECT_EQ(peer->stop(), 0);

  const auto sent = events("broker_sent");
  ASSERT_EQ(sent.size(), 4u);
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(sent[i]["at"].asString(), scripts[i].at);
  // Only the two lines carrying broker content become broker events; the bandwidth and statistics
  // lines do not.
  const auto replies = events("broker");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["kind"].asString(), "broadcast");
  EXPECT_EQ(replies[0]["name"].asString(), "reqtemplate");
  EXPECT_EQ(replies[0]["seq"].asInt(), 1);
  EXPECT_EQ(replies[1]["kind"].asString(), "response");
  EXPECT_EQ(replies[1]["code"].asInt(), 0);
  EXPECT_EQ(replies[1]["text"].asString(), "Success");
  EXPECT_EQ(replies[1]["complete"].asString(), "no");
}

TEST_F(PeerTest, UnusableBrokerFileStopsTheStart) {
  const fs::path empty = dir_.path() / "empty.xml";
  // A file holding only a line break has no text to send, since brokerLineText gives nullopt, so
  // the peer must fail at start-up and PeerProcess construction throws.
  std::ofstream(empty) << "\n";
  const std::vector<std::string> args = {"transfer",
                                         "--listen",
                                         "127.0.0.1:0",
                                         "--cert",
                                         kCerts + "/server.pem",
                                         "--key",
                                         kCerts + "/server.key",
                                         "--user",
                                         kUser,
                                         "--password",
                                         kPassword,
                                         "--log",
                                         log_.string(),
                                         "--bucket",
                                         bucket_.string(),
                                         "--after-logon",
                                         "session",
                                         "--broker",
                                         "after-job:" + empty.string()};
  EXPECT_THROW(PeerProcess(args, dir_.path() / "stderr.log"), std::exception);
}

}  // namespace
}  // namespace ferrybox::test
