#include "udp_bridge.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "runtime/common.hpp"

namespace ferrybox::testpeer {

namespace {

// The errno of the last failed transport call (engine error numbers carry a category).
int socketError() {
  return GetErrorNum(ERRNUM_CAT_SOCKET) & ERRNUM_VALUE_MASK;
}

bool wouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

// Writes everything on the stream socket; false when the other end is gone.
bool writeAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

UdpBridge::UdpBridge(udptrans::UDP_SESSION session, int cid) : session_(session), cid_(cid) {}

UdpBridge::~UdpBridge() {
  abort();
  join();
  if (fd_ >= 0)
    ::close(fd_);
}

int UdpBridge::start(std::string& error) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    error = std::string("socketpair: ") + std::strerror(errno);
    return -1;
  }
  if (udptrans::udptrans_set_connection_mode(session_, cid_, udptrans::NONBLOCKING) != 0) {
    error = "cannot make the connection non-blocking: error " + std::to_string(socketError());
    ::close(pair[0]);
    ::close(pair[1]);
    return -1;
  }
  fd_ = pair[1];
  running_ = 2;
  upThread_ = std::thread([this] { pumpUp(); });
  downThread_ = std::thread([this] { pumpDown(); });
  return pair[0];
}

// Waits until the connection can be read (or written); false when interrupted or failed.
bool UdpBridge::waitReady(bool forWrite) {
  udptrans::cnct_set set;
  udptrans::CNCT_ZERO(&set);
  udptrans::CNCT_SET(cid_, &set);
  std::atomic<int>* interrupt = forWrite ? &downInterrupt_ : &upInterrupt_;
  const int r = forWrite ? udptrans::udptrans_select(session_, nullptr, &set, -1, interrupt)
                         : udptrans::udptrans_select(session_, &set, nullptr, -1, interrupt);
  return r == 0 && !aborted_.load();
}

void UdpBridge::pumpUp() {
  std::vector<char> buffer(kChunkBytes);
  for (;;) {
    const int n = udptrans::udptrans_recv(session_, cid_, buffer.data(), kChunkBytes);
    if (n > 0) {
      up_ += static_cast<uint64_t>(n);
      if (!writeAll(fd_, buffer.data(), static_cast<std::size_t>(n)))
        break;  // the conversation is over; nothing reads any more
      continue;
    }
    if (n == 0) {
      ::shutdown(fd_, SHUT_WR);  // the client ended its side: end of stream for the conversation
      break;
    }
    if (wouldBlock(socketError()) && waitReady(false))
      continue;
    if (!aborted_.load())
      ::shutdown(fd_, SHUT_RDWR);  // a connection error ends the conversation's stream
    break;
  }
  pumpEnded();
}

bool UdpBridge::sendAll(const char* data, int length) {
  while (length > 0) {
    const int n = udptrans::udptrans_send(session_, cid_, data, length);
    if (n > 0) {
      data += n;
      length -= n;
      continue;
    }
    if (n < 0 && wouldBlock(socketError()) && waitReady(true))
      continue;
    return false;
  }
  return true;
}

void UdpBridge::pumpDown() {
  std::vector<char> buffer(kChunkBytes);
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // The conversation closed its end: everything it wrote is queued; end our side.
      if (!aborted_.load())
        (void)udptrans::udptrans_shutdown(session_, cid_);
      break;
    }
    if (!sendAll(buffer.data(), static_cast<int>(n))) {
      if (!aborted_.load())
        ::shutdown(fd_, SHUT_RDWR);
      break;
    }
    down_ += static_cast<uint64_t>(n);
  }
  pumpEnded();
}

void UdpBridge::pumpEnded() {
  std::lock_guard<std::mutex> g(lock_);
  --running_;
  ended_.notify_all();
}

void UdpBridge::finish(int lingerMs) {
  {
    std::unique_lock<std::mutex> g(lock_);
    ended_.wait_for(g, std::chrono::milliseconds(lingerMs), [this] { return running_ == 0; });
  }
  abort();
  join();
}

void UdpBridge::abort() {
  if (aborted_.exchange(true))
    return;
  if (session_ != nullptr) {
    (void)udptrans::udptrans_select_interrupt(session_, &upInterrupt_);
    (void)udptrans::udptrans_select_interrupt(session_, &downInterrupt_);
  }
  if (fd_ >= 0)
    ::shutdown(fd_, SHUT_RDWR);
}

void UdpBridge::join() {
  if (upThread_.joinable())
    upThread_.join();
  if (downThread_.joinable())
    downThread_.join();
}

}  // namespace ferrybox::testpeer
