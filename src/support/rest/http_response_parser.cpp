/*
 * Parses one HTTP/1.1 response from bytes that may arrive split at any point. feed() walks a phase
 * machine: status line, then for a "100" one blank line after which it reports interim and starts
 * over, then header lines, then a body read by content-length, by chunks with trailers, or up to
 * the end of the stream. takeLine() gathers a line across calls, ended by LF, CRLF or a lone CR,
 * and onLine() hands it to the handler of the current phase. Limits cap line length, head bytes,
 * header count, body and trailer bytes. finish() is called at end of stream and decides whether
 * that end completes the response.
 */
#include "support/rest/http_response_parser.hpp"

#include <algorithm>
#include <stdexcept>

namespace rest {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) {
  // Trims space, tab, VT and FF; CR and LF never reach here since takeLine strips line ends.
  while (!text.empty() && (isBlank(text.front()) || text.front() == '\v' || text.front() == '\f'))
    text.remove_prefix(1);
  while (!text.empty() && (isBlank(text.back()) || text.back() == '\v' || text.back() == '\f'))
    text.remove_suffix(1);
  return text;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// -1 marks a byte that is no hex digit; callers use it to stop the number or to fail.
int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view error_text(http_parse_error error) noexcept {
  switch (error) {
    case http_parse_error::none:
      return "";
    case http_parse_error::unexpected_eof:
      return "Unexpected end of file while reading response";
    case http_parse_error::bad_status_line:
      return "unexpected response from server";
    case http_parse_error::bad_continue:
      return "unexpected response from server.  Expected a blank line after 100 continue.";
    case http_parse_error::line_too_long:
      return "response line too long";
    case http_parse_error::head_too_large:
      return "response headers too large";
    case http_parse_error::malformed_header:
      return "malformed response header line";
    case http_parse_error::bad_content_length:
      return "invalid content-length in response";
    case http_parse_error::bad_chunk_size:
      return "invalid chunk size in response";
    case http_parse_error::body_too_large:
      return "response body too large";
    case http_parse_error::trailer_too_large:
      return "response trailers too large";
    case http_parse_error::premature_end:
      return "Unexpected end of file while reading response body";
  }
  // Only reached for a value outside the named enumerators.
  return "unknown response error";
}

http_response_parser::http_response_parser(http_parser_limits limits) : _limits(limits) {}

std::string http_response_parser::header(const std::string& lower_name) const {
  const auto it = _headers.find(lower_name);
  return it == _headers.end() ? std::string() : it->second;
}

void http_response_parser::fail(http_parse_error error) {
  _error = error;
  // Setting the phase to done with the state stops feed()'s loop at once.
  _state = http_parse_state::failed;
  _phase = phase::done;
}

void http_response_parser::complete() {
  _state = http_parse_state::complete;
  _phase = phase::done;
}

// Reads bytes of the current line into _line. Returns true when the line is complete (its end
// consumed); false when the input ran out first or the line went over its limit (then failed).
bool http_response_parser::takeLine(const char*& p, const char* end, bool at_eof) {
  for (;;) {
    // The previous call ended on CR; an LF at the start of the next input belongs to that line
    // end, so a CRLF split across two feeds ends one line.
    if (_cr_pending) {
      if (p < end) {
        if (*p == '\n') {
          ++p;
          ++_line_bytes;
        }
        _cr_pending = false;
        return true;
      }
      // At end of stream a lone CR ends the line.
      if (at_eof) {
        _cr_pending = false;
        return true;
      }
      return false;
    }
    if (p == end)
      return false;
    // Copy the run up to the next line end in one go.
    const char* stop = std::find_if(p, end, [](char c) { return c == '\n' || c == '\r'; });
    const auto run = static_cast<std::size_t>(stop - p);
    // Remembered for finish(), which tells a stream that sent nothing from one cut inside the
    // status line.
    if (run > 0)
      _seen_any = true;
    // Checked before the bytes are appended: with a limit of 100, 90 bytes held and a run of 20,
    // the parser fails.
    if (_line.size() + run > _limits.max_line_length) {
      fail(http_parse_error::line_too_long);
      return false;
    }
    _line.append(p, run);
    _line_bytes += run;
    p = stop;
    if (p == end)
      return false;
    _seen_any = true;
    ++_line_bytes;
    // LF ends the line; after a CR the next byte is checked for an LF first.
    if (*p++ == '\n')
      return true;
    _cr_pending = true;
  }
}

bool http_response_parser::countHead(std::size_t n) {
  _head_bytes += n;
  // Counts wire bytes including line ends, across the status line and all header lines.
  if (_head_bytes > _limits.max_head_bytes) {
    fail(http_parse_error::head_too_large);
    return false;
  }
  return true;
}

void http_response_parser::onLine() {
  // The line's byte count includes its CR and LF, so every limit counts the bytes received.
  const std::size_t bytes = _line_bytes;
  switch (_phase) {
    case phase::status_line:
      if (countHead(bytes))
        onStatusLine();
      break;
    case phase::continue_blank:
      if (!countHead(bytes))
        break;
      // A "100" answer must end right after its status line; a "100" with header lines fails with
      // bad_continue.
      if (!_line.empty()) {
        fail(http_parse_error::bad_continue);
        break;
      }
      // The interim response is over; the final one follows with a fresh head budget.
      _state = http_parse_state::interim;
      _phase = phase::status_line;
      _head_bytes = 0;
      _header_count = 0;
      _seen_any = false;
      break;
    case phase::header_line:
      if (countHead(bytes))
        onHeaderLine();
      break;
    case phase::chunk_size:
      // Chunk size lines do not count against the head budget.
      onChunkSizeLine();
      break;
    case phase::trailer:
      // A blank line ends the trailers; trailer lines count toward their limit but are not kept.
      if (_line.empty()) {
        complete();
        break;
      }
      _trailer_bytes += bytes;
      if (_trailer_bytes > _limits.max_trailer_bytes)
        fail(http_parse_error::trailer_too_large);
      break;
    default:
      break;
  }
  // Cleared after every dispatch, also after a failure.
  _line.clear();
  _line_bytes = 0;
}

void http_response_parser::onStatusLine() {
  const std::string_view line = trim(_line);
  if (line.empty())
    return;  // blank lines before a status line are skipped
  // "HTTP/1.1 404 Not Found" gives version "HTTP/1.1", status word "404" and message "Not Found".
  const auto version_end = std::find_if(line.begin(), line.end(), isBlank);
  const std::string_view version(line.data(), static_cast<std::size_t>(version_end - line.begin()));
  const std::string_view after_version = trim(line.substr(version.size()));
  if (after_version.empty()) {
    fail(http_parse_error::bad_status_line);
    return;
  }
  const auto status_end = std::find_if(after_version.begin(), after_version.end(), isBlank);
  const std::string status_word(after_version.data(),
                                static_cast<std::size_t>(status_end - after_version.begin()));
  _version = std::string(version);
  _message = std::string(trim(after_version.substr(status_word.size())));
  try {
    // std::stoi reads leading digits, so "200abc" gives 200; a word without them throws and
    // becomes status 503 with the exception's text as the message.
    _status = std::stoi(status_word);
  } catch (const std::exception& e) {
    _status = 503;
    _message = e.what();
  }
  // Headers of an earlier interim answer are dropped.
  _headers.clear();
  // Only 100 is interim; 101 to 199 read their headers and then end as bodiless.
  _phase = _status == 100 ? phase::continue_blank : phase::header_line;
}

void http_response_parser::onHeaderLine() {
  if (_line.empty()) {
    onHeadersEnd();
    return;
  }
  // Counted before the line is parsed, so a malformed line also uses up the count.
  if (++_header_count > _limits.max_header_count) {
    fail(http_parse_error::head_too_large);
    return;
  }
  const auto colon = _line.find(':');
  if (colon == std::string::npos) {
    fail(http_parse_error::malformed_header);
    return;
  }
  const std::string_view line(_line);
  std::string name = lowerAscii(trim(line.substr(0, colon)));
  if (name.empty()) {
    fail(http_parse_error::malformed_header);
    return;
  }
  // The value is all after the first colon, so "a: b:c" stores "b:c"; a repeated name keeps its
  // last value.
  _headers[std::move(name)] = std::string(trim(line.substr(colon + 1)));
}

void http_response_parser::onHeadersEnd() {
  _headers_done = true;
  const bool has_length = _headers.count("content-length") != 0;
  const bool has_coding = _headers.count("transfer-encoding") != 0;
  // The connection stays open only for "keep-alive" and a body with a known end: keep-alive
  // without length or chunked coding still closes.
  _close = lowerAscii(header("connection")) != "keep-alive" || (!has_length && !has_coding);

  const bool no_body = (_status >= 100 && _status < 200) || _status == 204 || _status == 304 ||
                       _head || (_connect && _status >= 200 && _status < 300);
  if (no_body) {
    complete();
    return;
  }
  // Chunked coding wins over content-length; any other coding falls through to the length or to
  // reading until close.
  if (has_coding && lowerAscii(header("transfer-encoding")) == "chunked") {
    _phase = phase::chunk_size;
    return;
  }
  if (has_length) {
    const std::string& text = _headers["content-length"];
    // At most 19 digits stays below 2^64, so std::stoull cannot overflow; digits only also rejects
    // the sign and spaces std::stoull would take.
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      fail(http_parse_error::bad_content_length);
      return;
    }
    const unsigned long long length = std::stoull(text);
    if (length > _limits.max_body_bytes) {
      fail(http_parse_error::body_too_large);
      return;
    }
    _remaining = static_cast<std::size_t>(length);
    if (_remaining == 0)
      complete();
    else
      _phase = phase::body_length;
    return;
  }
  // Without length or chunked coding the body runs to the end of the stream.
  _phase = phase::body_eof;
}

