// Channels against ferrybox-testpeer's transfer server over loopback: log-on in every encryption
// mode, scripted faults, the ITC block, echo traffic, the TLS re-establishment, pacing, and
// close racing connect and log-on.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../unit/transport/miob_capture.hpp"
#include "PeerLog.hpp"
#include "TempDir.hpp"
#include "messages/PropertyFlags.hpp"
#include "messages/property_keys.hpp"
#include "messages/varsub.hpp"
#include "peer_process.hpp"
#include "runtime/common.hpp"
#include "runtime/conninfo.hpp"
#include "runtime/threads.hpp"
#include "transport/channel.hpp"
#include "transport/deb_pool.hpp"
#include "transport/ssl_support.hpp"
#include "transport/transport_interface.hpp"

namespace {

using ferrybox::test::MiobCapture;
using ferrybox::test::PeerProcess;
using ferrybox::test::readPeerEvents;
using ferrybox::test::TempDir;
using Clock = std::chrono::steady_clock;

// Build-time directory holding ca.pem and the certificate and key pairs that PeerOptions::cert
// names: server, wrongname, expired.
const std::string kCerts = FERRYBOX_TEST_CERTS_DIR;
// The peer starts with the same credentials, so logOn succeeds unless a fault is scripted. The
// password is also what the trace checks search for.
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "correct horse battery";

// Returns the whole file, or an empty string when it cannot be opened, so a search before the peer
// writes finds nothing.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// cert picks the certificate and key pair under kCerts; extra is appended to the peer's arguments
// for faults and scripted behaviour.
struct PeerOptions {
  std::string cert = "server";
  std::vector<std::string> extra;
};

class ChannelPeer : public ::testing::Test {
 protected:
  // Runs once for the suite. SIGPIPE is ignored so that writing to a peer that has gone away
  // returns an error, which WriteErrorPoisonsTheQueue relies on, instead of ending the process.
  static void SetUpTestSuite() {
    initialize_ssl();
    ::signal(SIGPIPE, SIG_IGN);  // as the library front does
  }

  void SetUp() override {
    // Every channel shares this client context. It caps TLS at 1.2, verifies against ca.pem, and
    // lets SSL_write return after part of a buffer and be retried with the buffer at another
    // address.
    ctx_ = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx_, nullptr);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx_, (kCerts + "/ca.pem").c_str(), nullptr), 1);
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // config_ carries the user, password, two file paths and validation, and itc_ is generated
    // from it. Tests that need other parameters replace itc_.
    config_.reset(var_init());
    var_set(config_.get(), PROP_KEY_USER, kUser);
    var_set(config_.get(), PROP_KEY_PASSWORD, kPassword);
    // The "/home/alice" paths are parameter values that must never appear in a trace.
    var_set(config_.get(), PROP_KEY_FILES, "/home/alice/a.txt\n/home/alice/b.txt");
    var_set(config_.get(), PROP_KEY_CERTIFICATEVALIDATE, "yes");
    itc_.reset(generate_itc_parameters(config_.get()));
    ASSERT_TRUE(itc_);
  }
  void TearDown() override {
    // Closes any channel a failed assertion left open, before the peer stops and the SSL context
    // it was created with is freed.
    if (ch_ != nullptr)
      channel_close(ch_);
    peer_.reset();
    SSL_CTX_free(ctx_);
  }

  void startPeer(const PeerOptions& o) {
    // The peer listens on an ephemeral loopback port, read back through port(). It writes JSON
    // event lines to peer.log, which the tests search as plain text.
    std::vector<std::string> args = {"transfer",
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--cert",
                                     kCerts + "/" + o.cert + ".pem",
                                     "--key",
                                     kCerts + "/" + o.cert + ".key",
                                     "--user",
                                     kUser,
                                     "--password",
                                     kPassword,
                                     "--log",
                                     (dir_.path() / "peer.log").string()};
    args.insert(args.end(), o.extra.begin(), o.extra.end());
    peer_ = std::make_unique<PeerProcess>(args, dir_.path() / "peer.err");
  }
  std::string peerLog() const { return readFile(dir_.path() / "peer.log"); }

  // Each channel is a "control" channel for host "localhost" with ITC authentication; its traces
  // and messages go to cap_.
  CHANNEL makeChannel(int encryptMode) {
    return channel_create("control", "localhost", CHNL_AUTHENTICATION_ITC, encryptMode, ctx_,
                          nullptr, nullptr, cap_.miob());
  }
  // Returns 1 on success and 0 on the failures below. The 5 second default bounds the wait on a
  // silent peer.
  int connect(CHANNEL ch, int timeoutMs = 5000) {
    return channel_connect(ch, "127.0.0.1", peer_->port(), CHNL_PROTOCOL_TCP, timeoutMs,
                           itc_.get());
  }
  // Connects and logs on; -> true when logged on.
  bool logOn(int encryptMode) {
    // Stored in ch_ first, so TearDown closes it even when connect or log-on fails.
    ch_ = makeChannel(encryptMode);
    if (ch_ == nullptr)
      return false;
    if (connect(ch_) != 1)
      return false;
    return channel_logon(ch_, kUser, kPassword, 5000) == 1;
  }
  // Returns one line without its newline. A negative result becomes text, so a server close reads
  // as "<-1>".
  std::string readLine() {
    char buf[4096];
    int err = 0;
    const int r = channel_readline_complete(ch_, buf, sizeof(buf), &err);
    if (r < 0)
      return "<" + std::to_string(r) + ">";
    return std::string(buf, static_cast<size_t>(r));
  }

  TempDir dir_;
  MiobCapture cap_;
  SSL_CTX* ctx_ = nullptr;
  VarTablePtr config_;
  VarTablePtr itc_;
  std::unique_ptr<PeerProcess> peer_;
  CHANNEL ch_ = nullptr;
};

