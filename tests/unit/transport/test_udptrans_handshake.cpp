// Session set-up of the UDP transport: both roles driven in virtual time, every packet passed
// through the wire codec as the session shell would (no sockets).
#include "transport/udptrans_handshake.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <variant>
#include <vector>
#include "transport/udptrans_seq.hpp"

namespace {

using namespace udptrans;

// Each endpoint is built from a host-order IPv4 address and a port. kServer and kServerOtherPort
// share an address and differ only in port. kStranger and kStrangerSamePortAsClient differ from
// the real peers in address. This lets the source checks tell an address mismatch from a port
// mismatch.
const udp_endpoint kClient = make_endpoint_v4(0x0A000001, 40000);
const udp_endpoint kServer = make_endpoint_v4(0x0A000002, 5000);
const udp_endpoint kServerOtherPort = make_endpoint_v4(0x0A000002, 5001);
const udp_endpoint kStranger = make_endpoint_v4(0x0A000009, 5000);
const udp_endpoint kStrangerSamePortAsClient = make_endpoint_v4(0x0A000009, 40000);
// All times are in microseconds; kRetry is the three-second connect retry interval named in the
// tests below. The clock starts at kT0 rather than zero, so deadlines such as kT0 + kRetry are
// plain sums.
constexpr uint64_t kT0 = 1000000;
constexpr uint64_t kRetry = 3000000;

// Random source handing out a fixed list of values (then failing).
struct FixedRandom {
  // Handed out in order, one per successful call; `next` indexes the next unused value.
  std::vector<uint32_t> values;
  size_t next = 0;
  // Counts every call, including ones that fail after the list is used up, so tests can prove how
  // often the machine drew a number.
  int calls = 0;
};

// Matches the random callback the handshake settings take: a context pointer and an out-parameter.
// Returns false once `values` is used up, which lets tests force a random-source failure.
bool fixed_random(void* ctx, uint32_t* out) {
  auto* r = static_cast<FixedRandom*>(ctx);
  ++r->calls;
  if (r->next >= r->values.size())
    return false;
  *out = r->values[r->next++];
  return true;
}

// Accepts exactly the two names the server tests target, so a connect naming any other host counts
// as not addressed to this machine.
bool server_is_local(void*, const char* name) {
  return std::strcmp(name, "server") == 0 || std::strcmp(name, "127.0.0.1") == 0;
}

// Client side: its local port and host name mirror kClient, and it draws its sequence from `r`. No
// is_local_host hook is set, because the connecting side never checks a connect's target.
handshake_settings client_settings(FixedRandom* r) {
  handshake_settings s;
  s.local_port = kClient.port;
  s.local_host_name = "client";
  s.random = fixed_random;
  s.random_ctx = r;
  return s;
}

// Server side: besides the random source it carries an application tag and the locality hook that
// on_connect uses to check a connect's target host name.
handshake_settings server_settings(FixedRandom* r) {
  handshake_settings s;
  s.local_port = kServer.port;
  s.local_host_name = "server";
  s.application_tag = "peer-tag";
  s.random = fixed_random;
  s.random_ctx = r;
  s.is_local_host = server_is_local;
  return s;
}

// Encodes the packet an output asks for, decodes it as received datagram, and hands it to `to`
// as coming from `src`. `wire_size` receives the datagram's length.
hs_output deliver(handshake& to, const hs_output& from, const udp_endpoint& src, uint64_t now,
                  size_t* wire_size = nullptr) {
  // Sized for the largest datagram, so any encoder below fits without a bounds check here.
  uint8_t buf[kMaxDatagram];
  size_t n = 0;
  switch (from.send) {
    case hs_send::connect:
      n = encode_cnct(from.cnct, buf);
      break;
    case hs_send::ack:
      n = encode_ack(from.ack, buf);
      break;
    case hs_send::ack2:
      n = encode_ack2(from.ack2, buf);
      break;
    case hs_send::reset:
      n = encode_type_only(TPKT_RESET, buf);
      break;
    case hs_send::keepalive:
      n = encode_type_only(TPKT_KEEPALIVE, buf);
      break;
    // With no packet requested, `n` stays 0 and the EXPECT_GT below reports it. It is an EXPECT
    // and not an ASSERT, so the code still goes on to decode an empty buffer.
    case hs_send::none:
      break;
  }
  EXPECT_GT(n, 0u) << "nothing to deliver";
  if (wire_size != nullptr)
    *wire_size = n;
  decoded_packet p;
  // The round trip through decode_packet proves the encoder's output is acceptable on receipt. The
  // handler then sees only the fields that survived the wire, as the session shell would.
  EXPECT_EQ(decode_packet(std::span<const uint8_t>(buf, n), 1024, &p), PKT_DISCARD_NONE);
  if (auto* c = std::get_if<transport_cnct>(&p))
    return to.on_connect(now, *c, src);
  if (auto* a = std::get_if<transport_ack>(&p))
    return to.on_ack(now, *a, src);
  if (auto* a2 = std::get_if<transport_ack2>(&p))
    return to.on_ack2(now, *a2, src);
  // Anything that decoded but is not a connect, ack, ack2 or reset falls through to on_keepalive,
  // which covers the keepalive case the switch above can encode.
  if (std::holds_alternative<transport_rst>(p))
    return to.on_reset(now, src);
  return to.on_keepalive(now, src);
}

// Two machines and their random sources.
struct Pair {
  // Each side gets one value. A machine that draws twice, or a side that uses the other's source,
  // would see a failing draw and show up in the tests.
  FixedRandom client_random{{0x11111111}};
  FixedRandom server_random{{0x02222222}};
  handshake_settings client_cfg = client_settings(&client_random);
  handshake_settings server_cfg = server_settings(&server_random);
};

// Runs a full four-packet exchange (connect, reply, ack, ack2) for each version pair and checks
// that both sides agree on the lower version. The path MTU phase follows only when the agreed
// version is 6 or higher.
TEST(UdptransHandshake, CleanHandshakeAtEachVersion) {
  struct Case {
    uint8_t client_version;
    uint8_t server_version;
    uint8_t agreed;
    size_t connect_bytes;
    size_t reply_bytes;
    pmtu_role client_role;
    pmtu_role server_role;
  };
  // Connect and reply sizes show that each packet's encoding follows its version. With a v7 client
  // and a v5 server, the 344-byte v7 connect is answered by a 280-byte reply at the agreed v5.
  const Case cases[] = {
      {7, 7, 7, 344, 344, pmtu_role::client, pmtu_role::server},
      {6, 7, 6, 280, 280, pmtu_role::client, pmtu_role::server},
      {5, 7, 5, 280, 280, pmtu_role::none, pmtu_role::none},
      {7, 5, 5, 344, 280, pmtu_role::none, pmtu_role::none},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message()
                 << "client v" << int{tc.client_version} << " server v" << int{tc.server_version});
    Pair p;
    p.client_cfg.protocol_version = tc.client_version;
    p.server_cfg.protocol_version = tc.server_version;
    handshake client(p.client_cfg), server(p.server_cfg);
    // The accepting side must be started before any connect arrives. Otherwise on_connect would
    // find the machine idle.
    ASSERT_FALSE(server.start_accept(kT0).failed);
    hs_output c1 = client.start_connect(kT0, kServer, "server");
    ASSERT_EQ(c1.send, hs_send::connect);
    EXPECT_EQ(c1.send_to, kServer);
    // The first attempt is numbered 0. Later retries count up, and replies echo the number they
    // answer.
    EXPECT_EQ(c1.cnct.seq_number, 0);
    EXPECT_EQ(c1.cnct.flags, CNCT_FLAG_NEGOTIATE);
    EXPECT_EQ(c1.cnct.initial_sequence, 0x11111111u);
    EXPECT_EQ(c1.cnct.flow_window_size, 128u);
    EXPECT_EQ(c1.cnct.bandwidth, 4000u);
    EXPECT_EQ(c1.cnct.tgt_port, kServer.port);
    // The connect arms a retry timer exactly kRetry after the send.
    EXPECT_EQ(c1.timer_at, kT0 + kRetry);

    size_t bytes = 0;
    // The server is handed kClient as the source; that is the address it will record as its
    // remote.
    hs_output s1 = deliver(server, c1, kClient, kT0 + 100, &bytes);
    EXPECT_EQ(bytes, tc.connect_bytes);
    ASSERT_EQ(s1.send, hs_send::connect);
    EXPECT_EQ(s1.send_to, kClient);
    EXPECT_EQ(s1.cnct.flags, CNCT_FLAG_REPLY | CNCT_FLAG_NEGOTIATE);
    EXPECT_EQ(s1.cnct.protocol_version, tc.agreed);
    EXPECT_EQ(s1.cnct.max_payload, kNegotiatedPayload);
    EXPECT_EQ(server.state(), SES_ACCEPT_CMPLT_WAIT);

    hs_output c2 = deliver(client, s1, kServer, kT0 + 30000, &bytes);
    EXPECT_EQ(bytes, tc.reply_bytes);
    ASSERT_EQ(c2.send, hs_send::ack);
    EXPECT_EQ(client.state(), SES_CONNECT_CMPLT_WAIT);
    // The ack names the sequence number the server drew (0x02222222 from its FixedRandom), which
    // proves the client took it from the reply.
    EXPECT_EQ(c2.ack.cpkt_sequence, 0x02222222u);  // the peer's initial sequence itself
    // The round trip is measured from the client's send at kT0 to the reply's arrival at kT0 +
    // 30000, giving 30000 microseconds.
    EXPECT_EQ(c2.ack.round_trip_time, 30000u);
    // The ack is repeated after the round trip plus 20 ms: 30000 + 20000 microseconds after the
    // reply arrives at kT0 + 30000.
    EXPECT_EQ(c2.timer_at, kT0 + 30000 + 30000 + 20000);

    hs_output s2 = deliver(server, c2, kClient, kT0 + 30100);
    // The server is set up when it receives the ack. It answers with an ack2 and arms no further
    // timer.
    ASSERT_TRUE(s2.established);
    ASSERT_EQ(s2.send, hs_send::ack2);
    EXPECT_EQ(s2.ack2.next_cnct_seq, 0x02222222u);
    EXPECT_EQ(s2.timer_at, kNoTimer);
    // The client is set up only when the ack2 (or another packet checked later) arrives. Until
    // then it stays in the completion wait.
    hs_output c3 = deliver(client, s2, kServer, kT0 + 60000);
    ASSERT_TRUE(c3.established);

    const hs_established& cr = client.result();
    const hs_established& sr = server.result();
    EXPECT_EQ(cr.protocol_version, tc.agreed);
    EXPECT_EQ(sr.protocol_version, tc.agreed);
    EXPECT_EQ(cr.payload_size, kNegotiatedPayload);
    EXPECT_EQ(sr.payload_size, kNegotiatedPayload);
    EXPECT_TRUE(cr.negotiate_payload && sr.negotiate_payload);
    // Each side's own sequence must match the sequence its peer recorded, in both directions.
    EXPECT_EQ(cr.peer_initial_sequence, sr.own_initial_sequence);
    EXPECT_EQ(sr.peer_initial_sequence, cr.own_initial_sequence);
    EXPECT_EQ(cr.peer_window, 128u);
    EXPECT_EQ(sr.peer_window, 128u);
    EXPECT_EQ(cr.remote, kServer);
    EXPECT_EQ(sr.remote, kClient);
    // The server's round trip comes from the value the client put in the ack, so both sides report
    // the same 30 ms.
    EXPECT_EQ(cr.round_trip_us, 30000);
    EXPECT_EQ(sr.round_trip_us, 30000);
    EXPECT_EQ(cr.pmtu, tc.client_role);
    EXPECT_EQ(sr.pmtu, tc.server_role);
    EXPECT_STREQ(cr.peer_host_name.data(), "server");
    EXPECT_STREQ(sr.peer_host_name.data(), "client");
    // Versions 6 and 7 move both sides into the path MTU phase instead of straight to connected,
    // and give each side its role.
    EXPECT_EQ(client.state(),
              tc.client_role == pmtu_role::none ? SES_CONNECTED : SES_PMTU_DETERMINATION_CLIENT);
    EXPECT_EQ(server.state(),
              tc.server_role == pmtu_role::none ? SES_CONNECTED : SES_PMTU_DETERMINATION_SERVER);
  }
}

