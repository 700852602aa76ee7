// The UDP transport binding (see udp_binding.hpp for the contracts).
#include "transport/udp_binding.hpp"

#include <errno.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/common.hpp"
#include "runtime/namesrv_rtns.hpp"
#include "runtime/sockstuf.hpp"
#include "transport/channel.hpp"
#include "transport/select_loop.hpp"
#include "transport/udptrans_bio.hpp"

using namespace udptrans;

namespace {

constexpr int kTermPollMs = 10;
constexpr int kDisconnectTimeoutMs = 5000;
// Name look-ups: a temporary failure is tried again this often, this far apart.
constexpr int kResolveRetries = 10;
constexpr int kResolveRetryDelayMs = 100;
// Addresses asked of a look-up: two are enough to see that a relay name is ambiguous.
constexpr int kResolveMaxAddresses = 2;
// Session trace masks for transport trace levels 2 and 3.
constexpr int kTraceMaskLevel2 = 0xA054;
constexpr int kTraceMaskLevel3 = 0xA05D;
// The connection connect of udp_get_bio: never shorter than this, and this long when the
// connect had no limit.
constexpr int kConnectionConnectMinMs = 1000;
constexpr int kConnectionConnectDefaultMs = 60000;
constexpr int64_t kUsPerMs = 1000;

udp_channel* recordOf(TRNSPRT_CHNL chnl) {
  return static_cast<udp_channel*>(chnl);
}

int64_t nowUs() {
  int64_t t = 0;
  getustimer(&t);
  return t;
}

const char* errText(int err) {
  return GetErrorMsg(ConvertErrorNum(static_cast<unsigned long>(err), ERRNUM_CAT_SOCKET));
}

// The pending error number after a failed udptrans or runtime call (never 0).
int lastError() {
  const int err = GetErrorNum(ERRNUM_CAT_SOCKET) & ERRNUM_VALUE_MASK;
  return err != 0 ? err : EIO;
}

// ---------------------------------------------------------------------------------------------
// Messages, traces and the lock

#define UDP_TRACE(c, ...) MIOB_TRACE((c)->udp_miobp, __VA_ARGS__)
#define UDP_ERROR(c, id, ...) MIOB_ERROR((c)->udp_miobp, id, __VA_ARGS__)

void reportIncorrectState(udp_channel* c, const char* api) {
  UDP_ERROR(c, 41507, "api='%s'", api);
}

void lockChnl(udp_channel* c) {
  wait_for_lock(c->udp_lock, -1);
}

void unlockChnl(udp_channel* c) {
  release_lock(c->udp_lock);
}

// Session trace lines, passed on to the transport trace routine.
void sessionTrace(void* ctx, const char* line) {
  const udp_channel* c = static_cast<const udp_channel*>(ctx);
  if (c->udp_traceRtn == nullptr || line == nullptr) {
    return;
  }
  const size_t len = std::strlen(line);
  const bool ended = len > 0 && line[len - 1] == '\n';
  c->udp_traceRtn(c->udp_traceCtx, ended ? "%s" : "%s\n", line);
}

// Interrupts the event loop's select (a no-op when none waits: the next select returns at once).
void interruptLoop(udp_channel* c) {
  if (c->udp_session != nullptr) {
    udptrans_select_interrupt(c->udp_session, &c->udp_interruptCtl);
  }
}

// ---------------------------------------------------------------------------------------------
// Creation

void freeRecord(udp_channel* c) {
  if (c->udp_session != nullptr) {
    udptrans_term(c->udp_session);
  }
  if (c->udp_lock != THREADS_NONE) {
    destroy_lock(c->udp_lock);
  }
  delete c;
}

void reportNoMemory(MIOB* miobp, const char* name) {
  MIOB_ERROR(miobp, 41505, "server='%s'", name);
}

// The record with its names, lock and trace settings, or nullptr (reported).
udp_channel* newRecord(const char* cnctName, int cnctPort, const udp_transport_param* p,
                       int traceLevel, TRACE_RTN traceRtn, void* traceCtx, MIOB* miobp) {
  udp_channel* c = new (std::nothrow) udp_channel;
  if (c == nullptr) {
    reportNoMemory(miobp, cnctName);
    return nullptr;
  }
  c->udp_miobp = miobp;
  c->udp_lock = create_lock(0);
  bool named = false;
  try {
    c->udp_cnctName = cnctName;
    // A parameter without a server names the connect target itself.
    c->udp_serverName = p->udpServerName[0] != '\0' ? p->udpServerName : cnctName;
    named = true;
  } catch (const std::bad_alloc&) {
    named = false;
  }
  if (c->udp_lock == THREADS_NONE || !named) {
    reportNoMemory(miobp, cnctName);
    freeRecord(c);
    return nullptr;
  }
  c->udp_cnctPort = cnctPort;
  c->udp_serverPort = p->udpServerPort > 0 ? p->udpServerPort : cnctPort;
  c->udp_rmtCid = p->udpServerCid;
  if ((traceLevel == 2 || traceLevel == 3) && traceRtn != nullptr) {
    c->udp_traceMask = traceLevel == 2 ? kTraceMaskLevel2 : kTraceMaskLevel3;
    c->udp_traceRtn = traceRtn;
    c->udp_traceCtx = traceCtx;
  }
  return c;
}

// The session on a new ephemeral IPv4 UDP socket. false after 41500 / 41501.
bool createSession(udp_channel* c, const udp_transport_param* p) {
  const int sock = serverSocket(AF_INET, SOCK_DGRAM, 0, 0, 0, nullptr);
  if (sock < 0) {
    const char* text = GetErrorMsg(GetErrorNum(ERRNUM_CAT_SOCKET));
    UDP_TRACE(c, "Unable to create a UDP socket for communication with '%s': %s\n",
              c->udp_serverName.c_str(), text);
    UDP_ERROR(c, 41500, "server='%s' err='%s'", c->udp_serverName.c_str(), text);
    return false;
  }
  udp_trace_fn trace = c->udp_traceRtn != nullptr ? sessionTrace : nullptr;
  if (p->sessionOptions != nullptr) {
    udp_session_options options = *p->sessionOptions;
    options.maxConnections = 1;
    options.trace = trace;
    options.traceCtx = c;
    c->udp_session = udptrans_init_socket(sock, true, options);
  } else {
    c->udp_session = udptrans_init_ex2(sock, 1, trace, c, 1);
  }
  if (c->udp_session == nullptr) {
    const int err = lastError();
    close(sock);  // a session that was not created owns nothing
    UDP_TRACE(c, "Unable to initialize a UDP session for communication with '%s': %s\n",
              c->udp_serverName.c_str(), errText(err));
    UDP_ERROR(c, 41501, "server='%s' err='%s'", c->udp_serverName.c_str(), errText(err));
    return false;
  }
  c->udp_sock = sock;
  return true;
}

// Applies a non-zero rate limit (bytes/s) through udptrans_cntrl.
void applyRate(udp_channel* c, int cmd, uint64_t bytesPerSecond) {
  if (bytesPerSecond == 0) {
    return;
  }
  int value =
      bytesPerSecond > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytesPerSecond);
  udptrans_cntrl(c->udp_session, cmd, &value);
}

