// Event record of a transfer: something happened that the application may show.
#ifndef FERRYBOX_LIBRARY_TRANSFEREVENT_HPP
#define FERRYBOX_LIBRARY_TRANSFEREVENT_HPP

#include <map>
#include <string>

#include "library/TransferNotification.hpp"
#include "library/TransferState.hpp"

namespace Halvoric::Qrv {

enum class TransferEventType : int {
  PRE_TRANSFER_EVENT = 0,
  TRANSFER_QUEUED = 1,
  PRE_FILE_EVENT = 2,
  TRANSFER_CANCELLED_EVENT = 3,
  BANDWIDTH_THROTTLE_EVENT = 4,
  RESTART_EVENT = 5,
  POST_TRANSFER_EVENT = 6,
};

// Type TRANSFER_EVENT_TYPE. Properties: "event_type" (integer), "event_message" (text), and one
// text property per entry of the event data given at construction.
class TransferEvent : public TransferNotification {
 public:
  using EventData = std::map<std::string, std::string>;

  static constexpr const char* EventType_KeyName = "event_type";
  static constexpr const char* EventMessage_KeyName = "event_message";
  static constexpr const char* EventSource_KeyName = "SOURCE";
  static constexpr const char* WaitTimeEstimate_KeyName = "WAIT_TIME_ESTIMATE";
  static constexpr const char* BandwidthThrottle_KeyName = "BANDWIDTH_THROTTLE";
  static constexpr const char* RestartCount_KeyName = "currentRetry";
  static constexpr const char* ConnectedServer_KeyName = "connected_server";
  static constexpr const char* ConnectedViaRelay_KeyName = "used_relay";

  // An entry of eventData named "event_type" or "event_message" does not replace the type or
  // the message: those two always hold what the caller passed as type and message.
  TransferEvent(TransferEventType type, const std::string& transferId, const EventData& eventData,
                const std::string& message);

  // Throws as getPropertyInteger / getPropertyString do when the property was replaced.
  TransferEventType getEventType() const;
  std::string getEventMessage() const;
  // The text form of any property; throws std::out_of_range("INVALID KEY ENTRY: " + key) when
  // absent.
  std::string getEventData(const std::string& key) const;
  // The "SOURCE" property, or "LOCAL" when the event carries none.
  std::string getSource() const;

  // "PRE_TRANSFER_EVENT" ... "POST_TRANSFER_EVENT"; any other value gives "UNKNOWN".
  static std::string getTransferEventString(TransferEventType type);

  // Whether an event of this type is delivered while the transfer is in `state`: the events
  // that announce work to come (PRE_TRANSFER_EVENT, TRANSFER_QUEUED, PRE_FILE_EVENT) are
  // dropped once the transfer is CANCELLING or later; every other event is delivered.
  static bool isDeliveredInState(TransferEventType type, TransferState state) noexcept;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_TRANSFEREVENT_HPP