TEST_F(ChannelPeer, LogsOnInEveryEncryptionMode) {
  // Each mode, with the word the peer logs for it and whether the handshake completes: NONE
  // completes one, and UNSIGNED starts one without completing it.
  const struct {
    int mode;
    const char* word;
    unsigned char trafficEncrypted;
  } cases[] = {{CHNL_ENCRYPTION_STRONG, "high", 1},
               {CHNL_ENCRYPTION_NONE, "none", 1},
               {CHNL_ENCRYPTION_UNSIGNED, "off", 0}};
  startPeer({});
  for (const auto& c : cases) {
    cap_.clear();
    ASSERT_TRUE(logOn(c.mode)) << c.word << "\n" << cap_.allTraces() << peer_->stderrText();
    EXPECT_EQ(channel_get_protocol_version(ch_), 24);
    ssl_handler_info info{};
    ASSERT_EQ(channel_get_ssl_info(ch_, &info), 1);
    EXPECT_EQ(info.sslHandshakeInitiated, 1);
    EXPECT_EQ(info.sslHandshakeComplete, c.trafficEncrypted) << c.word;
    // The session's line protocol works in the mode's form (the peer echoes).
    EXPECT_EQ(channel_enqueue_msg(ch_, "hello peer\n"), 1);
    EXPECT_EQ(readLine(), "hello peer") << c.word;
    // The peer records the mode word in its "enc" field.
    EXPECT_NE(peerLog().find(std::string("\"enc\":\"") + c.word + "\""), std::string::npos)
        << c.word;
    // Secrets never reach a trace: neither the password nor the parameter values.
    const std::string traces = cap_.allTraces();
    EXPECT_EQ(traces.find(kPassword), std::string::npos);
    EXPECT_EQ(traces.find("/home/alice"), std::string::npos);
    // The message name "userdata" is traced; only its values are kept out.
    EXPECT_NE(traces.find("userdata, "), std::string::npos);
    channel_close(ch_);
    ch_ = nullptr;
  }
  // At least one log-on sent userdata that the peer accepted.
  EXPECT_NE(peerLog().find("\"event\":\"userdata\",\"ok\":true"), std::string::npos) << peerLog();
}

