// The HTTP tunnel session's life: init, the connect machinery (the non-blocking TCP connect,
// its completion and its check timer, the tunnel open wait), the HTTP thread and term.
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/common.hpp"
#include "runtime/namesrv_rtns.hpp"
#include "runtime/sockstuf.hpp"
#include "transport/httptrans_internal.hpp"

namespace httptrans {

// ---- shared helpers --------------------------------------------------------------------------

void buffer_queue::push(data_buffer* b) {
  // The link is cleared first so a buffer that was on another list cannot drag that list's tail
  // along.
  b->db_next = nullptr;
  if (tail != nullptr) {
    tail->db_next = b;
  } else {
    head = b;
  }
  tail = b;
  ++count;
}

data_buffer* buffer_queue::pop() {
  data_buffer* b = head;
  if (b != nullptr) {
    head = b->db_next;
    // Emptying the queue clears tail too, so the next push sets head again.
    if (head == nullptr) {
      tail = nullptr;
    }
    // A popped buffer leaves with no link, so it can be pushed elsewhere at once.
    b->db_next = nullptr;
    --count;
  }
  return b;
}

void trace(http_session* s, const char* fmt, ...) {
  // With no trace routine nothing is formatted at all.
  if (s->http_traceRtn == nullptr) {
    return;
  }
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  // Text longer than the 1024-byte line is cut by vsnprintf; the result is passed under "%s" so
  // any percent sign it contains is not read as a format again.
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  s->http_traceRtn(s->http_traceCtx, "%s", line);
}

const char* sock_error_text(int err) {
  return GetErrorMsg(ConvertErrorNum(static_cast<unsigned long>(err), ERRNUM_CAT_SOCKET));
}

// Copies the bytes and turns every control character into '?', so received text can go into a
// one-line trace.
std::string printable(const void* bytes, size_t length) {
  std::string out(static_cast<const char*>(bytes), length);
  for (char& c : out) {
    if (std::iscntrl(static_cast<unsigned char>(c))) {
      c = '?';
    }
  }
  return out;
}

void lock_session(http_session* s) {
  wait_for_lock(s->http_lock, -1);
}

void unlock_session(http_session* s) {
  release_lock(s->http_lock);
}

namespace {

const char* state_text(int state) {
  static const char* const kTexts[] = {"idle",
                                       "peparing the HTTP request",
                                       "sending the HTTP request headers",
                                       "sending the HTTP request content",
                                       "waiting for the HTTP response",
                                       "processing the HTTP response headers",
                                       "processing the HTTP response content",
                                       "terminating"};
  // The table is indexed by the state's value, so its order must follow the state numbering; any
  // other value gives "unknown".
  return state >= HTTP_IDLE && state <= HTTP_TERMINATING ? kTexts[state] : "unknown";
}

}  // namespace

void set_state(http_session* s, int state) {
  // HTTP_TERMINATING is final: no later call moves the session out of it.
  if (s->http_state == HTTP_TERMINATING) {
    return;  // nothing leaves it
  }
  s->http_state = state;
  // Every state change rearms the response timeout count from the settings.
  s->http_responseTimeoutCount = s->http_settings.responseTimeoutTicks;
  trace(s, "The HTTP transport session state is now: %s\n", state_text(state));
}

void fail_session(http_session* s, int err, int category) {
  s->http_lastError = err;
  s->http_lastErrorCategory = category;
  set_state(s, HTTP_TERMINATING);  // nothing more happens on the session
  if (s->http_sevContext != nullptr) {
    // Aborting the event context makes the HTTP thread's loop return, after which end_of_loop
    // tears down its registrations.
    sevAbort(s->http_sevContext);
  }
}

int64_t now_us() {
  int64_t t = 0;
  getustimer(&t);
  return t;
}

namespace {

// ---- init and term ---------------------------------------------------------------------------

constexpr size_t kMaxNameLength = 127;

void free_session(http_session* s) {
  // Each resource is checked before it is released, so a session only partly built by make_session
  // can be freed here too.
  if (s->http_sock >= 0) {
    close(s->http_sock);
  }
  if (s->http_event != THREADS_NONE) {
    destroy_event(s->http_event);
  }
  if (s->http_lock != THREADS_NONE) {
    destroy_lock(s->http_lock);
  }
  delete s;
}

// Fills a free list with `count` buffers of `storage`, ids 0..count-1.
void fill_free_list(data_buffer* storage, buffer_queue& list) {
  for (int i = 0; i < kDataBufferCount; ++i) {
    storage[i].db_id = i;
    list.push(&storage[i]);
  }
}

// Allocates the content buffers and the data buffers. False when memory is short.
bool allocate_buffers(http_session* s) {
  // Two content buffers of kMaxContentLength bytes each back the request and the response; all
  // four allocations are tried before the check, and whatever succeeded stays with the session for
  // free_session.
  s->http_incomingDataBuffer.reset(new (std::nothrow) uint8_t[kMaxContentLength]);
  s->http_outgoingDataBuffer.reset(new (std::nothrow) uint8_t[kMaxContentLength]);
  s->http_outgoingBuffers.reset(new (std::nothrow) data_buffer[kDataBufferCount]);
  s->http_incomingBuffers.reset(new (std::nothrow) data_buffer[kDataBufferCount]);
  if (!s->http_incomingDataBuffer || !s->http_outgoingDataBuffer || !s->http_outgoingBuffers ||
      !s->http_incomingBuffers) {
    return false;
  }
  // The request builder writes straight into the outgoing content buffer, so that buffer must
  // outlive http_request.
  s->http_request.reset(new (std::nothrow) request_content(
      std::span<uint8_t>(s->http_outgoingDataBuffer.get(), kMaxContentLength)));
  if (!s->http_request) {
    return false;
  }
  // Each free list ends up holding all kDataBufferCount buffers with ids 0 upward.
  fill_free_list(s->http_outgoingBuffers.get(), s->http_freeOutgoingDataBuffers);
  fill_free_list(s->http_incomingBuffers.get(), s->http_freeIncomingDataBuffers);
  return true;
}

// Resolves the host to connect to. 0 on success, else the look-up's error.
int resolve_target(http_session* s) {
  // Through a proxy the TCP connect goes to the proxy; the tunnel server then only appears in the
  // request header.
  const std::string& host = s->http_useProxy ? s->http_proxyName : s->http_serverName;
  const int port = s->http_useProxy ? s->http_proxyPort : s->http_serverPort;
  if (gethostinfo(host.c_str(), AF_INET, static_cast<unsigned short>(port), SOCK_STREAM,
                  s->http_settings.resolveRetries, s->http_settings.resolveRetryDelayMs,
                  &s->http_serverAddr, 1) < 1) {
    // A failed look-up with no recorded error becomes EINVAL, so the caller always gets a nonzero
    // error.
    const int err = GetErrorNum(ERRNUM_CAT_SOCKET) & ERRNUM_VALUE_MASK;
    return err != 0 ? err : EINVAL;
  }
  return 0;
}

// Builds the session; nullptr with *err set on failure.
http_session* make_session(const char* serverName, int serverPort, const char* proxyName,
                           int proxyPort, const httptrans_settings* settings,
                           SIMPLE_TRC_RTN traceRtn, void* traceCtx, int* err) {
  http_session* s = new (std::nothrow) http_session;
  *err = ENOMEM;
  if (s == nullptr) {
    return nullptr;
  }
  s->http_traceRtn = traceRtn;
  s->http_traceCtx = traceCtx;
  if (settings != nullptr) {
    s->http_settings = *settings;
  }
  s->http_lock = create_lock(0);
  s->http_event = create_event();
  s->http_serverName =
      std::string(serverName != nullptr ? serverName : "").substr(0, kMaxNameLength);
  s->http_serverPort = serverPort;
  // An empty proxy name means a direct connection, the same as null.
  if (proxyName != nullptr && proxyName[0] != '\0') {
    s->http_proxyName = std::string(proxyName).substr(0, kMaxNameLength);
    s->http_proxyPort = proxyPort;
    s->http_useProxy = 1;
  }
  // The lock, the event and the buffers are all checked together; free_session releases whichever
  // of them exist.
  if (s->http_lock == THREADS_NONE || s->http_event == THREADS_NONE || !allocate_buffers(s)) {
    free_session(s);
    return nullptr;
  }
  if ((*err = resolve_target(s)) != 0) {
    free_session(s);
    return nullptr;
  }
  return s;
}

}  // namespace

}  // namespace httptrans

