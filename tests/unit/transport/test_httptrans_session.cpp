// The HTTP tunnel session against the scripted tunnel server over loopback: the requests it
// sends (literal texts), the data it carries both ways, how it fails on bad answers, its
// waits, time-outs and flow control, and that it never spins.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/common.hpp"
#include "runtime/sockstuf.hpp"
#include "transport/httptrans.hpp"
#include "transport/httptrans_internal.hpp"
#include "tunnel_script_server.hpp"

namespace {

using ferrybox::test::decodeTunnelSegments;
using ferrybox::test::encodeTunnelSegment;
using ferrybox::test::kSegBurst;
using ferrybox::test::kSegData;
using ferrybox::test::kSegOpen;
using ferrybox::test::kSegRequest;
using ferrybox::test::kSegStats;
using ferrybox::test::tunnelHttpResponse;
using ferrybox::test::TunnelRequest;
using ferrybox::test::TunnelResponse;
using ferrybox::test::TunnelScriptServer;
using namespace std::chrono_literals;

// Every wait in these tests is bounded by this value; it only lengthens a run that is already
// failing, since each wait returns as soon as its condition holds.
constexpr int kWaitMs = 10000;  // generous bound for anything that must happen
// The session reads its wall clock through fastSettings, so this value appears verbatim as the
// unique= query value in the expected request lines.
constexpr int64_t kFixedClockMs = 1700000000123;

// Given to the session as wallClockMs so request texts stay identical from run to run and can be
// compared as literals.
int64_t fixedClock() {
  return kFixedClockMs;
}

// The session reports failures through the socket error category; masking with ERRNUM_VALUE_MASK
// leaves the plain number that the tests compare with errno constants such as ETIMEDOUT.
int lastErr() {
  return GetErrorNum(ERRNUM_CAT_SOCKET) & ERRNUM_VALUE_MASK;
}

// The session's trace lines, with waits on them.
class TraceLog {
 public:
  // Trace callback handed to httptrans_init_ex with the TraceLog as ctx. Each call formats one
  // line into a 2048-byte buffer (vsnprintf cuts longer text), stores it under mu_ and wakes every
  // waiter, so waitFor sees lines logged from any thread, the session's HTTP thread included.
  static void rtn(void* ctx, const char* fmt, ...) {
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    auto* self = static_cast<TraceLog*>(ctx);
    {
      std::lock_guard<std::mutex> g(self->mu_);
      self->lines_.emplace_back(line);
    }
    // Notifying after the guard's scope has ended lets a woken waiter take mu_ at once instead of
    // blocking on it.
    self->cv_.notify_all();
  }
  // The predicate is checked before any sleep, so a line logged before the call also satisfies it.
  // It returns false only when the timeout passes with no line containing text. Because lines
  // persist, tests that loop over cases call clear() between them.
  bool waitFor(const std::string& text, int timeoutMs = kWaitMs) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                        [&] { return countLocked(text) > 0; });
  }
  // Counts lines that contain text, not occurrences: a line holding the text twice adds 1.
  size_t count(const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    return countLocked(text);
  }
  // Drops all stored lines so that an earlier case's trace cannot satisfy a later wait or count.
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
  }
  // Concatenates the last n lines, or every line when there are fewer than n; TearDown prints this
  // after a failure.
  std::string tail(size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    for (size_t i = lines_.size() > n ? lines_.size() - n : 0; i < lines_.size(); ++i) {
      out += lines_[i];
    }
    return out;
  }

 private:
  // Caller must hold mu_; waitFor's predicate and count both reach it with the lock taken.
  size_t countLocked(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : lines_) {
      n += l.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Short timings: a 20 ms tick, with time-outs far above anything a loaded machine needs.
httptrans_settings fastSettings() {
  httptrans_settings st;
  // Every tick-based figure below derives from this 20 ms tick: for example, responseTimeoutTicks
  // 5 is 100 ms, and a 300 ms sleep spans about 15 ticks.
  st.pollIntervalMs = 20;
  st.responseTimeoutTicks = 500;  // 10 s
  st.slowResponseTicks = 25;      // a response after 0.5 s is slow
  st.probeDelayMs = 20;
  st.connectCheckMs = 20;
  st.resolveRetries = 0;
  // A fixed clock keeps the unique= value in request lines known in advance.
  st.wallClockMs = fixedClock;
  return st;
}

// The same seed always gives the same bytes, so a failure reproduces. Each byte is the low 8 bits
// of one mt19937 draw, so zero and high bytes occur and the data is binary.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) {
    c = static_cast<char>(gen() & 0xFF);
  }
  return s;
}

// Ends every line with "\n" and adds one empty line. For example, {"a", "b"} gives "a\nb\n\n", the
// shape compared against TunnelRequest::head.
std::string lines(std::initializer_list<const char*> ls) {
  std::string out;
  for (const char* l : ls) {
    out += l;
    out += "\n";
  }
  return out + "\n";
}

// Reads the session's internal fields under its lock.
template <class F>
auto inspect(HTTP_SESSION s, F f) {
  // f runs between wait_for_lock and release_lock, so its result reflects the fields as they stood
  // under http_lock. f receives the session by reference, and the value it returns is copied out
  // before the lock is released.
  wait_for_lock(s->http_lock, -1);
  auto v = f(*s);
  release_lock(s->http_lock);
  return v;
}

class HttpTransSession : public ::testing::Test {
 protected:
  // Socket support must be initialised before any session is created; SockFinalize in TearDown
  // undoes it.
  void SetUp() override { ASSERT_EQ(SockInitialize(), 1); }
  // Order matters here: the session is terminated before the server it talks to is destroyed, and
  // SockFinalize comes last, after both have stopped using sockets. On failure the last 60 trace
  // lines are printed to show what the session was doing.
  void TearDown() override {
    if (sess_ != nullptr) {
      httptrans_term(sess_);
      sess_ = nullptr;
    }
    server_.reset();
    if (HasFailure()) {
      fprintf(stderr, "---- last session trace lines ----\n%s", log_.tail(60).c_str());
    }
    SockFinalize();
  }

