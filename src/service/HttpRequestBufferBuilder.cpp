/*
 * Checks a request's method, host, path and headers, then writes them out as HTTP/1.1 request
 * text. Every check runs before any byte is appended, so a rejected request throws without
 * producing a partial buffer. checkRequestHost is exported so that proxy hosts go through the same
 * host rule.
 */
#include "service/HttpRequestBufferBuilder.hpp"

#include <algorithm>

#include "service/HttpException.hpp"

namespace Halvoric::Qrv {
namespace {

bool isControl(unsigned char c) {
  // Control bytes are 0x00 to 0x1F and DEL (0x7F).
  return c < 0x20 || c == 0x7f;
}

bool isHostChar(unsigned char c) {
  // ":", "[" and "]" are not allowed, so IPv6 literals and a host that still carries a port are
  // refused.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// RFC 7230 token characters (method and header names).
bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  // A string_view built from a literal stops at the terminator, so a NUL byte is never counted as
  // a token character.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool allOf(const std::string& text, bool (*pred)(unsigned char)) {
  return std::all_of(text.begin(), text.end(),
                     [pred](char c) { return pred(static_cast<unsigned char>(c)); });
}

void checkPath(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    throw HttpException("Invalid request path");
  }
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    // A space would end the request target early, and CR or LF would end the request line.
    if (isControl(u) || u == ' ') {
      throw HttpException("Invalid character in request path");
    }
  }
}

void checkHeader(const std::string& name, const std::string& value) {
  if (name.empty() || !allOf(name, isTokenChar)) {
    throw HttpException("Invalid request header name");
  }
  // The builder writes these itself; a second copy would make the framing ambiguous.
  if (name == "host" || name == "content-length" || name == "transfer-encoding" ||
      name == "connection") {
    throw HttpException("Request header may not be set: " + name);
  }
  // The explicit length of 3 makes the NUL byte part of the set; without it only CR and LF would
  // be searched.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    throw HttpException("Invalid character in value of request header " + name);
  }
}

}  // namespace

void checkRequestHost(const std::string& host) {
  if (host.empty() || !allOf(host, isHostChar)) {
    throw HttpException("Invalid host name in URL");
  }
}

HttpRequestBufferBuilder::HttpRequestBufferBuilder(const HttpRequest& request,
                                                   const std::string& method)
    : _request(request), _method(method) {}

std::string HttpRequestBufferBuilder::build() const {
  if (_method.empty() || !allOf(_method, isTokenChar)) {
    throw HttpException("Invalid request method");
  }
  const URL& url = _request.getUrl();
  checkRequestHost(url.getHost());
  // A URL parsed by URL always has a path of at least "/", but an empty one is still mapped to "/"
  // before it is checked.
  const std::string path = url.getPath().empty() ? std::string("/") : url.getPath();
  checkPath(path);
  const HttpHeaders& headers = _request.getHeaders();
  // All headers are checked before output begins, so a bad header found late still leaves nothing
  // written.
  for (const auto& [name, value] : headers) {
    checkHeader(name, value);
  }
  const std::string& body = _request.getBody();

  std::string out;
  out.reserve(128 + path.size() + body.size());
  out += _method;
  out += ' ';
  out += path;
  out += " HTTP/1.1\r\n";
  out += "Host: ";
  // getHost excludes the port, so a request to "h:8443" sends "Host: h".
  out += url.getHost();
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // Caller headers are stored in lower case, so an added "Accept" is found under "accept" and
  // suppresses this default.
  if (headers.find("accept") == headers.end()) {
    out += "Accept: */*\r\n";
  }
  // An empty body gets no Content-Length, so a POST with no body carries no length header at all.
  if (!body.empty()) {
    out += "Content-Length: ";
    out += std::to_string(body.size());
    out += "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace Halvoric::Qrv