using namespace httptrans;

HTTP_SESSION httptrans_init_ex(const char* serverName, int serverPort, const char* proxyName,
                               int proxyPort, const httptrans_settings* settings,
                               SIMPLE_TRC_RTN traceRtn, void* traceCtx) {
  const bool viaProxy = proxyName != nullptr && proxyName[0] != '\0';
  // The entry trace goes straight to traceRtn because no session exists yet for trace().
  if (traceRtn != nullptr) {
    traceRtn(traceCtx, "httptrans_init API entry: server=%s, port=%d, proxy=%s, proxy_port=%d\n",
             serverName != nullptr ? serverName : "", serverPort, viaProxy ? proxyName : "none",
             viaProxy ? proxyPort : 0);
  }
  int err = 0;
  http_session* s = make_session(serverName, serverPort, proxyName, proxyPort, settings, traceRtn,
                                 traceCtx, &err);
  if (s == nullptr) {
    if (traceRtn != nullptr) {
      traceRtn(traceCtx, "httptrans_init API exit: failure, errno=%d\n", err);
    }
    // On failure the error goes to the error number for the socket category and nullptr is
    // returned.
    SetErrorNum(err, ERRNUM_CAT_SOCKET);
    return nullptr;
  }
  trace(s, "httptrans_init API exit: success\n");
  return s;
}