// ---------------------------------------------------------------------------------------------
// Connect steps

// Resolves `name` for `port` to IPv4 addresses (a literal without look-up). -> the count found
// (at most kResolveMaxAddresses), 0 with the error number set.
int resolveIpv4(const char* name, int port, sockaddr_storage* addrs) {
  return gethostinfo(name, AF_INET, static_cast<unsigned short>(port), SOCK_DGRAM, kResolveRetries,
                     kResolveRetryDelayMs, addrs, kResolveMaxAddresses);
}

// Works out where the set-up goes (run without the lock: look-ups may take a while). A relay
// fills the routing information. false after 41509 / 41502.
bool resolveTarget(udp_channel* c, const std::string& serverName, int serverPort,
                   const std::string& cnctName, int cnctPort, bool relayed) {
  sockaddr_storage addrs[kResolveMaxAddresses] = {};
  if (relayed) {
    const int n = resolveIpv4(cnctName.c_str(), cnctPort, addrs);
    if (n != 1) {
      UDP_TRACE(c, "Unable to resolve the UDP relay address '%s' (%d addresses)\n",
                cnctName.c_str(), n);
      UDP_ERROR(c, 41509, "relay='%s' server='%s'", cnctName.c_str(), serverName.c_str());
      return false;
    }
    lockChnl(c);
    std::snprintf(c->udp_routingInfo.ri_target_host, sizeof c->udp_routingInfo.ri_target_host, "%s",
                  serverName.c_str());
    c->udp_routingInfo.ri_relay_address = addrs[0];
    c->udp_serverAddr = addrs[0];
    c->udp_relayed = 1;
    const int rc = udptrans_cntrl(c->udp_session, CMD_SET_ROUTING_INFO, &c->udp_routingInfo);
    const int err = rc != 0 ? lastError() : 0;
    unlockChnl(c);
    if (rc != 0) {
      UDP_ERROR(c, 41502, "server='%s' port='%d' err='%s'", serverName.c_str(), serverPort,
                errText(err));
      return false;
    }
    UDP_TRACE(c, "The UDP session to '%s' is routed through the relay '%s:%d'\n",
              serverName.c_str(), cnctName.c_str(), cnctPort);
    return true;
  }
  if (resolveIpv4(serverName.c_str(), serverPort, addrs) < 1) {
    const int err = lastError();
    UDP_TRACE(c, "Unable to resolve the UDP server address '%s': %s\n", serverName.c_str(),
              errText(err));
    UDP_ERROR(c, 41502, "server='%s' port='%d' err='%s'", serverName.c_str(), serverPort,
              errText(err));
    return false;
  }
  lockChnl(c);
  c->udp_serverAddr = addrs[0];
  unlockChnl(c);
  return true;
}

