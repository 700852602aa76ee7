// The HTTP tunnel's exchanges: building the connect, poll and data requests, sending them when
// the socket is writable, reading and parsing the responses when it is readable, and the poll
// and delayed-probe timers. Everything here runs with the session lock held; the callbacks run
// on the HTTP thread and take the lock themselves.
#include <errno.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "runtime/common.hpp"
#include "transport/httptrans_internal.hpp"

namespace httptrans {

// Declared ahead because response_done schedules it as the delayed-probe timer before its
// definition further down; it sits outside the unnamed namespace, next to poll_timer_callback.
void probe_remote_response_timer_callback(contextPointer context, timerEventId id,
                                          sevContextId sevId);

bool io_would_block(const http_session* s, int err) {
  if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) {
    return true;
  }
  // While http_tcpConnecting is set, these connect-phase codes are also treated as "try again
  // later", so an exchange whose I/O starts before the TCP handshake completes is not failed. Once
  // the flag is cleared, the same codes reach the fatal branches of send_http_data and
  // read_socket.
  return s->http_tcpConnecting &&
         (err == EPROTO || err == ENOTCONN || err == EALREADY || err == EINPROGRESS);
}

namespace {

// Declared early because set_burst_counts, request_sent and resume_stalled_parse register these
// callbacks before their definitions.
void outgoing_callback(contextPointer context, int socket, socketEventId id, sevContextId sevId);
void incoming_callback(contextPointer context, int socket, socketEventId id, sevContextId sevId);

// A session counts as ending either by its state or by having no event context. Callbacks and
// timers check this after taking the lock, so no exchange starts without a context to register
// events in.
bool terminating(http_session* s) {
  return s->http_state == HTTP_TERMINATING || s->http_sevContext == nullptr;
}

// ---- building requests -----------------------------------------------------------------------

void begin_request(http_session* s, const char* text) {
  // Old content is cleared before the state becomes HTTP_PREPARING_REQUEST. That state is what
  // set_burst_counts needs in order to register for writability, and what send_request needs in
  // order to build the header.
  s->http_request->reset();
  set_state(s, HTTP_PREPARING_REQUEST);
  trace(s, "%s", text);
}

// Poll and data requests both open with the session identifier segment and two burst segments, all
// written by begin_exchange. The traces only recompute their offsets: with a 16-byte identifier at
// offset 0, the included-burst segment is traced at kSegmentHeaderSize + 16 and the capacity one
// at 2 * kSegmentHeaderSize + 18, with sequence numbers seq, seq + 1 and seq + 2.
void append_exchange_start(http_session* s) {
  request_content& rc = *s->http_request;
  const auto id = std::span<const uint8_t>(s->http_sessionIdentifier,
                                           static_cast<size_t>(s->http_sessionIdentifierLength));
  const size_t at = rc.size();
  // The offset and sequence are captured before begin_exchange, which receives http_localSequence
  // itself, so the traces show the starting values.
  const uint32_t seq = s->http_localSequence;
  rc.begin_exchange(id, s->http_localSequence);
  trace(s, "Appended a tunnel open segment at offset %zu, seq=%u length=%d\n", at, seq,
        s->http_sessionIdentifierLength);
  trace(s, "Appended a tunnel %s burst segment at offset %zu, seq=%u length=%d\n", "included",
        at + kSegmentHeaderSize + id.size(), seq + 1, 2);
  trace(s, "Appended a tunnel %s burst segment at offset %zu, seq=%u length=%d\n", "capacity",
        at + 2 * kSegmentHeaderSize + id.size() + 2, seq + 2, 2);
}

// Writes the burst counts and asks for writability.
void set_burst_counts(http_session* s) {
  // The content is finished first; the burst counts are then derived from the number of data
  // segments it holds.
  s->http_request->finish();
  const burst_counts counts = compute_burst_counts(s->http_request->data_segments());
  trace(s, "Set request burst counts to %d and %d\n", counts.included, counts.capacity);
  // Write interest is registered at most once. Nothing is added if a registration already exists
  // or the state is no longer HTTP_PREPARING_REQUEST. A failed registration fails the session with
  // ENOMEM.
  if (s->http_outgoingSockEvent == nullptr && s->http_state == HTTP_PREPARING_REQUEST) {
    trace(s, "Enabling HTTP outgoing callbacks\n");
    if (safRegisterSocketEvent(s->http_sevContext, s->http_sock, socketWriteEvent,
                               outgoing_callback, s, &s->http_outgoingSockEvent) != 1) {
      fail_session(s, ENOMEM);
    }
  }
}

// Moves queued outgoing buffers into the request as data segments.
void append_queued_data(http_session* s) {
  request_content& rc = *s->http_request;
  // Stops at http_max_burst_segments data segments or when the queue empties. A buffer is popped
  // only after append_data accepted it, so a rejected buffer stays at the head for the next
  // request.
  while (rc.data_segments() < s->http_max_burst_segments && !s->http_outgoingQueue.empty()) {
    data_buffer* b = s->http_outgoingQueue.head;
    const size_t at = rc.size();
    const uint32_t seq = s->http_localSequence;
    if (!rc.append_data(std::span<const uint8_t>(b->db_data, static_cast<size_t>(b->db_dataLength)),
                        s->http_localSequence)) {
      break;  // the content is full; the rest goes in the next request
    }
    trace(s,
          "Appended a tunnel data segment at offset %zu, seq=%u length=%d, new tunnel data "
          "segment count=%zu\n",
          at, seq, b->db_dataLength, rc.data_segments());
    // Its bytes now live in the request content, so the buffer returns to the free list at once.
    s->http_outgoingQueue.pop();
    s->http_freeOutgoingDataBuffers.push(b);
    trace(s, "Deallocated outgoing data buffer %d (Free count: %d)\n", b->db_id,
          s->http_freeOutgoingDataBuffers.count);
  }
  // Writers are woken only while more than kWritableFreeBuffers (127 of the 256) outgoing buffers
  // are free, so at least 128 must be free.
  if (s->http_freeOutgoingDataBuffers.count > kWritableFreeBuffers) {
    wake_writers(s);
  }
}

// One exchange at a time: only from HTTP_IDLE, only after an open segment set
// http_sessionConnected, and never while ending.
bool can_start_exchange(http_session* s) {
  return s->http_state == HTTP_IDLE && s->http_sessionConnected && !terminating(s);
}

}  // namespace

