// The in-process impaired UDP link of the tests and its simulation driver: delays, losses,
// reordering, duplicates and the rate-limited queue are exact for a seed (checked against an
// independent model of the documented random draws), the MTU answers EMSGSIZE as a socket
// does, injection bypasses everything, and virtual time moves only when driven. No sleeps.
#include "udp_link_shim.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace ferrybox::test {
namespace {

using udptrans::datagram_buffer;
using udptrans::udp_send_result;

// What one endpoint received, in delivery order.
struct arrivals {
  // Received payloads are copied out of each buffer, so they stay readable after the buffer goes
  // back to its pool.
  std::vector<std::vector<uint8_t>> data;
  // Each arrival's dgb_snd_rcv_time: the virtual time at which the link delivered it.
  std::vector<uint64_t> times;
  std::vector<sockaddr_in> sources;
  std::vector<udptrans::dgb_pktinfo> infos;
  bool keep = false;
  // These buffers are held back when keep is set, and the fixture returns them with dgb_put before
  // it destroys the pool.
  std::vector<datagram_buffer*> kept;

  // The receiver callback records the payload, time, source address and interface info. It returns
  // keep, so with keep set the buffer is retained here rather than released.
  static bool on_datagram(void* ctx, datagram_buffer* d) {
    auto* self = static_cast<arrivals*>(ctx);
    self->data.emplace_back(d->dgb_dg, d->dgb_dg + d->dgb_dg_len);
    self->times.push_back(d->dgb_snd_rcv_time);
    sockaddr_in s{};
    // Only a sockaddr_in's worth of the source address is copied, so the recorder expects the
    // link's IPv4 addresses.
    std::memcpy(&s, &d->pktSrcAddr, sizeof(s));
    self->sources.push_back(s);
    self->infos.push_back(d->pktIfInfo);
    if (self->keep) {
      self->kept.push_back(d);
    }
    return self->keep;
  }
  // The 4-byte index each test datagram starts with.
  uint32_t index(size_t i) const {
    // Reads the first four bytes big-endian, the order send_ab writes them in; for example, bytes
    // 00 00 01 02 give 258.
    return (uint32_t{data[i][0]} << 24) | (data[i][1] << 16) | (data[i][2] << 8) | data[i][3];
  }
};

// A link with a receive pool and recorder on both ends.
struct fixture {
  udp_link_shim link;
  // Each endpoint has its own receive pool, so using up B's pool cannot starve A.
  udptrans::datagram_pool* pool[2];
  arrivals got[2];

