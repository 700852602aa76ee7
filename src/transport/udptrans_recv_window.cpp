// Receive window of the UDP transport (see udptrans_recv_window.hpp).
#include "transport/udptrans_recv_window.hpp"

#include <algorithm>

#include "transport/udptrans_codec.hpp"
#include "transport/udptrans_seq.hpp"

namespace udptrans {

namespace {

constexpr uint64_t kNakDelayUnitUs = 10000;  // the ack interval the arrival count covers
constexpr uint64_t kMicrosPerSecond = 1000000;

}  // namespace

recv_window::recv_window(const recv_window_settings& settings)
    : settings_(settings), slots_(kWindowArraySize, nullptr) {
  reset(0);
}

void recv_window::reset(uint32_t initial_seq, void (*release)(void* ctx, void* pkt), void* ctx) {
  for (void*& slot : slots_) {
    if (slot != nullptr && release != nullptr)
      release(ctx, slot);
    slot = nullptr;
  }
  left_index_ = 0;
  left_seq_ = initial_seq & kSeqMask;
  highest_seq_ = seq_dec(left_seq_);
  window_size_ = 0;
  window_hwm_ = 0;
  set_window_size(settings_.initial_window);
  held_ = 0;
  missing_ = 0;
  duplicates_ = rejected_left_ = rejected_right_ = 0;
  nak_recorded_ = false;
  sender_next_known_ = false;
}

uint32_t recv_window::slot_of(uint32_t offset) const {
  return (left_index_ + offset) % kWindowArraySize;
}

uint32_t recv_window::cumulative_seq() const {
  return seq_dec(left_seq_);
}

bool recv_window::has_missing() const {
  return missing_ > 0;
}

void recv_window::set_window_size(uint32_t packets) {
  window_size_ = std::clamp<uint32_t>(packets, 1, kMaxWindowPackets);
  window_hwm_ = std::max(window_hwm_, window_size_);
}

recv_arrival recv_window::on_arrival(uint32_t seq, void* pkt) {
  recv_arrival result;
  const uint32_t offset = seq_offset(left_seq_, seq);
  if (offset >= kSeqHalf) {
    ++rejected_left_;
    result.verdict = recv_verdict::left_of_window;
    return result;
  }
  if (offset >= kWindowArraySize) {
    ++rejected_right_;
    result.verdict = recv_verdict::right_of_window;
    return result;
  }
  void*& slot = slots_[slot_of(offset)];
  if (slot != nullptr) {
    ++duplicates_;
    result.verdict = recv_verdict::duplicate;
    return result;
  }
  slot = pkt;
  ++held_;
  if (seq_ahead(seq, highest_seq_)) {
    missing_ += seq_offset(highest_seq_, seq) - 1;
    highest_seq_ = seq;
  } else if (missing_ > 0) {
    --missing_;  // a gap filled
  }
  result.verdict =
      offset < window_size_ ? recv_verdict::stored : recv_verdict::stored_beyond_window;
  result.fills_window = offset == window_size_ - 1;
  return result;
}

void* recv_window::take_next() {
  void*& slot = slots_[left_index_];
  void* pkt = slot;
  if (pkt == nullptr)
    return nullptr;
  slot = nullptr;
  --held_;
  left_index_ = (left_index_ + 1) % kWindowArraySize;
  left_seq_ = seq_inc(left_seq_);
  return pkt;
}

// Offset (from the delivery position) where a NAK scan begins: after the last range reported
// recently enough that its retransmission may still be under way.
uint32_t recv_window::nak_scan_start(const nak_scan_input& in) const {
  if (!nak_recorded_ || in.protocol_version < 5)
    return 0;
  const uint64_t rate = in.recv_rate_pps != 0 ? in.recv_rate_pps : settings_.default_recv_rate;
  const uint64_t hold = in.round_trip_us + kMicrosPerSecond / std::max<uint64_t>(rate, 1) +
                        settings_.nak_extra_wait_us;
  const uint64_t age = in.now_us > nak_sent_us_ ? in.now_us - nak_sent_us_ : 0;
  if (age >= hold || !seq_ahead_or_equal(nak_last_seq_, left_seq_))
    return 0;
  return seq_offset(left_seq_, nak_last_seq_) + 1;
}

size_t recv_window::build_nak(const nak_scan_input& in, std::span<uint32_t> entries) {
  if (!has_missing())
    return 0;
  const uint64_t span = seq_offset(left_seq_, highest_seq_);  // below kWindowArraySize
  const uint64_t young = settings_.nak_delay_us * in.pkts_in_last_ack_interval / kNakDelayUnitUs;
  if (young > span)
    return 0;
  const uint32_t end = static_cast<uint32_t>(span - young);  // last offset scanned
  const size_t room = std::min({entries.size(), size_t{in.payload_size} / 4, kMaxNakEntries});
  size_t n = 0;
  uint32_t off = nak_scan_start(in);
  uint32_t reported_last = 0;
  while (off <= end && n < room) {
    if (slots_[slot_of(off)] != nullptr) {
      ++off;
      continue;
    }
    uint32_t run_end = off;
    while (run_end < end && slots_[slot_of(run_end + 1)] == nullptr)
      ++run_end;
    const uint32_t first = seq_add(left_seq_, off);
    if (run_end == off || n + 2 > room) {
      entries[n++] = first;  // a single, or the head of a range that does not fit
      reported_last = first;
      if (run_end != off)
        break;
    } else {
      reported_last = seq_add(left_seq_, run_end);
      entries[n++] = first | kNakRangeBit;
      entries[n++] = reported_last;
    }
    off = run_end + 1;
  }
  if (n > 0) {
    nak_recorded_ = true;
    nak_last_seq_ = reported_last;
    nak_sent_us_ = in.now_us;
  }
  return n;
}

bool recv_window::note_sender_next(uint32_t next_seq) {
  const bool same = sender_next_known_ && sender_next_ == next_seq;
  sender_next_known_ = true;
  sender_next_ = next_seq;
  return same && has_missing();
}

}  // namespace udptrans
