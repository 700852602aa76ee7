#pragma once

// The transfer-server mode of the test peer: a TCP listener on loopback that plays the
// server's side of the channel connect and log-on conversation for each connection (one
// thread per connection) and then hands the logged-on connection to a session handler.
// Events go to a JSON-lines log (event_log.hpp); human-readable lines to standard error.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker_script.hpp"
#include "channel_conversation.hpp"
#include "event_log.hpp"
#include "http_tunnel_front.hpp"
#include "peer_connection.hpp"
#include "probe_endpoint.hpp"
#include "session_handlers.hpp"
#include "tls_server.hpp"
#include "transfer_session.hpp"
#include "udp_front.hpp"

namespace ferrybox::testpeer {

struct TransferServerOptions {
  std::string host = "127.0.0.1";  // numeric IPv4 address only (never resolved)
  uint16_t port = 49221;           // 0: the system picks one; see TransferServer::port()
  std::string certFile;            // PEM certificate chain (leaf first)
  std::string keyFile;             // PEM private key of the leaf (RSA for the password)
  std::string logFile;             // JSON-lines event log (mode 0600, appended)
  std::string bucketDir;           // folder for stored objects (required by the session handler)
  AfterLogon afterLogon = AfterLogon::Echo;
  ConversationOptions conversation;
  SessionFaults sessionFaults;        // --fault session:... / data:..., --fault-sessions N
  ProbeOptions probe;                 // --probe-host, --probe-cert/--probe-key, --fault probe:...
  std::vector<BrokerStep> broker;     // --broker AT:COMMAND_FILE (files read by start())
  bool refuseTcp = false;             // --refuse tcp: no TCP listener (UDP still serves)
  bool refuseUdp = false;             // --refuse udp: no UDP socket
  UdpFrontSettings udp;               // the UDP front (address and port are the listener's)
  bool httpListen = false;            // --http-listen ADDR:PORT: the HTTP tunnel endpoint
  HttpTunnelSettings http;            // its address, port and timings
  std::vector<HttpFault> httpFaults;  // --http-fault KIND[@WHEN]
};

// Parses the mode's arguments (everything after the word "transfer") into `out`. Returns ""
// or the reason they are refused: unknown or incomplete options, bad values, a missing
// required option (--cert, --key, --user, --password, --log), two faults for one stage,
// --refuse with a word other than udp or tcp, or both transports refused without
// --http-listen, --http-fault without --http-listen, --broker or --fault-sessions without the
// session handler, a probe fault or certificate without --probe-host.
[[nodiscard]] std::string parseTransferArgs(const std::vector<std::string>& args,
                                            TransferServerOptions& out);

class TransferServer {
 public:
  explicit TransferServer(TransferServerOptions options);
  ~TransferServer();  // stop()
  TransferServer(const TransferServer&) = delete;
  TransferServer& operator=(const TransferServer&) = delete;

  // Loads the certificate and key (and the probe's), reads the broker command files, checks
  // the bucket folder, opens the log, binds, listens
  // and starts the accept thread. Returns "" or an error text. Call once, from the owner.
  [[nodiscard]] std::string start();
  // The port clients connect to: the TCP listener's, and the UDP socket's (the same number);
  // with both refused, the HTTP tunnel endpoint's.
  [[nodiscard]] uint16_t port() const { return port_; }
  // The HTTP tunnel endpoint's port, 0 without --http-listen.
  [[nodiscard]] uint16_t httpPort() const { return http_ ? http_->port() : 0; }
  // The UDP front, or null with --refuse udp (tests read its statistics).
  [[nodiscard]] UdpFront* udpFront() { return udp_.get(); }
  // Closes the listener, wakes every connection (their sockets are shut down) and joins all
  // threads. Idempotent; call from the owner.
  void stop();

 private:
  [[nodiscard]] std::string openListeners();
  [[nodiscard]] std::string listenTcp();
  void closeTcpListener();
  [[nodiscard]] std::string startUdp(int* bindError);
  void acceptLoop();
  void serve(int fd, const std::string& peer);
  // A connection bridged by the UDP front: a control channel runs the whole conversation, a
  // data channel goes to the session handler without one.
  void serveUdp(int fd, const UdpChannel& channel);
  // A session of the HTTP tunnel endpoint: served as an accepted TCP connection.
  void serveHttp(int fd, const std::string& peer);
  [[nodiscard]] std::string startHttp();
  void runLoggedOn(PeerConnection& conn, const LogonInfo& info);
  void reapFinished();

  TransferServerOptions options_;
  TlsServerContexts tls_;
  EventLog log_;
  std::unique_ptr<ChannelConversation> conversation_;
  std::unique_ptr<SessionHandler> handler_;
  std::unique_ptr<ProbeEndpoint> probe_;
  std::unique_ptr<UdpFront> udp_;
  std::unique_ptr<HttpTunnelFront> http_;
  ConnectionRegistry connections_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex workersLock_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
};

}  // namespace ferrybox::testpeer
