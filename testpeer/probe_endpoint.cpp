/*
 * Plays the probe side of the transfer server with at most one scripted fault. parseProbeFault
 * turns "probe:KIND[=VALUE]" into ProbeOptions through the kFaults table. serveDirect handles
 * "serverconnect" probes: it may fail before TLS, sends the clear handshake line, and accepts TLS
 * with the certificate from load() or else the channel's. It then checks the host-information
 * request and calls answer. answerRelayed goes straight to answer, which sends the JSON host name
 * or plays the answer-stage fault, then waits for the client to close. load() must run before
 * serving, since serveDirect only reads own_.
 */
#include "probe_endpoint.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <thread>
#include <utility>

#include "http_server.hpp"

namespace ferrybox::testpeer {

namespace {

// One row per fault kind: the text after "probe:" that selects it, and whether a "=VALUE" is
// accepted.
struct FaultInfo {
  ProbeFault fault;
  std::string_view name;
  bool takesValue;
};

// Used both for parsing and for naming. The refusal text in parseProbeFault lists the same names
// by hand, so a new row needs that text updated too.
constexpr FaultInfo kFaults[] = {
    {ProbeFault::NoHandshake, "no-handshake", false},
    {ProbeFault::GarbageLine, "garbage-line", false},
    {ProbeFault::TlsSilence, "tls-silence", false},
    {ProbeFault::NoAnswer, "no-answer", false},
    {ProbeFault::Garbage, "garbage", false},
    {ProbeFault::Split, "split", true},
    {ProbeFault::SplitRecords, "split-records", false},
    {ProbeFault::FailFirst, "fail-first", true},
    {ProbeFault::LongName, "long-name", true},
    {ProbeFault::InvalidName, "invalid-name", false},
    {ProbeFault::Rst, "rst", false},
};

constexpr std::string_view kGarbageLine = "hello? this is not a handshake request";
constexpr std::string_view kGarbageAnswer = "<hostinfo>not json</hostinfo>";
constexpr std::string_view kInvalidName = "bad host\r\nname";

}  // namespace

bool isProbeFault(std::string_view text) {
  // substr clamps to the text's length, so input shorter than six characters simply compares
  // unequal.
  return text.substr(0, 6) == "probe:";
}

std::string_view probeFaultName(ProbeFault fault) {
  for (const FaultInfo& f : kFaults)
    if (f.fault == fault)
      return f.name;
  // ProbeFault::None has no row, so it and any value missing from the table are named "none".
  return "none";
}

std::string parseProbeFault(std::string_view text, ProbeOptions& out) {
  if (!isProbeFault(text))
    return "a probe fault is probe:KIND[=VALUE]";
  // For example, "probe:split=500" leaves "split=500".
  text.remove_prefix(6);
  const std::size_t eq = text.find('=');
  // With no '=', eq is npos and the whole rest becomes the kind.
  const std::string_view kind = text.substr(0, eq);
  const auto* f = std::find_if(std::begin(kFaults), std::end(kFaults),
                               [&](const FaultInfo& i) { return i.name == kind; });
  if (f == std::end(kFaults))
    return "unknown probe fault '" + std::string(kind) +
           "' (no-handshake, garbage-line, tls-silence, no-answer, garbage, split[=MS], "
           "split-records, fail-first[=N], long-name[=N], invalid-name, rst)";
  // This is checked after the kind is known, so an unknown second kind is reported as unknown
  // rather than as a duplicate.
  if (out.fault != ProbeFault::None)
    return "only one probe fault";
  // -1 marks "no value given", which leaves the ProbeOptions defaults in place (250 ms, 128
  // characters, one probe).
  int value = -1;
  if (eq != std::string_view::npos) {
    if (!f->takesValue)
      return "probe fault " + std::string(kind) + " takes no value";
    const std::string_view v = text.substr(eq + 1);
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    // The whole text must be digits in range: "split=" (empty), "split=5x" (trailing text) and
    // "split=0" are all refused.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || value < 1 || value > 60000)
      return "probe fault " + std::string(kind) + " wants a number from 1 to 60000";
  }
  // The fault is stored before the long-name limit below is checked, so a refused "long-name=2000"
  // still leaves out.fault set to LongName.
  out.fault = f->fault;
  if (value > 0 && f->fault == ProbeFault::Split)
    out.splitPauseMs = value;
  if (value > 0 && f->fault == ProbeFault::FailFirst)
    out.failFirst = value;
  if (value > 0 && f->fault == ProbeFault::LongName) {
    // This cap is tighter than the generic 60000 because the whole answer must fit one client
    // read.
    if (value > 1000)
      return "long-name wants at most 1000 characters (the answer must fit one read)";
    out.longNameLength = value;
  }
  return {};
}

// Trace for length 130: indices 0..62 are letters, 63 is a dot, 64..126 are letters, 127 is a dot,
// and 128..129 are letters. The letter at each position is 'a' plus the index modulo 26, counted
// across dots.
std::string longHostName(std::size_t length) {
  std::string s;
  s.reserve(length);
  while (s.size() < length) {
    // Every 64th character is a dot, so labels hold 63 letters.
    if (s.size() % 64 == 63)
      s += '.';
    else
      s += static_cast<char>('a' + s.size() % 26);
  }
  // A dot would end the name: move it one place to the left (the label before keeps 62).
  if (!s.empty() && s.back() == '.') {
    // For length 64 the name would end with the dot at index 63. The dot moves to index 62 and 'z'
    // ends the name, so the first label holds 62 letters.
    s[s.size() - 2] = '.';
    s.back() = 'z';
  }
  return s;
}

// Only LongName and InvalidName replace the configured host; every other fault reports
// options.host, which may be empty.
std::string probeReportedName(const ProbeOptions& options) {
  switch (options.fault) {
    case ProbeFault::LongName:
      return longHostName(static_cast<std::size_t>(options.longNameLength));
    case ProbeFault::InvalidName:
      return std::string(kInvalidName);
    default:
      return options.host;
  }
}

std::string probeAnswerText(std::string_view name) {
  // Per the header, the name is JSON-escaped, so InvalidName's CR and LF cannot break the single
  // answer line.
  return "{\"hostinfo\":{\"hostname\":" + jsonQuote(name) + "}}";
}

ProbeEndpoint::ProbeEndpoint(ProbeOptions options, const TlsServerContexts& channelTls,
                             EventLog& log)
    : options_(std::move(options)), channelTls_(channelTls), log_(log) {}

ProbeEndpoint::~ProbeEndpoint() = default;

std::string ProbeEndpoint::load() {
  if (options_.certFile.empty())
    return {};
  // Created only when a probe certificate is given; while own_ is null, serveDirect uses the
  // channel contexts.
  own_ = std::make_unique<TlsServerContexts>();
  if (std::string e = own_->load(options_.certFile, options_.keyFile); !e.empty())
    return "probe certificate: " + e;
  own_->logServerNames(log_);
  return {};
}

// Each fault played is recorded twice: as a structured event in the event log and as a
// human-readable line.
void ProbeEndpoint::logFault(std::string_view peer) const {
  log_.write(JsonObject()
                 .str("event", "fault")
                 .str("stage", "probe")
                 .str("kind", probeFaultName(options_.fault)));
  logLine("transfer " + std::string(peer) + ": probe fault " +
          std::string(probeFaultName(options_.fault)));
}

// The result of waitForClientClose is ignored; the connection is finished whether the client
// closed or the wait failed.
void ProbeEndpoint::drain(PeerConnection& conn) {
  (void)conn.waitForClientClose();
  conn.finish();
}

void ProbeEndpoint::serveDirect(PeerConnection& conn) const {
  log_.write(JsonObject().str("event", "probe").str("form", "direct"));
  // The counter is mutable and atomic so this const method can count. The first probe sees 1, so
  // with failFirst=2, probes 1 and 2 are closed unanswered and probe 3 proceeds.
  const int seen = ++directProbes_;
  switch (options_.fault) {
    case ProbeFault::FailFirst:
      if (seen <= options_.failFirst) {
        logFault(conn.peer());
        conn.finish();  // closed gracefully, nothing answered
        return;
      }
      break;
    case ProbeFault::NoHandshake:
      logFault(conn.peer());
      drain(conn);
      return;
    case ProbeFault::GarbageLine:
      logFault(conn.peer());
      // Draining happens only when the garbage line was written; close() follows in either case.
      if (conn.writeLine(kGarbageLine))
        drain(conn);
      conn.close();
      return;
    default:
      break;
  }
  // One write, so the client reads the line alone.
  if (!conn.writeClear("initiateSSLhandshake\n")) {
    conn.close();
    return;
  }
  // TlsSilence is the last pre-TLS fault and still sends the handshake line before going silent.
  if (options_.fault == ProbeFault::TlsSilence) {
    logFault(conn.peer());
    drain(conn);
    return;
  }
  // Only direct probes use the probe certificate; relayed probes enter through answerRelayed and
  // never reach this line.
  SSL_CTX* ctx =
      own_ ? own_->context(ChannelEncryption::High) : channelTls_.context(ChannelEncryption::High);
  if (!conn.acceptTls(ctx)) {
    log_.write(JsonObject().str("event", "tls_error").str("text", conn.lastError()));
    logLine("transfer " + conn.peer() + ": probe handshake failed: " + conn.lastError());
    conn.close();
    return;
  }
  std::string line;
  const PeerConnection::ReadResult r = conn.readLine(line);
  // Any result other than a complete line (end of stream or an error) ends the probe without an
  // answer.
  if (r != PeerConnection::ReadResult::Line) {
    log_.write(
        JsonObject()
            .str("event", "error")
            .str("text", "probe: no host-information request: " +
                             (r == PeerConnection::ReadResult::Eof ? std::string("end of stream")
                                                                   : conn.lastError())));
    conn.close();
    return;
  }
  // The wrong line is logged through loggableLine before the error, so the log shows what the
  // client sent.
  if (line != kHostInfoRequest) {
    log_.write(JsonObject().str("event", "line").str("text", loggableLine(line)));
    log_.write(
        JsonObject().str("event", "error").str("text", "probe: not the host-information request"));
    conn.close();
    return;
  }
  answer(conn);
}

// A relayed probe arrives with TLS running and the request already read, so only the answer-stage
// faults apply.
void ProbeEndpoint::answerRelayed(PeerConnection& conn, const std::string& target) const {
  log_.write(JsonObject().str("event", "probe").str("form", "relayed").str("target", target));
  answer(conn);
}

void ProbeEndpoint::answer(PeerConnection& conn) const {
  log_.write(JsonObject().str("event", "probe_request"));
  std::string text;
  switch (options_.fault) {
    case ProbeFault::NoAnswer:
      logFault(conn.peer());
      drain(conn);
      return;
    case ProbeFault::Rst:
      logFault(conn.peer());
      conn.closeWithReset();
      return;
    case ProbeFault::Garbage:
      logFault(conn.peer());
      // The garbage text keeps a trailing line feed so the client still reads one complete line.
      text = std::string(kGarbageAnswer) + "\n";
      break;
    case ProbeFault::LongName:
    case ProbeFault::InvalidName:
    case ProbeFault::Split:
    case ProbeFault::SplitRecords:
      logFault(conn.peer());
      // These faults change only the reported name or the write pattern, so after logging they
      // share the normal answer.
      [[fallthrough]];
    default:
      text = probeAnswerText(probeReportedName(options_)) + "\n";
      break;
  }
  log_.write(JsonObject()
                 .str("event", "probe_answer")
                 .str("text", text.substr(0, text.size() - 1))
                 .str("fault", probeFaultName(options_.fault)));
  bool ok = true;
  if (options_.fault == ProbeFault::Split || options_.fault == ProbeFault::SplitRecords) {
    // Two writes, two TLS records: each write goes to the socket before the next begins.
    const std::size_t half = text.size() / 2;
    ok = conn.writeAll(std::string_view(text).substr(0, half));
    if (ok) {
      // Only Split pauses; SplitRecords writes the two halves back to back.
      if (options_.fault == ProbeFault::Split)
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.splitPauseMs));
      ok = conn.writeAll(std::string_view(text).substr(half));
    }
  } else {
    ok = conn.writeAll(text);
  }
  if (!ok) {
    logLine("transfer " + conn.peer() + ": probe answer not sent: " + conn.lastError());
    conn.close();
    return;
  }
  logLine("transfer " + conn.peer() + ": probe answered");
  drain(conn);
}

}  // namespace ferrybox::testpeer
