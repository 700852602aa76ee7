// The sending side of a UDP transport session core: the send queue, acknowledgements and NAKs
// received, the paced send loop with its resends, and the closing steps (see
// udptrans_session_core.hpp).
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "transport/udptrans_seq.hpp"
#include "transport/udptrans_session_core.hpp"

namespace udptrans {

namespace {

constexpr uint64_t kSocketFullBackoffUs = 1000;  // a full socket: no send before this
constexpr int kSeqByteShift = 8;
constexpr size_t kFlagsOffset = 5;  // cpkt_flags in the connection packet header

void write_sequence(datagram_buffer* dgb, uint32_t seq) {
  for (int i = 3; i >= 0; --i) {
    dgb->dgb_dg[i] = static_cast<uint8_t>(seq);
    seq >>= kSeqByteShift;
  }
}

int64_t payload_bytes(const datagram_buffer* dgb) {
  return std::max<int64_t>(0, dgb->dgb_dg_len - static_cast<int64_t>(kCpktHeaderSize));
}

}  // namespace

// ---- the send queue ----

bool session_core::enqueue(datagram_buffer* head, datagram_buffer* tail, int count, uint64_t now) {
  const bool accepting_data =
      (state_ >= SES_CONNECTING && state_ <= SES_CONNECTED) || state_ == SES_CLOSE_PENDING;
  if (!accepting_data || head == nullptr || tail == nullptr || count <= 0)
    return false;
  tail->dgb_next = nullptr;
  const bool was_empty = sendq_head_ == nullptr;
  if (was_empty)
    sendq_head_ = head;
  else
    sendq_tail_->dgb_next = head;
  sendq_tail_ = tail;
  sendq_count_ += count;
  if (send_idle_)
    pace_at_ = std::max(pace_at_, now);
  if (was_empty)
    io_.wake();
  return true;
}

void session_core::resume_delivery(uint64_t now) {
  next_ack_time_ = std::min(next_ack_time_, now);
  io_.wake();
}

// ---- acknowledgements and NAKs received ----

void session_core::release_acked(void* ctx, void* pkt) {
  auto* self = static_cast<session_core*>(ctx);
  auto* dgb = static_cast<datagram_buffer*>(pkt);
  ++self->counters_.pkts_acked;
  self->counters_.bytes_acked += payload_bytes(dgb);
  self->release_later(dgb);
}

void session_core::on_ack_pkt(uint64_t now, const transport_ack& ack, const udp_endpoint& src) {
  if (state_ == SES_ACCEPT_CMPLT_WAIT) {
    apply_handshake(now, hs_.on_ack(now, ack, src));
    return;
  }
  if (state_ == SES_PMTU_RESULT_WAIT_CLIENT) {
    if (!pmtu_client_result(now, ack))
      discard(PKT_DISCARD_WRONG_STATE, TPKT_ACK);
    return;
  }
  if (state_ != SES_CONNECTED && state_ != SES_CLOSE_PENDING && state_ != SES_CLOSING) {
    discard(PKT_DISCARD_WRONG_STATE, TPKT_ACK);
    return;
  }
  process_ack(now, ack);
}

// An acknowledgement in a connected state: only a newer number is used; every one that is not
// refused is answered with an ACK2.
void session_core::process_ack(uint64_t now, const transport_ack& ack) {
  const bool newer = !have_last_ack_recvd_ || ack_seq_newer(ack.ack_seq, last_ack_recvd_);
  bool released = false;
  if (newer) {
    const ack_outcome o = send_.on_ack(ack.cpkt_sequence, &release_acked, this);
    release_flush();
    if (o == ack_outcome::rejected) {
      discard(PKT_DISCARD_INVALID, TPKT_ACK);  // names packets never sent
      return;
    }
    released = o == ack_outcome::released;
  }
  transport_ack2 a2;
  a2.ack_seq = ack.ack_seq;
  a2.next_cnct_seq = send_.next_seq();
  uint8_t buf[kAck2Size];
  if (encode_ack2(a2, buf) == kAck2Size)
    send_transport(buf, kAck2Size);
  if (!newer)
    return;
  have_last_ack_recvd_ = true;
  last_ack_recvd_ = ack.ack_seq;
  remote_recv_stalled_ = (ack.flags & ACK_FLAG_RECV_STALLED) != 0;
  const bool opened = send_.set_peer_window(ack.window_size);
  if (opened)
    trace("New flow control send window size is %u\n", send_.window_size());
  udp_rtt_set_receiver_rtt(&rtt_, static_cast<int64_t>(ack.round_trip_time));
  receiver_rtt_ = rtt_.receiverRoundTripTime;
  udp_rate_on_ack(rate_, now, ack.cpkt_sequence, ack.bandwidth, send_view());
  if (released)
    next_ack_exp_ = now + overdue_delay();
  if (send_stalled_ && (released || (opened && send_.can_send_new()))) {
    send_stalled_ = false;
    trace("Send flow window space available: winsize=%u unacked=%u\n", send_.window_size(),
          send_.unacked());
  }
  if (now >= report_next_) {
    udp_rate_tickle(rate_, report_pkts_,
                    static_cast<int64_t>(now - report_next_ + cfg_.report_interval_us));
    report_pkts_ = 0;
    report_next_ = now + cfg_.report_interval_us;
  }
}

void session_core::on_nak_pkt(uint64_t now, const transport_nak& nak) {
  if (!windows_ready_ || state_ < SES_PMTU_DETERMINATION_SERVER || state_ > SES_CLOSE_PENDING) {
    discard(PKT_DISCARD_WRONG_STATE, TPKT_NAK);
    return;
  }
  const nak_outcome o = send_.on_nak(nak);
  // Each loss counts in the capture interval that sent it (ranges cut to what is held).
  nak_range_reader reader(nak);
  nak_range r;
  const uint32_t left = send_.next_unacked();
  const uint32_t held = send_.unacked();
  while (held > 0 && reader.next(&r)) {
    const uint32_t first = seq_offset(left, r.first) < held ? r.first : left;
    if (seq_offset(left, r.last) >= held && seq_offset(left, r.last) < kSeqHalf)
      r.last = seq_dec(send_.next_seq());
    if (seq_offset(left, r.last) >= held)
      continue;
    for (uint32_t s = first;; s = seq_inc(s)) {
      udp_rate_on_packet_lost(rate_, s);
      if (s == r.last)
        break;
    }
  }
  if (o.ranges_queued > 0 && pace_at_ <= now + cfg_.burst_quantum_us)
    pace_at_ = std::min(pace_at_, now);
}

// ---- the send loop ----

uint64_t session_core::overdue_delay() const {
  const uint64_t interval = static_cast<uint64_t>(udp_rate_pacing_interval(rate_));
  return std::max(interval, static_cast<uint64_t>(std::max<int64_t>(0, receiver_rtt_)) +
                                cfg_.shutdown_extra_us);
}

// Packets per turn of the send loop: one burst quantum at the pacing interval. A measurement
// burst goes out back to back only when its interval (the ceiling's) allows it; sent at once
// under a low ceiling it would run ahead of the ceiling and leave the next capture interval to
// wait out its pace.
int session_core::burst_size() const {
  int n = 1;
  if (cfg_.burst_quantum_us > 0)
    n = static_cast<int>(cfg_.burst_quantum_us /
                         static_cast<uint64_t>(udp_rate_pacing_interval(rate_))) +
        1;
  return std::clamp(n, 1, kMaxBurst);
}

udp_rate_send_view session_core::send_view() const {
  udp_rate_send_view v;
  v.nextSequence = send_.next_seq();
  v.queuedPackets = sendq_count_;
  v.unackedPackets = send_.unacked();
  // Two round trips, the receiver's loss-report delay and two acknowledgement intervals.
  const uint64_t rtt = static_cast<uint64_t>(std::max<int64_t>(0, rtt_.averageRoundTripTime));
  v.reportWaitUs = 2 * rtt + static_cast<uint64_t>(std::max<int64_t>(0, rate_->cfg.nakDelay)) +
                   2 * cfg_.ack_interval_us;
  return v;
}

bool session_core::held_in_window(uint32_t seq) const {
  return seq_offset(send_.next_unacked(), seq) < send_.unacked();
}

bool session_core::send_work_ready() const {
  if (blocked_count_ > 0 || send_.has_losses())
    return true;
  const bool new_allowed = state_ != SES_CLOSING || !cfg_.no_drain_on_close;
  return new_allowed && sendq_head_ != nullptr && send_.can_send_new() && !rate_->sendsPaused;
}

// A held packet sent again: counted against its time-to-live unless `counted` is false (the
// slow probe of a stalled peer). False when the session was aborted.
bool session_core::add_resend(uint64_t now, burst_item* item, bool counted) {
  if (counted && !send_.count_resend(item->seq)) {
    trace(
        "Single packet retransmission count exceeded for packet seq %u: aborting the UDP "
        "transport session\n",
        item->seq);
    abort(ECONNABORTED);
    return false;
  }
  item->dgb->dgb_snd_rcv_time = now;
  item->pace_us = static_cast<uint64_t>(udp_rate_pacing_interval(rate_));
  ++counters_.pkts_resent;
  counters_.bytes_resent += payload_bytes(item->dgb);
  udp_rate_on_packet_resent(rate_);
  return true;
}

// Takes the next packet of the send queue into the window; false when none may go.
bool session_core::take_new_packet(uint64_t now, burst_item* item) {
  if (sendq_head_ == nullptr || rate_->sendsPaused || !send_.can_send_new() ||
      (state_ == SES_CLOSING && cfg_.no_drain_on_close))
    return false;
  datagram_buffer* dgb = sendq_head_;
  uint32_t seq = 0;
  if (!send_.push(dgb, &seq))
    return false;
  sendq_head_ = dgb->dgb_next;
  if (sendq_head_ == nullptr)
    sendq_tail_ = nullptr;
  else
    __builtin_prefetch(sendq_head_, 1);  // the next packet's links, filled long ago
  dgb->dgb_next = nullptr;
  --sendq_count_;
  if (send_.unacked() == 1)
    next_ack_exp_ = now + overdue_delay();
  write_sequence(dgb, seq);
  item->pace_us = static_cast<uint64_t>(udp_rate_pacing_interval(rate_));  // before it may end
  const int marks = udp_rate_on_packet_sent(rate_, now, seq, send_view());
  dgb->dgb_dg[kFlagsOffset] = static_cast<uint8_t>(marks);
  dgb->dgb_time_to_live = 0;
  dgb->dgb_snd_rcv_time = now;
  ++counters_.pkts_sent;
  ++report_pkts_;
  counters_.bytes_sent += payload_bytes(dgb);
  delegate_->packet_sent(dgb);
  if (sendq_count_ < static_cast<int>(cfg_.send_queue_max_pkts / 2) &&
      sendq_count_ + 1 >= static_cast<int>(cfg_.send_queue_max_pkts / 2))
    delegate_->send_room();
  item->dgb = dgb;
  item->seq = seq;
  return true;
}

// The acknowledgement is overdue with packets outstanding (window full, or nothing new to send):
// resend the newest packet, or, while the peer reports itself stalled, probe it slowly without
// using up the packet's time-to-live.
void session_core::overdue_resend(uint64_t now, int* n) {
  if (now < next_ack_exp_)
    return;
  resend_item newest;
  if (!send_.newest(&newest))
    return;
  burst_item item{static_cast<datagram_buffer*>(newest.pkt), newest.seq};
  const uint64_t overdue = overdue_delay();
  if (remote_recv_stalled_) {
    if (now >= stalled_probe_at_) {
      if (!add_resend(now, &item, false))
        return;
      ++counters_.stalled_probes;
      burst_[(*n)++] = item;
      stalled_probe_at_ = now + std::max(cfg_.stalled_probe_min_us, overdue);
    }
    next_ack_exp_ = std::max(now + overdue, stalled_probe_at_);
    return;
  }
  if (add_resend(now, &item, true))
    burst_[(*n)++] = item;
  next_ack_exp_ = now + overdue;
}

// Nothing new could go at a send slot: with nothing queued the capture interval is
// application-limited; with packets queued and the window full it is window-limited (counted
// once per stall). Either way its pace says nothing about what the path sustains.
void session_core::note_send_blocked() {
  if (sendq_head_ == nullptr) {
    udp_rate_on_send_idle(rate_);
    return;
  }
  if (send_.can_send_new() || rate_->sendsPaused || send_stalled_ ||
      (state_ == SES_CLOSING && cfg_.no_drain_on_close))
    return;
  send_stalled_ = true;
  ++counters_.send_window_filled_count;
  udp_rate_on_send_stalled(rate_);
  trace("The send flow window of %u is full, next_send_sq=%u, unacked_count=%u\n",
        send_.window_size(), send_.next_seq(), send_.unacked());
}

void session_core::send_loop(uint64_t now) {
  if (!sending_state() || state_ == SES_TERMINATING || now < blocked_until_)
    return;
  const bool work = send_work_ready();
  if (!work) {
    if (now >= pace_at_)
      note_send_blocked();  // a send slot came and nothing new could go
    send_idle_ = true;
    if (send_.unacked() == 0 || now < next_ack_exp_)
      return;
  } else if (now < pace_at_) {
    return;
  }
  if (send_idle_ && work)
    pace_at_ = std::max(pace_at_, now);  // no catch-up burst after an idle spell
  send_idle_ = false;
  const int limit = burst_size();
  int n = 0;
  int carried = 0;
  while (n < limit && carried < blocked_count_) {
    burst_item b = blocked_[carried++];
    if (held_in_window(b.seq))
      burst_[n++] = b;  // skipped when an acknowledgement released it meanwhile
  }
  std::copy(blocked_.begin() + carried, blocked_.begin() + blocked_count_, blocked_.begin());
  blocked_count_ -= carried;
  while (n < limit && state_ != SES_TERMINATING) {
    resend_item loss;
    burst_item item;
    if (send_.next_loss(&loss)) {
      item = {static_cast<datagram_buffer*>(loss.pkt), loss.seq};
      if (add_resend(now, &item, true))
        burst_[n++] = item;
    } else if (take_new_packet(now, &item)) {
      burst_[n++] = item;
    } else {
      note_send_blocked();
      if (send_.unacked() > 0)
        overdue_resend(now, &n);
      break;
    }
  }
  if (state_ == SES_TERMINATING)
    return;
  flush_burst(now, n);
}

// Hands the burst to the backend in one call; a full socket keeps the unsent packets (first
// in the next turn) and holds sending back for a millisecond.
void session_core::flush_burst(uint64_t now, int n) {
  if (n == 0)
    return;
  for (int i = 0; i < n; ++i)
    burst_refs_[i] = {burst_[i].dgb->dgb_dg, static_cast<size_t>(burst_[i].dgb->dgb_dg_len)};
  const udp_send_result r = io_.send_burst(route_, burst_refs_.data(), n);
  const int sent = std::clamp(r.sent, 0, n);
  for (int i = 0; i < sent; ++i)
    pace_at_ += burst_[i].pace_us;
  if (sent == n)
    return;
  if (r.status == UDP_IO_ERROR) {
    trace("Error writing to the UDP socket: %s\n", std::strerror(r.error));
    abort(r.error != 0 ? r.error : EIO);
    return;
  }
  // Would-block, or a data packet larger than the path allows (the route's MTU dropped after
  // the path MTU phase): not an error, try again shortly.
  const int unsent = n - sent;
  const int keep_old = std::min(blocked_count_, kMaxBurst - unsent);
  std::copy_backward(blocked_.begin(), blocked_.begin() + keep_old,
                     blocked_.begin() + keep_old + unsent);
  std::copy(burst_.begin() + sent, burst_.begin() + n, blocked_.begin());
  blocked_count_ = keep_old + unsent;
  blocked_until_ = now + kSocketFullBackoffUs;
  ++counters_.socket_full;
  trace("The UDP socket is full\n");
}

// ---- closing ----

void session_core::close_steps(uint64_t now) {
  const uint64_t repeat =
      static_cast<uint64_t>(std::max<int64_t>(0, receiver_rtt_)) + cfg_.shutdown_extra_us;
  if (state_ == SES_CLOSE_PENDING) {
    const bool drained = sendq_head_ == nullptr && send_.unacked() == 0 && blocked_count_ == 0;
    if (!drained && !cfg_.no_drain_on_close)
      return;
    set_state(SES_CLOSING);
    close_next_ = now;
  }
  if (state_ != SES_CLOSING || now < close_next_)
    return;
  if (close_attempts_left_ <= 0) {
    error_ = ETIMEDOUT;
    trace("The shutdown was not answered: closing with a time-out\n");
    set_state(SES_TERMINATING);
    return;
  }
  --close_attempts_left_;
  send_type_only(TPKT_SHUTDOWN);
  close_next_ = now + repeat;
}

}  // namespace udptrans
