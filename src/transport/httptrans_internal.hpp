// The session record behind HTTP_SESSION and the helpers its three files share
// (httptrans_session.cpp: life, the connect machinery and the HTTP thread;
// httptrans_exchange.cpp: building requests, sending them, reading and parsing responses, the
// poll and probe timers; httptrans_calls.cpp: send, recv, select and the small calls, with the
// wake-ups of waiting application threads).
//
// Threads and ownership. `http_lock` (a recursive lock of the thread layer) guards every field
// except the diagnostic counters. The HTTP thread runs the session's thread-safe socket event
// context; its callbacks and timers take the lock themselves. Application threads take the
// lock for every step and never wait while holding it: connect waits on `http_event`, send,
// recv and select on their private thread events after linking a select_wait_blk into
// `http_selectWaitList`. Lock order: session lock, then the event context's own lock (the
// context's functions are called with the session lock held, from any thread).
//
// The session owns its socket, both content buffers, the 256 + 256 data buffers and the event
// context (created and freed by the HTTP thread; null outside the thread's life).
#ifndef FERRYBOX_TRANSPORT_HTTPTRANS_INTERNAL_HPP
#define FERRYBOX_TRANSPORT_HTTPTRANS_INTERNAL_HPP

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/common.hpp"
#include "runtime/sockevents.hpp"
#include "runtime/threads.hpp"
#include "transport/httptrans.hpp"
#include "transport/httptrans_request.hpp"
#include "transport/httptrans_response.hpp"
#include "transport/httptrans_segments.hpp"

namespace httptrans {

enum HTTP_STATES {
  HTTP_IDLE = 0,
  HTTP_PREPARING_REQUEST = 1,
  HTTP_SENDING_REQUEST_HEADERS = 2,
  HTTP_SENDING_REQUEST_CONTENT = 3,
  HTTP_WAITING_REQUEST_RESPONSE = 4,
  HTTP_PROCESSING_RESPONSE_HEADERS = 5,
  HTTP_PROCESSING_RESPONSE_CONTENT = 6,
  HTTP_TERMINATING = 7,
};

inline constexpr int kDataBufferCount = 256;      // of each direction, per session
inline constexpr int kWritableFreeBuffers = 127;  // writable while more outgoing are free
inline constexpr int kPollFreeBuffers = 64;       // a poll needs more incoming buffers free
inline constexpr size_t kHeadReadSize = 8191;     // one read of the response head
inline constexpr int kMinSocketBuffer = 65536;

// One data buffer (the same layout serves both directions).
struct data_buffer {
  data_buffer* db_next = nullptr;
  int db_id = 0;                  // 0..255
  uint8_t* db_dataPtr = nullptr;  // next byte to take (incoming) or to send (outgoing)
  int db_dataRemLen = 0;          // bytes left from db_dataPtr
  int db_dataLength = 0;          // bytes the buffer was filled with
  uint8_t db_data[kMaxDataPayload];
};

// A FIFO of data buffers linked through db_next.
struct buffer_queue {
  data_buffer* head = nullptr;
  data_buffer* tail = nullptr;
  int count = 0;

  void push(data_buffer* b);
  data_buffer* pop();  // nullptr when empty
  bool empty() const { return head == nullptr; }
};

// One waiting application thread (select, a blocked send or recv).
struct select_wait_blk {
  select_wait_blk* swbNext = nullptr;
  THREAD_ID swbThread = THREADS_NONE;
  int* swbInterruptCtrl = nullptr;  // select's interrupt word, or none
  int swbRdMask = 0;                // woken by incoming data
  int swbWrMask = 0;                // woken by free outgoing buffers
  int swbPosted = 0;
};

}  // namespace httptrans

struct http_session {
  int http_sock = -1;
  SIMPLE_TRC_RTN http_traceRtn = nullptr;
  void* http_traceCtx = nullptr;
  httptrans_settings http_settings;

  int http_state = httptrans::HTTP_IDLE;
  int http_responseTimeoutCount = 0;  // ticks left without progress (states 1..6)

  LOCK_ID http_lock = THREADS_NONE;
  THREAD_ID http_threadId = THREADS_NONE;
  EVENT_ID http_event = THREADS_NONE;

  std::string http_serverName;
  int http_serverPort = 0;
  std::string http_proxyName;
  int http_proxyPort = 0;
  sockaddr_storage http_serverAddr{};  // the address connected to (server or proxy)
  sockaddr_storage http_clientAddr{};  // the local address once connected

  uint8_t http_sessionIdentifier[httptrans::kMaxSessionIdLength] = {};
  int http_sessionIdentifierLength = 0;

  uint8_t http_tunnelVersion = httptrans::kTunnelVersion;
  uint8_t http_sessionConnected = 0;
  uint8_t http_sessionMode = HTTP_BLOCKING;
  uint8_t http_useProxy = 0;
  uint8_t http_connectionFailed = 0;
  uint8_t http_pollPending = 0;
  uint8_t http_tcpConnecting = 0;   // the TCP connect is in progress
  uint8_t http_contextReady = 0;    // the HTTP thread's context exists (or failed: see below)
  uint8_t http_threadFailed = 0;    // the HTTP thread could not make its context
  uint8_t http_connectAborted = 0;  // httptrans_abort_session_connection was called
  uint8_t http_parseStalled = 0;    // a complete data segment waits for a free buffer

