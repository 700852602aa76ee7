// Path MTU phase state machines (see udptrans_pmtu.hpp).
#include "transport/udptrans_pmtu.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace udptrans {

const int pathMtuCheckSizeTable[PMTU_CHECK_SIZES] = {528, 1024, 1352, 1430, 1464};

namespace {

constexpr double kUsPerSecond = 1000000.0;
constexpr int64_t kNoRateIntervalUs = 1000000;  // client: the acknowledgement carried rate 0

// Sequence offset of a probe from the first one (16-bit wrap).
int probe_index(const udp_pmtu_server* s, uint16_t sequence) {
  // The 16-bit cast keeps the offset in 0..65535 across a wrap: with a first sequence of 65534,
  // sequence 1 gives 3. A sequence from before the first probe gives a large offset, which the
  // probesSent check then rejects.
  return static_cast<uint16_t>(sequence - s->pmtuSequence);
}

udp_pmtu_packet confirmation(const udp_pmtu_server* s) {
  // The confirmation carries the sequence one past the last probe that left, plus the payload size
  // chosen so far. The client echoes it back unchanged.
  return udp_pmtu_packet{PMTU_FLAG_CONFIRM, static_cast<uint16_t>(s->pmtuMaxSequence + 1),
                         s->payloadSize};
}

// Link rate from the echoes: bytes over the exchange's span less the connect round trip's
// share, in packets of the final payload. A span or echo count that gives no figure falls back.
void compute_link_rate(udp_pmtu_server* s) {
  // The fallback pair is set first so that every early return below leaves a usable rate and
  // interval.
  s->linkRate = PMTU_FALLBACK_RATE;
  s->sendInterval = PMTU_MIN_SEND_INTERVAL_US;
  // The span is the time from the start to the last echo, less the part of the connect round trip
  // above PMTU_RTT_ALLOWANCE_US (never a negative share).
  const int64_t span = static_cast<int64_t>(s->pmtuEndTime - s->pmtuStartTime) -
                       std::max<int64_t>(s->connectRoundTrip - PMTU_RTT_ALLOWANCE_US, 0);
  if (s->pmtuPktsReceived <= 0 || span <= 0 || s->pmtuEndTime < s->pmtuStartTime) {
    return;
  }
  // Bytes per second divided by the bytes of one packet gives the rate. For example, 10 000 bytes
  // over a span of 100 000 µs is 100 000 bytes/s; with 1 000-byte packets that is rate 100 and
  // interval 10 000 µs.
  const double rate = std::ceil(static_cast<double>(s->pmtuBytesTransferred) * kUsPerSecond /
                                static_cast<double>(span) / (s->payloadSize + PMTU_HEADER_BYTES));
  const double interval = std::ceil(kUsPerSecond / std::max(rate, 1.0));
  // A rate too high for the minimum interval is not clamped. The fallback pair stays in place
  // instead.
  if (interval < PMTU_MIN_SEND_INTERVAL_US) {
    return;
  }
  s->linkRate = static_cast<int64_t>(rate);
  s->sendInterval = static_cast<int64_t>(interval);
}

UDP_PMTU_ACTION finish_probing(udp_pmtu_server* s, uint64_t now, udp_pmtu_packet* out) {
  compute_link_rate(s);
  s->state = PMTU_SERVER_CONFIRMING;
  // The confirmation repeats on the timer every base round trip plus repeatExtraUs until the
  // client's echo of it arrives.
  s->deadline = now + s->baseRoundTrip + s->cfg.repeatExtraUs;
  *out = confirmation(s);
  return PMTU_ACTION_SEND;
}

bool probing_over(const udp_pmtu_server* s) {
  // Probing ends at the first refused send or once every planned probe has gone out.
  return s->probesRefused > 0 || s->probesSent >= s->probesPlanned;
}

bool all_echoed(const udp_pmtu_server* s) {
  return s->pmtuPktsReceived >= s->probesSent;
}

}  // namespace