// Builds a single request segment. Unlike the poll and data requests it does not check
// can_start_exchange, so the caller decides when it may run.
void prepare_connect_request(http_session* s) {
  begin_request(s, "Preparing a tunnel connect request\n");
  const size_t at = s->http_request->size();
  const uint32_t seq = s->http_localSequence;
  s->http_request->build_connect(s->http_localSequence);
  trace(s, "Appended a tunnel request segment at offset %zu, seq=%u length=%d\n", at, seq, 1);
  set_burst_counts(s);
}

void prepare_tunnel_poll_request(http_session* s) {
  if (!can_start_exchange(s)) {
    return;  // never before the tunnel is open, and one request at a time
  }
  // With kPollFreeBuffers at 64, a poll needs at least 65 free incoming buffers. Otherwise
  // http_pollPending records the skipped poll and no request is built.
  if (s->http_freeIncomingDataBuffers.count <= kPollFreeBuffers) {
    trace(s, "Tunnel poll request supressed - insufficient incomming buffer capacity\n");
    s->http_pollPending = 1;
    return;
  }
  s->http_pollPending = 0;
  begin_request(s, "Preparing a tunnel poll request\n");
  append_exchange_start(s);
  set_burst_counts(s);
}

// Unlike the poll, this does not check free incoming buffers; a response arriving with none free
// stalls in parse_content instead.
void prepare_data_request(http_session* s) {
  if (!can_start_exchange(s)) {
    return;
  }
  s->http_pollPending = 0;
  begin_request(s, "Preparing a tunnel data request\n");
  append_exchange_start(s);
  append_queued_data(s);
  set_burst_counts(s);
}

// Used by both timers from HTTP_IDLE; the callees check the state and connection again.
void start_next_request(http_session* s) {
  if (!s->http_outgoingQueue.empty()) {
    prepare_data_request(s);
  } else {
    prepare_tunnel_poll_request(s);
  }
}

