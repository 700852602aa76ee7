/*
 * Creates an upload transfer and seeds its destination directory with the server default.
 */
#include "library/UploadImpl.hpp"

#include "library/TransferConstants.hpp"

namespace Halvoric::Qrv {

UploadImpl::UploadImpl() : TransferImpl(TransferDirection::UPLOAD) {
  setDestinationDir(UPLOAD_DESTINATION_DIR_DEFAULT);
}

}  // namespace Halvoric::Qrv
