#include "transport/udptrans_socket_io.hpp"

#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

namespace udptrans {

namespace {

constexpr size_t kControlBytes = kPktinfoControlBytes;
static_assert(CMSG_SPACE(sizeof(in_pktinfo)) <= kControlBytes);
static_assert(CMSG_SPACE(sizeof(in6_pktinfo)) <= kControlBytes);
// A received message's control data: its packet information, its segment size when coalesced
// and the kernel's time of arrival.
constexpr size_t kRecvControlBytes = 128;
static_assert(CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int)) + kArrivalControlBytes <=
              kRecvControlBytes);
static_assert(CMSG_SPACE(sizeof(timespec)) <= kArrivalControlBytes);
// A kernel arrival stamp further back than this (or in the future) means the wall clock was
// set meanwhile: the time of the read stands instead.
constexpr uint64_t kMaxArrivalAgeUs = 1000000;

// A segmented send: at most this many datagrams (the kernel's limit on older systems) and
// this many bytes of payload together (within one UDP length over IPv4 and IPv6).
constexpr int kSegmentsPerSend = 64;
constexpr size_t kSegmentedBytes = 65000;

// A coalesced message fills its armed buffer and goes on into an overflow area of this size:
// together room for the largest UDP payload, so nothing coalesced is ever cut short.
constexpr size_t kMessageBytes = 65536;
constexpr size_t kOverflowBytes = kMessageBytes - kDgbDatagramBytes;
// Buffers taken from the pool at once while cutting a coalesced message.
constexpr int kSplitChunk = 64;
// Messages per receive call while messages come coalesced (8 × 64 KiB stays in the cache).
constexpr int kCoalescedPerCall = 8;

// The control data of a send: the packet information naming the local address (may be
// empty), room after it for the segment size.
struct send_control {
  alignas(cmsghdr) unsigned char buf[kControlBytes + CMSG_SPACE(sizeof(uint16_t))] = {};
  size_t pktinfoLen = 0;
};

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
  iovec iovs[kSocketIoMaxBatch][2] = {};  // the buffer, then its overflow area (coalescing)
  // Coalesced receives (UDP_GRO): the kernel may hand several datagrams of one sender as one
  // message, which continues past the armed buffer into that message's overflow area and is
  // then cut into pooled buffers. Reserved at creation, touched only by coalesced messages.
  bool coalescing = false;
  bool lastCoalesced = false;  // the last batch held a coalesced message
  std::unique_ptr<uint8_t[]> overflow;
  // Arrival times from the kernel (SO_TIMESTAMPNS), so the receiver's rate measurements see
  // when datagrams came in rather than when this thread got round to reading them.
  bool kernelTimestamps = false;
  alignas(cmsghdr) unsigned char control[kSocketIoMaxBatch][kRecvControlBytes] = {};
  // Stats (the UDP thread writes, any thread reads).
  std::atomic<int> recvBufferBytes{0};
  std::atomic<int> sendBufferBytes{0};
  counter sendCalls{0}, datagramsSent{0}, wouldBlock{0}, msgTooBig{0}, sendErrors{0};
  counter recvCalls{0}, recvBatches{0}, datagramsReceived{0}, largestBatch{0}, truncated{0};
  counter wakeups{0};
  counter segmentedSends{0}, segmentationRefused{0};
  counter coalescedReceives{0}, coalescedDropped{0};
  // Runs of equal datagrams leave as one segmented send until the kernel refuses one.
  bool segmentation = true;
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

bool udp_enable_arrival_stamps(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0;
}

udp_read_time udp_read_clocks() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  udp_read_time t;
  t.real = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  t.mono = udp_monotonic_us();
  return t;
}

uint64_t udp_arrival_time(msghdr* m, const udp_read_time& read) {
  for (cmsghdr* c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) {
      continue;
    }
    timespec ts{};
    std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
    const uint64_t stamp =
        static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
    const uint64_t age = read.real >= stamp ? read.real - stamp : kMaxArrivalAgeUs + 1;
    return age <= kMaxArrivalAgeUs && age < read.mono ? read.mono - age : read.mono;
  }
  return read.mono;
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

