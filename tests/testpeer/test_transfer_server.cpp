// The test peer's transfer-server mode: the pure pieces (parameter block reassembly and
// parsing, line and option parsing, the password decryption) in process, and the mode itself
// as a child process driven over loopback by a small channel client of the test's own, written
// on plain OpenSSL.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ProcessRunner.hpp"
#include "TempDir.hpp"
#include "channel_conversation.hpp"
#include "event_log.hpp"
#include "itc_block.hpp"
#include "peer_process.hpp"
#include "session_handlers.hpp"
#include "tls_server.hpp"
#include "transfer_server.hpp"
#include "util/base64.hpp"

namespace ferrybox::test {
namespace {

using namespace ferrybox::testpeer;

// Directory of test certificates supplied at build time. server, wrongname, expired and selfsigned
// certificates, client.key and ca.pem are all taken from it.
const std::string kCerts = FERRYBOX_TEST_CERTS_DIR;
// Credentials the peer is started with. A log-on succeeds only when the quoted user name and the
// decrypted password both equal these.
const std::string kUser = "alice";
const std::string kPassword = "s3cret-Pa55";
// A value that appears only inside the parameter block: it must never reach the log.
const std::string kSecretValue = "storage-key-0123456789";

// ---------------------------------------------------------------------------------------------
// Parameter block

// Cuts `block` at the given positions (ascending) into pieces.
std::vector<std::string> cut(const std::string& block, const std::vector<std::size_t>& at) {
  // Positions must be ascending and no larger than block.size(); the result always has at.size() +
  // 1 pieces. "abcdef" cut at {2, 4} gives "ab", "cd", "ef", and cut at {3, 3} gives "abc", "",
  // "def", so equal positions make an empty piece.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t p : at) {
    pieces.push_back(block.substr(start, p - start));
    start = p;
  }
  pieces.push_back(block.substr(start));
  return pieces;
}

// Flattens parsed entries into name/value pairs, so whole lists can be compared with EXPECT_EQ.
std::vector<std::pair<std::string, std::string>> entriesOf(const ItcBlock& b) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const ItcEntry& e : b.entries)
    out.emplace_back(e.name, e.value);
  return out;
}

// In these C++ literals, "\\n" is the two-character separator (backslash, n), and "\\\\n" is two
// backslashes then n: an escaped line break that stays inside the value. The name ends at the
// first '='. Entries with no '=' or an empty name are dropped and counted in malformed; empty
// entries are skipped without being counted.
TEST(ItcBlockParsing, SplitsOnlyAtUnescapedBackslashN) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string block;
    Entries entries;
    std::size_t malformed;
  };
  const Case cases[] = {
      {"two pairs", "a=1\\nb=2\\n", {{"a", "1"}, {"b", "2"}}, 0},
      {"escaped line breaks stay in the value",
       "ca=-----BEGIN\\\\nAAAA\\\\n-----END\\nurl_list=mxtcp://h:1\\\\nmxwan://h:2\\n",
       {{"ca", "-----BEGIN\\\\nAAAA\\\\n-----END"}, {"url_list", "mxtcp://h:1\\\\nmxwan://h:2"}},
       0},
      {"value with '=' and blanks", "k=a=b c \\n", {{"k", "a=b c "}}, 0},
      {"empty value", "k=\\nj=x\\n", {{"k", ""}, {"j", "x"}}, 0},
      {"last entry without separator", "a=1\\nb=2", {{"a", "1"}, {"b", "2"}}, 0},
      {"empty entries skipped", "\\n\\na=1\\n\\n", {{"a", "1"}}, 0},
      {"no '=' or empty name dropped", "garbage\\n=v\\na=1\\n", {{"a", "1"}}, 2},
      {"a lone backslash and n-less backslashes are data",
       "p=C:\\dir\\x\\n",
       {{"p", "C:\\dir\\x"}},
       0},
      {"literal newline bytes are data", "a=x\ny\\n", {{"a", "x\ny"}}, 0},
      // A value ending in a backslash runs into the next entry: the format cannot tell it
      // from an escaped line break.
      {"trailing backslash swallows the separator", "a=x\\\\nb=2\\n", {{"a", "x\\\\nb=2"}}, 0},
      {"empty block", "", {}, 0},
  };
  // Each row checks both the entries kept and the number dropped.
  for (const Case& c : cases) {
    const ItcBlock b = parseItcBlock(c.block);
    EXPECT_EQ(entriesOf(b), c.entries) << c.name;
    EXPECT_EQ(b.malformed, c.malformed) << c.name;
  }
}

// The block mixes a value with escaped line breaks and plain separators, so cuts land inside both
// kinds of sequence.
TEST(ItcBlockParsing, PiecesCutAnywhereGiveTheSameEntries) {
  const std::string block =
      "com.halvoric.interactivetransfer.engine.files=/a/b\\\\n/c d/e\\\\n\\n"
      "com.halvoric.interactivetransfer.engine.password=pw\\n"
      "os.name=Linux\\n";
  const ItcBlock whole = parseItcBlock(block);
  ASSERT_EQ(whole.entries.size(), 3u);
  // Every single cut, and every pair of cuts, including cuts inside "\\n" and "\\\\n".
  for (std::size_t i = 0; i <= block.size(); ++i) {
    for (std::size_t j = i; j <= block.size(); ++j) {
      ItcBlockAssembler a;
      for (const std::string& p : cut(block, {i, j}))
        ASSERT_TRUE(a.addPiece(p));
      // Three pieces are counted even when i == j or a cut sits at either end, so empty pieces
      // count as pieces.
      EXPECT_EQ(a.pieces(), 3u);
      ASSERT_EQ(a.block(), block) << i << "," << j;
      EXPECT_EQ(entriesOf(parseItcBlock(a.block())), entriesOf(whole)) << i << "," << j;
    }
  }
}

TEST(ItcBlockParsing, AssemblerRefusesGrowthBeyondItsLimit) {
  // With a limit of 10 bytes, pieces are accepted while the total stays at or below it. "12345"
  // plus "67890" reaches exactly 10. "x" would make 11, so it is refused and not stored. From then
  // on every piece is refused, even "", and only the two accepted pieces are counted.
  ItcBlockAssembler a(10);
  EXPECT_TRUE(a.addPiece("12345"));
  EXPECT_TRUE(a.addPiece("67890"));  // exactly at the limit
  EXPECT_FALSE(a.addPiece("x"));
  EXPECT_TRUE(a.overflowed());
  EXPECT_FALSE(a.addPiece(""));  // stays overflowed
  EXPECT_EQ(a.block(), "1234567890");
  EXPECT_EQ(a.pieces(), 2u);
}

