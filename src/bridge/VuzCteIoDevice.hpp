// The device over the engine runtime's file wrappers, and its factory.
#ifndef FERRYBOX_BRIDGE_VUZCTEIODEVICE_HPP
#define FERRYBOX_BRIDGE_VUZCTEIODEVICE_HPP

#include "bridge/cte_io_device.hpp"

namespace halvoric {

// Each operation calls vuz_openA, vuz_read, vuz_write, vuz_statA, vuz_ftruncate, vuz_close
// or vuz_set_file_ptr. Stateless: any thread, any number of concurrent calls.
class VuzCteIoDevice final : public cte_io_device {
 public:
  int open(const char* name, int flags, int mode) override;
  int read(int fd, void* buffer, unsigned int length) override;
  int write(int fd, const void* buffer, unsigned int length) override;
  int stat(const char* name, vuz_stat* st) override;
  int truncate(int fd, double length) override;
  int close(int fd) override;
  double set_file_pointer(int fd, double offset, EVP_MD_CTX* digest) override;
};

class VuzCteIoDeviceFactory final : public cte_io_device_factory {
 public:
  // A new VuzCteIoDevice.
  [[nodiscard]] std::shared_ptr<cte_io_device> create() const override;
};

}  // namespace halvoric

#endif  // FERRYBOX_BRIDGE_VUZCTEIODEVICE_HPP
