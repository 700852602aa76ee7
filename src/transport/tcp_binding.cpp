// The TCP transport binding (see tcp_binding.hpp for the contracts).
#include "transport/tcp_binding.hpp"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "runtime/common.hpp"
#include "runtime/sockstuf.hpp"
#include "transport/transport_bio.hpp"

namespace {

// Period of the check timer that watches a connect in progress. It is also the fallback when the
// testing setter gets zero or a negative value.
constexpr int kDefaultCheckIntervalMs = 500;
// tcp_abort_connection waits only this long for the channel lock and then gives up. Every other
// entry point waits through lockChnl with no limit.
constexpr int kAbortLockWaitMs = 3000;
// Sleep between abort retries in tcp_term while an event loop or a connect still runs on the
// context.
constexpr int kTermPollMs = 10;
// Floor applied to SO_RCVBUF and SO_SNDBUF once a connection is made. A larger buffer is left as
// it is.
constexpr int kMinSocketBuffer = 65536;
// Immediate EINTR / EADDRINUSE results are retried with a new socket, but not without end.
constexpr int kMaxImmediateRetries = 16;

// Atomic because the testing setter and a connecting thread may touch it at once. It is read once
// per attempt, when the check timer is registered, so a change only affects later attempts.
std::atomic<int> g_checkIntervalMs{kDefaultCheckIntervalMs};

// The opaque channel handle is the record pointer itself. Callers check only for null.
tcp_channel* recordOf(TRNSPRT_CHNL chnl) {
  return static_cast<tcp_channel*>(chnl);
}

// Microsecond clock, the same unit as tcp_connectExpiryTime.
int64_t nowUs() {
  int64_t t = 0;
  getustimer(&t);
  return t;
}

// The text of a socket errno.
const char* sockErrText(int err) {
  // Maps a raw errno into the engine's socket error category, then takes that error's message
  // text.
  return GetErrorMsg(ConvertErrorNum(static_cast<unsigned long>(err), ERRNUM_CAT_SOCKET));
}

// ---------------------------------------------------------------------------------------------
// Messages and traces

#define TCP_TRACE(c, ...) MIOB_TRACE((c)->tcp_miobp, __VA_ARGS__)
// Both macros need a record whose tcp_miobp is set, because traces and numbered errors go through
// that MIOB.
#define TCP_ERROR(c, id, ...) MIOB_ERROR((c)->tcp_miobp, id, __VA_ARGS__)

// Error 41303: the named API was called in a state that does not allow it.
void reportIncorrectState(tcp_channel* c, const char* api) {
  TCP_ERROR(c, 41303, "api='%s'", api);
}

// Error 41301, with the server, the port and the socket error text.
void reportConnectFailure(tcp_channel* c, int err) {
  TCP_ERROR(c, 41301, "server='%s' port='%d' err='%s'", c->tcp_serverName.c_str(),
            c->tcp_serverPort, sockErrText(err));
}

// Event-context lines, passed on to the transport trace routine.
void sevTraceForward(void* traceContext, const char* text, sevContextId) {
  // Only registered by tcp_channel_init when a trace routine is given. The text is passed as a
  // "%s" argument, so a percent sign in it is never read as a format.
  tcp_channel* c = static_cast<tcp_channel*>(traceContext);
  if (c->tcp_traceRtn != nullptr) {
    c->tcp_traceRtn(c->tcp_traceCtx, "%s", text);
  }
}

// ---------------------------------------------------------------------------------------------
// Lock helpers

void lockChnl(tcp_channel* c) {
  // Waits with -1. Only tcp_abort_connection uses a bounded wait.
  wait_for_lock(c->tcp_lock, -1);
}

void unlockChnl(tcp_channel* c) {
  release_lock(c->tcp_lock);
}

// ---------------------------------------------------------------------------------------------
// Connection attempt (all with the record's lock held)

enum class Attempt { Completed, InProgress, Failed };

// Declared ahead because startAttempt registers these callbacks, and they call back into
// startAttempt and completeAttempt.
void connectWriteEvent(contextPointer context, int socket, socketEventId id, sevContextId sevId);
void connectCheckTimer(contextPointer context, timerEventId id, sevContextId sevId);

// Removes the attempt's write registration and check timer.
void dropAttemptEvents(tcp_channel* c) {
  // Also called on paths where the events may already be gone, such as tcp_term after
  // connectWriteEvent has dropped them.
  safDeregisterTimerEvent(c->tcp_sevContext, &c->tcp_connectionCheckTimerEvent);
  safDeregisterSocketEvent(c->tcp_sevContext, &c->tcp_connectEvent);
}

void closeAttemptSocket(tcp_channel* c) {
  // Resetting to -1 makes the `tcp_sock >= 0` checks elsewhere see no socket, so the descriptor is
  // never closed twice.
  if (c->tcp_sock >= 0) {
    close(c->tcp_sock);
    c->tcp_sock = -1;
  }
}

// The attempt ended in failure: nothing of it is left.
void failAttempt(tcp_channel* c) {
  dropAttemptEvents(c);
  closeAttemptSocket(c);
  // Marks the failure as already reported, so tcp_connect does not report it a second time after
  // its loop returns.
  c->tcp_connectionFailed = 1;
}

// Raises a socket buffer to kMinSocketBuffer when it is smaller (never lowers it).
void raiseBuffer(tcp_channel* c, int option, const char* text) {
  int size = 0;
  socklen_t len = sizeof size;
  // A failed getsockopt leaves the buffer untouched. Example: 8192 becomes 65536, while 131072 is
  // kept. The trace is written only when the set succeeds.
  if (getsockopt(c->tcp_sock, SOL_SOCKET, option, &size, &len) == 0 && size < kMinSocketBuffer) {
    const int wanted = kMinSocketBuffer;
    if (setsockopt(c->tcp_sock, SOL_SOCKET, option, &wanted, sizeof wanted) == 0) {
      TCP_TRACE(c, text, wanted);
    }
  }
}

// The socket's pending error: 0 none, else the errno (also when it cannot be read).
int pendingSocketError(int sock) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    // If errno is somehow 0, EBADF is returned so a failed read is never taken as "no error".
    return errno != 0 ? errno : EBADF;
  }
  return err;
}