// Sends `count` datagrams one message each (sendmmsg chunks of 64; sendmsg for one), adding
// them to `r`. False when it stopped early, with the status and error in `r`.
bool send_singly(udp_socket_io* io, const udp_route& route, const send_control& ctl,
                 const udp_datagram_ref* dgs, int count, udp_send_result* r) {
  mmsghdr msgs[kSocketIoMaxBatch];
  iovec iovs[kSocketIoMaxBatch];
  int done = 0;
  while (done < count) {
    const int chunk = std::min(count - done, kSocketIoMaxBatch);
    for (int i = 0; i < chunk; ++i) {
      const udp_datagram_ref& d = dgs[done + i];
      iovs[i] = {const_cast<uint8_t*>(d.data), d.len};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&route.remote);
      msgs[i].msg_hdr.msg_namelen = route.remoteLen;
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control =
          ctl.pktinfoLen > 0 ? const_cast<unsigned char*>(ctl.buf) : nullptr;
      msgs[i].msg_hdr.msg_controllen = ctl.pktinfoLen;
    }
    const int n = chunk == 1 ? (sendmsg(io->fd, &msgs[0].msg_hdr, MSG_DONTWAIT) >= 0 ? 1 : -1)
                             : sendmmsg(io->fd, msgs, static_cast<unsigned>(chunk), MSG_DONTWAIT);
    bump(io->sendCalls);
    if (n > 0) {
      done += n;
      r->sent += n;
      continue;
    }
    const int err = n == 0 ? EAGAIN : errno;  // 0 taken: the socket is full
    if (err == EINTR) {
      continue;
    }
    r->status = udp_classify_send_errno(err);
    r->error = err;
    return false;
  }
  return true;
}

// How many datagrams from `dgs` (at most `count`) can leave as one segmented send: the first
// one's length for all, except that a shorter one may end the group, at most
// kSegmentsPerSend datagrams and kSegmentedBytes bytes together.
int segment_group(const udp_datagram_ref* dgs, int count) {
  const size_t size = dgs[0].len;
  size_t bytes = size;
  int n = 1;
  while (n < count && n < kSegmentsPerSend && dgs[n].len <= size && dgs[n].len > 0 &&
         bytes + dgs[n].len <= kSegmentedBytes) {
    bytes += dgs[n].len;
    if (dgs[n++].len < size) {
      break;
    }
  }
  return n;
}

// One message carrying `count` datagrams that the kernel cuts at the first one's length
// (UDP_SEGMENT): each leaves as the datagram it would have been when sent alone. 0 or errno.
int send_segmented(udp_socket_io* io, const udp_route& route, send_control& ctl,
                   const udp_datagram_ref* dgs, int count) {
  iovec iovs[kSegmentsPerSend];
  for (int i = 0; i < count; ++i) {
    iovs[i] = {const_cast<uint8_t*>(dgs[i].data), dgs[i].len};
  }
  auto* c = reinterpret_cast<cmsghdr*>(ctl.buf + ctl.pktinfoLen);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const auto segment = static_cast<uint16_t>(dgs[0].len);
  std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
  msghdr m{};
  m.msg_name = const_cast<sockaddr_storage*>(&route.remote);
  m.msg_namelen = route.remoteLen;
  m.msg_iov = iovs;
  m.msg_iovlen = static_cast<size_t>(count);
  m.msg_control = ctl.buf;
  m.msg_controllen = ctl.pktinfoLen + CMSG_SPACE(sizeof(uint16_t));
  bump(io->sendCalls);
  if (sendmsg(io->fd, &m, MSG_DONTWAIT) < 0) {
    return errno;
  }
  bump(io->segmentedSends);
  return 0;
}

// A run of equal datagrams goes out as one segmented send. When the kernel refuses that for
// any reason other than a full socket, the same datagrams go out one message each, which
// reports the datagram's own fate (too big, an error); if they all go out that way, this
// socket cannot segment (an old kernel, a device without checksum offload) and stops trying.
// False when the burst must stop, with the status in `r`.
bool send_group(udp_socket_io* io, const udp_route& route, send_control& ctl,
                const udp_datagram_ref* dgs, int count, udp_send_result* r) {
  int err = EINTR;
  while (err == EINTR) {
    err = send_segmented(io, route, ctl, dgs, count);
  }
  if (err == 0) {
    r->sent += count;
    return true;
  }
  if (udp_classify_send_errno(err) == UDP_IO_WOULD_BLOCK) {
    r->status = UDP_IO_WOULD_BLOCK;
    r->error = err;
    return false;
  }
  if (!send_singly(io, route, ctl, dgs, count, r)) {
    return false;
  }
  io->segmentation = false;
  bump(io->segmentationRefused);
  return true;
}

