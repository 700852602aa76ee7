#pragma once

#include <string_view>

#include "support/logger/level.hpp"

namespace logger {

// Destination of finished log lines (a console or file sink attached for debugging). None is
// attached in the product: lines given to the facade are dropped unless a developer calls
// logger::start.
//
// write() is called with the owning logger's lock held, so one policy object sees the lines of
// one logger one at a time; a policy shared by several loggers must guard itself. write() must
// not throw and must not log through the facade.
class output_policy {
 public:
  virtual ~output_policy() = default;
  virtual void write(level l, std::string_view line) noexcept = 0;
};

}  // namespace logger
