#pragma once
// Path MTU phase of a UDP transport session as two event-driven state machines, free of
// sockets and clocks: the caller passes the monotonic time in microseconds, sends the packets
// the machines ask for, and feeds back what happened (probe sent or refused, packet received,
// timer due).
//
// Accepting side (server): with payload negotiation it probes each size of the check table
// (528, 1024, 1352, 1430, 1464) twice, stopping at the first size the socket refuses
// (EMSGSIZE: that probe counts as lost, the phase goes on); without negotiation it sends two
// probes at its current payload. It counts the echoes, keeps the largest echoed size, and waits
// 200 000 µs after each echo (30 s when none came), or continues at once when every probe sent
// was echoed. From the echoes it computes a first link rate (packets/s) and send interval, then
// sends a confirmation of the chosen payload, repeated every base round trip + 200 000 µs
// until the connecting side's confirmation echo arrives.
//
// Connecting side (client): echoes every probe with the same sequence and size, takes the
// confirmed payload on a confirmation and echoes it (flags 6), then waits for the acknowledgement
// carrying the link rate, repeating a confirmation probe every base round trip + 200 000 µs.
//
// Outcomes: loopback gives 1464; a path that carries at most 1360-byte datagrams gives 1352;
// when every probe is lost the payload stays 528. The link-rate division is guarded: no echo,
// or a non-positive time span (certain on loopback, where the exchange is shorter than the
// connect round trip), gives the fallback of 4000 packets/s at 250 µs.
//
// Threads: one machine belongs to one session and is used under its lock; nothing allocates.
#include <cstdint>
#include "transport/udptrans_codec.hpp"