void http_response_parser::onChunkSizeLine() {
  std::string_view line = trim(_line);
  if (line.empty())
    return;  // the line end after a chunk's data, or stray blank lines
  if (hexValue(line.front()) < 0) {
    fail(http_parse_error::bad_chunk_size);
    return;
  }
  std::size_t size = 0;
  for (const char c : line) {
    const int digit = hexValue(c);
    if (digit < 0)
      break;  // chunk extensions and anything else after the number are ignored
    // "1a;ext=x" gives 26 and stops at the ';'.
    size = size * 16 + static_cast<std::size_t>(digit);
    // Checked after each digit, so the value never grows more than one digit past the limit.
    if (size > _limits.max_body_bytes) {
      fail(http_parse_error::body_too_large);
      return;
    }
  }
  if (size == 0) {
    // A zero-size chunk is the last one; trailers and a blank line follow.
    _phase = phase::trailer;
    return;
  }
  // The limit covers the sum of all chunks, not each one alone.
  if (_body.size() + size > _limits.max_body_bytes) {
    fail(http_parse_error::body_too_large);
    return;
  }
  _remaining = size;
  _phase = phase::chunk_data;
}

http_feed_result http_response_parser::feed(std::string_view data) {
  if (_state == http_parse_state::complete || _state == http_parse_state::failed)
    return {_state, 0};
  _state = http_parse_state::need_more;
  const char* const begin = data.data();
  const char* p = begin;
  const char* const end = begin + data.size();

  while (_state == http_parse_state::need_more) {
    switch (_phase) {
      case phase::status_line:
      case phase::continue_blank:
      case phase::header_line:
      case phase::chunk_size:
      case phase::trailer:
        if (!takeLine(p, end, false)) {
          if (_state == http_parse_state::failed)
            break;
          // The whole input went into the partial line, so all of it counts as consumed.
          return {_state, data.size()};
        }
        onLine();
        break;
      case phase::body_length:
      case phase::chunk_data: {
        if (p == end)
          return {_state, data.size()};
        // Only the rest of the body or chunk is taken; bytes after the end of a length body stay
        // unconsumed.
        const std::size_t n = std::min(_remaining, static_cast<std::size_t>(end - p));
        _body.append(p, n);
        p += n;
        _remaining -= n;
        if (_remaining == 0) {
          if (_phase == phase::body_length)
            complete();
          else
            _phase = phase::chunk_size;
        }
        break;
      }
      case phase::body_eof: {
        // Everything belongs to the body until the stream ends.
        const auto n = static_cast<std::size_t>(end - p);
        if (_body.size() + n > _limits.max_body_bytes) {
          fail(http_parse_error::body_too_large);
          break;
        }
        _body.append(p, n);
        return {_state, data.size()};
      }
      case phase::done:
        complete();
        break;
    }
  }
  // The count tells the caller where the response stopped, for example where the final response
  // starts after a "100" answer.
  return {_state, static_cast<std::size_t>(p - begin)};
}

http_parse_state http_response_parser::finish() {
  if (_state == http_parse_state::complete || _state == http_parse_state::failed)
    return _state;
  _state = http_parse_state::need_more;
  // A line ended by a lone "\r" as the stream's last byte is complete now.
  if (_cr_pending) {
    const char* p = nullptr;
    // An empty range with at_eof set finishes the line that ended in a lone CR.
    if (takeLine(p, p, true))
      onLine();
    if (_state == http_parse_state::complete || _state == http_parse_state::failed)
      return _state;
  }
  switch (_phase) {
    case phase::status_line:
      // A stream that sent nothing fails with unexpected_eof; one cut inside the status line fails
      // with premature_end.
      fail(_seen_any ? http_parse_error::premature_end : http_parse_error::unexpected_eof);
      break;
    case phase::body_eof:
    case phase::trailer:  // every chunk arrived; only trailers were cut off
    // For body_eof the end of stream is the body's end.
    case phase::done:
      complete();
      break;
    default:
      // A cut head, length body or chunk fails.
      fail(http_parse_error::premature_end);
      break;
  }
  return _state;
}

}  // namespace rest
