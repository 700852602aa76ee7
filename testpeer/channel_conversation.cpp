/*
 * Runs the server side of a channel's connect and log-on conversation and parses the fault scripts
 * that can interrupt it. `run()` reads the connect line, sends the handshake request, accepts TLS
 * with the context for the client's encryption word, reads the user line, gathers `itc_param`
 * pieces until the `userdata` line, then checks the credentials. Before each stage's answer it
 * asks `faultAt()` for a scripted fault; when one exists, `play()` acts it out and the
 * conversation ends. Every step writes a JSON event to the shared `EventLog`, and unexpected lines
 * pass through `loggableLine()` so parameter and password content stays out of the log.
 */
#include "channel_conversation.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <iterator>

#include "http_server.hpp"

namespace ferrybox::testpeer {

namespace {

// One row per fault kind: `name` is both the script word and the logged name, and `needsText` says
// whether `parseFault` demands "=TEXT" (true) or refuses it (false).
struct KindInfo {
  FaultKind kind;
  std::string_view name;
  bool needsText;
};

// `faultKindName` returns "?" for any kind that has no row here, so each new `FaultKind` needs a
// row.
constexpr KindInfo kKinds[] = {
    {FaultKind::Silence, "silence", false},   {FaultKind::Drop, "drop", false},
    {FaultKind::Rst, "rst", false},           {FaultKind::Line, "line", true},
    {FaultKind::VuzPc, "vuz_pc", true},       {FaultKind::Reject, "reject", false},
    {FaultKind::ItcFault, "itc_fault", true},
};

// Stage words for `parseFault` and `faultStageName`; a stage with no row here is logged as "?".
constexpr std::pair<FaultStage, std::string_view> kStages[] = {
    {FaultStage::Connect, "connect"},
    {FaultStage::Handshake, "handshake"},
    {FaultStage::Logon, "logon"},
    {FaultStage::Auth, "auth"},
};

// Silence, Drop and Rst fit every stage, Line and VuzPc every stage but Handshake, and Reject and
// ItcFault only Auth. The final return is reached only for a value outside the enumerators.
bool allowed(FaultStage stage, FaultKind kind) {
  switch (kind) {
    case FaultKind::Silence:
    case FaultKind::Drop:
    case FaultKind::Rst:
      return true;
    case FaultKind::Line:
    case FaultKind::VuzPc:
      return stage != FaultStage::Handshake;
    case FaultKind::Reject:
    case FaultKind::ItcFault:
      return stage == FaultStage::Auth;
  }
  return false;
}

// `substr` clamps to the text's size, so a text shorter than the prefix simply compares unequal
// and nothing throws.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string_view faultStageName(FaultStage stage) {
  for (const auto& [s, name] : kStages)
    if (s == stage)
      return name;
  return "?";
}

std::string_view faultKindName(FaultKind kind) {
  for (const KindInfo& k : kKinds)
    if (k.kind == kind)
      return k.name;
  return "?";
}

// Splits at the first ':' and then at the first '=' after it, so TEXT may itself hold ':' or '='.
// For example, "logon:line=a=b" gives stage logon, kind line, text "a=b". `out` is written only
// when every check passes.
std::string parseFault(std::string_view script, Fault& out) {
  const std::size_t colon = script.find(':');
  if (colon == std::string_view::npos)
    return "a fault is STAGE:KIND[=TEXT]";
  const std::string_view stageName = script.substr(0, colon);
  std::string_view kindPart = script.substr(colon + 1);
  std::optional<std::string_view> text;
  if (const std::size_t eq = kindPart.find('='); eq != std::string_view::npos) {
    text = kindPart.substr(eq + 1);
    kindPart = kindPart.substr(0, eq);
  }
  const auto* stage = std::find_if(std::begin(kStages), std::end(kStages),
                                   [&](const auto& s) { return s.second == stageName; });
  if (stage == std::end(kStages))
    return "unknown fault stage '" + std::string(stageName) + "' (connect, handshake, logon, auth)";
  const auto* kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                                  [&](const KindInfo& k) { return k.name == kindPart; });
  if (kind == std::end(kKinds))
    return "unknown fault kind '" + std::string(kindPart) +
           "' (silence, drop, rst, line=TEXT, vuz_pc=TEXT, reject, itc_fault=TEXT)";
  if (!allowed(stage->first, kind->kind))
    return "fault kind " + std::string(kind->name) + " is not possible at stage " +
           std::string(stage->second);
  // An empty TEXT still counts as present: "connect:drop=" is refused with "takes no text", while
  // "logon:line=" is accepted with an empty line to send.
  if (kind->needsText != text.has_value())
    return kind->needsText ? "fault kind " + std::string(kind->name) + " needs =TEXT"
                           : "fault kind " + std::string(kind->name) + " takes no text";
  if (text && text->find_first_of("\r\n") != std::string_view::npos)
    return "fault text must not hold CR or LF";
  out.stage = stage->first;
  out.kind = kind->kind;
  out.text = text ? std::string(*text) : std::string();
  return {};
}

