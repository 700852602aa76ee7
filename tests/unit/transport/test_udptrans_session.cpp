// The threaded UDP transport session API over real UDP sockets on 127.0.0.1: two sessions in
// one process (one connecting, one accepting with a listener on connection 0), streams both
// ways through udptrans_send/recv, select readiness and interrupts from another thread,
// non-blocking connects, a clean close, a peer that goes away while the other side waits, a
// set-up aborted or timed out, the control commands and the trace lines.
#include "transport/udptrans_session.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace udptrans;
using namespace std::chrono_literals;

constexpr int kSetupMs = 20000;
constexpr int kListenerCid = 0;

int bound_socket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The byte at `off` of stream `seed`: both ends regenerate it, nothing is stored.
uint8_t stream_byte(uint64_t seed, uint64_t off) {
  uint64_t z = (seed << 40) ^ (off / 8) ^ 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<uint8_t>(z >> (8 * (off % 8)));
}

// Collects trace lines (the trace routine may be called from any thread).
struct trace_sink {
  std::mutex m;
  std::vector<std::string> lines;
  static void fn(void* ctx, const char* line) {
    auto* self = static_cast<trace_sink*>(ctx);
    std::lock_guard<std::mutex> g(self->m);
    self->lines.emplace_back(line);
  }
  bool has(const std::string& text) {
    std::lock_guard<std::mutex> g(m);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

// A connected pair: A connected with connection `aCid` to B's listener, B's accepted `bCid`.
class session_pair {
 public:
  explicit session_pair(udp_session_options oa = {}, udp_session_options ob = {}) {
    const int fa = bound_socket();
    const int fb = bound_socket();
    fdB = fb;
    portB = port_of(fb);
    oa.maxConnections = ob.maxConnections = 4;
    a = udptrans_init_socket(fa, true, oa);
    b = udptrans_init_socket(fb, true, ob);
  }
  ~session_pair() {
    udptrans_term(a);
    udptrans_term(b);
  }
  // Both sessions up, B listening on connection 0.
  bool connect_sessions() {
    if (a == nullptr || b == nullptr) {
      return false;
    }
    // B starts accepting at once and makes its listener before any peer can complete.
    if (udptrans_session_accept(b, 0) != -1 || errno != EINPROGRESS) {
      return false;
    }
    if (udptrans_create(b) != kListenerCid || udptrans_listen(b, kListenerCid, 4) != 0) {
      return false;
    }
    auto waitB = std::async(std::launch::async,
                            [this] { return udptrans_session_wait_connected(b, kSetupMs); });
    const int rc = udptrans_session_connect(a, portB, "127.0.0.1", "tag", kSetupMs);
    return rc == 0 && waitB.get() == 0;
  }
  bool connect_stream() {
    if (!connect_sessions()) {
      return false;
    }
    aCid = udptrans_create(a);
    auto acc = std::async(std::launch::async, [this] { return udptrans_accept(b, kListenerCid); });
    if (aCid < 0 || udptrans_connect(a, aCid, kListenerCid) != 0) {
      return false;
    }
    bCid = acc.get();
    return bCid > kListenerCid;
  }

  UDP_SESSION a = nullptr;
  UDP_SESSION b = nullptr;
  int fdB = -1;  // B's socket
  uint16_t portB = 0;
  int aCid = -1;
  int bCid = -1;
};

// Sends `total` bytes of stream `seed` in pieces of `piece`; returns the bytes sent.
int64_t send_stream(UDP_SESSION s, int cid, uint64_t seed, int64_t total, int piece) {
  std::vector<uint8_t> buf(static_cast<size_t>(piece));
  int64_t off = 0;
  while (off < total) {
    const int n = static_cast<int>(std::min<int64_t>(piece, total - off));
    for (int i = 0; i < n; ++i) {
      buf[static_cast<size_t>(i)] = stream_byte(seed, static_cast<uint64_t>(off + i));
    }
    int done = 0;
    while (done < n) {
      const int r = udptrans_send(s, cid, buf.data() + done, n - done);
      if (r <= 0) {
        return off + done;
      }
      done += r;
    }
    off += n;
  }
  return off;
}

// Receives until `total` bytes or the end; returns the bytes that matched the stream (stops at
// the first wrong byte).
int64_t recv_stream(UDP_SESSION s, int cid, uint64_t seed, int64_t total) {
  std::vector<uint8_t> buf(256 * 1024);
  int64_t off = 0;
  while (off < total) {
    const int r = udptrans_recv(s, cid, buf.data(), static_cast<int>(buf.size()));
    if (r <= 0) {
      return off;
    }
    for (int i = 0; i < r; ++i) {
      if (buf[static_cast<size_t>(i)] != stream_byte(seed, static_cast<uint64_t>(off + i))) {
        return off + i;
      }
    }
    off += r;
  }
  return off;
}

TEST(UdpSession, SixtyFourMegabytesBothWays) {
  session_pair p;
  ASSERT_TRUE(p.connect_stream());
  constexpr int64_t kBytes = 64ll << 20;
  auto upSend =
      std::async(std::launch::async, [&] { return send_stream(p.a, p.aCid, 1, kBytes, 65536); });
  auto downSend =
      std::async(std::launch::async, [&] { return send_stream(p.b, p.bCid, 2, kBytes, 100000); });
  auto upRecv = std::async(std::launch::async, [&] { return recv_stream(p.b, p.bCid, 1, kBytes); });
  auto downRecv =
      std::async(std::launch::async, [&] { return recv_stream(p.a, p.aCid, 2, kBytes); });
  EXPECT_EQ(upSend.get(), kBytes);
  EXPECT_EQ(downSend.get(), kBytes);
  EXPECT_EQ(upRecv.get(), kBytes);
  EXPECT_EQ(downRecv.get(), kBytes);
  udptrans_stats st{};
  ASSERT_EQ(udptrans_get_connection_stats(p.a, p.aCid, &st), 0);
  EXPECT_EQ(st.bytes_sent, kBytes);
  EXPECT_EQ(st.bytes_received, kBytes);
  ASSERT_EQ(udptrans_get_session_stats(p.b, &st), 0);
  EXPECT_GE(st.bytes_received, kBytes);
}

TEST(UdpSession, SelectReadinessAndInterrupt) {
  session_pair p;
  ASSERT_TRUE(p.connect_stream());
  std::atomic<int> interrupt{0};

  // Nothing to read: a bounded select ends with empty sets.
  cnct_set rd;
  CNCT_SET(p.aCid, &rd);
  ASSERT_EQ(udptrans_select(p.a, &rd, nullptr, 50, &interrupt), 0);
  EXPECT_FALSE(CNCT_ISSET(p.aCid, &rd));

  // An endless select is ended by another thread's interrupt, which is cleared.
  auto waiting = std::async(std::launch::async, [&] {
    cnct_set r;
    CNCT_SET(p.aCid, &r);
    return udptrans_select(p.a, &r, nullptr, -1, &interrupt);
  });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  ASSERT_EQ(udptrans_select_interrupt(p.a, &interrupt), 0);
  EXPECT_EQ(waiting.get(), 1);
  EXPECT_EQ(interrupt.load(), 0);

  // Data from the peer makes a waiting select return the connection readable.
  auto readable = std::async(std::launch::async, [&] {
    cnct_set r, w;
    CNCT_SET(p.aCid, &r);
    const int rc = udptrans_select(p.a, &r, &w, -1, &interrupt);
    return rc == 0 && CNCT_ISSET(p.aCid, &r);
  });
  ASSERT_EQ(udptrans_send(p.b, p.bCid, "hello", 5), 5);
  EXPECT_TRUE(readable.get());
  EXPECT_EQ(udptrans_get_connection_pending(p.a, p.aCid), 5);

  // Writable while the send queue has room; a free id is refused.
  cnct_set w;
  CNCT_SET(p.aCid, &w);
  ASSERT_EQ(udptrans_select(p.a, nullptr, &w, 0, nullptr), 0);
  EXPECT_TRUE(CNCT_ISSET(p.aCid, &w));
  cnct_set bad;
  CNCT_SET(3, &bad);
  EXPECT_EQ(udptrans_select(p.a, &bad, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(UdpSession, NonBlockingConnectThenWritable) {
  session_pair p;
  ASSERT_TRUE(p.connect_sessions());
  const int cid = udptrans_create(p.a);
  ASSERT_GE(cid, 0);
  ASSERT_EQ(udptrans_set_connection_mode(p.a, cid, NONBLOCKING), 0);
  EXPECT_EQ(udptrans_connect(p.a, cid, kListenerCid), -1);
  EXPECT_EQ(errno, EINPROGRESS);
  cnct_set w;
  CNCT_SET(cid, &w);
  ASSERT_EQ(udptrans_select(p.a, nullptr, &w, kSetupMs, nullptr), 0);
  EXPECT_TRUE(CNCT_ISSET(cid, &w));
  int err = -1;
  ASSERT_EQ(udptrans_get_connection_error_status(p.a, cid, &err), 0);
  EXPECT_EQ(err, 0);
  char c;
  EXPECT_EQ(udptrans_recv(p.a, cid, &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_EQ(udptrans_set_connection_mode(p.b, kListenerCid, NONBLOCKING), 0);
  EXPECT_GT(udptrans_accept(p.b, kListenerCid), kListenerCid);
  EXPECT_EQ(udptrans_accept(p.b, kListenerCid), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(UdpSession, CleanClose) {
  session_pair p;
  ASSERT_TRUE(p.connect_stream());
  ASSERT_EQ(udptrans_send(p.a, p.aCid, "last words", 10), 10);
  ASSERT_EQ(udptrans_destroy(p.a, p.aCid), 0);
  char buf[32];
  ASSERT_EQ(udptrans_recv(p.b, p.bCid, buf, sizeof(buf)), 10);
  EXPECT_EQ(std::string(buf, 10), "last words");
  EXPECT_EQ(udptrans_recv(p.b, p.bCid, buf, sizeof(buf)), 0);  // the peer shut it down
  ASSERT_EQ(udptrans_destroy(p.b, p.bCid), 0);
  EXPECT_EQ(udptrans_session_disconnect(p.a, 5000), 0);
  EXPECT_EQ(udptrans_session_state(p.a), SES_TERMINATING);
  // B saw the transport shutdown; its own disconnect then ends its side.
  for (int i = 0; i < 1000 && udptrans_session_state(p.b) != SES_CLOSE_WAIT; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(udptrans_session_state(p.b), SES_CLOSE_WAIT);
  EXPECT_EQ(udptrans_session_disconnect(p.b, 5000), 0);
  EXPECT_EQ(udptrans_session_disconnect(p.a, 5000), -1);
  EXPECT_EQ(errno, EINVAL);
}

// The peer goes away while this side waits: the blocked recv and select end with the error
// (the connection is reported readable and the read gives the error), never an end of stream.
TEST(UdpSession, PeerTerminatedWakesWaiters) {
  session_pair p;
  ASSERT_TRUE(p.connect_stream());
  std::atomic<int> interrupt{0};
  std::promise<void> started;
  auto reader = std::async(std::launch::async, [&] {
    char c;
    started.set_value();
    const int rc = udptrans_recv(p.a, p.aCid, &c, 1);
    return std::make_pair(rc, errno);
  });
  auto selector = std::async(std::launch::async, [&] {
    cnct_set r;
    CNCT_SET(p.aCid, &r);
    const int rc = udptrans_select(p.a, &r, nullptr, -1, &interrupt);
    return std::make_pair(rc, rc == 0 && CNCT_ISSET(p.aCid, &r));
  });
  started.get_future().wait();
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  udptrans_term(p.b);
  p.b = nullptr;
  const auto [rc, err] = reader.get();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ECONNRESET);
  const auto [src, ready] = selector.get();
  EXPECT_TRUE(src == -1 || ready);
  char c;
  EXPECT_EQ(udptrans_recv(p.a, p.aCid, &c, 1), -1);
  EXPECT_EQ(udptrans_send(p.a, p.aCid, "x", 1), -1);
}

// B's process dies without a word: its port closes and the network refuses A's packets. A
// ends with ECONNREFUSED once the refusals have gone on for a while with nothing heard from B
// (the 500-send limit would end it later, and with ECONNABORTED), and a blocked reader gets
// that error, never the end of the stream.
TEST(UdpSession, PeerWhosePortClosedIsRefusedNotWaitedOut) {
  session_pair p;
  ASSERT_TRUE(p.connect_stream());
  // B's socket descriptor now names a fresh unbound socket: its port is closed, and B can no
  // longer send from it.
  const int unbound = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(unbound, 0);
  ASSERT_EQ(dup2(unbound, p.fdB), p.fdB);
  close(unbound);
  auto reader = std::async(std::launch::async, [&] {
    char c;
    const int rc = udptrans_recv(p.a, p.aCid, &c, 1);
    return std::make_pair(rc, errno);
  });
  ASSERT_EQ(udptrans_send(p.a, p.aCid, "still there?", 12), 12);
  ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
  const auto [rc, err] = reader.get();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ECONNREFUSED);
  EXPECT_EQ(udptrans_session_state(p.a), SES_TERMINATING);
}

// A set-up towards a port that never answers: an abort from another thread ends it with
// ETIMEDOUT, a time-out ends it the same way, and either leaves the session ready for a new
// set-up.
TEST(UdpSession, SetupAbortedOrTimedOut) {
  const int silent = bound_socket();  // bound, never read: no answer, no refusal
  const uint16_t silentPort = port_of(silent);
  UDP_SESSION s = udptrans_init_socket(bound_socket(), true, {});
  ASSERT_NE(s, nullptr);

  auto connecting = std::async(std::launch::async, [&] {
    const int rc = udptrans_session_connect(s, silentPort, "127.0.0.1", "", -1);
    return std::make_pair(rc, errno);
  });
  for (int i = 0; i < 5000 && udptrans_session_state(s) != SES_CONNECTING; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(udptrans_session_state(s), SES_CONNECTING);
  EXPECT_EQ(connecting.wait_for(50ms), std::future_status::timeout);
  ASSERT_EQ(udptrans_abort_session_connection(s), 0);
  const auto [rc, err] = connecting.get();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ETIMEDOUT);
  EXPECT_EQ(udptrans_session_state(s), SES_IDLE);

  EXPECT_EQ(udptrans_session_connect(s, silentPort, "127.0.0.1", "", 100), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(udptrans_session_state(s), SES_IDLE);

  EXPECT_EQ(udptrans_session_connect(s, silentPort, "127.0.0.1", "", 0), -1);
  EXPECT_EQ(errno, EINPROGRESS);
  EXPECT_EQ(udptrans_session_connect(s, silentPort, "127.0.0.1", "", 0), -1);
  EXPECT_EQ(errno, EISCONN);
  EXPECT_EQ(udptrans_session_wait_connected(s, 30), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(udptrans_session_state(s), SES_CONNECTING);  // a plain wait time-out goes on
  EXPECT_EQ(udptrans_session_disconnect(s, 100), 0);
  EXPECT_EQ(udptrans_session_state(s), SES_IDLE);

  // A disconnect from another thread ends a waiting set-up as a failure, never as connected.
  auto waiting = std::async(std::launch::async, [&] {
    const int r = udptrans_session_connect(s, silentPort, "127.0.0.1", "", -1);
    return std::make_pair(r, errno);
  });
  for (int i = 0; i < 5000 && udptrans_session_state(s) != SES_CONNECTING; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(udptrans_session_disconnect(s, 100), 0);
  const auto [wrc, werr] = waiting.get();
  EXPECT_EQ(wrc, -1);
  EXPECT_EQ(werr, ECONNABORTED);
  EXPECT_EQ(udptrans_session_state(s), SES_IDLE);
  udptrans_term(s);
  close(silent);
}

// A routing entry for the host sends the set-up to the entry's relay (here the accepting
// session itself); the host is then only the name the set-up carries.
TEST(UdpSession, RoutingEntrySendsSetUpToTheRelay) {
  session_pair p;
  ASSERT_NE(p.a, nullptr);
  ASSERT_NE(p.b, nullptr);
  ROUTING_INFO ri{};
  strcpy(ri.ri_target_host, "127.0.0.2");  // nobody listens there
  auto* relay = reinterpret_cast<sockaddr_in*>(&ri.ri_relay_address);
  relay->sin_family = AF_INET;
  relay->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  relay->sin_port = htons(p.portB);
  ASSERT_EQ(udptrans_cntrl(p.a, CMD_SET_ROUTING_INFO, &ri), 0);
  ASSERT_EQ(udptrans_session_accept(p.b, 0), -1);
  auto waitB = std::async(std::launch::async,
                          [&] { return udptrans_session_wait_connected(p.b, kSetupMs); });
  EXPECT_EQ(udptrans_session_connect(p.a, p.portB, "127.0.0.2", "", kSetupMs), 0);
  EXPECT_EQ(waitB.get(), 0);
}

TEST(UdpSession, ControlCommands) {
  const int fd = bound_socket();
  UDP_SESSION s = udptrans_init_socket(fd, true, {});
  ASSERT_NE(s, nullptr);
  struct command_case {
    int set;
    int value;
    int get;
    int expect;
  };
  const command_case cases[] = {
      {CMD_SET_MAX_BANDWIDTH, 5000, CMD_GET_MAX_BANDWIDTH, 10200},
      {CMD_SET_MAX_BANDWIDTH, 0, CMD_GET_MAX_BANDWIDTH, 1024 * 1000000},
      {CMD_SET_MIN_BANDWIDTH, 20000, CMD_GET_MIN_BANDWIDTH, 20000},
      {CMD_SET_MIN_BANDWIDTH, -1, CMD_GET_MIN_BANDWIDTH, 1024 * 1000000 / 200000},
      {CMD_SET_AGGRESSIVENESS, 7, CMD_GET_AGGRESSIVENESS, 2},
      {CMD_SET_MTU_SIZE, 300, CMD_GET_MTU_SIZE, 344},
      {CMD_SET_MTU_SIZE, 5000, CMD_GET_MTU_SIZE, 2048},
      {CMD_SET_BURST_QUANTUM, 20, CMD_GET_BURST_QUANTUM, 10},
      {CMD_SET_BURST_QUANTUM, -3, CMD_GET_BURST_QUANTUM, 0},
      {CMD_SET_RECV_QUEUE_CAP, 5, CMD_GET_RECV_QUEUE_CAP, 10},
      {CMD_SET_RECV_QUEUE_CAP, 900, CMD_GET_RECV_QUEUE_CAP, 500},
      {CMD_SET_SEND_QUEUE_CAP, 0, CMD_GET_SEND_QUEUE_CAP, 1},
      {CMD_SET_SEND_QUEUE_CAP, 35, CMD_GET_SEND_QUEUE_CAP, 35},
      {CMD_SET_PKT_LOSS_TOLERANCE, 900, CMD_GET_PKT_LOSS_TOLERANCE, 500},
      {CMD_SET_TICKLE_THRESHOLD, 0, CMD_GET_TICKLE_THRESHOLD, 1},
      {CMD_SET_TICKLE_INTERVAL, 100, CMD_GET_TICKLE_INTERVAL, 60},
      {CMD_SET_CNCT_PORT_CHNG_OK, 1, CMD_GET_CNCT_PORT_CHNG_OK, 1},
      {CMD_SET_TRACE_MASK, 0xA05D, CMD_GET_TRACE_MASK, 0xA05D},
  };
  for (const command_case& c : cases) {
    int v = c.value;
    ASSERT_EQ(udptrans_cntrl(s, c.set, &v), 0) << c.set;
    int got = -1;
    ASSERT_EQ(udptrans_cntrl(s, c.get, &got), 0) << c.get;
    EXPECT_EQ(got, c.expect) << "set " << c.set << " to " << c.value;
  }
  int port = 0;
  ASSERT_EQ(udptrans_cntrl(s, CMD_GET_UDP_PORT, &port), 0);
  EXPECT_EQ(port, port_of(fd));
  int aggr = 1;
  ASSERT_EQ(udptrans_cntrl(s, CMD_SET_AGGRESSIVENESS, &aggr), 0);
  int loss = 0;
  ASSERT_EQ(udptrans_cntrl(s, CMD_SET_PKT_LOSS_TOLERANCE, &loss), 0);
  ASSERT_EQ(udptrans_cntrl(s, CMD_GET_PKT_LOSS_TOLERANCE, &loss), 0);
  EXPECT_EQ(loss, 20);  // the default of aggressiveness 1: 2 %
  int buffer = 1000;
  ASSERT_EQ(udptrans_cntrl(s, CMD_SET_RECV_BUFFER_SIZE, &buffer), 0);
  EXPECT_EQ(udptrans_cntrl(s, CMD_DUMP_TRACE, nullptr), 0);
  int any = 0;
  EXPECT_EQ(udptrans_cntrl(s, 99, &any), -1);
  EXPECT_EQ(errno, EINVAL);
  ROUTING_INFO ri{};
  strcpy(ri.ri_target_host, "relay.example");
  EXPECT_EQ(udptrans_cntrl(s, CMD_SET_ROUTING_INFO, &ri), -1);  // no relay address
  EXPECT_EQ(errno, EINVAL);
  udptrans_term(s);
}

// Settings that need an idle session are refused once a set-up runs.
TEST(UdpSession, IdleOnlySettingsRefusedWhenConnected) {
  session_pair p;
  ASSERT_TRUE(p.connect_sessions());
  for (int cmd : {CMD_SET_MTU_SIZE, CMD_SET_RECV_BUFFER_SIZE, CMD_SET_SEND_BUFFER_SIZE}) {
    int v = 65536;
    EXPECT_EQ(udptrans_cntrl(p.a, cmd, &v), -1) << cmd;
    EXPECT_EQ(errno, EISCONN);
  }
  int mtu = 0;
  ASSERT_EQ(udptrans_cntrl(p.a, CMD_GET_MTU_SIZE, &mtu), 0);
  EXPECT_GE(mtu, 344);
}

TEST(UdpSession, TraceLinesByClass) {
  trace_sink sinkA;
  udp_session_options oa;
  oa.trace = &trace_sink::fn;
  oa.traceCtx = &sinkA;
  oa.traceMask = kDefaultTraceMask | TRC_API;
  session_pair p(oa);
  ASSERT_TRUE(p.connect_stream());
  const char kPayload[] = "payload-never-traced";
  ASSERT_EQ(udptrans_send(p.a, p.aCid, kPayload, sizeof(kPayload)), (int)sizeof(kPayload));
  char buf[64];
  ASSERT_EQ(udptrans_recv(p.b, p.bCid, buf, sizeof(buf)), (int)sizeof(kPayload));
  EXPECT_TRUE(sinkA.has("API entry: udptrans_create, p2=0, p3=0"));
  EXPECT_TRUE(sinkA.has("API exit: udptrans_connect - rv=0, errno=0"));
  EXPECT_TRUE(sinkA.has("The cid 0 state is now connecting"));
  EXPECT_TRUE(sinkA.has("The cid 0 state is now connected"));
  EXPECT_TRUE(sinkA.has("The session state is now connected"));
  EXPECT_FALSE(sinkA.has("payload-never-traced"));
  int mask = TRC_STATE;
  ASSERT_EQ(udptrans_cntrl(p.a, CMD_SET_TRACE_MASK, &mask), 0);
  {
    std::lock_guard<std::mutex> g(sinkA.m);
    sinkA.lines.clear();
  }
  ASSERT_GE(udptrans_create(p.a), 0);
  EXPECT_FALSE(sinkA.has("API entry"));
  EXPECT_TRUE(sinkA.has("state is now initializing"));
}

}  // namespace
