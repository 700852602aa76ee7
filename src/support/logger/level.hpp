#pragma once

#include <optional>
#include <string_view>

namespace logger {

// Severity of a diagnostic line. A logger set to a level has that level and every numerically
// lower one enabled: at `error` only errors pass, at `trace` everything does.
enum class level : int {
  error = 0,
  warning = 1,
  info = 2,
  debug = 3,
  trace = 4,
};

inline constexpr int level_count = 5;

// Name of `l` from the name table ("error", "warning", "info", "debug", "trace");
// "unknown" for a value outside the table. Thread-safe.
[[nodiscard]] std::string_view get_level_name(level l) noexcept;

// The level whose table name equals `name` exactly (lower case); std::nullopt for any other
// text. Thread-safe.
[[nodiscard]] std::optional<level> get_level_by_name(std::string_view name) noexcept;

}  // namespace logger
