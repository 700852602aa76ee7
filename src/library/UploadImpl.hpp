// The implementation behind Upload: a transfer in the UPLOAD direction.
#ifndef FERRYBOX_LIBRARY_UPLOADIMPL_HPP
#define FERRYBOX_LIBRARY_UPLOADIMPL_HPP

#include "library/TransferImpl.hpp"

namespace Halvoric::Qrv {

// destination_dir starts as "%vuz_default_directory%" (the server's default folder). Requires
// TransferLibraryImpl::initialize to have run.
class UploadImpl : public TransferImpl {
 public:
  UploadImpl();
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_UPLOADIMPL_HPP