TEST(ItcBlockParsing, ValueDecodingAndReplyFormat) {
  // Only the doubled-backslash form becomes a newline; a single backslash-n passes through
  // unchanged.
  EXPECT_EQ(decodeItcValue("a\\\\nb\\\\n"), "a\nb\n");
  EXPECT_EQ(decodeItcValue("a\\nb"), "a\\nb");  // a single backslash-n is not a line break
  EXPECT_EQ(decodeItcValue(""), "");
  // After the "itc_param " prefix, each entry is followed by the backslash-n separator. An empty
  // list leaves only the prefix with its trailing space.
  EXPECT_EQ(formatItcReply({"a=1", "b=2"}), "itc_param a=1\\nb=2\\n");
  EXPECT_EQ(formatItcReply({}), "itc_param ");
}

// ---------------------------------------------------------------------------------------------
// Lines, faults, options

TEST(TransferConversationParsing, ConnectLines) {
  // The line must be exactly "connect <host> itc <mode>": single spaces, a lower-case mode of
  // high, none or off, and nothing after it.
  struct Case {
    const char* line;
    bool ok;
    const char* host;
    ChannelEncryption enc;
  };
  const Case cases[] = {
      {"connect localhost itc high", true, "localhost", ChannelEncryption::High},
      {"connect h.example itc none", true, "h.example", ChannelEncryption::None},
      {"connect 127.0.0.1 itc off", true, "127.0.0.1", ChannelEncryption::Off},
      {"connect localhost itc HIGH", false, "", ChannelEncryption::High},
      {"connect localhost itc high ", false, "", ChannelEncryption::High},
      {"connect  localhost itc high", false, "", ChannelEncryption::High},
      {"connect localhost high", false, "", ChannelEncryption::High},
      {"serverconnect", false, "", ChannelEncryption::High},
      {"", false, "", ChannelEncryption::High},
  };
  for (const Case& c : cases) {
    std::string host;
    // Host and mode are checked only for accepted lines.
    ChannelEncryption enc = ChannelEncryption::High;
    EXPECT_EQ(parseConnectLine(c.line, host, enc), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.line;
      EXPECT_EQ(enc, c.enc) << c.line;
    }
  }
}

// The name is taken between the quotes, up to the quote before " version=", so an inner quote
// stays in it ("q\"x"). The version must be a non-empty run of digits.
TEST(TransferConversationParsing, UserLines) {
  struct Case {
    const char* line;
    bool ok;
    const char* name;
    int version;
  };
  const Case cases[] = {
      {"user \"alice\" version=24", true, "alice", 24},
      {"user \"a b\" version=7", true, "a b", 7},
      {"user \"\" version=24", true, "", 24},
      {"user \"q\"x\" version=24", true, "q\"x", 24},
      {"user alice version=24", false, "", 0},
      {"user \"alice\" version=", false, "", 0},
      {"user \"alice\" version=2x", false, "", 0},
      {"user \"alice\" version=-1", false, "", 0},
      {"user \"alice\"", false, "", 0},
      {"user \"version=24", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string name;
    int version = -1;
    EXPECT_EQ(parseUserLine(c.line, name, version), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(name, c.name) << c.line;
      EXPECT_EQ(version, c.version) << c.line;
    }
  }
}

// Lines carrying the parameter block or the encrypted password are logged as their first word plus
// total length. "itc_param " (10) + "a=secret" (8) + the two-character separator (2) gives 20, and
// "userdata QUJD" gives 13. Other lines are logged unchanged.
TEST(TransferConversationParsing, SecretLinesAreLoggedAsKindAndLength) {
  EXPECT_EQ(loggableLine("itc_param a=secret\\n"), "itc_param <20 bytes>");
  EXPECT_EQ(loggableLine("userdata QUJD"), "userdata <13 bytes>");
  EXPECT_EQ(loggableLine("hello world"), "hello world");
}

// A fault is "stage:kind" or "stage:kind=text", and the text keeps any further '=' ("_ms=x=y").
// handshake takes only kinds without text. reject and itc_fault belong to auth. line needs an '=',
// though its text may be empty. drop takes no text.
TEST(TransferConversationParsing, Faults) {
  struct Case {
    const char* script;
    bool ok;
    FaultStage stage;
    FaultKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"connect:silence", true, FaultStage::Connect, FaultKind::Silence, ""},
      {"handshake:rst", true, FaultStage::Handshake, FaultKind::Rst, ""},
      {"logon:line=hello there", true, FaultStage::Logon, FaultKind::Line, "hello there"},
      {"connect:vuz_pc=_ms=x=y", true, FaultStage::Connect, FaultKind::VuzPc, "_ms=x=y"},
      {"auth:reject", true, FaultStage::Auth, FaultKind::Reject, ""},
      {"auth:itc_fault=bad key", true, FaultStage::Auth, FaultKind::ItcFault, "bad key"},
      {"auth:line=", true, FaultStage::Auth, FaultKind::Line, ""},
      {"handshake:line=x", false, {}, {}, ""},    // only silence/drop/rst there
      {"handshake:vuz_pc=x", false, {}, {}, ""},  //
      {"logon:reject", false, {}, {}, ""},        // auth only
      {"connect:itc_fault=x", false, {}, {}, ""},
      {"connect:line", false, {}, {}, ""},  // text required
      {"connect:drop=x", false, {}, {}, ""},
      {"banner:drop", false, {}, {}, ""},
      {"connect:explode", false, {}, {}, ""},
      {"connect", false, {}, {}, ""},
  };
  for (const Case& c : cases) {
    Fault f;
    const std::string err = parseFault(c.script, f);
    EXPECT_EQ(err.empty(), c.ok) << c.script << ": " << err;
    if (c.ok && err.empty()) {
      EXPECT_EQ(f.stage, c.stage) << c.script;
      EXPECT_EQ(f.kind, c.kind) << c.script;
      EXPECT_EQ(f.text, c.text) << c.script;
    }
  }
  Fault f;
  // A line break inside the fault text is refused.
  EXPECT_FALSE(parseFault(std::string("connect:line=a\nb"), f).empty());
}

