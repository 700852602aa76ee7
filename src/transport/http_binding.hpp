#pragma once
// The HTTP transport binding: a channel's transport over one HTTP tunnel session (httptrans),
// to the server directly or through an HTTP proxy given by the transport parameter (a
// "host:port" text, split at its last colon). The channel reaches it through the table of
// http_transport_get_interface() (transport_interface.hpp); the functions are declared here for
// that table and for tests.
//
// Threads and locks: every function may be called from any thread; each takes the record's lock
// (http_lock, a recursive lock of the thread layer) and releases it before anything that waits:
// the tunnel connect and the event loop's select. http_wait_for_events runs on the calling
// thread (the channel's event wait thread) and calls the registered routines without the lock.
// http_term must not be called from a routine that the binding's loop runs.
//
// Ownership: the record owns the session. BIOs made by http_get_bio never terminate the session
// (close flag 0); they must be freed before http_term.
//
// Messages (through the message block given to http_channel_init):
//   41400 server='%s' err='%s'           the session could not be created
//   41401 server='%s' port='%d' err='%s' the tunnel could not be opened
//   41402 server='%s'                    no memory (or no lock) for the record
//   41403 err='%s'                       the event loop's select failed
//   41404 api='%s'                       an operation refused in the binding's current state
//   41405 server='%s'                    the proxy specification is not "host:port"
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "messages/miob.hpp"
#include "runtime/threads.hpp"
#include "transport/httptrans.hpp"
#include "transport/transport_interface.hpp"

// Longest proxy host name accepted (characters).
inline constexpr size_t HTTP_PROXY_HOST_MAX = 127;

// The binding's record (the TRNSPRT_CHNL of the HTTP table).
struct http_channel {
  LOCK_ID http_lock = THREADS_NONE;
  MIOB* http_miobp = nullptr;
  HTTP_SESSION http_session = nullptr;
  std::string http_serverName;  // where the tunnel goes: the server or a relay
  int http_serverPort = 0;
  std::string http_proxyHost;  // empty: no proxy
  int http_proxyPort = 0;
  uint8_t http_useProxy = 0;
  uint8_t http_aborted = 0;       // http_abort_events_wait: the loop returns
  uint8_t http_selectWaiter = 0;  // http_wait_for_events is running
  uint8_t http_feignIncomingEvent = 0;
  uint8_t http_terminating = 0;
  uint8_t http_connected = 0;
  uint8_t http_connecting = 0;        // http_connect is opening the tunnel
  TRACE_RTN http_traceRtn = nullptr;  // session lines, transport trace level 2 or more only
  void* http_traceCtx = nullptr;
  int http_interruptCtl = 0;  // interrupt word of the event loop's select
  TRNSPRT_EVENT_RTN http_incomingCallbackRtn = nullptr;
  void* http_incomingCallbackCtx = nullptr;
  TRNSPRT_EVENT_RTN http_outgoingCallbackRtn = nullptr;
  void* http_outgoingCallbackCtx = nullptr;
};

// Splits a proxy specification "host:port" at its last colon: a host of 1 to 127 characters and
// a decimal port from 1 to 65535. -> true with the parts set, false for anything else.
bool http_parse_proxy_spec(const char* spec, std::string* host, int* port);

// (server name, port, transport parameter (const char* proxy specification or nullptr), trace
// level 0..3, trace routine and context, message block) -> a new record with its session, or
// nullptr after reporting 41405, 41402 or 41400. The session traces through traceRtn at
// trace level 2 or more. Names are copied; the block must outlive the record.
TRNSPRT_CHNL http_channel_init(const char* serverName, int serverPort, void* transportParam,
                               int traceLevel, TRACE_RTN traceRtn, void* traceCtx, MIOB* miobp);
// The same with the session's settings (tests shorten the tunnel's timings through them).
TRNSPRT_CHNL http_channel_init_ex(const char* serverName, int serverPort, const char* proxySpec,
                                  const httptrans_settings* settings, int traceLevel,
                                  TRACE_RTN traceRtn, void* traceCtx, MIOB* miobp);

// Opens the tunnel within timeoutMs (<= 0: the tunnel's first connection check fails it).
// -> 1 connected (the local address in *localAddr when not null; the session non-blocking),
// 0 failed: 41401 reported, 41404 when connected, connecting or terminating, or quietly when
// http_term cut it short. http_abort_connection makes it fail early.
int http_connect(TRNSPRT_CHNL chnl, struct sockaddr_storage* localAddr, int timeoutMs);

// A new BIO on the session (close flag 0), or nullptr (41404 when not connected or terminating).
BIO* http_get_bio(TRNSPRT_CHNL chnl);

// Store the routine (or clear it) and interrupt a running select, so the loop waits for the new
// set of events at once. Registering is refused (0, 41404) when terminating or without a
// routine; registering outgoing also when not connected. Deregistering -> 0.
int http_register_incoming_callback(TRNSPRT_CHNL chnl, TRNSPRT_EVENT_RTN rtn, void* ctx);
int http_deregister_incoming_callback(TRNSPRT_CHNL chnl);
int http_register_outgoing_callback(TRNSPRT_CHNL chnl, TRNSPRT_EVENT_RTN rtn, void* ctx);
int http_deregister_outgoing_callback(TRNSPRT_CHNL chnl);
// Bytes queued for the reader, -1 when not connected or terminating.
int http_get_incoming_pending(TRNSPRT_CHNL chnl);
// Makes the loop call the incoming routine once as if data had arrived. -> 1, or 0 when no
// incoming routine is registered or the binding is terminating.
int http_feign_incoming_event(TRNSPRT_CHNL chnl);

// Runs the event loop on the calling thread (select_loop.hpp). -> 0 when ended by
// http_abort_events_wait or http_term; -1 when not connected, or when the select failed (41403
// reported, no routine called; the engine error number is the select's).
int http_wait_for_events(TRNSPRT_CHNL chnl);
// Makes a running (or the next) http_wait_for_events return.
void http_abort_events_wait(TRNSPRT_CHNL chnl);

// Ends the binding: stops a running loop and a connect in progress (aborting them and waiting,
// 10 ms polls, until they returned: the session is never terminated under a running call),
// terminates the session and frees the record. nullptr: nothing.
void http_term(TRNSPRT_CHNL chnl);

// Nothing to do for a tunnel (its queued bytes go with the session).
void http_set_no_drain(TRNSPRT_CHNL chnl, int flag);

// Cuts a connect in progress short (httptrans_abort_session_connection): a connect waiting for
// the tunnel's open answer fails at once, one waiting for TCP at its next connection check.
void http_abort_connection(TRNSPRT_CHNL chnl);

// The binding's table (http_transport_get_interface returns it).
const transport_interface* http_binding_get_interface(void);
