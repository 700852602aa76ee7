#pragma once

// URL and host-name syntax checks, and the pieces of HTTP/1.x header text the engine writes and
// reads: header lines that can never smuggle a line break, status lines and header values.
//
// Pure functions over caller buffers; safe from any thread.

#include <cstddef>
#include <cstdint>

// Results below zero.
enum http_result {
  HTTP_OK = 0,
  HTTP_ERR_ARG = -1,       // a null pointer or a buffer of size 0
  HTTP_ERR_SYNTAX = -2,    // the text does not have the required form
  HTTP_ERR_HOST = -3,      // a host part is not a valid host name or IP address literal
  HTTP_ERR_PORT = -4,      // a port is not a decimal number from 1 to 65535
  HTTP_ERR_TOO_LONG = -5,  // a part does not fit its field
  HTTP_ERR_VALUE = -6,     // a header name or value holds a forbidden byte (CR, LF, NUL, ...)
  HTTP_ERR_OVERFLOW = -7,  // the header buffer has no room for the line
};

// 1 when the `length` bytes at `name` form a syntactically valid host name, else 0: one or
// more dot-separated labels of 1 to 63 letters, digits and hyphens, no label starting or ending
// with a hyphen, at most 253 characters (one trailing dot is allowed on top). Dotted IPv4
// addresses pass as names. Underscores, blanks, NUL and all other bytes are refused.
[[nodiscard]] int http_is_valid_hostname(const char* name, size_t length);

// 1 when the text is a valid host name (above), a dotted IPv4 address, or an IPv6 address
// (without brackets), else 0.
[[nodiscard]] int http_is_valid_host(const char* host, size_t length);

// The parts of an engine URL "scheme://server[@relay][:port]", as the engine's candidate lists
// write them (the relay is where the connection goes; the server is the final target). An IPv6
// server or relay is written in brackets and stored without them.
struct http_engine_url {
  char eu_scheme[16];   // lower-cased, e.g. "mxtcp"
  char eu_server[128];  // lower-cased
  char eu_relay[128];   // lower-cased; "" when no relay is given
  int eu_port;          // 1-65535, or 0 when no port is given
};

// Parses the `length` bytes at `text` as an engine URL into `*out` (filled only on HTTP_OK).
// The scheme is a letter followed by letters, digits, "+", "-" or "."; server and relay must
// pass `http_is_valid_host`; a port must be 1 to 65535 in decimal digits. Nothing may follow
// the port (no path, no query). Returns HTTP_OK or a negative `http_result`.
[[nodiscard]] int http_parse_engine_url(const char* text, size_t length, http_engine_url* out);

// Splits "host:port" at its last colon ("[v6]:port" for an IPv6 host) into `host` of
// `host_size` bytes and `*port`. Without a colon the whole text is the host and `*port` is
// `default_port`. The host must pass `http_is_valid_host` and the port be 1 to 65535. Outputs
// are written only on HTTP_OK.
[[nodiscard]] int http_split_host_port(const char* text, size_t length, char* host,
                                       size_t host_size, int default_port, int* port);

// Appends the header line "name: value" followed by `eol` ("\n" or "\r\n"; null means "\r\n")
// to the header text in `buffer` of `size` bytes whose first `*used` bytes are taken. The
// buffer is kept NUL-terminated. `name` must be a non-empty HTTP token (letters, digits and
// !#$%&'*+-.^_`|~); `value` may hold visible ASCII, bytes of 0x80 and above, blanks and tabs,
// but no CR, LF, NUL or other control byte. On HTTP_OK `*used` grows by the line's length;
// on failure nothing changes. HTTP_ERR_OVERFLOW when the line and the terminator do not fit.
[[nodiscard]] int http_header_add(char* buffer, size_t size, size_t* used, const char* name,
                                  const char* value, const char* eol);

// Appends a whole line (a request line, or an empty line to end the header) the same way; the
// line itself must hold no control byte other than tab.
[[nodiscard]] int http_header_add_line(char* buffer, size_t size, size_t* used, const char* line,
                                       const char* eol);

// Parses a response status line "HTTP/<d>.<d> <3 digits>[ <reason>]" (the `length` bytes at
// `line`, without its line ending). Stores the version digits and the status code (any of the
// outputs may be null) and, in `*reason`, a pointer to the reason text inside `line` ("" when
// absent). The protocol name is compared without regard to case. HTTP_OK or HTTP_ERR_SYNTAX.
[[nodiscard]] int http_parse_status_line(const char* line, size_t length, int* major, int* minor,
                                         int* status, const char** reason);

// When the header line (the `length` bytes at `line`, without its line ending) is the header
// `name` (compared without regard to case, followed directly by ":"), stores a pointer to its
// value with leading and trailing blanks and tabs removed and the value's length, and returns 1;
// returns 0 for another header or a line without a colon.
[[nodiscard]] int http_header_value(const char* line, size_t length, const char* name,
                                    const char** value, size_t* value_length);

// Reads a Content-Length value: decimal digits only, at most `max`. HTTP_OK (value stored),
// HTTP_ERR_SYNTAX, or HTTP_ERR_TOO_LONG when the number is above `max`.
[[nodiscard]] int http_parse_content_length(const char* value, size_t length, uint64_t max,
                                            uint64_t* out);
