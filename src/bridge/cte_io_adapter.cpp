#include "bridge/cte_io_adapter.hpp"

#include <cerrno>
#include <cstdarg>
#include <new>
#include <stdexcept>

namespace halvoric {

namespace {

// Runs `call` on the context's bridge; a null context or any exception becomes `failure`
// with errno set, so no exception ever reaches the engine's C frames.
template <class R, class F>
R guarded(void* clientContext, R failure, F&& call) noexcept {
  if (clientContext == nullptr) {
    // "Client Context in the CTE IO adapter is null"
    errno = EINVAL;
    return failure;
  }
  try {
    return call(*static_cast<cte_io_bridge*>(clientContext));
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (...) {
    errno = EIO;
  }
  return failure;
}

}  // namespace

cte_io_adapter::cte_io_adapter(std::shared_ptr<cte_io_bridge> bridge) : _bridge(std::move(bridge)) {
  if (!_bridge) {
    throw std::invalid_argument("Client Context in the CTE IO adapter is null");
  }
  _table.client_context = _bridge.get();                // the bridge, owned by this adapter
  _table.file_io_open = &vuz_open_function;             // open through the chain (cipher state)
  _table.file_io_read = &vuz_read;                      // read, transformed in place
  _table.file_io_write = &vuz_write;                    // write, transformed via the scratch buffer
  _table.file_io_stat = &vuz_fstat;                     // stat of a name, passed through
  _table.file_io_ftruncate = &vuz_truncate;             // set length, passed through
  _table.file_io_close = &vuz_close;                    // finalise and wipe the state, then close
  _table.file_io_set_file_ptr = &vuz_set_file_pointer;  // absolute seek of file and keystream
}

int cte_io_adapter::vuz_open_function(void* clientContext, const char* name, int flags, ...) {
  int mode = 0;
  if ((flags & CTE_FILE_IO_CREATE_FLAG) != 0) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, int);
    va_end(args);
  }
  return guarded(clientContext, -1,
                 [&](cte_io_bridge& bridge) { return bridge.open(name, flags, mode); });
}

int cte_io_adapter::vuz_read(void* clientContext, int fd, void* buffer, unsigned int length) {
  return guarded(clientContext, -1,
                 [&](cte_io_bridge& bridge) { return bridge.read(fd, buffer, length); });
}

int cte_io_adapter::vuz_write(void* clientContext, int fd, void* buffer, unsigned int length) {
  return guarded(clientContext, -1,
                 [&](cte_io_bridge& bridge) { return bridge.write(fd, buffer, length); });
}

int cte_io_adapter::vuz_fstat(void* clientContext, const char* name, vuz_stat* st) {
  return guarded(clientContext, -1, [&](cte_io_bridge& bridge) { return bridge.stat(name, st); });
}

int cte_io_adapter::vuz_truncate(void* clientContext, int fd, double length) {
  return guarded(clientContext, -1,
                 [&](cte_io_bridge& bridge) { return bridge.truncate(fd, length); });
}

int cte_io_adapter::vuz_close(void* clientContext, int fd) {
  return guarded(clientContext, -1, [&](cte_io_bridge& bridge) { return bridge.close(fd); });
}

double cte_io_adapter::vuz_set_file_pointer(void* clientContext, int fd, double offset,
                                            EVP_MD_CTX* digest) {
  return guarded(clientContext, -1.0, [&](cte_io_bridge& bridge) {
    return bridge.set_file_pointer(fd, offset, digest);
  });
}

}  // namespace halvoric