// The socket has a peer: the connection is established.
bool peerKnown(int sock) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  return getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

// The socket finished connecting: connected unless it carries an error.
bool completeAttempt(tcp_channel* c) {
  int err = pendingSocketError(c->tcp_sock);
  if (err == 0) {
    // A writable socket that never connected (the error was already consumed) is no success.
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // A failed getpeername turns an apparently clean socket into a failure carrying that errno, or
    // ENOTCONN if errno is 0.
    if (getpeername(c->tcp_sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
      err = errno != 0 ? errno : ENOTCONN;
    }
  }
  if (err != 0) {
    TCP_TRACE(c, "The TCP connection attempt failed: %s\n", sockErrText(err));
    reportConnectFailure(c, err);
    failAttempt(c);
    return false;
  }
  // From here the binding counts as connected: tcp_get_bio, the outgoing registration and
  // tcp_wait_for_events all check this flag.
  c->tcp_connected = 1;
  c->tcp_connectionFailed = 0;
  raiseBuffer(c, SO_RCVBUF, "The TCP receive socket buffer size has been set to %d bytes\n");
  raiseBuffer(c, SO_SNDBUF, "The TCP send socket buffer size has been set to %d bytes\n");
  return true;
}

// Runs with the lock held. Immediate EINTR or EADDRINUSE results open a fresh socket and try
// again. With kMaxImmediateRetries at 16, at most 17 connect calls are made; an EINTR on the 17th
// falls through to the failure path.
Attempt startAttempt(tcp_channel* c) {
  for (int retries = 0;; ++retries) {
    TCP_TRACE(c, "Attempting a TCP connection to %s, port %d\n", c->tcp_serverName.c_str(),
              c->tcp_serverPort);
    // Resolves the server name and fills tcp_serverAddr, which is then used for the connect below.
    const int sock =
        clientSocket(c->tcp_serverName.c_str(), AF_INET, SOCK_STREAM,
                     static_cast<unsigned short>(c->tcp_serverPort), &c->tcp_serverAddr);
    if (sock < 0) {
      const char* text = GetErrorMsg(GetErrorNum(ERRNUM_CAT_SOCKET));
      TCP_TRACE(c, "Unable to create a TCP socket for communication with '%s': %s\n",
                c->tcp_serverName.c_str(), text);
      TCP_ERROR(c, 41300, "server='%s' err='%s'", c->tcp_serverName.c_str(), text);
      // No socket exists here, so there is nothing to close. The flag alone records the failure.
      c->tcp_connectionFailed = 1;
      return Attempt::Failed;
    }
    c->tcp_sock = sock;
    // Non-blocking, so connect returns at once, usually with EINPROGRESS, and completion is then
    // watched by the event loop.
    SetSockBlocking(sock, 0);
    SetSockDelay(sock, 0);
    // The address length follows the family actually stored by clientSocket, even though AF_INET
    // was requested.
    const socklen_t addrLen =
        c->tcp_serverAddr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (connect(sock, reinterpret_cast<const sockaddr*>(&c->tcp_serverAddr), addrLen) == 0) {
      TCP_TRACE(c, "The TCP connection attempt  succeeded synchronously\n");
      // A synchronous success still goes through completeAttempt, which checks for an error and a
      // peer and raises the buffers.
      return completeAttempt(c) ? Attempt::Completed : Attempt::Failed;
    }
    // errno is saved before the traces, which could overwrite it.
    const int err = errno;
    if ((err == EINTR || err == EADDRINUSE) && retries < kMaxImmediateRetries) {
      TCP_TRACE(c, err == EINTR ? "EINTR error on the TCP connection attempt - will retry\n"
                                : "EADDRINUSE error on the TCP connection attempt - will retry\n");
      // The failed socket is closed here, and the next pass creates a new one.
      closeAttemptSocket(c);
      continue;
    }
    if (err == EAGAIN || err == ENOTCONN || err == EINPROGRESS) {
      TCP_TRACE(c, "The TCP connection attempt is in progress\n");
      // The write event fires when the connect ends either way. The timer repeats every interval
      // (first delay and period are equal) to check for errors and the deadline. On InProgress the
      // caller runs the loop.
      const int interval = g_checkIntervalMs.load();
      if (safRegisterSocketEvent(c->tcp_sevContext, sock, socketWriteEvent, connectWriteEvent, c,
                                 &c->tcp_connectEvent) != 1 ||
          safRegisterTimerEvent(c->tcp_sevContext, static_cast<uint32_t>(interval),
                                static_cast<uint32_t>(interval), connectCheckTimer, c,
                                &c->tcp_connectionCheckTimerEvent) != 1) {
        // Either registration may have failed. failAttempt drops whichever one was made and closes
        // the socket.
        TCP_TRACE(c, "The TCP connection attempt failed: %s\n", sockErrText(ENOMEM));
        reportConnectFailure(c, ENOMEM);
        failAttempt(c);
        return Attempt::Failed;
      }
      return Attempt::InProgress;
    }
    TCP_TRACE(c, "The TCP connection attempt failed: %s\n", sockErrText(err));
    reportConnectFailure(c, err);
    failAttempt(c);
    return Attempt::Failed;
  }
}

// Write event of an attempt in progress: it has ended one way or the other.
void connectWriteEvent(contextPointer context, int, socketEventId, sevContextId sevId) {
  tcp_channel* c = static_cast<tcp_channel*>(context);
  lockChnl(c);
  // Both events are dropped first so neither fires again for this attempt. Completion is skipped
  // once tcp_term has begun or the socket is gone.
  dropAttemptEvents(c);
  if (c->tcp_terminating == 0 && c->tcp_sock >= 0) {
    completeAttempt(c);
  }
  unlockChnl(c);
  // Ends the loop run by tcp_connect, which then reads tcp_connected and tcp_connectionFailed. The
  // lock is already released at this point.
  sevAbort(sevId);
}

// Check timer of an attempt in progress: fails it on a socket error or after its deadline.
void connectCheckTimer(contextPointer context, timerEventId, sevContextId sevId) {
  tcp_channel* c = static_cast<tcp_channel*>(context);
  lockChnl(c);
  // Leaves the loop running; tcp_term aborts it itself.
  if (c->tcp_terminating != 0 || c->tcp_sock < 0) {
    unlockChnl(c);
    return;
  }
  bool leave = false;
  const int err = pendingSocketError(c->tcp_sock);
  if (err == 0 && peerKnown(c->tcp_sock)) {
    // Connected, but the loop ran this due check before the completion's write event (a
    // loaded machine delays the loop thread): the attempt has succeeded, deadline or not.
    TCP_TRACE(c, "The TCP connection attempt completed before its check\n");
    dropAttemptEvents(c);
    completeAttempt(c);
    leave = true;
  } else if (err == 0 || err == EINPROGRESS) {
    // An expiry of -1 means no deadline. Example: timeoutMs 2000 at 10,000,000 µs gives
    // 12,000,000. With a 500 ms timer, the failure is seen on the first tick at or past that time,
    // so it can be up to one interval late.
    if (c->tcp_connectExpiryTime >= 0 && nowUs() >= c->tcp_connectExpiryTime) {
      TCP_TRACE(c, "The TCP connection attempt has exceeded the allotted time\n");
      reportConnectFailure(c, ETIMEDOUT);
      failAttempt(c);
      leave = true;
    } else {
      TCP_TRACE(c, "The TCP connection attempt is still in progress\n");
    }
  } else if (err == EADDRINUSE) {
    // The new attempt starts while the lock is still held and registers fresh events of its own.
    reportConnectFailure(c, err);
    dropAttemptEvents(c);
    closeAttemptSocket(c);
    TCP_TRACE(c, "Retrying the connection attempt\n");
    // A new attempt that is in progress keeps the loop running; one that ended stops it.
    leave = startAttempt(c) != Attempt::InProgress;
  } else {
    TCP_TRACE(c, "The TCP connection attempt failed: %s\n", sockErrText(err));
    reportConnectFailure(c, err);
    failAttempt(c);
    leave = true;
  }
  // Unlocked before sevAbort, just as in connectWriteEvent.
  unlockChnl(c);
  if (leave) {
    sevAbort(sevId);
  }
}

// ---------------------------------------------------------------------------------------------
// Loop callbacks of a connected binding

void incomingEvent(contextPointer context, int, socketEventId, sevContextId) {
  tcp_channel* c = static_cast<tcp_channel*>(context);
  lockChnl(c);
  // The routine and its context are copied under the lock, then the routine is called with the
  // lock released. A routine that calls this channel's tcp_* functions therefore does not find the
  // lock held by its own thread.
  TRNSPRT_EVENT_RTN rtn = c->tcp_incomingCallbackRtn;
  void* ctx = c->tcp_incomingCallbackCtx;
  unlockChnl(c);
  if (rtn != nullptr) {
    rtn(ctx);
  }
}

// Same pattern as incomingEvent, for write readiness after connect.
void outgoingEvent(contextPointer context, int, socketEventId, sevContextId) {
  tcp_channel* c = static_cast<tcp_channel*>(context);
  lockChnl(c);
  TRNSPRT_EVENT_RTN rtn = c->tcp_outgoingCallbackRtn;
  void* ctx = c->tcp_outgoingCallbackCtx;
  unlockChnl(c);
  if (rtn != nullptr) {
    rtn(ctx);
  }
}

void freeRecord(tcp_channel* c) {
  // Also frees records that tcp_channel_init only partly built. tcp_term clears tcp_sevContext
  // first, so the context is never ended twice.
  if (c->tcp_sevContext != nullptr) {
    sevTerm(c->tcp_sevContext);
  }
  if (c->tcp_lock != THREADS_NONE) {
    destroy_lock(c->tcp_lock);
  }
  delete c;
}

// ---------------------------------------------------------------------------------------------
// The table

const transport_interface kTcpInterface = {
    "tcp",                             // trnsprt_type
    tcp_channel_init,                  // trnsprt_init
    tcp_connect,                       // trnsprt_connect
    tcp_get_bio,                       // trnsprt_get_bio
    tcp_register_incoming_callback,    // trnsprt_register_incoming_callback
    tcp_get_incoming_pending,          // trnsprt_get_incoming_pending
    tcp_feign_incoming_event,          // trnsprt_feign_incoming_event
    tcp_deregister_incoming_callback,  // trnsprt_deregister_incoming_callback
    tcp_register_outgoing_callback,    // trnsprt_register_outgoing_callback
    tcp_deregister_outgoing_callback,  // trnsprt_deregister_outgoing_callback
    tcp_wait_for_events,               // trnsprt_wait_for_events
    tcp_abort_events_wait,             // trnsprt_abort_events_wait
    tcp_term,                          // trnsprt_term
    tcp_set_no_drain,                  // trnsprt_set_no_drain
    tcp_abort_connection,              // trnsprt_abort_connection
};

}  // namespace

