#pragma once

// Build number and build date, set by the build (see cmake/BuildInfo.cmake).
namespace Halvoric::Qrv::BuildInfo {
extern const char* const number;  // decimal text, e.g. "602"
extern const char* const date;    // "Mmm dd yyyy hh:mm:ss"
}  // namespace Halvoric::Qrv::BuildInfo
