/*
 * Stores a transfer state as an integer property and maps state values to their display names.
 */
#include "library/TransferStateEvent.hpp"

#include <array>
#include <cstdint>

namespace Halvoric::Qrv {

TransferStateEvent::TransferStateEvent(const std::string& transferId, TransferState state)
    : TransferNotification(transferId, TransferNotificationType::TRANSFER_STATUS_TYPE) {
  // Widened through uint32 so the property holds the state's plain number, e.g. COMPLETED as 12;
  // getTransferState undoes the same casts.
  storeProperty(TransferState_KeyName,
                static_cast<std::uint64_t>(static_cast<std::uint32_t>(state)));
}

TransferState TransferStateEvent::getTransferState() const {
  return static_cast<TransferState>(
      static_cast<int>(static_cast<std::uint32_t>(getPropertyInteger(TransferState_KeyName))));
}

std::string TransferStateEvent::getTransferStateString(TransferState state) {
  static constexpr std::array<const char*, 13> kNames = {
      "IDLE",         "STARTED",       "CONNECTING",   "CONNECTED", "QUEUED",
      "TRANSFERRING", "DISCONNECTING", "DISCONNECTED", "FAILURE",   "CANCELING",
      "FAILED",       "CANCELED",      "COMPLETED"};
  const int value = static_cast<int>(state);
  // Values outside the 13-entry table, such as a number later stored by setProperty, give UNKNOWN
  // instead of reading past the array.
  if (value < 0 || value >= static_cast<int>(kNames.size())) {
    return "UNKNOWN";
  }
  return kNames[static_cast<std::size_t>(value)];
}

}  // namespace Halvoric::Qrv
