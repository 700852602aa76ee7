// Throughput and CPU of the "mxwan" UDP transport on loopback, beside two baselines measured
// in the same run and the same process:
//   blaster: a bare UDP stream (sendmmsg bursts of 64 datagrams of the session's datagram size,
//            recvmmsg batches), no reliability, no pacing: the most the kernel's loopback
//            carries for datagrams; lost datagrams are not counted as delivered;
//   tcp:     a bare kernel TCP stream (send/recv of 256 KiB) over loopback;
//   mxwan:   two sessions (connecting and accepting) and one connection, udptrans_send of
//            256 KiB blocks on one side, udptrans_recv on the other, every byte checked.
// Each figure is delivered bytes per second at the receiver and the process's CPU seconds per
// GB delivered (both ends and every thread). Runs are interleaved; the median is shown with the
// ratios mxwan/blaster (goal >= 0.5) and mxwan CPU per GB / bare TCP CPU per GB (for reference:
// bare TCP on loopback moves 64 KiB segments without encryption; the goal against the
// program's TCP transport, CPU per GB at most twice, is judged by program_bench --protocol).
//
//   mxwan_bench [--bytes N] [--runs N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "transport/udptrans_session.hpp"

namespace {

using namespace udptrans;

constexpr size_t kBlock = 256 * 1024;
constexpr int kBurst = 64;

struct result {
  double seconds = 0;
  double delivered = 0;  // bytes
  double cpu = 0;        // process CPU seconds
  bool ok = true;
  std::string why;
};

double now_s(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The stream's bytes: a pseudo-random table of a prime length repeated, so that a block at
// any offset is filled with memcpy and checked with memcmp (the check costs every transport
// the same, and little).
constexpr size_t kPeriod = 65521;

const std::vector<uint8_t>& pattern_table() {
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t(kPeriod + kBlock);
    for (size_t i = 0; i < t.size(); ++i)
      t[i] = static_cast<uint8_t>(((i % kPeriod) * 2654435761u) >> 13);
    return t;
  }();
  return table;
}

// The `len` bytes of the stream at `offset`.
const uint8_t* pattern_at(uint64_t offset) { return pattern_table().data() + offset % kPeriod; }

void fill(std::vector<uint8_t>& buf, uint64_t offset) {
  std::memcpy(buf.data(), pattern_at(offset), buf.size());
}

bool matches(const uint8_t* data, size_t len, uint64_t offset) {
  return std::memcmp(data, pattern_at(offset), len) == 0;
}

int bound_socket(int type, sockaddr_in* addr) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr->sin_port = 0;
  socklen_t len = sizeof *addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(addr), sizeof *addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len) != 0) {
    perror("bind");
    exit(2);
  }
  return fd;
}

