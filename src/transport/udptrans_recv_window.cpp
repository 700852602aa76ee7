// Receive window of the UDP transport (see udptrans_recv_window.hpp).
#include "transport/udptrans_recv_window.hpp"

#include <algorithm>

#include "transport/udptrans_codec.hpp"
#include "transport/udptrans_seq.hpp"

namespace udptrans {

namespace {

// The arrival count is taken over this many microseconds, so build_nak scales nak_delay_us by it:
// with the default 10000 µs delay and 50 arrivals in the interval, the newest 50 sequences are
// left out of a NAK.
constexpr uint64_t kNakDelayUnitUs = 10000;  // the ack interval the arrival count covers
constexpr uint64_t kMicrosPerSecond = 1000000;

}  // namespace

recv_window::recv_window(const recv_window_settings& settings)
    : settings_(settings), slots_(kWindowArraySize, nullptr) {
  // Every slot is still null here, so no release callback is needed; reset sets the sequence state
  // and applies settings_.initial_window.
  reset(0);
}

void recv_window::reset(uint32_t initial_seq, void (*release)(void* ctx, void* pkt), void* ctx) {
  for (void*& slot : slots_) {
    // Handles are passed back only when a callback is given; either way the slot is cleared, so
    // the window drops its hold on them.
    if (slot != nullptr && release != nullptr)
      release(ctx, slot);
    slot = nullptr;
  }
  left_index_ = 0;
  left_seq_ = initial_seq & kSeqMask;
  // highest_seq_ starts one before the delivery position, so the first arrival counts its gaps
  // from there: with initial_seq 100 it is 99, and an arrival of 103 adds 3 (100, 101, 102) to
  // missing_.
  highest_seq_ = seq_dec(left_seq_);
  window_size_ = 0;
  // Zeroed before set_window_size so the high-water mark restarts from the initial window instead
  // of keeping the old session's peak.
  window_hwm_ = 0;
  set_window_size(settings_.initial_window);
  held_ = 0;
  contiguous_ = 0;
  missing_ = 0;
  duplicates_ = rejected_left_ = rejected_right_ = 0;
  nak_record_count_ = 0;
  nak_record_next_ = 0;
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

uint32_t recv_window::first_missing_seq() const {
  return seq_add(left_seq_, contiguous_);
}

void recv_window::set_window_size(uint32_t packets) {
  window_size_ = std::clamp<uint32_t>(packets, 1, kMaxWindowPackets);
  window_hwm_ = std::max(window_hwm_, window_size_);
}

recv_arrival recv_window::on_arrival(uint32_t seq, void* pkt) {
  recv_arrival result;
  const uint32_t offset = seq_offset(left_seq_, seq);
  // seq_offset wraps, so a sequence behind left_seq_ gives an offset in the upper half of the
  // sequence space; it is taken as already delivered, not as far ahead.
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
  // Only an arrival at the end of the filled run can lengthen it; the loop then absorbs packets
  // that came early. The cap stops the scan from wrapping back onto the delivery slot.
  if (offset == contiguous_) {
    while (contiguous_ < kWindowArraySize - 1 && slots_[slot_of(contiguous_)] != nullptr)
      ++contiguous_;
  }
  if (seq_ahead(seq, highest_seq_)) {
    missing_ += seq_offset(highest_seq_, seq) - 1;
    highest_seq_ = seq;
  } else if (missing_ > 0) {
    --missing_;  // a gap filled
  }
  result.verdict =
      offset < window_size_ ? recv_verdict::stored : recv_verdict::stored_beyond_window;
  // True only for the exact last slot, so one acknowledgement is triggered per filling, not for
  // every packet beyond it.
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
  // A filled delivery slot means the run is at least one long, so this cannot drop below zero.
  --contiguous_;  // the taken slot was the first of the filled run
  left_index_ = (left_index_ + 1) % kWindowArraySize;
  left_seq_ = seq_inc(left_seq_);
  return pkt;
}

// How long a reported gap is not reported again: round trip + one packet time + the extra
// wait; 0 (no suppression) before protocol version 5.
uint64_t recv_window::nak_hold_us(const nak_scan_input& in) const {
  if (in.protocol_version < 5)
    return 0;
  // With no measured rate the default 100 packets/s gives a packet time of 10000 µs; a 50000 µs
  // round trip plus the 10000 µs extra wait then suppresses repeats for 70000 µs.
  const uint64_t rate = in.recv_rate_pps != 0 ? in.recv_rate_pps : settings_.default_recv_rate;
  return in.round_trip_us + kMicrosPerSecond / std::max<uint64_t>(rate, 1) +
         settings_.nak_extra_wait_us;
}

recv_window::nak_cover recv_window::nak_cover_at(uint32_t off, uint64_t now,
                                                 uint64_t hold) const {
  nak_cover c{off, UINT32_MAX};
  bool moved = true;
  // Each pass checks every record against the current resume offset; passes repeat until none
  // moves it. run_stop is recomputed per pass because it must lie after the final resume.
  while (moved) {  // records may chain: each skip can land inside another one
    moved = false;
    c.run_stop = UINT32_MAX;
    for (size_t i = 0; i < nak_record_count_; ++i) {
      const nak_record& r = nak_records_[i];
      const uint64_t age = now > r.sent_us ? now - r.sent_us : 0;
      const uint32_t last = seq_offset(left_seq_, r.last);
      if (age >= hold || last >= kSeqHalf)
        continue;  // expired, or all of it delivered already
      const uint32_t first_off = seq_offset(left_seq_, r.first);
      // A record whose start was already delivered but whose end was not is clamped to the
      // delivery position.
      const uint32_t first = first_off >= kSeqHalf ? 0 : first_off;
      if (first <= c.resume && c.resume <= last) {
        c.resume = last + 1;
        moved = true;
      } else if (first > c.resume) {
        c.run_stop = std::min(c.run_stop, first);
      }
    }
  }
  return c;
}

void recv_window::record_nak(uint32_t first, uint32_t last, uint64_t now) {
  // When the ring is full this overwrites the oldest record.
  nak_records_[nak_record_next_] = {first, last, now};
  nak_record_next_ = (nak_record_next_ + 1) % kNakRecords;
  nak_record_count_ = std::min(nak_record_count_ + 1, kNakRecords);
}

size_t recv_window::build_nak(const nak_scan_input& in, std::span<uint32_t> entries) {
  if (!has_missing())
    return 0;
  const uint64_t span = seq_offset(left_seq_, highest_seq_);  // below kWindowArraySize
  const uint64_t young = settings_.nak_delay_us * in.pkts_in_last_ack_interval / kNakDelayUnitUs;
  // Every gap is younger than the in-flight allowance, so nothing is reported yet.
  if (young > span)
    return 0;
  const uint32_t end = static_cast<uint32_t>(span - young);  // last offset scanned
  // Each entry is a 4-byte sequence, so a 1024-byte payload allows 256 entries, further bounded by
  // the buffer and kMaxNakEntries.
  const size_t room = std::min({entries.size(), size_t{in.payload_size} / 4, kMaxNakEntries});
  const uint64_t hold = nak_hold_us(in);
  size_t n = 0;
  uint32_t off = 0;
  // The stretch reported since the last skip: every gap in it is in this NAK.
  bool stretch_open = false;
  uint32_t reported_first = 0;
  uint32_t reported_last = 0;
  while (off <= end && n < room) {
    if (slots_[slot_of(off)] != nullptr) {
      ++off;
      continue;
    }
    const nak_cover c = nak_cover_at(off, in.now_us, hold);
    if (c.resume != off) {
      off = c.resume;  // reported recently: its resend may still be on the way
      if (stretch_open)
        record_nak(reported_first, reported_last, in.now_us);
      stretch_open = false;
      continue;
    }
    // With no live record ahead run_stop is UINT32_MAX, so the limit is end; otherwise the run
    // stops before the next record's start.
    const uint32_t run_limit = std::min(end, c.run_stop - 1);
    uint32_t run_end = off;
    while (run_end < run_limit && slots_[slot_of(run_end + 1)] == nullptr)
      ++run_end;
    const uint32_t first = seq_add(left_seq_, off);
    if (!stretch_open)
      reported_first = first;
    stretch_open = true;
    // A range needs two entries; with one left, only its head is written and the scan ends.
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
  if (stretch_open && hold > 0)
    record_nak(reported_first, reported_last, in.now_us);
  return n;
}

bool recv_window::note_sender_next(uint32_t next_seq) {
  const bool same = sender_next_known_ && sender_next_ == next_seq;
  sender_next_known_ = true;
  sender_next_ = next_seq;
  // The first ACK2 only sets the value, so true needs two equal ACK2 values in a row.
  return same && has_missing();
}

}  // namespace udptrans
