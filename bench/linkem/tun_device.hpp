// Opening a TUN device for the link emulator: layer-3 packets without the packet-information
// header (IFF_TUN | IFF_NO_PI), no virtio header, so every read is one plain IP packet.
#pragma once

#include <string>

namespace linkem {

// Creates (or attaches to) the TUN device `name` in the caller's network namespace and returns
// its file descriptor in non-blocking mode; the caller owns it. Throws std::system_error naming
// the device on failure. `name` must be a valid interface name (checked by the option parser).
int open_tun(const std::string& name);

}  // namespace linkem