void reportSessionFailure(udp_channel* c, int err) {
  UDP_TRACE(c, "Unable to establish a UDP session connection with '%s:%d': %s\n",
            c->udp_serverName.c_str(), c->udp_serverPort, errText(err));
  UDP_ERROR(c, 41502, "server='%s' port='%d' err='%s'", c->udp_serverName.c_str(),
            c->udp_serverPort, errText(err));
}

// Starts the set-up (lock held, so udp_abort_connection always finds it started or not yet
// started). -> 0 started, else the error (reported unless the binding is ending).
int startSession(udp_channel* c) {
  if (c->udp_terminating != 0) {
    return ECANCELED;
  }
  if (c->udp_connectAborted != 0) {
    reportSessionFailure(c, ETIMEDOUT);
    return ETIMEDOUT;
  }
  UDP_TRACE(c, "Connecting the UDP session to '%s:%d'\n", c->udp_serverName.c_str(),
            c->udp_serverPort);
  // Relayed: the session finds the routing entry for the server's name and sends to the relay.
  // Direct: to the address resolved here (the session never looks a name up).
  const int rc = c->udp_relayed != 0
                     ? udptrans_session_connect(c->udp_session, c->udp_serverPort,
                                                c->udp_serverName.c_str(), "", 0)
                     : udptrans_session_connect_addr(
                           c->udp_session, reinterpret_cast<const sockaddr*>(&c->udp_serverAddr),
                           sizeof(sockaddr_in), c->udp_serverName.c_str(), "", 0);
  if (rc == 0) {
    return 0;
  }
  const int err = lastError();
  if (err == EINPROGRESS) {
    return 0;
  }
  reportSessionFailure(c, err);
  return err;
}

// Milliseconds left until `expiry` (-1: no limit, given as `noLimitMs`), at least `minMs`.
int remainingMs(int64_t expiry, int noLimitMs, int minMs) {
  if (expiry < 0) {
    return noLimitMs;
  }
  const int64_t left = (expiry - nowUs()) / kUsPerMs;
  return left < minMs ? minMs : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
}

// The set-up has completed: the local connection. Lock held on entry and on return (released
// for a disconnect). false after 41500.
bool createConnection(udp_channel* c) {
  const int cid = udptrans_create(c->udp_session);
  if (cid >= 0) {
    c->udp_lclCid = cid;
    c->udp_sessionConnected = 1;
    return true;
  }
  const int err = lastError();
  UDP_TRACE(c, "Unable to create a UDP connection for communication with '%s': %s\n",
            c->udp_serverName.c_str(), errText(err));
  UDP_ERROR(c, 41500, "server='%s' err='%s'", c->udp_serverName.c_str(), errText(err));
  unlockChnl(c);
  udptrans_session_disconnect(c->udp_session, kDisconnectTimeoutMs);
  lockChnl(c);
  return false;
}

// ---------------------------------------------------------------------------------------------
// udp_get_bio steps

