// The transfer library's version text (also part of the user agent of published statistics).
#ifndef FERRYBOX_LIBRARY_LIBRARYVERSION_HPP
#define FERRYBOX_LIBRARY_LIBRARYVERSION_HPP

namespace Halvoric::Qrv {

inline constexpr const char* LIB_VERSION = "1.0";

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_LIBRARYVERSION_HPP
