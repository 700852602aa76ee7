/*
 * Turns a numbered engine message into a log line and, when catalogued, a TransferError. A static
 * table ending in a kEndOfTable row is indexed by id into _msgIdMap once, in the constructor;
 * later lookups only read the map and the table. processCoreErrorMessage chains the pieces: it
 * builds the log line, finds the row through getEntryForMessage, filters by state with
 * isReportedInState, and retypes 41028 on uploads. notFoundItemName and engineText are standalone
 * helpers over raw engine text.
 */
#include "library/TransferErrorsMap.hpp"

#include <cstring>

#include "messages/miob.hpp"

namespace Halvoric::Qrv {

namespace {

using T = TransferErrorType;

// User-facing texts shared by several rows; they and the inline literals have static storage, so
// row messages never dangle.
constexpr std::string_view kNoConnection =
    "Unable to establish a connection to the Halvoric Server.";
constexpr std::string_view kCannotRead = "Unable to read any data from the Halvoric Server.";
constexpr std::string_view kCannotWrite = "Unable to write any data to the Halvoric Server.";
constexpr std::string_view kLostConnection = "The connection to the Halvoric Server was lost.'";
constexpr std::string_view kCertificateRejected =
    " Halvoric Server's SSL certificate was rejected.";
constexpr std::string_view kUnexpectedResponse =
    "The Halvoric Server returned an unexpected response during file transfer. Your transfer has "
    "been canceled.";
constexpr std::string_view kSslConfiguration =
    "Transfer authentication error due to an SSL configuration error.";
constexpr std::string_view kSslCommunication =
    "Transfer authentication error due to an SSL communication error with the Halvoric Server.";
constexpr std::string_view kInvalidCredentials =
    "Transfer authentication error due to invalid credentials.";
constexpr std::string_view kInvalidDestinationDir =
    "The destination dir property setting is invalid.";
// Rows holding this empty text get the engine's own text instead, because processCoreErrorMessage
// tests the row message with empty().
constexpr std::string_view kEngineText = "";

// The catalogue, in its historical order; ends with kEndOfTable.
constexpr ErrorMapEntry errorMap[] = {
    {41502, T::HOST_NOT_FOUND_ERROR, kNoConnection},
    {41300, T::HOST_NOT_FOUND_ERROR, kNoConnection},
    {41400, T::HOST_NOT_FOUND_ERROR, kNoConnection},
    {6163, T::INSUFFICIENT_MEMORY, kEngineText},
    {41001, T::READ_CHANNEL_ERROR, kCannotRead},
    {41003, T::WRITE_CHANNEL_ERROR, kCannotWrite},
    {41111, T::DATA_CHANNEL_TO_SERVER_FAILURE, kNoConnection},
    {60065, T::LOST_HEART_BEAT, kLostConnection},
    {41015, T::CERTIFICATE_REJECTED, kCertificateRejected},
    {30117, T::FILESEQ_NOT_FOUND, kUnexpectedResponse},
    {41115, T::SERVER_MALFORMED_DATA, kUnexpectedResponse},
    {41128, T::UNEXPECTED_DATA, kUnexpectedResponse},
    {9021, T::UNSUPPORTED_TRANSPORT,
     "The transport property setting specifies an unsupported transport type."},
    {9022, T::AGENT_NAME_TOO_LONG, "The agent name property is too long."},
    {9023, T::INVALID_URL_IN_LIST, "Encountered a URL with an invalid format."},
    {30011, T::INVALID_DESTINATION_DIR, kInvalidDestinationDir},
    {30199, T::INVALID_DESTINATION_DIR, kInvalidDestinationDir},
    {41106, T::UNSUPPORTED_ENCRYPTION_TYPE,
     "The encryption property setting specifies an unsupported encryption type."},
    {41125, T::INVALID_FILE_RETRY_COUNT, "Invalid file retry property value."},
    {60102, T::INVALID_BANDWIDTH_THROTTLE, "The bandwidth throttle property setting is invalid."},
    {41132, T::NO_DESTINATION_DIR_DEFINED, "The destination dir property setting is missing."},
    {41146, T::NO_SANDBOX_DEFINED, "The sandbox directory property setting is invalid."},
    {41028, T::NO_FILES_TO_DOWNLOAD, kEngineText},
    {41029, T::EXCEPTION_FILES_PROPERTY_NOTFOUND, "No files property specified."},
    {41147, T::FILE_ENTRY_NOT_REG_FILE_OR_DIR,
     "The file property specifies a file which can not be transferred because its file type is "
     "unsupported."},
    {30151, T::FILE_ENTRY_CANNOT_BE_OPENED, kEngineText},
    {30193, T::UNSUPPORTED_FILE_TYPE, "Encountered an unsupported file type."},
    {41131, T::UNSUPPORTED_FILE_DISPOSITION_REQUEST,
     "Encountered an unsupported file disposition request."},
    {41100, T::NO_TRUSTED_CA_CERT_CONFIGURED, kSslConfiguration},
    {41101, T::INCOMPLETE_AGENT_OR_PROTOCOL_INFO,
     "Transfer authentication error due to an incomplete configuration."},
    {41102, T::ERROR_LOADING_CONFIGURED_CA_CERT, kSslConfiguration},
    {41103, T::INSUFFICIENT_MEMORY_TO_LOAD_CA_CERT, kSslCommunication},
    {41107, T::ERROR_CREATING_SSL_CONTEXT, kSslCommunication},
    {41108, T::ERROR_BINDING_CA_CERT_TO_SSL_CONTEXT, kSslCommunication},
    {41109, T::INCOMPLETE_USER_CREDENTIALS,
     "Transfer authentication error due to missing credentials."},
    {41027, T::INVALID_CREDENTIALS, kInvalidCredentials},
    {9165, T::INVALID_CREDENTIALS, kInvalidCredentials},
    {9166, T::INVALID_CREDENTIALS, kInvalidCredentials},
    {TransferErrorsMap::kEndOfTable, T::UNKNOWN_ERROR, kEngineText},
};

// Ids with special handling: 41108 is filtered by severity, 60150 is logged only in verbose mode
// and has no row, so it never raises an error, and 41028 drives the upload retyping and
// notFoundItemName.
constexpr int kCaBindingMessage = 41108;
constexpr int kServerProcessErrorMessage = 60150;
constexpr int kItemNotFoundMessage = 41028;

// Drops any run of '\n' and '\r' from the end, e.g. "disk full\r\n" becomes "disk full"; a text of
// only line breaks becomes empty. The result still views the caller's buffer.
std::string_view withoutTrailingLineBreaks(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

TransferErrorsMap::TransferErrorsMap() {
  // Stops at the sentinel row, so that row must stay last; emplace does not overwrite, so for a
  // repeated id the earlier row would win.
  for (const ErrorMapEntry* row = errorMap; row->msgId != kEndOfTable; ++row) {
    _msgIdMap.emplace(row->msgId, row);  // keeps the first row of a repeated id
  }
}

const ErrorMapEntry* TransferErrorsMap::getEntryForMessageId(int msgId) const {
  auto it = _msgIdMap.find(msgId);
  return it == _msgIdMap.end() ? nullptr : it->second;
}

const ErrorMapEntry* TransferErrorsMap::getEntryForMessage(int msgId, int severity) const {
  // A 41108 at any severity other than SEV_ERROR yields null before the map is consulted; every
  // other id goes straight to the id lookup.
  if (msgId == kCaBindingMessage && severity != SEV_ERROR) {
    return nullptr;
  }
  return getEntryForMessageId(msgId);
}

bool TransferErrorsMap::isReportedInState(int msgId, TransferState state) noexcept {
  // Only six ids depend on the state; any other id, catalogued or not, returns true, leaving the
  // decision to the catalogue lookup.
  switch (msgId) {
    case 41001:
    case 41111:
    case 60065:
      return state == TransferState::CONNECTED;
    case 41300:
    case 41400:
    case 41502:
      return state == TransferState::IDLE || state == TransferState::STARTED ||
             state == TransferState::CONNECTING;
    default:
      return true;
  }
}

CoreErrorOutcome TransferErrorsMap::processCoreErrorMessage(int msgId, int severity,
                                                            std::string_view engineText,
                                                            TransferState state,
                                                            const std::string& transferId,
                                                            TransferDirection direction) const {
  CoreErrorOutcome outcome;
  // The log line is built before any filtering, so every message is logged even when it raises no
  // error.
  const std::string_view text = withoutTrailingLineBreaks(engineText);
  outcome.logLine.reserve(text.size() + 1);
  outcome.logLine.append(text);
  outcome.logLine.push_back('\n');
  outcome.logForced = msgId != kServerProcessErrorMessage;

  const ErrorMapEntry* entry = getEntryForMessage(msgId, severity);
  // Uncatalogued or wrong-state messages return with only the log line; e.g. 41001 arriving while
  // CONNECTING is logged but not raised.
  if (entry == nullptr || !isReportedInState(msgId, state)) {
    return outcome;
  }
  // A row without text takes the engine text already stripped of trailing line breaks, so the
  // error message matches the log line minus its final line feed.
  const std::string_view message = entry->message.empty() ? text : entry->message;
  TransferErrorType type = entry->errorType;
  // Only the type changes here; the message still comes from the 41028 row.
  if (msgId == kItemNotFoundMessage && direction == TransferDirection::UPLOAD) {
    type = T::SPECIFIED_FILE_DOES_NOT_EXIST;  // a local file, not a download
  }
  outcome.error = std::make_shared<TransferError>(type, transferId, std::string(message));
  return outcome;
}

std::optional<std::string> TransferErrorsMap::notFoundItemName(int msgId,
                                                               std::string_view engineText) {
  if (msgId != kItemNotFoundMessage) {
    return std::nullopt;
  }
  std::string_view text = withoutTrailingLineBreaks(engineText);
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  // The number prefix is optional: "41028 File 'a.txt' could not be located" and "File 'a.txt'
  // could not be located" both yield "a.txt".
  const std::string number = std::to_string(msgId) + " ";
  if (text.substr(0, number.size()) == number) {
    text.remove_prefix(number.size());
  }
  constexpr std::string_view kHead = "File '";
  constexpr std::string_view kTail = "' could not be located";
  // The length check comes first so the tail offset cannot underflow; "File '' could not be
  // located" still passes and gives the empty name.
  if (text.size() < kHead.size() + kTail.size() || text.substr(0, kHead.size()) != kHead ||
      text.substr(text.size() - kTail.size()) != kTail) {
    return std::nullopt;
  }
  return std::string(text.substr(kHead.size(), text.size() - kHead.size() - kTail.size()));
}

std::string_view TransferErrorsMap::engineText(const char* text, int length) noexcept {
  if (text == nullptr || length <= 0) {
    return {};
  }
  // memchr searches at most length bytes, so the scan stays inside the span; e.g. "ab\0cd" with
  // length 5 gives "ab".
  const void* nul = std::memchr(text, '\0', static_cast<std::size_t>(length));
  const std::size_t size = nul == nullptr
                               ? static_cast<std::size_t>(length)
                               : static_cast<std::size_t>(static_cast<const char*>(nul) - text);
  return {text, size};
}

}  // namespace Halvoric::Qrv
