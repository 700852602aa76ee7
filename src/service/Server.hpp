#pragma once
// A transfer server: host name, relays, protocols with ports, and the CA certificate its
// identity must chain to. Plain value type (copy freely); not synchronised, one thread at a time
// per object.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "service/Protocol.hpp"
#include "service/ServerCertificate.hpp"

namespace Halvoric::Qrv {

class Server {
 public:
  // Longest host or relay name accepted.
  static constexpr std::size_t MAX_NAME_LENGTH = 128;

  // Trims white space at both ends and stores the name lower-cased. Throws
  // std::invalid_argument (the Server is unchanged):
  //   "Missing Host Name" when nothing is left,
  //   "Host Name should not be longer than 128 characters" when longer,
  //   "Host Name holds a character that is not allowed" for anything outside letters, digits,
  //   '.', '-' and '_' (the engine's URL list uses '|', '@', ':' and line breaks as separators).
  void setHost(const std::string& host);
  [[nodiscard]] const std::string& getHost() const noexcept { return _host; }

  // Trims both ends and appends the name, case kept. Throws std::invalid_argument:
  //   "Missing Relay", "Relay Name too long (>128 characters",
  //   "Relay Name holds a character that is not allowed" (same character rule as the host).
  void addRelay(const std::string& relay);
  [[nodiscard]] std::vector<std::string> getRelays() const { return _relays; }
  void clearRelays() noexcept { _relays.clear(); }

  void addProtocol(ProtocolType type, std::uint16_t port) { _protocols.emplace_back(type, port); }
  void addProtocol(const Protocol& protocol) { _protocols.push_back(protocol); }
  // All protocols in insertion order (duplicates kept).
  [[nodiscard]] std::vector<Protocol> getProtocols() const { return _protocols; }
  // The protocols of one type, in insertion order.
  [[nodiscard]] std::vector<Protocol> getProtocols(ProtocolType type) const;
  void clearProtocols() noexcept { _protocols.clear(); }

  [[nodiscard]] ServerCertificate getServerCertificate() const { return _serverCertificate; }
  void setServerCertificate(const ServerCertificate& certificate) {
    _serverCertificate = certificate;
  }

  // Equal when hosts and certificates are equal, protocol and relay counts match, and every
  // protocol and relay of `other` is found among this one's.
  bool operator==(const Server& other) const;

 private:
  std::string _host;
  std::vector<std::string> _relays;
  std::vector<Protocol> _protocols;
  ServerCertificate _serverCertificate;
};

}  // namespace Halvoric::Qrv
