/*
 * Reads and writes the tunnel's wire format as plain string functions with no shared state:
 * segments in and out, a request's segment layout, URL-safe Base64 from the content cookie, HTTP
 * request heads, and the 200 and error answers. A connection handler finds the head's end with
 * findHeadEnd, parses it with parseTunnelHead, gets the content with requestContent (cookie for
 * GET, body for POST), splits it with parseSegments and interprets it with readTunnelContent. Each
 * checking function returns an empty string on success and a short reason otherwise, so callers
 * only test for emptiness.
 */
#include "http_tunnel_codec.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace ferrybox::testpeer::tunnel {

namespace {

// Burst payloads are a 16-bit count in 2 big-endian bytes; readTunnelContent refuses any other
// size.
constexpr std::size_t kBurstPayloadBytes = 2;

// ASCII comparison ignoring case; different lengths are unequal before any character is looked at,
// and the unsigned char casts keep tolower defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Letters, digits and the listed punctuation make up HTTP's token characters; methods and header
// names must consist of them.
bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty string is not a token, so an empty method or header name (":x") is refused.
bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// Only spaces and tabs are removed, never CR or LF; an all-blank input becomes empty.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Big-endian: bytes 01 02 03 give 0x010203 = 66051. Callers pass at most 4 bytes, so nothing is
// shifted out.
uint32_t readBig(std::string_view bytes) {
  uint32_t v = 0;
  for (char c : bytes)
    v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// Writes the low `bytes` bytes, most significant first; higher bits are dropped, so value
// 0x01020304 with 3 bytes appends 02 03 04.
void appendBig(std::string& out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i)
    out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The next line of `rest` without its LF or CR LF; `rest` moves past it.
std::string_view nextLine(std::string_view& rest) {
  const std::size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  // Without an LF the whole rest is the last line and `rest` becomes empty, which ends the
  // caller's loop.
  rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
  // Only one trailing CR is removed; any other CR stays in the line for the caller to refuse.
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  return line;
}

// The path of an origin-form or absolute-form target; "" when the target is neither.
std::string targetPath(std::string_view target) {
  constexpr std::string_view kScheme = "http://";
  if (target.size() >= kScheme.size() && iequals(target.substr(0, kScheme.size()), kScheme)) {
    target.remove_prefix(kScheme.size());
    const std::size_t slash = target.find_first_of("/?");
    if (slash == 0)
      return {};  // no authority
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.front() == '?')
      return "/";
  } else if (target.empty() || target.front() != '/') {
    return {};
  }
  // Drops the query: "/p?q" gives "/p".
  return std::string(target.substr(0, target.find('?')));
}

// Accepts exactly three fields separated by single spaces; "GET  / HTTP/1.1" fails because the
// third space search finds the second field's separator. Method, target and version are set only
// on success, while path is set before its check and so is empty when the target is refused.
std::string parseRequestLine(std::string_view line, TunnelHead& out) {
  const std::size_t sp1 = line.find(' ');
  // Without a first space sp2 is npos too, so one test covers both missing separators.
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return "malformed request line";
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method))
    return "malformed method";
  // Compared exactly, so "http/1.1" or "HTTP/2" is refused.
  if (version != "HTTP/1.1" && version != "HTTP/1.0")
    return "unsupported HTTP version";
  out.path = targetPath(target);
  if (out.path.empty())
    return "malformed request target";
  out.method = method;
  out.target = target;
  out.version = version;
  return {};
}

// Maps the URL-safe alphabet: A..Z to 0..25, a..z to 26..51, digits to 52..61, '-' to 62, '_' to
// 63; standard Base64's '+' and '/' and the '=' padding give -1.
int base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '-')
    return 62;
  if (c == '_')
    return 63;
  return -1;
}

}  // namespace

// Header is 1 + 4 + 3 = kSegmentHeaderBytes. Type 2, seq 7, payload "hi" gives 02 00 00 00 07 00
// 00 02 'h' 'i', ten bytes; the 3-byte length field is why payloads are bounded by
// kMaxSegmentPayload.
std::string encodeSegment(uint8_t type, uint32_t seq, std::string_view payload) {
  std::string out;
  out.reserve(kSegmentHeaderBytes + payload.size());
  out += static_cast<char>(type);
  appendBig(out, seq, 4);
  appendBig(out, static_cast<uint32_t>(payload.size()), 3);
  out.append(payload);
  return out;
}

// A count of 300 becomes the bytes 01 2C.
std::string burstPayload(uint16_t count) {
  std::string out;
  appendBig(out, count, kBurstPayloadBytes);
  return out;
}

