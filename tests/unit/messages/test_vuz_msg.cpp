// Numbered messages: raw message building and parsing, display formatting, delivery, the
// catalogue.
#include "messages/vuz_msg.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "messages/vuz_englmsg.hpp"
#include "runtime/namesrv_rtns.hpp"

namespace {

using ferrybox::msg::buildRawMessage;
using ferrybox::msg::DisplayOptions;
using ferrybox::msg::formatDisplay;
using ferrybox::msg::RawField;
using ferrybox::msg::splitRawMessage;

// Microseconds since the epoch, used as the fixed build time so that the header's date and time
// fields are predictable; the trailing 123456 microseconds are dropped, since the time field holds
// whole seconds only.
constexpr int64_t kNow = 1767323045LL * 1000000 + 123456;  // 2026-01-02 03:04:05.123456 UTC

// Builds a raw message with fixed header inputs: source "src", info "info", an empty package and
// the fixed time. A refusal from buildRawMessage becomes the string "<rejected>", so the test
// tables can compare one string instead of checking a flag. The va_list is consumed here, so the
// caller must va_end it and must not reuse it.
std::string buildV(unsigned id, int sev, const char* fmt, va_list ap) {
  std::string out;
  if (!buildRawMessage(out, "src", "info", id, sev, "", kNow, fmt, ap))
    return "<rejected>";
  return out;
}

// Format-checked builder.
__attribute__((format(printf, 3, 4))) std::string build(unsigned id, int sev, const char* fmt,
                                                        ...) {
  // The format attribute on the signature has the compiler check the arguments against fmt
  // (parameter 3, variadic arguments from 4), so a mismatch in a test table fails at build time.
  // va_start must come before buildV and va_end after it, because buildV consumes the list.
  va_list ap;
  va_start(ap, fmt);
  std::string out = buildV(id, sev, fmt, ap);
  va_end(ap);
  return out;
}

// For formats the compiler must not look at (run-time texts, deliberate odd formats).
std::string buildUnchecked(unsigned id, int sev, const char* fmt, ...) {
  // Has the same body as build but no format attribute, so a format held in a run-time string, or
  // a null pointer passed for %s, compiles without format warnings.
  va_list ap;
  va_start(ap, fmt);
  std::string out = buildV(id, sev, fmt, ap);
  va_end(ap);
  return out;
}

// The caller's fields of a raw message (the seven header fields skipped).
std::vector<std::pair<std::string, std::string>> valueFields(const std::string& raw) {
  // Returns name/value pairs from index 7 onward, so a message with only the seven header fields,
  // as from an empty format, gives an empty vector.
  std::vector<std::pair<std::string, std::string>> out;
  const std::vector<RawField> fields = splitRawMessage(raw);
  for (size_t i = 7; i < fields.size(); ++i) {
    out.emplace_back(std::string(fields[i].name), std::string(fields[i].value));
  }
  return out;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(RawMessageBuild, HeaderFieldsInOrderAndOneLine) {
  const std::string raw = build(41106, SEV_WARN, "encrypt='%s'", "abc");
  const std::vector<RawField> fields = splitRawMessage(raw);
  // Seven header fields plus the one caller item encrypt; a different count means the header order
  // or the item split changed.
  ASSERT_EQ(fields.size(), 8u);
  const std::pair<const char*, const char*> expected[] = {
      {"_ms", "src"},        {"_si", "info"},     {"_mid", "41106"}, {"_sev", "1"},
      {"_dt", "2026/01/02"}, {"_tm", "03:04:05"}, {"_pkg", ""},      {"encrypt", "abc"}};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(fields[i].name, expected[i].first) << i;
    EXPECT_EQ(fields[i].value, expected[i].second) << i;
  }
  // A prefix check: rfind from position 0 returns 0 only when raw starts with the text. It shows
  // 0xFE as the field separator and SEV_WARN written as severity 1.
  EXPECT_EQ(raw.rfind("_ms=src\xFE_si=info\xFE_mid=41106\xFE_sev=1\xFE", 0), 0u);
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.back(), '\n');
  // The only line feed is the last byte, so the message is one line ending in a separator followed
  // by a line feed.
  EXPECT_EQ(raw.find('\n'), raw.size() - 1);
  EXPECT_EQ(raw.substr(raw.size() - 2), "\xFE\n");
}

TEST(RawMessageBuild, ValueItemsTable) {
  // Target for the %n case. The check after the loop shows the builder stored nothing through it.
  int sentinel = -7;
  struct Case {
    const char* name;
    std::string raw;
    Fields expected;
  };
  // Each case builds at table construction, so a rejected build appears here as "<rejected>" and
  // then fails the comparison with an empty item list.
  const Case cases[] = {
      {"quoted value keeps blanks", build(9, 0, "a='x y' b=z"), {{"a", "x y"}, {"b", "z"}}},
      {"unquoted value ends at the first blank", build(9, 0, "a=x y"), {{"a", "x"}}},
      {"runs of blanks are one separator", build(9, 0, "  a=1    b=2  "), {{"a", "1"}, {"b", "2"}}},
      {"backslash keeps a quote", build(9, 0, "a='it\\'s'"), {{"a", "it's"}}},
      {"other backslashes are dropped", build(9, 0, "a=b\\c"), {{"a", "bc"}}},
      {"quotes inside a value disappear", build(9, 0, "a=x'1 2'y"), {{"a", "x1 2y"}}},
      {"percent sign", build(9, 0, "pct=100%%"), {{"pct", "100%"}}},
      {"value with blanks from an argument",
       build(9, 0, "err='%s'", "no such file"),
       {{"err", "no such file"}}},
      {"line feed becomes 0xFF", build(9, 0, "msg='%s'", "l1\nl2"), {{"msg", "l1\xFFl2"}}},
      {"separator byte in a value cannot add a field",
       build(9, 0, "msg=%s", "a\xFEx=1"),
       {{"msg", "a?x=1"}}},
      {"conversions keep their flags",
       build(9, 0, "s=% d g=%'d", 5, 1234567),
       {{"s", " 5"}, {"g", "1234567"}}},
      {"numbers, widths, precisions",
       build(9, 0, "w='%5d' l=%-3s| p=%.*s ll=%lld z=%zu x=%x c=%c", 42, "ab", 2, "xyz", -5LL,
             static_cast<size_t>(7), 255u, 'Q'),
       {{"w", "   42"},
        {"l", "ab |"},
        {"p", "xy"},
        {"ll", "-5"},
        {"z", "7"},
        {"x", "ff"},
        {"c", "Q"}}},
      {"%n writes nothing and keeps the arguments in step",
       build(9, 0, "a=%s%n b=%d", "x", &sentinel, 5),
       {{"a", "x"}, {"b", "5"}}},
      {"null string",
       buildUnchecked(9, 0, "a=%s", static_cast<const char*>(nullptr)),
       {{"a", "(null)"}}},
      {"secret value masked, argument consumed",
       build(9, 0, "password='%s' user=%s", "pw", "bob"),
       {{"password", "********"}, {"user", "bob"}}},
      {"secret under its full property key",
       build(9, 0, "com.halvoric.interactivetransfer.engine.storage.config='%s' n=%d", "{\"k\": 1}",
             3),
       {{"com.halvoric.interactivetransfer.engine.storage.config", "********"}, {"n", "3"}}},
      {"empty format", build(9, 0, "%s", ""), {}},
  };
  // Only the caller's items are compared. The header is covered by its own test.
  for (const Case& c : cases) {
    EXPECT_EQ(valueFields(c.raw), c.expected) << c.name;
  }
  // Still -7 after the %n build, so %n consumed its pointer argument without writing through it,
  // and b still received 5.
  EXPECT_EQ(sentinel, -7);
}

