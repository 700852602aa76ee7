// The transfer server's UDP front: the per-session datagram port in process, the front with an
// echoing serve function in process (client sessions over 127.0.0.1), and the peer process over
// UDP (the transports it serves, the conversation over a bridged control channel, a whole upload
// with a UDP data channel).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "itc_block.hpp"
#include "runtime/common.hpp"
#include "session_client.hpp"
#include "transport/udptrans_codec.hpp"
#include "transport/udptrans_pool.hpp"
#include "transport/udptrans_session.hpp"
#include "udp_bridge.hpp"
#include "udp_demux.hpp"
#include "udp_front.hpp"

namespace ferrybox::test {
namespace {

using namespace std::chrono_literals;
using udptrans::UDP_SESSION;

// Tests of the UDP front share UdpClient, which binds an ephemeral loopback socket, wraps it in a
// udptrans session, connects that session to the server's port and then opens one connection to a
// chosen connection id. SessionPortTest pushes datagrams straight into a UdpSessionPort backed by
// its own small pool, so queueing, waking and dropping are checked without sockets. The UdpFront
// tests run an Echo serve function that returns each channel's stream and records the listener id
// and peer text it was handed. The TransferPeerUdp tests start the peer process and compare what
// clients see with the events it logs. kSetupMs bounds each connect step in UdpClient::open, and
// kReadMs bounds each wait inside receive.
constexpr int kSetupMs = 5000;
constexpr int kReadMs = 10000;

// Keeps only the value bits of the socket-category error number, so open's result after a udptrans
// failure can be compared with errno constants such as ECONNREFUSED and ETIMEDOUT.
int socketError() {
  return GetErrorNum(ERRNUM_CAT_SOCKET) & ERRNUM_VALUE_MASK;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Connect attempts every 250 ms, 8 of them: a closed or refusing port fails in about 2 s.
udptrans::udp_session_options clientOptions() {
  udptrans::udp_session_options o;
  o.session.handshake.connect_retry_interval_us = 250000;
  o.session.handshake.max_connect_attempt = 7;
  o.maxConnections = 1;
  return o;
}

// A client session on 127.0.0.1 with one connection, as the transfer client opens them.
class UdpClient {
 public:
  UdpClient() = default;
  ~UdpClient() { close(); }
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  // Session to 127.0.0.1:port, then a connection to connection id `remoteId`. 0 or the error.
  int open(uint16_t port, int remoteId) {
    // Binding to port 0 before the session takes the socket gives the client an ephemeral local
    // port, which getsockname records in local_ for localText.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return errno;
    socklen_t len = sizeof local_;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local_), &len);
    // When no session is returned, nothing owns the descriptor, so it is closed here before the
    // error is reported.
    session_ = udptrans::udptrans_init_socket(fd, true, clientOptions());
    if (session_ == nullptr) {
      ::close(fd);
      return socketError();
    }
    const sockaddr_in server = loopback(port);
    // The session must be connected to the server address before udptrans_create and
    // udptrans_connect_timed, because the connection rides on that session; each step is limited
    // to kSetupMs.
    if (udptrans::udptrans_session_connect_addr(session_,
                                                reinterpret_cast<const sockaddr*>(&server),
                                                sizeof server, "127.0.0.1", "", kSetupMs) != 0)
      return socketError();
    cid_ = udptrans::udptrans_create(session_);
    if (cid_ < 0)
      return socketError();
    if (udptrans::udptrans_connect_timed(session_, cid_, remoteId, kSetupMs) != 0)
      return socketError();
    return 0;
  }

