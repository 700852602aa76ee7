#pragma once

// Joins one accepted connection of a UDP transport session to a local stream socket, so that the
// transfer server's conversation code, written for TCP sockets, serves it unchanged (TLS included:
// the bytes travel end to end).
//
// start() creates a socketpair and hands one end to the caller (the conversation's socket); two
// pump threads move bytes between the other end and the connection:
//   up:   udptrans_recv -> write to the socketpair; the client's end of the connection
//         (udptrans_recv returning 0) ends the socketpair's sending side (the conversation reads
//         end of stream); a connection error shuts the socketpair down both ways.
//   down: read from the socketpair -> udptrans_send; the conversation's end (its socket closed or
//         shut down) ends the connection's sending side (udptrans_shutdown); a connection error
//         shuts the socketpair down both ways.
// The connection is switched to non-blocking mode and the pumps wait in udptrans_select with an
// interrupt word each, so abort() can end them from any thread.
//
// Ownership: the bridge keeps its end of the socketpair and the two threads; the session and the
// connection id must stay valid until finish() or abort() has joined the pumps (the destructor
// does both).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "transport/udptrans_session.hpp"

namespace ferrybox::testpeer {

class UdpBridge {
 public:
  static constexpr int kChunkBytes = 64 * 1024;

  UdpBridge(udptrans::UDP_SESSION session, int cid);
  ~UdpBridge();  // abort(), then joins
  UdpBridge(const UdpBridge&) = delete;
  UdpBridge& operator=(const UdpBridge&) = delete;

  // Creates the socketpair and starts both pumps. Returns the conversation's end (the caller owns
  // and closes it), or -1 with `error` set.
  [[nodiscard]] int start(std::string& error);
  // Once the conversation has closed its end: waits up to `lingerMs` for both pumps to end by
  // themselves (the client closing its side, the last bytes sent), then aborts and joins them.
  void finish(int lingerMs);
  // Ends both pumps now: interrupts their waits and shuts the socketpair down. Any thread.
  void abort();

  [[nodiscard]] uint64_t bytesUp() const { return up_.load(); }      // client -> conversation
  [[nodiscard]] uint64_t bytesDown() const { return down_.load(); }  // conversation -> client

 private:
  void pumpUp();
  void pumpDown();
  [[nodiscard]] bool sendAll(const char* data, int length);
  [[nodiscard]] bool waitReady(bool forWrite);
  void pumpEnded();
  void join();

  udptrans::UDP_SESSION session_;
  int cid_;
  int fd_ = -1;  // the bridge's end of the socketpair
  std::atomic<int> upInterrupt_{0};
  std::atomic<int> downInterrupt_{0};
  std::atomic<bool> aborted_{false};
  std::atomic<uint64_t> up_{0};
  std::atomic<uint64_t> down_{0};
  std::mutex lock_;
  std::condition_variable ended_;
  int running_ = 0;
  std::thread upThread_;
  std::thread downThread_;
};

}  // namespace ferrybox::testpeer
