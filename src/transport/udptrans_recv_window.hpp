#pragma once
// The receiving side of a UDP transport session: the 100 000-slot receive window, in-order
// delivery, the cumulative acknowledgement sequence and the lists of lost packets that NAKs
// report. Pure state; time is passed in as `now` (monotonic microseconds).
//
// Slots hold opaque packet handles owned by the caller (the session's datagram buffers): the
// window stores and hands them back, never frees them. `reset` returns every handle still held
// through the caller's callback.
//
// Threads: one window belongs to one session and is used under that session's lock only.
// Memory: the slot array is allocated once by the constructor; nothing is allocated per packet.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace udptrans {

inline constexpr uint32_t kWindowArraySize = 100000;                 // slots per window array
inline constexpr uint32_t kMaxWindowPackets = kWindowArraySize - 1;  // largest usable window

struct recv_window_settings {
  uint32_t initial_window = 128;       // packets, until the rate control sets another
  uint64_t nak_delay_us = 10000;       // packets this young (at the arrival rate) are not reported
  uint64_t nak_extra_wait_us = 10000;  // added to the repeat suppression time of a NAK
  uint32_t default_recv_rate = 100;    // packets/s assumed when no rate is known yet
};

// What became of an arriving packet.
enum class recv_verdict {
  stored,                // inside the window: keep for delivery
  stored_beyond_window,  // right of the window but inside the slot array: kept as well
  duplicate,             // that slot already holds the packet
  left_of_window,        // already delivered
  right_of_window,       // beyond the slot array
};

struct recv_arrival {
  recv_verdict verdict = recv_verdict::stored;
  bool fills_window = false;  // the packet took the window's last slot: acknowledge now
};

// What a NAK scan needs from the session besides the window itself.
struct nak_scan_input {
  uint64_t now_us = 0;
  uint32_t pkts_in_last_ack_interval = 0;  // arrivals counted over the last ack interval
  uint64_t round_trip_us = 0;    // average round trip (or the base one when there is none)
  uint32_t recv_rate_pps = 0;    // measured arrival rate; 0 = unknown
  uint8_t protocol_version = 7;  // repeat suppression from version 5 on
  uint16_t payload_size = 1024;  // bounds the entries of one NAK (payload / 4)
};

class recv_window {
 public:
  explicit recv_window(const recv_window_settings& settings = {});

  // Starts a new sequence space: `initial_seq` is the next sequence to deliver. Every handle
  // still held is passed to `release` first (when given). Clears counters and NAK records.
  void reset(uint32_t initial_seq, void (*release)(void* ctx, void* pkt) = nullptr,
             void* ctx = nullptr);

  // Files an arriving packet. Requires: `seq` is a 30-bit sequence, `pkt` non-null. A packet
  // with verdict stored / stored_beyond_window is owned by the window until it is taken by
  // `take_next`; otherwise it stays the caller's.
  recv_arrival on_arrival(uint32_t seq, void* pkt);

  // The packet at the delivery position, or nullptr when it has not arrived yet.
  void* peek_next() const { return slots_[left_index_]; }
  // The packet `offset` places after the delivery position (0 = peek_next), or nullptr when it
  // has not arrived or lies beyond the slot array. For looking ahead (prefetching) only.
  void* peek_ahead(uint32_t offset) const {
    return offset < kWindowArraySize ? slots_[(left_index_ + offset) % kWindowArraySize] : nullptr;
  }
  // Takes the packet at the delivery position and advances it; nullptr (no move) when missing.
  void* take_next();

  // Next sequence to deliver, and the cumulative acknowledgement sequence (one before it).
  uint32_t next_seq() const { return left_seq_; }
  uint32_t cumulative_seq() const;
  // Highest sequence received (the cumulative sequence when nothing arrived beyond it).
  uint32_t highest_seq() const { return highest_seq_; }
  // True when packets are missing: an empty slot lies between the delivery position and the
  // highest sequence received (packets merely waiting for delivery do not count).
  bool has_missing() const;
  // The first sequence from the delivery position that has not arrived: every sequence before
  // it is held or delivered. Kept up to date per arrival and per take (amortised O(1)).
  uint32_t first_missing_seq() const;

  // Window size in packets (clamped to 1 .. kMaxWindowPackets).
  void set_window_size(uint32_t packets);
  uint32_t window_size() const { return window_size_; }
  uint32_t window_high_water_mark() const { return window_hwm_; }
  uint32_t held_count() const { return held_; }
  uint64_t missing_count() const { return missing_; }  // empty slots below the highest

  uint64_t duplicates() const { return duplicates_; }
  uint64_t rejected_left() const { return rejected_left_; }
  uint64_t rejected_right() const { return rejected_right_; }

  // Builds the entries of a NAK into `entries` (host order, kNakRangeBit on range starts) and
  // returns their number; 0 means nothing to report. Only sequences older than the packets
  // that may still be in flight (NAK delay × arrival rate) are reported; from protocol version
  // 5 on, a scan skips the sequences that one of the last NAKs reported within round trip +
  // one packet time + nak_extra_wait_us (their resend may still be under way) and reports
  // every older gap again, however many newer NAKs came since. At most
  // min(entries.size(), payload / 4) entries; a range that does not fit whole is cut. A
  // non-empty result is remembered for that suppression.
  size_t build_nak(const nak_scan_input& in, std::span<uint32_t> entries);

  // Notes the sender's next sequence from an ACK2; true when it is the same as the previous
  // ACK2's and packets are missing (a NAK should go at once).
  bool note_sender_next(uint32_t next_seq);

 private:
  uint32_t slot_of(uint32_t offset) const;
  // Where a scan at offset `off` goes on: past the NAK records younger than `hold` that cover
  // it, and how far a run of gaps from there may reach before a record begins.
  struct nak_cover {
    uint32_t resume;    // first offset not covered (off itself when none covers it)
    uint32_t run_stop;  // the first offset after `resume` where a live record begins
  };
  nak_cover nak_cover_at(uint32_t off, uint64_t now, uint64_t hold) const;
  uint64_t nak_hold_us(const nak_scan_input& in) const;
  void record_nak(uint32_t first, uint32_t last, uint64_t now);

  recv_window_settings settings_;
  std::vector<void*> slots_;
  uint32_t left_index_ = 0;
  uint32_t left_seq_ = 0;
  uint32_t highest_seq_ = 0;
  uint32_t window_size_ = 0;
  uint32_t window_hwm_ = 0;
  uint32_t held_ = 0;
  uint32_t contiguous_ = 0;  // filled slots in a row from the delivery position
  uint64_t missing_ = 0;
  uint64_t duplicates_ = 0;
  uint64_t rejected_left_ = 0;
  uint64_t rejected_right_ = 0;
  // The stretches of sequences the last NAKs reported (first to last reported between two
  // skipped, recently reported stretches) and when. A ring: when it is full the oldest record
  // goes, and its gaps may be reported again early (a resend too many, never a loss left
  // unreported).
  struct nak_record {
    uint32_t first = 0;
    uint32_t last = 0;
    uint64_t sent_us = 0;
  };
  static constexpr size_t kNakRecords = 64;
  nak_record nak_records_[kNakRecords];
  size_t nak_record_count_ = 0;
  size_t nak_record_next_ = 0;
  bool sender_next_known_ = false;
  uint32_t sender_next_ = 0;
};

}  // namespace udptrans
