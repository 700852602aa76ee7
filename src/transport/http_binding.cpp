// The HTTP transport binding (see http_binding.hpp for the contracts).
#include "transport/http_binding.hpp"

#include <errno.h>

#include <cstring>
#include <new>

#include "runtime/common.hpp"
#include "transport/httptrans_bio.hpp"
#include "transport/select_loop.hpp"

namespace {

// Sleep between http_term's checks for a running loop or connect.
constexpr int kTermPollMs = 10;
// How long http_abort_connection waits for the record's lock before giving up without aborting.
constexpr int kAbortLockWaitMs = 3000;
constexpr int kMaxPort = 65535;

// The handle is the record itself.
http_channel* recordOf(TRNSPRT_CHNL chnl) {
  return static_cast<http_channel*>(chnl);
}

const char* errText(int err) {
  return GetErrorMsg(ConvertErrorNum(static_cast<unsigned long>(err), ERRNUM_CAT_SOCKET));
}

// The pending error number after a failed httptrans call (never 0).
int lastError() {
  // EIO stands in when no error is pending, so HttpLoop::select's -lastError() is always negative
  // on failure.
  const int err = GetErrorNum(ERRNUM_CAT_SOCKET) & ERRNUM_VALUE_MASK;
  return err != 0 ? err : EIO;
}

#define HTTP_TRACE(c, ...) MIOB_TRACE((c)->http_miobp, __VA_ARGS__)
#define HTTP_ERROR(c, id, ...) MIOB_ERROR((c)->http_miobp, id, __VA_ARGS__)

void lockChnl(http_channel* c) {
  // -1: no timeout.
  wait_for_lock(c->http_lock, -1);
}

void unlockChnl(http_channel* c) {
  release_lock(c->http_lock);
}

void reportIncorrectState(http_channel* c, const char* api) {
  HTTP_ERROR(c, 41404, "api='%s'", api);
}

// Runs fn(c) under the record's lock; `none` for a null handle.
template <class R, class Fn>
R locked(TRNSPRT_CHNL chnl, R none, Fn fn) {
  http_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return none;
  }
  lockChnl(c);
  R result = fn(c);
  unlockChnl(c);
  return result;
}

// Interrupts the event loop's select (a no-op when none waits: the next select returns at once).
void interruptLoop(http_channel* c) {
  // Uses http_interruptCtl, the interrupt word the loop's httptrans_select waits on.
  httptrans_select_interrupt(c->http_session, &c->http_interruptCtl);
}

// Stores one direction's routine (nullptr clears it) and lets the loop see it.
void setRoutine(http_channel* c, bool incoming, TRNSPRT_EVENT_RTN rtn, void* ctx) {
  (incoming ? c->http_incomingCallbackRtn : c->http_outgoingCallbackRtn) = rtn;
  (incoming ? c->http_incomingCallbackCtx : c->http_outgoingCallbackCtx) = ctx;
  // Called with the lock held. The interrupt makes the loop pick the routines up again and wait
  // for the matching events.
  interruptLoop(c);
}

// ---------------------------------------------------------------------------------------------
// Creation

void freeRecord(http_channel* c) {
  // Each part is released only if it was made, so a record that failed part-way through newRecord
  // can be freed here.
  if (c->http_session != nullptr) {
    httptrans_term(c->http_session);
  }
  if (c->http_lock != THREADS_NONE) {
    destroy_lock(c->http_lock);
  }
  delete c;
}

// The record with its names, proxy and lock, or nullptr (reported).
http_channel* newRecord(const char* serverName, int serverPort, const char* proxySpec,
                        MIOB* miobp) {
  http_channel* c = new (std::nothrow) http_channel;
  if (c == nullptr) {
    MIOB_ERROR(miobp, 41402, "server='%s'", serverName);
    return nullptr;
  }
  c->http_miobp = miobp;
  c->http_lock = create_lock(0);
  bool ok = c->http_lock != THREADS_NONE;
  // Copying the name can throw std::bad_alloc. It is caught so that a memory shortage is reported
  // as 41402 and does not propagate.
  try {
    c->http_serverName = serverName;
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    MIOB_ERROR(miobp, 41402, "server='%s'", serverName);
    freeRecord(c);
    return nullptr;
  }
  c->http_serverPort = serverPort;
  if (proxySpec != nullptr && proxySpec[0] != '\0') {
    // A bad specification fails the whole creation with 41405. An empty one means no proxy, and
    // http_proxyHost stays empty.
    if (!http_parse_proxy_spec(proxySpec, &c->http_proxyHost, &c->http_proxyPort)) {
      HTTP_ERROR(c, 41405, "server='%s'", serverName);
      freeRecord(c);
      return nullptr;
    }
    c->http_useProxy = 1;
  }
  return c;
}

