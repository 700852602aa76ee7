// The socket backend of the UDP transport's datagram seam, over the loopback of a network
// namespace of the program's own (netns_sandbox.hpp), where the loopback MTU is set to 1500 so
// that don't-fragment matters: bursts through sendmmsg and one recvmmsg batch, EMSGSIZE by
// size and don't-fragment, wake-ups of a blocked wait, packet information for replies, the
// socket buffer enlargement as granted, truncated datagrams and an empty receive pool.
#include "transport/udptrans_socket_io.hpp"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/netns_sandbox.hpp"

namespace udptrans {
namespace {

namespace netns = ferrybox::test::netns;
using std::chrono::seconds;

constexpr uint32_t kLoopback = 0x7f000001;   // 127.0.0.1
constexpr uint32_t kLoopback2 = 0x7f000002;  // 127.0.0.2, also on lo

sockaddr_in v4(uint32_t hostAddr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(hostAddr);
  a.sin_port = htons(port);
  return a;
}

int bound_socket(uint32_t hostAddr) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  const sockaddr_in a = v4(hostAddr, 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
  return fd;
}

sockaddr_in local_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

udp_route route_to(const sockaddr_in& a) {
  udp_route r;
  EXPECT_TRUE(udp_route_set_remote(&r, reinterpret_cast<const sockaddr*>(&a), sizeof(a)));
  return r;
}

// A receive entry that records what it gets and keeps the buffers when told to.
struct collector {
  std::vector<std::vector<uint8_t>> data;
  std::vector<sockaddr_in> sources;
  std::vector<dgb_pktinfo> infos;
  std::vector<uint64_t> arrivals;
  std::vector<datagram_buffer*> kept;
  bool keep = false;

  static bool on_datagram(void* ctx, datagram_buffer* d) {
    auto* self = static_cast<collector*>(ctx);
    self->data.emplace_back(d->dgb_dg, d->dgb_dg + d->dgb_dg_len);
    sockaddr_in src{};
    std::memcpy(&src, &d->pktSrcAddr, sizeof(src));
    self->sources.push_back(src);
    self->infos.push_back(d->pktIfInfo);
    self->arrivals.push_back(d->dgb_snd_rcv_time);
    if (self->keep) {
      self->kept.push_back(d);
    }
    return self->keep;
  }
};

// One backend over a fresh socket, with its own pool and collector.
struct endpoint {
  datagram_pool* pool = nullptr;
  udp_socket_io* sio = nullptr;
  udp_io io;
  collector got;
  sockaddr_in addr{};

