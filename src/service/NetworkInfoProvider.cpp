/*
 * Implements the built-in provider on top of a table of function pointers, which the default
 * constructor fills with the system routines and tests can replace. Both methods catch every
 * exception and fall back to "" or an empty record, which keeps the provider's never-throws
 * contract.
 */
#include "service/NetworkInfoProvider.hpp"

#include <unistd.h>

#include <cstring>

#include "runtime/namesrv_rtns.hpp"

namespace Halvoric::Qrv {

namespace {

constexpr std::size_t kHostNameSize = 128;
constexpr int kDomainSize = 128;

int systemHostName(char* name, std::size_t size) {
  return ::gethostname(name, size);
}

template <std::size_t N>
std::string field(const char (&text)[N]) {
  // Fixed arrays filled by the runtime may have no terminator, so strnlen stops after N bytes at
  // most.
  return std::string(text, strnlen(text, N));
}

}  // namespace

BuiltInNetworkInfoProvider::Routines BuiltInNetworkInfoProvider::systemRoutines() noexcept {
  return Routines{&systemHostName, &getdnsdomain, &getConnectionInfoPrivateImpl};
}

std::string BuiltInNetworkInfoProvider::getLocalHostName() {
  try {
    char buffer[kHostNameSize + 1] = {};
    if (_routines.hostName == nullptr || _routines.hostName(buffer, kHostNameSize) != 0) {
      return "";
    }
    // A truncated name need not be terminated; the extra byte stays NUL.
    std::string name(buffer, strnlen(buffer, kHostNameSize));
    // Only a name without a dot is qualified, for example "build7" plus the domain "corp.lan"
    // gives "build7.corp.lan". A return of 1 counts as success, and an empty domain adds nothing.
    if (name.find('.') == std::string::npos && _routines.dnsDomain != nullptr) {
      char domain[kDomainSize + 1] = {};
      int size = kDomainSize;
      if (_routines.dnsDomain(domain, &size) == 1) {
        const std::string suffix(domain, strnlen(domain, kDomainSize));
        if (!suffix.empty())
          name += "." + suffix;
      }
    }
    // Only one trailing dot is removed, so "host.corp." becomes "host.corp".
    if (!name.empty() && name.back() == '.')
      name.pop_back();
    // Lower-casing covers ASCII A to Z only; other bytes are left as they are.
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
  } catch (...) {
    return "";
  }
}

NetworkConnectionInfo BuiltInNetworkInfoProvider::getNetworkConnectionInfo() {
  NetworkConnectionInfo info;
  try {
    ConnectionInfoStruct record;
    // Zeroing the record makes any field the routine leaves unfilled read back as "".
    std::memset(&record, 0, sizeof record);
    // 1 is the only success code, and no MIOB is passed.
    if (_routines.connectionInfo == nullptr || _routines.connectionInfo(&record, nullptr) != 1) {
      return NetworkConnectionInfo();
    }
    // The user agent is never set here, so it stays "".
    info.setHostname(field(record.hostName));
    info.setHostIP(field(record.hostIP));
    info.setMACaddress(field(record.MACaddress));
    info.setOSArch(field(record.OSArch));
    info.setOSName(field(record.OSName));
    info.setOSVersion(field(record.OSVersion));
    info.setNICInterfaceName(field(record.nicInterfaceName));
  } catch (...) {
    // On an exception a fresh record is returned, not the partly filled one.
    return NetworkConnectionInfo();
  }
  return info;
}

}  // namespace Halvoric::Qrv