  // udptrans_send may take only part of the buffer, so this loops, advancing by each returned
  // count; a zero or negative count gives false, and an empty string gives true without any send.
  bool sendAll(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const int n = udptrans::udptrans_send(session_, cid_, bytes.data() + at,
                                            static_cast<int>(bytes.size() - at));
      if (n <= 0)
        return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Up to `n` bytes; fewer when the stream ends or nothing arrives for 10 s. `ended` tells
  // whether the peer ended its side.
  std::string receive(std::size_t n, bool* ended = nullptr) {
    std::string out;
    std::vector<char> buf(65536);
    bool end = false;
    // Each pass waits up to kReadMs for the single connection to become readable; a select failure
    // or timeout ends the loop with the bytes gathered so far and ended false.
    while (out.size() < n) {
      udptrans::cnct_set rd;
      udptrans::CNCT_ZERO(&rd);
      udptrans::CNCT_SET(cid_, &rd);
      if (udptrans::udptrans_select(session_, &rd, nullptr, kReadMs, nullptr) != 0 ||
          !udptrans::CNCT_ISSET(cid_, &rd))
        break;
      // Reads at most what is still missing, capped at the 64 KiB buffer, so the result never
      // exceeds n: for n = 70000 the reads ask for 65536 and then 4464. A zero return marks end of
      // stream; a negative one is an error.
      const int got = udptrans::udptrans_recv(
          session_, cid_, buf.data(), static_cast<int>(std::min(buf.size(), n - out.size())));
      if (got <= 0) {
        end = got == 0;
        break;
      }
      out.append(buf.data(), static_cast<std::size_t>(got));
    }
    if (ended != nullptr)
      *ended = end;
    return out;
  }

  // True when the peer ends its side within 10 s with nothing more sent.
  bool receiveEnd() {
    bool ended = false;
    // One byte is requested: end of stream with nothing read gives true, while any byte that
    // arrives first makes the result false.
    const std::string rest = receive(1, &ended);
    return ended && rest.empty();
  }

  // Ends only this side's sending; the connection stays readable, so the echo tests can still
  // receive the reply and then the server's end of stream.
  void shutdownSending() { (void)udptrans::udptrans_shutdown(session_, cid_); }

  // A stream socket joined to the connection, for the tests' TLS channel client.
  int bridge() {
    // The bridge keeps using session_ and cid_, so close() finishes and drops it before the
    // connection is destroyed.
    bridge_ = std::make_unique<testpeer::UdpBridge>(session_, cid_);
    std::string error;
    const int fd = bridge_->start(error);
    EXPECT_GE(fd, 0) << error;
    return fd;
  }

  // Tear-down order is bridge, then connection, then session disconnect and termination, each wait
  // limited to 2000 ms; clearing session_ makes a second call, such as the destructor's after an
  // explicit close, return at once.
  void close() {
    if (bridge_) {
      bridge_->finish(2000);
      bridge_.reset();
    }
    if (session_ == nullptr)
      return;
    if (cid_ >= 0)
      (void)udptrans::udptrans_destroy(session_, cid_);
    (void)udptrans::udptrans_session_disconnect(session_, 2000);
    udptrans::udptrans_term(session_);
    session_ = nullptr;
    cid_ = -1;
  }

  // Text form of the bound local address; the echo test expects it to equal the peer text the
  // front passed to the serve function.
  [[nodiscard]] std::string localText() const { return testpeer::sourceText(local_); }

 private:
  // session_ is null until open creates a session, and cid_ is -1 until a connection exists, so
  // close() only undoes what was made.
  UDP_SESSION session_ = nullptr;
  int cid_ = -1;
  sockaddr_in local_{};
  std::unique_ptr<testpeer::UdpBridge> bridge_;
};

// ---------------------------------------------------------------------------------------------
// The per-session datagram port

struct Received {
  // Each delivered datagram appends to bytes, ports and arrivals at the same index; kept holds the
  // buffers the receiver took, which TearDown returns to the pool.
  std::vector<std::string> bytes;
  std::vector<uint16_t> ports;
  std::vector<uint64_t> arrivals;
  // When true, onDatagram keeps every buffer and returns true; when false it returns false, and
  // the tests then expect the buffer back in the pool at once.
  bool keep = true;
  udptrans::datagram_pool* pool = nullptr;
  std::vector<udptrans::datagram_buffer*> kept;
};

// Receiver callback that records one datagram into the Received passed as ctx, taking the source
// port from the packet's IPv4 source address. Returning true means the receiver holds the buffer
// and must later give it back with dgb_put.
bool onDatagram(void* ctx, udptrans::datagram_buffer* d) {
  auto* r = static_cast<Received*>(ctx);
  r->bytes.emplace_back(reinterpret_cast<const char*>(d->dgb_dg),
                        static_cast<std::size_t>(d->dgb_dg_len));
  r->ports.push_back(ntohs(reinterpret_cast<const sockaddr_in*>(&d->pktSrcAddr)->sin_port));
  r->arrivals.push_back(d->dgb_snd_rcv_time);
  if (r->keep)
    r->kept.push_back(d);
  return r->keep;
}

class SessionPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    udptrans::datagram_pool_settings ps;
    // One block of eight buffers caps the pool at 8, so pushing 10 datagrams leaves 2 without a
    // buffer.
    ps.buffersPerBlock = 8;
    ps.maxBlocks = 1;
    pool_ = udptrans::datagram_pool_create(ps);
    ASSERT_NE(pool_, nullptr);
    received_.pool = pool_;
    // The receiver is registered through the port's io view, which the tests also use for wait,
    // wake and now_us.
    io_ = port_.io();
    io_.set_receiver(udptrans::udp_receiver{&received_, &onDatagram, pool_});
  }
  void TearDown() override {
    // Kept buffers are returned and the port detached before the check, so any buffer still queued
    // or held shows up as a nonzero buffersInUse.
    for (auto* d : received_.kept)
      udptrans::dgb_put(pool_, d);
    port_.detach();
    EXPECT_EQ(udptrans::datagram_pool_get_stats(pool_).buffersInUse, 0);
    udptrans::datagram_pool_destroy(pool_);
  }
  // Hands over a batch as parallel arrays, one entry per datagram: data pointer, length, zeroed
  // packet info, and the same arrival time for all.
  void push(const std::vector<std::string>& dgs, uint64_t arrival) {
    std::vector<const uint8_t*> data;
    std::vector<uint32_t> lens;
    std::vector<udptrans::dgb_pktinfo> info(dgs.size());
    const std::vector<uint64_t> arrivals(dgs.size(), arrival);
    for (const std::string& s : dgs) {
      data.push_back(reinterpret_cast<const uint8_t*>(s.data()));
      lens.push_back(static_cast<uint32_t>(s.size()));
    }
    port_.push(data.data(), lens.data(), info.data(), arrivals.data(),
               static_cast<int>(dgs.size()));
  }
  int64_t inUse() { return udptrans::datagram_pool_get_stats(pool_).buffersInUse; }