  explicit endpoint(uint32_t bindAddr = kLoopback, datagram_pool_settings poolCfg = {},
                    udp_socket_io_settings cfg = {}) {
    pool = datagram_pool_create(poolCfg);
    const int fd = bound_socket(bindAddr);
    addr = local_of(fd);
    int err = 0;
    sio = udp_socket_io_create(fd, true, cfg, &err);
    EXPECT_NE(sio, nullptr) << std::strerror(err);
    io = udp_socket_io_handle(sio);
    io.set_receiver({&got, &collector::on_datagram, pool});
  }
  ~endpoint() {
    udp_socket_io_destroy(sio);
    if (!got.kept.empty()) {
      dgb_put_batch(pool, got.kept.data(), static_cast<int>(got.kept.size()));
    }
    datagram_pool_destroy(pool);
  }
  udp_socket_io_stats stats() const { return udp_socket_io_get_stats(sio); }
  // Bytes the kernel holds in the receive queue.
  uint32_t queued_memory() const {
    uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof(mem);
    getsockopt(udp_socket_io_fd(sio), SOL_SOCKET, SO_MEMINFO, mem, &len);
    return mem[SK_MEMINFO_RMEM_ALLOC];
  }
};

// Waits (polling the kernel's count, bounded) until `ep` holds at least `bytes` of queued input.
bool queued_at_least(const endpoint& ep, uint32_t bytes) {
  const auto limit = std::chrono::steady_clock::now() + seconds(20);
  while (ep.queued_memory() < bytes) {
    if (std::chrono::steady_clock::now() > limit) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

std::vector<uint8_t> pattern(size_t len, int seed) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) {
    v[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  }
  return v;
}

long read_long(const char* path) {
  std::ifstream in(path);
  long v = -1;
  in >> v;
  return v;
}

TEST(UdpSocketIo, SendErrnosAreClassified) {
  const struct {
    int err;
    UDP_IO_STATUS want;
  } cases[] = {{0, UDP_IO_SENT},
               {EAGAIN, UDP_IO_WOULD_BLOCK},
               {ENOBUFS, UDP_IO_WOULD_BLOCK},
               {EINTR, UDP_IO_WOULD_BLOCK},
               {EPROTO, UDP_IO_WOULD_BLOCK},
               {EALREADY, UDP_IO_WOULD_BLOCK},
               {EMSGSIZE, UDP_IO_MSG_TOO_BIG},
               {ECONNREFUSED, UDP_IO_ERROR},
               {EBADF, UDP_IO_ERROR},
               {ENETUNREACH, UDP_IO_ERROR}};
  for (const auto& c : cases) {
    EXPECT_EQ(udp_classify_send_errno(c.err), c.want) << c.err;
  }
}

TEST(UdpSocketIo, SocketBuffersAreEnlargedAndTheGrantIsReported) {
  const long rmemMax = read_long("/proc/sys/net/core/rmem_max");
  const long wmemMax = read_long("/proc/sys/net/core/wmem_max");
  ASSERT_GT(rmemMax, 0);
  ASSERT_GT(wmemMax, 0);
  const int fd = bound_socket(kLoopback);
  int before[2] = {};
  socklen_t len = sizeof(int);
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &before[0], &len);
  getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &before[1], &len);
  int err = 0;
  udp_socket_io* sio = udp_socket_io_create(fd, true, {}, &err);
  ASSERT_NE(sio, nullptr) << std::strerror(err);
  const udp_socket_io_stats s = udp_socket_io_get_stats(sio);
  int now[2] = {};
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &now[0], &len);
  getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &now[1], &len);
  EXPECT_EQ(s.recvBufferBytes, now[0]);
  EXPECT_EQ(s.sendBufferBytes, now[1]);
  // Linux clamps the 1 MiB request to the system maximum and doubles it.
  EXPECT_EQ(s.recvBufferBytes, std::max<long>(before[0], 2 * std::min<long>(1 << 20, rmemMax)));
  EXPECT_EQ(s.sendBufferBytes, std::max<long>(before[1], 2 * std::min<long>(1 << 20, wmemMax)));
  udp_socket_io_destroy(sio);

  // A buffer already larger than wanted is left alone.
  const int small = bound_socket(kLoopback);
  int current = 0;
  getsockopt(small, SOL_SOCKET, SO_RCVBUF, &current, &len);
  EXPECT_EQ(udp_enlarge_socket_buffer(small, SO_RCVBUF, 4096), current);
  close(small);
}

