#pragma once
// Supplies the local host name and the host's connection information. An application may derive
// its own and register it with the library front; otherwise the built-in one below is used.
#include <string>

#include "runtime/conninfo.hpp"
#include "service/NetworkConnectionInfo.hpp"

namespace Halvoric::Qrv {

class NetworkInfoProvider {
 public:
  virtual ~NetworkInfoProvider() = default;
  // The local host name; "" when there is none. Never throws.
  virtual std::string getLocalHostName() = 0;
  // The host's connection information; every field "" when it cannot be had. Never throws.
  virtual NetworkConnectionInfo getNetworkConnectionInfo() = 0;
};

// The built-in provider. getLocalHostName: the system host name (at most 128 characters); a name
// without "." gains "." + the DNS domain when one is known; one trailing "." is dropped; the
// result is lower-cased. getNetworkConnectionInfo: the runtime's host connection record copied
// field by field (user agent always ""); all fields "" when the record cannot be had.
// The system routines are a seam: tests pass their own. Any thread.
class BuiltInNetworkInfoProvider : public NetworkInfoProvider {
 public:
  // Same contracts as gethostname(2), getdnsdomain and getConnectionInfoPrivateImpl.
  struct Routines {
    int (*hostName)(char* name, std::size_t size);
    int (*dnsDomain)(char* suffix, int* suffixSize);
    int (*connectionInfo)(ConnectionInfoStruct* info, MIOB* miob);
  };
  // The system's routines.
  static Routines systemRoutines() noexcept;

  BuiltInNetworkInfoProvider() noexcept : _routines(systemRoutines()) {}
  explicit BuiltInNetworkInfoProvider(const Routines& routines) noexcept : _routines(routines) {}

  std::string getLocalHostName() override;
  NetworkConnectionInfo getNetworkConnectionInfo() override;

 private:
  Routines _routines;
};

}  // namespace Halvoric::Qrv
