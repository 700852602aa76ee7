// The connection layer of the UDP transport: what in-order connection packets do to each
// connection state (one core, crafted packets), and the connection calls between two cores
// over the in-process link in virtual time, with no threads: connect and accept, byte-exact
// streams both ways, listen queue limits, refused connects, the ends of a stream (peer
// shutdown, peer session close, local abort), a receive queue at its cap, the tail packet, the
// argument rules, the routing entry rule and the disconnect attempt count.
#include "transport/udptrans_connections.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "transport/udptrans_routing.hpp"
#include "udp_link_shim.hpp"
#include "udp_test_parts.hpp"

namespace {

using namespace udptrans;
using namespace ferrybox::test::udp_parts;
using ferrybox::test::udp_link_shim;
using ferrybox::test::udp_link_sim;

constexpr uint64_t kLimit = 120 * kSecond;

// Counts the events posted per connection and kind; never claims a waiter was woken, so the
// posted flags stay set for take_posted.
struct recording_waiters : cnct_waiters {
  int recv[kMaxConnectionIds] = {};
  int send[kMaxConnectionIds] = {};
  int shut[kMaxConnectionIds] = {};
  int all = 0;
  bool post(int cid, cnct_event ev) override {
    (ev == CNCT_EV_RECV ? recv : ev == CNCT_EV_SEND ? send : shut)[cid] += 1;
    return false;
  }
  void post_all() override { ++all; }
};

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

// One side of the link. Members go in reverse order: the core, then the table, then the pool.
struct side {
  owned_pool pool;
  recording_waiters waiters;
  fixed_random rnd{0};
  std::unique_ptr<connection_table> cnx;
  std::unique_ptr<session_core> core;
  uint64_t next = kNoTimer;

  void init(udp_io io, uint16_t port, uint32_t isn, int maxConnections, int recvCap,
            const datagram_pool_settings& poolSettings = {}) {
    pool.reset(datagram_pool_create(poolSettings));
    rnd.value = isn;
    session_settings st;
    rnd.install(&st);
    st.handshake.local_host_name = "127.0.0.1";
    st.handshake.local_port = port;
    connections_settings cs;
    cs.max_connections = maxConnections;
    cs.recv_queue_max_pkts = recvCap;
    cnx = std::make_unique<connection_table>(cs, io, &waiters, nullptr);
    core = std::make_unique<session_core>(st, io, pool.get(), cnx.get());
    cnx->attach(core.get());
  }
  int state(int cid) const {
    const connection* c = cnx->get(cid);
    return c != nullptr ? static_cast<int>(c->state) : static_cast<int>(IDLE);
  }
  int error(int cid) const {
    int err = -1;
    cnx->error_status(cid, &err);
    return err;
  }
  // Reads what is queued on `cid` into `out`; returns the last recv result (-EAGAIN, 0, error).
  int drain(int cid, std::vector<uint8_t>* out) {
    uint8_t buf[3000];
    for (;;) {
      const int r = cnx->recv(cid, buf, sizeof(buf));
      if (r <= 0) {
        return r;
      }
      out->insert(out->end(), buf, buf + r);
    }
  }
};

// Two sessions, A connecting and B accepting, each a core with a connection table.
class cnx_pair {
 public:
  explicit cnx_pair(int maxA = 4, int maxB = 4, int recvCapB = 245098) : sim(link) {
    a.init(link.io(udp_link_shim::A), kPortA, 0x1000, maxA, 245098);
    b.init(link.io(udp_link_shim::B), kPortB, 0x2000, maxB, recvCapB);
    add_agent(&a, udp_link_shim::A);
    add_agent(&b, udp_link_shim::B);
  }
  void start() {
    ASSERT_TRUE(start_setup(a.core.get(), b.core.get(), link.now(), &a.next, &b.next));
  }
  bool run_until(const std::function<bool()>& done, uint64_t limit = kLimit) {
    const uint64_t deadline = link.now() + limit;
    while (!done()) {
      if (sim.next_time() > deadline || !sim.step()) {
        return false;
      }
    }
    return true;
  }
  // Sessions connected, B listening on id 0 with `queue` (made while B still accepts).
  bool connect_sessions(int queue = 16) {
    start();
    if (b.cnx->create() != 0 || b.cnx->listen(0, queue) != 0) {
      return false;
    }
    return run_until(
        [&] { return a.core->state() == SES_CONNECTED && b.core->state() == SES_CONNECTED; });
  }
  // A's connection `cid` connected to B's listener; returns B's accepted id.
  int connect_stream(int* aCid) {
    *aCid = a.cnx->create();
    EXPECT_EQ(a.cnx->connect_start(*aCid, 0), 0);
    EXPECT_EQ(a.cnx->connect_status(*aCid), -EINPROGRESS);
    EXPECT_TRUE(run_until([&] { return a.cnx->connect_status(*aCid) != -EINPROGRESS; }));
    EXPECT_EQ(a.cnx->connect_status(*aCid), 0);
    return b.cnx->accept(0);
  }
  // Sends all of `data` on `cid` of `from`, stepping the link while the queue is full.
  bool send_all(side* from, int cid, const std::vector<uint8_t>& data) {
    size_t off = 0;
    while (off < data.size()) {
      const int r = from->cnx->send(cid, data.data() + off, static_cast<int>(data.size() - off));
      if (r > 0) {
        off += static_cast<size_t>(r);
      } else if (r != -EAGAIN || !sim.step()) {
        return false;
      }
    }
    return true;
  }