// The one-message-each path (the kernel's charge per datagram is only known for datagrams
// sent alone, which is what the wait for the whole burst counts on).
TEST(UdpSocketIo, ABurstArrivesWholeInOneReceiveBatch) {
  endpoint rx;
  udp_socket_io_settings single;
  single.segmentedSends = false;
  endpoint tx(kLoopback, {}, single);
  const udp_route to = route_to(rx.addr);

  // The kernel's charge for one datagram of this size, to know when all 64 are queued.
  const std::vector<uint8_t> probe = pattern(1000, 99);
  ASSERT_EQ(tx.io.send(to, probe.data(), probe.size()).status, UDP_IO_SENT);
  ASSERT_TRUE(queued_at_least(rx, 1));
  const uint32_t perDatagram = rx.queued_memory();
  ASSERT_EQ(rx.io.wait(0).received, 1);
  rx.got = {};
  const udp_socket_io_stats rxBefore = rx.stats();
  const udp_socket_io_stats txBefore = tx.stats();

  std::vector<std::vector<uint8_t>> sent;
  std::vector<udp_datagram_ref> refs;
  for (int i = 0; i < 64; ++i) {
    sent.push_back(pattern(1000, i));
  }
  for (const auto& d : sent) {
    refs.push_back({d.data(), d.size()});
  }
  const udp_send_result r = tx.io.send_burst(to, refs.data(), 64);
  EXPECT_EQ(r.status, UDP_IO_SENT);
  EXPECT_EQ(r.sent, 64);
  EXPECT_EQ(tx.stats().sendCalls - txBefore.sendCalls, 1);  // one sendmmsg
  EXPECT_EQ(tx.stats().segmentedSends, 0);
  ASSERT_TRUE(queued_at_least(rx, 64 * perDatagram));

  const uint64_t start = rx.io.now_us();
  const udp_wait_result w = rx.io.wait(kWaitForever);
  EXPECT_EQ(w.status, UDP_WAIT_RECEIVED);
  EXPECT_EQ(w.received, 64);
  const udp_socket_io_stats s = rx.stats();
  EXPECT_EQ(s.recvBatches - rxBefore.recvBatches, 1);
  EXPECT_EQ(s.largestBatch, 64);
  ASSERT_EQ(rx.got.data.size(), 64u);
  EXPECT_EQ(rx.got.data, sent);
  for (size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(rx.got.sources[i].sin_port, tx.addr.sin_port);
    EXPECT_EQ(rx.got.sources[i].sin_addr.s_addr, htonl(kLoopback));
  }
  EXPECT_GE(rx.io.now_us(), start);
  // Nothing kept: only the armed batch is out of the pool.
  EXPECT_LE(datagram_pool_get_stats(rx.pool).buffersInUse, kSocketIoMaxBatch);
}

// A datagram that waited in the socket carries the time it came in, not the time it was read:
// the receiver's rate measurements must not see a busy reader's delay as a slow link.
TEST(UdpSocketIo, ADatagramCarriesItsTimeOfArrivalNotItsTimeOfReading) {
  endpoint rx;
  endpoint tx;
  const std::vector<uint8_t> d = pattern(500, 3);
  ASSERT_EQ(tx.io.send(route_to(rx.addr), d.data(), d.size()).status, UDP_IO_SENT);
  ASSERT_TRUE(queued_at_least(rx, 1));
  const uint64_t seenQueued = rx.io.now_us();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reader is busy elsewhere
  ASSERT_EQ(rx.io.wait(kWaitForever).received, 1);
  const uint64_t read = rx.io.now_us();
  ASSERT_EQ(rx.got.arrivals.size(), 1u);
  EXPECT_LE(rx.got.arrivals[0], seenQueued + 1);  // stamps are µs; allow the rounding
  EXPECT_GE(read - rx.got.arrivals[0], 50000u);
}

// Reads until `want` datagrams arrived or 20 s passed.
void receive_all(endpoint& rx, size_t want) {
  const uint64_t limit = rx.io.now_us() + 20000000;
  while (rx.got.data.size() < want && rx.io.now_us() < limit) {
    rx.io.wait(rx.io.now_us() + 100000);
  }
}

