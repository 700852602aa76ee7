// Send window of the UDP transport (see udptrans_send_window.hpp).
#include "transport/udptrans_send_window.hpp"

#include <algorithm>

#include "transport/udptrans_seq.hpp"

namespace udptrans {

// The loss ring is given at least one entry, so the modulo by losses_.size() in queue_loss and
// next_loss never divides by zero. reset(0) then applies the initial window from the settings.
send_window::send_window(const send_window_settings& settings)
    : settings_(settings),
      slots_(kWindowArraySize),
      losses_(std::max<uint32_t>(settings.loss_list_capacity, 1)) {
  reset(0);
}

void send_window::reset(uint32_t initial_seq, void (*release)(void* ctx, void* pkt), void* ctx) {
  for (slot& s : slots_) {
    if (s.pkt != nullptr && release != nullptr)
      release(ctx, s.pkt);
    s = slot{};
  }
  loss_head_ = loss_count_ = 0;
  left_index_ = 0;
  // Masking keeps the start inside the 30-bit space: an initial_seq of 0x40000005 becomes 5.
  left_seq_ = next_seq_ = initial_seq & kSeqMask;
  unacked_ = 0;
  window_size_ = window_hwm_ = 0;
  set_peer_window(settings_.initial_window);
  acked_total_ = repeated_acks_ = rejected_acks_ = 0;
}

send_window::slot& send_window::slot_at(uint32_t seq) {
  // left_index_ is always the slot of left_seq_, so a sequence's slot lies its forward distance
  // from the oldest unacknowledged packet past that index, wrapping around the array.
  return slots_[(left_index_ + seq_offset(left_seq_, seq)) % kWindowArraySize];
}

const send_window::slot& send_window::slot_at(uint32_t seq) const {
  return slots_[(left_index_ + seq_offset(left_seq_, seq)) % kWindowArraySize];
}

bool send_window::held(uint32_t seq) const {
  // Only sequences in [left_seq_, next_seq_ - 1] pass. A sequence behind left_seq_ wraps to a
  // large offset, which is never below unacked_.
  return seq_offset(left_seq_, seq) < unacked_;
}

bool send_window::set_peer_window(uint32_t packets) {
  const uint32_t clamped = std::clamp<uint32_t>(packets, 1, kMaxWindowPackets);
  const bool changed = clamped != window_size_;
  window_size_ = clamped;
  window_hwm_ = std::max(window_hwm_, window_size_);
  return changed;
}

bool send_window::push(void* pkt, uint32_t* seq) {
  if (!can_send_new() || unacked_ >= kMaxWindowPackets || pkt == nullptr)
    return false;
  *seq = next_seq_;
  slot& s = slot_at(next_seq_);
  s.pkt = pkt;
  // The first send is already counted here: a time_to_live of 500 leaves 499 resends for
  // count_resend.
  s.sends_left = settings_.time_to_live > 0 ? settings_.time_to_live - 1 : 0;
  ++unacked_;
  next_seq_ = seq_inc(next_seq_);
  return true;
}

bool send_window::count_resend(uint32_t seq) {
  if (!held(seq))
    return false;
  slot& s = slot_at(seq);
  if (s.sends_left == 0)
    return false;
  --s.sends_left;
  return true;
}

ack_outcome send_window::on_ack(uint32_t cum_seq, void (*release)(void* ctx, void* pkt),
                                void* ctx) {
  // Distance from left_seq_ - 1: a cum_seq of left_seq_ - 1 gives 0 (repeated), and left_seq_ + 2
  // gives 3. A cum_seq behind that point wraps to a huge count above unacked_ and is rejected.
  const uint32_t count = seq_offset(seq_dec(left_seq_), cum_seq);
  if (count > unacked_) {
    ++rejected_acks_;
    return ack_outcome::rejected;
  }
  if (count == 0) {
    ++repeated_acks_;
    return ack_outcome::repeated;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // Packets are released oldest first, walking forward from the slot of left_seq_.
    slot& s = slots_[left_index_];
    if (release != nullptr)
      release(ctx, s.pkt);
    s = slot{};
    left_index_ = (left_index_ + 1) % kWindowArraySize;
  }
  left_seq_ = seq_add(left_seq_, count);
  unacked_ -= count;
  acked_total_ += count;
  return ack_outcome::released;
}

bool send_window::queue_loss(nak_range r) {
  if (loss_count_ == losses_.size())
    return false;
  losses_[(loss_head_ + loss_count_) % losses_.size()] = r;
  ++loss_count_;
  return true;
}

nak_outcome send_window::on_nak(const transport_nak& nak) {
  nak_outcome out;
  nak_range_reader reader(nak);
  nak_range r;
  while (reader.next(&r)) {
    // Cut the range to [left, next - 1]; the decoder guarantees last is not behind first.
    if (unacked_ == 0 || seq_offset(left_seq_, r.last) >= kSeqHalf) {
      ++out.ranges_ignored;  // nothing held, or acknowledged already
      continue;
    }
    if (seq_offset(left_seq_, r.first) >= kSeqHalf)
      r.first = left_seq_;
    if (!held(r.first)) {
      ++out.ranges_ignored;  // names packets never sent
      continue;
    }
    // A last sequence beyond the newest sent is cut to next_seq_ - 1.
    if (!held(r.last))
      r.last = seq_dec(next_seq_);
    if (queue_loss(r))
      ++out.ranges_queued;
    else
      ++out.ranges_dropped;
  }
  return out;
}

bool send_window::next_loss(resend_item* out) {
  while (loss_count_ > 0) {
    nak_range& r = losses_[loss_head_];
    // Acknowledgements since queueing may have passed r.first. If r.last is still held, first
    // moves to left_seq_. Otherwise first becomes r.last, which is not held either, so the range
    // is dropped below.
    if (!held(r.first) && seq_ahead(left_seq_, r.first))
      r.first = seq_ahead(r.last, seq_dec(left_seq_)) ? left_seq_ : r.last;
    const bool usable = held(r.first);
    const uint32_t seq = r.first;
    // Each call yields one sequence and advances r.first. The range leaves the ring after its last
    // sequence is yielded or once it holds nothing.
    if (!usable || r.first == r.last) {
      loss_head_ = (loss_head_ + 1) % losses_.size();
      --loss_count_;
    } else {
      r.first = seq_inc(r.first);
    }
    if (usable) {
      out->seq = seq;
      out->pkt = slot_at(seq).pkt;
      return true;
    }
  }
  return false;
}

bool send_window::newest(resend_item* out) const {
  if (unacked_ == 0)
    return false;
  out->seq = seq_dec(next_seq_);
  out->pkt = slot_at(out->seq).pkt;
  return true;
}

}  // namespace udptrans
