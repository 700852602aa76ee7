#pragma once
// The socket backend of the UDP transport's datagram seam (udptrans_io.hpp): one UDP socket
// (IPv4 or IPv6), bursts as segmented sends (UDP_SEGMENT: a run of datagrams of one length,
// the last one possibly shorter, in one system call that the kernel cuts into the very
// datagrams it would have sent one by one) or sendmmsg, recvmmsg for input (batches of up to
// 64 into buffers of the receiver's pool; with coalesced receives (UDP_GRO) a message may hold
// several datagrams of one sender, which are cut apart into pooled buffers), packet information in
// both directions (IP_PKTINFO / IPV6_PKTINFO: the local address each datagram was sent to is kept
// in the buffer, and a route naming a local address makes the datagram leave from it), a switchable
// don't-fragment option, and an eventfd for wake-ups. `wait` polls the socket and the eventfd with
// ppoll (no descriptor limit) and reads the socket until it is empty, the deadline has come or a
// batch limit is reached.
//
// Creation enlarges the socket buffers towards the wanted sizes (1 MiB each by default): a
// buffer already as large is left alone; otherwise the wanted size is tried and halved after
// each refusal until it succeeds or reaches the current size. Linux clamps a request to
// net.core.rmem_max / wmem_max (and doubles it for its own accounting) instead of refusing, so
// what was granted is read back and reported in the stats.
//
// Threads: the udp_io contract (one thread sends and waits; any thread wakes and reads the
// clock or the stats).
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "transport/udptrans_io.hpp"

namespace udptrans {

inline constexpr int kSocketIoMaxBatch = 64;

struct udp_socket_io_settings {
  int wantedRecvBufferBytes = 1 << 20;
  int wantedSendBufferBytes = 1 << 20;
  int recvBatch = kSocketIoMaxBatch;  // datagrams per recvmmsg, 1..64
  int maxBatchesPerWait = 16;         // a wait returns after this many full batches
  bool segmentedSends = true;         // runs of equal datagrams as one UDP_SEGMENT send
  bool coalescedReceives = true;      // UDP_GRO: several datagrams of a sender per message
};

struct udp_socket_io_stats {
  int recvBufferBytes = 0;  // as granted (getsockopt after the enlargement)
  int sendBufferBytes = 0;
  int64_t sendCalls = 0;  // sendmsg / sendmmsg calls (segmented ones included)
  int64_t datagramsSent = 0;
  int64_t wouldBlock = 0;
  int64_t msgTooBig = 0;
  int64_t sendErrors = 0;
  int64_t recvCalls = 0;    // recvmmsg calls
  int64_t recvBatches = 0;  // recvmmsg calls that returned datagrams
  int64_t datagramsReceived = 0;
  int64_t largestBatch = 0;
  int64_t truncated = 0;            // datagrams longer than a buffer, dropped
  int64_t wakeups = 0;              // wake-ups consumed by waits
  int64_t segmentedSends = 0;       // sends that carried a run of datagrams cut by the kernel
  int64_t segmentationRefused = 0;  // 1 once the kernel refused one (then sent one by one)
  int64_t coalescedReceives = 0;    // messages that held several datagrams (cut apart)
  int64_t coalescedDropped = 0;     // datagrams of such messages dropped: no pool buffer
};

struct udp_socket_io;

// Takes an open UDP socket: makes it non-blocking, asks for packet information, enlarges its
// buffers and creates the wake-up eventfd. On failure returns nullptr with `*err` set; the
// socket is then left open (the caller still owns it). With `closeSocketOnTermination` the
// backend closes it in udp_socket_io_destroy.
udp_socket_io* udp_socket_io_create(int fd, bool closeSocketOnTermination,
                                    const udp_socket_io_settings& settings, int* err);
// Returns the buffers it holds to the receiver's pool, closes the eventfd (and the socket
// when owned). No wait may be running.
void udp_socket_io_destroy(udp_socket_io* io);

udp_io udp_socket_io_handle(udp_socket_io* io);
int udp_socket_io_fd(const udp_socket_io* io);
udp_socket_io_stats udp_socket_io_get_stats(const udp_socket_io* io);

// Enlarges one socket buffer (SO_RCVBUF or SO_SNDBUF) as described above; returns the size
// the system reports afterwards, or -1 when it cannot be read.
int udp_enlarge_socket_buffer(int fd, int optname, int wanted);

// Pieces of the backend that other code driving its own UDP socket (a test peer) reuses.
// Room for one datagram's packet information control data (IP_PKTINFO or IPV6_PKTINFO).
inline constexpr size_t kPktinfoControlBytes = 64;
// Writes the control data naming the local address a datagram must leave from into `buf`
// (kPktinfoControlBytes, aligned for cmsghdr); returns its length, 0 when `local` names none.
size_t udp_build_pktinfo(const dgb_pktinfo& local, unsigned char* buf);
// The local address a received datagram was sent to, from its control data (all zero when the
// data names none).
void udp_parse_pktinfo(msghdr* m, dgb_pktinfo* out);
// CLOCK_MONOTONIC in microseconds (what the backend's now_us answers).
uint64_t udp_monotonic_us();

// Arrival times. A datagram's arrival is the kernel's stamp of it (SO_TIMESTAMPNS, on the wall
// clock) taken back onto the monotonic clock, so a reader that was busy elsewhere still sees
// when each datagram came in, and a burst read in one call keeps its spacing.
// Room for the stamp's control data (add it to the packet information's).
inline constexpr size_t kArrivalControlBytes = 32;
// Asks the kernel to stamp every datagram received on `fd`; false when it will not.
bool udp_enable_arrival_stamps(int fd);
// Both clocks, read once right after a receive call.
struct udp_read_time {
  uint64_t mono = 0;  // CLOCK_MONOTONIC, µs
  uint64_t real = 0;  // CLOCK_REALTIME, µs
};
udp_read_time udp_read_clocks();
// The arrival of received message `m` on the monotonic clock; the time of the read when the
// message carries no stamp or one the wall clock's steps make unusable.
uint64_t udp_arrival_time(msghdr* m, const udp_read_time& read);

}  // namespace udptrans