// Checks which payload size wins for each combination of the negotiate flags. The server's result
// reports whether the path MTU phase will refine the size.
TEST(UdptransHandshake, PayloadNegotiationTable) {
  struct Case {
    bool client_negotiates;
    uint16_t client_payload;
    bool server_negotiates;
    uint16_t server_payload;
    uint16_t agreed;
    bool probes;  // the path MTU phase negotiates the size
  };
  // Worked rows: row two has a non-negotiating client, so its 1200 is used as it stands. Row five
  // has a negotiating client (1024) and a non-negotiating server (800), and the larger value,
  // 1024, is agreed.
  const Case cases[] = {
      {true, 1024, true, 1024, 1430, true},    // both: 1430, refined by the path MTU phase
      {false, 1200, true, 1024, 1200, false},  // the client imposes its payload
      {true, 1024, false, 1400, 1400, false},  // the server imposes its payload
      {false, 600, false, 2040, 600, false},   // nobody negotiates: the connecting side's
      {true, 1024, false, 800, 1024, false},   // a non-negotiating server takes the larger
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.client_payload << "/" << tc.server_payload);
    Pair p;
    p.client_cfg.negotiate_payload = tc.client_negotiates;
    p.client_cfg.payload_size = tc.client_payload;
    p.server_cfg.negotiate_payload = tc.server_negotiates;
    p.server_cfg.payload_size = tc.server_payload;
    handshake client(p.client_cfg), server(p.server_cfg);
    server.start_accept(kT0);
    hs_output c1 = client.start_connect(kT0, kServer, "server");
    // The client's negotiate setting appears on the wire only as CNCT_FLAG_NEGOTIATE in the
    // connect's flags.
    EXPECT_EQ((c1.cnct.flags & CNCT_FLAG_NEGOTIATE) != 0, tc.client_negotiates);
    hs_output s1 = deliver(server, c1, kClient, kT0 + 10);
    hs_output c2 = deliver(client, s1, kServer, kT0 + 20);
    hs_output s2 = deliver(server, c2, kClient, kT0 + 30);
    ASSERT_TRUE(deliver(client, s2, kServer, kT0 + 40).established);
    EXPECT_EQ(client.result().payload_size, tc.agreed);
    EXPECT_EQ(server.result().payload_size, tc.agreed);
    EXPECT_EQ(server.result().negotiate_payload, tc.probes);
  }
}