  explicit fixture(const udp_link_settings& s = {}, udptrans::datagram_pool_settings poolCfg = {})
      : link(s) {
    // e = 0 is side A and e = 1 is side B, which is why got[1] records what B receives.
    for (int e = 0; e < 2; ++e) {
      pool[e] = udptrans::datagram_pool_create(poolCfg);
      link.io(static_cast<udp_link_shim::side>(e))
          .set_receiver({&got[e], &arrivals::on_datagram, pool[e]});
    }
  }
  ~fixture() {
    for (int e = 0; e < 2; ++e) {
      // Kept buffers must go back before their pool is destroyed.
      for (datagram_buffer* d : got[e].kept) {
        udptrans::dgb_put(pool[e], d);
      }
      udptrans::datagram_pool_destroy(pool[e]);
    }
  }
  // Sends `len` bytes starting with `index` from A to B.
  udp_send_result send_ab(uint32_t index, size_t len = 100) {
    // At least four bytes are allocated so the index always fits. resize then cuts the vector back
    // to len, so a datagram shorter than four bytes keeps only the leading index bytes.
    std::vector<uint8_t> d(len < 4 ? 4 : len, 0xAB);
    d[0] = static_cast<uint8_t>(index >> 24);
    d[1] = static_cast<uint8_t>(index >> 16);
    d[2] = static_cast<uint8_t>(index >> 8);
    d[3] = static_cast<uint8_t>(index);
    d.resize(len);
    // The send result is returned unchanged so callers can check its status and error.
    return link.io(udp_link_shim::A).send(link.route_to(udp_link_shim::B), d.data(), d.size());
  }
};

// An independent model of a direction's draws: splitmix64 seeded with seed × 2 + direction,
// three unit draws per datagram taken (drop, duplicate, reorder).
struct draws {
  // Unit draws in [0, 1) for one datagram, in the order the link takes them.
  double drop, dup, reorder;
};
std::vector<draws> model(uint64_t seed, int direction, size_t n) {
  // The seed differs by direction: seed 7 gives state 14 from A to B and 15 from B to A, so the
  // two directions draw independent streams.
  uint64_t state = seed * 2 + static_cast<uint64_t>(direction);
  auto next = [&state] {
    // Splitmix64: add the golden-ratio increment, then two xor-shift-multiply rounds and a final
    // xor-shift.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    // Keeps the top 53 bits and divides by 2 to the 53rd, which gives an exactly representable
    // double in [0, 1).
    return static_cast<double>((z ^ (z >> 31)) >> 11) / 9007199254740992.0;
  };
  std::vector<draws> v(n);
  // All three draws are taken for every datagram, even where only the drop draw matters, so that
  // later datagrams stay aligned with the stream.
  for (draws& d : v) {
    d.drop = next();
    d.dup = next();
    d.reorder = next();
  }
  return v;
}

TEST(UdpLinkShim, RandomSourceIsSplitmix64) {
  // Seed 0. The three expected outputs are fixed reference values, so any change to the constants
  // or the mixing shows here.
  link_random r(0);
  EXPECT_EQ(r.next(), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(r.next(), 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(r.next(), 0x06C45D188009454Full);
}

TEST(UdpLinkShim, DelayIsExactAndTimeMovesOnlyWhenDriven) {
  udp_link_settings s;
  s.aToB.delayUs = 5000;
  fixture f(s);
  // Sent at virtual time 0, so with 5000 µs of delay it is due at 5000.
  ASSERT_EQ(f.send_ab(1).status, udptrans::UDP_IO_SENT);
  f.link.advance_to(100);
  // The second datagram leaves at 100 and is due at 5100, so the earliest pending event is still
  // the first.
  ASSERT_EQ(f.send_ab(2).status, udptrans::UDP_IO_SENT);
  EXPECT_EQ(f.link.next_event_time(), 5000u);
  // One microsecond short of the delay, nothing has arrived, yet B's clock has moved to exactly
  // the driven time.
  f.link.advance_to(4999);
  EXPECT_TRUE(f.got[1].data.empty());
  EXPECT_EQ(f.link.io(udp_link_shim::B).now_us(), 4999u);
  f.link.advance_to(5000);
  ASSERT_EQ(f.got[1].data.size(), 1u);
  f.link.advance_to(6000);
  ASSERT_EQ(f.got[1].data.size(), 2u);
  // Each arrival time is the send time plus the delay: 0 + 5000 and 100 + 5000.
  EXPECT_EQ(f.got[1].times, (std::vector<uint64_t>{5000, 5100}));
  const auto* a = reinterpret_cast<const sockaddr_in*>(&f.link.address(udp_link_shim::A));
  EXPECT_EQ(f.got[1].sources[0].sin_port, a->sin_port);
  EXPECT_EQ(f.got[1].sources[0].sin_addr.s_addr, a->sin_addr.s_addr);
  // The recorded source must be A's own address, and the packet info must report IPv4.
  EXPECT_EQ(f.got[1].infos[0].family, AF_INET);
  // Nothing is due: the clock stands still however often it is read or waited on.
  EXPECT_EQ(f.link.io(udp_link_shim::A).wait(UINT64_MAX).status, udptrans::UDP_WAIT_TIMEOUT);
  EXPECT_EQ(f.link.now(), 6000u);
  // Stats are keyed by the sending side, so A's counters cover what A sent towards B.
  EXPECT_EQ(f.link.stats(udp_link_shim::A).delivered, 2u);
}

TEST(UdpLinkShim, RandomDropsFollowTheSeedExactly) {
  const size_t n = 10000;
  // Two seeds guard against a result that holds for a single seed by chance.
  for (const uint64_t seed : {7ull, 8ull}) {
    udp_link_settings s;
    s.seed = seed;
    s.aToB.dropProbability = 0.25;
    fixture f(s);
    // All sends happen at time 0 with no delay, so everything is due by time 1.
    for (uint32_t i = 0; i < n; ++i) {
      f.send_ab(i);
    }
    f.link.advance_to(1);
    // Direction 0 is A to B. A datagram survives when its drop draw is at least the probability: a
    // draw of 0.25 is kept and 0.2499 is lost.
    const std::vector<draws> m = model(seed, 0, n);
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < n; ++i) {
      if (m[i].drop >= 0.25) {
        want.push_back(i);
      }
    }
    std::vector<uint32_t> delivered;
    for (size_t i = 0; i < f.got[1].data.size(); ++i) {
      delivered.push_back(f.got[1].index(i));
    }
    EXPECT_EQ(delivered, want) << "seed " << seed;
    // Every datagram that was not delivered must have been counted as a random loss.
    EXPECT_EQ(f.link.stats(udp_link_shim::A).lostRandom, n - want.size());
    // And the model itself is a fair coin: within 5 standard deviations of 2500 losses.
    EXPECT_NEAR(static_cast<double>(n - want.size()), 2500.0, 217.0);
  }
}

TEST(UdpLinkShim, PredicateDropsTheFirstSendOfChosenSequences) {
  udp_link_settings s;
  // The set is held by shared_ptr so that every copy the link makes of the predicate shares one
  // record of what was seen.
  auto seen = std::make_shared<std::set<int64_t>>();
  s.aToB.dropIf = [seen](const udp_link_packet& p) {
    const int64_t seq = p.connectionSequence();
    // insert(...).second is true only on the first insertion, so only the first sends of 5 and 6
    // are dropped and the resends at the end pass.
    return (seq == 5 || seq == 6) && seen->insert(seq).second;
  };
  fixture f(s);
  for (uint32_t seq : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 5, 6}) {
    // The index fills the first four bytes, which the predicate reads as connectionSequence.
    f.send_ab(seq, 8);  // a connection packet header: sequence first
  }
  f.link.advance_to(0);
  std::vector<uint32_t> got;
  for (size_t i = 0; i < f.got[1].data.size(); ++i) {
    got.push_back(f.got[1].index(i));
  }
  // The resent 5 and 6 arrive after 10 because every send happens at time 0 and keeps its send
  // order.
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3, 4, 7, 8, 9, 10, 5, 6}));
  EXPECT_EQ(f.link.stats(udp_link_shim::A).lostPredicate, 2u);
}