TEST_F(ChannelPeer, ScriptedFaultsEndWithTheirMessages) {
  // Each case names a certificate and fault for the peer and the outcome the channel must report.
  struct Case {
    const char* name;
    PeerOptions peer;
    bool connects;   // channel_connect is expected to succeed
    unsigned msgId;  // message expected (0: none checked)
    std::string params;
    // The silence cases cut the waiting step's timeout to 600 ms, so they fail quickly.
    int connectTimeoutMs = 5000;
    int logonTimeoutMs = 5000;
  };
  // msgId 0 checks only return codes. params, when not empty, must equal the message's parameter
  // text.
  const std::vector<Case> cases = {
      {"wrong certificate name", {"wrongname", {}}, false, 41015, ""},
      {"expired certificate", {"expired", {}}, false, 41015, ""},
      {"login rejected", {"server", {"--fault", "auth:reject"}}, true, 41027, ""},
      {"server fault line",
       {"server", {"--fault", "auth:itc_fault=no such user"}},
       true,
       41027,
       ""},
      {"process controller text",
       {"server", {"--fault", "connect:vuz_pc=disk full"}},
       false,
       60016,
       "host='localhost' err='disk full'"},
      {"process controller raw message refusing the credentials",
       {"server",
        {"--fault",
         std::string("connect:vuz_pc=_ms=pc\xFE_si=agent\xFE_mid=9165\xFE_sev=0\xFEuser=alice")}},
       false,
       41027,
       ""},
      {"unexpected line at connect",
       {"server", {"--fault", "connect:line=hello there"}},
       false,
       41011,
       "msg='hello there'"},
      {"unexpected line at log-on",
       {"server", {"--fault", "logon:line=what now"}},
       true,
       41011,
       "msg='what now'"},
      {"silence at connect", {"server", {"--fault", "connect:silence"}}, false, 0, "", 600},
      {"silence in the handshake", {"server", {"--fault", "handshake:silence"}}, false, 0, "", 600},
      {"silence at log-on", {"server", {"--fault", "logon:silence"}}, true, 0, "", 5000, 600},
      {"drop at connect", {"server", {"--fault", "connect:drop"}}, false, 0, ""},
      {"reset at connect", {"server", {"--fault", "connect:rst"}}, false, 0, ""},
      {"drop after the password", {"server", {"--fault", "auth:drop"}}, true, 0, ""},
      {"reset at log-on", {"server", {"--fault", "logon:rst"}}, true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cap_.clear();
    // Each case gets a fresh peer, stopped at the end of the loop body.
    startPeer(c.peer);
    ch_ = makeChannel(CHNL_ENCRYPTION_STRONG);
    ASSERT_NE(ch_, nullptr);
    const int connected = connect(ch_, c.connectTimeoutMs);
    EXPECT_EQ(connected, c.connects ? 1 : 0) << cap_.allTraces();
    if (connected == 1) {
      // A case that connects must fail at log-on instead, returning 0.
      EXPECT_EQ(channel_logon(ch_, kUser, kPassword, c.logonTimeoutMs), 0) << cap_.allTraces();
    }
    if (c.msgId != 0) {
      EXPECT_TRUE(cap_.hasMessage(c.msgId)) << cap_.allTraces();
      if (!c.params.empty()) {
        EXPECT_EQ(cap_.paramsOf(c.msgId), c.params);
      }
    }
    channel_close(ch_);
    ch_ = nullptr;
    peer_.reset();
  }
}

// The size of the block the channel will send, built the same way (same host information).
size_t blockSizeWith(vartable* itc, int port) {
  // The host's connection information, read the way the channel reads it, so the computed size
  // matches the block actually sent.
  ConnectionInfoStruct ci{};
  getConnectionInfoPrivateImpl(&ci, nullptr);
  const std::string prefix = PROP_CONNECTION_PREFIX;
  std::string block;
  // The keys mirror what the channel adds to the table. port is the peer's, and the agent is
  // "localhost", the host makeChannel uses.
  channel_flatten_itc_block(itc,
                            {{prefix + ".interface.mac_address", ci.MACaddress},
                             {prefix + ".inteface.name", ci.nicInterfaceName},
                             {prefix + ".itc_host", ci.hostName},
                             {prefix + ".interface.inet_host_name", ci.hostName},
                             {prefix + ".interface.itc_ip", ci.hostIP},
                             {prefix + ".interface.inet_address", ci.hostIP},
                             {prefix + ".port", std::to_string(port)},
                             {prefix + ".agent", "localhost"},
                             {PROP_KEY_OS_ARCH, ci.OSArch},
                             {PROP_KEY_OS_NAME, ci.OSName},
                             {PROP_KEY_OS_VERSION, ci.OSVersion}},
                            block);
  return block.size();
}

TEST_F(ChannelPeer, ItcBlocksArriveWholeAtTheBoundary) {
  startPeer({});
  // Targets on either side of 1988 bytes, the piece size the ceiling division below uses, and one
  // that needs three pieces.
  for (const size_t target : {size_t{1988}, size_t{1989}, size_t{5000}}) {
    SCOPED_TRACE(target);
    cap_.clear();
    // Pad the table with a key whose value makes the block exactly `target` bytes.
    const std::string padKey = "com.halvoric.interactivetransfer.engine.padding";
    // A one-character pad value gives the base size; the padding then has target - base + 1
    // characters. With base 1500 and target 1988, the value has 489 characters and the block has
    // 1500 - 1 + 489 = 1988 bytes.
    VarTablePtr itc(generate_itc_parameters(config_.get()));
    var_set(itc.get(), padKey.c_str(), "x");
    const size_t base = blockSizeWith(itc.get(), peer_->port());
    ASSERT_LT(base, target);
    const std::string padding(target - base + 1, 'p');
    // Regenerated, so the measured table and the sent one differ only in the pad value.
    itc.reset(generate_itc_parameters(config_.get()));
    var_set(itc.get(), padKey.c_str(), padding.c_str());
    ASSERT_EQ(blockSizeWith(itc.get(), peer_->port()), target);
    itc_ = std::move(itc);

    ASSERT_TRUE(logOn(CHNL_ENCRYPTION_STRONG)) << cap_.allTraces() << peer_->stderrText();
    // Pieces of at most 1988 bytes: 1988 gives 1, 1989 gives 2, and 5000 gives 3.
    const size_t pieces = (target + 1987) / 1988;
    size_t itcTraces = 0;
    for (const auto& t : cap_.traces()) {
      if (t.find("Enqueued outgoing control channel message: itc_param, ") != std::string::npos) {
        ++itcTraces;
      }
    }
    // One itc_param trace for each piece sent.
    EXPECT_EQ(itcTraces, pieces);
    const std::string log = peerLog();
    // The peer reassembled a block of exactly target bytes from that many pieces.
    EXPECT_NE(log.find("\"event\":\"itc_block\",\"length\":" + std::to_string(target)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\"pieces\":" + std::to_string(pieces)), std::string::npos) << log;
    // The pad key reaches the peer, but its value never reaches a trace.
    EXPECT_NE(log.find(padKey), std::string::npos);
    EXPECT_EQ(cap_.allTraces().find(padding), std::string::npos);
    channel_close(ch_);
    ch_ = nullptr;
  }
}

TEST_F(ChannelPeer, ServerMayAddParametersButNotReplaceThem) {
  // The peer's ITC reply tries to replace the files value and adds a batch size.
  startPeer(PeerOptions{"server",
                        {"--itc-reply", std::string(PROP_KEY_FILES) + "=/etc/shadow", "--itc-reply",
                         "com.halvoric.interactivetransfer.engine.manifest.batchsize=25"}});
  ASSERT_TRUE(logOn(CHNL_ENCRYPTION_STRONG)) << cap_.allTraces() << peer_->stderrText();
  // The channel kept its own files value, accepted the new key, and traced that it refused the
  // server's files value.
  const char* files = var_get(itc_.get(), PROP_KEY_FILES);
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(std::string(files).find("/etc/shadow"), std::string::npos);
  const char* batch = var_get(itc_.get(), PROP_KEY_MANIFEST_BATCHSIZE);
  ASSERT_NE(batch, nullptr);
  EXPECT_STREQ(batch, "25");
  EXPECT_TRUE(cap_.traced(std::string("Refused the server's value for the ITC parameter '") +
                          PROP_KEY_FILES + "'"));
  // The reply's values are not traced either.
  EXPECT_EQ(cap_.allTraces().find("/etc/shadow"), std::string::npos);
}

// Gathers everything the channel delivers in data mode. The incoming callback drains the channel
// and appends under mu; waitFor waits up to 20 seconds for at least n bytes.
struct Collector {
  CHANNEL ch = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::string bytes;

  static void onIncoming(void* ctx) {
    auto* c = static_cast<Collector*>(ctx);
    char buf[65536];
    // Reads until channel_read returns 0 or an error, so one callback takes everything that is
    // ready.
    for (;;) {
      int err = 0;
      const int n = channel_read(c->ch, buf, sizeof(buf), &err);
      if (n <= 0)
        break;
      std::lock_guard<std::mutex> g(c->mu);
      c->bytes.append(buf, static_cast<size_t>(n));
      // Notified for each chunk, so waitFor rechecks the size.
      c->cv.notify_all();
    }
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::seconds(20), [&] { return bytes.size() >= n; });
  }
};

