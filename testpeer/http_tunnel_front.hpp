#pragma once

// The transfer server's HTTP tunnel endpoint: an HTTP/1.1 listener (many requests per
// connection) whose requests carry a channel's bytes in content segments (http_tunnel_codec.hpp).
//
// - A request whose content is one request segment opens a tunnel session (a random 16-byte
//   identifier, answered in an open segment) and bridges it to the owner's serve function, which
//   serves it as an accepted TCP connection (http_tunnel_session.hpp).
// - Later requests name their session by the identifier in their leading open segment (not by
//   their TCP connection: a proxy may use a new connection for each request). Their data segments
//   go to the conversation in order; the answer carries what the conversation sent, in data
//   segments of at most 32000 bytes, at most the request's capacity count of them (and at most
//   256), or a 4-byte stats segment when there is nothing, so no answer is empty. An answer with
//   nothing to carry waits up to `holdMs` for the conversation first, unless the request itself
//   carried at least kBulkRequestBytes of data (an upload's stream: answered at once).
// - Once the conversation has ended and everything it sent is carried, the answer ends with a
//   close segment and the session is gone; requests naming an unknown session get 404 (which ends
//   the client's session too). A session without requests for `idleMs` is ended.
// - Other paths get 404, other methods 405, malformed requests 400 (then the connection closes).
// Scripted faults (http_tunnel_faults.hpp) change chosen answers.
//
// Threads: one accept thread (it also ends idle sessions), one thread per HTTP connection, and per
// session a bridge thread and a conversation thread. stop() ends and joins them all.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_log.hpp"
#include "http_tunnel_codec.hpp"
#include "http_tunnel_faults.hpp"
#include "http_tunnel_session.hpp"
#include "peer_connection.hpp"

namespace ferrybox::testpeer {

struct HttpTunnelSettings {
  std::string host = "127.0.0.1";  // numeric IPv4 address only (never resolved)
  uint16_t port = 0;               // 0: the system picks one
  int holdMs = 50;                 // an answer with nothing to carry waits this long at most
  int idleMs = 60000;              // a session without requests for this long is ended
  int housekeepingMs = 1000;       // how often idle sessions are looked for
  int maxSessions = 64;            // more connect requests at once get 503
  std::size_t maxHeadBytes = 64 * 1024;
  TunnelSessionSettings session;
};

// Serves one bridged tunnel session on the stream socket `fd` (the callee owns and closes it);
// `peer` names it in messages.
using TunnelServeFn = std::function<void(int fd, const std::string& peer)>;

class HttpTunnelFront {
 public:
  static constexpr uint16_t kMaxSegmentsPerAnswer = 256;
  // A request carrying at least this many data bytes is answered without waiting (`holdMs`).
  static constexpr std::size_t kBulkRequestBytes = 65536;
  static constexpr std::size_t kIdBytes = 16;

  HttpTunnelFront(HttpTunnelSettings settings, std::vector<HttpFault> faults, EventLog& log,
                  TunnelServeFn serve);
  ~HttpTunnelFront();  // stop()
  HttpTunnelFront(const HttpTunnelFront&) = delete;
  HttpTunnelFront& operator=(const HttpTunnelFront&) = delete;

  // Binds, listens, logs an "http_listen" event and starts the accept thread. Returns "" or an
  // error text. Call once, from the owner.
  [[nodiscard]] std::string start();
  [[nodiscard]] uint16_t port() const { return port_; }
  // Closes the listener, ends every connection and session, joins every thread. Idempotent.
  void stop();

 private:
  struct Request {
    tunnel::TunnelHead head;
    std::string body;
    std::string peer;    // the HTTP connection's client, "address:port"
    int64_t number = 0;  // in the process, from 1
  };
  enum class ReadResult { Ok, Gone, Refused };

  [[nodiscard]] std::string listen();
  void acceptLoop();
  void housekeeping();
  void serveConnection(int fd, const std::string& peer);
  [[nodiscard]] ReadResult readRequest(int fd, std::string& buffer, Request& out,
                                       std::string& refusal);
  [[nodiscard]] bool readMore(int fd, std::string& buffer);
  [[nodiscard]] PlannedAnswer answer(const Request& request);
  [[nodiscard]] PlannedAnswer openSession(const Request& request);
  [[nodiscard]] PlannedAnswer exchange(const Request& request,
                                       const tunnel::TunnelContent& content);
  [[nodiscard]] PlannedAnswer finishAnswer(const std::string& body, const std::string& id,
                                           uint32_t nextSeq, const AnswerMoment& moment);
  [[nodiscard]] bool play(int fd, const PlannedAnswer& planned);
  void logRequest(const Request& request, int session, std::size_t bytes, std::size_t sent);
  void endSession(const std::shared_ptr<TunnelSession>& session, const std::string& reason);
  void closeGracefully(int fd);
  void startWorker(std::function<void()> work);
  void reapWorkers(bool all);

  HttpTunnelSettings settings_;
  HttpFaultSchedule faults_;
  EventLog& log_;
  TunnelServeFn serve_;
  TunnelSessionTable sessions_;
  ConnectionRegistry clients_;  // the HTTP connections, shut down by stop()
  std::atomic<int64_t> requests_{0};
  std::atomic<int64_t> dataSent_{0};
  std::atomic<int> sessionNumbers_{0};
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakeRead_ = -1;  // readable once stop() begins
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
