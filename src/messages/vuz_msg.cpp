// Numbered messages: raw message building and parsing, display formatting and delivery.
#include "messages/vuz_msg.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <new>
#include <utility>

#include "runtime/common.hpp"
#include "runtime/namesrv_rtns.hpp"
#include "runtime/threads.hpp"

namespace ferrybox::msg {

namespace {

// Ends every name=value field of a raw message, header fields included. Values and header texts
// have any such byte replaced by '?', so the byte appears only as a separator.
constexpr char kSep = '\xFE';
// buildRawMessage turns every line feed inside a message into this byte, so a raw message is one
// line ended by its only LF. formatDisplay turns it back into a line feed, or into "<BR>" for
// values in the scheduler format.
constexpr char kLineBreak = '\xFF';

// ---- the format converter and expander ------------------------------------------------------

// One conversion of a printf format, e.g. "%-8.*ld".
struct Conversion {
  std::string spec;  // the whole conversion, '%' included
  // Holds up to two length-modifier characters plus a NUL, so expandConversion can compare them as
  // a string ("", "l", "ll", "z", ...).
  char length[3] = {0, 0, 0};
  char conv = 0;
  // Set when the width or the precision is '*'. expandConversion then reads an int argument for
  // each, width first, before the value itself.
  bool widthStar = false;
  bool precisionStar = false;
};

// Scans the conversion starting at fmt[i] == '%'. Returns the index after it, or npos when the
// conversion is incomplete or unknown.
size_t scanConversion(std::string_view fmt, size_t i, Conversion& c) {
  // Example: at "%-8.*ld" the scan passes the flag '-', the width 8 and the '.', sets
  // precisionStar, stores "l" as the length and 'd' as the conversion, and spec becomes all seven
  // characters.
  const size_t start = i++;
  // std::strchr also matches the terminating NUL of its set. The extra test stops a NUL byte
  // inside the view from counting as a flag; the same check appears in the length and conversion
  // tests below.
  while (i < fmt.size() && std::strchr("-+ #0'I", fmt[i]) != nullptr && fmt[i] != '\0')
    ++i;
  if (i < fmt.size() && fmt[i] == '*') {
    c.widthStar = true;
    ++i;
  } else {
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9')
      ++i;
  }
  if (i < fmt.size() && fmt[i] == '.') {
    ++i;
    if (i < fmt.size() && fmt[i] == '*') {
      c.precisionStar = true;
      ++i;
    } else {
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9')
        ++i;
    }
  }
  size_t n = 0;
  // At most two modifier characters are taken. "%lld" fits, but in "%llld" the third 'l' is read
  // as the conversion and rejected.
  while (i < fmt.size() && n < 2 && std::strchr("hlLqjzZt", fmt[i]) != nullptr && fmt[i] != '\0') {
    c.length[n++] = fmt[i++];
  }
  // A format that ends before the conversion letter, such as "%-8", is rejected as a whole.
  if (i >= fmt.size())
    return std::string_view::npos;
  c.conv = fmt[i++];
  // Only these letters are accepted, and every one of them has a case in expandConversion.
  if (std::strchr("diouxXeEfFgGaAcspnmCS", c.conv) == nullptr || c.conv == '\0') {
    return std::string_view::npos;
  }
  c.spec.assign(fmt.substr(start, i - start));
  return i;
}

// A piece of the converted format: literal bytes or one conversion.
struct Segment {
  bool isConversion = false;
  std::string literal;
  Conversion conversion;
  bool suppressed = false;  // the value of a secret key: the argument is consumed, not shown
};

// Converts the caller's blank-separated name=value items into 0xFE-separated fields.
// Single quotes keep blanks and disappear; a backslash before a quote keeps the quote; other
// backslashes are dropped; a conversion is taken whole, whatever characters it contains.
bool convertFormat(std::string_view fmt, std::vector<Segment>& out) {
  // Example: "host=%s password=%s" becomes the literal "host=", the conversion %s, then a literal
  // of 0xFE, "password=" and the kMask characters, a suppressed %s, and a closing 0xFE. Returns
  // false, so that no message is built, for a format longer than kFormatMax, a conversion that
  // scanConversion rejects, or an unclosed quote.
  if (fmt.size() > kFormatMax)
    return false;
  // kBetween lies between items; kName reads the name up to the first unquoted '='; kValue holds
  // the rest of the item up to the next unquoted blank. name keeps the text read in kName, so
  // isSecretKey can test it when the '=' arrives.
  enum { kBetween, kName, kValue } state = kBetween;
  bool inQuote = false;
  bool secretValue = false;
  std::string name;

  // Appends ch to the trailing literal segment, opening a new segment when the last one is a
  // conversion. Literal and conversion segments therefore alternate in out.
  auto literal = [&](char ch) {
    if (out.empty() || out.back().isConversion)
      out.emplace_back();
    out.back().literal.push_back(ch);
  };
  // Any character other than an unquoted blank starts an item if none is open, with an empty name.
  auto beginItem = [&]() {
    if (state == kBetween) {
      state = kName;
      name.clear();
    }
  };
  for (size_t i = 0; i < fmt.size();) {
    const char ch = fmt[i];
    if (ch == '%') {
      beginItem();
      // "%%" gives a single '%' in the raw text, because literals are appended as they are and
      // never passed to printf again.
      if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
        if (!secretValue)
          literal('%');
        if (state == kName)
          name.push_back('%');
        i += 2;
        continue;
      }
      Segment seg;
      seg.isConversion = true;
      const size_t next = scanConversion(fmt, i, seg.conversion);
      if (next == std::string_view::npos)
        return false;
      // A conversion inside a secret value is still recorded, so buildRawMessage consumes its
      // argument. It is marked so that its text is never appended.
      seg.suppressed = secretValue;
      out.push_back(std::move(seg));
      i = next;
      continue;
    }
    if (ch == '\\') {
      beginItem();
      if (i + 1 < fmt.size() && fmt[i + 1] == '\'') {
        if (!secretValue)
          literal('\'');
        if (state == kName)
          name.push_back('\'');
        i += 2;
      } else {
        ++i;  // other backslashes are dropped
      }
      continue;
    }
    if (ch == '\'') {
      beginItem();
      // The quote character itself is dropped. It only switches whether blanks and '=' are treated
      // as literal text.
      inQuote = !inQuote;
      ++i;
      continue;
    }
    // An unquoted blank closes the current item with 0xFE, and further blanks are skipped, so "a=1
    // b=2" yields two fields. A secret value also ends with its item.
    if (ch == ' ' && !inQuote) {
      if (state != kBetween) {
        literal(kSep);
        state = kBetween;
        secretValue = false;
      }
      ++i;
      continue;
    }
    beginItem();
    // Only the first unquoted '=' of an item switches to kValue. Later '=' characters, and any
    // inside quotes, are copied as text.
    if (ch == '=' && state == kName && !inQuote) {
      literal('=');
      state = kValue;
      // For a secret key, the mask characters stand in the raw text instead of the value.
      // Everything else in that value is then dropped: literals, '%%' and \' are not copied, and
      // conversions are suppressed.
      if (isSecretKey(name)) {
        for (char m : kMask)
          literal(m);
        secretValue = true;
      }
      ++i;
      continue;
    }
    if (state == kName)
      name.push_back(ch);
    if (!secretValue)
      literal(ch);
    ++i;
  }
  // An odd number of unescaped quotes makes the format invalid.
  if (inQuote)
    return false;
  // Closes the last item, so every field ends in 0xFE. splitRawMessage stops at any value that is
  // not closed this way.
  if (state != kBetween)
    literal(kSep);
  return true;
}

template <typename T>
std::string formatOne(const std::string& spec, T value) {
  // Most results fit the stack buffer in one call. Otherwise snprintf's return value, the full
  // length, sizes a second call: a 200-byte result returns 200, the string gets 201 bytes, and the
  // NUL is cut off afterwards. A negative return yields an empty value.
  char small[128];
  const int n = std::snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0)
    return {};
  if (static_cast<size_t>(n) < sizeof small)
    return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec.c_str(), value);
  big.resize(static_cast<size_t>(n));
  return big;
}