void udp_pmtu_server_start(udp_pmtu_server* s, const udp_pmtu_settings& cfg, uint64_t now,
                           bool negotiate, int currentPayload, uint16_t firstSequence,
                           int64_t connectRoundTrip, int64_t baseRoundTrip) {
  // Zeroing resets every counter, echo flag and time, so a struct can be started again.
  std::memset(static_cast<void*>(s), 0, sizeof(*s));
  s->cfg = cfg;
  s->state = PMTU_SERVER_PROBING;
  s->negotiate = negotiate;
  s->connectRoundTrip = std::max<int64_t>(0, connectRoundTrip);
  s->baseRoundTrip = std::max<int64_t>(0, baseRoundTrip);
  s->pmtuSequence = firstSequence;
  s->pmtuMaxSequence = firstSequence;
  s->pmtuStartTime = now;
  // While probing, the timer takes no action. This deadline only matters once the state has become
  // waiting.
  s->deadline = now + cfg.startWaitUs;
  if (negotiate) {
    s->payloadSize = pathMtuCheckSizeTable[0];
    for (int i = 0; i < PMTU_MAX_PROBES; ++i) {
      // Integer division gives each table size PMTU_PROBES_PER_SIZE consecutive probes, in the
      // table's ascending order.
      s->probeSizes[i] = pathMtuCheckSizeTable[i / PMTU_PROBES_PER_SIZE];
    }
    s->probesPlanned = PMTU_MAX_PROBES;
  } else {
    s->payloadSize = currentPayload;
    // Without negotiation, only the current payload is probed. Slots past the first two keep the
    // zero from the memset.
    s->probeSizes[0] = s->probeSizes[1] = currentPayload;
    s->probesPlanned = PMTU_PROBES_PER_SIZE;
  }
}

bool udp_pmtu_server_next_probe(const udp_pmtu_server* s, udp_pmtu_packet* out) {
  if (s->state != PMTU_SERVER_PROBING || probing_over(s)) {
    return false;
  }
  *out = udp_pmtu_packet{PMTU_FLAG_PROBE, static_cast<uint16_t>(s->pmtuSequence + s->probesSent),
                         s->probeSizes[s->probesSent]};
  return true;
}

void udp_pmtu_server_probe_sent(udp_pmtu_server* s, uint64_t now, bool refused) {
  if (s->state != PMTU_SERVER_PROBING || probing_over(s)) {
    return;
  }
  // A refused send does not raise probesSent, so all_echoed compares only against probes that
  // actually left.
  if (refused) {
    s->probesRefused++;  // lost; larger sizes are not tried
  } else {
    s->pmtuMaxSequence = static_cast<uint16_t>(s->pmtuSequence + s->probesSent);
    s->probesSent++;
    s->pmtuPktsSent++;
  }
  if (probing_over(s)) {
    s->state = PMTU_SERVER_WAITING;
    if (all_echoed(s)) {
      // A deadline of now makes the next timer call finish probing at once.
      s->deadline = now;  // nothing left to wait for (no probe went out, or all came back)
    }
  }
}

UDP_PMTU_ACTION udp_pmtu_server_on_packet(udp_pmtu_server* s, uint64_t now, int flags,
                                          uint16_t sequence, int size, udp_pmtu_packet* out) {
  if (flags & PMTU_FLAG_CONFIRM) {
    const bool echo = (flags & PMTU_FLAG_ECHO) != 0;
    // The server completes only on an echoed confirmation whose size equals its chosen payload.
    // After that, a plain confirmation (the client's timer repeat) asks for the result again.
    if (s->state == PMTU_SERVER_CONFIRMING && echo && size == s->payloadSize) {
      s->state = PMTU_SERVER_COMPLETE;
      return PMTU_ACTION_COMPLETE;
    }
    if (s->state == PMTU_SERVER_COMPLETE && !echo) {
      return PMTU_ACTION_RESEND_RESULT;
    }
    return PMTU_ACTION_NONE;
  }
  if (!(flags & PMTU_FLAG_ECHO) ||
      (s->state != PMTU_SERVER_PROBING && s->state != PMTU_SERVER_WAITING)) {
    return PMTU_ACTION_NONE;
  }
  const int k = probe_index(s, sequence);
  // An echo counts only for a probe that left, only once, and only when its size matches that
  // probe's exact size.
  if (k >= s->probesSent || s->probeEchoed[k] || size != s->probeSizes[k]) {
    return PMTU_ACTION_NONE;  // not a probe we sent, a duplicate, or a mangled echo
  }
  s->probeEchoed[k] = true;
  s->pmtuPktsReceived++;
  s->pmtuBytesTransferred += size + PMTU_HEADER_BYTES;
  // The payload becomes the largest echoed size. In negotiate mode it starts at the smallest table
  // size.
  s->payloadSize = std::max(s->payloadSize, size);
  s->pmtuEndTime = now;
  // Every counted echo pushes the deadline out, so waiting ends echoWaitUs after the last echo.
  s->deadline = now + s->cfg.echoWaitUs;
  // An early finish needs the echo of the last probe to be the one that completes the set. If
  // earlier probes' echoes arrive after it, the deadline finishes instead.
  if (s->state == PMTU_SERVER_WAITING && all_echoed(s) &&
      static_cast<uint16_t>(sequence) == s->pmtuMaxSequence) {
    return finish_probing(s, now, out);
  }
  return PMTU_ACTION_NONE;
}

