// udp_pace: checks that a link keeps the spacing of a paced UDP stream, and measures round trips.
//   udp_pace send ADDR PORT --pps N --count N [--size BYTES] [--realtime 0|1]
//       sends N datagrams of BYTES (default 1400) payload at exactly N per second (absolute
//       deadlines: sleep, then spin the last microseconds); --realtime 1 sends under SCHED_FIFO,
//       so busy neighbours cannot hold the sender back and make it catch up in bursts
//   udp_pace recv PORT --count N [--pps N] [--idle-ms MS]
//       receives up to N datagrams (stops MS, default 3000, after the last one) and prints the
//       kernel receive-time gaps: median, p10, p90, p99 and the share of gaps below half the
//       nominal spacing (1/pps, or the median without --pps)
//   udp_pace echo PORT [--idle-ms MS]     sends every datagram back until idle for MS
//   udp_pace ping ADDR PORT --count N [--interval-ms MS]
//       sends N probes and prints round-trip min, median and max in microseconds
// Addresses are IPv4 literals. Exit status 2 on a usage error, 1 on a failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kExitUsage = 2;
// Spin this long before a send deadline: wake-ups from sleep run late by tens of microseconds,
// and by far more when the sender is an ordinary task on a busy machine.
constexpr std::int64_t kSpinNs = 500'000;
constexpr std::int64_t kRealtimeSpinNs = 80'000;
constexpr int kRealtimePriority = 10;
constexpr int kSocketBuffer = 16 << 20;
constexpr std::size_t kMaxPayload = 65000;
constexpr std::size_t kMinPayload = 16;  // sequence number and send time
constexpr std::uint64_t kMaxCount = 100'000'000;

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Parses "--key value" pairs after the positional arguments.
std::map<std::string, std::string> parse_flags(char** begin, char** end,
                                               const std::vector<std::string>& allowed) {
  std::map<std::string, std::string> flags;
  for (char** p = begin; p < end; p += 2) {
    const std::string key = *p;
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end() || p + 1 >= end) {
      throw UsageError("unknown option or missing value: " + key);
    }
    flags[key] = p[1];
  }
  return flags;
}

std::uint64_t number(const std::string& text, std::uint64_t low, std::uint64_t high,
                     const std::string& what) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 12) {
    throw UsageError(what + " needs a whole number, got '" + text + "'");
  }
  const std::uint64_t value = std::strtoull(text.c_str(), nullptr, 10);
  if (value < low || value > high) {
    throw UsageError(what + " must be from " + std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

std::uint64_t flag(const std::map<std::string, std::string>& flags, const std::string& key,
                   std::optional<std::uint64_t> fallback, std::uint64_t low, std::uint64_t high) {
  const auto it = flags.find(key);
  if (it == flags.end()) {
    if (!fallback) {
      throw UsageError("missing " + key);
    }
    return *fallback;
  }
  return number(it->second, low, high, key);
}

sockaddr_in ipv4(const std::string& address, const std::string& port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(number(port, 1, 65535, "port")));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    throw UsageError("not an IPv4 address: '" + address + "'");
  }
  return sa;
}