const transport_interface* tcp_transport_get_interface(void) {
  return &kTcpInterface;
}

// A value of zero or below restores the default of 500 ms.
void tcp_binding_set_check_interval_for_testing(int ms) {
  g_checkIntervalMs.store(ms > 0 ? ms : kDefaultCheckIntervalMs);
}

TRNSPRT_CHNL tcp_channel_init(const char* cnctName, int cnctPort, void* /*transportParam*/,
                              int traceLevel, TRACE_RTN traceRtn, void* traceCtx, MIOB* miobp) {
  // A null name becomes "", so tcp_serverName and the messages always have a string.
  const char* name = cnctName != nullptr ? cnctName : "";
  tcp_channel* c = new (std::nothrow) tcp_channel;
  if (c != nullptr) {
    c->tcp_miobp = miobp;
    c->tcp_sevContext = sevInit(1);
    c->tcp_lock = create_lock(0);
  }
  if (c == nullptr || c->tcp_sevContext == nullptr || c->tcp_lock == THREADS_NONE) {
    // Error 41302 goes straight through miobp because the record may not exist. freeRecord then
    // releases whatever parts were made.
    if (miobp != nullptr && miobp->errorRtn != nullptr) {
      miobp->errorRtn(miobp->errorCtx, 41302, SEV_ERROR, nullptr, nullptr, "server='%s'", name);
    }
    if (c != nullptr) {
      freeRecord(c);
    }
    return nullptr;
  }
  // Event-context tracing is forwarded only at trace levels 2 and 3, and only when a routine is
  // given.
  if ((traceLevel == 2 || traceLevel == 3) && traceRtn != nullptr) {
    c->tcp_traceRtn = traceRtn;
    c->tcp_traceCtx = traceCtx;
    sevRegisterTraceRtn(c->tcp_sevContext, static_cast<unsigned>(traceLevel), c, sevTraceForward);
  }
  // std::nothrow covers only the allocation; copying the name can still throw.
  try {
    c->tcp_serverName = name;
  } catch (const std::bad_alloc&) {
    if (miobp != nullptr && miobp->errorRtn != nullptr) {
      miobp->errorRtn(miobp->errorCtx, 41302, SEV_ERROR, nullptr, nullptr, "server='%s'", name);
    }
    freeRecord(c);
    return nullptr;
  }
  c->tcp_serverPort = cnctPort;
  c->tcp_sock = -1;
  return c;
}