  HTTP_SESSION init(int port, const httptrans_settings& st = fastSettings()) {
    return httptrans_init_ex("127.0.0.1", port, "", 0, &st, TraceLog::rtn, &log_);
  }
  // A session connected to server_ (started with `options`).
  void connectTo(TunnelScriptServer::Options options = {},
                 const httptrans_settings& st = fastSettings()) {
    // Replaces any earlier server_, so loops that reconnect per case get a fresh server each time.
    // The ASSERTs here only stop this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    server_ = std::make_unique<TunnelScriptServer>(std::move(options));
    ASSERT_TRUE(server_->start());
    sess_ = init(server_->port(), st);
    ASSERT_NE(sess_, nullptr);
    // httptrans_connect returns 0 once the tunnel is open, and -1 with an error number otherwise;
    // the number is printed to explain a failure.
    ASSERT_EQ(httptrans_connect(sess_, kWaitMs), 0) << "errno " << lastErr();
  }
  // Reads exactly n bytes (blocking or not), waiting with select.
  std::string recvExactly(size_t n) {
    // Works in either session mode because recv is only called after select has reported data. On
    // failure it still returns whatever arrived, so the caller's comparison shows how far it got.
    std::string got;
    std::vector<char> buf(100000);
    while (got.size() < n) {
      int rd = 1;
      int intr = 0;
      // rd is reset to 1 on each pass because select overwrites it with the readiness result. A
      // return other than 0 is a time-out (1) or an error (-1).
      if (httptrans_select(sess_, &rd, nullptr, kWaitMs, &intr) != 0 || rd != 1) {
        ADD_FAILURE() << "no data within the wait; got " << got.size() << " of " << n;
        break;
      }
      // Asks for the smaller of the 100000-byte buffer and the bytes still missing, so nothing
      // beyond n is consumed.
      const int want = static_cast<int>(std::min(buf.size(), n - got.size()));
      const int r = httptrans_recv(sess_, buf.data(), want);
      if (r <= 0) {
        ADD_FAILURE() << "recv returned " << r << " errno " << lastErr();
        break;
      }
      got.append(buf.data(), static_cast<size_t>(r));
    }
    return got;
  }
  // Waits until the session's HTTP thread has left its loop.
  bool waitEnded() { return log_.waitFor("The HTTP thread has exited the event loop"); }

  TraceLog log_;
  // Constructed up front so that a test can start it directly instead of going through connectTo.
  std::unique_ptr<TunnelScriptServer> server_ = std::make_unique<TunnelScriptServer>();
  // Tests that terminate their own session set this back to null, so TearDown never terminates a
  // session twice.
  HTTP_SESSION sess_ = nullptr;
};

// ---- the connect request and its literal texts -----------------------------------------------

TEST_F(HttpTransSession, ConnectSendsTheTunnelRequestAsALiteralGetDirectAndThroughAProxy) {
  struct Case {
    bool viaProxy;
  };
  // Each case builds its own server and session and terminates the session at the end, so the two
  // cases share only log_.
  for (const Case& c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.viaProxy ? "through a proxy" : "direct");
    TunnelScriptServer server;
    ASSERT_TRUE(server.start());
    const httptrans_settings st = fastSettings();
    // Through a proxy the server is only named: it is never looked up.
    const std::string serverName = c.viaProxy ? "tunnel.example.test" : "127.0.0.1";
    const int serverPort = c.viaProxy ? 8080 : server.port();
    // The arguments are the tunnel server name and port, then the proxy host and port.
    HTTP_SESSION s = c.viaProxy ? httptrans_init_ex(serverName.c_str(), serverPort, "127.0.0.1",
                                                    server.port(), &st, TraceLog::rtn, &log_)
                                : init(server.port());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(httptrans_connect(s, kWaitMs), 0) << lastErr();
    // Two requests are needed: the connect request, whose answer opens the tunnel, and the first
    // poll sent after it.
    ASSERT_TRUE(server.waitForRequests(2, kWaitMs));  // the connect request and a poll
    const std::vector<TunnelRequest> reqs = server.requests();

    const std::string hostPort = serverName + ":" + std::to_string(serverPort);
    const std::string target = (c.viaProxy ? "http://" + hostPort : std::string()) +
                               "/halvoric/tunnel/v2/http?unique=1700000000123";
    const std::string requestLine = "GET " + target + " HTTP/1.1";
    const std::string hostLine = "Host: " + hostPort;
    // The whole head is compared, so header order, spelling and every value, the cookie included,
    // are fixed.
    EXPECT_EQ(reqs[0].head, lines({requestLine.c_str(), "HTTP-Version: HTTP/1.1",
                                   "Content-Type: application/x-www-form-urlencoded; charset=UTF8",
                                   "Proxy-Connection: Keep-Alive", "Cookie: p=BQAAAAAAAAEC",
                                   "User-Agent: Halvoric HTTP Tunnel Client", hostLine.c_str(),
                                   "Accept: text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2",
                                   "Connection: keep-alive"}));
    // The connect request's content holds exactly one request segment and nothing else.
    ASSERT_TRUE(reqs[0].segmentsOk);
    ASSERT_EQ(reqs[0].segments.size(), 1u);
    EXPECT_EQ(reqs[0].segments[0].type, kSegRequest);
    EXPECT_EQ(reqs[0].segments[0].payload, std::string("\2"));

    // The first poll: TUNNEL_OPEN with the session id, then included 0 and capacity 64.
    const TunnelRequest& poll = reqs[1];
    EXPECT_EQ(poll.requestLine, requestLine);
    ASSERT_TRUE(poll.segmentsOk);
    ASSERT_EQ(poll.segments.size(), 3u);
    EXPECT_EQ(poll.segments[0].type, kSegOpen);
    EXPECT_EQ(poll.segments[0].payload, "tunnel-session-0001");
    EXPECT_EQ(poll.segments[0].seq, 1u);  // numbered across the session's requests
    // Included 0 and capacity 64 mean the poll carries no data segments and offers 64;
    // BurstCountsFollowTheDataSegmentsOfARequest shows how these counts change with data.
    EXPECT_EQ(poll.includedCount(), 0);
    EXPECT_EQ(poll.capacityCount(), 64);

    // The local address the session reports is the one the server sees.
    sockaddr_storage local{};
    // In the proxy case the socket connects to the script server acting as proxy, so the same
    // comparison holds.
    ASSERT_EQ(httptrans_cntrl(s, CMD_GET_LOCAL_SOCK_ADDRESS, &local), 0);
    const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    EXPECT_EQ(std::string(text) + ":" + std::to_string(ntohs(in->sin_port)), server.peerAddress());
    httptrans_term(s);
  }
}

// ---- data both ways --------------------------------------------------------------------------

TEST_F(HttpTransSession, SendOf100000BytesGoesAsFourSegmentsAndComesBackIntact) {
  ASSERT_NO_FATAL_FAILURE(connectTo());
  // 100000 bytes cut into 32000-byte segments: 3 × 32000 = 96000, which leaves a last segment of
  // 4000.
  const std::string data = randomBytes(100000, 7);
  ASSERT_EQ(httptrans_send(sess_, data.data(), static_cast<int>(data.size())), 100000);
  ASSERT_TRUE(server_->waitForData(data.size(), kWaitMs));
  EXPECT_EQ(server_->dataSegmentSizes(), (std::vector<size_t>{32000, 32000, 32000, 4000}));
  // The server echoes by default (tests that must not get data back set echo = false), so the same
  // bytes are read back.
  EXPECT_EQ(server_->dataReceived(), data);
  EXPECT_EQ(recvExactly(data.size()), data);

  // Data requests are POSTs with the binary content as their body; nothing in a cookie.
  bool sawPost = false;
  for (const TunnelRequest& r : server_->requests()) {
    // Polls without data segments are skipped; every request that carried data must be a POST.
    if (r.dataSegments() == 0) {
      continue;
    }
    sawPost = true;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.content.size()));
    EXPECT_FALSE(r.header("Cookie").has_value());
    // Even a data request starts its content with the session id segment.
    EXPECT_EQ(r.segments[0].type, kSegOpen);
  }
  EXPECT_TRUE(sawPost);
}