  // port_ is built from demux_, so demux_ must be declared first to be constructed first.
  testpeer::UdpDemux demux_{nullptr};
  testpeer::UdpSessionPort port_{demux_, loopback(40123)};
  udptrans::datagram_pool* pool_ = nullptr;
  udptrans::udp_io io_{};
  Received received_;
};

TEST_F(SessionPortTest, QueuedDatagramsReachTheReceiverOnlyInsideWait) {
  // Three datagrams, one of 2048 bytes, all stamped with arrival 777; inUse rises by exactly 3
  // once they are queued.
  push({"one", std::string(2048, 'x'), "three"}, 777);
  EXPECT_TRUE(received_.bytes.empty());  // queued, not delivered by the pushing thread
  EXPECT_EQ(inUse(), 3);
  const udptrans::udp_wait_result r = io_.wait(0);  // a passed deadline still takes the queue
  EXPECT_EQ(r.status, udptrans::UDP_WAIT_RECEIVED);
  EXPECT_EQ(r.received, 3);
  EXPECT_EQ(received_.bytes, (std::vector<std::string>{"one", std::string(2048, 'x'), "three"}));
  EXPECT_EQ(received_.ports, (std::vector<uint16_t>{40123, 40123, 40123}));
  EXPECT_EQ(received_.arrivals, (std::vector<uint64_t>{777, 777, 777}));
  // Buffers the receiver leaves go straight back to the pool.
  received_.keep = false;
  // With keep false, the two new buffers return as soon as the receiver does, so inUse stays at
  // the 3 kept earlier.
  push({"a", "b"}, 1);
  EXPECT_EQ(io_.wait(0).received, 2);
  EXPECT_EQ(inUse(), 3);  // only the three kept ones
}