namespace {

// ---- sending ---------------------------------------------------------------------------------

// One send. Bytes sent (0 when it would block); -1 after a fatal error (session failed).
long send_http_data(http_session* s, const void* buffer, size_t length, bool isHeader) {
  // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; the send fails with an error instead,
  // which fails the session below.
  const ssize_t n = send(s->http_sock, buffer, length, MSG_NOSIGNAL);
  if (n >= 0) {
    trace(s, "Sent %zd bytes of %s\n", n, isHeader ? "an HTTP header" : "HTTP content");
    // Only bytes actually sent count as progress and restore the response time-out.
    if (n > 0) {
      s->http_responseTimeoutCount = s->http_settings.responseTimeoutTicks;
    }
    return n;
  }
  // errno is saved at once, since trace and later calls may overwrite it.
  const int err = errno;
  if (io_would_block(s, err)) {
    trace(s, "The socket send operation returns EWOULDBLOCK\n");
    return 0;
  }
  trace(s, "Error writing to the HTTP socket: %s\n", sock_error_text(err));
  trace(s, "Disabling HTTP outgoing callbacks: %s\n", "A socket error has occured");
  // Write interest is dropped before failing, so the outgoing callback does not keep firing on a
  // dead socket.
  safDeregisterSocketEvent(s->http_sevContext, &s->http_outgoingSockEvent);
  fail_session(s, err);
  return -1;
}

// Uses the settings hook when one is set; otherwise getustod microseconds are divided down, e.g.
// 5,000,250 us gives 5,000 ms.
int64_t wall_clock_ms(http_session* s) {
  if (s->http_settings.wallClockMs != nullptr) {
    return s->http_settings.wallClockMs();
  }
  int64_t us = 0;
  getustod(&us);
  return us / 1000;
}

// Builds the request header. False when it failed (the session failed).
bool build_header(http_session* s) {
  // The header is built into the fixed http_outgoingHeaderBuffer. For a GET (h.isGet) the content
  // travels in a cookie inside the header, so no body is sent afterwards.
  const request_target target{s->http_serverName, s->http_serverPort, s->http_useProxy != 0};
  const std::span<const uint8_t> content = s->http_request->bytes();
  const request_header h =
      build_request_header(std::span<char>(s->http_outgoingHeaderBuffer, kHeaderBufferSize), target,
                           wall_clock_ms(s), content);
  if (h.error != header_error::none) {
    const bool overflow = h.error == header_error::overflow;
    trace(s, "Disabling HTTP outgoing callbacks: %s\n",
          overflow ? "Header buffer overflow detected" : "Base64 encoding failure");
    trace(s, overflow ? "Header buffer overflow detected while preparing request\n"
                      : "Failed to encode cookie payload to base64\n");
    safDeregisterSocketEvent(s->http_sevContext, &s->http_outgoingSockEvent);
    // Overflow maps to ENOMEM and an encoding failure to EINVAL, both in the runtime category
    // instead of the default socket one.
    fail_session(s, overflow ? ENOMEM : EINVAL, ERRNUM_CAT_RUNTIME);
    return false;
  }
  s->http_outgoingIsGet = h.isGet;
  s->http_outgoingHeaderLength = h.length;
  // This counter tracks header bytes first; send_request reuses it for the body.
  s->http_outgoingHeaderSent = 0;
  if (h.isGet) {
    // The cookie carries channel bytes: its length is traced, never its value.
    trace(s, "Encoded %zu bytes payload in cookie, new size=%zu\n", content.size(), h.cookieLength);
    trace(s, "Generated an HTTP GET request: header_length=%zu, cookie_length=%zu\n", h.length,
          h.cookieLength);
  } else {
    trace(s, "Generated an HTTP POST request: header_length=%zu, content_length=%zu\n", h.length,
          content.size());
  }
  // Starts the slow-response countdown that count_busy_tick spends one poll tick at a time.
  s->http_send_interval_count = s->http_settings.slowResponseTicks;
  set_state(s, HTTP_SENDING_REQUEST_HEADERS);
  return true;
}

// Sends what is left of [data, data + length) from *sent. True when all of it is out.
bool send_rest(http_session* s, const void* data, size_t length, size_t* sent, bool isHeader) {
  // Stops when a send returns 0 (would block) or -1 (the session failed). *sent keeps the
  // progress, so the next writable callback resumes mid-buffer: for length 1000, a first send of
  // 600 followed by a block leaves *sent at 600 and returns false.
  while (*sent < length) {
    const long n =
        send_http_data(s, static_cast<const uint8_t*>(data) + *sent, length - *sent, isHeader);
    if (n <= 0) {
      return false;
    }
    *sent += static_cast<size_t>(n);
  }
  return true;
}

// The request is out: wait for the response.
void request_sent(http_session* s) {
  // Write interest is dropped before read interest is added, so a writable socket does not keep
  // waking the loop while the response is awaited.
  set_state(s, HTTP_WAITING_REQUEST_RESPONSE);
  trace(s, "Disabling HTTP outgoing callbacks: %s\n", "Request send complete");
  safDeregisterSocketEvent(s->http_sevContext, &s->http_outgoingSockEvent);
  if (s->http_incomingSockEvent == nullptr) {
    trace(s, "Enabling HTTP incoming callbacks\n");
    if (safRegisterSocketEvent(s->http_sevContext, s->http_sock, socketReadEvent, incoming_callback,
                               s, &s->http_incomingSockEvent) != 1) {
      fail_session(s, ENOMEM);
    }
  }
}

void send_request(http_session* s) {
  // Resumed on each writable callback. The header is built once, in HTTP_PREPARING_REQUEST. Each
  // completed state falls through to the next within the same call, so one callback can send the
  // header, the body and finish.
  if (s->http_state == HTTP_PREPARING_REQUEST && !build_header(s)) {
    return;
  }
  if (s->http_state == HTTP_SENDING_REQUEST_HEADERS) {
    if (!send_rest(s, s->http_outgoingHeaderBuffer, s->http_outgoingHeaderLength,
                   &s->http_outgoingHeaderSent, true)) {
      return;
    }
    // A GET has no body, since its content went in the header, so it goes straight to
    // request_sent.
    if (!s->http_outgoingIsGet) {
      set_state(s, HTTP_SENDING_REQUEST_CONTENT);
      s->http_outgoingHeaderSent = 0;  // now counts the body
    }
  }
  if (s->http_state == HTTP_SENDING_REQUEST_CONTENT) {
    const std::span<const uint8_t> body = s->http_request->bytes();
    if (!send_rest(s, body.data(), body.size(), &s->http_outgoingHeaderSent, false)) {
      return;
    }
    // Only a POST reaches this point, so only a POST that carried data sets the flag response_done
    // uses to schedule a delayed probe.
    if (s->http_request->data_segments() > 0) {
      trace(s, "The last request contained data - requesting delayed probe for response\n");
      s->http_requestDelayedResponseProbe = 1;
    } else {
      trace(s, "The last request contained no data\n");
    }
  }
  request_sent(s);
}

void outgoing_callback(contextPointer context, int, socketEventId, sevContextId) {
  http_session* s = static_cast<http_session*>(context);
  // The atomic diagnostic counter is bumped before taking the lock.
  s->http_outgoingCallbackRuns.fetch_add(1, std::memory_order_relaxed);
  lock_session(s);
  // States 1 to 3 are the sending states; a late writable callback in any other state does
  // nothing.
  if (!terminating(s) && s->http_state >= HTTP_PREPARING_REQUEST &&
      s->http_state <= HTTP_SENDING_REQUEST_CONTENT) {
    send_request(s);
  }
  unlock_session(s);
}

// ---- receiving -------------------------------------------------------------------------------

void disable_incoming(http_session* s, const char* why) {
  trace(s, "Disabling HTTP incoming callbacks: %s\n", why);
  safDeregisterSocketEvent(s->http_sevContext, &s->http_incomingSockEvent);
}

// Drops read interest, then fails the session with the given errno; parse and head faults use this
// path.
void communication_error(http_session* s, int err) {
  disable_incoming(s, "A communication error has occured");
  fail_session(s, err);
}

enum class read_result { bytes, would_block, ended };

// One read into [buffer, buffer + length). The session failed when it returns `ended`.
read_result read_socket(http_session* s, void* buffer, size_t length, ssize_t* got) {
  *got = recv(s->http_sock, buffer, length, 0);
  // Any received byte restores the response time-out count.
  if (*got > 0) {
    s->http_responseTimeoutCount = s->http_settings.responseTimeoutTicks;  // bytes arrived
    return read_result::bytes;
  }
  // A zero return is the peer closing the stream; read interest is dropped so the closed socket
  // stops signalling readable.
  if (*got == 0) {
    trace(s, "End of file reading from the HTTP socket\n");
    disable_incoming(s, "End of file on the HTTP socket");
    // Before the tunnel opened, an end of stream is a failed connect, never "no error".
    fail_session(s, s->http_sessionConnected ? 0 : ECONNRESET);
    return read_result::ended;
  }
  const int err = errno;
  if (io_would_block(s, err)) {
    trace(s, "The HTTP socket recv operation returned EWOULDBLOCK\n");
    return read_result::would_block;
  }
  trace(s, "Error reading from the HTTP socket: %s\n", sock_error_text(err));
  disable_incoming(s, "A socket error has occured");
  fail_session(s, err);
  return read_result::ended;
}

// Turns the head parser's observer calls into trace lines, passing peer text through printable
// first.
class head_tracer final : public response_head_observer {
 public:
  explicit head_tracer(http_session* s) : s_(s) {}
  void status_line(std::string_view line, bool ok) override {
    const std::string text = printable(line.data(), line.size());
    trace(s_,
          ok ? "The last HTTP tunnel request Succeeded: %s\n"
             : "The last HTTP tunnel request failed: %s\n",
          text.c_str());
  }
  void invalid_content_length(std::string_view line) override {
    const std::string text = printable(line.data(), line.size());
    trace(s_, "Invalid content length in reposnse: %s\n", text.c_str());
  }
  void state_changed(int newState) override {
    trace(s_, "The HTTP header processing state is now: %s\n", receiving_state_text(newState));
  }

