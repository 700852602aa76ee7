/*
 * Maps after-log-on words to handlers and implements the echo, sink and launch handlers, plus
 * LineLogger, which the echo loop feeds with every chunk it receives. makeSessionHandler builds
 * one handler per kind; the Session kind is left to the transfer server, so its caller receives
 * nullptr. Echo and launch share the echo loop, whose byte count run returns; launch first
 * restarts TLS on the same connection.
 */
#include "session_handlers.hpp"

#include <string>

#include "http_server.hpp"

namespace ferrybox::testpeer {

std::optional<AfterLogon> parseAfterLogon(std::string_view word) {
  if (word == "echo")
    return AfterLogon::Echo;
  if (word == "sink")
    return AfterLogon::Sink;
  if (word == "launch")
    return AfterLogon::Launch;
  if (word == "session")
    return AfterLogon::Session;
  return std::nullopt;
}

void LineLogger::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf);
    if (!skipping_) {
      // A line longer than kMaxLine + 1 bytes switches to skipping and drops what was gathered;
      // nothing more is kept until the next line feed.
      if (partial_.size() + piece.size() > PeerConnection::kMaxLine + 1) {
        skipping_ = true;
        partial_.clear();
      } else {
        partial_.append(piece);
      }
    }
    // Without a line feed the piece stays in partial_ to be joined with the next feed call.
    if (lf == std::string_view::npos)
      return;
    if (!skipping_) {
      if (!partial_.empty() && partial_.back() == '\r')
        partial_.pop_back();
      std::string text = loggableLine(partial_);
      JsonObject event;
      event.str("event", "line");
      // A line cut to kMaxLogged bytes is marked with a truncated flag.
      if (text.size() > kMaxLogged) {
        text.resize(kMaxLogged);
        event.str("text", text).flag("truncated", true);
      } else {
        event.str("text", text);
      }
      log_.write(event);
    }
    // A line feed always ends skipping, so the line after an overlong one is logged again.
    partial_.clear();
    skipping_ = false;
    bytes.remove_prefix(lf + 1);
  }
}

namespace {

// Echoes until the client ends the stream; returns the bytes received.
uint64_t echo(PeerConnection& conn, EventLog& log) {
  LineLogger lines(log);
  uint64_t total = 0;
  char buf[16384];
  for (;;) {
    const ssize_t n = conn.readSome(buf, sizeof buf);
    // Zero means the client ended the stream and ends the loop quietly; only a negative result is
    // logged as an error.
    if (n <= 0) {
      if (n < 0)
        logLine("transfer " + conn.peer() + ": read error after log-on: " + conn.lastError());
      break;
    }
    total += static_cast<uint64_t>(n);
    const std::string_view data(buf, static_cast<std::size_t>(n));
    lines.feed(data);
    // Each chunk is logged before it is written back, so a failed write still leaves its lines in
    // the log.
    if (!conn.writeAll(data)) {
      logLine("transfer " + conn.peer() + ": write error after log-on: " + conn.lastError());
      break;
    }
  }
  conn.finish();
  return total;
}

class EchoHandler : public SessionHandler {
 public:
  explicit EchoHandler(EventLog& log) : log_(log) {}
  uint64_t run(PeerConnection& conn, const LogonInfo&) override { return echo(conn, log_); }

 private:
  EventLog& log_;
};

class SinkHandler : public SessionHandler {
 public:
  uint64_t run(PeerConnection& conn, const LogonInfo&) override {
    const uint64_t total = conn.waitForClientClose();
    conn.finish();
    return total;
  }
};

class LaunchHandler : public SessionHandler {
 public:
  LaunchHandler(const TlsServerContexts& tls, EventLog& log) : tls_(tls), log_(log) {}

  uint64_t run(PeerConnection& conn, const LogonInfo& info) override {
    if (!conn.tlsActive()) {
      // With "off" the client expects no TLS restart: the session simply goes on in clear.
      logLine("transfer " + conn.peer() + ": clear-text channel, no TLS restart");
      return echo(conn, log_);
    }
    // The order matters: close_notify ends the first TLS session, then "reinitializeSSL" goes in
    // clear text before the new handshake; any failing step closes the connection and reports 0
    // bytes.
    if (!conn.writeLine("launching execution interface") || !conn.sendCloseNotify() ||
        !conn.writeClear("reinitializeSSL\n")) {
      logLine("transfer " + conn.peer() + ": launch failed: " + conn.lastError());
      conn.close();
      return 0;
    }
    // The second handshake uses the strong context for high encryption and the null-cipher context
    // otherwise.
    if (!conn.acceptTls(tls_.context(info.encryption))) {
      log_.write(JsonObject().str("event", "tls_error").str("text", conn.lastError()));
      logLine("transfer " + conn.peer() + ": second TLS handshake failed: " + conn.lastError());
      conn.close();
      return 0;
    }
    logLine("transfer " + conn.peer() + ": TLS restarted");
    return echo(conn, log_);
  }

 private:
  const TlsServerContexts& tls_;
  EventLog& log_;
};

}  // namespace

uint64_t SessionHandler::runUdpData(PeerConnection& conn, int id,
                                    const std::function<void(int)>& setAggressiveness) {
  (void)setAggressiveness;
  logLine("transfer " + conn.peer() + ": data channel " + std::to_string(id) +
          " refused: no transfer runs after log-on");
  conn.close();
  return 0;
}

std::unique_ptr<SessionHandler> makeSessionHandler(AfterLogon kind, const TlsServerContexts& tls,
                                                   EventLog& log) {
  switch (kind) {
    case AfterLogon::Echo:
      return std::make_unique<EchoHandler>(log);
    case AfterLogon::Sink:
      return std::make_unique<SinkHandler>();
    case AfterLogon::Launch:
      return std::make_unique<LaunchHandler>(tls, log);
    case AfterLogon::Session:
      return nullptr;  // needs the bucket and faults: made by the transfer server itself
  }
  return nullptr;
}

}  // namespace ferrybox::testpeer