  udp_link_shim link;
  udp_link_sim sim;
  side a, b;

 private:
  void add_agent(side* s, udp_link_shim::side which) {
    sim.add_agent({which, [s] { return s->core->has_inbound() ? 0 : s->next; },
                   [s](uint64_t now) { s->next = s->core->run(now); }});
  }
};

// ---- what delivered packets do, state by state ------------------------------------------------

constexpr uint8_t kPeer = 7;      // the id the connection under test is paired with
constexpr uint8_t kStranger = 9;  // another peer id
constexpr uint8_t kServer = 5;    // the id a connect is aimed at

struct delivery_case {
  const char* name;
  int state;     // state of the connection under test before the packet
  uint8_t type;  // cpkt type of the packet
  uint8_t src;   // its source id
  deliver_result result;
  pkt_discard_reason reason;  // for dropped
  int after;                  // state afterwards (IDLE: freed)
  int reply;                  // connection packet type queued in answer, -1 none
  int error;                  // last error afterwards
};

const delivery_case kDeliveryCases[] = {
    {"idle_connect_refused", IDLE, CPKT_CONNECT, kPeer, deliver_result::taken, PKT_DISCARD_NONE,
     IDLE, CPKT_RESET, -1},
    {"idle_data_dropped", IDLE, CPKT_DATA, kPeer, deliver_result::dropped, PKT_DISCARD_WRONG_STATE,
     IDLE, -1, -1},
    {"initializing_connect_refused", INITIALIZING, CPKT_CONNECT, kPeer, deliver_result::taken,
     PKT_DISCARD_NONE, INITIALIZING, CPKT_RESET, 0},
    {"listening_connect_accepted", LISTENING, CPKT_CONNECT, kPeer, deliver_result::taken,
     PKT_DISCARD_NONE, LISTENING, CPKT_CONNECT, 0},
    {"listening_data_dropped", LISTENING, CPKT_DATA, kPeer, deliver_result::dropped,
     PKT_DISCARD_WRONG_STATE, LISTENING, -1, 0},
    {"connecting_reply_from_new_id", CONNECTING, CPKT_CONNECT, kStranger, deliver_result::taken,
     PKT_DISCARD_NONE, CONNECTED, -1, 0},
    {"connecting_shutdown_refused", CONNECTING, CPKT_SHUTDOWN, kServer, deliver_result::taken,
     PKT_DISCARD_NONE, CLOSE_WAIT, -1, ECONNREFUSED},
    {"connecting_reset_refused", CONNECTING, CPKT_RESET, kServer, deliver_result::taken,
     PKT_DISCARD_NONE, CLOSED, -1, ECONNREFUSED},
    {"connecting_reset_wrong_source", CONNECTING, CPKT_RESET, kStranger, deliver_result::dropped,
     PKT_DISCARD_BAD_CONNECTION_SOURCE_ID, CONNECTING, -1, EINPROGRESS},
    {"connected_data_queued", CONNECTED, CPKT_DATA, kPeer, deliver_result::taken, PKT_DISCARD_NONE,
     CONNECTED, -1, 0},
    {"connected_data_wrong_source", CONNECTED, CPKT_DATA, kStranger, deliver_result::dropped,
     PKT_DISCARD_BAD_CONNECTION_SOURCE_ID, CONNECTED, -1, 0},
    {"connected_shutdown", CONNECTED, CPKT_SHUTDOWN, kPeer, deliver_result::taken, PKT_DISCARD_NONE,
     CLOSE_WAIT, -1, 0},
    {"connected_reset", CONNECTED, CPKT_RESET, kPeer, deliver_result::taken, PKT_DISCARD_NONE,
     CLOSE_WAIT, -1, ECONNRESET},
    {"connected_connect_dropped", CONNECTED, CPKT_CONNECT, kPeer, deliver_result::dropped,
     PKT_DISCARD_WRONG_STATE, CONNECTED, -1, 0},
    {"connected_measurement", CONNECTED, CPKT_MEASUREMENT, kPeer, deliver_result::dropped,
     PKT_DISCARD_MEASUREMENT, CONNECTED, -1, 0},
    {"closing_data_queued", CLOSING, CPKT_DATA, kPeer, deliver_result::taken, PKT_DISCARD_NONE,
     CLOSING, -1, 0},
    {"closing_shutdown_closed", CLOSING, CPKT_SHUTDOWN, kPeer, deliver_result::taken,
     PKT_DISCARD_NONE, CLOSED, -1, 0},
    {"closing_reset_freed", CLOSING, CPKT_RESET, kPeer, deliver_result::taken, PKT_DISCARD_NONE,
     IDLE, -1, -1},
    {"close_wait_data_dropped", CLOSE_WAIT, CPKT_DATA, kPeer, deliver_result::dropped,
     PKT_DISCARD_WRONG_STATE, CLOSE_WAIT, -1, 0},
    {"close_wait_reset_dropped", CLOSE_WAIT, CPKT_RESET, kPeer, deliver_result::dropped,
     PKT_DISCARD_WRONG_STATE, CLOSE_WAIT, -1, 0},
    {"closed_connect_refused", CLOSED, CPKT_CONNECT, kPeer, deliver_result::taken, PKT_DISCARD_NONE,
     CLOSED, CPKT_RESET, 0},
    {"closed_data_dropped", CLOSED, CPKT_DATA, kPeer, deliver_result::dropped,
     PKT_DISCARD_WRONG_STATE, CLOSED, -1, 0},
};

class DeliveryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    s.init(link.io(udp_link_shim::A), kPortA, 0x1000, 8, 245098);
    // A core that has started its set-up accepts queued packets and connection calls; it is
    // never run, so everything queued stays in its send queue for inspection.
    ASSERT_EQ(s.core->start_connect(0, make_endpoint_v4(kLoopback, kPortB), "127.0.0.1"), 0);
  }
  datagram_buffer* packet(uint8_t type, uint8_t src, uint8_t tgt, size_t payload = 0) {
    datagram_buffer* d = dgb_get(s.pool.get());
    connection_pkt h;
    h.type = type;
    h.src_id = src;
    h.tgt_id = tgt;
    encode_cpkt_header(h, {d->dgb_dg, kCpktHeaderSize});
    memset(d->dgb_dg + kCpktHeaderSize, 0x5A, payload);
    d->dgb_dg_len = static_cast<int16_t>(kCpktHeaderSize + payload);
    return d;
  }
  deliver_result deliver(datagram_buffer* d, pkt_discard_reason* why) {
    *why = PKT_DISCARD_NONE;
    const deliver_result r = s.cnx->deliver(d, why);
    if (r == deliver_result::dropped) {
      dgb_put(s.pool.get(), d);  // what the core does with a dropped packet
    }
    return r;
  }
  // Brings a new connection into `state` through the calls and delivered packets.
  int reach(int state) {
    const int cid = s.cnx->create();
    pkt_discard_reason why;
    switch (state) {
      case IDLE:
        s.cnx->destroy(cid);
        break;
      case LISTENING:
        s.cnx->listen(cid, 4);
        break;
      case CONNECTING:
        s.cnx->connect_start(cid, kServer);
        break;
      case CONNECTED:
      case CLOSING:
      case CLOSE_WAIT:
      case CLOSED:
        s.cnx->connect_start(cid, kServer);
        deliver(packet(CPKT_CONNECT, kPeer, static_cast<uint8_t>(cid)), &why);
        if (state == CLOSING) {
          s.cnx->shutdown_start(cid);
        } else if (state >= CLOSE_WAIT) {
          deliver(packet(CPKT_SHUTDOWN, kPeer, static_cast<uint8_t>(cid)), &why);
          if (state == CLOSED) {
            s.cnx->shutdown_start(cid);
          }
        }
        break;
      default:
        break;
    }
    return cid;
  }

  udp_link_shim link;
  side s;
};

