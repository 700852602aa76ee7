#pragma once
// The UDP transport binding: a channel's transport over one "mxwan" session (udptrans) on an
// ephemeral IPv4 UDP socket, with one connection in it, connected to the server's connection id
// given by the transport parameter (udp_transport_param, channel.hpp). The channel reaches it
// through the table of udp_transport_get_interface() (transport_interface.hpp); the functions
// are declared here for that table and for tests.
//
// Threads and locks: every function may be called from any thread; each takes the record's lock
// (udp_lock, a recursive lock of the thread layer) and releases it before anything that waits:
// name resolution, the session set-up, the connection connect and the event loop's select.
// udp_wait_for_events runs on the calling thread (the channel's event wait thread) and calls the
// registered routines without the lock. udp_term must not be called from a routine that the
// binding's loop runs (it waits for that loop to return).
//
// Ownership: the record owns the session, and the session owns the socket. BIOs made by
// udp_get_bio never release the connection (close flag 0); they must be freed before udp_term.
//
// Messages (through the message block given to udp_channel_init):
//   41500 server='%s' err='%s'           no socket, or no connection in the session
//   41501 server='%s' err='%s'           the session could not be created
//   41502 server='%s' port='%d' err='%s' the session set-up failed (refused, timed out, aborted)
//   41504 server='%s' err='%s'           the connection to the server's connection id failed
//   41505 server='%s'                    no memory (or no lock) for the record
//   41506 err='%s'                       the event loop's select failed
//   41507 api='%s'                       an operation refused in the binding's current state
//   41508 server='%s'                    no transport parameter (no remote connection id)
//   41509 relay='%s' server='%s'         the relay's name did not give exactly one IPv4 address
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "messages/miob.hpp"
#include "runtime/threads.hpp"
#include "transport/transport_interface.hpp"
#include "transport/udptrans_routing.hpp"
#include "transport/udptrans_session.hpp"

// The binding's record (the TRNSPRT_CHNL of the UDP table).
struct udp_channel {
  LOCK_ID udp_lock = THREADS_NONE;
  int udp_sock = -1;           // the session's socket (owned by the session)
  std::string udp_serverName;  // the transfer server
  int udp_serverPort = 0;
  std::string udp_cnctName;  // where to connect: the server itself or a relay
  int udp_cnctPort = 0;
  // A relayed set-up's routing entry (valid when udp_relayed is set): the server's name as
  // target, the relay's address (the connect name resolved for the connect port).
  udptrans::ROUTING_INFO udp_routingInfo{};
  struct sockaddr_storage udp_serverAddr {};  // the address the set-up was sent to
  MIOB* udp_miobp = nullptr;
  udptrans::UDP_SESSION udp_session = nullptr;
  int udp_lclCid = -1;  // local and remote connection ids (-1: none)
  int udp_rmtCid = -1;
  uint8_t udp_sessionConnected = 0;   // session set up and the local connection created
  uint8_t udp_sessionConnecting = 0;  // udp_connect is resolving or setting the session up
  uint8_t udp_aborted = 0;            // udp_abort_events_wait: the loop returns
  uint8_t udp_selectWaiter = 0;       // udp_wait_for_events is running
  uint8_t udp_feignIncomingEvent = 0;
  uint8_t udp_terminating = 0;
  int udp_traceMask = 0;
  void* udp_traceCtx = nullptr;
  TRACE_RTN udp_traceRtn = nullptr;      // transport trace (session lines), level 2 or 3 only
  std::atomic<int> udp_interruptCtl{0};  // interrupt word of the event loop's select
  TRNSPRT_EVENT_RTN udp_incomingCallbackRtn = nullptr;
  void* udp_incomingCallbackCtx = nullptr;
  TRNSPRT_EVENT_RTN udp_outgoingCallbackRtn = nullptr;
  void* udp_outgoingCallbackCtx = nullptr;
  // The connect's deadline (monotonic µs; -1: none); udp_get_bio's connection connect uses what
  // is left of it.
  int64_t udp_connectExpiryTime = -1;
  uint8_t udp_relayed = 0;
  uint8_t udp_connectionConnecting = 0;  // udp_get_bio waits for the server's connection
  uint8_t udp_connectionConnected = 0;
  uint8_t udp_connectAborted = 0;               // udp_abort_connection cut the set-up short
  std::atomic<int> udp_connectInterruptCtl{0};  // interrupt word of udp_get_bio's wait
};

