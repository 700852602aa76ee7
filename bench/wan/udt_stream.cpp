// A memory-to-memory stream over UDT (libudt, its default congestion control), the UDT baseline
// of the wide-area benchmark (stream_runners.py runs it on both sides of the emulated link).
//
//   udt_stream recv --port P [--bind ADDR]
//       Accepts one connection, receives and discards. From its start it prints one line every
//       100 ms, "<ms since start> <bytes received so far>", flushed. When the peer closes (or on
//       SIGTERM/SIGINT) it prints "perfmon <key>=<value> ..." with UDT's totals and exits 0.
//   udt_stream send --host H --port P --seconds S
//       Connects, sends one memory buffer repeatedly for S seconds, prints "perfmon ..." (packets
//       sent, retransmitted, loss reported) and closes without lingering.
//
// Buffers and the flight window are sized for 500 Mbit/s x 100 ms and 100 Mbit/s x 200 ms with
// room for the emulator's queue, so the rate is limited by UDT's congestion control. Every
// failure prints UDT's error text on stderr and exits 1; wrong usage exits 2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <udt/udt.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBufferBytes = 64 * 1024 * 1024;     // UDT send/receive buffers (>= 4 x 12.5 MB BDP)
constexpr int kUdpBufferBytes = 16 * 1024 * 1024;  // kernel UDP socket buffers
constexpr int kFlightPackets = 65536;              // flight window, ~95 MB at 1500-byte packets
constexpr int kBlockBytes = 1024 * 1024;           // one send/recv call
constexpr int kReportMs = 100;                     // receiver progress line period
constexpr int kPollMs = 50;                        // send/recv time-out, to check for the end
constexpr int kExitUsage = 2;

std::atomic<bool> g_stop{false};

void on_signal(int) {
  g_stop = true;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "udt_stream: %s: %s\n", what, UDT::getlasterror().getErrorMessage());
  std::exit(1);
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "udt_stream: %s\nusage: udt_stream recv --port P [--bind ADDR]\n"
               "       udt_stream send --host H --port P --seconds S\n",
               why);
  std::exit(kExitUsage);
}

struct Options {
  std::string mode;
  std::string host = "0.0.0.0";
  int port = 0;
  double seconds = 0;
};

Options parse(int argc, char** argv) {
  if (argc < 2) {
    usage("no mode");
  }
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) {
      usage("option without a value");
    }
    std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--host" || key == "--bind") {
      o.host = value;
    } else if (key == "--port") {
      o.port = std::atoi(value);
    } else if (key == "--seconds") {
      o.seconds = std::atof(value);
    } else {
      usage(("unknown option " + key).c_str());
    }
  }
  if ((o.mode != "recv" && o.mode != "send") || o.port <= 0 || o.port > 65535) {
    usage("need recv or send and a port in 1..65535");
  }
  if (o.mode == "send" && o.seconds <= 0) {
    usage("send needs --seconds > 0");
  }
  return o;
}

sockaddr_in address(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    usage(("not an IPv4 address: " + host).c_str());
  }
  return a;
}

void set_option(UDTSOCKET s, UDT::SOCKOPT opt, int value, const char* name) {
  if (UDT::setsockopt(s, 0, opt, &value, sizeof value) == UDT::ERROR) {
    fail(name);
  }
}

// A stream socket with large buffers, a large flight window, and a short blocking time-out so
// the caller can watch the clock and the stop flag. Options set on a listener are inherited.
UDTSOCKET make_socket() {
  UDTSOCKET s = UDT::socket(AF_INET, SOCK_STREAM, 0);
  if (s == UDT::INVALID_SOCK) {
    fail("socket");
  }
  set_option(s, UDT_FC, kFlightPackets, "UDT_FC");
  set_option(s, UDT_SNDBUF, kBufferBytes, "UDT_SNDBUF");
  set_option(s, UDT_RCVBUF, kBufferBytes, "UDT_RCVBUF");
  set_option(s, UDP_SNDBUF, kUdpBufferBytes, "UDP_SNDBUF");
  set_option(s, UDP_RCVBUF, kUdpBufferBytes, "UDP_RCVBUF");
  set_option(s, UDT_SNDTIMEO, kPollMs, "UDT_SNDTIMEO");
  set_option(s, UDT_RCVTIMEO, kPollMs, "UDT_RCVTIMEO");
  return s;
}

bool timed_out() {
  return UDT::getlasterror_code() == UDT::ERRORINFO::ETIMEOUT;
}

