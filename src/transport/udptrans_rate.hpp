#pragma once
// Send-rate control and receive-window calculation of a UDP transport session, free of clocks,
// sockets and threads: the caller passes the monotonic time in microseconds (`now`) and a view
// of its queues, and applies what comes back (the pacing interval, measurement marks, "send an
// acknowledgement now", "wake the sender").
//
// Sending is paced by an interval in µs between packets. It is divided into capture intervals
// (blocks of `sri_array`, a ring of 1000): a measurement burst while the link rate is unknown,
// then regular intervals with a rate probe every `probeInterval`-th block. Each block is judged
// when the acknowledgement covering its last packet arrives: against the receiver's reported
// rate, the loss and the rate actually achieved; a failure lowers the rate by the aggressiveness
// table's factor and holds probes back for a while. The receiver side measures the arrival rate
// (normal intervals over 10 ms, and the measurement burst) and sizes the receive window.
//
// Figures are taken only where they mean something: a regular block held back by a full window
// or an empty queue is judged by its loss alone; a measurement burst is judged by the figure
// that covers it, timed from its own first to its stop packet, and a burst that arrived within
// one microsecond counts as 1 µs long (faster than the clock can time; the ceiling caps it).
//
// Guards kept throughout: every division has a positive denominator (an elapsed time of 0 skips
// the update, a receive rate of 0 is "no information"); a probe is never faster than the
// ceiling's minimum interval; intervals stay within [minSendInterval, maxSendInterval] and
// 1..200 000 µs; windows stay within 1..99 999 packets.
//
// Threads: one state belongs to one session and is used under that session's lock. Nothing here
// allocates; the trace callback, when set, is called synchronously with a formatted line.
#include <cstdint>

#include "transport/udptrans_codec.hpp"
#include "transport/udptrans_recv_window.hpp"
#include "transport/udptrans_rtt.hpp"

