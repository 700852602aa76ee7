// State of a transfer, and the rules for moving from one state to the next.
#ifndef FERRYBOX_LIBRARY_TRANSFERSTATE_HPP
#define FERRYBOX_LIBRARY_TRANSFERSTATE_HPP

#include <atomic>

namespace Halvoric::Qrv {

// COMPLETED, CANCELLED and FAILED are final. The numbers are part of the interface (they travel
// in state records and statistics).
enum class TransferState : int {
  IDLE = 0,
  STARTED = 1,
  CONNECTING = 2,
  CONNECTED = 3,
  QUEUED = 4,
  TRANSFERRING = 5,
  DISCONNECTING = 6,
  DISCONNECTED = 7,
  FAILURE = 8,
  CANCELLING = 9,
  FAILED = 10,
  CANCELLED = 11,
  COMPLETED = 12,
};

// True for FAILED, CANCELLED and COMPLETED.
[[nodiscard]] bool isFinalTransferState(TransferState state) noexcept;

// True for CANCELLING and every state after it (9 to 12).
[[nodiscard]] bool isCancellingOrLater(TransferState state) noexcept;

// Whether a state change from `current` to `next` is made (and reported): not when `next`
// equals `current`, not when `current` is CANCELLING or later and `next` is FAILURE or earlier,
// and never away from a final state (a final state is final, whatever the caller asks).
[[nodiscard]] bool isTransferStateChangeAllowed(TransferState current, TransferState next) noexcept;

// Stores `next` in `state` when isTransferStateChangeAllowed says so, atomically with respect to
// other callers of this function (a compare-and-swap loop, so two threads cannot both decide
// against a stale state). Returns true when the value was stored; the caller then raises the
// state record. May be called from any thread.
bool updateTransferState(std::atomic<TransferState>& state, TransferState next) noexcept;

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_TRANSFERSTATE_HPP
