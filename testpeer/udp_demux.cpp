/*
 * Receives every datagram of one UDP server socket on a single thread and hands each to a
 * per-client UdpSessionPort chosen by the sender's IPv4 address and port, which the udptrans
 * session code then uses as its I/O through the kOps table. run() polls the socket and an eventfd,
 * reads a batch with recvmmsg, route() sorts it by source (creating ports for acceptable connects
 * through onNewSource_), and deliverRun() pushes each port's share into that port's queue. A
 * transport thread drains that queue in wait(), which feeds the receiver callback outside the
 * port's lock. Sends go straight out of the shared socket from the calling thread. Other threads
 * remove routes only through unroute(), which posts the key and waits, so routes_ is changed only
 * on the demux thread; the don't-fragment option is reference counted across ports.
 */
#include "udp_demux.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>

#include "transport/udptrans_codec.hpp"
#include "transport/udptrans_socket_io.hpp"

namespace ferrybox::testpeer {

namespace {

using udptrans::datagram_buffer;

constexpr size_t kSlotBytes = udptrans::kMaxDatagram + 1;  // one more byte shows truncation
constexpr size_t kControlBytes = udptrans::kPktinfoControlBytes + udptrans::kArrivalControlBytes;
constexpr int kSocketBufferBytes = 4 << 20;  // shared by every session: larger than one needs
// Deadlines from here on are waited for without a limit: a steady_clock time point counts signed
// 64-bit nanoseconds, so larger microsecond values would wrap.
constexpr uint64_t kFarDeadlineUs = uint64_t{1} << 62 >> 10;

// The counters are only statistics, so relaxed order is enough.
void bump(std::atomic<int64_t>& c, int64_t n = 1) {
  c.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace

uint64_t sourceKey(const sockaddr_in& source) {
  return (static_cast<uint64_t>(ntohl(source.sin_addr.s_addr)) << 16) | ntohs(source.sin_port);
}

// "?" remains when inet_ntop fails.
std::string sourceText(const sockaddr_in& source) {
  char ip[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &source.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(source.sin_port));
}

// ---- The per-session port ------------------------------------------------------------------

const udptrans::udp_io_ops UdpSessionPort::kOps = {
    &UdpSessionPort::send,
    &UdpSessionPort::sendBurst,
    &UdpSessionPort::setReceiver,
    &UdpSessionPort::wait,
    &UdpSessionPort::wake,
    &UdpSessionPort::nowUs,
    &UdpSessionPort::setDontFragment,
};

UdpSessionPort::UdpSessionPort(UdpDemux& demux, const sockaddr_in& remote)
    : demux_(demux), remote_(remote) {}

// The ops table is shared and this port is the context, so the port must outlive every use of the
// returned value.
udptrans::udp_io UdpSessionPort::io() {
  return udptrans::udp_io{&kOps, this};
}

udptrans::udp_send_result UdpSessionPort::send(void* ctx, const udptrans::udp_route& route,
                                               const uint8_t* data, size_t len) {
  const udptrans::udp_datagram_ref one{data, len};
  return sendBurst(ctx, route, &one, 1);
}

udptrans::udp_send_result UdpSessionPort::sendBurst(void* ctx, const udptrans::udp_route& route,
                                                    const udptrans::udp_datagram_ref* dgs,
                                                    int count) {
  // Every port sends on the demux socket from the caller's thread, not the demux thread.
  auto* self = static_cast<UdpSessionPort*>(ctx);
  udptrans::udp_send_result r;
  alignas(cmsghdr) unsigned char control[kControlBytes];
  // The pktinfo built from route.local goes with every datagram, so replies leave from the local
  // address the client wrote to; a zero length sends with no control data.
  const size_t controlLen = udptrans::udp_build_pktinfo(route.local, control);
  mmsghdr msgs[UdpDemux::kBatch];
  iovec iovs[UdpDemux::kBatch];
  while (r.sent < count) {
    const int chunk = std::min(count - r.sent, UdpDemux::kBatch);
    for (int i = 0; i < chunk; ++i) {
      const udptrans::udp_datagram_ref& d = dgs[r.sent + i];
      iovs[i] = {const_cast<uint8_t*>(d.data), d.len};
      msgs[i] = {};
      msghdr& h = msgs[i].msg_hdr;
      h.msg_name = const_cast<sockaddr_storage*>(&route.remote);
      h.msg_namelen = route.remoteLen;
      h.msg_iov = &iovs[i];
      h.msg_iovlen = 1;
      h.msg_control = controlLen > 0 ? control : nullptr;
      h.msg_controllen = controlLen;
    }
    const int fd = self->demux_.fd();
    const int n = chunk == 1 ? (::sendmsg(fd, &msgs[0].msg_hdr, MSG_DONTWAIT) >= 0 ? 1 : -1)
                             : ::sendmmsg(fd, msgs, static_cast<unsigned>(chunk), MSG_DONTWAIT);
    if (n > 0) {
      r.sent += n;
      continue;
    }
    // A zero return counts as a full buffer; on any error other than EINTR the loop stops and
    // r.sent keeps how many of dgs went out before it.
    const int err = n == 0 ? EAGAIN : errno;
    if (err == EINTR)
      continue;
    r.status = udptrans::udp_classify_send_errno(err);
    r.error = err;
    break;
  }
  return r;
}

// The caller holds lock_. Queued buffers came from receiver_.pool, so they go back there before
// the receiver changes; with no pool only the pointers are cleared.
void UdpSessionPort::returnQueued() {
  if (head_ != nullptr && receiver_.pool != nullptr)
    udptrans::dgb_put_chain(receiver_.pool, head_);
  head_ = tail_ = nullptr;
}

void UdpSessionPort::setReceiver(void* ctx, const udptrans::udp_receiver& receiver) {
  auto* self = static_cast<UdpSessionPort*>(ctx);
  std::lock_guard<std::mutex> g(self->lock_);
  self->returnQueued();
  self->receiver_ = receiver;
}

// After this, push finds no pool and counts every datagram for this port as dropped.
void UdpSessionPort::detach() {
  std::lock_guard<std::mutex> g(lock_);
  returnQueued();
  receiver_ = {};
}

void UdpSessionPort::push(const uint8_t* const* data, const uint32_t* lens,
                          const udptrans::dgb_pktinfo* info, const uint64_t* arrivals, int count) {
  datagram_buffer* bufs[UdpDemux::kBatch];
  int got = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (receiver_.pool != nullptr)
      got = udptrans::dgb_get_batch(receiver_.pool, bufs, count);
    for (int i = 0; i < got; ++i) {
      datagram_buffer* d = bufs[i];
      std::memcpy(d->dgb_dg, data[i], lens[i]);
      d->dgb_dg_len = static_cast<int16_t>(lens[i]);
      d->dgb_dg_ptr = d->dgb_dg;
      d->dgb_snd_rcv_time = arrivals[i];
      d->dgb_next = nullptr;
      d->pktSrcAddr = {};
      // The source is the session's fixed remote; route only delivers datagrams whose key matches
      // it.
      std::memcpy(&d->pktSrcAddr, &remote_, sizeof remote_);
      d->pktIfInfo = info[i];
      if (tail_ != nullptr)
        tail_->dgb_next = d;
      else
        head_ = d;
      tail_ = d;
    }
  }
  if (got < count)
    bump(dropped_, count - got);
  // Notified after the lock is released, so the woken waiter can take it at once.
  if (got > 0)
    arrived_.notify_one();
}

// The whole queue is taken under the lock and delivered outside it, so push can keep queueing
// while the receiver runs.
udptrans::udp_wait_result UdpSessionPort::wait(void* ctx, uint64_t deadlineUs) {
  auto* self = static_cast<UdpSessionPort*>(ctx);
  udptrans::udp_wait_result r;
  datagram_buffer* chain = nullptr;
  udptrans::udp_receiver receiver;
  bool woken = false;
  {
    std::unique_lock<std::mutex> g(self->lock_);
    const auto ready = [self] { return self->head_ != nullptr || self->woken_; };
    if (deadlineUs >= kFarDeadlineUs) {  // kWaitForever, or beyond what a time point holds
      self->arrived_.wait(g, ready);
    } else {
      // steady_clock reads CLOCK_MONOTONIC, the clock of nowUs.
      const std::chrono::steady_clock::time_point until{std::chrono::microseconds(deadlineUs)};
      self->arrived_.wait_until(g, until, ready);
    }
    chain = self->head_;
    self->head_ = self->tail_ = nullptr;
    // woken_ is cleared as it is read: a wake() made while no one waits ends the next wait at
    // once, and one wake ends one wait.
    woken = self->woken_;
    self->woken_ = false;
    receiver = self->receiver_;
  }
  datagram_buffer* leftHead = nullptr;
  while (chain != nullptr) {
    datagram_buffer* d = chain;
    chain = chain->dgb_next;
    d->dgb_next = nullptr;
    ++r.received;
    // A false return means the receiver did not keep the buffer; such buffers are gathered and
    // returned to its pool as one chain.
    if (!receiver.on_datagram(receiver.ctx, d)) {
      d->dgb_next = leftHead;
      leftHead = d;
    }
  }
  if (leftHead != nullptr)
    udptrans::dgb_put_chain(receiver.pool, leftHead);
  // A wake outranks received datagrams: both in one call report UDP_WAIT_WOKEN, with r.received
  // still counting what was delivered.
  r.status = woken            ? udptrans::UDP_WAIT_WOKEN
             : r.received > 0 ? udptrans::UDP_WAIT_RECEIVED
                              : udptrans::UDP_WAIT_TIMEOUT;
  return r;
}

void UdpSessionPort::wake(void* ctx) {
  auto* self = static_cast<UdpSessionPort*>(ctx);
  {
    std::lock_guard<std::mutex> g(self->lock_);
    self->woken_ = true;
  }
  self->arrived_.notify_one();
}

uint64_t UdpSessionPort::nowUs(void*) {
  return udptrans::udp_monotonic_us();
}

int UdpSessionPort::setDontFragment(void* ctx, bool on) {
  auto* self = static_cast<UdpSessionPort*>(ctx);
  // The per-port flag makes repeated calls with the same value no-ops, so each port counts at most
  // once in the demux's dfUsers_.
  if (self->dontFragment_ == on)
    return 0;
  const int err = self->demux_.changeDontFragment(on);
  if (err == 0)
    self->dontFragment_ = on;
  return err;
}

// ---- The demultiplexer ---------------------------------------------------------------------

struct UdpDemux::RecvBatch {
  // Index i of every array belongs to the same datagram; start() allocates the batch once and
  // every receive reuses it.
  uint8_t slots[kBatch][kSlotBytes];
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_in from[kBatch];
  alignas(cmsghdr) unsigned char control[kBatch][kControlBytes];
  udptrans::dgb_pktinfo info[kBatch];
  uint64_t arrival[kBatch];  // monotonic µs, from the kernel's stamps
};

UdpDemux::UdpDemux(NewSourceFn onNewSource) : onNewSource_(std::move(onNewSource)) {}

UdpDemux::~UdpDemux() {
  stop();
}

// Returns an empty string on success, else the error text; bindError gets errno only when bind
// fails. Port 0 binds a free port, which getsockname reads back into port_.
std::string UdpDemux::start(const std::string& host, uint16_t port, int* bindError) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return "not a numeric IPv4 address: " + host;
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0)
    return std::string("UDP socket: ") + std::strerror(errno);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    if (bindError != nullptr)
      *bindError = err;
    return "cannot bind UDP " + host + ":" + std::to_string(port) + ": " + std::strerror(err);
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  udptrans::udp_enable_arrival_stamps(fd_);  // without stamps the time of the read stands in
  udptrans::udp_enlarge_socket_buffer(fd_, SO_RCVBUF, kSocketBufferBytes);
  udptrans::udp_enlarge_socket_buffer(fd_, SO_SNDBUF, kSocketBufferBytes);
  // Don't-fragment starts off, matching dfUsers_ at zero.
  const int off = IP_PMTUDISC_DONT;
  ::setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &off, sizeof off);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0)
    return std::string("eventfd: ") + std::strerror(errno);
  batch_ = std::make_unique<RecvBatch>();
  thread_ = std::thread([this] { run(); });
  return {};
}

