#include "transport/udptrans_socket_io.hpp"

#include <fcntl.h>
#include <linux/errqueue.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

namespace udptrans {

namespace {

constexpr size_t kControlBytes = kPktinfoControlBytes;
static_assert(CMSG_SPACE(sizeof(in_pktinfo)) <= kControlBytes);
static_assert(CMSG_SPACE(sizeof(in6_pktinfo)) <= kControlBytes);

using counter = std::atomic<int64_t>;

void bump(counter& c, int64_t n = 1) {
  c.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace

struct udp_socket_io {
  int fd = -1;
  int wakeFd = -1;
  int family = AF_INET;
  bool ownsSocket = false;
  udp_socket_io_settings cfg;
  udp_receiver receiver;
  // Receive buffers taken from the receiver's pool, refilled once per batch.
  datagram_buffer* armed[kSocketIoMaxBatch] = {};
  int armedCount = 0;
  mmsghdr msgs[kSocketIoMaxBatch] = {};
  iovec iovs[kSocketIoMaxBatch] = {};
  alignas(cmsghdr) unsigned char control[kSocketIoMaxBatch][kControlBytes] = {};
  // Stats (the UDP thread writes, any thread reads).
  std::atomic<int> recvBufferBytes{0};
  std::atomic<int> sendBufferBytes{0};
  counter sendCalls{0}, datagramsSent{0}, wouldBlock{0}, msgTooBig{0}, sendErrors{0};
  counter recvCalls{0}, recvBatches{0}, datagramsReceived{0}, largestBatch{0}, truncated{0};
  counter wakeups{0};
};

UDP_IO_STATUS udp_classify_send_errno(int err) {
  switch (err) {
    case 0:
      return UDP_IO_SENT;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOBUFS:
    case EINTR:
    case EPROTO:
    case EALREADY:
      return UDP_IO_WOULD_BLOCK;
    case EMSGSIZE:
      return UDP_IO_MSG_TOO_BIG;
    default:
      return UDP_IO_ERROR;
  }
}

socklen_t udp_sockaddr_len(const sockaddr_storage& addr) {
  switch (addr.ss_family) {
    case AF_INET:
      return sizeof(sockaddr_in);
    case AF_INET6:
      return sizeof(sockaddr_in6);
    default:
      return 0;
  }
}

bool udp_route_set_remote(udp_route* route, const sockaddr* addr, socklen_t len) {
  if (route == nullptr || addr == nullptr) {
    return false;
  }
  const bool v4 = addr->sa_family == AF_INET && len >= sizeof(sockaddr_in);
  const bool v6 = addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6);
  if (!v4 && !v6) {
    return false;
  }
  route->remote = {};
  route->remoteLen = v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  std::memcpy(&route->remote, addr, route->remoteLen);
  return true;
}

int udp_enlarge_socket_buffer(int fd, int optname, int wanted) {
  int current = 0;
  socklen_t len = sizeof(current);
  if (getsockopt(fd, SOL_SOCKET, optname, &current, &len) != 0) {
    return -1;
  }
  for (int size = wanted; size > current; size /= 2) {
    if (setsockopt(fd, SOL_SOCKET, optname, &size, sizeof(size)) == 0) {
      break;
    }
  }
  len = sizeof(current);
  return getsockopt(fd, SOL_SOCKET, optname, &current, &len) == 0 ? current : -1;
}

uint64_t udp_monotonic_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Control data naming the local address a datagram must leave from; 0 bytes when none.
size_t udp_build_pktinfo(const dgb_pktinfo& local, unsigned char* buf) {
  std::memset(buf, 0, kControlBytes);
  auto* c = reinterpret_cast<cmsghdr*>(buf);
  if (local.family == AF_INET) {
    in_pktinfo pi{};
    std::memcpy(&pi.ipi_spec_dst, local.addr, sizeof(in_addr));
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(pi));
    std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
    return CMSG_SPACE(sizeof(pi));
  }
  if (local.family == AF_INET6) {
    in6_pktinfo pi{};
    std::memcpy(&pi.ipi6_addr, local.addr, sizeof(in6_addr));
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(pi));
    std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
    return CMSG_SPACE(sizeof(pi));
  }
  return 0;
}

