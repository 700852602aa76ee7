// The bridge between the engine's file I/O table and the real files: a device plus a chain of
// data filters (at most the AES-256-CTR filter), with a total of the time spent reading.
//
// Cipher state. The chain given with add_filter is a configured prototype that never touches
// data. Every file opened through the bridge gets its own copy, restarted at the configured
// key and IV, so files open at the same time never disturb each other, and a seek positions
// that file's keystream absolutely (byte offset o uses the counter block IV + o / 16, o % 16
// bytes into it) without changing the configuration. A file's copy, with its key material,
// is destroyed (and wiped) when the file is closed.
//
// Without filters every call passes straight through to the device (reads are still timed).
//
// Threads: any thread may call any operation; calls on different descriptors run in
// parallel, calls on the same descriptor are serialised. add_filter must be called before the
// first open (it is not synchronised with file operations).
#ifndef FERRYBOX_BRIDGE_CTE_IO_BRIDGE_HPP
#define FERRYBOX_BRIDGE_CTE_IO_BRIDGE_HPP

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "bridge/basic_filter.hpp"
#include "bridge/cte_io_device.hpp"

namespace halvoric {

class cte_io_bridge {
 public:
  // Bytes a filtered write transforms per device write (one buffer per open file, allocated
  // on the file's first write or digest read).
  static constexpr unsigned int SCRATCH_SIZE = 65536;

  // Requires a device (std::invalid_argument otherwise). Starts with an empty chain.
  explicit cte_io_bridge(std::shared_ptr<cte_io_device> device);
  ~cte_io_bridge();
  cte_io_bridge(const cte_io_bridge&) = delete;
  cte_io_bridge& operator=(const cte_io_bridge&) = delete;

  // Appends a configured filter to the chain. Only before the first open.
  void add_filter(std::shared_ptr<crypto::filter> filter);
  [[nodiscard]] std::size_t get_filter_count() const { return _filter->get_filter_count(); }

  // All operations follow the runtime wrappers' contract: -1 (or -1.0) on failure with errno
  // set. With filters they may also throw (std::runtime_error on a cipher failure, bad_alloc);
  // the adapter turns that into -1. On a cipher failure the file's stream is marked broken
  // and every read or write fails with EIO until a successful set_file_pointer.

  // Opens on the device; with filters also creates the file's cipher state at offset 0.
  // With filters, O_APPEND is refused with EINVAL (the keystream position of an appended
  // write would not be known).
  int open(const char* name, int flags, int mode);
  // Reads up to length bytes (one device read) into buffer; with filters the bytes read are
  // transformed in place. A device result <= 0 is returned as is, with no cipher update. The
  // time of the call (failures included) is added to the total read time. With filters, a
  // descriptor not opened through the bridge fails with EBADF.
  int read(int fd, void* buffer, unsigned int length);
  // Writes length bytes (at most INT_MAX per call); with filters they are transformed into the
  // file's scratch buffer in SCRATCH_SIZE pieces, each written completely (short device
  // writes are continued). When the device fails part way, the keystream is moved back to
  // the bytes actually written and that count is returned (or -1 when none were written).
  int write(int fd, const void* buffer, unsigned int length);
  int stat(const char* name, vuz_stat* st);
  int truncate(int fd, double length);
  // Finalises and drops the file's cipher state (wiping its key copy), then closes the device
  // descriptor. A filter that produces bytes at the end (never in counter mode) makes the
  // result -1 (EIO) after the device is closed all the same.
  int close(int fd);
  // Positions the file at exactly `offset` and returns it (-1.0 on failure, the file's state
  // unchanged). With filters and a digest, the bytes from the current position up to offset
  // are read through the chain and the transformed bytes fed to the digest, so the digest
  // covers the stored form of the data (ciphertext); the file ending before offset fails with
  // EINVAL.
  double set_file_pointer(int fd, double offset, EVP_MD_CTX* digest);

  // Microseconds spent in read calls so far (monotonic clock). Any thread.
  [[nodiscard]] uint64_t getTotalReadTime() const { return _totalReadTime.load(); }
  // Open files that hold a cipher state (0 without filters).
  [[nodiscard]] std::size_t open_file_count() const;

 private:
  struct file_state;
  std::shared_ptr<file_state> find(int fd) const;
  double digestForward(file_state& state, int fd, uint64_t target, EVP_MD_CTX* digest);

  std::shared_ptr<crypto::basic_filter> _filter;
  std::shared_ptr<cte_io_device> _device;
  mutable std::mutex _filesLock;
  std::unordered_map<int, std::shared_ptr<file_state>> _files;
  std::atomic<uint64_t> _totalReadTime{0};
};

}  // namespace halvoric

#endif  // FERRYBOX_BRIDGE_CTE_IO_BRIDGE_HPP