// (connect name, port, transport parameter (udp_transport_param*), trace level 0..3, trace
// routine and context, message block) -> a new record with its socket and session, or nullptr
// after reporting 41508 (no parameter or a negative remote connection id), 41505, 41500 or
// 41501. Names are copied; the block must outlive the record. The session's settings come from
// the parameter's sessionOptions when it is given, else the protocol's defaults. At trace
// level 2 or 3 the session traces (mask 0xA054 / 0xA05D) through traceRtn; the binding's own
// lines go to miobp->traceRtn. Non-zero floor and ceiling rates are applied to the session.
TRNSPRT_CHNL udp_channel_init(const char* cnctName, int cnctPort, void* transportParam,
                              int traceLevel, TRACE_RTN traceRtn, void* traceCtx, MIOB* miobp);

// Sets the session up with the server, directly or through the relay (see
// udp_binding_uses_relay), within timeoutMs (<= 0: the session's own attempt limit), and creates
// the local connection. Names are resolved through the runtime's resolver (a literal address
// without any look-up); a relay name must give exactly one IPv4 address (10 tries, 100 ms
// apart). -> 1 connected (the local address in *localAddr when not null), 0 failed: 41509,
// 41502 or 41500 reported, 41507 when already connected or connecting, or quietly when
// udp_term cut it short. udp_abort_connection makes it fail at once.
int udp_connect(TRNSPRT_CHNL chnl, struct sockaddr_storage* localAddr, int timeoutMs);

// Connects the local connection to the server's connection id and returns a BIO on it (close
// flag 0; the connection is non-blocking). The wait is bounded by what is left of the connect's
// time-out (at least 1 s; 60 s when the connect had none) and ends at once on
// udp_abort_connection or udp_term. A later call returns another BIO on the same connection.
// nullptr with 41504 when the connect fails or times out, 41507 when the session is not
// connected, another udp_get_bio waits, or the binding is terminating.
BIO* udp_get_bio(TRNSPRT_CHNL chnl);

// Store the routine (or clear it) and interrupt a running select, so the loop waits for the new
// set of events at once. Registering incoming is refused (0, 41507) when terminating or without
// a routine; registering outgoing also when not connected. Deregistering -> 0.
int udp_register_incoming_callback(TRNSPRT_CHNL chnl, TRNSPRT_EVENT_RTN rtn, void* ctx);
int udp_deregister_incoming_callback(TRNSPRT_CHNL chnl);
int udp_register_outgoing_callback(TRNSPRT_CHNL chnl, TRNSPRT_EVENT_RTN rtn, void* ctx);
int udp_deregister_outgoing_callback(TRNSPRT_CHNL chnl);
// Bytes queued on the connection, -1 when it has no connected connection or is terminating.
int udp_get_incoming_pending(TRNSPRT_CHNL chnl);
// Makes the loop call the incoming routine once as if data had arrived. -> 1, or 0 when no
// incoming routine is registered or the binding is terminating.
int udp_feign_incoming_event(TRNSPRT_CHNL chnl);

// Runs the event loop on the calling thread: selects on the connection for the registered
// directions and calls the routines (incoming first). -> 0 when ended by udp_abort_events_wait
// or udp_term; -1 when not connected, or when the select failed (41506; the incoming routine,
// or without one the outgoing routine, is called once so that the channel meets the error; the
// engine error number is the select's).
int udp_wait_for_events(TRNSPRT_CHNL chnl);
// Makes a running (or the next) udp_wait_for_events return.
void udp_abort_events_wait(TRNSPRT_CHNL chnl);

// Ends the binding: stops a running loop, a connect and a udp_get_bio in progress (aborting
// them and waiting, 10 ms polls, until they returned), destroys the connection, disconnects a
// connected session (up to 5000 ms; at once after udp_set_no_drain(chnl, 1)), dumps the session
// trace when tracing, terminates the session (which closes the socket) and frees the record.
// nullptr: nothing.
void udp_term(TRNSPRT_CHNL chnl);

// flag 1: the session closes without waiting for queued data to be acknowledged (a cancel).
void udp_set_no_drain(TRNSPRT_CHNL chnl, int flag);

// Cuts a connect or a udp_get_bio in progress short: it fails at once (ETIMEDOUT).
void udp_abort_connection(TRNSPRT_CHNL chnl);

// The binding's table (udp_transport_get_interface returns it).
const transport_interface* udp_binding_get_interface(void);

// True when a connect to cnctName:cnctPort for the server serverName:serverPort goes through a
// relay: the names differ (ignoring case) or the ports differ.
bool udp_binding_uses_relay(const char* cnctName, int cnctPort, const char* serverName,
                            int serverPort);
