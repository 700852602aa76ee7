// The HTTP tunnel's response head, parsed without I/O from bytes as they arrive, split anywhere.
// Lines end with CR, LF or CR LF; a CR at the end of one piece and an LF at the start of the
// next are one line end. The status line must be "HTTP/1.1 200 OK" or "HTTP/1.0 200 OK"
// (without regard to case, the whole line); a "Content-length:" line (without regard to case)
// gives the length: after the colon, blanks skipped, digits only to the end of the line, at
// most kMaxContentLength. Other lines are skipped; the empty line ends the head.
#ifndef FERRYBOX_TRANSPORT_HTTPTRANS_RESPONSE_HPP
#define FERRYBOX_TRANSPORT_HTTPTRANS_RESPONSE_HPP

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace httptrans {

enum RECIVING_STATES {
  LOOKING_FOR_REQUEST_RESULT = 1,
  LOOKING_FOR_CONTENT_LENGTH = 2,
  FLUSHING_HTTP_HEADERS = 3,
};

// "looking for the request result", ... (the trace texts of the states).
const char* receiving_state_text(int state);

inline constexpr size_t kHeaderLineMax = 8191;  // longer lines: see response_head_parser::feed

// What the parser saw, for the session's traces. Lines are passed without their line end.
class response_head_observer {
 public:
  virtual ~response_head_observer() = default;
  virtual void status_line(std::string_view line, bool ok) = 0;
  virtual void invalid_content_length(std::string_view line) = 0;
  virtual void state_changed(int newState) = 0;
};

class response_head_parser {
 public:
  // Starts a new response (state LOOKING_FOR_REQUEST_RESULT, no length, no error).
  void reset();

  // Consumes bytes of the head up to and including the empty line that ends it; returns how
  // many were consumed (the rest, if any, is content). A line longer than kHeaderLineMax is
  // cut: the excess of a skipped line is dropped, an overlong status or "Content-length:" line
  // counts as a failed status (ECONNREFUSED) or an invalid length (EMSGSIZE). When the empty
  // line ends with a CR and a length was given, the head is done only once the next byte shows
  // whether an LF belongs to that CR. `observer` may be null. Returns 0 once done.
  size_t feed(std::span<const uint8_t> bytes, response_head_observer* observer);

  bool done() const { return done_; }
  int state() const { return state_; }
  // 0 while the head is good; ECONNREFUSED after a status other than 200 (an empty first line
  // counts as one); EMSGSIZE after an invalid length, cleared again by a valid length further on.
  // Content follows the head only when it is done with a content_length() of 1 or more.
  int error() const { return error_; }
  // The valid length given (0 = none).
  size_t content_length() const { return contentLength_; }

 private:
  void add_to_line(char c);
  void end_of_line(bool endedByCr, response_head_observer* observer);
  void end_of_head(bool endedByCr, response_head_observer* observer);
  void line_complete(response_head_observer* observer);
  void status_line_seen(std::string_view line, response_head_observer* observer);
  void content_length_seen(std::string_view line, response_head_observer* observer);
  void change_state(int newState, response_head_observer* observer);

  int state_ = LOOKING_FOR_REQUEST_RESULT;
  int error_ = 0;
  size_t contentLength_ = 0;
  bool done_ = false;
  bool lastWasCr_ = false;   // a CR ended the previous line: a following LF belongs to it
  bool endPending_ = false;  // the empty line ended with a CR: the next byte decides about an LF
  bool lineTooLong_ = false;
  size_t lineLength_ = 0;
  char line_[kHeaderLineMax + 1] = {};
};

}  // namespace httptrans

#endif  // FERRYBOX_TRANSPORT_HTTPTRANS_RESPONSE_HPP
