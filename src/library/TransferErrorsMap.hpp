// The error catalogue: which engine messages become TransferError records, with which type and
// user-facing text.
#ifndef FERRYBOX_LIBRARY_TRANSFERERRORSMAP_HPP
#define FERRYBOX_LIBRARY_TRANSFERERRORSMAP_HPP

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "library/TransferDirection.hpp"
#include "library/TransferError.hpp"
#include "library/TransferState.hpp"

namespace Halvoric::Qrv {

// One row of the catalogue. An empty message means "use the engine's own text".
struct ErrorMapEntry {
  int msgId;
  TransferErrorType errorType;
  std::string_view message;
};

// What the library does with one numbered message from the engine (see
// TransferErrorsMap::processCoreErrorMessage).
struct CoreErrorOutcome {
  // The line to log: the engine text without its trailing line breaks, plus one line feed.
  // Outside text: log it as the argument of a "%s", never as a format.
  std::string logLine;
  // True when the line is logged in every mode; false when only in verbose mode.
  bool logForced = true;
  // The error record to raise as TRANSFER_ERROR_TYPE, or null when the message raises none.
  std::shared_ptr<TransferError> error;
};

// Immutable after construction; every member may be called from any thread at once.
class TransferErrorsMap {
 public:
  // Builds the id index over the static table (the first row wins for a repeated id).
  TransferErrorsMap();

  // The catalogue row for an engine message id, or null when the id is not catalogued. The
  // row lives as long as the program.
  const ErrorMapEntry* getEntryForMessageId(int msgId) const;

  // The row for a message as the engine reported it, or null when the message raises no error.
  // Like getEntryForMessageId, except that message 41108 counts only when reported as an error
  // (severity 0): the engine reports a failure to bind the CA certificate under that id as an
  // error, but also uses it, as information, for any unexpected line the server sends while
  // the remote agent starts, and that line is no certificate failure.
  const ErrorMapEntry* getEntryForMessage(int msgId, int severity) const;

  // Whether a catalogued message is reported while the transfer is in `state`: 41001, 41111 and
  // 60065 (channel failures) only while CONNECTED; 41300, 41400 and 41502 (cannot reach the
  // server) only while IDLE, STARTED or CONNECTING; every other id in any state.
  static bool isReportedInState(int msgId, TransferState state) noexcept;

  // The whole handling of one numbered engine message:
  //  - the log line (forced, except for message 60150, server process error output, which is
  //    logged only in verbose mode);
  //  - the error, when the message is catalogued (getEntryForMessage), reported in this state
  //    (isReportedInState): type from the row, text from the row or, for a row without text,
  //    the engine text without its trailing line breaks. The not-found message 41028 names a
  //    local file on an upload: there its error is SPECIFIED_FILE_DOES_NOT_EXIST, not
  //    NO_FILES_TO_DOWNLOAD.
  // Never throws except std::bad_alloc.
  CoreErrorOutcome processCoreErrorMessage(
      int msgId, int severity, std::string_view engineText, TransferState state,
      const std::string& transferId,
      TransferDirection direction = TransferDirection::DOWNLOAD) const;

  // The item a not-found message (41028, "File '<name>' could not be located", with or without
  // its leading message number) names, or nothing for any other message.
  static std::optional<std::string> notFoundItemName(int msgId, std::string_view engineText);
  // Whether the message says that none of the items asked for was found (41029).
  static bool isNothingFoundMessage(int msgId) noexcept { return msgId == 41029; }

  // The engine's text as handed to the library's output routine: `length` bytes at `text`, up
  // to the first NUL; empty for a null text or a negative length.
  static std::string_view engineText(const char* text, int length) noexcept;

  // The message id that ends the static table.
  static constexpr int kEndOfTable = -1;

 private:
  std::map<int, const ErrorMapEntry*> _msgIdMap;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_TRANSFERERRORSMAP_HPP
