#pragma once
// Description of this host and its network connection, published with the statistics and sent
// to the server at channel log-on. Plain value (eight strings); one thread at a time per object.
#include <string>

namespace Halvoric::Qrv {

class NetworkConnectionInfo {
 public:
  virtual ~NetworkConnectionInfo() = default;

  const std::string& getHostname() const noexcept { return _hostName; }
  void setHostname(const std::string& v) { _hostName = v; }
  const std::string& getHostIP() const noexcept { return _hostIP; }
  void setHostIP(const std::string& v) { _hostIP = v; }
  const std::string& getMACaddress() const noexcept { return _MACaddress; }
  void setMACaddress(const std::string& v) { _MACaddress = v; }
  const std::string& getOSArch() const noexcept { return _OSArch; }
  void setOSArch(const std::string& v) { _OSArch = v; }
  const std::string& getOSName() const noexcept { return _OSName; }
  void setOSName(const std::string& v) { _OSName = v; }
  const std::string& getOSVersion() const noexcept { return _OSVersion; }
  void setOSVersion(const std::string& v) { _OSVersion = v; }
  const std::string& getNICInterfaceName() const noexcept { return _nicInterfaceName; }
  void setNICInterfaceName(const std::string& v) { _nicInterfaceName = v; }
  const std::string& getUserAgent() const noexcept { return _userAgent; }
  void setUserAgent(const std::string& v) { _userAgent = v; }

 private:
  std::string _hostName;
  std::string _hostIP;
  std::string _MACaddress;
  std::string _OSArch;
  std::string _OSName;
  std::string _OSVersion;
  std::string _nicInterfaceName;
  std::string _userAgent;
};

}  // namespace Halvoric::Qrv
