#pragma once
// Builds the exact bytes of one HTTP/1.1 request of the built-in HTTPS client. Pure; any thread.
#include <string>

#include "service/HttpHelper.hpp"

namespace Halvoric::Qrv {

class HttpRequestBufferBuilder {
 public:
  HttpRequestBufferBuilder(const HttpRequest& request, const std::string& method);

  // The request bytes:
  //   <method> SP <path> " HTTP/1.1\r\n"      (path: from the first "/" after the host, query
  //                                            included; "/" when the URL has none)
  //   "Host: " <host without port> "\r\n"
  //   <name> ": " <value> "\r\n"             (each request header, in map order)
  //   "Accept: */*\r\n"                      (only when no "accept" header was added)
  //   "Content-Length: " <n> "\r\n"          (only when the body is not empty)
  //   "Connection: close\r\n\r\n" <body>
  // Throws HttpException when the method is not a token, when the host is empty or holds
  // anything but letters, digits, ".", "-" and "_", when the path holds a control byte or a
  // space, when a header name is not a token, when a header value holds CR, LF or NUL (such a
  // request would split into others or carry injected headers), or when a header named host,
  // content-length, transfer-encoding or connection was added (the builder writes those).
  [[nodiscard]] std::string build() const;

 private:
  HttpRequest _request;
  std::string _method;
};

// Throws HttpException("Invalid host name in URL") unless `host` is non-empty and holds only
// letters, digits, ".", "-" and "_". Used for the target and the proxy host.
void checkRequestHost(const std::string& host);

}  // namespace Halvoric::Qrv
