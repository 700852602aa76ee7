// Application-supplied receiver of a transfer's notification records.
#ifndef FERRYBOX_LIBRARY_TRANSFERNOTIFICATIONHANDLER_HPP
#define FERRYBOX_LIBRARY_TRANSFERNOTIFICATIONHANDLER_HPP

#include "library/TransferNotification.hpp"

namespace Halvoric::Qrv {

// The library keeps only a pointer to a handler; the application keeps it alive for as long as
// the transfer object lives. Called on the transfer's delivery thread, one record at a time, in
// the order the records were raised; the handler receives a copy of the record.
class TransferNotificationHandler {
 public:
  virtual ~TransferNotificationHandler() = default;
  virtual void handleNotification(const TransferNotification& notification) = 0;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_TRANSFERNOTIFICATIONHANDLER_HPP
