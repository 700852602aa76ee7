// The server command connection: a short TCP connection (optionally through a relay) on which
// a transfer server is asked to switch to TLS and report, as JSON, which host it is. Used by
// the load-balancer probe before the control channel is connected.
//
// Conversation: "connect <host> itc high\n" (relayed) or "serverconnect\n" (direct) in clear;
// the server answers "initiateSSLhandshake\n"; the client runs the TLS client handshake (naming
// the probed server in the server name indication when it is a host name, never the relay
// dialled) and sends "{ \"command\" : \"hostinfo\" }\n"; the server answers one JSON object, read
// whole over as many TLS records as it takes, up to 1023 bytes, before the deadline
// (probe_answer_state, probe_read_answer).
//
// Threads: server_cmd_send_probe runs the transport's event loop on the calling thread; the
// incoming routine runs inside it, a time-out thread ends the wait at the deadline, and
// server_cmd_abort (any thread) ends it at once. One object lock serialises the three.
#ifndef FERRYBOX_ENGINE_TCP_SERVER_CMD_HPP
#define FERRYBOX_ENGINE_TCP_SERVER_CMD_HPP
#include <openssl/ssl.h>
#include <cstddef>
#include "messages/miob.hpp"

typedef struct svr_connect_info svr_connect_info;

// A new idle object on sslContext (not owned; the session's), or null after the trace
// "Insufficient memory for a new svr_connect_info block\n". verifyIdentity: the server's
// certificate must name the host being probed (the channels' certificatevalidate rule).
[[nodiscard]] svr_connect_info* server_cmd_init(SSL_CTX* sslContext, MIOB* miobp,
                                                int verifyIdentity);
// One probe of hostName through relayName:port. Returns 0 when the server named a host (maybe
// an empty name), 15 when a read failed or ended or TLS failed, 63 otherwise (no connection, no
// answer before the deadline, unreadable answer, aborted). Never waits past the deadline.
int server_cmd_send_probe(svr_connect_info* object, const char* hostName, int port,
                          const char* relayName);
// Copies the reported host name (at most size bytes, terminated) or leaves buffer empty.
void server_cmd_get_hostname(svr_connect_info* object, char* buffer, size_t size);
// Ends a probe in progress at once (it returns 63) and makes later probes on this object fail
// at once. Any thread.
void server_cmd_abort(svr_connect_info* object);
// Cleans up and frees the object (null: nothing). Not while a probe runs on it.
void server_cmd_term(svr_connect_info* object);

// Test setting: the wait for the server's answer (default 60000 ms; <= 0 restores it).
void server_cmd_set_timeout_for_testing(int timeoutMs);

#endif  // FERRYBOX_ENGINE_TCP_SERVER_CMD_HPP