TEST_F(SessionPortTest, WaitEndsOnWakeDeadlineOrArrival) {
  // A wake given while nobody waits ends the next wait at once, once however many were given.
  io_.wake();
  io_.wake();
  EXPECT_EQ(io_.wait(udptrans::kWaitForever).status, udptrans::UDP_WAIT_WOKEN);
  // Deadlines are absolute readings of the io clock in microseconds: start + 30000 is 30 ms later,
  // and the wait must not end before it.
  const uint64_t start = io_.now_us();
  EXPECT_EQ(io_.wait(start + 30000).status, udptrans::UDP_WAIT_TIMEOUT);
  EXPECT_GE(io_.now_us(), start + 30000);
  // A datagram pushed from another thread ends a wait without a deadline (or with one too far
  // away to be a clock reading).
  for (const uint64_t deadline : {udptrans::kWaitForever, udptrans::kWaitForever - 1}) {
    // The pusher sleeps 20 ms, so the wait is already under way; the push alone must end it, with
    // "late" delivered before wait returns.
    std::thread pusher([&] {
      std::this_thread::sleep_for(20ms);
      push({"late"}, 5);
    });
    const udptrans::udp_wait_result r = io_.wait(deadline);
    pusher.join();
    EXPECT_EQ(r.status, udptrans::UDP_WAIT_RECEIVED) << deadline;
    EXPECT_EQ(received_.bytes.back(), "late");
  }
}

TEST_F(SessionPortTest, ExhaustedPoolDropsAndDetachReturnsTheQueue) {
  push(std::vector<std::string>(10, "d"), 1);  // the pool holds 8
  // Of the 10 pushed into a pool of 8, the first 8 take buffers and the other 2 are counted as
  // dropped.
  EXPECT_EQ(port_.dropped(), 2);
  EXPECT_EQ(inUse(), 8);
  port_.detach();  // the session is going: nothing queued may stay out of the pool
  EXPECT_EQ(inUse(), 0);
  push({"after"}, 1);  // no receiver any more: dropped
  EXPECT_EQ(port_.dropped(), 3);
}

// ---------------------------------------------------------------------------------------------
// The front, in process, with an echoing serve function

class Echo {
 public:
  // Records the channel's listener id and peer text under the lock, since serve calls may overlap,
  // then writes back whatever it reads until read returns 0 or fails or a send falls short.
  // Closing fd afterwards gives the client the end of stream that receiveEnd waits for.
  testpeer::UdpServeFn fn() {
    return [this](int fd, const testpeer::UdpChannel& ch) {
      {
        std::lock_guard<std::mutex> g(lock_);
        channels_.push_back({ch.listenerId, ch.peer});
      }
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
          break;
        // MSG_NOSIGNAL stops a send to a closed peer from raising SIGPIPE; a short or failed send
        // ends the channel.
        if (::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
          break;
      }
      ++ended_;
      ::close(fd);
    };
  }
  std::vector<std::pair<int, std::string>> channels() {
    std::lock_guard<std::mutex> g(lock_);
    return channels_;
  }
  // Count of serve calls that have finished; atomic because it is incremented outside lock_.
  std::atomic<int> ended_{0};

 private:
  std::mutex lock_;
  std::vector<std::pair<int, std::string>> channels_;
};

// Timeouts in milliseconds shared by the front tests; the session-limit test starts from these and
// adds maxSessions.
testpeer::UdpFrontSettings frontSettings() {
  testpeer::UdpFrontSettings s;
  s.setupTimeoutMs = 3000;
  s.lingerMs = 2000;
  s.disconnectMs = 2000;
  return s;
}

// Repeatable test bytes: the same n and seed give the same string, so the two-client test rebuilds
// the expected data after the threads end.
std::string bytesOf(std::size_t n, unsigned seed) {
  return pattern(n, seed);
}

// Polls every 50 ms, up to 200 times (about 10 s), then checks once more after the last sleep, so
// a condition that turns true late is still seen.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done())
      return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