class ConnectionDelivery : public DeliveryFixture,
                           public ::testing::WithParamInterface<delivery_case> {};

TEST_P(ConnectionDelivery, PacketEffect) {
  const delivery_case& c = GetParam();
  const int cid = reach(c.state);
  ASSERT_EQ(s.state(cid), c.state);
  const int queuedBefore = s.core->send_queue_count();
  const size_t payload = c.type == CPKT_DATA ? 100 : 0;
  pkt_discard_reason why;
  const deliver_result r = deliver(packet(c.type, c.src, static_cast<uint8_t>(cid), payload), &why);
  EXPECT_EQ(r, c.result);
  if (c.result == deliver_result::dropped) {
    EXPECT_EQ(why, c.reason);
  }
  EXPECT_EQ(s.state(cid), c.after);
  if (c.error >= 0) {
    EXPECT_EQ(s.error(cid), c.error);
  }
  if (c.reply < 0) {
    EXPECT_EQ(s.core->send_queue_count(), queuedBefore);
  } else {
    ASSERT_EQ(s.core->send_queue_count(), queuedBefore + 1);
    const datagram_buffer* t = s.core->send_queue_tail();
    EXPECT_EQ(t->dgb_dg[4], c.reply);
    EXPECT_EQ(t->dgb_dg[7], c.src);  // the answer goes back to the sender
    if (c.reply == CPKT_CONNECT) {   // from the accepted connection, waiting in the queue
      const int accepted = s.cnx->accept(cid);
      EXPECT_EQ(t->dgb_dg[6], accepted);
      EXPECT_EQ(s.state(accepted), CONNECTED);
      EXPECT_GT(s.waiters.recv[cid], 0);
    } else {
      EXPECT_EQ(t->dgb_dg[6], cid);
    }
  }
  if (c.type == CPKT_DATA && c.result == deliver_result::taken) {
    EXPECT_EQ(s.cnx->pending(cid), static_cast<int>(payload));
    EXPECT_TRUE(s.cnx->take_posted(cid, CNCT_EV_RECV));
  }
}