// ---------------------------------------------------------------------------------------------
// The event loop (select_loop.hpp)

bool loopMustEnd(const http_channel* c) {
  return c->http_aborted != 0 || c->http_terminating != 0;
}

struct HttpLoop {
  http_channel* c;
  void lock() { lockChnl(c); }
  void unlock() { unlockChnl(c); }
  bool mustEnd() { return loopMustEnd(c); }
  // The feigned event is consumed only while an incoming routine exists. Otherwise the flag stays
  // set for a later registration.
  bool takeFeign() {
    if (c->http_feignIncomingEvent == 0 || c->http_incomingCallbackRtn == nullptr) {
      return false;
    }
    c->http_feignIncomingEvent = 0;
    return true;
  }
  TRNSPRT_EVENT_RTN routine(bool incoming, void** ctx) {
    *ctx = incoming ? c->http_incomingCallbackCtx : c->http_outgoingCallbackCtx;
    return incoming ? c->http_incomingCallbackRtn : c->http_outgoingCallbackRtn;
  }
  // Both masks are always passed (0 when not wanted), so with no routine the select still waits
  // for an interrupt instead of returning at once.
  int select(bool wantRead, bool wantWrite, bool* canRead, bool* canWrite) {
    int rd = wantRead ? 1 : 0;
    int wr = wantWrite ? 1 : 0;
    // rd and wr go in as wanted masks and come back as ready flags. A timeout of -1 means only
    // readiness or an interrupt ends the wait.
    const int rc = httptrans_select(c->http_session, &rd, &wr, -1, &c->http_interruptCtl);
    if (rc < 0) {
      return -lastError();
    }
    *canRead = rd != 0;
    *canWrite = wr != 0;
    return rc;
  }
  // The channel learns of the failure when its loop returns; no routine is called.
  int selectFailed(int err) {
    HTTP_TRACE(c, "Error return from httptrans_select: %s\n", errText(err));
    HTTP_ERROR(c, 41403, "err='%s'", errText(err));
    return err;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Interface

bool http_parse_proxy_spec(const char* spec, std::string* host, int* port) {
  // strrchr splits at the last colon. Example: "::1:8080" gives host "::1" and port 8080.
  const char* colon = spec != nullptr ? std::strrchr(spec, ':') : nullptr;
  if (colon == nullptr) {
    return false;
  }
  const size_t hostLen = static_cast<size_t>(colon - spec);
  const char* digits = colon + 1;
  // At most 5 digits keeps the value below 100000, so the loop below cannot overflow an int.
  if (hostLen == 0 || hostLen > HTTP_PROXY_HOST_MAX || *digits == '\0' || std::strlen(digits) > 5) {
    return false;
  }
  int value = 0;
  for (const char* d = digits; *d != '\0'; ++d) {
    if (*d < '0' || *d > '9') {
      return false;
    }
    value = value * 10 + (*d - '0');
  }
  // Example: "proxy:0" and "proxy:65536" fail here, and "proxy:8080" passes.
  if (value < 1 || value > kMaxPort) {
    return false;
  }
  host->assign(spec, hostLen);
  *port = value;
  return true;
}

TRNSPRT_CHNL http_channel_init(const char* serverName, int serverPort, void* transportParam,
                               int traceLevel, TRACE_RTN traceRtn, void* traceCtx, MIOB* miobp) {
  return http_channel_init_ex(serverName, serverPort, static_cast<const char*>(transportParam),
                              nullptr, traceLevel, traceRtn, traceCtx, miobp);
}

TRNSPRT_CHNL http_channel_init_ex(const char* serverName, int serverPort, const char* proxySpec,
                                  const httptrans_settings* settings, int traceLevel,
                                  TRACE_RTN traceRtn, void* traceCtx, MIOB* miobp) {
  // A null server name becomes empty text, so the record and the session get a valid string.
  const char* name = serverName != nullptr ? serverName : "";
  http_channel* c = newRecord(name, serverPort, proxySpec, miobp);
  if (c == nullptr) {
    return nullptr;
  }
  // Below trace level 2 the session gets a null routine and stays silent.
  if (traceLevel >= 2 && traceRtn != nullptr) {
    c->http_traceRtn = traceRtn;
    c->http_traceCtx = traceCtx;
  }
  c->http_session =
      httptrans_init_ex(name, serverPort, c->http_proxyHost.c_str(), c->http_proxyPort, settings,
                        c->http_traceRtn, c->http_traceCtx);
  if (c->http_session == nullptr) {
    const int err = lastError();
    HTTP_TRACE(c, "Unable to initialize an HTTP session for communication with '%s': %s\n", name,
               errText(err));
    HTTP_ERROR(c, 41400, "server='%s' err='%s'", name, errText(err));
    freeRecord(c);
    return nullptr;
  }
  return c;
}

int http_connect(TRNSPRT_CHNL chnl, struct sockaddr_storage* localAddr, int timeoutMs) {
  return locked(chnl, 0, [&](http_channel* c) {
    if (c->http_terminating != 0 || c->http_connected != 0 || c->http_connecting != 0) {
      reportIncorrectState(c, "http_connect");
      return 0;
    }
    c->http_connecting = 1;
    // The lock is released across the blocking connect, so http_term and http_abort_connection can
    // take it and cut the connect short. http_connecting keeps a second connect out in the
    // meantime.
    unlockChnl(c);
    const int rc = httptrans_connect(c->http_session, timeoutMs);
    // The error is read right after the call, before retaking the lock, while it is still the
    // connect's.
    const int err = rc != 0 ? lastError() : 0;
    lockChnl(c);
    c->http_connecting = 0;
    // A connect cut short by http_term returns quietly and leaves the record unconnected.
    if (c->http_terminating != 0) {
      return 0;
    }
    if (rc != 0) {
      HTTP_ERROR(c, 41401, "server='%s' port='%d' err='%s'", c->http_serverName.c_str(),
                 c->http_serverPort, errText(err));
      return 0;
    }
    if (localAddr != nullptr) {
      *localAddr = sockaddr_storage{};
      char addr[HTTPTRANS_SOCK_ADDRESS_SIZE] = {};
      httptrans_cntrl(c->http_session, CMD_GET_LOCAL_SOCK_ADDRESS, addr);
      std::memcpy(localAddr, addr,
                  sizeof addr < sizeof *localAddr ? sizeof addr : sizeof *localAddr);
    }
    c->http_connected = 1;
    // The session becomes non-blocking only once connected.
    httptrans_set_session_mode(c->http_session, HTTP_NONBLOCKING);
    return 1;
  });
}

BIO* http_get_bio(TRNSPRT_CHNL chnl) {
  return locked(chnl, static_cast<BIO*>(nullptr), [](http_channel* c) -> BIO* {
    if (c->http_connected == 0 || c->http_terminating != 0) {
      reportIncorrectState(c, "http_get_bio");
      return nullptr;
    }
    // Close flag 0: freeing the BIO leaves the session open.
    return BIO_new_httptrans(c->http_session, 0);
  });
}

int http_register_incoming_callback(TRNSPRT_CHNL chnl, TRNSPRT_EVENT_RTN rtn, void* ctx) {
  return locked(chnl, 0, [&](http_channel* c) {
    if (c->http_terminating != 0 || rtn == nullptr) {
      reportIncorrectState(c, "http_register_incoming_callback");
      return 0;
    }
    setRoutine(c, true, rtn, ctx);
    return 1;
  });
}

int http_deregister_incoming_callback(TRNSPRT_CHNL chnl) {
  return locked(chnl, 0, [](http_channel* c) {
    setRoutine(c, true, nullptr, nullptr);
    return 0;
  });
}

int http_register_outgoing_callback(TRNSPRT_CHNL chnl, TRNSPRT_EVENT_RTN rtn, void* ctx) {
  return locked(chnl, 0, [&](http_channel* c) {
    if (c->http_connected == 0 || c->http_terminating != 0 || rtn == nullptr) {
      reportIncorrectState(c, "http_register_outgoing_callback");
      return 0;
    }
    setRoutine(c, false, rtn, ctx);
    return 1;
  });
}

int http_deregister_outgoing_callback(TRNSPRT_CHNL chnl) {
  return locked(chnl, 0, [](http_channel* c) {
    setRoutine(c, false, nullptr, nullptr);
    return 0;
  });
}

int http_get_incoming_pending(TRNSPRT_CHNL chnl) {
  return locked(chnl, -1, [](http_channel* c) {
    return c->http_connected != 0 && c->http_terminating == 0
               ? httptrans_get_pending(c->http_session)
               : -1;
  });
}

int http_feign_incoming_event(TRNSPRT_CHNL chnl) {
  return locked(chnl, 0, [](http_channel* c) {
    // Refused without a routine, because the loop would have nothing to call.
    if (c->http_incomingCallbackRtn == nullptr || c->http_terminating != 0) {
      return 0;
    }
    c->http_feignIncomingEvent = 1;
    interruptLoop(c);
    return 1;
  });
}

int http_wait_for_events(TRNSPRT_CHNL chnl) {
  const int err = locked(chnl, -1, [](http_channel* c) {
    // http_selectWaiter lets only one loop run at a time. A refusal returns -1 without setting an
    // engine error number.
    if (c->http_connected == 0 || c->http_terminating != 0 || c->http_selectWaiter != 0) {
      return -1;
    }
    // An abort asked for before the loop started ends it at once (cleared on the way out).
    c->http_selectWaiter = 1;
    HttpLoop loop{c};
    const int rc = select_loop::run(loop);
    // Clearing http_aborted on the way out means an abort ends only one loop, not the next as
    // well.
    c->http_aborted = 0;
    c->http_selectWaiter = 0;
    return rc;
  });
  // A positive value is the select's error, from selectFailed. It becomes the engine error number
  // before the -1 return.
  if (err > 0) {
    SetErrorNum(err, ERRNUM_CAT_SOCKET);
  }
  return err == 0 ? 0 : -1;
}

void http_abort_events_wait(TRNSPRT_CHNL chnl) {
  locked(chnl, 0, [](http_channel* c) {
    // Set even when no loop runs, so the next http_wait_for_events returns at once.
    c->http_aborted = 1;
    interruptLoop(c);
    return 0;
  });
}

void http_term(TRNSPRT_CHNL chnl) {
  http_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return;
  }
  lockChnl(c);
  // Once this flag is set, every other call refuses, and a connect in flight returns quietly.
  c->http_terminating = 1;
  // The session is terminated only once no loop and no connect runs on it.
  while (c->http_selectWaiter != 0 || c->http_connecting != 0) {
    interruptLoop(c);
    if (c->http_connecting != 0) {
      httptrans_abort_session_connection(c->http_session);
    }
    // The lock is released so the loop and the connect can retake it and return. The wait repeats
    // until neither is running.
    unlockChnl(c);
    delay_thread(kTermPollMs);
    lockChnl(c);
  }
  unlockChnl(c);
  // The handle must not be used after this.
  freeRecord(c);
}

void http_set_no_drain(TRNSPRT_CHNL /*chnl*/, int /*flag*/) {}

void http_abort_connection(TRNSPRT_CHNL chnl) {
  http_channel* c = recordOf(chnl);
  // The wait is bounded, so an abort never blocks its caller indefinitely. Because http_connect
  // releases the lock during the connect, the lock is normally free at that point.
  if (c == nullptr || wait_for_lock(c->http_lock, kAbortLockWaitMs) != THREAD_WAIT_DONE) {
    return;
  }
  if (c->http_connecting != 0) {
    HTTP_TRACE(c, "Aborting the HTTP tunnel connection attempt\n");
    httptrans_abort_session_connection(c->http_session);
  }
  unlockChnl(c);
}

namespace {

// The initializers are positional and must follow transport_interface's member order, which the
// trailing names record.
const transport_interface kHttpInterface = {
    "http",                             // trnsprt_type
    http_channel_init,                  // trnsprt_init
    http_connect,                       // trnsprt_connect
    http_get_bio,                       // trnsprt_get_bio
    http_register_incoming_callback,    // trnsprt_register_incoming_callback
    http_get_incoming_pending,          // trnsprt_get_incoming_pending
    http_feign_incoming_event,          // trnsprt_feign_incoming_event
    http_deregister_incoming_callback,  // trnsprt_deregister_incoming_callback
    http_register_outgoing_callback,    // trnsprt_register_outgoing_callback
    http_deregister_outgoing_callback,  // trnsprt_deregister_outgoing_callback
    http_wait_for_events,               // trnsprt_wait_for_events
    http_abort_events_wait,             // trnsprt_abort_events_wait
    http_term,                          // trnsprt_term
    http_set_no_drain,                  // trnsprt_set_no_drain
    http_abort_connection,              // trnsprt_abort_connection
};

}  // namespace

const transport_interface* http_binding_get_interface(void) {
  // A static table, valid for the life of the program.
  return &kHttpInterface;
}