// Runs of equal datagrams leave as segmented sends; what arrives is exactly the datagrams of
// the burst, in order, with their own lengths (a shorter one ends a run, a longer one starts
// a new one), and the counts say how many system calls carried them.
TEST(UdpSocketIo, SegmentedSendsDeliverTheVeryDatagramsOfTheBurst) {
  const struct {
    const char* name;
    std::vector<size_t> lens;
    int64_t calls;      // system calls for the burst
    int64_t segmented;  // of which segmented sends
  } cases[] = {
      {"64 equal", std::vector<size_t>(64, 1000), 1, 1},
      {"full datagrams over two sends", std::vector<size_t>(100, 1472), 3, 3},  // 44 + 44 + 12
      {"a short one ends a run", {1000, 1000, 1000, 600, 1000, 1000}, 2, 2},
      {"a longer one starts a run", {700, 700, 1200, 1200, 1200}, 2, 2},
      {"lone datagrams go singly", {500, 900, 1300}, 3, 0},
      {"a one-byte tail", {1464, 1464, 1}, 1, 1},
  };
  // A receiver taking coalesced messages gets each segmented send as one message and cuts it
  // apart; one that does not lets the kernel cut it. Both see the same datagrams.
  udp_socket_io_settings plain;
  plain.coalescedReceives = false;
  endpoint coalescing;
  endpoint single(kLoopback, {}, plain);
  endpoint tx;
  for (const auto& c : cases)
    for (endpoint* receiver : {&coalescing, &single}) {
      endpoint& rx = *receiver;
      const bool coalesced = receiver == &coalescing;
      SCOPED_TRACE(std::string(c.name) +
                   (coalesced ? ", coalescing receiver" : ", plain receiver"));
      const udp_route to = route_to(rx.addr);
      const udp_socket_io_stats rxBefore = rx.stats();
      std::vector<std::vector<uint8_t>> sent;
      std::vector<udp_datagram_ref> refs;
      for (size_t i = 0; i < c.lens.size(); ++i) {
        sent.push_back(pattern(c.lens[i], static_cast<int>(i)));
      }
      for (const auto& d : sent) {
        refs.push_back({d.data(), d.size()});
      }
      const udp_socket_io_stats before = tx.stats();
      const udp_send_result r = tx.io.send_burst(to, refs.data(), static_cast<int>(refs.size()));
      EXPECT_EQ(r.status, UDP_IO_SENT);
      EXPECT_EQ(r.sent, static_cast<int>(refs.size()));
      const udp_socket_io_stats after = tx.stats();
      EXPECT_EQ(after.sendCalls - before.sendCalls, c.calls);
      EXPECT_EQ(after.segmentedSends - before.segmentedSends, c.segmented);
      EXPECT_EQ(after.datagramsSent - before.datagramsSent, static_cast<int64_t>(refs.size()));
      rx.got = {};
      receive_all(rx, sent.size());
      EXPECT_EQ(rx.got.data, sent);
      ASSERT_EQ(rx.got.sources.size(), sent.size());
      for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(rx.got.sources[i].sin_port, tx.addr.sin_port);
        EXPECT_EQ(rx.got.sources[i].sin_addr.s_addr, htonl(kLoopback));
        EXPECT_EQ(rx.got.infos[i].family, AF_INET);  // every cut datagram keeps its address
        EXPECT_EQ(std::memcmp(rx.got.infos[i].addr, &rx.addr.sin_addr, sizeof(in_addr)), 0);
      }
      const udp_socket_io_stats rxAfter = rx.stats();
      EXPECT_EQ(rxAfter.coalescedReceives - rxBefore.coalescedReceives,
                coalesced ? c.segmented : 0);
      EXPECT_EQ(rxAfter.datagramsReceived - rxBefore.datagramsReceived,
                static_cast<int64_t>(sent.size()));
    }
  EXPECT_EQ(tx.stats().segmentationRefused, 0);
  EXPECT_EQ(coalescing.stats().coalescedDropped, 0);
}

// A coalesced message whose datagrams find no pool buffer: those that got one arrive, in
// order; the rest are dropped and counted (the transport recovers them as lost), nothing
// else breaks and every buffer comes back.
TEST(UdpSocketIo, ACoalescedMessageBeyondThePoolDropsWhatFindsNoBuffer) {
  datagram_pool_settings small;
  small.buffersPerBlock = kSocketIoMaxBatch + 6;  // the armed batch, then 6 to cut into
  small.maxBlocks = 1;
  endpoint rx(kLoopback, small);
  endpoint tx;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<udp_datagram_ref> refs;
  for (int i = 0; i < 20; ++i) {
    sent.push_back(pattern(1000, i));
  }
  for (const auto& d : sent) {
    refs.push_back({d.data(), d.size()});
  }
  ASSERT_EQ(tx.io.send_burst(route_to(rx.addr), refs.data(), 20).sent, 20);
  receive_all(rx, 7);
  const udp_socket_io_stats s = rx.stats();
  EXPECT_EQ(s.coalescedReceives, 1);
  EXPECT_EQ(s.coalescedDropped, 13);
  EXPECT_EQ(s.datagramsReceived, 7);
  EXPECT_EQ(rx.got.data, std::vector<std::vector<uint8_t>>(sent.begin(), sent.begin() + 7));
  EXPECT_EQ(datagram_pool_get_stats(rx.pool).buffersInUse, kSocketIoMaxBatch);  // armed only
}

