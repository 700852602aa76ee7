// The UDP binding and the UDP BIO against an accepting "mxwan" session in the same process, over
// the loopback of a network namespace of the program's own (netns_sandbox.hpp), where
// /etc/hosts names the test relays and name look-ups never leave the host file.
//
// The accepting peer: a thread with its own session (two connections) on a wildcard UDP port,
// a listener at connection id 0, accept, then a script (echo, greeting, a connection that never
// answers a connect, no listener). Its target-host check records every name a set-up asks for,
// which shows whether the binding connected directly or through a relay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/netns_sandbox.hpp"
#include "binding_test_kit.hpp"
#include "bio_read_to_end.hpp"
#include "miob_capture.hpp"
#include "peer_process.hpp"  // FERRYBOX_TEST_CERTS_DIR
#include "runtime/common.hpp"
#include "runtime/sockstuf.hpp"
#include "runtime/threads.hpp"
#include "transport/channel.hpp"
#include "transport/ssl_handler.hpp"
#include "transport/ssl_support.hpp"
#include "transport/transport_bio.hpp"
#include "transport/transport_interface.hpp"
#include "transport/udp_binding.hpp"
#include "transport/udptrans_bio.hpp"
#include "transport/udptrans_session.hpp"

namespace {

using namespace std::chrono_literals;
using ferrybox::test::eventually;
using ferrybox::test::LoopThread;
using ferrybox::test::MiobCapture;
using ferrybox::test::readExactly;
using ferrybox::test::Routine;
using udptrans::UDP_SESSION;

constexpr int kConnectTimeoutMs = 20000;

int errnoOf(int err) {
  return err & ERRNUM_VALUE_MASK;
}

std::string errTextOf(int err) {
  return GetErrorMsg(ConvertErrorNum(static_cast<unsigned long>(err), ERRNUM_CAT_SOCKET));
}

// ---------------------------------------------------------------------------------------------
// The accepting peer

enum class PeerScript {
  echo,              // echoes every byte back
  greetThenEcho,     // sends "hello from the peer\n" first, then echoes
  silentConnection,  // its connection 0 waits in CONNECTING: a connect to it is never answered
  noListener,        // nothing at connection id 0: a connect to it is refused
  tlsEcho,           // a TLS server (test certificate) over a UDP BIO: answers "pong:" + line
  streamThenEnd,     // sends streamBytes bytes of streamByte(i) in uneven pieces, then shuts down
};

// Byte i of the streamThenEnd script: a pattern that shows a lost, doubled or moved byte.
char streamByte(size_t i) {
  return static_cast<char>((i * 7 + i / 251) & 0xff);
}

constexpr const char* kGreeting = "hello from the peer\n";

class AcceptingPeer {
 public:
  explicit AcceptingPeer(PeerScript script, size_t streamBytes = 0)
      : script_(script), streamBytes_(streamBytes) {
    sockaddr_storage bound{};
    const int sock = serverSocket(AF_INET, SOCK_DGRAM, 0, 0, 0, &bound);
    if (sock < 0) {
      ADD_FAILURE() << "no UDP socket for the peer";
      return;
    }
    port_ = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    udptrans::udp_session_options options;
    options.maxConnections = 2;
    options.session.handshake.is_local_host = &AcceptingPeer::recordTarget;
    options.session.handshake.local_host_ctx = this;
    sess_ = udptrans::udptrans_init_socket(sock, true, options);
    if (sess_ == nullptr) {
      ADD_FAILURE() << "no peer session";
      close(sock);
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~AcceptingPeer() {
    stop_ = true;
    if (sess_ != nullptr) {
      udptrans::udptrans_abort_session_connection(sess_);
    }
    if (thread_.joinable()) {
      thread_.join();
    }
    if (sess_ != nullptr) {
      udptrans::udptrans_term(sess_);
    }
  }
  int port() const { return port_; }
  std::vector<std::string> targets() {
    std::lock_guard<std::mutex> g(mu_);
    return targets_;
  }
  std::string received() {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
  }
  bool accepted() const { return accepted_.load(); }
  bool sawEndOfStream() const { return sawEnd_.load(); }
  // streamThenEnd: every byte sent and the stream shut down.
  bool streamSent() const { return streamSent_.load(); }
  // Shuts the peer's end of the stream down (the client then reads end of stream).
  void endStream() { endStream_ = true; }

 private:
  static bool recordTarget(void* ctx, const char* name) {
    auto* self = static_cast<AcceptingPeer*>(ctx);
    std::lock_guard<std::mutex> g(self->mu_);
    self->targets_.emplace_back(name != nullptr ? name : "");
    return true;
  }

  // Set-up: accepting, then the script's connection 0, then the session.
  bool setUp() {
    using namespace udptrans;
    if (udptrans_session_accept(sess_, 0) != 0 && errnoOf(errno) != EINPROGRESS) {
      return false;
    }
    const int cid = udptrans_create(sess_);
    if (cid != 0) {
      return false;
    }
    if (script_ == PeerScript::silentConnection) {
      // A connect to a connection that is connecting itself is taken without a reply.
      udptrans_set_connection_mode(sess_, cid, NONBLOCKING);
      udptrans_connect(sess_, cid, 9);
    } else if (script_ != PeerScript::noListener) {
      udptrans_listen(sess_, cid, 4);
      udptrans_set_connection_mode(sess_, cid, NONBLOCKING);
    }
    while (!stop_) {
      if (udptrans_session_wait_connected(sess_, 50) == 0) {
        return true;
      }
      if (errnoOf(errno) != ETIMEDOUT && errnoOf(errno) != EINPROGRESS) {
        return false;
      }
    }
    return false;
  }

  // Waits for `cid` to be readable; false when stopping or on an error. Shuts the stream down
  // when asked to.
  bool awaitReadable(int cid) {
    using namespace udptrans;
    while (!stop_) {
      if (endStream_.exchange(false) && cid != 0) {
        udptrans_shutdown(sess_, cid);
      }
      cnct_set rd;
      cnct_set wr;
      CNCT_SET(cid, &rd);
      const int rc = udptrans_select(sess_, &rd, &wr, 50, &interrupt_);
      if (rc < 0) {
        return false;
      }
      if (rc == 0 && CNCT_ISSET(cid, &rd)) {
        return true;
      }
    }
    return false;
  }

  void sendAll(int cid, const char* data, int len) {
    while (len > 0 && !stop_) {
      const int n = udptrans::udptrans_send(sess_, cid, data, len);
      if (n < 0) {
        return;
      }
      data += n;
      len -= n;
    }
  }

  void echo(int cid) {
    char buf[4096];
    while (awaitReadable(cid)) {
      const int n = udptrans::udptrans_recv(sess_, cid, buf, sizeof buf);
      if (n <= 0) {
        if (n == 0 || errnoOf(errno) != EAGAIN) {
          sawEnd_ = n == 0;
          return;
        }
        continue;
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        received_.append(buf, static_cast<size_t>(n));
      }
      sendAll(cid, buf, n);
    }
  }

  void run() {
    if (!setUp()) {
      return;
    }
    if (script_ == PeerScript::silentConnection || script_ == PeerScript::noListener) {
      while (!stop_) {
        std::this_thread::sleep_for(5ms);
      }
      return;
    }
    if (!awaitReadable(0)) {
      return;
    }
    const int cid = udptrans::udptrans_accept(sess_, 0);
    if (cid < 0) {
      return;
    }
    udptrans::udptrans_set_connection_mode(sess_, cid, udptrans::NONBLOCKING);
    accepted_ = true;
    if (script_ == PeerScript::greetThenEcho) {
      sendAll(cid, kGreeting, static_cast<int>(std::strlen(kGreeting)));
    }
    if (script_ == PeerScript::tlsEcho) {
      tlsEcho(cid);
      return;
    }
    if (script_ == PeerScript::streamThenEnd) {
      streamThenEnd(cid);
      return;
    }
    echo(cid);
  }

  // Sends the stream in pieces of uneven sizes (waiting while the connection takes no more),
  // shuts it down, then keeps the connection until the test ends.
  void streamThenEnd(int cid) {
    using namespace udptrans;
    std::string data(streamBytes_, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
      data[i] = streamByte(i);
    }
    size_t at = 0;
    for (size_t k = 1; at < data.size() && !stop_; ++k) {
      const int piece = static_cast<int>(std::min(data.size() - at, (k * 7919) % 70000 + 1));
      const int n = udptrans_send(sess_, cid, data.data() + at, piece);
      if (n > 0) {
        at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errnoOf(errno) != EAGAIN) {
        return;
      }
      cnct_set rd;
      cnct_set wr;
      CNCT_SET(cid, &wr);
      udptrans_select(sess_, &rd, &wr, 50, &interrupt_);
    }
    if (at == data.size() && udptrans_shutdown(sess_, cid) == 0) {
      streamSent_ = true;
    }
    while (!stop_) {
      std::this_thread::sleep_for(5ms);
    }
  }

  // A TLS server on the accepted connection, through a UDP BIO in blocking mode; it ends when
  // the client's session goes away.
  void tlsEcho(int cid) {
    const std::string certs = FERRYBOX_TEST_CERTS_DIR;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, (certs + "/server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, (certs + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "no test certificate in " << certs;
      SSL_CTX_free(ctx);
      return;
    }
    udptrans::udptrans_set_connection_mode(sess_, cid, udptrans::BLOCKING);
    SSL* ssl = SSL_new(ctx);
    SSL_set_bio(ssl, BIO_new_udptrans(sess_, cid, 0), BIO_new_udptrans(sess_, cid, 0));
    if (SSL_accept(ssl) == 1) {
      char buf[256];
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        {
          std::lock_guard<std::mutex> g(mu_);
          received_.assign(buf, static_cast<size_t>(n));
        }
        const std::string answer = "pong:" + std::string(buf, static_cast<size_t>(n));
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  PeerScript script_;
  size_t streamBytes_ = 0;
  UDP_SESSION sess_ = nullptr;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};
  std::atomic<bool> endStream_{false};
  std::atomic<bool> sawEnd_{false};
  std::atomic<bool> streamSent_{false};
  std::atomic<int> interrupt_{0};
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::string received_;
};

// ---------------------------------------------------------------------------------------------
// The binding under test

udp_transport_param paramFor(const char* server, int port, int cid = 0) {
  udp_transport_param p{};
  std::snprintf(p.udpServerName, sizeof p.udpServerName, "%s", server);
  p.udpServerPort = port;
  p.udpServerCid = cid;
  return p;
}

// A binding record with its message capture; terminated at the end of the test.
struct Binding {
  MiobCapture capture;
  udp_transport_param param{};
  udp_channel* chnl = nullptr;

  Binding(const char* cnctName, int cnctPort, const udp_transport_param& p) : param(p) {
    chnl = static_cast<udp_channel*>(
        udp_channel_init(cnctName, cnctPort, &param, 0, nullptr, nullptr, capture.miob()));
  }
  ~Binding() { term(); }
  void term() {
    if (chnl != nullptr) {
      udp_term(chnl);
      chnl = nullptr;
    }
  }
};

// A connected binding to `peer` with a BIO on its connection.
struct Connected {
  Binding b;
  BIO* bio = nullptr;
  explicit Connected(AcceptingPeer& peer)
      : b("127.0.0.1", peer.port(), paramFor("127.0.0.1", peer.port())) {
    if (b.chnl == nullptr || udp_connect(b.chnl, nullptr, kConnectTimeoutMs) != 1) {
      ADD_FAILURE() << "not connected: " << b.capture.allTraces();
      return;
    }
    bio = udp_get_bio(b.chnl);
    EXPECT_NE(bio, nullptr) << b.capture.allTraces();
  }
  ~Connected() {
    if (bio != nullptr) {
      BIO_free(bio);
    }
  }
};

// True while udp_wait_for_events runs (read under the binding's lock).
bool loopRunning(udp_channel* chnl) {
  wait_for_lock(chnl->udp_lock, -1);
  const bool running = chnl->udp_selectWaiter != 0;
  release_lock(chnl->udp_lock);
  return running;
}

// The frame of an event-loop test: a binding connected to a peer running `script` with a BIO,
// a routine for incoming events, and the loop on a thread of its own once started.
struct LoopRig {
  AcceptingPeer peer;
  Connected c;
  Routine in;
  std::optional<LoopThread> loop;

  explicit LoopRig(PeerScript script) : peer(script), c(peer) {}
  udp_channel* chnl() const { return c.b.chnl; }
  // Registers `in` for incoming events; true when the binding took it.
  bool registerIncoming() {
    return udp_register_incoming_callback(c.b.chnl, Routine::call, &in) == 1;
  }
  // Starts the loop; true once it waits.
  bool startLoop() {
    loop.emplace([this] { return udp_wait_for_events(c.b.chnl); });
    return eventually([&] { return loopRunning(c.b.chnl); });
  }
};

// ---------------------------------------------------------------------------------------------
// The table

TEST(UdpBindingTable, EverySlotIsTheUdpOperation) {
  const transport_interface* t = udp_transport_get_interface();
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->trnsprt_type, "udp");
  EXPECT_EQ(t->trnsprt_init, &udp_channel_init);
  EXPECT_EQ(t->trnsprt_connect, &udp_connect);
  EXPECT_EQ(t->trnsprt_get_bio, &udp_get_bio);
  EXPECT_EQ(t->trnsprt_register_incoming_callback, &udp_register_incoming_callback);
  EXPECT_EQ(t->trnsprt_get_incoming_pending, &udp_get_incoming_pending);
  EXPECT_EQ(t->trnsprt_feign_incoming_event, &udp_feign_incoming_event);
  EXPECT_EQ(t->trnsprt_deregister_incoming_callback, &udp_deregister_incoming_callback);
  EXPECT_EQ(t->trnsprt_register_outgoing_callback, &udp_register_outgoing_callback);
  EXPECT_EQ(t->trnsprt_deregister_outgoing_callback, &udp_deregister_outgoing_callback);
  EXPECT_EQ(t->trnsprt_wait_for_events, &udp_wait_for_events);
  EXPECT_EQ(t->trnsprt_abort_events_wait, &udp_abort_events_wait);
  EXPECT_EQ(t->trnsprt_term, &udp_term);
  EXPECT_EQ(t->trnsprt_set_no_drain, &udp_set_no_drain);
  EXPECT_EQ(t->trnsprt_abort_connection, &udp_abort_connection);
}

// ---------------------------------------------------------------------------------------------
// Relay decision

TEST(UdpBindingRelay, DecisionTable) {
  struct Case {
    const char* cnctName;
    int cnctPort;
    const char* serverName;
    int serverPort;
    bool relayed;
  } cases[] = {
      {"server.example.test", 49221, "server.example.test", 49221, false},
      {"SERVER.Example.TEST", 49221, "server.example.test", 49221, false},  // case ignored
      {"relay.example.test", 49221, "server.example.test", 49221, true},
      {"server.example.test", 49222, "server.example.test", 49221, true},  // port differs
      {"127.0.0.1", 49221, "127.0.0.1", 49221, false},
      {"127.0.0.2", 49221, "127.0.0.1", 49221, true},
      {"server.example.test", 49221, "server.example.test.", 49221,
       true},  // names compared as given
  };
  for (const Case& c : cases) {
    EXPECT_EQ(udp_binding_uses_relay(c.cnctName, c.cnctPort, c.serverName, c.serverPort), c.relayed)
        << c.cnctName << ":" << c.cnctPort << " for " << c.serverName << ":" << c.serverPort;
  }
}

// ---------------------------------------------------------------------------------------------
// Creation and refusals

TEST(UdpBindingInit, WithoutParameterOrRemoteIdReports41508) {
  MiobCapture capture;
  EXPECT_EQ(udp_channel_init("server.test", 49221, nullptr, 0, nullptr, nullptr, capture.miob()),
            nullptr);
  EXPECT_EQ(capture.paramsOf(41508), "server='server.test'");
  udp_transport_param p = paramFor("server.test", 49221, -1);
  capture.clear();
  EXPECT_EQ(udp_channel_init("server.test", 49221, &p, 0, nullptr, nullptr, capture.miob()),
            nullptr);
  EXPECT_TRUE(capture.hasMessage(41508));
}

TEST(UdpBindingState, OperationsRefusedBeforeConnect) {
  Binding b("127.0.0.1", 49221, paramFor("127.0.0.1", 49221));
  ASSERT_NE(b.chnl, nullptr);
  Routine r;
  struct Case {
    const char* api;
    std::function<bool()> refused;
  } cases[] = {
      {"udp_get_bio", [&] { return udp_get_bio(b.chnl) == nullptr; }},
      {"udp_register_outgoing_callback",
       [&] { return udp_register_outgoing_callback(b.chnl, Routine::call, &r) == 0; }},
      {"udp_register_incoming_callback",
       [&] { return udp_register_incoming_callback(b.chnl, nullptr, &r) == 0; }},
  };
  for (const Case& c : cases) {
    b.capture.clear();
    EXPECT_TRUE(c.refused()) << c.api;
    EXPECT_EQ(b.capture.paramsOf(41507), std::string("api='") + c.api + "'") << c.api;
  }
  // Quiet answers of an unconnected binding.
  EXPECT_EQ(udp_get_incoming_pending(b.chnl), -1);
  EXPECT_EQ(udp_wait_for_events(b.chnl), -1);
  EXPECT_EQ(udp_feign_incoming_event(b.chnl), 0);  // no incoming routine
  EXPECT_EQ(udp_deregister_incoming_callback(b.chnl), 0);
  EXPECT_EQ(udp_deregister_outgoing_callback(b.chnl), 0);
}

// ---------------------------------------------------------------------------------------------
// Connect

TEST(UdpBindingConnect, DirectAndRelayedSetUps) {
  struct Case {
    const char* cnctName;
    const char* serverName;
    bool relayed;
    const char* relayAddress;  // where the datagrams went when relayed
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", false, nullptr},
      {"LOCALHOST", "localhost", false, nullptr},  // same name ignoring case: direct
      {"relay-one.test", "ferry-server.test", true, "127.0.0.2"},
      {"127.0.0.3", "ferry-server.test", true, "127.0.0.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cnctName);
    AcceptingPeer peer(PeerScript::echo);
    Binding b(c.cnctName, peer.port(), paramFor(c.serverName, peer.port()));
    ASSERT_NE(b.chnl, nullptr);
    sockaddr_storage local{};
    ASSERT_EQ(udp_connect(b.chnl, &local, kConnectTimeoutMs), 1) << b.capture.allTraces();
    EXPECT_EQ(local.ss_family, AF_INET);
    EXPECT_NE(reinterpret_cast<const sockaddr_in*>(&local)->sin_port, 0);
    EXPECT_EQ(b.chnl->udp_relayed != 0, c.relayed);
    // The connect packet names the server, relayed or not.
    const auto targets = peer.targets();
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.front(), c.serverName);
    if (c.relayed) {
      EXPECT_STREQ(b.chnl->udp_routingInfo.ri_target_host, c.serverName);
      const auto* relay =
          reinterpret_cast<const sockaddr_in*>(&b.chnl->udp_routingInfo.ri_relay_address);
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &relay->sin_addr, text, sizeof text);
      EXPECT_STREQ(text, c.relayAddress);
      EXPECT_EQ(ntohs(relay->sin_port), peer.port());
    }
    // The stream works either way.
    BIO* bio = udp_get_bio(b.chnl);
    ASSERT_NE(bio, nullptr) << b.capture.allTraces();
    ASSERT_EQ(BIO_write(bio, "abc", 3), 3);
    EXPECT_EQ(readExactly(bio, 3), "abc");
    BIO_free(bio);
    // A second connect is refused.
    b.capture.clear();
    EXPECT_EQ(udp_connect(b.chnl, nullptr, kConnectTimeoutMs), 0);
    EXPECT_EQ(b.capture.paramsOf(41507), "api='udp_connect'");
  }
}

TEST(UdpBindingConnect, UnresolvableRelayReports41509) {
  // Two addresses are as bad as none: the relay must be one host.
  for (const char* relay : {"relay-two.test", "no-such-relay.test"}) {
    Binding b(relay, 49221, paramFor("ferry-server.test", 49221));
    ASSERT_NE(b.chnl, nullptr);
    EXPECT_EQ(udp_connect(b.chnl, nullptr, kConnectTimeoutMs), 0);
    EXPECT_EQ(b.capture.paramsOf(41509),
              std::string("relay='") + relay + "' server='ferry-server.test'");
    EXPECT_FALSE(b.capture.hasMessage(41502));
  }
}

// A UDP port that never answers.
struct SilentPort {
  int sock = -1;
  int port = 0;
  SilentPort() {
    sockaddr_storage bound{};
    sock = serverSocket(AF_INET, SOCK_DGRAM, 0, 0, 0, &bound);
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  }
  ~SilentPort() { close(sock); }
};

TEST(UdpBindingConnect, SilentPortTimesOut) {
  udptrans::udp_session_options quick;
  quick.session.handshake.connect_retry_interval_us = 20000;
  quick.session.handshake.max_connect_attempt = 3;
  struct Case {
    const char* what;
    const udptrans::udp_session_options* options;
    int timeoutMs;
  } cases[] = {
      {"the attempts run out (shortened retries, no time-out)", &quick, 0},
      {"the caller's time-out (protocol retries)", nullptr, 300},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SilentPort silent;
    udp_transport_param p = paramFor("127.0.0.1", silent.port);
    p.sessionOptions = k.options;
    Binding b("127.0.0.1", silent.port, p);
    ASSERT_NE(b.chnl, nullptr);
    EXPECT_EQ(udp_connect(b.chnl, nullptr, k.timeoutMs), 0);
    EXPECT_EQ(b.capture.paramsOf(41502), "server='127.0.0.1' port='" + std::to_string(silent.port) +
                                             "' err='" + errTextOf(ETIMEDOUT) + "'");
  }
}

// Runs udp_connect on a thread; `cut` runs once the set-up has started.
void connectAndCut(Binding& b, const std::function<void()>& cut, int* result) {
  std::atomic<bool> returned{false};
  std::thread t([&] {
    *result = udp_connect(b.chnl, nullptr, 0);
    returned = true;
  });
  EXPECT_TRUE(eventually([&] { return b.capture.traced("Connecting the UDP session"); }));
  EXPECT_FALSE(returned.load());
  cut();
  t.join();
}

TEST(UdpBindingConnect, AbortEndsASetUpAtOnce) {
  SilentPort silent;  // protocol retries: 11 attempts 3 s apart if nothing cut it short
  Binding b("127.0.0.1", silent.port, paramFor("127.0.0.1", silent.port));
  ASSERT_NE(b.chnl, nullptr);
  int result = -1;
  const auto start = std::chrono::steady_clock::now();
  connectAndCut(
      b, [&] { udp_abort_connection(b.chnl); }, &result);
  EXPECT_EQ(result, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // far below the 33 s of attempts
  EXPECT_TRUE(b.capture.hasMessage(41502));
}

TEST(UdpBindingConnect, TermDuringSetUpWaitsForTheConnect) {
  SilentPort silent;
  Binding b("127.0.0.1", silent.port, paramFor("127.0.0.1", silent.port));
  ASSERT_NE(b.chnl, nullptr);
  int result = -1;
  connectAndCut(
      b, [&] { b.term(); }, &result);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(b.capture.hasMessage(41502));  // ended by term: nothing to report
}

TEST(UdpBindingConnect, SessionTracesReachTheTransportTraceAtLevels2And3) {
  for (int level : {0, 1, 2, 3}) {
    SCOPED_TRACE(level);
    AcceptingPeer peer(PeerScript::echo);
    MiobCapture transportTrace;
    MiobCapture capture;
    udp_transport_param p = paramFor("127.0.0.1", peer.port());
    auto* chnl = static_cast<udp_channel*>(
        udp_channel_init("127.0.0.1", peer.port(), &p, level, transportTrace.miob()->traceRtn,
                         transportTrace.miob()->traceCtx, capture.miob()));
    ASSERT_NE(chnl, nullptr);
    EXPECT_EQ(chnl->udp_traceMask, level == 2 ? 0xA054 : level == 3 ? 0xA05D : 0);
    EXPECT_EQ(udp_connect(chnl, nullptr, kConnectTimeoutMs), 1);
    udp_term(chnl);
    EXPECT_EQ(transportTrace.traces().empty(), level < 2);
    EXPECT_FALSE(capture.traces().empty());  // the binding's own lines go to the block
  }
}

// ---------------------------------------------------------------------------------------------
// get_bio: the connection connect

TEST(UdpBindingGetBio, RefusedConnectionReports41504) {
  AcceptingPeer peer(PeerScript::noListener);
  Binding b("127.0.0.1", peer.port(), paramFor("127.0.0.1", peer.port()));
  ASSERT_EQ(udp_connect(b.chnl, nullptr, kConnectTimeoutMs), 1) << b.capture.allTraces();
  EXPECT_EQ(udp_get_bio(b.chnl), nullptr);
  EXPECT_EQ(b.capture.paramsOf(41504), "server='127.0.0.1' err='" + errTextOf(ECONNREFUSED) + "'");
}

TEST(UdpBindingGetBio, UnansweredConnectEndsWithTheConnectTimeOut) {
  AcceptingPeer peer(PeerScript::silentConnection);
  Binding b("127.0.0.1", peer.port(), paramFor("127.0.0.1", peer.port()));
  // What the set-up leaves of 1.5 s (at least 1 s) bounds the connection connect.
  ASSERT_EQ(udp_connect(b.chnl, nullptr, 1500), 1) << b.capture.allTraces();
  EXPECT_EQ(udp_get_bio(b.chnl), nullptr);
  EXPECT_EQ(b.capture.paramsOf(41504), "server='127.0.0.1' err='" + errTextOf(ETIMEDOUT) + "'");
}

TEST(UdpBindingGetBio, AbortAndTermEndAnUnansweredConnect) {
  for (bool useTerm : {false, true}) {
    SCOPED_TRACE(useTerm ? "term" : "abort");
    AcceptingPeer peer(PeerScript::silentConnection);
    Binding b("127.0.0.1", peer.port(), paramFor("127.0.0.1", peer.port()));
    ASSERT_EQ(udp_connect(b.chnl, nullptr, 0), 1) << b.capture.allTraces();  // 60 s for the BIO
    std::atomic<bool> returned{false};
    BIO* bio = reinterpret_cast<BIO*>(1);
    std::thread t([&] {
      bio = udp_get_bio(b.chnl);
      returned = true;
    });
    EXPECT_TRUE(eventually([&] { return b.capture.traced("Connecting UDP connection"); }));
    EXPECT_FALSE(returned.load());
    const auto start = std::chrono::steady_clock::now();
    if (useTerm) {
      b.term();
    } else {
      udp_abort_connection(b.chnl);
    }
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // far below the 60 s limit
    EXPECT_EQ(bio, nullptr);
    EXPECT_EQ(b.capture.hasMessage(41504), !useTerm);
  }
}

// ---------------------------------------------------------------------------------------------
// The UDP BIO

TEST(UdpBio, ClearBytesBothWaysAndWaits) {
  AcceptingPeer peer(PeerScript::echo);
  Connected c(peer);
  ASSERT_NE(c.bio, nullptr);
  EXPECT_EQ(transport_bio_kind(c.bio), TRANSPORT_BIO_UDP);
  // Nothing to read: a retryable read, and a read wait that times out.
  char buf[64];
  EXPECT_EQ(BIO_read(c.bio, buf, sizeof buf), -1);
  EXPECT_TRUE(BIO_should_retry(c.bio) && BIO_should_read(c.bio));
  EXPECT_EQ(BioRecvWait(c.bio, 50), 1);
  EXPECT_EQ(BioSendWait(c.bio, 1000), 0);
  // A large write crosses many packets and comes back whole, in order.
  std::string data;
  for (int i = 0; data.size() < 100000; ++i) {
    data += "line " + std::to_string(i) + "\n";
  }
  size_t sent = 0;
  while (sent < data.size()) {
    const int n = BIO_write(c.bio, data.data() + sent, static_cast<int>(data.size() - sent));
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else {
      ASSERT_TRUE(BIO_should_retry(c.bio) && BIO_should_write(c.bio));
      ASSERT_EQ(BioSendWait(c.bio, 5000), 0);
    }
  }
  EXPECT_EQ(BIO_puts(c.bio, "end\n"), 4);
  EXPECT_EQ(readExactly(c.bio, data.size() + 4), data + "end\n");
  EXPECT_EQ(peer.received(), data + "end\n");
}

// A closing channel cuts a handshake short through the BIO: a wait blocked without a limit
// ends at once with ECONNABORTED, and every later wait, read and write fails the same way
// without asking to retry.
TEST(UdpBio, AbortEndsABlockedWaitAndEveryLaterTransfer) {
  AcceptingPeer peer(PeerScript::echo);
  Connected c(peer);
  ASSERT_NE(c.bio, nullptr);
  auto waiter = std::async(std::launch::async, [&] {
    const int rc = BioRecvWait(c.bio, -1);
    return std::make_pair(rc, GetErrorNum(ERRNUM_CAT_SOCKET));
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the wait ended before the abort";
  ASSERT_EQ(BioAbortWaits(c.bio), 0);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto [rc, err] = waiter.get();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(errnoOf(err), ECONNABORTED);
  char buf[8];
  EXPECT_EQ(BIO_read(c.bio, buf, sizeof buf), -1);
  EXPECT_FALSE(BIO_should_retry(c.bio));
  EXPECT_EQ(BIO_write(c.bio, "x", 1), -1);
  EXPECT_FALSE(BIO_should_retry(c.bio));
  EXPECT_EQ(BioSendWait(c.bio, 1000), -1);
}

TEST(UdpBio, CtrlTable) {
  AcceptingPeer peer(PeerScript::greetThenEcho);
  Connected c(peer);
  ASSERT_NE(c.bio, nullptr);
  const long greeting = static_cast<long>(std::strlen(kGreeting));
  ASSERT_TRUE(
      eventually([&] { return BIO_ctrl(c.bio, BIO_CTRL_PENDING, 0, nullptr) == greeting; }));
  EXPECT_EQ(BioRecvWait(c.bio, 0), 0);
  int fd = 12345;
  struct Case {
    int cmd;
    long num;
    void* ptr;
    long expected;
  } cases[] = {
      {BIO_CTRL_GET_CLOSE, 0, nullptr, 0},  // the binding's BIO does not own the connection
      {BIO_CTRL_FLUSH, 0, nullptr, 1},
      {BIO_CTRL_DUP, 0, nullptr, 1},
      {BIO_CTRL_PENDING, 0, nullptr, greeting},
      {BIO_C_GET_FD, 0, &fd, -1},       // a connection id is no descriptor
      {BIO_CTRL_RESET, 0, nullptr, 0},  // anything else
      {BIO_CTRL_SET_CLOSE, BIO_NOCLOSE, nullptr, 1},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(BIO_ctrl(c.bio, k.cmd, k.num, k.ptr), k.expected) << "cmd " << k.cmd;
  }
  EXPECT_EQ(fd, 12345);
  EXPECT_EQ(udp_get_incoming_pending(c.b.chnl), greeting);
  EXPECT_EQ(readExactly(c.bio, static_cast<size_t>(greeting)), kGreeting);
  // Blocking mode and back.
  EXPECT_EQ(BioSetBlocking(c.bio, 1), 0);
  EXPECT_EQ(BIO_write(c.bio, "x", 1), 1);
  char echoed = 0;
  EXPECT_EQ(BIO_read(c.bio, &echoed, 1), 1);  // waits for the echo
  EXPECT_EQ(echoed, 'x');
  EXPECT_EQ(BioSetBlocking(c.bio, 0), 0);
  // The session and connection behind it.
  UDP_SESSION sess = nullptr;
  int cid = -1;
  EXPECT_EQ(udptrans_bio_connection(c.bio, &sess, &cid), 1);
  EXPECT_EQ(sess, c.b.chnl->udp_session);
  EXPECT_EQ(cid, c.b.chnl->udp_lclCid);
}

TEST(UdpBio, OnlyAnOwningBioReleasesTheConnection) {
  AcceptingPeer peer(PeerScript::echo);
  Connected c(peer);
  ASSERT_NE(c.bio, nullptr);
  UDP_SESSION sess = c.b.chnl->udp_session;
  const int cid = c.b.chnl->udp_lclCid;
  // Close flag 0 (the binding's BIOs): freeing leaves the connection working.
  BIO_free(udp_get_bio(c.b.chnl));
  ASSERT_EQ(BIO_write(c.bio, "ok", 2), 2);
  EXPECT_EQ(readExactly(c.bio, 2), "ok");
  // Close flag 1: freeing destroys the connection. It is half-closed at once (the peer reads
  // end of stream) and takes no more data.
  BIO_free(BIO_new_udptrans(sess, cid, 1));
  EXPECT_TRUE(eventually([&] { return peer.sawEndOfStream(); }));
  EXPECT_EQ(BIO_write(c.bio, "no", 2), -1);
  EXPECT_FALSE(BIO_should_retry(c.bio));
}

TEST(UdpBio, WaitsOnOtherBiosFailWith22) {
  BIO* mem = BIO_new(BIO_s_mem());
  BIO* empty = BIO_new(BIO_s_udptransp());  // no connection attached
  for (BIO* bio : {mem, empty}) {
    EXPECT_EQ(udptrans_bio_recv_wait(bio, 0), -1);
    EXPECT_EQ(errnoOf(GetErrorNum(ERRNUM_CAT_SOCKET)), EINVAL);
    EXPECT_EQ(udptrans_bio_send_wait(bio, 0), -1);
    EXPECT_EQ(udptrans_bio_set_blocking(bio, 1), -1);
  }
  EXPECT_EQ(BIO_ctrl(empty, BIO_CTRL_PENDING, 0, nullptr), -1);
  EXPECT_EQ(udptrans_bio_connection(mem, nullptr, nullptr), 0);
  BIO_free(mem);
  BIO_free(empty);
}

// Records both ways over the BIO, read as it comes and (as a channel in data mode reads) through
// the read buffer.
TEST(UdpBio, TlsHandshakeAndRecordsOverTheBio) {
  ASSERT_EQ(initialize_ssl(), 1);
  for (const bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "read buffer on" : "read buffer off");
    AcceptingPeer peer(PeerScript::tlsEcho);
    Connected c(peer);
    ASSERT_NE(c.bio, nullptr);
    int rootDepth = -1;
    unsigned char verified = 0;
    unsigned char clean = 1;
    ssl_callback_info cb{&rootDepth, "control", "127.0.0.1",       &verified,
                         &clean,     1,         c.b.capture.miob()};
    ssl_handler_info info{};
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, (std::string(FERRYBOX_TEST_CERTS_DIR) + "/ca.pem").c_str(),
                                  nullptr);
    ASSERT_EQ(setup_ssl(ctx, c.bio, &info, &cb, SSL_MODE_STRONG, "control"), 0);
    c.bio = nullptr;  // the handle owns it now
    int err = 0;
    int64_t now = 0;
    getustimer(&now);
    // The handshake waits with BioRecvWait / BioSendWait on the connection.
    ASSERT_EQ(
        initiate_ssl_handshake(&cb, &info, now + 20000000, SSL_get_rbio(info.sslHandle), &err), 1)
        << c.b.capture.allTraces();
    EXPECT_EQ(verified, 1);
    BIO* bio = SSL_get_rbio(info.sslHandle);
    if (buffered) {
      ASSERT_EQ(BioSetReadBuffering(bio, 1), 0);
    }
    ASSERT_EQ(send_encrypted(&cb, &info, "ping", 4, bio, &err), 4);
    std::string got;
    while (got.size() < 9 && BioRecvWait(bio, 10000) == 0) {
      char buf[64];
      const int n = recv_encrypted(&cb, &info, buf, sizeof buf, bio, &err);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      } else if (n != -1 || errnoOf(err) != EAGAIN) {
        break;
      }
    }
    EXPECT_EQ(got, "pong:ping");
    EXPECT_EQ(peer.received(), "ping");
    SSL_free(info.sslHandle);
    SSL_CTX_free(ctx);
  }
}

// ---------------------------------------------------------------------------------------------
// The UDP BIO's read buffer

// A few bytes at a time (a TLS record header's worth) are served from one session read: the
// BIO counts them for BIO_pending and its wait, refuses to switch off while they wait, and
// gives them before anything the connection says later; an abort still fails at once.
TEST(UdpBioReadBuffer, SmallReadsAreServedFromOneSessionRead) {
  AcceptingPeer peer(PeerScript::greetThenEcho);
  Connected c(peer);
  ASSERT_NE(c.bio, nullptr);
  const int greeting = static_cast<int>(std::strlen(kGreeting));
  UDP_SESSION sess = c.b.chnl->udp_session;
  const int cid = c.b.chnl->udp_lclCid;
  ASSERT_TRUE(
      eventually([&] { return udptrans::udptrans_get_connection_pending(sess, cid) == greeting; }));
  ASSERT_EQ(BioSetReadBuffering(c.bio, 1), 0);
  ASSERT_EQ(BioSetReadBuffering(c.bio, 1), 0);  // already on: no change

  char buf[64];
  ASSERT_EQ(BIO_read(c.bio, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), std::string(kGreeting, 5));
  // The one session read took the whole greeting: the connection is empty, the BIO is not.
  EXPECT_EQ(udptrans::udptrans_get_connection_pending(sess, cid), 0);
  EXPECT_EQ(BioReadBuffered(c.bio), greeting - 5);
  EXPECT_EQ(BIO_pending(c.bio), greeting - 5);
  EXPECT_EQ(BioRecvWait(c.bio, 0), 0);
  EXPECT_EQ(BioSetReadBuffering(c.bio, 0), -1);
  EXPECT_EQ(errnoOf(GetErrorNum(ERRNUM_CAT_SOCKET)), EINVAL);

  // Bytes that arrive meanwhile come after the buffered ones.
  ASSERT_EQ(BIO_write(c.bio, "ab", 2), 2);
  EXPECT_EQ(readExactly(c.bio, static_cast<size_t>(greeting - 5 + 2)),
            std::string(kGreeting + 5) + "ab");
  EXPECT_EQ(BIO_read(c.bio, buf, 3), -1);
  EXPECT_TRUE(BIO_should_retry(c.bio) && BIO_should_read(c.bio));
  EXPECT_EQ(BioReadBuffered(c.bio), 0);
  EXPECT_EQ(BioRecvWait(c.bio, 50), 1);
  EXPECT_EQ(BioSetReadBuffering(c.bio, 0), 0);

  // An abort fails reads and waits at once, bytes buffered or not.
  ASSERT_EQ(BioSetReadBuffering(c.bio, 1), 0);
  ASSERT_EQ(BIO_write(c.bio, "cdefgh", 6), 6);
  ASSERT_EQ(BioRecvWait(c.bio, 10000), 0);
  ASSERT_TRUE(
      eventually([&] { return udptrans::udptrans_get_connection_pending(sess, cid) == 6; }));
  ASSERT_EQ(BIO_read(c.bio, buf, 1), 1);
  ASSERT_EQ(BioReadBuffered(c.bio), 5);
  ASSERT_EQ(BioAbortWaits(c.bio), 0);
  EXPECT_EQ(BIO_read(c.bio, buf, sizeof buf), -1);
  EXPECT_FALSE(BIO_should_retry(c.bio));
  EXPECT_EQ(errnoOf(GetErrorNum(ERRNUM_CAT_SOCKET)), ECONNABORTED);
  EXPECT_EQ(BioRecvWait(c.bio, 0), -1);
  EXPECT_EQ(errnoOf(GetErrorNum(ERRNUM_CAT_SOCKET)), ECONNABORTED);
}

using ferrybox::test::readToEnd;

// Every byte once and in order, then the end of the stream, whatever the read sizes: TLS
// record headers and bodies, single bytes, reads larger than the buffer (straight to the
// session once it is empty). In the last cases the whole stream and the peer's shutdown are
// at the client before the first read, so the end of the stream is met while bytes wait in
// the buffer.
TEST(UdpBioReadBuffer, EveryByteOnceAndInOrderThenTheEndOfStream) {
  struct Case {
    std::vector<int> sizes;
    size_t streamBytes;
    bool allThereFirst;
  } cases[] = {
      {{5, 16389}, 1500000, false},  {{1}, 400000, false},
      {{5, 300000}, 1500000, false}, {{4096, 3, 131072, 131073}, 1500000, false},
      {{5, 16389}, 3000, true},      {{7}, 60000, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message()
                 << "first read size " << k.sizes.front() << ", " << k.streamBytes << " bytes");
    AcceptingPeer peer(PeerScript::streamThenEnd, k.streamBytes);
    Connected c(peer);
    ASSERT_NE(c.bio, nullptr);
    ASSERT_EQ(BioSetReadBuffering(c.bio, 1), 0);
    if (k.allThereFirst) {
      UDP_SESSION sess = c.b.chnl->udp_session;
      const int cid = c.b.chnl->udp_lclCid;
      ASSERT_TRUE(eventually([&] {
        return peer.streamSent() && udptrans::udptrans_get_connection_pending(sess, cid) ==
                                        static_cast<int>(k.streamBytes);
      }));
      std::this_thread::sleep_for(100ms);  // the shutdown follows the last data packet
    }
    std::string got;
    EXPECT_TRUE(readToEnd(c.bio, k.sizes, got));
    std::string sent(k.streamBytes, '\0');
    for (size_t i = 0; i < sent.size(); ++i) {
      sent[i] = streamByte(i);
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    // The end of the stream stays the end, and nothing is left in the BIO.
    char b = 0;
    EXPECT_EQ(BIO_read(c.bio, &b, 1), 0);
    EXPECT_EQ(BioReadBuffered(c.bio), 0);
    EXPECT_EQ(BioSetReadBuffering(c.bio, 0), 0);
  }
}

// ---------------------------------------------------------------------------------------------
// The event loop

TEST(UdpBindingLoop, IncomingAndOutgoingRoutines) {
  AcceptingPeer peer(PeerScript::echo);
  Connected c(peer);
  ASSERT_NE(c.bio, nullptr);
  std::mutex mu;
  std::string got;
  Routine in;
  in.action = [&] {
    char buf[256];
    const int n = BIO_read(c.bio, buf, sizeof buf);
    if (n > 0) {
      std::lock_guard<std::mutex> g(mu);
      got.append(buf, static_cast<size_t>(n));
    }
  };
  Routine out;
  out.action = [&] {
    // Writable: send once, then stop asking.
    BIO_write(c.bio, "ping\n", 5);
    udp_deregister_outgoing_callback(c.b.chnl);
  };
  ASSERT_EQ(udp_register_incoming_callback(c.b.chnl, Routine::call, &in), 1);
  LoopThread loop([&] { return udp_wait_for_events(c.b.chnl); });
  ASSERT_EQ(udp_register_outgoing_callback(c.b.chnl, Routine::call, &out), 1);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return got == "ping\n";
  }));
  EXPECT_EQ(out.calls.load(), 1);
  EXPECT_FALSE(loop.returned.load());
  udp_abort_events_wait(c.b.chnl);
  loop.join();
  EXPECT_EQ(loop.rc.load(), 0);
}