TEST(RawMessageBuild, ImproperFormatsAreRejected) {
  // An opening quote with no closing quote makes the whole format improper, even when a conversion
  // follows it.
  EXPECT_EQ(build(41106, 0, "a='unclosed"), "<rejected>");
  EXPECT_EQ(build(41106, 0, "a='x' b='%s", "y"), "<rejected>");
  // "a=" plus 1021 bytes is 1023 bytes, the longest format accepted. One byte more, at 1024, is
  // refused.
  const std::string longest = "a=" + std::string(1021, 'x');  // 1023 bytes
  EXPECT_NE(buildUnchecked(41106, 0, longest.c_str()), "<rejected>");
  const std::string tooLong = longest + "x";  // 1024 bytes
  EXPECT_EQ(buildUnchecked(41106, 0, tooLong.c_str()), "<rejected>");
  // A trailing lone '%' starts a conversion with no specifier and is refused.
  EXPECT_EQ(buildUnchecked(41106, 0, "a=%"), "<rejected>");
}

TEST(RawMessageBuild, MessageOneIsFinishedText) {
  // Message id 1 carries finished text. The format is passed through unexpanded, "%s" stays
  // literal, and only a missing final line feed is added.
  EXPECT_EQ(buildUnchecked(1, 0, "100% done %s"), "100% done %s\n");
  EXPECT_EQ(buildUnchecked(1, 0, "two\nlines\n"), "two\nlines\n");
  const std::string huge(70000, 'h');
  const std::string out = buildUnchecked(1, 0, huge.c_str());
  // A 70000-byte text is cut to 65534 bytes, and the last of these is the line feed.
  EXPECT_EQ(out.size(), 65534u);
  EXPECT_EQ(out.back(), '\n');
}

TEST(RawMessageBuild, LongExpansionIsCut) {
  const std::string big(70000, 'v');
  // A 70000-byte argument expands past the size limit. The result is trimmed but stays a single
  // line with exactly one trailing line feed.
  const std::string raw = build(60148, 0, "msg=%s n=%d", big.c_str(), 7);
  EXPECT_LE(raw.size(), 65534u);
  EXPECT_EQ(raw.back(), '\n');
  EXPECT_EQ(raw.find('\n'), raw.size() - 1);
}

// readRawHeader accepts a header only when _mid is in 1..65535 and _sev is in 0..3. Both must be
// whole field names at a field start, and text before "_ms=" is allowed.
TEST(RawMessageParse, HeaderTable) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    int id;
    int sev;
  };
  // The remaining header fields appended to the first two cases. Other cases show that they are
  // not needed for a valid header.
  const std::string tail = "\xFE_dt=d\xFE_tm=t\xFE_pkg=\xFE";
  const Case cases[] = {
      {"plain", "_ms=a\xFE_si=b\xFE_mid=41106\xFE_sev=0" + tail, true, 41106, 0},
      {"after a prefix", "vuz_pc: _ms=a\xFE_si=b\xFE_mid=9165\xFE_sev=1" + tail, true, 9165, 1},
      {"highest id", "_ms=a\xFE_mid=65535\xFE_sev=3\xFE", true, 65535, 3},
      {"id 0", "_ms=a\xFE_mid=0\xFE_sev=0\xFE", false, 0, 0},
      {"id too big", "_ms=a\xFE_mid=65536\xFE_sev=0\xFE", false, 0, 0},
      {"severity 4", "_ms=a\xFE_mid=5\xFE_sev=4\xFE", false, 0, 0},
      {"negative severity", "_ms=a\xFE_mid=5\xFE_sev=-1\xFE", false, 0, 0},
      {"missing severity", "_ms=a\xFE_mid=5\xFE", false, 0, 0},
      {"not a number", "_ms=a\xFE_mid=5x\xFE_sev=0\xFE", false, 0, 0},
      {"name inside a value does not count", "_ms=a\xFEtext=_mid=5\xFE_sev=0\xFE", false, 0, 0},
      {"name inside another name does not count", "_ms=a\xFEx_mid=5\xFE_sev=0\xFE", false, 0, 0},
      {"empty", "", false, 0, 0},
  };
  for (const Case& c : cases) {
    const auto header = ferrybox::msg::readRawHeader(c.text);
    ASSERT_EQ(header.has_value(), c.valid) << c.name;
    if (header) {
      EXPECT_EQ(header->msgId, c.id) << c.name;
      EXPECT_EQ(header->severity, c.sev) << c.name;
    }
  }
}