// The local address a received datagram was sent to.
void udp_parse_pktinfo(msghdr* m, dgb_pktinfo* out) {
  *out = {};
  for (cmsghdr* c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi{};
      std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
      out->family = AF_INET;
      out->ifindex = pi.ipi_ifindex;
      std::memcpy(out->addr, &pi.ipi_addr, sizeof(in_addr));
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi{};
      std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
      out->family = AF_INET6;
      out->ifindex = static_cast<int32_t>(pi.ipi6_ifindex);
      std::memcpy(out->addr, &pi.ipi6_addr, sizeof(in6_addr));
    }
  }
}

namespace {

void count_send(udp_socket_io* io, const udp_send_result& r) {
  bump(io->datagramsSent, r.sent);
  switch (r.status) {
    case UDP_IO_WOULD_BLOCK:
      bump(io->wouldBlock);
      break;
    case UDP_IO_MSG_TOO_BIG:
      bump(io->msgTooBig);
      break;
    case UDP_IO_ERROR:
      bump(io->sendErrors);
      break;
    case UDP_IO_SENT:
      break;
  }
}

udp_send_result sock_send_burst(void* ctx, const udp_route& route, const udp_datagram_ref* dgs,
                                int count) {
  auto* io = static_cast<udp_socket_io*>(ctx);
  udp_send_result r;
  alignas(cmsghdr) unsigned char control[kControlBytes];
  const size_t controlLen = udp_build_pktinfo(route.local, control);
  mmsghdr msgs[kSocketIoMaxBatch];
  iovec iovs[kSocketIoMaxBatch];
  while (r.sent < count) {
    const int chunk = count - r.sent < kSocketIoMaxBatch ? count - r.sent : kSocketIoMaxBatch;
    for (int i = 0; i < chunk; ++i) {
      const udp_datagram_ref& d = dgs[r.sent + i];
      iovs[i] = {const_cast<uint8_t*>(d.data), d.len};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&route.remote);
      msgs[i].msg_hdr.msg_namelen = route.remoteLen;
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controlLen > 0 ? control : nullptr;
      msgs[i].msg_hdr.msg_controllen = controlLen;
    }
    const int n = chunk == 1 ? (sendmsg(io->fd, &msgs[0].msg_hdr, MSG_DONTWAIT) >= 0 ? 1 : -1)
                             : sendmmsg(io->fd, msgs, static_cast<unsigned>(chunk), MSG_DONTWAIT);
    bump(io->sendCalls);
    if (n > 0) {
      r.sent += n;
      continue;
    }
    const int err = n == 0 ? EAGAIN : errno;  // 0 taken: the socket is full
    if (err == EINTR) {
      continue;
    }
    r.status = udp_classify_send_errno(err);
    r.error = err;
    break;
  }
  count_send(io, r);
  return r;
}

udp_send_result sock_send(void* ctx, const udp_route& route, const uint8_t* data, size_t len) {
  const udp_datagram_ref one{data, len};
  return sock_send_burst(ctx, route, &one, 1);
}

void release_armed(udp_socket_io* io) {
  if (io->armedCount > 0) {
    dgb_put_batch(io->receiver.pool, io->armed, io->armedCount);
    io->armedCount = 0;
  }
}

void sock_set_receiver(void* ctx, const udp_receiver& receiver) {
  auto* io = static_cast<udp_socket_io*>(ctx);
  release_armed(io);
  io->receiver = receiver;
}