HTTP_SESSION httptrans_init(const char* serverName, int serverPort, const char* proxyName,
                            int proxyPort, SIMPLE_TRC_RTN traceRtn, void* traceCtx) {
  // Passing no settings keeps the session's default http_settings.
  return httptrans_init_ex(serverName, serverPort, proxyName, proxyPort, nullptr, traceRtn,
                           traceCtx);
}

namespace httptrans {
namespace {

// ---- the HTTP thread -------------------------------------------------------------------------

void sev_trace(void* traceContext, const char* text, sevContextId) {
  // The event context was created with the session as its trace context, so its texts reach the
  // session's trace routine.
  trace(static_cast<http_session*>(traceContext), "%s", text);
}

// The loop ended: the session is over. Every registration goes with the context.
void end_of_loop(http_session* s) {
  trace(s, "The HTTP thread has exited the event loop\n");
  set_state(s, HTTP_TERMINATING);
  // sevTerm releases every registration of the context, so the stored handles are only cleared
  // here, not deregistered one by one.
  sevTerm(s->http_sevContext);
  s->http_sevContext = nullptr;
  s->http_incomingSockEvent = nullptr;
  s->http_outgoingSockEvent = nullptr;
  s->http_pollTimerEvent = nullptr;
  s->http_probeResponseTimerEvent = nullptr;
  s->http_connectionCheckTimerEvent = nullptr;
  // Posting the event and waking all waiters lets any API call still waiting see the terminating
  // state.
  post_event(s->http_event);
  wake_all_waiters(s);
}

int http_thread(void* arg) {
  http_session* s = static_cast<http_session*>(arg);
  // Setup runs under the session lock, so httptrans_connect cannot see a half-ready context.
  lock_session(s);
  trace(s, "The HTTP thread starts\n");
  s->http_sevContext = sevInitEx(1, 0, 0, s, sev_trace, 1);
  if (s->http_sevContext == nullptr) {
    trace(s, "The HTTP thread failed to initialize its thread context\n");
    s->http_lastError = ENOMEM;
    // http_threadFailed lets start_http_thread stop waiting and report the error.
    s->http_threadFailed = 1;
    s->http_state = HTTP_TERMINATING;
    post_event(s->http_event);
    wake_all_waiters(s);
    unlock_session(s);
    return 1;
  }
  register_poll_timer(s);
  // contextReady is set under the lock before the event is posted, so the waiting
  // start_http_thread sees it when it re-checks.
  s->http_contextReady = 1;
  trace(s, "The HTTP thread is signalling its start up\n");
  post_event(s->http_event);
  if (s->http_state == HTTP_TERMINATING) {
    sevAbort(s->http_sevContext);  // term came first: the loop returns after one turn
  }
  trace(s, "The HTTP thread is entering the event loop\n");
  // The lock is released for the loop because every callback takes the session lock itself.
  unlock_session(s);
  sevMainloop(s->http_sevContext);
  lock_session(s);
  end_of_loop(s);
  trace(s, "The HTTP thread terminates\n");
  unlock_session(s);
  return 0;
}

// ---- the TCP connect -------------------------------------------------------------------------

void connected_callback(contextPointer context, int socket, socketEventId id, sevContextId sevId);
// Forward declarations: the retry path and the connect start call each other.
void connection_check_timer_callback(contextPointer context, timerEventId id, sevContextId sevId);
int connect_server(http_session* s, int timeOutMs);
void raise_buffers(http_session* s);

const char* target_name(http_session* s) {
  return (s->http_useProxy ? s->http_proxyName : s->http_serverName).c_str();
}

int target_port(http_session* s) {
  return s->http_useProxy ? s->http_proxyPort : s->http_serverPort;
}

// The socket's pending error: 0 none, else the errno (also when it cannot be read).
int pending_socket_error(int sock) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    // A failed getsockopt with no errno becomes EBADF, so a socket that cannot be queried still
    // counts as failed.
    return errno != 0 ? errno : EBADF;
  }
  return err;
}

