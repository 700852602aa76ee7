/*
 * Tests TransferErrorsMap against a catalogue of message ids written out here. They cover lookup
 * by id and processCoreErrorMessage, which turns a core message (id, severity, engine text,
 * transfer state, transfer id and an optional direction) into a CoreErrorOutcome. The outcome
 * holds an optional TransferError, a log line, and whether that line is logged regardless of
 * verbosity. The tests also cover engineText's bounded copy of a character buffer and
 * notFoundItemName's extraction of a quoted name.
 */
#include "library/TransferErrorsMap.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "messages/miob.hpp"

namespace Halvoric::Qrv {
namespace {

using T = TransferErrorType;
using S = TransferState;

// Texts shared by several ids; every message is compared character for character, spacing and
// punctuation included.
const std::string kNoConnection = "Unable to establish a connection to the Halvoric Server.";
const std::string kUnexpected =
    "The Halvoric Server returned an unexpected response during file transfer. Your transfer has "
    "been canceled.";
const std::string kSslComm =
    "Transfer authentication error due to an SSL communication error with the Halvoric Server.";
const std::string kSslConfig = "Transfer authentication error due to an SSL configuration error.";
const std::string kBadCredentials = "Transfer authentication error due to invalid credentials.";
// An empty catalogue message. For these ids processCoreErrorMessage uses the engine's own text
// instead, as the 41028 and 6163 cases below show.
const std::string kEngineText = "";

// One expected catalogue entry; several ids may map to the same type and message.
struct Row {
  int id;
  T type;
  std::string message;
};

// The whole catalogue, written out independently of the table it checks.
const std::vector<Row> kCatalogue = {
    {41502, T::HOST_NOT_FOUND_ERROR, kNoConnection},
    {41300, T::HOST_NOT_FOUND_ERROR, kNoConnection},
    {41400, T::HOST_NOT_FOUND_ERROR, kNoConnection},
    {6163, T::INSUFFICIENT_MEMORY, kEngineText},
    {41001, T::READ_CHANNEL_ERROR, "Unable to read any data from the Halvoric Server."},
    {41003, T::WRITE_CHANNEL_ERROR, "Unable to write any data to the Halvoric Server."},
    {41111, T::DATA_CHANNEL_TO_SERVER_FAILURE, kNoConnection},
    {60065, T::LOST_HEART_BEAT, "The connection to the Halvoric Server was lost.'"},
    {41015, T::CERTIFICATE_REJECTED, " Halvoric Server's SSL certificate was rejected."},
    {30117, T::FILESEQ_NOT_FOUND, kUnexpected},
    {41115, T::SERVER_MALFORMED_DATA, kUnexpected},
    {41128, T::UNEXPECTED_DATA, kUnexpected},
    {9021, T::UNSUPPORTED_TRANSPORT,
     "The transport property setting specifies an unsupported transport type."},
    {9022, T::AGENT_NAME_TOO_LONG, "The agent name property is too long."},
    {9023, T::INVALID_URL_IN_LIST, "Encountered a URL with an invalid format."},
    {30011, T::INVALID_DESTINATION_DIR, "The destination dir property setting is invalid."},
    {30199, T::INVALID_DESTINATION_DIR, "The destination dir property setting is invalid."},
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
    {41100, T::NO_TRUSTED_CA_CERT_CONFIGURED, kSslConfig},
    {41101, T::INCOMPLETE_AGENT_OR_PROTOCOL_INFO,
     "Transfer authentication error due to an incomplete configuration."},
    {41102, T::ERROR_LOADING_CONFIGURED_CA_CERT, kSslConfig},
    {41103, T::INSUFFICIENT_MEMORY_TO_LOAD_CA_CERT, kSslComm},
    {41107, T::ERROR_CREATING_SSL_CONTEXT, kSslComm},
    {41108, T::ERROR_BINDING_CA_CERT_TO_SSL_CONTEXT, kSslComm},
    {41109, T::INCOMPLETE_USER_CREDENTIALS,
     "Transfer authentication error due to missing credentials."},
    {41027, T::INVALID_CREDENTIALS, kBadCredentials},
    {9165, T::INVALID_CREDENTIALS, kBadCredentials},
    {9166, T::INVALID_CREDENTIALS, kBadCredentials},
};

// Every row must be found with a matching id, type and message. The absent list mixes edge values
// (0, -1, 65535) with ids that other tests treat as uncatalogued.
TEST(TransferErrorsMap, EveryCatalogueRow) {
  const TransferErrorsMap map;
  for (const Row& row : kCatalogue) {
    const ErrorMapEntry* entry = map.getEntryForMessageId(row.id);
    // ASSERT_NE ends the test before a null entry would be dereferenced.
    ASSERT_NE(entry, nullptr) << row.id;
    EXPECT_EQ(entry->msgId, row.id);
    EXPECT_EQ(entry->errorType, row.type) << row.id;
    EXPECT_EQ(entry->message, row.message) << row.id;
  }
  for (int absent : {0, 1, 41301, 41134, 41135, 41110, 60150, 60148, -1, 65535}) {
    EXPECT_EQ(map.getEntryForMessageId(absent), nullptr) << absent;
  }
}

// Some ids yield an error only in certain states or severities. 41001 and 60065 count while
// CONNECTED but not while TRANSFERRING or QUEUED. 41300 counts while CONNECTING but not while
// CONNECTED. 41108 counts only as SEV_ERROR, while the 41125 and 60102 warnings do produce errors.
// Uncatalogued ids never produce one. Every error carries the given transfer id and an empty
// property.
TEST(TransferErrorsMap, CoreMessagesToErrors) {
  struct Case {
    const char* what;
    int id;
    int severity;
    S state;
    std::string engineText;
    // When type is nullopt, outcome.error must be null and the remaining fields are ignored.
    std::optional<T> type;  // none: no error record
    std::string message;
  };
  // Engine text with a trailing line feed; the resulting error message drops it, and "\r\n" is
  // dropped in the same way.
  const std::string engine41028 = "41028 File 'a.txt' could not be located\n";
  const std::vector<Case> cases = {
      {"read error while connected", 41001, SEV_ERROR, S::CONNECTED, "x", T::READ_CHANNEL_ERROR,
       "Unable to read any data from the Halvoric Server."},
      {"read error while transferring", 41001, SEV_ERROR, S::TRANSFERRING, "x", std::nullopt, ""},
      {"data channel failure while connected", 41111, SEV_ERROR, S::CONNECTED, "x",
       T::DATA_CHANNEL_TO_SERVER_FAILURE, kNoConnection},
      {"lost heartbeat while queued", 60065, SEV_ERROR, S::QUEUED, "x", std::nullopt, ""},
      {"lost heartbeat while connected", 60065, SEV_ERROR, S::CONNECTED, "x", T::LOST_HEART_BEAT,
       "The connection to the Halvoric Server was lost.'"},
      {"no socket while connecting", 41300, SEV_ERROR, S::CONNECTING, "x", T::HOST_NOT_FOUND_ERROR,
       kNoConnection},
      {"no session while idle", 41400, SEV_ERROR, S::IDLE, "x", T::HOST_NOT_FOUND_ERROR,
       kNoConnection},
      {"no udp session while started", 41502, SEV_ERROR, S::STARTED, "x", T::HOST_NOT_FOUND_ERROR,
       kNoConnection},
      {"no socket while connected", 41300, SEV_ERROR, S::CONNECTED, "x", std::nullopt, ""},
      {"write error in any state", 41003, SEV_ERROR, S::TRANSFERRING, "x", T::WRITE_CHANNEL_ERROR,
       "Unable to write any data to the Halvoric Server."},
      {"engine text used, line break dropped", 41028, SEV_ERROR, S::TRANSFERRING, engine41028,
       T::NO_FILES_TO_DOWNLOAD, "41028 File 'a.txt' could not be located"},
      {"engine text for memory", 6163, SEV_ERROR, S::STARTED, "no memory\r\n",
       T::INSUFFICIENT_MEMORY, "no memory"},
      {"warning still reported", 41125, SEV_WARN, S::CONNECTED, "x", T::INVALID_FILE_RETRY_COUNT,
       "Invalid file retry property value."},
      {"throttle warning", 60102, SEV_WARN, S::STARTED, "x", T::INVALID_BANDWIDTH_THROTTLE,
       "The bandwidth throttle property setting is invalid."},
      {"credentials after cancel", 41027, SEV_ERROR, S::CANCELLING, "x", T::INVALID_CREDENTIALS,
       kBadCredentials},
      {"CA binding failure", 41108, SEV_ERROR, S::CONNECTING, "x",
       T::ERROR_BINDING_CA_CERT_TO_SSL_CONTEXT, kSslComm},
      {"unexpected agent line", 41108, SEV_INFO, S::CONNECTED, "agent line", std::nullopt, ""},
      {"41108 as warning", 41108, SEV_WARN, S::CONNECTED, "x", std::nullopt, ""},
      {"uncatalogued refused connect", 41301, SEV_ERROR, S::CONNECTING, "x", std::nullopt, ""},
      {"server process output", 60150, SEV_ERROR, S::TRANSFERRING, "x", std::nullopt, ""},
  };
  const TransferErrorsMap map;
  for (const Case& c : cases) {
    // SCOPED_TRACE attaches the case description to every failure inside this iteration.
    SCOPED_TRACE(c.what);
    CoreErrorOutcome outcome =
        map.processCoreErrorMessage(c.id, c.severity, c.engineText, c.state, "t-9");
    // Skips the checks below, which would dereference a null error.
    if (!c.type) {
      EXPECT_EQ(outcome.error, nullptr);
      continue;
    }
    ASSERT_NE(outcome.error, nullptr);
    EXPECT_EQ(outcome.error->getErrorType(), *c.type);
    EXPECT_EQ(outcome.error->getErrorMessage(), c.message);
    EXPECT_EQ(outcome.error->getTransferId(), "t-9");
    EXPECT_EQ(outcome.error->getErrorProperty(), "");
  }
}

// logLine is the engine text ending in exactly one line feed: one is appended when missing, none
// is added when present, and empty text gives "\n". The text is copied literally, so "%s" stays as
// it is. Among these ids only 60150 is not forced, so its line is logged only when verbose;
// uncatalogued 41301 is still logged.
TEST(TransferErrorsMap, LogLine) {
  struct Case {
    int id;
    std::string text;
    std::string line;
    bool forced;
  };
  const std::vector<Case> cases = {
      {41001, "41001 Error reading\n", "41001 Error reading\n", true},  // never doubled
      {41301, "refused", "refused\n", true},                            // uncatalogued: log only
      {60150, "process said %s\n", "process said %s\n", false},         // verbose only
      {60149, "process info", "process info\n", true},
      {41028, "", "\n", true},
  };
  const TransferErrorsMap map;
  for (const Case& c : cases) {
    CoreErrorOutcome outcome =
        map.processCoreErrorMessage(c.id, SEV_ERROR, c.text, S::CONNECTED, "t");
    EXPECT_EQ(outcome.logLine, c.line) << c.id;
    EXPECT_EQ(outcome.logForced, c.forced) << c.id;
  }
}

// engineText copies at most the given length and stops at the first NUL. A length of zero or less,
// or a null pointer, gives an empty string.
TEST(TransferErrorsMap, EngineTextBounds) {
  // The array has no terminator after 'd', so a length of 5 must stop at the NUL at index 3.
  const char text[] = {'a', 'b', 'c', '\0', 'd'};
  EXPECT_EQ(TransferErrorsMap::engineText(text, 5), "abc");  // stops at a NUL
  EXPECT_EQ(TransferErrorsMap::engineText(text, 2), "ab");   // never reads past length
  EXPECT_EQ(TransferErrorsMap::engineText(text, 0), "");
  EXPECT_EQ(TransferErrorsMap::engineText(text, -4), "");
  EXPECT_EQ(TransferErrorsMap::engineText(nullptr, 10), "");
}

// The not-found message names a local file on an upload and a remote object on a download.
TEST(TransferErrorsMap, NotFoundFollowsTheDirection) {
  const TransferErrorsMap map;
  const std::string text = "41028 File '/home/u/a.txt' could not be located\n";
  const CoreErrorOutcome upload = map.processCoreErrorMessage(
      41028, SEV_ERROR, text, S::TRANSFERRING, "t", TransferDirection::UPLOAD);
  ASSERT_NE(upload.error, nullptr);
  EXPECT_EQ(upload.error->getErrorType(), T::SPECIFIED_FILE_DOES_NOT_EXIST);
  EXPECT_EQ(upload.error->getErrorMessage(), "41028 File '/home/u/a.txt' could not be located");
  const CoreErrorOutcome download = map.processCoreErrorMessage(
      41028, SEV_ERROR, text, S::TRANSFERRING, "t", TransferDirection::DOWNLOAD);
  ASSERT_NE(download.error, nullptr);
  EXPECT_EQ(download.error->getErrorType(), T::NO_FILES_TO_DOWNLOAD);
  // Other messages keep their type whatever the direction.
  const CoreErrorOutcome other = map.processCoreErrorMessage(41029, SEV_ERROR, "x", S::CONNECTED,
                                                             "t", TransferDirection::UPLOAD);
  ASSERT_NE(other.error, nullptr);
  EXPECT_EQ(other.error->getErrorType(), T::EXCEPTION_FILES_PROPERTY_NOTFOUND);
}

// A name is returned only for id 41028 and only when the text reads File '...' could not be
// located. The closing quote is the one before that phrase, so a quote inside the name is kept. A
// leading space, a missing id prefix and a trailing "\r\n" are accepted. An empty name gives an
// empty string, not nullopt, while other wording or another id gives nullopt.
TEST(TransferErrorsMap, NotFoundItemName) {
  struct Case {
    int id;
    std::string text;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {41028, "41028 File 'store/a.bin' could not be located\n", "store/a.bin"},
      {41028, " 41028 File 'a' could not be located", "a"},
      {41028, "File 'it's here' could not be located\r\n", "it's here"},  // quotes inside
      {41028, "File '' could not be located", ""},
      {41028, "File 'a' was not located", std::nullopt},
      {41028, "", std::nullopt},
      {41029, "41029 None of the files specified were found", std::nullopt},
      {41208, "41208 File 'a' could not be located", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TransferErrorsMap::notFoundItemName(c.id, c.text), c.name) << c.text;
  }
}

}  // namespace
}  // namespace Halvoric::Qrv
