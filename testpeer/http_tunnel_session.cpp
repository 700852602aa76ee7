/*
 * Bridges a tunnel session to an ordinary stream socket. start() makes a socketpair and an
 * eventfd, returns one end to the caller and runs bridge() on a thread that polls the other end.
 * deliver() fills up_, and take() waits on changed_ and drains down_. All of them share lock_, and
 * any change that alters what the bridge should poll for writes to the eventfd, so poll() returns
 * and recomputes wantedEvents(). end() marks the session ended, shuts the socket down, joins the
 * bridge and only then closes both descriptors. TunnelSessionTable keeps sessions by identifier
 * under its own mutex.
 */
#include "http_tunnel_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ferrybox::testpeer {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Drops the consumed front of `buffer` once it is the larger part, so a buffer read from the
// front is not copied for every piece taken.
void compact(std::string& buffer, std::size_t& consumed) {
  // With a 100-byte buffer the front is erased once 50 bytes are consumed; at 49 nothing is
  // copied.
  if (consumed > 0 && consumed * 2 >= buffer.size()) {
    buffer.erase(0, consumed);
    consumed = 0;
  }
}

}  // namespace

TunnelSession::TunnelSession(int number, std::string id, std::string peer,
                             TunnelSessionSettings settings)
    : number_(number), id_(std::move(id)), peer_(std::move(peer)), settings_(settings) {}

TunnelSession::~TunnelSession() {
  end();
}

int TunnelSession::start(std::string& error) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    error = std::string("socketpair: ") + std::strerror(errno);
    return -1;
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    ::close(pair[0]);
    ::close(pair[1]);
    return -1;
  }
  // Only the bridge's end is made non-blocking; the caller's end keeps its blocking mode.
  fd_ = pair[1];
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  // The thread starts only after fd_ and wake_ are set, because bridge() polls both.
  thread_ = std::thread([this] { bridge(); });
  return pair[0];
}

bool TunnelSession::deliver(std::string_view bytes) {
  std::lock_guard<std::mutex> g(lock_);
  // Returns true so the caller does not end the session over bytes that are just dropped.
  if (ended_ || upEnded_)
    return true;
  // Only the unsent part counts: with 10 MB queued and 8 MB sent, 2 MB wait, and 1 MB more makes 3
  // MB against the limit.
  if (up_.size() - upSent_ + bytes.size() > settings_.maxQueuedBytes)
    return false;
  up_.append(bytes);
  wakeBridge();
  return true;
}

TunnelSession::Taken TunnelSession::take(std::size_t maxBytes, std::chrono::milliseconds hold) {
  std::unique_lock<std::mutex> g(lock_);
  // If nothing arrives within `hold`, n below is 0 and the answer carries no bytes.
  changed_.wait_for(g, hold, [this] { return ended_ || downEnded_ || down_.size() > downTaken_; });
  Taken t;
  const std::size_t n = std::min(maxBytes, down_.size() - downTaken_);
  t.bytes = down_.substr(downTaken_, n);
  downTaken_ += n;
  compact(down_, downTaken_);
  // With 100 bytes left and maxBytes 60, the first take is not finished and the second one is.
  t.finished = (ended_ || downEnded_) && down_.size() == downTaken_;
  if (n > 0)
    wakeBridge();  // it may have stopped reading while the buffer was full
  return t;
}

uint32_t TunnelSession::reserveSeq(uint32_t count) {
  std::lock_guard<std::mutex> g(lock_);
  const uint32_t first = seq_;
  // Unsigned, so seq_ wraps modulo 2^32 instead of overflowing.
  seq_ += count;
  return first;
}

void TunnelSession::touch() {
  std::lock_guard<std::mutex> g(lock_);
  lastUsed_ = Clock::now();
}

TunnelSession::Clock::time_point TunnelSession::lastUsed() {
  std::lock_guard<std::mutex> g(lock_);
  return lastUsed_;
}

void TunnelSession::end() {
  // A second concurrent end() waits here, then returns at the check below.
  std::lock_guard<std::mutex> e(endLock_);
  {
    std::lock_guard<std::mutex> g(lock_);
    // Returns early only when a previous end() has already joined the thread and closed the
    // descriptors.
    if (ended_ && !thread_.joinable() && fd_ < 0)
      return;
    ended_ = true;
    changed_.notify_all();
    wakeBridge();
  }
  if (fd_ >= 0)
    ::shutdown(fd_, SHUT_RDWR);  // the conversation reads end of stream, its writes fail
  if (thread_.joinable())
    thread_.join();
  std::lock_guard<std::mutex> g(lock_);  // wakeBridge() may still look at wake_
  // The descriptors are closed only after the join, so the bridge never polls a closed or reused
  // number.
  for (int* fd : {&fd_, &wake_}) {
    if (*fd >= 0)
      ::close(*fd);
    *fd = -1;
  }
}