void close_socket(http_session* s) {
  if (s->http_sock >= 0) {
    close(s->http_sock);
    // -1 marks no socket, which close_socket, free_session and the callbacks rely on.
    s->http_sock = -1;
  }
}

void drop_attempt_events(http_session* s) {
  safDeregisterTimerEvent(s->http_sevContext, &s->http_connectionCheckTimerEvent);
  safDeregisterSocketEvent(s->http_sevContext, &s->http_outgoingSockEvent);
}

// The attempt failed with err: nothing of it is left; the connect call is told.
void fail_attempt(http_session* s, int err) {
  trace(s, "The TCP connection attempt to %s, port %d failed: %s\n", target_name(s), target_port(s),
        sock_error_text(err));
  drop_attempt_events(s);
  close_socket(s);
  s->http_tcpConnecting = 0;
  s->http_connectionFailed = 1;
  s->http_lastError = err;
  s->http_lastErrorCategory = ERRNUM_CAT_SOCKET;
  // Posting the event wakes connect_tcp, which sees http_connectionFailed.
  post_event(s->http_event);
}

// The socket is writable: connected, unless it carries an error.
void complete_attempt(http_session* s) {
  // A writable socket only means the connect finished; SO_ERROR tells whether it finished with an
  // error.
  const int err = pending_socket_error(s->http_sock);
  if (err != 0) {
    fail_attempt(s, err);
    return;
  }
  drop_attempt_events(s);
  // The buffers are raised now that the connection is up, as raise_buffers explains.
  raise_buffers(s);
  s->http_tcpConnecting = 0;
  s->http_lastError = 0;
  post_event(s->http_event);
}

void connected_callback(contextPointer context, int, socketEventId, sevContextId) {
  http_session* s = static_cast<http_session*>(context);
  lock_session(s);
  trace(s, "Connection complete callback invoked\n");
  // Only an attempt still in progress is completed, so a callback arriving after a failure or
  // timeout does nothing.
  if (s->http_tcpConnecting) {
    complete_attempt(s);
  }
  trace(s, "Connection complete callback completed\n");
  unlock_session(s);
}

// EADDRINUSE while connecting: a new attempt with the time left, when enough is left.
void retry_attempt(http_session* s, int64_t now) {
  constexpr int64_t kMinRetryUs = 1000000;
  drop_attempt_events(s);
  close_socket(s);
  // A retry needs more than one second left; with 3.5 s left the new attempt gets 3500 ms, while
  // with no expiry time set there is no retry and the attempt fails with ETIMEDOUT.
  if (s->http_connectExpiryTime >= 0 && s->http_connectExpiryTime - now > kMinRetryUs) {
    trace(s, "Retrying the connection attempt\n");
    if (connect_server(s, static_cast<int>((s->http_connectExpiryTime - now) / 1000)) == 0) {
      // After a new start the event is posted so the waiter re-checks http_tcpConnecting.
      post_event(s->http_event);
    }
    return;
  }
  fail_attempt(s, ETIMEDOUT);
}

void connection_check_timer_callback(contextPointer context, timerEventId, sevContextId) {
  http_session* s = static_cast<http_session*>(context);
  lock_session(s);
  // The timer does nothing once the session is terminating or no attempt is in progress.
  if (s->http_state != HTTP_TERMINATING && s->http_tcpConnecting) {
    const int err = pending_socket_error(s->http_sock);
    const int64_t now = now_us();
    const bool expired = s->http_connectExpiryTime < 0 || now >= s->http_connectExpiryTime;
    // No pending error, or EINPROGRESS, means the attempt is still running: it is left alone until
    // the time runs out.
    if (err == 0 || err == EINPROGRESS) {
      if (!expired) {
        trace(s, "The TCP connection attempt to %s, port %d is still in progress\n", target_name(s),
              target_port(s));
      } else {
        trace(s, "The TCP connection attempt to %s, port %d has exceeded the allotted time\n",
              target_name(s), target_port(s));
        fail_attempt(s, ETIMEDOUT);
      }
    } else if (err == EADDRINUSE) {
      retry_attempt(s, now);
    } else {
      fail_attempt(s, err);
    }
  }
  unlock_session(s);
}

