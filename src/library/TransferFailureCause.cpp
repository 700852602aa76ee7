/*
 * Turns the engine's error messages and an attempt's completion code into one failure cause per
 * attempt, and the run's final error. beginRun resets everything and turns collecting on; while it
 * is on, noteEngineMessage records, under the mutex, the strongest explained message, the first
 * unexplained one, how many items were not found and any connection lost during set-up. endAttempt
 * combines these with the completion code into the attempt's cause, counts failed attempts, keeps
 * the cause as the run's last and clears the per-attempt state. finalError and lastCauseText read
 * only that last cause; the static rules below hold all the mapping and touch no member state.
 */
#include "library/TransferFailureCause.hpp"

#include <algorithm>
#include <cctype>

#include "engine/cte_candidates.hpp"
#include "library/TransferErrorsMap.hpp"
#include "messages/miob.hpp"

namespace Halvoric::Qrv {

namespace {

using T = TransferErrorType;

// Weights of the messages within an attempt: the one naming the cause at the lowest level (the
// socket, the certificate, the probe, the item) wins over the session's summary of it.
constexpr int kWeightSpecific = 3;
// Lower than kWeightSpecific, so a session summary never replaces a specific message already kept;
// because the comparison in noteEngineMessage is strictly greater, the earlier of two equal-weight
// messages stays.
constexpr int kWeightSummary = 2;

// Engine message ids that explain a failure.
constexpr int kMsgItemNotFound = 41028;
// Its cause text is built from the requested names (nothingFound), not from the message body.
constexpr int kMsgNothingFound = 41029;
// ... and those that tell how a connection was lost while the control channel was set up.
constexpr int kMsgReadError = 41001;
// The two "closed" and "timed out" handshake ids are recorded without detail; the "error" and
// "wait error" ids also keep the system error text after their marker (see noteConnectionLoss).
constexpr int kMsgHandshakeClosed = 41005;
constexpr int kMsgHandshakeError = 41006;
constexpr int kMsgHandshakeWaitError = 41007;
constexpr int kMsgHandshakeTimedOut = 41008;
constexpr int kMsgLogonFailed = 41110;
constexpr int kMsgConnectTimedOut = 41135;

// Completion codes of an attempt (the engine's, and the library's for a failed connection).
constexpr int kCodeChannelCreate = 11;
constexpr int kCodeResources = 12;
constexpr int kCodeJobDescription = 14;
constexpr int kCodeAuthentication = 15;
constexpr int kCodeMissingItems = 17;
constexpr int kCodeDataMode = 22;
constexpr int kCodePrepackage = 24;
constexpr int kCodeBadDataHost = 26;
constexpr int kCodeUnexpectedElement = 32;
constexpr int kCodeAuthorization = 33;
constexpr int kCodeControlChannel = 38;
constexpr int kCodeChannelRead = 41;
constexpr int kCodeNoHeartbeat = 45;
constexpr int kCodeNothingFound = 58;
constexpr int kCodeBadDestination = 60;
constexpr int kCodeNotConnected = 61;
constexpr int kCodePermissions = 64;

// Looked up by a linear scan of kMessageRules after the two not-found ids have been handled, so
// the first row with a matching id decides.
struct MessageRule {
  int msgId;
  T type;
  int weight;
};

// Messages whose own text names the cause; the rest of the catalogue is used as it stands.
constexpr MessageRule kMessageRules[] = {
    // Name look-up and socket creation.
    {41300, T::HOST_NOT_FOUND_ERROR, kWeightSpecific},
    {41400, T::HOST_NOT_FOUND_ERROR, kWeightSpecific},
    {41500, T::HOST_NOT_FOUND_ERROR, kWeightSpecific},
    {41501, T::HOST_NOT_FOUND_ERROR, kWeightSpecific},
    {41509, T::HOST_NOT_FOUND_ERROR, kWeightSpecific},
    // Connections refused, timed out or unreachable (host and port in the text).
    {41301, T::CONNECTION_FAILURE, kWeightSpecific},
    {41401, T::CONNECTION_FAILURE, kWeightSpecific},
    {41502, T::CONNECTION_FAILURE, kWeightSpecific},
    {41504, T::CONNECTION_FAILURE, kWeightSpecific},
    // TLS: handshake failures, and the rejected certificate with its reason.
    {41004, T::CONNECTION_FAILURE, kWeightSpecific},
    {41005, T::CONNECTION_FAILURE, kWeightSpecific},
    {41006, T::CONNECTION_FAILURE, kWeightSpecific},
    {41007, T::CONNECTION_FAILURE, kWeightSpecific},
    {41008, T::CONNECTION_FAILURE, kWeightSpecific},
    {41012, T::CONNECTION_FAILURE, kWeightSpecific},
    {41015, T::CERTIFICATE_REJECTED, kWeightSpecific},
    // The load-balancer probe.
    {41148, T::CONNECTION_FAILURE, kWeightSpecific},
    // Channels that failed or ended under a running transfer.
    {41001, T::READ_CHANNEL_ERROR, kWeightSpecific},
    {41018, T::READ_CHANNEL_ERROR, kWeightSpecific},
    {41112, T::READ_CHANNEL_ERROR, kWeightSpecific},
    {41003, T::WRITE_CHANNEL_ERROR, kWeightSpecific},
    {60065, T::LOST_HEART_BEAT, kWeightSpecific},
    // The session's summaries of a failed connection.
    {41110, T::CONNECTION_FAILURE, kWeightSummary},
    {41134, T::CONNECTION_FAILURE, kWeightSummary},
    {41135, T::CONNECTION_FAILURE, kWeightSummary},
    {41111, T::DATA_CHANNEL_TO_SERVER_FAILURE, kWeightSummary},
    {41137, T::READ_CHANNEL_ERROR, kWeightSummary},
};

// A download reports missing remote objects; every other direction reports a missing local file.
T notFoundType(TransferDirection direction) {
  return direction == TransferDirection::DOWNLOAD ? T::DOWNLOAD_FILES_DO_NOT_EXIST
                                                  : T::SPECIFIED_FILE_DOES_NOT_EXIST;
}

// Nothing the run asked for was found: names what was asked for.
FailureCause nothingFound(TransferDirection direction, const std::vector<std::string>& requested) {
  const bool download = direction == TransferDirection::DOWNLOAD;
  const std::string noun = download ? "remote object" : "file";
  const std::string where = download ? " on the transfer server" : "";
  FailureCause cause{notFoundType(direction), ""};
  // One name is quoted; an empty list gives a generic sentence; several give a count and the
  // first. Example: an upload asking for {"a", "b", "c"} gives "None of the 3 files named was
  // found; the first: 'a'".
  if (requested.size() == 1) {
    cause.text = "The " + noun + " '" + requested.front() + "' was not found" + where;
  } else if (requested.empty()) {
    cause.text = "None of the " + noun + "s named was found" + where;
  } else {
    cause.text = "None of the " + std::to_string(requested.size()) + " " + noun +
                 "s named was found" + where + "; the first: '" + requested.front() + "'";
  }
  return cause;
}

// Line feed is not counted as blank, so trimmed keeps a '\n' at either end.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

// The text after `marker` in a message body (the system's error text), or empty.
std::string textAfter(std::string_view body, std::string_view marker) {
  // Only the first occurrence of the marker counts; everything after it, trimmed, is returned.
  const std::size_t at = body.find(marker);
  if (at == std::string_view::npos)
    return {};
  return std::string(trimmed(body.substr(at + marker.size())));
}

}  // namespace

// ---- Pure rules -------------------------------------------------------------------------------

std::string TransferFailureCause::messageBody(int msgId, std::string_view engineText) {
  std::string_view text = engineText;
  // Trailing CR/LF go first, so an otherwise empty line ends up empty.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  // The display form starts with the message number, padded on the left, and one blank.
  std::string_view rest = text;
  // Leading spaces are skipped only to test for the number; when it does not match, the returned
  // text keeps them.
  while (!rest.empty() && rest.front() == ' ')
    rest.remove_prefix(1);
  const std::string number = std::to_string(msgId);
  // The number must be followed by a blank and more text. Example: id 41301 with "  41301 Unable
  // to connect\r\n" gives "Unable to connect"; "413010 x" or a bare "41301" is returned as it
  // stands.
  if (rest.size() > number.size() && rest.compare(0, number.size(), number) == 0 &&
      rest[number.size()] == ' ') {
    text = rest.substr(number.size() + 1);
  }
  return std::string(text);
}

std::string TransferFailureCause::describeEndpoints(const std::string& urlList) {
  std::vector<std::string> endpoints;
  std::size_t start = 0;
  // Using <= visits the part after a trailing separator too; an empty or unparsable part is simply
  // skipped.
  while (start <= urlList.size()) {
    std::size_t end = urlList.find_first_of("\n|", start);
    if (end == std::string::npos)
      end = urlList.size();
    cte_url url;
    const std::string_view alternative =
        trimmed(std::string_view(urlList).substr(start, end - start));
    if (!alternative.empty() && cte_parse_url(alternative, url)) {
      std::string text = url.relayed ? url.server + " via " + url.relay : url.server;
      text += ":" + std::to_string(url.port);
      // Duplicates are dropped but the first-seen order is kept, so "a|a" yields one endpoint.
      if (std::find(endpoints.begin(), endpoints.end(), text) == endpoints.end())
        endpoints.push_back(std::move(text));
    }
    start = end + 1;
  }
  if (endpoints.empty())
    return "the transfer server";
  std::string joined;
  for (const std::string& e : endpoints)
    joined += (joined.empty() ? "" : ", ") + e;
  return joined;
}

std::optional<TransferFailureCause::MessageCause> TransferFailureCause::causeOfMessage(
    int msgId, std::string_view engineText, TransferDirection direction,
    const std::vector<std::string>& requested) {
  // The order decides the cause: the nothing-found id, then the item-not-found id, then
  // kMessageRules, then the catalogue.
  const std::string body = messageBody(msgId, engineText);
  if (msgId == kMsgNothingFound)
    return MessageCause{nothingFound(direction, requested), kWeightSpecific};
  if (msgId == kMsgItemNotFound)
    return MessageCause{{notFoundType(direction), body}, kWeightSpecific};
  for (const MessageRule& rule : kMessageRules) {
    if (rule.msgId == msgId)
      return MessageCause{{rule.type, body}, rule.weight};
  }
  // A function-local static, built once on first use; its initialisation is thread-safe by the
  // language rules.
  static const TransferErrorsMap catalogue;
  if (const ErrorMapEntry* row = catalogue.getEntryForMessageId(msgId)) {
    // The catalogue's own text is preferred; the engine's message body is used only when the
    // catalogue row has none. Catalogue causes all weigh as specific.
    const std::string text = row->message.empty() ? body : std::string(row->message);
    return MessageCause{{row->errorType, text}, kWeightSpecific};
  }
  return std::nullopt;
}

FailureCause TransferFailureCause::causeOfExitCode(int exitCode, const std::string& endpoints,
                                                   const std::string& detail,
                                                   TransferDirection direction,
                                                   const std::vector<std::string>& requested) {
  // Prepared once for the sentences that put the endpoints at the end after " at ".
  const std::string at = " at " + endpoints;
  switch (exitCode) {
    case kCodeNotConnected:
      return {T::CONNECTION_FAILURE, "Unable to connect to " + endpoints};
    case kCodeAuthentication:
      return {T::CONNECTION_FAILURE, "The secure connection to " + endpoints +
                                         " could not be established (TLS handshake or log-on "
                                         "failed)"};
    case kCodeChannelRead:
      return {T::READ_CHANNEL_ERROR,
              "The connection to " + endpoints + " was dropped during the transfer"};
    case kCodeControlChannel:
      return {T::READ_CHANNEL_ERROR, "The control channel to " + endpoints + " failed"};
    case kCodeNoHeartbeat:
      return {T::LOST_HEART_BEAT, "The transfer server" + at + " stopped answering"};
    case kCodeChannelCreate:
    case kCodeDataMode:
      return {T::DATA_CHANNEL_TO_SERVER_FAILURE,
              "The data channel to " + endpoints + " could not be set up"};
    case kCodeResources:
      return {T::INSUFFICIENT_MEMORY, "The transfer could not create its manifest or streams"};
    case kCodeJobDescription:
      return {T::UNEXPECTED_ERROR, "The job could not be sent to the transfer server" + at};
    case kCodePrepackage:
      return {T::UNEXPECTED_ERROR, "The transfer server" + at + " could not prepare the job"};
    case kCodeBadDataHost:
      return {T::SERVER_MALFORMED_DATA,
              "The transfer server" + at + " named a data channel host that is too long"};
    case kCodeUnexpectedElement:
      return {T::UNEXPECTED_DATA, "The transfer server" + at + " sent unexpected data"};
    case kCodeAuthorization:
      return {T::INVALID_CREDENTIALS, "The transfer server" + at + " refused the user"};
    case kCodeNothingFound:
      return nothingFound(direction, requested);
    case kCodeMissingItems:
      return {notFoundType(direction), "Some of the items named were not found"};
    case kCodeBadDestination:
      return {T::INVALID_DESTINATION_DIR, "The destination folder is not valid on the server"};
    case kCodePermissions:
      return {T::FILE_ENTRY_CANNOT_BE_OPENED,
              "Items failed for lack of permission" +
                  (detail.empty() ? std::string() : "; the first: " + detail)};
    // An unlisted code falls back to the attempt's first unexplained message, or, with none, to
    // the bare code: code 99 gives "The transfer failed with completion code 99".
    default:
      break;
  }
  if (!detail.empty())
    return {T::UNEXPECTED_ERROR, detail};
  return {T::UNEXPECTED_ERROR,
          "The transfer failed with completion code " + std::to_string(exitCode)};
}

// ---- Collecting -------------------------------------------------------------------------------

void TransferFailureCause::beginRun(TransferDirection direction,
                                    std::vector<std::string> requested) {
  std::lock_guard<std::mutex> lock(_mutex);
  _collecting = true;
  _direction = direction;
  _requested = std::move(requested);
  // Run-wide state is cleared together with the attempt's, so finalError returns null for a new
  // run until one of its attempts fails.
  _best.reset();
  _lesser.clear();
  _notFound = 0;
  _firstNotFound.clear();
  forgetConnectionLoss();
  _attempts = 0;
  _last.reset();
}

void TransferFailureCause::endRun() {
  std::lock_guard<std::mutex> lock(_mutex);
  // Gathered state is left in place; only beginRun clears it.
  _collecting = false;
}

bool TransferFailureCause::noteEngineMessage(int msgId, int severity, std::string_view engineText) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_collecting)
    return false;
  // Non-error messages still return true so the caller treats them as handled, but they change
  // nothing.
  if (severity != SEV_ERROR)
    return true;
  // Connection-loss facts are taken from every error message, including ones that causeOfMessage
  // also explains.
  noteConnectionLoss(msgId, messageBody(msgId, engineText));
  // The postfix increment stores the body only for the first not-found message of the attempt.
  if (msgId == kMsgItemNotFound && _notFound++ == 0)
    _firstNotFound = messageBody(msgId, engineText);
  if (auto found = causeOfMessage(msgId, engineText, _direction, _requested)) {
    // Example: a summary 41110 (weight 2) followed by 41301 (weight 3) keeps 41301; in the reverse
    // order 41301 stays because 2 is not greater than 3.
    if (!_best || found->weight > _best->weight)
      _best = std::move(found);
  } else if (_lesser.empty()) {
    _lesser = messageBody(msgId, engineText);
  }
  return true;
}