bool connection_gone() {
  int code = UDT::getlasterror_code();
  return code == UDT::ERRORINFO::ECONNLOST || code == UDT::ERRORINFO::ENOCONN;
}

// Prints "<ms> <bytes>" every kReportMs until `done`, measured from `start`.
void report_progress(Clock::time_point start, const std::atomic<int64_t>& bytes,
                     const std::atomic<bool>& done) {
  auto next = start;
  while (!done) {
    next += std::chrono::milliseconds(kReportMs);
    std::this_thread::sleep_until(next);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::printf("%lld %lld\n", static_cast<long long>(ms), static_cast<long long>(bytes.load()));
    std::fflush(stdout);
  }
}

UDTSOCKET accept_one(const Options& o) {
  UDTSOCKET listener = make_socket();
  sockaddr_in a = address(o.host, o.port);
  if (UDT::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == UDT::ERROR) {
    fail("bind");
  }
  if (UDT::listen(listener, 1) == UDT::ERROR) {
    fail("listen");
  }
  std::fprintf(stderr, "udt_stream: listening on %s:%d\n", o.host.c_str(), o.port);
  UDTSOCKET s = UDT::accept(listener, nullptr, nullptr);
  if (s == UDT::INVALID_SOCK) {
    fail("accept");
  }
  UDT::close(listener);
  return s;
}

// Receives until the peer closes or a signal arrives; returns the last perfmon taken while
// the connection was alive (a closed socket has none).
UDT::TRACEINFO receive_all(UDTSOCKET s, std::atomic<int64_t>& bytes) {
  std::vector<char> buf(kBlockBytes);
  UDT::TRACEINFO perf{};
  while (!g_stop) {
    int n = UDT::recv(s, buf.data(), kBlockBytes, 0);
    if (n == UDT::ERROR) {
      if (timed_out()) {
        continue;
      }
      if (connection_gone()) {
        break;
      }
      fail("recv");
    }
    bytes += n;
    UDT::perfmon(s, &perf, false);
  }
  return perf;
}

int run_recv(const Options& o) {
  auto start = Clock::now();
  std::atomic<int64_t> bytes{0};
  std::atomic<bool> done{false};
  std::thread reporter(report_progress, start, std::cref(bytes), std::cref(done));
  UDTSOCKET s = accept_one(o);
  UDT::TRACEINFO perf = receive_all(s, bytes);
  done = true;
  reporter.join();
  std::printf("perfmon bytes=%lld pktRecvTotal=%lld pktRcvLossTotal=%d pktSentNAKTotal=%d\n",
              static_cast<long long>(bytes.load()), static_cast<long long>(perf.pktRecvTotal),
              perf.pktRcvLossTotal, perf.pktSentNAKTotal);
  std::fflush(stdout);
  UDT::close(s);
  return 0;
}

UDTSOCKET connect_to(const Options& o) {
  UDTSOCKET s = make_socket();
  linger no_linger{0, 0};  // close at once: what is still queued is not part of the figures
  if (UDT::setsockopt(s, 0, UDT_LINGER, &no_linger, sizeof no_linger) == UDT::ERROR) {
    fail("UDT_LINGER");
  }
  sockaddr_in a = address(o.host, o.port);
  if (UDT::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == UDT::ERROR) {
    fail("connect");
  }
  return s;
}

int run_send(const Options& o) {
  UDTSOCKET s = connect_to(o);
  std::vector<char> buf(kBlockBytes, 'u');
  auto end = Clock::now() + std::chrono::duration<double>(o.seconds);
  int64_t sent = 0;
  while (!g_stop && Clock::now() < end) {
    int n = UDT::send(s, buf.data(), kBlockBytes, 0);
    if (n == UDT::ERROR) {
      if (timed_out()) {
        continue;
      }
      fail("send");
    }
    sent += n;
  }
  UDT::TRACEINFO perf{};
  if (UDT::perfmon(s, &perf, false) == UDT::ERROR) {
    fail("perfmon");
  }
  std::printf("perfmon bytes_queued=%lld pktSentTotal=%lld pktRetransTotal=%d pktSndLossTotal=%d\n",
              static_cast<long long>(sent), static_cast<long long>(perf.pktSentTotal),
              perf.pktRetransTotal, perf.pktSndLossTotal);
  std::fflush(stdout);
  UDT::close(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  if (UDT::startup() == UDT::ERROR) {
    fail("startup");
  }
  int rc = o.mode == "recv" ? run_recv(o) : run_send(o);
  UDT::cleanup();
  return rc;
}
