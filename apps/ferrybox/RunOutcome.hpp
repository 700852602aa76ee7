#pragma once
// What a finished run means for the user beyond the transfer's own state. The transfer may
// complete while items the user named were lost on the way: an object the server did not hold,
// a file the server refused. Such a run, and one that selected nothing to transfer, is a failed
// run for the program: exit code 4 and one "Transfer error" line that says how many items failed
// and names the first. The transfer's state, counts and records are left as they are.
#include <optional>
#include <string>
#include <vector>

#include "library/TransferState.hpp"
#include "service/FileStat.hpp"
#include "service/TransferStats.hpp"

namespace Halvoric::Qrv {

// Status of a named item that was not found, in the per-file report.
inline const std::string FILE_STATUS_NOT_FOUND = "NOT_FOUND";
// Error names of the program's own result lines (the library's names serve for items not
// found).
inline const std::string ERR_FILES_IN_ERROR = "FILES_IN_ERROR";
inline const std::string ERR_NOTHING_SELECTED = "NOTHING_SELECTED";

// `files` followed by one entry per item not found (status FILE_STATUS_NOT_FOUND, sizes 0).
[[nodiscard]] std::vector<FileStat> withItemsNotFound(std::vector<FileStat> files,
                                                      const std::vector<std::string>& notFound);

// The error of a run whose transfer completed, as "<NAME> - <text>", or nothing when it lost
// nothing:
//  - items not found or in error: "<n> of <m> items failed; the first: <item>", where n counts
//    the items not found and the files in error, m the items the run had to transfer plus those
//    not found, and <item> names the first item not found (else the first file in error) with
//    its reason; NAME is the library's not-found error for the direction when the first item
//    was not found, else FILES_IN_ERROR;
//  - no item at all (nothing to transfer, nothing skipped, no file listed), or the user's
//    filters left every candidate out (`filtersLeftEverythingOut`): NOTHING_SELECTED with
//    "Nothing was selected to transfer: " and what that means for the direction.
// Names are shown with their control characters escaped.
[[nodiscard]] std::optional<std::string> completedRunError(const TransferStats& stats,
                                                           const std::vector<std::string>& notFound,
                                                           bool download,
                                                           bool filtersLeftEverythingOut = false);

struct RunOutcome {
  int exitCode = 1;
  std::optional<std::string> error;  // the program's own error line (after "Transfer error: ")
};

// FAILED 4, CANCELLED 3, any state but the final three 1; COMPLETED 0, or 4 with the error of
// completedRunError when it gives one.
[[nodiscard]] RunOutcome runOutcome(TransferState state, const TransferStats& stats,
                                    const std::vector<std::string>& notFound, bool download,
                                    bool filtersLeftEverythingOut = false);

}  // namespace Halvoric::Qrv