void TransferFailureCause::noteConnectionLoss(int msgId, const std::string& body) {
  switch (msgId) {
    case kMsgHandshakeClosed:
    case kMsgHandshakeTimedOut:
      // The first handshake message of the attempt wins; later ones are ignored.
      if (_handshakeLoss == 0)
        _handshakeLoss = msgId;
      break;
    case kMsgHandshakeError:
    case kMsgHandshakeWaitError:
      if (_handshakeLoss == 0) {
        _handshakeLoss = msgId;
        _handshakeDetail =
            textAfter(body, msgId == kMsgHandshakeError ? "Transport layer error: "
                                                        : "Transport layer wait error: ");
      }
      break;
    case kMsgLogonFailed:
      _logonFailed = true;
      break;
    case kMsgConnectTimedOut:
      _connectTimedOut = true;
      break;
    case kMsgReadError:
      // Kept only for a read error on the control channel; the text after "': " is taken as the
      // system error.
      if (_readError.empty() && body.find(" control channel ") != std::string::npos)
        _readError = textAfter(body, "': ");
      break;
    default:
      break;
  }
}

std::optional<FailureCause> TransferFailureCause::connectionLost(
    const std::string& endpoints) const {
  // Without a handshake loss the failure is described as happening during the log-on.
  const std::string during =
      _handshakeLoss != 0 ? "the secure (TLS) handshake" : std::string("the log-on");
  // A handshake cut short by the connect limit timed out, whatever its channel then said.
  if (_handshakeLoss == kMsgHandshakeTimedOut || (_handshakeLoss != 0 && _connectTimedOut))
    return FailureCause{T::CONNECTION_FAILURE,
                        "The secure (TLS) handshake with " + endpoints + " timed out"};
  // Checked after the timeout case, because a timeout needs a handshake loss and the connect limit
  // to apply.
  if (_handshakeLoss == 0 && !_logonFailed)
    return std::nullopt;
  // The handshake's detail when a handshake message was seen, otherwise the control channel's read
  // error.
  const std::string detail = _handshakeLoss != 0 ? _handshakeDetail : _readError;
  if (!detail.empty())
    return FailureCause{T::CONNECTION_FAILURE, "The connection to " + endpoints +
                                                   " failed during " + during + ": " + detail};
  // A log-on that failed without a refusal ran out of time (the session then says the
  // connection timed out) or lost its connection.
  if (_handshakeLoss == 0 && _connectTimedOut)
    return FailureCause{T::CONNECTION_FAILURE,
                        "The log-on at " + endpoints + " got no answer in time"};
  // A handshake reported closed, or a log-on failure with no handshake message and no timeout, is
  // told as a close by the server; the remaining error ids without detail get the plain sentence.
  if (_handshakeLoss == kMsgHandshakeClosed || _handshakeLoss == 0)
    return FailureCause{T::CONNECTION_FAILURE, "The connection to " + endpoints +
                                                   " was closed by the server during " + during};
  return FailureCause{T::CONNECTION_FAILURE,
                      "The connection to " + endpoints + " failed during " + during};
}

