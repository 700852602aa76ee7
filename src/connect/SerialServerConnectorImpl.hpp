// The serial strategy: the library tries the servers of the servers document one after another,
// protocol by protocol, in a fixed protocol order.
#ifndef FERRYBOX_CONNECT_SERIALSERVERCONNECTORIMPL_HPP
#define FERRYBOX_CONNECT_SERIALSERVERCONNECTORIMPL_HPP

#include <array>
#include <cstddef>
#include <memory>

#include "connect/ServerConnector.hpp"

namespace Halvoric::Qrv {

// Try order: every candidate's UDP list in list order, then every candidate's TCP list, then
// every candidate's HTTP list. A candidate without a protocol of the current type is passed over
// without any engine call. A candidate's relays all go into its URL list; the engine dials them.
//
// State: the pair (protocol position, candidate position). connect resumes from it and leaves it
// on the success, or past the end when every candidate failed; nextServer moves it on.
class SerialServerConnectorImpl : public ServerConnector {
 public:
  static constexpr std::array<ProtocolType, 3> PROTOCOL_ORDER = {UDP, TCP, HTTP};

  SerialServerConnectorImpl() = default;

  // Throws std::runtime_error("Expecting at least 1 connection end-point, received: 0") for an
  // empty list. Returns 1 without an attempt when the protocols are used up or the cancel check
  // reports a cancel (the position stays on the candidate not yet tried). Otherwise tries, from
  // the current position on, each candidate that has a URL list for the current protocol:
  // engine.updateServerCertificate(certificate), then engine.connectToServer(url), logging
  // "Connecting to URL: <url>" and "Connection to URL: <url> SUCCEEDED|FAILED". Returns 0 on the
  // first success, or, when every remaining candidate failed, the last engine code (1 when none
  // was tried). Every candidate is tried whatever the failure code of an earlier one: a TLS or
  // log-on failure (3) at one server says nothing about the next one.
  [[nodiscard]] int connect(std::shared_ptr<ITransferEngine> engine) override;

  // Moves one candidate on (or to the first candidate of the next protocol when past the end of
  // the list), then on to the first candidate, in try order, that has a URL list for its
  // protocol. False when none is left (also for an empty list). Never throws.
  bool nextServer() override;

  // The protocol of the current position; false when the protocols are used up.
  [[nodiscard]] bool getCurrentProtocol(ProtocolType& type) const noexcept;
  // The current candidate position (the list size when past its end).
  [[nodiscard]] std::size_t getCurrentAddressIndex() const noexcept {
    return _serverConnectionAddressIndex;
  }

 private:
  // Position in PROTOCOL_ORDER; PROTOCOL_ORDER.size() when used up.
  std::size_t _protocolOrderIndex = 0;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_CONNECT_SERIALSERVERCONNECTORIMPL_HPP