UDP_PMTU_ACTION udp_pmtu_server_on_timer(udp_pmtu_server* s, uint64_t now, udp_pmtu_packet* out) {
  if (now < s->deadline) {
    return PMTU_ACTION_NONE;
  }
  if (s->state == PMTU_SERVER_WAITING) {
    return finish_probing(s, now, out);
  }
  if (s->state == PMTU_SERVER_CONFIRMING) {
    s->deadline = now + s->baseRoundTrip + s->cfg.repeatExtraUs;
    *out = confirmation(s);
    return PMTU_ACTION_SEND;
  }
  return PMTU_ACTION_NONE;
}

uint64_t udp_pmtu_server_next_time(const udp_pmtu_server* s) {
  // A complete server needs no timer.
  return s->state == PMTU_SERVER_COMPLETE ? UINT64_MAX : s->deadline;
}

void udp_pmtu_client_start(udp_pmtu_client* c, const udp_pmtu_settings& cfg, uint64_t now,
                           int currentPayload, int64_t baseRoundTrip) {
  std::memset(static_cast<void*>(c), 0, sizeof(*c));
  c->cfg = cfg;
  c->state = PMTU_CLIENT_DETERMINING;
  c->payloadSize = currentPayload;
  c->baseRoundTrip = std::max<int64_t>(0, baseRoundTrip);
  // Unless something arrives first, the client's first confirmation goes out startWaitUs after the
  // start.
  c->nextSendTime = now + cfg.startWaitUs;
}

UDP_PMTU_ACTION udp_pmtu_client_on_packet(udp_pmtu_client* c, uint64_t now, int flags,
                                          uint16_t sequence, int size, udp_pmtu_packet* out) {
  if (flags & PMTU_FLAG_CONFIRM) {
    // The client ignores echoed confirmations and sizes outside
    // PMTU_MIN_PAYLOAD..PMTU_MAX_PAYLOAD.
    if ((flags & PMTU_FLAG_ECHO) || size < PMTU_MIN_PAYLOAD || size > PMTU_MAX_PAYLOAD) {
      return PMTU_ACTION_NONE;
    }
    // Once complete, the client echoes only a repeat of the same size, so a late confirmation
    // cannot change the agreed payload.
    if (c->state == PMTU_CLIENT_COMPLETE && size != c->payloadSize) {
      return PMTU_ACTION_NONE;
    }
    c->payloadSize = size;
    if (c->state == PMTU_CLIENT_DETERMINING) {
      c->state = PMTU_CLIENT_RESULT_WAIT;
    }
    c->nextSendTime = now + c->baseRoundTrip + c->cfg.repeatExtraUs;
    *out = udp_pmtu_packet{PMTU_FLAG_CONFIRM | PMTU_FLAG_ECHO, sequence, size};
    return PMTU_ACTION_SEND;
  }
  if (!(flags & PMTU_FLAG_PROBE) || c->state != PMTU_CLIENT_DETERMINING || size < 1 ||
      size > PMTU_MAX_PAYLOAD) {
    return PMTU_ACTION_NONE;
  }
  // The payload follows the largest probe seen, until a confirmation sets it.
  if (size > c->largestSeen) {
    c->largestSeen = size;
    c->payloadSize = size;
  }
  *out = udp_pmtu_packet{PMTU_FLAG_ECHO, sequence, size};
  return PMTU_ACTION_SEND;
}

UDP_PMTU_ACTION udp_pmtu_client_on_timer(udp_pmtu_client* c, uint64_t now, udp_pmtu_packet* out) {
  if (c->state == PMTU_CLIENT_COMPLETE || now < c->nextSendTime) {
    return PMTU_ACTION_NONE;
  }
  // The client repeats its plain confirmation every base round trip plus repeatExtraUs until it is
  // complete.
  c->nextSendTime = now + c->baseRoundTrip + c->cfg.repeatExtraUs;
  *out = udp_pmtu_packet{PMTU_FLAG_CONFIRM, 0, c->payloadSize};
  return PMTU_ACTION_SEND;
}

bool udp_pmtu_client_on_result_ack(udp_pmtu_client* c, int64_t bandwidth) {
  if (c->state != PMTU_CLIENT_RESULT_WAIT) {
    return false;
  }
  if (bandwidth > 0) {
    c->recvRate = bandwidth;
    // The interval is the rounded-up microseconds per packet: bandwidth 250 gives 4 000 µs, and
    // bandwidth 3 gives 333 334 µs.
    c->sendInterval =
        static_cast<int64_t>(std::ceil(kUsPerSecond / static_cast<double>(bandwidth)));
  } else {
    c->recvRate = 1;
    c->sendInterval = kNoRateIntervalUs;
  }
  c->state = PMTU_CLIENT_COMPLETE;
  return true;
}

}  // namespace udptrans
