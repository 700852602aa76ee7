// Progress record of a running transfer.
#ifndef FERRYBOX_LIBRARY_TRANSFERPROGRESS_HPP
#define FERRYBOX_LIBRARY_TRANSFERPROGRESS_HPP

#include <cstdint>
#include <string>

#include "library/TransferNotification.hpp"

namespace Halvoric::Qrv {

// Type TRANSFER_PROGRESS_TYPE. Integer properties "bytesTransferred", "totalBytes",
// "percentComplete" (0..100; larger values given to the constructor are stored as 100),
// "ETA" (estimated time remaining, seconds) and "formattedRate" (current rate, bits per second).
class TransferProgress : public TransferNotification {
 public:
  static constexpr const char* BytesTransferred_KeyName = "bytesTransferred";
  static constexpr const char* TotalBytes_KeyName = "totalBytes";
  static constexpr const char* PercentComplete_KeyName = "percentComplete";
  static constexpr const char* EstimatedTimeRemaining_KeyName = "ETA";
  static constexpr const char* TransferRate_KeyName = "formattedRate";

  TransferProgress(const std::string& transferId, std::uint64_t bytesTransferred,
                   std::uint64_t totalBytes, std::uint8_t percentComplete,
                   std::uint64_t estimatedTimeRemaining, std::uint64_t rate);

  // The accessors read the properties; they throw as getPropertyInteger does when a property
  // was replaced by a text or removed.
  std::uint64_t getBytesTransferred() const;
  std::uint64_t getTotalBytes() const;
  // At most 100.
  std::uint8_t getPercentComplete() const;
  std::uint64_t getEstimatedTimeRemaining() const;
  std::uint64_t getTransferRate() const;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_TRANSFERPROGRESS_HPP
