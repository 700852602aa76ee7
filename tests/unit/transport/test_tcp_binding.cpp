// The TCP binding over loopback: connect outcomes (listener, refused, silent, aborted), refusals
// in the wrong state, the event loop and its callbacks, and how tcp_term gives up the socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/common.hpp"
#include "runtime/sockevents.hpp"
#include "runtime/sockstuf.hpp"
#include "transport/tcp_binding.hpp"
#include "transport/transport_bio.hpp"
#include "transport/transport_interface.hpp"

namespace {

using namespace std::chrono_literals;

// Counts calls to the no-op routine registered in the refusal checks. Every refused registration
// must leave it at 0.
std::atomic<int> g_routineCalls{0};

// ---------------------------------------------------------------------------------------------
// Message and trace capture

struct Capture {
  // Guards the three lists. The condition variable is signalled for messages and binding traces
  // only.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<unsigned, std::string>> messages;  // (id, parameter text)
  std::vector<std::string> traces;                         // binding lines (message block)
  std::vector<std::string> transportTraces;                // event-context lines

  // Formats into a 1024-byte buffer, so longer text is cut off.
  static std::string format(const char* fmt, va_list ap) {
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
  }
  // Serves as both the error routine and the info routine. It keeps the id and the formatted
  // parameter text and drops the other arguments.
  static void onMessage(void* ctx, unsigned id, int, const char*, const char*, const char* fmt,
                        ...) {
    auto* c = static_cast<Capture*>(ctx);
    va_list ap;
    va_start(ap, fmt);
    std::string text = format(fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(c->mu);
    c->messages.emplace_back(id, text);
    c->cv.notify_all();
  }
  static void onTrace(void* ctx, const char* fmt, ...) {
    auto* c = static_cast<Capture*>(ctx);
    va_list ap;
    va_start(ap, fmt);
    std::string text = format(fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(c->mu);
    c->traces.push_back(text);
    c->cv.notify_all();
  }
  // There is no notify here, because nothing waits on transport trace lines.
  static void onTransportTrace(void* ctx, const char* fmt, ...) {
    auto* c = static_cast<Capture*>(ctx);
    va_list ap;
    va_start(ap, fmt);
    std::string text = format(fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(c->mu);
    c->transportTraces.push_back(text);
  }

  // The returned block holds this capture's address in all three context fields, so the capture
  // must outlive every use of the block.
  MIOB miob() {
    MIOB m{};
    m.errorRtn = onMessage;
    m.errorCtx = this;
    m.infoRtn = onMessage;
    m.infoCtx = this;
    m.traceRtn = onTrace;
    m.traceCtx = this;
    return m;
  }

  // Needs an exact line match, including any trailing newline. It re-checks after each new message
  // or trace and returns false once the limit passes without one.
  bool waitForTrace(const std::string& line, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, limit, [&] {
      for (const auto& t : traces) {
        if (t == line) {
          return true;
        }
      }
      return false;
    });
  }
  bool hasTrace(const std::string& line) {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& t : traces) {
      if (t == line) {
        return true;
      }
    }
    return false;
  }
  // Returns the parameter texts of the messages with this id, in the order they arrived.
  std::vector<std::string> messagesWithId(unsigned id) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (const auto& m : messages) {
      if (m.first == id) {
        out.push_back(m.second);
      }
    }
    return out;
  }
  size_t messageCount() {
    std::lock_guard<std::mutex> g(mu);
    return messages.size();
  }
};

// ---------------------------------------------------------------------------------------------
// Loopback peers

struct Fd {
  // Owns one descriptor, with -1 meaning none. Copying is deleted so a descriptor is closed once
  // only.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // Closes the descriptor it holds, if any, before taking the new one.
  void reset(int f = -1) {
    if (fd >= 0) {
      close(fd);
    }
    fd = f;
  }
};

// Reports the port the kernel chose for a socket bound to port 0, in host byte order.
int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A loopback listener with the given backlog; returns its port.
int listenOn(Fd& lsn, int backlog) {
  lsn.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (lsn.fd < 0 || bind(lsn.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(lsn.fd, backlog) != 0) {
    return -1;
  }
  return boundPort(lsn.fd);
}

// A loopback port that refuses connections: bound but not listening (kept bound, so nobody
// else can take the port meanwhile). listen() on it later turns it into a listener.
int refusingPort(Fd& s) {
  // Same as listenOn but without listen(). A connection to this port is refused, giving the
  // fast-failure path.
  s.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return -1;
  }
  return boundPort(s.fd);
}

// A listener that never answers: backlog 0 whose only queue place is taken by a filler
// connection that is never accepted, so the kernel drops further connection requests.
struct SilentPeer {
  Fd lsn;
  Fd filler;
  int port = -1;
  bool start() {
    // A backlog of 0 leaves room for one queued connection, which the filler takes.
    port = listenOn(lsn, 0);
    if (port < 0) {
      return false;
    }
    filler.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The blocking connect succeeds once the kernel queues the filler. It is never accepted, so
    // later attempts get no answer.
    return connect(filler.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
};

// ---------------------------------------------------------------------------------------------
// Fixture

class TcpBinding : public ::testing::Test {
 protected:
  // A check interval of 20 makes connect checks frequent, and the short linger timings let
  // tcp_term's lingering close end within the test's waits.
  void SetUp() override {
    tcp_binding_set_check_interval_for_testing(20);
    SockLingerTimings t;
    t.pollMs = 10;
    t.drainLimitMs = 2000;
    t.threadWaitMs = 2000;
    SockSetLingerTimings(&t);
    // The socket layer must be initialised before any channel is made. TearDown calls SockFinalize
    // to match.
    ASSERT_EQ(SockInitialize(), 1);
    miob_ = cap_.miob();
  }
  // Puts the socket layer, linger timings and check interval back, so each case starts from the
  // same state.
  void TearDown() override {
    SockFinalize();
    SockSetLingerTimings(nullptr);
    tcp_binding_set_check_interval_for_testing(0);
  }

  // Unlike the connect-outcome cases, this channel also sends its transport trace to the fixture's
  // capture.
  TRNSPRT_CHNL init(int port, int traceLevel = 0) {
    return tcp_channel_init("127.0.0.1", port, nullptr, traceLevel, Capture::onTransportTrace,
                            &cap_, &miob_);
  }

  // A connected binding and the accepted peer socket.
  void connected(Fd& lsn, TRNSPRT_CHNL& chnl, Fd& peer, int traceLevel = 0) {
    // A backlog of 4 lets the connection queue without being accepted first.
    const int port = listenOn(lsn, 4);
    ASSERT_GT(port, 0);
    chnl = init(port, traceLevel);
    ASSERT_NE(chnl, nullptr);
    ASSERT_EQ(tcp_connect(chnl, nullptr, 5000), 1);
    // Runs after tcp_connect succeeded, so the connection is already queued and accept returns it
    // at once.
    peer.reset(accept(lsn.fd, nullptr, nullptr));
    ASSERT_GE(peer.fd, 0);
  }

  Capture cap_;
  MIOB miob_{};
};

TEST_F(TcpBinding, TablesOfThisBuild) {
  // Each slot of the TCP table must point at the matching tcp_ function.
  const transport_interface* t = tcp_transport_get_interface();
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->trnsprt_type, "tcp");
  EXPECT_EQ(t->trnsprt_init, &tcp_channel_init);
  EXPECT_EQ(t->trnsprt_connect, &tcp_connect);
  EXPECT_EQ(t->trnsprt_get_bio, &tcp_get_bio);
  EXPECT_EQ(t->trnsprt_register_incoming_callback, &tcp_register_incoming_callback);
  EXPECT_EQ(t->trnsprt_get_incoming_pending, &tcp_get_incoming_pending);
  EXPECT_EQ(t->trnsprt_feign_incoming_event, &tcp_feign_incoming_event);
  EXPECT_EQ(t->trnsprt_deregister_incoming_callback, &tcp_deregister_incoming_callback);
  EXPECT_EQ(t->trnsprt_register_outgoing_callback, &tcp_register_outgoing_callback);
  EXPECT_EQ(t->trnsprt_deregister_outgoing_callback, &tcp_deregister_outgoing_callback);
  EXPECT_EQ(t->trnsprt_wait_for_events, &tcp_wait_for_events);
  EXPECT_EQ(t->trnsprt_abort_events_wait, &tcp_abort_events_wait);
  EXPECT_EQ(t->trnsprt_term, &tcp_term);
  EXPECT_EQ(t->trnsprt_set_no_drain, &tcp_set_no_drain);
  EXPECT_EQ(t->trnsprt_abort_connection, &tcp_abort_connection);
  EXPECT_NE(udp_transport_get_interface(), nullptr);  // its slots: test_udp_binding.cpp
  EXPECT_NE(http_transport_get_interface(), nullptr);  // its slots: test_http_binding.cpp
}

// ---------------------------------------------------------------------------------------------
// Connect outcomes

TEST_F(TcpBinding, ConnectOutcomes) {
  enum class Target { Listener, Refused, Silent };
  struct Case {
    const char* name;
    Target target;
    int timeoutMs;
    bool abortWhileInProgress;  // from another thread
    bool connects;
    const char* errText;     // expected err= value of 41301, nullptr: no 41301
    const char* extraTrace;  // a binding trace line expected as well
  };
  // The timeout is the connect deadline. A value of 0 sets no limit, and the last row relies on
  // the abort to end it.
  const Case cases[] = {
      {"listener: connected", Target::Listener, 5000, false, true, nullptr, nullptr},
      {"refused port: fast failure", Target::Refused, 5000, false, false, "Connection refused",
       nullptr},
      {"silent port: deadline passes", Target::Silent, 60, false, false, "Connection timed out",
       "The TCP connection attempt has exceeded the allotted time\n"},
      {"silent port without limit: aborted from another thread", Target::Silent, 0, true, false,
       "Connection timed out", "The TCP connection attempt is still in progress\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    MIOB miob = cap.miob();
    Fd lsn;
    SilentPeer silent;
    int port = -1;
    switch (c.target) {
      case Target::Listener:
        port = listenOn(lsn, 4);
        break;
      case Target::Refused:
        port = refusingPort(lsn);
        break;
      case Target::Silent:
        ASSERT_TRUE(silent.start());
        port = silent.port;
        break;
    }
    ASSERT_GT(port, 0);
    // No transport trace routine is given here. Only the block's routines record anything.
    TRNSPRT_CHNL chnl = tcp_channel_init("127.0.0.1", port, nullptr, 0, nullptr, nullptr, &miob);
    ASSERT_NE(chnl, nullptr);
    std::thread aborter;
    if (c.abortWhileInProgress) {
      // The abort waits for two trace lines, so it lands while the connect is being re-checked
      // rather than before the attempt starts.
      aborter = std::thread([&] {
        ASSERT_TRUE(cap.waitForTrace("The TCP connection attempt is in progress\n"));
        // Let one check pass first, so both the "still in progress" and the abort path run.
        ASSERT_TRUE(cap.waitForTrace("The TCP connection attempt is still in progress\n"));
        tcp_abort_connection(chnl);
      });
    }
    // Filled with the local address when the connect succeeds.
    sockaddr_storage local{};
    const int rc = tcp_connect(chnl, &local, c.timeoutMs);
    // Joined before any check, so the aborter's own checks have finished too.
    if (aborter.joinable()) {
      aborter.join();
    }
    EXPECT_EQ(rc, c.connects ? 1 : 0);
    EXPECT_TRUE(cap.hasTrace("Attempting a TCP connection to 127.0.0.1, port " +
                             std::to_string(port) + "\n"));
    // A failed attempt must report exactly one 41301 message, with the server, port and error
    // text.
    const auto failures = cap.messagesWithId(41301);
    if (c.errText == nullptr) {
      EXPECT_TRUE(failures.empty());
    } else {
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0],
                "server='127.0.0.1' port='" + std::to_string(port) + "' err='" + c.errText + "'");
    }
    if (c.extraTrace != nullptr) {
      EXPECT_TRUE(cap.hasTrace(c.extraTrace));
    }
    // A connected record yields a TCP-kind BIO marked no-close, so freeing the BIO leaves the
    // socket to the binding.
    if (c.connects) {
      EXPECT_EQ(local.ss_family, AF_INET);
      EXPECT_NE(reinterpret_cast<sockaddr_in*>(&local)->sin_port, 0);
      EXPECT_EQ(tcp_get_incoming_pending(chnl), 0);
      BIO* bio = tcp_get_bio(chnl);
      ASSERT_NE(bio, nullptr);
      EXPECT_EQ(transport_bio_kind(bio), TRANSPORT_BIO_TCP);
      EXPECT_EQ(BIO_get_close(bio), BIO_NOCLOSE);
      BIO_free(bio);
    } else {
      // A failed attempt is never "connected": no BIO, no pending count.
      EXPECT_EQ(tcp_get_bio(chnl), nullptr);
      EXPECT_EQ(cap.messagesWithId(41303), std::vector<std::string>{"api='tcp_get_bio'"});
      EXPECT_EQ(tcp_get_incoming_pending(chnl), -1);
    }
    tcp_term(chnl);
  }
}

// The one real-time run of the check timer at its production interval: a short deadline fails
// at the first check, which finds it already passed.
TEST_F(TcpBinding, DefaultCheckIntervalFailsAShortDeadlineAtTheFirstCheck) {
  // Passing 0 restores the default interval. The 30-unit deadline is then already past at the
  // first check.
  tcp_binding_set_check_interval_for_testing(0);  // back to the default interval
  SilentPeer silent;
  ASSERT_TRUE(silent.start());
  TRNSPRT_CHNL chnl = init(silent.port);
  ASSERT_NE(chnl, nullptr);
  // Only one check runs, so there is no "still in progress" line. The deadline failure is reported
  // straight away.
  EXPECT_EQ(tcp_connect(chnl, nullptr, 30), 0);
  EXPECT_EQ(cap_.messagesWithId(41301),
            std::vector<std::string>{"server='127.0.0.1' port='" + std::to_string(silent.port) +
                                     "' err='Connection timed out'"});
  EXPECT_TRUE(cap_.hasTrace("The TCP connection attempt has exceeded the allotted time\n"));
  EXPECT_FALSE(cap_.hasTrace("The TCP connection attempt is still in progress\n"));
  tcp_term(chnl);
}

// A loop thread that falls behind (a loaded machine) may run a due connect check before the
// completion's write event. The clock below makes that happen every time: the event loop's time
// jumps a second at each reading, so the check is due at the loop's first wait, before the
// socket is looked at; and each reading first waits until the listener holds the connection
// (the client side is then established) and lets 2 ms pass, so a 1 ms deadline has gone by.
std::atomic<int> g_laggingListener{-1};
// Counts clock readings. Each reading moves the loop's time another second ahead.
std::atomic<int64_t> g_laggingReadings{0};

// Each call first waits up to 5000 for the listener to be readable, which means it holds the
// connection. It then sleeps 2 ms and returns the real time plus n seconds for the n-th reading.
// For example, the first reading is now plus 1000000 and the second is now plus 2000000.
int64_t laggingLoopClock() {
  const int lsn = g_laggingListener.load();
  if (lsn >= 0) {
    pollfd p{lsn, POLLIN, 0};
    poll(&p, 1, 5000);
  }
  std::this_thread::sleep_for(2ms);
  int64_t now = 0;
  getustimer(&now);
  return now + (++g_laggingReadings) * 1000000;
}

TEST_F(TcpBinding, ACheckRunBeforeTheCompletionFindsTheConnectionUp) {
  Fd lsn;
  const int port = listenOn(lsn, 4);
  ASSERT_GT(port, 0);
  // A check interval of 1 makes the check due almost at once.
  tcp_binding_set_check_interval_for_testing(1);
  TRNSPRT_CHNL chnl = init(port);
  ASSERT_NE(chnl, nullptr);
  g_laggingListener = lsn.fd;
  // The lagging clock is installed only around the connect and removed before any check, so later
  // code uses real time.
  sevSetTimeSourceForTesting(laggingLoopClock);
  // A 1 ms deadline has passed by the time the check runs. Only the check's finding that the
  // connection is up lets this succeed.
  const int rc = tcp_connect(chnl, nullptr, 1);
  sevSetTimeSourceForTesting(nullptr);
  g_laggingListener = -1;
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(cap_.hasTrace("The TCP connection attempt is in progress\n"));
  // The check must notice that the connection is already established rather than report a timeout.
  EXPECT_TRUE(cap_.hasTrace("The TCP connection attempt completed before its check\n"));
  EXPECT_TRUE(cap_.messagesWithId(41301).empty());
  BIO* bio = tcp_get_bio(chnl);
  EXPECT_NE(bio, nullptr);
  BIO_free(bio);
  tcp_term(chnl);
}

TEST_F(TcpBinding, FailedConnectMayBeRetried) {
  Fd lsn;
  const int port = refusingPort(lsn);
  ASSERT_GT(port, 0);
  TRNSPRT_CHNL chnl = init(port);
  ASSERT_NE(chnl, nullptr);
  EXPECT_EQ(tcp_connect(chnl, nullptr, 5000), 0);
  // Now the port listens: the same record connects.
  ASSERT_EQ(listen(lsn.fd, 4), 0);
  EXPECT_EQ(tcp_connect(chnl, nullptr, 5000), 1);
  tcp_term(chnl);
}

TEST_F(TcpBinding, NoSocketIsReportedAs41300) {
  Fd lsn;
  const int port = listenOn(lsn, 4);
  ASSERT_GT(port, 0);
  TRNSPRT_CHNL chnl = init(port);
  ASSERT_NE(chnl, nullptr);
  {
    // No descriptor left for the process: the socket cannot be created.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // open returns the lowest free descriptor. Using that number as the soft limit forbids any new
    // one. For example, if next is 12, descriptors 0 to 11 are all in use and the limit of 12
    // allows no 13th.
    const int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    close(next);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(next);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const int rc = tcp_connect(chnl, nullptr, 5000);
    // The limit is restored before any check, so a failing expectation cannot leave the process
    // short of descriptors.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(rc, 0);
  }
  EXPECT_EQ(cap_.messagesWithId(41300),
            std::vector<std::string>{"server='127.0.0.1' err='Too many open files'"});
  EXPECT_TRUE(cap_.hasTrace(
      "Unable to create a TCP socket for communication with '127.0.0.1': Too many open files\n"));
  // A socket that cannot be created is reported only as 41300, never also as a connect failure.
  EXPECT_TRUE(cap_.messagesWithId(41301).empty());
  // With descriptors back, the same record connects.
  EXPECT_EQ(tcp_connect(chnl, nullptr, 5000), 1);
  tcp_term(chnl);
}

TEST_F(TcpBinding, TermCutsAConnectInProgressShort) {
  SilentPeer silent;
  ASSERT_TRUE(silent.start());
  TRNSPRT_CHNL chnl = init(silent.port);
  ASSERT_NE(chnl, nullptr);
  std::atomic<int> rc{-1};
  // A timeout of 0 sets no limit, so only tcp_term can end this connect.
  std::thread connector([&] { rc = tcp_connect(chnl, nullptr, 0); });
  ASSERT_TRUE(cap_.waitForTrace("The TCP connection attempt is in progress\n"));
  tcp_term(chnl);  // returns only once the connect has returned
  // The connect returns 0 once it is cut short.
  EXPECT_EQ(rc.load(), 0);
  connector.join();
  // Cut short by the caller: that is no connection failure to report.
  EXPECT_TRUE(cap_.messagesWithId(41301).empty());
}

// ---------------------------------------------------------------------------------------------
// Refusals in the wrong state

TEST_F(TcpBinding, OperationsRefusedInTheWrongState) {
  g_routineCalls = 0;
  Fd lsn;
  const int port = listenOn(lsn, 4);
  ASSERT_GT(port, 0);
  TRNSPRT_CHNL fresh = init(port);
  ASSERT_NE(fresh, nullptr);

  struct Case {
    const char* name;
    std::function<long()> call;
    long expected;
    const char* api;  // expected 41303 parameter, nullptr: no message
  };
  // A lambda with no captures converts to the plain function pointer the register calls take.
  auto rtn = [](void*) { ++g_routineCalls; };
  // Every call here is made on a record that has never connected. Each row gives either the 41303
  // text or no message at all.
  const Case notConnected[] = {
      {"get BIO", [&] { return static_cast<long>(tcp_get_bio(fresh) != nullptr); }, 0,
       "api='tcp_get_bio'"},
      {"register outgoing",
       [&] { return static_cast<long>(tcp_register_outgoing_callback(fresh, rtn, nullptr)); }, 0,
       "api='tcp_register_outgoing_callback'"},
      {"register incoming without a socket",
       [&] { return static_cast<long>(tcp_register_incoming_callback(fresh, rtn, nullptr)); }, 0,
       "api='tcp_register_incoming_callback'"},
      {"wait for events", [&] { return static_cast<long>(tcp_wait_for_events(fresh)); }, -1,
       nullptr},
      {"pending", [&] { return static_cast<long>(tcp_get_incoming_pending(fresh)); }, -1, nullptr},
      {"feign without a routine",
       [&] { return static_cast<long>(tcp_feign_incoming_event(fresh)); }, 0, nullptr},
      {"deregister incoming",
       [&] { return static_cast<long>(tcp_deregister_incoming_callback(fresh)); }, 0, nullptr},
      {"deregister outgoing",
       [&] { return static_cast<long>(tcp_deregister_outgoing_callback(fresh)); }, 0, nullptr},
  };
  for (const Case& c : notConnected) {
    SCOPED_TRACE(c.name);
    // The message count taken before the call shows whether this call added exactly one message.
    const size_t before = cap_.messageCount();
    EXPECT_EQ(c.call(), c.expected);
    const auto incorrect = cap_.messagesWithId(41303);
    if (c.api == nullptr) {
      EXPECT_EQ(cap_.messageCount(), before);
    } else {
      ASSERT_EQ(cap_.messageCount(), before + 1);
      EXPECT_EQ(incorrect.back(), c.api);
    }
  }

  // A second connect on a connected record is refused and leaves it connected.
  ASSERT_EQ(tcp_connect(fresh, nullptr, 5000), 1);
  EXPECT_EQ(tcp_connect(fresh, nullptr, 5000), 0);
  EXPECT_EQ(cap_.messagesWithId(41303).back(), "api='tcp_connect'");
  BIO* bio = tcp_get_bio(fresh);
  EXPECT_NE(bio, nullptr);
  BIO_free(bio);
  tcp_term(fresh);
  // Each refused registration never called its routine.
  EXPECT_EQ(g_routineCalls.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Event loop

struct LoopProbe {
  TRNSPRT_CHNL chnl = nullptr;
  BIO* bio = nullptr;
  std::atomic<int> calls{0};
  std::thread::id callbackThread;
  std::string received;
  // Set to -2 as a sentinel, since -1 and 0 are both results the pending query can return.
  int pendingSeen = -2;
  // When false, the incoming routine leaves the wait running, so only tcp_term ends it.
  bool abortWhenDone = true;
};

// Records the calling thread and the pending count before reading. It then reads up to 64 bytes
// through the BIO and, by default, ends the event wait.
void readAndAbort(void* ctx) {
  auto* p = static_cast<LoopProbe*>(ctx);
  p->callbackThread = std::this_thread::get_id();
  p->pendingSeen = tcp_get_incoming_pending(p->chnl);
  ++p->calls;
  char buf[64];
  const int n = BIO_read(p->bio, buf, sizeof buf);
  if (n > 0) {
    p->received.append(buf, static_cast<size_t>(n));
  }
  if (p->abortWhenDone) {
    tcp_abort_events_wait(p->chnl);
  }
}

// Writes once, then deregisters itself so the still-writable socket does not call it again.
// Finally it ends the wait.
void writableOnce(void* ctx) {
  auto* p = static_cast<LoopProbe*>(ctx);
  p->callbackThread = std::this_thread::get_id();
  ++p->calls;
  EXPECT_EQ(BIO_write(p->bio, "pong", 4), 4);
  tcp_deregister_outgoing_callback(p->chnl);
  tcp_abort_events_wait(p->chnl);
}

TEST_F(TcpBinding, EventLoopCallsTheRoutinesOnItsThread) {
  enum class Trigger { PeerSends, Feign, Writable };
  struct Case {
    const char* name;
    Trigger trigger;
  };
  const Case cases[] = {
      {"data arrives: incoming routine reads it", Trigger::PeerSends},
      {"feigned incoming event: routine runs without data", Trigger::Feign},
      {"writable: outgoing routine runs and deregisters itself", Trigger::Writable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd lsn, peer;
    TRNSPRT_CHNL chnl = nullptr;
    ASSERT_NO_FATAL_FAILURE(connected(lsn, chnl, peer));
    LoopProbe probe;
    probe.chnl = chnl;
    probe.bio = tcp_get_bio(chnl);
    ASSERT_NE(probe.bio, nullptr);
    if (c.trigger == Trigger::Writable) {
      // A connected socket is writable at once, so this row needs no trigger from the peer.
      ASSERT_EQ(tcp_register_outgoing_callback(chnl, writableOnce, &probe), 1);
    } else {
      ASSERT_EQ(tcp_register_incoming_callback(chnl, readAndAbort, &probe), 1);
    }
    std::thread::id loopThread;
    std::atomic<int> rc{-7};
    std::thread loop([&] {
      loopThread = std::this_thread::get_id();
      rc = tcp_wait_for_events(chnl);
    });
    // The trigger comes after the loop thread has started. The routine must still run on the
    // loop's thread, not on this one.
    if (c.trigger == Trigger::PeerSends) {
      ASSERT_EQ(send(peer.fd, "ping", 4, 0), 4);
    } else if (c.trigger == Trigger::Feign) {
      EXPECT_EQ(tcp_feign_incoming_event(chnl), 1);
    }
    // The join returns only after the routine has ended the wait, so the probe fields are stable
    // when read below.
    loop.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(probe.calls.load(), 1);
    EXPECT_EQ(probe.callbackThread, loopThread);
    switch (c.trigger) {
      case Trigger::PeerSends:
        EXPECT_EQ(probe.received, "ping");
        // The pending count seen inside the routine is the four bytes sent, read before the BIO
        // consumed them.
        EXPECT_EQ(probe.pendingSeen, 4);
        break;
      case Trigger::Feign:
        EXPECT_EQ(probe.received, "");
        EXPECT_EQ(probe.pendingSeen, 0);
        break;
      case Trigger::Writable: {
        char buf[8] = {};
        ASSERT_EQ(recv(peer.fd, buf, sizeof buf, 0), 4);
        EXPECT_STREQ(buf, "pong");
        break;
      }
    }
    // The BIO is freed before tcp_term. Being no-close, it does not close the socket itself.
    BIO_free(probe.bio);
    tcp_term(chnl);
  }
}

TEST_F(TcpBinding, AbortMakesTheWaitReturn) {
  Fd lsn, peer;
  TRNSPRT_CHNL chnl = nullptr;
  ASSERT_NO_FATAL_FAILURE(connected(lsn, chnl, peer));
  // An abort before the wait is kept for it: the next wait returns at once.
  tcp_abort_events_wait(chnl);
  EXPECT_EQ(tcp_wait_for_events(chnl), 0);

  // An abort from another thread ends a running wait (nothing registered, nothing arriving).
  std::atomic<int> rc{-7};
  std::atomic<bool> returned{false};
  std::thread loop([&] {
    rc = tcp_wait_for_events(chnl);
    returned = true;
  });
  std::this_thread::sleep_for(20ms);  // let it reach its wait (not required for correctness)
  tcp_abort_events_wait(chnl);
  loop.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(rc.load(), 0);
  tcp_term(chnl);
}

TEST_F(TcpBinding, TermWhileTheLoopRunsReturnsAndFrees) {
  Fd lsn, peer;
  TRNSPRT_CHNL chnl = nullptr;
  // Trace level 3 sends the event context's own lines to the transport trace routine, which the
  // check at the end relies on.
  ASSERT_NO_FATAL_FAILURE(connected(lsn, chnl, peer, /*traceLevel=*/3));
  LoopProbe probe;
  probe.chnl = chnl;
  probe.abortWhenDone = false;
  probe.bio = tcp_get_bio(chnl);
  ASSERT_EQ(tcp_register_incoming_callback(chnl, readAndAbort, &probe), 1);
  std::atomic<int> rc{-7};
  std::thread loop([&] { rc = tcp_wait_for_events(chnl); });
  ASSERT_EQ(send(peer.fd, "x", 1, 0), 1);
  // Waits up to about 5 seconds for the routine to run once.
  for (int i = 0; i < 1000 && probe.calls.load() == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(probe.calls.load(), 1);
  BIO_free(probe.bio);
  tcp_term(chnl);  // from this thread, while the loop runs on the other
  loop.join();
  EXPECT_EQ(rc.load(), 0);
  // The event context's own lines reached the transport trace routine (level 3).
  std::lock_guard<std::mutex> g(cap_.mu);
  EXPECT_FALSE(cap_.transportTraces.empty());
}

// ---------------------------------------------------------------------------------------------
// How tcp_term gives up the socket

enum class PeerSees { Reset, OrderlyClose, Nothing };

// Waits up to 5000 for the peer socket to become readable, then reads without blocking. A read of
// 0 means an orderly close, ECONNRESET means a reset, and anything else, including no event,
// counts as Nothing.
PeerSees peerView(int fd) {
  if (SockRcvWait(fd, 5000) != 0) {
    return PeerSees::Nothing;
  }
  char b[16];
  const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
  if (n == 0) {
    return PeerSees::OrderlyClose;
  }
  return n < 0 && errno == ECONNRESET ? PeerSees::Reset : PeerSees::Nothing;
}

TEST_F(TcpBinding, TermDrainsUnlessNoDrainWasSet) {
  struct Case {
    const char* name;
    int noDrain;  // -1: never called
    PeerSees expected;
  };
  const Case cases[] = {
      {"default: half-close and drain (no reset)", -1, PeerSees::OrderlyClose},
      {"no-drain 1: closed at once (unread data resets)", 1, PeerSees::Reset},
      {"no-drain set and cleared again: drained", 0, PeerSees::OrderlyClose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd lsn, peer;
    TRNSPRT_CHNL chnl = nullptr;
    ASSERT_NO_FATAL_FAILURE(connected(lsn, chnl, peer));
    // Six bytes are left unread in the binding's receive queue. Closing at once with unread data
    // is what turns into a reset.
    ASSERT_EQ(send(peer.fd, "unread", 6, 0), 6);
    // The pending count is polled until all six bytes have arrived, so tcp_term runs with the data
    // already queued.
    for (int i = 0; i < 1000 && tcp_get_incoming_pending(chnl) != 6; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(tcp_get_incoming_pending(chnl), 6);
    // The zero row sets no-drain first and then clears it, to show that clearing undoes the
    // setting.
    if (c.noDrain == 0) {
      tcp_set_no_drain(chnl, 1);
    }
    if (c.noDrain >= 0) {
      tcp_set_no_drain(chnl, c.noDrain);
    }
    tcp_term(chnl);
    EXPECT_EQ(peerView(peer.fd), c.expected);
    if (c.expected == PeerSees::OrderlyClose) {
      // The peer may still send; the lingering close reads it and closes once the peer does.
      EXPECT_EQ(send(peer.fd, "more", 4, MSG_NOSIGNAL), 4);
      // Closing the peer lets the lingering close read end-of-file and finish.
      peer.reset();
      // Waits up to about 5 seconds for the lingering close to end, and no socket may remain
      // lingering.
      for (int i = 0; i < 500 && SockLingeringCount() != 0; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(SockLingeringCount(), 0);
    }
  }
}

}  // namespace