// An unknown source opens a session only with a connect that decodes cleanly, is not a reply and
// names this socket's bound port.
bool UdpDemux::acceptableConnect(const uint8_t* data, uint32_t len) const {
  if (len == 0 || data[0] != udptrans::TPKT_CONNECT)
    return false;
  udptrans::transport_cnct c;
  if (udptrans::decode_cnct(std::span<const uint8_t>(data, len), &c) != udptrans::PKT_DISCARD_NONE)
    return false;
  return (c.flags & udptrans::CNCT_FLAG_REPLY) == 0 && c.tgt_port == port_;
}

// Runs only on the demux thread, so route reads routes_ without a lock; the atomic flag lets most
// loop turns skip removalLock_. removalsApplied_ is what unroute's tickets are checked against.
void UdpDemux::applyRemovals() {
  if (!removalsPending_.load(std::memory_order_acquire))
    return;
  std::lock_guard<std::mutex> g(removalLock_);
  for (uint64_t key : removals_)
    routes_.erase(key);
  removalsApplied_ += removals_.size();
  removals_.clear();
  removalsPending_.store(false, std::memory_order_release);
  removalDone_.notify_all();
}

int UdpDemux::receive() {
  RecvBatch& b = *batch_;
  // recvmmsg overwrites name length, control length, flags and msg_len, so each header is reset
  // before every call.
  for (int i = 0; i < kBatch; ++i) {
    b.iovs[i] = {b.slots[i], kSlotBytes};
    b.msgs[i] = {};
    msghdr& h = b.msgs[i].msg_hdr;
    h.msg_name = &b.from[i];
    h.msg_namelen = sizeof b.from[i];
    h.msg_iov = &b.iovs[i];
    h.msg_iovlen = 1;
    h.msg_control = b.control[i];
    h.msg_controllen = kControlBytes;
  }
  const int n = ::recvmmsg(fd_, b.msgs, kBatch, MSG_DONTWAIT, nullptr);
  // Any error, EAGAIN included, reads as no datagrams.
  return n < 0 ? 0 : n;
}

