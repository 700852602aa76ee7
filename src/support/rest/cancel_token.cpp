#include "support/rest/cancel_token.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace rest {

cancel_token::cancel_token() : _fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (_fd < 0) {
    throw std::system_error(errno, std::generic_category(), "cancel_token");
  }
}

cancel_token::~cancel_token() {
  ::close(_fd);
}

void cancel_token::cancel() const noexcept {
  if (_cancelled.exchange(true)) {
    return;
  }
  const std::uint64_t one = 1;
  // One write to a fresh eventfd cannot fail for a full counter; the descriptor stays readable.
  [[maybe_unused]] const ssize_t n = ::write(_fd, &one, sizeof one);
}

bool cancel_token::is_cancelled() const noexcept {
  return _cancelled.load();
}

}  // namespace rest
