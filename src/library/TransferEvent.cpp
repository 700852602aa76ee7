/*
 * Builds TransferEvent notifications whose data, type and message all live as notification
 * properties, read back through TransferNotification's accessors; two static helpers name a type
 * and decide whether it is delivered in a given state.
 */
#include "library/TransferEvent.hpp"

#include <array>
#include <cstdint>

namespace Halvoric::Qrv {

TransferEvent::TransferEvent(TransferEventType type, const std::string& transferId,
                             const EventData& eventData, const std::string& message)
    : TransferNotification(transferId, TransferNotificationType::TRANSFER_EVENT_TYPE) {
  for (const auto& [key, value] : eventData) {
    storeProperty(key, value);
  }
  // Stored after the event data so that the caller's type and message, not same-named data
  // entries, end up under these two keys.
  storeProperty(EventType_KeyName, static_cast<std::uint64_t>(static_cast<std::uint32_t>(type)));
  storeProperty(EventMessage_KeyName, message);
}

TransferEventType TransferEvent::getEventType() const {
  return static_cast<TransferEventType>(
      static_cast<int>(static_cast<std::uint32_t>(getPropertyInteger(EventType_KeyName))));
}

std::string TransferEvent::getEventMessage() const {
  return getPropertyString(EventMessage_KeyName);
}

std::string TransferEvent::getEventData(const std::string& key) const {
  return getPropertyString(key);
}

std::string TransferEvent::getSource() const {
  // Checked first so that an event without a source gives "LOCAL" instead of the absent-key
  // exception.
  if (!hasProperty(EventSource_KeyName)) {
    return "LOCAL";
  }
  return getPropertyString(EventSource_KeyName);
}

std::string TransferEvent::getTransferEventString(TransferEventType type) {
  static constexpr std::array<const char*, 7> kNames = {
      "PRE_TRANSFER_EVENT",       "TRANSFER_QUEUED",          "PRE_FILE_EVENT",
      "TRANSFER_CANCELLED_EVENT", "BANDWIDTH_THROTTLE_EVENT", "RESTART_EVENT",
      "POST_TRANSFER_EVENT"};
  const int value = static_cast<int>(type);
  // One bounds check covers negative values and values from 7 up, which give "UNKNOWN".
  if (value < 0 || value >= static_cast<int>(kNames.size())) {
    return "UNKNOWN";
  }
  return kNames[static_cast<std::size_t>(value)];
}

bool TransferEvent::isDeliveredInState(TransferEventType type, TransferState state) noexcept {
  // While isCancellingOrLater is false every type passes; after that only the three announcing
  // types are dropped.
  if (!isCancellingOrLater(state)) {
    return true;
  }
  return type != TransferEventType::PRE_TRANSFER_EVENT &&
         type != TransferEventType::TRANSFER_QUEUED && type != TransferEventType::PRE_FILE_EVENT;
}

}  // namespace Halvoric::Qrv
