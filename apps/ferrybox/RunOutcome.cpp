/*
 * Turns a finished transfer into the program's exit code and error line. runOutcome switches on
 * the final state, and only COMPLETED consults completedRunError. That function counts failed
 * records and items not found, then builds the message from the anonymous-namespace helpers, which
 * supply quoted names and direction-specific texts. withItemsNotFound separately appends the
 * not-found items to the per-file report without touching the transfer's own records.
 */
#include "RunOutcome.hpp"

#include <algorithm>

#include "Console.hpp"
#include "ExitCodes.hpp"
#include "bridge/FileTypes.hpp"
#include "library/TransferError.hpp"

namespace Halvoric::Qrv {

namespace {

std::string quoted(const std::string& name) {
  // Every name in the error line goes through here, so each is escaped before it is quoted.
  return "'" + escapeControlCharacters(name) + "'";
}

std::string notFoundText(const std::string& name, bool download) {
  return download ? "the remote object " + quoted(name) + " was not found on the transfer server"
                  : "the file " + quoted(name) + " was not found";
}

std::string notFoundErrorName(bool download) {
  return TransferError::getErrorTypeAsString(
      download ? TransferErrorType::DOWNLOAD_FILES_DO_NOT_EXIST
               : TransferErrorType::SPECIFIED_FILE_DOES_NOT_EXIST);
}

std::string nothingSelected(bool download) {
  return ERR_NOTHING_SELECTED + " - Nothing was selected to transfer: " +
         (download ? std::string("the filters let none of the objects the server offered through")
                   : std::string("no item named is a regular file or folder that the filters "
                                 "let through"));
}

}  // namespace

std::vector<FileStat> withItemsNotFound(std::vector<FileStat> files,
                                        const std::vector<std::string>& notFound) {
  for (const std::string& name : notFound) {
    FileStat stat;
    stat._fileName = name;
    stat._fileStatus = FILE_STATUS_NOT_FOUND;
    files.push_back(std::move(stat));
  }
  return files;
}

std::optional<std::string> completedRunError(const TransferStats& stats,
                                             const std::vector<std::string>& notFound,
                                             bool download, bool filtersLeftEverythingOut) {
  std::uint64_t listedInError = 0;
  const FileStat* firstInError = nullptr;
  for (const FileStat& file : stats._fileStats) {
    if (file._fileStatus == FileDispositionTypes::FAILED) {
      ++listedInError;
      if (firstInError == nullptr) {
        firstInError = &file;
      }
    }
  }
  // The larger of the counter and the listed records is taken, so a failure that is counted but
  // not listed, or listed but not counted, still fails the run; e.g. counter 1 and 3 FAILED
  // records give 3.
  const std::uint64_t inError = std::max<std::uint64_t>(stats._filesInError, listedInError);
  const std::uint64_t failed = inError + notFound.size();
  if (failed == 0) {
    const bool nothing = stats._filesToTransfer == 0 && stats._filesSkipped == 0 &&
                         stats._filesTransferred == 0 && stats._fileStats.empty();
    if (nothing || filtersLeftEverythingOut) {
      return nothingSelected(download);
    }
    return std::nullopt;
  }
  // The total never falls below the failures: with 2 to transfer, 1 not found and 4 in error,
  // failed is 5 and items is max(5, 3) = 5, giving "5 of 5 items failed".
  const std::uint64_t items = std::max(failed, stats._filesToTransfer + notFound.size());
  std::string name = ERR_FILES_IN_ERROR;
  std::string text = std::to_string(failed) + " of " + std::to_string(items) + " items failed";
  // A not-found item takes precedence for both the error name and the item named, even when files
  // are also in error.
  if (!notFound.empty()) {
    name = notFoundErrorName(download);
    text += "; the first: " + notFoundText(notFound.front(), download);
  } else if (firstInError != nullptr) {
    text += "; the first: " + quoted(firstInError->_fileName);
  }
  return name + " - " + text;
}

RunOutcome runOutcome(TransferState state, const TransferStats& stats,
                      const std::vector<std::string>& notFound, bool download,
                      bool filtersLeftEverythingOut) {
  switch (state) {
    case TransferState::FAILED:
      return {RESULT_TRANSFER_FAILED, std::nullopt};
    case TransferState::CANCELLED:
      return {RESULT_TRANSFER_CANCELLED, std::nullopt};
    case TransferState::COMPLETED: {
      std::optional<std::string> error =
          completedRunError(stats, notFound, download, filtersLeftEverythingOut);
      // A completed run that lost items exits with the same code as a failed transfer, but carries
      // its own error text.
      const int code = error ? RESULT_TRANSFER_FAILED : RESULT_TRANSFER_COMPLETED;
      return {code, std::move(error)};
    }
    default:
      return {RESULT_UNKNOWN_ERROR, std::nullopt};
  }
}

}  // namespace Halvoric::Qrv
