#pragma once

// The transfer-server mode's event log: one compact JSON object per line, appended to a file
// created with mode 0600, each line written with a single write() so that lines from
// concurrent connections never interleave. Values that may hold secrets (passwords, the
// parameter block's values, the encrypted password) are never handed to it.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ferrybox::testpeer {

// JSON string literal for any bytes: '"', '\\' and control characters are escaped, and every
// byte of 0x80 and above is written as \u00XX, so the result is valid JSON whatever the input.
[[nodiscard]] std::string jsonQuote(std::string_view bytes);

// Builds one compact JSON object, members in the order added.
class JsonObject {
 public:
  JsonObject& str(std::string_view name, std::string_view value);
  JsonObject& num(std::string_view name, int64_t value);
  JsonObject& flag(std::string_view name, bool value);
  JsonObject& strings(std::string_view name, const std::vector<std::string>& values);
  // The object text, e.g. {"event":"connect","host":"h"}.
  [[nodiscard]] std::string text() const { return body_ + "}"; }

 private:
  void key(std::string_view name);
  std::string body_ = "{";
};

class EventLog {
 public:
  EventLog() = default;
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Opens `path` for appending (created with mode 0600). Returns "" or an error text.
  [[nodiscard]] std::string open(const std::string& path);
  // Appends the object and a line feed. Any thread; a write error is ignored (the peer keeps
  // serving).
  void write(const JsonObject& event);

 private:
  std::mutex lock_;
  int fd_ = -1;
};

}  // namespace ferrybox::testpeer
