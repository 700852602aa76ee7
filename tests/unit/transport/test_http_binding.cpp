// The HTTP binding and the HTTP BIO against a scripted tunnel server on loopback
// (tunnel_script_server.hpp, which echoes the client's data and can answer any request with
// scripted bytes): the table, the proxy specification, refusals by state, connect outcomes
// (direct, through a "proxy", refused, an open answer that never comes, abort and term during
// it), the BIO (round trip, retry flags, waits, abort, ctrl) and the event loop (routines, a
// registration while the loop waits, feign, abort, term, a dead tunnel ending the loop).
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
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "binding_test_kit.hpp"
#include "miob_capture.hpp"
#include "runtime/common.hpp"
#include "runtime/threads.hpp"
#include "transport/http_binding.hpp"
#include "transport/httptrans_bio.hpp"
#include "transport/transport_bio.hpp"
#include "transport/transport_interface.hpp"
#include "tunnel_script_server.hpp"

namespace {

using namespace std::chrono_literals;
using ferrybox::test::eventually;
using ferrybox::test::LoopThread;
using ferrybox::test::MiobCapture;
using ferrybox::test::readExactly;
using ferrybox::test::Routine;
using ferrybox::test::TunnelResponse;
using ferrybox::test::TunnelScriptServer;

// Twenty seconds for every connect in these tests except the held-answer test, which passes 60000
// so that only abort or term can end its connect.
constexpr int kConnectTimeoutMs = 20000;

// Keeps only the errno part of a value from GetErrorNum, so it can be compared with constants such
// as ECONNABORTED.
int errnoOf(int err) {
  return err & ERRNUM_VALUE_MASK;
}

// Short timings, so a test never waits for the protocol's half-second ticks.
httptrans_settings quickSettings() {
  // Each interval is in milliseconds; the fields not set here stay as httptrans_settings
  // constructs them.
  httptrans_settings s;
  s.pollIntervalMs = 20;
  s.connectCheckMs = 20;
  s.probeDelayMs = 5;
  return s;
}

// A binding record with its message capture; term on destruction.
struct Binding {
  // Handed to the binding at init, so a test can read the parameters of any message by its number
  // and dump all traces when a check fails.
  MiobCapture capture;
  TRNSPRT_CHNL chnl = nullptr;
  // chnl stays null when init fails, as it does for a bad proxy specification, so callers check it
  // before use.
  Binding(const char* server, int port, const char* proxySpec = nullptr) {
    const httptrans_settings s = quickSettings();
    chnl = http_channel_init_ex(server, port, proxySpec, &s, 0, nullptr, nullptr, capture.miob());
  }
  ~Binding() { term(); }
  // Setting chnl to null makes term idempotent: a test may term early and the destructor then does
  // nothing.
  void term() {
    if (chnl != nullptr) {
      http_term(chnl);
      chnl = nullptr;
    }
  }
  // Exposes the binding's record so loopRunning can read the loop's state under its lock.
  http_channel* rec() const { return static_cast<http_channel*>(chnl); }
};

// A binding connected to the scripted server, with a BIO.
struct Connected {
  // Declared before b, so b is destroyed first and the binding terms while the server still runs;
  // the destructor body frees the BIO before either member goes.
  TunnelScriptServer server;
  std::optional<Binding> b;
  BIO* bio = nullptr;
  sockaddr_storage local{};
  // On any failure the constructor returns with bio still null, which each test catches with
  // ASSERT_NE(c.bio, nullptr) before using the connection.
  explicit Connected(TunnelScriptServer::Options options = {}) : server(options) {
    if (!server.start()) {
      ADD_FAILURE() << "no tunnel server";
      return;
    }
    b.emplace("127.0.0.1", server.port());
    // http_connect returns 1 on success and fills local with the client side's address, which the
    // connect test compares with what the server saw.
    if (b->chnl == nullptr || http_connect(b->chnl, &local, kConnectTimeoutMs) != 1) {
      ADD_FAILURE() << "not connected: " << b->capture.allTraces();
      return;
    }
    bio = http_get_bio(b->chnl);
    EXPECT_NE(bio, nullptr);
  }
  ~Connected() {
    if (bio != nullptr) {
      BIO_free(bio);
    }
  }
  TRNSPRT_CHNL chnl() const { return b->chnl; }
};

// A nonzero http_selectWaiter marks a loop sitting in its wait; reading it under http_lock gives a
// value consistent with the loop's own updates.
bool loopRunning(http_channel* c) {
  wait_for_lock(c->http_lock, -1);
  const bool running = c->http_selectWaiter != 0;
  release_lock(c->http_lock);
  return running;
}

// Bundles a connection, one incoming routine and a loop thread; startLoop returns only once the
// loop waits, so anything done after it happens while the loop is waiting.
struct LoopRig {
  Connected c;
  Routine in;
  std::optional<LoopThread> loop;
  bool registerIncoming() {
    return http_register_incoming_callback(c.chnl(), Routine::call, &in) == 1;
  }
  bool startLoop() {
    // LoopThread keeps the return value of http_wait_for_events in rc for the tests to check after
    // join.
    loop.emplace([this] { return http_wait_for_events(c.chnl()); });
    return eventually([&] { return loopRunning(c.b->rec()); });
  }
};

// A closed loopback port: bound, never listened on.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// ---------------------------------------------------------------------------------------------
// The table and the proxy specification

TEST(HttpBindingTable, EverySlotIsTheHttpOperation) {
  // Each slot is compared by address, so the table must hold exactly these functions.
  const transport_interface* t = http_transport_get_interface();
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->trnsprt_type, "http");
  EXPECT_EQ(t->trnsprt_init, &http_channel_init);
  EXPECT_EQ(t->trnsprt_connect, &http_connect);
  EXPECT_EQ(t->trnsprt_get_bio, &http_get_bio);
  EXPECT_EQ(t->trnsprt_register_incoming_callback, &http_register_incoming_callback);
  EXPECT_EQ(t->trnsprt_get_incoming_pending, &http_get_incoming_pending);
  EXPECT_EQ(t->trnsprt_feign_incoming_event, &http_feign_incoming_event);
  EXPECT_EQ(t->trnsprt_deregister_incoming_callback, &http_deregister_incoming_callback);
  EXPECT_EQ(t->trnsprt_register_outgoing_callback, &http_register_outgoing_callback);
  EXPECT_EQ(t->trnsprt_deregister_outgoing_callback, &http_deregister_outgoing_callback);
  EXPECT_EQ(t->trnsprt_wait_for_events, &http_wait_for_events);
  EXPECT_EQ(t->trnsprt_abort_events_wait, &http_abort_events_wait);
  EXPECT_EQ(t->trnsprt_term, &http_term);
  EXPECT_EQ(t->trnsprt_set_no_drain, &http_set_no_drain);
  EXPECT_EQ(t->trnsprt_abort_connection, &http_abort_connection);
}

