/*
 * Collects a description of this host into a ConnectionInfoStruct: host name, IPv4 address,
 * network interface, hardware address and operating system details. Every field is cleared first,
 * then filled step by step. A step that fails writes one line through the caller's trace routine
 * and the collection carries on. The address is taken first from the local host name's look-up;
 * the first active interface that is not loopback and has an IPv4 address replaces it. That
 * interface's name is then used for the hardware-address read through an ioctl socket.
 */
#include "runtime/conninfo.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/cvt.hpp"
#include "runtime/namesrv_rtns.hpp"

namespace {

// Copies at most N-1 characters and always writes the terminator. For example, a 40-character
// value in a 32-byte field keeps 31 characters plus the NUL. A null or empty value leaves the
// field as "".
template <size_t N>
void copyField(char (&field)[N], const char* value) {
  const size_t length = value != nullptr ? strnlen(value, N - 1) : 0;
  if (length > 0) {
    memcpy(field, value, length);
  }
  field[length] = '\0';
}

// Messages are dropped when there is no MIOB or it has no trace routine, so callers never need to
// check.
void writeLine(MIOB* miob, const char* line) {
  if (miob != nullptr && miob->traceRtn != nullptr) {
    miob->traceRtn(miob->traceCtx, "%s", line);
  }
}

// True when `name` is one of the system's interface names.
bool interfaceExists(const char* name) {
  struct if_nameindex* list = if_nameindex();
  if (list == nullptr) {
    return false;
  }
  bool found = false;
  for (struct if_nameindex* it = list; it->if_index != 0 && it->if_name != nullptr; ++it) {
    if (strcmp(it->if_name, name) == 0) {
      found = true;
      break;
    }
  }
  if_freenameindex(list);
  return found;
}

// Reads the hardware address of interface `name` into `mac` (the "%02X:..." form).
bool readMac(const char* name, char (&mac)[64]) {
  // The length test guarantees that the name and its terminator fit in ifr_name. An unknown name
  // fails here before any socket is opened.
  if (!interfaceExists(name) || strlen(name) >= IFNAMSIZ) {
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  // The request is zero-initialised, so the memcpy below, which copies no terminator, still leaves
  // ifr_name NUL-terminated.
  ifreq request{};
  memcpy(request.ifr_name, name, strlen(name));
  const int rc = ioctl(fd, SIOCGIFHWADDR, &request);
  close(fd);
  if (rc != 0) {
    return false;
  }
  // Only the first six bytes of sa_data are formatted, as upper-case hex pairs.
  const auto* hw = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
  snprintf(mac, sizeof(mac), "%02X:%02X:%02X:%02X:%02X:%02X", hw[0], hw[1], hw[2], hw[3], hw[4],
           hw[5]);
  return true;
}

}  // namespace

int getConnectionInfoPrivateImpl(ConnectionInfoStruct* connectionInfo, MIOB* miob) {
  if (connectionInfo == nullptr) {
    return 0;
  }
  ConnectionInfoStruct& info = *connectionInfo;
  // Resets every field, so none keeps a value from an earlier call.
  info = ConnectionInfoStruct{};
  copyField(info.MACaddress, "00:00:00:00:00:00");

  sockaddr_storage local{};
  char text[CVT_ADDRSTRLEN];
  // This first address comes from the local host name's look-up. The interface loop below replaces
  // it when it finds a suitable interface.
  if (getlocalhostaddr(AF_INET, 0, &local) == 1 &&
      cvt_ntop(reinterpret_cast<sockaddr*>(&local), text) == 0) {
    copyField(info.hostIP, text);
  } else {
    writeLine(miob, "Failed to retrieve the local host IP address\n");
  }

  char hostName[NS_LOCALHOSTNAME_SIZE];
  if (getlocalhostname(hostName) == 1) {
    copyField(info.hostName, hostName);
  } else {
    writeLine(miob, "Failed to resolve the local host name\n");
  }

  // Stays "eth0" when no interface passes the filter below or getifaddrs fails.
  char interfaceName[IFNAMSIZ + 1] = "eth0";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET ||
          !(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK) || it->ifa_name == nullptr) {
        continue;
      }
      // The first interface in the list that passes the filter and converts wins. Its name drives
      // the hardware-address read and nicInterfaceName.
      if (cvt_ntop(it->ifa_addr, text) == 0) {
        copyField(interfaceName, it->ifa_name);
        copyField(info.hostIP, text);
        break;
      }
    }
    freeifaddrs(list);
  }

  if (!readMac(interfaceName, info.MACaddress)) {
    writeLine(miob, "Failed to retrieve network address (MAC) information\n");
    // After a failed read the second attempt always uses "eth1", whichever name was tried first.
    // That name is then reported as nicInterfaceName.
    copyField(interfaceName, "eth1");
    if (!readMac(interfaceName, info.MACaddress)) {
      copyField(info.MACaddress, "00:00:00:00:00:00");
    }
  }

  // "Linux" is kept only when uname fails.
  copyField(info.OSName, "Linux");
  copyField(info.nicInterfaceName, interfaceName);
  utsname uts{};
  if (uname(&uts) == 0) {
    copyField(info.OSName, uts.sysname);
    copyField(info.OSVersion, uts.version);
    copyField(info.OSArch, uts.machine);
  } else {
    writeLine(miob, "Unable to read OS name and version information\n");
  }

  // Any address from either source above is enough for success.
  if (info.hostIP[0] != '\0') {
    return 1;
  }
  // Last resort, reached only when no address has been found yet. It looks for an IPv4 address on
  // the chosen interface name without the up or loopback filters.
  list = nullptr;
  if (getifaddrs(&list) != 0) {
    writeLine(miob, "Failed to retrieve network interfaces address information\n");
    return 0;
  }
  bool found = false;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET && it->ifa_name != nullptr &&
        strcmp(it->ifa_name, interfaceName) == 0 && cvt_ntop(it->ifa_addr, text) == 0) {
      copyField(info.hostIP, text);
      found = true;
      break;
    }
  }
  freeifaddrs(list);
  if (!found && miob != nullptr && miob->traceRtn != nullptr) {
    miob->traceRtn(miob->traceCtx, "Interface '%s' could not be located\n", interfaceName);
  }
  return found ? 1 : 0;
}