// The first connect is dropped by never delivering it. The test then checks the exact timer edge,
// that the retry reuses the drawn sequence, and how the round trip is measured.
TEST(UdptransHandshake, LostFirstConnectIsRetriedAfterExactlyThreeSeconds) {
  Pair p;
  handshake client(p.client_cfg), server(p.server_cfg);
  server.start_accept(kT0);
  hs_output c0 = client.start_connect(kT0, kServer, "server");  // lost
  ASSERT_EQ(c0.timer_at, kT0 + kRetry);
  // A timer that fires one microsecond early sends nothing and re-arms the same deadline. The
  // shell may therefore call on_timer at any time without side effects.
  hs_output early = client.on_timer(kT0 + kRetry - 1);
  EXPECT_EQ(early.send, hs_send::none);
  EXPECT_EQ(early.timer_at, kT0 + kRetry);
  hs_output c1 = client.on_timer(kT0 + kRetry);
  ASSERT_EQ(c1.send, hs_send::connect);
  EXPECT_EQ(c1.cnct.seq_number, 1);
  EXPECT_EQ(c1.cnct.initial_sequence, c0.cnct.initial_sequence);  // drawn once per session
  EXPECT_EQ(c1.timer_at, kT0 + 2 * kRetry);
  // One draw across two attempts: the initial sequence is chosen once when the connect starts, not
  // on each retry.
  EXPECT_EQ(p.client_random.calls, 1);
  // The round trip counts from the latest attempt: 45 ms after the retry.
  hs_output s1 = deliver(server, c1, kClient, kT0 + kRetry + 20000);
  EXPECT_EQ(s1.cnct.seq_number, 1);  // the reply echoes the attempt it answers
  hs_output c2 = deliver(client, s1, kServer, kT0 + kRetry + 45000);
  EXPECT_EQ(c2.ack.round_trip_time, 45000u);
  // A fast reply still gives at least 20 ms.
  Pair q;
  handshake fast(q.client_cfg), fast_server(q.server_cfg);
  fast_server.start_accept(kT0);
  // The reply reaches the client only 300 microseconds after its connect. The reported round trip
  // is still raised to 20000.
  hs_output f1 = deliver(fast_server, fast.start_connect(kT0, kServer, "server"), kClient, kT0);
  EXPECT_EQ(deliver(fast, f1, kServer, kT0 + 300).ack.round_trip_time, 20000u);
}

// With nothing answering, the timer chain is followed until it reports failure. The loop cap of
// 100 retry intervals keeps a broken timer from looping forever.
TEST(UdptransHandshake, ElevenAttemptsUnansweredTimeOut) {
  Pair p;
  handshake client(p.client_cfg);
  hs_output out = client.start_connect(kT0, kServer, "server");
  std::vector<uint16_t> attempts{out.cnct.seq_number};
  std::vector<uint64_t> times{kT0};
  uint64_t now = kT0;
  while (!out.failed && now < kT0 + 100 * kRetry) {
    // Always jumping straight to the armed deadline walks the retries in virtual time without
    // sleeping.
    now = out.timer_at;
    out = client.on_timer(now);
    if (out.send == hs_send::connect) {
      attempts.push_back(out.cnct.seq_number);
      times.push_back(now);
    }
  }
  ASSERT_TRUE(out.failed);
  EXPECT_EQ(out.error, HS_ERR_TIMED_OUT);
  EXPECT_EQ(client.error(), 110);
  EXPECT_EQ(out.send, hs_send::none);
  // Eleven attempts go out at kT0, kT0 + 3 s, ..., kT0 + 30 s. The timer after the last one, at
  // kT0 + 33 s, fails the connect instead of sending a twelfth.
  EXPECT_EQ(now, kT0 + 11 * kRetry);
  ASSERT_EQ(attempts.size(), 11u);
  for (uint16_t i = 0; i < 11; ++i) {
    EXPECT_EQ(attempts[i], i);
    EXPECT_EQ(times[i], kT0 + i * kRetry);
  }
  EXPECT_EQ(client.state(), SES_TERMINATING);
  // Once terminating, the machine ignores further timers.
  EXPECT_EQ(client.on_timer(now + kRetry).send, hs_send::none);
}

// Drives a pair to the named state of one side; returns the machine in that state.
enum class Stage { connecting, connect_cmplt_wait, accepting, accept_cmplt_wait };

// Builds a fresh client/server pair and walks them forward just far enough. `subject` points at
// the machine under test and `peer` holds the remote it expects. Both machines are members, so
// `subject` stays valid for the object's lifetime.
struct Staged {
  Pair p;
  handshake client{p.client_cfg};
  handshake server{p.server_cfg};
  handshake* subject = nullptr;
  udp_endpoint peer;  // the subject's remote
  // Every stage starts the server, even those that test the client, so the same build steps serve
  // all four stages.
  explicit Staged(Stage stage) {
    server.start_accept(kT0);
    if (stage == Stage::accepting) {
      subject = &server;
      peer = kClient;
      return;
    }
    hs_output c1 = client.start_connect(kT0, kServer, "server");
    if (stage == Stage::connecting) {
      subject = &client;
      peer = kServer;
      return;
    }
    hs_output s1 = deliver(server, c1, kClient, kT0 + 10);
    if (stage == Stage::accept_cmplt_wait) {
      subject = &server;
      peer = kClient;
      return;
    }
    // The reply is delivered, so the client now sits in SES_CONNECT_CMPLT_WAIT. Its ack is not
    // delivered, which leaves the server in its accept completion wait.
    deliver(client, s1, kServer, kT0 + 20);
    subject = &client;
    peer = kServer;
  }
};

