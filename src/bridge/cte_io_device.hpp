// The device of the file I/O chain: the object that performs the real file operations
// beneath the filters, and the factory that makes one per session.
#ifndef FERRYBOX_BRIDGE_CTE_IO_DEVICE_HPP
#define FERRYBOX_BRIDGE_CTE_IO_DEVICE_HPP

#include <openssl/evp.h>

#include <memory>

#include "runtime/vuz_runtime.hpp"

namespace halvoric {

// Every operation has the contract of the runtime file wrapper of the same role
// (runtime/vuz_runtime.hpp): -1 (or -1.0) on failure with errno set. Implementations must be
// safe for concurrent calls on different descriptors and should not throw (the bridge turns
// an exception into -1 with errno EIO all the same).
class cte_io_device {
 public:
  virtual ~cte_io_device() = default;
  // Opens `name`; `mode` is used only when flags hold the create flag (0x40).
  virtual int open(const char* name, int flags, int mode) = 0;
  virtual int read(int fd, void* buffer, unsigned int length) = 0;
  virtual int write(int fd, const void* buffer, unsigned int length) = 0;
  virtual int stat(const char* name, vuz_stat* st) = 0;
  virtual int truncate(int fd, double length) = 0;
  virtual int close(int fd) = 0;
  // Positions fd at offset; with a digest the skipped bytes are fed to it (vuz_set_file_ptr).
  virtual double set_file_pointer(int fd, double offset, EVP_MD_CTX* digest) = 0;
};

class cte_io_device_factory {
 public:
  virtual ~cte_io_device_factory() = default;
  [[nodiscard]] virtual std::shared_ptr<cte_io_device> create() const = 0;
};

}  // namespace halvoric

#endif  // FERRYBOX_BRIDGE_CTE_IO_DEVICE_HPP
