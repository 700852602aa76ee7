/*
 * Forwards each cte_io_device operation unchanged to the matching engine runtime wrapper and keeps
 * no state of its own, so every create from the factory yields an interchangeable device.
 */
#include "bridge/VuzCteIoDevice.hpp"

#include "engine/cte_file_io.hpp"

namespace halvoric {

int VuzCteIoDevice::open(const char* name, int flags, int mode) {
  // The mode is passed on only when the create flag is set and is 0 otherwise. For example, flags
  // without CTE_FILE_IO_CREATE_FLAG and a mode of 0644 reach vuz_openA with 0.
  return vuz_openA(name, flags, (flags & CTE_FILE_IO_CREATE_FLAG) != 0 ? mode : 0);
}

int VuzCteIoDevice::read(int fd, void* buffer, unsigned int length) {
  return vuz_read(fd, buffer, length);
}

int VuzCteIoDevice::write(int fd, const void* buffer, unsigned int length) {
  return vuz_write(fd, buffer, length);
}

int VuzCteIoDevice::stat(const char* name, vuz_stat* st) {
  return vuz_statA(name, st);
}

int VuzCteIoDevice::truncate(int fd, double length) {
  return vuz_ftruncate(fd, length);
}

int VuzCteIoDevice::close(int fd) {
  return vuz_close(fd);
}

double VuzCteIoDevice::set_file_pointer(int fd, double offset, EVP_MD_CTX* digest) {
  return vuz_set_file_ptr(fd, offset, digest);
}

std::shared_ptr<cte_io_device> VuzCteIoDeviceFactory::create() const {
  return std::make_shared<VuzCteIoDevice>();
}

}  // namespace halvoric