// A reset and a shutdown from the known peer have the same effect at every stage: the connect is
// refused before any reply and reset after it. While accepting there is no peer yet, so both are
// discarded and the state is unchanged.
TEST(UdptransHandshake, ResetAndShutdownDuringSetUp) {
  struct Case {
    Stage stage;
    bool shutdown;
    // An error of 0 marks the rows where the packet must be ignored instead of ending the set-up.
    int error;  // 0: ignored
  };
  const Case cases[] = {
      {Stage::connecting, false, HS_ERR_CONN_REFUSED},
      {Stage::connecting, true, HS_ERR_CONN_REFUSED},
      {Stage::connect_cmplt_wait, false, HS_ERR_CONN_RESET},
      {Stage::connect_cmplt_wait, true, HS_ERR_CONN_RESET},
      {Stage::accept_cmplt_wait, false, HS_ERR_CONN_RESET},
      {Stage::accept_cmplt_wait, true, HS_ERR_CONN_RESET},
      {Stage::accepting, false, 0},
      {Stage::accepting, true, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << "stage " << int(tc.stage) << " shutdown " << tc.shutdown);
    Staged s(tc.stage);
    const udp_session_state before = s.subject->state();
    hs_output out = tc.shutdown ? s.subject->on_shutdown(kT0 + 50, s.peer)
                                : s.subject->on_reset(kT0 + 50, s.peer);
    EXPECT_EQ(out.send, hs_send::none);
    if (tc.error == 0) {
      EXPECT_FALSE(out.failed);
      EXPECT_EQ(out.discard, PKT_DISCARD_WRONG_STATE);
      EXPECT_EQ(s.subject->state(), before);
    } else {
      EXPECT_TRUE(out.failed);
      EXPECT_EQ(out.error, tc.error);
      EXPECT_EQ(s.subject->state(), SES_TERMINATING);
      // A failed set-up also clears its timer, so the shell has nothing left to fire.
      EXPECT_EQ(out.timer_at, kNoTimer);
    }
  }
}

// A redirect moves the connect to a new port on the same host and costs one attempt number. The
// bounds table then shows each redirect that is refused, and why.
TEST(UdptransHandshake, RedirectMovesThePortWithinItsBounds) {
  Pair p;
  p.client_cfg.allow_port_change = true;
  handshake client(p.client_cfg);
  hs_output c0 = client.start_connect(kT0, kServer, "server");
  // Permission to move ports is advertised to the server in the connect's flags.
  EXPECT_EQ(c0.cnct.flags, CNCT_FLAG_NEGOTIATE | CNCT_FLAG_PORT_CHANGE_OK);
  transport_redirect r;
  r.cnct_seq_number = 0;
  r.redirected_port = 6000;
  r.original_tgt_port = kServer.port;
  hs_output out = client.on_redirect(kT0 + 40000, r, kServer);
  ASSERT_EQ(out.send, hs_send::connect);
  // Only the port changes; the address stays the one first connected to.
  EXPECT_EQ(out.send_to, make_endpoint_v4(0x0A000002, 6000));
  EXPECT_EQ(out.cnct.tgt_port, 6000);
  EXPECT_EQ(out.cnct.seq_number, 1);
  // The redirect restarts the retry interval from the moment it arrives, not from the original
  // send.
  EXPECT_EQ(out.timer_at, kT0 + 40000 + kRetry);
  EXPECT_EQ(client.remote().port, 6000);
  // The old port is now a stranger.
  EXPECT_EQ(client.check_source(kServer, TPKT_ACK), PKT_DISCARD_BAD_PKT_SOURCE_ADDRESS);

  // Redirect bounds: each case starts from a fresh connect.
  struct Case {
    const char* what;
    bool allow;
    uint16_t attempt;
    uint16_t port;
    uint16_t original;
    udp_endpoint src;
    pkt_discard_reason discard;
  };
  // Each case names the rule it breaks. The redirect must point at a non-zero port, name the port
  // actually targeted, answer an attempt that was sent, be allowed by the settings, and come from
  // the current remote.
  const Case cases[] = {
      {"to port 0", true, 0, 0, 5000, kServer, PKT_DISCARD_INVALID},
      {"another original port", true, 0, 6000, 5002, kServer, PKT_DISCARD_INVALID},
      {"an attempt never sent", true, 3, 6000, 5000, kServer, PKT_DISCARD_INVALID},
      {"port change not allowed", false, 0, 6000, 5000, kServer, PKT_DISCARD_WRONG_STATE},
      {"from another address", true, 0, 6000, 5000, kStranger, PKT_DISCARD_BAD_PKT_SOURCE_ADDRESS},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Pair q;
    q.client_cfg.allow_port_change = tc.allow;
    handshake c(q.client_cfg);
    c.start_connect(kT0, kServer, "server");
    // The three values fill, in order, the attempt number, the new port and the original target
    // port, as in the aggregate built above.
    transport_redirect bad{tc.attempt, tc.port, tc.original};
    hs_output o = c.on_redirect(kT0 + 10, bad, tc.src);
    EXPECT_EQ(o.discard, tc.discard);
    EXPECT_EQ(o.send, hs_send::none);
    // A refused redirect leaves the remote and state exactly as before, so the connect can still
    // proceed.
    EXPECT_EQ(c.remote(), kServer);
    EXPECT_EQ(c.state(), SES_CONNECTING);
  }
  // On the wire a redirect to port 0 never even decodes.
  uint8_t buf[kRedirectSize] = {TPKT_REDIRECT, 0, 0, 0, 0, 0, 0x13, 0x88};
  transport_redirect decoded;
  EXPECT_EQ(decode_redirect(buf, &decoded), PKT_DISCARD_INVALID);
  // After the reply, redirects are no longer taken.
  Staged st(Stage::connect_cmplt_wait);
  EXPECT_EQ(st.client.on_redirect(kT0 + 50, r, kServer).discard, PKT_DISCARD_WRONG_STATE);
}