// Tops the armed buffers up from the receiver's pool (one lock) and points the message
// headers at them. Returns how many are armed.
int arm(udp_socket_io* io) {
  if (io->armedCount < io->cfg.recvBatch && io->receiver.pool != nullptr) {
    io->armedCount += dgb_get_batch(io->receiver.pool, io->armed + io->armedCount,
                                    io->cfg.recvBatch - io->armedCount);
  }
  for (int i = 0; i < io->armedCount; ++i) {
    datagram_buffer* d = io->armed[i];
    io->iovs[i] = {d->dgb_dg, sizeof(d->dgb_dg)};
    msghdr& h = io->msgs[i].msg_hdr;
    h = {};
    h.msg_name = &d->pktSrcAddr;
    h.msg_namelen = sizeof(d->pktSrcAddr);
    h.msg_iov = &io->iovs[i];
    h.msg_iovlen = 1;
    h.msg_control = io->control[i];
    h.msg_controllen = kControlBytes;
  }
  return io->armedCount;
}

// Hands `n` received datagrams to the receiver; buffers it keeps leave the armed set.
// Returns how many were delivered (truncated ones are not).
int deliver(udp_socket_io* io, int n, uint64_t arrival) {
  int keep = 0;
  int delivered = 0;
  datagram_buffer* left[kSocketIoMaxBatch];
  for (int i = 0; i < n; ++i) {
    datagram_buffer* d = io->armed[i];
    msghdr& h = io->msgs[i].msg_hdr;
    bool kept = false;
    if ((h.msg_flags & MSG_TRUNC) != 0) {
      bump(io->truncated);
    } else {
      d->dgb_dg_len = static_cast<int16_t>(io->msgs[i].msg_len);
      d->dgb_dg_ptr = d->dgb_dg;
      d->dgb_snd_rcv_time = arrival;
      d->dgb_next = nullptr;
      udp_parse_pktinfo(&h, &d->pktIfInfo);
      bump(io->datagramsReceived);
      ++delivered;
      kept = io->receiver.on_datagram(io->receiver.ctx, d);
    }
    if (!kept) {
      left[keep++] = d;
    }
  }
  for (int i = n; i < io->armedCount; ++i) {
    left[keep++] = io->armed[i];
  }
  std::memcpy(io->armed, left, sizeof(left[0]) * static_cast<size_t>(keep));
  io->armedCount = keep;
  return delivered;
}

bool socket_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Errors a read reports for the network's answers to our datagrams (IP_RECVERR).
bool network_answer(int err) {
  return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EHOSTDOWN ||
         err == EMSGSIZE;
}

// Empties the socket's error queue (IP_RECVERR), which names the destination of each refused
// datagram. Port, host and network unreachable become UDP_WAIT_UNREACHABLE (the last one
// wins); a "fragmentation needed" answer to a path MTU probe is dropped (the probing has its
// own rules).
void take_queued_error(udp_socket_io* io, udp_wait_result* r) {
  for (;;) {
    sockaddr_storage dest{};
    uint8_t control[512];
    uint8_t byte = 0;
    iovec iov{&byte, sizeof(byte)};
    msghdr msg{};
    msg.msg_name = &dest;
    msg.msg_namelen = sizeof(dest);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (recvmsg(io->fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      return;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
      const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) {
        continue;
      }
      sock_extended_err ee{};
      std::memcpy(&ee, CMSG_DATA(c), sizeof(ee));
      if (ee.ee_errno == EMSGSIZE) {
        continue;
      }
      r->status = UDP_WAIT_UNREACHABLE;
      r->error = static_cast<int>(ee.ee_errno);
      r->unreachable = dest;
    }
  }
}