// Returns 1 only when connected and not terminating. Otherwise it returns 0 and leaves no socket
// or attempt events behind.
int tcp_connect(TRNSPRT_CHNL chnl, struct sockaddr_storage* localAddr, int timeoutMs) {
  tcp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return 0;
  }
  lockChnl(c);
  // Rejects a second connect, a connect during or after tcp_term, and a connect racing one already
  // in progress.
  if (c->tcp_connected != 0 || c->tcp_terminating != 0 || c->tcp_connecting != 0) {
    reportIncorrectState(c, "tcp_connect");
    unlockChnl(c);
    return 0;
  }
  // Example: timeoutMs 1500 gives now + 1,500,000 µs. Zero or a negative value means no deadline.
  c->tcp_connectExpiryTime = timeoutMs > 0 ? nowUs() + static_cast<int64_t>(timeoutMs) * 1000 : -1;
  c->tcp_connectionFailed = 0;
  const Attempt a = startAttempt(c);
  if (a == Attempt::InProgress) {
    // Set before unlocking, so that tcp_term waits for this call and tcp_abort_connection knows an
    // attempt is running.
    c->tcp_connecting = 1;
    unlockChnl(c);
    // The loop runs without the lock so the attempt's callbacks can take it. It ends when a
    // callback, tcp_term or tcp_abort_events_wait calls sevAbort.
    const int rc = sevMainloop(c->tcp_sevContext);
    lockChnl(c);
    c->tcp_connecting = 0;
    // The loop failed before any callback reported an outcome. The engine's last socket error
    // number is reported instead.
    if (rc != 0 && c->tcp_connected == 0 && c->tcp_connectionFailed == 0) {
      const int err = GetErrorNum(ERRNUM_CAT_SOCKET) & ERRNUM_VALUE_MASK;
      TCP_TRACE(c, "The TCP connection attempt failed: %s\n", sockErrText(err));
      reportConnectFailure(c, err);
    }
  }
  const bool ok = c->tcp_connected != 0 && c->tcp_terminating == 0;
  if (ok) {
    if (localAddr != nullptr) {
      *localAddr = sockaddr_storage{};
      socklen_t len = sizeof *localAddr;
      getsockname(c->tcp_sock, reinterpret_cast<sockaddr*>(localAddr), &len);
    }
  } else if (c->tcp_connected == 0) {
    // Failed, aborted by tcp_term, or the loop failed: nothing of the attempt may remain.
    failAttempt(c);
  }
  unlockChnl(c);
  return ok ? 1 : 0;
}