TEST(UdpLinkShim, ReorderingHoldsBackExactlyTheDrawnDatagrams) {
  const size_t n = 200;
  udp_link_settings s;
  s.seed = 11;
  s.aToB.delayUs = 200;
  s.aToB.reorderProbability = 0.5;
  s.aToB.reorderDelayUs = 1000;
  fixture f(s);
  for (uint32_t i = 0; i < n; ++i) {
    // Each datagram leaves 100 µs after the one before, so a 1000 µs hold puts it behind about ten
    // later ones.
    f.link.advance_to(i * 100u);
    f.send_ab(i);
  }
  f.link.advance_to(1000000);
  const std::vector<draws> m = model(11, 0, n);
  ASSERT_EQ(f.got[1].data.size(), n);
  bool outOfOrder = false;
  uint64_t held = 0;
  for (size_t k = 0; k < n; ++k) {
    const uint32_t i = f.got[1].index(k);
    // The reorder draw is the third of each datagram's three draws. Below the probability, the
    // datagram is held back.
    const bool back = m[i].reorder < 0.5;
    held += back ? 1 : 0;
    // Arrival is send time + base delay + hold; for example, datagram 3, if held, arrives at 300 +
    // 200 + 1000 = 1500.
    EXPECT_EQ(f.got[1].times[k], i * 100u + 200u + (back ? 1000u : 0u)) << i;
    outOfOrder = outOfOrder || i != k;
    if (k > 0) {
      // Delivery follows arrival time, so a held datagram is never delivered early.
      EXPECT_LE(f.got[1].times[k - 1], f.got[1].times[k]);
    }
  }
  // With seed 11, at least one datagram must land away from its index position, or the test shows
  // nothing about reordering.
  EXPECT_TRUE(outOfOrder);
  // Each held datagram counts once in reordered.
  EXPECT_EQ(f.link.stats(udp_link_shim::A).reordered, held);
}