void UdpDemux::run() {
  while (!stopping_.load()) {
    // Removals are applied before blocking in poll and again after it, so one posted while the
    // thread slept takes effect before the next batch is routed.
    applyRemovals();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // No timeout: only a datagram or the eventfd ends the poll; a poll error other than EINTR ends
    // the thread.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR)
      break;
    if (fds[1].revents != 0) {
      uint64_t n = 0;
      (void)!::read(wakeFd_, &n, sizeof n);
    }
    applyRemovals();
    if ((fds[0].revents & POLLIN) == 0 || stopping_.load())
      continue;
    const int n = receive();
    if (n == 0)
      continue;
    bump(datagrams_, n);
    route(n, udptrans::udp_read_clocks());
  }
  // routes_ is cleared and threadEnded_ set under the lock, so waiting unroute calls return and
  // later ones return at once.
  std::lock_guard<std::mutex> g(removalLock_);
  routes_.clear();
  threadEnded_ = true;
  removalDone_.notify_all();
}

void UdpDemux::route(int count, const udptrans::udp_read_time& read) {
  RecvBatch& b = *batch_;
  // Raw pointers suffice because routes_ holds the shared_ptrs and removals are applied only
  // between batches.
  UdpSessionPort* targets[kBatch] = {};  // kept alive by routes_ during the batch
  bool done[kBatch] = {};
  for (int i = 0; i < count; ++i) {
    msghdr& h = b.msgs[i].msg_hdr;
    const uint32_t len = b.msgs[i].msg_len;
    // The slot is one byte larger than kMaxDatagram, so an oversized datagram shows MSG_TRUNC or a
    // length of kMaxDatagram + 1; those and non-IPv4 senders count as truncated.
    if ((h.msg_flags & MSG_TRUNC) != 0 || len > udptrans::kMaxDatagram ||
        h.msg_namelen != sizeof(sockaddr_in) || b.from[i].sin_family != AF_INET) {
      bump(truncated_);
      done[i] = true;
      continue;
    }
    udptrans::udp_parse_pktinfo(&h, &b.info[i]);
    b.arrival[i] = udptrans::udp_arrival_time(&h, read);
    const uint64_t key = sourceKey(b.from[i]);
    if (auto it = routes_.find(key); it != routes_.end()) {
      targets[i] = it->second.get();
      continue;
    }
    if (!acceptableConnect(b.slots[i], len)) {
      bump(strangers_);
      done[i] = true;
      continue;
    }
    // A new client session: the owner creates it; its connect is routed with the rest.
    std::shared_ptr<UdpSessionPort> port = onNewSource_(b.from[i]);
    if (!port) {
      bump(refused_);
      done[i] = true;
      continue;
    }
    bump(created_);
    targets[i] = port.get();
    // The route is added at once, so later datagrams from this source in the same batch find it
    // and are not checked as connects.
    routes_.emplace(key, std::move(port));
  }
  // Each run starts at the first index not yet done. Example: targets A, B, A, B: deliverRun(0)
  // pushes 0 and 2 to A, deliverRun(1) pushes 1 and 3 to B, keeping each source's order.
  for (int i = 0; i < count; ++i)
    if (!done[i])
      deliverRun(i, count, targets, done);
}

