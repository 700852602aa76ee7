// udptrans_cntrl and the statistics of the threaded session API.
//
// Settings live in the session's options and are copied into each new core; a command given
// while a core runs also reaches the core when the core can change that setting on the fly
// (ceiling, floor, aggressiveness, burst quantum, no-drain, the receive queue cap). The others
// (send queue cap, loss tolerance, tickle figures, port change) apply from the next set-up.
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "runtime/common.hpp"
#include "transport/udptrans_session_internal.hpp"

namespace udptrans {

namespace {

// Bandwidth limits are bytes per second; a positive setting is raised to the floor or lowered to
// the ceiling here, while zero or less means no limit.
constexpr int64_t kMinBandwidthLimit = 10200;       // bytes/s
constexpr int64_t kMaxBandwidthLimit = 2040000000;  // bytes/s
constexpr int64_t kUsPerSecond = 1000000;
constexpr int64_t kMaxSendIntervalUs = 200000;
// Queue caps are set in MB but kept as packet counts, at 2040 bytes per queued packet.
constexpr int kBytesPerQueuedPacket = 2040;
constexpr int64_t kBytesPerMB = 1000000;
constexpr int kMinRecvQueueMB = 10, kMaxRecvQueueMB = 500;
constexpr int kMinSendQueueMB = 1, kMaxSendQueueMB = 35;
constexpr int kMinSocketBuffer = 32768;
constexpr int kMaxBurstQuantumMs = 10;
constexpr int kUsPerMs = 1000;
constexpr int kMaxLossTolerance = 500;  // packets per 1000
constexpr int kMinTickleThreshold = 1, kMaxTickleThreshold = 10000;
constexpr int kMinTickleInterval = 5, kMaxTickleInterval = 60;
constexpr int kMaxAggressiveness = 2;
constexpr int kPerMille = 1000;

const char* const kAggressivenessText[] = {"low", "medium", "high"};

// With no core there is no set-up, so the session counts as idle.
udp_session_state state_of(const udp_session* s) {
  return s->core != nullptr ? s->core->state() : SES_IDLE;
}

// A running core answers its own payload size; otherwise it is the configured size that the next
// set-up starts from.
int payload_of(const udp_session* s) {
  return s->core != nullptr ? s->core->payload_size() : s->opts.session.handshake.payload_size;
}

// Rounds down: 10 MB gives 10000000 / 2040 = 4901 packets.
int packets_for_mb(int mb) {
  return static_cast<int>(static_cast<int64_t>(mb) * kBytesPerMB / kBytesPerQueuedPacket);
}

// Rounds up, so a cap set in MB reads back as the same figure: 4901 packets give (9998040 +
// 999999) / 1000000 = 10, and the default 245098 packets read back as 500.
int mb_for_packets(int64_t pkts) {
  return static_cast<int>((pkts * kBytesPerQueuedPacket + kBytesPerMB - 1) / kBytesPerMB);
}

// For example, 5000 becomes 10200, and 0 or -1 becomes 0 (no limit).
int64_t clamp_bandwidth(int v) {
  return v <= 0 ? 0 : std::clamp<int64_t>(v, kMinBandwidthLimit, kMaxBandwidthLimit);
}

// The size the socket reports, which may differ from the size asked for; with no socket (another
// backend) or a failed getsockopt it is the stored wanted size.
int socket_buffer(const udp_session* s, int optname, int wanted) {
  if (s->fd < 0) {
    return wanted;
  }
  int value = 0;
  socklen_t len = sizeof(value);
  return getsockopt(s->fd, SOL_SOCKET, optname, &value, &len) == 0 ? value : wanted;
}

// Commands that read a rate-control value. True when `cmd` is one of them.
bool get_rate_command(udp_session* s, int cmd, int* out) {
  const udp_rate_settings& r = s->opts.session.rate;
  switch (cmd) {
    // Without a set ceiling the answer is one payload per microsecond, capped to fit an int: a
    // payload of 1400 gives 1400000000.
    case CMD_GET_MAX_BANDWIDTH:
      *out = static_cast<int>(r.udpMaxBandwidth != 0
                                  ? r.udpMaxBandwidth
                                  : std::min<int64_t>(payload_of(s) * kUsPerSecond, INT32_MAX));
      return true;
    // Without a set floor the answer is one payload per 200 ms send interval: a payload of 1400
    // gives 1400 * 1000000 / 200000 = 7000.
    case CMD_GET_MIN_BANDWIDTH:
      *out = static_cast<int>(r.udpMinBandwidth != 0
                                  ? r.udpMinBandwidth
                                  : payload_of(s) * kUsPerSecond / kMaxSendIntervalUs);
      return true;
    case CMD_GET_AGGRESSIVENESS:
      *out = r.udpAggressiveness;
      return true;
    // Without a set tolerance the answer comes from the table entry for the current
    // aggressiveness, turned into packets per 1000 and rounded to nearest. The clamp keeps the
    // index within 0..2.
    case CMD_GET_PKT_LOSS_TOLERANCE: {
      const int aggr = std::clamp(r.udpAggressiveness, 0, kMaxAggressiveness);
      *out = r.pktLossTolerance != 0
                 ? r.pktLossTolerance
                 : static_cast<int>(packetLossTolerance[aggr] * kPerMille + 0.5);
      return true;
    }
    case CMD_GET_TICKLE_THRESHOLD:
      *out = r.tickleThreshold;
      return true;
    case CMD_GET_TICKLE_INTERVAL:
      *out = r.tickleInterval;
      return true;
    default:
      return false;
  }
}

// Commands that read a value. True when `cmd` is one of them.
bool get_command(udp_session* s, int cmd, int* out) {
  const session_settings& st = s->opts.session;
  switch (cmd) {
    case CMD_GET_TRACE_MASK:
      *out = static_cast<int>(s->tracer.mask());
      return true;
    case CMD_GET_UDP_PORT:
      *out = s->local_port;
      return true;
    // The reverse of CMD_SET_MTU_SIZE: the payload plus the packet header.
    case CMD_GET_MTU_SIZE:
      *out = payload_of(s) + static_cast<int>(kCpktHeaderSize);
      return true;
    case CMD_GET_RECV_BUFFER_SIZE:
      *out = socket_buffer(s, SO_RCVBUF, s->recv_buffer_bytes);
      return true;
    case CMD_GET_SEND_BUFFER_SIZE:
      *out = socket_buffer(s, SO_SNDBUF, s->send_buffer_bytes);
      return true;
    case CMD_GET_BURST_QUANTUM:
      *out = static_cast<int>(st.burst_quantum_us / kUsPerMs);
      return true;
    case CMD_GET_RECV_QUEUE_CAP:
      *out = mb_for_packets(s->opts.recvQueueMaxPkts);
      return true;
    case CMD_GET_SEND_QUEUE_CAP:
      *out = mb_for_packets(st.send_queue_max_pkts);
      return true;
    case CMD_GET_CNCT_PORT_CHNG_OK:
      *out = st.handshake.allow_port_change ? 1 : 0;
      return true;
    default:
      return get_rate_command(s, cmd, out);
  }
}

// Settings that only a session without a set-up may change. 0 or the error.
int set_idle_only(udp_session* s, int cmd, int v) {
  // Payload size and socket buffers take effect only at set-up, so any state other than idle
  // refuses them with EISCONN.
  if (state_of(s) != SES_IDLE) {
    return EISCONN;
  }
  session_settings& st = s->opts.session;
  switch (cmd) {
    case CMD_SET_MTU_SIZE:
      // The payload is the asked size less the header, clamped to the payload range, so an
      // out-of-range MTU reads back as the nearest limit. Turning off negotiation keeps the chosen
      // size fixed for the set-up.
      st.handshake.payload_size = static_cast<uint16_t>(
          std::clamp(v - static_cast<int>(kCpktHeaderSize), static_cast<int>(kMinPayload),
                     static_cast<int>(kMaxPayload)));
      st.handshake.negotiate_payload = false;
      return 0;
    case CMD_SET_RECV_BUFFER_SIZE:
      // Sizes below 32768 are raised to it. Without a socket only the stored size changes, and
      // CMD_GET_RECV_BUFFER_SIZE then reports that stored size.
      s->recv_buffer_bytes = std::max(v, kMinSocketBuffer);
      if (s->fd >= 0) {
        udp_enlarge_socket_buffer(s->fd, SO_RCVBUF, s->recv_buffer_bytes);
      }
      return 0;
    default:  // CMD_SET_SEND_BUFFER_SIZE
      s->send_buffer_bytes = std::max(v, kMinSocketBuffer);
      if (s->fd >= 0) {
        udp_enlarge_socket_buffer(s->fd, SO_SNDBUF, s->send_buffer_bytes);
      }
      return 0;
  }
}

// Keeps floor <= ceiling whenever both are set: with a floor of 50000, setting a ceiling of 20000
// lowers the floor to 20000. A floor above a set ceiling raises the ceiling instead. The running
// core gets the new limit at once.
void set_bandwidth(udp_session* s, int cmd, int v) {
  udp_rate_settings& r = s->opts.session.rate;
  const int64_t limit = clamp_bandwidth(v);
  if (cmd == CMD_SET_MAX_BANDWIDTH) {
    r.udpMaxBandwidth = limit;
    if (limit != 0 && r.udpMinBandwidth > limit) {
      r.udpMinBandwidth = limit;
    }
    if (s->core != nullptr) {
      s->core->set_max_bandwidth(limit);
    }
    return;
  }
  r.udpMinBandwidth = limit;
  if (limit != 0 && r.udpMaxBandwidth != 0 && r.udpMaxBandwidth < limit) {
    r.udpMaxBandwidth = limit;
  }
  if (s->core != nullptr) {
    s->core->set_min_bandwidth(limit);
  }
}

// Rate and pacing settings. True when `cmd` is one of them.
bool set_rate_command(udp_session* s, int cmd, int v) {
  session_settings& st = s->opts.session;
  switch (cmd) {
    case CMD_SET_MAX_BANDWIDTH:
    case CMD_SET_MIN_BANDWIDTH:
      set_bandwidth(s, cmd, v);
      return true;
    case CMD_SET_AGGRESSIVENESS:
      // The clamp to 0..2 keeps the index into kAggressivenessText valid.
      st.rate.udpAggressiveness = std::clamp(v, 0, kMaxAggressiveness);
      s->tracer.line(TRC_WINDOWS, "The transport aggressivness has been set to %s",
                     kAggressivenessText[st.rate.udpAggressiveness]);
      if (s->core != nullptr) {
        s->core->set_aggressiveness(st.rate.udpAggressiveness);
      }
      return true;
    case CMD_SET_BURST_QUANTUM: {
      // Milliseconds 0..10 are stored as microseconds, so 4 ms becomes 4000.
      const int ms = std::clamp(v, 0, kMaxBurstQuantumMs);
      st.burst_quantum_us = static_cast<uint64_t>(ms) * kUsPerMs;
      s->tracer.line(TRC_WINDOWS, "The send burst qauntum has been set to %d milliseconds", ms);
      if (s->core != nullptr) {
        s->core->set_burst_quantum(st.burst_quantum_us);
      }
      return true;
    }
    // This setting and the tickle figures only change the options, so they apply from the next
    // set-up.
    case CMD_SET_PKT_LOSS_TOLERANCE:
      st.rate.pktLossTolerance = std::clamp(v, 0, kMaxLossTolerance);
      s->tracer.line(TRC_WINDOWS, "The packet loss tolerance has been set to %d packets/1000",
                     st.rate.pktLossTolerance);
      return true;
    case CMD_SET_TICKLE_THRESHOLD:
      st.rate.tickleThreshold = std::clamp(v, kMinTickleThreshold, kMaxTickleThreshold);
      return true;
    case CMD_SET_TICKLE_INTERVAL:
      st.rate.tickleInterval = std::clamp(v, kMinTickleInterval, kMaxTickleInterval);
      return true;
    default:
      return false;
  }
}

// Queue, close and set-up settings. True when `cmd` is one of them.
bool set_session_command(udp_session* s, int cmd, int v) {
  session_settings& st = s->opts.session;
  switch (cmd) {
    case CMD_SET_TRACE_MASK:
      s->tracer.set_mask(static_cast<uint32_t>(v));
      return true;
    case CMD_SET_RECV_QUEUE_CAP:
      // The MB figure is clamped to 10..500 first. The connection table is updated too, so the new
      // cap applies to the running session.
      s->opts.recvQueueMaxPkts = packets_for_mb(std::clamp(v, kMinRecvQueueMB, kMaxRecvQueueMB));
      if (s->cnx != nullptr) {
        s->cnx->set_recv_queue_cap(s->opts.recvQueueMaxPkts);
      }
      return true;
    case CMD_SET_SEND_QUEUE_CAP:
      // The send cap is clamped to 1..35 MB and, not reaching the core, waits for the next set-up.
      st.send_queue_max_pkts =
          static_cast<uint32_t>(packets_for_mb(std::clamp(v, kMinSendQueueMB, kMaxSendQueueMB)));
      return true;
    case CMD_SET_CNCT_PORT_CHNG_OK:
      st.handshake.allow_port_change = v != 0;
      return true;
    case CMD_SET_NO_DRAIN_ON_CLOSE:
      st.no_drain_on_close = v != 0;
      if (s->core != nullptr) {
        s->core->set_no_drain(st.no_drain_on_close);
      }
      return true;
    default:
      return false;
  }
}

// Only the counters the core keeps are copied. The receive and send window high-water marks stay
// at the zero the caller reset them to.
void fill_session_stats(const session_counters& c, udptrans_stats* out) {
  out->pkts_sent = c.pkts_sent;
  out->pkts_resent = c.pkts_resent;
  out->pkts_acked = c.pkts_acked;
  out->pkts_received = c.pkts_received;
  out->pkts_rejected_dup = c.pkts_rejected_dup;
  out->pkts_rejected_left = c.pkts_rejected_left;
  out->pkts_rejected_right = c.pkts_rejected_right;
  out->bytes_sent = c.bytes_sent;
  out->bytes_resent = c.bytes_resent;
  out->bytes_acked = c.bytes_acked;
  out->bytes_received = c.bytes_received;
  out->send_window_filled_count = static_cast<int>(c.send_window_filled_count);
}

// One command of udptrans_cntrl (lock held). 0 or the error.
int run_command(udp_session* s, int cmd, void* cmdArg) {
  // This is checked before the null test, since this command takes no argument.
  if (cmd == CMD_DUMP_TRACE) {
    return 0;  // lines go to the trace routine as they happen
  }
  if (cmdArg == nullptr) {
    return EINVAL;
  }
  if (cmd == CMD_SET_ROUTING_INFO) {
    return s->routes.set(*static_cast<const ROUTING_INFO*>(cmdArg));
  }
  // For all other commands the int is both in and out: get commands write it, set commands read
  // it.
  auto* arg = static_cast<int*>(cmdArg);
  if (get_command(s, cmd, arg)) {
    return 0;
  }
  // These three go through set_idle_only, so their failure (EISCONN) reaches the caller; the other
  // setters cannot fail once the command is known.
  if (cmd == CMD_SET_MTU_SIZE || cmd == CMD_SET_RECV_BUFFER_SIZE ||
      cmd == CMD_SET_SEND_BUFFER_SIZE) {
    return set_idle_only(s, cmd, *arg);
  }
  if (set_rate_command(s, cmd, *arg) || set_session_command(s, cmd, *arg)) {
    return 0;
  }
  // An unknown command number ends here.
  return EINVAL;
}

}  // namespace

int udptrans_cntrl(UDP_SESSION sess, int cmd, void* cmdArg) {
  constexpr const char* kApi = "udptrans_cntrl";
  // run_command gives a positive errno or 0, which is mapped onto the call's -1 or 0 return with
  // the error number set.
  return session_call(sess, kApi, cmd, 0, true, [&](std::unique_lock<std::mutex>&) {
    const int err = run_command(sess, cmd, cmdArg);
    return err == 0 ? api_exit(sess, kApi, 0) : api_fail(sess, kApi, err);
  });
}

// Unlike the other calls, this one takes the lock directly. A session without a core answers
// all-zero counters and still succeeds.
int udptrans_get_session_stats(UDP_SESSION sess, udptrans_stats* stats) {
  if (sess == nullptr || stats == nullptr) {
    SetErrorNum(EINVAL, ERRNUM_CAT_SOCKET);
    return -1;
  }
  std::lock_guard<std::mutex> g(sess->lock);
  *stats = udptrans_stats{};
  if (sess->core != nullptr) {
    fill_session_stats(sess->core->counters(), stats);
  }
  return 0;
}

int udptrans_get_connection_stats(UDP_SESSION sess, int lclCid, udptrans_stats* stats) {
  if (sess == nullptr || stats == nullptr) {
    SetErrorNum(EINVAL, ERRNUM_CAT_SOCKET);
    return -1;
  }
  std::lock_guard<std::mutex> g(sess->lock);
  // No table or an unknown id fails with EINVAL; only the four per-connection counters are filled,
  // and the rest stay zero.
  const connection* c = sess->cnx != nullptr ? sess->cnx->get(lclCid) : nullptr;
  if (c == nullptr) {
    SetErrorNum(EINVAL, ERRNUM_CAT_SOCKET);
    return -1;
  }
  *stats = udptrans_stats{};
  stats->pkts_sent = c->data_pkts_sent;
  stats->bytes_sent = c->bytes_sent;
  stats->pkts_received = c->data_pkts_received;
  stats->bytes_received = c->bytes_received;
  return 0;
}

}  // namespace udptrans