TEST(UdpFrontTest, ConnectionsAreBridgedByTheIdTheyConnectTo) {
  struct Case {
    int id;
    std::size_t bytes;
  };
  // Ids 0, 1 and 15, with payloads from 1 byte to 300000 bytes; each expected pair is the id
  // connected to and the client's local address text.
  const Case cases[] = {{0, 1}, {0, 5000}, {1, 300000}, {15, 70000}};
  Echo echo;
  testpeer::UdpFront front(frontSettings(), echo.fn());
  ASSERT_EQ(front.start(), "");
  std::vector<std::pair<int, std::string>> expected;
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE("id " + std::to_string(c.id) + ", " + std::to_string(c.bytes) + " bytes");
    UdpClient client;
    ASSERT_EQ(client.open(front.port(), c.id), 0);
    const std::string data = bytesOf(c.bytes, seed++);
    ASSERT_TRUE(client.sendAll(data));
    EXPECT_EQ(client.receive(data.size()), data);
    // The client's end is the conversation's end of stream; the conversation's end is ours.
    client.shutdownSending();
    EXPECT_TRUE(client.receiveEnd());
    expected.emplace_back(c.id, client.localText());
  }
  EXPECT_EQ(echo.channels(), expected);
  // Sessions end some time after their clients close, not at once, so the count is polled.
  EXPECT_TRUE(waitFor([&] { return front.stats().liveSessions == 0; }));
  EXPECT_EQ(front.stats().served, 4);
  EXPECT_EQ(front.stats().setupFailures, 0);
}

TEST(UdpFrontTest, TwoClientsAtOnceAreKeptApart) {
  Echo echo;
  testpeer::UdpFront front(frontSettings(), echo.fn());
  ASSERT_EQ(front.start(), "");
  // Each client sends and expects back 400000 bytes of its own seed, 40 or 41.
  constexpr std::size_t kBytes = 400000;
  std::string got[2];
  int opened[2] = {-1, -1};
  std::thread clients[2];
  for (int i = 0; i < 2; ++i) {
    clients[i] = std::thread([&, i] {
      UdpClient client;
      opened[i] = client.open(front.port(), 0);
      if (opened[i] != 0)
        return;
      const std::string data = bytesOf(kBytes, 40 + static_cast<unsigned>(i));
      // Both send everything before reading, so their datagrams interleave on the socket.
      std::thread writer([&] { (void)client.sendAll(data); });
      // receive runs while the writer thread is still sending, so echoed data is drained as it
      // arrives.
      got[i] = client.receive(kBytes);
      writer.join();
    });
  }
  for (auto& t : clients)
    t.join();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(opened[i], 0);
    EXPECT_TRUE(got[i] == bytesOf(kBytes, 40 + static_cast<unsigned>(i))) << "client " << i;
  }
  // Two sources made exactly two sessions; the byte comparison above shows neither stream received
  // the other's data.
  EXPECT_EQ(front.stats().demux.sessionsCreated, 2);
}

TEST(UdpFrontTest, StrangersAreDroppedWithoutASession) {
  Echo echo;
  testpeer::UdpFront front(frontSettings(), echo.fn());
  ASSERT_EQ(front.start(), "");
  // Encodes a connect into a kMaxDatagram buffer and trims it to the length encode_cnct returns;
  // only the flags and the target port differ between uses.
  auto connect = [&](uint16_t targetPort, uint16_t flags) {
    udptrans::transport_cnct c;
    c.max_payload = 1024;
    c.initial_sequence = 12345;
    c.flow_window_size = 128;
    c.flags = flags;
    c.tgt_port = targetPort;
    std::string out(udptrans::kMaxDatagram, '\0');
    out.resize(udptrans::encode_cnct(
        c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size())));
    return out;
  };
  const std::string good = connect(front.port(), udptrans::CNCT_FLAG_NEGOTIATE);
  // The full connect must exceed 280 bytes so that its 200-byte prefix below is a real truncation.
  ASSERT_GT(good.size(), 280u);
  struct Case {
    const char* what;
    std::string datagram;
  };
  // Six datagrams that are not a valid new connect to this port; each must be counted as a
  // stranger, and none may create a session.
  const Case cases[] = {
      {"an acknowledgement", std::string("\x81") + std::string(19, '\0')},
      {"a connection data packet", std::string("\0\0\0\1\1\0\0\0payload", 15)},
      {"a cut connect", good.substr(0, 200)},
      {"a connect reply", connect(front.port(), udptrans::CNCT_FLAG_REPLY)},
      {"a connect for another port", connect(static_cast<uint16_t>(front.port() + 1), 0)},
      {"an empty datagram", std::string()},
  };
  // A plain socket rather than a session, so each datagram is sent exactly as written.
  const int raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(raw, 0);
  const sockaddr_in to = loopback(front.port());
  for (const Case& c : cases)
    ASSERT_EQ(::sendto(raw, c.datagram.data(), c.datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(c.datagram.size()))
        << c.what;
  // Strangers are counted on the front's side, not during sendto, so the test polls until the
  // count reaches exactly six.
  EXPECT_TRUE(waitFor([&] {
    return front.stats().demux.strangers == static_cast<int64_t>(std::size(cases));
  })) << front.stats().demux.strangers;
  EXPECT_EQ(front.stats().demux.sessionsCreated, 0);
  ::close(raw);
  // The front still serves real clients.
  UdpClient client;
  ASSERT_EQ(client.open(front.port(), 0), 0);
  ASSERT_TRUE(client.sendAll("still here"));
  EXPECT_EQ(client.receive(10), "still here");
}