// Waits (lock released) until the local connection's connect has finished, failed, timed out or
// was interrupted. -> 0 connected, else the error.
int awaitConnection(udp_channel* c, int waitMs) {
  const int64_t deadline = nowUs() + static_cast<int64_t>(waitMs) * kUsPerMs;
  for (;;) {
    cnct_set rd;
    cnct_set wr;
    CNCT_SET(c->udp_lclCid, &wr);
    const int64_t left = (deadline - nowUs() + kUsPerMs - 1) / kUsPerMs;
    if (left <= 0) {
      return ETIMEDOUT;
    }
    unlockChnl(c);
    const int rc = udptrans_select(c->udp_session, &rd, &wr, static_cast<int>(left),
                                   &c->udp_connectInterruptCtl);
    const int selectErr = rc < 0 ? lastError() : 0;
    lockChnl(c);
    if (rc < 0) {
      return selectErr;
    }
    if (c->udp_terminating != 0) {
      return ECANCELED;
    }
    if (c->udp_connectAborted != 0) {
      return ETIMEDOUT;
    }
    if (rc == 0 && CNCT_ISSET(c->udp_lclCid, &wr)) {
      int connErr = 0;
      if (udptrans_get_connection_error_status(c->udp_session, c->udp_lclCid, &connErr) != 0) {
        return lastError();
      }
      return connErr;
    }
    // Timed out (the next turn says so) or a stray interrupt: look again.
  }
}

// Connects the local connection to the server's id (lock held; released while waiting).
// -> 0 connected, else the error.
int connectConnection(udp_channel* c) {
  if (udptrans_set_connection_mode(c->udp_session, c->udp_lclCid, NONBLOCKING) != 0) {
    return lastError();
  }
  UDP_TRACE(c, "Connecting UDP connection %d to the server's connection %d\n", c->udp_lclCid,
            c->udp_rmtCid);
  if (udptrans_connect(c->udp_session, c->udp_lclCid, c->udp_rmtCid) == 0) {
    return 0;
  }
  const int err = lastError();
  if (err != EINPROGRESS) {
    return err;
  }
  const int waitMs =
      remainingMs(c->udp_connectExpiryTime, kConnectionConnectDefaultMs, kConnectionConnectMinMs);
  c->udp_connectionConnecting = 1;
  c->udp_connectInterruptCtl.store(0);
  const int rc = awaitConnection(c, waitMs);
  c->udp_connectionConnecting = 0;
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Event loop steps (lock held on entry and on return)

bool loopMustEnd(const udp_channel* c) {
  return c->udp_aborted != 0 || c->udp_terminating != 0;
}

// The select failed: the channel learns it through one call of its routine. Returns the error.
int selectFailed(udp_channel* c, int err) {
  UDP_TRACE(c, "Error return from udptrans_select: %s\n", errText(err));
  UDP_ERROR(c, 41506, "err='%s'", errText(err));
  const bool incoming = c->udp_incomingCallbackRtn != nullptr;
  TRNSPRT_EVENT_RTN rtn = incoming ? c->udp_incomingCallbackRtn : c->udp_outgoingCallbackRtn;
  void* ctx = incoming ? c->udp_incomingCallbackCtx : c->udp_outgoingCallbackCtx;
  if (rtn != nullptr) {
    unlockChnl(c);
    rtn(ctx);
    lockChnl(c);
  }
  return err;
}

// The shared select loop's view of the record (select_loop.hpp).
struct UdpLoop {
  udp_channel* c;
  void lock() { lockChnl(c); }
  void unlock() { unlockChnl(c); }
  bool mustEnd() { return loopMustEnd(c); }
  bool takeFeign() {
    if (c->udp_feignIncomingEvent == 0 || c->udp_incomingCallbackRtn == nullptr) {
      return false;
    }
    c->udp_feignIncomingEvent = 0;
    return true;
  }
  TRNSPRT_EVENT_RTN routine(bool incoming, void** ctx) {
    *ctx = incoming ? c->udp_incomingCallbackCtx : c->udp_outgoingCallbackCtx;
    return incoming ? c->udp_incomingCallbackRtn : c->udp_outgoingCallbackRtn;
  }
  int select(bool wantRead, bool wantWrite, bool* canRead, bool* canWrite) {
    cnct_set rd;
    cnct_set wr;
    if (wantRead) {
      CNCT_SET(c->udp_lclCid, &rd);
    }
    if (wantWrite) {
      CNCT_SET(c->udp_lclCid, &wr);
    }
    const int rc = udptrans_select(c->udp_session, &rd, &wr, -1, &c->udp_interruptCtl);
    if (rc < 0) {
      return -lastError();
    }
    *canRead = CNCT_ISSET(c->udp_lclCid, &rd);
    *canWrite = CNCT_ISSET(c->udp_lclCid, &wr);
    return rc;
  }
  int selectFailed(int err) { return ::selectFailed(c, err); }
};

// ---------------------------------------------------------------------------------------------
// Termination steps (lock held)

// Stops the loop, a connect and a udp_get_bio in progress, and waits until all have returned.
void stopWaiters(udp_channel* c) {
  while (c->udp_selectWaiter != 0 || c->udp_sessionConnecting != 0 ||
         c->udp_connectionConnecting != 0) {
    interruptLoop(c);
    if (c->udp_sessionConnecting != 0) {
      udptrans_abort_session_connection(c->udp_session);
    }
    if (c->udp_connectionConnecting != 0) {
      udptrans_select_interrupt(c->udp_session, &c->udp_connectInterruptCtl);
    }
    unlockChnl(c);
    delay_thread(kTermPollMs);
    lockChnl(c);
  }
}

// Destroys the connection and closes a connected session (lock released for the close).
void closeSession(udp_channel* c) {
  if (c->udp_lclCid >= 0) {
    udptrans_destroy(c->udp_session, c->udp_lclCid);
    c->udp_lclCid = -1;
  }
  if (c->udp_sessionConnected != 0) {
    c->udp_sessionConnected = 0;
    unlockChnl(c);
    udptrans_session_disconnect(c->udp_session, kDisconnectTimeoutMs);
    lockChnl(c);
  }
  if (c->udp_traceMask != 0) {
    int unused = 0;
    udptrans_cntrl(c->udp_session, CMD_DUMP_TRACE, &unused);
  }
}

// ---------------------------------------------------------------------------------------------
// The table

const transport_interface kUdpInterface = {
    "udp",                             // trnsprt_type
    udp_channel_init,                  // trnsprt_init
    udp_connect,                       // trnsprt_connect
    udp_get_bio,                       // trnsprt_get_bio
    udp_register_incoming_callback,    // trnsprt_register_incoming_callback
    udp_get_incoming_pending,          // trnsprt_get_incoming_pending
    udp_feign_incoming_event,          // trnsprt_feign_incoming_event
    udp_deregister_incoming_callback,  // trnsprt_deregister_incoming_callback
    udp_register_outgoing_callback,    // trnsprt_register_outgoing_callback
    udp_deregister_outgoing_callback,  // trnsprt_deregister_outgoing_callback
    udp_wait_for_events,               // trnsprt_wait_for_events
    udp_abort_events_wait,             // trnsprt_abort_events_wait
    udp_term,                          // trnsprt_term
    udp_set_no_drain,                  // trnsprt_set_no_drain
    udp_abort_connection,              // trnsprt_abort_connection
};

}  // namespace