// A socket the kernel will not segment for (here: UDP checksums switched off, which segmented
// sends require) sends the refused run one datagram each, loses nothing and stops trying.
TEST(UdpSocketIo, ARefusedSegmentedSendFallsBackToSingleDatagrams) {
  endpoint rx;
  endpoint tx;
  const int on = 1;
  ASSERT_EQ(setsockopt(udp_socket_io_fd(tx.sio), SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on)), 0);
  const udp_route to = route_to(rx.addr);
  std::vector<std::vector<uint8_t>> sent;
  std::vector<udp_datagram_ref> refs;
  for (int i = 0; i < 8; ++i) {
    sent.push_back(pattern(1200, i));
  }
  for (const auto& d : sent) {
    refs.push_back({d.data(), d.size()});
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const udp_send_result r = tx.io.send_burst(to, refs.data(), 8);
    EXPECT_EQ(r.status, UDP_IO_SENT);
    EXPECT_EQ(r.sent, 8);
    rx.got = {};
    receive_all(rx, sent.size());
    EXPECT_EQ(rx.got.data, sent);
  }
  const udp_socket_io_stats s = tx.stats();
  EXPECT_EQ(s.segmentationRefused, 1);
  EXPECT_EQ(s.segmentedSends, 0);
  EXPECT_EQ(s.sendCalls, 1 + 1 + 1);  // the refused try, its fallback, then one sendmmsg
  EXPECT_EQ(s.datagramsSent, 16);
}

TEST(UdpSocketIo, MessageTooBigDependsOnSizeAndDontFragment) {
  const struct {
    bool dontFragment;
    size_t len;
    UDP_IO_STATUS want;
  } cases[] = {
      {true, 1472, UDP_IO_SENT},         // 1500-byte IP packet: fits the MTU
      {true, 1473, UDP_IO_MSG_TOO_BIG},  // one byte over, and fragmenting is forbidden
      {false, 1473, UDP_IO_SENT},        // fragmented, reassembled at the receiver
      {false, 65508, UDP_IO_MSG_TOO_BIG}, {true, 65508, UDP_IO_MSG_TOO_BIG},
  };
  endpoint rx;
  endpoint tx;
  const udp_route to = route_to(rx.addr);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + (c.dontFragment ? " DF" : " no DF"));
    ASSERT_EQ(tx.io.set_dont_fragment(c.dontFragment), 0);
    const std::vector<uint8_t> d = pattern(c.len, 1);
    const udp_send_result r = tx.io.send(to, d.data(), d.size());
    EXPECT_EQ(r.status, c.want);
    if (c.want == UDP_IO_MSG_TOO_BIG) {
      EXPECT_EQ(r.sent, 0);
      EXPECT_EQ(r.error, EMSGSIZE);
      continue;
    }
    rx.got = {};
    const udp_wait_result w = rx.io.wait(rx.io.now_us() + 20000000);
    ASSERT_EQ(w.received, 1);
    EXPECT_EQ(rx.got.data[0], d);
  }
  // In a burst the oversized datagram stops it; those before it went out.
  ASSERT_EQ(tx.io.set_dont_fragment(true), 0);
  const std::vector<uint8_t> ok = pattern(1000, 2);
  const std::vector<uint8_t> big = pattern(1473, 3);
  const udp_datagram_ref burst[] = {{ok.data(), ok.size()},
                                    {ok.data(), ok.size()},
                                    {big.data(), big.size()},
                                    {ok.data(), ok.size()}};
  const udp_send_result r = tx.io.send_burst(to, burst, 4);
  EXPECT_EQ(r.status, UDP_IO_MSG_TOO_BIG);
  EXPECT_EQ(r.sent, 2);
  EXPECT_EQ(r.error, EMSGSIZE);
  EXPECT_EQ(tx.stats().msgTooBig, 4);
}

char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