std::optional<FailureCause> TransferFailureCause::endAttempt(int exitCode,
                                                             const std::string& urlList) {
  std::lock_guard<std::mutex> lock(_mutex);
  std::optional<FailureCause> cause;
  std::optional<FailureCause> lost;
  // Connection-loss facts are consulted only for the library's "not connected" code.
  if (exitCode == kCodeNotConnected)
    lost = connectionLost(describeEndpoints(urlList));
  if (exitCode != 0) {
    ++_attempts;
    if (lost) {
      // Precedence: connection loss, then the best message, then the completion-code rule.
      cause = lost;
    } else if (_best) {
      cause = _best->cause;
      // Rewritten only when the winning cause is the first not-found message itself. Example:
      // three not-found messages give "3 items were not found; the first: " plus the first body.
      if (_notFound > 1 && cause->text == _firstNotFound) {
        cause->text =
            std::to_string(_notFound) + " items were not found; the first: " + _firstNotFound;
      }
    } else {
      cause =
          causeOfExitCode(exitCode, describeEndpoints(urlList), _lesser, _direction, _requested);
    }
    // Only failed attempts replace the run's last cause and count; code 0 returns nothing.
    _last = cause;
  }
  // The attempt's state is cleared on every call, including after success, so the next attempt
  // starts empty.
  _best.reset();
  _lesser.clear();
  _notFound = 0;
  _firstNotFound.clear();
  forgetConnectionLoss();
  return cause;
}

void TransferFailureCause::forgetConnectionLoss() {
  _handshakeLoss = 0;
  _handshakeDetail.clear();
  _logonFailed = false;
  _connectTimedOut = false;
  _readError.clear();
}

std::shared_ptr<TransferError> TransferFailureCause::finalError(
    const std::string& transferId) const {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_last)
    return nullptr;
  std::string text = _last->text;
  // Example: a run that failed three times appends "; the transfer gave up after 3 attempts".
  if (_attempts > 1)
    text += "; the transfer gave up after " + std::to_string(_attempts) + " attempts";
  return std::make_shared<TransferError>(_last->type, transferId, text);
}

std::string TransferFailureCause::lastCauseText() const {
  std::lock_guard<std::mutex> lock(_mutex);
  // Serves log lines between attempts, where no failure yet gives "unknown cause".
  return _last ? _last->text : std::string("unknown cause");
}

}  // namespace Halvoric::Qrv
