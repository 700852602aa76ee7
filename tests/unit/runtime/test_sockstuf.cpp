// Tests of the socket utilities: the lingering close against loopback peers, waits, socket
// options, address helpers and the creation of server and client sockets. Only loopback
// addresses are used; no name is ever looked up.
#include "FdCount.hpp"
#include "runtime/sockstuf.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/common.hpp"

namespace {

// ---------------------------------------------------------------------------------------------
// Helpers

struct TraceLines {
  // Guards `lines`, because `captureTrace` appends from whichever thread the socket code traces on
  // while the test thread reads through `has` and `snapshot`.
  std::mutex mu;
  std::vector<std::string> lines;
  // Matches whole lines exactly, including the trailing newline the traces carry, so callers must
  // pass text that ends in "\n".
  bool has(const std::string& text) {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& l : lines) {
      if (l == text) {
        return true;
      }
    }
    return false;
  }
  // Returns a copy taken under the lock, so the caller can loop over it while tracing goes on.
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }
};

// One collector is shared by every lingering test; it is cleared in SetUp and again before each
// case.
TraceLines g_trace;

// Formats into a 600-byte buffer. vsnprintf cuts longer lines short, so such a line would no
// longer equal an expected string. `ctx` must be the TraceLines that SetUp registers.
void captureTrace(void* ctx, const char* fmt, ...) {
  char text[600];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  auto* t = static_cast<TraceLines*>(ctx);
  std::lock_guard<std::mutex> g(t->mu);
  t->lines.emplace_back(text);
}

// Polls `pred` about once a millisecond for up to `guardMs` rounds, which is at least 20 s by
// default because sleeps can overshoot. It returns true at the first success. After the last round
// it checks once more, so a `guardMs` of 0 means a single check.
bool eventually(const std::function<bool()>& pred, int guardMs = 20000) {
  for (int i = 0; i < guardMs; ++i) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Builds an IPv4 address in zeroed storage with the port in network order. The inet_pton result is
// ignored, so unparsable text leaves the address all zero.
sockaddr_storage v4(const char* text, unsigned short port) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  inet_pton(AF_INET, text, &a->sin_addr);
  return ss;
}

// The IPv6 counterpart of `v4`, for example `v6("::1", 443)` gives loopback on port 443.
sockaddr_storage v6(const char* text, unsigned short port) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  inet_pton(AF_INET6, text, &a->sin6_addr);
  return ss;
}

// An AF_UNIX address with an empty path, used as the family the IP helpers reject.
sockaddr_storage unixAddr() {
  sockaddr_storage ss{};
  reinterpret_cast<sockaddr_un*>(&ss)->sun_family = AF_UNIX;
  return ss;
}

const sockaddr* sa(const sockaddr_storage& s) {
  return reinterpret_cast<const sockaddr*>(&s);
}
sockaddr* sa(sockaddr_storage& s) {
  return reinterpret_cast<sockaddr*>(&s);
}

// Reads the last error in the socket category; tests compare it with `ERRNUM_SOCKET_BASE | errno
// value`.
int socketError() {
  return GetErrorNum(ERRNUM_CAT_SOCKET);
}

// A connected loopback TCP pair: `client` (ours) and `peer` (the far end).
struct TcpPair {
  // Both stay -1 when setup fails, which the callers' ASSERT_GE checks catch.
  int client = -1;
  int peer = -1;
  // Listens on an ephemeral loopback port and reads the chosen port from `bound`. It lets
  // clientSocket produce an unconnected socket plus the address to reach, then connects and
  // accepts. The listener is closed because only this one connection is needed.
  TcpPair() {
    sockaddr_storage bound{};
    int listener = serverSocketEx(AF_INET, SOCK_STREAM, 1, 0, 4, "127.0.0.1", &bound);
    EXPECT_GE(listener, 0);
    if (listener < 0) {
      return;
    }
    sockaddr_storage peerAddr{};
    client = clientSocket("127.0.0.1", AF_INET, SOCK_STREAM,
                          static_cast<unsigned short>(getIpAddrPort(sa(bound))), &peerAddr);
    EXPECT_GE(client, 0);
    // The length is that of sockaddr_in because the pair is always IPv4.
    EXPECT_EQ(connect(client, sa(peerAddr), sizeof(sockaddr_in)), 0);
    // The connection already waits in the backlog of 4, so this blocking accept returns at once.
    peer = accept(listener, nullptr, nullptr);
    EXPECT_GE(peer, 0);
    close(listener);
  }
};

