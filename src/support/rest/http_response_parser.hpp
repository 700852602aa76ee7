#pragma once

// An incremental HTTP/1.1 response parser for the REST client. It takes the bytes of one
// response as they arrive (in pieces of any size) and reports the status line, the headers and
// the body, which it collects in memory. Bodies are delimited by "content-length", by chunked
// transfer coding (chunk extensions after ";" ignored, hexadecimal sizes in either case,
// trailers skipped) or by the end of the stream. An end of stream before the response is
// complete is a failure, never a short body. Pure: no sockets, no clocks, no recursion; the
// result does not depend on how the input is split into pieces.
//
// Lines end at "\n", at "\r\n", or at a "\r" not followed by "\n".
//
// One thread at a time per parser; parsers are independent of each other.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace rest {

struct http_parser_limits {
  std::size_t max_line_length = 8 * 1024;  // any single status, header, chunk-size or trailer line
  std::size_t max_head_bytes = 64 * 1024;  // status line plus headers, line ends included
  std::size_t max_header_count = 128;      // header lines of one response
  std::size_t max_body_bytes = 16u << 20;  // the decoded body
  std::size_t max_trailer_bytes = 16 * 1024;  // trailer lines after the last chunk
};

enum class http_parse_state {
  need_more,  // everything given was consumed; feed more bytes or call finish()
  interim,    // a "100" interim response ended; the parser is ready for the final response
  complete,   // the response is complete; bytes after it were not consumed
  failed,     // the response is malformed, over a limit or cut short; see error()
};

enum class http_parse_error {
  none,
  unexpected_eof,      // the stream ended before any byte of a status line
  bad_status_line,     // fewer than two words on the status line
  bad_continue,        // a "100" status line not followed by an empty line
  line_too_long,       // a line over max_line_length
  head_too_large,      // status line and headers over max_head_bytes or max_header_count
  malformed_header,    // a header line without ":" or with an empty name
  bad_content_length,  // "content-length" not plain decimal digits
  bad_chunk_size,      // a chunk-size line that does not start with a hexadecimal digit
  body_too_large,      // the body (declared or received) over max_body_bytes
  trailer_too_large,   // trailer lines over max_trailer_bytes
  premature_end,       // the stream ended inside the head or the body
};

// The message of a failure: "Unexpected end of file while reading response" for unexpected_eof,
// "unexpected response from server" for bad_status_line, "unexpected response from server.
// Expected a blank line after 100 continue." for bad_continue, a short description otherwise.
// (The client prefixes end-of-stream texts with "Network error: ".)
[[nodiscard]] std::string_view error_text(http_parse_error error) noexcept;

struct http_feed_result {
  http_parse_state state;
  std::size_t consumed;  // bytes of the given piece that belong to this response
};

class http_response_parser {
 public:
  explicit http_response_parser(http_parser_limits limits = {});

  // Marks the response as the answer to a CONNECT request: a 2xx answer then has no body and is
  // complete after its headers. Call before the first feed().
  void set_connect_request(bool on) noexcept { _connect = on; }
  // Marks the response as the answer to a HEAD request: it has no body whatever its headers say.
  void set_head_request(bool on) noexcept { _head = on; }

  // Consumes bytes of the response. Returns need_more when all of `data` was used and more is
  // needed; interim after a complete "100" interim response (the rest of `data`, past
  // `consumed`, starts the next response: feed it again); complete when the response is whole
  // (bytes past `consumed` belong to whatever follows); failed when the response is bad (the
  // parser then stays failed). Feeding a complete or failed parser consumes nothing.
  http_feed_result feed(std::string_view data);

  // Tells the parser the stream has ended. Returns complete when the response is whole (a body
  // that runs to the end of the stream, or a chunked body whose trailers were cut off after the
  // last chunk), and failed (unexpected_eof or premature_end) when it was cut short.
  http_parse_state finish();

  [[nodiscard]] http_parse_state state() const noexcept { return _state; }
  [[nodiscard]] http_parse_error error() const noexcept { return _error; }

  // Status line: status is -1 until a status line was read; a status word that is not a number
  // gives 503 with the conversion error's text as the message.
  [[nodiscard]] int status() const noexcept { return _status; }
  [[nodiscard]] const std::string& version() const noexcept { return _version; }
  [[nodiscard]] const std::string& message() const noexcept { return _message; }
  // True once the status line and all headers of the final response were read.
  [[nodiscard]] bool headers_complete() const noexcept { return _headers_done; }
  // Lower-cased names; values without surrounding white space; a repeated name keeps the last.
  [[nodiscard]] const std::map<std::string, std::string>& headers() const noexcept {
    return _headers;
  }
  // The value under a lower-case name, or empty.
  [[nodiscard]] std::string header(const std::string& lower_name) const;
  // Known once the headers are complete: close unless "connection" is "keep-alive" (any case),
  // and also when the response has neither "content-length" nor "transfer-encoding".
  [[nodiscard]] bool close_connection() const noexcept { return _close; }
  // The decoded body received so far (whole once the state is complete).
  [[nodiscard]] const std::string& body() const noexcept { return _body; }
  [[nodiscard]] std::string take_body() noexcept { return std::move(_body); }

 private:
  enum class phase {
    status_line,
    continue_blank,
    header_line,
    body_length,
    body_eof,
    chunk_size,
    chunk_data,
    trailer,
    done,
  };

  bool takeLine(const char*& p, const char* end, bool at_eof);
  void onLine();
  void onStatusLine();
  void onHeaderLine();
  void onHeadersEnd();
  void onChunkSizeLine();
  void fail(http_parse_error error);
  void complete();
  bool countHead(std::size_t n);

  http_parser_limits _limits;
  bool _connect = false;
  bool _head = false;

  http_parse_state _state = http_parse_state::need_more;
  http_parse_error _error = http_parse_error::none;
  phase _phase = phase::status_line;
  bool _interim = false;

  std::string _line;
  bool _cr_pending = false;
  std::size_t _line_bytes = 0;  // bytes of the current line, terminator included
  bool _seen_any = false;
  std::size_t _head_bytes = 0;
  std::size_t _header_count = 0;
  std::size_t _trailer_bytes = 0;

  int _status = -1;
  std::string _version;
  std::string _message;
  bool _headers_done = false;
  std::map<std::string, std::string> _headers;
  bool _close = true;
  std::size_t _remaining = 0;  // body bytes left (content-length) or of the current chunk
  std::string _body;
};

}  // namespace rest