void UdpDemux::deliverRun(int first, int count, UdpSessionPort* const* targets, bool* done) {
  RecvBatch& b = *batch_;
  const uint8_t* data[kBatch];
  uint32_t lens[kBatch];
  udptrans::dgb_pktinfo info[kBatch];
  uint64_t arrivals[kBatch];
  int n = 0;
  UdpSessionPort* port = targets[first];
  for (int j = first; j < count; ++j) {
    if (done[j] || targets[j] != port)
      continue;
    done[j] = true;
    data[n] = b.slots[j];
    lens[n] = b.msgs[j].msg_len;
    info[n] = b.info[j];
    arrivals[n] = b.arrival[j];
    ++n;
  }
  port->push(data, lens, info, arrivals, n);
  bump(routed_, n);
}

// Blocks until the demux thread has applied this removal or ended; after that the thread does not
// push to the old port for this source, though a new connect creates a fresh route. Calling it on
// the demux thread, for example from onNewSource_, would wait on itself.
void UdpDemux::unroute(const sockaddr_in& source) {
  std::unique_lock<std::mutex> g(removalLock_);
  if (threadEnded_ || !thread_.joinable())
    return;
  removals_.push_back(sourceKey(source));
  // Tickets count posted removals and applyRemovals adds how many it erased, so reaching the
  // ticket means this key is gone.
  const uint64_t ticket = ++removalsPosted_;
  removalsPending_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  removalDone_.wait(g, [&] { return threadEnded_ || removalsApplied_ >= ticket; });
}