TEST(UdpSocketIo, AWakeUpEndsABlockedWaitAtOnce) {
  endpoint rx;
  std::atomic<pid_t> tid{0};
  auto waiter = std::async(std::launch::async, [&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    return rx.io.wait(kWaitForever);
  });
  // Wake only once the waiter sleeps in the kernel.
  const auto limit = std::chrono::steady_clock::now() + seconds(20);
  while ((tid == 0 || thread_state(tid) != 'S') && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  ASSERT_EQ(thread_state(tid), 'S');
  rx.io.wake();
  ASSERT_EQ(waiter.wait_for(seconds(20)), std::future_status::ready);
  const udp_wait_result w = waiter.get();
  EXPECT_EQ(w.status, UDP_WAIT_WOKEN);
  EXPECT_EQ(w.received, 0);

  // Wake-ups given while nobody waits end the next wait at once, and count as one.
  rx.io.wake();
  rx.io.wake();
  EXPECT_EQ(rx.io.wait(kWaitForever).status, UDP_WAIT_WOKEN);
  EXPECT_EQ(rx.io.wait(0).status, UDP_WAIT_TIMEOUT);
  EXPECT_EQ(rx.stats().wakeups, 2);
}

TEST(UdpSocketIo, APassedDeadlineReadsWithoutBlocking) {
  endpoint rx;
  endpoint tx;
  EXPECT_EQ(rx.io.wait(0).status, UDP_WAIT_TIMEOUT);
  const std::vector<uint8_t> d = pattern(10, 4);
  ASSERT_EQ(tx.io.send(route_to(rx.addr), d.data(), d.size()).status, UDP_IO_SENT);
  ASSERT_TRUE(queued_at_least(rx, 1));
  const udp_wait_result w = rx.io.wait(0);
  EXPECT_EQ(w.status, UDP_WAIT_RECEIVED);
  EXPECT_EQ(w.received, 1);
}

// A datagram to a closed port comes back as the network's refusal, naming where it went; the
// datagrams that arrive around it are still delivered, and the refusal is reported once.
TEST(UdpSocketIo, ARefusalByTheNetworkNamesTheDestination) {
  endpoint tx;
  endpoint rx;
  const int closed = bound_socket(kLoopback);
  const sockaddr_in gone = local_of(closed);
  close(closed);  // nobody listens on that port any more
  const std::vector<uint8_t> d = pattern(32, 5);
  ASSERT_EQ(tx.io.send(route_to(gone), d.data(), d.size()).status, UDP_IO_SENT);
  const auto limit = std::chrono::steady_clock::now() + seconds(20);
  udp_wait_result w;
  do {
    w = tx.io.wait(tx.io.now_us() + 100000);
  } while (w.status == UDP_WAIT_TIMEOUT && std::chrono::steady_clock::now() < limit);
  ASSERT_EQ(w.status, UDP_WAIT_UNREACHABLE);
  EXPECT_EQ(w.error, ECONNREFUSED);
  sockaddr_in dest{};
  std::memcpy(&dest, &w.unreachable, sizeof(dest));
  EXPECT_EQ(dest.sin_port, gone.sin_port);
  EXPECT_EQ(dest.sin_addr.s_addr, gone.sin_addr.s_addr);

  // Afterwards the socket reads on as before.
  ASSERT_EQ(rx.io.send(route_to(tx.addr), d.data(), d.size()).status, UDP_IO_SENT);
  ASSERT_TRUE(queued_at_least(tx, 1));
  w = tx.io.wait(tx.io.now_us() + 100000);
  EXPECT_EQ(w.status, UDP_WAIT_RECEIVED);
  EXPECT_EQ(w.received, 1);
  EXPECT_EQ(tx.io.wait(0).status, UDP_WAIT_TIMEOUT);
}

// A socket bound to every address learns which one each datagram was sent to, and a route
// naming it makes the reply leave from that address.
TEST(UdpSocketIo, PacketInformationLetsTheReplyLeaveFromTheAddressThePeerUsed) {
  endpoint server(INADDR_ANY);
  endpoint client(kLoopback);
  const sockaddr_in target = v4(kLoopback2, ntohs(server.addr.sin_port));
  const std::vector<uint8_t> hello = pattern(20, 5);
  const struct {
    bool useInfo;
    uint32_t wantSource;
  } cases[] = {{true, kLoopback2}, {false, kLoopback}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.useInfo ? "with packet information" : "without");
    server.got = {};
    client.got = {};
    ASSERT_EQ(client.io.send(route_to(target), hello.data(), hello.size()).status, UDP_IO_SENT);
    ASSERT_EQ(server.io.wait(server.io.now_us() + 20000000).received, 1);
    const dgb_pktinfo info = server.got.infos[0];
    ASSERT_EQ(info.family, AF_INET);
    uint32_t dst = 0;
    std::memcpy(&dst, info.addr, 4);
    EXPECT_EQ(ntohl(dst), kLoopback2);
    EXPECT_GT(info.ifindex, 0);

    udp_route back = route_to(server.got.sources[0]);
    if (c.useInfo) {
      back.local = info;
    }
    ASSERT_EQ(server.io.send(back, hello.data(), hello.size()).status, UDP_IO_SENT);
    ASSERT_EQ(client.io.wait(client.io.now_us() + 20000000).received, 1);
    EXPECT_EQ(ntohl(client.got.sources[0].sin_addr.s_addr), c.wantSource);
    EXPECT_EQ(client.got.sources[0].sin_port, server.addr.sin_port);
  }
}