TEST(TransferConversationParsing, CommandLine) {
  // The five required options with their values. Each refused case below adds one bad option to
  // them or leaves a required one out.
  const std::vector<std::string> base = {"--cert", "c.pem", "--key",  "k.pem",      "--user",
                                         "u",      "--log", "l.json", "--password", "p"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  {
    TransferServerOptions o;
    ASSERT_EQ(parseTransferArgs(base, o), "");
    EXPECT_EQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.port, 49221);
    EXPECT_EQ(o.afterLogon, AfterLogon::Echo);
    EXPECT_EQ(o.conversation.versionReply, 24);
  }
  {
    TransferServerOptions o;
    // --itc-reply and --fault may be repeated and keep their order. Faults at two different stages
    // are both accepted, and "b=" with an empty value is a valid reply.
    ASSERT_EQ(
        parseTransferArgs(with({"--listen", "127.0.0.1:0", "--after-logon", "launch", "--itc-reply",
                                "a=1", "--itc-reply", "b=", "--fault", "connect:drop", "--fault",
                                "auth:reject", "--version-reply", "31", "--bucket", "/tmp"}),
                          o),
        "");
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.afterLogon, AfterLogon::Launch);
    EXPECT_EQ(o.conversation.itcReply, (std::vector<std::string>{"a=1", "b="}));
    EXPECT_EQ(o.conversation.faults.size(), 2u);
    EXPECT_EQ(o.conversation.versionReply, 31);
    EXPECT_EQ(o.bucketDir, "/tmp");
  }
  // Refused: a host name in --listen, a port above 65535, an unknown handler, a reply with an
  // empty name or no '=', two faults at one stage, a negative version, a quote in the user name,
  // an unknown option, an option without its value, and an absent --log or --user.
  const std::vector<std::vector<std::string>> refused = {
      with({"--listen", "localhost:1"}),  // numeric addresses only: nothing is resolved
      with({"--listen", "127.0.0.1:70000"}),
      with({"--after-logon", "dance"}),
      with({"--itc-reply", "=v"}),
      with({"--itc-reply", "novalue"}),
      with({"--fault", "connect:drop", "--fault", "connect:rst"}),
      with({"--version-reply", "-1"}),
      with({"--user", "a\"b"}),
      with({"--unknown", "x"}),
      with({"--log"}),
      {"--cert", "c.pem", "--key", "k.pem", "--user", "u", "--password", "p"},  // no --log
      {"--cert", "c.pem", "--key", "k.pem", "--log", "l", "--password", "p"},   // no --user
  };
  for (const auto& args : refused) {
    TransferServerOptions o;
    std::string joined;
    // The arguments are joined only to name the failing set in the message.
    for (const auto& a : args)
      joined += a + " ";
    EXPECT_NE(parseTransferArgs(args, o), "") << joined;
  }
}

TEST(TransferEventLog, JsonQuotingIsValidForAnyBytes) {
  EXPECT_EQ(jsonQuote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(jsonQuote(std::string("\n\r\t\x01\x7f\xc3\xa9", 7)),
            "\"\\n\\r\\t\\u0001\\u007f\\u00c3\\u00a9\"");
  // A string holding all 256 byte values must still yield a document that jsoncpp accepts.
  std::string all;
  for (int c = 0; c < 256; ++c)
    all += static_cast<char>(c);
  const std::string doc = JsonObject().str("t", all).num("n", -5).flag("b", true).text();
  Json::Value v;
  std::string errs;
  std::istringstream in(doc);
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errs)) << errs;
  EXPECT_EQ(v["n"].asInt(), -5);
  EXPECT_TRUE(v["b"].asBool());
}

// ---------------------------------------------------------------------------------------------
// Connection line reads and the echo handler's line log

// Writes `data` into one end of a socket pair (from a thread, so large inputs cannot block)
// and reads lines from the other end through a PeerConnection in clear text.
TEST(TransferPeerConnection, ClearLinesStopAtTheLineFeed) {
  using RR = PeerConnection::ReadResult;
  struct Case {
    const char* name;
    std::string data;
    bool closeAfter;  // end the writing side after the data
    std::vector<std::pair<RR, std::string>> reads;
    std::string left;  // what is still in the socket afterwards
  };
  // A line of kMaxLine bytes before its CR LF is accepted. kMaxLine + 2 bytes with no line feed
  // give TooLong. In the third case, the TLS bytes after the line feed must still be in the socket
  // afterwards.
  const std::string longest(PeerConnection::kMaxLine, 'x');
  const Case cases[] = {
      {"LF and CR LF",
       "abc\r\ndef\n\n",
       false,
       {{RR::Line, "abc"}, {RR::Line, "def"}, {RR::Line, ""}},
       ""},
      {"a lone CR is data", "a\rb\n", false, {{RR::Line, "a\rb"}}, ""},
      {"nothing after the line is taken",
       "connect h itc high\n\x16\x03\x01TLS",
       false,
       {{RR::Line, "connect h itc high"}},
       "\x16\x03\x01TLS"},
      {"end of stream inside a line", "abc", true, {{RR::Eof, ""}}, ""},
      {"the longest line", longest + "\r\n", false, {{RR::Line, longest}}, ""},
      {"one byte too long", longest + "yz", false, {{RR::TooLong, ""}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The writer half-closes its end only when closeAfter is set, so "abc" then ends in Eof
    // instead of a wait.
    std::thread writer([&] {
      std::size_t done = 0;
      while (done < c.data.size()) {
        ssize_t n = ::send(sv[1], c.data.data() + done, c.data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
          break;
        done += static_cast<std::size_t>(n);
      }
      if (c.closeAfter)
        ::shutdown(sv[1], SHUT_WR);
    });
    PeerConnection conn(sv[0], "pair", nullptr);
    for (const auto& [result, text] : c.reads) {
      std::string line;
      EXPECT_EQ(conn.readLine(line), result);
      if (result == RR::Line) {
        EXPECT_EQ(line, text);
      }
    }
    // The writer is joined before the leftover check, so every byte has been written by then.
    writer.join();
    std::string left(64, '\0');
    // Non-blocking read of up to 64 bytes; if nothing is waiting, recv gives -1 and the leftover
    // is empty.
    const ssize_t n = ::recv(sv[0], left.data(), left.size(), MSG_DONTWAIT);
    left.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // After TooLong the leftover is not compared, since this test does not fix how much input the
    // reader consumed.
    if (c.reads.back().first != RR::TooLong) {
      EXPECT_EQ(left, c.left);
    }
    ::close(sv[1]);
  }
}

TEST(TransferPeerConnection, EchoLinesAreLoggedWholeShortAndWithoutSecrets) {
  TempDir dir;
  const auto file = dir.path() / "events.jsonl";
  {
    // Scoped so that the EventLog is destroyed before its file is read back.
    EventLog log;
    ASSERT_EQ(log.open(file.string()), "");
    LineLogger lines(log);
    // Lines cut across feeds, a CR LF split between feeds, an over-long line, a secret line,
    // a run longer than the line limit (skipped) and an unterminated rest (not logged).
    for (std::string_view piece : {"ab", "c\r", "\nde", "f\n", "userdata QUJD\n"})
      lines.feed(piece);
    // The feeds give "abc" (the CR held until the next feed brings the line feed), "def", a masked
    // userdata line, and 5000 L's cut to kMaxLogged with "truncated" set. The S run exceeds the
    // line limit and is dropped up to its line feed. "after" is logged, and "rest" has no line
    // feed, so five events in all.
    lines.feed(std::string(5000, 'L') + "\n");
    lines.feed(std::string(PeerConnection::kMaxLine + 10, 'S'));
    lines.feed("S\nafter\nrest");
  }
  std::ifstream in(file);
  std::vector<Json::Value> got;
  std::string line;
  while (std::getline(in, line)) {
    Json::Value v;
    std::istringstream ls(line);
    std::string errs;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), ls, &v, &errs)) << line;
    got.push_back(v);
  }
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0]["text"].asString(), "abc");
  EXPECT_EQ(got[1]["text"].asString(), "def");
  EXPECT_EQ(got[2]["text"].asString(), "userdata <13 bytes>");
  EXPECT_EQ(got[3]["text"].asString(), std::string(LineLogger::kMaxLogged, 'L'));
  EXPECT_TRUE(got[3]["truncated"].asBool());
  EXPECT_EQ(got[4]["text"].asString(), "after");
  // "truncated" appears only on a line that was cut.
  EXPECT_FALSE(got[4].isMember("truncated"));
}