int udp_socket(std::optional<sockaddr_in> bind_to, int idle_ms) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer);
  const timeval idle{idle_ms / 1000, (idle_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  if (bind_to && bind(fd, reinterpret_cast<const sockaddr*>(&*bind_to), sizeof *bind_to) != 0) {
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  return fd;
}

void sleep_until(std::int64_t deadline_ns, std::int64_t spin_ns = kSpinNs) {
  const std::int64_t wake = deadline_ns - spin_ns;
  if (now_ns() < wake) {
    const timespec ts{static_cast<time_t>(wake / 1'000'000'000),
                      static_cast<long>(wake % 1'000'000'000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
  }
  while (now_ns() < deadline_ns) {
  }
}

int send_stream(char** argv, int argc) {
  if (argc < 4) {
    throw UsageError("send needs ADDR PORT");
  }
  const sockaddr_in to = ipv4(argv[2], argv[3]);
  const auto flags =
      parse_flags(argv + 4, argv + argc, {"--pps", "--count", "--size", "--realtime"});
  const std::uint64_t pps = flag(flags, "--pps", std::nullopt, 1, 10'000'000);
  const std::uint64_t count = flag(flags, "--count", std::nullopt, 1, kMaxCount);
  const std::size_t size = flag(flags, "--size", 1400, kMinPayload, kMaxPayload);
  const bool realtime = flag(flags, "--realtime", 0, 0, 1) == 1;
  const sched_param param{kRealtimePriority};
  if (realtime && sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
    throw std::runtime_error(std::string("SCHED_FIFO: ") + std::strerror(errno));
  }
  const int fd = udp_socket(std::nullopt, 1000);
  std::vector<unsigned char> payload(size, 0);
  const std::int64_t start = now_ns();
  std::uint64_t failed = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    sleep_until(start + static_cast<std::int64_t>(i * 1'000'000'000 / pps),
                realtime ? kRealtimeSpinNs : kSpinNs);
    std::memcpy(payload.data(), &i, sizeof i);
    if (sendto(fd, payload.data(), size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
        0) {
      ++failed;
    }
  }
  std::printf("sent=%llu failed=%llu\n", static_cast<unsigned long long>(count - failed),
              static_cast<unsigned long long>(failed));
  close(fd);
  return failed == 0 ? 0 : 1;
}

// Kernel receive time of one datagram (SO_TIMESTAMPNS), or -1 when none arrived in time.
std::int64_t receive_stamped(int fd, unsigned char* buffer, std::size_t size) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  iovec iov{buffer, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(fd, &msg, 0) < 0) {
    return -1;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
    }
  }
  return now_ns();
}

double percentile(const std::vector<double>& sorted, double p) {
  return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5)];
}

void print_gaps(const std::vector<std::int64_t>& stamps, std::uint64_t pps) {
  std::vector<double> gaps;
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    gaps.push_back(static_cast<double>(stamps[i] - stamps[i - 1]) / 1000.0);
  }
  std::sort(gaps.begin(), gaps.end());
  const double median = percentile(gaps, 0.5);
  const double nominal = pps != 0 ? 1e6 / static_cast<double>(pps) : median;
  const auto below =
      std::count_if(gaps.begin(), gaps.end(), [&](double g) { return g < nominal / 2; });
  std::printf(
      "received=%zu nominal_us=%.2f median_us=%.2f p10_us=%.2f p90_us=%.2f p99_us=%.2f "
      "below_half_share=%.5f\n",
      stamps.size(), nominal, median, percentile(gaps, 0.1), percentile(gaps, 0.9),
      percentile(gaps, 0.99), static_cast<double>(below) / static_cast<double>(gaps.size()));
}

int receive_stream(char** argv, int argc) {
  if (argc < 3) {
    throw UsageError("recv needs PORT");
  }
  const sockaddr_in local = ipv4("0.0.0.0", argv[2]);
  const auto flags = parse_flags(argv + 3, argv + argc, {"--count", "--pps", "--idle-ms"});
  const std::uint64_t count = flag(flags, "--count", std::nullopt, 2, kMaxCount);
  const std::uint64_t pps = flag(flags, "--pps", 0, 0, 10'000'000);
  const int idle_ms = static_cast<int>(flag(flags, "--idle-ms", 3000, 1, 600'000));
  const int fd = udp_socket(local, 60'000);  // wait up to a minute for the first datagram
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  std::vector<std::int64_t> stamps;
  stamps.reserve(count);
  std::vector<unsigned char> buffer(kMaxPayload);
  while (stamps.size() < count) {
    const std::int64_t stamp = receive_stamped(fd, buffer.data(), buffer.size());
    if (stamp < 0) {
      break;
    }
    if (stamps.empty()) {
      const timeval idle{idle_ms / 1000, (idle_ms % 1000) * 1000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    }
    stamps.push_back(stamp);
  }
  close(fd);
  if (stamps.size() < 2) {
    std::fprintf(stderr, "udp_pace: received %zu datagrams, too few to measure spacing\n",
                 stamps.size());
    return 1;
  }
  print_gaps(stamps, pps);
  return 0;
}

int echo(char** argv, int argc) {
  if (argc < 3) {
    throw UsageError("echo needs PORT");
  }
  const sockaddr_in local = ipv4("0.0.0.0", argv[2]);
  const auto flags = parse_flags(argv + 3, argv + argc, {"--idle-ms"});
  const int fd = udp_socket(local, static_cast<int>(flag(flags, "--idle-ms", 10'000, 1, 600'000)));
  std::vector<unsigned char> buffer(kMaxPayload);
  for (;;) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t got = recvfrom(fd, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got < 0) {
      break;
    }
    sendto(fd, buffer.data(), static_cast<std::size_t>(got), 0,
           reinterpret_cast<const sockaddr*>(&from), from_length);
  }
  close(fd);
  return 0;
}

int ping(char** argv, int argc) {
  if (argc < 4) {
    throw UsageError("ping needs ADDR PORT");
  }
  const sockaddr_in to = ipv4(argv[2], argv[3]);
  const auto flags = parse_flags(argv + 4, argv + argc, {"--count", "--interval-ms"});
  const std::uint64_t count = flag(flags, "--count", std::nullopt, 1, 100'000);
  const std::uint64_t interval_ms = flag(flags, "--interval-ms", 100, 0, 60'000);
  const int fd = udp_socket(std::nullopt, 1000);
  std::vector<double> rtts;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t probe[2] = {i, static_cast<std::uint64_t>(now_ns())};
    sendto(fd, probe, sizeof probe, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::uint64_t reply[2] = {};
    while (recv(fd, reply, sizeof reply, 0) == sizeof reply) {
      if (reply[0] == i) {
        rtts.push_back(static_cast<double>(now_ns() - static_cast<std::int64_t>(reply[1])) /
                       1000.0);
        break;
      }
    }
    sleep_until(now_ns() + static_cast<std::int64_t>(interval_ms) * 1'000'000);
  }
  close(fd);
  if (rtts.empty()) {
    std::fprintf(stderr, "udp_pace: no probe came back\n");
    return 1;
  }
  std::sort(rtts.begin(), rtts.end());
  std::printf("replies=%zu min_us=%.1f median_us=%.1f max_us=%.1f\n", rtts.size(), rtts.front(),
              percentile(rtts, 0.5), rtts.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "send")
      return send_stream(argv, argc);
    if (mode == "recv")
      return receive_stream(argv, argc);
    if (mode == "echo")
      return echo(argv, argc);
    if (mode == "ping")
      return ping(argv, argc);
    throw UsageError("mode must be send, recv, echo or ping");
  } catch (const UsageError& e) {
    std::fprintf(stderr, "udp_pace: %s\nusage: see the comment at the top of udp_pace.cpp\n",
                 e.what());
    return kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "udp_pace: %s\n", e.what());
    return 1;
  }
}
