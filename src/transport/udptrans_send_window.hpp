#pragma once
// The sending side of a UDP transport session: the record of packets sent and not yet
// acknowledged (100 000 slots), cumulative acknowledgement processing, the loss list built from
// NAKs, and each packet's time-to-live (sends left before the session gives up).
//
// Every peer-supplied figure is checked against what was actually sent: an acknowledgement
// outside [oldest unacknowledged − 1, last sent] is rejected, NAK ranges are cut to the packets
// still held, and the peer's window is clamped to 1 .. kMaxWindowPackets.
//
// Slots hold opaque packet handles owned by the caller (datagram buffers); the window hands
// each back once, when an acknowledgement releases it or at `reset`.
//
// Threads: one window belongs to one session and is used under that session's lock only.
// Memory: the slot array and the loss list are allocated once by the constructor.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/udptrans_codec.hpp"
#include "transport/udptrans_recv_window.hpp"

namespace udptrans {

struct send_window_settings {
  uint16_t time_to_live = 500;         // sends per packet before the session is aborted
  uint32_t initial_window = 128;       // packets, until the peer announces its window
  uint32_t loss_list_capacity = 8192;  // ranges waiting to be resent
};

enum class ack_outcome {
  released,  // the cumulative sequence moved forward
  repeated,  // the same cumulative sequence as before (nothing released)
  rejected,  // outside what was sent: ignored
};

struct nak_outcome {
  uint32_t ranges_queued = 0;   // ranges (after cutting) added to the loss list
  uint32_t ranges_ignored = 0;  // ranges naming nothing held (already acknowledged or never sent)
  uint32_t ranges_dropped = 0;  // ranges lost because the loss list was full
};

// A packet to resend.
struct resend_item {
  uint32_t seq = 0;
  void* pkt = nullptr;
};

class send_window {
 public:
  explicit send_window(const send_window_settings& settings = {});

  // Starts a new sequence space at `initial_seq` (the first sequence to send). Every handle
  // still held is passed to `release` first (when given). Clears the loss list and counters.
  void reset(uint32_t initial_seq, void (*release)(void* ctx, void* pkt) = nullptr,
             void* ctx = nullptr);

  // The peer's window, clamped to 1 .. kMaxWindowPackets; true when it changed.
  bool set_peer_window(uint32_t packets);
  uint32_t window_size() const { return window_size_; }
  uint32_t window_high_water_mark() const { return window_hwm_; }

  // True when a new packet may be sent (unacknowledged below the window).
  bool can_send_new() const { return unacked_ < window_size_; }
  // Records a new packet (non-null), sets `*seq` to its sequence and counts its first send
  // against the time-to-live; the window holds `pkt` until it is acknowledged. False (nothing
  // recorded) when !can_send_new().
  [[nodiscard]] bool push(void* pkt, uint32_t* seq);

  // Counts one more send of a held packet (a resend) against its time-to-live. False when the
  // packet has no sends left (the session must abort) or is not held.
  [[nodiscard]] bool count_resend(uint32_t seq);

  // Processes an acknowledgement's cumulative sequence: every packet up to and including
  // `cum_seq` is passed to `release` (oldest first) and forgotten. Rejected when `cum_seq` is
  // not within [next_unacked − 1, next_seq − 1].
  ack_outcome on_ack(uint32_t cum_seq, void (*release)(void* ctx, void* pkt), void* ctx);

  // Queues the ranges of a validated NAK for resending, cut to the packets still held.
  nak_outcome on_nak(const transport_nak& nak);

  // The next lost packet still held, taken from the oldest loss range; false when none.
  bool next_loss(resend_item* out);
  bool has_losses() const { return loss_count_ > 0; }

  // The newest packet sent (for a resend when an acknowledgement is overdue); false when
  // nothing is outstanding.
  bool newest(resend_item* out) const;

  uint32_t next_seq() const { return next_seq_; }      // sequence of the next new packet
  uint32_t next_unacked() const { return left_seq_; }  // oldest unacknowledged
  uint32_t unacked() const { return unacked_; }
  uint64_t acked_total() const { return acked_total_; }
  uint64_t repeated_acks() const { return repeated_acks_; }
  uint64_t rejected_acks() const { return rejected_acks_; }

 private:
  struct slot {
    void* pkt = nullptr;
    uint16_t sends_left = 0;
  };
  slot& slot_at(uint32_t seq);
  const slot& slot_at(uint32_t seq) const;
  bool held(uint32_t seq) const;
  bool queue_loss(nak_range r);

  send_window_settings settings_;
  std::vector<slot> slots_;
  std::vector<nak_range> losses_;  // ring of ranges, oldest at loss_head_
  size_t loss_head_ = 0;
  size_t loss_count_ = 0;
  uint32_t left_index_ = 0;
  uint32_t left_seq_ = 0;
  uint32_t next_seq_ = 0;
  uint32_t unacked_ = 0;
  uint32_t window_size_ = 0;
  uint32_t window_hwm_ = 0;
  uint64_t acked_total_ = 0;
  uint64_t repeated_acks_ = 0;
  uint64_t rejected_acks_ = 0;
};

}  // namespace udptrans