// Raises a socket buffer to kMinSocketBuffer when it is smaller, tracing the resulting size.
void raise_buffer(http_session* s, int option, const char* text) {
  int size = 0;
  socklen_t len = sizeof size;
  if (getsockopt(s->http_sock, SOL_SOCKET, option, &size, &len) == 0 && size < kMinSocketBuffer) {
    const int wanted = kMinSocketBuffer;
    // The size is read back after the set, so the trace shows what the system actually applied,
    // which can differ from the value asked for.
    setsockopt(s->http_sock, SOL_SOCKET, option, &wanted, sizeof wanted);
    len = sizeof size;
    getsockopt(s->http_sock, SOL_SOCKET, option, &size, &len);
    trace(s, text, size);
  }
}

// Buffers of at least 64 KiB, looked at once the connection is up: the system sizes them for the
// connection then, and setting one switches its own growth off, which would cap a long path's
// throughput at what 64 KiB in flight allows.
void raise_buffers(http_session* s) {
  raise_buffer(s, SO_RCVBUF, "The HTTP receive socket buffer size has been set to %d bytes\n");
  raise_buffer(s, SO_SNDBUF, "The HTTP send socket buffer size has been set to %d bytes\n");
}

// A new non-blocking socket without Nagle's delay. False (error traced and recorded) when the
// system refuses one.
bool open_socket(http_session* s) {
  // The family comes from the resolved address; SOCK_CLOEXEC keeps the socket out of child
  // processes started by exec.
  s->http_sock = socket(s->http_serverAddr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->http_sock < 0 || SetSockBlocking(s->http_sock, 0) != 0) {
    // errno of 0 becomes EINVAL so a failure is never recorded as success.
    const int err = errno != 0 ? errno : EINVAL;
    trace(s, "Unable to create a TCP socket for HTTP communication with '%s': %s\n", target_name(s),
          sock_error_text(err));
    close_socket(s);
    s->http_lastError = err;
    s->http_connectionFailed = 1;
    return false;
  }
  // Nagle's delay is switched off so short requests go out without waiting for more data.
  SetSockDelay(s->http_sock, 0);
  return true;
}

// The attempt is in progress: completion callback and check timer. False when they cannot be
// registered (the attempt then failed).
bool watch_attempt(http_session* s) {
  // The check timer fires first after one interval and then every interval.
  const uint32_t interval = static_cast<uint32_t>(s->http_settings.connectCheckMs);
  s->http_tcpConnecting = 1;
  s->http_lastError = EINPROGRESS;
  // The write event is what reports completion: a connecting socket becomes writable when the
  // connect ends, with or without an error.
  if (safRegisterSocketEvent(s->http_sevContext, s->http_sock, socketWriteEvent, connected_callback,
                             s, &s->http_outgoingSockEvent) != 1 ||
      safRegisterTimerEvent(s->http_sevContext, interval, interval, connection_check_timer_callback,
                            s, &s->http_connectionCheckTimerEvent) != 1) {
    fail_attempt(s, ENOMEM);
    return false;
  }
  return true;
}