BIO* tcp_get_bio(TRNSPRT_CHNL chnl) {
  tcp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return nullptr;
  }
  lockChnl(c);
  BIO* bio = nullptr;
  if (c->tcp_connected == 0 || c->tcp_terminating != 0) {
    reportIncorrectState(c, "tcp_get_bio");
  } else {
    // Each call makes a new BIO over the same socket.
    bio = BIO_new_tcptrans(c->tcp_sock, 0);
  }
  unlockChnl(c);
  return bio;
}

int tcp_register_incoming_callback(TRNSPRT_CHNL chnl, TRNSPRT_EVENT_RTN rtn, void* ctx) {
  tcp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return 0;
  }
  lockChnl(c);
  int result = 0;
  // Unlike the outgoing registration, this needs only an open socket, not a finished connect. A
  // second call replaces the routine and context but keeps the existing loop registration.
  if (c->tcp_terminating != 0 || c->tcp_sock < 0 || rtn == nullptr) {
    reportIncorrectState(c, "tcp_register_incoming_callback");
  } else {
    c->tcp_incomingCallbackRtn = rtn;
    c->tcp_incomingCallbackCtx = ctx;
    if (c->tcp_incomingEvent != nullptr ||
        safRegisterSocketEvent(c->tcp_sevContext, c->tcp_sock, socketReadEvent, incomingEvent, c,
                               &c->tcp_incomingEvent) == 1) {
      result = 1;
    } else {
      // On a failed registration the routine is cleared, so incomingEvent can never call a routine
      // that was not accepted.
      c->tcp_incomingCallbackRtn = nullptr;
      c->tcp_incomingCallbackCtx = nullptr;
    }
  }
  unlockChnl(c);
  return result;
}

