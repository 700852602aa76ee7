/*
 * Builds the text of an HTTP/1.1 request from a method, a target and a header set. http_headers
 * keeps its entries in a std::map keyed by lower-cased name, which gives both the case-insensitive
 * lookup and the byte order of names on the wire. set() and write_connect_request() refuse values
 * with CR, LF or NUL, so no value can end its line early. write_request() fills in "host",
 * "connection" and "content-length" in the caller's headers before writing them out.
 */
#include "support/rest/http_request_writer.hpp"

#include <stdexcept>

namespace rest {
namespace {

// Only A to Z change; every other byte, including those above 0x7F, is kept as it is.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool validName(std::string_view name) {
  if (name.empty())
    return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes up to 0x20 cover the control bytes and the space; bytes above 0x7F are allowed.
    if (c <= 0x20 || c == 0x7F || c == ':')
      return false;
  }
  return true;
}

bool validValue(std::string_view value) {
  // The explicit length puts the NUL into the search set; a plain literal would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

void http_headers::set(std::string_view name, std::string_view value) {
  if (!validName(name))
    throw std::invalid_argument("invalid header name");
  if (!validValue(value))
    throw std::invalid_argument("header value holds a line break or NUL: " + lowerAscii(name));
  // "Host" and "host" share one entry, and a later set replaces the earlier value.
  _header_map[lowerAscii(name)] = std::string(value);
}

std::string http_headers::get(std::string_view name) const {
  const auto it = _header_map.find(lowerAscii(name));
  return it == _header_map.end() ? std::string() : it->second;
}

bool http_headers::has(std::string_view name) const {
  return _header_map.count(lowerAscii(name)) != 0;
}

void http_headers::remove(std::string_view name) {
  _header_map.erase(lowerAscii(name));
}

void http_headers::for_each(
    const std::function<void(const std::pair<const std::string, std::string>&)>& fn) const {
  for (const auto& entry : _header_map)
    fn(entry);
}

std::string_view method_name(http_method method) noexcept {
  // Every method other than post is written as GET.
  return method == http_method::post ? "POST" : "GET";
}

void set_host_header(http_method method, const uri_builder& target, http_headers& headers) {
  headers.set("host", target.host_header(method == http_method::get));
}

void set_connection_header(bool keep_alive, http_headers& headers) {
  headers.set("connection", keep_alive ? "Keep-Alive" : "Close");
}

std::string request_line(http_method method, const uri_builder& target, bool absolute_form) {
  std::string line(method_name(method));
  line += ' ';
  line += absolute_form ? target.canonical() : target.resource();
  line += " HTTP/1.1";
  return line;
}

std::string write_head(std::string_view line, const http_headers& headers) {
  // A copy, so the added "expect" entry never goes into the stored headers; emplace keeps an
  // "expect" header the caller set.
  std::map<std::string, std::string> all = headers.map();
  if (headers.expect_100())
    all.emplace("expect", "100-Continue");
  std::string out(line);
  out += "\r\n";
  for (const auto& [name, value] : all) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string write_request(http_method method, const uri_builder& target, http_headers& headers,
                          const request_options& options, std::string_view body) {
  // Checked before any header is touched, so this throw leaves the headers unchanged.
  if (method == http_method::get && !body.empty())
    throw std::invalid_argument("a GET request carries no body");
  set_host_header(method, target, headers);
  set_connection_header(options.keep_alive, headers);
  // A POST always carries a length, "0" for an empty body.
  if (method == http_method::post)
    headers.set("content-length", std::to_string(body.size()));
  // A POST with a 5-byte body writes its head with "content-length: 5" and the 5 bytes follow the
  // blank line.
  std::string out = write_head(request_line(method, target, options.absolute_form), headers);
  out += body;
  return out;
}

std::string write_connect_request(const uri_builder& target, std::string_view host_value) {
  // The value goes in raw rather than through http_headers::set, so it gets the same check here.
  if (!validValue(host_value))
    throw std::invalid_argument("header value holds a line break or NUL: host");
  // A target on host api.example.com and port 443 gives "CONNECT api.example.com:443 HTTP/1.1".
  std::string out =
      "CONNECT " + target.host() + ":" + std::to_string(target.port()) + " HTTP/1.1\r\nhost: ";
  out += host_value;
  out += "\r\n\r\n";
  return out;
}

}  // namespace rest