  int http_lastError = 0;  // an errno, of category http_lastErrorCategory
  int http_lastErrorCategory = ERRNUM_CAT_SOCKET;
  uint32_t http_localSequence = 0;

  // Outgoing side.
  httptrans::buffer_queue http_freeOutgoingDataBuffers;
  httptrans::buffer_queue http_outgoingQueue;
  char http_outgoingHeaderBuffer[httptrans::kHeaderBufferSize] = {};
  size_t http_outgoingHeaderLength = 0;
  size_t http_outgoingHeaderSent = 0;
  bool http_outgoingIsGet = false;

  // Response head.
  httptrans::response_head_parser http_headParser;
  uint8_t http_incomingLineBuffer[httptrans::kHeadReadSize] = {};

  // Response content (http_incomingDataBuffer holds bytes [0, filled); [0, parsed) are done).
  std::unique_ptr<uint8_t[]> http_incomingDataBuffer;
  size_t http_incomingContentLength = 0;
  size_t http_incomingContentFilled = 0;
  size_t http_incomingContentParsed = 0;
  int http_incomingContentContainedData = 0;

  // Request content.
  std::unique_ptr<uint8_t[]> http_outgoingDataBuffer;
  std::unique_ptr<httptrans::request_content> http_request;

  // Incoming side.
  httptrans::buffer_queue http_freeIncomingDataBuffers;
  httptrans::buffer_queue http_incomingQueue;
  int http_incomingPending = 0;

  std::unique_ptr<httptrans::data_buffer[]> http_outgoingBuffers;
  std::unique_ptr<httptrans::data_buffer[]> http_incomingBuffers;

  // Event loop.
  sevContextId http_sevContext = nullptr;
  socketEventId http_incomingSockEvent = nullptr;
  socketEventId http_outgoingSockEvent = nullptr;  // also the connect's write registration
  timerEventId http_pollTimerEvent = nullptr;
  timerEventId http_probeResponseTimerEvent = nullptr;
  timerEventId http_connectionCheckTimerEvent = nullptr;

  uint8_t http_requestDelayedResponseProbe = 0;
  int64_t http_connectExpiryTime = -1;  // monotonic microseconds; -1 = already passed

  httptrans::select_wait_blk* http_selectWaitList = nullptr;
  uint8_t http_recvEventPosted = 0;
  uint8_t http_sendEventPosted = 0;
  int http_activeCalls = 0;  // application calls inside the session (term waits for them)

  uint64_t http_max_burst_segments = httptrans::kMaxBurstSegments;
  int http_send_interval_count = 0;  // ticks left before the response counts as slow

  // Diagnostics (any thread): how often the socket callbacks ran.
  std::atomic<uint64_t> http_incomingCallbackRuns{0};
  std::atomic<uint64_t> http_outgoingCallbackRuns{0};
};

namespace httptrans {

// ---- shared helpers (all with the session lock held unless said otherwise) -------------------

void trace(http_session* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The text of a socket errno.
const char* sock_error_text(int err);
// Peer text made safe for a trace line (control characters shown as '?').
std::string printable(const void* bytes, size_t length);

void lock_session(http_session* s);
void unlock_session(http_session* s);
// Changes http_state (traced); reaching a new state is progress: the time-out count restarts.
void set_state(http_session* s, int state);
// Records a fatal error and stops the HTTP thread's loop.
void fail_session(http_session* s, int err, int category = ERRNUM_CAT_SOCKET);
// The monotonic clock in microseconds.
int64_t now_us();

// Errors of a send or recv that mean "try again later": EINTR, EAGAIN, EWOULDBLOCK always;
// EPROTO, ENOTCONN, EALREADY and EINPROGRESS only while the TCP connect is in progress (on a
// connected socket they mean it is dead).
bool io_would_block(const http_session* s, int err);

// Request building (httptrans_exchange.cpp). Both need the session idle and connected; the
// poll also needs more than kPollFreeBuffers incoming buffers free (else it is left pending).
void prepare_tunnel_poll_request(http_session* s);
void prepare_data_request(http_session* s);
void prepare_connect_request(http_session* s);
// From idle: a data request when data waits, else a poll.
void start_next_request(http_session* s);
// The poll timer (registered by the HTTP thread, renewed by each run).
void poll_timer_callback(contextPointer context, timerEventId id, sevContextId sevId);
void register_poll_timer(http_session* s);
// Lets a parse stalled for lack of incoming buffers go on (after recv freed one).
void resume_stalled_parse(http_session* s);

// Wake-ups (httptrans_calls.cpp).
void wake_readers(http_session* s);
void wake_writers(http_session* s);
void wake_all_waiters(http_session* s);

}  // namespace httptrans

#endif  // FERRYBOX_TRANSPORT_HTTPTRANS_INTERNAL_HPP