const transport_interface* udp_binding_get_interface(void) {
  return &kUdpInterface;
}

bool udp_binding_uses_relay(const char* cnctName, int cnctPort, const char* serverName,
                            int serverPort) {
  const char* a = cnctName != nullptr ? cnctName : "";
  const char* b = serverName != nullptr ? serverName : "";
  return strcasecmp(a, b) != 0 || cnctPort != serverPort;
}

TRNSPRT_CHNL udp_channel_init(const char* cnctName, int cnctPort, void* transportParam,
                              int traceLevel, TRACE_RTN traceRtn, void* traceCtx, MIOB* miobp) {
  const char* name = cnctName != nullptr ? cnctName : "";
  const auto* p = static_cast<const udp_transport_param*>(transportParam);
  if (p == nullptr || p->udpServerCid < 0) {
    MIOB_TRACE(miobp, "No remote UDP connection ID specified for communication with '%s'\n", name);
    MIOB_ERROR(miobp, 41508, "server='%s'", name);
    return nullptr;
  }
  udp_channel* c = newRecord(name, cnctPort, p, traceLevel, traceRtn, traceCtx, miobp);
  if (c == nullptr) {
    return nullptr;
  }
  // The local host's names and addresses, built once per process and kept.
  loadLocalHostInfo(nullptr, 0);
  if (!createSession(c, p)) {
    freeRecord(c);
    return nullptr;
  }
  applyRate(c, CMD_SET_MIN_BANDWIDTH, p->floorRate);
  applyRate(c, CMD_SET_MAX_BANDWIDTH, p->ceilingRate);
  return c;
}

