// The path MTU phase of a UDP transport session core, both roles: drives the state machines of
// udptrans_pmtu.hpp, sends what they ask for, and hands the outcome (payload size, first link
// rate) to the rate control. Don't-fragment is on only for the phase: a later drop of the
// route's MTU must not turn data sends into errors.
#include <algorithm>

#include "transport/udptrans_session_core.hpp"

namespace udptrans {

namespace {

constexpr uint16_t kFirstPmtuSequence = 1;

}  // namespace

void session_core::start_pmtu(uint64_t now) {
  if (io_.set_dont_fragment(true) != 0)
    trace("Path MTU determination: don't-fragment could not be set\n");
  next_ack_time_ = now + static_cast<uint64_t>(cfg_.pmtu.startWaitUs);
  if (pmtu_role_ == pmtu_role::server) {
    udp_pmtu_server_start(&pmtu_server_, cfg_.pmtu, now, hs_.result().negotiate_payload, payload_,
                          kFirstPmtuSequence, rtt_.connectRoundTripTime, rtt_.baseRoundTripTime);
    set_state(SES_PMTU_DETERMINATION_SERVER);
    pmtu_server_send_probes(now);
  } else {
    udp_pmtu_client_start(&pmtu_client_, cfg_.pmtu, now, payload_, rtt_.baseRoundTripTime);
    set_state(SES_PMTU_DETERMINATION_CLIENT);
  }
}

// Sends one path MTU packet; `*refused` when the socket says it is larger than the path.
void session_core::send_pmtu_packet(const udp_pmtu_packet& p, bool* refused) {
  transport_pmtu pkt;
  pkt.flags = static_cast<uint8_t>(p.flags);
  pkt.sequence = p.sequence;
  pkt.payload_len = static_cast<uint16_t>(p.size);
  uint8_t buf[kMaxDatagram];
  const size_t len = encode_pmtu(pkt, buf);
  *refused = false;
  if (len == 0)
    return;
  for (int tries = 0; tries < 2; ++tries) {
    const udp_send_result r = io_.send(route_, buf, len);
    if (r.status == UDP_IO_SENT) {
      ++counters_.transport_sent[TPKT_PMTU - TPKT_CONNECT];
      return;
    }
    if (r.status == UDP_IO_MSG_TOO_BIG) {
      *refused = true;
      return;
    }
    if (r.status == UDP_IO_ERROR) {
      abort(r.error != 0 ? r.error : EIO);
      return;
    }
  }
  ++counters_.socket_full;  // counted as lost by the phase
}

void session_core::pmtu_server_send_probes(uint64_t now) {
  udp_pmtu_packet p;
  while (state_ == SES_PMTU_DETERMINATION_SERVER && udp_pmtu_server_next_probe(&pmtu_server_, &p)) {
    bool refused = false;
    send_pmtu_packet(p, &refused);
    udp_pmtu_server_probe_sent(&pmtu_server_, now, refused);
  }
}

void session_core::on_pmtu_pkt(uint64_t now, const transport_pmtu& pkt) {
  udp_pmtu_packet out;
  bool refused = false;
  if (pmtu_role_ == pmtu_role::server && state_ >= SES_PMTU_DETERMINATION_SERVER &&
      state_ <= SES_CLOSE_PENDING) {
    const UDP_PMTU_ACTION a = udp_pmtu_server_on_packet(&pmtu_server_, now, pkt.flags, pkt.sequence,
                                                        pkt.payload_len, &out);
    if (a == PMTU_ACTION_SEND)
      send_pmtu_packet(out, &refused);
    else if (a == PMTU_ACTION_COMPLETE)
      pmtu_server_complete(now);
    else if (a == PMTU_ACTION_RESEND_RESULT)
      send_ack(now, pmtu_server_.linkRate);  // the rate acknowledgement was lost
    return;
  }
  if (pmtu_role_ == pmtu_role::client &&
      (state_ == SES_PMTU_DETERMINATION_CLIENT || state_ == SES_PMTU_RESULT_WAIT_CLIENT)) {
    if (udp_pmtu_client_on_packet(&pmtu_client_, now, pkt.flags, pkt.sequence, pkt.payload_len,
                                  &out) == PMTU_ACTION_SEND)
      send_pmtu_packet(out, &refused);  // an echo larger than the reverse path is not sent
    if (pmtu_client_.state == PMTU_CLIENT_RESULT_WAIT && state_ == SES_PMTU_DETERMINATION_CLIENT) {
      payload_ = static_cast<uint16_t>(pmtu_client_.payloadSize);
      set_state(SES_PMTU_RESULT_WAIT_CLIENT);
    }
    return;
  }
  discard(PKT_DISCARD_WRONG_STATE, TPKT_PMTU);
}

void session_core::pmtu_timers(uint64_t now) {
  udp_pmtu_packet out;
  bool refused = false;
  if (state_ == SES_PMTU_DETERMINATION_SERVER && now >= udp_pmtu_server_next_time(&pmtu_server_)) {
    if (udp_pmtu_server_on_timer(&pmtu_server_, now, &out) == PMTU_ACTION_SEND)
      send_pmtu_packet(out, &refused);
  } else if ((state_ == SES_PMTU_DETERMINATION_CLIENT || state_ == SES_PMTU_RESULT_WAIT_CLIENT) &&
             now >= pmtu_client_.nextSendTime) {
    if (udp_pmtu_client_on_timer(&pmtu_client_, now, &out) == PMTU_ACTION_SEND)
      send_pmtu_packet(out, &refused);
  }
}

// Server: the confirmation was echoed. The payload and the first link rate are taken, the rate
// acknowledgement goes out, and the session is connected.
void session_core::pmtu_server_complete(uint64_t now) {
  payload_ = static_cast<uint16_t>(pmtu_server_.payloadSize);
  trace("Path MTU determination complete: max payload=%d bytes link_speed=%d bytes/sec\n", payload_,
        static_cast<int>(pmtu_server_.linkRate * payload_));
  udp_rate_set_payload(rate_, payload_);
  rate_->sendInterval =
      std::clamp(pmtu_server_.sendInterval, rate_->minSendInterval, rate_->maxSendInterval);
  compute_new_recv_window_size(rate_, RWC_PMTU_COMPLETE, &rtt_);
  sync_recv_window();
  send_.set_peer_window(static_cast<uint32_t>(rate_->recvWindowSize));
  ack_interval_us_ = cfg_.idle_ack_interval_us;
  send_ack(now, pmtu_server_.linkRate);
  finish_pmtu(now);
}

// Client: the acknowledgement carrying the link rate; true when it completed the phase.
bool session_core::pmtu_client_result(uint64_t now, const transport_ack& ack) {
  if (!udp_pmtu_client_on_result_ack(&pmtu_client_, ack.bandwidth))
    return false;
  uint8_t buf[kAck2Size];
  transport_ack2 a2;
  a2.ack_seq = ack.ack_seq;
  a2.next_cnct_seq = send_.next_seq();
  if (encode_ack2(a2, buf) == kAck2Size)
    send_transport(buf, kAck2Size);
  have_last_ack_recvd_ = true;
  last_ack_recvd_ = ack.ack_seq;
  payload_ = static_cast<uint16_t>(pmtu_client_.payloadSize);
  rate_->recvRate = pmtu_client_.recvRate;
  udp_rate_set_payload(rate_, payload_);
  rate_->sendInterval =
      std::clamp(pmtu_client_.sendInterval, rate_->minSendInterval, rate_->maxSendInterval);
  compute_new_recv_window_size(rate_, RWC_PMTU_COMPLETE, &rtt_);
  sync_recv_window();
  if (send_.set_peer_window(ack.window_size))
    trace("New flow control send window size is %u\n", send_.window_size());
  finish_pmtu(now);
  return true;
}

void session_core::finish_pmtu(uint64_t now) {
  if (io_.set_dont_fragment(false) != 0)
    trace("Path MTU determination: don't-fragment could not be cleared\n");
  enter_connected(now);
}

}  // namespace udptrans