TEST(UdpLinkShim, DuplicatesFollowTheOriginalByTheGap) {
  udp_link_settings s;
  s.aToB.delayUs = 300;
  // A probability of 1 duplicates every datagram.
  s.aToB.duplicateProbability = 1.0;
  s.aToB.duplicateGapUs = 10;
  fixture f(s);
  f.send_ab(1);
  f.send_ab(2);
  f.link.advance_to(1000);
  ASSERT_EQ(f.got[1].data.size(), 4u);
  // Both originals arrive at 300, and each copy follows its original by the 10 µs gap, at 310.
  EXPECT_EQ(f.got[1].times, (std::vector<uint64_t>{300, 300, 310, 310}));
  EXPECT_EQ(f.got[1].index(0), 1u);
  EXPECT_EQ(f.got[1].index(1), 2u);
  EXPECT_EQ(f.got[1].index(2), 1u);
  EXPECT_EQ(f.got[1].index(3), 2u);
  // duplicated counts the copies made: one per original.
  EXPECT_EQ(f.link.stats(udp_link_shim::A).duplicated, 2u);
}

TEST(UdpLinkShim, RateLimitedQueueIsExactAndDropsTheTail) {
  udp_link_settings s;
  s.aToB.rateBytesPerSec = 3000000;  // 1000 bytes take 333 1/3 µs
  // The limit counts waiting bytes, so five 1000-byte datagrams fill it.
  s.aToB.queueLimitBytes = 5000;
  fixture f(s);
  const struct {
    uint64_t at;
    int sends;
    int accepted;
  } steps[] = {
      {0, 8, 5},     // the queue holds five
      {1000, 4, 3},  // three have left by 1000 µs (334, 667, 1000): room for three
      {5000, 1, 1},  // idle since 2667: a new busy period
  };
  // One running index across all steps, so arrival times can be matched to sends in order.
  uint32_t index = 0;
  for (const auto& st : steps) {
    f.link.advance_to(st.at);
    // Losses are checked per step, as the difference from the count before that step.
    const uint64_t lostBefore = f.link.stats(udp_link_shim::A).lostQueue;
    for (int i = 0; i < st.sends; ++i) {
      f.send_ab(index++, 1000);
    }
    EXPECT_EQ(f.link.stats(udp_link_shim::A).lostQueue - lostBefore,
              static_cast<uint64_t>(st.sends - st.accepted))
        << st.at;
  }
  // By 10000 µs every accepted datagram has left: eight from the first busy period and one from
  // the second. The k-th departure is at ceil(k × 1000 × 1e6 / 3e6), so k = 4 gives ceil(1333.3) =
  // 1334 rather than four times 334 (1336).
  f.link.advance_to(10000);
  // No drift: departures at the ceiling of bytes × 1e6 / rate from the busy period's start.
  EXPECT_EQ(f.got[1].times,
            (std::vector<uint64_t>{334, 667, 1000, 1334, 1667, 2000, 2334, 2667, 5334}));
  // The peak equals the limit, reached whenever five datagrams are waiting.
  EXPECT_EQ(f.link.stats(udp_link_shim::A).maxQueueBytes, 5000u);
}

