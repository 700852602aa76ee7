#pragma once
// Round-trip estimator of a UDP transport session, free of clocks and sockets: the caller passes
// the monotonic time in microseconds.
//
// Every acknowledgement the receiver sends is recorded under its 16-bit number (slot = number
// modulo 1024); the peer's acknowledgement of acknowledgement names that number, and the time
// between the two is one sample. Only a sample whose record is still held (same number, not yet
// answered) counts, each record counts once, and a sample is never taken below 20 000 µs.
// Samples are averaged in groups of 32; the group means feed a long-term mean over at most 8
// groups (after the eighth the long-term sum restarts from the mean reached), and that long-term
// mean is the session's average round trip. The base round trip is the smallest sample.
//
// Threads: the estimator belongs to one session and is used under that session's lock. It
// allocates nothing.
#include <cstdint>

namespace udptrans {

constexpr int RTT_INFO_ARRAY_SIZE = 1024;          // records, indexed by ack number % 1024
constexpr int64_t RTT_MIN_SAMPLE_US = 20000;       // no sample or figure is below this
constexpr int64_t RTT_DEFAULT_AVERAGE_US = 20000;  // average round trip of a new session
constexpr int RTT_SHORT_GROUP_SIZE = 32;           // samples per group
constexpr int RTT_LONG_TERM_GROUPS = 8;            // groups in the long-term mean
constexpr int64_t RTT_MAX_PEER_FIGURE_US =
    60 * 1000000;  // a peer's round-trip figure is capped here

typedef struct rtt_info {
  bool rtt_entry_valid;
  uint16_t rtt_ack_sequence;  // number of the recorded acknowledgement
  uint32_t rtt_sequence;      // its cumulative sequence
  uint64_t rtt_send_time;     // monotonic µs
} rtt_info;

typedef struct udp_rtt_state {
  int64_t connectRoundTripTime;
  int64_t baseRoundTripTime;      // smallest sample; 0 until seeded or sampled
  int64_t averageRoundTripTime;   // the long-term mean
  int64_t receiverRoundTripTime;  // the peer's figure from its acknowledgements
  int64_t shortRoundTripTimeCounter;
  int64_t shortRoundTripTimeAccumulator;
  int64_t longRoundTripTimeCounter;
  int64_t longRoundTripTimeAccumulator;
  int64_t rttCount;  // samples taken
  rtt_info rtt_info_array[RTT_INFO_ARRAY_SIZE];
} udp_rtt_state;

// A new session's figures: average 20 000 µs, no base, no records.
void udp_rtt_init(udp_rtt_state* st);

// Seeds every figure (connect, base, average, receiver) with a handshake round trip, raised to
// at least 20 000 µs; the group sums restart.
void udp_rtt_seed(udp_rtt_state* st, int64_t roundTripUs);

// Records an acknowledgement just sent (number, cumulative sequence, send time), replacing
// whatever its slot held.
void udp_rtt_ack_sent(udp_rtt_state* st, uint16_t ackSeq, uint32_t cumulativeSeq, uint64_t nowUs);

// An acknowledgement of acknowledgement for `ackSeq` arrived at nowUs. Returns the sample taken
// (>= 20 000 µs), or 0 when the record is gone, belongs to another number, or lies in the
// future (then the record is only cleared). The record is cleared either way.
int64_t udp_rtt_ack2_received(udp_rtt_state* st, uint16_t ackSeq, uint64_t nowUs);

// The round trip the peer reports in its acknowledgements, bounded to 0..60 s.
void udp_rtt_set_receiver_rtt(udp_rtt_state* st, int64_t peerFigureUs);

}  // namespace udptrans