int udp_connect(TRNSPRT_CHNL chnl, struct sockaddr_storage* localAddr, int timeoutMs) {
  udp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return 0;
  }
  lockChnl(c);
  if (c->udp_sessionConnected != 0 || c->udp_sessionConnecting != 0 || c->udp_terminating != 0) {
    reportIncorrectState(c, "udp_connect");
    unlockChnl(c);
    return 0;
  }
  if (localAddr != nullptr) {
    *localAddr = sockaddr_storage{};
    socklen_t len = sizeof *localAddr;
    getsockname(c->udp_sock, reinterpret_cast<sockaddr*>(localAddr), &len);
  }
  udptrans_cntrl(c->udp_session, CMD_SET_TRACE_MASK, &c->udp_traceMask);
  c->udp_sessionConnecting = 1;
  c->udp_connectAborted = 0;
  c->udp_connectExpiryTime = timeoutMs > 0 ? nowUs() + int64_t{timeoutMs} * kUsPerMs : -1;
  const std::string serverName = c->udp_serverName;
  const std::string cnctName = c->udp_cnctName;
  const bool relayed = udp_binding_uses_relay(cnctName.c_str(), c->udp_cnctPort, serverName.c_str(),
                                              c->udp_serverPort);
  const int serverPort = c->udp_serverPort;
  const int cnctPort = c->udp_cnctPort;
  unlockChnl(c);
  bool ok = resolveTarget(c, serverName, serverPort, cnctName, cnctPort, relayed);
  lockChnl(c);
  if (ok && startSession(c) == 0) {
    const int waitMs = timeoutMs > 0 ? remainingMs(c->udp_connectExpiryTime, -1, 1) : -1;
    unlockChnl(c);
    const int rc = udptrans_session_wait_connected(c->udp_session, waitMs);
    const int err = rc != 0 ? lastError() : 0;
    lockChnl(c);
    ok = rc == 0 && c->udp_terminating == 0;
    if (rc != 0) {
      // A wait that ran out leaves the set-up going: it ends here, not in the background.
      udptrans_abort_session_connection(c->udp_session);
    }
    if (rc != 0 && c->udp_terminating == 0) {
      reportSessionFailure(c, err);
    }
    ok = ok && createConnection(c);
  } else {
    ok = false;
  }
  c->udp_sessionConnecting = 0;
  ok = ok && c->udp_terminating == 0;
  unlockChnl(c);
  return ok ? 1 : 0;
}

BIO* udp_get_bio(TRNSPRT_CHNL chnl) {
  udp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return nullptr;
  }
  lockChnl(c);
  if (c->udp_sessionConnected == 0 || c->udp_terminating != 0 || c->udp_connectionConnecting != 0) {
    reportIncorrectState(c, "udp_get_bio");
    unlockChnl(c);
    return nullptr;
  }
  if (c->udp_connectionConnected == 0) {
    const int err = connectConnection(c);
    if (c->udp_terminating != 0) {
      unlockChnl(c);
      return nullptr;
    }
    if (err != 0) {
      UDP_TRACE(c, "Unable to establish UDP connection for communication with '%s': %s\n",
                c->udp_serverName.c_str(), errText(err));
      UDP_ERROR(c, 41504, "server='%s' err='%s'", c->udp_serverName.c_str(), errText(err));
      unlockChnl(c);
      return nullptr;
    }
    c->udp_connectionConnected = 1;
  }
  BIO* bio = BIO_new_udptrans(c->udp_session, c->udp_lclCid, 0);
  unlockChnl(c);
  return bio;
}

int udp_register_incoming_callback(TRNSPRT_CHNL chnl, TRNSPRT_EVENT_RTN rtn, void* ctx) {
  udp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return 0;
  }
  lockChnl(c);
  int result = 0;
  if (c->udp_terminating != 0 || rtn == nullptr) {
    reportIncorrectState(c, "udp_register_incoming_callback");
  } else {
    c->udp_incomingCallbackRtn = rtn;
    c->udp_incomingCallbackCtx = ctx;
    interruptLoop(c);
    result = 1;
  }
  unlockChnl(c);
  return result;
}

