#pragma once
// Channels: one connection between the engine and a transfer server over a transport (TCP, the
// UDP transport or the HTTP tunnel). A channel runs its initialisation conversation (transport
// connect, TLS handshake, log-on to the server's process controller with the ITC parameters and
// the encrypted password), then carries either text lines (line mode) or data element buffers
// (data mode), optionally paced to a bandwidth limit.
//
// Threads. Every function may be called from any thread except where noted; each takes the
// channel lock (a recursive engine lock) and releases it before returning. channel_connect and
// channel_logon release the lock while they wait for the initialisation to end. The transport's
// event loop runs on the channel's own event wait thread, which calls the registered incoming
// data routine and the failure routine without the channel lock held. channel_close may be
// called from any thread but the channel's event wait thread; it wakes and waits out every
// thread that is inside the channel before it frees it.
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "messages/miob.hpp"
#include "messages/varsub.hpp"
#include "transport/deb_pool.hpp"
#include "transport/ssl_handler.hpp"
#include "transport/transport_interface.hpp"

typedef enum CHNL_PROTOCOL_CODES {
  CHNL_PROTOCOL_TCP = 1,
  CHNL_PROTOCOL_UDP = 2,
  CHNL_PROTOCOL_HTTP = 3,
} CHNL_PROTOCOL_CODES;

typedef enum CHNL_AUTHENTICATION_MODES {
  CHNL_AUTHENTICATION_NONE = 0,
  CHNL_AUTHENTICATION_ITC = 1,
  CHNL_AUTHENTICATION_SERVER_ONLY = 2,
  CHNL_AUTHENTICATION_MUTUAL = 3,
} CHNL_AUTHENTICATION_MODES;

typedef enum CHNL_ENCRYPTION_MODES {
  CHNL_ENCRYPTION_STRONG = 0,
  CHNL_ENCRYPTION_NONE = 1,
  CHNL_ENCRYPTION_UNSIGNED = 2,  // TLS handshake to authenticate, then traffic in clear
} CHNL_ENCRYPTION_MODES;

typedef enum CHANNEL_MODES {
  CHMODE_LINE = 0,  // text lines
  CHMODE_DATA = 1,  // data element buffers
} CHANNEL_MODES;

typedef enum CHANNEL_OPERATIONAL_STATES {
  CH_IDLE = 0,
  CH_INITIALIZING = 1,
  CH_SSL_CONNECTION_HANDSHAKE = 2,
  CH_CONNECTED = 3,
  CH_LOGGING_ON = 4,
  CH_AUTHENTICATING = 5,
  CH_LOGGED_ON = 6,
  CH_SHUTTING_DOWN = 7,
} CHANNEL_OPERATIONAL_STATES;

// The protocol version a channel announces at log-on.
constexpr int CHANNEL_PROTOCOL_VERSION = 24;
// Size of the receive message buffers (text room, NUL included).
constexpr int CHANNEL_MSG_BUFFER_SIZE = 2048;
// Largest piece of the ITC parameter block sent in one "itc_param " message.
constexpr int CHANNEL_ITC_PIECE_MAX = 1988;

namespace udptrans {
struct udp_session_options;
}

// What the UDP transport receives (copied into the channel; the name is an owned copy).
typedef struct udp_transport_param {
  char udpServerName[256];
  int udpServerPort;
  int udpServerCid;      // the server's UDP connection id
  uint64_t ceilingRate;  // bytes/second, 0 = not set
  uint64_t floorRate;    // bytes/second, 0 = not set
  // The UDP session's settings (not owned; read when the transport is created); nullptr = the
  // protocol's defaults. Tests shorten the session's timings through it.
  const udptrans::udp_session_options* sessionOptions = nullptr;
} udp_transport_param;

// A text message (outgoing at its exact length; receive buffers hold CHANNEL_MSG_BUFFER_SIZE).
typedef struct agent_msg {
  struct agent_msg* msg_next;
  char* msg_ptr;   // current position
  int msg_remLen;  // bytes still to send, or room left when receiving
  int msg_length;
  int msg_kind;      // internal: how the message may be traced (0 text, 1 itc_param, 2 userdata)
  char msg_data[1];  // the text, NUL-terminated, allocated with the record
} agent_msg;

typedef struct channel channel;
typedef channel* CHANNEL;

// Called on the event wait thread, without the channel lock, when the transport has incoming
// data in CH_LOGGED_ON.
typedef void (*INCOMING_DATA_RTN)(void* ctx);
// Called on the event wait thread, without the channel lock, when the transport's event loop
// ended unexpectedly.
typedef void (*FAILURE_CALLBACK_RTN)(void* ctx);

// "unknown", "initializing", ..., "shutting down".
const char* channel_state_text(int state);