// ---------------------------------------------------------------------------------------------
// Lingering close

class LingerTest : public ::testing::Test {
 protected:
  // Installs the trace hook and shortens the linger timings so that each case ends in well under a
  // second. The fallback wait of 30 ms is the one quoted in the "Waiting for up to 30 ms" line.
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(g_trace.mu);
      g_trace.lines.clear();
    }
    SockSetTrace(captureTrace, &g_trace, 1);
    SockLingerTimings t;
    t.pollMs = 10;
    t.drainLimitMs = 300;
    t.threadWaitMs = 2000;
    t.fallbackWaitMs = 30;
    SockSetLingerTimings(&t);
  }
  // Finalizes before removing the hook, so no lingering thread traces after `g_trace` stops
  // receiving. It then puts back the default timings.
  void TearDown() override {
    SockFinalize();
    SockSetLingerTimings(nullptr);
    SockSetTrace(nullptr, nullptr, 0);
  }
  static std::string closedLine(int sock) {
    return "sockShutRtns: Socket " + std::to_string(sock) + " has been closed\n";
  }
};

// What the far end does after the client's half-close.
enum class PeerScript { ReadToEofThenClose, SendAfterEofThenClose, ResetAfterEof };

// For each peer behaviour, the client writes 7 bytes and then shuts down. The peer must read
// exactly those 7 bytes and then reach EOF, so pending data is delivered before the half-close.
TEST_F(LingerTest, DrainsUntilThePeerClosesThenCloses) {
  struct Case {
    PeerScript script;
    const char* name;
  };
  const Case cases[] = {
      {PeerScript::ReadToEofThenClose, "peer reads to EOF"},
      {PeerScript::SendAfterEofThenClose, "peer sends 64 KiB after EOF"},
      {PeerScript::ResetAfterEof, "peer resets"},
  };
  ASSERT_EQ(SockInitialize(), 1);
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> g(g_trace.mu);
      g_trace.lines.clear();
    }
    TcpPair tcp;
    ASSERT_GE(tcp.client, 0);
    ASSERT_EQ(write(tcp.client, "goodbye", 7), 7);
    const int client = tcp.client;
    std::thread peer([&] {
      char buf[1024];
      ssize_t n;
      size_t got = 0;
      // read returns 0 only after the client's half-close, so this loop ends because of
      // SockShutdown.
      while ((n = read(tcp.peer, buf, sizeof buf)) > 0) {
        got += static_cast<size_t>(n);
      }
      EXPECT_EQ(got, 7u) << c.name;
      if (c.script == PeerScript::SendAfterEofThenClose) {
        std::memset(buf, 'p', sizeof buf);
        // 64 writes of 1024 bytes make up the 65536 bytes that the discarded counts must add up to
        // later.
        for (int i = 0; i < 64; ++i) {
          ASSERT_EQ(write(tcp.peer, buf, sizeof buf), static_cast<ssize_t>(sizeof buf));
        }
      } else if (c.script == PeerScript::ResetAfterEof) {
        // A linger of on with 0 seconds makes close abort the connection with a reset instead of a
        // normal close.
        linger lg{1, 0};
        setsockopt(tcp.peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      }
      close(tcp.peer);
    });
    SockShutdown(client);  // returns at once; the socket is the lingering thread's now
    peer.join();
    // The close happens on the lingering thread some time after the peer closes, so the test polls
    // for it.
    EXPECT_TRUE(eventually([&] { return g_trace.has(closedLine(client)); })) << c.name;
    EXPECT_TRUE(eventually([] { return SockLingeringCount() == 0; })) << c.name;
    // This line is expected for every script, not just the one where the peer sends data.
    EXPECT_TRUE(g_trace.has("sockShutRtns: Enabling receive events for socket " +
                            std::to_string(client) + "\n"))
        << c.name;
    if (c.script == PeerScript::SendAfterEofThenClose) {
      // Everything the peer sent was read and thrown away, at most 256 bytes at a time.
      int discarded = 0;
      const std::string prefix = "sockShutRtns: Discarded ";
      for (const std::string& l : g_trace.snapshot()) {
        // `rfind(prefix, 0) == 0` is a starts-with test. stoi then reads the leading number and
        // stops at the first non-digit. For example, 256 chunks of 256 bytes add up to 65536.
        if (l.rfind(prefix, 0) == 0) {
          int n = std::stoi(l.substr(prefix.size()));
          EXPECT_LE(n, 256);
          EXPECT_GT(n, 0);
          discarded += n;
        }
      }
      EXPECT_EQ(discarded, 64 * 1024);
    }
  }
}

