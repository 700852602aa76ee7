#pragma once

// Process exit codes of ferrybox.
namespace Halvoric::Qrv {
inline constexpr int RESULT_TRANSFER_COMPLETED = 0;
inline constexpr int RESULT_UNKNOWN_ERROR = 1;  // any other final state, or an application error
inline constexpr int RESULT_INVALID_CONFIG = 2;
inline constexpr int RESULT_TRANSFER_CANCELLED = 3;
inline constexpr int RESULT_TRANSFER_FAILED = 4;
}  // namespace Halvoric::Qrv
