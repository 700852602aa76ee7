// Path MTU phase of the UDP transport: both roles driven through a simulated path (time passed
// in; no sockets).
#include "transport/udptrans_pmtu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace udptrans;

namespace {

// Connect round trip in µs, handed to both roles at start. Each simulated exchange here ends well
// inside it, which is why the outcome tests expect the fallback rate.
constexpr int64_t kConnectRtt = 20000;
// Every delivery is stamped with the sending time plus this delay, so a probe and its echo take
// 200 µs in all.
constexpr uint64_t kOneWayUs = 100;  // loopback-like delay

// The simulated path. The send lambda applies the datagram limit and the drop flags in both
// directions. The probe loop applies the socket limit to the server's initial probes only.
// result_ack applies the result drop.
struct Path {
  // A probe over this limit is reported through probe_sent with refused set and never reaches the
  // wire, so it costs no waiting.
  int localMaxDatagram = 65507;  // the server's socket refuses more (EMSGSIZE)
  int pathMaxDatagram = 65507;   // larger datagrams vanish on the way
  bool dropProbes = false;       // every probe (flags 1) is lost
  // Only the client's first CONFIRM|ECHO reply is lost, so the client's timer must repeat the
  // confirmation once.
  bool dropFirstConfirmEcho = false;
  // The first result delivery is counted in resultAcks but does not reach the client.
  bool dropResultAck = false;
};

// One datagram in flight. `at` is its arrival time, and toClient picks the role whose on_packet
// handles it.
struct Delivery {
  uint64_t at;
  bool toClient;
  udp_pmtu_packet pkt;
};

struct Outcome {
  int serverPayload = 0;
  int clientPayload = 0;
  int64_t linkRate = 0;
  int64_t serverInterval = 0;
  int64_t clientInterval = 0;
  // Microseconds from the start until the server returned PMTU_ACTION_COMPLETE. It stays 0 if that
  // never happened.
  uint64_t completedAt = 0;
  int refused = 0;
  // Counts every attempt to hand the result over, including a dropped one.
  int resultAcks = 0;
  bool clientComplete = false;
};

// Runs the phase: the server probes, the client echoes, until the client has the result.
Outcome run_phase(const Path& path, bool negotiate = true, uint16_t firstSeq = 100) {
  udp_pmtu_settings cfg;
  udp_pmtu_server s;
  udp_pmtu_client c;
  // A non-zero start time, so that subtracting it at the end gives elapsed time while a
  // completedAt of 0 still means "never completed".
  uint64_t now = 1000000;
  udp_pmtu_server_start(&s, cfg, now, negotiate, 1024, firstSeq, kConnectRtt, kConnectRtt);
  udp_pmtu_client_start(&c, cfg, now, 1430, kConnectRtt);
  std::vector<Delivery> wire;
  Outcome out;
  bool confirmEchoDropped = false;
  // Captures `now` by reference, so each packet's arrival is computed from the simulated time at
  // the moment it is sent.
  auto send = [&](bool toClient, const udp_pmtu_packet& p) {
    if (p.size + PMTU_HEADER_BYTES > path.pathMaxDatagram) {
      return;
    }
    if (path.dropProbes && p.flags == PMTU_FLAG_PROBE) {
      return;
    }
    if (path.dropFirstConfirmEcho && !toClient && p.flags == (PMTU_FLAG_CONFIRM | PMTU_FLAG_ECHO) &&
        !confirmEchoDropped) {
      confirmEchoDropped = true;
      return;
    }
    wire.push_back({now + kOneWayUs, toClient, p});
  };
  // The result goes from the server's linkRate straight to the client, without using the wire.
  auto result_ack = [&]() {
    out.resultAcks++;
    if (path.dropResultAck && out.resultAcks == 1) {
      return;
    }
    udp_pmtu_client_on_result_ack(&c, s.linkRate);
  };
  udp_pmtu_packet p;
  // The server's whole initial probe train leaves at the start time, before anything is delivered.
  // The loop ends when next_probe has nothing more to send.
  while (udp_pmtu_server_next_probe(&s, &p)) {
    const bool refused = p.size + PMTU_HEADER_BYTES > path.localMaxDatagram;
    // Called for every probe, refused or not, so the server counts each one. Refused probes end up
    // in probesRefused.
    udp_pmtu_server_probe_sent(&s, now, refused);
    if (!refused) {
      send(true, p);
    }
  }
  // The 10000-step cap stops a phase that never completes. clientComplete is then false and the
  // tests fail instead of hanging.
  for (int step = 0; step < 10000 && c.state != PMTU_CLIENT_COMPLETE; ++step) {
    if (!wire.empty()) {
      // Delivers the earliest arrival first. On equal times min_element keeps the one queued
      // first.
      auto it = std::min_element(wire.begin(), wire.end(),
                                 [](const Delivery& a, const Delivery& b) { return a.at < b.at; });
      const Delivery d = *it;
      wire.erase(it);
      // The max keeps time from running backwards when a timer step already moved it past this
      // arrival.
      now = std::max(now, d.at);
      udp_pmtu_packet reply;
      if (d.toClient) {
        if (udp_pmtu_client_on_packet(&c, now, d.pkt.flags, d.pkt.sequence, d.pkt.size, &reply) ==
            PMTU_ACTION_SEND) {
          send(false, reply);
        }
      } else {
        const UDP_PMTU_ACTION a =
            udp_pmtu_server_on_packet(&s, now, d.pkt.flags, d.pkt.sequence, d.pkt.size, &reply);
        if (a == PMTU_ACTION_SEND) {
          send(true, reply);
        } else if (a == PMTU_ACTION_COMPLETE) {
          out.completedAt = now;
          result_ack();
        } else if (a == PMTU_ACTION_RESEND_RESULT) {
          result_ack();
        }
      }
      continue;
    }
    // Nothing on the wire: the earlier timer fires.
    now = std::max(now, std::min(udp_pmtu_server_next_time(&s), c.nextSendTime));
    udp_pmtu_packet t;
    if (udp_pmtu_server_on_timer(&s, now, &t) == PMTU_ACTION_SEND) {
      send(true, t);
    }
    if (udp_pmtu_client_on_timer(&c, now, &t) == PMTU_ACTION_SEND) {
      send(false, t);
    }
  }
  out.serverPayload = s.payloadSize;
  out.clientPayload = c.payloadSize;
  out.linkRate = s.linkRate;
  out.serverInterval = s.sendInterval;
  out.clientInterval = c.sendInterval;
  out.refused = s.probesRefused;
  out.clientComplete = c.state == PMTU_CLIENT_COMPLETE;
  // A 0 is left as 0, so the EXPECT_GT on completedAt catches a phase that never completed.
  if (out.completedAt) {
    out.completedAt -= 1000000;
  }
  return out;
}

TEST(UdpPmtu, OutcomesOverSimulatedPaths) {
  struct Case {
    const char* name;
    Path path;
    int payload;
    int refused;
    uint64_t completedBefore;  // µs after the start
  };
  Path loopback;
  Path narrowPath;
  narrowPath.pathMaxDatagram = 1360;
  Path narrowSocket;
  narrowSocket.localMaxDatagram = 1360;
  Path blackHole;
  blackHole.dropProbes = true;
  // Each completedBefore is an upper bound on elapsed µs. The all-lost case may take about 30 s
  // before the server settles on 528.
  const std::vector<Case> cases = {
      {"loopback", loopback, 1464, 0, 1000},
      {"1360-byte path", narrowPath, 1352, 0, 201000},  // waits 200 ms for the lost probes
      {"socket refuses 1438 bytes", narrowSocket, 1352, 1, 1000},  // EMSGSIZE: no abort, no wait
      {"every probe lost", blackHole, 528, 0, 30001000},
  };
  for (const Case& c : cases) {
    const Outcome o = run_phase(c.path);
    EXPECT_TRUE(o.clientComplete) << c.name;
    EXPECT_EQ(o.serverPayload, c.payload) << c.name;
    EXPECT_EQ(o.clientPayload, c.payload) << c.name;
    EXPECT_EQ(o.refused, c.refused) << c.name;
    EXPECT_GT(o.completedAt, 0u) << c.name;
    EXPECT_LT(o.completedAt, c.completedBefore) << c.name;
    // The exchange is shorter than the connect round trip: the fallback rate, no division.
    EXPECT_EQ(o.linkRate, 4000) << c.name;
    EXPECT_EQ(o.serverInterval, 250) << c.name;
    EXPECT_EQ(o.clientInterval, 250) << c.name;
  }
}

TEST(UdpPmtu, LostConfirmationEchoAndLostResultAreRepeated) {
  Path p;
  p.dropFirstConfirmEcho = true;
  Outcome o = run_phase(p);
  EXPECT_TRUE(o.clientComplete);
  EXPECT_EQ(o.serverPayload, 1464);
  EXPECT_GE(o.completedAt, 220000u);  // one repeat after base round trip + 200 ms
  Path q;
  q.dropResultAck = true;
  o = run_phase(q);
  EXPECT_TRUE(o.clientComplete);
  EXPECT_EQ(o.resultAcks, 2);  // the client's repeated confirmation probe asked again
}

TEST(UdpPmtu, WithoutNegotiationTwoProbesAtTheCurrentPayload) {
  // With firstSeq 65535, the second probe's sequence wraps to 0. Without negotiation the payload
  // stays at the 1024 passed to start.
  const Outcome o = run_phase(Path{}, false, 65535);  // sequences wrap
  EXPECT_TRUE(o.clientComplete);
  EXPECT_EQ(o.serverPayload, 1024);
  EXPECT_EQ(o.clientPayload, 1024);
}

// Feeds the server the ten echoes at chosen times and returns its result.
udp_pmtu_server echoes_at(uint64_t spanUs, int64_t connectRtt, int echoes) {
  udp_pmtu_server s;
  udp_pmtu_server_start(&s, udp_pmtu_settings{}, 0, true, 1024, 1, connectRtt, connectRtt);
  udp_pmtu_packet p;
  while (udp_pmtu_server_next_probe(&s, &p)) {
    udp_pmtu_server_probe_sent(&s, 0, false);
  }
  for (int i = 0; i < echoes; ++i) {
    // For example, span 110000 with 10 echoes gives arrivals at 0, 12222, 24444 and so on up to
    // 110000. A single echo arrives at spanUs.
    const uint64_t at = echoes > 1 ? spanUs * i / (echoes - 1) : spanUs;
    udp_pmtu_server_on_packet(&s, at, PMTU_FLAG_ECHO, static_cast<uint16_t>(1 + i), s.probeSizes[i],
                              &p);
  }
  // A timer at 60 s ends probing on whatever echoes arrived, which is why every case expects
  // PMTU_SERVER_CONFIRMING.
  udp_pmtu_server_on_timer(&s, 60000000, &p);
  return s;
}

TEST(UdpPmtu, LinkRateFromTheEchoes) {
  struct Case {
    const char* name;
    uint64_t span;
    int64_t connectRtt;
    int echoes;
    int64_t rate, interval;
  };
  // Ten echoes carry 2 x (536 + 1032 + 1360 + 1438 + 1472) = 11 676 datagram bytes.
  const std::vector<Case> cases = {
      {"slow link", 110000, 20000, 10, 80, 12500},  // 11 676 B / 100 ms / 1472 B = 79.3
      {"fast link: interval below 250 us", 11000, 20000, 10, 4000, 250},
      {"span equal to the round-trip share", 10000, 20000, 10, 4000, 250},
      {"span shorter than the round trip", 500, 20000, 10, 4000, 250},
      {"no echo at all", 0, 20000, 0, 4000, 250},
      {"no echo, round trip below 10 ms (0 / 0)", 0, 5000, 0, 4000, 250},
      {"round trip below 10 ms counts nothing", 100000, 5000, 10, 80, 12500},
  };
  for (const Case& c : cases) {
    const udp_pmtu_server s = echoes_at(c.span, c.connectRtt, c.echoes);
    EXPECT_EQ(s.state, PMTU_SERVER_CONFIRMING) << c.name;
    EXPECT_EQ(s.linkRate, c.rate) << c.name;
    EXPECT_EQ(s.sendInterval, c.interval) << c.name;
    EXPECT_EQ(s.payloadSize, c.echoes ? 1464 : 528) << c.name;
  }
}

TEST(UdpPmtu, ServerIgnoresEchoesThatDoNotMatch) {
  udp_pmtu_server s;
  udp_pmtu_server_start(&s, udp_pmtu_settings{}, 0, true, 1024, 10, kConnectRtt, kConnectRtt);
  udp_pmtu_packet p;
  for (int i = 0; i < 4; ++i) {  // four probes out: 528, 528, 1024, 1024
    ASSERT_TRUE(udp_pmtu_server_next_probe(&s, &p));
    EXPECT_EQ(p.sequence, 10 + i);
    EXPECT_EQ(p.flags, PMTU_FLAG_PROBE);
    udp_pmtu_server_probe_sent(&s, 0, false);
  }
  struct Echo {
    int flags;
    uint16_t seq;
    int size;
    int counted;
  };
  // Only the first echo (sequence 12 with its probe's size) and the last (sequence 10 at 528) are
  // counted. Every entry returns NONE and the server stays probing.
  const std::vector<Echo> echoes = {
      {PMTU_FLAG_ECHO, 12, 1024, 1},
      {PMTU_FLAG_ECHO, 12, 1024, 1},                      // duplicate
      {PMTU_FLAG_ECHO, 13, 1464, 1},                      // size of another probe
      {PMTU_FLAG_ECHO, 14, 1352, 1},                      // not sent yet
      {PMTU_FLAG_ECHO, 9, 528, 1},                        // before the first
      {PMTU_FLAG_CONFIRM | PMTU_FLAG_ECHO, 13, 1024, 1},  // no confirmation sent yet
      {PMTU_FLAG_CONFIRM, 0, 1024, 1},
      {PMTU_FLAG_ECHO, 10, 528, 2},
  };
  for (const Echo& e : echoes) {
    EXPECT_EQ(udp_pmtu_server_on_packet(&s, 100, e.flags, e.seq, e.size, &p), PMTU_ACTION_NONE);
    EXPECT_EQ(s.pmtuPktsReceived, e.counted) << e.seq << "/" << e.size;
    EXPECT_EQ(s.state, PMTU_SERVER_PROBING);
  }
  // Payload is still the start value of 1024, because no result is taken while probing.
  EXPECT_EQ(s.payloadSize, 1024);
}

TEST(UdpPmtu, ClientEchoesAndBoundsWhatItTakes) {
  udp_pmtu_client c;
  udp_pmtu_client_start(&c, udp_pmtu_settings{}, 0, 1430, kConnectRtt);
  udp_pmtu_packet p;
  EXPECT_EQ(udp_pmtu_client_on_packet(&c, 10, PMTU_FLAG_PROBE, 7, 1352, &p), PMTU_ACTION_SEND);
  EXPECT_EQ(p.flags, PMTU_FLAG_ECHO);
  EXPECT_EQ(p.sequence, 7);
  EXPECT_EQ(p.size, 1352);
  EXPECT_EQ(udp_pmtu_client_on_packet(&c, 10, PMTU_FLAG_PROBE, 8, 528, &p), PMTU_ACTION_SEND);
  EXPECT_EQ(c.payloadSize, 1352);  // the largest seen
  // A 5000-byte probe is out of bounds and an ECHO sent to the client is not its to answer, so
  // both are ignored.
  EXPECT_EQ(udp_pmtu_client_on_packet(&c, 10, PMTU_FLAG_PROBE, 9, 5000, &p), PMTU_ACTION_NONE);
  EXPECT_EQ(udp_pmtu_client_on_packet(&c, 10, PMTU_FLAG_ECHO, 9, 528, &p), PMTU_ACTION_NONE);
  // Confirmations outside 336..2040 are ignored.
  EXPECT_EQ(udp_pmtu_client_on_packet(&c, 10, PMTU_FLAG_CONFIRM, 11, 100, &p), PMTU_ACTION_NONE);
  EXPECT_EQ(udp_pmtu_client_on_packet(&c, 10, PMTU_FLAG_CONFIRM, 11, 2041, &p), PMTU_ACTION_NONE);
  EXPECT_EQ(c.state, PMTU_CLIENT_DETERMINING);
  // No result before the confirmation.
  EXPECT_FALSE(udp_pmtu_client_on_result_ack(&c, 4000));
  EXPECT_EQ(udp_pmtu_client_on_packet(&c, 20, PMTU_FLAG_CONFIRM, 11, 1352, &p), PMTU_ACTION_SEND);
  EXPECT_EQ(p.flags, PMTU_FLAG_CONFIRM | PMTU_FLAG_ECHO);
  EXPECT_EQ(c.state, PMTU_CLIENT_RESULT_WAIT);
  // Repeats a confirmation probe every base round trip + 200 ms.
  EXPECT_EQ(udp_pmtu_client_on_timer(&c, 20 + 219999, &p), PMTU_ACTION_NONE);
  EXPECT_EQ(udp_pmtu_client_on_timer(&c, 20 + 220000, &p), PMTU_ACTION_SEND);
  EXPECT_EQ(p.flags, PMTU_FLAG_CONFIRM);
  EXPECT_EQ(p.size, 1352);
  // A result of 0 packets/s gives rate 1 and a 1 s interval, never a division by zero.
  EXPECT_TRUE(udp_pmtu_client_on_result_ack(&c, 0));
  EXPECT_EQ(c.recvRate, 1);
  EXPECT_EQ(c.sendInterval, 1000000);
  udp_pmtu_client d;
  udp_pmtu_client_start(&d, udp_pmtu_settings{}, 0, 1430, kConnectRtt);
  // The confirmation arrives with no probe seen before it and still moves d to the result wait.
  udp_pmtu_client_on_packet(&d, 0, PMTU_FLAG_CONFIRM, 1, 1464, &p);
  EXPECT_TRUE(udp_pmtu_client_on_result_ack(&d, 3000));
  // A rate of 3000 packets/s gives 1 000 000 / 3000 = 333.3 µs, rounded up to 334.
  EXPECT_EQ(d.sendInterval, 334);
  EXPECT_EQ(d.payloadSize, 1464);
}

}  // namespace
