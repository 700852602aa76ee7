// Fuzz target: parsing raw and old-form messages received from a peer, and building a raw
// message around an arbitrary value.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "messages/vuz_msg.hpp"

namespace {

void check(bool ok) {
  if (!ok)
    __builtin_trap();
}

__attribute__((format(printf, 2, 3))) bool build(std::string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool ok =
      ferrybox::msg::buildRawMessage(out, "peer", "info", 60148, SEV_ERROR, "", 0, fmt, ap);
  va_end(ap);
  return ok;
}

// For formats taken from the input: only called with formats free of conversions, so no
// argument is ever read.
bool buildFromFormat(std::string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const bool ok =
      ferrybox::msg::buildRawMessage(out, "peer", "info", 41106, SEV_WARN, "", 0, fmt, ap);
  va_end(ap);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string_view view(text);

  // Header and fields, as the display path reads them.
  const auto header = ferrybox::msg::readRawHeader(view);
  if (header) {
    check(header->msgId >= 1 && header->msgId <= 65535);
    check(header->severity >= 0 && header->severity <= 3);
  }
  const auto fields = ferrybox::msg::splitRawMessage(view);
  check(fields.size() <= static_cast<size_t>(ferrybox::msg::kMaxPairs));
  for (const auto& f : fields) {
    check(!f.name.empty());
    check(f.name.find('\xFE') == std::string_view::npos);
    check(f.value.find('\xFE') == std::string_view::npos);
  }
  for (const char* name : {"_ms", "_si", "_mid", "_sev", "_dt", "msg"}) {
    const auto value = ferrybox::msg::rawMessageValue(view, name);
    if (value)
      check(value->find('\xFE') == std::string_view::npos);
  }

  // The C entry points work on NUL-terminated text.
  const char* c = text.c_str();
  const int offset = msg_is_raw(c);
  check(offset >= -1 && offset <= 12);
  char buf[16];
  const int len = extractRawMessageVariable(c, "_mid", buf, sizeof buf);
  check(len >= -1 && std::strlen(buf) < sizeof buf);
  char source[128];
  char info[256];
  const char* rest = nullptr;
  if (msgparse(c, source, sizeof source, info, sizeof info, &rest) == 0) {
    check(rest >= c && rest <= c + std::strlen(c));
    check(std::strlen(source) <= 127 && std::strlen(info) <= 255);
  }

  // Any value builds one line whose value field holds the value, 0xFE and LF replaced.
  std::string raw;
  check(build(raw, "msg='%s' n=%d", c, 7));
  check(!raw.empty() && raw.back() == '\n');
  check(raw.find('\n') == raw.size() - 1);
  check(raw.size() <= ferrybox::msg::kRawMessageMax);
  const auto msg = ferrybox::msg::rawMessageValue(raw, "msg");
  check(msg.has_value());
  std::string expected(c);
  for (char& ch : expected) {
    if (ch == '\xFE')
      ch = '?';
    if (ch == '\n')
      ch = '\xFF';
  }
  if (expected.size() < 60000)
    check(*msg == expected);
  check(ferrybox::msg::rawMessageValue(raw, "n") == std::string_view("7"));
  // The item converter over formats without conversions.
  if (std::strchr(c, '%') == nullptr) {
    std::string built;
    if (buildFromFormat(built, c)) {
      check(std::strlen(c) <= ferrybox::msg::kFormatMax);
      check(!built.empty() && built.back() == '\n' && built.find('\n') == built.size() - 1);
      check(ferrybox::msg::readRawHeader(built).has_value());
    } else {
      check(built.empty());
    }
  }
  return 0;
}