TEST(UdpLinkShim, TheMtuAnswersAsASocketDoes) {
  const struct {
    bool dontFragment;
    bool silent;
    size_t len;
    udptrans::UDP_IO_STATUS status;
    bool arrives;
  } cases[] = {
      {true, false, 1400, udptrans::UDP_IO_SENT, true},
      {true, false, 1401, udptrans::UDP_IO_MSG_TOO_BIG, false},
      {false, false, 1401, udptrans::UDP_IO_SENT, true},  // fragmented
      {true, true, 1401, udptrans::UDP_IO_SENT, false},   // lost on the path, no answer
      {false, false, 65508, udptrans::UDP_IO_MSG_TOO_BIG, false},
      {false, false, 3000, udptrans::UDP_IO_SENT, false},  // longer than a receive buffer
  };
  for (const auto& c : cases) {
    // Labels each case in failure output, for example "1401 DF silent".
    SCOPED_TRACE(std::to_string(c.len) + (c.dontFragment ? " DF" : "") +
                 (c.silent ? " silent" : ""));
    udp_link_settings s;
    // The 3000-byte case uses mtu 0. The others use a 1400-byte MTU, where 1400 fits and 1401 is
    // one byte over.
    s.aToB.mtu = c.len == 3000 ? 0 : 1400;
    s.aToB.mtuSilentDrop = c.silent;
    fixture f(s);
    f.link.io(udp_link_shim::A).set_dont_fragment(c.dontFragment);
    const udp_send_result r = f.send_ab(1, c.len);
    EXPECT_EQ(r.status, c.status);
    // error carries EMSGSIZE only together with MSG_TOO_BIG, and is 0 for every accepted send,
    // silent drops included.
    EXPECT_EQ(r.error, c.status == udptrans::UDP_IO_MSG_TOO_BIG ? EMSGSIZE : 0);
    f.link.advance_to(10);
    EXPECT_EQ(f.got[1].data.size(), c.arrives ? 1u : 0u);
  }
}

TEST(UdpLinkShim, ABurstStopsAtTheFirstRefusedDatagram) {
  udp_link_settings s;
  s.aToB.mtu = 1000;
  fixture f(s);
  udptrans::udp_io a = f.link.io(udp_link_shim::A);
  a.set_dont_fragment(true);
  const std::vector<uint8_t> small(500, 1);
  const std::vector<uint8_t> big(1500, 2);
  // The two 500-byte datagrams fit the 1000-byte MTU. The 1500-byte third is refused under DF, and
  // the fourth is never tried.
  const udptrans::udp_datagram_ref burst[] = {{small.data(), small.size()},
                                              {small.data(), small.size()},
                                              {big.data(), big.size()},
                                              {small.data(), small.size()}};
  const udp_send_result r = a.send_burst(f.link.route_to(udp_link_shim::B), burst, 4);
  EXPECT_EQ(r.status, udptrans::UDP_IO_MSG_TOO_BIG);
  // sent counts the datagrams accepted before the refusal.
  EXPECT_EQ(r.sent, 2);
  EXPECT_EQ(r.error, EMSGSIZE);
  f.link.advance_to(1);
  // Only the two accepted datagrams arrive; the small fourth, after the refusal, does not.
  EXPECT_EQ(f.got[1].data.size(), 2u);
}