// Starts the TCP connect. 1 when connected or connecting, 0 when it failed (http_lastError).
int connect_server(http_session* s, int timeOutMs) {
  constexpr int kMaxImmediateRetries = 16;
  // A timeout below 1 ms stores -1, meaning no expiry time; otherwise the expiry is an absolute
  // time in microseconds.
  s->http_connectExpiryTime = timeOutMs < 1 ? -1 : now_us() + int64_t{timeOutMs} * 1000;
  trace(s,
        "Attempting asynchronous TCP connection to %s, port %d. Remaining connection time is %d "
        "milliseconds\n",
        target_name(s), target_port(s), timeOutMs);
  s->http_connectionFailed = 0;
  // http_tcpConnecting stays 0 until watch_attempt, so a synchronous result never leaves a waiter
  // blocked on it.
  s->http_tcpConnecting = 0;  // until an attempt is in progress
  for (int retries = 0;; ++retries) {
    if (!open_socket(s)) {
      return 0;
    }
    const socklen_t addrLen =
        s->http_serverAddr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // The address length must match the family: sockaddr_in6 for IPv6, sockaddr_in otherwise.
    if (connect(s->http_sock, reinterpret_cast<const sockaddr*>(&s->http_serverAddr), addrLen) ==
        0) {
      trace(s, "The TCP connection attempt succeeded synchronously\n");
      raise_buffers(s);
      s->http_lastError = 0;
      return 1;
    }
    const int err = errno;
    // EINTR and EADDRINUSE are retried at once on a new socket, at most 16 times, before being
    // treated like any other error.
    if ((err == EINTR || err == EADDRINUSE) && retries < kMaxImmediateRetries) {
      trace(s, err == EINTR ? "EINTR error on TCP connection attempt - will retry\n"
                            : "EADDRINUSE error on TCP connection attempt - will retry\n");
      close_socket(s);
      continue;
    }
    // These three results mean the non-blocking connect has started; its outcome comes from the
    // write event or the check timer.
    if (err == EINPROGRESS || err == EAGAIN || err == ENOTCONN) {
      trace(s, "The TCP connection attempt is in progress\n");
      return watch_attempt(s) ? 1 : 0;
    }
    trace(s, "The TCP connection attemptfailed: %s\n", sock_error_text(err));
    close_socket(s);
    s->http_connectionFailed = 1;
    s->http_lastError = err;
    return 0;
  }
}

// ---- httptrans_connect's steps ---------------------------------------------------------------

// Waits for the session event with the lock released once; the caller re-checks its condition.
void wait_session_event(http_session* s) {
  // The lock is released only for the wait, so HTTP thread callbacks can run and post the event.
  unlock_session(s);
  wait_for_event(s->http_event, -1);
  lock_session(s);
}

bool terminating(http_session* s) {
  return s->http_state == HTTP_TERMINATING;
}

// Starts the HTTP thread and waits for its context. 0 or an error.
int start_http_thread(http_session* s) {
  s->http_threadId = start_thread(http_thread, s);
  if (s->http_threadId == THREADS_NONE) {
    return ENOMEM;
  }
  // The wait ends on a ready context, a failed thread start or termination; each of these posts
  // the event.
  while (!s->http_contextReady && !s->http_threadFailed && !terminating(s)) {
    wait_session_event(s);
  }
  if (!s->http_contextReady) {
    trace(s, "Failed to create context, error: %d\n", s->http_lastError);
    // A thread that ended without a recorded error reports ECONNABORTED.
    return s->http_lastError != 0 ? s->http_lastError : ECONNABORTED;
  }
  return 0;
}

// The error a failed connect reports: the recorded one, never 0.
int connect_error(http_session* s) {
  // EINPROGRESS is only the marker of a running attempt, so it is never reported as the failure.
  if (s->http_lastError != 0 && s->http_lastError != EINPROGRESS) {
    return s->http_lastError;
  }
  return ECONNABORTED;
}

// TCP connect (steps 2 and 3). 0 or an error.
int connect_tcp(http_session* s, int timeOut) {
  if (connect_server(s, timeOut) == 0) {
    trace(s, "Failed to connect, error: %d\n", s->http_lastError);
    return connect_error(s);
  }
  // fail_attempt, complete_attempt and the retry path all post the event, ending each wait so the
  // flags are checked again.
  while (s->http_tcpConnecting && !terminating(s)) {
    wait_session_event(s);
  }
  if (s->http_connectionFailed || terminating(s)) {
    return connect_error(s);
  }
  return 0;
}

// The tunnel open (step 4). 0 or an error.
int open_tunnel(http_session* s) {
  socklen_t len = sizeof s->http_clientAddr;
  // The local address of the connected socket is kept in the session.
  getsockname(s->http_sock, reinterpret_cast<sockaddr*>(&s->http_clientAddr), &len);
  prepare_connect_request(s);
  trace(s, "Waiting for the HTTP connection process to complete\n");
  // The wait ends when the tunnel is connected, the session terminates or
  // httptrans_abort_session_connection was called.
  while (!s->http_sessionConnected && !terminating(s) && !s->http_connectAborted) {
    wait_session_event(s);
  }
  trace(s, "The wait for the HTTP connection process has completed, lastError=%d , cnctFlag=%d\n",
        s->http_lastError, s->http_sessionConnected);
  return s->http_sessionConnected ? 0 : connect_error(s);
}

