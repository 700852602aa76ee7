// See options.hpp.
#include "options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

namespace linkem {

namespace {

// The floor and ceiling of the queue: default_queue_bytes clamps the bandwidth-delay product
// between them, and --queue-bytes may not exceed the ceiling.
constexpr std::uint64_t kMinQueueBytes = 64 * 1024;
constexpr std::uint64_t kMaxQueueBytes = 1ULL << 30;
constexpr double kMaxRateMbit = 100'000.0;
constexpr std::uint64_t kMaxDelayUs = 10'000'000;
constexpr std::uint64_t kMaxSpinUs = 100'000;
constexpr std::size_t kMaxIfNameLength = 15;  // IFNAMSIZ - 1

// Accepts a finite number with nothing after it. The empty check matters: strtod on an empty
// string stops at once, leaves end on the terminator and returns 0, so "" would pass as zero.
std::optional<double> to_double(const std::string& text) {
  if (text.empty()) {
    return std::nullopt;
  }
  char* end = nullptr;
  // strtod sets errno only on failure, so it is cleared first; an out-of-range value such as
  // "1e999" is then refused below.
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // A trailing character, as in "0.5x", leaves end short of the terminator; isfinite refuses "inf"
  // and "nan", which strtod itself accepts.
  if (errno != 0 || *end != '\0' || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> to_unsigned(const std::string& text) {
  // Only plain digits pass, so a sign is refused before strtoull, which would otherwise turn "-1"
  // into the largest value; anything above 2^64-1 sets ERANGE and is refused below.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0) {
    return std::nullopt;
  }
  return value;
}

// Letters, digits, '_', '.' and '-' only, 1 to 15 characters; "." and ".." pass the character test
// and are excluded separately.
bool valid_ifname(const std::string& name) {
  return !name.empty() && name.size() <= kMaxIfNameLength &&
         name.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") ==
             std::string::npos &&
         name != "." && name != "..";
}

// An absent key is not an error and leaves out holding its default; a present key must parse as a
// number in [0, 1], or the message quotes the text given.
std::optional<std::string> check_probability(const std::map<std::string, std::string>& values,
                                             const std::string& key, double& out) {
  const auto it = values.find(key);
  if (it == values.end()) {
    return std::nullopt;
  }
  const auto value = to_double(it->second);
  if (!value || *value < 0.0 || *value > 1.0) {
    return "--" + key + " needs a probability between 0 and 1, got '" + it->second + "'";
  }
  out = *value;
  return std::nullopt;
}

std::optional<std::string> check_unsigned(const std::map<std::string, std::string>& values,
                                          const std::string& key, std::uint64_t max,
                                          std::uint64_t& out) {
  const auto it = values.find(key);
  if (it == values.end()) {
    return std::nullopt;
  }
  const auto value = to_unsigned(it->second);
  if (!value || *value > max) {
    return "--" + key + " needs a whole number from 0 to " + std::to_string(max) + ", got '" +
           it->second + "'";
  }
  out = *value;
  return std::nullopt;
}

// Splits "--key value" pairs; every option takes a value.
std::variant<std::map<std::string, std::string>, std::string> split_pairs(
    const std::vector<std::string>& args) {
  static const char* const kKnown[] = {"tun-a",     "tun-b",       "rate-mbit", "delay-us",
                                       "loss",      "queue-bytes", "reorder",   "reorder-delay-us",
                                       "duplicate", "seed",        "stats",     "threads",
                                       "spin-us",   "realtime"};
  std::map<std::string, std::string> values;
  // Steps two at a time: each even position must be "--key" and the next one is its value, taken
  // as is, so "--loss --seed" gives loss the value "--seed", which check_probability then refuses.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& arg = args[i];
    if (arg.rfind("--", 0) != 0) {
      return "unexpected argument '" + arg + "'";
    }
    const std::string key = arg.substr(2);
    bool known = false;
    for (const char* k : kKnown) {
      known = known || key == k;
    }
    if (!known) {
      return "unknown option '" + arg + "'";
    }
    // A known key in the last position has no value, as with "--duplicate" at the end of the line.
    if (i + 1 >= args.size()) {
      return "option '" + arg + "' needs a value";
    }
    // emplace keeps the first value and returns false for a repeated key, so "--loss 0.1 --loss
    // 0.2" fails instead of taking either.
    if (!values.emplace(key, args[i + 1]).second) {
      return "option '" + arg + "' given twice";
    }
  }
  return values;
}

std::optional<std::string> check_required(const std::map<std::string, std::string>& values,
                                          Options& options) {
  for (const char* key : {"tun-a", "tun-b", "rate-mbit", "delay-us"}) {
    if (values.count(key) == 0) {
      return std::string("missing --") + key;
    }
  }
  options.tun_a = values.at("tun-a");
  options.tun_b = values.at("tun-b");
  if (!valid_ifname(options.tun_a) || !valid_ifname(options.tun_b)) {
    return "device names need 1 to 15 characters from A-Z a-z 0-9 _ . -";
  }
  if (options.tun_a == options.tun_b) {
    return "--tun-a and --tun-b must differ";
  }
  // Fractional megabits are allowed; llround gives whole bits per second, so 2.5 becomes 2'500'000
  // and 100 becomes 100'000'000.
  const auto rate = to_double(values.at("rate-mbit"));
  if (!rate || *rate <= 0.0 || *rate > kMaxRateMbit) {
    return "--rate-mbit needs a rate above 0 and at most 100000, got '" + values.at("rate-mbit") +
           "'";
  }
  options.link.rate_bps = static_cast<std::uint64_t>(std::llround(*rate * 1e6));
  // The delay check runs last and its result is this function's result: a message, or nullopt once
  // every required field is set.
  return check_unsigned(values, "delay-us", kMaxDelayUs, options.link.delay_us);
}

std::optional<std::string> check_optional(const std::map<std::string, std::string>& values,
                                          Options& options) {
  LinkSettings& link = options.link;
  // Stays 1 unless --threads is given, because check_unsigned leaves its output alone for an
  // absent key.
  std::uint64_t threads = 1;
  std::optional<std::string> error;
  // Each assignment stores a check's result and || stops at the first message, so only the
  // earliest failing option in this order is reported.
  if ((error = check_probability(values, "loss", link.loss)) ||
      (error = check_probability(values, "reorder", link.reorder)) ||
      (error = check_probability(values, "duplicate", link.duplicate)) ||
      (error = check_unsigned(values, "reorder-delay-us", kMaxDelayUs, link.reorder_delay_us)) ||
      (error = check_unsigned(values, "seed", UINT64_MAX, link.seed)) ||
      (error = check_unsigned(values, "threads", 2, threads)) ||
      (error = check_unsigned(values, "spin-us", kMaxSpinUs, options.spin_us))) {
    return error;
  }
  // check_unsigned's range starts at 0, so zero is refused here, leaving 1 and 2.
  if (threads == 0) {
    return "--threads needs 1 or 2";
  }
  options.threads = static_cast<int>(threads);
  if (const auto realtime = values.find("realtime"); realtime != values.end()) {
    if (realtime->second != "0" && realtime->second != "1") {
      return "--realtime needs 0 or 1";
    }
    options.realtime = realtime->second == "1";
  }
  // Checked after both --realtime and --threads are known, whatever order they were given in.
  if (options.realtime && options.threads != 1) {
    return "--realtime 1 needs --threads 1 (two real-time threads could take both cores)";
  }
  // A reorder probability of exactly 0 needs no hold time; "--reorder 0.1" alone is refused.
  if (link.reorder > 0.0 && values.count("reorder-delay-us") == 0) {
    return "--reorder needs --reorder-delay-us";
  }
  // The default needs rate_bps and delay_us, which check_required set, so it must run first; a
  // given --queue-bytes then overwrites this value.
  link.queue_bytes = default_queue_bytes(link.rate_bps, link.delay_us);
  if ((error = check_unsigned(values, "queue-bytes", kMaxQueueBytes, link.queue_bytes))) {
    return error;
  }
  // 2048 equals SlotPool::kSlotBytes; "--queue-bytes 10" passes the range check and fails here.
  if (link.queue_bytes < 2048) {
    return "--queue-bytes must hold at least one packet (2048 bytes)";
  }
  const auto stats = values.find("stats");
  options.stats_path = stats == values.end() ? "" : stats->second;
  // An empty value is refused, unlike an absent --stats, which leaves stats_path empty.
  if (stats != values.end() && stats->second.empty()) {
    return "--stats needs a file name";
  }
  return std::nullopt;
}

}  // namespace

std::string usage() {
  return "usage: linkem --tun-a NAME --tun-b NAME --rate-mbit R --delay-us D\n"
         "              [--loss P] [--queue-bytes B] [--reorder P --reorder-delay-us U]\n"
         "              [--duplicate P] [--seed S] [--stats FILE] [--threads 1|2]\n"
         "              [--spin-us U] [--realtime 0|1]\n"
         "Rate, delay (one way), loss, reordering and duplication apply to both directions.\n"
         "Default queue: rate x 2 x delay, at least 64 KiB. --spin-us: a delivery due within U us\n"
         "is waited for by spinning instead of sleeping (default 300). --realtime 1: forward "
         "under\n"
         "SCHED_FIFO, so busy neighbours cannot delay deliveries (one thread, one core at most).\n";
}

std::uint64_t default_queue_bytes(std::uint64_t rate_bps, std::uint64_t one_way_delay_us) {
  // 128 bits keep rate times round trip exact for any inputs; dividing by 8'000'000 turns
  // bit-microseconds into bytes: 100 Mbit/s and 50'000 us give 10^13 / 8'000'000 = 1'250'000.
  const unsigned __int128 bits = static_cast<unsigned __int128>(rate_bps) * 2 * one_way_delay_us;
  const auto bdp = static_cast<std::uint64_t>(bits / 8'000'000);
  // 1 Mbit/s with 100 us gives 25 bytes, raised to 65'536.
  return bdp < kMinQueueBytes ? kMinQueueBytes : (bdp > kMaxQueueBytes ? kMaxQueueBytes : bdp);
}

std::variant<Options, std::string> parse_options(const std::vector<std::string>& args) {
  // Three stages, each returning the first message it finds: syntax, required options, then
  // optional ones, which rely on the rate and delay already set.
  auto pairs = split_pairs(args);
  if (auto* error = std::get_if<std::string>(&pairs)) {
    return *error;
  }
  const auto& values = std::get<0>(pairs);
  Options options;
  if (auto error = check_required(values, options)) {
    return *error;
  }
  if (auto error = check_optional(values, options)) {
    return *error;
  }
  return options;
}

}  // namespace linkem