int udp_deregister_incoming_callback(TRNSPRT_CHNL chnl) {
  udp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return 0;
  }
  lockChnl(c);
  c->udp_incomingCallbackRtn = nullptr;
  c->udp_incomingCallbackCtx = nullptr;
  interruptLoop(c);
  unlockChnl(c);
  return 0;
}

int udp_register_outgoing_callback(TRNSPRT_CHNL chnl, TRNSPRT_EVENT_RTN rtn, void* ctx) {
  udp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return 0;
  }
  lockChnl(c);
  int result = 0;
  if (c->udp_sessionConnected == 0 || c->udp_terminating != 0 || rtn == nullptr) {
    reportIncorrectState(c, "udp_register_outgoing_callback");
  } else {
    c->udp_outgoingCallbackRtn = rtn;
    c->udp_outgoingCallbackCtx = ctx;
    interruptLoop(c);
    result = 1;
  }
  unlockChnl(c);
  return result;
}

int udp_deregister_outgoing_callback(TRNSPRT_CHNL chnl) {
  udp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return 0;
  }
  lockChnl(c);
  c->udp_outgoingCallbackRtn = nullptr;
  c->udp_outgoingCallbackCtx = nullptr;
  interruptLoop(c);
  unlockChnl(c);
  return 0;
}

int udp_get_incoming_pending(TRNSPRT_CHNL chnl) {
  udp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return -1;
  }
  lockChnl(c);
  int pending = -1;
  if (c->udp_connectionConnected != 0 && c->udp_terminating == 0) {
    pending = udptrans_get_connection_pending(c->udp_session, c->udp_lclCid);
  }
  unlockChnl(c);
  return pending;
}

int udp_feign_incoming_event(TRNSPRT_CHNL chnl) {
  udp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return 0;
  }
  lockChnl(c);
  int result = 0;
  if (c->udp_incomingCallbackRtn != nullptr && c->udp_terminating == 0) {
    c->udp_feignIncomingEvent = 1;
    interruptLoop(c);
    result = 1;
  }
  unlockChnl(c);
  return result;
}

int udp_wait_for_events(TRNSPRT_CHNL chnl) {
  udp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return -1;
  }
  lockChnl(c);
  if (c->udp_sessionConnected == 0 || c->udp_terminating != 0 || c->udp_selectWaiter != 0) {
    unlockChnl(c);
    return -1;
  }
  // An abort asked for before the loop started ends it at once (it is cleared on the way out).
  c->udp_selectWaiter = 1;
  UdpLoop loop{c};
  const int err = select_loop::run(loop);
  c->udp_aborted = 0;
  c->udp_selectWaiter = 0;
  unlockChnl(c);
  if (err != 0) {
    SetErrorNum(err, ERRNUM_CAT_SOCKET);
    return -1;
  }
  return 0;
}

void udp_abort_events_wait(TRNSPRT_CHNL chnl) {
  udp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return;
  }
  lockChnl(c);
  c->udp_aborted = 1;
  interruptLoop(c);
  unlockChnl(c);
}

void udp_term(TRNSPRT_CHNL chnl) {
  udp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return;
  }
  lockChnl(c);
  c->udp_terminating = 1;
  stopWaiters(c);
  closeSession(c);
  unlockChnl(c);
  freeRecord(c);  // terminates the session, which closes the socket
}

void udp_set_no_drain(TRNSPRT_CHNL chnl, int flag) {
  udp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return;
  }
  lockChnl(c);
  int value = flag != 0 ? 1 : 0;
  udptrans_cntrl(c->udp_session, CMD_SET_NO_DRAIN_ON_CLOSE, &value);
  unlockChnl(c);
}

void udp_abort_connection(TRNSPRT_CHNL chnl) {
  udp_channel* c = recordOf(chnl);
  if (c == nullptr) {
    return;
  }
  lockChnl(c);
  if (c->udp_sessionConnecting != 0) {
    UDP_TRACE(c, "Aborting the UDP session connection attempt\n");
    c->udp_connectAborted = 1;
    udptrans_abort_session_connection(c->udp_session);
  }
  if (c->udp_connectionConnecting != 0) {
    UDP_TRACE(c, "Aborting the UDP connection attempt\n");
    c->udp_connectAborted = 1;
    udptrans_select_interrupt(c->udp_session, &c->udp_connectInterruptCtl);
  }
  unlockChnl(c);
}