// Expands one conversion, taking its arguments from ap. A %n conversion consumes its pointer
// and writes nothing.
std::string expandConversion(const Conversion& c, va_list& ap) {
  // Example: "%*d" with width argument 5 becomes "%5d", and a width of -5 becomes "%-5d", which
  // printf reads as left-justified width 5. "%.*s" with precision -1 drops the ".*" and leaves
  // "%s". spec.find('*') finds the width star first because the width comes before the precision.
  std::string spec = c.spec;
  // Replace '*' width and precision by the numbers taken from the arguments.
  if (c.widthStar) {
    const int w = va_arg(ap, int);
    const size_t star = spec.find('*');
    spec.replace(star, 1, std::to_string(w));
  }
  if (c.precisionStar) {
    const int p = va_arg(ap, int);
    const size_t star = spec.find(".*");
    if (p < 0) {
      spec.erase(star, 2);  // a negative precision means "none"
    } else {
      spec.replace(star + 1, 1, std::to_string(p));
    }
  }
  // Each argument is read with the type its length modifier implies. Reading the wrong type would
  // shift every later argument out of step.
  const std::string_view len(c.length, std::strlen(c.length));
  switch (c.conv) {
    case 'd':
    case 'i':
      if (len == "l")
        return formatOne(spec, va_arg(ap, long));
      // On integer conversions, "L" and "q" are read as long long.
      if (len == "ll" || len == "q" || len == "L")
        return formatOne(spec, va_arg(ap, long long));
      if (len == "j")
        return formatOne(spec, va_arg(ap, intmax_t));
      if (len == "z" || len == "Z")
        return formatOne(spec, va_arg(ap, ssize_t));
      if (len == "t")
        return formatOne(spec, va_arg(ap, ptrdiff_t));
      return formatOne(spec, va_arg(ap, int));
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      if (len == "l")
        return formatOne(spec, va_arg(ap, unsigned long));
      if (len == "ll" || len == "q" || len == "L") {
        return formatOne(spec, va_arg(ap, unsigned long long));
      }
      if (len == "j")
        return formatOne(spec, va_arg(ap, uintmax_t));
      if (len == "z" || len == "Z")
        return formatOne(spec, va_arg(ap, size_t));
      if (len == "t")
        return formatOne(spec, va_arg(ap, ptrdiff_t));
      return formatOne(spec, va_arg(ap, unsigned int));
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (len == "L")
        return formatOne(spec, va_arg(ap, long double));
      return formatOne(spec, va_arg(ap, double));
    case 'c':
      if (len == "l")
        return formatOne(spec, static_cast<wint_t>(va_arg(ap, wint_t)));
      return formatOne(spec, va_arg(ap, int));
    case 'C':
      return formatOne(spec, static_cast<wint_t>(va_arg(ap, wint_t)));
    case 's': {
      if (len == "l") {
        const wchar_t* ws = va_arg(ap, const wchar_t*);
        // A null wide string gives "(null)" without applying width or precision; the 'S' case
        // below does the same.
        if (ws == nullptr)
          return "(null)";
        return formatOne(spec, ws);
      }
      const char* s = va_arg(ap, const char*);
      if (s == nullptr)
        s = "(null)";
      // A plain "%s" copies the string directly, skipping formatOne's 128-byte first attempt.
      if (spec == "%s")
        return std::string(s);
      return formatOne(spec, s);
    }
    case 'S': {
      const wchar_t* ws = va_arg(ap, const wchar_t*);
      if (ws == nullptr)
        return "(null)";
      return formatOne(spec, ws);
    }
    case 'p':
      return formatOne(spec, va_arg(ap, void*));
    // %n consumes its pointer, so later arguments stay aligned, but writes nothing through it.
    case 'n':
      (void)va_arg(ap, void*);
      return {};
    // %m takes no argument. It shows the text for errno as errno stands when this conversion is
    // expanded.
    case 'm': {
      const int saved = errno;
      return std::string(std::strerror(saved));
    }
    default:
      return {};
  }
}

// Appends at most `room` bytes of text to out; returns false when text had to be cut.
bool appendCapped(std::string& out, std::string_view text, size_t limit) {
  // limit is the largest size out may reach. Example: with out at 4090 bytes, limit 4095 and a
  // 10-byte text, 5 bytes are appended and false is returned. When out is already at the limit,
  // only an empty text counts as fitting.
  if (out.size() >= limit)
    return text.empty();
  const size_t room = limit - out.size();
  if (text.size() <= room) {
    out.append(text);
    return true;
  }
  out.append(text.substr(0, room));
  return false;
}

// Header texts: no field separators, no line ends, cut to the field size.
std::string headerText(std::string_view text, size_t fieldSize) {
  // Keeps fieldSize - 1 bytes, so the text fits a fixed field of fieldSize bytes with its NUL;
  // fieldSize must be at least 1. Separators, CR and LF become '?', so a header value cannot add a
  // field or end the line.
  std::string s(text.substr(0, fieldSize - 1));
  for (char& ch : s) {
    if (ch == kSep || ch == '\n' || ch == '\r')
      ch = '?';
  }
  return s;
}

// Matches control bytes below 0x20 other than tab and LF, and DEL. Bytes from 0x80 up, 0xFE and
// 0xFF included, are kept.
bool isDroppedControl(unsigned char ch) {
  return (ch < 0x20 && ch != '\t' && ch != '\n') || ch == 0x7F;
}

// A catalogue reference's name: letters, digits, '_' and blanks (a catalogue text may hold a
// blank before the closing '%'), starting with a letter or '_'.
bool isReferenceName(std::string_view name) {
  // Decides whether an unresolved %name% gets the fill text. In "50% of %total%", the span " of "
  // starts with a blank, so it is not a reference and its '%' stays as text.
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
    return false;
  for (char ch : name) {
    const auto u = static_cast<unsigned char>(ch);
    if (!(std::isalnum(u) || ch == '_' || ch == ' '))
      return false;
  }
  return true;
}

// Cuts text so that it fits a buffer of bufferSize bytes (NUL included), ending in "...\n".
void fitBuffer(std::string& text, size_t bufferSize) {
  // Example: bufferSize 10 and a 20-byte text keep 5 bytes and add "...\n", giving 9 bytes plus
  // the NUL. Below 5 bytes there is no room for the marker, so the text is only cut.
  if (bufferSize == 0 || text.size() + 1 <= bufferSize)
    return;
  if (bufferSize < 5) {
    text.resize(bufferSize - 1);
    return;
  }
  text.resize(bufferSize - 1 - 4);
  text.append("...\n");
}

// A header value for a display prefix: "(null)" when missing, cut to its field with "...".
std::string prefixValue(std::optional<std::string_view> value, size_t fieldSize) {
  // fieldSize must be at least 4. With 32, a 40-byte value keeps 28 bytes and adds "...", 31 bytes
  // in all, which a 32-byte field holds together with its NUL.
  if (!value)
    return "(null)";
  std::string s = stripControls(*value);
  if (s.size() + 1 > fieldSize) {
    s.resize(fieldSize - 1 - 3);
    s.append("...");
  }
  return s;
}

std::optional<int> parseDecimal(std::optional<std::string_view> text) {
  // At most nine digits, so v stays below 1,000,000,000 and cannot overflow an int. Signs, blanks
  // and empty text are rejected.
  if (!text || text->empty() || text->size() > 9)
    return std::nullopt;
  int v = 0;
  for (char ch : *text) {
    if (ch < '0' || ch > '9')
      return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  return v;
}

}  // namespace