int tcp_get_incoming_pending(TRNSPRT_CHNL chnl) {
  tcp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return -1;
  }
  lockChnl(c);
  // -1 means no usable connection: not connected, terminating, or (above) a null handle.
  const int pending =
      c->tcp_connected != 0 && c->tcp_terminating == 0 ? GetSockPending(c->tcp_sock) : -1;
  unlockChnl(c);
  return pending;
}

int tcp_feign_incoming_event(TRNSPRT_CHNL chnl) {
  tcp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return 0;
  }
  lockChnl(c);
  int result = 0;
  // Has an effect only while an incoming registration exists. The result is whatever
  // sevFeignSocketReadEvent returns.
  if (c->tcp_incomingEvent != nullptr && c->tcp_terminating == 0) {
    result = sevFeignSocketReadEvent(c->tcp_sevContext, c->tcp_incomingEvent, c->tcp_sock);
  }
  unlockChnl(c);
  return result;
}

int tcp_deregister_incoming_callback(TRNSPRT_CHNL chnl) {
  tcp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return 0;
  }
  lockChnl(c);
  // Works in any state, including during termination, and always returns 0.
  c->tcp_incomingCallbackRtn = nullptr;
  c->tcp_incomingCallbackCtx = nullptr;
  safDeregisterSocketEvent(c->tcp_sevContext, &c->tcp_incomingEvent);
  unlockChnl(c);
  return 0;
}

