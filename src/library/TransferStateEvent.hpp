// State-change record of a transfer.
#ifndef FERRYBOX_LIBRARY_TRANSFERSTATEEVENT_HPP
#define FERRYBOX_LIBRARY_TRANSFERSTATEEVENT_HPP

#include <string>

#include "library/TransferNotification.hpp"
#include "library/TransferState.hpp"

namespace Halvoric::Qrv {

// Type TRANSFER_STATUS_TYPE, one integer property "TransferState".
class TransferStateEvent : public TransferNotification {
 public:
  static constexpr const char* TransferState_KeyName = "TransferState";

  TransferStateEvent(const std::string& transferId, TransferState state);

  // Throws as getPropertyInteger does when the property was replaced by a text.
  TransferState getTransferState() const;

  // "IDLE", "STARTED", ..., "CANCELING" (9), "FAILED", "CANCELED" (11), "COMPLETED"; any value
  // outside 0..12 gives "UNKNOWN". The two cancel texts are spelled with one L.
  static std::string getTransferStateString(TransferState state);
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_TRANSFERSTATEEVENT_HPP