// ---------------------------------------------------------------------------------------------
// Password decryption

struct PemKey {
  // Owns one EVP_PKEY and frees it at scope exit; EVP_PKEY_free accepts nullptr.
  EVP_PKEY* key = nullptr;
  ~PemKey() { EVP_PKEY_free(key); }
};

// Reads the first certificate in a PEM file and returns its public key. X509_get_pubkey hands back
// a key with its own reference, so the certificate can be freed at once and the caller owns the
// key. Throws if the file cannot be opened or parsed.
EVP_PKEY* loadPublicKey(const std::string& certFile) {
  FILE* f = std::fopen(certFile.c_str(), "r");
  if (f == nullptr)
    throw std::runtime_error("cannot open " + certFile);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr)
    throw std::runtime_error("cannot read " + certFile);
  EVP_PKEY* key = X509_get_pubkey(cert);
  X509_free(cert);
  return key;
}

// RSA encryption with PKCS#1 v1.5 padding. The first EVP_PKEY_encrypt call, with a null output,
// only reports the maximum length. The second writes the ciphertext, and out is trimmed to the
// length written. Each failure throws.
std::string rsaEncrypt(EVP_PKEY* key, const std::string& plain) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, plain.size()) <= 0)
    throw std::runtime_error("encrypt init failed");
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in,
                       plain.size()) <= 0)
    throw std::runtime_error("encrypt failed");
  out.resize(len);
  return out;
}

TEST(TransferUserdata, DecryptsWhatTheCertificateKeyEncrypted) {
  TlsServerContexts tls;
  ASSERT_EQ(tls.load(kCerts + "/server.pem", kCerts + "/server.key"), "");
  PemKey pub{loadPublicKey(kCerts + "/server.pem")};
  PemKey otherPub{loadPublicKey(kCerts + "/wrongname.pem")};
  // good is the password encrypted with server.pem's key, which the peer's private key can open;
  // foreign uses another certificate's key.
  const std::string good = b64_encode(rsaEncrypt(pub.key, kPassword), B64_STANDARD, true);
  const std::string foreign = b64_encode(rsaEncrypt(otherPub.key, kPassword), B64_STANDARD, true);
  struct Case {
    const char* name;
    std::string text;
    UserdataError expected;
  };
  // Ciphertexts of 3 and 4096 bytes decode as Base64 but cannot be decrypted, so they report
  // DecryptFailed rather than BadBase64. An empty text counts as BadBase64.
  const Case cases[] = {
      {"good", good, UserdataError::None},
      {"empty", "", UserdataError::BadBase64},
      {"not base64", "@@@@", UserdataError::BadBase64},
      {"line break inside", good.substr(0, 8) + "\n" + good.substr(8), UserdataError::BadBase64},
      {"short ciphertext", b64_encode("abc", B64_STANDARD, true), UserdataError::DecryptFailed},
      {"long ciphertext", b64_encode(std::string(4096, 'x'), B64_STANDARD, true),
       UserdataError::DecryptFailed},
  };
  for (const Case& c : cases) {
    // Starts as "stale", so each case also checks that a failure clears the output to "".
    std::string plain = "stale";
    EXPECT_EQ(decryptUserdata(tls.privateKey(), c.text, plain), c.expected) << c.name;
    EXPECT_EQ(plain, c.expected == UserdataError::None ? kPassword : "") << c.name;
  }
  // Under another key the padding check fails (or, with implicit rejection, yields bytes that
  // are not the password); either way the password is not recovered.
  std::string plain;
  const UserdataError e = decryptUserdata(tls.privateKey(), foreign, plain);
  EXPECT_TRUE(e == UserdataError::DecryptFailed || plain != kPassword);
  // A null key gives NotRsaKey, even for a good ciphertext.
  EXPECT_EQ(decryptUserdata(nullptr, good, plain), UserdataError::NotRsaKey);
}

// ---------------------------------------------------------------------------------------------
// The mode as a process, driven by a channel client of the test's own

std::string makeBlock(std::size_t minLength) {
  // Three fixed entries carry the password, the secret value and a file list with an escaped line
  // break. Filler entries of about 140 bytes are added only until minLength is reached, so
  // makeBlock(10) holds the fixed entries alone.
  std::string block = "com.halvoric.interactivetransfer.engine.password=" + kPassword +
                      "\\ncom.halvoric.interactivetransfer.engine.storage.config=" + kSecretValue +
                      "\\ncom.halvoric.interactivetransfer.engine.files=/data/a\\\\n/data/b\\n";
  std::size_t i = 0;
  while (block.size() < minLength)
    block += "com.halvoric.interactivetransfer.filler" + std::to_string(i++) + "=" +
             std::string(100, 'v') + "\\n";
  return block;
}

// The expected key list for a logged itc_block event, found by parsing the same block in process.
std::vector<std::string> keysOfBlock(const std::string& block) {
  std::vector<std::string> keys;
  for (const ItcEntry& e : parseItcBlock(block).entries)
    keys.push_back(e.name);
  return keys;
}

// A minimal client side of the channel conversation on plain OpenSSL. Blocking, with a receive
// time-out so that a broken peer fails the test instead of hanging it.
class ChannelClient {
 public:
  // Connects to the peer over loopback and throws on failure, since a constructor cannot use
  // ASSERT. The 10 s SO_RCVTIMEO makes a stalled read fail, which readLine reports as nullopt with
  // lastRead -1.
  explicit ChannelClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect failed");
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // TLS state is freed before the socket it runs on is closed.
  ~ChannelClient() {
    freeTls();
    if (fd_ >= 0)
      ::close(fd_);
  }
  // Not copyable, because it owns the descriptor and the OpenSSL objects.
  ChannelClient(const ChannelClient&) = delete;
  ChannelClient& operator=(const ChannelClient&) = delete;

  int fd() const { return fd_; }
  void setEol(std::string eol) { eol_ = std::move(eol); }