int tcp_register_outgoing_callback(TRNSPRT_CHNL chnl, TRNSPRT_EVENT_RTN rtn, void* ctx) {
  tcp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return 0;
  }
  lockChnl(c);
  int result = 0;
  if (c->tcp_connected == 0 || c->tcp_terminating != 0 || rtn == nullptr) {
    reportIncorrectState(c, "tcp_register_outgoing_callback");
  } else {
    c->tcp_outgoingCallbackRtn = rtn;
    c->tcp_outgoingCallbackCtx = ctx;
    if (c->tcp_outgoingEvent != nullptr ||
        safRegisterSocketEvent(c->tcp_sevContext, c->tcp_sock, socketWriteEvent, outgoingEvent, c,
                               &c->tcp_outgoingEvent) == 1) {
      result = 1;
    } else {
      c->tcp_outgoingCallbackRtn = nullptr;
      c->tcp_outgoingCallbackCtx = nullptr;
    }
  }
  unlockChnl(c);
  return result;
}

int tcp_deregister_outgoing_callback(TRNSPRT_CHNL chnl) {
  tcp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return 0;
  }
  lockChnl(c);
  c->tcp_outgoingCallbackRtn = nullptr;
  c->tcp_outgoingCallbackCtx = nullptr;
  safDeregisterSocketEvent(c->tcp_sevContext, &c->tcp_outgoingEvent);
  unlockChnl(c);
  return 0;
}

int tcp_wait_for_events(TRNSPRT_CHNL chnl) {
  tcp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return -1;
  }
  lockChnl(c);
  if (c->tcp_connected == 0 || c->tcp_terminating != 0) {
    unlockChnl(c);
    return -1;
  }
  // tcp_selectWaiter makes tcp_term wait for this loop to end. tcp_aborted is cleared at the start
  // of each wait.
  c->tcp_selectWaiter = 1;
  c->tcp_aborted = 0;
  unlockChnl(c);
  // Runs unlocked. The result is 0 when the loop ended normally and -1 otherwise.
  const int rc = sevMainloop(c->tcp_sevContext);
  lockChnl(c);
  c->tcp_selectWaiter = 0;
  unlockChnl(c);
  return rc == 0 ? 0 : -1;
}

