// The file I/O table functions that route the engine's calls into a cte_io_bridge, and the
// object that owns a bridge together with the table pointing at it.
#ifndef FERRYBOX_BRIDGE_CTE_IO_ADAPTER_HPP
#define FERRYBOX_BRIDGE_CTE_IO_ADAPTER_HPP

#include <openssl/evp.h>

#include <cstdint>
#include <memory>

#include "bridge/cte_io_bridge.hpp"
#include "engine/cte_file_io.hpp"

namespace halvoric {

// Owns one bridge and a cte_file_io_interface whose client_context is that bridge. The table
// stays valid (and must stay registered with at most one session) for the adapter's lifetime:
// the owner keeps the adapter until the session that uses the table is terminated.
class cte_io_adapter {
 public:
  // Requires a bridge (std::invalid_argument otherwise).
  explicit cte_io_adapter(std::shared_ptr<cte_io_bridge> bridge);
  cte_io_adapter(const cte_io_adapter&) = delete;
  cte_io_adapter& operator=(const cte_io_adapter&) = delete;

  // The table to register with a session (set_file_io_interface). Never null.
  [[nodiscard]] const cte_file_io_interface* get_interface() const { return &_table; }
  [[nodiscard]] const std::shared_ptr<cte_io_bridge>& get_bridge() const { return _bridge; }
  // The bridge's total read time in microseconds.
  [[nodiscard]] uint64_t getTotalReadTime() const { return _bridge->getTotalReadTime(); }

  // The table functions. clientContext must be a cte_io_bridge*. None of them ever throws:
  // a null context fails with errno EINVAL ("Client Context in the CTE IO adapter is null"
  // is the condition), any exception from the bridge or the device fails with errno EIO
  // (ENOMEM for an allocation failure). Failures return -1 (-1.0 for the file pointer).
  // open reads its mode argument only when flags hold CTE_FILE_IO_CREATE_FLAG.
  static int vuz_open_function(void* clientContext, const char* name, int flags, ...);
  static int vuz_read(void* clientContext, int fd, void* buffer, unsigned int length);
  static int vuz_write(void* clientContext, int fd, void* buffer, unsigned int length);
  static int vuz_fstat(void* clientContext, const char* name, vuz_stat* st);
  static int vuz_truncate(void* clientContext, int fd, double length);
  static int vuz_close(void* clientContext, int fd);
  static double vuz_set_file_pointer(void* clientContext, int fd, double offset,
                                     EVP_MD_CTX* digest);

 private:
  std::shared_ptr<cte_io_bridge> _bridge;
  cte_file_io_interface _table{};
};

}  // namespace halvoric

#endif  // FERRYBOX_BRIDGE_CTE_IO_ADAPTER_HPP