  // Writes through TLS when tls_ is set, otherwise on the raw socket, and requires one complete
  // write. A failed ASSERT here returns from send only; the calling test goes on.
  void send(const std::string& data) {
    if (tls_) {
      ASSERT_EQ(SSL_write(ssl_, data.data(), static_cast<int>(data.size())),
                static_cast<int>(data.size()));
    } else {
      ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(data.size()));
    }
  }
  // eol_ is "\n" unless setEol changes it, e.g. to "\r\n".
  void sendLine(const std::string& text) { send(text + eol_); }

  // One line without its LF, or nullopt at end of stream or error (lastRead tells which:
  // 0 end, -1 error). Reads one byte at a time, so nothing after the line is consumed.
  std::optional<std::string> readLine() {
    std::string line;
    for (;;) {
      char c = 0;
      int n = 0;
      if (tls_) {
        n = SSL_read(ssl_, &c, 1);
        if (n <= 0)
          lastRead = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
      } else {
        n = static_cast<int>(::recv(fd_, &c, 1, 0));
        if (n <= 0)
          lastRead = n == 0 ? 0 : -1;
      }
      if (n <= 0)
        return std::nullopt;
      if (c == '\n')
        return line;
      line += c;
    }
  }

  // Reads exactly `n` bytes (or fewer at end of stream).
  std::string readBytes(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      const int want = static_cast<int>(std::min(sizeof buf, n - out.size()));
      const int got =
          tls_ ? SSL_read(ssl_, buf, want) : static_cast<int>(::recv(fd_, buf, want, 0));
      if (got <= 0)
        break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  // Client handshake on the socket; "off" is handled by the caller (continueInClear).
  bool handshake(ChannelEncryption enc) {
    freeTls();
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx_,
                            enc == ChannelEncryption::High ? kStrongCipherList : kNullCipherList);
    SSL_CTX_load_verify_locations(ctx_, (kCerts + "/ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "localhost");
    tls_ = SSL_connect(ssl_) == 1;
    if (!tls_)
      ERR_clear_error();
    return tls_;
  }
  // Later I/O uses the raw socket, but ssl_ is kept, so cipher() and encryptedPassword() still
  // work.
  void continueInClear() { tls_ = false; }
  bool tlsActive() const { return tls_; }
  // Name of the negotiated cipher, or "" before any handshake.
  std::string cipher() const { return ssl_ ? SSL_get_cipher_name(ssl_) : ""; }

  // Encrypts with the public key of the certificate the peer presented in the handshake, so a
  // handshake must have run first, even for "off". The result is Base64 text for the userdata
  // line.
  std::string encryptedPassword(const std::string& password) {
    X509* cert = SSL_get1_peer_certificate(ssl_);
    EXPECT_NE(cert, nullptr);
    std::string cipher = rsaEncrypt(X509_get0_pubkey(cert), password);
    X509_free(cert);
    return b64_encode(cipher, B64_STANDARD, true);
  }

  // Steps 1-2: connect line, "initiateSSLhandshake", handshake (and clear for "off").
  void connectChannel(ChannelEncryption enc, const std::string& host = "localhost") {
    sendLine("connect " + host + " itc " + std::string(encryptionWord(enc)));
    ASSERT_EQ(readLine().value_or("<eof>"), "initiateSSLhandshake");
    ASSERT_TRUE(handshake(enc));
    if (enc == ChannelEncryption::Off)
      continueInClear();
  }

  // Steps 3-4 up to (not including) the server's verdict.
  void sendLogon(const std::string& user, const std::string& password, const std::string& block,
                 int versionReply = 24) {
    sendLine("user \"" + user + "\" version=24");
    EXPECT_EQ(readLine().value_or("<eof>"), "user=" + user);
    EXPECT_EQ(readLine().value_or("<eof>"), "version=" + std::to_string(versionReply));
    EXPECT_EQ(readLine().value_or("<eof>"), "domain=testpeer");
    for (std::size_t at = 0; at < block.size(); at += 1988)
      sendLine("itc_param " + block.substr(at, 1988));
    sendLine("userdata " + encryptedPassword(password));
  }

  // Stays 1 until a readLine fails; then 0 for end of stream, -1 for an error or time-out.
  int lastRead = 1;

 private:
  // The pointers are nulled after freeing, so a second call frees nothing twice.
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
  std::string eol_ = "\n";
};

class TransferPeer : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, writing to a connection the peer has closed fails with an error instead
  // of ending the test binary. SSL_write and some raw sends here do not pass MSG_NOSIGNAL.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // certName picks a matching pair; e.g. "expired" gives expired.pem and expired.key. Port 0 lets
  // the OS choose.
  std::unique_ptr<PeerProcess> start(std::vector<std::string> extra = {},
                                     const std::string& certName = "server") {
    std::vector<std::string> args = {"transfer",
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--cert",
                                     kCerts + "/" + certName + ".pem",
                                     "--key",
                                     kCerts + "/" + certName + ".key",
                                     "--user",
                                     kUser,
                                     "--password",
                                     kPassword,
                                     "--log",
                                     log_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<PeerProcess>(args, dir_.path() / "stderr.log");
  }

  // Rereads the whole log on every call. Lines that are not JSON add a failure but keep their
  // place.
  std::vector<Json::Value> events() const {
    std::vector<Json::Value> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      Json::Value v;
      std::istringstream s(line);
      std::string errs;
      EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), s, &v, &errs)) << line;
      out.push_back(v);
    }
    return out;
  }

  // Waits (up to 10 s) until the log holds `count` events named `name`; returns the last.
  Json::Value waitForEvent(const std::string& name, std::size_t count = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::size_t seen = 0;
      Json::Value last;
      for (const Json::Value& e : events())
        if (e["event"].asString() == name) {
          ++seen;
          last = e;
        }
      if (seen >= count)
        return last;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no " << count << " '" << name << "' event(s) in " << logText();
        return Json::Value();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::vector<std::string> eventNames() const {
    std::vector<std::string> names;
    for (const Json::Value& e : events())
      names.push_back(e["event"].asString());
    return names;
  }

  std::string logText() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir_;
  // Built from dir_, which must stay declared first.
  std::filesystem::path log_ = dir_.path() / "events.jsonl";
};

// The peer closed the connection (end of stream or reset) without sending anything else.
void expectClosed(ChannelClient& c) {
  EXPECT_EQ(c.readLine(), std::nullopt);
}