TEST(UdpLinkShim, BlackHoleAndWrongAddressLoseEverythingOneWay) {
  udp_link_settings s;
  s.aToB.blackHole = true;
  fixture f(s);
  // A black-holed send still reports success to its sender.
  EXPECT_EQ(f.send_ab(1).status, udptrans::UDP_IO_SENT);
  const std::vector<uint8_t> d(10, 3);
  // B sends to A while A to B is black-holed, to show that the impairment applies per direction.
  f.link.io(udp_link_shim::B).send(f.link.route_to(udp_link_shim::A), d.data(), d.size());
  udptrans::udp_route elsewhere = f.link.route_to(udp_link_shim::B);
  // Port 1 in place of B's port makes the route point at no endpoint.
  reinterpret_cast<sockaddr_in*>(&elsewhere.remote)->sin_port = htons(1);
  // Impairments can be changed on a live link, and lifting the black hole lets the later sends
  // through.
  f.link.impairments(udp_link_shim::A).blackHole = false;
  f.link.io(udp_link_shim::A).send(elsewhere, d.data(), d.size());
  f.send_ab(2);
  f.link.advance_to(1);
  ASSERT_EQ(f.got[1].data.size(), 1u);
  EXPECT_EQ(f.got[1].index(0), 2u);
  EXPECT_EQ(f.got[0].data.size(), 1u);  // the other direction is untouched
  // One loss per cause: datagram 1 went to the black hole, and the port-1 send counts as
  // misaddressed.
  EXPECT_EQ(f.link.stats(udp_link_shim::A).lostBlackHole, 1u);
  EXPECT_EQ(f.link.stats(udp_link_shim::A).lostMisaddressed, 1u);
}

TEST(UdpLinkShim, InjectedDatagramsArriveAsGivenPastEveryImpairment) {
  udp_link_settings s;
  s.aToB.blackHole = true;
  fixture f(s);
  // This source address is neither endpoint's, so the test shows that injection keeps whatever
  // source it is given.
  sockaddr_storage spoof{};
  auto* in = reinterpret_cast<sockaddr_in*>(&spoof);
  in->sin_family = AF_INET;
  in->sin_port = htons(999);
  in->sin_addr.s_addr = htonl(0x0a010203);
  const uint8_t reset[] = {134};
  // The last argument is the arrival time, as the recorded times show. The black hole on A to B
  // does not touch injected datagrams.
  f.link.inject(udp_link_shim::B, spoof, reset, 50);
  f.link.inject(udp_link_shim::B, f.link.address(udp_link_shim::A), {}, 60);  // empty datagram
  f.link.advance_to(100);
  ASSERT_EQ(f.got[1].data.size(), 2u);
  EXPECT_EQ(f.got[1].data[0], std::vector<uint8_t>{134});
  // Injected datagrams arrive exactly at their given times, with no delay added.
  EXPECT_EQ(f.got[1].times, (std::vector<uint64_t>{50, 60}));
  EXPECT_EQ(f.got[1].sources[0].sin_port, htons(999));
  EXPECT_EQ(f.got[1].sources[0].sin_addr.s_addr, htonl(0x0a010203));
  EXPECT_TRUE(f.got[1].data[1].empty());
}

TEST(UdpLinkShim, NoReceiveBufferLosesTheDatagramAndCountsIt) {
  udptrans::datagram_pool_settings one;
  // A pool of a single buffer: once the first arrival is kept, none is left for the second.
  one.buffersPerBlock = 1;
  one.maxBlocks = 1;
  fixture f({}, one);
  // keep makes B's receiver hold its buffer, so the pool stays empty.
  f.got[1].keep = true;
  f.send_ab(1);
  f.send_ab(2);
  f.link.advance_to(1);
  EXPECT_EQ(f.got[1].data.size(), 1u);
  // The lost arrival is counted in the sending side's stats.
  EXPECT_EQ(f.link.stats(udp_link_shim::A).lostNoReceiver, 1u);
}

TEST(UdpLinkShim, WakeUpsAreSeenOnceByTheNextWait) {
  fixture f;
  udptrans::udp_io b = f.link.io(udp_link_shim::B);
  // Two wakes before a wait coalesce into a single woken result.
  b.wake();
  b.wake();
  EXPECT_EQ(b.wait(UINT64_MAX).status, udptrans::UDP_WAIT_WOKEN);
  // The second wait finds no pending wake and no due event, so it times out at once.
  EXPECT_EQ(b.wait(UINT64_MAX).status, udptrans::UDP_WAIT_TIMEOUT);
  // Neither wait moved the clock.
  EXPECT_EQ(f.link.now(), 0u);
}