namespace udptrans {

// pmtu_flags bits

constexpr int PMTU_CHECK_SIZES = 5;
extern const int pathMtuCheckSizeTable[PMTU_CHECK_SIZES];  // 528, 1024, 1352, 1430, 1464
constexpr int PMTU_PROBES_PER_SIZE = 2;
constexpr int PMTU_MAX_PROBES = PMTU_CHECK_SIZES * PMTU_PROBES_PER_SIZE;
constexpr int PMTU_HEADER_BYTES =
    static_cast<int>(kPmtuHeaderSize);         // transport pmtu header before the padding
constexpr int PMTU_MIN_PAYLOAD = kMinPayload;  // payload sizes a peer may confirm
constexpr int PMTU_MAX_PAYLOAD = kMaxPayload;
constexpr int64_t PMTU_FALLBACK_RATE = 4000;  // packets/s
constexpr int64_t PMTU_MIN_SEND_INTERVAL_US = 250;
constexpr int64_t PMTU_RTT_ALLOWANCE_US = 10000;  // connect round trip not counted in the span

// What the caller does after an event.
typedef enum UDP_PMTU_ACTION {
  PMTU_ACTION_NONE = 0,
  PMTU_ACTION_SEND,           // send `out`
  PMTU_ACTION_COMPLETE,       // server: confirmation echoed; send the rate acknowledgement
  PMTU_ACTION_RESEND_RESULT,  // server: the peer repeats its confirmation probe after
                              // completion (the rate acknowledgement was lost): send it again
} UDP_PMTU_ACTION;

typedef struct udp_pmtu_settings {
  int64_t startWaitUs = 30000000;  // first wait of the phase (no echo at all)
  int64_t echoWaitUs = 200000;     // wait after each echo
  int64_t repeatExtraUs = 200000;  // confirmation repeat = base round trip + this
} udp_pmtu_settings;

// A packet one side asks the caller to send (type 136 with `size` bytes of padding).
typedef struct udp_pmtu_packet {
  int flags;
  uint16_t sequence;
  int size;
} udp_pmtu_packet;

typedef enum UDP_PMTU_SERVER_STATE {
  PMTU_SERVER_PROBING = 0,  // probes still to send
  PMTU_SERVER_WAITING,      // all sent, counting echoes
  PMTU_SERVER_CONFIRMING,   // result known, confirmation out
  PMTU_SERVER_COMPLETE,     // confirmation echoed
} UDP_PMTU_SERVER_STATE;

typedef struct udp_pmtu_server {
  udp_pmtu_settings cfg;
  UDP_PMTU_SERVER_STATE state;
  bool negotiate;
  int payloadSize;  // largest echoed size (the result)
  int64_t baseRoundTrip;
  int64_t connectRoundTrip;
  // probes
  int probeSizes[PMTU_MAX_PROBES];
  bool probeEchoed[PMTU_MAX_PROBES];
  int probesPlanned;
  int probesSent;
  int probesRefused;
  uint16_t pmtuSequence;     // sequence of the first probe
  uint16_t pmtuMaxSequence;  // sequence of the last probe sent
  // echoes
  int pmtuPktsSent;
  int pmtuPktsReceived;
  int64_t pmtuBytesTransferred;  // datagram bytes of the echoes
  uint64_t pmtuStartTime;
  uint64_t pmtuEndTime;
  uint64_t deadline;  // end of the echo wait, or next confirmation repeat
  // result
  int64_t linkRate;      // packets/s
  int64_t sendInterval;  // µs
} udp_pmtu_server;

// Starts the phase at `now`: with `negotiate` the payload becomes 528 and the ten table probes
// are planned, otherwise two probes at `currentPayload`. `firstSequence` numbers the first probe.
void udp_pmtu_server_start(udp_pmtu_server* s, const udp_pmtu_settings& cfg, uint64_t now,
                           bool negotiate, int currentPayload, uint16_t firstSequence,
                           int64_t connectRoundTrip, int64_t baseRoundTrip);

// The next probe to send, or false when probing is over.
bool udp_pmtu_server_next_probe(const udp_pmtu_server* s, udp_pmtu_packet* out);

// The probe from next_probe was handed to the socket: `refused` when the socket said EMSGSIZE
// (the probe is lost and no larger size is tried). Other send errors are the caller's business.
void udp_pmtu_server_probe_sent(udp_pmtu_server* s, uint64_t now, bool refused);

// A path MTU packet arrived: an echo (flags 2) is counted when it matches a probe sent and not
// yet echoed; the confirmation echo (flags 6 with the confirmed size) completes the phase; a
// confirmation probe (flags 4) after completion asks for the result again. Returns SEND with
// the first confirmation when the last probe's echo completes the set.
UDP_PMTU_ACTION udp_pmtu_server_on_packet(udp_pmtu_server* s, uint64_t now, int flags,
                                          uint16_t sequence, int size, udp_pmtu_packet* out);

// Timer: ends the echo wait or repeats the confirmation (SEND with `out`).
UDP_PMTU_ACTION udp_pmtu_server_on_timer(udp_pmtu_server* s, uint64_t now, udp_pmtu_packet* out);

// When the server wants its timer called next (UINT64_MAX once complete).
uint64_t udp_pmtu_server_next_time(const udp_pmtu_server* s);

typedef enum UDP_PMTU_CLIENT_STATE {
  PMTU_CLIENT_DETERMINING = 0,  // echoing probes
  PMTU_CLIENT_RESULT_WAIT,      // confirmation echoed, waiting for the rate acknowledgement
  PMTU_CLIENT_COMPLETE,
} UDP_PMTU_CLIENT_STATE;

typedef struct udp_pmtu_client {
  udp_pmtu_settings cfg;
  UDP_PMTU_CLIENT_STATE state;
  int largestSeen;  // largest probe size seen
  int payloadSize;  // the confirmed size (the current payload until then)
  int64_t baseRoundTrip;
  uint64_t nextSendTime;
  // result
  int64_t recvRate;      // packets/s from the acknowledgement (1 when it carried 0)
  int64_t sendInterval;  // µs
} udp_pmtu_client;

void udp_pmtu_client_start(udp_pmtu_client* c, const udp_pmtu_settings& cfg, uint64_t now,
                           int currentPayload, int64_t baseRoundTrip);

// A path MTU packet arrived; returns SEND with the echo in `out`. Sizes outside 1..2040
// (probes) or 336..2040 (confirmations) are ignored. A refused echo (EMSGSIZE) is simply not
// sent: the server counts that probe as lost.
UDP_PMTU_ACTION udp_pmtu_client_on_packet(udp_pmtu_client* c, uint64_t now, int flags,
                                          uint16_t sequence, int size, udp_pmtu_packet* out);

// Timer: in the phase's states repeats a confirmation probe of the payload when due (SEND).
UDP_PMTU_ACTION udp_pmtu_client_on_timer(udp_pmtu_client* c, uint64_t now, udp_pmtu_packet* out);

// The acknowledgement carrying the link rate arrived (only in the result wait; returns false
// otherwise). Sets recvRate and sendInterval (1 000 000 µs when the rate is 0).
bool udp_pmtu_client_on_result_ack(udp_pmtu_client* c, int64_t bandwidth);

}  // namespace udptrans