// Redirects feed the same attempt counter as timer retries, so a peer that keeps redirecting
// cannot keep the connect alive forever.
TEST(UdptransHandshake, RedirectsCannotOutlastTheAttemptLimit) {
  Pair p;
  p.client_cfg.allow_port_change = true;
  handshake client(p.client_cfg);
  client.start_connect(kT0, kServer, "server");
  hs_output out;
  int connects = 1;
  for (int i = 0; i < 20 && !out.failed; ++i) {
    // Each redirect answers the current attempt and names the current remote port as the original,
    // so every one passes the bound checks. Each one moves the port up by one.
    transport_redirect r{client.attempt(), static_cast<uint16_t>(client.remote().port + 1),
                         client.remote().port};
    out = client.on_redirect(kT0 + i, r, client.remote());
    if (out.send == hs_send::connect)
      ++connects;
  }
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.error, HS_ERR_TIMED_OUT);
  // One initial connect plus ten redirected ones makes eleven. The next redirect then fails the
  // set-up with the same timeout error the timer uses.
  EXPECT_EQ(connects, 11);
}

// The server does not negotiate here, so the connect's payload is judged as it stands. Payloads
// from 336 to 2040 are accepted, larger ones are clamped to 2040, and 0 or 335 are refused.
// Version 2 is refused and version 3 is accepted.
TEST(UdptransHandshake, AcceptingSideRefusesPayloadOrVersionWithResetAndKeepsAccepting) {
  struct Case {
    uint8_t version;
    uint16_t payload;
    bool refused;
    uint16_t agreed;
  };
  const Case cases[] = {
      {7, 0, true, 0},        {7, 335, true, 0},      {2, 1024, true, 0},     {7, 336, false, 336},
      {7, 2040, false, 2040}, {7, 4000, false, 2040}, {3, 1024, false, 1024},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << "v" << int{tc.version} << " payload " << tc.payload);
    Pair p;
    p.server_cfg.negotiate_payload = false;
    handshake server(p.server_cfg);
    server.start_accept(kT0);
    transport_cnct c;
    c.protocol_version = tc.version;
    c.max_payload = tc.payload;
    c.initial_sequence = 77;
    c.flow_window_size = 128;
    c.tgt_port = kServer.port;
    std::strcpy(c.tgt_host_name.data(), "server");
    // A refusal is answered with a reset and an error code for the shell. It is not a failure: the
    // machine keeps listening and records no remote.
    hs_output out = server.on_connect(kT0 + 10, c, kClient);
    if (tc.refused) {
      EXPECT_EQ(out.send, hs_send::reset);
      EXPECT_EQ(out.send_to, kClient);
      EXPECT_EQ(out.refused_error, 92);
      EXPECT_FALSE(out.failed);
      EXPECT_EQ(server.state(), SES_ACCEPTING);
      EXPECT_FALSE(server.remote_known());
      // A good connect from someone else is still accepted.
      c.max_payload = 1024;
      c.protocol_version = 7;
      EXPECT_EQ(server.on_connect(kT0 + 20, c, kStranger).send, hs_send::connect);
      EXPECT_EQ(server.remote(), kStranger);
    } else {
      ASSERT_EQ(out.send, hs_send::connect);
      EXPECT_EQ(out.cnct.max_payload, tc.agreed);
      EXPECT_EQ(out.cnct.protocol_version, tc.version);
      EXPECT_EQ(server.state(), SES_ACCEPT_CMPLT_WAIT);
    }
  }
  // A version above 7 is lowered to 7.
  Pair p;
  handshake server(p.server_cfg);
  server.start_accept(kT0);
  transport_cnct c;
  c.protocol_version = 9;
  c.max_payload = 1024;
  c.tgt_port = kServer.port;
  std::strcpy(c.tgt_host_name.data(), "127.0.0.1");
  EXPECT_EQ(server.on_connect(kT0, c, kClient).cnct.protocol_version, 7);
}

// The connecting side is stricter with a reply than the accepting side is with a connect. A
// version above 7 (8) and a payload above 2040 (2041) are refused here instead of being lowered,
// and the set-up ends.
TEST(UdptransHandshake, ConnectingSideRefusesABadReplyWithResetAnd92) {
  struct Case {
    uint8_t version;
    uint16_t payload;
  };
  const Case cases[] = {{8, 1024}, {2, 1024}, {7, 2041}, {7, 335}, {7, 0}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << "v" << int{tc.version} << " payload " << tc.payload);
    Pair p;
    handshake client(p.client_cfg);
    client.start_connect(kT0, kServer, "server");
    transport_cnct reply;
    reply.protocol_version = tc.version;
    reply.max_payload = tc.payload;
    // Only the reply flag is set, with no negotiate flag, so the reply's payload must pass the
    // range check on its own.
    reply.flags = CNCT_FLAG_REPLY;
    hs_output out = client.on_connect(kT0 + 10, reply, kServer);
    EXPECT_EQ(out.send, hs_send::reset);
    EXPECT_EQ(out.send_to, kServer);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.error, HS_ERR_PARAMS_REFUSED);
    EXPECT_EQ(client.state(), SES_TERMINATING);
  }
}

// A reply from a different port on the same host is taken only when port changes were allowed, and
// the client then follows it. A reply from another host is always discarded.
TEST(UdptransHandshake, ReplyFromAnotherPortNeedsPortChangeAllowed) {
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "not allowed");
    Pair p;
    p.client_cfg.allow_port_change = allow;
    handshake client(p.client_cfg), server(p.server_cfg);
    server.start_accept(kT0);
    hs_output c1 = client.start_connect(kT0, kServer, "server");
    EXPECT_EQ((c1.cnct.flags & CNCT_FLAG_PORT_CHANGE_OK) != 0, allow);
    hs_output s1 = deliver(server, c1, kClient, kT0 + 10);
    // Never from another host, port changes allowed or not.
    EXPECT_EQ(deliver(client, s1, kStranger, kT0 + 15).discard, PKT_DISCARD_BAD_PKT_SOURCE_ADDRESS);
    EXPECT_EQ(client.state(), SES_CONNECTING);
    hs_output c2 = deliver(client, s1, kServerOtherPort, kT0 + 20);
    if (!allow) {
      EXPECT_EQ(c2.discard, PKT_DISCARD_BAD_PKT_SOURCE_ADDRESS);
      EXPECT_EQ(c2.send, hs_send::none);
      EXPECT_EQ(client.state(), SES_CONNECTING);
      EXPECT_EQ(client.remote(), kServer);
      // The same reply from the right port is taken.
      EXPECT_EQ(deliver(client, s1, kServer, kT0 + 30).send, hs_send::ack);
    } else {
      ASSERT_EQ(c2.send, hs_send::ack);
      // The ack goes to the port the reply came from, because the remote has already moved.
      EXPECT_EQ(c2.send_to, kServerOtherPort);
      EXPECT_EQ(client.remote(), kServerOtherPort);
      // From now on the port the connect went to is a stranger.
      transport_ack2 a2{0, 5};
      EXPECT_EQ(client.on_ack2(kT0 + 40, a2, kServer).discard, PKT_DISCARD_BAD_PKT_SOURCE_ADDRESS);
      ASSERT_TRUE(client.on_ack2(kT0 + 50, a2, kServerOtherPort).established);
      EXPECT_EQ(client.result().remote, kServerOtherPort);
    }
  }
}