namespace udptrans {

constexpr int SRI_ARRAY_SIZE = 1000;  // capture interval ring

// sri_flags bits
constexpr int SRI_FLAG_ACTIVE = 1;
constexpr int SRI_FLAG_MEASUREMENT = 2;
constexpr int SRI_FLAG_PROBE = 4;
constexpr int SRI_FLAG_SENDING_COMPLETE = 8;

// Measurement marks carried in a connection packet's flags byte.

constexpr int64_t RATE_US_PER_SECOND = 1000000;
constexpr int64_t RATE_MIN_SEND_INTERVAL_US = 1;       // without a ceiling
constexpr int64_t RATE_MAX_SEND_INTERVAL_US = 200000;  // without a floor
constexpr int64_t RATE_CAPTURE_STEP_US = 100000;       // capture interval step and minimum
constexpr int64_t RATE_CAPTURE_MAX_US = 1000000;
constexpr int RATE_CAPTURE_MIN_PACKETS = 100;  // a capture interval aims at 100..199 packets
constexpr int RATE_CAPTURE_SHORTEN_PACKETS = 200;
constexpr int RATE_PROBE_INTERVAL_SHORT = 5;  // every 5th block probes at 100 ms
constexpr int RATE_PROBE_INTERVAL_LONG = 2;   // every 2nd block probes above 100 ms
constexpr int RATE_QUICKSTART_BURST = 32;
constexpr int RATE_QUICKSTART_MIN_RETRY_BURST = 8;  // loss on a smaller burst stops retrying
constexpr int64_t RATE_MEASUREMENT_FALLBACK_US = 100000;
constexpr int RATE_LOSS_RING_SIZE = 10;
constexpr int64_t RATE_MIN_BANDWIDTH_BYTES = 10200;  // ceiling and floor clamp
constexpr int64_t RATE_MAX_BANDWIDTH_BYTES = 2040000000;

constexpr int64_t RECV_RATE_INTERVAL_US = 10000;  // a normal receive-rate interval exceeds this
constexpr int64_t RECV_RATE_DEFAULT_PPS = 4000;   // receive rate assumed while none is known
constexpr int RECV_WINDOW_CONNECT = 128;
constexpr int RECV_WINDOW_MIN = 32;
constexpr int RECV_WINDOW_IDLE_MIN = 128;
constexpr int RECV_WINDOW_MAX = static_cast<int>(kMaxWindowPackets);
constexpr int RECV_WINDOW_MEASURE_GROWTH = 32;
constexpr int64_t RECV_WINDOW_MIN_RTT_US = 20000;
constexpr int64_t RECV_WINDOW_ACK_ALLOWANCE_US = 10000;
constexpr int RECV_WINDOW_RTT_FACTOR = 3;

// What the receive window is recalculated for.
typedef enum RECV_WIN_CALC_TYPE {
  RWC_CONNECT = 0,
  RWC_PMTU_COMPLETE = 1,
  RWC_MEASURE_START = 2,
  RWC_MEASURE_COMPLETE = 3,
  RWC_NORMAL = 4,
  RWC_IDLE = 5,
} RECV_WIN_CALC_TYPE;

typedef enum RATE_DECREMENT_REASONS {
  LOW_BANDWIDTH = 0,
  PACKET_LOSS = 1,
  UNSUSTAINABLE_SEND_RATE = 2,
} RATE_DECREMENT_REASONS;

// Outcome of the last evaluation (for tests and traces).
typedef enum RATE_EVALUATION_OUTCOME {
  RATE_OUTCOME_NONE = 0,
  RATE_OUTCOME_MEASURED,          // measurement gave the link rate
  RATE_OUTCOME_MEASURE_RESTART,   // measurement repeated (loss or stall)
  RATE_OUTCOME_MEASURE_FALLBACK,  // repeated loss: fallback rate
  RATE_OUTCOME_PROBE_CONFIRMED,
  RATE_OUTCOME_PROBE_FAILED,
  RATE_OUTCOME_DECREASED,
  RATE_OUTCOME_UNCHANGED,
} RATE_EVALUATION_OUTCOME;

typedef void (*udp_rate_trace_fn)(void* ctx, const char* line);

// Settings with the defaults of a new session.
typedef struct udp_rate_settings {
  int udpAggressiveness = 1;    // 0 low, 1 medium, 2 high
  int64_t udpMaxBandwidth = 0;  // ceiling, bytes/s, 0 = none
  int64_t udpMinBandwidth = 0;  // floor, bytes/s, 0 = none
  int pktLossTolerance = 0;     // packets per 1000, 0 = the aggressiveness default
  int tickleThreshold = 5000;   // kbit/s
  int tickleInterval = 16;      // reports
  int protocolVersion = 7;      // the peer's; selects the protocol-dependent rules
  int64_t nakDelay = 10000;     // µs
} udp_rate_settings;

// One capture interval.
typedef struct send_rate_info {
  uint64_t sri_start_time;
  uint64_t sri_capture_time;  // when its last packet was sent
  int64_t sri_send_interval;
  int64_t sri_capture_interval;  // the capture interval length it was planned with
  int sri_flags;
  uint32_t sri_first_sequence;
  uint32_t sri_last_sequence;
  int sri_pkts_resent_count;
  int sri_pkts_send_count;  // planned (all are sent before the block completes)
  int sri_pkts_lost_count;
  int sri_pkts_remaining;
  int sri_stalled_count;  // times the send window was full with packets queued
  int sri_idle_count;     // times a send slot came with nothing queued (application-limited)
  int64_t sri_recv_bandwidth_counter;
  int64_t sri_recv_bandwidth_accumulator;
  int64_t sri_recv_bandwidth_last;  // the figure of the last acknowledgement credited
} send_rate_info;

// What the sender's queues look like when an interval starts (after the packet just sent, or
// after the acknowledgement just processed has released its packets).
typedef struct udp_rate_send_view {
  uint32_t nextSequence;   // next sequence to send
  int64_t queuedPackets;   // packets waiting in the session send queue
  int64_t unackedPackets;  // packets sent and not yet acknowledged
  // How long after a capture interval's last packet the receiver has acknowledged or reported
  // lost every packet of it (0: only the cumulative acknowledgement completes an interval).
  uint64_t reportWaitUs;
} udp_rate_send_view;

typedef struct udp_rate_state {
  udp_rate_settings cfg;
  int payloadSize;
  // pacing
  int64_t sendInterval;  // the current rate (a probe block paces at its own interval)
  int64_t minSendInterval;
  int64_t maxSendInterval;
  int64_t bestSustainedInterval;
  int64_t minProbedInterval;
  // capture
  send_rate_info sri_array[SRI_ARRAY_SIZE];
  int sri_array_idx;       // block being sent
  int sri_last_acked_idx;  // oldest block still waiting for its results
  int64_t sendRateCaptureInterval;
  int probeInterval;
  int probeSupressCount;
  bool probesPaused;  // a probe is out and its results are not in
  bool bandwidthMeasured;
  int quickstartBurstSize;
  bool sendsPaused;
  double runningIntervalLossRate[RATE_LOSS_RING_SIZE];
  int runningIntervalLossCount;
  int runningIntervalLossIdx;
  RATE_EVALUATION_OUTCOME lastOutcome;
  // low-rate check
  int tickleCounter;
  // receiver side
  int64_t recvRate;  // packets/s
  bool recvRateBaseSet;
  uint64_t recvRateBaseTime;
  int64_t recvRateBaseCpktCount;
  int64_t cpktsReceived;
  bool quickstartRecvRateMeasurement;
  bool quickstartStartKnown;
  bool quickstartEndKnown;
  uint32_t quickstartStartSeq;
  uint32_t quickstartEndSeq;
  int recvWindowSize;
  int recvWindowHighWaterMark;
  // tracing
  udp_rate_trace_fn trace;
  void* traceCtx;
} udp_rate_state;

// Aggressiveness tables (index 0, 1, 2).
extern const double rateIncrementFactor[3];
extern const double rateDecrementFactor[3];
extern const int probeDelay[3];
extern const double packetLossTolerance[3];
extern const double newReceiveRateDegradationTolerance[3];
extern const double oldReceiveRateDegradationTolerance[3];
extern const double sustainableSendRateThreshold[3];

// A session's state at connect: interval 250 µs, limits from the settings, capture interval
// 100 000 µs, probe interval 5, burst 32, receive window 128, link rate unmeasured. Aggressiveness
// and loss tolerance are clamped to their ranges. The settings' ceiling and floor are clamped as
// udp_rate_set_max_bandwidth/udp_rate_set_min_bandwidth do.
void udp_rate_init(udp_rate_state* st, const udp_rate_settings& cfg, int payloadSize);

// min/max send interval from the ceiling, floor and payload size; the link rate becomes
// unmeasured; the send interval is clamped into the new limits.
void recompute_send_interval_limits(udp_rate_state* st);

// Ceiling/floor in bytes/s (<= 0: none), clamped to 10 200 .. 2 040 000 000; a floor above a new
// ceiling is lowered to it, a ceiling below a new floor is raised to it. Recomputes the limits.
void udp_rate_set_max_bandwidth(udp_rate_state* st, int64_t bytesPerSecond);
void udp_rate_set_min_bandwidth(udp_rate_state* st, int64_t bytesPerSecond);
// A new payload size (after the path MTU phase); recomputes the limits.
void udp_rate_set_payload(udp_rate_state* st, int payloadSize);

// The probe interval for the current send interval: one step faster by the aggressiveness
// factor, at least one packet/s faster, never faster than the ceiling. Returns 0 when no probe
// is possible (already at the fastest allowed rate).
int64_t udp_rate_probe_interval(const udp_rate_state* st);

// Starts the block at sri_array_idx (see the file comment); may pause sending while the link
// rate is unmeasured and packets are outstanding.
void initialize_send_rate_info(udp_rate_state* st, uint64_t now, const udp_rate_send_view& v);

// The pacing interval of the block being sent.
int64_t udp_rate_pacing_interval(const udp_rate_state* st);

// Packet hooks, called by the send loop. on_packet_sent is called for each new packet with its
// sequence and the view after it was taken from the queue; it returns the measurement marks the
// packet must carry (0 outside a measurement) and starts the next block after the last packet
// of the current one.
int udp_rate_on_packet_sent(udp_rate_state* st, uint64_t now, uint32_t seq,
                            const udp_rate_send_view& v);
void udp_rate_on_packet_resent(udp_rate_state* st);
void udp_rate_on_packet_lost(udp_rate_state* st, uint32_t seq);
void udp_rate_on_send_stalled(udp_rate_state* st);
// A send slot came and the queue had nothing to send: the block being sent is
// application-limited, so its pace says nothing about what the path sustains.
void udp_rate_on_send_idle(udp_rate_state* st);

// An acknowledgement (cumulative sequence, the receiver's bandwidth figure in packets/s) was
// processed and has released its packets (the view reflects that). Credits and evaluates the
// blocks it covers. Returns true when paused sending resumed (wake the sender).
bool udp_rate_on_ack(udp_rate_state* st, uint64_t now, uint32_t cumulativeSeq, int64_t bandwidth,
                     const udp_rate_send_view& v);

// Judges block `idx` (only an active one) and marks it inactive. Returns true when paused
// sending resumed. Called by udp_rate_on_ack; exposed for tests.
bool check_send_rate(udp_rate_state* st, int idx, uint64_t now, const udp_rate_send_view& v);

// Lowers the rate after block `idx` failed; `figure` is the ratio or loss rate that failed.
void decrement_send_rate(udp_rate_state* st, int idx, RATE_DECREMENT_REASONS reason, double figure);

// Low-rate check, once per send report: packets sent over elapsedUs. Returns true when the
// limits were recomputed (a new measurement will run). An elapsed time <= 0 changes nothing.
bool udp_rate_tickle(udp_rate_state* st, int64_t packetsSent, int64_t elapsedUs);

// Receiver: the receive-rate base is set (on entering the connected state).
void udp_rate_recv_reset_base(udp_rate_state* st, uint64_t now);

// Receiver: a connection packet `seq` with flags `cpktFlags` arrived at `now`;
// `firstMissingSeq` is the first sequence from the receive window's left edge not yet received
// (so every sequence before it is in). Returns true when an acknowledgement carrying recvRate
// must be sent at once (the measurement burst completed).
bool check_recv_rate(udp_rate_state* st, uint64_t now, uint32_t seq, int cpktFlags,
                     uint32_t firstMissingSeq, const udp_rtt_state* rtt);

// Required receive window in packets for the current receive rate and round trip (1..99 999).
int udp_rate_required_window(const udp_rate_state* st, const udp_rtt_state* rtt);

// Recalculates recvWindowSize for `calcType`; returns the new size.
int compute_new_recv_window_size(udp_rate_state* st, RECV_WIN_CALC_TYPE calcType,
                                 const udp_rtt_state* rtt);

}  // namespace udptrans
