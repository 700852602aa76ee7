// Send-rate control and receive-window calculation (see udptrans_rate.hpp).
#include "transport/udptrans_rate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "transport/udptrans_seq.hpp"
#include "transport/udptrans_trace.hpp"

namespace udptrans {

// Each of these seven tables holds one value per aggressiveness level 0, 1 and 2, always indexed
// through aggr(). The increment factor divides the current interval to form a probe interval. The
// decrement factor divides a block's interval on a decrease. probeDelay feeds suppress_count.
// packetLossTolerance applies only when no tolerance is configured. The two degradation tolerances
// bound receive/send by protocol version. The sustainable threshold bounds the actual/nominal send
// rate.
const double rateIncrementFactor[3] = {1.03, 1.04, 1.05};
const double rateDecrementFactor[3] = {0.91, 0.93, 0.94};
const int probeDelay[3] = {8, 4, 2};
const double packetLossTolerance[3] = {0.01, 0.02, 0.03};
const double newReceiveRateDegradationTolerance[3] = {0.9, 0.85, 0.8};
const double oldReceiveRateDegradationTolerance[3] = {0.8, 0.75, 0.7};
const double sustainableSendRateThreshold[3] = {0.95, 0.925, 0.9};

namespace {

// From this protocol version on, block_figures_of uses the rates the receiver reports instead of
// counting acknowledgements, and degradation_tolerance picks the "new" table.
constexpr int kProtocolRecvBandwidth = 5;  // the receiver reports its rate from here on
// udp_rate_init clamps the configured loss tolerance to 0..500. loss_tolerance divides it by 1000,
// so the top value means half the packets of an interval.
constexpr int kMaxLossTolerance = 500;     // packets per 1000
// Used only for protocol versions below kProtocolRecvBandwidth, to turn a block's capture interval
// into the number of acknowledgements it should have drawn.
constexpr int64_t kAckCadenceUs = 10000;  // one acknowledgement expected per 10 ms

// Forwards to trace_vline with the session's callback and context. The format attribute lets every
// call's arguments be checked against its printf string.
__attribute__((format(printf, 2, 3))) void rtrace(const udp_rate_state* st, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  trace_vline(st->trace, st->traceCtx, fmt, ap);
  va_end(ap);
}

// Clamped again here so the tables are never indexed outside 0..2, even when cfg was filled
// without udp_rate_init.
int aggr(const udp_rate_state* st) {
  return std::clamp(st->cfg.udpAggressiveness, 0, 2);
}

// bytes/s shown for an interval
long rate_bytes(const udp_rate_state* st, int64_t interval) {
  // The quotient is truncated before the payload multiplies it. With payload 1464, interval 250
  // gives 4000 × 1464 = 5 856 000. Interval 300 gives 3333 × 1464 = 4 879 512. A zero or negative
  // interval shows 0.
  return interval > 0 ? static_cast<long>(RATE_US_PER_SECOND / interval * st->payloadSize) : 0;
}

int64_t clamp_interval(const udp_rate_state* st, int64_t interval) {
  return std::clamp(interval, st->minSendInterval, st->maxSendInterval);
}

// ceil(1 000 000 / (bytesPerSecond / payload)) = ceil(1 000 000 x payload / bytesPerSecond),
// in exact integer arithmetic, bounded to the interval range.
int64_t interval_for_bandwidth(int64_t bytesPerSecond, int payload) {
  // The bandwidth is kept at 1 or more so the division is defined, and bps - 1 is added to round
  // up. Example: 7 000 000 bytes/s with payload 1464 gives (1 464 000 000 + 6 999 999) / 7 000 000
  // = 210, where the exact value is 209.14. The result is then clamped.
  const int64_t bps = std::max<int64_t>(1, bytesPerSecond);
  const int64_t us = (RATE_US_PER_SECOND * payload + bps - 1) / bps;
  return std::clamp(us, RATE_MIN_SEND_INTERVAL_US, RATE_MAX_SEND_INTERVAL_US);
}

// A non-positive value means "no limit" and becomes 0. Every caller tests the limits with "> 0".
// Positive values are held to the supported bandwidth range.
int64_t clamp_bandwidth(int64_t bytesPerSecond) {
  if (bytesPerSecond <= 0) {
    return 0;
  }
  return std::clamp(bytesPerSecond, RATE_MIN_BANDWIDTH_BYTES, RATE_MAX_BANDWIDTH_BYTES);
}

// Counts the probe slots to skip after a decrease or a failed probe: probeDelay divided by the
// number of capture steps in the current capture interval, never below 1. Example at
// aggressiveness 0 (delay 8): a capture interval of three steps gives 2. One of ten steps gives 0,
// which is raised to 1.
int suppress_count(const udp_rate_state* st) {
  const int64_t steps = std::max<int64_t>(1, st->sendRateCaptureInterval / RATE_CAPTURE_STEP_US);
  return std::max<int>(1, static_cast<int>(probeDelay[aggr(st)] / steps));
}

// A configured tolerance is in packets per 1000, so 20 becomes 0.02. Zero, which is also what init
// makes of negatives, selects the table value.
double loss_tolerance(const udp_rate_state* st) {
  if (st->cfg.pktLossTolerance > 0) {
    return st->cfg.pktLossTolerance / 1000.0;
  }
  return packetLossTolerance[aggr(st)];
}

double degradation_tolerance(const udp_rate_state* st) {
  return st->cfg.protocolVersion >= kProtocolRecvBandwidth
             ? newReceiveRateDegradationTolerance[aggr(st)]
             : oldReceiveRateDegradationTolerance[aggr(st)];
}

}  // namespace

// The trace callback and its context are saved before the memset and restored after it, so tracing
// the caller set up survives. Every other field starts at zero. This must run before any other
// function touches the state.
void udp_rate_init(udp_rate_state* st, const udp_rate_settings& cfg, int payloadSize) {
  const udp_rate_trace_fn trace = st->trace;
  void* const traceCtx = st->traceCtx;
  std::memset(static_cast<void*>(st), 0, sizeof(*st));
  st->trace = trace;
  st->traceCtx = traceCtx;
  st->cfg = cfg;
  // Configuration is normalised once. If the floor bandwidth lies above the ceiling, the floor is
  // lowered to the ceiling.
  st->cfg.udpAggressiveness = std::clamp(cfg.udpAggressiveness, 0, 2);
  st->cfg.pktLossTolerance = std::clamp(cfg.pktLossTolerance, 0, kMaxLossTolerance);
  st->cfg.udpMaxBandwidth = clamp_bandwidth(cfg.udpMaxBandwidth);
  st->cfg.udpMinBandwidth = clamp_bandwidth(cfg.udpMinBandwidth);
  if (st->cfg.udpMaxBandwidth > 0 && st->cfg.udpMinBandwidth > st->cfg.udpMaxBandwidth) {
    st->cfg.udpMinBandwidth = st->cfg.udpMaxBandwidth;
  }
  // Payload is kept at 1 or more so interval and rate_bytes arithmetic never multiply by zero.
  st->payloadSize = std::max(1, payloadSize);
  // The starting interval of 250 µs is brought into the configured range by the recompute call
  // below.
  st->sendInterval = 250;
  st->minSendInterval = RATE_MIN_SEND_INTERVAL_US;
  st->maxSendInterval = RATE_MAX_SEND_INTERVAL_US;
  st->bestSustainedInterval = RATE_MAX_SEND_INTERVAL_US;
  st->minProbedInterval = RATE_MAX_SEND_INTERVAL_US;
  st->sendRateCaptureInterval = RATE_CAPTURE_STEP_US;
  st->probeInterval = RATE_PROBE_INTERVAL_SHORT;
  st->quickstartBurstSize = RATE_QUICKSTART_BURST;
  st->recvWindowSize = RECV_WINDOW_CONNECT;
  st->recvWindowHighWaterMark = RECV_WINDOW_CONNECT;
  // The recompute also clears bandwidthMeasured. The first block therefore follows the measurement
  // path in initialize_send_rate_info.
  recompute_send_interval_limits(st);
}

// Turns the bandwidth limits into the interval range: the ceiling bandwidth gives the minimum
// interval and the floor gives the maximum. Each limit is traced when its interval changed. Every
// call also clears bandwidthMeasured. A payload change, a limit change or a tickle therefore all
// lead to a new measurement burst once enough data is queued and nothing is unacknowledged.
void recompute_send_interval_limits(udp_rate_state* st) {
  const int payload = st->payloadSize;
  const int64_t oldMin = st->minSendInterval;
  const int64_t oldMax = st->maxSendInterval;
  st->minSendInterval = st->cfg.udpMaxBandwidth > 0
                            ? interval_for_bandwidth(st->cfg.udpMaxBandwidth, payload)
                            : RATE_MIN_SEND_INTERVAL_US;
  st->maxSendInterval = st->cfg.udpMinBandwidth > 0
                            ? interval_for_bandwidth(st->cfg.udpMinBandwidth, payload)
                            : RATE_MAX_SEND_INTERVAL_US;
  // A floor's interval is never shorter than the ceiling's.
  st->maxSendInterval = std::max(st->maxSendInterval, st->minSendInterval);
  // Traced only when the ceiling is set and its interval actually moved. The same change is not
  // logged again on a repeat call.
  if (st->cfg.udpMaxBandwidth > 0 && st->minSendInterval != oldMin) {
    rtrace(st,
           "The transport rate ceiling has been set to %d bytes/sec (minimum send interval will "
           "be %d which is approx %d bytes/sec for a payload size of %d)\n",
           static_cast<int>(st->cfg.udpMaxBandwidth), static_cast<int>(st->minSendInterval),
           static_cast<int>(rate_bytes(st, st->minSendInterval)), payload);
  }
  if (st->cfg.udpMinBandwidth > 0 && st->maxSendInterval != oldMax) {
    rtrace(st,
           "The transport rate floor has been set to %d bytes/sec (maximum send interval will be "
           "%d which is approx %d bytes/sec for a payload size of %d)\n",
           static_cast<int>(st->cfg.udpMinBandwidth), static_cast<int>(st->maxSendInterval),
           static_cast<int>(rate_bytes(st, st->maxSendInterval)), payload);
  }
  // The next initialize_send_rate_info then plans an unmeasured block: a short regular block, a
  // measurement burst or a pause.
  st->bandwidthMeasured = false;
  const int64_t previous = st->sendInterval;
  // The current interval is pulled into the new range, for example lengthened when a lower ceiling
  // raised minSendInterval.
  st->sendInterval = clamp_interval(st, st->sendInterval);
  rtrace(st,
         "SR capture: Initial send rate is %ld bytes/second, previous rate was %ld bytes/second\n",
         rate_bytes(st, st->sendInterval), rate_bytes(st, previous));
}

// Lowering the ceiling below the floor drags the floor down with it. udp_rate_set_min_bandwidth
// does the reverse, so the limit set last wins.
void udp_rate_set_max_bandwidth(udp_rate_state* st, int64_t bytesPerSecond) {
  st->cfg.udpMaxBandwidth = clamp_bandwidth(bytesPerSecond);
  if (st->cfg.udpMaxBandwidth > 0 && st->cfg.udpMinBandwidth > st->cfg.udpMaxBandwidth) {
    st->cfg.udpMinBandwidth = st->cfg.udpMaxBandwidth;
  }
  recompute_send_interval_limits(st);
}

// Raising the floor above the ceiling lifts the ceiling to match.
void udp_rate_set_min_bandwidth(udp_rate_state* st, int64_t bytesPerSecond) {
  st->cfg.udpMinBandwidth = clamp_bandwidth(bytesPerSecond);
  if (st->cfg.udpMaxBandwidth > 0 && st->cfg.udpMinBandwidth > st->cfg.udpMaxBandwidth) {
    st->cfg.udpMaxBandwidth = st->cfg.udpMinBandwidth;
  }
  recompute_send_interval_limits(st);
}

// A new payload changes the interval each bandwidth limit needs, so the range is recomputed and a
// remeasurement follows.
void udp_rate_set_payload(udp_rate_state* st, int payloadSize) {
  st->payloadSize = std::max(1, payloadSize);
  recompute_send_interval_limits(st);
}

// The probe interval is floor(current / increment factor). Example at aggressiveness 0 with 250
// µs: floor(242.7) = 242, about 132 packets/s faster. If the factor gains under one packet/s, the
// interval for exactly one more packet/s is used: 1 000 000 µs gives 970 873, only 0.03 faster, so
// floor(1e6 / 2) = 500 000 is used instead. A result not shorter than the current interval returns
// 0, meaning "no probe".
int64_t udp_rate_probe_interval(const udp_rate_state* st) {
  const int64_t current = std::max<int64_t>(1, st->sendInterval);
  const double perSecond = static_cast<double>(RATE_US_PER_SECOND);
  double probe = std::floor(static_cast<double>(current) / rateIncrementFactor[aggr(st)]);
  // At least one packet per second faster than the current rate.
  if (probe < 1 || perSecond / probe - perSecond / static_cast<double>(current) < 1) {
    probe = std::floor(perSecond / (1 + perSecond / static_cast<double>(current)));
  }
  // The ceiling applies after the raise: a probe is never faster than it.
  const int64_t result = std::max<int64_t>(static_cast<int64_t>(probe), st->minSendInterval);
  // When minSendInterval is at or above the current interval, the raise to the ceiling makes
  // result equal to current, which returns 0.
  return result < current ? result : 0;
}

namespace {

// A measurement flag takes precedence over a probe flag; a block with neither is regular.
const char* block_kind(int flags) {
  if (flags & SRI_FLAG_MEASUREMENT) {
    return "measurement";
  }
  return (flags & SRI_FLAG_PROBE) ? "probe" : "regular";
}

// Makes a probe slot a probe when nothing holds it back.
void plan_probe_slot(udp_rate_state* st, send_rate_info* sri) {
  // Three checks hold a probe back, in order. A suppression count is used up one slot at a time;
  // the trace shows the count before the decrement. A probe whose result is still pending also
  // holds it back, and so does a rate already at the ceiling.
  const bool suppressed = st->probeSupressCount > 0;
  if (suppressed) {
    st->probeSupressCount--;
    rtrace(st,
           "SR capture: The next rate probe will be supressed, there are still %d probe "
           "intervals left for settling\n",
           st->probeSupressCount + 1);
    return;
  }
  if (st->probesPaused) {
    rtrace(st,
           "SR capture: The next rate probe will be supressed, there are no results from the "
           "last probe yet\n");
    return;
  }
  const int64_t probe = udp_rate_probe_interval(st);
  if (probe == 0) {
    rtrace(st,
           "SR capture: The next rate probe will be supressed, we are already sending at the "
           "maximum rate\n");
    return;
  }
  // probesPaused stays set until evaluate_probe runs, so at most one probe is ever awaiting its
  // result. minProbedInterval keeps the shortest interval ever probed.
  sri->sri_flags |= SRI_FLAG_PROBE;
  sri->sri_send_interval = probe;
  st->minProbedInterval = std::min(st->minProbedInterval, probe);
  st->probesPaused = true;
}

// Packets of a regular or probe block; adjusts the capture interval toward 100..199 packets.
int plan_length(udp_rate_state* st, int64_t interval) {
  // The packet count is capture / interval. When it reaches the shorten threshold, the capture
  // interval shrinks a step at a time while the count stays at or above the minimum. When the
  // count is below the minimum, the capture interval grows up to the maximum. Shrinking to a
  // single step selects the short probe interval; growing past one step selects the long one.
  int64_t capture = st->sendRateCaptureInterval;
  int64_t packets = capture / interval;
  if (packets >= RATE_CAPTURE_SHORTEN_PACKETS && capture > RATE_CAPTURE_STEP_US) {
    while (packets >= RATE_CAPTURE_MIN_PACKETS && capture > RATE_CAPTURE_STEP_US) {
      capture -= RATE_CAPTURE_STEP_US;
      packets = capture / interval;
    }
    if (capture == RATE_CAPTURE_STEP_US) {
      st->probeInterval = RATE_PROBE_INTERVAL_SHORT;
    }
  }
  if (packets < RATE_CAPTURE_MIN_PACKETS) {
    while (packets < RATE_CAPTURE_MIN_PACKETS && capture < RATE_CAPTURE_MAX_US) {
      capture += RATE_CAPTURE_STEP_US;
      packets = capture / interval;
    }
    if (capture > RATE_CAPTURE_STEP_US) {
      st->probeInterval = RATE_PROBE_INTERVAL_LONG;
    }
  }
  st->sendRateCaptureInterval = capture;
  // At least one packet, even when the interval is longer than the whole capture interval.
  return static_cast<int>(std::max<int64_t>(1, packets));
}

}  // namespace

// Starts the block in slot sri_array_idx at now, from nextSequence, at the current interval. Until
// the bandwidth is measured, the slot becomes one of three things: a short regular block sized to
// the queue when too little is queued for a burst, a measurement burst when nothing is
// unacknowledged, or otherwise a pause. Once the bandwidth is measured, every probeInterval-th
// slot may become a probe and each block's length comes from plan_length.
void initialize_send_rate_info(udp_rate_state* st, uint64_t now, const udp_rate_send_view& v) {
  const int idx = st->sri_array_idx;
  send_rate_info* sri = &st->sri_array[idx];
  std::memset(static_cast<void*>(sri), 0, sizeof(*sri));
  sri->sri_flags = SRI_FLAG_ACTIVE;
  sri->sri_start_time = now;
  sri->sri_first_sequence = v.nextSequence;
  sri->sri_send_interval = st->sendInterval;
  // A paused slot stays active with zero packets. udp_rate_on_packet_sent therefore returns 0 for
  // it and it never completes. udp_rate_on_ack restarts the same slot once no packet is
  // unacknowledged.
  if (st->sendsPaused) {
    return;
  }
  int packets = 0;
  if (!st->bandwidthMeasured) {
    if (v.queuedPackets < st->quickstartBurstSize) {
      // Too little data for a burst: a short regular block (at least one packet).
      packets = static_cast<int>(std::max<int64_t>(1, v.queuedPackets));
      rtrace(st,
             "SR capture: The special rate measurement interval of %d packets postponed: "
             "insufficient queued data available\n",
             st->quickstartBurstSize);
    } else if (v.unackedPackets == 0) {
      sri->sri_flags |= SRI_FLAG_MEASUREMENT;
      sri->sri_send_interval = st->minSendInterval;
      packets = st->quickstartBurstSize;
      rtrace(st,
             "SR capture: The next interval will be a special rate measurement interval of %d "
             "packets at a maximum rate of %d bytes/second\n",
             packets, static_cast<int>(rate_bytes(st, st->minSendInterval)));
    } else {
      st->sendsPaused = true;
      rtrace(st,
             "SR capture: Delaying start of measurement rate capture interval %d - awaiting "
             "completion of outstanding activity\n",
             idx);
      return;
    }
  } else {
    // With probeInterval 4, slots 0, 4, 8 and so on are probe candidates. The max guards a zero
    // probeInterval.
    if (idx % std::max(1, st->probeInterval) == 0) {
      plan_probe_slot(st, sri);
    }
    // The length comes from the block's own interval. A probe's shorter interval therefore gets
    // more packets in the same capture interval.
    packets = plan_length(st, sri->sri_send_interval);
  }
  // Recorded per block because the older protocol's receive estimate divides this figure by the
  // acknowledgement cadence.
  sri->sri_capture_interval = st->sendRateCaptureInterval;
  sri->sri_pkts_send_count = packets;
  sri->sri_pkts_remaining = packets;
  rtrace(st,
         "SR capture: Starting %s rate capture interval %d at seq %d, packet send count is %d, "
         "interval length is %d microseconds\n",
         block_kind(sri->sri_flags), idx, static_cast<int>(v.nextSequence), packets,
         static_cast<int>(st->sendRateCaptureInterval));
  rtrace(st,
         "SR capture: For this send rate interval the send interval will be %lld which is "
         "approximately %ld bytes/second\n",
         static_cast<long long>(sri->sri_send_interval), rate_bytes(st, sri->sri_send_interval));
}

// Pacing follows the active block's interval, so probe and measurement blocks are paced faster
// than the current rate. With no active block it uses the current interval. The result is never
// below 1 µs.
int64_t udp_rate_pacing_interval(const udp_rate_state* st) {
  const send_rate_info& sri = st->sri_array[st->sri_array_idx];
  const int64_t interval =
      (sri.sri_flags & SRI_FLAG_ACTIVE) ? sri.sri_send_interval : st->sendInterval;
  return std::max<int64_t>(1, interval);
}

namespace {

// The block at sri_array_idx sent its last packet: close it and start the next one.
void complete_block(udp_rate_state* st, uint64_t now, uint32_t seq, const udp_rate_send_view& v) {
  const int idx = st->sri_array_idx;
  send_rate_info* sri = &st->sri_array[idx];
  sri->sri_flags |= SRI_FLAG_SENDING_COMPLETE;
  sri->sri_last_sequence = seq;
  sri->sri_capture_time = now;
  // Duration and the rate derived from it feed the trace only. The evaluation recomputes them from
  // sri_capture_time.
  const uint64_t duration = now - sri->sri_start_time;
  const int64_t sent = sri->sri_pkts_send_count + sri->sri_pkts_resent_count;
  rtrace(st,
         "SR capture: Sending complete for %s rate capture interval %d, ending seq is %d, packet "
         "sent count is %d, rate is %d\n",
         block_kind(sri->sri_flags), idx, static_cast<int>(seq), sri->sri_pkts_send_count,
         duration > 0 ? static_cast<int>(sent * RATE_US_PER_SECOND / duration) : 0);
  if (sri->sri_flags & SRI_FLAG_PROBE) {
    rtrace(st, "SR capture: Rate probe over. Reverting to the current rate of %ld bytes/second\n",
           rate_bytes(st, st->sendInterval));
  }
  // When the next slot is the oldest block still awaiting results, the ring is full. That block is
  // dropped unevaluated (flags 0) and the oldest index moves past it. next != idx covers a ring of
  // one slot.
  int next = (idx + 1) % SRI_ARRAY_SIZE;
  if (next == st->sri_last_acked_idx && next != idx) {
    // The ring is full of blocks still waiting for results: give up on the oldest.
    st->sri_array[next].sri_flags = 0;
    st->sri_last_acked_idx = (next + 1) % SRI_ARRAY_SIZE;
  }
  st->sri_array_idx = next;
  initialize_send_rate_info(st, now, v);
}

}  // namespace

// Counts a send against the current block and returns the measurement marks for the packet. The
// first packet of a burst (remaining equals planned) is FIRST, the last is LAST, and the rest are
// INSIDE. A 3-packet burst is marked FIRST, INSIDE, LAST; a 1-packet burst gets only FIRST. The
// send that empties the block completes it and starts the next block immediately.
int udp_rate_on_packet_sent(udp_rate_state* st, uint64_t now, uint32_t seq,
                            const udp_rate_send_view& v) {
  send_rate_info* sri = &st->sri_array[st->sri_array_idx];
  if (!(sri->sri_flags & SRI_FLAG_ACTIVE) || (sri->sri_flags & SRI_FLAG_SENDING_COMPLETE) ||
      sri->sri_pkts_remaining <= 0) {
    return 0;
  }
  int marks = 0;
  if (sri->sri_flags & SRI_FLAG_MEASUREMENT) {
    if (sri->sri_pkts_remaining == sri->sri_pkts_send_count) {
      marks = CPKT_FLAG_MEASURE_FIRST;
    } else if (sri->sri_pkts_remaining == 1) {
      marks = CPKT_FLAG_MEASURE_LAST;
    } else {
      marks = CPKT_FLAG_MEASURE_INSIDE;
    }
  }
  if (--sri->sri_pkts_remaining == 0) {
    complete_block(st, now, seq, v);
  }
  return marks;
}

// Resends count toward the sent figure used for the block's actual rate, but do not use up its
// planned packets.
void udp_rate_on_packet_resent(udp_rate_state* st) {
  send_rate_info* sri = &st->sri_array[st->sri_array_idx];
  if (sri->sri_flags & SRI_FLAG_ACTIVE) {
    sri->sri_pkts_resent_count++;
  }
}

// Stalls are counted even after the block finished sending. Idle time below is counted only while
// it is still sending.
void udp_rate_on_send_stalled(udp_rate_state* st) {
  send_rate_info* sri = &st->sri_array[st->sri_array_idx];
  if (sri->sri_flags & SRI_FLAG_ACTIVE) {
    sri->sri_stalled_count++;
  }
}

void udp_rate_on_send_idle(udp_rate_state* st) {
  send_rate_info* sri = &st->sri_array[st->sri_array_idx];
  if ((sri->sri_flags & SRI_FLAG_ACTIVE) && !(sri->sri_flags & SRI_FLAG_SENDING_COMPLETE)) {
    sri->sri_idle_count++;
  }
}

// Walks from the oldest unevaluated block to the current one. The loss is charged to the first
// active block that began at or before seq and is either still sending or ended at or after it.
// Comparisons use sequence wraparound. A seq that matches no block is not counted.
void udp_rate_on_packet_lost(udp_rate_state* st, uint32_t seq) {
  for (int i = st->sri_last_acked_idx;; i = (i + 1) % SRI_ARRAY_SIZE) {
    send_rate_info* sri = &st->sri_array[i];
    if ((sri->sri_flags & SRI_FLAG_ACTIVE) && seq_ahead_or_equal(seq, sri->sri_first_sequence)) {
      const bool complete = (sri->sri_flags & SRI_FLAG_SENDING_COMPLETE) != 0;
      if (!complete || seq_ahead_or_equal(sri->sri_last_sequence, seq)) {
        sri->sri_pkts_lost_count++;
        return;
      }
    }
    if (i == st->sri_array_idx) {
      return;
    }
  }
}

namespace {

// The figures an evaluation compares (rates in packets/s).
struct block_figures {
  double nominal = 0;
  double actual = 0;
  double receive = 0;  // 0 = the receiver gave no information
  double loss = 0;
  double recvRatio = 1;  // receive / actual, 1 without information
  double sustained = 1;  // actual / nominal
};

// Nominal rate is 1e6 / interval; actual rate is sent packets, resends included, over the block's
// duration. Example: interval 250 gives 4000 packets/s nominal. 200 packets in 55 000 µs gives
// about 3636 packets/s actual, and sustained ≈ 0.909.
block_figures block_figures_of(const udp_rate_state* st, const send_rate_info& sri) {
  block_figures f;
  const double perSecond = static_cast<double>(RATE_US_PER_SECOND);
  f.nominal = perSecond / static_cast<double>(std::max<int64_t>(1, sri.sri_send_interval));
  const double sent = sri.sri_pkts_send_count + sri.sri_pkts_resent_count;
  const uint64_t duration = sri.sri_capture_time - sri.sri_start_time;
  // A block sent within one microsecond shows no pace of its own: take the nominal rate.
  f.actual = (sri.sri_capture_time > sri.sri_start_time && duration > 0)
                 ? sent * perSecond / static_cast<double>(duration)
                 : f.nominal;
  if (st->cfg.protocolVersion >= kProtocolRecvBandwidth) {
    // A burst uses the last reported rate. Other blocks use the mean of every rate credited to
    // them. With no report, receive stays 0.
    if (sri.sri_recv_bandwidth_counter > 0 && (sri.sri_flags & SRI_FLAG_MEASUREMENT)) {
      // A burst is judged by the receiver's measurement of it, which the acknowledgement that
      // covers its last packet carries; earlier acknowledgements carry the rate from before.
      f.receive = static_cast<double>(sri.sri_recv_bandwidth_last);
    } else if (sri.sri_recv_bandwidth_counter > 0) {
      f.receive = static_cast<double>(sri.sri_recv_bandwidth_accumulator) /
                  static_cast<double>(sri.sri_recv_bandwidth_counter);
    }
  } else {
    // Older protocol: expected acknowledgements are capture interval / 10 000 µs, at least 1.
    // Receive is expected / counted × nominal. Example: a 100 000 µs capture expects 10; with 10
    // counted, receive equals nominal. Without enough packets sent or without any acknowledgement,
    // nominal is used.
    const int64_t expected = std::max<int64_t>(1, sri.sri_capture_interval / kAckCadenceUs);
    f.receive = (sri.sri_pkts_send_count >= expected && sri.sri_recv_bandwidth_counter > 0)
                    ? static_cast<double>(expected) /
                          static_cast<double>(sri.sri_recv_bandwidth_counter) * f.nominal
                    : f.nominal;
  }
  // Loss is measured against sent plus lost packets: 196 sent and 4 lost gives 4/200 = 0.02.
  const int planned = sri.sri_pkts_send_count + sri.sri_pkts_lost_count;
  f.loss = planned > 0 ? static_cast<double>(sri.sri_pkts_lost_count) / planned : 0;
  // Without a receive figure the ratio stays 1, so the ratio tests that follow pass.
  if (f.receive > 0 && f.actual > 0) {
    f.recvRatio = f.receive / f.actual;
  }
  f.sustained = f.nominal > 0 ? f.actual / f.nominal : 1;
  return f;
}

void trace_unchanged(const udp_rate_state* st, const send_rate_info& sri, const char* why) {
  rtrace(st,
         "SR capture: The send rate will remain at %ld bytes/second (interval rate was %ld "
         "bytes/second) - %s\n",
         rate_bytes(st, st->sendInterval), rate_bytes(st, sri.sri_send_interval), why);
}

// No loss but a stall, which counts only up to protocol version 5, restarts the burst with
// bandwidthMeasured still false. No loss sets the interval to ceil(1e6 / receive); 8000 packets/s
// gives 125 µs, capped at 1e12 before the conversion and then clamped. Loss halves the burst: a
// burst that was at least the retry minimum restarts smaller, otherwise the fallback interval is
// taken and the bandwidth counts as measured.
void evaluate_measurement(udp_rate_state* st, const send_rate_info& sri, const block_figures& f) {
  const bool stalled = st->cfg.protocolVersion <= kProtocolRecvBandwidth && sri.sri_stalled_count;
  if (sri.sri_pkts_lost_count == 0 && stalled) {
    st->lastOutcome = RATE_OUTCOME_MEASURE_RESTART;
    rtrace(st,
           "SR capture: Will restart the measurement rate capture interval because sending "
           "stalled on the previous attempt\n");
  } else if (sri.sri_pkts_lost_count == 0) {
    st->quickstartBurstSize = RATE_QUICKSTART_BURST;
    if (f.receive > 0) {
      const double us = std::ceil(static_cast<double>(RATE_US_PER_SECOND) / f.receive);
      st->sendInterval = clamp_interval(st, static_cast<int64_t>(std::min(us, 1e12)));
    }  // without a receive figure the current interval stays
    st->bandwidthMeasured = true;
    st->lastOutcome = RATE_OUTCOME_MEASURED;
    rtrace(st, "SR capture: The measured link rate was %ld bytes/second\n",
           rate_bytes(st, st->sendInterval));
  } else {
    const int oldBurst = st->quickstartBurstSize;
    st->quickstartBurstSize = std::max(1, oldBurst / 2);
    if (oldBurst >= RATE_QUICKSTART_MIN_RETRY_BURST) {
      st->lastOutcome = RATE_OUTCOME_MEASURE_RESTART;
      rtrace(st,
             "SR capture: Will restart the measurement rate capture interval with a smaller "
             "quick start burst because of packet loss\n");
    } else {
      // The burst size is restored so a later remeasurement starts at full size again.
      st->quickstartBurstSize = RATE_QUICKSTART_BURST;
      st->sendInterval =
          clamp_interval(st, std::min(RATE_MEASUREMENT_FALLBACK_US, st->maxSendInterval));
      st->bandwidthMeasured = true;
      st->lastOutcome = RATE_OUTCOME_MEASURE_FALLBACK;
      rtrace(st,
             "SR capture: Decreasing the initial send rate to %ld bytes/second, (excessive "
             "packet loss of %d pkts/1000)\n",
             rate_bytes(st, st->sendInterval), static_cast<int>(std::ceil(1000 * f.loss)));
    }
  }
  // Every measurement outcome skips at least the next probe slot, without shortening a longer
  // suppression already set.
  st->probeSupressCount = std::max(st->probeSupressCount, 1);
}

// A failed probe resets the suppression count to the full suppress_count value, even when some
// slots were still left to skip.
void probe_failed(udp_rate_state* st, const send_rate_info& sri, bool lowBandwidth, int figure) {
  st->probeSupressCount = suppress_count(st);
  st->lastOutcome = RATE_OUTCOME_PROBE_FAILED;
  if (lowBandwidth) {
    rtrace(st,
           "SR capture: Rate probe of %ld bytes/seconds was unsuccessful (low bandwidth %d%%) - "
           "the next %d probe attempts will be supressed\n",
           rate_bytes(st, sri.sri_send_interval), figure, st->probeSupressCount);
  } else {
    rtrace(st,
           "SR capture: Rate probe of %ld bytes/seconds was unsuccessful (excessive packet loss  "
           "of %d pkts/1000) - the next %d probe attempts will be supressed\n",
           rate_bytes(st, sri.sri_send_interval), figure, st->probeSupressCount);
  }
}

// Checks run in order. A stall with a low receive ratio, or an unsustainable send rate, leaves the
// rate unchanged without suppression. A low ratio or too much loss fails the probe and sets
// suppression. Otherwise the probe interval is adopted, but only when probeSupressCount is 0; a
// decrease, failure or measurement since the probe was planned sets it. probesPaused is cleared on
// every path so probing can continue.
void evaluate_probe(udp_rate_state* st, const send_rate_info& sri, const block_figures& f) {
  const double tolerance = degradation_tolerance(st);
  const bool lowBandwidth = f.receive > 0 && f.recvRatio < tolerance;
  st->lastOutcome = RATE_OUTCOME_UNCHANGED;
  if (sri.sri_stalled_count > 0 && lowBandwidth) {
    trace_unchanged(st, sri, "sending stalled during the interval");
  } else if (f.sustained < sustainableSendRateThreshold[aggr(st)]) {
    trace_unchanged(st, sri, "unsustainable send rate");
  } else if (lowBandwidth) {
    probe_failed(st, sri, true, static_cast<int>(std::ceil(100 * f.recvRatio)));
  } else if (f.loss > loss_tolerance(st)) {
    probe_failed(st, sri, false, static_cast<int>(std::ceil(1000 * f.loss)));
  } else if (st->probeSupressCount == 0) {
    st->sendInterval = clamp_interval(st, sri.sri_send_interval);
    st->lastOutcome = RATE_OUTCOME_PROBE_CONFIRMED;
    rtrace(st,
           "SR capture: Confirmed rate probe, increasing send rate to %ld bytes/second, "
           "recv/send=%d%%, packet_loss=%d pkts/1000\n",
           rate_bytes(st, st->sendInterval), static_cast<int>(std::ceil(100 * f.recvRatio)),
           static_cast<int>(std::ceil(1000 * f.loss)));
  } else {
    trace_unchanged(st, sri, "the rate was decreased before the probe results were available");
  }
  st->probesPaused = false;
}

// Mean loss over the intervals of the last second, this one included.
double running_loss(udp_rate_state* st, double loss) {
  // The newest loss goes into the ring and the write index advances. The count of stored entries
  // saturates at the ring size.
  st->runningIntervalLossRate[st->runningIntervalLossIdx] = loss;
  st->runningIntervalLossIdx = (st->runningIntervalLossIdx + 1) % RATE_LOSS_RING_SIZE;
  st->runningIntervalLossCount = std::min(st->runningIntervalLossCount + 1, RATE_LOSS_RING_SIZE);
  // Averages as many intervals as fit in a second, limited by how many are stored. Example: a 200
  // 000 µs capture interval averages the last 5; if only 3 are stored, it averages 3.
  const int64_t perSecond = RATE_US_PER_SECOND / std::max<int64_t>(1, st->sendRateCaptureInterval);
  const int n = static_cast<int>(std::clamp<int64_t>(
      std::min<int64_t>(perSecond, st->runningIntervalLossCount), 1, RATE_LOSS_RING_SIZE));
  double sum = 0;
  for (int k = 1; k <= n; ++k) {
    sum += st->runningIntervalLossRate[(st->runningIntervalLossIdx - k + RATE_LOSS_RING_SIZE) %
                                       RATE_LOSS_RING_SIZE];
  }
  return sum / n;
}

// Blocks limited by the window or the queue skip the sustain and receive tests, but their loss is
// still judged through the running mean. Only an unlimited block that passes every test lowers
// bestSustainedInterval.
void evaluate_regular(udp_rate_state* st, int idx, const block_figures& f) {
  const send_rate_info& sri = st->sri_array[idx];
  const double meanLoss = running_loss(st, f.loss);
  // A block held back by a full window or an empty queue went below its pace, and the
  // receiver's figure for it, for reasons of its own: neither ratio says the path failed to
  // carry the rate. Its loss still counts.
  const bool limited = sri.sri_stalled_count > 0 || sri.sri_idle_count > 0;
  if (!limited && f.sustained < sustainableSendRateThreshold[aggr(st)]) {
    decrement_send_rate(st, idx, UNSUSTAINABLE_SEND_RATE, f.sustained);
  } else if (!limited && f.receive > 0 && f.recvRatio < degradation_tolerance(st)) {
    decrement_send_rate(st, idx, LOW_BANDWIDTH, f.recvRatio);
  } else if (meanLoss > loss_tolerance(st)) {
    decrement_send_rate(st, idx, PACKET_LOSS, meanLoss);
    // The ring is emptied after a loss decrease, so the same losses cannot trigger a second
    // decrease.
    st->runningIntervalLossCount = 0;
    st->runningIntervalLossIdx = 0;
  } else if (limited) {
    st->lastOutcome = RATE_OUTCOME_UNCHANGED;
    trace_unchanged(st, sri, "sending was limited by the window or by the queue");
  } else {
    st->lastOutcome = RATE_OUTCOME_UNCHANGED;
    trace_unchanged(st, sri, "the interval performance was acceptable");
    st->bestSustainedInterval = std::min(st->bestSustainedInterval, sri.sri_send_interval);
  }
}

// Paused sending resumes: the block at sri_array_idx (empty while paused) starts again.
bool resume_sending(udp_rate_state* st, uint64_t now, const udp_rate_send_view& v) {
  // Restarts the paused slot at now. This returns false when it was not paused, or when
  // initialize_send_rate_info pauses again because a burst is due while packets are
  // unacknowledged.
  if (!st->sendsPaused) {
    return false;
  }
  st->sendsPaused = false;
  rtrace(st, "SR capture: Sending resumes\n");
  initialize_send_rate_info(st, now, v);
  return !st->sendsPaused;
}

}  // namespace

// The proposal is ceil(block interval / decrement factor). At aggressiveness 0, a 250 µs block
// gives ceil(274.7) = 275, capped at maxSendInterval and clamped. It is based on the block's
// interval, so when the current interval is already 275 or longer nothing changes. A suppression
// count is set only when none is running, so an existing one is not extended.
void decrement_send_rate(udp_rate_state* st, int idx, RATE_DECREMENT_REASONS reason,
                         double figure) {
  const send_rate_info& sri = st->sri_array[idx];
  const double proposedUs =
      std::ceil(static_cast<double>(sri.sri_send_interval) / rateDecrementFactor[aggr(st)]);
  const int64_t proposed =
      clamp_interval(st, std::min<int64_t>(st->maxSendInterval, static_cast<int64_t>(proposedUs)));
  if (st->sendInterval >= proposed) {
    st->lastOutcome = RATE_OUTCOME_UNCHANGED;
    trace_unchanged(st, sri, "the rate has already been reduced below the interval send rate");
    return;
  }
  if (st->probeSupressCount == 0) {
    st->probeSupressCount = suppress_count(st);
  }
  st->sendInterval = proposed;
  st->lastOutcome = RATE_OUTCOME_DECREASED;
  const long bytes = rate_bytes(st, proposed);
  const int n = st->probeSupressCount;
  if (reason == LOW_BANDWIDTH) {
    rtrace(st,
           "SR capture: Decreasing the send rate to %ld bytes/second, (low bandwidth %d%%) - the "
           "next %d probe attempts will be supressed\n",
           bytes, static_cast<int>(std::ceil(100 * figure)), n);
  } else if (reason == PACKET_LOSS) {
    rtrace(st,
           "SR capture: Decreasing the send rate to %ld bytes/second, (excessive packet loss of "
           "%d pkts/1000) - the next %d probe attempts will be supressed\n",
           bytes, static_cast<int>(std::ceil(1000 * figure)), n);
  } else {
    rtrace(st,
           "SR capture: Decreasing the send rate to %ld bytes/second, (unsustainable send rate "
           "%d%% of nominal) - the next %d probe attempts will be supressed\n",
           bytes, static_cast<int>(std::ceil(100 * figure)), n);
  }
}

// Evaluates one block once, by its kind, then clears its active flag so it is never judged again.
// An inactive slot returns false. Returns true when paused sending resumed as a result.
bool check_send_rate(udp_rate_state* st, int idx, uint64_t now, const udp_rate_send_view& v) {
  send_rate_info& sri = st->sri_array[idx];
  if (!(sri.sri_flags & SRI_FLAG_ACTIVE)) {
    return false;
  }
  const block_figures f = block_figures_of(st, sri);
  rtrace(st,
         "SR capture: Information complete for %s rate capture interval %d ending seq %d, "
         "recv/send=%d%%, packet_loss %d pkts/1000\n",
         block_kind(sri.sri_flags), idx, static_cast<int>(sri.sri_last_sequence),
         static_cast<int>(std::ceil(100 * f.recvRatio)),
         static_cast<int>(std::ceil(1000 * f.loss)));
  if (sri.sri_flags & SRI_FLAG_MEASUREMENT) {
    evaluate_measurement(st, sri, f);
  } else if (sri.sri_flags & SRI_FLAG_PROBE) {
    evaluate_probe(st, sri, f);
  } else {
    evaluate_regular(st, idx, f);
  }
  sri.sri_flags &= ~SRI_FLAG_ACTIVE;
  return resume_sending(st, now, v);
}

// Walks blocks from sri_last_acked_idx, skipping inactive slots, up to the current block. The
// reported rate, negatives treated as 0, is credited to the oldest active block and to later
// blocks only when covered. Each covered block is evaluated and the oldest index advances past it.
// The walk stops at the first block not covered, or at the current block. Returns true when
// sending woke.
bool udp_rate_on_ack(udp_rate_state* st, uint64_t now, uint32_t cumulativeSeq, int64_t bandwidth,
                     const udp_rate_send_view& v) {
  bandwidth = std::max<int64_t>(0, bandwidth);
  bool woken = false;
  bool credited = false;
  while (true) {
    const int i = st->sri_last_acked_idx;
    send_rate_info& sri = st->sri_array[i];
    if (!(sri.sri_flags & SRI_FLAG_ACTIVE)) {
      if (i == st->sri_array_idx) {
        break;
      }
      st->sri_last_acked_idx = (i + 1) % SRI_ARRAY_SIZE;
      continue;
    }
    // The oldest block always gets the figure; later ones only when this ACK covers them, or
    // when the receiver has had the time to report all their packets: a gap whose resends are
    // lost too holds the cumulative sequence back, and the rate must still answer the loss
    // instead of staying wherever it was while the path drops most of what is sent.
    const bool complete = (sri.sri_flags & SRI_FLAG_SENDING_COMPLETE) != 0;
    // Covered means sending is complete and either the cumulative sequence reached its last
    // packet, or reportWaitUs has passed since its capture time. A reportWaitUs of 0 disables the
    // time rule.
    const bool covered =
        complete && (seq_ahead_or_equal(cumulativeSeq, sri.sri_last_sequence) ||
                     (v.reportWaitUs > 0 && now >= sri.sri_capture_time + v.reportWaitUs));
    if (!credited || covered) {
      sri.sri_recv_bandwidth_accumulator += bandwidth;
      sri.sri_recv_bandwidth_counter++;
      sri.sri_recv_bandwidth_last = bandwidth;
      credited = true;
    }
    if (!covered) {
      break;
    }
    woken |= check_send_rate(st, i, now, v);
    // The current block stays at sri_last_acked_idx even after evaluation, so the next walk starts
    // from it.
    if (i == st->sri_array_idx) {
      break;
    }
    st->sri_last_acked_idx = (i + 1) % SRI_ARRAY_SIZE;
  }
  // Sending paused for outstanding packets resumes once they are all acknowledged.
  if (st->sendsPaused && v.unackedPackets == 0) {
    woken |= resume_sending(st, now, v);
  }
  return woken;
}

bool udp_rate_tickle(udp_rate_state* st, int64_t packetsSent, int64_t elapsedUs) {
  if (elapsedUs <= 0) {
    return false;
  }
  int64_t threshold = st->cfg.tickleThreshold;
  if (st->cfg.udpMaxBandwidth > 0) {
    threshold = std::min<int64_t>(threshold, 8 * st->cfg.udpMaxBandwidth / 1000);
  }
  const double bytesPerSecond = static_cast<double>(std::max<int64_t>(0, packetsSent)) *
                                st->payloadSize * RATE_US_PER_SECOND /
                                static_cast<double>(elapsedUs);
  if (bytesPerSecond * 8 / 1000 >= static_cast<double>(threshold)) {
    st->tickleCounter = 0;
    return false;
  }
  st->tickleCounter++;
  if (st->tickleCounter % std::max(1, st->cfg.tickleInterval) != 0) {
    return false;
  }
  rtrace(st,
         "Running below the tickle threshold of %d Kbits/second for %d seconds - will remeasure "
         "the bandwidth\n",
         static_cast<int>(threshold), st->tickleCounter);
  recompute_send_interval_limits(st);
  return true;
}

// The base records the time and the packet count; rates are later taken as the packets since then
// over the elapsed time.
void udp_rate_recv_reset_base(udp_rate_state* st, uint64_t now) {
  st->recvRateBaseSet = true;
  st->recvRateBaseTime = now;
  st->recvRateBaseCpktCount = st->cpktsReceived;
}

namespace {

// Packets received since the base, per second; 0 when no time has passed.
int64_t rate_since_base(const udp_rate_state* st, uint64_t now) {
  // Guards the division. A clock at or behind the base gives 0, which callers treat as "no
  // figure".
  if (now <= st->recvRateBaseTime) {
    return 0;
  }
  // Rounded up: 401 packets in 100 000 µs gives 4010 packets/s.
  const double packets = static_cast<double>(st->cpktsReceived - st->recvRateBaseCpktCount);
  return static_cast<int64_t>(
      std::ceil(packets * RATE_US_PER_SECOND / static_cast<double>(now - st->recvRateBaseTime)));
}

// A packet outside a measurement: a normal receive-rate interval.
void normal_recv_rate(udp_rate_state* st, uint64_t now, const udp_rtt_state* rtt) {
  // The first unmarked packet only sets the base.
  if (!st->recvRateBaseSet) {
    udp_rate_recv_reset_base(st, now);
    return;
  }
  // The interval closes only after more than RECV_RATE_INTERVAL_US. A time before the base is
  // ignored rather than measured.
  if (now < st->recvRateBaseTime || now - st->recvRateBaseTime <= RECV_RATE_INTERVAL_US) {
    return;
  }
  const int64_t rate = rate_since_base(st, now);
  // The figure is smoothed with integer halving: 4000 new and 3000 old gives 3500.
  st->recvRate = (rate + st->recvRate) / 2;
  rtrace(st,
         "Normal receive rate interval completes at with receive rate of %d packets/sec (%d "
         "bytes/sec),  measurement time %d us, packet count %d\n",
         static_cast<int>(st->recvRate), static_cast<int>(st->recvRate * st->payloadSize),
         static_cast<int>(now - st->recvRateBaseTime),
         static_cast<int>(st->cpktsReceived - st->recvRateBaseCpktCount));
  // The window is recomputed with the new rate before the base resets, so the next interval starts
  // at now.
  compute_new_recv_window_size(st, RWC_NORMAL, rtt);
  udp_rate_recv_reset_base(st, now);
}

const char* mark_kind(int flags) {
  if (flags & CPKT_FLAG_MEASURE_FIRST) {
    return "measurement start";
  }
  return (flags & CPKT_FLAG_MEASURE_LAST) ? "measurement stop" : "measurement intermediate";
}

// A first-packet mark beyond everything the running measurement has seen: a new burst. The
// sender repeats a burst that lost packets, so the measurement of the old one may never have
// completed; timing the new burst from the old one's first arrival would report a rate far
// below the link's.
bool starts_new_burst(const udp_rate_state* st, uint32_t seq, int flags) {
  // A FIRST mark starts a new measurement only when it lies beyond both the known start and the
  // known end. The same burst's FIRST packet seen again does not restart the measurement.
  if (!(flags & CPKT_FLAG_MEASURE_FIRST)) {
    return false;
  }
  return (!st->quickstartStartKnown || seq_ahead(seq, st->quickstartStartSeq)) &&
         (!st->quickstartEndKnown || seq_ahead(seq, st->quickstartEndSeq));
}

void measurement_packet(udp_rate_state* st, uint64_t now, uint32_t seq, int flags,
                        const udp_rtt_state* rtt) {
  // Packets older than the known start are ignored entirely, so neither the marks nor the rate
  // change.
  if (st->quickstartRecvRateMeasurement && st->quickstartStartKnown &&
      seq_ahead(st->quickstartStartSeq, seq)) {
    return;  // a resent packet of an earlier burst: it says nothing about this one's pace
  }
  // The base is set after check_recv_rate counted this packet. The rate therefore counts the
  // packets after the first one over the time since it arrived. The window also grows by the
  // measure-start step.
  if (!st->quickstartRecvRateMeasurement || starts_new_burst(st, seq, flags)) {
    st->quickstartRecvRateMeasurement = true;
    st->quickstartStartKnown = false;
    st->quickstartEndKnown = false;
    udp_rate_recv_reset_base(st, now);
    rtrace(st,
           "Quickstart receive rate measurement interval starts with a %s packet, sequence %d, "
           "received at %llu\n",
           mark_kind(flags), static_cast<int>(seq), static_cast<unsigned long long>(now));
    compute_new_recv_window_size(st, RWC_MEASURE_START, rtt);
  }
  if (flags & CPKT_FLAG_MEASURE_FIRST) {
    st->quickstartStartKnown = true;
    st->quickstartStartSeq = seq;
    rtrace(st, "Quickstart receive rate measurement start packet, sequence %d, received at %llu\n",
           static_cast<int>(seq), static_cast<unsigned long long>(now));
  }
  if (flags & CPKT_FLAG_MEASURE_LAST) {
    st->quickstartEndKnown = true;
    st->quickstartEndSeq = seq;
    rtrace(st, "Quickstart receive rate measurement stop packet, sequence %d, received at %llu\n",
           static_cast<int>(seq), static_cast<unsigned long long>(now));
  }
  // Packets of a burst that arrive within the same microsecond came faster than this clock can
  // time: count the span as one microsecond (the sender caps the figure at its ceiling) rather
  // than keep the rate from before the burst.
  // The burst's pace ends with its stop packet: a packet of it held back on the path (or a
  // resend) that comes later would stretch the span many times over.
  const bool stopSeen = st->quickstartEndKnown && !(flags & CPKT_FLAG_MEASURE_LAST);
  // The span is at least 1 µs. Three packets after the first, all within the same microsecond,
  // give ceil(3 × 1e6 / 1) = 3 000 000 packets/s.
  const int64_t rate = rate_since_base(st, std::max(now, st->recvRateBaseTime + 1));
  // A rate of 0, meaning no packets since the base, leaves the previous figure in place.
  if (rate > 0 && !stopSeen) {
    st->recvRate = rate;
  }
}

}  // namespace

// Counts every packet. An unmarked packet outside a measurement feeds the normal interval. Marked
// packets feed the measurement, which completes once the start and stop are known and
// firstMissingSeq is past the stop. For example, a stop at 500 needs firstMissingSeq of 501 or
// later. Returns true only on completion, after resetting the base and recomputing the window.
bool check_recv_rate(udp_rate_state* st, uint64_t now, uint32_t seq, int cpktFlags,
                     uint32_t firstMissingSeq, const udp_rtt_state* rtt) {
  st->cpktsReceived++;
  const int marks =
      cpktFlags & (CPKT_FLAG_MEASURE_FIRST | CPKT_FLAG_MEASURE_LAST | CPKT_FLAG_MEASURE_INSIDE);
  if (marks == 0 && !st->quickstartRecvRateMeasurement) {
    normal_recv_rate(st, now, rtt);
    return false;
  }
  if (marks != 0) {
    measurement_packet(st, now, seq, marks, rtt);
  }
  // Complete once every sequence up to the stop packet is in (a resent packet without marks
  // may be the one that closes the last gap).
  if (!st->quickstartStartKnown || !st->quickstartEndKnown ||
      !seq_ahead_or_equal(firstMissingSeq, st->quickstartEndSeq + 1)) {
    return false;
  }
  st->quickstartRecvRateMeasurement = false;
  rtrace(st,
         "Quickstart receive rate measurement completes with a receive rate of %d packets/sec "
         "(%d bytes/sec),  measurement time %d us, packet count %d\n",
         static_cast<int>(st->recvRate), static_cast<int>(st->recvRate * st->payloadSize),
         static_cast<int>(now - st->recvRateBaseTime),
         static_cast<int>(st->cpktsReceived - st->recvRateBaseCpktCount));
  udp_rate_recv_reset_base(st, now);
  compute_new_recv_window_size(st, RWC_MEASURE_COMPLETE, rtt);
  return true;
}

// Window = span × rate × factor / 1e6, rounded up and clamped to 1..RECV_WINDOW_MAX. The span is
// the base RTT (at least the minimum) plus the NAK delay plus the acknowledgement allowance. The
// rate is the received rate or the default, but never below the floor rate 1e6 / maxSendInterval.
// Example: a 50 000 µs span at 4000 packets/s gives 200 packets before the factor.
int udp_rate_required_window(const udp_rate_state* st, const udp_rtt_state* rtt) {
  const int64_t base = rtt != nullptr ? rtt->baseRoundTripTime : 0;
  const double span =
      static_cast<double>(std::max(base, RECV_WINDOW_MIN_RTT_US) +
                          std::max<int64_t>(0, st->cfg.nakDelay) + RECV_WINDOW_ACK_ALLOWANCE_US);
  const double rate = std::max<double>(
      st->recvRate > 0 ? st->recvRate : RECV_RATE_DEFAULT_PPS,
      static_cast<double>(RATE_US_PER_SECOND) / std::max<int64_t>(1, st->maxSendInterval));
  const double required = std::ceil(span * rate * RECV_WINDOW_RTT_FACTOR / RATE_US_PER_SECOND);
  return static_cast<int>(std::clamp(required, 1.0, static_cast<double>(RECV_WINDOW_MAX)));
}

namespace {

const char* rwc_text(RECV_WIN_CALC_TYPE t) {
  switch (t) {
    case RWC_CONNECT:
      return "connect";
    case RWC_PMTU_COMPLETE:
      return "path MTU determination complete";
    case RWC_MEASURE_START:
      return "quickstart measure begin";
    case RWC_MEASURE_COMPLETE:
      return "quickstart measure complete";
    case RWC_NORMAL:
      return "normal";
    case RWC_IDLE:
      return "idle";
  }
  return "unknown";
}

// Connect resets the window. Measure start adds the growth step. PMTU and measure completion add
// required to the current window. Normal grows straight to required, and shrinks by ceil(10 %)
// only when that stays at or above required: 100 with required 80 gives 90, with 95 it stays 100.
// Idle shrinks by floor(10 %), not below required and not below the smaller of w and the idle
// minimum.
int next_window(int w, int required, RECV_WIN_CALC_TYPE calcType) {
  switch (calcType) {
    case RWC_CONNECT:
      return RECV_WINDOW_CONNECT;
    case RWC_MEASURE_START:
      return std::min(w + RECV_WINDOW_MEASURE_GROWTH, RECV_WINDOW_MAX);
    case RWC_PMTU_COMPLETE:
    case RWC_MEASURE_COMPLETE:
      return std::clamp(w + required, RECV_WINDOW_MIN, RECV_WINDOW_MAX);
    case RWC_NORMAL: {
      if (required >= w) {
        return std::min(required, RECV_WINDOW_MAX);
      }
      const int step = (w + 9) / 10;  // ceil(10 %)
      return w - step >= required ? std::max(w - step, RECV_WINDOW_MIN) : w;
    }
    case RWC_IDLE: {
      if (w <= required) {
        return w;
      }
      const int shrunk = std::max(w - w / 10, required);  // floor(10 %), not past required
      return std::max(shrunk, std::min(w, RECV_WINDOW_IDLE_MIN));
    }
  }
  return w;
}

}  // namespace

// The current window is clamped to 1..RECV_WINDOW_MAX before the step. The high-water mark keeps
// the largest window ever set.
int compute_new_recv_window_size(udp_rate_state* st, RECV_WIN_CALC_TYPE calcType,
                                 const udp_rtt_state* rtt) {
  const int w = std::clamp(st->recvWindowSize, 1, RECV_WINDOW_MAX);
  st->recvWindowSize = next_window(w, udp_rate_required_window(st, rtt), calcType);
  st->recvWindowHighWaterMark = std::max(st->recvWindowHighWaterMark, st->recvWindowSize);
  rtrace(st, "New %s receive window size is %d, long term avg rtt=%d, recv_bandwidth=%d\n",
         rwc_text(calcType), st->recvWindowSize,
         rtt != nullptr ? static_cast<int>(rtt->averageRoundTripTime) : 0,
         static_cast<int>(st->recvRate));
  return st->recvWindowSize;
}

}  // namespace udptrans
