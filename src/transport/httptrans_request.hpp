// The HTTP tunnel's request header, built without I/O. Content below 2048 bytes goes in a GET
// whose cookie carries it in URL-safe Base64 (with "=" padding); larger content is the raw body
// of a POST. Header lines end with a single LF and the header with an empty line. Through a
// proxy the request line carries the absolute form with the server's name and port.
#ifndef FERRYBOX_TRANSPORT_HTTPTRANS_REQUEST_HPP
#define FERRYBOX_TRANSPORT_HTTPTRANS_REQUEST_HPP

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace httptrans {

inline constexpr size_t kGetContentLimit = 2048;    // content below this goes as a GET
inline constexpr size_t kHeaderBufferSize = 16384;  // a header needing this many bytes fails
inline constexpr size_t kMaxCookieLength = 8191;    // encoded cookie value

struct request_target {
  std::string_view serverName;  // the tunnel server (also through a proxy)
  int serverPort;
  bool viaProxy;  // absolute-form request line
};

enum class header_error {
  none,
  overflow,        // the header would need kHeaderBufferSize bytes or more
  encoding,        // the cookie could not be encoded (longer than kMaxCookieLength)
  invalid_target,  // the server name holds a blank, a control or a non-ASCII character
};

struct request_header {
  header_error error = header_error::none;
  bool isGet = false;
  size_t length = 0;        // header bytes written to the buffer (0 on error)
  size_t cookieLength = 0;  // encoded cookie characters (GET only)
};

// Writes the header for `content` into `out` (kHeaderBufferSize bytes or more), followed by a
// NUL that `length` does not count. uniqueMs is the wall clock in milliseconds since the epoch,
// taken by the caller when the header is built. On error nothing usable is in `out`. A GET's
// cookie is encoded through a temporary string (one allocation of at most 2732 characters).
request_header build_request_header(std::span<char> out, const request_target& target,
                                    int64_t uniqueMs, std::span<const uint8_t> content);

}  // namespace httptrans

#endif  // FERRYBOX_TRANSPORT_HTTPTRANS_REQUEST_HPP