// Reads the socket until it is empty, the deadline has come or the batch limit is reached.
// Returns false with `r` set on an error or when no buffer can be had for waiting input.
bool drain(udp_socket_io* io, uint64_t deadline, udp_wait_result* r) {
  for (int batch = 0; batch < io->cfg.maxBatchesPerWait; ++batch) {
    if (arm(io) == 0) {
      if (!socket_readable(io->fd)) {
        return true;
      }
      r->status = UDP_WAIT_NO_BUFFERS;
      return false;
    }
    const int want = io->armedCount;
    const int n = recvmmsg(io->fd, io->msgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    bump(io->recvCalls);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) {
        continue;
      }
      if (err == EAGAIN || err == EWOULDBLOCK || err == EPROTO || err == EALREADY) {
        return true;
      }
      if (network_answer(err)) {
        take_queued_error(io, r);
        if (r->status == UDP_WAIT_UNREACHABLE) {
          return false;
        }
        continue;  // a refused path MTU probe, or an answer already taken: read on
      }
      r->status = UDP_WAIT_ERROR;
      r->error = err;
      return false;
    }
    const uint64_t arrival = udp_monotonic_us();
    bump(io->recvBatches);
    if (n > io->largestBatch.load(std::memory_order_relaxed)) {
      io->largestBatch.store(n, std::memory_order_relaxed);
    }
    r->received += deliver(io, n, arrival);
    if (n < want || arrival >= deadline) {
      return true;  // the socket is empty (or a send is due)
    }
  }
  return true;
}

bool consume_wake(udp_socket_io* io) {
  uint64_t v = 0;
  if (read(io->wakeFd, &v, sizeof(v)) == static_cast<ssize_t>(sizeof(v))) {
    bump(io->wakeups);
    return true;
  }
  return false;
}

udp_wait_result sock_wait(void* ctx, uint64_t deadline) {
  auto* io = static_cast<udp_socket_io*>(ctx);
  udp_wait_result r;
  bool woken = false;
  for (;;) {
    if (!drain(io, deadline, &r)) {
      return r;
    }
    if (woken || r.received > 0) {
      r.status = woken ? UDP_WAIT_WOKEN : UDP_WAIT_RECEIVED;
      return r;
    }
    const uint64_t now = udp_monotonic_us();
    if (now >= deadline) {
      r.status = UDP_WAIT_TIMEOUT;
      return r;
    }
    pollfd fds[2] = {{io->fd, POLLIN, 0}, {io->wakeFd, POLLIN, 0}};
    timespec limit{};
    const uint64_t left = deadline - now;
    limit.tv_sec = static_cast<time_t>(left / 1000000u);
    limit.tv_nsec = static_cast<long>((left % 1000000u) * 1000u);
    const int rc = ppoll(fds, 2, deadline == kWaitForever ? nullptr : &limit, nullptr);
    if (rc < 0) {
      if (errno == EINTR) {
        continue;
      }
      r.status = UDP_WAIT_ERROR;
      r.error = errno;
      return r;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      woken = consume_wake(io);
    }
    if ((fds[0].revents & POLLERR) != 0) {
      take_queued_error(io, &r);
      if (r.status == UDP_WAIT_UNREACHABLE) {
        return r;
      }
    }
  }
}

void sock_wake(void* ctx) {
  auto* io = static_cast<udp_socket_io*>(ctx);
  const uint64_t one = 1;
  // A full counter (EAGAIN) means a wake-up is pending already.
  [[maybe_unused]] const ssize_t n = write(io->wakeFd, &one, sizeof(one));
}

uint64_t sock_now(void*) {
  return udp_monotonic_us();
}

int sock_set_dont_fragment(void* ctx, bool on) {
  auto* io = static_cast<udp_socket_io*>(ctx);
  if (io->family == AF_INET6) {
    const int v6 = on ? IPV6_PMTUDISC_DO : IPV6_PMTUDISC_WANT;
    if (setsockopt(io->fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof(v6)) != 0) {
      return errno;
    }
    // IPv4-mapped peers of a dual-stack socket follow the IPv4 option (may be refused on an
    // IPv6-only socket; that is fine).
  }
  const int v4 = on ? IP_PMTUDISC_DO : IP_PMTUDISC_WANT;
  if (setsockopt(io->fd, IPPROTO_IP, IP_MTU_DISCOVER, &v4, sizeof(v4)) != 0 &&
      io->family == AF_INET) {
    return errno;
  }
  return 0;
}