TEST(RawMessageParse, IsRawOffsets) {
  // The offset is the count of bytes before "_ms=". The cases accept an offset of 12 and refuse
  // 13, and "_ms" without '=' does not count as the marker.
  const std::pair<const char*, int> cases[] = {
      {"_ms=x", 0},
      {"vuz_pc: _ms=x", 8},
      {"123456789012_ms=x", 12},
      {"1234567890123_ms=", -1},
      {"no marker here at all", -1},
      {"", -1},
      {"_ms", -1},
  };
  for (const auto& [text, offset] : cases) {
    EXPECT_EQ(msg_is_raw(text), offset) << text;
  }
  EXPECT_EQ(msg_is_raw(nullptr), -1);
}

TEST(RawMessageParse, SplitStopsAtFiftyPairsAndAtAnOpenValue) {
  std::string raw;
  // Sixty complete pairs, each ended by 0xFE. The split returns only the first 50.
  for (int i = 0; i < 60; ++i)
    raw += "k" + std::to_string(i) + "=v\xFE";
  EXPECT_EQ(splitRawMessage(raw).size(), 50u);
  // The last pair ends in a line feed instead of 0xFE and is not returned, so only a and b come
  // back.
  const auto open = splitRawMessage(
      "a=1\xFE"
      "b=2\xFE"
      "c=3\n");
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[1].name, "b");
  // "junk" has no '=' and is skipped without ending the split, so b is still found second.
  const auto noEquals = splitRawMessage(
      "a=1\xFEjunk\xFE"
      "b=2\xFE");
  ASSERT_EQ(noEquals.size(), 2u);
  EXPECT_EQ(noEquals[1].name, "b");
}