TEST(HttpBindingProxy, SpecificationTable) {
  // A 127-character host is accepted and a 128-character one refused, which pins the host length
  // limit.
  const std::string host127(127, 'p');
  const std::string host128(128, 'p');
  struct Case {
    std::string spec;
    bool ok;
    std::string host;
    int port;
  } cases[] = {
      {"h:1", true, "h", 1},
      {"h:65535", true, "h", 65535},
      {"proxy.example.test:3128", true, "proxy.example.test", 3128},
      {"a:b:8080", true, "a:b", 8080},  // split at the last colon
      {host127 + ":80", true, host127, 80},
      {"h", false, "", 0},
      {"h:", false, "", 0},
      {"h:0", false, "", 0},
      {"h:65536", false, "", 0},
      {"h:12a", false, "", 0},
      {"h:-1", false, "", 0},
      {"h:000080", false, "", 0},
      {":80", false, "", 0},
      {host128 + ":80", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host;
    int port = 0;
    // Host and port are checked only for accepted specs; for refused ones the outputs are not
    // examined.
    EXPECT_EQ(http_parse_proxy_spec(c.spec.c_str(), &host, &port), c.ok) << c.spec;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.spec;
      EXPECT_EQ(port, c.port) << c.spec;
    }
  }
}

TEST(HttpBindingInit, ABadProxySpecificationReports41405) {
  // No port, port 0 and port 65536 each make init fail, and the report names only the server.
  for (const char* spec : {"proxy.test", "proxy.test:0", "proxy.test:65536"}) {
    MiobCapture capture;
    const httptrans_settings s = quickSettings();
    EXPECT_EQ(
        http_channel_init_ex("server.test", 80, spec, &s, 0, nullptr, nullptr, capture.miob()),
        nullptr)
        << spec;
    EXPECT_EQ(capture.paramsOf(41405), "server='server.test'") << spec;
  }
}

