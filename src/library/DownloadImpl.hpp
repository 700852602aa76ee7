// The implementation behind Download: a transfer in the DOWNLOAD direction.
#ifndef FERRYBOX_LIBRARY_DOWNLOADIMPL_HPP
#define FERRYBOX_LIBRARY_DOWNLOADIMPL_HPP

#include "library/TransferImpl.hpp"

namespace Halvoric::Qrv {

// The download folder is the destination_dir property (unset until the application sets it).
// Requires TransferLibraryImpl::initialize to have run.
class DownloadImpl : public TransferImpl {
 public:
  DownloadImpl();
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_DOWNLOADIMPL_HPP