TEST_F(ChannelPeer, EchoesLinesAndDataElements) {
  startPeer({});
  ASSERT_TRUE(logOn(CHNL_ENCRYPTION_STRONG)) << cap_.allTraces();
  // Many lines at once: the echo comes back in large TLS records, read 2047 bytes at a time.
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    // Line i carries i % 37 'z' characters, from 0 to 36, so line lengths vary.
    const std::string line = "line " + std::to_string(i) + " " + std::string(i % 37, 'z');
    ASSERT_EQ(channel_enqueue_msg(ch_, (line + "\n").c_str()), 1);
    // "|" marks each line end, so a split or merged line shows in the comparison.
    expected += line + "|";
  }
  std::string got;
  for (int i = 0; i < 200; ++i)
    got += readLine() + "|";
  EXPECT_EQ(got, expected);

  // Data mode: elements out through the outgoing queue, bytes back through the incoming routine.
  deb_pool* pool = deb_pool_create(4, 8, nullptr);
  ASSERT_EQ(channel_set_data_mode(ch_, pool), 1);
  Collector collector;
  collector.ch = ch_;
  ASSERT_EQ(channel_register_incoming_callback(ch_, Collector::onIncoming, &collector), 1);
  std::mt19937 rng(7);
  std::string sent;
  // Set when each buffer is released. The loop waits on it, up to 5 seconds a try, when the pool
  // has no free output buffer.
  const EVENT_ID released = create_event();
  for (int i = 0; i < 40; ++i) {
    data_element_buffer* debp = deb_allocate(pool, OUTPUT_TYPE, 0);
    while (debp == nullptr) {
      wait_for_event(released, 5000);
      debp = deb_allocate(pool, OUTPUT_TYPE, 0);
    }
    // Payload lengths run from 1 to DE_MAX_PAYLOAD, from a fixed seed, so every run sends the same
    // bytes.
    const int len = 1 + static_cast<int>(rng() % DE_MAX_PAYLOAD);
    debp->deb_dataElement.de_type = DE_DATA;
    debp->deb_dataElement.de_stream = 1;
    de_set_length(&debp->deb_dataElement, len);
    for (int b = 0; b < len; ++b)
      debp->deb_dataElement.de_data[b] = static_cast<uint8_t>(rng());
    // The whole element, header and payload, is sent. It is copied into sent before the enqueue,
    // because afterwards the buffer belongs to the channel and can be released and reused.
    debp->deb_remLen = DE_HEADER_LENGTH + len;
    debp->deb_release_event[0] = released;
    sent.append(reinterpret_cast<const char*>(debp->deb_ptr),
                static_cast<size_t>(debp->deb_remLen));
    ASSERT_EQ(channel_enqueue_deb(ch_, debp), 1);
  }
  // The echo must return every byte sent, in order.
  ASSERT_TRUE(collector.waitFor(sent.size()));
  {
    std::lock_guard<std::mutex> g(collector.mu);
    EXPECT_TRUE(collector.bytes == sent);
  }
  // The callback is removed before the close. The pool and event are destroyed only after the
  // channel is closed.
  channel_deregister_incoming_callback(ch_, "test done");
  channel_close(ch_);
  ch_ = nullptr;
  deb_pool_destroy(pool);
  destroy_event(released);
}