TEST(UdpBindingLoop, RegisteringWhileTheLoopWaitsTakesEffectWithoutTraffic) {
  LoopRig r(PeerScript::greetThenEcho);
  ASSERT_NE(r.c.bio, nullptr);
  // The greeting is queued before the loop starts; nothing arrives afterwards.
  ASSERT_TRUE(eventually([&] { return udp_get_incoming_pending(r.chnl()) > 0; }));
  ASSERT_TRUE(r.startLoop());  // no routine: it waits on an empty set
  r.in.action = [&] {
    char buf[256];
    while (BIO_read(r.c.bio, buf, sizeof buf) > 0) {
    }
  };
  ASSERT_TRUE(r.registerIncoming());
  EXPECT_TRUE(eventually([&] { return r.in.calls.load() >= 1; }));
  udp_abort_events_wait(r.chnl());
  r.loop->join();
}

TEST(UdpBindingLoop, FeignCallsTheIncomingRoutineOnce) {
  LoopRig r(PeerScript::echo);
  ASSERT_NE(r.c.bio, nullptr);
  ASSERT_TRUE(r.registerIncoming());
  ASSERT_TRUE(r.startLoop());
  EXPECT_EQ(udp_get_incoming_pending(r.chnl()), 0);
  EXPECT_EQ(udp_feign_incoming_event(r.chnl()), 1);
  ASSERT_TRUE(eventually([&] { return r.in.calls.load() == 1; }));
  // Deregistered: no feign.
  udp_deregister_incoming_callback(r.chnl());
  EXPECT_EQ(udp_feign_incoming_event(r.chnl()), 0);
  udp_abort_events_wait(r.chnl());
  r.loop->join();
  EXPECT_EQ(r.in.calls.load(), 1);
}

