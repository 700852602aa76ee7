/*
 * Turns "KIND[@WHEN]" command-line texts into HttpFault values, names kinds and moments for the
 * logs, rewrites a normal answer into the bytes and connection action each kind plays, and hands
 * each fault out once. The kind table is read both ways: parseKind maps a word to a kind,
 * httpFaultKindName maps back. The front asks the schedule with each answer's moment and, when a
 * fault comes back, lets faultAnswer replace that answer; the schedule's mutex lets connection
 * threads ask at the same time.
 */
#include "http_tunnel_faults.hpp"

#include <array>
#include <charconv>

#include "http_tunnel_codec.hpp"

namespace ferrybox::testpeer {

namespace {

struct KindWord {
  HttpFaultKind kind;
  std::string_view word;
};

// Every kind needs an entry here: without one its word is refused by parseKind and its name comes
// out as "?".
constexpr std::array<KindWord, 11> kKinds = {{
    {HttpFaultKind::NotFound, "404"},
    {HttpFaultKind::BadLength, "bad-length"},
    {HttpFaultKind::NoLength, "no-length"},
    {HttpFaultKind::ZeroLength, "zero-length"},
    {HttpFaultKind::Oversized, "oversized"},
    {HttpFaultKind::PastContent, "past-content"},
    {HttpFaultKind::SecondOpen, "second-open"},
    {HttpFaultKind::LongId, "long-id"},
    {HttpFaultKind::Silence, "silence"},
    {HttpFaultKind::Slow, "slow"},
    {HttpFaultKind::Close, "close"},
}};

// 600000 ms is ten minutes, the upper bound of slow=MS.
constexpr int kMaxSlowMs = 600000;

// A whole decimal number of at least `min`.
bool parseNumber(std::string_view text, int64_t min, int64_t& out) {
  // from_chars refuses a leading '+' or blank and reports out-of-range on overflow; the end test
  // refuses trailing text such as "5ms". With min 1, "0" is refused.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && out >= min;
}

// Splits at the first '=': "slow=250" gives the word "slow" and slowMs 250, while "slow" alone has
// an empty value and is refused. `out.kind` is set before the value is checked, so it may be set
// even when an error is returned.
std::string parseKind(std::string_view word, HttpFault& out) {
  const std::size_t eq = word.find('=');
  const bool hasValue = eq != std::string_view::npos;
  const std::string_view value = hasValue ? word.substr(eq + 1) : std::string_view{};
  word = word.substr(0, eq);
  for (const KindWord& k : kKinds) {
    if (k.word != word)
      continue;
    out.kind = k.kind;
    if (k.kind != HttpFaultKind::Slow)
      return hasValue ? "only slow takes a value" : "";
    int64_t ms = 0;
    if (!parseNumber(value, 1, ms) || ms > kMaxSlowMs)
      return "slow wants =MS (1 to 600000 milliseconds)";
    out.slowMs = static_cast<int>(ms);
    return {};
  }
  return "unknown kind (404, bad-length, no-length, zero-length, oversized, past-content, "
         "second-open, long-id, silence, slow=MS, close)";
}

// An empty WHEN or "connect" means the connect answer. "data=0" is accepted and "request=0" is
// not; "data" without '=' has an empty value and is refused.
std::string parseWhen(std::string_view when, HttpFault& out) {
  if (when.empty() || when == "connect") {
    out.when = HttpFaultWhen::Connect;
    return {};
  }
  const std::size_t eq = when.find('=');
  const std::string_view word = when.substr(0, eq);
  const std::string_view value = eq == std::string_view::npos ? "" : when.substr(eq + 1);
  if (word == "data" && parseNumber(value, 0, out.at)) {
    out.when = HttpFaultWhen::Data;
    return {};
  }
  if (word == "request" && parseNumber(value, 1, out.at)) {
    out.when = HttpFaultWhen::Request;
    return {};
  }
  return "WHEN is connect, data=N (N >= 0) or request=N (N >= 1)";
}

}  // namespace

// `out` is reset, so a missing "@WHEN" leaves the default Connect. "slow=100@request=3" splits at
// the first '@' into the kind "slow=100" and the moment "request=3"; `text` keeps the whole input
// for the log.
std::string parseHttpFault(std::string_view text, HttpFault& out) {
  out = HttpFault{};
  const std::size_t at = text.find('@');
  // Without this check an empty WHEN would be taken by parseWhen as "connect".
  if (at != std::string_view::npos && text.substr(at + 1).empty())
    return "nothing after @";
  if (std::string e = parseKind(text.substr(0, at), out); !e.empty())
    return e;
  if (at != std::string_view::npos) {
    if (std::string e = parseWhen(text.substr(at + 1), out); !e.empty())
      return e;
  }
  if (out.kind == HttpFaultKind::LongId && out.when != HttpFaultWhen::Connect)
    return "long-id is played on the connect answer only";
  out.text = std::string(text);
  return {};
}

std::string_view httpFaultKindName(HttpFaultKind kind) {
  for (const KindWord& k : kKinds)
    if (k.kind == kind)
      return k.word;
  return "?";
}

// "?" is reached only for a value outside the enum.
std::string httpFaultWhenText(const HttpFault& fault) {
  switch (fault.when) {
    case HttpFaultWhen::Connect:
      return "connect";
    case HttpFaultWhen::Data:
      return "data=" + std::to_string(fault.at);
    case HttpFaultWhen::Request:
      return "request=" + std::to_string(fault.at);
  }
  return "?";
}

// BadLength announces one byte more than kMaxContentBytes (8388609) with the shorter body, and
// NoLength sends no length, so the client cannot find the answer's end and the connection closes
// after it. LongId replaces the whole body with an open segment of kMaxIdBytes + 1 bytes at seq 0,
// while SecondOpen appends one with `id` at `nextSeq`. The final return is only reached for a
// value outside the enum.
PlannedAnswer faultAnswer(const HttpFault& fault, std::string_view body, std::string_view id,
                          uint32_t nextSeq) {
  using namespace tunnel;
  constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
  const std::string content(body);
  switch (fault.kind) {
    case HttpFaultKind::NotFound:
      return {errorAnswer(404, false), AnswerAction::Send, 0};
    case HttpFaultKind::BadLength:
      return {std::string(kHead) + "Content-Length: " + std::to_string(kMaxContentBytes + 1) +
                  "\r\n\r\n" + content,
              AnswerAction::SendThenClose, 0};
    case HttpFaultKind::NoLength:
      return {std::string(kHead) + "\r\n" + content, AnswerAction::SendThenClose, 0};
    case HttpFaultKind::ZeroLength:
      return {std::string(kHead) + "Content-Length: 0\r\n\r\n", AnswerAction::Send, 0};
    case HttpFaultKind::Oversized:
      return {okAnswer(encodeSegment(kData, nextSeq, std::string(kMaxDataPayload + 1, 'Z'))),
              AnswerAction::Send, 0};
    case HttpFaultKind::PastContent: {
      // A data segment announcing 1000 bytes of which the content holds 9.
      std::string cut = encodeSegment(kData, nextSeq, std::string(1000, '\0'));
      // Keeps only the 8-byte header, whose length field still says 1000; the 9 bytes of "cut
      // short" follow, so the content ends 991 bytes early.
      cut.resize(kSegmentHeaderBytes);
      return {okAnswer(content + cut + "cut short"), AnswerAction::Send, 0};
    }
    case HttpFaultKind::SecondOpen:
      return {okAnswer(content + encodeSegment(kOpen, nextSeq, id)), AnswerAction::Send, 0};
    case HttpFaultKind::LongId:
      return {okAnswer(encodeSegment(kOpen, 0, std::string(kMaxIdBytes + 1, 'L'))),
              AnswerAction::Send, 0};
    case HttpFaultKind::Silence:
      return {{}, AnswerAction::Silence, 0};
    case HttpFaultKind::Slow:
      return {okAnswer(content), AnswerAction::Send, fault.slowMs};
    case HttpFaultKind::Close:
      return {{}, AnswerAction::CloseNow, 0};
  }
  return {okAnswer(content), AnswerAction::Send, 0};
}

// played_ is sized from faults_, which is declared and so initialized first; both stay
// index-parallel for the schedule's life.
HttpFaultSchedule::HttpFaultSchedule(std::vector<HttpFault> faults)
    : faults_(std::move(faults)), played_(faults_.size(), false) {}

bool HttpFaultSchedule::due(const HttpFault& fault, const AnswerMoment& moment) {
  switch (fault.when) {
    case HttpFaultWhen::Connect:
      return moment.connect;
    case HttpFaultWhen::Data:
      // data=0 fires on the first answer carrying data; the >= tests let a fault whose exact
      // moment went to another fault fall on a later answer.
      return moment.carriesData && moment.dataSentBefore >= fault.at;
    case HttpFaultWhen::Request:
      return moment.request >= fault.at;
  }
  return false;
}

// Under the lock, returns the first unplayed due fault in the given order and marks it played
// before returning, so no second caller can get it; at most one fault per call.
std::optional<HttpFault> HttpFaultSchedule::take(const AnswerMoment& moment) {
  std::lock_guard<std::mutex> g(lock_);
  for (std::size_t i = 0; i < faults_.size(); ++i) {
    if (played_[i] || !due(faults_[i], moment))
      continue;
    played_[i] = true;
    return faults_[i];
  }
  return std::nullopt;
}

}  // namespace ferrybox::testpeer
