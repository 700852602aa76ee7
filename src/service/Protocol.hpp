#pragma once
// A transfer protocol offered by a server, with its port. Plain value type; any thread.
#include <cstdint>

namespace Halvoric::Qrv {

// The library's numbering of the transfer protocols (the engine counts differently, see
// ProtocolConnectionInfo).
enum ProtocolType { UDP = 0, TCP = 1, HTTP = 2 };

class Protocol {
 public:
  // A default protocol is UDP on port 0 (port 0 means the engine's default port).
  Protocol() = default;
  Protocol(ProtocolType protocol, std::uint16_t port) noexcept : _protocol(protocol), _port(port) {}

  [[nodiscard]] ProtocolType getProtocol() const noexcept { return _protocol; }
  void setProtocol(ProtocolType protocol) noexcept { _protocol = protocol; }
  [[nodiscard]] std::uint16_t getPort() const noexcept { return _port; }
  void setPort(std::uint16_t port) noexcept { _port = port; }

  // Equal when type and port are equal.
  bool operator==(const Protocol& other) const noexcept {
    return _protocol == other._protocol && _port == other._port;
  }

 private:
  ProtocolType _protocol = UDP;
  std::uint16_t _port = 0;
};

}  // namespace Halvoric::Qrv