TEST_F(TransferPeer, LogsOnAndEchoesInEveryEncryptionMode) {
  auto peer = start();
  // A block of at least 2500 bytes, split at 1988, goes out in two itc_param pieces.
  const std::string block = makeBlock(2500);  // two pieces
  const ChannelEncryption modes[] = {ChannelEncryption::High, ChannelEncryption::None,
                                     ChannelEncryption::Off};
  std::size_t round = 0;
  for (ChannelEncryption enc : modes) {
    SCOPED_TRACE(std::string(encryptionWord(enc)));
    ++round;
    {
      ChannelClient c(peer->port());
      // Each round uses its own host name, so the last round's events can be told apart
      // ("host-3.example").
      c.connectChannel(enc, "host-" + std::to_string(round) + ".example");
      if (enc == ChannelEncryption::High)
        EXPECT_EQ(c.cipher().find("NULL"), std::string::npos) << c.cipher();
      else
        EXPECT_NE(c.cipher().find("NULL"), std::string::npos) << c.cipher();
      c.sendLogon(kUser, kPassword, block);
      ASSERT_EQ(c.readLine().value_or("<eof>"), "userdata-ok");
      // "off": the session goes on in clear on the raw socket.
      EXPECT_EQ(c.tlsActive(), enc != ChannelEncryption::Off);
      std::string binary;
      // i * 7 truncated to char runs through every byte value, NUL and LF included.
      for (int i = 0; i < 70000; ++i)
        binary += static_cast<char>(i * 7);
      c.sendLine("VUZ_AGENT_PROTOCOL=24");
      c.send(binary);
      EXPECT_EQ(c.readLine().value_or("<eof>"), "VUZ_AGENT_PROTOCOL=24");
      EXPECT_EQ(c.readBytes(binary.size()), binary);
    }
    // One "bytes" event per connection, written after the client closes. 22 is the length of
    // "VUZ_AGENT_PROTOCOL=24\n" and 70000 is the binary, so only what came after log-on is
    // counted.
    const Json::Value bytes = waitForEvent("bytes", round);
    EXPECT_EQ(bytes["count"].asUInt64(), 22u + 70000u);
  }
  // The conversation events of the last round, in order; its TLS hello is logged beside them.
  std::vector<Json::Value> all = events();
  std::vector<Json::Value> last;
  int hellos = 0;
  // Walks back from the end to the last "connect" event. A "client_hello" event may sit anywhere
  // among these, so hellos are counted and skipped rather than given a fixed place. Even "off"
  // logs one, since it also begins with a handshake.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if ((*it)["event"].asString() == "client_hello") {
      ++hellos;
      continue;
    }
    last.insert(last.begin(), *it);
    if ((*it)["event"].asString() == "connect")
      break;
  }
  EXPECT_EQ(hellos, 1) << logText();
  ASSERT_GE(last.size(), 5u) << logText();
  EXPECT_EQ(last[0]["host"].asString(), "host-3.example");
  EXPECT_EQ(last[0]["enc"].asString(), "off");
  EXPECT_EQ(last[1]["event"].asString(), "user");
  EXPECT_EQ(last[1]["name"].asString(), kUser);
  EXPECT_EQ(last[1]["version"].asInt(), 24);
  EXPECT_EQ(last[2]["event"].asString(), "itc_block");
  EXPECT_EQ(last[2]["length"].asUInt64(), block.size());
  // Two itc_param lines were sent, so the block is logged with pieces 2, its full length and its
  // key names.
  EXPECT_EQ(last[2]["pieces"].asInt(), 2);
  std::vector<std::string> keys;
  for (const Json::Value& k : last[2]["keys"])
    keys.push_back(k.asString());
  EXPECT_EQ(keys, keysOfBlock(block));
  EXPECT_EQ(last[3]["event"].asString(), "userdata");
  EXPECT_TRUE(last[3]["ok"].asBool());
  EXPECT_EQ(last[4]["event"].asString(), "line");
  EXPECT_EQ(last[4]["text"].asString(), "VUZ_AGENT_PROTOCOL=24");
  EXPECT_EQ(last.back()["event"].asString(), "bytes");
  // Secrets never reach the log, which only its owner may read.
  const std::string text = logText();
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  EXPECT_EQ(text.find(kSecretValue), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  // The log must be readable and writable by its owner only (mode 0600).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(peer->stop(), 0);  // SIGTERM ends it cleanly
}

TEST_F(TransferPeer, CrLfEndingsRepliesAndVersion) {
  // Two reply entries, a version reply of 31, and the sink handler after log-on.
  auto peer =
      start({"--itc-reply", "com.halvoric.interactivetransfer.engine.manifest.batchsize=5",
             "--itc-reply", "mngr_name=m1", "--version-reply", "31", "--after-logon", "sink"});
  {
    ChannelClient c(peer->port());
    // Every line the client sends ends in CR LF.
    c.setEol("\r\n");
    c.connectChannel(ChannelEncryption::High);
    c.sendLogon(kUser, kPassword, makeBlock(10), 31);
    // The replies arrive as one itc_param line, each entry followed by backslash-n, before
    // "userdata-ok".
    EXPECT_EQ(c.readLine().value_or("<eof>"),
              "itc_param com.halvoric.interactivetransfer.engine.manifest.batchsize=5\\nmngr_name="
              "m1\\n");
    EXPECT_EQ(c.readLine().value_or("<eof>"), "userdata-ok");
    c.send(std::string(5000, 'z'));
  }
  // The sink counts the 5000 bytes it received and reports them once the client has gone.
  EXPECT_EQ(waitForEvent("bytes")["count"].asInt(), 5000);
  // The sink logs no lines and sends nothing.
  for (const std::string& n : eventNames())
    EXPECT_NE(n, "line");
}

TEST_F(TransferPeer, RefusesWrongCredentialsAndMalformedUserdata) {
  auto peer = start();
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    std::string rawUserdata;  // when set, sent instead of the encrypted password
  };
  // Every case gets the same rejection line, whether the password is wrong, the user unknown or
  // the userdata unreadable.
  const Case cases[] = {
      {"wrong password", kUser, "not-the-password", ""},
      {"unknown user", "mallory", kPassword, ""},
      {"password prefix", kUser, kPassword.substr(0, 4), ""},
      {"not base64", kUser, kPassword, "userdata ***"},
      {"not a ciphertext", kUser, kPassword, "userdata QUJDRA=="},
      {"empty", kUser, kPassword, "userdata "},
  };
  std::size_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    ChannelClient client(peer->port());
    client.connectChannel(ChannelEncryption::High);
    if (c.rawUserdata.empty()) {
      client.sendLogon(c.user, c.password, makeBlock(10));
    } else {
      // Raw cases send the user line, read its three reply lines and send no parameter block.
      client.sendLine("user \"" + c.user + "\" version=24");
      for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(client.readLine().has_value());
      client.sendLine(c.rawUserdata);
    }
    EXPECT_EQ(client.readLine().value_or("<eof>"), "login rejected: invalid credentials");
    // The round-th "userdata" event belongs to this connection and is logged with ok false.
    const Json::Value e = waitForEvent("userdata", round);
    EXPECT_FALSE(e["ok"].asBool());
  }
  // No log-on succeeded: nothing reached a session handler.
  for (const std::string& n : eventNames())
    EXPECT_NE(n, "bytes");
  // A wrong password is not written to the log either.
  EXPECT_EQ(logText().find("not-the-password"), std::string::npos);
}