// ---------------------------------------------------------------------------------------------
// Creation and configuration

// A new idle channel, or nullptr (modes refused with a trace; memory failure: 41010). A non-zero
// authentication mode requires sslCtx. chName and hostName are copied; sslCtx, miobp and the
// trace context must outlive the channel.
CHANNEL channel_create(const char* chName, const char* hostName, int authMode, int encryptMode,
                       SSL_CTX* sslCtx, TRACE_RTN transportTraceRtn, void* transportTraceCtx,
                       MIOB* miobp);
// Copies *param (the name included) and hands the copy to the UDP transport at connect.
void channel_set_udp_transport_parameter(CHANNEL chnl, const udp_transport_param* param);
// Copies at most 255 characters of proxySpec ("host:port") and hands the copy to the HTTP
// transport at connect.
void channel_set_http_transport_parameter(CHANNEL chnl, const char* proxySpec);

// Connects the transport (timeOut ms, <= 0 no limit), starts the event wait thread, sends
// "connect <host> itc <high|none|off>" and runs the conversation up to CH_CONNECTED (the TLS
// handshake included). itcParameters (not owned; may be nullptr) supplies the channel settings
// and is the table sent at log-on. -> 1 in CH_CONNECTED (CH_LOGGED_ON for a UDP data channel),
// else 0 (reported). Only in CH_IDLE (else 41020, nothing changes).
int channel_connect(CHANNEL chnl, const char* relayName, int relayPort, int protocol, int timeOut,
                    vartable* itcParameters);
// Logs on with the user name and password (copied) and waits (timeOut ms, <= 0 no limit).
// -> 1 in CH_LOGGED_ON, else 0. Only in CH_CONNECTED (else 41022).
int channel_logon(CHANNEL chnl, const char* userName, const char* userPassword, int timeOut);
// Switches to data mode with the pool (not owned). -> 1; 0 unless CH_LOGGED_ON with no line
// message queued or being sent.
int channel_set_data_mode(CHANNEL chnl, deb_pool* debPool);
// Bytes/second (<= 0 unlimited). -> 1; 0 unless CH_LOGGED_ON in data mode, or when the
// bandwidth thread cannot start.
int channel_set_bandwidth_limit(CHANNEL chnl, int bwLimit);

// Incoming data routine: only in CH_LOGGED_ON. -> 1 registered, 0 refused.
int channel_register_incoming_callback(CHANNEL chnl, INCOMING_DATA_RTN rtn, void* ctx);
// Stops incoming events (reason is a trace text). A routine already running may finish.
int channel_deregister_incoming_callback(CHANNEL chnl, const char* reason);
int channel_register_failure_callback(CHANNEL chnl, FAILURE_CALLBACK_RTN rtn, void* ctx);

// The server's protocol version; -1 before CH_CONNECTED; 0 when the server named none.
int channel_get_protocol_version(CHANNEL chnl);
// Copies the SSL handle and flags. -> 1, 0 for no channel.
int channel_get_ssl_info(CHANNEL chnl, ssl_handler_info* info);
// 1 when a handshake was started and did not complete.
int channel_if_ssl_handshake_error(CHANNEL chnl);
// In CH_LOGGED_ON: marks the TLS session as ended so that traffic goes in clear (the server
// closed its side of TLS). -> 1, 0 in another state.
int channel_reset_ssl_state(CHANNEL chnl);
// In CH_LOGGED_ON, encryption modes 0 and 1: a new client handshake on the same handle
// (cleared first; it sends the server name indication again). timeOut in seconds (<= 0 no limit).
// -> 1 done; 0 failed (the channel is then CH_SHUTTING_DOWN) or refused (41025).
int channel_reestablish_ssl_client(CHANNEL chnl, int timeOut);

// ---------------------------------------------------------------------------------------------
// Reading and writing (only in CH_LOGGED_ON; otherwise 41000 / 41002, EINVAL in category 2)