void UdpDemux::stop() {
  // Later calls return at once; the eventfd write wakes poll so run sees stopping_.
  if (stopping_.exchange(true))
    return;
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  if (thread_.joinable())
    thread_.join();
  for (int* fd : {&fd_, &wakeFd_}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
}

// Counts ports that want don't-fragment; the socket option changes only when the count crosses
// zero. Example: 0 to 1 sets DO, 1 to 2 and 2 to 1 make no call, 1 to 0 sets DONT. On failure the
// count stays and errno is returned.
int UdpDemux::changeDontFragment(bool on) {
  std::lock_guard<std::mutex> g(dfLock_);
  const int users = dfUsers_ + (on ? 1 : -1);
  const int mode = users > 0 ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  if ((users > 0) != (dfUsers_ > 0) &&
      ::setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode) != 0)
    return errno;
  dfUsers_ = users;
  return 0;
}

// Each counter is loaded on its own, so the values need not come from one moment: routed may trail
// datagrams.
UdpDemuxStats UdpDemux::stats() const {
  UdpDemuxStats s;
  s.datagrams = datagrams_.load();
  s.routed = routed_.load();
  s.strangers = strangers_.load();
  s.refusedSources = refused_.load();
  s.truncated = truncated_.load();
  s.sessionsCreated = created_.load();
  return s;
}

}  // namespace ferrybox::testpeer
