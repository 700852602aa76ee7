/*
 * Builds a progress record by storing its five figures as integer properties under fixed keys.
 * Each accessor reads its figure back through getPropertyInteger, so it follows whatever value the
 * property map holds at that moment.
 */
#include "library/TransferProgress.hpp"

#include <algorithm>

namespace Halvoric::Qrv {

TransferProgress::TransferProgress(const std::string& transferId, std::uint64_t bytesTransferred,
                                   std::uint64_t totalBytes, std::uint8_t percentComplete,
                                   std::uint64_t estimatedTimeRemaining, std::uint64_t rate)
    : TransferNotification(transferId, TransferNotificationType::TRANSFER_PROGRESS_TYPE) {
  storeProperty(BytesTransferred_KeyName, bytesTransferred);
  storeProperty(TotalBytes_KeyName, totalBytes);
  // The parameter is 8-bit, so values up to 255 can arrive here; 150 is stored as 100.
  storeProperty(PercentComplete_KeyName,
                std::min<std::uint64_t>(percentComplete, std::uint64_t{100}));
  storeProperty(EstimatedTimeRemaining_KeyName, estimatedTimeRemaining);
  storeProperty(TransferRate_KeyName, rate);
}

std::uint64_t TransferProgress::getBytesTransferred() const {
  return getPropertyInteger(BytesTransferred_KeyName);
}

std::uint64_t TransferProgress::getTotalBytes() const {
  return getPropertyInteger(TotalBytes_KeyName);
}

std::uint8_t TransferProgress::getPercentComplete() const {
  // Clamped again because setProperty can later store any 64-bit value under this key; with 300
  // stored, 100 is returned, so the narrowing cast never wraps.
  return static_cast<std::uint8_t>(
      std::min<std::uint64_t>(getPropertyInteger(PercentComplete_KeyName), 100));
}

std::uint64_t TransferProgress::getEstimatedTimeRemaining() const {
  return getPropertyInteger(EstimatedTimeRemaining_KeyName);
}

std::uint64_t TransferProgress::getTransferRate() const {
  return getPropertyInteger(TransferRate_KeyName);
}

}  // namespace Halvoric::Qrv