// Neither peer ever closes, so both sockets stay lingering (count 2) until SockFinalize.
// SockFinalize must give up after the fixture's 300 ms drain limit and close them anyway.
TEST_F(LingerTest, FinalizeClosesSocketsWhosePeerStaysSilent) {
  ASSERT_EQ(SockInitialize(), 1);
  TcpPair a, b;
  ASSERT_GE(a.client, 0);
  ASSERT_GE(b.client, 0);
  const int ca = a.client, cb = b.client;
  SockShutdown(ca);
  SockShutdown(cb);
  EXPECT_EQ(SockLingeringCount(), 2);
  SockFinalize();  // drain limit shortened by the fixture
  EXPECT_EQ(SockLingeringCount(), 0);
  for (int s : {ca, cb}) {
    EXPECT_TRUE(g_trace.has("sockShutRtns: Disabling received events for and closing socket " +
                            std::to_string(s) + "\n"));
    EXPECT_TRUE(g_trace.has(closedLine(s)));
  }
  // The peers see the connections end.
  for (int p : {a.peer, b.peer}) {
    char c;
    // A return of 0 is end of file, showing that the client side really closed.
    EXPECT_EQ(read(p, &c, 1), 0);
    close(p);
  }
  // The event loop's own lines are passed on with their prefix.
  bool sevLine = false;
  for (const std::string& l : g_trace.snapshot()) {
    // Any single matching line among all the trace lines is enough.
    sevLine = sevLine || l == "sockShutRtns(sev): sevAbort called\n";
  }
  EXPECT_TRUE(sevLine);
}

TEST_F(LingerTest, ShutdownDuringFinalizeIsNotBlockedAndStillCloses) {
  ASSERT_EQ(SockInitialize(), 1);
  TcpPair silent, late;
  ASSERT_GE(silent.client, 0);
  ASSERT_GE(late.client, 0);
  SockShutdown(silent.client);  // holds SockFinalize for its drain limit
  // Finalize runs on another thread so that the second shutdown happens while it is draining
  // `silent`.
  std::thread finalizer([] { SockFinalize(); });
  SockShutdown(late.client);  // while SockFinalize drains: lingers or closes, never hangs
  finalizer.join();
  EXPECT_TRUE(g_trace.has(closedLine(silent.client)));
  // The late socket may be closed after the finalizer returns, so this check polls instead of
  // looking once.
  EXPECT_TRUE(eventually([&] { return g_trace.has(closedLine(late.client)); }));
  for (int p : {silent.peer, late.peer}) {
    char c;
    EXPECT_EQ(read(p, &c, 1), 0);
    close(p);
  }
}

