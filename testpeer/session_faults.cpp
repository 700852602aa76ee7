/*
 * Parses scripted session and data faults into SessionFaults and provides the helpers they use.
 * parseSessionFault splits the text at its first '=', dispatches on the kind, checks the value and
 * refuses a fault already set, one fault per call. Numbers go through parseInt or parseCount,
 * names through percentDecode, and a raw message fault gets its line from rawMessageLine.
 * faultsForSession then filters the gathered faults per control session.
 */
#include "session_faults.hpp"

#include <algorithm>

#include "data_elements.hpp"

namespace ferrybox::testpeer {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::optional<int> parseInt(std::string_view s) {
  const auto n = parseCount(s);
  // Counts above one billion are refused, so the cast to int below cannot overflow.
  if (!n || *n > 1000000000)
    return std::nullopt;
  return static_cast<int>(*n);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace

bool isSessionFault(std::string_view text) {
  return startsWith(text, "session:") || startsWith(text, "data:");
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Each digit is checked against the length first, so a '%' at or near the end, as in "ab%4",
    // yields nullopt rather than reading past the text.
    const int hi = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits just consumed; "a%2Fb" decodes to "a/b".
    i += 2;
  }
  return out;
}

std::string rawMessageLine(int id) {
  // Every field, the last included, ends with this separator; only the id fields vary, so id 7
  // gives "_mid=7" and "text=scripted error 7".
  const char sep = '\xFE';
  std::string line;
  auto field = [&](std::string_view name, std::string_view value) {
    line.append(name).push_back('=');
    line.append(value).push_back(sep);
  };
  field("_ms", "testpeer");
  field("_si", "session");
  field("_mid", std::to_string(id));
  field("_sev", "0");
  field("_dt", "2026/01/01");
  field("_tm", "00:00:00");
  field("_pkg", "");
  field("text", "scripted error " + std::to_string(id));
  return line;
}

SessionFaults faultsForSession(const SessionFaults& faults, int session) {
  // With onlyFirstSessions 2, sessions 1 and 2 get every fault and session 3 gets an empty set
  // that keeps the limit of 2.
  if (faults.onlyFirstSessions <= 0 || session <= faults.onlyFirstSessions)
    return faults;
  SessionFaults none;
  none.onlyFirstSessions = faults.onlyFirstSessions;
  return none;
}

std::string parseSessionFault(std::string_view text, SessionFaults& faults) {
  const std::size_t eq = text.find('=');
  const std::string_view kind = text.substr(0, eq);
  // Without '=' the whole text is the kind and hasValue is false, which lets flag kinds refuse a
  // value and the other kinds demand one.
  const std::string_view value = eq == std::string_view::npos ? "" : text.substr(eq + 1);
  const bool hasValue = eq != std::string_view::npos;
  auto twice = [&] { return "the fault " + std::string(kind) + " is given twice"; };
  if (kind == "session:drop-after-manifest" || kind == "session:no-heartbeat" ||
      kind == "session:slave-done-on-upload" || kind == "session:no-complete") {
    if (hasValue)
      return std::string(kind) + " takes no value";
    bool& flag = kind == "session:no-heartbeat"           ? faults.noHeartbeat
                 : kind == "session:slave-done-on-upload" ? faults.slaveDoneOnUpload
                 : kind == "session:no-complete"          ? faults.noComplete
                                                          : faults.dropAfterManifest;
    if (flag)
      return twice();
    flag = true;
    return {};
  }
  if (kind == "session:complete" || kind == "data:abort-file") {
    const auto n = parseInt(value);
    if (!hasValue || !n)
      return std::string(kind) + " wants a non-negative number";
    std::optional<int>& slot = kind == "session:complete" ? faults.completeCode : faults.abortFile;
    if (slot)
      return twice();
    slot = *n;
    return {};
  }
  if (kind == "session:delay" || kind == "data:pace") {
    const auto n = parseInt(value);
    // Zero is refused because 0 in delayMs or paceMs means not given, which the twice check relies
    // on.
    if (!hasValue || !n || *n == 0 || *n > 600000)
      return std::string(kind) + " wants milliseconds from 1 to 600000";
    int& slot = kind == "session:delay" ? faults.delayMs : faults.paceMs;
    if (slot != 0)
      return twice();
    slot = *n;
    return {};
  }
  if (kind == "data:resume" || kind == "data:drop-after") {
    const auto n = parseCount(value);
    if (!hasValue || !n || *n == 0)
      return std::string(kind) + " wants a positive byte count";
    std::optional<int64_t>& slot =
        kind == "data:resume" ? faults.resumeOffset : faults.dropAfterBytes;
    if (slot)
      return twice();
    slot = *n;
    return {};
  }
  if (kind == "session:raw") {
    // ID@POINT, POINT as for broker steps.
    const std::size_t at = value.find('@');
    const auto id = parseInt(value.substr(0, at));
    // When '@' is missing the id is parsed from the whole value, but the npos test still refuses
    // it.
    if (!hasValue || at == std::string_view::npos || !id || *id < 1 || *id > 65535)
      return "session:raw wants ID@POINT with an id from 1 to 65535";
    RawMessageFault f;
    f.id = *id;
    // The text after '@' is parsed as a broker step with ":raw" appended; the step's file is then
    // cleared and its text set to the message line.
    if (std::string e = parseBrokerStep(std::string(value.substr(at + 1)) + ":raw", f.when);
        !e.empty())
      return "session:raw: " + e;
    f.when.file.clear();
    f.when.text = rawMessageLine(*id);
    faults.rawMessages.push_back(std::move(f));
    return {};
  }
  if (kind == "data:skip" || kind == "data:skip-error" || kind == "data:extra-name") {
    const auto name = percentDecode(value);
    if (!hasValue || !name || name->empty())
      return std::string(kind) + " wants a name (percent-encoded where needed)";
    std::vector<std::string>& list = kind == "data:skip"         ? faults.skipNames
                                     : kind == "data:skip-error" ? faults.skipErrorNames
                                                                 : faults.extraNames;
    // Duplicates are compared after decoding, so "a%2Fb" and "a/b" count as the same name.
    if (std::find(list.begin(), list.end(), *name) != list.end())
      return std::string(kind) + " names the same item twice";
    list.push_back(*name);
    return {};
  }
  return "unknown session fault " + std::string(kind);
}

}  // namespace ferrybox::testpeer
