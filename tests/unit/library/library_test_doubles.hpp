#pragma once
// Test doubles shared by the transfer object tests.

#include <string>
#include <utility>

#include "library/TransferConstants.hpp"
#include "service/NetworkInfoProvider.hpp"

namespace Halvoric::Qrv::test {

// Full property key of a name.
inline std::string key(const std::string& name) {
  return std::string(TRANSFER_PROPERTY_KEY_PREFIX) + name;
}

// Answers host questions with fixed values, so no test asks the system.
class FixedProvider : public NetworkInfoProvider {
 public:
  FixedProvider(std::string host, std::string ip) : host_(std::move(host)), ip_(std::move(ip)) {}
  std::string getLocalHostName() override { return host_; }
  NetworkConnectionInfo getNetworkConnectionInfo() override {
    NetworkConnectionInfo info;
    info.setHostname(host_);
    info.setHostIP(ip_);
    return info;
  }

 private:
  std::string host_;
  std::string ip_;
};

}  // namespace Halvoric::Qrv::test
