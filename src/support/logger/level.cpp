/*
 * Maps logger levels to and from their names through one table, indexed by the enum's integer
 * value.
 */
#include "support/logger/level.hpp"

#include <array>

namespace logger {

namespace {

constexpr std::array<std::string_view, level_count> kNames = {"error", "warning", "info", "debug",
                                                              "trace"};

}  // namespace

std::string_view get_level_name(level l) noexcept {
  const int i = static_cast<int>(l);
  // A level made by casting an out-of-range int can reach this function, so the index is checked
  // before the table is read.
  if (i < 0 || i >= level_count) {
    return "unknown";
  }
  return kNames[static_cast<std::size_t>(i)];
}

std::optional<level> get_level_by_name(std::string_view name) noexcept {
  for (int i = 0; i < level_count; ++i) {
    // The comparison is exact, so "INFO" gives std::nullopt.
    if (kNames[static_cast<std::size_t>(i)] == name) {
      return static_cast<level>(i);
    }
  }
  return std::nullopt;
}

}  // namespace logger
