/*
 * Keeps every logger in one process-wide registry keyed by name, together with the level and
 * output policies that new loggers inherit. get() creates a logger on first use from those values,
 * while start() and reset_level_for_all() reach existing loggers under the registry mutex. A line
 * is built in the logger's own buffer under its mutex. begin_line stamps it, and finish_line hands
 * it to each policy and then to the signal callback.
 */
#include "support/logger/logger.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>

namespace logger {

namespace {

// Process-wide state. Lock order: registry mutex before any logger's mutex; the signal mutex is
// taken alone (the callback is copied out and called without it).
struct registry {
  std::mutex mutex;
  // std::less<> lets find() take the string_view without building a std::string.
  std::map<std::string, std::shared_ptr<logger>, std::less<>> loggers;
  std::vector<std::shared_ptr<output_policy>> policies;
};

registry& the_registry() {
  static registry* r = new registry;  // never destroyed: loggers may be used during exit
  return *r;
}

std::atomic<int> _logging_level{static_cast<int>(level::error)};

std::mutex& signal_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// The callback sits behind a shared_ptr. current_signal copies it under the mutex, so a line can
// call it unlocked while connect() swaps in another.
std::shared_ptr<const signal_callback>& signal_slot() {
  static auto* s = new std::shared_ptr<const signal_callback>;
  return *s;
}

std::shared_ptr<const signal_callback> current_signal() {
  std::lock_guard lock(signal_mutex());
  return signal_slot();
}

}  // namespace

logger::logger(std::string name, level initial) : _name(std::move(name)) {
  set_level(initial);
}

std::shared_ptr<logger> logger::get(std::string_view name) {
  registry& r = the_registry();
  std::lock_guard lock(r.mutex);
  const auto found = r.loggers.find(name);
  if (found != r.loggers.end()) {
    return found->second;
  }
  // Plain new is used because the constructor is private. The new logger is not yet visible to
  // other threads, so its policies are set without taking its own mutex.
  std::shared_ptr<logger> created(
      new logger(std::string(name), static_cast<level>(_logging_level.load())));
  created->_policies = r.policies;
  r.loggers.emplace(std::string(name), created);
  return created;
}

void logger::set_prefix(std::string prefix) {
  std::lock_guard lock(_mutex);
  _prefix = std::move(prefix);
}

bool logger::is_enabled(level l) const noexcept {
  const int i = static_cast<int>(l);
  return i >= 0 && i < level_count &&
         _enabled[static_cast<std::size_t>(i)].load(std::memory_order_relaxed);
}

// For example, set_level(info) gives limit 2: error, warning and info are on, debug and trace are
// off. Each flag is stored separately, so a concurrent print may see a mix for a moment.
void logger::set_level(level l) noexcept {
  const int limit = static_cast<int>(l);
  for (int i = 0; i < level_count; ++i) {
    _enabled[static_cast<std::size_t>(i)].store(i <= limit, std::memory_order_relaxed);
  }
}

void logger::set_policies(std::vector<std::shared_ptr<output_policy>> policies) {
  std::lock_guard lock(_mutex);
  _policies = std::move(policies);
}

void logger::begin_line() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  // These are the milliseconds since the epoch modulo 1000: a count ending in 1234 gives 234,
  // printed as ".234".
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[40];
  // The stamp is in UTC as "YYYY-MM-DD hh:mm:ss.mmm " with a trailing space; if snprintf fails,
  // the stamp is left out.
  const int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ",
                              utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                              utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  if (n > 0) {
    _buffer.append(stamp, static_cast<std::size_t>(n));
  }
  _buffer += _prefix;
}

void logger::finish_line(level l) {
  for (const auto& policy : _policies) {
    if (policy) {
      policy->write(l, _buffer);
    }
  }
  if (const auto callback = current_signal(); callback && *callback) {
    (*callback)(l, _buffer);
  }
}

void set_logging_level(level l) noexcept {
  _logging_level.store(static_cast<int>(l));
}

level get_logging_level() noexcept {
  return static_cast<level>(_logging_level.load());
}

void reset_level(std::string_view name, level l) {
  registry& r = the_registry();
  std::lock_guard lock(r.mutex);
  const auto found = r.loggers.find(name);
  if (found != r.loggers.end()) {
    found->second->set_level(l);
  }
}

void reset_level_for_all(level l) {
  registry& r = the_registry();
  std::lock_guard lock(r.mutex);
  for (auto& entry : r.loggers) {
    entry.second->set_level(l);
  }
}

void connect(signal_callback callback) {
  auto installed =
      callback ? std::make_shared<const signal_callback>(std::move(callback)) : nullptr;
  std::lock_guard lock(signal_mutex());
  signal_slot() = std::move(installed);
}

void start(std::vector<std::shared_ptr<output_policy>> policies) {
  registry& r = the_registry();
  std::lock_guard lock(r.mutex);
  r.policies = std::move(policies);
  for (auto& entry : r.loggers) {
    entry.second->set_policies(r.policies);
  }
}

}  // namespace logger
