// The HTTP tunnel transport: a channel's byte stream carried through HTTP requests and
// responses, to the transfer server directly or through an HTTP proxy, for networks where only
// HTTP gets through.
//
// One session owns one TCP connection (to the server, or to the proxy), one HTTP thread running
// a socket event context of its own, and fixed pools of 256 outgoing and 256 incoming data
// buffers of 32 000 bytes. The tunnel is half-duplex: at most one request is outstanding; queued
// outgoing data goes out in the next request, the server's data comes back in the responses,
// and an idle session polls. Applications see a socket-like interface.
//
// Return values: -1 on failure with the engine error number set (category 2, the socket
// category) unless a function says otherwise. Every call is traced on entry and exit
// ("<name> API entry: ...", "<name> API exit: ...") through the session's trace routine.
//
// Threads: any application thread may call send, recv, select, select_interrupt, get_pending,
// set_session_mode, cntrl and abort_session_connection at any time; httptrans_term must not run
// concurrently with any other call on the session (the owner guarantees it). No call waits while
// holding the session lock.
#ifndef FERRYBOX_TRANSPORT_HTTPTRANS_HPP
#define FERRYBOX_TRANSPORT_HTTPTRANS_HPP

#include <cstdint>

typedef struct http_session http_session;
typedef http_session* HTTP_SESSION;

// printf-style trace routine: the trace context, a format and its arguments.
typedef void (*SIMPLE_TRC_RTN)(void* ctx, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

enum SESSION_MODES { HTTP_BLOCKING = 0, HTTP_NONBLOCKING = 1 };
enum HTTP_CTL_CMDS { CMD_GET_LOCAL_SOCK_ADDRESS = 1 };

// Size of the local address httptrans_cntrl(CMD_GET_LOCAL_SOCK_ADDRESS) copies out.
inline constexpr int HTTPTRANS_SOCK_ADDRESS_SIZE = 128;

// Every duration of the session, with the protocol's values as defaults. Tests shorten them;
// the program never changes them.
struct httptrans_settings {
  int pollIntervalMs = 500;       // the poll tick (also the response wait tick)
  int responseTimeoutTicks = 80;  // ticks without progress before ETIMEDOUT
  int slowResponseTicks = 2;      // ticks after a request before a response counts as slow
  int probeDelayMs = 100;         // delayed poll after a request that carried data
  int connectCheckMs = 500;       // connection check while the TCP connect is in progress
  int resolveRetries = 10;        // host look-up attempts
  int resolveRetryDelayMs = 100;  // between look-up attempts
  // The wall clock in milliseconds since the epoch (the requests' "unique" parameter); nullptr
  // = the system clock.
  int64_t (*wallClockMs)(void) = nullptr;
};

// A new session for serverName:serverPort, through proxyName:proxyPort when proxyName is not
// empty (names are copied, at most 127 characters each). Resolves the host to connect to and
// allocates every buffer; starts no thread and opens no socket. Returns nullptr with the error
// set (12, or the look-up's error) on failure, leaving nothing behind.
HTTP_SESSION httptrans_init(const char* serverName, int serverPort, const char* proxyName,
                            int proxyPort, SIMPLE_TRC_RTN traceRtn, void* traceCtx);
// The same with settings (copied; nullptr = defaults).
HTTP_SESSION httptrans_init_ex(const char* serverName, int serverPort, const char* proxyName,
                               int proxyPort, const httptrans_settings* settings,
                               SIMPLE_TRC_RTN traceRtn, void* traceCtx);

// Starts the HTTP thread, connects TCP within timeOut ms (< 1: the first connection check fails
// it) and opens the tunnel. 0 when the tunnel is open; -1 with the recorded error otherwise
// (22 when already connected, ETIMEDOUT, ECONNREFUSED for a refused request, EMSGSIZE, a
// socket error). A session is connected once.
int httptrans_connect(HTTP_SESSION sess, int timeOut);

// Queues bufferLength bytes for the server. Returns the bytes taken (all of them in blocking
// mode, which waits for free buffers), 0 for a length <= 0, or -1 (EAGAIN in non-blocking mode
// with no free buffer, ECONNABORTED once the session ended).
int httptrans_send(HTTP_SESSION sess, const void* buffer, int bufferLength);

// Copies received bytes into buffer. Returns the bytes copied, 0 for a size <= 0, or -1
// (EAGAIN in non-blocking mode with nothing queued; ECONNABORTED once the session ended and
// everything queued was read).
int httptrans_recv(HTTP_SESSION sess, void* buffer, int bufferSize);

// Waits until reading (incoming data queued) or writing (more than 127 free outgoing buffers)
// is possible for the directions asked (*readMask / *writeMask non-zero; either pointer may be
// nullptr), at most timeOut ms (< 0: no limit). 0 with the masks set to what is ready; 1 when
// interrupted or timed out (both masks 0; the interrupt word is cleared); -1 with ECONNABORTED
// once the session ended. With both mask pointers given and both flags 0 it waits for the
// interrupt, the time-out or the session's end. Without any mask pointer or without an
// interrupt word it does not wait: it sets the masks given to what is ready now and returns 0,
// or 1 when the interrupt word was set (it is cleared).
int httptrans_select(HTTP_SESSION sess, int* readMask, int* writeMask, int timeOut,
                     int* interruptCtrl);

// Sets *interruptCtrl and wakes the select waiting with that word. 1 when one was woken, 0 when
// none waited, -1 with 22 for no word.
int httptrans_select_interrupt(HTTP_SESSION sess, int* interruptCtrl);

// Bytes queued for the reader.
int httptrans_get_pending(HTTP_SESSION sess);

// HTTP_BLOCKING or HTTP_NONBLOCKING; -1 (no error number) for another mode, which is left
// unchanged.
int httptrans_set_session_mode(HTTP_SESSION sess, int mode);

// CMD_GET_LOCAL_SOCK_ADDRESS copies the HTTPTRANS_SOCK_ADDRESS_SIZE-byte local address to
// cmdArg -> 0; another command -> -1 with 22.
int httptrans_cntrl(HTTP_SESSION sess, int cmd, void* cmdArg);

// Ends a connect in progress: one waiting for the tunnel's open answer returns -1 at once, one
// still waiting for TCP fails at its next connection check with ETIMEDOUT.
void httptrans_abort_session_connection(HTTP_SESSION sess);

// Ends the session: stops the HTTP thread, closes the socket and frees everything. Must not run
// concurrently with another call on the session.
void httptrans_term(HTTP_SESSION sess);

#endif  // FERRYBOX_TRANSPORT_HTTPTRANS_HPP