// For "connect h1 itc high", the rest after the prefix is "h1 itc high": the blank sits at 2, the
// name is "h1" and "high" goes to `parseEncryptionWord`. A doubled blank puts the blank at 0 and
// the line is refused. `host` and `enc` stay untouched on failure.
bool parseConnectLine(std::string_view line, std::string& host, ChannelEncryption& enc) {
  constexpr std::string_view kConnect = "connect ";
  if (!startsWith(line, kConnect))
    return false;
  line.remove_prefix(kConnect.size());
  const std::size_t blank = line.find(' ');
  if (blank == 0 || blank == std::string_view::npos)
    return false;
  const std::string_view name = line.substr(0, blank);
  std::string_view rest = line.substr(blank + 1);
  constexpr std::string_view kItc = "itc ";
  if (!startsWith(rest, kItc))
    return false;
  rest.remove_prefix(kItc.size());
  const auto word = parseEncryptionWord(rest);
  if (!word)
    return false;
  host = std::string(name);
  enc = *word;
  return true;
}

// `rfind` takes the last `" version=`, so a name may contain quotes. In `user " version=3` the
// match starts on the opening quote (v=5, under 6) and the line is refused. `from_chars` refuses
// overflow, and a value below zero is refused too.
bool parseUserLine(std::string_view line, std::string& name, int& version) {
  constexpr std::string_view kUser = "user \"";
  constexpr std::string_view kVersion = "\" version=";
  if (!startsWith(line, kUser))
    return false;
  const std::size_t v = line.rfind(kVersion);
  if (v == std::string_view::npos || v < kUser.size())
    return false;
  const std::string_view digits = line.substr(v + kVersion.size());
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < 0)
    return false;
  name = std::string(line.substr(kUser.size(), v - kUser.size()));
  version = value;
  return true;
}

// The prefixes match without a following blank, so any line starting with them is masked.
// "userdata abc" is logged as "userdata <12 bytes>".
std::string loggableLine(std::string_view line) {
  for (std::string_view secret : {"itc_param", "userdata"}) {
    if (startsWith(line, secret))
      return std::string(secret) + " <" + std::to_string(line.size()) + " bytes>";
  }
  return std::string(line);
}

ChannelConversation::ChannelConversation(const ConversationOptions& options,
                                         const TlsServerContexts& tls, EventLog& log)
    : options_(options), tls_(tls), log_(log) {}

// Returns the first fault for `stage` in the options' order; any later fault for the same stage is
// never played.
const Fault* ChannelConversation::faultAt(FaultStage stage) const {
  for (const Fault& f : options_.faults)
    if (f.stage == stage)
      return &f;
  return nullptr;
}

void ChannelConversation::logReceivedLine(std::string_view line) const {
  log_.write(JsonObject().str("event", "line").str("text", loggableLine(line)));
}

// On a clean end of stream it only finishes. Any other read result is first reported by
// `endOnReadFailure`, which closes, and `finish()` is still called afterwards.
void ChannelConversation::logLinesUntilClose(PeerConnection& conn) const {
  std::string line;
  for (;;) {
    const PeerConnection::ReadResult r = conn.readLine(line);
    if (r != PeerConnection::ReadResult::Line) {
      if (r != PeerConnection::ReadResult::Eof)
        endOnReadFailure(conn, r, "a line");
      conn.finish();
      return;
    }
    logReceivedLine(line);
  }
}

// End of stream leaves only the console line. An over-long line or a read error also writes an
// event, and an error while TLS is active is logged as "tls_error" with the raw error text. A
// `Line` result returns without closing.
void ChannelConversation::endOnReadFailure(PeerConnection& conn, PeerConnection::ReadResult r,
                                           std::string_view expecting) const {
  std::string what;
  switch (r) {
    case PeerConnection::ReadResult::Eof:
      what = "end of stream";
      break;
    case PeerConnection::ReadResult::TooLong:
      what = "line longer than " + std::to_string(PeerConnection::kMaxLine) + " bytes";
      log_.write(JsonObject().str("event", "error").str("text", what));
      break;
    case PeerConnection::ReadResult::Error:
      what = "read error: " + conn.lastError();
      if (conn.tlsActive())
        log_.write(JsonObject().str("event", "tls_error").str("text", conn.lastError()));
      else
        log_.write(JsonObject().str("event", "error").str("text", what));
      break;
    case PeerConnection::ReadResult::Line:
      return;
  }
  ferrybox::testpeer::logLine("transfer " + conn.peer() + ": " + what + " while waiting for " +
                              std::string(expecting));
  conn.close();
}

