// See tun_device.hpp.
#include "tun_device.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace linkem {

int open_tun(const std::string& name) {
  // Reads on the returned descriptor return at once when no packet waits; O_CLOEXEC closes it
  // across exec.
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "open /dev/net/tun");
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // request is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    // errno is saved because close may overwrite it.
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "create TUN device " + name);
  }
  return fd;
}

}  // namespace linkem