// Two agents: A pings 500 µs after each answer, B answers at once and pokes its own agent
// through a wake-up; 1000 µs each way.
TEST(UdpLinkSim, StepsGoFromEventToEventInVirtualTime) {
  udp_link_settings s;
  s.aToB.delayUs = 1000;
  s.bToA.delayUs = 1000;
  // One cycle: the ping at 0 reaches B at 1000, where B answers and wakes its agent (run at 1000).
  // The answer reaches A at 2000 and the next ping is due at 2500, so the period is 2500 µs.
  udp_link_shim link(s);
  udptrans::datagram_pool* pool = udptrans::datagram_pool_create();
  struct state {
    udp_link_shim* link = nullptr;
    // Time of A's next ping: 0 makes the first ping due at once, and UINT64_MAX means none is
    // pending.
    uint64_t nextPing = 0;
    std::vector<uint64_t> pings, answers, bRuns;
  } st;
  st.link = &link;
  const udptrans::udp_receiver atA{&st,
                                   [](void* ctx, datagram_buffer* d) {
                                     auto* x = static_cast<state*>(ctx);
                                     x->answers.push_back(d->dgb_snd_rcv_time);
                                     // Schedules the next ping 500 µs after the answer arrives.
                                     x->nextPing = d->dgb_snd_rcv_time + 500;
                                     return false;
                                   },
                                   pool};
  const udptrans::udp_receiver atB{&st,
                                   [](void* ctx, datagram_buffer* d) {
                                     auto* x = static_cast<state*>(ctx);
                                     udptrans::udp_io b = x->link->io(udp_link_shim::B);
                                     // Echoes the received bytes back to A from inside B's receive
                                     // callback, at B's current virtual time.
                                     b.send(x->link->route_to(udp_link_shim::A), d->dgb_dg,
                                            static_cast<size_t>(d->dgb_dg_len));
                                     // The wake makes the simulator run B's agent at this same
                                     // instant, which bRuns records.
                                     b.wake();
                                     return false;
                                   },
                                   pool};
  link.io(udp_link_shim::A).set_receiver(atA);
  link.io(udp_link_shim::B).set_receiver(atB);

  udp_link_sim sim(link);
  // Each agent is given as a side, a function returning its next due time, and a function run at
  // that time.
  sim.add_agent({udp_link_shim::A, [&st] { return st.nextPing; },
                 [&st, &link](uint64_t now) {
                   st.pings.push_back(now);
                   // Cleared before sending, so A stays idle until its receiver schedules the next
                   // ping.
                   st.nextPing = UINT64_MAX;
                   const uint8_t ping[] = {132};
                   link.io(udp_link_shim::A).send(link.route_to(udp_link_shim::B), ping, 1);
                 }});
  // B's agent is never due on its own; it runs only when woken.
  sim.add_agent({udp_link_shim::B, [] { return UINT64_MAX; },
                 [&st](uint64_t now) { st.bRuns.push_back(now); }});
  // true means the run reached 9999 without being stopped as a runaway.
  ASSERT_TRUE(sim.run_until(9999));
  EXPECT_EQ(st.pings, (std::vector<uint64_t>{0, 2500, 5000, 7500}));
  EXPECT_EQ(st.answers, (std::vector<uint64_t>{2000, 4500, 7000, 9500}));
  EXPECT_EQ(st.bRuns, (std::vector<uint64_t>{1000, 3500, 6000, 8500}));
  // The clock ends exactly at the limit, not at the next event.
  EXPECT_EQ(link.now(), 9999u);
  EXPECT_EQ(sim.next_time(), 10000u);  // the next ping

  // An agent that is always due at the same time is caught, not run for ever.
  udp_link_sim runaway(link);
  // The due time always equals now, so this agent is due again straight after each run.
  runaway.add_agent({udp_link_shim::A, [&link] { return link.now(); }, [](uint64_t) {}});
  // run_until reports false rather than looping for ever when an agent never lets time move.
  EXPECT_FALSE(runaway.run_until(20000, 1000));
  udptrans::datagram_pool_destroy(pool);
}

}  // namespace
}  // namespace ferrybox::test