// One check with the real time constants: a silent peer holds SockFinalize for its drain limit,
// after which the socket is closed all the same.
TEST_F(LingerTest, FinalizeWithDefaultTimingsEndsDespiteASilentPeer) {
  // nullptr selects the default timings over the fixture's short ones. The elapsed time is only
  // printed, never asserted.
  SockSetLingerTimings(nullptr);
  ASSERT_EQ(SockInitialize(), 1);
  TcpPair tcp;
  ASSERT_GE(tcp.client, 0);
  const int client = tcp.client;
  SockShutdown(client);
  const auto start = std::chrono::steady_clock::now();
  SockFinalize();
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf(
      "SockFinalize with one silent peer took %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(g_trace.has(closedLine(client)));
  char c;
  EXPECT_EQ(read(tcp.peer, &c, 1), 0);
  close(tcp.peer);
}

// SockInitialize is never called here, so no lingering thread exists. SockShutdown itself waits
// the 30 ms fallback and closes, and the trace checks run right after it returns without polling.
TEST_F(LingerTest, WithoutTheLingeringThreadShutdownWaitsBrieflyAndCloses) {
  TcpPair tcp;
  ASSERT_GE(tcp.client, 0);
  const int client = tcp.client;
  SockShutdown(client);
  EXPECT_TRUE(g_trace.has("sockShutRtns: Waiting for up to 30 ms for socket " +
                          std::to_string(client) + " to clear\n"));
  EXPECT_TRUE(g_trace.has(closedLine(client)));
  char c;
  EXPECT_EQ(read(tcp.peer, &c, 1), 0);
  close(tcp.peer);
}

TEST_F(LingerTest, InitializeAndFinalizeLeaveNoDescriptorAndClearTheCoreLimit) {
  rlimit core{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
  rlimit raised = core;
  // The soft core limit is raised so the test can watch it drop to 0. With a hard limit of 1000
  // the soft limit becomes 1000; with a large hard limit it becomes 4096; with a hard limit of 0
  // both become 4096.
  raised.rlim_cur = core.rlim_max == 0 ? 0 : (core.rlim_max < 4096 ? core.rlim_max : 4096);
  if (raised.rlim_cur == 0) {
    raised.rlim_max = raised.rlim_cur = 4096;  // needs root, which the test runs as
  }
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &raised), 0);

  // Counted before the first SockInitialize and again after SockFinalize. The second
  // SockInitialize must not open another descriptor either.
  const int baseline = ferrybox::test::openFdCount();
  ASSERT_EQ(SockInitialize(), 1);
  EXPECT_EQ(SockInitialize(), 1);  // a second start changes nothing
  SockFinalize();
  EXPECT_EQ(ferrybox::test::openFdCount(), baseline);
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &after), 0);
  EXPECT_EQ(after.rlim_cur, 0u);
  EXPECT_EQ(after.rlim_max, raised.rlim_max);  // only the soft limit is lowered
  // Puts back the caller's original core limits.
  setrlimit(RLIMIT_CORE, &core);
}

// ---------------------------------------------------------------------------------------------
// Waits and options

TEST(SockStufTest, WaitsReportReadyTimeoutAndError) {
  int sv[2];
  ASSERT_EQ(sockpair(sv), 0);
  // A return of 1 means timeout with nothing to read, both for a 0 ms poll and for a 20 ms wait. A
  // return of 0 means ready, as with SockSndWait here, where the send side has room.
  EXPECT_EQ(SockRcvWait(sv[0], 0), 1);
  EXPECT_EQ(SockRcvWait(sv[0], 20), 1);
  EXPECT_EQ(SockSndWait(sv[0], 0), 0);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  // -1 waits without limit; it returns at once because a byte is waiting.
  EXPECT_EQ(SockRcvWait(sv[0], -1), 0);
  // Counts the one unread byte.
  EXPECT_EQ(GetSockPending(sv[0]), 1);
  close(sv[1]);
  char c;
  ASSERT_EQ(read(sv[0], &c, 1), 1);
  EXPECT_EQ(SockRcvWait(sv[0], -1), 0);  // end of file counts as readable
  close(sv[0]);
  // The descriptor is closed, so the wait fails with -1 and the error is recorded in the socket
  // category.
  EXPECT_EQ(SockRcvWait(sv[0], 0), -1);
  EXPECT_EQ(socketError(), ERRNUM_SOCKET_BASE | EBADF);
  EXPECT_EQ(GetSockPending(sv[0]), -1);
}