// Both the event and the console line come before the action, so the log shows the fault even when
// the connection is already gone. For Line, Reject and ItcFault the client's replies are logged
// only when the write succeeded; the connection is closed either way.
void ChannelConversation::play(PeerConnection& conn, const Fault& fault) const {
  log_.write(JsonObject()
                 .str("event", "fault")
                 .str("stage", faultStageName(fault.stage))
                 .str("kind", faultKindName(fault.kind)));
  ferrybox::testpeer::logLine("transfer " + conn.peer() + ": fault " +
                              std::string(faultStageName(fault.stage)) + ":" +
                              std::string(faultKindName(fault.kind)));
  switch (fault.kind) {
    case FaultKind::Silence:
      conn.waitForClientClose();
      conn.close();
      return;
    case FaultKind::Drop:
      conn.close();
      return;
    case FaultKind::Rst:
      conn.closeWithReset();
      return;
    case FaultKind::Line:
      if (conn.writeLine(fault.text))
        logLinesUntilClose(conn);
      conn.close();
      return;
    case FaultKind::VuzPc:
      // A clean end: the line, close_notify when TLS carries the conversation, then FIN.
      if (conn.writeLine("vuz_pc: " + fault.text) && conn.tlsActive())
        (void)conn.sendCloseNotify();
      conn.closeGracefully();
      return;
    case FaultKind::Reject:
      if (conn.writeLine("login rejected: invalid credentials"))
        logLinesUntilClose(conn);
      conn.close();
      return;
    case FaultKind::ItcFault:
      if (conn.writeLine("itc_param FAULT " + fault.text))
        logLinesUntilClose(conn);
      conn.close();
      return;
  }
}