// Before connect, each of the three operations that need the tunnel is refused with 41404 naming
// the API; clearing the capture first makes paramsOf see only that case's report.
TEST(HttpBindingState, OperationsRefusedBeforeConnect) {
  Binding b("127.0.0.1", 80);
  ASSERT_NE(b.chnl, nullptr);
  Routine r;
  struct Case {
    const char* api;
    std::function<bool()> refused;
  } cases[] = {
      {"http_get_bio", [&] { return http_get_bio(b.chnl) == nullptr; }},
      {"http_register_outgoing_callback",
       [&] { return http_register_outgoing_callback(b.chnl, Routine::call, &r) == 0; }},
      {"http_register_incoming_callback",
       [&] { return http_register_incoming_callback(b.chnl, nullptr, &r) == 0; }},
  };
  for (const Case& c : cases) {
    b.capture.clear();
    EXPECT_TRUE(c.refused()) << c.api;
    EXPECT_EQ(b.capture.paramsOf(41404), std::string("api='") + c.api + "'") << c.api;
  }
  // The remaining calls refuse only by return value: -1 for the pending count and the wait, 0 for
  // feign and both deregisters.
  EXPECT_EQ(http_get_incoming_pending(b.chnl), -1);
  EXPECT_EQ(http_wait_for_events(b.chnl), -1);
  EXPECT_EQ(http_feign_incoming_event(b.chnl), 0);
  EXPECT_EQ(http_deregister_incoming_callback(b.chnl), 0);
  EXPECT_EQ(http_deregister_outgoing_callback(b.chnl), 0);
}

// ---------------------------------------------------------------------------------------------
// Connect

TEST(HttpBindingConnect, OpensTheTunnelAndRefusesASecondConnect) {
  Connected c;
  ASSERT_NE(c.bio, nullptr);
  EXPECT_EQ(c.local.ss_family, AF_INET);
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&c.local);
  EXPECT_EQ(ntohl(sin->sin_addr.s_addr), INADDR_LOOPBACK);
  // peerAddress(0) is the first connection the server accepted, so the client's local address must
  // be exactly that peer.
  EXPECT_EQ("127.0.0.1:" + std::to_string(ntohs(sin->sin_port)), c.server.peerAddress(0));
  const auto requests = c.server.requests();
  ASSERT_FALSE(requests.empty());
  // rfind at position 0 is a prefix test; with no proxy the request line uses the path alone.
  EXPECT_EQ(requests.front().requestLine.rfind("GET /halvoric/tunnel/v2/http?unique=", 0), 0u)
      << requests.front().requestLine;
  EXPECT_EQ(requests.front().header("Host"), "127.0.0.1:" + std::to_string(c.server.port()));
  c.b->capture.clear();
  // A second connect on a connected binding fails with 0 and reports 41404 for http_connect.
  EXPECT_EQ(http_connect(c.chnl(), nullptr, kConnectTimeoutMs), 0);
  EXPECT_EQ(c.b->capture.paramsOf(41404), "api='http_connect'");
}

// Through a proxy the session connects to the proxy's address and names the server in an
// absolute-form request line; the server's name is never looked up.
TEST(HttpBindingConnect, ThroughAProxyTheRequestsNameTheServer) {
  // The scripted server plays the proxy: the binding opens its connection there, and the server
  // name appears only inside the requests.
  TunnelScriptServer proxy;
  ASSERT_TRUE(proxy.start());
  const std::string spec = "127.0.0.1:" + std::to_string(proxy.port());
  Binding b("tunnel.example.test", 49221, spec.c_str());
  ASSERT_NE(b.chnl, nullptr) << b.capture.allTraces();
  ASSERT_EQ(http_connect(b.chnl, nullptr, kConnectTimeoutMs), 1) << b.capture.allTraces();
  const auto requests = proxy.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().requestLine.rfind(
                "GET http://tunnel.example.test:49221/halvoric/tunnel/v2/http?unique=", 0),
            0u)
      << requests.front().requestLine;
  EXPECT_EQ(requests.front().header("Host"), "tunnel.example.test:49221");
}

