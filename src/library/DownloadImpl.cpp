/*
 * A TransferImpl whose direction is fixed to DOWNLOAD when it is constructed.
 */
#include "library/DownloadImpl.hpp"

namespace Halvoric::Qrv {

DownloadImpl::DownloadImpl() : TransferImpl(TransferDirection::DOWNLOAD) {}

}  // namespace Halvoric::Qrv