// Every packet kind, from each kind of stranger, at each stage with a known remote, is discarded
// without effect. The state, the remote and the output flags all stay untouched.
TEST(UdptransHandshake, StrangersAreDiscardedOnceTheRemoteIsKnown) {
  enum Kind { connect, ack, ack2, reset, shutdown, keepalive, redirect, cpkt, pmtu };
  const Kind kinds[] = {connect, ack, ack2, reset, shutdown, keepalive, redirect, cpkt, pmtu};
  for (Stage stage : {Stage::connecting, Stage::connect_cmplt_wait, Stage::accept_cmplt_wait}) {
    for (const udp_endpoint& stranger : {kStranger, kStrangerSamePortAsClient, kServerOtherPort}) {
      for (Kind k : kinds) {
        Staged s(stage);
        // Guards the table against listing the subject's real peer as a stranger, which would turn
        // a discard check into a real delivery.
        if (s.peer == stranger)
          continue;
        SCOPED_TRACE(testing::Message()
                     << "stage " << int(stage) << " kind " << int(k) << " port " << stranger.port);
        const udp_session_state before = s.subject->state();
        const uint64_t now = kT0 + 100;
        transport_cnct c;
        c.flags = CNCT_FLAG_REPLY;
        c.max_payload = 1024;
        c.tgt_port = kServer.port;
        transport_ack a;
        // The ack carries the sequence the subject actually drew, so a rejection can only come
        // from the source check and not from a bad sequence.
        a.cpkt_sequence = s.subject->initial_sequence();
        a.window_size = 128;
        hs_output out;
        switch (k) {
          case connect:
            out = s.subject->on_connect(now, c, stranger);
            break;
          case ack:
            out = s.subject->on_ack(now, a, stranger);
            break;
          case ack2:
            out = s.subject->on_ack2(now, transport_ack2{}, stranger);
            break;
          case reset:
            out = s.subject->on_reset(now, stranger);
            break;
          case shutdown:
            out = s.subject->on_shutdown(now, stranger);
            break;
          case keepalive:
            out = s.subject->on_keepalive(now, stranger);
            break;
          case redirect:
            out = s.subject->on_redirect(now, transport_redirect{0, 6000, 5000}, stranger);
            break;
          case cpkt:
            out = s.subject->on_connection_packet(now, stranger);
            break;
          case pmtu:
            out = s.subject->on_pmtu(now, stranger);
            break;
        }
        EXPECT_EQ(out.discard, PKT_DISCARD_BAD_PKT_SOURCE_ADDRESS);
        EXPECT_EQ(out.send, hs_send::none);
        EXPECT_FALSE(out.failed);
        EXPECT_FALSE(out.established);
        EXPECT_EQ(s.subject->state(), before);
        EXPECT_EQ(s.subject->remote(), s.peer);
      }
    }
  }
  // After the set-up the check stays: the shell asks for every packet.
  Pair p;
  handshake client(p.client_cfg), server(p.server_cfg);
  server.start_accept(kT0);
  // While accepting, any address may send a connect, because no remote is known yet.
  EXPECT_EQ(server.check_source(kStranger, TPKT_CONNECT), PKT_DISCARD_NONE);  // anyone may connect
  hs_output s1 = deliver(server, client.start_connect(kT0, kServer, "server"), kClient, kT0);
  hs_output s2 = deliver(server, deliver(client, s1, kServer, kT0 + 1), kClient, kT0 + 2);
  ASSERT_TRUE(deliver(client, s2, kServer, kT0 + 3).established);
  // Type 0 and the handshake types alike show that, once set up, the source check covers every
  // type, including connects and redirects.
  for (uint8_t type : {uint8_t{0}, uint8_t{TPKT_ACK}, uint8_t{TPKT_NAK}, uint8_t{TPKT_RESET},
                       uint8_t{TPKT_SHUTDOWN}, uint8_t{TPKT_CONNECT}, uint8_t{TPKT_REDIRECT}}) {
    EXPECT_EQ(server.check_source(kStranger, type), PKT_DISCARD_BAD_PKT_SOURCE_ADDRESS);
    // Same address as the client, different port: the check compares the port as well as the
    // address.
    EXPECT_EQ(server.check_source(make_endpoint_v4(0x0A000001, 40001), type),
              PKT_DISCARD_BAD_PKT_SOURCE_ADDRESS);
    EXPECT_EQ(server.check_source(kClient, type), PKT_DISCARD_NONE);
    EXPECT_EQ(client.check_source(kServerOtherPort, type), PKT_DISCARD_BAD_PKT_SOURCE_ADDRESS);
    EXPECT_EQ(client.check_source(kServer, type), PKT_DISCARD_NONE);
  }
}

// The initial sequence comes only from the injected callback. It is masked to 30 bits, a zero
// result is drawn again, and a source that fails or never yields non-zero ends the start with
// HS_ERR_NO_RANDOM.
TEST(UdptransHandshake, InitialSequenceComesFromTheInjectedSource) {
  struct Case {
    std::vector<uint32_t> draws;
    uint32_t expected;  // 0: the start fails
  };
  const Case cases[] = {
      {{0x12345678}, 0x12345678},
      {{0x9ABCDEF0}, 0x1ABCDEF0},           // masked to 30 bits
      {{0, 0x40000000, 0x00000005}, 5},     // zero (also after masking) is drawn again
      {{}, 0},                              // the source fails
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},  // a source stuck at zero
  };
  for (const Case& tc : cases) {
    FixedRandom r{tc.draws};
    handshake h(client_settings(&r));
    hs_output out = h.start_connect(kT0, kServer, "server");
    if (tc.expected == 0) {
      EXPECT_TRUE(out.failed);
      EXPECT_EQ(out.error, HS_ERR_NO_RANDOM);
      EXPECT_EQ(out.send, hs_send::none);
    } else {
      EXPECT_EQ(out.cnct.initial_sequence, tc.expected);
      EXPECT_EQ(h.initial_sequence(), tc.expected);
    }
  }
  // Two sessions with different seeds differ, on both roles.
  FixedRandom a{{0x00000101, 0x00000202}}, b{{0x00000303, 0x00000404}};
  handshake ca(client_settings(&a)), cb(client_settings(&b));
  EXPECT_NE(ca.start_connect(kT0, kServer, "s").cnct.initial_sequence,
            cb.start_connect(kT0, kServer, "s").cnct.initial_sequence);
  handshake sa(server_settings(&a)), sb(server_settings(&b));
  sa.start_accept(kT0);
  sb.start_accept(kT0);
  // a's first value 0x101 went to ca, so sa draws 0x202. The accepting side draws at start_accept,
  // before any connect.
  EXPECT_EQ(sa.initial_sequence(), 0x202u);
  EXPECT_EQ(sb.initial_sequence(), 0x404u);
  // The kernel-backed source: non-zero 30-bit values that are not all the same.
  handshake_settings s;
  s.local_port = 1;
  std::vector<uint32_t> seen;
  for (int i = 0; i < 8; ++i) {
    handshake h(s);
    hs_output out = h.start_connect(kT0, kServer, "server");
    ASSERT_FALSE(out.failed);
    EXPECT_NE(h.initial_sequence(), 0u);
    EXPECT_TRUE(seq_valid(h.initial_sequence()));
    seen.push_back(h.initial_sequence());
  }
  // The check passes as long as not all eight values equal the first. A single repeat among eight
  // draws is tolerated.
  EXPECT_NE(std::count(seen.begin(), seen.end(), seen[0]), 8);
}