TEST(SockStufTest, OptionsSwitchBothWays) {
  TcpPair tcp;
  ASSERT_GE(tcp.client, 0);
  const int s = tcp.client;
  // 0 switches to non-blocking and 1 back; SetSockDelay is inverted, so 0 turns TCP_NODELAY on.
  EXPECT_EQ(SetSockBlocking(s, 0), 0);
  EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(SetSockBlocking(s, 1), 0);
  EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);

  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(SetSockDelay(s, 0), 0);
  ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(SetSockDelay(s, 1), 0);
  ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
  EXPECT_EQ(v, 0);

  int err = 0;
  // Both return the descriptor itself on success. Inheritable clears FD_CLOEXEC and uninheritable
  // sets it.
  EXPECT_EQ(MakeSockInheritable(s, &err), s);
  EXPECT_EQ(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(MakeSockUninheritable(s, &err), s);
  EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);

  // The second argument picks inheritance: 0 gives a close-on-exec copy and 1 an inheritable one.
  int d1 = DupSock(s, 0, &err);
  int d2 = DupSock(s, 1, &err);
  ASSERT_GE(d1, 0);
  ASSERT_GE(d2, 0);
  EXPECT_NE(fcntl(d1, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(d2, F_GETFD) & FD_CLOEXEC, 0);
  close(d1);
  close(d2);
  close(tcp.client);
  close(tcp.peer);

  // Failures carry the error.
  err = 0;
  // These helpers report failure through `err`, while SetSockBlocking reports it through the
  // socket error category.
  EXPECT_EQ(MakeSockUninheritable(s, &err), -1);
  EXPECT_EQ(err, EBADF);
  EXPECT_EQ(DupSock(s, 0, &err), -1);
  EXPECT_EQ(SetSockBlocking(s, 1), -1);
  EXPECT_EQ(socketError(), ERRNUM_SOCKET_BASE | EBADF);
  int sv[2];
  ASSERT_EQ(sockpair(sv), 0);
  EXPECT_EQ(SetSockDelay(sv[0], 0), -1);  // no TCP here
  close(sv[0]);
  close(sv[1]);
}

// ---------------------------------------------------------------------------------------------
// Address utilities