// Matches a key exactly, or as the last dot-separated part of a longer key. "engine.password"
// matches; "mypassword" does not, because the byte before the suffix must be '.'.
bool isSecretKey(std::string_view name) {
  static constexpr std::string_view kSecrets[] = {"password", "api_key", "service_data",
                                                  "storage.config", "file_crypt_config"};
  for (auto secret : kSecrets) {
    if (name == secret)
      return true;
    // Full property keys ("com.halvoric.interactivetransfer.engine.password") end in the name.
    if (name.size() > secret.size() && name.substr(name.size() - secret.size()) == secret &&
        name[name.size() - secret.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

int rawMessageOffset(std::string_view text) {
  // Only the first 16 bytes are searched, so "_ms=" later in a line does not make it raw. The
  // result is the length of any prefix before it.
  const size_t pos = text.substr(0, 16).find("_ms=");
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Returns a view into text, valid only while text is. Fields end at 0xFE or LF, and the search
// stops at the first LF. The name must be followed by '=', so "_m" does not match "_mid=5".
std::optional<std::string_view> rawMessageValue(std::string_view text, std::string_view name) {
  if (name.empty())
    return std::nullopt;
  // A raw message may follow a short prefix ("vuz_pc: "): its first field starts at "_ms=".
  const int offset = rawMessageOffset(text);
  const size_t first = offset < 0 ? 0 : static_cast<size_t>(offset);
  size_t pos = first;
  // pos may equal text.size(), so an empty last field is checked once. The loop then ends because
  // end is npos.
  while (pos <= text.size()) {
    const size_t end = text.find_first_of(std::string_view("\xFE\n", 2), pos);
    const std::string_view field =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (field.size() > name.size() && field.substr(0, name.size()) == name &&
        field[name.size()] == '=') {
      return field.substr(name.size() + 1);
    }
    if (end == std::string_view::npos || text[end] == '\n')
      break;
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<RawHeader> readRawHeader(std::string_view text) {
  const auto id = parseDecimal(rawMessageValue(text, "_mid"));
  const auto sev = parseDecimal(rawMessageValue(text, "_sev"));
  // The id must be 1 to 65535 and the severity at most SEV_DEBUG; parseDecimal rejects signs, so a
  // negative severity cannot pass. Anything else is treated as text that is not a raw message.
  if (!id || *id < 1 || *id > 65535 || !sev || *sev > SEV_DEBUG)
    return std::nullopt;
  return RawHeader{*id, *sev};
}

// Header fields (_ms, _si, _mid, ...) are returned together with the values, so a catalogue body
// can name them, as "%_si%" does. At most kMaxPairs fields are returned, and fields without '=' or
// with an empty name are skipped.
std::vector<RawField> splitRawMessage(std::string_view text) {
  std::vector<RawField> fields;
  const int offset = rawMessageOffset(text);
  size_t pos = offset < 0 ? 0 : static_cast<size_t>(offset);
  while (pos < text.size() && static_cast<int>(fields.size()) < kMaxPairs) {
    const size_t end = text.find(kSep, pos);
    if (end == std::string_view::npos)
      break;  // a value not closed by 0xFE ends the split
    const std::string_view field = text.substr(pos, end - pos);
    const size_t eq = field.find('=');
    if (eq != std::string_view::npos && eq > 0) {
      fields.push_back({field.substr(0, eq), field.substr(eq + 1)});
    }
    pos = end + 1;
  }
  return fields;
}

std::string stripControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (!isDroppedControl(static_cast<unsigned char>(ch)))
      out.push_back(ch);
  }
  return out;
}

bool buildRawMessage(std::string& out, std::string_view source, std::string_view sourceInfo,
                     unsigned int msgId, int severity, std::string_view pkgName, int64_t nowUs,
                     const char* fmt, va_list ap) {
  // out is cleared first, so a false return leaves it empty.
  out.clear();
  const std::string_view format = fmt == nullptr ? std::string_view() : std::string_view(fmt);
  // Id 1 means finished text: the format is copied without conversion and no argument is read. It
  // gets no header, so formatDisplay later shows it as plain text. When it fills kRawMessageMax
  // without a final LF, its last byte is replaced by the LF.
  if (msgId == 1) {
    // Finished text: copied as it is.
    out.assign(format.substr(0, kRawMessageMax));
    if (out.empty() || out.back() != '\n') {
      if (out.size() == kRawMessageMax)
        out.pop_back();
      out.push_back('\n');
    }
    return true;
  }
  std::vector<Segment> segments;
  if (!convertFormat(format, segments))
    return false;

  // The date and time come from nowUs, in microseconds, converted to UTC.
  const time_t secs = static_cast<time_t>(nowUs / 1000000);
  struct tm tmv {};
  gmtime_r(&secs, &tmv);
  char date[32];
  char clock[32];
  std::strftime(date, sizeof date, "%Y/%m/%d", &tmv);
  std::strftime(clock, sizeof clock, "%H:%M:%S", &tmv);

  out.reserve(256 + format.size());
  // Header fields are written in a fixed order, each cut to its field size and closed by 0xFE.
  out.append("_ms=").append(headerText(source, MSG_SOURCE_SIZE)).push_back(kSep);
  out.append("_si=").append(headerText(sourceInfo, MSG_SOURCE_INFO_SIZE)).push_back(kSep);
  out.append("_mid=").append(std::to_string(msgId)).push_back(kSep);
  out.append("_sev=").append(std::to_string(severity)).push_back(kSep);
  out.append("_dt=").append(date).push_back(kSep);
  out.append("_tm=").append(clock).push_back(kSep);
  out.append("_pkg=").append(headerText(pkgName, MSG_PKG_NAME_SIZE)).push_back(kSep);

  // Room for the values; the final LF comes after.
  const size_t limit = kRawMessageMax - 1;
  // va_copy leaves the caller's ap unread, so the caller can still use it or va_end it.
  va_list args;
  va_copy(args, ap);
  // Once a literal or value has been cut, later literals and values are skipped, but conversions
  // are still expanded.
  bool full = false;
  for (const Segment& seg : segments) {
    if (!seg.isConversion) {
      if (!full)
        full = !appendCapped(out, seg.literal, limit);
      continue;
    }
    // Arguments are consumed even when nothing more fits, to keep them in step.
    std::string value = expandConversion(seg.conversion, args);
    if (seg.suppressed || full)
      continue;
    // A value must not contain 0xFE, or it would split its field in two when parsed.
    for (char& ch : value) {
      if (ch == kSep)
        ch = '?';  // a value can never open a field of its own
    }
    full = !appendCapped(out, value, limit);
  }
  va_end(args);
  // Line feeds from literals and values alike become 0xFF, so the LF appended next is the only
  // one.
  for (char& ch : out) {
    if (ch == '\n')
      ch = kLineBreak;
  }
  out.push_back('\n');
  return true;
}

// Returns the text to deliver, or an empty string when severity or category filters the message
// out. Text that is not a raw message, and raw messages whose id is not in the catalogue, are
// shown as their own text with control bytes removed.
std::string formatDisplay(std::string_view raw, const DisplayOptions& options) {
  auto rawResult = [&]() {
    std::string text = stripControls(raw);
    fitBuffer(text, options.bufferSize);
    return text;
  };
  const auto header = readRawHeader(raw);
  if (!header)
    return rawResult();
  // A message whose severity number is above the filter is not shown.
  if (header->severity > options.severityFilter)
    return {};
  const std::vector<RawField> pairs = splitRawMessage(raw);
  const _catentry_* entry = msg_catalog_lookup(header->msgId);
  if (entry == nullptr)
    return rawResult();
  if ((entry->category & options.categoryMask) == 0)
    return {};
  const std::string_view body = msg_catalog_body(entry, options.verbosity);
  const bool scheduler = options.format == FMT_SCHEDULER;

  std::string out;
  out.reserve(body.size() + 128);
  char number[32];
  // The prefix depends on the format. FMT_NORMAL numbers only errors and warnings, using "%5d "
  // (9021 becomes " 9021 "); FMT_MSG_NUMBERS numbers every message.
  switch (options.format) {
    case FMT_NORMAL:
      if (header->severity == SEV_ERROR || header->severity == SEV_WARN) {
        std::snprintf(number, sizeof number, "%5d ", header->msgId);
        out.append(number);
      }
      break;
    case FMT_MSG_NUMBERS:
      std::snprintf(number, sizeof number, "%5d ", header->msgId);
      out.append(number);
      break;
    // Tab-separated columns: date and time, severity name, category name, id, source, package and
    // source information, then the body.
    case FMT_SCHEDULER:
      out.append(prefixValue(rawMessageValue(raw, "_dt"), 32)).push_back(' ');
      out.append(prefixValue(rawMessageValue(raw, "_tm"), 32)).push_back('\t');
      out.append(msg_severity_name(header->severity)).push_back('\t');
      out.append(msg_category_name(entry->category)).push_back('\t');
      out.append(std::to_string(header->msgId)).push_back('\t');
      out.append(prefixValue(rawMessageValue(raw, "_ms"), MSG_SOURCE_SIZE)).push_back('\t');
      out.append(prefixValue(rawMessageValue(raw, "_pkg"), MSG_PKG_NAME_SIZE)).push_back('\t');
      out.append(prefixValue(rawMessageValue(raw, "_si"), MSG_SOURCE_INFO_SIZE)).push_back('\t');
      break;
    // This is the form msgparse reads back: ms=SOURCE si="INFO" mt=TEXT, with ESC 'M' after "mt="
    // for errors.
    case FMT_OLD_STYLE:
      out.append("ms=").append(prefixValue(rawMessageValue(raw, "_ms"), MSG_SOURCE_SIZE));
      out.append(" si=\"")
          .append(prefixValue(rawMessageValue(raw, "_si"), MSG_SOURCE_INFO_SIZE))
          .append("\" mt=");
      if (header->severity == SEV_ERROR)
        out.append("\033M");
      break;
    default:
      break;
  }

  // The body, with %name% references replaced by the message's values (then the known ones).
  const RawField unfilled{{}, options.unfilled != nullptr ? options.unfilled : ""};
  // The message's own fields are searched first; options.known is used only for names the message
  // lacks.
  auto findIn = [](const std::vector<RawField>& fields, std::string_view name) -> const RawField* {
    for (const RawField& f : fields) {
      if (f.name == name)
        return &f;
    }
    return nullptr;
  };
  auto findValue = [&](std::string_view name) -> const RawField* {
    const RawField* f = findIn(pairs, name);
    if (f == nullptr && options.known != nullptr)
      f = findIn(*options.known, name);
    return f;
  };
  // Copying stops once the text is well past kDisplayMax. The cut below then trims it to exactly
  // kDisplayMax, ending in "...\n".
  const size_t hardLimit = kDisplayMax + 64;  // stop copying well past the cut point
  for (size_t i = 0; i < body.size() && out.size() <= hardLimit;) {
    const char ch = body[i];
    if (ch == '%') {
      // A reference runs from this '%' to the next one, and only names of 1 to 31 characters are
      // looked up. An empty or longer span is not a reference.
      const size_t close = body.find('%', i + 1);
      const size_t nameLen = close == std::string_view::npos ? 0 : close - i - 1;
      const std::string_view name =
          nameLen >= 1 && nameLen <= 31 ? body.substr(i + 1, nameLen) : std::string_view();
      const RawField* field = name.empty() ? nullptr : findValue(name);
      if (field == nullptr && !name.empty() && name.back() == ' ') {
        // A catalogue text with a blank before the closing '%' ("%server %") means the name.
        std::string_view trimmed = name;
        while (!trimmed.empty() && trimmed.back() == ' ')
          trimmed.remove_suffix(1);
        if (!trimmed.empty())
          field = findValue(trimmed);
      }
      // Only names that look like references get the fill text, so a '%' in ordinary text is never
      // replaced.
      if (field == nullptr && options.unfilled != nullptr && isReferenceName(name))
        field = &unfilled;
      // Copying resumes right after this '%', so the text that followed is scanned again. This
      // lets a '%' inside it still open a real reference, as "%total%" does in "50% of %total%".
      if (field == nullptr) {
        out.push_back('%');  // not a reference: the '%' stays and copying goes on after it
        ++i;
        continue;
      }
      for (char v : field->value) {
        const auto u = static_cast<unsigned char>(v);
        // In the scheduler format, tabs separate columns, so tabs in values are dropped and
        // message line breaks become "<BR>". In other formats the 0xFF bytes stay and become line
        // feeds below.
        if (scheduler) {
          if (v == kLineBreak) {
            out.append("<BR>");
            continue;
          }
          if (u == '\t')
            continue;
        }
        if (isDroppedControl(u))
          continue;
        out.push_back(v);
      }
      // Moves past the name and its closing '%'.
      i = close + 1;
      continue;
    }
    // In the scheduler format the body stays on one line: line feeds become "<BR>" and other
    // whitespace controls become blanks.
    if (scheduler) {
      if (ch == '\n') {
        out.append("<BR>");
      } else if (ch == '\b' || ch == '\t' || ch == '\v' || ch == '\f' || ch == '\r') {
        out.push_back(' ');
      } else {
        out.push_back(ch);
      }
    } else {
      out.push_back(ch);
    }
    ++i;
  }
  // Restores the line breaks inside values, which stayed as 0xFF until this point.
  for (char& ch : out) {
    if (ch == kLineBreak)
      ch = '\n';
  }
  if (out.empty() || out.back() != '\n')
    out.push_back('\n');
  // kDisplayMax - 4 bytes plus "...\n" is exactly kDisplayMax bytes.
  if (out.size() > kDisplayMax) {
    out.resize(kDisplayMax - 4);
    out.append("...\n");
  }
  // A second cut fits the caller's buffer, which may be smaller than kDisplayMax.
  fitBuffer(out, options.bufferSize);
  return out;
}

}  // namespace ferrybox::msg

// =============================================================================================
// Contexts and the C interface.

using namespace ferrybox::msg;

namespace {

// A null output context means stderr. Each write is flushed at once.
void writeToStream(void* outputCtx, const char* msg, int msgLen) {
  FILE* stream = outputCtx != nullptr ? static_cast<FILE*>(outputCtx) : stderr;
  if (msg != nullptr && msgLen > 0) {
    std::fwrite(msg, 1, static_cast<size_t>(msgLen), stream);
    std::fflush(stream);
  }
}

// The id and severity are ignored; only the text is written.
void defaultRawOutput(void* outputCtx, int, int, const char* msg, int msgLen) {
  writeToStream(outputCtx, msg, msgLen);
}

void defaultDispOutput(void* outputCtx, const char* msg, int msgLen) {
  writeToStream(outputCtx, msg, msgLen);
}

// The local host name as the default message source (the name service's local host name:
// the kernel's host name and the configured DNS domain; no network query).
std::string defaultMessageSource() {
  // Falls back to "unknown source" when the name service call does not return 1 or gives an empty
  // name.
  char name[NS_LOCALHOSTNAME_SIZE] = {};
  if (getlocalhostname(name) != 1 || name[0] == '\0')
    return "unknown source";
  return name;
}

// Copies at most size - 1 bytes and always ends with a NUL; size must be at least 1. A null source
// gives an empty field.
void copyField(char* dst, size_t size, const char* src) {
  if (src == nullptr)
    src = "";
  const size_t n = std::min(std::strlen(src), size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Caps the calls active at once on one handle, counting those begun from inside an output routine;
// enter refuses any beyond it.
constexpr int kMaxNesting = 8;  // deliveries from inside an output routine

}  // namespace

// Holds the header defaults and the output routine for raw messages; lk guards every field.
struct raw_msg_ctx {
  char hdrMsgSource[MSG_SOURCE_SIZE];
  char hdrSourceInfo[MSG_SOURCE_INFO_SIZE];
  char hdrPkgName[MSG_PKG_NAME_SIZE];
  int severityFilter = SEV_INFO;
  MSG_RAW_OUTPUT_RTN output_rtn = defaultRawOutput;
  void* output_ctx = stderr;
  LOCK_ID lk = THREADS_NONE;
  // Counts output routine calls now running through deliver. reapContext does not free this
  // context while the count is above zero.
  int outputRtnCounter = 0;
  bool markedForDeletion = false;
  // Set only by msg_init_ex.
  struct disp_msg_ctx* disp_ctx = nullptr;
};

// Holds the display settings; printPeerMessage copies the severity filter and category mask from
// here under lk.
struct disp_msg_ctx {
  int severityFilter = SEV_INFO;
  unsigned int categoryMask = MSG_CAT_ALL;
  int verbosity = 1;
  int formatCode = FMT_NORMAL;
  MSG_DISP_OUTPUT_RTN output_rtn = defaultDispOutput;
  void* output_ctx = stderr;
  const CAT* catalog = nullptr;
  LOCK_ID lk = THREADS_NONE;
  int outputRtnCounter = 0;
  bool markedForDeletion = false;
};

// The handle that callers receive. ctxLock guards activeCalls, markedForDeletion and the two
// sub-context pointers. In every function here that takes both, ctxLock is taken before a
// sub-context's lk.
struct simple_msg_ctx {
  LOCK_ID ctxLock = THREADS_NONE;
  raw_msg_ctx* rawMsgCtx = nullptr;
  disp_msg_ctx* displayMsgCtx = nullptr;
  int severityFilter = SEV_INFO;
  FILE* stream = stderr;
  // Raised by enter and lowered by leave. The handle is not freed while it is above zero.
  int activeCalls = 0;  // deliveries in progress (nested ones from an output routine included)
  bool markedForDeletion = false;
};

namespace {

void destroyRaw(raw_msg_ctx* raw) {
  if (raw == nullptr)
    return;
  if (raw->lk != THREADS_NONE)
    destroy_lock(raw->lk);
  delete raw;
}

void destroyDisp(disp_msg_ctx* disp) {
  if (disp == nullptr)
    return;
  if (disp->lk != THREADS_NONE)
    destroy_lock(disp->lk);
  delete disp;
}

// Frees whatever of ctx is no longer in use. Called with ctx->ctxLock held once by the caller;
// returns true when ctx itself was freed (its lock destroyed, so the caller must not release
// it).
bool reapContext(simple_msg_ctx* ctx) {
  // Does nothing unless msg_term has run. A sub-context is freed once its output counter is zero,
  // and ctx itself once no call is active and both sub-contexts are gone; otherwise a later leave
  // finishes the job.
  if (!ctx->markedForDeletion)
    return false;
  raw_msg_ctx* raw = ctx->rawMsgCtx;
  if (raw != nullptr && raw->outputRtnCounter == 0) {
    destroyRaw(raw);
    ctx->rawMsgCtx = nullptr;
  }
  disp_msg_ctx* disp = ctx->displayMsgCtx;
  if (disp != nullptr && disp->outputRtnCounter == 0) {
    destroyDisp(disp);
    ctx->displayMsgCtx = nullptr;
  }
  if (ctx->activeCalls > 0 || ctx->rawMsgCtx != nullptr || ctx->displayMsgCtx != nullptr) {
    return false;
  }
  // ctx is deleted with its lock already destroyed, so the caller must not release the lock. leave
  // and msg_term save the lock id first and release it only on a false return.
  destroy_lock(ctx->ctxLock);
  delete ctx;
  return true;
}

// Takes ctx's lock and counts one more active call. False when the lock cannot be had.
bool enter(simple_msg_ctx* ctx) {
  // On success, returns with ctxLock held and the call counted; leave must follow to undo both.
  // Fails after msg_term or when kMaxNesting calls are already active.
  if (wait_for_lock(ctx->ctxLock, -1) != THREAD_WAIT_DONE)
    return false;
  if (ctx->markedForDeletion || ctx->activeCalls >= kMaxNesting) {
    release_lock(ctx->ctxLock);
    return false;
  }
  ++ctx->activeCalls;
  return true;
}

void leave(simple_msg_ctx* ctx) {
  --ctx->activeCalls;
  // The lock id is read before reapContext, which may free ctx.
  const LOCK_ID lk = ctx->ctxLock;
  if (!reapContext(ctx))
    release_lock(lk);
}

// Calls the raw output routine without the raw context's lock, with its counter raised.
void deliver(simple_msg_ctx* ctx, int msgId, int severity, const std::string& text) {
  raw_msg_ctx* raw = ctx->rawMsgCtx;
  if (raw == nullptr)
    return;
  if (wait_for_lock(raw->lk, -1) != THREAD_WAIT_DONE)
    return;
  // The routine and its context are copied under lk and the counter is raised; then the lock is
  // dropped for the call. The routine can therefore use msg_raw_ctl or deliver further messages,
  // while the counter keeps reapContext from freeing raw.
  const MSG_RAW_OUTPUT_RTN rtn = raw->output_rtn;
  void* const octx = raw->output_ctx;
  ++raw->outputRtnCounter;
  release_lock(raw->lk);
  if (rtn != nullptr)
    rtn(octx, msgId, severity, text.c_str(), static_cast<int>(text.size()));
  wait_for_lock(raw->lk, -1);
  --raw->outputRtnCounter;
  release_lock(raw->lk);
}

}  // namespace

const char* msg_severity_name(int severity) {
  switch (severity) {
    case SEV_ERROR:
      return "ERROR";
    case SEV_WARN:
      return "WARN";
    case SEV_INFO:
      return "INFO";
    case SEV_DEBUG:
      return "DEBUG";
    default:
      return "UNKNOWN";
  }
}

// Names a single category bit; a mask with more than one bit gives "Unknown".
const char* msg_category_name(unsigned int category) {
  switch (category) {
    case MSG_CAT_LEGACY:
      return "Legacy";
    case MSG_CAT_NETWORK:
      return "Network";
    case MSG_CAT_FILESYSTEM:
      return "File System";
    case MSG_CAT_SECURITY:
      return "Security";
    case MSG_CAT_APPLICATION:
      return "Application";
    case MSG_CAT_COMMAND:
      return "Command";
    case MSG_CAT_CONFIGURATION:
      return "Configuration";
    case MSG_CAT_OPERSYS:
      return "Operating System";
    case MSG_CAT_SSLINFO:
      return "SSL information";
    case MSG_CAT_PROCINFO:
      return "Process message";
    case MSG_CAT_PROCERROR:
      return "Process error message";
    default:
      return "Unknown";
  }
}

// Accepts a case-sensitive prefix of a keyword that is at least minLength long and returns that
// keyword's bit, or 0. "appl" gives MSG_CAT_APPLICATION (minimum 4), "app" gives 0, "filesys"
// gives MSG_CAT_FILESYSTEM. The operating-system bit needs "operatingsystem" in full or "opersys".
unsigned int msg_cvt_string_category(const char* keyword) {
  struct Keyword {
    std::string_view word;
    size_t minLength;
    unsigned int bit;
  };
  static constexpr Keyword kKeywords[] = {
      {"legacy", 6, MSG_CAT_LEGACY},
      {"network", 7, MSG_CAT_NETWORK},
      {"filesystem", 7, MSG_CAT_FILESYSTEM},
      {"security", 8, MSG_CAT_SECURITY},
      {"application", 4, MSG_CAT_APPLICATION},
      {"command", 7, MSG_CAT_COMMAND},
      {"configuration", 6, MSG_CAT_CONFIGURATION},
      {"operatingsystem", 15, MSG_CAT_OPERSYS},
      {"opersys", 7, MSG_CAT_OPERSYS},
      {"sslinfo", 7, MSG_CAT_SSLINFO},
      {"procinfo", 7, MSG_CAT_PROCINFO},
      {"procerror", 7, MSG_CAT_PROCERROR},
  };
  if (keyword == nullptr)
    return 0;
  const std::string_view text(keyword);
  for (const Keyword& k : kKeywords) {
    if (text.size() >= k.minLength && text.size() <= k.word.size() &&
        k.word.substr(0, text.size()) == text) {
      return k.bit;
    }
  }
  return 0;
}

// Creates the handle and its two sub-contexts with one severity filter for all three. Each failure
// path frees what was created so far, reports on stderr and returns null.
MSG_CTX msg_init(int severityFilter) {
  auto* ctx = new (std::nothrow) simple_msg_ctx;
  auto* raw = new (std::nothrow) raw_msg_ctx;
  auto* disp = new (std::nothrow) disp_msg_ctx;
  if (ctx == nullptr || raw == nullptr || disp == nullptr) {
    std::fputs("msg_init: Insufficient memory available for message system initialization\n",
               stderr);
    delete ctx;
    delete raw;
    delete disp;
    return nullptr;
  }
  ctx->ctxLock = create_lock(0);
  if (ctx->ctxLock == THREADS_NONE) {
    std::fputs("msg_init: Insufficient memory available for message system initialization\n",
               stderr);
    delete ctx;
    delete raw;
    delete disp;
    return nullptr;
  }
  // Header defaults: the local host name as source, a fixed source-information text and an empty
  // package name; msg_raw_ctl can change all three.
  copyField(raw->hdrMsgSource, sizeof raw->hdrMsgSource, defaultMessageSource().c_str());
  copyField(raw->hdrSourceInfo, sizeof raw->hdrSourceInfo, "unknown source information");
  raw->hdrPkgName[0] = '\0';
  raw->severityFilter = severityFilter;
  raw->lk = create_lock(0);
  if (raw->lk == THREADS_NONE) {
    std::fputs("msg_init: Failed to initialize the raw message generation context.\n", stderr);
    destroy_lock(ctx->ctxLock);
    delete ctx;
    delete raw;
    delete disp;
    return nullptr;
  }
  disp->severityFilter = severityFilter;
  disp->catalog = msg_catalog();
  disp->lk = create_lock(0);
  if (disp->lk == THREADS_NONE) {
    std::fputs("msg_init: Failed to initialize the display message generation context.\n", stderr);
    destroy_lock(ctx->ctxLock);
    destroyRaw(raw);
    delete ctx;
    delete disp;
    return nullptr;
  }
  ctx->rawMsgCtx = raw;
  ctx->displayMsgCtx = disp;
  ctx->severityFilter = severityFilter;
  return ctx;
}

MSG_CTX msg_init_ex(int severityFilter, void* outputCtx, MSG_RAW_OUTPUT_RTN rawOutputRtn,
                    MSG_DISP_OUTPUT_RTN dispOutputRtn) {
  MSG_CTX ctx = msg_init(severityFilter);
  if (ctx == nullptr)
    return nullptr;
  if (rawOutputRtn != nullptr)
    ctx->rawMsgCtx->output_rtn = rawOutputRtn;
  if (dispOutputRtn != nullptr)
    ctx->displayMsgCtx->output_rtn = dispOutputRtn;
  // The output context is set even when null, in which case writeToStream writes to stderr.
  ctx->rawMsgCtx->output_ctx = outputCtx;
  ctx->displayMsgCtx->output_ctx = outputCtx;
  ctx->rawMsgCtx->disp_ctx = ctx->displayMsgCtx;
  return ctx;
}

// Marks the handle and both sub-contexts for deletion. They are freed now if nothing is in
// progress, otherwise at the end of the last active call; calls already active finish, and enter
// refuses new ones.
void msg_term(MSG_CTX ctx) {
  if (ctx == nullptr)
    return;
  if (wait_for_lock(ctx->ctxLock, -1) != THREAD_WAIT_DONE)
    return;
  ctx->markedForDeletion = true;
  if (ctx->rawMsgCtx != nullptr)
    ctx->rawMsgCtx->markedForDeletion = true;
  if (ctx->displayMsgCtx != nullptr)
    ctx->displayMsgCtx->markedForDeletion = true;
  const LOCK_ID lk = ctx->ctxLock;
  if (!reapContext(ctx))
    release_lock(lk);
}

// Message callback, where context is the handle from msg_init. Builds the raw message under the
// raw lock, formats it for display and passes it to the raw output routine.
void msg_stdout_cb(void* context, unsigned int msgId, int severity, const char* msgSource,
                   const char* sourceInfo, const char* fmt, ...) {
  auto* ctx = static_cast<simple_msg_ctx*>(context);
  if (ctx == nullptr || !enter(ctx))
    return;
  raw_msg_ctx* raw = ctx->rawMsgCtx;
  // Messages above the raw severity filter are dropped before any formatting and without reading
  // the arguments.
  if (raw == nullptr || ctx->displayMsgCtx == nullptr || severity > raw->severityFilter) {
    leave(ctx);
    return;
  }

  std::string rawText;
  bool built = false;
  int filter = SEV_INFO;
  if (wait_for_lock(raw->lk, -1) == THREAD_WAIT_DONE) {
    // A null or empty source or source information falls back to the context's header defaults.
    const char* src =
        (msgSource != nullptr && msgSource[0] != '\0') ? msgSource : raw->hdrMsgSource;
    const char* info =
        (sourceInfo != nullptr && sourceInfo[0] != '\0') ? sourceInfo : raw->hdrSourceInfo;
    int64_t now = 0;
    getustod(&now);
    va_list ap;
    va_start(ap, fmt);
    built = buildRawMessage(rawText, src, info, msgId, severity, raw->hdrPkgName, now, fmt, ap);
    va_end(ap);
    // The filter is copied under the lock and used again for the display step, so a concurrent
    // change cannot apply to only one step.
    filter = raw->severityFilter;
    release_lock(raw->lk);
  }
  // A format that convertFormat rejects is reported on stderr with the process id, and the message
  // is dropped.
  if (!built) {
    std::fprintf(stderr,
                 "*** Messaging Error (pid=%d) -- Improper message format submitted for MSGID "
                 "'%u'\n",
                 static_cast<int>(getpid()), msgId);
    leave(ctx);
    return;
  }
  DisplayOptions options;
  options.severityFilter = filter;
  options.bufferSize = kDeliveryBufferSize;
  const std::string text = formatDisplay(rawText, options);
  if (!text.empty())
    deliver(ctx, static_cast<int>(msgId), severity, text);
  leave(ctx);
}

namespace {
void printPeerMessage(MSG_CTX ctx, const char* rawText, const std::vector<RawField>* known,
                      const char* unfilled);
}  // namespace

void msg_print_raw(MSG_CTX ctx, const char* rawText) {
  printPeerMessage(ctx, rawText, nullptr, nullptr);
}

// Pairs with a null name or value are skipped. References that neither the message nor the known
// pairs can fill are shown as "(unknown)".
void msg_print_raw_ex(MSG_CTX ctx, const char* rawText, const msg_value* known, int count) {
  std::vector<RawField> values;
  for (int i = 0; known != nullptr && i < count; ++i) {
    if (known[i].name != nullptr && known[i].value != nullptr)
      values.push_back({known[i].name, known[i].value});
  }
  printPeerMessage(ctx, rawText, &values, "(unknown)");
}

namespace {

constexpr size_t kForwardMax = 16;  // values msg_forward_v hands on
using ForwardValues = std::array<const char*, kForwardMax + 1>;
// MSG_RTN without its format attribute, which a template argument cannot carry.
using PlainMsgRtn = void (*)(void*, unsigned int, int, const char*, const char*, const char*, ...);
using ForwardCall = void (*)(PlainMsgRtn, void*, unsigned int, int, const char*, const char*,
                             const char*, const ForwardValues&);

// Calls rtn with the first N values and one more, unused: a format without conversions still
// comes with a value, as a format that is not a literal should.
template <size_t... I>
void forwardWith(PlainMsgRtn rtn, void* ctx, unsigned int id, int sev, const char* src,
                 const char* info, const char* fmt, const ForwardValues& v,
                 std::index_sequence<I...>) {
  rtn(ctx, id, sev, src, info, fmt, v[I]..., "");
}
template <size_t N>
void forwardN(PlainMsgRtn rtn, void* ctx, unsigned int id, int sev, const char* src,
              const char* info, const char* fmt, const ForwardValues& v) {
  forwardWith(rtn, ctx, id, sev, src, info, fmt, v, std::make_index_sequence<N>{});
}
template <size_t... N>
constexpr std::array<ForwardCall, sizeof...(N)> forwardTable(std::index_sequence<N...>) {
  return {&forwardN<N>...};
}

}  // namespace

// Rewrites fmt so that each conversion becomes "%s" with its already expanded value, then calls
// rtn through a table indexed by the number of values. "file=%s size=%lu" with "a" and 42 calls
// rtn with "file=%s size=%s", "a", "42" and a final "". "%%" is kept for rtn's own formatting.
// More than kForwardMax conversions, or one that scanConversion rejects, returns false without
// calling rtn.
bool msg_forward_v(MSG_RTN rtn, void* ctx, unsigned int msgId, int severity, const char* msgSource,
                   const char* sourceInfo, const char* fmt, va_list ap) {
  if (rtn == nullptr || fmt == nullptr)
    return false;
  const std::string_view in(fmt);
  std::string out;
  std::vector<std::string> values;
  va_list args;
  va_copy(args, ap);
  bool ok = true;
  for (size_t i = 0; i < in.size();) {
    if (in[i] != '%') {
      out.push_back(in[i++]);
      continue;
    }
    if (i + 1 < in.size() && in[i + 1] == '%') {
      out.append("%%");
      i += 2;
      continue;
    }
    Conversion c;
    const size_t next = scanConversion(in, i, c);
    if (next == std::string_view::npos || values.size() == kForwardMax) {
      ok = false;
      break;
    }
    values.push_back(expandConversion(c, args));
    out.append("%s");
    i = next;
  }
  va_end(args);
  if (!ok)
    return false;
  ForwardValues v{};
  for (size_t i = 0; i < values.size(); ++i)
    v[i] = values[i].c_str();
  // The table has one forwarder for each count from 0 to kForwardMax. values.size() never exceeds
  // kForwardMax, so the index is always in range.
  static constexpr auto table = forwardTable(std::make_index_sequence<kForwardMax + 1>{});
  const PlainMsgRtn plain = rtn;
  // The strings in values stay alive until rtn returns, so the pointers in v remain valid for the
  // call.
  table[values.size()](plain, ctx, msgId, severity, msgSource, sourceInfo, out.c_str(), v);
  return true;
}

namespace {

// Formats a message from a peer and delivers it (msg_print_raw and msg_print_raw_ex).
void printPeerMessage(MSG_CTX ctx, const char* rawText, const std::vector<RawField>* known,
                      const char* unfilled) {
  if (ctx == nullptr || rawText == nullptr || !enter(ctx))
    return;
  const std::string_view text(rawText);
  disp_msg_ctx* disp = ctx->displayMsgCtx;
  const auto header = readRawHeader(text);
  // Text that is not a raw message is delivered unformatted, with control bytes removed and cut to
  // the delivery buffer, using id 0 and SEV_INVALID.
  if (!header) {
    std::string plain = stripControls(text);
    if (plain.size() + 1 > kDeliveryBufferSize) {
      plain.resize(kDeliveryBufferSize - 1 - 4);
      plain.append("...\n");
    }
    deliver(ctx, 0, SEV_INVALID, plain);
    leave(ctx);
    return;
  }
  DisplayOptions options;
  options.bufferSize = kDeliveryBufferSize;
  options.known = known;
  options.unfilled = unfilled;
  // Only the severity filter and category mask are taken from the display context, and its lock is
  // held just for the copy.
  if (disp != nullptr && wait_for_lock(disp->lk, -1) == THREAD_WAIT_DONE) {
    options.severityFilter = disp->severityFilter;
    options.categoryMask = disp->categoryMask;
    release_lock(disp->lk);
  }
  const std::string formatted = formatDisplay(text, options);
  if (!formatted.empty())
    deliver(ctx, header->msgId, header->severity, formatted);
  leave(ctx);
}

}  // namespace

// Checks only the first 16 bytes, without reading past the NUL of a shorter string. Returns the
// offset of "_ms=" or -1.
int msg_is_raw(const char* text) {
  if (text == nullptr)
    return -1;
  return rawMessageOffset(std::string_view(text, strnlen(text, 16)));
}

// Parses the old form written by FMT_OLD_STYLE. Example: ms=hostA si="job 7" mt=Done gives source
// "hostA", source information "job 7" and text pointing at "Done" inside line. The source ends at
// the first blank and may be at most 127 bytes; the information ends at the first '"' and may be
// at most 255. Any other input clears the outputs, points text at line and returns -1.
int msgparse(const char* line, char* source, int sourceSize, char* sourceInfo, int sourceInfoSize,
             const char** text) {
  auto clear = [&]() {
    if (source != nullptr && sourceSize > 0)
      source[0] = '\0';
    if (sourceInfo != nullptr && sourceInfoSize > 0)
      sourceInfo[0] = '\0';
    if (text != nullptr)
      *text = line;
    return -1;
  };
  if (line == nullptr)
    return clear();
  const std::string_view s(line);
  size_t pos = s.find_first_not_of(' ');
  if (pos == std::string_view::npos || s.substr(pos, 3) != "ms=")
    return clear();
  pos += 3;
  const size_t srcEnd = s.find(' ', pos);
  if (srcEnd == std::string_view::npos || srcEnd - pos > 127)
    return clear();
  const std::string_view src = s.substr(pos, srcEnd - pos);
  pos = s.find_first_not_of(' ', srcEnd);
  if (pos == std::string_view::npos || s.substr(pos, 4) != "si=\"")
    return clear();
  pos += 4;
  const size_t infoEnd = s.find('"', pos);
  if (infoEnd == std::string_view::npos || infoEnd - pos > 255)
    return clear();
  const std::string_view info = s.substr(pos, infoEnd - pos);
  pos = s.find_first_not_of(' ', infoEnd + 1);
  if (pos == std::string_view::npos || s.substr(pos, 3) != "mt=")
    return clear();
  pos += 3;
  if (s.substr(pos, 2) == "\033M")
    pos += 2;  // the error mark of the old form
  if (source != nullptr && sourceSize > 0) {
    copyField(source, static_cast<size_t>(sourceSize), std::string(src).c_str());
  }
  if (sourceInfo != nullptr && sourceInfoSize > 0) {
    copyField(sourceInfo, static_cast<size_t>(sourceInfoSize), std::string(info).c_str());
  }
  if (text != nullptr)
    *text = line + pos;
  return 0;
}

// Returns the full value length even when buf holds less. A 10-byte value with bufSize 4 leaves
// "abc" in buf and returns 10, so a return of bufSize or more means the copy was cut. Returns -1
// when the field is absent.
int extractRawMessageVariable(const char* msg, const char* name, char* buf, int bufSize) {
  if (buf != nullptr && bufSize > 0)
    buf[0] = '\0';
  if (msg == nullptr || name == nullptr)
    return -1;
  const auto value = rawMessageValue(msg, name);
  if (!value)
    return -1;
  if (buf != nullptr && bufSize > 0) {
    const size_t n = std::min(value->size(), static_cast<size_t>(bufSize) - 1);
    std::memcpy(buf, value->data(), n);
    buf[n] = '\0';
  }
  return static_cast<int>(value->size());
}

// Sets the same filter on the handle and both sub-contexts, taking each sub-context lock in turn
// while ctxLock is held.
void msg_set_severity_filter(MSG_CTX ctx, int severity) {
  if (ctx == nullptr || wait_for_lock(ctx->ctxLock, -1) != THREAD_WAIT_DONE)
    return;
  ctx->severityFilter = severity;
  if (raw_msg_ctx* raw = ctx->rawMsgCtx; raw != nullptr) {
    wait_for_lock(raw->lk, -1);
    raw->severityFilter = severity;
    release_lock(raw->lk);
  }
  if (disp_msg_ctx* disp = ctx->displayMsgCtx; disp != nullptr) {
    wait_for_lock(disp->lk, -1);
    disp->severityFilter = severity;
    release_lock(disp->lk);
  }
  release_lock(ctx->ctxLock);
}

// Returns 1 when the command was applied, and 0 for a null handle or argument, a lock failure or
// an unknown command. argument must point to the type each command uses; the text GET commands
// need a buffer of at least the matching MSG_*_SIZE bytes.
int msg_raw_ctl(MSG_CTX ctx, int command, void* argument) {
  if (ctx == nullptr || argument == nullptr)
    return 0;
  if (wait_for_lock(ctx->ctxLock, -1) != THREAD_WAIT_DONE)
    return 0;
  raw_msg_ctx* raw = ctx->rawMsgCtx;
  int done = 0;
  if (raw != nullptr && wait_for_lock(raw->lk, -1) == THREAD_WAIT_DONE) {
    done = 1;
    switch (command) {
      case RAW_MSG_GET_SOURCE:
        copyField(static_cast<char*>(argument), MSG_SOURCE_SIZE, raw->hdrMsgSource);
        break;
      case RAW_MSG_SET_SOURCE:
        copyField(raw->hdrMsgSource, MSG_SOURCE_SIZE, static_cast<const char*>(argument));
        break;
      case RAW_MSG_GET_SOURCE_INFO:
        copyField(static_cast<char*>(argument), MSG_SOURCE_INFO_SIZE, raw->hdrSourceInfo);
        break;
      case RAW_MSG_SET_SOURCE_INFO:
        copyField(raw->hdrSourceInfo, MSG_SOURCE_INFO_SIZE, static_cast<const char*>(argument));
        break;
      case RAW_MSG_GET_PKG_NAME:
        copyField(static_cast<char*>(argument), MSG_PKG_NAME_SIZE, raw->hdrPkgName);
        break;
      case RAW_MSG_SET_PKG_NAME:
        copyField(raw->hdrPkgName, MSG_PKG_NAME_SIZE, static_cast<const char*>(argument));
        break;
      case RAW_MSG_GET_SEVERITY_FILTER:
        *static_cast<int*>(argument) = raw->severityFilter;
        break;
      case RAW_MSG_SET_SEVERITY_FILTER:
        raw->severityFilter = *static_cast<const int*>(argument);
        break;
      case RAW_MSG_GET_OUTPUT_RTN:
        *static_cast<MSG_RAW_OUTPUT_RTN*>(argument) = raw->output_rtn;
        break;
      case RAW_MSG_SET_OUTPUT_RTN:
        raw->output_rtn = *static_cast<const MSG_RAW_OUTPUT_RTN*>(argument);
        break;
      case RAW_MSG_GET_OUTPUT_CTX:
        *static_cast<void**>(argument) = raw->output_ctx;
        break;
      case RAW_MSG_SET_OUTPUT_CTX:
        raw->output_ctx = *static_cast<void* const*>(argument);
        break;
      default:
        done = 0;
        break;
    }
    release_lock(raw->lk);
  }
  release_lock(ctx->ctxLock);
  return done;
}

// Same contract as msg_raw_ctl, for the display settings. A new severity filter or category mask
// applies to later msg_print_raw and msg_print_raw_ex calls.
int msg_disp_ctl(MSG_CTX ctx, int command, void* argument) {
  if (ctx == nullptr || argument == nullptr)
    return 0;
  if (wait_for_lock(ctx->ctxLock, -1) != THREAD_WAIT_DONE)
    return 0;
  disp_msg_ctx* disp = ctx->displayMsgCtx;
  int done = 0;
  if (disp != nullptr && wait_for_lock(disp->lk, -1) == THREAD_WAIT_DONE) {
    done = 1;
    switch (command) {
      case DISP_MSG_GET_SEVERITY_FILTER:
        *static_cast<int*>(argument) = disp->severityFilter;
        break;
      case DISP_MSG_SET_SEVERITY_FILTER:
        disp->severityFilter = *static_cast<const int*>(argument);
        break;
      case DISP_MSG_GET_CATEGORY_MASK:
        *static_cast<unsigned int*>(argument) = disp->categoryMask;
        break;
      case DISP_MSG_SET_CATEGORY_MASK:
        disp->categoryMask = *static_cast<const unsigned int*>(argument);
        break;
      case DISP_MSG_GET_VERBOSITY:
        *static_cast<int*>(argument) = disp->verbosity;
        break;
      case DISP_MSG_SET_VERBOSITY:
        disp->verbosity = *static_cast<const int*>(argument);
        break;
      case DISP_MSG_GET_FORMAT:
        *static_cast<int*>(argument) = disp->formatCode;
        break;
      case DISP_MSG_SET_FORMAT:
        disp->formatCode = *static_cast<const int*>(argument);
        break;
      case DISP_MSG_GET_OUTPUT_RTN:
        *static_cast<MSG_DISP_OUTPUT_RTN*>(argument) = disp->output_rtn;
        break;
      case DISP_MSG_SET_OUTPUT_RTN:
        disp->output_rtn = *static_cast<const MSG_DISP_OUTPUT_RTN*>(argument);
        break;
      case DISP_MSG_GET_OUTPUT_CTX:
        *static_cast<void**>(argument) = disp->output_ctx;
        break;
      case DISP_MSG_SET_OUTPUT_CTX:
        disp->output_ctx = *static_cast<void* const*>(argument);
        break;
      default:
        done = 0;
        break;
    }
    release_lock(disp->lk);
  }
  release_lock(ctx->ctxLock);
  return done;
}

// Returns 1 only when the whole output fit, and 0 for truncation, a formatting error or bad
// arguments. Example: "hello" into 4 bytes leaves "hel" and returns 0, because vsnprintf reports
// 5.
int hvc_snprintfVaList(char* buf, size_t bufSize, const char* fmt, va_list ap) {
  if (buf == nullptr || bufSize == 0 || fmt == nullptr)
    return 0;
  const int n = std::vsnprintf(buf, bufSize, fmt, ap);
  return n >= 0 && static_cast<size_t>(n) < bufSize ? 1 : 0;
}

int hvc_snprintf(char* buf, size_t bufSize, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int fit = hvc_snprintfVaList(buf, bufSize, fmt, ap);
  va_end(ap);
  return fit;
}
