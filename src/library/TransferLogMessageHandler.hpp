// Application-supplied receiver of a transfer's log lines.
#ifndef FERRYBOX_LIBRARY_TRANSFERLOGMESSAGEHANDLER_HPP
#define FERRYBOX_LIBRARY_TRANSFERLOGMESSAGEHANDLER_HPP

#include <string>

namespace Halvoric::Qrv {

// The library keeps only a pointer to a handler; the application keeps the handler alive for
// as long as it is registered. Called on library threads (worker or delivery thread).
class TransferLogMessageHandler {
 public:
  virtual ~TransferLogMessageHandler() = default;
  virtual void handleLogMessage(const std::string& transferId, const std::string& message) = 0;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_TRANSFERLOGMESSAGEHANDLER_HPP