TEST(SockStufTest, AddressHelpersByFamily) {
  // `len` is the address length, 0 for a family the helpers reject. `v4addr` is the IPv4 address
  // as a host-order integer, or -1 for other families. `loopback` is isLoopback's expected result.
  struct Case {
    sockaddr_storage addr;
    int len;
    int port;
    int64_t v4addr;
    int loopback;
  };
  const Case cases[] = {
      {v4("127.0.0.1", 80), 16, 80, 0x7F000001, 1},
      {v4("127.0.0.2", 1), 16, 1, 0x7F000002, 0},
      {v4("10.1.2.3", 65535), 16, 65535, 0x0A010203, 0},
      {v4("255.255.255.255", 0), 16, 0, 0xFFFFFFFFLL, 0},
      {v6("::1", 443), 28, 443, -1, 1},
      {v6("::ffff:127.0.0.1", 443), 28, 443, -1, 0},
      {v6("fe80::1", 8080), 28, 8080, -1, 0},
      {unixAddr(), 0, -1, -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getIpAddrLen(sa(c.addr)), c.len);
    EXPECT_EQ(getIpAddrPort(sa(c.addr)), c.port);
    EXPECT_EQ(getIpv4AddrAddr(sa(c.addr)), c.v4addr);
    EXPECT_EQ(isLoopback(sa(c.addr)), c.loopback);
    sockaddr_storage copy = c.addr;
    // For the rejected family, setting the port fails with EINVAL instead of writing into the
    // storage.
    if (c.len != 0) {
      EXPECT_EQ(setIpAddrPort(sa(copy), 4321), 0);
      EXPECT_EQ(getIpAddrPort(sa(copy)), 4321);
      // cmpIpAddresses ignores the port, while cmpSockAddresses includes it. No case starts on
      // port 4321, so the socket comparison gives -1 every time.
      EXPECT_EQ(cmpIpAddresses(sa(copy), sa(c.addr)), 0);
      EXPECT_EQ(cmpSockAddresses(sa(copy), sa(c.addr)), c.port == 4321 ? 0 : -1);
    } else {
      EXPECT_EQ(setIpAddrPort(sa(copy), 4321), -1);
      EXPECT_EQ(socketError(), ERRNUM_SOCKET_BASE | EINVAL);
    }
  }
}

// Equal gives 0 and anything else -1. An IPv4 address and its IPv4-mapped IPv6 form differ, and
// two identical AF_UNIX addresses still give -1.
TEST(SockStufTest, AddressComparison) {
  struct Case {
    sockaddr_storage a, b;
    int ip, sock;
  };
  const Case cases[] = {
      {v4("127.0.0.1", 1), v4("127.0.0.1", 1), 0, 0},
      {v4("127.0.0.1", 1), v4("127.0.0.1", 2), 0, -1},
      {v4("127.0.0.1", 1), v4("127.0.0.2", 1), -1, -1},
      {v6("::1", 5), v6("::1", 5), 0, 0},
      {v6("::1", 5), v6("::2", 5), -1, -1},
      {v4("127.0.0.1", 5), v6("::ffff:127.0.0.1", 5), -1, -1},
      {unixAddr(), unixAddr(), -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cmpIpAddresses(sa(c.a), sa(c.b)), c.ip);
    EXPECT_EQ(cmpSockAddresses(sa(c.a), sa(c.b)), c.sock);
  }
}

// ---------------------------------------------------------------------------------------------
// Server and client sockets

TEST(SockStufTest, ServerSocketOnPortZeroReportsTheBoundPort) {
  struct Case {
    int family;
    int type;
    int backlog;
    const char* iface;
  };
  const Case cases[] = {
      {AF_INET, SOCK_STREAM, 5, nullptr},
      {AF_INET, SOCK_STREAM, 5, "127.0.0.1"},
      {AF_INET, SOCK_DGRAM, 0, "127.0.0.1"},
      {AF_UNSPEC, SOCK_STREAM, 0, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    sockaddr_storage used{};
    // Port 0 lets the system choose a port. `used` receives the address actually bound, which must
    // match getsockname, port included.
    int s = serverSocketEx(c.family, c.type, 1, 0, c.backlog, c.iface, &used);
    ASSERT_GE(s, 0);
    const int port = getIpAddrPort(sa(used));
    EXPECT_GT(port, 0);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(s, sa(bound), &len), 0);
    EXPECT_EQ(cmpSockAddresses(sa(bound), sa(used)), 0);
    EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
    int acceptConn = 0;
    len = sizeof acceptConn;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &acceptConn, &len), 0);
    // Only a stream socket with a positive backlog is listening; a datagram socket or a backlog of
    // 0 is not.
    EXPECT_EQ(acceptConn != 0, c.type == SOCK_STREAM && c.backlog > 0);
    if (c.iface != nullptr) {
      EXPECT_EQ(isLoopback(sa(used)), 1);
    }
    close(s);
  }
}

