#pragma once
// The TCP transport binding: a channel's transport over one non-blocking TCP socket, driven by
// a thread-safe socket event context of its own. The channel reaches it through the table of
// tcp_transport_get_interface() (transport_interface.hpp); the functions are declared here for
// that table and for tests.
//
// Threads and locks: every function may be called from any thread; each takes the record's
// lock (tcp_lock, a recursive lock of the thread layer). tcp_connect and tcp_wait_for_events
// run the event context's loop on the calling thread with the lock released; the registered
// routines are called from that loop without the lock. tcp_term must not be called from a
// routine that the binding's loop runs (it waits for that loop to return).
//
// Messages (through the message block given to tcp_channel_init):
//   41300 server='%s' err='%s'          no socket could be created
//   41301 server='%s' port='%d' err='%s' the connection attempt failed (refused, timed out, ...)
//   41302 server='%s'                    no memory (or no lock / event context) for the record
//   41303 api='%s'                       an operation refused in the binding's current state
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "messages/miob.hpp"
#include "runtime/sockevents.hpp"
#include "runtime/threads.hpp"
#include "transport/transport_interface.hpp"

// The binding's record (the TRNSPRT_CHNL of the TCP table).
struct tcp_channel {
  LOCK_ID tcp_lock = THREADS_NONE;
  int tcp_sock = -1;           // -1: none
  std::string tcp_serverName;  // copy of the connect name
  int tcp_serverPort = 0;
  int64_t tcp_connectExpiryTime = -1;  // monotonic µs; -1: no limit
  struct sockaddr_storage tcp_serverAddr {};
  MIOB* tcp_miobp = nullptr;
  sevContextId tcp_sevContext = nullptr;  // thread-safe context of this binding
  socketEventId tcp_incomingEvent = nullptr;
  socketEventId tcp_outgoingEvent = nullptr;
  timerEventId tcp_connectionCheckTimerEvent = nullptr;
  uint8_t tcp_aborted = 0;
  uint8_t tcp_selectWaiter = 0;  // tcp_wait_for_events is running the loop
  uint8_t tcp_terminating = 0;
  uint8_t tcp_connected = 0;
  uint8_t tcp_connecting = 0;  // tcp_connect is running the loop for an attempt
  uint8_t tcp_connectionFailed = 0;
  TRACE_RTN tcp_traceRtn = nullptr;  // transport trace (event-context lines), level 2 or 3 only
  void* tcp_traceCtx = nullptr;
  TRNSPRT_EVENT_RTN tcp_incomingCallbackRtn = nullptr;
  void* tcp_incomingCallbackCtx = nullptr;
  TRNSPRT_EVENT_RTN tcp_outgoingCallbackRtn = nullptr;
  void* tcp_outgoingCallbackCtx = nullptr;
  // Write registration of an attempt in progress (its completion).
  socketEventId tcp_connectEvent = nullptr;
  // Set by tcp_set_no_drain: tcp_term closes the socket at once instead of draining it.
  uint8_t tcp_noDrain = 0;
};

// (connect name, port, parameter (unused by TCP), trace level 0..3, trace routine and context,
// message block) -> a new record, or nullptr after message 41302. The name is copied; the block
// must outlive the record. The trace routine receives the event context's lines only when the
// level is 2 or 3; the binding's own trace lines go to miobp->traceRtn.
TRNSPRT_CHNL tcp_channel_init(const char* cnctName, int cnctPort, void* transportParam,
                              int traceLevel, TRACE_RTN traceRtn, void* traceCtx, MIOB* miobp);

// Connects to the name and port of the record (IPv4), waiting up to timeoutMs (<= 0: no limit;
// the deadline is checked every check interval, 500 ms by default). -> 1 connected (the local
// address stored in *localAddr when it is not null), 0 failed: 41300/41301 reported, or 41303
// when already connected, connecting or terminating, or quietly when tcp_term cut it short.
// A refused or otherwise failed attempt is never reported as connected.
int tcp_connect(TRNSPRT_CHNL chnl, struct sockaddr_storage* localAddr, int timeoutMs);

// A new BIO over the connected socket, close flag 0 (the binding keeps the socket). nullptr
// with 41303 when not connected or terminating, nullptr without a message when out of memory.
BIO* tcp_get_bio(TRNSPRT_CHNL chnl);

// Registers the routine called from the loop when the socket is readable. -> 1, or 0 with
// 41303 when terminating or there is no socket. Registering again replaces routine and context.
int tcp_register_incoming_callback(TRNSPRT_CHNL chnl, TRNSPRT_EVENT_RTN rtn, void* ctx);
// Readable bytes now, -1 when not connected or terminating.
int tcp_get_incoming_pending(TRNSPRT_CHNL chnl);
// Makes the loop call the incoming routine once as if data had arrived. -> 1, or 0 when no
// incoming routine is registered.
int tcp_feign_incoming_event(TRNSPRT_CHNL chnl);
// Clears the routine and removes the registration (after the return the loop does not start
// it again). -> 0.
int tcp_deregister_incoming_callback(TRNSPRT_CHNL chnl);
// As the incoming pair, for "writable"; registering is refused (0, 41303) when not connected
// or terminating.
int tcp_register_outgoing_callback(TRNSPRT_CHNL chnl, TRNSPRT_EVENT_RTN rtn, void* ctx);
int tcp_deregister_outgoing_callback(TRNSPRT_CHNL chnl);

// Runs the event loop on the calling thread until tcp_abort_events_wait or tcp_term. -> 0 when
// aborted, -1 when the loop failed or the binding is not connected (or terminating).
int tcp_wait_for_events(TRNSPRT_CHNL chnl);
// Makes a running (or the next) tcp_wait_for_events return.
void tcp_abort_events_wait(TRNSPRT_CHNL chnl);

// Ends the binding: stops a running loop and a connect in progress (waiting, 10 ms polls, until
// both returned), removes every registration, frees the event context, and gives up the socket:
// closed at once after tcp_set_no_drain(chnl, 1) or when never connected, otherwise half-closed
// and drained by the runtime's lingering close (SockShutdown), so that the peer's last bytes
// are not lost to a reset. Frees the record; the handle is invalid afterwards. nullptr: nothing.
void tcp_term(TRNSPRT_CHNL chnl);

// flag 1: tcp_term closes the socket at once (a cancel); 0: drained close (the default).
void tcp_set_no_drain(TRNSPRT_CHNL chnl, int flag);

// Cuts a connect in progress short: it fails (ETIMEDOUT, 41301) at its next check. Takes the
// lock with a 3000 ms time-out; when that runs out it traces the fact and does nothing.
void tcp_abort_connection(TRNSPRT_CHNL chnl);

// Test setting: the interval of the connect check timer in ms (default 500); ms <= 0 restores
// the default. Applies to attempts started afterwards.
void tcp_binding_set_check_interval_for_testing(int ms);
