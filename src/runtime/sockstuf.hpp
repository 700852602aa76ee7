// Socket utilities of the engine: waits, socket options, close-on-exec handling, address
// helpers, creation of server and client sockets, and the process-wide lingering close (a
// background thread that drains sockets after a half-close and then closes them).
//
// Error convention: a function that fails returns -1 (or the value its comment names) and sets
// the engine error number in category 2 (GetErrorNum(ERRNUM_CAT_SOCKET), runtime/common.hpp):
// a system errno, or a name-service number 1001..1004 for resolver failures.
//
// Every function may be called from any thread; SockInitialize and SockFinalize are called
// once each by the library front (at its start and its end).
#ifndef FERRYBOX_RUNTIME_SOCKSTUF_HPP
#define FERRYBOX_RUNTIME_SOCKSTUF_HPP

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Lingering close

// Starts the lingering-close thread (with its own thread-safe event context) and the name
// service (nsInit). Returns 1 when both started; else 0, and nothing is left running. A second
// call while started returns 1 and does nothing.
int SockInitialize(void);

// Waits (polling every SockLingerTimings::pollMs) until no socket lingers or drainLimitMs have
// passed, stops the lingering-close thread (waiting up to threadWaitMs; sockets still
// lingering are closed at once), stops the name service, and sets the soft core-file size
// limit to 0 when it is not 0 (core files could hold keys and passwords). With the default
// timings it returns within about 10 seconds whatever the peers do.
void SockFinalize(void);

// Shuts `sock` down for sending and hands it over: the lingering-close thread reads and
// discards what the peer still sends until the peer closes (or SockFinalize), then closes it.
// Returns at once. Without a started lingering-close thread it waits up to
// SockLingerTimings::fallbackWaitMs for the socket to become readable and closes it. The
// caller gives up the socket in every case (nothing for a negative or invalid descriptor).
void SockShutdown(int sock);

// Trace routine of the lingering-close lines ("sockShutRtns: ..."); the same shape as the
// message I/O block's trace routine, so that routine can be passed directly.
typedef void (*SockTraceRtn)(void* traceCtx, const char* fmt, ...);

// Sets the routine and context of the lingering-close trace lines (nullptr routine: no
// tracing). The lingering-close event loop's own lines of level <= sevTraceLevel are passed on
// prefixed "sockShutRtns(sev): ". Takes effect for a loop started later as well as the running
// one.
void SockSetTrace(SockTraceRtn traceRtn, void* traceCtx, unsigned sevTraceLevel);

// Time constants of the lingering close, in milliseconds. Tests shorten them; the defaults are
// the values used in production.
struct SockLingerTimings {
  int pollMs = 250;          // SockFinalize: how often it looks at the lingering sockets
  int drainLimitMs = 5000;   // SockFinalize: how long it lets them drain
  int threadWaitMs = 5000;   // SockFinalize: how long it waits for the thread to end
  int fallbackWaitMs = 500;  // SockShutdown without the thread: wait before closing
};

// Replaces the timings (nullptr restores the defaults). Test setting; call it while no
// SockFinalize or SockShutdown runs.
void SockSetLingerTimings(const SockLingerTimings* timings);

// Number of sockets the lingering-close thread holds now (0 when it is not started).
int SockLingeringCount(void);

// ---------------------------------------------------------------------------------------------
// Waits and options

// Waits up to `timeout` ms (-1: no limit) for `sock` to become readable (writable). A hang-up
// or error condition counts as ready (the next read or write reports it). Returns 0 ready,
// 1 time-out, -1 error. An interrupted wait is resumed with the time that is left.
int SockRcvWait(int sock, int timeout);
int SockSndWait(int sock, int timeout);

// onOffFlag non-zero: blocking (clears O_NONBLOCK); 0: non-blocking. Returns 0 or -1.
int SetSockBlocking(int sock, int onOffFlag);