TEST(UdpBindingLoop, AbortBeforeTheLoopStartsEndsIt) {
  LoopRig r(PeerScript::echo);
  ASSERT_NE(r.c.bio, nullptr);
  udp_abort_events_wait(r.chnl());
  EXPECT_EQ(udp_wait_for_events(r.chnl()), 0);
  // The abort is used up: the next loop waits until it is aborted itself.
  ASSERT_TRUE(r.startLoop());
  EXPECT_FALSE(r.loop->returned.load());
  udp_abort_events_wait(r.chnl());
  r.loop->join();
  EXPECT_EQ(r.loop->rc.load(), 0);
}

TEST(UdpBindingLoop, TermStopsARunningLoop) {
  LoopRig r(PeerScript::echo);
  ASSERT_NE(r.c.bio, nullptr);
  ASSERT_TRUE(r.registerIncoming());
  ASSERT_TRUE(r.startLoop());
  BIO_free(r.c.bio);
  r.c.bio = nullptr;
  r.c.b.term();
  r.loop->join();
  EXPECT_EQ(r.loop->rc.load(), 0);
}

TEST(UdpBindingLoop, APeerThatEndsTheStreamReachesTheIncomingRoutine) {
  LoopRig r(PeerScript::echo);
  ASSERT_NE(r.c.bio, nullptr);
  std::atomic<int> lastRead{1};
  r.in.action = [&] {
    char buf[64];
    lastRead = BIO_read(r.c.bio, buf, sizeof buf);
    if (lastRead <= 0 && !BIO_should_retry(r.c.bio)) {
      udp_abort_events_wait(r.chnl());  // as the channel does on end of stream or an error
    }
  };
  ASSERT_TRUE(r.registerIncoming());
  ASSERT_TRUE(r.startLoop());
  r.peer.endStream();
  r.loop->join();
  EXPECT_EQ(lastRead.load(), 0);  // end of stream, not an error
  EXPECT_GE(r.in.calls.load(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  namespace netns = ferrybox::test::netns;
  netns::enter(argc, argv);
  netns::run("ip link set lo up");
  netns::bindFile(
      "127.0.0.1 localhost\n"
      "127.0.0.2 relay-one.test\n"
      "127.0.0.3 relay-two.test\n"
      "127.0.0.4 relay-two.test\n",
      "/etc/hosts");
  netns::bindFile("hosts: files\n", "/etc/nsswitch.conf");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