// Bytes read (buffered line bytes first), 0 at end of stream, -1 on error (*err set; EAGAIN in
// category 2 when nothing is there yet). Deferred results come first.
int channel_read(CHANNEL chnl, void* buffer, int size, int* err);
// As channel_read, but goes on reading (one channel lock) until size bytes are there or the
// channel has nothing more for now: -> bytes read (> 0), 0 at end of stream, -1 on error (*err;
// EAGAIN when nothing is there yet). An end or error met after some bytes is deferred to the
// next read. A channel that is shutting down reads as ended (0, no 41000): the data-mode reader
// may still be reading when the session shuts its channel down.
int channel_read_available(CHANNEL chnl, void* buffer, int size, int* err);
// One line without its terminator (NUL-terminated) -> its length, or -1 end of stream, -2 no
// whole line yet (the bytes so far are in buffer: the caller appends the rest), -3 error (*err),
// -4 the line does not fit (size - 1 bytes returned, the rest follows).
int channel_readline(CHANNEL chnl, char* buffer, int size, int* err);
// Waits until a whole line is there (see lorb_readline_complete).
int channel_readline_complete(CHANNEL chnl, char* buffer, int size, int* err);
// One write attempt -> bytes written, or -1 (*err set; EAGAIN when it would block).
int channel_write(CHANNEL chnl, const void* buffer, int length, int* err);
// Writes everything, waiting for the transport between attempts. -> bytes written (length), or
// -1 (*err set).
int channel_write_complete(CHANNEL chnl, const void* buffer, int length, int* err);
// Queues a text message (copied) for sending. -> 1 queued, 0 dropped (write error earlier, no
// memory, wrong state).
int channel_enqueue_msg(CHANNEL chnl, const char* message);
// Queues a data element buffer (data mode, CH_LOGGED_ON); the channel sends deb_remLen bytes from
// deb_ptr and returns the buffer to its pool once sent (or when the channel is closed). -> 1, or
// 0 (the buffer stays the caller's).
int channel_enqueue_deb(CHANNEL chnl, data_element_buffer* debp);
// Makes the incoming routine run when buffered bytes (line buffer, TLS, transport) wait.
void channel_check_incoming_pending(CHANNEL chnl);
// A receive message buffer (length 0, room CHANNEL_MSG_BUFFER_SIZE), or nullptr.
agent_msg* channel_allocate_agent_msg_buffer(CHANNEL chnl);
void channel_deallocate_agent_msg_buffer(CHANNEL chnl, agent_msg* msg);
// 1 when line begins "vuz_pc: " (reported as in the initialisation conversation), else 0.
int channel_check_pc_error(CHANNEL chnl, const char* line);

// ---------------------------------------------------------------------------------------------
// Ending

// In CH_LOGGED_ON: a line-mode queue gets up to about one second to drain (unless the channel
// was cancelled), then CH_SHUTTING_DOWN and both callbacks off.
void channel_shutdown(CHANNEL chnl, const char* reason);
// Marks the channel as cancelled: the transport closes without draining, and queued lines are
// not flushed at shutdown.
void channel_cancel(CHANNEL chnl);
// Cuts a connect or log-on in progress short (any thread, also while another thread waits in
// channel_connect or channel_logon).
void channel_abort_connection(CHANNEL chnl);
// Stops everything and frees the channel. Not from the channel's own event wait thread (refused
// with a trace: the channel stays).
void channel_close(CHANNEL chnl);

// ---------------------------------------------------------------------------------------------
// Pieces of the log-on exposed for tests and the session (pure; no channel needed)

// The ITC block: for each variable of the table in table order, name=value with every line break
// of the value converted (convertNewlineBytes), followed by backslash and 'n'. extra (name,
// value) pairs are set over a private copy of the table first (the table itself is not changed).
bool channel_flatten_itc_block(vartable* itc,
                               const std::vector<std::pair<std::string, std::string>>& extra,
                               std::string& block);
// The "itc_param <piece>\n" messages that carry block (pieces of at most CHANNEL_ITC_PIECE_MAX
// bytes; none for an empty block).
std::vector<std::string> channel_itc_messages(std::string_view block);
// Applies a server's "itc_param" payload (name=value pairs, each followed by backslash and 'n';
// a backslash-n preceded by another backslash belongs to the value) to the table: a pair whose
// name already exists in the table is refused (never replaced or removed), as is a pair without
// a name or '='. refused receives the names of refused pairs. -> pairs added.
int channel_apply_itc_reply(vartable* itc, std::string_view payload,
                            std::vector<std::string>* refused);

// ---------------------------------------------------------------------------------------------
// Test settings

// Replaces the line-mode flush limit at shutdown and the close_notify limit at close (µs);
// values <= 0 restore the defaults (1 s each).
void channel_set_shutdown_timings_for_testing(int64_t flushUs, int64_t closeNotifyUs);

// Makes chnl (CH_IDLE, never connected) a logged-on line-mode channel over bio, which it owns from
// then on: no transport, no event thread, traffic in clear. Only the read and write paths work on
// such a channel (tests drive them over a socket pair). -> 1, 0 when chnl is not idle.
int channel_adopt_bio_for_testing(CHANNEL chnl, BIO* bio);

// Replaces the transport table used for `protocol` (nullptr restores the built-in choice). Lets
// tests run the UDP data channel's conversation over another transport. Never while a channel
// connects.
void channel_set_transport_table_for_testing(int protocol, const transport_interface* table);