TEST(HttpBindingConnect, ARefusedOrFailedOpenReports41401) {
  // Connecting to the closed port fails at once with a refused connection.
  const int port = closedPort();
  Binding refused("127.0.0.1", port);
  ASSERT_NE(refused.chnl, nullptr);
  EXPECT_EQ(http_connect(refused.chnl, nullptr, kConnectTimeoutMs), 0);
  const std::string params = refused.capture.paramsOf(41401);
  // The report begins with the server, the port and the error text, and that text must contain
  // "refused".
  EXPECT_EQ(params.rfind("server='127.0.0.1' port='" + std::to_string(port) + "' err='", 0), 0u)
      << params;
  EXPECT_NE(params.find("refused"), std::string::npos) << params;

  // The server answers the open request with 404.
  TunnelScriptServer server;
  ASSERT_TRUE(server.start());
  // Requests to this server are answered with a 404, so the tunnel open itself fails and is also
  // reported as 41401.
  server.script(TunnelResponse::rawBytes(
      ferrybox::test::tunnelHttpResponse("not here", "HTTP/1.1 404 Not Found")));
  Binding notFound("127.0.0.1", server.port());
  EXPECT_EQ(http_connect(notFound.chnl, nullptr, kConnectTimeoutMs), 0);
  EXPECT_NE(notFound.capture.paramsOf(41401).find("refused"), std::string::npos)
      << notFound.capture.paramsOf(41401);
}

// An open answer that never comes: abort ends the connect at once, term waits for it and
// frees nothing under it.
TEST(HttpBindingConnect, AbortAndTermEndAConnectWaitingForTheOpenAnswer) {
  // Runs once ending the connect with http_abort_connection and once with term.
  for (const bool byTerm : {false, true}) {
    SCOPED_TRACE(byTerm ? "term" : "abort");
    TunnelScriptServer server;
    ASSERT_TRUE(server.start());
    TunnelResponse held;
    // A held response leaves the open request unanswered until release, so http_connect stays
    // waiting for it.
    held.held = true;
    server.script(held);
    auto b = std::make_unique<Binding>("127.0.0.1", server.port());
    ASSERT_NE(b->chnl, nullptr);
    // 99 is not a value http_connect returns here, so the later check shows the thread really
    // finished the call.
    std::atomic<int> rc{99};
    std::thread connecting([&] { rc = http_connect(b->chnl, nullptr, 60000); });
    // Acting only after the server holds the request puts the connect inside its wait for the
    // answer.
    ASSERT_TRUE(server.waitForHeld(20000));
    if (byTerm) {
      // term sets b->chnl to null, so destroying b at the end of the iteration does not term a
      // second time.
      b->term();
    } else {
      http_abort_connection(b->chnl);
    }
    connecting.join();
    EXPECT_EQ(rc.load(), 0);
    server.release();
  }
}

// ---------------------------------------------------------------------------------------------
// The BIO

TEST(HttpBio, BytesBothWaysRetryFlagsAndWaits) {
  Connected c;
  ASSERT_NE(c.bio, nullptr);
  EXPECT_EQ(transport_bio_kind(c.bio), TRANSPORT_BIO_HTTP);
  // Nothing yet: a non-blocking read asks to retry, and a short wait times out.
  char buf[16];
  // With nothing received the read returns less than 1 and sets the retry and read flags, the
  // usual non-blocking BIO signal.
  EXPECT_LT(BIO_read(c.bio, buf, sizeof buf), 1);
  EXPECT_TRUE(BIO_should_retry(c.bio));
  EXPECT_TRUE(BIO_should_read(c.bio));
  // The receive wait gives 1 once its 50 ms pass with no data, while the send wait gives 0.
  EXPECT_EQ(BioRecvWait(c.bio, 50), 1);
  EXPECT_EQ(BioSendWait(c.bio, 1000), 0);
  // 100000 bytes is more than the 32000-byte data payload limit the core tests check; the pattern
  // keeps bytes varied, e.g. i = 257 gives 7968, whose low byte is 32.
  std::string payload(100000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>(i * 31 + i / 257);
  }
  ASSERT_EQ(BIO_write(c.bio, payload.data(), static_cast<int>(payload.size())),
            static_cast<int>(payload.size()));
  // The server echoes, so the same bytes come back; dataReceived(0) checks what arrived on its
  // first connection.
  EXPECT_EQ(readExactly(c.bio, payload.size()), payload);
  EXPECT_EQ(c.server.dataReceived(0), payload);
}