TEST_F(HttpTransSession, MultiMegabyteEchoIsByteIdentical) {
  ASSERT_NO_FATAL_FAILURE(connectTo());
  // 6 × 1024 × 1024 + 123 = 6291579 bytes, an odd size, so the last piece is not a whole segment.
  const std::string data = randomBytes(6 * 1024 * 1024 + 123, 11);
  // Sending runs on its own thread while the test thread reads, so the echoed data is drained
  // while sending is still going on.
  std::thread sender([&] {
    size_t at = 0;
    while (at < data.size()) {
      // Pieces of at most 200000 bytes.
      const int n = static_cast<int>(std::min<size_t>(200000, data.size() - at));
      const int r = httptrans_send(sess_, data.data() + at, n);
      if (r <= 0) {
        ADD_FAILURE() << "send returned " << r << " errno " << lastErr();
        return;
      }
      // send may accept fewer bytes than asked, so the offset advances by the count it returned.
      at += static_cast<size_t>(r);
    }
  });
  const std::string back = recvExactly(data.size());
  sender.join();
  // Compared with == rather than EXPECT_EQ so that a mismatch prints only the size, not megabytes
  // of bytes.
  EXPECT_TRUE(back == data) << "echo differs (" << back.size() << " bytes back)";
}

// ---- failed connects -------------------------------------------------------------------------