TEST(UdpFrontTest, ConnectToAnIdNobodyListensOnIsRefused) {
  Echo echo;
  testpeer::UdpFront front(frontSettings(), echo.fn());
  ASSERT_EQ(front.start(), "");
  // Ids 16 and 31 have no listener, while 0, 1 and 15 were served above; the refusal reaches open
  // as ECONNREFUSED.
  for (int id : {16, 31}) {
    UdpClient client;
    EXPECT_EQ(client.open(front.port(), id), ECONNREFUSED) << id;
  }
  // A refused connect never reaches the serve function.
  EXPECT_TRUE(echo.channels().empty());
}

TEST(UdpFrontTest, SessionLimitDropsNewSourcesUntilOneEnds) {
  Echo echo;
  testpeer::UdpFrontSettings settings = frontSettings();
  // With one session allowed, a second source is refused, so its connect attempts run out and open
  // returns ETIMEDOUT.
  settings.maxSessions = 1;
  testpeer::UdpFront front(settings, echo.fn());
  ASSERT_EQ(front.start(), "");
  auto first = std::make_unique<UdpClient>();
  ASSERT_EQ(first->open(front.port(), 0), 0);
  {
    UdpClient second;
    EXPECT_EQ(second.open(front.port(), 0), ETIMEDOUT);
  }
  // At least one datagram from the second client was counted as refused.
  EXPECT_GE(front.stats().demux.refusedSources, 1);
  first.reset();  // its session ends, which frees the place
  EXPECT_TRUE(waitFor([&] { return front.stats().liveSessions == 0; }));
  UdpClient third;
  EXPECT_EQ(third.open(front.port(), 0), 0);
}

// ---------------------------------------------------------------------------------------------
// The peer process over UDP