TEST_F(ChannelPeer, ReestablishesTlsAfterTheServerRestartsIt) {
  // "launch" makes the peer send a line after log-on and then close its TLS session.
  startPeer(PeerOptions{"server", {"--after-logon", "launch"}});
  ASSERT_TRUE(logOn(CHNL_ENCRYPTION_STRONG)) << cap_.allTraces();
  EXPECT_EQ(readLine(), "launching execution interface");
  EXPECT_EQ(readLine(), "<-1>");  // the server's close notification
  // After the state reset, the next line arrives in plain text, before the new handshake.
  ASSERT_EQ(channel_reset_ssl_state(ch_), 1);
  EXPECT_EQ(readLine(), "reinitializeSSL");
  // The handshake reruns on the same connection.
  ASSERT_EQ(channel_reestablish_ssl_client(ch_, 5), 1) << cap_.allTraces();
  EXPECT_TRUE(cap_.traced("The control channel SSL commuincation successfully reestablished"));
  ssl_handler_info info{};
  channel_get_ssl_info(ch_, &info);
  EXPECT_EQ(info.sslHandshakeComplete, 1);
  // Line traffic works again over the new TLS session.
  ASSERT_EQ(channel_enqueue_msg(ch_, "after relaunch\n"), 1);
  EXPECT_EQ(readLine(), "after relaunch");
}

TEST_F(ChannelPeer, NamesTheServerInEveryHandshakeOnlyForAHostName) {
  // The connect's handshake and the one that re-establishes TLS on the same handle both carry
  // the server name indication for a host name, and neither does for an address.
  const struct {
    const char* host;
    const char* sni;  // nullptr: no indication
  } cases[] = {{"localhost", "localhost"}, {"127.0.0.1", nullptr}};
  // Both cases share one peer and one log, so hellos are counted from a starting point.
  startPeer(PeerOptions{"server", {"--after-logon", "launch"}});
  const auto logFile = dir_.path() / "peer.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    cap_.clear();
    const size_t before = readPeerEvents(logFile, "client_hello").size();
    ch_ = channel_create("control", c.host, CHNL_AUTHENTICATION_ITC, CHNL_ENCRYPTION_STRONG, ctx_,
                         nullptr, nullptr, cap_.miob());
    ASSERT_NE(ch_, nullptr);
    ASSERT_EQ(connect(ch_), 1) << cap_.allTraces();
    ASSERT_EQ(channel_logon(ch_, kUser, kPassword, 5000), 1) << cap_.allTraces();
    EXPECT_EQ(readLine(), "launching execution interface");
    EXPECT_EQ(readLine(), "<-1>");
    ASSERT_EQ(channel_reset_ssl_state(ch_), 1);
    EXPECT_EQ(readLine(), "reinitializeSSL");
    ASSERT_EQ(channel_reestablish_ssl_client(ch_, 5), 1) << cap_.allTraces();
    // The peer logs a hello before it answers it: both are in the log once TLS is back.
    const auto hellos = readPeerEvents(logFile, "client_hello");
    // Two new hellos per case: the connect's and the re-establishment's.
    ASSERT_EQ(hellos.size(), before + 2) << peerLog();
    for (size_t i = before; i < hellos.size(); ++i) {
      // The sni field is present only for the host name, and then it carries that name.
      EXPECT_EQ(hellos[i].isMember("sni"), c.sni != nullptr) << hellos[i].toStyledString();
      if (c.sni != nullptr) {
        EXPECT_EQ(hellos[i]["sni"].asString(), c.sni);
      }
    }
    channel_close(ch_);
    ch_ = nullptr;
  }
}