void tcp_abort_events_wait(TRNSPRT_CHNL chnl) {
  tcp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return;
  }
  lockChnl(c);
  // The flag is set and the loop aborted under the lock, so this cannot interleave with the state
  // changes in tcp_wait_for_events.
  c->tcp_aborted = 1;
  sevAbort(c->tcp_sevContext);
  unlockChnl(c);
}

void tcp_term(TRNSPRT_CHNL chnl) {
  tcp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return;
  }
  lockChnl(c);
  // Set first, so callbacks and the connecting thread see termination as soon as they next take
  // the lock.
  c->tcp_terminating = 1;
  // A connect in progress fails (and gives up its socket itself) once its loop returns.
  if (c->tcp_connected == 0) {
    // Without its events, an unconnected attempt can no longer be completed by a late write event
    // or timer.
    dropAttemptEvents(c);
  }
  // Wait until neither an event loop nor a connect runs on the context any more.
  while (c->tcp_selectWaiter != 0 || c->tcp_connecting != 0) {
    // The abort is repeated on every poll, because a loop may start or restart between two checks.
    sevAbort(c->tcp_sevContext);
    unlockChnl(c);
    delay_thread(kTermPollMs);
    lockChnl(c);
  }
  // Only once no loop runs are all registrations dropped and the context ended. Clearing the
  // pointer keeps freeRecord from ending it again.
  safDeregisterSocketEvent(c->tcp_sevContext, &c->tcp_incomingEvent);
  safDeregisterSocketEvent(c->tcp_sevContext, &c->tcp_outgoingEvent);
  dropAttemptEvents(c);
  sevTerm(c->tcp_sevContext);
  c->tcp_sevContext = nullptr;
  const int sock = c->tcp_sock;
  // The socket and the drain choice are taken out of the record while the lock is still held.
  const bool drain = c->tcp_connected != 0 && c->tcp_noDrain == 0;
  c->tcp_sock = -1;
  unlockChnl(c);
  // The record, including its lock, is gone from here on. The handle must not be used again by any
  // thread.
  freeRecord(c);
  if (sock >= 0) {
    if (drain) {
      SockShutdown(sock);  // half-close; the lingering close drains and then closes it
    } else {
      close(sock);
    }
  }
}

void tcp_set_no_drain(TRNSPRT_CHNL chnl, int flag) {
  tcp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return;
  }
  lockChnl(c);
  // Normalised to 0 or 1. It is read only by tcp_term to choose between a half-close and a plain
  // close.
  c->tcp_noDrain = flag != 0 ? 1 : 0;
  unlockChnl(c);
}

void tcp_abort_connection(TRNSPRT_CHNL chnl) {
  tcp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return;
  }
  // A bounded wait, so the abort caller is not held for long behind a thread keeping the lock.
  if (wait_for_lock(c->tcp_lock, kAbortLockWaitMs) != THREAD_WAIT_DONE) {
    TCP_TRACE(c,
              "Unable to obtain the TCP channel lock within %d ms - the connection attempt "
              "is not aborted\n",
              kAbortLockWaitMs);
    return;
  }
  if (c->tcp_connecting != 0) {
    TCP_TRACE(c, "Aborting the TCP connection attempt\n");
    // The loop is not stopped directly. Moving the deadline to now makes the next check timer fail
    // the attempt with ETIMEDOUT, up to one check interval later. When no connect is running,
    // nothing changes.
    c->tcp_connectExpiryTime = nowUs();
  }
  unlockChnl(c);
}