// The accepting side checks that a connect targets its own port and a local host name and is not
// itself a reply. Only a connect that passes is recorded as the remote.
TEST(UdptransHandshake, AcceptingSideChecksTargetAndRepeatsItsReply) {
  struct Case {
    const char* what;
    uint16_t tgt_port;
    const char* tgt_host;
    uint16_t flags;
    pkt_discard_reason discard;
  };
  const Case cases[] = {
      {"another port", 5001, "server", 0, PKT_DISCARD_INVALID},
      {"not this host", 5000, "elsewhere", 0, PKT_DISCARD_INVALID},
      {"a reply", 5000, "server", CNCT_FLAG_REPLY, PKT_DISCARD_WRONG_STATE},
      {"acceptable", 5000, "server", 0, PKT_DISCARD_NONE},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Pair p;
    handshake server(p.server_cfg);
    server.start_accept(kT0);
    transport_cnct c;
    c.max_payload = 1024;
    c.flow_window_size = 128;
    c.tgt_port = tc.tgt_port;
    c.flags = tc.flags;
    // The host name is copied into the fixed-size field. Only the accept case's "server" passes
    // the locality hook set in server_settings.
    std::strcpy(c.tgt_host_name.data(), tc.tgt_host);
    hs_output out = server.on_connect(kT0, c, kClient);
    EXPECT_EQ(out.discard, tc.discard);
    EXPECT_EQ(server.remote_known(), tc.discard == PKT_DISCARD_NONE);
  }
  // The reply goes again for a repeated connect and every 3 s; 11 sends without the
  // acknowledgement end the set-up.
  Pair p;
  handshake client(p.client_cfg), server(p.server_cfg);
  server.start_accept(kT0);
  hs_output c0 = client.start_connect(kT0, kServer, "server");
  hs_output s0 = deliver(server, c0, kClient, kT0 + 10);
  hs_output c1 = client.on_timer(kT0 + kRetry);
  // The client's retry reaches a server that has already replied. The server sends its reply
  // again, echoing attempt 1 and keeping the sequence it drew the first time.
  hs_output s1 = deliver(server, c1, kClient, kT0 + kRetry + 10);
  ASSERT_EQ(s1.send, hs_send::connect);
  EXPECT_EQ(s1.cnct.seq_number, 1);
  EXPECT_EQ(s1.cnct.initial_sequence, s0.cnct.initial_sequence);
  // The repeated reply also restarts the server's three-second timer from its own arrival: kT0 +
  // kRetry + 10 + kRetry.
  EXPECT_EQ(s1.timer_at, kT0 + 2 * kRetry + 10);
  // s0 and s1 are the two replies already sent. The timer resends counted below bring the total to
  // the same limit of 11 the connecting side has.
  int sends = 2;
  hs_output out = s1;
  while (!out.failed) {
    out = server.on_timer(out.timer_at);
    if (out.send == hs_send::connect)
      ++sends;
  }
  EXPECT_EQ(sends, 11);
  EXPECT_EQ(out.error, HS_ERR_TIMED_OUT);
}

// The ack must name the server's own initial sequence; the next sequence is rejected. Out-of-range
// values are then clamped: a window of 0 becomes 1 and a huge one becomes 99999, while a round
// trip of 0 becomes 20 ms and a huge one 60 s.
TEST(UdptransHandshake, HandshakeAcknowledgementIsCheckedAndBounded) {
  struct Case {
    uint32_t window;
    uint32_t rtt;
    uint32_t expect_window;
    int64_t expect_rtt;
  };
  const Case cases[] = {
      {0, 0, 1, 20000},
      {1000000000, 4000000000u, 99999, 60000000},
      {128, 35000, 128, 35000},
  };
  for (const Case& tc : cases) {
    Staged s(Stage::accept_cmplt_wait);
    transport_ack a;
    a.ack_seq = 7;
    // One past the sequence the server drew, which the ack check must treat as invalid without
    // ending the wait.
    a.cpkt_sequence = seq_inc(s.server.initial_sequence());
    a.window_size = tc.window;
    a.round_trip_time = tc.rtt;
    EXPECT_EQ(s.server.on_ack(kT0 + 20, a, kClient).discard, PKT_DISCARD_INVALID);
    a.cpkt_sequence = s.server.initial_sequence();
    hs_output out = s.server.on_ack(kT0 + 30, a, kClient);
    ASSERT_TRUE(out.established);
    EXPECT_EQ(out.ack2.ack_seq, 7);
    EXPECT_EQ(s.server.result().peer_window, tc.expect_window);
    EXPECT_EQ(s.server.result().round_trip_us, tc.expect_rtt);
    // The ack's own sequence number is kept in the result, so the connection can later tell stale
    // acks from fresh ones.
    EXPECT_EQ(s.server.result().handshake_ack_seq, 7);  // older numbers are stale later
    // Repeating the same ack after set-up is out of state; the server does not send a second ack2.
    EXPECT_EQ(s.server.on_ack(kT0 + 40, a, kClient).discard, PKT_DISCARD_WRONG_STATE);
  }
  // A reply's window is clamped the same way.
  Pair p;
  handshake client(p.client_cfg);
  client.start_connect(kT0, kServer, "server");
  transport_cnct reply;
  reply.flags = CNCT_FLAG_REPLY;
  reply.max_payload = 1024;
  reply.flow_window_size = 0xFFFFFFFF;
  // result() is read here while the client is still waiting for completion. It already holds the
  // peer's window, clamped on receipt of the reply.
  client.on_connect(kT0 + 10, reply, kServer);
  EXPECT_EQ(client.result().peer_window, 99999u);
}