int connect_steps(http_session* s, int timeOut) {
  // A session connects at most once: a second call, even after a failed first one that started the
  // thread, gets EINVAL.
  if (s->http_sessionConnected || s->http_threadId != THREADS_NONE || terminating(s)) {
    return EINVAL;
  }
  if (const int err = start_http_thread(s); err != 0) {
    return err;
  }
  if (const int err = connect_tcp(s, timeOut); err != 0) {
    return err;
  }
  return open_tunnel(s);
}

}  // namespace
}  // namespace httptrans

int httptrans_connect(HTTP_SESSION sess, int timeOut) {
  lock_session(sess);
  // The call is counted while it runs so httptrans_term's drain_calls waits until it leaves the
  // session.
  ++sess->http_activeCalls;
  trace(sess, "httptrans_connect API entry: timeout=%d\n", timeOut);
  const int err = connect_steps(sess, timeOut);
  const int rc = err == 0 ? 0 : -1;
  // The recorded error keeps its category (a request that could not be built is a runtime
  // error); every other failure is a socket error.
  const int category =
      err == sess->http_lastError ? sess->http_lastErrorCategory : ERRNUM_CAT_SOCKET;
  trace(sess, "httptrans_connect API exit: return_value=%d, errno=%d\n", rc, err);
  --sess->http_activeCalls;
  unlock_session(sess);
  if (err != 0) {
    // The error number is set after the lock is released, as the last step before returning.
    SetErrorNum(err, category);
  }
  return rc;
}

void httptrans_abort_session_connection(HTTP_SESSION sess) {
  lock_session(sess);
  trace(sess, "httptrans_abort_session_connection API entry\n");
  if (!sess->http_sessionConnected) {
    // Setting the expiry to now makes the check timer treat a running TCP attempt as out of time
    // at its next tick, while http_connectAborted ends the tunnel open wait.
    sess->http_connectExpiryTime = now_us();
    sess->http_connectAborted = 1;
    post_event(sess->http_event);
  }
  trace(sess, "httptrans_abort_session_connection API exit\n");
  unlock_session(sess);
}

namespace httptrans {
namespace {

// How long drain_calls sleeps between wake-ups, in milliseconds.
constexpr int kDrainPollMs = 2;

// Stops the HTTP thread and waits for it (lock held on entry and on return).
void stop_http_thread(http_session* s) {
  if (s->http_threadId == THREADS_NONE) {
    return;
  }
  if (s->http_sevContext != nullptr) {
    // Aborting the context makes sevMainloop return; the thread then needs the session lock for
    // end_of_loop, so it is released while waiting for the thread to end.
    sevAbort(s->http_sevContext);
  }
  const THREAD_ID th = s->http_threadId;
  unlock_session(s);
  wait_for_thread_termination(th, nullptr, -1);
  lock_session(s);
  // THREADS_NONE again marks that no thread runs.
  s->http_threadId = THREADS_NONE;
}

// Lets application calls still inside the session (woken by the end) leave it.
void drain_calls(http_session* s) {
  // The wake-ups repeat because a call may start waiting after an earlier post; the loop ends only
  // when every counted call has left.
  while (s->http_activeCalls > 0) {
    post_event(s->http_event);
    wake_all_waiters(s);
    unlock_session(s);
    delay_thread(kDrainPollMs);
    lock_session(s);
  }
}

}  // namespace
}  // namespace httptrans

void httptrans_term(HTTP_SESSION sess) {
  // A null session is ignored.
  if (sess == nullptr) {
    return;
  }
  lock_session(sess);
  trace(sess, "httptrans_term API entry\n");
  set_state(sess, HTTP_TERMINATING);
  // The two timers are dropped first so neither can start new work while the session shuts down.
  safDeregisterTimerEvent(sess->http_sevContext, &sess->http_probeResponseTimerEvent);
  safDeregisterTimerEvent(sess->http_sevContext, &sess->http_pollTimerEvent);
  post_event(sess->http_event);
  wake_all_waiters(sess);
  // The thread is stopped before the calls are drained, so nothing can wake a drained call again.
  stop_http_thread(sess);
  drain_calls(sess);
  trace(sess, "httptrans_term API exit\n");
  unlock_session(sess);
  // The session is freed after the unlock, since free_session destroys the lock itself.
  free_session(sess);
}
