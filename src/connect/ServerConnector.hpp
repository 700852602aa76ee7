// A strategy for bringing up a transfer's control channel: tries connection candidates through
// the transfer's engine object until one connects.
#ifndef FERRYBOX_CONNECT_SERVERCONNECTOR_HPP
#define FERRYBOX_CONNECT_SERVERCONNECTOR_HPP

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/ITransferEngine.hpp"
#include "connect/IServerConnectionAddress.hpp"
#include "library/DuroLogger.hpp"

namespace Halvoric::Qrv {

using ServerConnectionAddressList = std::vector<std::shared_ptr<IServerConnectionAddress>>;

// A connector lives for one transfer run and is used from that run's thread only (no internal
// locking); the cancel check it is given may read state that other threads set.
//
// Use: setServerConnectionAddressList, setLogger, setCancelCheck; then connect(engine) once per
// attempt; after a failed attempt that is to be restarted, nextServer(); when nextServer returns
// false no candidate is left.
class ServerConnector {
 public:
  virtual ~ServerConnector() = default;
  ServerConnector(const ServerConnector&) = delete;
  ServerConnector& operator=(const ServerConnector&) = delete;

  // One connection attempt over the current candidate(s). Returns 0 when the engine is
  // connected, otherwise the engine's failure code (1 when no engine attempt was made, among
  // others because the cancel check reported a cancel before an attempt). Throws
  // std::runtime_error when the candidate list does not fit the strategy (texts in the
  // implementations), std::invalid_argument for a null engine. Exceptions of the engine object
  // pass through.
  [[nodiscard]] virtual int connect(std::shared_ptr<ITransferEngine> engine) = 0;

  // Positions on the next candidate; false when none is left. Never throws.
  virtual bool nextServer() = 0;

  // Copies the list and puts the candidate position back at its first element. Other position
  // state of a strategy (such as the current protocol) is kept.
  void setServerConnectionAddressList(const ServerConnectionAddressList& list);
  [[nodiscard]] const ServerConnectionAddressList& getServerConnectionAddressList() const noexcept {
    return _serverConnectionAddressList;
  }

  // Optional; the "Connecting to URL: ..." lines go to its normal level (shown when verbose).
  void setLogger(std::shared_ptr<DuroLogger> logger);

  // Optional; called on the connector's thread before every engine attempt. When it returns
  // true, connect returns 1 at once without any further attempt. Pass an empty function to
  // remove it. The function must not throw.
  void setCancelCheck(std::function<bool()> cancelCheck);

 protected:
  ServerConnector() = default;

  // Writes `message` to the logger's normal level when a logger is set.
  void log(const std::string& message) const;
  // Whether the cancel check is set and reports a cancel.
  [[nodiscard]] bool isCancelled() const;
  // Logs the attempt, runs it, logs its outcome; returns the engine's code.
  int attempt(ITransferEngine& engine, const std::string& url) const;

  ServerConnectionAddressList _serverConnectionAddressList;
  // Position of the current candidate in _serverConnectionAddressList; equal to its size when
  // past the end. An index rather than an iterator, so that replacing the list never leaves a
  // dangling position.
  std::size_t _serverConnectionAddressIndex = 0;
  std::shared_ptr<DuroLogger> _logger;
  std::function<bool()> _cancelCheck;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_CONNECT_SERVERCONNECTOR_HPP
