#pragma once

// What the transfer-server mode does with a connection once its client is logged on. The
// conversation (channel_conversation.hpp) hands each logged-on connection to one handler; a
// handler owns the connection until it returns. Handlers are shared by all connection threads
// and keep no state of their own between runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "channel_conversation.hpp"
#include "event_log.hpp"
#include "peer_connection.hpp"
#include "tls_server.hpp"

namespace ferrybox::testpeer {

class SessionHandler {
 public:
  virtual ~SessionHandler() = default;
  // Serves the logged-on `conn` until the client ends it (or the server stops). Returns the
  // number of bytes received from the client after log-on. Leaves `conn` closed.
  virtual uint64_t run(PeerConnection& conn, const LogonInfo& info) = 0;
  // A data channel that came through the UDP front on connection id `id`, the number a control
  // session announced as its data channel port. It has no connect line and no log-on: the
  // handler starts it ("#data_channel_connected", then TLS as the control session's encryption
  // asks). `setAggressiveness` applies a rate-control level to the channel's UDP session. The
  // default (handlers without a transfer) logs an error and closes. Leaves `conn` closed.
  virtual uint64_t runUdpData(PeerConnection& conn, int id,
                              const std::function<void(int)>& setAggressiveness);
};

enum class AfterLogon {
  Echo,     // every byte is sent back; complete lines are logged
  Sink,     // everything is read and counted, nothing is sent
  Launch,   // "launching execution interface", close_notify, "reinitializeSSL" in clear,
            // a new server handshake, then echo
  Session,  // the whole transfer: control session, data channel, bucket (transfer_session.hpp)
};

[[nodiscard]] std::optional<AfterLogon> parseAfterLogon(std::string_view word);

// Creates the handler for `kind`. `tls` and `log` must outlive it.
[[nodiscard]] std::unique_ptr<SessionHandler> makeSessionHandler(AfterLogon kind,
                                                                 const TlsServerContexts& tls,
                                                                 EventLog& log);

// Splits a byte stream into lines for the log: each complete line (LF or CR LF) becomes a
// "line" event, shown as loggableLine() does and cut to kMaxLogged bytes; a run of more than
// PeerConnection::kMaxLine bytes without a line feed is skipped up to the next line feed.
class LineLogger {
 public:
  static constexpr std::size_t kMaxLogged = 4096;
  explicit LineLogger(EventLog& log) : log_(log) {}
  void feed(std::string_view bytes);

 private:
  EventLog& log_;
  std::string partial_;
  bool skipping_ = false;
};

}  // namespace ferrybox::testpeer