TEST(HttpBio, CtrlTableAndBlockingMode) {
  Connected c;
  ASSERT_NE(c.bio, nullptr);
  // The binding's BIO reports a close flag of 0 and no file descriptor.
  EXPECT_EQ(BIO_get_close(c.bio), 0);
  EXPECT_EQ(BIO_get_fd(c.bio, nullptr), -1);
  EXPECT_EQ(BIO_ctrl(c.bio, BIO_CTRL_FLUSH, 0, nullptr), 1);
  EXPECT_EQ(BIO_ctrl(c.bio, BIO_CTRL_DUP, 0, nullptr), 1);
  // BIO_CTRL_EOF stands for any command the ctrl does not handle, which gives 0.
  EXPECT_EQ(BIO_ctrl(c.bio, BIO_CTRL_EOF, 0, nullptr), 0);  // any other command
  EXPECT_EQ(BIO_pending(c.bio), 0);
  ASSERT_EQ(BIO_puts(c.bio, "queued\n"), 7);
  // The echoed "queued\n" arrives asynchronously, so BIO_pending is polled until all 7 bytes are
  // in.
  ASSERT_TRUE(eventually([&] { return BIO_pending(c.bio) == 7; }));
  // Blocking mode: a read waits for the bytes instead of asking to retry.
  EXPECT_EQ(BioSetBlocking(c.bio, 1), 0);
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    c.server.sendToClient("late\n");
  });
  char buf[64];
  // The first read takes the 7 queued bytes at once; the second blocks until the other thread's
  // "late\n" arrives about 50 ms later.
  EXPECT_EQ(BIO_read(c.bio, buf, sizeof buf), 7);
  EXPECT_EQ(BIO_read(c.bio, buf, sizeof buf), 5);
  later.join();
  EXPECT_EQ(BioSetBlocking(c.bio, 0), 0);
}

TEST(HttpBio, AbortEndsABlockedWaitAndEveryLaterTransfer) {
  Connected c;
  ASSERT_NE(c.bio, nullptr);
  std::atomic<int> rc{99};
  std::atomic<int> err{0};
  // The wait has no timeout (-1), so only the abort can end it; the error is read in the same
  // thread right after the failed wait.
  std::thread waiter([&] {
    rc = BioRecvWait(c.bio, -1);
    err = errnoOf(GetErrorNum(ERRNUM_CAT_SOCKET));
  });
  // Gives the waiter time to block, so the abort most likely lands while it waits.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(BioAbortWaits(c.bio), 0);
  waiter.join();
  EXPECT_EQ(rc.load(), -1);
  EXPECT_EQ(err.load(), ECONNABORTED);
  // After the abort transfers fail for good: the send wait gives -1 and a write fails without the
  // retry flag, so a caller will not retry it.
  EXPECT_EQ(BioSendWait(c.bio, 1000), -1);
  EXPECT_LT(BIO_write(c.bio, "x", 1), 1);
  EXPECT_FALSE(BIO_should_retry(c.bio));
}

TEST(HttpBio, AnOwningBioTerminatesItsSession) {
  TunnelScriptServer server;
  ASSERT_TRUE(server.start());
  const httptrans_settings s = quickSettings();
  // httptrans_connect reports success with 0, unlike http_connect's 1.
  HTTP_SESSION sess = httptrans_init_ex("127.0.0.1", server.port(), "", 0, &s, nullptr, nullptr);
  ASSERT_NE(sess, nullptr);
  ASSERT_EQ(httptrans_connect(sess, kConnectTimeoutMs), 0);
  // The second argument 1 makes this BIO own the session, so freeing the BIO terminates it.
  BIO* bio = BIO_new_httptrans(sess, 1);
  ASSERT_NE(bio, nullptr);
  BIO_free(bio);  // terminates the session: the server sees its connection end
  EXPECT_TRUE(server.waitForClosed(1, 20000));
}

// ---------------------------------------------------------------------------------------------
// The event loop