// Each round reads the 8-byte header (type at 0, seq at 1..4, length at 5..7), checks the payload
// fits, copies it and moves on. Empty content yields no segments and success. With 10 bytes left
// and a length field of 5, 5 > 2 reports a payload running past the content; the segments read
// before stay in `out`.
std::string parseSegments(std::string_view content, std::vector<Segment>& out) {
  out.clear();
  while (!content.empty()) {
    if (content.size() < kSegmentHeaderBytes)
      return "a segment header cut short";
    const std::size_t length = readBig(content.substr(5, 3));
    // The subtraction cannot wrap because the size was checked against the header length just
    // above.
    if (length > content.size() - kSegmentHeaderBytes)
      return "a segment runs past the content";
    Segment s;
    s.type = static_cast<uint8_t>(content[0]);
    s.seq = readBig(content.substr(1, 4));
    s.payload = std::string(content.substr(kSegmentHeaderBytes, length));
    out.push_back(std::move(s));
    content.remove_prefix(kSegmentHeaderBytes + length);
  }
  return {};
}

// `out` is reset first, but on failure it can keep what was read before the refusal (id, counts,
// some data). Example: open "abc", burst 00 02, burst 00 05 and two data segments give included 2,
// capacity 5 and two payloads; with included 3 the count check refuses it.
std::string readTunnelContent(const std::vector<Segment>& segments, TunnelContent& out) {
  out = TunnelContent{};
  if (segments.empty())
    return "no segments";
  // A lone request segment must hold exactly one byte equal to kTunnelVersion; any other payload
  // is refused here rather than tried as a session request.
  if (segments.size() == 1 && segments[0].type == kRequest) {
    if (segments[0].payload != std::string(1, static_cast<char>(kTunnelVersion)))
      return "unsupported tunnel version";
    out.connect = true;
    return {};
  }
  if (segments.size() < 3 || segments[0].type != kOpen || segments[1].type != kBurst ||
      segments[2].type != kBurst)
    return "a request must start with open, burst, burst";
  // Session identifiers are 1 to kMaxIdBytes bytes.
  if (segments[0].payload.empty() || segments[0].payload.size() > kMaxIdBytes)
    return "bad session identifier length";
  if (segments[1].payload.size() != kBurstPayloadBytes ||
      segments[2].payload.size() != kBurstPayloadBytes)
    return "bad burst segment";
  out.id = segments[0].payload;
  out.included = static_cast<uint16_t>(readBig(segments[1].payload));
  out.capacity = static_cast<uint16_t>(readBig(segments[2].payload));
  for (std::size_t i = 3; i < segments.size(); ++i) {
    if (segments[i].type != kData)
      return "only data segments may follow the burst counts";
    if (segments[i].payload.size() > kMaxDataPayload)
      return "a data segment over 32000 bytes";
    out.data.push_back(segments[i].payload);
  }
  // Only `included` is checked against the data segments; `capacity` is passed on as given.
  if (out.data.size() != out.included)
    return "the included count does not match the data segments";
  return {};
}

// Text length must be a multiple of 4, so empty text decodes to an empty string here
// (requestContent refuses that). Up to two trailing '=' are padding; a third '=' or one in the
// middle fails the alphabet test. "AAA=" gives 3 characters, 18 bits, two zero bytes, and 2
// leftover bits that must be zero.
std::optional<std::string> decodeBase64Url(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
    ++padding;
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    const int v = base64UrlValue(text[i]);
    if (v < 0)
      return std::nullopt;
    // Old bits stay above the held ones and are shifted out of the 32-bit value; only the low
    // `held` bits (at most 10) are used.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xff);
    }
  }
  // Bits left over past the last whole byte must be zero (one canonical text per content).
  if (held > 0 && (bits & ((1u << held) - 1)) != 0)
    return std::nullopt;
  return out;
}

// Linear search; for a repeated header only the first one counts.
std::optional<std::string> TunnelHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name))
      return v;
  return std::nullopt;
}

// Values must equal the word as a whole after trimming, so "keep-alive, Upgrade" does not match.
// "close" wins even on HTTP/1.1, and only the first Connection header is consulted.
bool TunnelHead::keepAlive() const {
  const auto has = [this](std::string_view name, std::string_view word) {
    const auto v = header(name);
    return v && iequals(trimBlanks(*v), word);
  };
  if (has("Connection", "close"))
    return false;
  if (version == "HTTP/1.1")
    return true;
  return has("Connection", "keep-alive") || has("Proxy-Connection", "keep-alive");
}

