#pragma once

// The server's side of a channel's connect and log-on conversation:
//
//   client: connect <host> itc <high|none|off>      server: initiateSSLhandshake
//   (TLS handshake; with "off" both sides go on in clear on the raw socket afterwards)
//   client: user "<name>" version=<n>                server: user=<name>, version=<N>,
//                                                             domain=testpeer
//   client: itc_param <piece> ... userdata <b64>     server: [itc_param k=v\n...] userdata-ok
//                                                     or "login rejected: invalid credentials"
//
// with scripted faults at each stage. A successful run leaves a logged-on PeerConnection for
// a session handler (what the server does after log-on lives in session_handlers.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event_log.hpp"
#include "itc_block.hpp"
#include "peer_connection.hpp"
#include "tls_server.hpp"

namespace ferrybox::testpeer {

enum class FaultStage {
  Connect,    // after the connect line, instead of "initiateSSLhandshake"
  Handshake,  // after "initiateSSLhandshake", instead of the TLS handshake
  Logon,      // after the user line, instead of the user=/version=/domain= answers
  Auth,       // after the userdata line, instead of the parameter reply and "userdata-ok"
};

enum class FaultKind {
  Silence,   // send nothing more; keep the connection until the client closes it
  Drop,      // close the connection
  Rst,       // close with a reset
  Line,      // send the text as one line, then keep reading (lines are logged)
  VuzPc,     // send "vuz_pc: <text>" and close
  Reject,    // (auth) send "login rejected: invalid credentials" whatever the credentials
  ItcFault,  // (auth) send "itc_param FAULT <text>"
};

struct Fault {
  FaultStage stage = FaultStage::Connect;
  FaultKind kind = FaultKind::Drop;
  std::string text;  // for Line, VuzPc and ItcFault
};

// Parses "STAGE:KIND[=TEXT]". Returns "" or the reason the text is refused (unknown stage or
// kind, a kind the stage does not allow, a missing or superfluous TEXT, CR or LF in TEXT).
[[nodiscard]] std::string parseFault(std::string_view script, Fault& out);
[[nodiscard]] std::string_view faultStageName(FaultStage stage);
[[nodiscard]] std::string_view faultKindName(FaultKind kind);

struct ConversationOptions {
  std::string user;                   // the only user accepted
  std::string password;               // its password (never logged)
  int versionReply = 24;              // the number answered as "version=<N>"
  std::vector<std::string> itcReply;  // "K=V" pairs sent back before "userdata-ok"
  std::vector<Fault> faults;          // at most one per stage
};

// What the conversation learnt about a client that logged on.
struct LogonInfo {
  std::string host;  // from the connect line
  ChannelEncryption encryption = ChannelEncryption::High;
  std::string user;
  int clientVersion = 0;
  ItcBlock itc;      // the parameters the client sent (values may hold secrets: never log them)
  bool udp = false;  // set by the caller: the channel came through the UDP front
};

// Parses `connect <host> itc <word>` (single blanks, nothing else). Pure; exposed for tests.
[[nodiscard]] bool parseConnectLine(std::string_view line, std::string& host,
                                    ChannelEncryption& enc);
// Parses `user "<name>" version=<digits>`. Pure; exposed for tests.
[[nodiscard]] bool parseUserLine(std::string_view line, std::string& name, int& version);
// The text logged for a line the server did not expect: parameter and password lines are
// shown as their kind and length only (their content holds secrets).
[[nodiscard]] std::string loggableLine(std::string_view line);

// The load-balancer probe's server side (probe_endpoint.hpp), reached through this listener:
// a first line "serverconnect" is always a probe; a "connect <host> itc high" connection is a
// probe when its first line under TLS is the host-information request (kHostInfoRequest)
// instead of a user line. Called on the connection's thread; owns the connection until it
// returns (the conversation then ends).
inline constexpr std::string_view kHostInfoRequest = "{ \"command\" : \"hostinfo\" }";
class ProbeResponder {
 public:
  virtual ~ProbeResponder() = default;
  // The first line was "serverconnect" (already read).
  virtual void serveDirect(PeerConnection& conn) const = 0;
  // A relayed connect for `target` whose first line under TLS was kHostInfoRequest.
  virtual void answerRelayed(PeerConnection& conn, const std::string& target) const = 0;
};

class ChannelConversation {
 public:
  // The references must outlive the object. One object may serve many connections at once
  // (run() keeps its state on the stack).
  ChannelConversation(const ConversationOptions& options, const TlsServerContexts& tls,
                      EventLog& log);

  // Plays the conversation on `conn`. Returns true when the client is logged on: `info` is
  // filled and `conn` is open, in TLS or clear as the encryption asks. Returns false when
  // the conversation ended otherwise (fault played, credentials refused, protocol error, end
  // of stream); `conn` is then finished or closed.
  [[nodiscard]] bool run(PeerConnection& conn, LogonInfo& info) const;

  // Reads lines and logs each as a "line" event until the stream ends. Used after answers
  // that leave the next step to the client.
  void logLinesUntilClose(PeerConnection& conn) const;

  // Serves probes on this listener through `probe` (null: none, the default; then
  // "serverconnect" is refused like any other line). Call before the first run().
  void setProbeResponder(const ProbeResponder* probe) { probe_ = probe; }

 private:
  [[nodiscard]] const Fault* faultAt(FaultStage stage) const;
  // Plays `fault` (logging it); always ends the conversation.
  void play(PeerConnection& conn, const Fault& fault) const;
  void logReceivedLine(std::string_view line) const;
  // Logs why reading stopped (other than a clean end of stream) and closes the connection.
  void endOnReadFailure(PeerConnection& conn, PeerConnection::ReadResult r,
                        std::string_view expecting) const;

  const ConversationOptions& options_;
  const TlsServerContexts& tls_;
  EventLog& log_;
  const ProbeResponder* probe_ = nullptr;
};

}  // namespace ferrybox::testpeer