// Sends `total` bytes in full-size elements and waits until the last one has been written.
double sendPaced(CHANNEL ch, deb_pool* pool, EVENT_ID released, int64_t total) {
  // Full elements are queued until total bytes are reached. An empty pool means waiting for a
  // release and retrying.
  const auto start = Clock::now();
  int64_t queued = 0;
  while (queued < total) {
    data_element_buffer* debp = deb_allocate(pool, OUTPUT_TYPE, 0);
    if (debp == nullptr) {
      wait_for_event(released, 5000);
      continue;
    }
    debp->deb_dataElement.de_type = DE_DATA;
    debp->deb_dataElement.de_stream = 1;
    de_set_length(&debp->deb_dataElement, DE_MAX_PAYLOAD);
    debp->deb_remLen = DE_HEADER_LENGTH + DE_MAX_PAYLOAD;
    debp->deb_release_event[0] = released;
    // Counts header plus payload, the unit the bandwidth limit is measured against.
    queued += debp->deb_remLen;
    EXPECT_EQ(channel_enqueue_deb(ch, debp), 1);
  }
  // Wait until the pool has every buffer back.
  for (;;) {
    // Takes every free output buffer, counts them and returns them. A count of 8, the pool's size
    // at creation, means every queued element has been written and released.
    std::vector<data_element_buffer*> held;
    data_element_buffer* d;
    while ((d = deb_allocate(pool, OUTPUT_TYPE, 0)) != nullptr)
      held.push_back(d);
    const size_t n = held.size();
    for (auto* h : held)
      deb_deallocate(pool, h);
    if (n == 8)
      break;
    wait_for_event(released, 100);
  }
  // Seconds from the first enqueue until every buffer is back.
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST_F(ChannelPeer, PacesToTheLimitAndCapsIdleCredit) {
  // "sink" makes the peer read and count data without echoing it.
  startPeer(PeerOptions{"server", {"--after-logon", "sink"}});
  const int64_t element = DE_HEADER_LENGTH + DE_MAX_PAYLOAD;
  // The timing formula below treats limit as bytes per second.
  for (const int64_t limit : {int64_t{1000000}, int64_t{10000000}, int64_t{100000000}}) {
    SCOPED_TRACE(limit);
    ASSERT_TRUE(logOn(CHNL_ENCRYPTION_UNSIGNED)) << cap_.allTraces();
    deb_pool* pool = deb_pool_create(0, 8, nullptr);
    const EVENT_ID released = create_event();
    ASSERT_EQ(channel_set_data_mode(ch_, pool), 1);
    ASSERT_EQ(channel_set_bandwidth_limit(ch_, static_cast<int>(limit)), 1);
    // About 1.5 s of data: the first element goes at once, the rest at the limit.
    const int64_t elements = (limit * 3 / 2) / element + 1;
    // Sends about 1.5 seconds of data plus one element: for a limit of 1,000,000, that is
    // 1,500,000 / element + 1 elements.
    const double seconds = sendPaced(ch_, pool, released, elements * element);
    // The first element goes at once, so the rest take (elements - 1) * element / limit seconds.
    const double expected = static_cast<double>((elements - 1) * element) / limit;
    // Allows up to 3% early, and up to 10% plus 50 ms late.
    EXPECT_GE(seconds, expected * 0.97);
    EXPECT_LE(seconds, expected * 1.10 + 0.05);
    // After 1.5 s of silence at most one second of credit is left: 1.5 s of data takes 0.5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double after = sendPaced(ch_, pool, released, elements * element);
    // One second of saved credit sends a second of data at once, leaving about expected - 1
    // seconds, roughly 0.5.
    const double capped = expected - 1.0;
    EXPECT_GE(after, capped * 0.90);
    EXPECT_LE(after, capped * 1.10 + 0.05);
    // Each limit gets a fresh log-on, pool and event.
    channel_close(ch_);
    ch_ = nullptr;
    deb_pool_destroy(pool);
    destroy_event(released);
  }
}

TEST_F(ChannelPeer, CloseFromAnotherThreadEndsConnectAndLogOn) {
  // connectFirst true means connect succeeds on this thread and the race is with log-on; false
  // means the race is with connect.
  struct Case {
    const char* name;
    const char* fault;
    bool connectFirst;  // the race is with channel_logon
  };
  // Each fault leaves the peer silent at a different step, so the waiter blocks there.
  const Case cases[] = {
      {"waiting for the conversation", "connect:silence", false},
      {"inside the TLS handshake", "handshake:silence", false},
      {"waiting for the log-on answers", "logon:silence", true},
      {"waiting for the password verdict", "auth:silence", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startPeer(PeerOptions{"server", {"--fault", c.fault}});
    CHANNEL ch = makeChannel(CHNL_ENCRYPTION_STRONG);
    ASSERT_NE(ch, nullptr);
    if (c.connectFirst) {
      ASSERT_EQ(connect(ch), 1);
    }
    cap_.clear();
    // Holds -1 until the waiter stores its call's return.
    std::atomic<int> result{-1};
    const auto start = Clock::now();
    // Read before the thread starts, so the waiter never touches peer_.
    const uint16_t port = peer_->port();
    std::thread waiter([&] {
      if (c.connectFirst) {
        result = channel_logon(ch, kUser, kPassword, 30000);
      } else {
        result = channel_connect(ch, "127.0.0.1", port, CHNL_PROTOCOL_TCP, 30000, itc_.get());
      }
    });
    // Close only once the other thread is inside the call (closing a channel that another
    // thread has not entered yet would free it under that thread).
    for (int i = 0; i < 500 && !cap_.traced("Waiting for the control channel initialization event");
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The trace must appear within 5 seconds (500 polls of 10 ms). Another 200 ms then lets the
    // waiter reach its wait.
    ASSERT_TRUE(cap_.traced("Waiting for the control channel initialization event"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Closing from this thread makes the waiter's call return 0.
    channel_close(ch);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    // Far from the 30 s the waiter would otherwise have waited.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0);
    // Each case's peer stops before the next case starts.
    peer_.reset();
  }
}

TEST_F(ChannelPeer, ShutdownSendsWhatIsQueued) {
  startPeer(PeerOptions{"server", {"--after-logon", "sink"}});
  ASSERT_TRUE(logOn(CHNL_ENCRYPTION_UNSIGNED)) << cap_.allTraces();
  size_t total = 0;
  // 400 lines of "queued line <i>", 100 dots and a newline. total is their combined length, the
  // count the sink must report.
  for (int i = 0; i < 400; ++i) {
    const std::string line = "queued line " + std::to_string(i) + std::string(100, '.') + "\n";
    ASSERT_EQ(channel_enqueue_msg(ch_, line.c_str()), 1);
    total += line.size();
  }
  // Shuts down with the lines still queued, then closes.
  channel_shutdown(ch_, "The transfer is terminating");
  channel_close(ch_);
  ch_ = nullptr;
  const std::string expected = "\"event\":\"bytes\",\"count\":" + std::to_string(total);
  // Polls peer.log for up to 5 seconds for the byte count event.
  for (int i = 0; i < 500 && peerLog().find("\"event\":\"bytes\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(peerLog().find(expected), std::string::npos) << peerLog();
}

TEST_F(ChannelPeer, WriteErrorPoisonsTheQueue) {
  startPeer({});
  ASSERT_TRUE(logOn(CHNL_ENCRYPTION_UNSIGNED)) << cap_.allTraces();
  // With the peer stopped, the channel is writing into a closed connection.
  peer_.reset();  // the server goes away
  bool failed = false;
  // Keeps enqueueing, up to 200 times at 10 ms, until the writer traces its error.
  for (int i = 0; i < 200 && !failed; ++i) {
    channel_enqueue_msg(ch_, "into the void\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    failed = cap_.traced("Channel error occured");
  }
  ASSERT_TRUE(failed) << cap_.allTraces();
  cap_.clear();
  // After the error the queue refuses new messages: enqueue returns 0, the message is traced as
  // discarded, and nothing is traced as sent.
  EXPECT_EQ(channel_enqueue_msg(ch_, "after the error\n"), 0);
  EXPECT_TRUE(cap_.traced("Discarded outgoing control channel message: after the error"));
  EXPECT_FALSE(cap_.traced("Sent a complete"));
}

TEST_F(ChannelPeer, ServerIdentityIsCheckedUnlessTurnedOff) {
  // The peer's certificate is "wrongname". Validation is on when the setting is absent and for
  // "yes" in either case; only "no" lets the connect succeed.
  const struct {
    const char* setting;  // certificatevalidate, nullptr: absent
    bool connects;
  } cases[] = {{nullptr, false}, {"yes", false}, {"YES", false}, {"no", true}};
  startPeer(PeerOptions{"wrongname", {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "(absent)");
    cap_.clear();
    // A fresh table with the user and the optional setting only; itc_ is replaced by parameters
    // generated from it.
    VarTablePtr config(var_init());
    var_set(config.get(), PROP_KEY_USER, kUser);
    if (c.setting != nullptr)
      var_set(config.get(), PROP_KEY_CERTIFICATEVALIDATE, c.setting);
    itc_.reset(generate_itc_parameters(config.get()));
    ch_ = makeChannel(CHNL_ENCRYPTION_STRONG);
    EXPECT_EQ(connect(ch_), c.connects ? 1 : 0) << cap_.allTraces();
    // 41015, the message the certificate cases expect, appears only when the connect fails.
    EXPECT_EQ(cap_.hasMessage(41015), !c.connects);
    channel_close(ch_);
    ch_ = nullptr;
  }
}

// A loopback listener whose accept queue is full: a further connect hangs in SYN-SENT.
class SilentListener {
 public:
  SilentListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listener_, 0);
    // Binding port 0 gave an ephemeral port; getsockname reads it back.
    socklen_t len = sizeof(a);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The listener has backlog 0 and never accepts. Four nonblocking connects fill its queue, and
    // 100 ms lets them settle, so the next connect gets no answer.
    for (int i = 0; i < 4; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      fillers_.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Closes the filler sockets first, then the listener.
  ~SilentListener() {
    for (int s : fillers_)
      ::close(s);
    ::close(listener_);
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(ChannelPeer, CloseOrAbortCutsATransportConnectShort) {
  // Two ways to cut the connect short: close alone, or abort followed by close.
  for (const bool useClose : {true, false}) {
    SCOPED_TRACE(useClose ? "close" : "abort");
    SilentListener silent;
    cap_.clear();
    CHANNEL ch = makeChannel(CHNL_ENCRYPTION_STRONG);
    ASSERT_NE(ch, nullptr);
    std::atomic<int> result{-1};
    const auto start = Clock::now();
    std::thread waiter([&] {
      // A 30 second timeout, which the checks below expect to be cut far short.
      result =
          channel_connect(ch, "127.0.0.1", silent.port(), CHNL_PROTOCOL_TCP, 30000, itc_.get());
    });
    // Up to 5 seconds for the connect trace, then 300 ms more, so the waiter is blocked in the
    // transport connect.
    for (int i = 0; i < 500 && !cap_.traced("Connecting to the control channel"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (useClose) {
      channel_close(ch);
      waiter.join();
    } else {
      // Abort makes the waiter return, but the channel still has to be closed.
      channel_abort_connection(ch);
      waiter.join();
      channel_close(ch);
    }
    // Either way, the connect returns 0 in under 10 seconds.
    EXPECT_EQ(result.load(), 0);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0);
  }
}

// A data channel over the accelerated transport needs no connect line and no log-on: the server
// announces "#data_channel_connected", TLS follows at once (modes 0 and 1) or not at all
// (mode 2). The conversation is driven here over the TCP binding standing in for that transport.
TEST_F(ChannelPeer, UdpDataChannelIsLoggedOnWithoutLogOn) {
  const struct {
    int mode;
    bool tls;
  } cases[] = {{CHNL_ENCRYPTION_STRONG, true},
               {CHNL_ENCRYPTION_NONE, true},
               {CHNL_ENCRYPTION_UNSIGNED, false}};
  // The UDP slot uses the TCP transport table for this test and is cleared at the end.
  channel_set_transport_table_for_testing(CHNL_PROTOCOL_UDP, tcp_transport_get_interface());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    cap_.clear();
    // A listener on an ephemeral loopback port, backlog 1, for the one connection.
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::listen(lfd, 1);
    socklen_t len = sizeof(a);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string firstLine;
    // The server announces the data channel, accepts TLS in the TLS modes, reads the client's
    // first line and echoes it back.
    std::thread server([&] {
      const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      // Written without the terminating NUL.
      const char hello[] = "#data_channel_connected\n";
      (void)!::write(fd, hello, sizeof(hello) - 1);
      SSL_CTX* sctx = nullptr;
      SSL* ssl = nullptr;
      if (c.tls) {
        sctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_max_proto_version(sctx, TLS1_2_VERSION);
        // NONE gets a NULL cipher, which needs security level 0; STRONG gets an AES-GCM suite.
        SSL_CTX_set_cipher_list(sctx, c.mode == CHNL_ENCRYPTION_NONE
                                          ? "NULL:@SECLEVEL=0"
                                          : "ECDHE-RSA-AES256-GCM-SHA384");
        SSL_CTX_use_certificate_chain_file(sctx, (kCerts + "/server.pem").c_str());
        SSL_CTX_use_PrivateKey_file(sctx, (kCerts + "/server.key").c_str(), SSL_FILETYPE_PEM);
        ssl = SSL_new(sctx);
        SSL_set_fd(ssl, fd);
        // A failed handshake is recorded in firstLine, which fails the final check.
        if (SSL_accept(ssl) != 1)
          firstLine = "<handshake failed>";
      }
      char ch;
      // Reads one byte at a time, so nothing past the first newline is consumed.
      while (firstLine.empty() || firstLine.back() != '\n') {
        const int n = ssl != nullptr ? SSL_read(ssl, &ch, 1) : static_cast<int>(::read(fd, &ch, 1));
        if (n != 1)
          break;
        firstLine.push_back(ch);
      }
      if (ssl != nullptr) {
        SSL_write(ssl, firstLine.data(), static_cast<int>(firstLine.size()));
        SSL_shutdown(ssl);
        SSL_free(ssl);
      } else {
        (void)!::write(fd, firstLine.data(), firstLine.size());
      }
      SSL_CTX_free(sctx);
      ::shutdown(fd, SHUT_WR);
      // After the half-close, reads until the client closes its end. Closing with unread client
      // data could reset the connection before the echo is read.
      char drain[256];
      while (::read(fd, drain, sizeof(drain)) > 0) {
      }
      ::close(fd);
    });
    ch_ = channel_create("data", "localhost", CHNL_AUTHENTICATION_ITC, c.mode, ctx_, nullptr,
                         nullptr, cap_.miob());
    ASSERT_NE(ch_, nullptr);
    ASSERT_EQ(
        channel_connect(ch_, "127.0.0.1", ntohs(a.sin_port), CHNL_PROTOCOL_UDP, 5000, itc_.get()),
        1)
        << cap_.allTraces();
    // The channel reached logged on without enqueuing any connect message.
    EXPECT_TRUE(cap_.traced("The data channel state is now: logged on"));
    EXPECT_FALSE(cap_.traced("Enqueued outgoing data channel message: connect"));
    ssl_handler_info info{};
    channel_get_ssl_info(ch_, &info);
    // TLS completed in the TLS modes but not in UNSIGNED.
    EXPECT_EQ(info.sslHandshakeComplete, c.tls ? 1 : 0);
    // The first thing the server reads is the session's own line.
    ASSERT_EQ(channel_enqueue_msg(ch_, "#data_channel_started?\n"), 1);
    EXPECT_EQ(readLine(), "#data_channel_started?");
    channel_close(ch_);
    ch_ = nullptr;
    server.join();
    ::close(lfd);
    // The server's first read was exactly the session's line.
    EXPECT_EQ(firstLine, "#data_channel_started?\n");
  }
  channel_set_transport_table_for_testing(CHNL_PROTOCOL_UDP, nullptr);
}

}  // namespace