TEST_F(HttpTransSession, ConnectFailsWithTheErrorOfABadAnswer) {
  // A well-formed open segment, reused as the content of answers whose fault lies elsewhere.
  const std::string open = encodeTunnelSegment(kSegOpen, 0, "id");
  struct Case {
    const char* name;
    TunnelResponse answer;
    int expected;
  };
  // Each answer is scripted for the connect request. A non-200 status gives ECONNREFUSED, a closed
  // stream gives ECONNRESET, and each malformed length or segment gives EMSGSIZE. 8388609 is 8 ×
  // 1024 × 1024 + 1. The 65-byte id and the 32001-byte segment are each one past sizes other tests
  // here accept (64 and 32000).
  const Case cases[] = {
      {"status 404", TunnelResponse::rawBytes(tunnelHttpResponse(open, "HTTP/1.1 404 Not Found")),
       ECONNREFUSED},
      {"length 8388609",
       TunnelResponse::rawBytes(tunnelHttpResponse(open, "HTTP/1.1 200 OK", "\r\n", "8388609")),
       EMSGSIZE},
      {"no length", TunnelResponse::rawBytes("HTTP/1.1 200 OK\r\nX-A: b\r\n\r\n" + open), EMSGSIZE},
      {"length 0", TunnelResponse::rawBytes(tunnelHttpResponse("", "HTTP/1.1 200 OK")), EMSGSIZE},
      {"length with a trailing blank",
       TunnelResponse::rawBytes(tunnelHttpResponse(open, "HTTP/1.1 200 OK", "\r\n", "10 ")),
       EMSGSIZE},
      {"65-byte session id",
       TunnelResponse::rawBytes(
           tunnelHttpResponse(encodeTunnelSegment(kSegOpen, 0, std::string(65, 'x')))),
       EMSGSIZE},
      {"32001-byte data segment",
       TunnelResponse::rawBytes(
           tunnelHttpResponse(encodeTunnelSegment(kSegData, 0, std::string(32001, 'd')))),
       EMSGSIZE},
      {"segment past the content",
       TunnelResponse::rawBytes(tunnelHttpResponse(encodeTunnelSegment(kSegOpen, 0, "id", 40))),
       EMSGSIZE},
      {"more bytes after the head than the length",
       TunnelResponse::rawBytes(tunnelHttpResponse(open + open, "HTTP/1.1 200 OK", "\r\n", "10")),
       EMSGSIZE},
      {"end of stream",
       [] {
         TunnelResponse r;
         r.kind = TunnelResponse::Kind::close;
         return r;
       }(),
       ECONNRESET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelScriptServer server;
    ASSERT_TRUE(server.start());
    // The scripted answer goes to the first request, the connect.
    server.script(c.answer);
    HTTP_SESSION s = init(server.port());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(httptrans_connect(s, kWaitMs), -1);
    EXPECT_EQ(lastErr(), c.expected);
    // A session connects once: a second connect is refused.
    EXPECT_EQ(httptrans_connect(s, kWaitMs), -1);
    EXPECT_EQ(lastErr(), EINVAL);
    httptrans_term(s);
  }
}

// ---- a response in pieces --------------------------------------------------------------------

TEST_F(HttpTransSession, AResponseSplitAtAnyByteParsesAsIfWhole) {
  ASSERT_NO_FATAL_FAILURE(connectTo());
  // Every split point of a data response, for each line-end style (CR|LF of the status line
  // and of the empty line included).
  std::string expected;
  int count = 0;
  // One response per split point k, for each of the CRLF, LF and CR line-end styles.
  for (const char* lineEnd : {"\r\n", "\n", "\r"}) {
    // The probe only fixes how many split points to try. k runs from 1 to probe.size() - 1, and
    // each k falls within the real response, whose payload "piece-N" is longer than the probe's
    // "0123".
    const std::string probe =
        tunnelHttpResponse(encodeTunnelSegment(kSegData, 0, "0123"), "HTTP/1.1 200 OK", lineEnd);
    for (size_t k = 1; k < probe.size(); ++k) {
      // A distinct payload per response lets the concatenation reveal both lost and reordered
      // data.
      const std::string payload = "piece-" + std::to_string(count++);
      TunnelResponse r = TunnelResponse::rawBytes(tunnelHttpResponse(
          encodeTunnelSegment(kSegData, 9, payload), "HTTP/1.1 200 OK", lineEnd));
      // splitAt and pauseMs cut the response at byte k with a 2 ms pause between the parts, so the
      // parse receives it in two reads.
      r.splitAt = {k};
      r.pauseMs = 2;
      server_->script(r);
      expected += payload;
    }
  }
  // The scripted responses answer successive requests in script order, so the expected text is
  // their payloads concatenated.
  EXPECT_EQ(recvExactly(expected.size()), expected);
  EXPECT_EQ(log_.count("A communication error"), 0u);
}

// ---- failures after the tunnel opened --------------------------------------------------------

TEST_F(HttpTransSession, AFailedRequestLaterEndsTheSessionAfterTheQueuedData) {
  ASSERT_NO_FATAL_FAILURE(connectTo());
  ASSERT_EQ(httptrans_send(sess_, "hello", 5), 5);
  // Waiting for readability makes sure the echoed "hello" is queued in the session before the
  // failing answer is scripted.
  int rd = 1;
  int intr = 0;
  ASSERT_EQ(httptrans_select(sess_, &rd, nullptr, kWaitMs, &intr), 0);
  // The next poll gets a 404. After the tunnel is open this ends the session, which records
  // ECONNREFUSED as its last error.
  server_->script(TunnelResponse::rawBytes(
      tunnelHttpResponse(encodeTunnelSegment(kSegStats, 0, "abcd"), "HTTP/1.1 404 Not Found")));
  ASSERT_TRUE(waitEnded());
  EXPECT_EQ(inspect(sess_, [](http_session& s) { return s.http_lastError; }), ECONNREFUSED);

  char buf[64];
  // Data received before the failure is still delivered; only after it is drained do recv, send
  // and select report ECONNABORTED.
  EXPECT_EQ(httptrans_recv(sess_, buf, sizeof buf), 5);  // the queued bytes first
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(httptrans_recv(sess_, buf, sizeof buf), -1);
  EXPECT_EQ(lastErr(), ECONNABORTED);
  EXPECT_EQ(httptrans_send(sess_, "x", 1), -1);
  EXPECT_EQ(lastErr(), ECONNABORTED);
  int wr = 1;
  rd = 1;
  EXPECT_EQ(httptrans_select(sess_, &rd, &wr, kWaitMs, &intr), -1);
  EXPECT_EQ(lastErr(), ECONNABORTED);
}

TEST_F(HttpTransSession, BadContentAfterTheOpenEndsTheSession) {
  struct Case {
    const char* name;
    std::string body;
    int error;
    const char* traced;
  };
  // Each body arrives after the open that the connect already received, and the traced text names
  // the fault. A repeated open ends the session with ENOMEM; the size and bound faults end it with
  // EMSGSIZE.
  const Case cases[] = {
      {"second open", encodeTunnelSegment(kSegOpen, 5, "again"), ENOMEM,
       "Error: the tunnel open response was unrequested"},
      {"32001-byte data", encodeTunnelSegment(kSegData, 5, std::string(32001, 'q')), EMSGSIZE,
       "Encountered a data segment of length 32001 but the max should be 32000"},
      {"data past the content", encodeTunnelSegment(kSegData, 5, "abc", 100), EMSGSIZE,
       "runs past the content"},
      {"truncated final segment", encodeTunnelSegment(kSegStats, 5, "abcd").substr(0, 6), EMSGSIZE,
       "runs past the content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // connectTo replaces server_, so each case starts with a new server and session.
    ASSERT_NO_FATAL_FAILURE(connectTo());
    server_->script(TunnelResponse::rawBytes(tunnelHttpResponse(c.body)));
    ASSERT_TRUE(waitEnded());
    EXPECT_EQ(inspect(sess_, [](http_session& s) { return s.http_lastError; }), c.error);
    EXPECT_GE(log_.count(c.traced), 1u);
    char buf[8];
    EXPECT_EQ(httptrans_recv(sess_, buf, sizeof buf), -1);
    EXPECT_EQ(lastErr(), ECONNABORTED);
    // Terminated here, and the log cleared, so the next case's waitEnded and count see only its
    // own trace.
    httptrans_term(sess_);
    sess_ = nullptr;
    log_.clear();
  }
}

TEST_F(HttpTransSession, ASixtyFourByteSessionIdIsEchoedInEveryLaterRequest) {
  TunnelScriptServer::Options o;
  // The default id is cleared and replaced with the 64 bytes 0, 4, 8, … 252, so the first byte is
  // zero and the id must be handled as bytes, not as a C string.
  o.sessionId.clear();
  for (int i = 0; i < 64; ++i) {
    o.sessionId += static_cast<char>(i * 4);  // binary, with a zero byte
  }
  const std::string id = o.sessionId;
  ASSERT_NO_FATAL_FAILURE(connectTo(o));
  ASSERT_EQ(httptrans_send(sess_, "ping", 4), 4);
  EXPECT_EQ(recvExactly(4), "ping");
  // At least four requests means at least three after the connect whose ids can be checked.
  ASSERT_TRUE(server_->waitForRequests(4, kWaitMs));
  const auto reqs = server_->requests();
  // Request 0 is the connect request, sent before the server has handed out the id.
  for (size_t i = 1; i < reqs.size(); ++i) {
    ASSERT_TRUE(reqs[i].segmentsOk);
    ASSERT_FALSE(reqs[i].segments.empty());
    EXPECT_EQ(reqs[i].segments[0].type, kSegOpen);
    EXPECT_EQ(reqs[i].segments[0].payload, id) << "request " << i;
  }
}

// ---- select, modes and controls --------------------------------------------------------------

TEST_F(HttpTransSession, SelectReportsWritableOnlyWhileMoreThan127BuffersAreFree) {
  TunnelScriptServer::Options o;
  // With echo off no data comes back, so rd stays 0 below.
  o.echo = false;
  ASSERT_NO_FATAL_FAILURE(connectTo(o));
  ASSERT_EQ(httptrans_set_session_mode(sess_, HTTP_NONBLOCKING), 0);
  TunnelResponse held;
  // The held answer keeps the poll open, so no data request goes out and every buffer filled below
  // stays queued.
  held.held = true;
  server_->script(held);
  ASSERT_TRUE(server_->waitForHeld(kWaitMs));  // a poll waits: nothing leaves the queue

  const std::string chunk(32000, 'w');
  // The counts here show 256 send buffers. After 128 sends, 128 are free and select reports
  // writable. The 129th send leaves 127 free and writability is withheld. 127 more sends use the
  // rest (128 + 1 + 127 = 256), and the next send fails with EAGAIN.
  for (int i = 0; i < 128; ++i) {
    ASSERT_EQ(httptrans_send(sess_, chunk.data(), 32000), 32000);
  }
  int rd = 0;
  int wr = 1;
  int intr = 0;
  // A 0 timeout returns at once; a return of 0 means a requested condition holds.
  EXPECT_EQ(httptrans_select(sess_, &rd, &wr, 0, &intr), 0);  // 128 free
  EXPECT_EQ(wr, 1);
  ASSERT_EQ(httptrans_send(sess_, chunk.data(), 32000), 32000);
  wr = 1;
  // A return of 1 is the 30 ms time-out, with both flags cleared.
  EXPECT_EQ(httptrans_select(sess_, &rd, &wr, 30, &intr), 1);  // 127 free: times out
  EXPECT_EQ(wr, 0);
  EXPECT_EQ(rd, 0);
  for (int i = 0; i < 127; ++i) {
    ASSERT_EQ(httptrans_send(sess_, chunk.data(), 32000), 32000);
  }
  EXPECT_EQ(httptrans_send(sess_, chunk.data(), 32000), -1);  // no buffer left
  EXPECT_EQ(lastErr(), EAGAIN);

  // Once the held answer goes, the queue drains and the writer is woken.
  std::future<int> waiter = std::async(std::launch::async, [&] {
    int r = 0;
    int w = 1;
    int i = 0;
    return httptrans_select(sess_, &r, &w, kWaitMs, &i) == 0 && w == 1 ? 1 : 0;
  });
  server_->release();
  EXPECT_EQ(waiter.get(), 1);
  // All 256 × 32000 = 8192000 queued bytes reach the server.
  ASSERT_TRUE(server_->waitForData(256 * 32000, kWaitMs));
}

TEST_F(HttpTransSession, SelectTimesOutAndIsInterrupted) {
  TunnelScriptServer::Options o;
  o.echo = false;
  ASSERT_NO_FATAL_FAILURE(connectTo(o));
  struct Masks {
    int read;
    int write;
  };
  // Nothing to read; with both flags 0 the select waits all the same (for its interrupt).
  for (const Masks m : {Masks{1, 0}, Masks{0, 0}}) {
    SCOPED_TRACE(m.read);
    int rd = m.read;
    int wr = m.write;
    int intr = 0;
    // 40 ms with nothing readable times out: the select returns 1 with both flags cleared, and its
    // exit trace records the value.
    EXPECT_EQ(httptrans_select(sess_, &rd, &wr, 40, &intr), 1);
    EXPECT_EQ(rd, 0);
    EXPECT_EQ(wr, 0);
    EXPECT_GE(log_.count("httptrans_select API exit: return_value=1"), 1u);

    // The interrupt word shared by the waiting select and the interrupt call.
    int word = 0;  // read and written under the session's lock only
    // A -1 timeout sets no limit, so only the interrupt can end this select.
    std::future<std::pair<int, int>> waiter = std::async(std::launch::async, [&] {
      int r = m.read;
      int w = m.write;
      const int rc = httptrans_select(sess_, &r, &w, -1, &word);
      return std::make_pair(rc, r + w);
    });
    // The interrupt either wakes the waiting select or is seen by it before it waits.
    ASSERT_TRUE(log_.waitFor("timeout=-1"));
    httptrans_select_interrupt(sess_, &word);
    const auto [rc, ready] = waiter.get();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(word, 0);  // cleared by the select
    log_.clear();
  }
  // A null word is rejected, not taken to mean "no interrupt".
  EXPECT_EQ(httptrans_select_interrupt(sess_, nullptr), -1);
  EXPECT_EQ(lastErr(), EINVAL);
  // Without an interrupt word nothing waits.
  int rd = 1;
  EXPECT_EQ(httptrans_select(sess_, &rd, nullptr, -1, nullptr), 0);
  EXPECT_EQ(rd, 0);
}

TEST_F(HttpTransSession, ModeAndControlRefuseUnknownValues) {
  TunnelScriptServer::Options o;
  o.echo = false;
  ASSERT_NO_FATAL_FAILURE(connectTo(o));
  ASSERT_EQ(httptrans_set_session_mode(sess_, HTTP_NONBLOCKING), 0);
  // The error number is zeroed first, so the check below proves that the refused mode set none.
  SetErrorNum(0, ERRNUM_CAT_SOCKET);
  // Mode 2 is refused with -1, and the trace states that the earlier nonblocking mode still holds.
  EXPECT_EQ(httptrans_set_session_mode(sess_, 2), -1);
  EXPECT_EQ(lastErr(), 0);  // no error number
  EXPECT_TRUE(log_.waitFor("the mode remains nonblocking"));
  char buf[4];
  // EAGAIN from an empty recv shows the mode did not change.
  EXPECT_EQ(httptrans_recv(sess_, buf, sizeof buf), -1);  // still non-blocking
  EXPECT_EQ(lastErr(), EAGAIN);
  char addr[HTTPTRANS_SOCK_ADDRESS_SIZE];
  // The unknown control code 99 fails with EINVAL.
  EXPECT_EQ(httptrans_cntrl(sess_, 99, addr), -1);
  EXPECT_EQ(lastErr(), EINVAL);
  // Zero-length send and recv return 0 without waiting, even with nothing to read.
  EXPECT_EQ(httptrans_send(sess_, buf, 0), 0);
  EXPECT_EQ(httptrans_recv(sess_, buf, 0), 0);
}

// ---- flow control and bursts -----------------------------------------------------------------

// A response with more data segments than the session has buffers: the parse waits for the
// reader without spinning and without polling, and goes on when the reader frees buffers (in
// either session mode: a blocking reader frees buffers just the same).
TEST_F(HttpTransSession, AStalledReaderNeitherSpinsNorPollsAndLosesNothing) {
  for (const int mode : {HTTP_NONBLOCKING, HTTP_BLOCKING}) {
    SCOPED_TRACE(mode == HTTP_BLOCKING ? "blocking" : "non-blocking");
    TunnelScriptServer::Options o;
    o.echo = false;
    ASSERT_NO_FATAL_FAILURE(connectTo(o));
    ASSERT_EQ(httptrans_set_session_mode(sess_, mode), 0);
    std::string body;
    std::string expected;
    // 300 segments of 100 bytes exceed the 256 buffers, so 256 × 100 = 25600 bytes end up queued
    // and 44 segments wait in the parse.
    for (int i = 0; i < 300; ++i) {
      const std::string payload = randomBytes(100, static_cast<unsigned>(i));
      body += encodeTunnelSegment(kSegData, static_cast<uint32_t>(i), payload);
      expected += payload;
    }
    server_->script(TunnelResponse::rawBytes(tunnelHttpResponse(body)));
    // This trace line shows the parse has run out of free buffers.
    ASSERT_TRUE(log_.waitFor("No available buffers for receiving data"));
    const size_t requestsBefore = server_->requests().size();
    // Read directly from the session without its lock; the counters are atomics.
    const uint64_t runsBefore = sess_->http_incomingCallbackRuns.load();
    std::this_thread::sleep_for(300ms);  // a measuring window of about 15 poll ticks
    const uint64_t runs = sess_->http_incomingCallbackRuns.load() - runsBefore;
    // Counts the incoming callback's runs during the 300 ms window; more than 3 means the thread
    // kept retrying the parse.
    EXPECT_LE(runs, 3u) << "the HTTP thread spun on a stalled parse";
    EXPECT_EQ(server_->requests().size(), requestsBefore) << "polled with no buffers free";
    // httptrans_get_pending reports the queued 25600 bytes, not the 30000 the response held.
    EXPECT_EQ(httptrans_get_pending(sess_), 256 * 100);

    // Reading frees buffers, which lets the parse resume; all 30000 bytes must arrive in order.
    EXPECT_EQ(recvExactly(expected.size()), expected);
    // With the buffers free again the pending poll goes out.
    EXPECT_TRUE(server_->waitForRequests(requestsBefore + 1, kWaitMs));
    EXPECT_EQ(log_.count("A communication error"), 0u);
    httptrans_term(sess_);
    sess_ = nullptr;
    log_.clear();
  }
}

// An idle session polls about once a tick and does nothing in between.
TEST_F(HttpTransSession, AnIdleSessionOnlyPollsOncePerTick) {
  TunnelScriptServer::Options o;
  o.echo = false;
  ASSERT_NO_FATAL_FAILURE(connectTo(o));
  // Two requests (the connect and the first poll) mean the session is past its connect before
  // counting starts.
  ASSERT_TRUE(server_->waitForRequests(2, kWaitMs));
  const size_t requestsBefore = server_->requests().size();
  const uint64_t inBefore = sess_->http_incomingCallbackRuns.load();
  const uint64_t outBefore = sess_->http_outgoingCallbackRuns.load();
  std::this_thread::sleep_for(300ms);  // a measuring window of about 15 poll ticks
  const size_t polls = server_->requests().size() - requestsBefore;
  // About 15 ticks fit in 300 ms; the bound of 20 leaves room for scheduling delays.
  EXPECT_LE(polls, 20u);
  // Each poll may run each callback a few times; more than 3 runs per poll plus 3 would mean work
  // is being done between polls.
  EXPECT_LE(sess_->http_incomingCallbackRuns.load() - inBefore, 3 * polls + 3);
  EXPECT_LE(sess_->http_outgoingCallbackRuns.load() - outBefore, 3 * polls + 3);
}

TEST_F(HttpTransSession, NoPollWhileSixtyFourOrFewerIncomingBuffersAreFree) {
  TunnelScriptServer::Options o;
  o.echo = false;
  ASSERT_NO_FATAL_FAILURE(connectTo(o));
  std::string body;
  // 192 one-byte segments fill 192 of the 256 buffers, leaving 64 free.
  for (int i = 0; i < 192; ++i) {  // leaves exactly 64 free
    body += encodeTunnelSegment(kSegData, static_cast<uint32_t>(i), "d");
  }
  server_->script(TunnelResponse::rawBytes(tunnelHttpResponse(body)));
  // The trace text is matched exactly as the session spells it.
  ASSERT_TRUE(log_.waitFor("Tunnel poll request supressed"));
  const size_t requestsBefore = server_->requests().size();
  // The poll is held back, not dropped: http_pollPending records it.
  EXPECT_EQ(inspect(sess_, [](http_session& s) { return int{s.http_pollPending}; }), 1);
  std::this_thread::sleep_for(200ms);  // about 10 poll ticks
  EXPECT_EQ(server_->requests().size(), requestsBefore);
  char c;
  // Reading one byte frees one buffer, making 65 free, which is above the threshold, so the held
  // poll is sent.
  ASSERT_EQ(httptrans_recv(sess_, &c, 1), 1);  // 65 free: the pending poll goes
  EXPECT_TRUE(server_->waitForRequests(requestsBefore + 1, kWaitMs));
}

TEST_F(HttpTransSession, BurstCountsFollowTheDataSegmentsOfARequest) {
  TunnelScriptServer::Options o;
  o.echo = false;
  ASSERT_NO_FATAL_FAILURE(connectTo(o));
  struct Case {
    int segments;
    uint16_t capacity;
  };
  const std::string chunk(32000, 'b');
  // Capacity is 64 minus the data segments for 10 (giving 54) and for 63 (giving 1), and stays at
  // 1 for 64 and 70. In each case the included count equals the segment count.
  for (const Case& c : {Case{10, 54}, Case{63, 1}, Case{64, 1}, Case{70, 1}}) {
    SCOPED_TRACE(c.segments);
    // Holding the current poll's answer lets all the segments queue before the next request is
    // built.
    TunnelResponse held;
    held.held = true;
    server_->script(held);
    ASSERT_TRUE(server_->waitForHeld(kWaitMs));
    const size_t before = server_->requests().size();
    for (int i = 0; i < c.segments; ++i) {
      ASSERT_EQ(httptrans_send(sess_, chunk.data(), 32000), 32000);
    }
    server_->release();
    ASSERT_TRUE(server_->waitForRequests(before + 1, kWaitMs));
    // The first request after the release carries every queued segment; even 70 go in one request.
    const TunnelRequest r = server_->requests()[before];
    EXPECT_EQ(r.dataSegments(), static_cast<size_t>(c.segments));
    EXPECT_EQ(r.includedCount(), c.segments);
    EXPECT_EQ(r.capacityCount(), c.capacity);
  }
}

// Data segments per data request, in order.
std::vector<size_t> segmentsPerDataRequest(const std::vector<TunnelRequest>& reqs, size_t from) {
  // Collects the data-segment count of each request from index from onward that carried data,
  // skipping polls.
  std::vector<size_t> out;
  for (size_t i = from; i < reqs.size(); ++i) {
    if (reqs[i].dataSegments() > 0) {
      out.push_back(reqs[i].dataSegments());
    }
  }
  return out;
}

TEST_F(HttpTransSession, ASlowResponseLowersTheBurstTo64ForGood) {
  TunnelScriptServer::Options o;
  o.echo = false;
  ASSERT_NO_FATAL_FAILURE(connectTo(o));
  const std::string chunk(32000, 's');
  // Queues 100 buffers while a poll's answer is held; returns the data segments of the data
  // requests that carry them.
  auto burstOf100 = [&] {
    TunnelResponse held;
    held.held = true;
    server_->script(held);
    EXPECT_TRUE(server_->waitForHeld(kWaitMs));
    const size_t before = server_->requests().size();
    const size_t bytesBefore = server_->dataReceived().size();
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(httptrans_send(sess_, chunk.data(), 32000), 32000);
    }
    server_->release();
    EXPECT_TRUE(server_->waitForData(bytesBefore + 100 * 32000, kWaitMs));
    return segmentsPerDataRequest(server_->requests(), before);
  };
  // Before any slow response the limit is 256, so 100 segments go in a single request.
  EXPECT_EQ(burstOf100(), (std::vector<size_t>{100}));
  EXPECT_EQ(inspect(sess_, [](http_session& s) { return s.http_max_burst_segments; }), 256u);

  TunnelResponse slow;
  // 1000 ms is well over slowResponseTicks 25 × the 20 ms tick = 500 ms.
  slow.delayMs = 1000;  // two slow-response ticks are 0.5 s
  server_->script(slow);
  ASSERT_TRUE(log_.waitFor("Reducing MAX burst segments due to long send response time"));
  // With the limit at 64, 100 segments split into 64 + 36.
  EXPECT_EQ(burstOf100(), (std::vector<size_t>{64, 36}));
  EXPECT_EQ(burstOf100(), (std::vector<size_t>{64, 36}));  // never raised again
  // The reduction happens once and is traced once.
  EXPECT_EQ(log_.count("Reducing MAX burst segments"), 1u);
}

// A partial segment waits for its rest without spinning the HTTP thread.
TEST_F(HttpTransSession, APartialSegmentWaitsWithoutSpinning) {
  TunnelScriptServer::Options o;
  o.echo = false;
  ASSERT_NO_FATAL_FAILURE(connectTo(o));
  const std::string payload = randomBytes(20000, 3);
  // A single 20000-byte data segment; the split leaves the last 10000 bytes of the response for a
  // second part sent 300 ms later.
  const std::string response = tunnelHttpResponse(encodeTunnelSegment(kSegData, 1, payload));
  TunnelResponse r = TunnelResponse::rawBytes(response);
  // Held so that the run counter can be read just before the response starts.
  r.held = true;
  r.splitAt = {response.size() - 10000};
  r.pauseMs = 300;
  server_->script(r);
  ASSERT_TRUE(server_->waitForHeld(kWaitMs));
  const uint64_t runsBefore = sess_->http_incomingCallbackRuns.load();
  server_->release();
  EXPECT_EQ(recvExactly(payload.size()), payload);
  // About 15 ticks pass during the 300 ms pause; a bound of 10 runs rules out retrying the parse
  // on every tick.
  EXPECT_LE(sess_->http_incomingCallbackRuns.load() - runsBefore, 10u);
}

// ---- time-outs -------------------------------------------------------------------------------

TEST_F(HttpTransSession, ASilentServerTimesTheConnectOut) {
  TunnelScriptServer server;
  ASSERT_TRUE(server.start());
  TunnelResponse silent;
  silent.kind = TunnelResponse::Kind::silent;
  server.script(silent);
  httptrans_settings st = fastSettings();
  // 5 ticks × 20 ms = 100 ms of waiting for an answer to the connect that never comes.
  st.responseTimeoutTicks = 5;
  HTTP_SESSION s = init(server.port(), st);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(httptrans_connect(s, kWaitMs), -1);
  EXPECT_EQ(lastErr(), ETIMEDOUT);
  // Exactly one trace line: the time-out is reported once.
  EXPECT_EQ(log_.count("The response wait has timed out"), 1u);
  httptrans_term(s);
}

TEST_F(HttpTransSession, APartialResponseThenSilenceTimesOut) {
  httptrans_settings st = fastSettings();
  st.responseTimeoutTicks = 5;
  TunnelScriptServer::Options o;
  o.echo = false;
  ASSERT_NO_FATAL_FAILURE(connectTo(o, st));
  const std::string response =
      tunnelHttpResponse(encodeTunnelSegment(kSegData, 1, std::string(5000, 'p')));
  // The response without its last 100 bytes: the head and most of the segment arrive, then nothing
  // more, so the wait for the rest times out after 5 ticks.
  server_->script(TunnelResponse::rawBytes(response.substr(0, response.size() - 100)));
  ASSERT_TRUE(waitEnded());
  // The time-out comes after the tunnel opened, so it ends the session and is kept as its last
  // error rather than failing a connect.
  EXPECT_EQ(inspect(sess_, [](http_session& s) { return s.http_lastError; }), ETIMEDOUT);
  EXPECT_EQ(log_.count("The response wait has timed out"), 1u);
}

TEST_F(HttpTransSession, AServerThatStopsReadingTimesTheSendOut) {
  httptrans_settings st = fastSettings();
  st.responseTimeoutTicks = 10;
  TunnelScriptServer::Options o;
  o.echo = false;
  // A 4096-byte receive buffer on the server lets the session's socket fill quickly once the
  // server stops reading.
  o.receiveBufferSize = 4096;
  ASSERT_NO_FATAL_FAILURE(connectTo(o, st));
  TunnelResponse deaf;
  deaf.held = true;         // holds the first poll while the data is queued,
  deaf.stopReading = true;  // then answers it and never reads again
  server_->script(deaf);
  ASSERT_TRUE(server_->waitForHeld(kWaitMs));
  // 4 × 1024 × 1024 = 4194304 bytes, which is 131 full 32000-byte segments plus 2304 bytes (132
  // buffers), all accepted while the poll is held.
  const std::string big(4 * 1024 * 1024, 'z');
  ASSERT_EQ(httptrans_send(sess_, big.data(), static_cast<int>(big.size())),
            static_cast<int>(big.size()));
  server_->release();
  ASSERT_TRUE(waitEnded());
  EXPECT_EQ(inspect(sess_, [](http_session& s) { return s.http_lastError; }), ETIMEDOUT);
  // With the peer no longer reading, the request send stalls and, after 10 ticks (200 ms), times
  // out; this is traced as a send time-out, not a response time-out.
  EXPECT_EQ(log_.count("The request send has timed out"), 1u);
  int rd = 1;
  int intr = 0;
  EXPECT_EQ(httptrans_select(sess_, &rd, nullptr, kWaitMs, &intr), -1);
  EXPECT_EQ(lastErr(), ECONNABORTED);
}

// A dead socket is never taken for one that would block.
TEST(HttpTransIoErrors, OnlyTransientErrorsCountAsWouldBlockOnceConnected) {
  struct Case {
    int err;
    bool whileConnecting;
    bool afterConnect;
  };
  // While connecting, the errors of a socket not yet connected (EPROTO, ENOTCONN, EALREADY,
  // EINPROGRESS) count as would-block; once connected, only EINTR, EAGAIN and EWOULDBLOCK do.
  // ECONNRESET and EPIPE count in neither state.
  const Case cases[] = {
      {EINTR, true, true},        {EAGAIN, true, true},       {EWOULDBLOCK, true, true},
      {EPROTO, true, false},      {ENOTCONN, true, false},    {EALREADY, true, false},
      {EINPROGRESS, true, false}, {ECONNRESET, false, false}, {EPIPE, false, false},
  };
  // A bare session object with no connection; only http_tcpConnecting changes between the two
  // checks of each case.
  auto s = std::make_unique<http_session>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    s->http_tcpConnecting = 1;
    EXPECT_EQ(httptrans::io_would_block(s.get(), c.err), c.whileConnecting);
    s->http_tcpConnecting = 0;
    EXPECT_EQ(httptrans::io_would_block(s.get(), c.err), c.afterConnect);
  }
}