TEST(SockStufTest, BadFamilyTypeOrBusyPortFail) {
  struct Case {
    int family;
    int type;
  };
  // AF_UNIX, a raw socket and an unknown family number are each refused by both the server and the
  // client call with EINVAL.
  const Case cases[] = {{AF_UNIX, SOCK_STREAM}, {AF_INET, SOCK_RAW}, {12345, SOCK_DGRAM}};
  for (const Case& c : cases) {
    EXPECT_EQ(serverSocketEx(c.family, c.type, 0, 0, 1, nullptr, nullptr), -1);
    EXPECT_EQ(socketError(), ERRNUM_SOCKET_BASE | EINVAL);
    EXPECT_EQ(clientSocketEx("127.0.0.1", c.family, c.type, 80, nullptr, nullptr), -1);
    EXPECT_EQ(socketError(), ERRNUM_SOCKET_BASE | EINVAL);
  }
  sockaddr_storage used{};
  int first = serverSocketEx(AF_INET, SOCK_STREAM, 0, 0, 1, "127.0.0.1", &used);
  ASSERT_GE(first, 0);
  const auto port = static_cast<unsigned short>(getIpAddrPort(sa(used)));
  // The second bind to the port still held by `first` fails with EADDRINUSE.
  EXPECT_EQ(serverSocketEx(AF_INET, SOCK_STREAM, 0, port, 1, "127.0.0.1", nullptr), -1);
  EXPECT_EQ(socketError(), ERRNUM_SOCKET_BASE | EADDRINUSE);
  close(first);
}

TEST(SockStufTest, ClientSocketIsUnconnectedAndNamesItsPeer) {
  sockaddr_storage listenAddr{};
  int listener = serverSocketEx(AF_INET, SOCK_STREAM, 1, 0, 4, "127.0.0.1", &listenAddr);
  ASSERT_GE(listener, 0);
  const auto port = static_cast<unsigned short>(getIpAddrPort(sa(listenAddr)));
  for (const char* iface : {static_cast<const char*>(nullptr), "127.0.0.1"}) {
    sockaddr_storage peer{};
    // Returns a socket that is not yet connected and fills `peer` with the address to reach. The
    // caller connects, as the following lines do.
    int s = clientSocketEx("127.0.0.1", AF_INET, SOCK_STREAM, port, iface, &peer);
    ASSERT_GE(s, 0);
    EXPECT_EQ(cmpSockAddresses(sa(peer), sa(listenAddr)), 0);
    sockaddr_storage tmp{};
    socklen_t len = sizeof tmp;
    EXPECT_EQ(getpeername(s, sa(tmp), &len), -1);  // not connected yet
    EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
    if (iface != nullptr) {
      len = sizeof tmp;
      ASSERT_EQ(getsockname(s, sa(tmp), &len), 0);
      EXPECT_EQ(isLoopback(sa(tmp)), 1);  // bound to the interface's address
    }
    // A successful connect and accept show that `peer` names the listener.
    ASSERT_EQ(connect(s, sa(peer), sizeof(sockaddr_in)), 0);
    int a = accept(listener, nullptr, nullptr);
    EXPECT_GE(a, 0);
    close(a);
    close(s);
  }
  close(listener);

  // Datagram: a bound UDP socket on the port asked for (here an ephemeral one).
  sockaddr_storage bound{};
  // With no host and port 0, the datagram socket is bound on the interface to an ephemeral port,
  // which is reported back through `bound`.
  int u = clientSocketEx(nullptr, AF_INET, SOCK_DGRAM, 0, "127.0.0.1", &bound);
  ASSERT_GE(u, 0);
  EXPECT_GT(getIpAddrPort(sa(bound)), 0);
  int type = 0;
  socklen_t len = sizeof type;
  ASSERT_EQ(getsockopt(u, SOL_SOCKET, SO_TYPE, &type, &len), 0);
  EXPECT_EQ(type, SOCK_DGRAM);
  close(u);
}

}  // namespace