// What the client sees after its step at the faulted stage.
enum class Seen { Line, LineThenClose, Nothing, Closed, Reset };

// Each case starts a fresh peer with one fault and drives the client only up to that fault's
// stage.
TEST_F(TransferPeer, ScriptedFaults) {
  struct Case {
    std::string fault;
    Seen seen;
    std::string line;  // the line seen (Line, LineThenClose)
  };
  const Case cases[] = {
      {"connect:line=_ms=123 hello", Seen::Line, "_ms=123 hello"},
      {"connect:vuz_pc=9165 no agent", Seen::LineThenClose, "vuz_pc: 9165 no agent"},
      {"connect:drop", Seen::Closed, ""},
      {"connect:rst", Seen::Reset, ""},
      {"connect:silence", Seen::Nothing, ""},
      {"handshake:drop", Seen::Closed, ""},
      {"handshake:silence", Seen::Nothing, ""},
      {"logon:line=user=alice", Seen::Line, "user=alice"},
      {"logon:vuz_pc=busy", Seen::LineThenClose, "vuz_pc: busy"},
      {"logon:rst", Seen::Reset, ""},
      {"auth:reject", Seen::Line, "login rejected: invalid credentials"},
      {"auth:itc_fault=quota exceeded", Seen::Line, "itc_param FAULT quota exceeded"},
      {"auth:line=userdata-ok-not", Seen::Line, "userdata-ok-not"},
      {"auth:silence", Seen::Nothing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string stage = c.fault.substr(0, c.fault.find(':'));
    // kind is the text between ':' and '=', or up to the end. For "auth:itc_fault=quota exceeded",
    // stage is "auth" (4 characters) and '=' is at 14, so substr(5, 14 - 4 - 1) gives "itc_fault".
    // For "connect:drop", find returns npos, the oversized count takes the rest, and kind is
    // "drop".
    const std::string kind = c.fault.substr(stage.size() + 1, c.fault.find('=') - stage.size() - 1);
    auto peer = start({"--fault", c.fault});
    {
      ChannelClient client(peer->port());
      client.sendLine("connect localhost itc high");
      // connect faults act on the connect line, handshake faults after "initiateSSLhandshake",
      // logon faults after the user line, and auth faults after the full log-on.
      if (stage != "connect") {
        ASSERT_EQ(client.readLine().value_or("<eof>"), "initiateSSLhandshake");
        if (stage != "handshake") {
          ASSERT_TRUE(client.handshake(ChannelEncryption::High));
          if (stage == "logon") {
            client.sendLine("user \"" + kUser + "\" version=24");
          } else {
            client.sendLogon(kUser, kPassword, makeBlock(10));
          }
        }
      }
      // The fault event carries the stage and kind parsed from the script.
      const Json::Value fault = waitForEvent("fault");
      EXPECT_EQ(fault["stage"].asString(), stage);
      EXPECT_EQ(fault["kind"].asString(), kind);
      switch (c.seen) {
        case Seen::Line:
          // After a Line fault the connection stays up, and the next line is logged as a "line"
          // event.
          EXPECT_EQ(client.readLine().value_or("<eof>"), c.line);
          // The peer keeps reading and logs what comes next.
          client.sendLine("still there?");
          EXPECT_EQ(waitForEvent("line")["text"].asString(), "still there?");
          break;
        case Seen::LineThenClose:
          EXPECT_EQ(client.readLine().value_or("<eof>"), c.line);
          expectClosed(client);
          // lastRead 0 marks an orderly end rather than a reset or a time-out.
          EXPECT_EQ(client.lastRead, 0);
          break;
        case Seen::Closed:
          expectClosed(client);
          EXPECT_EQ(client.lastRead, 0);
          break;
        case Seen::Reset: {
          char b = 0;
          // A reset shows up as recv failing with ECONNRESET.
          EXPECT_EQ(::recv(client.fd(), &b, 1, 0), -1);
          EXPECT_EQ(errno, ECONNRESET);
          break;
        }
        case Seen::Nothing: {
          // The fault event is written before the peer goes quiet; nothing is pending and
          // the connection is still open.
          pollfd p{client.fd(), POLLIN, 0};
          // With a zero time-out, poll returns 0 at once when no byte is pending and the
          // connection has not closed.
          EXPECT_EQ(::poll(&p, 1, 0), 0);
          break;
        }
      }
    }
    // The peer survives every fault and ends cleanly.
    EXPECT_TRUE(peer->waitForLog("closed before log-on completed"));
    EXPECT_EQ(peer->stop(), 0);
    // Every peer writes to the same log_ path, so the file is removed and the next case's event
    // counts start from one.
    std::filesystem::remove(log_);
  }
}

TEST_F(TransferPeer, LaunchRestartsTlsOnTheSameSocket) {
  // After log-on the launch handler announces itself, ends the first TLS session with
  // close_notify, sends "reinitializeSSL" in clear and waits for a new handshake on the same
  // socket; after that it echoes.
  auto peer = start({"--after-logon", "launch"});
  for (ChannelEncryption enc : {ChannelEncryption::High, ChannelEncryption::None}) {
    SCOPED_TRACE(std::string(encryptionWord(enc)));
    ChannelClient c(peer->port());
    c.connectChannel(enc);
    c.sendLogon(kUser, kPassword, makeBlock(10));
    ASSERT_EQ(c.readLine().value_or("<eof>"), "userdata-ok");
    EXPECT_EQ(c.readLine().value_or("<eof>"), "launching execution interface");
    // close_notify ends the first TLS session; the next line comes in clear.
    EXPECT_EQ(c.readLine(), std::nullopt);
    EXPECT_EQ(c.lastRead, 0);
    c.continueInClear();
    EXPECT_EQ(c.readLine().value_or("<eof>"), "reinitializeSSL");
    ASSERT_TRUE(c.handshake(enc));
    c.sendLine("#get_package");
    EXPECT_EQ(c.readLine().value_or("<eof>"), "#get_package");
  }
  // "off" has no TLS to restart: the session simply goes on in clear.
  ChannelClient c(peer->port());
  // With "off" there is no launch line and no restart; the echo follows "userdata-ok" directly.
  c.connectChannel(ChannelEncryption::Off);
  c.sendLogon(kUser, kPassword, makeBlock(10));
  ASSERT_EQ(c.readLine().value_or("<eof>"), "userdata-ok");
  c.sendLine("#get_package");
  EXPECT_EQ(c.readLine().value_or("<eof>"), "#get_package");
}

TEST_F(TransferPeer, HostileInputEndsOnlyThatConnection) {
  // One peer serves every hostile connection and must still accept a normal log-on at the end.
  auto peer = start();
  struct Case {
    const char* name;
    std::function<void(ChannelClient&)> play;
    const char* event;  // logged for it
  };
  // Each case names the event its connection must log before the peer ends it.
  const Case cases[] = {
      {"garbage first line", [](ChannelClient& c) { c.sendLine("GET / HTTP/1.1"); }, "line"},
      {"endless first line", [](ChannelClient& c) { c.send(std::string(70 * 1024, 'a')); },
       "error"},
      {"TLS where the connect line belongs",
       [](ChannelClient& c) { c.send(std::string("\x16\x03\x01\x00\x05hello\n", 11)); }, "line"},
      {"no TLS after initiateSSLhandshake",
       [](ChannelClient& c) {
         // The user line is sent in clear where a handshake is due, which the peer logs as
         // "tls_error".
         c.sendLine("connect localhost itc high");
         c.readLine();
         c.sendLine("user \"alice\" version=24");
       },
       "tls_error"},
      {"parameter block over its limit",
       [](ChannelClient& c) {
         c.connectChannel(ChannelEncryption::Off);
         c.sendLine("user \"alice\" version=24");
         for (int i = 0; i < 3; ++i)
           c.readLine();
         // Twenty 60000-byte pieces (about 1.2 MB) are sent in one call without waiting. The block
         // outgrows the assembler's limit, and the connection ends with an "error" event.
         const std::string piece = "itc_param " + std::string(60000, 'p') + "\n";
         std::string all;
         for (int i = 0; i < 20; ++i)
           all += piece;
         ::send(c.fd(), all.data(), all.size(), MSG_NOSIGNAL);
       },
       "error"},
      {"unexpected line instead of userdata",
       [](ChannelClient& c) {
         c.connectChannel(ChannelEncryption::High);
         c.sendLine("user \"alice\" version=24");
         for (int i = 0; i < 3; ++i)
           c.readLine();
         c.sendLine("execute now");
       },
       "line"},
  };
  // Events accumulate in one log, so each kind keeps its own count for waitForEvent.
  std::size_t errors = 0, lines = 0, tls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      ChannelClient client(peer->port());
      c.play(client);
      // The peer ends the connection (a reset is fine for input it never read).
      std::string rest;
      char buf[4096];
      ssize_t n = 0;
      // Drains whatever the peer sent until it closes or resets the connection.
      while ((n = ::recv(client.fd(), buf, sizeof buf, 0)) > 0)
        rest.append(buf, static_cast<std::size_t>(n));
      EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
    }
    const std::string ev = c.event;
    std::size_t& counter = ev == "error" ? errors : ev == "line" ? lines : tls;
    waitForEvent(ev, ++counter);
  }
  // No part of the oversized block reaches the log.
  EXPECT_EQ(logText().find(std::string(100, 'p')), std::string::npos);
  // Still serving.
  ChannelClient c(peer->port());
  c.connectChannel(ChannelEncryption::High);
  c.sendLogon(kUser, kPassword, makeBlock(10));
  EXPECT_EQ(c.readLine().value_or("<eof>"), "userdata-ok");
}