// onOffFlag 0 switches Nagle's algorithm off (sets TCP_NODELAY); non-zero switches it on.
// Returns 0 or -1.
int SetSockDelay(int sock, int onOffFlag);

// Bytes readable now (FIONREAD), -1 on error.
int GetSockPending(int sock);

// Set / clear close-on-exec. Return `sock`, or -1 with the errno stored in *err (when err is
// not null) and the engine error number set.
int MakeSockUninheritable(int sock, int* err);
int MakeSockInheritable(int sock, int* err);

// A duplicate of `sock`, close-on-exec unless inheritFlag is non-zero; -1 as above.
int DupSock(int sock, int inheritFlag, int* err);

// A connected pair of local (Unix-domain) stream sockets in sv[0], sv[1]. Returns 0 or -1.
int sockpair(int sv[2]);

// ---------------------------------------------------------------------------------------------
// Address utilities (on socket addresses of any family; sockaddr_storage or sockaddr_in/in6)

// 16 for IPv4, 28 for IPv6, else 0.
int getIpAddrLen(const struct sockaddr* addr);

// The port in host order; -1 with error 22 for other families (or a null address).
int getIpAddrPort(const struct sockaddr* addr);

// Sets the port (host order). Returns 0, or -1 with error 22 for other families.
int setIpAddrPort(struct sockaddr* addr, unsigned short port);

// The IPv4 address in host order (0 .. 0xFFFFFFFF), -1 for another family.
int64_t getIpv4AddrAddr(const struct sockaddr* addr);

// 0 when family and address are equal, else -1.
int cmpIpAddresses(const struct sockaddr* a, const struct sockaddr* b);

// 0 when family, port and address are equal, else -1.
int cmpSockAddresses(const struct sockaddr* a, const struct sockaddr* b);

// 1 for exactly 127.0.0.1 or ::1, else 0.
int isLoopback(const struct sockaddr* addr);

// ---------------------------------------------------------------------------------------------
// Server and client sockets

// A bound socket of protocolFamily (0 any, AF_INET, AF_INET6) and socketType (SOCK_STREAM or
// SOCK_DGRAM, else error 22) on `port` (0: an ephemeral port), close-on-exec, with
// SO_REUSEADDR when reUseAddr is non-zero, listening with a backlog of listenQueueLen when it
// is a stream socket and listenQueueLen > 0. localInterfaceName, when not null, is a host name
// or address of a local interface (resolved through the name service, at most 10 addresses);
// without it the wildcard address is used (no look-up). The bound address (with the port
// actually given) is copied to addrUsed when not null. Returns the socket or -1. Resolver
// failures map to: system errno; 12 memory; 96 family; 1004 no data; 1003 non-recoverable;
// 1002 try again; 1001 no such name; 22 anything else. A bind to port 0 that meets
// EADDRINUSE is retried a bounded number of times.
int serverSocketEx(int protocolFamily, int socketType, int reUseAddr, unsigned short port,
                   int listenQueueLen, const char* localInterfaceName,
                   struct sockaddr_storage* addrUsed);
int serverSocket(int protocolFamily, int socketType, int reUseAddr, unsigned short port,
                 int listenQueueLen, struct sockaddr_storage* addrUsed);

// Stream: resolves hostName and port (numeric only when hostName is null or empty) and returns
// an unconnected, close-on-exec socket for the first address that works, bound to an address of
// localInterfaceName of the same family when that is given; the peer address goes to
// addrToUse. Datagram: a UDP socket bound on `port` (as serverSocketEx without address reuse
// and without listen); addrToUse then receives the bound address. Unknown family or type: -1
// with error 22.
int clientSocketEx(const char* hostName, int protocolFamily, int socketType, unsigned short port,
                   const char* localInterfaceName, struct sockaddr_storage* addrToUse);
int clientSocket(const char* hostName, int protocolFamily, int socketType, unsigned short port,
                 struct sockaddr_storage* addrToUse);

#endif  // FERRYBOX_RUNTIME_SOCKSTUF_HPP
