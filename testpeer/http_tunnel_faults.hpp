#pragma once

// The tunnel endpoint's scripted faults ("--http-fault KIND[@WHEN]"): what each does to an
// answer, when it is due, and the schedule that hands each one out once per peer process. No
// sockets here; the front plays what the schedule returns.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrybox::testpeer {

enum class HttpFaultKind {
  NotFound,     // "404": status "HTTP/1.1 404 Not Found"
  BadLength,    // "bad-length": Content-Length 8388609 (the body as it is), then close
  NoLength,     // "no-length": no Content-Length (the body as it is), then close
  ZeroLength,   // "zero-length": Content-Length 0 and no body
  Oversized,    // "oversized": the body is one data segment of 32001 bytes
  PastContent,  // "past-content": a last segment announcing more bytes than the content holds
  SecondOpen,   // "second-open": another open segment after the answer's segments
  LongId,       // "long-id": the connect answer's open segment holds 65 bytes (connect only)
  Silence,      // "silence": no answer; the connection stays open until the client leaves
  Slow,         // "slow=MS": the answer goes out MS milliseconds late
  Close,        // "close": the connection is closed without an answer
};

enum class HttpFaultWhen {
  Connect,  // "connect" (default): the answer to a connect request (the first one: the first
            // session's)
  Data,     // "data=N": the first answer carrying server data once N bytes of server data went
            // out in earlier answers (all sessions together)
  Request,  // "request=N": the answer to the N-th request of the process (from 1)
};

struct HttpFault {
  HttpFaultKind kind = HttpFaultKind::NotFound;
  HttpFaultWhen when = HttpFaultWhen::Connect;
  int64_t at = 0;    // N of data=N and request=N
  int slowMs = 0;    // MS of slow=MS
  std::string text;  // as given on the command line
};

// Parses "KIND[@WHEN]". Returns "" or why it is refused.
[[nodiscard]] std::string parseHttpFault(std::string_view text, HttpFault& out);
// The kind's word on the command line and in the event log ("404", "slow", ...).
[[nodiscard]] std::string_view httpFaultKindName(HttpFaultKind kind);
// The moment's text ("connect", "data=N", "request=N").
[[nodiscard]] std::string httpFaultWhenText(const HttpFault& fault);

// What the front knows about an answer about to go out.
struct AnswerMoment {
  bool connect = false;        // it answers a connect request
  bool carriesData = false;    // it holds server data
  int64_t request = 0;         // the request's number in the process, from 1
  int64_t dataSentBefore = 0;  // server data bytes in all earlier answers
};

// What the connection does with an answer.
enum class AnswerAction {
  Send,           // write it; the connection stays open for more requests
  SendThenClose,  // write it, then close the connection (its framing cannot be followed)
  Silence,        // write nothing; keep the connection until the client leaves or the peer stops
  CloseNow,       // write nothing and close the connection
};

struct PlannedAnswer {
  std::string bytes;
  AnswerAction action = AnswerAction::Send;
  int delayMs = 0;  // wait this long before writing
};

// The answer `fault` makes of a normal answer with content `body` (its segments) in a session
// with identifier `id` whose next segment number is `nextSeq`. Pure.
[[nodiscard]] PlannedAnswer faultAnswer(const HttpFault& fault, std::string_view body,
                                        std::string_view id, uint32_t nextSeq);

// Each fault is played once, on the first answer at or after its moment; at most one fault per
// answer, the earliest given first (a fault that could not go on its own answer takes the next
// one it is due on). Any thread.
class HttpFaultSchedule {
 public:
  explicit HttpFaultSchedule(std::vector<HttpFault> faults);
  // The fault this answer plays, now marked played, or nullopt.
  [[nodiscard]] std::optional<HttpFault> take(const AnswerMoment& moment);

 private:
  static bool due(const HttpFault& fault, const AnswerMoment& moment);

  std::mutex lock_;
  std::vector<HttpFault> faults_;
  std::vector<bool> played_;
};

}  // namespace ferrybox::testpeer
