#pragma once

// The load-balancer probe endpoint of the transfer-server mode, on the listener's own port:
//
//   client: serverconnect                 (or "connect <target> itc high", see below)
//   server: initiateSSLhandshake          (in clear, one write)
//   (TLS server handshake; TLS 1.2 at most, strong ciphers)
//   client: { "command" : "hostinfo" }
//   server: {"hostinfo":{"hostname":"<--probe-host>"}}   (one TLS record, then the client
//                                                         closes)
//
// Telling a probe from a channel: "serverconnect" is never sent by a channel, so it is always
// a probe. "connect <target> itc high" is sent by channels and relayed probes alike; such a
// connection is answered like a channel (with the channel certificate) and the first line
// under TLS decides: the host-information request makes it a probe, a user line a channel.
// Consequences: the probe certificate (--probe-cert) and the faults played before TLS serve
// "serverconnect" probes only; a relayed probe meets the channel's connect-stage faults.
//
// Scripted faults (--fault probe:KIND, at most one) let client tests meet every failure of the
// conversation; see ProbeFault.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "channel_conversation.hpp"
#include "event_log.hpp"
#include "peer_connection.hpp"
#include "tls_server.hpp"

namespace ferrybox::testpeer {

enum class ProbeFault {
  None,
  NoHandshake,   // no-handshake: "initiateSSLhandshake" is never sent (serverconnect only)
  GarbageLine,   // garbage-line: a garbage line instead of "initiateSSLhandshake" (idem)
  TlsSilence,    // tls-silence: "initiateSSLhandshake", then no handshake at all (idem)
  NoAnswer,      // no-answer: the request is read and never answered
  Garbage,       // garbage: a line that is not JSON instead of the answer
  Split,         // split[=MS]: the answer in two writes (two TLS records) MS ms apart
  SplitRecords,  // split-records: the answer in two TLS records written back to back
  FailFirst,     // fail-first[=N]: the first N serverconnect probes are closed unanswered
  LongName,      // long-name[=N]: a well-formed host name of N characters (default 128)
  InvalidName,   // invalid-name: a host name holding a blank, CR and LF
  Rst,           // rst: the request is read, then the connection is reset
};

struct ProbeOptions {
  bool enabled = false;  // --probe-host given
  std::string host;      // the name answered (may be empty: "no change")
  std::string certFile;  // --probe-cert: chain served to "serverconnect" probes (else the
  std::string keyFile;   // --probe-key   channel's certificate)
  ProbeFault fault = ProbeFault::None;
  int splitPauseMs = 250;
  int longNameLength = 128;
  int failFirst = 1;  // fail-first: how many serverconnect probes are closed unanswered
};

// Whether `text` names a probe fault ("probe:" prefix).
[[nodiscard]] bool isProbeFault(std::string_view text);
// Parses "probe:KIND[=VALUE]" into `out`. Returns "" or why it is refused (unknown kind, a
// value where none is taken, a bad number, a second probe fault).
[[nodiscard]] std::string parseProbeFault(std::string_view text, ProbeOptions& out);
[[nodiscard]] std::string_view probeFaultName(ProbeFault fault);

// A syntactically valid host name of exactly `length` characters (labels of at most 63
// letters joined by dots). Pure.
[[nodiscard]] std::string longHostName(std::size_t length);
// The name the endpoint reports under `options` (the faults that change it applied). Pure.
[[nodiscard]] std::string probeReportedName(const ProbeOptions& options);
// The JSON answer for `name`, without line feed: {"hostinfo":{"hostname":"<name>"}} with the
// name JSON-escaped. Pure.
[[nodiscard]] std::string probeAnswerText(std::string_view name);

class ProbeEndpoint : public ProbeResponder {
 public:
  // `channelTls` and `log` must outlive the endpoint.
  ProbeEndpoint(ProbeOptions options, const TlsServerContexts& channelTls, EventLog& log);
  ~ProbeEndpoint() override;

  // Loads the probe certificate when one is given. Returns "" or an error text. Call once,
  // before the listener serves.
  [[nodiscard]] std::string load();

  void serveDirect(PeerConnection& conn) const override;
  void answerRelayed(PeerConnection& conn, const std::string& target) const override;

 private:
  // Reads nothing more and answers the request (already read) as the fault says.
  void answer(PeerConnection& conn) const;
  void logFault(std::string_view peer) const;
  // Waits for the client to close, then closes.
  static void drain(PeerConnection& conn);

  ProbeOptions options_;
  const TlsServerContexts& channelTls_;
  EventLog& log_;
  std::unique_ptr<TlsServerContexts> own_;
  mutable std::atomic<int> directProbes_{0};  // serverconnect probes met so far
};

}  // namespace ferrybox::testpeer