 private:
  http_session* s_;
};

// The head is complete: check it and move the bytes after it into the content buffer.
void head_done(http_session* s, const uint8_t* rest, size_t restLength) {
  const response_head_parser& p = s->http_headParser;
  if (p.error() != 0 || p.content_length() == 0) {
    // A failed request, an invalid, missing or zero length: no content can follow.
    communication_error(s, p.error() != 0 ? p.error() : EMSGSIZE);
    return;
  }
  // Bytes read past the head already belong to the content. If the content length is 100 and 120
  // bytes follow the head, the response fails with EMSGSIZE; with 40 bytes following, those 40 are
  // copied and 60 remain to read.
  if (restLength > p.content_length()) {
    trace(s, "Communication error: %zu bytes follow the headers but the content length is %zu\n",
          restLength, p.content_length());
    communication_error(s, EMSGSIZE);
    return;
  }
  trace(s, "Done processing headers %zu bytes of content to follow\n", p.content_length());
  s->http_incomingContentLength = p.content_length();
  // The leftover bytes start the content buffer at offset 0, and the filled and parsed counts
  // restart for this response.
  memcpy(s->http_incomingDataBuffer.get(), rest, restLength);
  s->http_incomingContentFilled = restLength;
  s->http_incomingContentParsed = 0;
  set_state(s, HTTP_PROCESSING_RESPONSE_CONTENT);
}

// Reads and parses the head. Returns with the state moved on when the head ended.
void read_head(http_session* s) {
  ssize_t got = 0;
  // Each pass reads at most kHeadReadSize (8191) bytes and feeds them to the parser, which keeps
  // its state across reads. feed reports how many bytes belonged to the head, and any rest goes to
  // head_done.
  while (s->http_state == HTTP_PROCESSING_RESPONSE_HEADERS) {
    // On would_block the state stays HTTP_PROCESSING_RESPONSE_HEADERS and the next readable
    // callback continues; on ended the session has already failed.
    if (read_socket(s, s->http_incomingLineBuffer, kHeadReadSize, &got) != read_result::bytes) {
      return;
    }
    trace(s, "Read %zd bytes of response header from the HTTP socket\n", got);
    head_tracer observer(s);
    const auto bytes =
        std::span<const uint8_t>(s->http_incomingLineBuffer, static_cast<size_t>(got));
    const size_t used = s->http_headParser.feed(bytes, &observer);
    if (s->http_headParser.done()) {
      head_done(s, s->http_incomingLineBuffer + used, bytes.size() - used);
      return;
    }
  }
}

// ---- content segments ------------------------------------------------------------------------

enum class deliver_result { done, stalled };

// A TUNNEL_OPEN: the tunnel is open (once). False after a communication error.
bool open_segment(http_session* s, const segment& seg) {
  // Stores the identifier that later poll and data requests send via append_exchange_start, marks
  // the tunnel connected and posts http_event, on which connect waits.
  trace(s, "Processing a tunnel open segment, seq=%u, length=%zu\n", seg.seq, seg.payload.size());
  // A second open segment within one session ends the session.
  if (s->http_sessionConnected) {
    trace(s, "Error: the tunnel open response was unrequested\n");
    communication_error(s, ENOMEM);
    return false;
  }
  memcpy(s->http_sessionIdentifier, seg.payload.data(), seg.payload.size());
  s->http_sessionIdentifierLength = static_cast<int>(seg.payload.size());
  s->http_sessionConnected = 1;
  // Each byte becomes two lowercase hex digits, e.g. 0x3A gives "3a", so binary identifiers trace
  // as text.
  std::string hex;
  static const char kHex[] = "0123456789abcdef";
  for (uint8_t b : seg.payload) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  trace(s, "The tunnel open session identifier is '%s'\n", hex.c_str());
  post_event(s->http_event);
  return true;
}

// A TUNNEL_DATA: queued for the reader, or `stalled` when no buffer is free.
deliver_result data_segment(http_session* s, const segment& seg) {
  // A buffer is taken before anything is consumed. With none free, http_incomingContentParsed does
  // not move, so the same segment is parsed again once resume_stalled_parse lets the parse go on.
  data_buffer* b = s->http_freeIncomingDataBuffers.pop();
  if (b == nullptr) {
    trace(s, "No available buffers for receiving data\n");
    return deliver_result::stalled;
  }
  trace(s, "Processing a tunnel data segment, seq=%u, length=%zu\n", seg.seq, seg.payload.size());
  trace(s, "Allocated incoming data buffer %d\n", b->db_id);
  memcpy(b->db_data, seg.payload.data(), seg.payload.size());
  b->db_dataLength = static_cast<int>(seg.payload.size());
  b->db_dataRemLen = b->db_dataLength;
  b->db_dataPtr = b->db_data;
  s->http_incomingQueue.push(b);
  trace(s, "Enqueuing an incoming data buffer %d, length %d\n", b->db_id, b->db_dataLength);
  // http_incomingPending totals the queued bytes. The contained-data flag makes response_done poll
  // again at once.
  s->http_incomingPending += b->db_dataLength;
  s->http_incomingContentContainedData = 1;
  wake_readers(s);
  return deliver_result::done;
}

// Reads the payload as a big-endian number, e.g. bytes 01 02 give 258. Longer payloads keep only
// their last four bytes, since earlier ones shift out of the 32 bits.
uint32_t payload_value(const segment& seg) {
  uint32_t v = 0;
  for (uint8_t b : seg.payload) {
    v = (v << 8) | b;
  }
  return v;
}

// Called for every parsed segment. Only close, burst and stats segments produce a trace here, and
// none of them changes session state.
void traced_only_segment(http_session* s, const segment& seg) {
  if (seg.type == TUNNEL_CLOSE) {
    trace(s, "Processing a tunnel close segment, seq=%u, length=%zu\n", seg.seq,
          seg.payload.size());
  } else if (seg.type == TUNNEL_BURST) {
    trace(s, "Processing a tunnel burst segment, seq=%u, length=%zu, count=%u\n", seg.seq,
          seg.payload.size(), payload_value(seg));
  } else if (seg.type == TUNNEL_STATS) {
    trace(s, "Processing a tunnel stats segment, seq=%u, length=%zu, stats_value=%u\n", seg.seq,
          seg.payload.size(), payload_value(seg));
  }
}

enum class parse_result { more_needed, all_parsed, stalled, failed };

parse_result segment_error(http_session* s, segment_result r, std::span<const uint8_t> at) {
  // The 24-bit big-endian length in header bytes 5 to 7 is read only for the trace; it is traced
  // as 0 when fewer than kSegmentHeaderSize bytes are present.
  const size_t length =
      at.size() < kSegmentHeaderSize ? 0 : (size_t{at[5]} << 16) | (size_t{at[6]} << 8) | at[7];
  if (r == segment_result::open_too_long) {
    trace(s, "Error: The tunnel open session identifier that is too long\n");
  } else if (r == segment_result::data_too_long) {
    trace(
        s,
        "Communication error: Encountered a data segment of length %zu but the max should be %zu\n",
        length, kMaxDataPayload);
  } else {
    trace(s,
          "Communication error: a segment of length %zu runs past the content (%zu bytes left)\n",
          length, s->http_incomingContentLength - s->http_incomingContentParsed);
  }
  communication_error(s, EMSGSIZE);
  return parse_result::failed;
}

// Parses the complete segments in the content buffer.
parse_result parse_content(http_session* s) {
  // Each segment is offered only the filled bytes but is bounded by the remaining content length.
  // need_more therefore means waiting for bytes, while a segment running past the content is an
  // error.
  uint8_t* base = s->http_incomingDataBuffer.get();
  while (s->http_incomingContentParsed < s->http_incomingContentLength) {
    const size_t at = s->http_incomingContentParsed;
    const auto bytes = std::span<const uint8_t>(base + at, s->http_incomingContentFilled - at);
    segment seg{};
    size_t used = 0;
    const segment_result r = parse_segment(bytes, s->http_incomingContentLength - at, seg, used);
    if (r == segment_result::need_more) {
      return parse_result::more_needed;
    }
    if (r != segment_result::complete) {
      return segment_error(s, r, bytes);
    }
    if (seg.type == TUNNEL_OPEN && !open_segment(s, seg)) {
      return parse_result::failed;
    }
    if (seg.type == TUNNEL_DATA && data_segment(s, seg) == deliver_result::stalled) {
      return parse_result::stalled;
    }
    traced_only_segment(s, seg);
    // Advancing only here means a stall or failure leaves the parsed offset at the start of that
    // segment.
    s->http_incomingContentParsed = at + used;
  }
  return parse_result::all_parsed;
}

// Every segment is parsed: the exchange is over; start the next one.
void response_done(http_session* s) {
  // Order: queued data first, then an immediate poll if this response carried data, else a
  // one-shot probe after probeDelayMs if the last request carried data. Otherwise the session
  // stays idle until the poll timer fires.
  disable_incoming(s, "Response has been processed");
  set_state(s, HTTP_IDLE);
  const bool carriedData = s->http_incomingContentContainedData != 0;
  s->http_incomingContentContainedData = 0;
  if (!s->http_outgoingQueue.empty()) {
    prepare_data_request(s);
  } else if (carriedData) {
    prepare_tunnel_poll_request(s);
  } else if (s->http_requestDelayedResponseProbe) {
    trace(s, "Registering a delayed probe for a remote response %d ms hence\n",
          s->http_settings.probeDelayMs);
    // Any earlier probe timer is removed first, so at most one is pending.
    safDeregisterTimerEvent(s->http_sevContext, &s->http_probeResponseTimerEvent);
    safRegisterTimerEvent(s->http_sevContext, static_cast<uint32_t>(s->http_settings.probeDelayMs),
                          0, probe_remote_response_timer_callback, s,
                          &s->http_probeResponseTimerEvent);
  }
  // Cleared on every path, so each data-carrying request leads to at most one probe.
  s->http_requestDelayedResponseProbe = 0;
}

// The parse waits for a free incoming buffer; httptrans_recv resumes it when it frees one.
// Once the whole content is here the socket is not watched (nothing may spin on it meanwhile).
void stop_watching_while_stalled(http_session* s) {
  if (s->http_incomingSockEvent != nullptr) {
    trace(s, "Disabling HTTP incoming callbacks: %s\n", "Waiting for free incoming buffers");
    safDeregisterSocketEvent(s->http_sevContext, &s->http_incomingSockEvent);
  }
}

// Parses what is there and reads more until the content is complete or the socket is empty.
void process_content(http_session* s) {
  // Reads are capped at the content length, so bytes beyond this response are never taken. The
  // loop ends when the content is fully parsed, the socket has nothing more, the parse stalled
  // with all content read, or the session failed.
  for (;;) {
    if (!s->http_parseStalled) {  // while stalled, only the rest of the content is read
      const parse_result r = parse_content(s);
      if (r == parse_result::failed) {
        return;
      }
      if (r == parse_result::all_parsed) {
        response_done(s);
        return;
      }
      s->http_parseStalled = r == parse_result::stalled ? 1 : 0;
    }
    // Example: with a content length of 500 and 500 bytes filled, a parse that still needs more
    // cannot be satisfied. With 300 filled, up to 200 more bytes are read.
    const size_t left = s->http_incomingContentLength - s->http_incomingContentFilled;
    if (left == 0) {
      if (!s->http_parseStalled) {
        communication_error(s, EMSGSIZE);  // a segment wants more than the content holds
        return;
      }
      stop_watching_while_stalled(s);
      return;
    }
    ssize_t got = 0;
    if (read_socket(s, s->http_incomingDataBuffer.get() + s->http_incomingContentFilled, left,
                    &got) != read_result::bytes) {
      return;
    }
    trace(s, "Read %zd bytes of response content from the HTTP socket\n", got);
    s->http_incomingContentFilled += static_cast<size_t>(got);
  }
}

// The first readable event after the request resets the head parser. The head and content steps
// then run in sequence within one callback when enough bytes are present.
void incoming_callback(contextPointer context, int, socketEventId, sevContextId) {
  http_session* s = static_cast<http_session*>(context);
  s->http_incomingCallbackRuns.fetch_add(1, std::memory_order_relaxed);
  lock_session(s);
  if (!terminating(s)) {
    if (s->http_state == HTTP_WAITING_REQUEST_RESPONSE) {
      s->http_headParser.reset();
      set_state(s, HTTP_PROCESSING_RESPONSE_HEADERS);
    }
    if (s->http_state == HTTP_PROCESSING_RESPONSE_HEADERS) {
      read_head(s);
    }
    // terminating is checked again because read_head or head_done may have failed the session.
    if (s->http_state == HTTP_PROCESSING_RESPONSE_CONTENT && !terminating(s)) {
      process_content(s);
    }
  }
  unlock_session(s);
}

}  // namespace