bool ChannelConversation::run(PeerConnection& conn, LogonInfo& info) const {
  using RR = PeerConnection::ReadResult;
  const std::string& who = conn.peer();
  std::string line;

  // 1. The connect line, in clear.
  RR r = conn.readLine(line);
  if (r != RR::Line) {
    endOnReadFailure(conn, r, "the connect line");
    return false;
  }
  // Probes are recognised only when a responder is set. Otherwise "serverconnect" falls through to
  // `parseConnectLine` and is refused like any other line.
  if (probe_ != nullptr && line == "serverconnect") {
    probe_->serveDirect(conn);
    return false;
  }
  // The refused line is logged through `loggableLine`, so a misplaced parameter or password line
  // shows only its kind and length.
  if (!parseConnectLine(line, info.host, info.encryption)) {
    logReceivedLine(line);
    ferrybox::testpeer::logLine("transfer " + who + ": not a connect line; closing");
    conn.closeGracefully();
    return false;
  }
  log_.write(JsonObject()
                 .str("event", "connect")
                 .str("host", info.host)
                 .str("enc", encryptionWord(info.encryption)));
  if (const Fault* f = faultAt(FaultStage::Connect)) {
    play(conn, *f);
    return false;
  }
  if (!conn.writeLine("initiateSSLhandshake")) {
    conn.close();
    return false;
  }

  // 2. The TLS handshake.
  if (const Fault* f = faultAt(FaultStage::Handshake)) {
    play(conn, *f);
    return false;
  }
  // The handshake always runs, even for "off"; only after it succeeds does `continueInClear`
  // switch an "off" channel back to the raw socket.
  if (!conn.acceptTls(tls_.context(info.encryption))) {
    log_.write(JsonObject().str("event", "tls_error").str("text", conn.lastError()));
    ferrybox::testpeer::logLine("transfer " + who + ": TLS handshake failed: " + conn.lastError());
    conn.close();
    return false;
  }
  if (info.encryption == ChannelEncryption::Off)
    conn.continueInClear();

  // 3. The user line.
  r = conn.readLine(line);
  if (r != RR::Line) {
    endOnReadFailure(conn, r, "the user line");
    return false;
  }
  // The host-information probe is only recognised on an "itc high" connection, and only in place
  // of the user line.
  if (probe_ != nullptr && info.encryption == ChannelEncryption::High && line == kHostInfoRequest) {
    probe_->answerRelayed(conn, info.host);
    return false;
  }
  if (!parseUserLine(line, info.user, info.clientVersion)) {
    logReceivedLine(line);
    ferrybox::testpeer::logLine("transfer " + who + ": not a user line; closing");
    conn.closeGracefully();
    return false;
  }
  log_.write(
      JsonObject().str("event", "user").str("name", info.user).num("version", info.clientVersion));
  if (const Fault* f = faultAt(FaultStage::Logon)) {
    play(conn, *f);
    return false;
  }
  // The three answer lines go out in one write. The version is the configured `versionReply`, not
  // the client's number.
  if (!conn.writeAll("user=" + info.user + "\nversion=" + std::to_string(options_.versionReply) +
                     "\ndomain=testpeer\n")) {
    conn.close();
    return false;
  }

  // 4. The parameter block and the encrypted password.
  ItcBlockAssembler block;
  std::string userdata;
  for (;;) {
    r = conn.readLine(line);
    if (r != RR::Line) {
      endOnReadFailure(conn, r, "itc_param or userdata");
      return false;
    }
    constexpr std::string_view kItc = "itc_param ";
    constexpr std::string_view kUserdata = "userdata ";
    const std::string_view view(line);
    if (startsWith(view, kItc)) {
      if (!block.addPiece(view.substr(kItc.size()))) {
        log_.write(JsonObject().str("event", "error").str("text", "parameter block too large"));
        ferrybox::testpeer::logLine("transfer " + who + ": parameter block over " +
                                    std::to_string(ItcBlockAssembler::kDefaultLimit) +
                                    " bytes; closing");
        conn.closeGracefully();
        return false;
      }
      continue;
    }
    if (startsWith(view, kUserdata)) {
      userdata = view.substr(kUserdata.size());
      break;
    }
    logReceivedLine(line);
    ferrybox::testpeer::logLine("transfer " + who + ": unexpected line during log-on; closing");
    conn.closeGracefully();
    return false;
  }
  info.itc = parseItcBlock(block.block());
  // Only the parameter names are logged; their values may hold secrets.
  std::vector<std::string> keys;
  keys.reserve(info.itc.entries.size());
  for (const ItcEntry& e : info.itc.entries)
    keys.push_back(e.name);
  log_.write(JsonObject()
                 .str("event", "itc_block")
                 .num("length", static_cast<int64_t>(block.block().size()))
                 .num("pieces", static_cast<int64_t>(block.pieces()))
                 .strings("keys", keys));
  if (info.itc.malformed > 0)
    ferrybox::testpeer::logLine("transfer " + who + ": " + std::to_string(info.itc.malformed) +
                                " parameter entries without name=value were ignored");

  // Both checks are computed before any decision. The password is compared by length first, then
  // with `CRYPTO_memcmp`, and is wiped right away whether or not it matched.
  std::string password;
  const UserdataError ue = decryptUserdata(tls_.privateKey(), userdata, password);
  const bool userOk = info.user == options_.user;
  const bool passwordOk =
      ue == UserdataError::None && password.size() == options_.password.size() &&
      CRYPTO_memcmp(password.data(), options_.password.data(), password.size()) == 0;
  OPENSSL_cleanse(password.data(), password.size());
  const bool ok = userOk && passwordOk;
  log_.write(JsonObject().str("event", "userdata").flag("ok", ok));
  // The console gets the first reason in order: an unknown user, then a userdata decryption error,
  // then a wrong password.
  if (!ok)
    ferrybox::testpeer::logLine("transfer " + who + ": log-on refused: " +
                                (!userOk ? std::string("unknown user")
                                 : ue != UserdataError::None
                                     ? "userdata " + std::string(userdataErrorText(ue))
                                     : std::string("wrong password")));
  // An Auth fault is played after the credentials were checked and logged, whatever the result, so
  // "auth:reject" refuses even correct credentials.
  if (const Fault* f = faultAt(FaultStage::Auth)) {
    play(conn, *f);
    return false;
  }
  if (!ok) {
    if (conn.writeLine("login rejected: invalid credentials"))
      logLinesUntilClose(conn);
    conn.close();
    return false;
  }
  // The parameter reply is sent only when pairs are configured, and always before "userdata-ok".
  if (!options_.itcReply.empty() && !conn.writeLine(formatItcReply(options_.itcReply))) {
    conn.close();
    return false;
  }
  if (!conn.writeLine("userdata-ok")) {
    conn.close();
    return false;
  }
  ferrybox::testpeer::logLine("transfer " + who + ": " + info.user + " logged on (" +
                              std::string(encryptionWord(info.encryption)) + ")");
  return true;
}

}  // namespace ferrybox::testpeer
