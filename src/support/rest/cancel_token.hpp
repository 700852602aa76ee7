#pragma once

// A cancel signal for REST requests. A request polls fd() beside its socket, so cancel() wakes a
// connect, a TLS handshake, a read or a write in progress at once, from any thread. The flag is
// sticky: once cancelled, every later wait of a request that holds the token ends at once.

#include <atomic>

namespace rest {

class cancel_token {
 public:
  // Throws std::system_error when no event descriptor can be made.
  cancel_token();
  ~cancel_token();
  cancel_token(const cancel_token&) = delete;
  cancel_token& operator=(const cancel_token&) = delete;

  // Sets the flag and makes fd() readable. Idempotent; any thread; never blocks.
  void cancel() const noexcept;
  [[nodiscard]] bool is_cancelled() const noexcept;
  // Readable (POLLIN) once cancelled; owned by the token.
  [[nodiscard]] int fd() const noexcept { return _fd; }

 private:
  int _fd = -1;
  mutable std::atomic<bool> _cancelled{false};
};

// The failure text of a request ended by its token.
inline constexpr const char* cancelled_text = "Request cancelled";

}  // namespace rest
