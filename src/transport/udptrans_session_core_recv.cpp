// The receiving side of a UDP transport session core: connection packets into the receive
// window, in-order delivery to the delegate, acknowledgements and NAKs, and the answers to
// acknowledgements of acknowledgement (see udptrans_session_core.hpp).
#include <algorithm>

#include "transport/udptrans_seq.hpp"
#include "transport/udptrans_session_core.hpp"

namespace udptrans {

namespace {

constexpr uint64_t kEarlyAckHorizonUs = 10000;  // an old packet triggers an ACK when the next
                                                // one is farther away than this
constexpr uint32_t kSeqHeaderBytes = 4;
// Packets wait in the window until an acknowledgement is due (about 10 ms), so their buffers
// are mostly out of the cache by the time they are delivered: the header line and the first
// line of the datagram of the packet this many places ahead are fetched while earlier ones
// are handed over.
constexpr uint32_t kDeliverPrefetchAhead = 8;

void prefetch_for_delivery(const void* pkt) {
  const auto* dgb = static_cast<const datagram_buffer*>(pkt);
  __builtin_prefetch(dgb, 1);          // links, read position, length: read and written
  __builtin_prefetch(dgb->dgb_dg, 0);  // the connection packet header: read
}

}  // namespace

// The receive window follows the size the rate control computed.
void session_core::sync_recv_window() {
  recv_.set_window_size(static_cast<uint32_t>(std::max(1, rate_->recvWindowSize)));
}

// A decoded connection packet; true when the window keeps the buffer.
bool session_core::on_cpkt(uint64_t now, datagram_buffer* dgb, const connection_pkt& pkt) {
  if (state_ == SES_CONNECT_CMPLT_WAIT) {
    udp_endpoint src;
    endpoint_from_sockaddr(reinterpret_cast<const sockaddr*>(&dgb->pktSrcAddr),
                           sizeof dgb->pktSrcAddr, &src);
    apply_handshake(now, hs_.on_connection_packet(now, src));
  }
  const bool accepted_state = windows_ready_ && state_ != SES_IDLE && state_ != SES_CONNECTING &&
                              state_ != SES_ACCEPTING && state_ != SES_ACCEPT_CMPLT_WAIT &&
                              state_ != SES_CLOSE_WAIT && state_ != SES_TERMINATING &&
                              state_ != SES_CONNECT_CMPLT_WAIT;
  if (!accepted_state) {
    discard(PKT_DISCARD_WRONG_STATE, dgb->dgb_dg[0]);
    return false;
  }
  ++counters_.pkts_received;
  counters_.bytes_received += static_cast<int64_t>(pkt.payload.size());
  const recv_arrival a = recv_.on_arrival(pkt.sequence, dgb);
  arrived_since_ack_ = true;
  ++pkts_since_ack_;
  if (ack_interval_us_ != cfg_.ack_interval_us) {
    // The receiver was idle: acknowledgements come at the busy pace again from this arrival.
    ack_interval_us_ = cfg_.ack_interval_us;
    next_ack_time_ = now + ack_interval_us_;
  }
  switch (a.verdict) {
    case recv_verdict::duplicate:
      ++counters_.pkts_rejected_dup;
      discard(PKT_DISCARD_DUPLICATE, dgb->dgb_dg[0]);
      return false;
    case recv_verdict::left_of_window:
      ++counters_.pkts_rejected_left;
      discard(PKT_DISCARD_LEFT_OF_RECV_WINDOW, dgb->dgb_dg[0]);
      if (next_ack_time_ > now + kEarlyAckHorizonUs)
        ack_now_ = true;
      return false;
    case recv_verdict::right_of_window:
      ++counters_.pkts_rejected_right;
      discard(PKT_DISCARD_RIGHT_OF_RECV_WINDOW, dgb->dgb_dg[0]);
      return false;
    case recv_verdict::stored:
    case recv_verdict::stored_beyond_window:
      break;
  }
  // The receive rate is measured on the times the datagrams came in (the backend's stamp),
  // not on when this thread got to them.
  const uint64_t arrival =
      dgb->dgb_snd_rcv_time != 0 && dgb->dgb_snd_rcv_time <= now ? dgb->dgb_snd_rcv_time : now;
  dgb->dgb_snd_rcv_time = now;
  if (a.fills_window) {
    trace("The receive window of %u is filled\n", recv_.window_size());
    ack_now_ = true;
  }
  if (check_recv_rate(rate_, arrival, pkt.sequence, pkt.flags, recv_.first_missing_seq(), &rtt_))
    ack_now_ = true;  // a measurement completed: its rate goes out at once
  sync_recv_window();
  return true;
}

// Hands in-order packets to the delegate until one is missing or a queue is full.
void session_core::deliver_in_order() {
  while (void* p = recv_.peek_next()) {
    if (const void* ahead = recv_.peek_ahead(kDeliverPrefetchAhead))
      prefetch_for_delivery(ahead);
    auto* dgb = static_cast<datagram_buffer*>(p);
    pkt_discard_reason why = PKT_DISCARD_INVALID;
    const deliver_result r = delegate_->deliver(dgb, &why);
    if (r == deliver_result::queue_full) {
      if (!recv_stalled_)
        trace("A receive queue is full: delivery stops\n");
      recv_stalled_ = true;
      release_flush();
      return;
    }
    recv_.take_next();
    if (r == deliver_result::dropped) {
      discard(why, dgb->dgb_dg[0]);
      release_later(dgb);
    }
  }
  release_flush();
  recv_stalled_ = false;
}

// The acknowledgement time came (or an immediate one was asked for).
void session_core::ack_timer(uint64_t now) {
  deliver_in_order();
  const bool window_full = recv_.held_count() >= recv_.window_size();
  const uint8_t flags = (recv_stalled_ && window_full) ? ACK_FLAG_RECV_STALLED : 0;
  const bool changed = !any_ack_sent_ || recv_.cumulative_seq() != last_ack_cum_ ||
                       static_cast<uint32_t>(rate_->recvWindowSize) != last_ack_window_ ||
                       flags != last_ack_flags_;
  if (!ack_now_ && !arrived_since_ack_ && ack_answered_ && !changed) {
    // Idle: nothing arrived and the peer knows everything the last ACK said.
    compute_new_recv_window_size(rate_, RWC_IDLE, &rtt_);
    sync_recv_window();
    ack_interval_us_ = cfg_.idle_ack_interval_us;
    next_ack_time_ = now + ack_interval_us_;
    pkts_in_last_ack_interval_ = 0;
    return;
  }
  if (!arrived_since_ack_)
    ack_interval_us_ = cfg_.idle_ack_interval_us;
  send_ack(now, rate_->recvRate);
}

void session_core::send_ack(uint64_t now, int64_t bandwidth) {
  deliver_in_order();
  const bool window_full = recv_.held_count() >= recv_.window_size();
  transport_ack ack;
  ack.flags = (recv_stalled_ && window_full) ? ACK_FLAG_RECV_STALLED : 0;
  ack.ack_seq = ack_seq_next_;
  ack.cpkt_sequence = recv_.cumulative_seq();
  ack.round_trip_time = static_cast<uint32_t>(
      std::clamp<int64_t>(rtt_.averageRoundTripTime, 0, RTT_MAX_PEER_FIGURE_US));
  ack.window_size = static_cast<uint32_t>(std::max(1, rate_->recvWindowSize));
  ack.bandwidth = static_cast<uint32_t>(std::clamp<int64_t>(bandwidth, 0, UINT32_MAX));
  uint8_t buf[kAckSize];
  if (encode_ack(ack, buf) == kAckSize && send_transport(buf, kAckSize)) {
    udp_rtt_ack_sent(&rtt_, ack.ack_seq, ack.cpkt_sequence, now);
    ++counters_.acks_sent;
  }
  last_ack_sent_seq_ = ack.ack_seq;
  ack_seq_next_ = ack_seq_inc(ack_seq_next_);
  any_ack_sent_ = true;
  ack_answered_ = false;
  last_ack_cum_ = ack.cpkt_sequence;
  last_ack_window_ = ack.window_size;
  last_ack_flags_ = ack.flags;
  pkts_in_last_ack_interval_ = pkts_since_ack_;
  pkts_since_ack_ = 0;
  arrived_since_ack_ = false;
  next_ack_time_ = now + ack_interval_us_;
  if (recv_.has_missing())
    send_nak(now);
  delegate_->ack_built();
}

void session_core::send_nak(uint64_t now) {
  nak_scan_input in;
  in.now_us = now;
  in.pkts_in_last_ack_interval = pkts_in_last_ack_interval_;
  in.round_trip_us = static_cast<uint64_t>(rtt_.averageRoundTripTime > 0 ? rtt_.averageRoundTripTime
                                                                         : rtt_.baseRoundTripTime);
  in.recv_rate_pps = static_cast<uint32_t>(std::clamp<int64_t>(rate_->recvRate, 0, UINT32_MAX));
  in.protocol_version = version_;
  in.payload_size = payload_;
  const size_t n = recv_.build_nak(in, nak_entries_);
  if (n == 0)
    return;
  uint8_t buf[kNakHeaderSize + kSeqHeaderBytes * kMaxNakEntries];
  const size_t len = encode_nak({nak_entries_.data(), n}, buf);
  if (len > 0 && send_transport(buf, len))
    ++counters_.naks_sent;
}

// An acknowledgement of one of our acknowledgements: a round-trip sample, and a NAK at once
// when the sender's next sequence has not moved while packets are still missing here.
void session_core::on_ack2_pkt(uint64_t now, const transport_ack2& pkt) {
  if (!windows_ready_ || state_ < SES_CONNECTED || state_ > SES_CLOSE_WAIT) {
    if (!windows_ready_ ||
        (state_ != SES_PMTU_DETERMINATION_CLIENT && state_ != SES_PMTU_RESULT_WAIT_CLIENT)) {
      discard(PKT_DISCARD_WRONG_STATE, TPKT_ACK2);
      return;
    }
  }
  udp_rtt_ack2_received(&rtt_, pkt.ack_seq, now);
  if (any_ack_sent_ && pkt.ack_seq == last_ack_sent_seq_)
    ack_answered_ = true;
  if (recv_.note_sender_next(pkt.next_cnct_seq))
    send_nak(now);
}

}  // namespace udptrans
