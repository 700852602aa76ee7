/*
 * Validates host names, URLs and host:port text, and builds and reads HTTP/1.x header lines. Host
 * checks go through http_is_valid_hostname, with inet_pton for address literals.
 * http_parse_engine_url and http_split_host_port cut a port at the last colon outside brackets,
 * check each host, and copy it into caller storage only at the end. Header writers check every
 * byte before appendText copies the whole line, so the buffer and *used change only on success.
 * The readers return pointers into the caller's line instead of copies.
 */
#include "util/http_rtns.hpp"

#include <cstring>
#include <string>

#include <arpa/inet.h>

#include "util/strrtns.hpp"
#include "util/strscan.hpp"

namespace {

inline bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The c != '\0' test is needed because strchr also finds the string's terminating NUL, which would
// otherwise pass as a token character.
inline bool isTokenChar(char c) {
  return isAlpha(c) || isDigit(c) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// A value byte: tab, blank, visible ASCII or any byte of 0x80 and above.
inline bool isValueByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  // DEL (0x7F) and every control byte except tab are refused, so CR, LF and NUL can never enter a
  // header line.
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}

// Succeeds only when strscan_u64 returns STRSCAN_NUM_OK for a value from 1 to 65535 in at most
// five characters. Port 0 is refused so that 0 can mean "no port" in http_engine_url. *port is
// written only on success.
bool parsePort(const char* text, size_t length, int* port) {
  uint64_t value = 0;
  if (length > 5 || strscan_u64(text, length, 65535, &value) != STRSCAN_NUM_OK || value == 0)
    return false;
  *port = static_cast<int>(value);
  return true;
}

// inet_pton reads up to the c_str terminator and returns 1 only when the whole text is one address
// of that family.
bool isIpv4(const std::string& text) {
  in_addr addr;
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

bool isIpv6(const std::string& text) {
  in6_addr addr;
  return inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

// Host part of a URL: a name, an IPv4 address, or "[IPv6]". Stores it lower-cased, without
// brackets, in `field`.
int takeHost(const char* text, size_t length, char* field, size_t fieldSize) {
  std::string host(text, length);
  // Only a bracketed host may be an IPv6 address. An unbracketed host must pass
  // http_is_valid_hostname, which also accepts a dotted IPv4 address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (!isIpv6(host))
      return HTTP_ERR_HOST;
  } else if (!http_is_valid_hostname(host.data(), host.size())) {
    return HTTP_ERR_HOST;
  }
  // The check leaves one byte for the terminator, so a 128-byte field takes at most 127
  // characters.
  if (host.size() >= fieldSize)
    return HTTP_ERR_TOO_LONG;
  str_copy(field, fieldSize, host.c_str());
  str_lower(field);
  return HTTP_OK;
}

// Appends text after the *used bytes and re-terminates, which needs text.size() + 1 free bytes.
// With size 10 and *used 4, a line of up to 5 characters fits. On any error neither the buffer nor
// *used changes.
int appendText(char* buffer, size_t size, size_t* used, const std::string& text) {
  if (buffer == nullptr || used == nullptr || size == 0 || *used >= size)
    return HTTP_ERR_ARG;
  if (text.size() >= size - *used)
    return HTTP_ERR_OVERFLOW;
  std::memcpy(buffer + *used, text.data(), text.size());
  *used += text.size();
  buffer[*used] = '\0';
  return HTTP_OK;
}

bool validEol(const char* eol) {
  return std::strcmp(eol, "\n") == 0 || std::strcmp(eol, "\r\n") == 0;
}

}  // namespace

int http_is_valid_hostname(const char* name, size_t length) {
  if (name == nullptr || length == 0)
    return 0;
  // A single trailing dot is stripped before the checks, so "example.com." passes, while
  // "example.com.." leaves an empty last label and fails.
  if (name[length - 1] == '.')
    --length;  // one trailing dot names the root
  if (length == 0 || length > 253)
    return 0;
  size_t labelStart = 0;
  // The loop runs one step past the end (i == length) to close the last label. Each label must
  // have 1 to 63 bytes and may not begin or end with '-', so "a..b" and "-a.b" both fail.
  for (size_t i = 0; i <= length; ++i) {
    if (i == length || name[i] == '.') {
      const size_t labelLength = i - labelStart;
      if (labelLength == 0 || labelLength > 63)
        return 0;
      if (name[labelStart] == '-' || name[i - 1] == '-')
        return 0;
      labelStart = i + 1;
      continue;
    }
    const char c = name[i];
    if (!isAlpha(c) && !isDigit(c) && c != '-')
      return 0;
  }
  return 1;
}

int http_is_valid_host(const char* host, size_t length) {
  // An embedded NUL is refused first because the text is then handed to inet_pton as a C string,
  // which would stop at the NUL.
  if (host == nullptr || length == 0 || std::memchr(host, '\0', length) != nullptr)
    return 0;
  const std::string text(host, length);
  // Address literals are tried before the name rules, and an IPv6 address is accepted here without
  // brackets.
  if (isIpv6(text) || isIpv4(text))
    return 1;
  return http_is_valid_hostname(host, length);
}

int http_parse_engine_url(const char* text, size_t length, http_engine_url* out) {
  if (text == nullptr || out == nullptr)
    return HTTP_ERR_ARG;
  const std::string url(text, length);
  const size_t sep = url.find("://");
  // Text without "://", or with an empty scheme before it, is a syntax error.
  if (sep == std::string::npos || sep == 0)
    return HTTP_ERR_SYNTAX;
  // result starts zero-filled, so eu_relay is "" and eu_port is 0 unless they are set below. *out
  // is assigned only after every part has passed.
  http_engine_url result{};
  // Scheme.
  if (!isAlpha(url[0]))
    return HTTP_ERR_SYNTAX;
  for (size_t i = 1; i < sep; ++i)
    if (!isAlpha(url[i]) && !isDigit(url[i]) && url[i] != '+' && url[i] != '-' && url[i] != '.')
      return HTTP_ERR_SYNTAX;
  // The scheme needs room for its terminator, so the 16-byte field takes at most 15 characters.
  if (sep >= sizeof result.eu_scheme)
    return HTTP_ERR_TOO_LONG;
  str_copy_n(result.eu_scheme, sizeof result.eu_scheme, url.data(), sep);
  str_lower(result.eu_scheme);

  // Authority: server[@relay][:port]; the port follows the last colon outside brackets.
  std::string rest = url.substr(sep + 3);
  const size_t bracketEnd = rest.rfind(']');
  const size_t colon = rest.rfind(':');
  if (colon != std::string::npos && (bracketEnd == std::string::npos || colon > bracketEnd)) {
    if (!parsePort(rest.data() + colon + 1, rest.size() - colon - 1, &result.eu_port))
      return HTTP_ERR_PORT;
    rest.resize(colon);
  }
  // The first '@' splits server from relay, and a second '@' stays in the relay and fails its host
  // check. A path after a host without a port fails in the same way, because '/' is not a host
  // character.
  const size_t at = rest.find('@');
  const std::string server = at == std::string::npos ? rest : rest.substr(0, at);
  int rc = takeHost(server.data(), server.size(), result.eu_server, sizeof result.eu_server);
  if (rc != HTTP_OK)
    return rc;
  if (at != std::string::npos) {
    const std::string relay = rest.substr(at + 1);
    rc = takeHost(relay.data(), relay.size(), result.eu_relay, sizeof result.eu_relay);
    if (rc != HTTP_OK)
      return rc;
  }
  *out = result;
  return HTTP_OK;
}

int http_split_host_port(const char* text, size_t length, char* host, size_t host_size,
                         int default_port, int* port) {
  if (text == nullptr || host == nullptr || host_size == 0 || port == nullptr)
    return HTTP_ERR_ARG;
  std::string hostPort(text, length);
  int portValue = default_port;
  const size_t bracketEnd = hostPort.rfind(']');
  const size_t colon = hostPort.rfind(':');
  // Without a leading '[' the last colon always separates the port. With one, only a colon after
  // the closing ']' does.
  const bool bracketed = !hostPort.empty() && hostPort.front() == '[';
  if (colon != std::string::npos &&
      (!bracketed || (bracketEnd != std::string::npos && colon > bracketEnd))) {
    if (!parsePort(hostPort.data() + colon + 1, hostPort.size() - colon - 1, &portValue))
      return HTTP_ERR_PORT;
    hostPort.resize(colon);
  } else if (portValue < 1 || portValue > 65535) {
    return HTTP_ERR_PORT;
  }
  if (bracketed) {
    // Once the port is removed, a bracketed host must still end in ']' and hold an IPv6 address
    // between the brackets.
    if (hostPort.size() < 2 || hostPort.back() != ']')
      return HTTP_ERR_SYNTAX;
    hostPort = hostPort.substr(1, hostPort.size() - 2);
    if (!isIpv6(hostPort))
      return HTTP_ERR_HOST;
  } else if (!http_is_valid_host(hostPort.data(), hostPort.size())) {
    return HTTP_ERR_HOST;
  }
  // The check leaves room for the terminator. host and *port are written only here, after every
  // check has passed.
  if (hostPort.size() >= host_size)
    return HTTP_ERR_TOO_LONG;
  str_copy(host, host_size, hostPort.c_str());
  *port = portValue;
  return HTTP_OK;
}

int http_header_add(char* buffer, size_t size, size_t* used, const char* name, const char* value,
                    const char* eol) {
  if (name == nullptr || value == nullptr)
    return HTTP_ERR_ARG;
  // A null eol means "\r\n"; any ending other than "\n" or "\r\n" is refused so that the caller
  // cannot inject extra text.
  if (eol == nullptr)
    eol = "\r\n";
  if (!validEol(eol))
    return HTTP_ERR_ARG;
  if (*name == '\0')
    return HTTP_ERR_VALUE;
  for (const char* p = name; *p != '\0'; ++p)
    if (!isTokenChar(*p))
      return HTTP_ERR_VALUE;
  for (const char* p = value; *p != '\0'; ++p)
    if (!isValueByte(*p))
      return HTTP_ERR_VALUE;
  // The whole line is built first, so appendText copies either all of it or nothing.
  return appendText(buffer, size, used, std::string(name) + ": " + value + eol);
}

int http_header_add_line(char* buffer, size_t size, size_t* used, const char* line,
                         const char* eol) {
  if (line == nullptr)
    return HTTP_ERR_ARG;
  if (eol == nullptr)
    eol = "\r\n";
  if (!validEol(eol))
    return HTTP_ERR_ARG;
  for (const char* p = line; *p != '\0'; ++p)
    if (!isValueByte(*p))
      return HTTP_ERR_VALUE;
  return appendText(buffer, size, used, std::string(line) + eol);
}

// Only the 12-byte prefix "HTTP/d.d ddd" has a fixed form. For example, "HTTP/1.1 404 Not Found"
// gives 1, 1, 404 and the reason "Not Found". Any three digits pass as a status.
int http_parse_status_line(const char* line, size_t length, int* major, int* minor, int* status,
                           const char** reason) {
  if (line == nullptr)
    return HTTP_ERR_ARG;
  // "HTTP/" d "." d SP ddd
  if (length < 12 || str_ncasecmp(line, "HTTP/", 5) != 0 || !isDigit(line[5]) || line[6] != '.' ||
      !isDigit(line[7]) || line[8] != ' ' || !isDigit(line[9]) || !isDigit(line[10]) ||
      !isDigit(line[11]))
    return HTTP_ERR_SYNTAX;
  // Only a blank may follow the code, then value bytes, so "HTTP/1.1 2000" fails.
  if (length > 12 && line[12] != ' ')
    return HTTP_ERR_SYNTAX;
  for (size_t i = 12; i < length; ++i)
    if (!isValueByte(line[i]))
      return HTTP_ERR_SYNTAX;
  if (major != nullptr)
    *major = line[5] - '0';
  if (minor != nullptr)
    *minor = line[7] - '0';
  if (status != nullptr)
    *status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  // reason points after the blank. With exactly 12 bytes it points just past the given text, so
  // the reason's length is always length - 13, or 0.
  if (reason != nullptr)
    *reason = length > 12 ? line + 13 : line + length;
  return HTTP_OK;
}

int http_header_value(const char* line, size_t length, const char* name, const char** value,
                      size_t* value_length) {
  if (line == nullptr || name == nullptr)
    return 0;
  const size_t nameLength = std::strlen(name);
  // line[nameLength] is read only after length > nameLength shows that it exists. The colon must
  // follow the name directly, so "Host :" does not match, and an embedded NUL among the compared
  // bytes refuses the line.
  if (nameLength == 0 || length <= nameLength || line[nameLength] != ':' ||
      str_ncasecmp(line, name, nameLength) != 0 || std::memchr(line, '\0', nameLength) != nullptr)
    return 0;
  size_t start = nameLength + 1;
  size_t end = length;
  // Blanks and tabs are trimmed at both ends. For example, "Content-Length:  42 " gives "42" with
  // length 2, and an all-blank value gives length 0.
  while (start < end && (line[start] == ' ' || line[start] == '\t'))
    ++start;
  while (end > start && (line[end - 1] == ' ' || line[end - 1] == '\t'))
    --end;
  if (value != nullptr)
    *value = line + start;
  if (value_length != nullptr)
    *value_length = end - start;
  return 1;
}

int http_parse_content_length(const char* value, size_t length, uint64_t max, uint64_t* out) {
  if (value == nullptr)
    return HTTP_ERR_ARG;
  const int rc = strscan_u64(value, length, max, out);
  if (rc == STRSCAN_NUM_OK)
    return HTTP_OK;
  // A number above max becomes HTTP_ERR_TOO_LONG, and every other failure of strscan_u64 becomes
  // HTTP_ERR_SYNTAX.
  return rc == STRSCAN_NUM_RANGE ? HTTP_ERR_TOO_LONG : HTTP_ERR_SYNTAX;
}
