#pragma once

// One tunnel session of the HTTP tunnel endpoint, and the table of live sessions.
//
// A session joins the tunnel to the ordinary conversation code through a socketpair: start()
// hands one end to the caller (the conversation's socket, served as an accepted TCP connection
// would be, TLS end to end) and a bridge thread moves bytes between the other end and two
// buffers:
//   up:   bytes of the client's data segments (deliver()) -> the conversation, in order;
//   down: what the conversation writes -> held for the client's next answers (take()).
// The bridge stops reading from the conversation while `maxPendingBytes` are held, so a fast
// download waits for the client as it would on a TCP socket. When the conversation closes its
// end, what it sent is still handed out; take() then reports the session finished.
//
// Threads: deliver(), take() and end() may be called from any thread, concurrently. end() (also
// run by the destructor) wakes every waiting take(), shuts the socketpair down and joins the
// bridge.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ferrybox::testpeer {

struct TunnelSessionSettings {
  std::size_t maxPendingBytes = 4 * 1024 * 1024;  // conversation bytes held for the client
  std::size_t maxQueuedBytes = 64 * 1024 * 1024;  // client bytes the conversation has not read
};

class TunnelSession {
 public:
  using Clock = std::chrono::steady_clock;

  TunnelSession(int number, std::string id, std::string peer, TunnelSessionSettings settings);
  ~TunnelSession();  // end()
  TunnelSession(const TunnelSession&) = delete;
  TunnelSession& operator=(const TunnelSession&) = delete;

  // Creates the socketpair and starts the bridge. Returns the conversation's end (the caller
  // owns and closes it), or -1 with `error` set. Call once.
  [[nodiscard]] int start(std::string& error);

  [[nodiscard]] int number() const { return number_; }
  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] const std::string& peer() const { return peer_; }

  // Queues client bytes for the conversation. Bytes for a conversation that no longer reads
  // are dropped. False when more than maxQueuedBytes would wait (the caller ends the session).
  [[nodiscard]] bool deliver(std::string_view bytes);

  struct Taken {
    std::string bytes;      // what the conversation sent, at most the asked number of bytes
    bool finished = false;  // the conversation has ended and everything it sent is taken
  };
  // Waits until the conversation has sent something or ended, at most `hold`, then takes up to
  // `maxBytes` of what it sent.
  [[nodiscard]] Taken take(std::size_t maxBytes, std::chrono::milliseconds hold);

  // The first of `count` sequence numbers for the peer's next segments (from 0 per session).
  [[nodiscard]] uint32_t reserveSeq(uint32_t count);
  void touch();
  [[nodiscard]] Clock::time_point lastUsed();
  // Ends the session now. Idempotent.
  void end();

 private:
  void bridge();
  [[nodiscard]] short wantedEvents();
  void readConversation();
  void writeConversation();
  void wakeBridge();

  const int number_;
  const std::string id_;
  const std::string peer_;
  const TunnelSessionSettings settings_;
  int fd_ = -1;    // the bridge's end of the socketpair (non-blocking)
  int wake_ = -1;  // eventfd: readable when the bridge must look at its state again
  std::thread thread_;

  std::mutex lock_;
  std::condition_variable changed_;
  std::string up_;  // for the conversation, from upSent_ on
  std::size_t upSent_ = 0;
  std::string down_;  // for the client, from downTaken_ on
  std::size_t downTaken_ = 0;
  bool downEnded_ = false;  // the conversation sends no more
  bool upEnded_ = false;    // the conversation reads no more
  bool ended_ = false;
  uint32_t seq_ = 0;
  Clock::time_point lastUsed_ = Clock::now();
  std::mutex endLock_;  // serialises end()
};

// The live sessions by identifier. Any thread.
class TunnelSessionTable {
 public:
  void add(std::shared_ptr<TunnelSession> session);
  [[nodiscard]] std::shared_ptr<TunnelSession> find(const std::string& id);
  // Removes the session; returns whether it was still there (so one caller ends it).
  bool remove(const TunnelSession& session);
  [[nodiscard]] std::size_t size();
  // Removes and returns the sessions unused for `idle` or longer.
  [[nodiscard]] std::vector<std::shared_ptr<TunnelSession>> takeIdle(
      std::chrono::milliseconds idle);
  // Removes and returns every session.
  [[nodiscard]] std::vector<std::shared_ptr<TunnelSession>> takeAll();

 private:
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<TunnelSession>> sessions_;
};

}  // namespace ferrybox::testpeer
