/*
 * Applies the transfer state rules by comparing enum values as integers, so the numeric order of
 * TransferState decides which changes are accepted.
 */
#include "library/TransferState.hpp"

namespace Halvoric::Qrv {

bool isFinalTransferState(TransferState state) noexcept {
  return state == TransferState::FAILED || state == TransferState::CANCELLED ||
         state == TransferState::COMPLETED;
}

bool isCancellingOrLater(TransferState state) noexcept {
  return static_cast<int>(state) >= static_cast<int>(TransferState::CANCELLING);
}

bool isTransferStateChangeAllowed(TransferState current, TransferState next) noexcept {
  if (next == current) {
    return false;
  }
  // Once cancelling has begun, FAILURE or any earlier state is refused: current 9 with next 8
  // fails, while next 10 (FAILED) passes.
  if (isCancellingOrLater(current) &&
      static_cast<int>(next) <= static_cast<int>(TransferState::FAILURE)) {
    return false;
  }
  return !isFinalTransferState(current);
}

bool updateTransferState(std::atomic<TransferState>& state, TransferState next) noexcept {
  TransferState current = state.load();
  while (isTransferStateChangeAllowed(current, next)) {
    // On failure compare_exchange_weak reloads current, so the loop re-checks the rule against the
    // newer state; spurious failures simply retry.
    if (state.compare_exchange_weak(current, next)) {
      return true;
    }
  }
  return false;
}

}  // namespace Halvoric::Qrv