// Looks for an LF followed by LF or by CR LF and returns the offset past it. "GET /
// HTTP/1.1\r\n\r\nx" has its first LF at 15 and CR LF at 16..17, so 18 is returned, where the body
// starts. When the blank line has not arrived yet, npos tells the caller to read more.
std::size_t findHeadEnd(std::string_view data) {
  for (std::size_t lf = data.find('\n'); lf != std::string_view::npos;
       lf = data.find('\n', lf + 1)) {
    if (lf + 1 < data.size() && data[lf + 1] == '\n')
      return lf + 2;
    if (lf + 2 < data.size() && data[lf + 1] == '\r' && data[lf + 2] == '\n')
      return lf + 3;
  }
  return std::string_view::npos;
}

// `out` is reset; the request line comes first, then header lines until a blank line or the end of
// `head`. Header names keep their case, values are trimmed, and repeated headers are all kept in
// order.
std::string parseTunnelHead(std::string_view head, TunnelHead& out) {
  out = TunnelHead{};
  std::string_view rest = head;
  const std::string_view requestLine = nextLine(rest);
  // nextLine removes one CR only, so a line ending in CR CR LF is refused here.
  if (requestLine.find('\r') != std::string_view::npos)
    return "stray CR in the request line";
  if (std::string e = parseRequestLine(requestLine, out); !e.empty())
    return e;
  while (!rest.empty()) {
    const std::string_view line = nextLine(rest);
    if (line.empty())
      break;  // the blank line, when the caller left it in
    if (line.find('\r') != std::string_view::npos)
      return "stray CR in a header line";
    // The line is not empty (the break above), so front() is valid; folded continuation lines are
    // refused.
    if (line.front() == ' ' || line.front() == '\t')
      return "folded header line";
    const std::size_t colon = line.find(':');
    // A space before the colon ("Host :x") is not a token character and is refused.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon)))
      return "malformed header name";
    out.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trimBlanks(line.substr(colon + 1))));
  }
  return {};
}

// Splits at ';', trims each pair and compares the name exactly, case included; pairs without '='
// are skipped and the first match wins. "a=1; p=xyz" with name "p" gives "xyz"; "p=" gives an
// empty value.
std::optional<std::string> cookieValue(std::string_view cookies, std::string_view name) {
  while (!cookies.empty()) {
    const std::size_t semi = cookies.find(';');
    const std::string_view pair = trimBlanks(cookies.substr(0, semi));
    cookies = semi == std::string_view::npos ? std::string_view{} : cookies.substr(semi + 1);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name)
      return std::string(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// POST content is the body and must not be empty; GET content comes from the first Cookie header's
// "p" cookie, decoded, and must not decode to nothing. `content` is left untouched on any GET
// refusal.
std::string requestContent(const TunnelHead& head, std::string_view body, std::string& content) {
  if (head.method == "POST") {
    content = std::string(body);
    return content.empty() ? "a POST without content" : "";
  }
  if (head.method != "GET")
    return "only GET and POST carry tunnel content";
  const auto cookies = head.header("Cookie");
  const auto encoded = cookies ? cookieValue(*cookies, kCookieName) : std::nullopt;
  if (!encoded)
    return "a GET without the content cookie";
  auto decoded = decodeBase64Url(*encoded);
  if (!decoded || decoded->empty())
    return "the content cookie is not URL-safe Base64";
  content = std::move(*decoded);
  return {};
}

// Content-Length is the body's size: a 10-byte body gives "Content-Length: 10".
std::string okAnswer(std::string_view body) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out.append(body);
  return out;
}

// Statuses not in the table get the reason "Error". The body is the reason plus a newline, so 404
// sends "Not Found\n" with Content-Length 10.
std::string errorAnswer(int status, bool close) {
  struct Known {
    int status;
    std::string_view reason;
  };
  static constexpr std::array<Known, 6> kKnown = {{{400, "Bad Request"},
                                                   {404, "Not Found"},
                                                   {405, "Method Not Allowed"},
                                                   {413, "Payload Too Large"},
                                                   {431, "Request Header Fields Too Large"},
                                                   {503, "Service Unavailable"}}};
  std::string_view reason = "Error";
  for (const Known& k : kKnown)
    if (k.status == status)
      reason = k.reason;
  const std::string body = std::string(reason) + "\n";
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
      "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (close)
    out += "Connection: close\r\n";
  return out + "\r\n" + body;
}

}  // namespace ferrybox::testpeer::tunnel