TEST_F(TransferPeer, ServesTheCertificateItIsGiven) {
  // A client that checks the chain and the name "localhost" refuses each of these; the peer
  // logs the failed handshake and goes on serving.
  std::size_t round = 0;
  // The log file is kept across the three peers, so the tls_error count rises by one each round.
  for (const char* cert : {"wrongname", "expired", "selfsigned"}) {
    SCOPED_TRACE(cert);
    auto peer = start({}, cert);
    ChannelClient c(peer->port());
    c.sendLine("connect localhost itc high");
    ASSERT_EQ(c.readLine().value_or("<eof>"), "initiateSSLhandshake");
    EXPECT_FALSE(c.handshake(ChannelEncryption::High));
    EXPECT_FALSE(waitForEvent("tls_error", ++round)["text"].asString().empty());
    EXPECT_EQ(peer->stop(), 0);
  }
}

TEST_F(TransferPeer, ServesConnectionsConcurrentlyAndStopsWithOpenOnes) {
  auto peer = start();
  ChannelClient a(peer->port());
  ChannelClient b(peer->port());
  // a uses high and b uses none; b's 3000-byte block goes out in two pieces.
  a.connectChannel(ChannelEncryption::High);
  b.connectChannel(ChannelEncryption::None);
  a.sendLogon(kUser, kPassword, makeBlock(10));
  b.sendLogon(kUser, kPassword, makeBlock(3000));
  ASSERT_EQ(a.readLine().value_or("<eof>"), "userdata-ok");
  ASSERT_EQ(b.readLine().value_or("<eof>"), "userdata-ok");
  // b writes before a, yet each connection gets back only its own line.
  b.sendLine("from b");
  a.sendLine("from a");
  EXPECT_EQ(a.readLine().value_or("<eof>"), "from a");
  EXPECT_EQ(b.readLine().value_or("<eof>"), "from b");
  // A third client sits before log-on; SIGTERM still ends everything cleanly.
  ChannelClient idle(peer->port());
  idle.sendLine("connect localhost itc high");
  ASSERT_EQ(idle.readLine().value_or("<eof>"), "initiateSSLhandshake");
  EXPECT_EQ(peer->stop(), 0);
  // After stop, the logged-on connection is ended too.
  EXPECT_EQ(a.readLine(), std::nullopt);
}

TEST_F(TransferPeer, StartupFailuresAndUsageErrors) {
  const std::string log = (dir_.path() / "l").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
  };
  // Exit code 1 marks a setup failure found at start: a key that does not match the certificate,
  // or a bucket that is not a folder. Exit code 2 marks a usage error. In no case is "listening"
  // printed.
  const Case cases[] = {
      {"key of another certificate",
       {"transfer", "--cert", kCerts + "/server.pem", "--key", kCerts + "/client.key", "--user",
        "u", "--password", "p", "--log", log},
       1},
      {"bucket is not a folder",
       {"transfer", "--cert", kCerts + "/server.pem", "--key", kCerts + "/server.key", "--user",
        "u", "--password", "p", "--log", log, "--bucket", (dir_.path() / "missing").string()},
       1},
      {"missing --password",
       {"transfer", "--cert", kCerts + "/server.pem", "--key", kCerts + "/server.key", "--user",
        "u", "--log", log},
       2},
      {"bad fault",
       {"transfer", "--cert", kCerts + "/server.pem", "--key", kCerts + "/server.key", "--user",
        "u", "--password", "p", "--log", log, "--fault", "handshake:reject"},
       2},
  };
  for (const Case& c : cases) {
    // runProcess waits for the peer to exit and returns its exit code and output.
    const ProcessResult r = runProcess(FERRYBOX_TESTPEER_PATH, c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
    EXPECT_EQ(r.out.find("listening"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace ferrybox::test