TEST(HttpBindingLoop, IncomingAndOutgoingRoutines) {
  // The routines run on the loop thread, so got is shared with the test thread under mu.
  Connected c;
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
  // Deregistering itself on the first call limits the outgoing routine to one run, which calls ==
  // 1 checks.
  out.action = [&] {
    BIO_write(c.bio, "ping\n", 5);
    http_deregister_outgoing_callback(c.chnl());
  };
  ASSERT_EQ(http_register_incoming_callback(c.chnl(), Routine::call, &in), 1);
  LoopThread loop([&] { return http_wait_for_events(c.chnl()); });
  // Registered after the loop thread starts, so the running loop must pick up a new outgoing
  // routine.
  ASSERT_EQ(http_register_outgoing_callback(c.chnl(), Routine::call, &out), 1);
  // The server echoes "ping\n", so the incoming routine collects exactly what the outgoing one
  // wrote.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return got == "ping\n";
  }));
  EXPECT_EQ(out.calls.load(), 1);
  // An abort makes the loop return 0.
  http_abort_events_wait(c.chnl());
  loop.join();
  EXPECT_EQ(loop.rc.load(), 0);
}

TEST(HttpBindingLoop, RegisteringWhileTheLoopWaitsTakesEffectWithoutTraffic) {
  LoopRig r;
  ASSERT_NE(r.c.bio, nullptr);
  // Data is buffered before the loop starts and the routine is registered only once the loop
  // waits, so no new traffic can wake the loop.
  r.c.server.sendToClient("queued before the loop\n");
  ASSERT_TRUE(eventually([&] { return http_get_incoming_pending(r.c.chnl()) > 0; }));
  ASSERT_TRUE(r.startLoop());  // no routine: it waits without spinning
  // The action is set before registering, so the loop never calls the routine without it; the read
  // drains everything pending.
  r.in.action = [&] {
    char buf[256];
    while (BIO_read(r.c.bio, buf, sizeof buf) > 0) {
    }
  };
  ASSERT_TRUE(r.registerIncoming());
  // The registration alone must make the loop run the routine for the bytes already pending.
  EXPECT_TRUE(eventually([&] { return r.in.calls.load() >= 1; }));
  http_abort_events_wait(r.c.chnl());
  r.loop->join();
}

TEST(HttpBindingLoop, FeignAbortBeforeTheLoopAndTerm) {
  LoopRig r;
  ASSERT_NE(r.c.bio, nullptr);
  // An abort given before the loop starts ends it at once, and is used up.
  http_abort_events_wait(r.c.chnl());
  EXPECT_EQ(http_wait_for_events(r.c.chnl()), 0);
  ASSERT_TRUE(r.registerIncoming());
  ASSERT_TRUE(r.startLoop());
  // Feign returns 1 and makes the running loop call the incoming routine once with no data
  // arriving.
  EXPECT_EQ(http_feign_incoming_event(r.c.chnl()), 1);
  ASSERT_TRUE(eventually([&] { return r.in.calls.load() == 1; }));
  // Term stops the running loop.
  BIO_free(r.c.bio);
  r.c.bio = nullptr;
  // Term from this thread ends the loop running in the other, which then returns 0.
  r.c.b->term();
  r.loop->join();
  EXPECT_EQ(r.loop->rc.load(), 0);
}

// The server ends the tunnel (404): the loop's select fails, 41403 is reported, no routine is
// called for it, and the loop returns -1 so that the channel learns of it at once.
TEST(HttpBindingLoop, ADeadTunnelEndsTheLoopWith41403) {
  LoopRig r;
  ASSERT_NE(r.c.bio, nullptr);
  ASSERT_TRUE(r.startLoop());
  // The next request the running loop sends is answered with a 404, which ends the tunnel.
  r.c.server.script(TunnelResponse::rawBytes(
      ferrybox::test::tunnelHttpResponse("gone", "HTTP/1.1 404 Not Found")));
  r.loop->join();
  // A dead tunnel gives -1, unlike the 0 that abort and term give.
  EXPECT_EQ(r.loop->rc.load(), -1);
  EXPECT_NE(r.c.b->capture.paramsOf(41403).find("err='"), std::string::npos)
      << r.c.b->capture.allTraces();
  EXPECT_EQ(r.in.calls.load(), 0);
}

}  // namespace