// Clears the stall and registers read interest again if stop_watching_while_stalled dropped it. It
// then feigns a read event so incoming_callback runs the parse again even when no new bytes
// arrive.
void resume_stalled_parse(http_session* s) {
  if (!s->http_parseStalled || terminating(s)) {
    return;
  }
  s->http_parseStalled = 0;
  if (s->http_incomingSockEvent == nullptr &&
      safRegisterSocketEvent(s->http_sevContext, s->http_sock, socketReadEvent, incoming_callback,
                             s, &s->http_incomingSockEvent) != 1) {
    fail_session(s, ENOMEM);
    return;
  }
  trace(s, "Enabling HTTP incoming callbacks\n");
  sevFeignSocketReadEvent(s->http_sevContext, s->http_incomingSockEvent, s->http_sock);
}

// ---- timers ----------------------------------------------------------------------------------

void probe_remote_response_timer_callback(contextPointer context, timerEventId, sevContextId) {
  http_session* s = static_cast<http_session*>(context);
  lock_session(s);
  s->http_probeResponseTimerEvent = nullptr;  // one-shot: gone once it ran
  // A probe only starts a request from idle; in a busy state it is dropped, not retried.
  if (s->http_state == HTTP_IDLE) {
    start_next_request(s);
  } else if (!terminating(s)) {
    trace(s, "Probe for remote response skipped: The session state is not idle\n");
  }
  unlock_session(s);
}