INSTANTIATE_TEST_SUITE_P(States, ConnectionDelivery, ::testing::ValuesIn(kDeliveryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Ids the table never handed out: a connect is refused, anything else discarded (never read
// outside the table).
TEST_F(DeliveryFixture, TargetOutsideTheTable) {
  reach(INITIALIZING);
  pkt_discard_reason why;
  EXPECT_EQ(deliver(packet(CPKT_DATA, kPeer, 200, 10), &why), deliver_result::dropped);
  EXPECT_EQ(why, PKT_DISCARD_BAD_CONNECTION_TARGET_ID);
  const int before = s.core->send_queue_count();
  EXPECT_EQ(deliver(packet(CPKT_CONNECT, kPeer, 255), &why), deliver_result::taken);
  ASSERT_EQ(s.core->send_queue_count(), before + 1);
  EXPECT_EQ(s.core->send_queue_tail()->dgb_dg[4], CPKT_RESET);
}

// With every buffer of the pool in use, a peer's connect is still answered (the reply is
// written into the buffer that carried it), while a connect of our own fails with ENOBUFS.
TEST(ConnectionBuffers, ConnectAnsweredWithoutFreeBuffers) {
  udp_link_shim link;
  side s;
  datagram_pool_settings small;
  small.buffersPerBlock = 8;
  small.maxBlocks = 1;
  s.init(link.io(udp_link_shim::A), kPortA, 0x1000, 4, 245098, small);
  ASSERT_EQ(s.core->start_connect(0, make_endpoint_v4(kLoopback, kPortB), "127.0.0.1"), 0);
  const int lst = s.cnx->create();
  ASSERT_EQ(s.cnx->listen(lst, 4), 0);
  datagram_buffer* connect = dgb_get(s.pool.get());
  connection_pkt h;
  h.type = CPKT_CONNECT;
  h.src_id = kPeer;
  h.tgt_id = static_cast<uint8_t>(lst);
  encode_cpkt_header(h, {connect->dgb_dg, kCpktHeaderSize});
  connect->dgb_dg_len = kCpktHeaderSize;
  std::vector<datagram_buffer*> held;
  while (datagram_buffer* d = dgb_get(s.pool.get())) {
    held.push_back(d);
  }
  pkt_discard_reason why = PKT_DISCARD_NONE;
  EXPECT_EQ(s.cnx->deliver(connect, &why), deliver_result::taken);
  ASSERT_EQ(s.core->send_queue_count(), 1);
  EXPECT_EQ(s.core->send_queue_tail()->dgb_dg[4], CPKT_CONNECT);
  const int accepted = s.cnx->accept(lst);
  EXPECT_GT(accepted, lst);
  const int own = s.cnx->create();
  EXPECT_EQ(s.cnx->connect_start(own, kServer), -ENOBUFS);
  EXPECT_EQ(s.state(own), INITIALIZING);
  dgb_put_batch(s.pool.get(), held.data(), static_cast<int>(held.size()));
}

// ---- calls between two sessions ---------------------------------------------------------------

TEST(ConnectionCalls, StreamsBothWaysByteExact) {
  cnx_pair p;
  ASSERT_TRUE(p.connect_sessions());
  int aCid = -1;
  const int bCid = p.connect_stream(&aCid);
  ASSERT_GE(bCid, 1);
  EXPECT_EQ(p.b.cnx->accept(0), -EAGAIN);

  const std::vector<uint8_t> up = pattern(300000, 1);
  const std::vector<uint8_t> down = pattern(200001, 2);
  std::vector<uint8_t> gotUp, gotDown;
  ASSERT_TRUE(p.send_all(&p.a, aCid, up));
  ASSERT_TRUE(p.send_all(&p.b, bCid, down));
  ASSERT_TRUE(p.run_until([&] {
    p.b.drain(bCid, &gotUp);
    p.a.drain(aCid, &gotDown);
    return gotUp.size() >= up.size() && gotDown.size() >= down.size();
  }));
  EXPECT_EQ(gotUp, up);
  EXPECT_EQ(gotDown, down);
  const connection* sent = p.a.cnx->get(aCid);
  EXPECT_EQ(sent->bytes_sent, static_cast<int64_t>(up.size()));
  EXPECT_EQ(p.b.cnx->get(bCid)->bytes_received, static_cast<int64_t>(up.size()));
}

struct listen_case {
  const char* name;
  int queue;     // listen queue length asked for
  int maxB;      // B's connection entries (listener included)
  int connects;  // connects A makes
  int accepted;  // connects that succeed
};

// The queue is cut to 16; a connect finding the queue full, or no free entry, is reset.
const listen_case kListenCases[] = {
    {"queue_100_allows_16", 100, 32, 17, 16},
    {"queue_2", 2, 32, 4, 2},
    {"no_free_entries", 16, 3, 4, 2},
};

class ListenQueue : public ::testing::TestWithParam<listen_case> {};

TEST_P(ListenQueue, ExtraConnectsAreReset) {
  const listen_case& c = GetParam();
  cnx_pair p(32, c.maxB);
  ASSERT_TRUE(p.connect_sessions(c.queue));
  std::vector<int> ids;
  for (int i = 0; i < c.connects; ++i) {
    ids.push_back(p.a.cnx->create());
    ASSERT_EQ(p.a.cnx->connect_start(ids.back(), 0), 0);
  }
  ASSERT_TRUE(p.run_until([&] {
    for (int id : ids) {
      if (p.a.cnx->connect_status(id) == -EINPROGRESS) {
        return false;
      }
    }
    return true;
  }));
  int ok = 0;
  for (int id : ids) {
    const int r = p.a.cnx->connect_status(id);
    if (r == 0) {
      ++ok;
    } else {
      EXPECT_EQ(r, -ECONNREFUSED);
      EXPECT_EQ(p.a.state(id), CLOSED);
    }
  }
  EXPECT_EQ(ok, c.accepted);
  int accepted = 0;
  while (p.b.cnx->accept(0) >= 0) {
    ++accepted;
  }
  EXPECT_EQ(accepted, c.accepted);
}

INSTANTIATE_TEST_SUITE_P(Limits, ListenQueue, ::testing::ValuesIn(kListenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A connect to an id that is not listening is answered with a reset: the connect fails with
// ECONNREFUSED and the connection is CLOSED (and select finds it writable and readable).
TEST(ConnectionCalls, ConnectRefusedByReset) {
  for (int target : {1, 9}) {  // an INITIALIZING entry, and an id outside B's table
    SCOPED_TRACE(target);
    cnx_pair p;
    ASSERT_TRUE(p.connect_sessions());
    ASSERT_EQ(p.b.cnx->create(), 1);
    const int cid = p.a.cnx->create();
    ASSERT_EQ(p.a.cnx->connect_start(cid, target), 0);
    ASSERT_TRUE(p.run_until([&] { return p.a.cnx->connect_status(cid) != -EINPROGRESS; }));
    EXPECT_EQ(p.a.cnx->connect_status(cid), -ECONNREFUSED);
    EXPECT_EQ(p.a.state(cid), CLOSED);
    cnct_set rd, wr, rdOut, wrOut;
    CNCT_SET(cid, &rd);
    CNCT_SET(cid, &wr);
    EXPECT_EQ(p.a.cnx->select(&rd, &wr, &rdOut, &wrOut), 1);
    EXPECT_TRUE(CNCT_ISSET(cid, &rdOut));
    EXPECT_TRUE(CNCT_ISSET(cid, &wrOut));
  }
}

struct ending_case {
  const char* name;
  int how;            // 0 peer shuts its connection, 1 peer closes its session, 2 local abort
  int recvAfterData;  // recv result once the queued data is read
  int selectResult;   // select on the connection afterwards (>= 0: ready count)
};

// recv gives 0 only after the peer's connection shutdown; a session that ends otherwise gives
// its error, and every waiter is woken when that happens.
const ending_case kEndingCases[] = {
    {"peer_shutdown_is_end_of_stream", 0, 0, 1},
    {"peer_session_close_is_an_error", 1, -ECONNRESET, 1},
    {"local_abort_is_an_error", 2, -ECONNABORTED, -ECONNABORTED},
};

class StreamEnding : public ::testing::TestWithParam<ending_case> {};

TEST_P(StreamEnding, RecvAndSelect) {
  const ending_case& c = GetParam();
  cnx_pair p;
  ASSERT_TRUE(p.connect_sessions());
  int aCid = -1;
  const int bCid = p.connect_stream(&aCid);
  ASSERT_GE(bCid, 0);
  const std::vector<uint8_t> data = pattern(5000, 3);
  ASSERT_TRUE(p.send_all(&p.b, bCid, data));
  ASSERT_TRUE(p.run_until([&] { return p.a.cnx->pending(aCid) == 5000; }));
  const int wakeAllBefore = p.a.waiters.all;
  switch (c.how) {
    case 0:
      ASSERT_EQ(p.b.cnx->shutdown_start(bCid), 0);
      ASSERT_TRUE(p.run_until([&] { return p.a.state(aCid) == CLOSE_WAIT; }));
      EXPECT_TRUE(p.b.cnx->shutdown_sent(bCid));
      break;
    case 1:
      ASSERT_EQ(p.b.core->disconnect(p.link.now(), 10), 0);
      ASSERT_TRUE(p.run_until([&] { return p.a.core->state() == SES_CLOSE_WAIT; }));
      EXPECT_GT(p.a.waiters.all, wakeAllBefore);
      EXPECT_TRUE(p.a.cnx->take_posted(aCid, CNCT_EV_RECV));
      break;
    default:
      p.a.core->abort(ECONNABORTED);
      EXPECT_GT(p.a.waiters.all, wakeAllBefore);
      break;
  }
  std::vector<uint8_t> got;
  const int last = p.a.drain(aCid, &got);
  if (c.how != 2) {
    EXPECT_EQ(got, data);  // what was delivered is read before the end shows
  }
  EXPECT_EQ(last, c.recvAfterData);
  cnct_set rd, rdOut, wrOut;
  CNCT_SET(aCid, &rd);
  const int sel = p.a.cnx->select(&rd, nullptr, &rdOut, &wrOut);
  EXPECT_EQ(sel, c.selectResult);
  if (sel > 0) {
    EXPECT_TRUE(CNCT_ISSET(aCid, &rdOut));
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, StreamEnding, ::testing::ValuesIn(kEndingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A receiver whose queue sits at its cap stops delivery; reading resumes it and the whole
// stream arrives, in order, without new traffic from the sender to trigger it.
TEST(ConnectionCalls, FullReceiveQueueRecovers) {
  constexpr int kCap = 8;
  cnx_pair p(4, 4, kCap);
  ASSERT_TRUE(p.connect_sessions());
  int aCid = -1;
  const int bCid = p.connect_stream(&aCid);
  const std::vector<uint8_t> data = pattern(1000000, 4);  // more than queue and window hold
  ASSERT_TRUE(p.send_all(&p.a, aCid, data));
  ASSERT_TRUE(p.run_until([&] { return p.b.core->delivery_stalled(); }));
  EXPECT_EQ(p.b.cnx->get(bCid)->rq_len, kCap);
  p.sim.run_until(p.link.now() + 5 * kSecond);  // nobody reads for a while: traffic stops
  EXPECT_EQ(p.b.cnx->get(bCid)->rq_len, kCap);
  EXPECT_TRUE(p.b.core->delivery_stalled());
  // A read that makes room gets delivery going again at once, not at a later acknowledgement.
  std::vector<uint8_t> got;
  p.b.drain(bCid, &got);
  EXPECT_EQ(got.size(), static_cast<size_t>(kCap) * p.a.core->payload_size());
  EXPECT_TRUE(p.link.wake_pending(udp_link_shim::B));
  p.b.next = p.b.core->run(p.link.now());  // the same instant: no timer of its own is due
  EXPECT_GT(p.b.cnx->get(bCid)->rq_len, 0);
  ASSERT_TRUE(p.run_until([&] {
    p.b.drain(bCid, &got);
    return got.size() >= data.size();
  }));
  EXPECT_EQ(got, data);
}

// Small writes fill the queued tail packet while it waits; once it went out a new packet is
// started. The bytes arrive in order either way.
TEST(ConnectionCalls, TailPacketFilledOnlyWhileQueued) {
  cnx_pair p;
  ASSERT_TRUE(p.connect_sessions());
  int aCid = -1;
  const int bCid = p.connect_stream(&aCid);
  ASSERT_TRUE(p.run_until([&] { return p.a.core->send_queue_count() == 0; }));
  const std::vector<uint8_t> data = pattern(30, 5);
  ASSERT_EQ(p.a.cnx->send(aCid, data.data(), 10), 10);
  ASSERT_EQ(p.a.cnx->send(aCid, data.data() + 10, 10), 10);
  ASSERT_EQ(p.a.core->send_queue_count(), 1);
  EXPECT_EQ(p.a.core->send_queue_tail()->dgb_dg_len, 8 + 20);
  ASSERT_TRUE(p.run_until([&] { return p.a.core->send_queue_count() == 0; }));
  ASSERT_EQ(p.a.cnx->send(aCid, data.data() + 20, 10), 10);
  EXPECT_EQ(p.a.core->send_queue_count(), 1);
  EXPECT_EQ(p.a.core->send_queue_tail()->dgb_dg_len, 8 + 10);
  std::vector<uint8_t> got;
  ASSERT_TRUE(p.run_until([&] {
    p.b.drain(bCid, &got);
    return got.size() >= data.size();
  }));
  EXPECT_EQ(got, data);
  EXPECT_EQ(p.a.cnx->get(aCid)->data_pkts_sent, 2);
}

// Argument and state rules of the calls, each without side effects on the wire.
TEST(ConnectionCalls, ArgumentAndStateRules) {
  cnx_pair p(3, 4);
  ASSERT_TRUE(p.connect_sessions());
  int aCid = -1;
  ASSERT_GE(p.connect_stream(&aCid), 0);
  ASSERT_TRUE(p.run_until([&] { return p.a.core->send_queue_count() == 0; }));
  side& a = p.a;
  const int fresh = a.cnx->create();
  ASSERT_EQ(fresh, 1);
  struct rule {
    const char* name;
    std::function<int()> call;
    int expect;
  };
  const rule rules[] = {
      {"connect_to_256", [&] { return a.cnx->connect_start(fresh, 256); }, -EINVAL},
      {"connect_to_negative", [&] { return a.cnx->connect_start(fresh, -1); }, -EINVAL},
      {"connect_connected", [&] { return a.cnx->connect_start(aCid, 0); }, -EINVAL},
      {"listen_connected", [&] { return a.cnx->listen(aCid, 4); }, -EINVAL},
      {"accept_not_listening", [&] { return a.cnx->accept(fresh); }, -EINVAL},
      {"id_outside_table", [&] { return a.cnx->listen(3, 4); }, -EINVAL},
      {"negative_id", [&] { return a.cnx->set_mode(-1, NONBLOCKING); }, -EINVAL},
      {"bad_mode", [&] { return a.cnx->set_mode(fresh, 2); }, -EINVAL},
      {"send_initializing", [&] { return a.cnx->send(fresh, "x", 1); }, -EINVAL},
      {"recv_initializing",
       [&] {
         char b;
         return a.cnx->recv(fresh, &b, 1);
       },
       -EINVAL},
      {"shutdown_initializing", [&] { return a.cnx->shutdown_start(fresh); }, -EINVAL},
      {"pending_initializing", [&] { return a.cnx->pending(fresh); }, -EINVAL},
      {"recv_nothing_yet",
       [&] {
         char b;
         return a.cnx->recv(aCid, &b, 1);
       },
       -EAGAIN},
      {"recv_zero_length", [&] { return a.cnx->recv(aCid, nullptr, 0); }, 0},
  };
  for (const rule& r : rules) {
    EXPECT_EQ(r.call(), r.expect) << r.name;
  }
  EXPECT_EQ(a.core->send_queue_count(), 0);  // nothing was queued by the refused calls
}

// Freed ids come back before the table grows; select refuses a free id; a connection is shut
// down once.
TEST(ConnectionCalls, TableReuseSelectAndShutdownOnce) {
  cnx_pair p(3, 4);
  ASSERT_TRUE(p.connect_sessions());
  int aCid = -1;
  ASSERT_GE(p.connect_stream(&aCid), 0);
  side& a = p.a;
  const int fresh = a.cnx->create();
  ASSERT_EQ(fresh, 1);
  // The table is full at 3; a freed id is handed out again before the table could grow.
  EXPECT_EQ(a.cnx->create(), 2);
  EXPECT_EQ(a.cnx->create(), -ENOMEM);
  EXPECT_EQ(a.cnx->destroy(fresh), 0);
  EXPECT_EQ(a.cnx->destroy(fresh), -EINVAL);
  EXPECT_EQ(a.cnx->create(), fresh);

  // Select names a free id: EBADF.
  EXPECT_EQ(a.cnx->destroy(2), 0);
  cnct_set rd, rdOut, wrOut;
  CNCT_SET(2, &rd);
  EXPECT_EQ(a.cnx->select(&rd, nullptr, &rdOut, &wrOut), -EBADF);

  // Shutdown once: CLOSING; a second shutdown is refused.
  EXPECT_EQ(a.cnx->shutdown_start(aCid), 0);
  EXPECT_EQ(a.state(aCid), CLOSING);
  EXPECT_FALSE(a.cnx->shutdown_sent(aCid));
  EXPECT_EQ(a.cnx->shutdown_start(aCid), -EINVAL);
  ASSERT_TRUE(p.run_until([&] { return a.cnx->shutdown_sent(aCid); }));
  EXPECT_TRUE(a.cnx->take_posted(aCid, CNCT_EV_SHUT));
}

// Writability follows the session send queue: below half its cap only.
TEST(ConnectionCalls, WritableBelowHalfTheSendQueue) {
  cnx_pair p;
  ASSERT_TRUE(p.connect_sessions());
  int aCid = -1;
  ASSERT_GE(p.connect_stream(&aCid), 0);
  cnct_set wr, rdOut, wrOut;
  CNCT_SET(aCid, &wr);
  EXPECT_EQ(p.a.cnx->select(nullptr, &wr, &rdOut, &wrOut), 1);
  const int half = p.a.core->send_queue_cap() / 2;
  const std::vector<uint8_t> data =
      pattern(static_cast<size_t>(half) * p.a.core->payload_size(), 6);
  ASSERT_EQ(p.a.cnx->send(aCid, data.data(), static_cast<int>(data.size())),
            static_cast<int>(data.size()));
  EXPECT_GE(p.a.core->send_queue_count(), half);
  EXPECT_EQ(p.a.cnx->select(nullptr, &wr, &rdOut, &wrOut), 0);
  const int sendPostsBefore = p.a.waiters.send[aCid];
  ASSERT_TRUE(p.run_until([&] { return p.a.cnx->select(nullptr, &wr, &rdOut, &wrOut) == 1; }));
  EXPECT_GT(p.a.waiters.send[aCid], sendPostsBefore);  // the room was announced
}

// ---- pure rules -------------------------------------------------------------------------------

TEST(RoutingRule, Matches) {
  struct match_case {
    const char* target;
    const char* host;
    bool match;
  };
  const match_case cases[] = {
      {"*", "anything.example", true},
      {"*.example.com", "srv.example.com", true},
      {"*.example.com", "SRV.Example.COM", true},
      {"*.example.com", "a.srv.example.com", false},
      {"*.example.com", "example.com", false},
      {"srv.example.com", "SRV.EXAMPLE.COM", true},
      {"srv.example.com", "srv", true},
      {"srv.example.com", "sr", false},
      {"srv", "srv.example.com", false},
      {"srv", "srv2", false},
      {"", "srv", false},
      {"srv", "", false},
  };
  for (const match_case& c : cases) {
    EXPECT_EQ(routing_target_matches(c.target, c.host), c.match) << c.target << " / " << c.host;
  }
}

TEST(RoutingRule, SetReplacesSameTargetAndFindsFirstMatch) {
  routing_table t;
  ROUTING_INFO e{};
  e.ri_relay_address.ss_family = AF_INET;
  strcpy(e.ri_target_host, "srv.example.com");
  reinterpret_cast<sockaddr_in*>(&e.ri_relay_address)->sin_port = 1;
  ASSERT_EQ(t.set(e), 0);
  reinterpret_cast<sockaddr_in*>(&e.ri_relay_address)->sin_port = 2;
  strcpy(e.ri_target_host, "SRV.example.com");
  ASSERT_EQ(t.set(e), 0);
  EXPECT_EQ(t.size(), 1u);
  strcpy(e.ri_target_host, "*");
  reinterpret_cast<sockaddr_in*>(&e.ri_relay_address)->sin_port = 3;
  ASSERT_EQ(t.set(e), 0);
  const ROUTING_INFO* hit = t.find("srv");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&hit->ri_relay_address)->sin_port, 2);
  hit = t.find("other");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&hit->ri_relay_address)->sin_port, 3);
  ROUTING_INFO bad{};
  strcpy(bad.ri_target_host, "x");
  EXPECT_EQ(t.set(bad), EINVAL);  // no relay address family
}

TEST(DisconnectAttempts, FromTimeOutAndRoundTrip) {
  struct attempts_case {
    int timeOutMs;
    int64_t rttUs;
    int attempts;
  };
  const attempts_case cases[] = {
      {5000, 80000, 10}, {10, 80000, 2},  {-1, 80000, 10}, {300, 80000, 3},
      {0, 20000, 2},     {100, 30000, 2}, {1000, 0, 10},
  };
  for (const attempts_case& c : cases) {
    EXPECT_EQ(disconnect_attempts(c.timeOutMs, c.rttUs), c.attempts)
        << c.timeOutMs << " ms, " << c.rttUs << " us";
  }
}

}  // namespace