const udp_io_ops kSocketIoOps = {
    sock_send,               // send: one sendmsg
    sock_send_burst,         // send_burst: sendmmsg, 64 datagrams per call
    sock_set_receiver,       // set_receiver: returns held buffers to the previous pool
    sock_wait,               // wait: ppoll on socket + eventfd, recvmmsg batches
    sock_wake,               // wake: eventfd write
    sock_now,                // now_us: CLOCK_MONOTONIC
    sock_set_dont_fragment,  // set_dont_fragment: IP(V6)_MTU_DISCOVER DO / WANT
};

// Socket options of a new backend; returns 0 or an errno.
int prepare_socket(udp_socket_io* io) {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (getsockname(io->fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return errno;
  }
  io->family = local.ss_family;
  if (io->family != AF_INET && io->family != AF_INET6) {
    return EAFNOSUPPORT;
  }
  const int flags = fcntl(io->fd, F_GETFL);
  if (flags < 0 || fcntl(io->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return errno;
  }
  const int on = 1;
  if (io->family == AF_INET6) {
    if (setsockopt(io->fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on)) != 0) {
      return errno;
    }
  }
  if (setsockopt(io->fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0 && io->family == AF_INET) {
    return errno;
  }
  // The network's refusals (ICMP unreachable) are reported even though the socket is not
  // connected, so a set-up towards a closed port ends at once instead of timing out.
  const int recverr = io->family == AF_INET6
                          ? setsockopt(io->fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof(on))
                          : setsockopt(io->fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
  if (recverr != 0) {
    return errno;
  }
  io->recvBufferBytes = udp_enlarge_socket_buffer(io->fd, SO_RCVBUF, io->cfg.wantedRecvBufferBytes);
  io->sendBufferBytes = udp_enlarge_socket_buffer(io->fd, SO_SNDBUF, io->cfg.wantedSendBufferBytes);
  return 0;
}

}  // namespace

udp_socket_io* udp_socket_io_create(int fd, bool closeSocketOnTermination,
                                    const udp_socket_io_settings& settings, int* err) {
  int dummy = 0;
  int& e = err != nullptr ? *err : dummy;
  if (fd < 0 || settings.recvBatch < 1 || settings.recvBatch > kSocketIoMaxBatch ||
      settings.maxBatchesPerWait < 1) {
    e = EINVAL;
    return nullptr;
  }
  auto* io = new (std::nothrow) udp_socket_io;
  if (io == nullptr) {
    e = ENOMEM;
    return nullptr;
  }
  io->fd = fd;
  io->cfg = settings;
  e = prepare_socket(io);
  if (e == 0) {
    io->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (io->wakeFd < 0) {
      e = errno;
    }
  }
  if (e != 0) {
    delete io;
    return nullptr;
  }
  io->ownsSocket = closeSocketOnTermination;
  return io;
}

void udp_socket_io_destroy(udp_socket_io* io) {
  if (io == nullptr) {
    return;
  }
  release_armed(io);
  close(io->wakeFd);
  if (io->ownsSocket) {
    close(io->fd);
  }
  delete io;
}

udp_io udp_socket_io_handle(udp_socket_io* io) {
  return {&kSocketIoOps, io};
}

int udp_socket_io_fd(const udp_socket_io* io) {
  return io->fd;
}

udp_socket_io_stats udp_socket_io_get_stats(const udp_socket_io* io) {
  udp_socket_io_stats s;
  auto get = [](const counter& c) { return c.load(std::memory_order_relaxed); };
  s.recvBufferBytes = io->recvBufferBytes.load();
  s.sendBufferBytes = io->sendBufferBytes.load();
  s.sendCalls = get(io->sendCalls);
  s.datagramsSent = get(io->datagramsSent);
  s.wouldBlock = get(io->wouldBlock);
  s.msgTooBig = get(io->msgTooBig);
  s.sendErrors = get(io->sendErrors);
  s.recvCalls = get(io->recvCalls);
  s.recvBatches = get(io->recvBatches);
  s.datagramsReceived = get(io->datagramsReceived);
  s.largestBatch = get(io->largestBatch);
  s.truncated = get(io->truncated);
  s.wakeups = get(io->wakeups);
  return s;
}

}  // namespace udptrans
