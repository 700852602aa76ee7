// Direction of a transfer.
#ifndef FERRYBOX_LIBRARY_TRANSFERDIRECTION_HPP
#define FERRYBOX_LIBRARY_TRANSFERDIRECTION_HPP

namespace Halvoric::Qrv {

enum class TransferDirection : int { UPLOAD = 0, DOWNLOAD = 1 };

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_TRANSFERDIRECTION_HPP