// Requires lock_.
void TunnelSession::wakeBridge() {
  // wake_ is -1 before start() and after end(), so no write happens then. Several wakes add to one
  // counter and are cleared by a single read.
  if (wake_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
}

short TunnelSession::wantedEvents() {
  std::lock_guard<std::mutex> g(lock_);
  short events = 0;
  // With the default 4 MiB, reading pauses once that much waits for the client, and resumes when
  // take() consumes bytes and wakes the bridge.
  if (!downEnded_ && down_.size() - downTaken_ < settings_.maxPendingBytes)
    events |= POLLIN;
  if (!upEnded_ && up_.size() > upSent_)
    events |= POLLOUT;
  return events;
}

void TunnelSession::bridge() {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (ended_)
        return;
    }
    // The events are computed under the lock but polled without it. A change in between writes the
    // eventfd, so poll() returns at once.
    const short events = wantedEvents();
    // With nothing wanted the socket is left out, or a hang-up would be reported forever.
    pollfd fds[2] = {{events != 0 ? fd_ : -1, events, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR)
      return;
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
    }
    const short got = fds[0].revents;
    // A hang-up or error also triggers a read, so that recv() reports it and downEnded_ gets set.
    if ((events & POLLIN) != 0 && (got & (POLLIN | POLLHUP | POLLERR)) != 0)
      readConversation();
    if ((events & POLLOUT) != 0 && (got & (POLLOUT | POLLHUP | POLLERR)) != 0)
      writeConversation();
  }
}

void TunnelSession::readConversation() {
  char buffer[kReadChunk];
  // recv() runs outside lock_, so deliver() and take() are not held up by it.
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return;
  std::lock_guard<std::mutex> g(lock_);
  // End of stream and a hard error both count as the conversation having stopped sending.
  if (n > 0)
    down_.append(buffer, static_cast<std::size_t>(n));
  else
    downEnded_ = true;
  changed_.notify_all();
}

void TunnelSession::writeConversation() {
  std::lock_guard<std::mutex> g(lock_);
  // send() runs under lock_ because it reads up_. MSG_NOSIGNAL turns a closed peer into an error
  // instead of SIGPIPE.
  const ssize_t n =
      ::send(fd_, up_.data() + upSent_, up_.size() - upSent_, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) {
    upSent_ += static_cast<std::size_t>(n);
    compact(up_, upSent_);
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    upEnded_ = true;  // the conversation reads no more: what waits is dropped
    up_.clear();
    upSent_ = 0;
  }
}

void TunnelSessionTable::add(std::shared_ptr<TunnelSession> session) {
  std::lock_guard<std::mutex> g(lock_);
  // A session with an identifier already present replaces the old entry.
  sessions_[session->id()] = std::move(session);
}

std::shared_ptr<TunnelSession> TunnelSessionTable::find(const std::string& id) {
  std::lock_guard<std::mutex> g(lock_);
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

bool TunnelSessionTable::remove(const TunnelSession& session) {
  std::lock_guard<std::mutex> g(lock_);
  const auto it = sessions_.find(session.id());
  // Identity is compared, so a stale session cannot remove a newer one with the same identifier.
  if (it == sessions_.end() || it->second.get() != &session)
    return false;
  sessions_.erase(it);
  return true;
}

std::size_t TunnelSessionTable::size() {
  std::lock_guard<std::mutex> g(lock_);
  return sessions_.size();
}

std::vector<std::shared_ptr<TunnelSession>> TunnelSessionTable::takeIdle(
    std::chrono::milliseconds idle) {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::shared_ptr<TunnelSession>> out;
  const auto now = TunnelSession::Clock::now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // The session's lock is taken while the table's lock is held.
    if (now - it->second->lastUsed() >= idle) {
      out.push_back(std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<std::shared_ptr<TunnelSession>> TunnelSessionTable::takeAll() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::shared_ptr<TunnelSession>> out;
  for (auto& [id, session] : sessions_)
    out.push_back(std::move(session));
  sessions_.clear();
  return out;
}

}  // namespace ferrybox::testpeer