TEST(UdpSocketIo, ADatagramLongerThanABufferIsDroppedAndCounted) {
  endpoint rx;
  endpoint tx;
  const udp_route to = route_to(rx.addr);
  const std::vector<uint8_t> big = pattern(3000, 6);
  const std::vector<uint8_t> exact = pattern(2048, 7);
  ASSERT_EQ(tx.io.set_dont_fragment(false), 0);
  ASSERT_EQ(tx.io.send(to, big.data(), big.size()).status, UDP_IO_SENT);
  ASSERT_EQ(tx.io.send(to, exact.data(), exact.size()).status, UDP_IO_SENT);
  uint64_t received = 0;
  const uint64_t deadline = rx.io.now_us() + 20000000;
  while (received == 0 && rx.io.now_us() < deadline) {
    received += static_cast<uint64_t>(rx.io.wait(deadline).received);
  }
  ASSERT_EQ(rx.got.data.size(), 1u);
  EXPECT_EQ(rx.got.data[0], exact);
  EXPECT_EQ(rx.stats().truncated, 1);
}

TEST(UdpSocketIo, AnEmptyReceivePoolIsReportedNotACrash) {
  datagram_pool_settings one;
  one.buffersPerBlock = 1;
  one.maxBlocks = 1;
  endpoint rx(kLoopback, one);
  rx.got.keep = true;
  endpoint tx;
  const udp_route to = route_to(rx.addr);
  const std::vector<uint8_t> d = pattern(50, 8);
  ASSERT_EQ(tx.io.send(to, d.data(), d.size()).status, UDP_IO_SENT);
  ASSERT_TRUE(queued_at_least(rx, 1));
  const uint32_t perDatagram = rx.queued_memory();
  ASSERT_EQ(tx.io.send(to, d.data(), d.size()).status, UDP_IO_SENT);
  ASSERT_TRUE(queued_at_least(rx, 2 * perDatagram));
  // The only buffer goes to the first datagram, which the receiver keeps; the second waits.
  udp_wait_result w = rx.io.wait(rx.io.now_us() + 20000000);
  EXPECT_EQ(w.status, UDP_WAIT_NO_BUFFERS);
  EXPECT_EQ(w.received, 1);
  w = rx.io.wait(rx.io.now_us() + 20000000);
  EXPECT_EQ(w.status, UDP_WAIT_NO_BUFFERS);
  EXPECT_EQ(w.received, 0);
  // Once the buffer is back, the waiting datagram is read.
  dgb_put(rx.pool, rx.got.kept[0]);
  rx.got.kept.clear();
  rx.got.keep = false;
  w = rx.io.wait(rx.io.now_us() + 20000000);
  EXPECT_EQ(w.received, 1);
}

}  // namespace
}  // namespace udptrans

int main(int argc, char** argv) {
  ferrybox::test::netns::enter(argc, argv);
  ferrybox::test::netns::run("ip link set lo up");
  ferrybox::test::netns::run("ip link set lo mtu 1500");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