// The connect completion wait resends the ack every round trip plus 20 ms. It ends on an ack2 or a
// connection packet, and on a path MTU packet only when the agreed version has a path MTU phase (6
// and 7, not 5).
TEST(UdptransHandshake, CompletionWaitRepeatsTheAckAndEndsOnTheRightPacket) {
  struct Case {
    uint8_t version;
    const char* packet;
    bool established;
    pmtu_role role;
  };
  const Case cases[] = {
      {5, "ack2", true, pmtu_role::none},   {5, "cpkt", true, pmtu_role::none},
      {5, "pmtu", false, pmtu_role::none},  {7, "ack2", true, pmtu_role::client},
      {7, "cpkt", true, pmtu_role::client}, {7, "pmtu", true, pmtu_role::client},
      {6, "pmtu", true, pmtu_role::client},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << "v" << int{tc.version} << " " << tc.packet);
    Pair p;
    p.client_cfg.protocol_version = tc.version;
    handshake client(p.client_cfg), server(p.server_cfg);
    server.start_accept(kT0);
    hs_output s1 = deliver(server, client.start_connect(kT0, kServer, "server"), kClient, kT0);
    hs_output c1 = deliver(client, s1, kServer, kT0 + 25000);  // round trip 25 ms
    // 25 ms round trip plus 20 ms, counted from the reply's arrival at kT0 + 25000.
    const uint64_t repeat = kT0 + 25000 + 25000 + 20000;
    ASSERT_EQ(c1.timer_at, repeat);
    hs_output again = client.on_timer(repeat);
    ASSERT_EQ(again.send, hs_send::ack);
    // The repeated ack is identical, still naming the peer's initial sequence.
    EXPECT_EQ(again.ack.cpkt_sequence, c1.ack.cpkt_sequence);
    // Each repeat re-arms the same interval: 25000 + 20000 microseconds later.
    EXPECT_EQ(again.timer_at, repeat + 45000);
    hs_output out;
    const std::string what = tc.packet;
    if (what == "ack2")
      out = client.on_ack2(repeat + 1, transport_ack2{0, 1}, kServer);
    else if (what == "cpkt")
      out = client.on_connection_packet(repeat + 1, kServer);
    else
      out = client.on_pmtu(repeat + 1, kServer);
    EXPECT_EQ(out.established, tc.established);
    if (tc.established)
      EXPECT_EQ(client.result().pmtu, tc.role);
    else
      EXPECT_EQ(out.discard, PKT_DISCARD_WRONG_STATE);
  }
}

// Covers keepalives during set-up, the optional overall set-up deadline, abort on each role, and
// restarting after reset().
TEST(UdptransHandshake, KeepaliveSetUpTimeOutAndAbort) {
  // A keepalive is answered once a remote is known, not while accepting.
  Staged accepting(Stage::accepting);
  // Before any connect the server has no remote to answer, so the keepalive is out of state.
  EXPECT_EQ(accepting.server.on_keepalive(kT0, kClient).discard, PKT_DISCARD_WRONG_STATE);
  Staged waiting(Stage::connect_cmplt_wait);
  hs_output k = waiting.client.on_keepalive(kT0 + 30, kServer);
  EXPECT_EQ(k.send, hs_send::keepalive);
  EXPECT_EQ(k.send_to, kServer);

  // The whole set-up is bounded when asked.
  Pair p;
  // The set-up deadline is 10 s in microseconds. It takes effect from start_accept, before any
  // connect, and fires at exactly that microsecond.
  p.server_cfg.setup_timeout_us = 10000000;
  handshake server(p.server_cfg);
  EXPECT_EQ(server.start_accept(kT0).timer_at, kT0 + 10000000);
  EXPECT_FALSE(server.on_timer(kT0 + 9999999).failed);
  hs_output t = server.on_timer(kT0 + 10000000);
  EXPECT_TRUE(t.failed);
  EXPECT_EQ(t.error, HS_ERR_TIMED_OUT);

  // Aborting a connect tells the peer; aborting an accept has nobody to tell.
  Pair q;
  handshake client(q.client_cfg);
  client.start_connect(kT0, kServer, "server");
  // Aborting while connecting sends a reset to the remote the connect targeted.
  hs_output a = client.abort(kT0 + 5, HS_ERR_TIMED_OUT);
  EXPECT_TRUE(a.failed);
  EXPECT_EQ(a.send, hs_send::reset);
  EXPECT_EQ(a.send_to, kServer);
  Staged acc(Stage::accepting);
  hs_output b = acc.server.abort(kT0 + 5, HS_ERR_CONN_ABORTED);
  EXPECT_TRUE(b.failed);
  EXPECT_EQ(b.send, hs_send::none);

  // A start outside SES_IDLE is ignored; after reset() the machine starts again.
  EXPECT_EQ(client.start_connect(kT0 + 6, kServer, "server").error, EISCONN);
  EXPECT_EQ(client.state(), SES_TERMINATING);
  // reset() also forgets the remote, so the next start begins with no stale peer.
  client.reset();
  EXPECT_EQ(client.state(), SES_IDLE);
  EXPECT_FALSE(client.remote_known());
}

// An endpoint can be built from either address family. The given length must cover the full
// structure; one byte short is refused. The final checks cover the state names used in logs.
TEST(UdptransHandshake, EndpointsFromSocketAddresses) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(5000);
  in.sin_addr.s_addr = htonl(0x0A000002);
  udp_endpoint ep;
  ASSERT_TRUE(endpoint_from_sockaddr(reinterpret_cast<sockaddr*>(&in), sizeof in, &ep));
  EXPECT_EQ(ep, kServer);
  // A length one byte short of sockaddr_in is refused even though the structure itself is valid.
  EXPECT_FALSE(endpoint_from_sockaddr(reinterpret_cast<sockaddr*>(&in), sizeof in - 1, &ep));
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(7);
  in6.sin6_addr = in6addr_loopback;
  ASSERT_TRUE(endpoint_from_sockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6, &ep));
  EXPECT_EQ(ep.family, AF_INET6);
  // The IPv6 address is stored as 16 bytes in network order, so loopback ends in a 1 in the last
  // byte.
  EXPECT_EQ(ep.address[15], 1);
  EXPECT_EQ(ep.port, 7);
  // Endpoints of different families never share an address.
  EXPECT_FALSE(same_address(ep, kServer));
  EXPECT_STREQ(session_state_text(SES_ACCEPT_CMPLT_WAIT), "waiting accept complete");
  // A state value with no name of its own maps to "unknown" instead of failing.
  EXPECT_STREQ(session_state_text(13), "unknown");
}

}  // namespace
