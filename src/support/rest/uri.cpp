/*
 * Parses an absolute URI into protocol, host, port, path and query, and builds the percent-encoded
 * request target and a canonical form from them. The constructor does all the work once; the
 * helpers percent-encode, lower-case the scheme and read the port.
 */
#include "support/rest/uri.hpp"

#include <algorithm>
#include <stdexcept>

namespace rest {
namespace {

bool isAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string encodeKeeping(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes outside ASCII letters, digits and `keep` become "%" plus two upper-case hex digits of
    // the byte: a space gives "%20", and a "%" in the input gives "%25".
    if (isAsciiAlnum(c) || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::uint16_t parsePort(const std::string& text) {
  // Only plain decimal digits: "80abc", " 80" or "+80" are refused rather than half-read.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    throw std::invalid_argument("invalid port: " + text);
  // The size and digit checks above keep stoul from reading a sign or overflowing; "080" reads as
  // 80, while "0" and "65536" are out of range.
  const unsigned long value = std::stoul(text);
  if (value == 0 || value > 65535)
    throw std::out_of_range("port out of range: " + text);
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string encode_path(std::string_view text) {
  return encodeKeeping(text, "/.-_");
}

std::string encode_query(std::string_view text) {
  return encodeKeeping(text, "?=&-");
}

uri_builder::uri_builder(const std::string& uri) : _uri(uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string::npos)
    throw std::invalid_argument("no protocol specified");
  _protocol = lowerAscii(std::string_view(uri).substr(0, scheme_end));
  if (_protocol.empty() || !std::all_of(_protocol.begin(), _protocol.end(), [](char c) {
        return isAsciiAlnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    throw std::invalid_argument("no protocol specified");

  const std::string rest = uri.substr(scheme_end + 3);
  const auto query_start = rest.find('?');
  const std::string host_and_path = rest.substr(0, query_start);
  if (query_start != std::string::npos)
    _query = rest.substr(query_start + 1);

  const auto path_start = host_and_path.find('/');
  std::string host_part = host_and_path.substr(0, path_start);
  _path = path_start == std::string::npos ? "/" : host_and_path.substr(path_start);

  const bool https = _protocol == "https";
  // The port is the text after the first ":" of the host part; without one, https gets 443 and
  // every other scheme 80.
  const auto colon = host_part.find(':');
  if (colon != std::string::npos) {
    _port = parsePort(host_part.substr(colon + 1));
    host_part.resize(colon);
  } else {
    _port = https ? 443 : 80;
  }
  _is_secure = https;
  _host = std::move(host_part);
  if (_host.empty())
    throw std::invalid_argument("no host specified");
  // The host goes unencoded into the "host" header, an absolute request line and a CONNECT
  // line: control bytes, blanks and "@" (credentials) have no place there.
  if (std::any_of(_host.begin(), _host.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c <= 0x20 || c == 0x7F || c == '@';
      }))
    throw std::invalid_argument("invalid host: " + encode_path(_host));

  if (!_query.empty()) {
    std::string_view q(_query);
    while (!q.empty()) {
      const auto amp = q.find('&');
      const std::string_view pair = q.substr(0, amp);
      if (!pair.empty()) {
        const auto eq = pair.find('=');
        // Empty pairs are skipped, a pair without "=" gets an empty value, a repeated key keeps
        // its last value, and nothing is decoded: "a=1&&b&a=2" gives a = "2", b = "".
        _query_map[std::string(pair.substr(0, eq))] =
            eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
      }
      if (amp == std::string_view::npos)
        break;
      q.remove_prefix(amp + 1);
    }
  }

  _resource = encode_path(_path);
  if (!_query.empty())
    _resource += "?" + encode_query(_query);

  const std::uint16_t default_port = https ? 443 : 80;
  _canonical = _protocol + "://" + _host;
  if (_port != default_port)
    _canonical += ":" + std::to_string(_port);
  _canonical += _resource;
}

std::string uri_builder::host_header(bool with_port) const {
  // Port 8080 gives "h:8080"; 80 and 443 are left off whatever the scheme.
  if (with_port && _port != 80 && _port != 443)
    return _host + ":" + std::to_string(_port);
  return _host;
}

}  // namespace rest