udp_send_result sock_send_burst(void* ctx, const udp_route& route, const udp_datagram_ref* dgs,
                                int count) {
  auto* io = static_cast<udp_socket_io*>(ctx);
  udp_send_result r;
  send_control ctl;
  ctl.pktinfoLen = udp_build_pktinfo(route.local, ctl.buf);
  while (r.sent < count) {
    const int left = count - r.sent;
    const int group = io->segmentation ? segment_group(dgs + r.sent, left) : 1;
    const bool ok =
        group > 1 ? send_group(io, route, ctl, dgs + r.sent, group, &r)
                  : send_singly(io, route, ctl, dgs + r.sent, io->segmentation ? 1 : left, &r);
    if (!ok) {
      break;
    }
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
    io->iovs[i][0] = {d->dgb_dg, sizeof(d->dgb_dg)};
    io->iovs[i][1] = {io->coalescing ? io->overflow.get() + i * kOverflowBytes : nullptr,
                      io->coalescing ? kOverflowBytes : 0};
    msghdr& h = io->msgs[i].msg_hdr;
    h = {};
    h.msg_name = &d->pktSrcAddr;
    h.msg_namelen = sizeof(d->pktSrcAddr);
    h.msg_iov = io->iovs[i];
    h.msg_iovlen = io->coalescing ? 2 : 1;
    h.msg_control = io->control[i];
    h.msg_controllen = kRecvControlBytes;
  }
  return io->armedCount;
}

// The datagram length of a coalesced message (UDP_GRO control data), 0 for a plain one.
int coalesced_segment(msghdr* m) {
  for (cmsghdr* c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof(size));
      return size;
    }
  }
  return 0;
}

// Fills `d` as the datagram at [offset, offset + len) of message `i` (its armed buffer, then
// its overflow area), from the same source as `first`.
void copy_segment(udp_socket_io* io, int i, const datagram_buffer* first, size_t offset, size_t len,
                  uint64_t arrival, datagram_buffer* d) {
  uint8_t* out = d->dgb_dg;
  size_t left = len;
  if (offset < kDgbDatagramBytes) {
    const size_t n = std::min(left, kDgbDatagramBytes - offset);
    std::memcpy(out, first->dgb_dg + offset, n);
    out += n;
    offset += n;
    left -= n;
  }
  if (left > 0) {
    std::memcpy(out, io->overflow.get() + i * kOverflowBytes + (offset - kDgbDatagramBytes), left);
  }
  d->dgb_dg_len = static_cast<int16_t>(len);
  d->dgb_dg_ptr = d->dgb_dg;
  d->dgb_snd_rcv_time = arrival;
  d->dgb_next = nullptr;
  d->pktSrcAddr = first->pktSrcAddr;
  d->pktIfInfo = first->pktIfInfo;
}

// Cuts the datagrams after the first out of coalesced message `i` (`total` bytes of datagrams
// of `segment` bytes, the last one possibly shorter) into pooled buffers and hands each to the
// receiver, in order. Datagrams for which the pool has no buffer are dropped and counted (the
// transport recovers them as lost). Returns how many were delivered.
int deliver_rest(udp_socket_io* io, int i, const datagram_buffer* first, size_t total,
                 size_t segment, uint64_t arrival) {
  int delivered = 0;
  datagram_buffer* got[kSplitChunk];
  datagram_buffer* unused[kSplitChunk];
  for (size_t offset = segment; offset < total;) {
    const size_t wanted = std::min<size_t>((total - offset + segment - 1) / segment, kSplitChunk);
    const int n = dgb_get_batch(io->receiver.pool, got, static_cast<int>(wanted));
    int back = 0;
    for (int k = 0; k < n; ++k, offset += segment) {
      copy_segment(io, i, first, offset, std::min(segment, total - offset), arrival, got[k]);
      ++delivered;
      if (!io->receiver.on_datagram(io->receiver.ctx, got[k])) {
        unused[back++] = got[k];
      }
    }
    dgb_put_batch(io->receiver.pool, unused, back);
    if (static_cast<size_t>(n) < wanted) {
      bump(io->coalescedDropped, static_cast<int64_t>((total - offset + segment - 1) / segment));
      break;
    }
  }
  return delivered;
}