// poll_timer_callback clears http_pollTimerEvent and calls this again after each run, so ticks
// continue until the session ends or times out.
void register_poll_timer(http_session* s) {
  safRegisterTimerEvent(s->http_sevContext, static_cast<uint32_t>(s->http_settings.pollIntervalMs),
                        0, poll_timer_callback, s, &s->http_pollTimerEvent);
}

namespace {

// A tick without progress in a busy state. False when the session timed out.
bool count_busy_tick(http_session* s) {
  if (s->http_parseStalled) {
    return true;  // waiting for the local reader, not for the network
  }
  // Each busy tick spends one count, and bytes sent, bytes received or a state change restore it.
  // With responseTimeoutTicks at 3, the fourth tick without progress drives it to -1 and fails the
  // session with ETIMEDOUT.
  if (--s->http_responseTimeoutCount < 0) {
    trace(s, s->http_state <= HTTP_SENDING_REQUEST_CONTENT ? "The request send has timed out\n"
                                                           : "The response wait has timed out\n");
    fail_session(s, ETIMEDOUT);
    return false;
  }
  trace(s, "The response wait count decremented to %d\n", s->http_responseTimeoutCount);
  // The slow-response countdown runs only once the request is fully sent, and fires once when it
  // reaches zero. The burst limit then drops to kReducedBurstSegments for the following requests.
  if (s->http_state >= HTTP_WAITING_REQUEST_RESPONSE && s->http_send_interval_count > 0 &&
      --s->http_send_interval_count == 0) {
    trace(s, "Excessive response time detected\n");
    if (s->http_max_burst_segments != kReducedBurstSegments) {
      trace(s, "Reducing MAX burst segments due to long send response time\n");
      s->http_max_burst_segments = kReducedBurstSegments;
    }
  }
  return true;
}

}  // namespace

// The timer is not renewed after a time-out failure or once the session is ending.
void poll_timer_callback(contextPointer context, timerEventId, sevContextId) {
  http_session* s = static_cast<http_session*>(context);
  lock_session(s);
  s->http_pollTimerEvent = nullptr;  // one-shot: renewed below
  if (terminating(s)) {
    unlock_session(s);
    return;
  }
  if (s->http_state == HTTP_IDLE) {
    start_next_request(s);
  } else {
    trace(s, "Poll probe skipped: The session state is not idle\n");
    if (!count_busy_tick(s)) {
      unlock_session(s);
      return;
    }
  }
  register_poll_timer(s);
  unlock_session(s);
}

}  // namespace httptrans
