// The HTTP tunnel's response head parser: splits the bytes into lines (CR, LF or CR LF, also
// when a CR LF pair is split between two feeds), judges the status line, picks up the content
// length and stops right after the empty line that ends the head.
#include "transport/httptrans_response.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "transport/httptrans_segments.hpp"

namespace httptrans {

namespace {

constexpr std::string_view kStatusOk11 = "HTTP/1.1 200 OK";
constexpr std::string_view kStatusOk10 = "HTTP/1.0 200 OK";
constexpr std::string_view kContentLengthName = "content-length:";

bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_nocase(text.substr(0, prefix.size()), prefix);
}

// The value of a "Content-length:" line: blanks, then one or more digits up to the end of the
// line, at most kMaxContentLength. False for anything else.
bool parse_length_value(std::string_view value, size_t& length) {
  const size_t start = value.find_first_not_of(" \t");
  if (start == std::string_view::npos)
    return false;
  size_t result = 0;
  for (const char c : value.substr(start)) {
    if (c < '0' || c > '9')
      return false;
    result = result * 10 + static_cast<size_t>(c - '0');
    if (result > kMaxContentLength)
      return false;
  }
  length = result;
  return true;
}

}  // namespace

const char* receiving_state_text(int state) {
  switch (state) {
    case LOOKING_FOR_REQUEST_RESULT:
      return "looking for the request result";
    case LOOKING_FOR_CONTENT_LENGTH:
      return "looking for the HTTP 'Content-length' header";
    case FLUSHING_HTTP_HEADERS:
      return "Looking for the end of the HTTP headers";
    default:
      return "unknown";
  }
}

void response_head_parser::reset() {
  state_ = LOOKING_FOR_REQUEST_RESULT;
  error_ = 0;
  contentLength_ = 0;
  done_ = false;
  lastWasCr_ = false;
  endPending_ = false;
  lineTooLong_ = false;
  lineLength_ = 0;
}

size_t response_head_parser::feed(std::span<const uint8_t> bytes,
                                  response_head_observer* observer) {
  size_t used = 0;
  while (used < bytes.size() && !done_) {
    const uint8_t c = bytes[used];
    if (endPending_) {
      // The empty line ended with a CR: an LF right after it is still part of the head.
      endPending_ = false;
      done_ = true;
      used += c == '\n' ? 1 : 0;
      break;
    }
    ++used;
    const bool crLfSecondHalf = lastWasCr_ && c == '\n';
    lastWasCr_ = false;
    if (crLfSecondHalf)
      continue;
    if (c == '\r' || c == '\n')
      end_of_line(c == '\r', observer);
    else
      add_to_line(static_cast<char>(c));
  }
  return used;
}

void response_head_parser::add_to_line(char c) {
  if (lineLength_ < kHeaderLineMax)
    line_[lineLength_++] = c;
  else
    lineTooLong_ = true;
}

void response_head_parser::end_of_line(bool endedByCr, response_head_observer* observer) {
  if (lineLength_ == 0) {
    end_of_head(endedByCr, observer);
    return;
  }
  line_complete(observer);
  lineLength_ = 0;
  lineTooLong_ = false;
  lastWasCr_ = endedByCr;
}

void response_head_parser::end_of_head(bool endedByCr, response_head_observer* observer) {
  if (state_ == LOOKING_FOR_REQUEST_RESULT)
    status_line_seen({}, observer);
  // Only when content follows does a possible LF after the CR matter; otherwise the head is
  // finished now rather than after a byte that may never come.
  if (endedByCr && contentLength_ > 0)
    endPending_ = true;
  else
    done_ = true;
}

void response_head_parser::line_complete(response_head_observer* observer) {
  const std::string_view line(line_, lineLength_);
  if (state_ == LOOKING_FOR_REQUEST_RESULT)
    status_line_seen(line, observer);
  else if (state_ == LOOKING_FOR_CONTENT_LENGTH && starts_with_nocase(line, kContentLengthName))
    content_length_seen(line, observer);
}

void response_head_parser::status_line_seen(std::string_view line,
                                            response_head_observer* observer) {
  const bool ok =
      !lineTooLong_ && (equals_nocase(line, kStatusOk11) || equals_nocase(line, kStatusOk10));
  if (observer != nullptr)
    observer->status_line(line, ok);
  if (!ok)
    error_ = ECONNREFUSED;
  change_state(ok ? LOOKING_FOR_CONTENT_LENGTH : FLUSHING_HTTP_HEADERS, observer);
}

void response_head_parser::content_length_seen(std::string_view line,
                                               response_head_observer* observer) {
  size_t length = 0;
  if (lineTooLong_ || !parse_length_value(line.substr(kContentLengthName.size()), length)) {
    if (observer != nullptr)
      observer->invalid_content_length(line);
    error_ = EMSGSIZE;
    return;
  }
  contentLength_ = length;
  error_ = 0;
  change_state(FLUSHING_HTTP_HEADERS, observer);
}

void response_head_parser::change_state(int newState, response_head_observer* observer) {
  state_ = newState;
  if (observer != nullptr)
    observer->state_changed(newState);
}

}  // namespace httptrans
