// Round-trip estimator of a UDP transport session (see udptrans_rtt.hpp).
#include "transport/udptrans_rtt.hpp"

#include <algorithm>
#include <cstring>

namespace udptrans {

void udp_rtt_init(udp_rtt_state* st) {
  // Everything, including every slot's valid flag, starts at zero; only the average gets a default
  // until a sample or seed arrives.
  std::memset(st, 0, sizeof(*st));
  st->averageRoundTripTime = RTT_DEFAULT_AVERAGE_US;
}

void udp_rtt_seed(udp_rtt_state* st, int64_t roundTripUs) {
  // The connect measurement fills every estimate, and the group sums restart so later samples
  // average from this value.
  const int64_t rtt = std::max(roundTripUs, RTT_MIN_SAMPLE_US);
  st->connectRoundTripTime = rtt;
  st->baseRoundTripTime = rtt;
  st->averageRoundTripTime = rtt;
  st->receiverRoundTripTime = rtt;
  st->shortRoundTripTimeCounter = 0;
  st->shortRoundTripTimeAccumulator = 0;
  st->longRoundTripTimeCounter = 0;
  st->longRoundTripTimeAccumulator = 0;
}

void udp_rtt_ack_sent(udp_rtt_state* st, uint16_t ackSeq, uint32_t cumulativeSeq, uint64_t nowUs) {
  // Slots are reused modulo the array size, so an ACK whose ACK2 never comes is overwritten by a
  // later ACK with the same index.
  rtt_info& r = st->rtt_info_array[ackSeq % RTT_INFO_ARRAY_SIZE];
  r.rtt_entry_valid = true;
  r.rtt_ack_sequence = ackSeq;
  r.rtt_sequence = cumulativeSeq;
  r.rtt_send_time = nowUs;
}

namespace {

// Adds one sample to the group sums and, when a group is full, to the long-term mean.
void add_sample(udp_rtt_state* st, int64_t sample) {
  st->rttCount++;
  // The base is the smallest sample seen; zero means none yet.
  if (st->baseRoundTripTime == 0 || sample < st->baseRoundTripTime) {
    st->baseRoundTripTime = sample;
  }
  st->shortRoundTripTimeAccumulator += sample;
  if (++st->shortRoundTripTimeCounter < RTT_SHORT_GROUP_SIZE) {
    return;
  }
  const int64_t groupMean = st->shortRoundTripTimeAccumulator / RTT_SHORT_GROUP_SIZE;
  st->shortRoundTripTimeAccumulator = 0;
  st->shortRoundTripTimeCounter = 0;
  st->longRoundTripTimeAccumulator += groupMean;
  st->longRoundTripTimeCounter++;
  // The average is the mean of group means: groups averaging 40000 and 60000 µs give 50000 µs.
  st->averageRoundTripTime = st->longRoundTripTimeAccumulator / st->longRoundTripTimeCounter;
  if (st->longRoundTripTimeCounter >= RTT_LONG_TERM_GROUPS) {
    // Restart the long-term sum from the mean reached, counted as one group.
    st->longRoundTripTimeAccumulator = st->averageRoundTripTime;
    st->longRoundTripTimeCounter = 1;
  }
}

}  // namespace

int64_t udp_rtt_ack2_received(udp_rtt_state* st, uint16_t ackSeq, uint64_t nowUs) {
  rtt_info& r = st->rtt_info_array[ackSeq % RTT_INFO_ARRAY_SIZE];
  // A slot overwritten by a later ACK, or one already matched, yields no sample.
  if (!r.rtt_entry_valid || r.rtt_ack_sequence != ackSeq) {
    return 0;
  }
  // Cleared before the time check, so a duplicate ACK2 or a clock step back never counts twice.
  r.rtt_entry_valid = false;
  if (nowUs < r.rtt_send_time) {
    return 0;
  }
  const uint64_t elapsed = nowUs - r.rtt_send_time;
  // The sample is clamped to RTT_MIN_SAMPLE_US .. RTT_MAX_PEER_FIGURE_US before it enters the
  // sums.
  const int64_t sample = elapsed > static_cast<uint64_t>(RTT_MAX_PEER_FIGURE_US)
                             ? RTT_MAX_PEER_FIGURE_US
                             : std::max(static_cast<int64_t>(elapsed), RTT_MIN_SAMPLE_US);
  add_sample(st, sample);
  return sample;
}

void udp_rtt_set_receiver_rtt(udp_rtt_state* st, int64_t peerFigureUs) {
  // The peer's figure is kept as given within 0 .. RTT_MAX_PEER_FIGURE_US and does not enter the
  // averaged samples.
  st->receiverRoundTripTime = std::clamp<int64_t>(peerFigureUs, 0, RTT_MAX_PEER_FIGURE_US);
}

}  // namespace udptrans