TEST(RawMessageParse, ExtractVariableMatchesWholeNamesOnly) {
  const std::string raw = build(9, 0, "filename=%s name=%s", "a.txt", "b.txt");
  char buf[64];
  // "name" does not match the tail of "filename", because only whole field names count. The return
  // is the value length, 5 for "b.txt".
  EXPECT_EQ(extractRawMessageVariable(raw.c_str(), "name", buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "b.txt");
  EXPECT_EQ(extractRawMessageVariable(raw.c_str(), "filename", buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "a.txt");
  // Header fields are found the same way as caller items. "9" is the built message id.
  EXPECT_EQ(extractRawMessageVariable(raw.c_str(), "_mid", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "9");
  // No field named "ame" exists: -1 is returned and the buffer is left as an empty string.
  EXPECT_EQ(extractRawMessageVariable(raw.c_str(), "ame", buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
  char small[4];
  // The 4-byte buffer receives "b.t" plus its NUL. The return is still the full length 5, so a
  // caller can detect truncation by comparing it with the buffer size.
  EXPECT_EQ(extractRawMessageVariable(raw.c_str(), "name", small, sizeof small), 5);
  EXPECT_STREQ(small, "b.t");
}

TEST(RawMessageParse, OldFormTable) {
  struct Case {
    const char* line;
    int rc;
    const char* source;
    const char* info;
    const char* text;
  };
  // A source of 128 bytes, which the cases below show makes the whole line unparsed, even though
  // the source buffer is also 128 bytes.
  const std::string longSource = "ms=" + std::string(128, 's') + " si=\"i\" mt=t";
  const Case cases[] = {
      {"ms=host1 si=\"target agent\" mt=hello there", 0, "host1", "target agent", "hello there"},
      {"ms=h si=\"\" mt=\033Moops", 0, "h", "", "oops"},
      {"ms=h si=\"x\" mt=", 0, "h", "x", ""},
      {"plain line", -1, "", "", "plain line"},
      {"ms=h si=unquoted mt=x", -1, "", "", "ms=h si=unquoted mt=x"},
      {longSource.c_str(), -1, "", "", longSource.c_str()},
  };
  for (const Case& c : cases) {
    // These buffers are not initialised, so the empty-string expectations in the refused cases
    // rely on msgparse writing empty strings there, while text points at the whole line.
    char source[128];
    char info[256];
    const char* text = nullptr;
    EXPECT_EQ(msgparse(c.line, source, sizeof source, info, sizeof info, &text), c.rc) << c.line;
    EXPECT_STREQ(source, c.source) << c.line;
    EXPECT_STREQ(info, c.info) << c.line;
    EXPECT_STREQ(text, c.text) << c.line;
  }
  char tiny[3];
  char info[4];
  const char* text = nullptr;
  // Short buffers truncate rather than refuse: "abcdef" fits as "ab" in 3 bytes and "ghijkl" as
  // "ghi" in 4, and the call still returns 0.
  EXPECT_EQ(msgparse("ms=abcdef si=\"ghijkl\" mt=z", tiny, sizeof tiny, info, sizeof info, &text),
            0);
  EXPECT_STREQ(tiny, "ab");
  EXPECT_STREQ(info, "ghi");
}

TEST(DisplayFormat, Table) {
  // The defaults are verbosity 1, every category, severity filter 2 and buffer size 0. Cases
  // override only what they test.
  auto opts = [](int format, int verbosity = 1, unsigned mask = MSG_CAT_ALL, int filter = 2,
                 size_t bufferSize = 0) {
    DisplayOptions o;
    o.format = format;
    o.verbosity = verbosity;
    o.categoryMask = mask;
    o.severityFilter = filter;
    o.bufferSize = bufferSize;
    return o;
  };
  const std::string enc = "The specified encryption 'abc' is not supported.\n";
  const std::string err41106 = build(41106, SEV_ERROR, "encrypt='%s'", "abc");
  // Its value holds a tab and a line feed, to show how each format treats control characters from
  // values.
  const std::string proc = build(60149, SEV_INFO, "msg='%s'", "a\tb\nc");
  const std::string unknown = build(12345, SEV_ERROR, "x=%d", 1);
  // Built by hand because build would trim the 70000-byte value before formatDisplay ever saw it.
  std::string huge = "_ms=s\xFE_si=i\xFE_mid=60148\xFE_sev=2\xFE_dt=d\xFE_tm=t\xFE_pkg=\xFEmsg=";
  huge += std::string(70000, 'x') + "\xFE\n";
  // Has no _dt or _tm fields and a 200-byte source, to test cutting of a header value in the old
  // style.
  const std::string longSource = "_ms=" + std::string(200, 'm') +
                                 "\xFE_si=i\xFE_mid=41106\xFE_sev=1\xFE_pkg=\xFE"
                                 "encrypt=abc\xFE\n";
  struct Case {
    const char* name;
    std::string raw;
    DisplayOptions options;
    std::string expected;
  };
  // The small-buffer case works as follows. With 20 bytes, "41106 " (6) plus "The speci" (9) plus
  // "..." (3) plus the line feed make 19 bytes, and the NUL fills the 20th. The long-source case
  // cuts 200 bytes of 'm' to 124 plus "...". Ids shorter than five digits are padded with blanks,
  // as in " 9021".
  const Case cases[] = {
      {"error carries the id", err41106, opts(FMT_NORMAL), "41106 " + enc},
      {"warning carries the id", build(41106, SEV_WARN, "encrypt='%s'", "abc"), opts(FMT_NORMAL),
       "41106 " + enc},
      {"information carries no id", build(41106, SEV_INFO, "encrypt='%s'", "abc"), opts(FMT_NORMAL),
       enc},
      {"short ids are padded", build(9021, SEV_ERROR, "transportProtocol=%s", "udp9"),
       opts(FMT_NORMAL), " 9021 The specified transport 'udp9' is not supported\n"},
      {"message numbers always", build(41106, SEV_INFO, "encrypt='%s'", "abc"),
       opts(FMT_MSG_NUMBERS), "41106 " + enc},
      {"old style warning", build(41106, SEV_WARN, "encrypt='%s'", "abc"), opts(FMT_OLD_STYLE),
       "ms=src si=\"info\" mt=" + enc},
      {"old style error", err41106, opts(FMT_OLD_STYLE), "ms=src si=\"info\" mt=\033M" + enc},
      {"scheduler", err41106, opts(FMT_SCHEDULER),
       "2026/01/02 03:04:05\tERROR\tApplication\t41106\tsrc\t\tinfo\t" + enc},
      {"verbosity 1 picks the first body", proc, opts(FMT_NORMAL, 1), "a\tb\nc\n"},
      {"verbosity 2 picks the second body", proc, opts(FMT_NORMAL, 2),
       "Message from the info:\n    a\tb\nc\n"},
      {"higher verbosity falls back to the last body", proc, opts(FMT_NORMAL, 3),
       "Message from the info:\n    a\tb\nc\n"},
      {"scheduler line breaks", proc, opts(FMT_SCHEDULER, 2),
       "2026/01/02 03:04:05\tINFO\tProcess message\t60149\tsrc\t\tinfo\t"
       "Message from the info:<BR>    ab<BR>c\n"},
      {"missing value leaves the reference", build(41106, SEV_ERROR, "other=1"), opts(FMT_NORMAL),
       "41106 The specified encryption '%encrypt%' is not supported.\n"},
      {"a %s in a body is text", build(41136, SEV_ERROR, "err=%s", "boom"), opts(FMT_NORMAL),
       "41136 Unable to peserve the file times for file '%s': boom\n"},
      {"a blank before the closing mark still names the value",
       build(41114, SEV_INFO, "server=%s", "x"), opts(FMT_NORMAL),
       "Unable to start the 'x' data element processing thread.\n"},
      {"the same reference without its value stays", build(41114, SEV_INFO, "ser=%s", "x"),
       opts(FMT_NORMAL), "Unable to start the '%server %' data element processing thread.\n"},
      {"body ending in a line feed gets no second one", build(41108, SEV_INFO, "server=s err=e"),
       opts(FMT_NORMAL),
       "Unable to bind the CA certificate to SSL context for communication with 's': e\n"},
      {"value injection is text", build(60148, SEV_ERROR, "msg=%s", "%s%n%x"), opts(FMT_NORMAL),
       "60148 %s%n%x\n"},
      {"control characters of values are dropped", build(60148, SEV_ERROR, "msg=%s", "\033[2Jhi\r"),
       opts(FMT_NORMAL), "60148 [2Jhi\n"},
      {"severity above the filter", build(41106, SEV_DEBUG, "encrypt=abc"), opts(FMT_NORMAL), ""},
      {"debug under filter 3", build(41106, SEV_DEBUG, "encrypt=abc"),
       opts(FMT_NORMAL, 1, MSG_CAT_ALL, 3), enc},
      {"category outside the mask", err41106, opts(FMT_NORMAL, 1, MSG_CAT_NETWORK), ""},
      {"category inside the mask", proc, opts(FMT_NORMAL, 1, MSG_CAT_PROCINFO), "a\tb\nc\n"},
      {"unknown id gives the raw message", unknown, opts(FMT_NORMAL), unknown},
      {"unreadable header gives the text", "hello world\n", opts(FMT_NORMAL), "hello world\n"},
      {"small buffer", err41106, opts(FMT_NORMAL, 1, MSG_CAT_ALL, 2, 20), "41106 The speci...\n"},
      {"missing header value",
       "_ms=s\xFE_mid=41106\xFE_sev=0\xFE"
       "encrypt=abc\xFE\n",
       opts(FMT_SCHEDULER), "(null) (null)\tERROR\tApplication\t41106\ts\t(null)\t(null)\t" + enc},
      {"long header value is cut", longSource, opts(FMT_OLD_STYLE),
       "ms=" + std::string(124, 'm') + "... si=\"i\" mt=" + enc},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatDisplay(c.raw, c.options), c.expected) << c.name;
  }
  // The 70000-byte value is cut so that the whole displayed text is 65530 bytes, ending in
  // "...\n".
  const std::string cut = formatDisplay(huge, opts(FMT_NORMAL));
  EXPECT_EQ(cut.size(), 65530u);
  EXPECT_EQ(cut.substr(cut.size() - 4), "...\n");
}

// ---- delivery -------------------------------------------------------------------------------

struct Delivered {
  // Length as passed to the routine. The tests compare it with the copied text's size.
  int id;
  int severity;
  std::string text;
  int length;
};

struct Capture {
  std::vector<Delivered> got;
  // Called after each delivery is recorded, so a test can act from inside the routine: report
  // again, or end the context.
  std::function<void(const char*)> hook;
};

// The message is copied into a std::string before the hook runs, so the recorded text does not
// change if the library's buffer is reused by a nested report.
void captureRtn(void* context, int id, int severity, const char* msg, int length) {
  auto* capture = static_cast<Capture*>(context);
  capture->got.push_back({id, severity, msg, length});
  if (capture->hook)
    capture->hook(msg);
}

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    // Severity filter SEV_INFO, with the capture as context for captureRtn. The fourth argument is
    // left null.
    ctx = msg_init_ex(SEV_INFO, &capture, captureRtn, nullptr);
    ASSERT_NE(ctx, nullptr);
  }
  void TearDown() override {
    // ctx can be null here because one test ends the context inside its routine and clears ctx,
    // which avoids a second msg_term.
    if (ctx != nullptr)
      msg_term(ctx);
  }
  Capture capture;
  MSG_CTX ctx = nullptr;
};

TEST_F(Delivery, SeverityFilterTable) {
  struct Case {
    int filter;
    int severity;
    bool delivered;
  };
  // A message is delivered when its severity is at or below the filter. For example, filter 2
  // passes 0, 1 and 2 and drops 3, and filter 0 passes only 0.
  const Case cases[] = {{2, 3, false}, {2, 2, true},  {2, 1, true}, {2, 0, true},
                        {3, 3, true},  {0, 1, false}, {0, 0, true}};
  for (const Case& c : cases) {
    capture.got.clear();
    // The filter is changed on the live context before each report, so each case depends only on
    // its own filter.
    msg_set_severity_filter(ctx, c.filter);
    msg_stdout_cb(ctx, 41106, c.severity, "s", "i", "encrypt=%s", "x");
    EXPECT_EQ(capture.got.size(), c.delivered ? 1u : 0u) << c.filter << " " << c.severity;
  }
}

TEST_F(Delivery, CataloguedMessage) {
  msg_stdout_cb(ctx, 41106, SEV_ERROR, "", "", "encrypt='%s'", "abc");
  ASSERT_EQ(capture.got.size(), 1u);
  EXPECT_EQ(capture.got[0].id, 41106);
  EXPECT_EQ(capture.got[0].severity, SEV_ERROR);
  EXPECT_EQ(capture.got[0].text, "41106 The specified encryption 'abc' is not supported.\n");
  // The routine's length is the byte count of the finished text without its NUL.
  EXPECT_EQ(capture.got[0].length, static_cast<int>(capture.got[0].text.size()));
}

TEST_F(Delivery, UnknownIdIsDeliveredRawWithDefaultSource) {
  // A null source and an empty info each get a default. The source becomes the local host name, or
  // "unknown source" if that cannot be read, and the info becomes "unknown source information".
  msg_stdout_cb(ctx, 12345, SEV_WARN, nullptr, "", "x=%d", 1);
  ASSERT_EQ(capture.got.size(), 1u);
  char hostName[NS_LOCALHOSTNAME_SIZE] = {};
  std::string host = getlocalhostname(hostName) == 1 ? hostName : "unknown source";
  // The expected source is cut to MSG_SOURCE_SIZE - 1 bytes, the most that fits with its NUL.
  host = host.substr(0, MSG_SOURCE_SIZE - 1);
  const std::string& text = capture.got[0].text;
  EXPECT_EQ(text.rfind(std::string("_ms=") + host +
                           "\xFE_si=unknown source information\xFE"
                           "_mid=12345\xFE_sev=1\xFE",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.substr(text.size() - 5), "x=1\xFE\n");
}

TEST_F(Delivery, ImproperFormatIsReportedAndDropped) {
  // Standard error is captured because an improper format is reported there instead of reaching
  // the routine.
  testing::internal::CaptureStderr();
  msg_stdout_cb(ctx, 41106, SEV_ERROR, "", "", "encrypt='%s", "abc");
  const std::string err = testing::internal::GetCapturedStderr();
  // The routine never ran, so the bad message was dropped rather than delivered in part.
  EXPECT_TRUE(capture.got.empty());
  EXPECT_EQ(err, "*** Messaging Error (pid=" + std::to_string(getpid()) +
                     ") -- Improper message format submitted for MSGID '41106'\n");
}

TEST_F(Delivery, RoutineMayReportAMessageItself) {
  bool nested = false;
  std::string outerBefore;
  std::string outerAfter;
  // The nested flag lets only the outer delivery report again; without it each inner delivery
  // would report once more, without end.
  capture.hook = [&](const char* msg) {
    if (nested)
      return;
    nested = true;
    outerBefore = msg;
    msg_stdout_cb(ctx, 60148, SEV_ERROR, "", "", "msg=%s", "inner");
    // Reading msg after the inner delivery shows that the outer call's text buffer was not
    // overwritten by the nested one.
    outerAfter = msg;  // the outer text must still be intact
  };
  msg_stdout_cb(ctx, 41106, SEV_ERROR, "", "", "encrypt=%s", "outer");
  ASSERT_EQ(capture.got.size(), 2u);
  EXPECT_EQ(capture.got[1].text, "60148 inner\n");
  EXPECT_EQ(outerBefore, outerAfter);
}

TEST_F(Delivery, ContextEndedInsideItsRoutineIsFreedAfterwards) {
  int calls = 0;
  capture.hook = [&](const char*) {
    ++calls;
    // Ending the context inside its own routine must not free it at once. The delivery in progress
    // still uses it.
    msg_term(ctx);
    // Reporting after the end is refused rather than touching freed memory.
    msg_stdout_cb(ctx, 60148, SEV_ERROR, "", "", "msg=%s", "late");
  };
  msg_stdout_cb(ctx, 41106, SEV_ERROR, "", "", "encrypt=%s", "x");
  // The delivery freed the context on return, so ctx is cleared to keep TearDown from ending it a
  // second time.
  ctx = nullptr;  // freed by the delivery that returned
  EXPECT_EQ(calls, 1);
  // One delivery only: the report made after msg_term inside the routine was refused.
  EXPECT_EQ(capture.got.size(), 1u);
}

TEST(DeliveryDefaults, WithoutARoutineTheTextGoesToStandardError) {
  MSG_CTX plain = msg_init(SEV_INFO);
  ASSERT_NE(plain, nullptr);
  // A null routine behaves like msg_init. Both contexts write to standard error.
  MSG_CTX noRoutine = msg_init_ex(SEV_INFO, nullptr, nullptr, nullptr);
  ASSERT_NE(noRoutine, nullptr);
  testing::internal::CaptureStderr();
  msg_stdout_cb(plain, 41106, SEV_ERROR, "", "", "encrypt=%s", "a");
  // SEV_DEBUG is above the SEV_INFO filter and produces no output, so only the 'a' and 'b' lines
  // appear.
  msg_stdout_cb(plain, 41106, SEV_DEBUG, "", "", "encrypt=%s", "filtered");
  msg_stdout_cb(noRoutine, 41106, SEV_WARN, "", "", "encrypt=%s", "b");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "41106 The specified encryption 'a' is not supported.\n"
            "41106 The specified encryption 'b' is not supported.\n");
  msg_term(plain);
  msg_term(noRoutine);
  // Ending a null context is accepted and does nothing visible.
  msg_term(nullptr);
}

TEST(DeliveryThreads, MessagesAreDeliveredOneAtATime) {
  struct Shared {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> count{0};
  } shared;
  // inside counts routines running at once. A non-zero value before the increment means another
  // thread is in the routine, which counts as an overlap. yield widens the window in which an
  // overlap could show.
  auto rtn = [](void* c, int, int, const char* msg, int len) {
    auto* s = static_cast<Shared*>(c);
    if (s->inside.fetch_add(1) != 0)
      s->overlaps.fetch_add(1);
    // count rises only when the passed length matches the text, so 400 means 4 threads times 100
    // messages, each delivered whole.
    if (static_cast<int>(std::strlen(msg)) == len)
      s->count.fetch_add(1);
    std::this_thread::yield();
    s->inside.fetch_sub(1);
  };
  MSG_CTX ctx = msg_init_ex(SEV_INFO, &shared, rtn, nullptr);
  ASSERT_NE(ctx, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([ctx, t] {
      for (int i = 0; i < 100; ++i) {
        msg_stdout_cb(ctx, 60148, SEV_INFO, "", "", "msg='thread %d message %d'", t, i);
      }
    });
  }
  for (auto& th : threads)
    th.join();
  // Ended only after every thread has joined, so no report can race with msg_term.
  msg_term(ctx);
  EXPECT_EQ(shared.count.load(), 400);
  EXPECT_EQ(shared.overlaps.load(), 0);
}

TEST_F(Delivery, PeerMessagesTable) {
  const std::string raw9165 = build(9165, SEV_ERROR, "user=%s host=%s", "bob", "h");
  struct Case {
    const char* name;
    std::string text;
    bool delivered;
    int id;
    int severity;
    std::string expected;
  };
  // Its value holds an ESC byte. msg_print_raw removes control characters from a raw message it
  // passes on, so the expected text is the same message with that one byte erased.
  const std::string unknown = build(12345, SEV_INFO, "x='%s'", "a\033b");
  std::string unknownClean = unknown;
  unknownClean.erase(unknownClean.find('\033'), 1);
  const Case cases[] = {
      {"catalogued", build(41106, SEV_ERROR, "encrypt=abc"), true, 41106, 0,
       "41106 The specified encryption 'abc' is not supported.\n"},
      {"behind a process-controller prefix", "vuz_pc: " + raw9165, true, 9165, 0,
       " 9165 User bob is not defined on 'h'.\n"},
      {"unknown id is passed on raw, without control characters", unknown, true, 12345, 2,
       unknownClean},
      {"unreadable id", "plain text\n", true, 0, SEV_INVALID, "plain text\n"},
      {"above the filter", build(41106, SEV_DEBUG, "encrypt=abc"), false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    capture.got.clear();
    // Each case goes through the same context. The capture is cleared first, so the count refers
    // to this case alone.
    msg_print_raw(ctx, c.text.c_str());
    ASSERT_EQ(capture.got.size(), c.delivered ? 1u : 0u) << c.name;
    if (!c.delivered)
      continue;
    EXPECT_EQ(capture.got[0].id, c.id) << c.name;
    EXPECT_EQ(capture.got[0].severity, c.severity) << c.name;
    EXPECT_EQ(capture.got[0].text, c.expected) << c.name;
  }
}

// A peer's message that lacks values its catalogue text refers to: the receiver's known values
// fill them (the message's own win), and a reference nothing fills reads "(unknown)". Without
// known values the reference stays.
TEST_F(Delivery, PeerMessageValuesKnownToTheReceiver) {
  // Values the receiver knows. Any value the message itself carries takes precedence over these.
  const msg_value known[] = {{"type", "control"}, {"server", "srv.test"}, {"host", "srv.test"}};
  struct Case {
    const char* name;
    std::string text;
    bool withKnown;
    std::string expected;
  };
  const Case cases[] = {
      {"filled by the receiver", build(41000, SEV_ERROR, "text='%s'", "x"), true,
       "41000 Internal error: Attempt to read from the control chanel to 'srv.test' which is not "
       "in the logged on state.\n"},
      {"the message's own value wins", build(41000, SEV_ERROR, "type=%s", "data"), true,
       "41000 Internal error: Attempt to read from the data chanel to 'srv.test' which is not in "
       "the logged on state.\n"},
      {"nothing fills it", build(41001, SEV_ERROR, "type=%s", "data"), true,
       "41001 Error reading from the data channel to 'srv.test': (unknown)\n"},
      {"no known values: the reference stays", build(41000, SEV_ERROR, "text=x"), false,
       "41000 Internal error: Attempt to read from the %type% chanel to '%server%' which is not "
       "in the logged on state.\n"},
  };
  for (const Case& c : cases) {
    capture.got.clear();
    if (c.withKnown) {
      // 3 is the number of entries in known.
      msg_print_raw_ex(ctx, c.text.c_str(), known, 3);
    } else {
      msg_print_raw(ctx, c.text.c_str());
    }
    ASSERT_EQ(capture.got.size(), 1u) << c.name;
    EXPECT_EQ(capture.got[0].text, c.expected) << c.name;
  }
}

// ---- passing a message on ----------------------------------------------------------------------

struct Forwarded {
  // severity starts at -1, so a routine that was never called can be told apart from one called
  // with a real severity.
  unsigned id = 0;
  int severity = -1;
  std::string raw;
};

// Rebuilds the raw message from the items and va_list that msg_forward_v passes on, using the same
// buildV. The result can then be compared byte for byte with a direct build.
void forwardedRtn(void* ctx, unsigned int id, int severity, const char*, const char*,
                  const char* fmt, ...) {
  auto* out = static_cast<Forwarded*>(ctx);
  va_list ap;
  va_start(ap, fmt);
  out->id = id;
  out->severity = severity;
  out->raw = buildV(id, severity, fmt, ap);
  va_end(ap);
}

bool forward(Forwarded& out, unsigned id, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The severity is fixed at SEV_WARN, with source "src" and info "info" to match buildV's header
  // inputs.
  const bool ok = msg_forward_v(forwardedRtn, &out, id, SEV_WARN, "src", "info", fmt, ap);
  va_end(ap);
  return ok;
}

// What a routine receives through msg_forward_v builds the same raw message as the original
// call, whatever the conversions; a format it cannot pass on calls nothing.
TEST(Forward, TheRoutineGetsTheSameItemsAndValues) {
  Forwarded f;
  ASSERT_TRUE(forward(f, 41118, "file='%s' err='%s'", "a b/c", "Not a directory"));
  EXPECT_EQ(f.id, 41118u);
  EXPECT_EQ(f.severity, SEV_WARN);
  EXPECT_EQ(f.raw, build(41118, SEV_WARN, "file='%s' err='%s'", "a b/c", "Not a directory"));
  // Covers float precision, left-justified strings, long long, a width taken from an argument (%*d
  // consumes 4, then 9) and a literal %%.
  ASSERT_TRUE(forward(f, 5, "n=%d x=%5.2f s='%-6s' u=%u big=%lld w=%*d pct=100%%", -3, 2.5, "ab",
                      7u, 1LL << 40, 4, 9));
  EXPECT_EQ(f.raw, build(5, SEV_WARN, "n=%d x=%5.2f s='%-6s' u=%u big=%lld w=%*d pct=100%%", -3,
                         2.5, "ab", 7u, 1LL << 40, 4, 9));
  ASSERT_TRUE(forward(f, 41029, "%s", ""));
  EXPECT_EQ(f.raw, build(41029, SEV_WARN, "%s", ""));
  ASSERT_TRUE(forward(f, 41134, "password='%s' user=%s", "hunter2", "bob"));
  // The password is masked before the routine sees the items, so its argument text never appears
  // in the forwarded message.
  EXPECT_EQ(f.raw.find("hunter2"), std::string::npos) << f.raw;

  Forwarded none;
  // An unknown conversion (%y), and a format with seventeen conversions, are both refused before
  // the routine is called.
  EXPECT_FALSE(forward(none, 1, "a=%y", 1));
  EXPECT_FALSE(forward(none, 1,
                       "a=%d b=%d c=%d d=%d e=%d f=%d g=%d h=%d i=%d j=%d k=%d l=%d "
                       "m=%d n=%d o=%d p=%d q=%d",
                       1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17));
  // Still -1, so neither refused format reached the routine.
  EXPECT_EQ(none.severity, -1);
}

TEST_F(Delivery, ControlCommands) {
  const char* me = "me";
  // const_cast is needed because the control call takes a non-const pointer. SET_SOURCE reads the
  // text.
  EXPECT_EQ(msg_raw_ctl(ctx, RAW_MSG_SET_SOURCE, const_cast<char*>(me)), 1);
  char source[MSG_SOURCE_SIZE];
  EXPECT_EQ(msg_raw_ctl(ctx, RAW_MSG_GET_SOURCE, source), 1);
  EXPECT_STREQ(source, "me");
  msg_stdout_cb(ctx, 12345, SEV_INFO, "", "", "x=1");
  ASSERT_EQ(capture.got.size(), 1u);
  // The source that was set replaces the host-name default in the header of later reports.
  EXPECT_EQ(capture.got[0].text.rfind("_ms=me\xFE", 0), 0u);

  int filter = 0;
  EXPECT_EQ(msg_raw_ctl(ctx, RAW_MSG_GET_SEVERITY_FILTER, &filter), 1);
  EXPECT_EQ(filter, SEV_INFO);
  // A mask holding only the Network category. 41106 is in the Application category, so it is
  // filtered out.
  unsigned mask = MSG_CAT_NETWORK;
  EXPECT_EQ(msg_disp_ctl(ctx, DISP_MSG_SET_CATEGORY_MASK, &mask), 1);
  capture.got.clear();
  msg_print_raw(ctx, build(41106, SEV_ERROR, "encrypt=abc").c_str());
  EXPECT_TRUE(capture.got.empty());  // Application messages masked out

  // An unknown command, a null argument and a null context each return 0 and leave the context
  // unchanged.
  EXPECT_EQ(msg_raw_ctl(ctx, 999, &filter), 0);
  EXPECT_EQ(msg_disp_ctl(ctx, 999, &filter), 0);
  EXPECT_EQ(msg_raw_ctl(ctx, RAW_MSG_GET_SEVERITY_FILTER, nullptr), 0);
  EXPECT_EQ(msg_disp_ctl(nullptr, DISP_MSG_GET_VERBOSITY, &filter), 0);
}

// ---- small conversions ----------------------------------------------------------------------

TEST(Names, CategoryKeywordsTable) {
  const std::pair<const char*, unsigned> cases[] = {
      {"legacy", 1},
      {"legac", 0},
      {"network", 2},
      {"netw", 0},
      {"filesys", 4},
      {"filesystem", 4},
      {"filesy", 0},
      {"security", 8},
      {"securit", 0},
      {"appl", 16},
      {"app", 0},
      {"application", 16},
      {"applications", 0},
      {"command", 32},
      {"configur", 64},
      {"config", 64},
      {"confi", 0},
      {"operatingsystem", 128},
      {"operatingsys", 0},
      {"opersys", 128},
      {"sslinfo", 256},
      {"procinfo", 512},
      {"procerror", 1024},
      {"Legacy", 0},
      {"", 0},
  };
  for (const auto& [keyword, bit] : cases) {
    EXPECT_EQ(msg_cvt_string_category(keyword), bit) << keyword;
  }
  // A null keyword maps to no category, the same as an unknown one.
  EXPECT_EQ(msg_cvt_string_category(nullptr), 0u);
}

TEST(Names, SeverityAndCategoryNames) {
  EXPECT_STREQ(msg_severity_name(SEV_ERROR), "ERROR");
  EXPECT_STREQ(msg_severity_name(SEV_WARN), "WARN");
  EXPECT_STREQ(msg_severity_name(SEV_INFO), "INFO");
  EXPECT_STREQ(msg_severity_name(SEV_DEBUG), "DEBUG");
  // SEV_INVALID and values outside the known severities both read "UNKNOWN".
  EXPECT_STREQ(msg_severity_name(SEV_INVALID), "UNKNOWN");
  EXPECT_STREQ(msg_severity_name(7), "UNKNOWN");
  const std::pair<unsigned, const char*> cats[] = {
      {1, "Legacy"},
      {2, "Network"},
      {4, "File System"},
      {8, "Security"},
      {16, "Application"},
      {32, "Command"},
      {64, "Configuration"},
      {128, "Operating System"},
      {256, "SSL information"},
      {512, "Process message"},
      {1024, "Process error message"},
      {3, "Unknown"},
      {2048, "Unknown"},
  };
  for (const auto& [bit, name] : cats)
    EXPECT_STREQ(msg_category_name(bit), name) << bit;
}

TEST(Names, SnprintfReportsWhetherTheTextFit) {
  char buf[4];
  // Returns 1 when the text and its NUL fit. "abc" needs exactly the 4 bytes.
  EXPECT_EQ(hvc_snprintf(buf, sizeof buf, "%s", "abc"), 1);
  EXPECT_STREQ(buf, "abc");
  // "abcd" does not fit: the buffer keeps a truncated "abc" and the call returns 0.
  EXPECT_EQ(hvc_snprintf(buf, sizeof buf, "%s", "abcd"), 0);
  EXPECT_STREQ(buf, "abc");
  // Size 0 is refused with 0.
  EXPECT_EQ(hvc_snprintf(buf, 0, "%s", "a"), 0);
}

// ---- catalogue ------------------------------------------------------------------------------

TEST(Catalogue, LookupTableSameBeforeDuringAndAfterTheHash) {
  struct Case {
    int id;
    bool present;
    unsigned category;
    const char* body1;
  };
  const Case cases[] = {
      {6163, true, MSG_CAT_APPLICATION,
       "Insufficient memory available to initialize the CTE session."},
      {9021, true, MSG_CAT_CONFIGURATION,
       "The specified transport '%transportProtocol%' is not supported"},
      {41106, true, MSG_CAT_APPLICATION, "The specified encryption '%encrypt%' is not supported."},
      {60065, true, MSG_CAT_NETWORK,
       "No heart beats from the remote %type% agent on %host% for %sec% seconds: Assuming "
       "connection failure."},
      {60150, true, MSG_CAT_PROCERROR, "%msg%"},
      {41119, true, MSG_CAT_FILESYSTEM, nullptr},
      {41123, true, MSG_CAT_FILESYSTEM, nullptr},
      {41509, true, MSG_CAT_NETWORK, nullptr},
      {41148, true, MSG_CAT_NETWORK, "The load-balancer probe of '%server%' failed: %err%"},
      {12345, false, 0, nullptr},
      {0, false, 0, nullptr},
      {65536 + 41106, false, 0, nullptr},  // same low 16 bits as a real id
  };
  auto check = [&](const char* phase) {
    for (const Case& c : cases) {
      // The entry pointer is checked against the expected id and category, so a scan and a hash
      // must return the same entry.
      const _catentry_* e = msg_catalog_lookup(c.id);
      ASSERT_EQ(e != nullptr, c.present) << phase << " " << c.id;
      if (e == nullptr)
        continue;
      EXPECT_EQ(e->msg_id, c.id);
      EXPECT_EQ(e->category, c.category) << c.id;
      if (c.body1 != nullptr) {
        EXPECT_STREQ(msg_catalog_body(e, 1), c.body1) << c.id;
      }
    }
  };
  // The table is ended first so that the first check runs by scan, whatever earlier tests built.
  termCategoryLookupTable();
  check("scan");
  EXPECT_EQ(buildCategoryLookupTable(), 1);
  EXPECT_NE(msg_catalog()->buckets, nullptr);
  check("hash");
  // Building twice returns 1 and the lookups stay the same.
  EXPECT_EQ(buildCategoryLookupTable(), 1);
  check("hash again");
  termCategoryLookupTable();
  // After termCategoryLookupTable no buckets remain, and lookup falls back to the scan.
  EXPECT_EQ(msg_catalog()->buckets, nullptr);
  check("after term");
}

TEST(Catalogue, EveryEntryIsWellFormedAndFoundThroughTheHash) {
  ASSERT_EQ(buildCategoryLookupTable(), 1);
  const CAT* cat = msg_catalog();
  // The version string includes its double quotes.
  EXPECT_STREQ(cat->version, "\"Message Catalog 1.0\"");
  // The catalogue, plus our own entries: the failed probe 41148, a changed upload source 41149,
  // an unreadable folder 41150 or folder entry 41151, and a malformed manifest record 41208.
  EXPECT_EQ(cat->count, 135);
  // The bucket count must be at least the entry count and a power of two. x & (x - 1) is 0 only
  // for powers of two.
  EXPECT_GE(cat->bucketCount, cat->count);
  EXPECT_EQ(cat->bucketCount & (cat->bucketCount - 1), 0);
  int previous = 0;
  for (int i = 0; i < cat->count; ++i) {
    const _catentry_& e = cat->entries[i];
    // Ids must be strictly ascending, so duplicate ids also fail here.
    EXPECT_GT(e.msg_id, previous);
    previous = e.msg_id;
    EXPECT_STRNE(msg_category_name(e.category), "Unknown") << e.msg_id;
    ASSERT_GE(e.msg_list_count, 1);
    for (int k = 0; k < e.msg_list_count; ++k)
      EXPECT_GT(std::strlen(e.msg_list[k].msg_body), 0u);
    // Lookup must return the address of the entry itself, not a copy.
    EXPECT_EQ(msg_catalog_lookup(e.msg_id), &e);
  }
  // 60149 has two bodies, one per verbosity level, as the display tests use.
  const _catentry_* proc = msg_catalog_lookup(60149);
  ASSERT_NE(proc, nullptr);
  ASSERT_EQ(proc->msg_list_count, 2);
  EXPECT_STREQ(msg_catalog_body(proc, 2), "Message from the %_si%:\n    %msg%");
  // The catalogue is shared by the whole process, so the hash built here is ended before the test
  // returns.
  termCategoryLookupTable();
}

}  // namespace