TEST(TransferPeerUdpOptions, RefuseNamesOneTransport) {
  struct Case {
    std::vector<std::string> extra;
    std::string error;  // "" when accepted
    bool refuseTcp;
    bool refuseUdp;
  };
  // Every case starts from the same complete argument list and adds its own --refuse options. Only
  // udp and tcp are accepted values, refusing both is an error, and the flags are checked only
  // when parsing succeeds.
  const Case cases[] = {
      {{}, "", false, false},
      {{"--refuse", "udp"}, "", false, true},
      {{"--refuse", "tcp"}, "", true, false},
      {{"--refuse", "both"}, "--refuse wants udp or tcp", false, false},
      {{"--refuse", "udp", "--refuse", "tcp"},
       "--refuse udp and --refuse tcp leave nothing to serve",
       true,
       true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--cert", "c",          "--key", "k",     "--user",
                                     "u",      "--password", "p",     "--log", "l"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    testpeer::TransferServerOptions o;
    EXPECT_EQ(testpeer::parseTransferArgs(args, o), c.error) << c.error;
    if (c.error.empty()) {
      EXPECT_EQ(o.refuseTcp, c.refuseTcp);
      EXPECT_EQ(o.refuseUdp, c.refuseUdp);
    }
  }
}

TEST(TransferPeerUdpOptions, AggressivenessComesFromTheLastValidEntry) {
  struct Case {
    const char* block;
    int level;
  };
  // -1 stands for no usable level: the key is absent, or its value is empty, 3, 12 or not a
  // number. The last entry decides, so a bad final entry gives -1 even after a good one.
  const Case cases[] = {
      {"a=1\\n", -1},
      {"udp.aggressiveness=2\\n", 2},
      {"udp.aggressiveness=0\\nx=y\\n", 0},
      {"udp.aggressiveness=1\\nudp.aggressiveness=2\\n", 2},
      {"udp.aggressiveness=3\\n", -1},
      {"udp.aggressiveness=\\n", -1},
      {"udp.aggressiveness=12\\n", -1},
      {"udp.aggressiveness=2\\nudp.aggressiveness=x\\n", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(testpeer::udpAggressiveness(testpeer::parseItcBlock(c.block)), c.level) << c.block;
}

// startMode starts the peer with --after-logon set to the given mode, followed by any extra
// arguments.
class TransferPeerUdp : public TransferSessionPeer {
 protected:
  std::unique_ptr<PeerProcess> startMode(const std::string& afterLogon,
                                         std::vector<std::string> extra) {
    std::vector<std::string> args = {"--after-logon", afterLogon};
    args.insert(args.end(), extra.begin(), extra.end());
    return start(args);
  }
};

// Probes the UDP port by trying to bind it: only EADDRINUSE counts as held, so any other bind
// failure reads as not held. errno is saved before close can change it.
bool udpPortHeld(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  const int err = errno;
  ::close(fd);
  return !bound && err == EADDRINUSE;
}

// A completed loopback TCP connect means a listener is there; the socket is closed at once.
bool tcpAccepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST_F(TransferPeerUdp, RefuseLeavesTheOtherTransportServing) {
  struct Case {
    std::vector<std::string> extra;
    bool tcp;
    bool udp;
  };
  const Case cases[] = {
      {{}, true, true},
      {{"--refuse", "udp"}, true, false},
      {{"--refuse", "tcp"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.empty() ? "default" : c.extra[1]);
    auto peer = startMode("echo", c.extra);
    ASSERT_NE(peer->port(), 0);
    EXPECT_EQ(tcpAccepts(peer->port()), c.tcp);
    // TCP and UDP are served on the same port number, so both transports are probed at
    // peer->port().
    EXPECT_EQ(udpPortHeld(peer->port()), c.udp);
    if (c.udp) {  // and it answers a client session there
      UdpClient client;
      EXPECT_EQ(client.open(peer->port(), 0), 0);
    }
    EXPECT_EQ(peer->stop(), 0);
  }
}

TEST_F(TransferPeerUdp, ControlChannelPlaysTheConversationAndStrayDataChannelsAreClosed) {
  auto peer = startMode("echo", {});
  {
    UdpClient control;
    ASSERT_EQ(control.open(peer->port(), 0), 0);
    ASSERT_TRUE(control.sendAll("connect localhost itc high\n"));
    // 21 is exactly the length of "initiateSSLhandshake\n", so receive stops once the whole line
    // has arrived.
    EXPECT_EQ(control.receive(21), "initiateSSLhandshake\n");
  }
  {
    // A data channel id that no control session holds: closed at once, nothing sent.
    UdpClient data;
    ASSERT_EQ(data.open(peer->port(), 4), 0);
    EXPECT_TRUE(data.receiveEnd());
  }
  // A stop while a conversation waits for its client ends it, and the peer exits cleanly.
  UdpClient waiting;
  ASSERT_EQ(waiting.open(peer->port(), 0), 0);
  ASSERT_TRUE(waiting.sendAll("connect 127.0.0.1 itc none\n"));
  EXPECT_EQ(waiting.receive(21), "initiateSSLhandshake\n");  // the peer now awaits a hello
  EXPECT_EQ(peer->stop(), 0);
  // Three channels in order: the first control channel on id 0, the stray data channel on 4, and
  // the waiting control channel on 0; each connect line sent gave one connect event.
  const auto channels = events("udp_channel");
  ASSERT_EQ(channels.size(), 3u);
  EXPECT_EQ(channels[0]["id"].asInt(), 0);
  EXPECT_EQ(channels[1]["id"].asInt(), 4);
  EXPECT_EQ(channels[2]["id"].asInt(), 0);
  const auto connects = events("connect");
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[0]["host"].asString(), "localhost");
  EXPECT_EQ(connects[1]["host"].asString(), "127.0.0.1");
  EXPECT_EQ(connects[1]["enc"].asString(), "none");
}

TEST_F(TransferPeerUdp, UploadOverUdpControlAndDataChannels) {
  struct Case {
    ChannelEncryption enc;
    std::size_t bytes;
  };
  // High encryption exercises the TLS handshake on the data channel, while Off skips it, as the
  // check after #data_channel_connected shows.
  const Case cases[] = {{ChannelEncryption::High, 250001}, {ChannelEncryption::Off, 70000}};
  auto peer = start();
  unsigned seed = 3;
  for (const Case& c : cases) {
    const std::string word(encryptionWord(c.enc));
    SCOPED_TRACE(word);
    const std::string name = "file-" + word + ".bin";
    const std::string bytes = pattern(c.bytes, seed++);
    UdpClient controlSession;
    ASSERT_EQ(controlSession.open(peer->port(), 0), 0);
    // The control conversation runs over a stream socket bridged to the UDP connection, so the
    // stream-based test client is used unchanged.
    Client control(controlSession.bridge(), Client::Adopt{});
    const int id = openControl(control, c.enc, "target", uploadJob("/udp"));
    // The data session connects to the id that openControl returns, which must lie between 1 and
    // 15.
    ASSERT_GE(id, 1);
    ASSERT_LE(id, 15);
    UdpClient dataSession;
    ASSERT_EQ(dataSession.open(peer->port(), id), 0);
    Client data(dataSession.bridge(), Client::Adopt{});
    // No connect line and no log-on: the peer announces the channel, TLS follows at once.
    ASSERT_EQ(data.readLine(), "#data_channel_connected");
    if (c.enc != ChannelEncryption::Off) {
      ASSERT_TRUE(data.handshake(c.enc));
    }
    ASSERT_EQ(data.readLine(), "#data_channel_started");
    ClientManifest manifest;
    for (const Element& e : manifest.describe({{0, name, false, static_cast<int64_t>(c.bytes)}}))
      data.sendElement(e);
    // Reads elements up to the manifest terminator, keeping the disposition of the last response;
    // a payload of <eof> means the stream closed too early.
    int disposition = -1;
    for (;;) {
      const Element e = data.readElement();
      ASSERT_NE(e.payload, "<eof>");
      for (const file_response_v2& r : manifest.responses(e))
        disposition = r.fresp_disp;
      if (e.type == DE_MANIFEST_TERMINATOR)
        break;
    }
    ASSERT_EQ(disposition, SENDFILE);
    data.sendElement(textElement(DE_STREAM_ACTIVATE, 1, "0 fast"));
    // Data goes out in elements of at most 64000 bytes: 250001 becomes three of 64000 and one of
    // 58001, and 70000 becomes 64000 and 6000.
    for (std::size_t at = 0; at < bytes.size(); at += 64000)
      data.sendElement(ferrybox::test::data(bytes.substr(at, 64000)));
    data.sendElement(textElement(DE_DATA_TERMINATOR, 1, std::to_string(bytes.size())));
    EXPECT_EQ(texts({data.readElement()})[0],
              "file complete:" + std::to_string(bytes.size()) + " 0");
    control.line("command: postpackage normal");
    EXPECT_EQ(control.readLine(), "command: complete 0");
    // The file lands in the udp directory under bucket_, which the upload job names.
    EXPECT_EQ(readFile(bucket_ / "udp" / name), bytes);
  }
  EXPECT_EQ(peer->stop(), 0);
  // Each of the two control sessions logged the data id it handed out; these must match, in order,
  // the nonzero ids among the udp_channel events.
  const auto sessions = events("control_session");
  ASSERT_EQ(sessions.size(), 2u);
  std::vector<int> dataIds;
  for (const Json::Value& ch : events("udp_channel"))
    if (ch["id"].asInt() != 0)
      dataIds.push_back(ch["id"].asInt());
  EXPECT_EQ(dataIds,
            (std::vector<int>{sessions[0]["udp_id"].asInt(), sessions[1]["udp_id"].asInt()}));
}

}  // namespace
}  // namespace ferrybox::test