void big_buffers(int fd) {
  const int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

result run_blaster(uint64_t bytes, size_t datagram) {
  sockaddr_in raddr{}, saddr{};
  const int rfd = bound_socket(SOCK_DGRAM, &raddr);
  const int sfd = bound_socket(SOCK_DGRAM, &saddr);
  big_buffers(rfd);
  big_buffers(sfd);
  connect(sfd, reinterpret_cast<sockaddr*>(&raddr), sizeof raddr);
  timeval tv{0, 200000};
  setsockopt(rfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<uint64_t> received{0};
  std::atomic<bool> senderDone{false};
  const double c0 = now_s(CLOCK_PROCESS_CPUTIME_ID), t0 = now_s(CLOCK_MONOTONIC);
  double tLast = t0;
  std::thread rx([&] {
    std::vector<uint8_t> store(kBurst * 2048);
    mmsghdr msgs[kBurst];
    iovec iov[kBurst];
    for (;;) {
      for (int i = 0; i < kBurst; ++i) {
        iov[i] = {store.data() + i * 2048, 2048};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = recvmmsg(rfd, msgs, kBurst, 0, nullptr);
      if (n <= 0) {
        if (senderDone.load()) return;
        continue;
      }
      uint64_t got = 0;
      for (int i = 0; i < n; ++i) got += msgs[i].msg_len;
      received += got;
      tLast = now_s(CLOCK_MONOTONIC);
    }
  });
  std::vector<uint8_t> payload(datagram, 0x5a);
  mmsghdr msgs[kBurst];
  iovec iov[kBurst];
  for (int i = 0; i < kBurst; ++i) {
    iov[i] = {payload.data(), datagram};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (uint64_t sent = 0; sent < bytes;) {
    const int n = sendmmsg(sfd, msgs, kBurst, 0);
    if (n > 0) sent += static_cast<uint64_t>(n) * datagram;
  }
  senderDone = true;
  rx.join();
  result r;
  r.seconds = tLast - t0;
  r.delivered = static_cast<double>(received.load());
  r.cpu = now_s(CLOCK_PROCESS_CPUTIME_ID) - c0;
  close(rfd);
  close(sfd);
  return r;
}

// Moves `bytes` of the stream through `send_some` (bytes taken, <= 0 on failure) and
// `recv_some` (bytes read, <= 0 at the end or on failure) on a receiving thread, every byte
// checked; `finish` runs after the last send (a half-close where the transport needs one).
template <class Send, class Recv, class Finish>
result run_stream(const char* name, uint64_t bytes, Send send_some, Recv recv_some,
                  Finish finish) {
  result r;
  const double c0 = now_s(CLOCK_PROCESS_CPUTIME_ID), t0 = now_s(CLOCK_MONOTONIC);
  std::thread rx([&] {
    std::vector<uint8_t> buf(kBlock);
    uint64_t got = 0;
    while (got < bytes) {
      const int64_t n = recv_some(buf.data(), buf.size());
      if (n <= 0) break;
      if (!matches(buf.data(), static_cast<size_t>(n), got)) {
        r.ok = false;
        r.why = std::string(name) + ": byte mismatch";
      }
      got += static_cast<uint64_t>(n);
    }
    r.delivered = static_cast<double>(got);
  });
  std::vector<uint8_t> buf(kBlock);
  for (uint64_t sent = 0; sent < bytes; sent += kBlock) {
    fill(buf, sent);
    for (size_t off = 0; off < buf.size();) {
      const int64_t n = send_some(buf.data() + off, buf.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  finish();
  rx.join();
  r.seconds = now_s(CLOCK_MONOTONIC) - t0;
  r.cpu = now_s(CLOCK_PROCESS_CPUTIME_ID) - c0;
  if (r.delivered != static_cast<double>(bytes) && r.ok) {
    r.ok = false;
    r.why = std::string(name) + ": short stream";
  }
  return r;
}

result run_tcp(uint64_t bytes) {
  sockaddr_in laddr{};
  const int lsn = bound_socket(SOCK_STREAM, &laddr);
  listen(lsn, 1);
  const int a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(a, reinterpret_cast<sockaddr*>(&laddr), sizeof laddr);
  const int b = accept(lsn, nullptr, nullptr);
  close(lsn);
  const result r = run_stream(
      "tcp", bytes,
      [&](const uint8_t* d, size_t n) { return int64_t{send(a, d, n, MSG_NOSIGNAL)}; },
      [&](uint8_t* d, size_t n) { return int64_t{recv(b, d, n, 0)}; },
      [&] { shutdown(a, SHUT_WR); });
  close(a);
  close(b);
  return r;
}

bool mx_pair(UDP_SESSION* client, UDP_SESSION* server, int* ccid, int* scid, std::string* why) {
  sockaddr_in caddr{}, saddr{};
  const int cfd = bound_socket(SOCK_DGRAM, &caddr);
  const int sfd = bound_socket(SOCK_DGRAM, &saddr);
  udp_session_options opts;
  *client = udptrans_init_socket(cfd, true, opts);
  opts.maxConnections = 2;  // the listener and the connection it accepts
  *server = udptrans_init_socket(sfd, true, opts);
  if (*server == nullptr || *client == nullptr) {
    *why = "session creation failed";
    return false;
  }
  int rc = -1;
  // The listener is in place before the set-up can complete.
  udptrans_session_accept(*server, 0);
  const int lsn = udptrans_create(*server);
  if (lsn < 0 || udptrans_listen(*server, lsn, 1) != 0) {
    *why = "mxwan listener failed";
    return false;
  }
  std::thread acc([&] {
    if (udptrans_session_wait_connected(*server, 20000) != 0) return;
    *scid = udptrans_accept(*server, lsn);
    rc = *scid >= 0 ? 0 : -1;
  });
  bool ok = udptrans_session_connect(*client, ntohs(saddr.sin_port), "127.0.0.1", "", 20000) == 0;
  *ccid = ok ? udptrans_create(*client) : -1;
  ok = ok && *ccid >= 0 && udptrans_connect_timed(*client, *ccid, 0, 20000) == 0;
  if (!ok) {
    *why = std::string("mxwan set-up failed: ") + strerror(errno & 0xFFFFFFF);
    udptrans_term(*server);  // ends the accepting thread's wait
    *server = nullptr;
  }
  acc.join();
  if (ok && rc != 0) *why = "mxwan accept failed";
  return ok && rc == 0;
}

result run_mxwan(uint64_t bytes) {
  UDP_SESSION client = nullptr, server = nullptr;
  int ccid = -1, scid = -1;
  std::string why;
  if (!mx_pair(&client, &server, &ccid, &scid, &why)) {
    if (client) udptrans_term(client);
    if (server) udptrans_term(server);
    result r;
    r.ok = false;
    r.why = why;
    return r;
  }
  const result r = run_stream(
      "mxwan", bytes,
      [&](const uint8_t* d, size_t n) {
        return int64_t{udptrans_send(client, ccid, d, static_cast<int>(n))};
      },
      [&](uint8_t* d, size_t n) {
        return int64_t{udptrans_recv(server, scid, d, static_cast<int>(n))};
      },
      [] {});
  udptrans_session_disconnect(client, 5000);
  udptrans_term(client);
  udptrans_term(server);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = 1ull << 30;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--bytes")) bytes = strtoull(argv[i + 1], nullptr, 10);
    if (!strcmp(argv[i], "--runs")) runs = atoi(argv[i + 1]);
  }
  bytes -= bytes % kBlock;
  pattern_table();
  const size_t datagram = 1464;  // the loopback path MTU outcome, as mxwan sends it
  std::vector<double> rate[3], cpu[3];
  const char* names[3] = {"blaster", "tcp", "mxwan"};
  for (int run = 0; run < runs; ++run) {
    const result rs[3] = {run_blaster(bytes, datagram), run_tcp(bytes), run_mxwan(bytes)};
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int k = 0; k < 3; ++k) {
      if (!rs[k].ok) {
        fprintf(stderr, "%s failed: %s\n", names[k], rs[k].why.c_str());
        return 1;
      }
      const double gb = rs[k].delivered / 1e9;
      rate[k].push_back(rs[k].delivered / rs[k].seconds / 1e6);
      cpu[k].push_back(gb > 0 ? rs[k].cpu / gb : 0);
      printf("run %d %-8s %9.1f MB/s  %6.2f CPU s/GB  (%.0f bytes in %.2f s)\n", run + 1,
             names[k], rate[k].back(), cpu[k].back(), rs[k].delivered, rs[k].seconds);
    }
  }
  printf("\nmedian of %d runs, %llu bytes each:\n", runs, static_cast<unsigned long long>(bytes));
  for (int k = 0; k < 3; ++k)
    printf("  %-8s %9.1f MB/s  %6.2f CPU s/GB\n", names[k], median(rate[k]), median(cpu[k]));
  const double vsBlaster = median(rate[2]) / median(rate[0]);
  const double cpuVsTcp = median(cpu[2]) / median(cpu[1]);
  printf("  mxwan / blaster throughput: %.2f (goal >= 0.5)%s\n", vsBlaster,
         vsBlaster >= 0.5 ? "" : "  MISSED");
  printf("  mxwan / bare tcp CPU per GB: %.2f (reference only)\n", cpuVsTcp);
  return 0;
}