// ---- the TCP connect -------------------------------------------------------------------------

struct Fd {
  // Closes its descriptor when it goes out of scope; -1 means there is none.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

// Returns the port the kernel chose for a socket bound to port 0. Because a is zero-initialised, a
// failed getsockname gives 0.
int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// An IPv4 loopback address in network byte order; port 0 lets bind choose a free port.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A listener whose only queue place is taken by a connection that is never accepted: the
// kernel drops further connection requests, so a connect stays in progress.
int silentListener(Fd& lsn, Fd& filler) {
  // Returns the listener's port, or -1 if bind, listen or the filler's connect fails. Both
  // descriptors stay open in the caller's Fd objects for the whole test.
  lsn.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  if (bind(lsn.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lsn.fd, 0) != 0) {
    return -1;
  }
  const int port = boundPort(lsn.fd);
  filler.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  a = loopback(port);
  return connect(filler.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? port : -1;
}

TEST_F(HttpTransSession, ARefusedConnectFailsAtOnceWithConnectionRefused) {
  Fd bound;
  bound.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  // Bound but never listening, so a connect to this port is refused at once.
  ASSERT_EQ(bind(bound.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // not listening
  httptrans_settings st = fastSettings();
  st.connectCheckMs = 60000;  // only the completion can report the refusal
  sess_ = init(boundPort(bound.fd), st);
  ASSERT_NE(sess_, nullptr);
  EXPECT_EQ(httptrans_connect(sess_, kWaitMs), -1);
  EXPECT_EQ(lastErr(), ECONNREFUSED);
  // The completion saw the refusal: no request was built or sent on the dead socket.
  EXPECT_EQ(log_.count("Preparing a tunnel connect request"), 0u);
  EXPECT_EQ(log_.count("Sent "), 0u);
}

TEST_F(HttpTransSession, ATcpConnectThatNeverCompletesTimesOut) {
  Fd lsn;
  Fd filler;
  const int port = silentListener(lsn, filler);
  ASSERT_GT(port, 0);
  sess_ = init(port);
  ASSERT_NE(sess_, nullptr);
  // A 100 ms connect limit; with the queue place taken, only this limit can end the connect.
  EXPECT_EQ(httptrans_connect(sess_, 100), -1);
  EXPECT_EQ(lastErr(), ETIMEDOUT);
  EXPECT_GE(log_.count("has exceeded the allotted time"), 1u);
  // The poll ticks while TCP connects (about five of them here) build nothing: no poll goes
  // before the tunnel is open.
  EXPECT_GE(log_.count("is still in progress"), 1u);
  EXPECT_EQ(log_.count("Preparing a tunnel poll request"), 0u);
}

TEST_F(HttpTransSession, AbortEndsAConnectWaitingForTcp) {
  Fd lsn;
  Fd filler;
  const int port = silentListener(lsn, filler);
  ASSERT_GT(port, 0);
  sess_ = init(port);
  ASSERT_NE(sess_, nullptr);
  std::future<std::pair<int, int>> connecting = std::async(std::launch::async, [&] {
    // A 600000 ms limit, so within the test's waits only the abort can end the connect.
    const int rc = httptrans_connect(sess_, 600000);
    return std::make_pair(rc, lastErr());
  });
  // Waits until the TCP connect is under way before aborting it.
  ASSERT_TRUE(log_.waitFor("The TCP connection attempt is in progress"));
  httptrans_abort_session_connection(sess_);
  const auto [rc, err] = connecting.get();
  EXPECT_EQ(rc, -1);
  // An abort during the TCP phase reports ETIMEDOUT, unlike an abort while waiting for the open.
  EXPECT_EQ(err, ETIMEDOUT);
}

TEST_F(HttpTransSession, AbortEndsAConnectWaitingForTheOpen) {
  // server_ is started directly, since connectTo would wait for the open.
  ASSERT_TRUE(server_->start());
  TunnelResponse silent;
  silent.kind = TunnelResponse::Kind::silent;
  server_->script(silent);
  sess_ = init(server_->port());
  ASSERT_NE(sess_, nullptr);
  std::future<std::pair<int, int>> connecting = std::async(std::launch::async, [&] {
    const int rc = httptrans_connect(sess_, kWaitMs);
    return std::make_pair(rc, lastErr());
  });
  // The connect request has reached the server, so the session is past TCP and waiting for the
  // open answer.
  ASSERT_TRUE(server_->waitForRequests(1, kWaitMs));
  httptrans_abort_session_connection(sess_);
  const auto [rc, err] = connecting.get();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ECONNABORTED);  // not the response time-out, which is 10 s away
}

// ---- term while others wait ------------------------------------------------------------------

TEST_F(HttpTransSession, TermEndsWaitingSelectAndRecvWithConnectionAborted) {
  TunnelScriptServer::Options o;
  o.echo = false;
  ASSERT_NO_FATAL_FAILURE(connectTo(o));
  // Both calls wait with no limit and have nothing to read, so only term can end them.
  std::future<std::pair<int, int>> selecting = std::async(std::launch::async, [&] {
    int rd = 1;
    int intr = 0;
    const int rc = httptrans_select(sess_, &rd, nullptr, -1, &intr);
    return std::make_pair(rc, lastErr());
  });
  std::future<std::pair<int, int>> receiving = std::async(std::launch::async, [&] {
    char buf[16];
    const int rc = httptrans_recv(sess_, buf, sizeof buf);
    return std::make_pair(rc, lastErr());
  });
  // The two traces mean each call has entered its wait before term runs.
  ASSERT_TRUE(log_.waitFor("Waiting for an HTTP recv event"));
  ASSERT_TRUE(log_.waitFor("httptrans_select API test masks"));
  httptrans_term(sess_);
  // Nulled so that TearDown does not terminate the session a second time.
  sess_ = nullptr;
  EXPECT_EQ(selecting.get(), std::make_pair(-1, ECONNABORTED));
  EXPECT_EQ(receiving.get(), std::make_pair(-1, ECONNABORTED));
}

TEST_F(HttpTransSession, TermEndsAConnectInProgress) {
  Fd lsn;
  Fd filler;
  const int port = silentListener(lsn, filler);
  ASSERT_GT(port, 0);
  // Kept in a local rather than sess_, since the test terminates it itself.
  HTTP_SESSION s = init(port);
  ASSERT_NE(s, nullptr);
  std::future<std::pair<int, int>> connecting = std::async(std::launch::async, [&] {
    const int rc = httptrans_connect(s, 600000);
    return std::make_pair(rc, lastErr());
  });
  ASSERT_TRUE(log_.waitFor("The TCP connection attempt is in progress"));
  httptrans_term(s);
  // Term during the TCP phase gives ECONNABORTED, whereas an abort in the same phase gives
  // ETIMEDOUT.
  EXPECT_EQ(connecting.get(), std::make_pair(-1, ECONNABORTED));
}

}  // namespace
