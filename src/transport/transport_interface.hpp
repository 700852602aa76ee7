#pragma once
// The operations table through which a channel drives its transport. One const table per
// transport ("tcp", "udp", "http"); a channel picks the table by protocol and never calls a
// binding directly.
//
// Threads: every entry may be called from any thread; each binding serialises on its own lock.
// `trnsprt_wait_for_events` runs the binding's event loop on the calling thread (the channel's
// event wait thread) and calls the registered routines from that thread without the binding's
// lock held. A routine that was deregistered may still run once if the loop had already taken a
// snapshot of it; callers must tolerate that.
#include <openssl/bio.h>
#include <sys/socket.h>

#include "messages/miob.hpp"

// A binding's own handle (its record), opaque to the channel.
typedef void* TRNSPRT_CHNL;

// Routine called from the event loop when the transport is readable (incoming) or writable
// (outgoing). `ctx` is the context given at registration.
typedef void (*TRNSPRT_EVENT_RTN)(void* ctx);

// (connect name, connect port, transport parameter, trace level 0..3, trace routine, trace
// context, message block) -> handle, or nullptr after reporting the failure through the block.
// The name is copied; the parameter and the block must outlive the handle.
typedef TRNSPRT_CHNL (*TRNSPRT_INIT)(const char* cnctName, int cnctPort, void* transportParam,
                                     int traceLevel, TRACE_RTN traceRtn, void* traceCtx,
                                     MIOB* miobp);
// (handle, local address out, time-out ms; <= 0 no limit) -> 1 connected, 0 failed (reported).
typedef int (*TRNSPRT_CONNECT)(TRNSPRT_CHNL chnl, struct sockaddr_storage* localAddr,
                               int timeoutMs);
// A new BIO over the connected transport (the binding keeps owning the transport object: the
// BIO is made with close flag 0), or nullptr (reported).
typedef BIO* (*TRNSPRT_GET_BIO)(TRNSPRT_CHNL chnl);
// -> 1 registered, 0 refused (reported with the binding's "incorrect state" message).
typedef int (*TRNSPRT_REGISTER_CALLBACK)(TRNSPRT_CHNL chnl, TRNSPRT_EVENT_RTN rtn, void* ctx);
// Bytes readable now, -1 when not connected.
typedef int (*TRNSPRT_GET_PENDING)(TRNSPRT_CHNL chnl);
// -> 1 when the incoming routine will be called as if data had arrived.
typedef int (*TRNSPRT_FEIGN_INCOMING_EVENT)(TRNSPRT_CHNL chnl);
// -> 0, the new "registered" value.
typedef int (*TRNSPRT_DEREGSITER_CALLBACK)(TRNSPRT_CHNL chnl);
// Runs the event loop until aborted or failed. -> 0 when aborted, -1 when the loop failed or
// the transport was not connected.
typedef int (*TRNSPRT_WAIT_FOR_EVENTS)(TRNSPRT_CHNL chnl);
// Makes a running (or the next) TRNSPRT_WAIT_FOR_EVENTS return.
typedef void (*TRNSPRT_ABORT_EVENTS_WAIT)(TRNSPRT_CHNL chnl);
// Ends and frees everything; waits until the event loop and any connect in progress returned.
// The handle is invalid afterwards.
typedef void (*TRNSPRT_TERM)(TRNSPRT_CHNL chnl);
// Flag 1: close without draining (cancel).
typedef void (*TRNSPRT_SET_NO_DRAIN)(TRNSPRT_CHNL chnl, int flag);
// Cuts short a connect in progress (it fails at its next check).
typedef void (*TRNSPRT_ABORT_CONNECTION)(TRNSPRT_CHNL chnl);

typedef struct transport_interface {
  const char* trnsprt_type;         // "tcp", "udp" or "http"
  TRNSPRT_INIT trnsprt_init;        // create the binding record
  TRNSPRT_CONNECT trnsprt_connect;  // connect, with a deadline
  TRNSPRT_GET_BIO trnsprt_get_bio;  // BIO over the connection
  TRNSPRT_REGISTER_CALLBACK trnsprt_register_incoming_callback;
  TRNSPRT_GET_PENDING trnsprt_get_incoming_pending;           // readable bytes
  TRNSPRT_FEIGN_INCOMING_EVENT trnsprt_feign_incoming_event;  // run incoming without data
  TRNSPRT_DEREGSITER_CALLBACK trnsprt_deregister_incoming_callback;
  TRNSPRT_REGISTER_CALLBACK trnsprt_register_outgoing_callback;
  TRNSPRT_DEREGSITER_CALLBACK trnsprt_deregister_outgoing_callback;
  TRNSPRT_WAIT_FOR_EVENTS trnsprt_wait_for_events;      // event loop on the caller's thread
  TRNSPRT_ABORT_EVENTS_WAIT trnsprt_abort_events_wait;  // make the loop return
  TRNSPRT_TERM trnsprt_term;                            // end and free
  TRNSPRT_SET_NO_DRAIN trnsprt_set_no_drain;            // close without draining
  TRNSPRT_ABORT_CONNECTION trnsprt_abort_connection;    // cut a connect short
} transport_interface;

// The TCP table (tcp_binding.cpp).
const transport_interface* tcp_transport_get_interface(void);
// The UDP and HTTP tables; nullptr while this build has no such transport (the channel then
// refuses the protocol as unsupported).
const transport_interface* udp_transport_get_interface(void);
const transport_interface* http_transport_get_interface(void);
