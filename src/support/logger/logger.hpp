#pragma once

#include <array>
#include <atomic>
#include <charconv>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/logger/level.hpp"
#include "support/logger/output_policy.hpp"

namespace logger {

// Receives every finished line of every logger (after the output policies). Called with the
// printing logger's lock held; it must not throw and must not print through the same logger.
using signal_callback = std::function<void(level, const std::string&)>;

// A named diagnostic logger. Obtain one with logger::get(name); loggers are shared, live for the
// whole process and may be used from any thread.
//
// Silent by default: a new logger has only the levels up to the process-wide logging level on
// ("error" until set_logging_level changes it), and with no output policy and no signal
// callback a printed line is dropped. Logging never fails towards the caller.
class logger {
 public:
  // The logger called `name`, created on first use with the flags of the current process-wide
  // logging level. A logger found again keeps its flags. Thread-safe.
  [[nodiscard]] static std::shared_ptr<logger> get(std::string_view name);

  logger(const logger&) = delete;
  logger& operator=(const logger&) = delete;

  [[nodiscard]] const std::string& name() const noexcept { return _name; }

  // Text put in front of the parts of every line (after the time stamp). Thread-safe.
  void set_prefix(std::string prefix);

  [[nodiscard]] bool is_enabled(level l) const noexcept;

  // Turns on `l` and every numerically lower level, the others off. Thread-safe.
  void set_level(level l) noexcept;

  // Replaces this logger's output policies. Thread-safe.
  void set_policies(std::vector<std::shared_ptr<output_policy>> policies);

  // Composes time stamp, prefix and parts into one line and hands it to the output policies
  // and the signal callback, when level L is on; otherwise costs one flag test. Parts are
  // strings, characters, numbers (written as decimal text), booleans ("true"/"false") or any
  // type with an ostream operator<<.
  template <level L, typename... Parts>
  void print(const Parts&... parts) noexcept {
    if (!is_enabled(L)) {
      return;
    }
    try {
      std::lock_guard lock(_mutex);
      _buffer.clear();
      begin_line();
      (append(_buffer, parts), ...);
      finish_line(L);
    } catch (...) {
      // Logging never fails towards its caller; a line that cannot be built is dropped.
    }
  }

 private:
  explicit logger(std::string name, level initial);

  void begin_line();          // time stamp and prefix into _buffer; lock held
  void finish_line(level l);  // hands _buffer on; lock held

  template <typename T>
  static void append(std::string& out, const T& part) {
    if constexpr (std::is_same_v<T, bool>) {
      out += part ? "true" : "false";
    } else if constexpr (std::is_same_v<T, char>) {
      out += part;
    } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
      out += part != nullptr ? std::string_view(part) : std::string_view("(null)");
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      out += std::string_view(part);
    } else if constexpr (std::is_arithmetic_v<T>) {
      std::array<char, 64> text{};
      const auto result = std::to_chars(text.data(), text.data() + text.size(), part);
      out.append(text.data(), result.ptr);
    } else {
      std::ostringstream stream;
      stream << part;
      out += stream.str();
    }
  }

  const std::string _name;
  std::array<std::atomic<bool>, level_count> _enabled{};
  std::mutex _mutex;  // guards everything below
  std::string _prefix;
  std::string _buffer;
  std::vector<std::shared_ptr<output_policy>> _policies;
};

// Level given to loggers created from now on ("error" until changed). Existing loggers keep
// their flags. Thread-safe.
void set_logging_level(level l) noexcept;
[[nodiscard]] level get_logging_level() noexcept;

// Sets the flags of the existing logger `name` to `l` and below; no effect when no logger of
// that name exists yet. Thread-safe.
void reset_level(std::string_view name, level l);

// Sets the flags of every existing logger to `l` and below. Thread-safe.
void reset_level_for_all(level l);

// Installs `callback` as the process-wide receiver of finished lines; an empty function removes
// it. Thread-safe.
void connect(signal_callback callback);

// Attaches `policies` to every existing logger and to every logger created later; an empty list
// detaches them all again. Thread-safe.
void start(std::vector<std::shared_ptr<output_policy>> policies);

}  // namespace logger