// Message `i` of a batch into the receiver: true when the receiver kept its armed buffer.
// `*delivered` counts the datagrams handed over (a coalesced message holds several; a datagram
// longer than a buffer is dropped and counted instead).
bool deliver_message(udp_socket_io* io, int i, const udp_read_time& read, int* delivered) {
  datagram_buffer* d = io->armed[i];
  msghdr& h = io->msgs[i].msg_hdr;
  const uint64_t arrival = io->kernelTimestamps ? udp_arrival_time(&h, read) : read.mono;
  const size_t total = io->msgs[i].msg_len;
  const int coalesced = io->coalescing ? coalesced_segment(&h) : 0;
  const size_t segment = coalesced > 0 ? static_cast<size_t>(coalesced) : total;
  if ((h.msg_flags & MSG_TRUNC) != 0 || segment > kDgbDatagramBytes) {
    bump(io->truncated, static_cast<int64_t>((total + segment - 1) / std::max<size_t>(segment, 1)));
    return false;
  }
  d->dgb_dg_len = static_cast<int16_t>(std::min(segment, total));
  d->dgb_dg_ptr = d->dgb_dg;
  d->dgb_snd_rcv_time = arrival;
  d->dgb_next = nullptr;
  udp_parse_pktinfo(&h, &d->pktIfInfo);
  ++*delivered;
  // The first datagram's buffer stays readable (nothing runs on it before this returns), so
  // the rest is cut from it after it has been handed over.
  const bool kept = io->receiver.on_datagram(io->receiver.ctx, d);
  if (segment < total) {
    io->lastCoalesced = true;
    bump(io->coalescedReceives);
    *delivered += deliver_rest(io, i, d, total, segment, arrival);
  }
  return kept;
}

// Hands `n` received messages to the receiver; buffers it keeps leave the armed set.
// Returns how many datagrams were delivered (truncated ones are not).
int deliver(udp_socket_io* io, int n, const udp_read_time& read) {
  int keep = 0;
  int delivered = 0;
  datagram_buffer* left[kSocketIoMaxBatch];
  io->lastCoalesced = false;
  for (int i = 0; i < n; ++i) {
    if (!deliver_message(io, i, read, &delivered)) {
      left[keep++] = io->armed[i];
    }
  }
  for (int i = n; i < io->armedCount; ++i) {
    left[keep++] = io->armed[i];
  }
  std::memcpy(io->armed, left, sizeof(left[0]) * static_cast<size_t>(keep));
  io->armedCount = keep;
  bump(io->datagramsReceived, delivered);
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
    // While messages come coalesced, fewer per call keep their overflow areas in the cache
    // between the kernel's copy and the cut into buffers.
    const int want =
        io->lastCoalesced ? std::min(io->armedCount, kCoalescedPerCall) : io->armedCount;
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
    const udp_read_time read = udp_read_clocks();
    bump(io->recvBatches);
    if (n > io->largestBatch.load(std::memory_order_relaxed)) {
      io->largestBatch.store(n, std::memory_order_relaxed);
    }
    r->received += deliver(io, n, read);
    if (n < want || read.mono >= deadline) {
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

// Asks the kernel to stamp each datagram with its time of arrival; without the option the time
// of the read stands in.
void enable_timestamps(udp_socket_io* io) {
  io->kernelTimestamps = udp_enable_arrival_stamps(io->fd);
}

// Asks the kernel for coalesced receives; without the option (an old kernel) or the memory
// for the overflow areas, datagrams keep coming one message each.
void enable_coalescing(udp_socket_io* io) {
  io->overflow.reset(new (std::nothrow) uint8_t[kSocketIoMaxBatch * kOverflowBytes]);
  const int on = 1;
  if (io->overflow == nullptr || setsockopt(io->fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) != 0) {
    io->overflow.reset();
    return;
  }
  io->coalescing = true;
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
  io->segmentation = settings.segmentedSends;
  e = prepare_socket(io);
  if (e == 0) {
    enable_timestamps(io);
  }
  if (e == 0 && settings.coalescedReceives) {
    enable_coalescing(io);
  }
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
  s.segmentedSends = get(io->segmentedSends);
  s.segmentationRefused = get(io->segmentationRefused);
  s.coalescedReceives = get(io->coalescedReceives);
  s.coalescedDropped = get(io->coalescedDropped);
  return s;
}

}  // namespace udptrans
