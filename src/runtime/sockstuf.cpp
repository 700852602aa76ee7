// Socket utilities and the lingering close. See sockstuf.hpp for the contract.
#include "runtime/sockstuf.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "runtime/common.hpp"
#include "runtime/namesrv_rtns.hpp"
#include "runtime/sockevents.hpp"
#include "runtime/threads.hpp"

namespace {

// Records err as the engine's error number in the socket category; each failing routine below
// reports through it, not through errno alone.
void setSockError(int err) {
  SetErrorNum(err, ERRNUM_CAT_SOCKET);
}

// ---------------------------------------------------------------------------------------------
// Trace of the lingering-close lines

struct TraceSetting {
  std::mutex mu;
  SockTraceRtn rtn = nullptr;
  void* ctx = nullptr;
  // Trace level for the lingering-close context's own event-loop tracing. rtn and ctx receive this
  // file's lines and the forwarded loop lines alike.
  unsigned sevLevel = 0;
};

TraceSetting& traceSetting() {
  static TraceSetting t;
  return t;
}

void sockTrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void sockTrace(const char* fmt, ...) {
  TraceSetting& t = traceSetting();
  SockTraceRtn rtn;
  void* ctx;
  {
    // Only the routine and its context are copied under the lock. Formatting and the call happen
    // after it is released, so a trace routine that calls SockSetTrace does not block on this
    // non-recursive mutex.
    std::lock_guard<std::mutex> g(t.mu);
    rtn = t.rtn;
    ctx = t.ctx;
  }
  if (rtn == nullptr) {
    return;
  }
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  rtn(ctx, "%s", text);  // the finished text is never used as a format
}

// The lingering-close context's own trace lines.
void sevTraceForward(void*, const char* text, sevContextId) {
  // Runs on the lingering-close thread inside the loop's trace call. Loop lines are at most 255
  // characters, so with the prefix they fit sockTrace's buffer.
  sockTrace("sockShutRtns(sev): %s", text);
}

// ---------------------------------------------------------------------------------------------
// Lingering close

SockLingerTimings g_timings;  // written only by SockSetLingerTimings (test setting)
std::mutex g_timingsMutex;

// Returns a copy taken under the mutex, so a caller sees one consistent set even while
// SockSetLingerTimings replaces it.
SockLingerTimings timings() {
  std::lock_guard<std::mutex> g(g_timingsMutex);
  return g_timings;
}

// One started lingering close (SockInitialize to SockFinalize). The thread keeps its own
// reference, so that a thread that outlives SockFinalize's wait still has valid state.
struct Linger {
  std::mutex mu;                    // guards ctx and sockets
  sevContextId ctx = nullptr;       // null once the thread has left its loop
  std::unordered_set<int> sockets;  // sockets lingering now
  EVENT_ID started = THREADS_NONE;  // posted by the thread once ctx is known (or failed)
};

std::mutex g_lifecycleMutex;  // serialises start and end; guards g_thread, g_nsStarted
// Kept apart from g_lifecycleMutex, which SockFinalize holds through its whole drain wait.
// SockShutdown, SockSetTrace and SockLingeringCount take only this one, so a finalize in progress
// does not hold them up.
std::mutex g_lingerMutex;     // guards g_linger (held only briefly)
std::shared_ptr<Linger> g_linger;
THREAD_ID g_thread = THREADS_NONE;
bool g_nsStarted = false;

std::shared_ptr<Linger> currentLinger() {
  std::lock_guard<std::mutex> g(g_lingerMutex);
  return g_linger;
}

// Runs on the lingering-close thread. The registration is removed before close, so the loop no
// longer waits on the descriptor by the time its number can be reused.
void closeLingering(Linger* l, sevContextId sevId, int sock, socketEventId id) {
  sockTrace("sockShutRtns: Disabling received events for and closing socket %d\n", sock);
  sevDeregisterSocketEvent(sevId, id);
  {
    std::lock_guard<std::mutex> g(l->mu);
    l->sockets.erase(sock);
  }
  close(sock);
  sockTrace("sockShutRtns: Socket %d has been closed\n", sock);
}

// Read callback of a lingering socket, on the lingering-close thread.
void drainCallback(contextPointer context, int sock, socketEventId id, sevContextId sevId) {
  Linger* l = static_cast<Linger*>(context);
  sockTrace("sockShutRtns: Receive event for socket %d\n", sock);
  // GetSockPending gives -1 on a failed ioctl, which also lands here and closes the socket.
  int pending = GetSockPending(sock);
  if (pending <= 0) {
    // Readable with nothing to read: the peer has closed (or the socket failed).
    closeLingering(l, sevId, sock, id);
    return;
  }
  sockTrace("sockShutRtns: There are %d bytes pending for socket %d\n", pending, sock);
  char buf[256];
  int remaining = pending;
  // Reads exactly the bytes counted, in chunks of at most 256: 600 pending gives reads of 256, 256
  // and 88. MSG_DONTWAIT keeps a short count from blocking the loop thread.
  while (remaining > 0) {
    size_t want =
        remaining < static_cast<int>(sizeof buf) ? static_cast<size_t>(remaining) : sizeof buf;
    ssize_t n = recv(sock, buf, want, MSG_DONTWAIT);
    if (n > 0) {
      remaining -= static_cast<int>(n);
      sockTrace("sockShutRtns: Discarded %d bytes for socket %d, %d still pending\n",
                static_cast<int>(n), sock, remaining > 0 ? remaining : 0);
      continue;
    }
    if (n == 0) {
      sockTrace("sockShutRtns: End-of-file indication for socket %d\n", sock);
      closeLingering(l, sevId, sock, id);
      return;
    }
    if (errno == EINTR) {
      continue;
    }
    // Fewer bytes than counted were there. The loop is left and the registration stays for the
    // next read event.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    }
    sockTrace("sockShutRtns: Error discarding data for socket %d: %s\n", sock, strerror(errno));
    closeLingering(l, sevId, sock, id);
    return;
  }
  // Exactly what was pending has been read: keep waiting for more.
}

int lingerThreadMain(void* parm) {
  // Takes over the heap-allocated shared_ptr from SockInitialize and frees it on return. The copy
  // in l keeps the Linger alive even after SockFinalize has detached this thread and dropped
  // g_linger.
  std::unique_ptr<std::shared_ptr<Linger>> ref(static_cast<std::shared_ptr<Linger>*>(parm));
  std::shared_ptr<Linger> l = *ref;
  // Thread-safe, because SockShutdown registers sockets from other threads and SockFinalize aborts
  // the loop from another thread.
  sevContextId ctx = sevInit(1);
  if (ctx != nullptr) {
    TraceSetting& t = traceSetting();
    std::lock_guard<std::mutex> g(t.mu);
    sevRegisterTraceRtn(ctx, t.sevLevel, nullptr, sevTraceForward);
  }
  {
    std::lock_guard<std::mutex> g(l->mu);
    // Published under l->mu before started is posted, so SockInitialize reads the final value
    // after its wait; nullptr tells it the context could not be made.
    l->ctx = ctx;
  }
  post_event(l->started);  // also on failure: SockInitialize must never wait for ever
  if (ctx == nullptr) {
    return 1;
  }
  // Returns after sevAbort, from SockFinalize or from SockInitialize's failure path.
  sevMainloop(ctx);
  // On the way out: no new socket may come in, and every socket still lingering is closed.
  std::unordered_set<int> left;
  {
    std::lock_guard<std::mutex> g(l->mu);
    // With ctx cleared under the lock, SockShutdown falls back to its own wait-and-close for any
    // socket handed in from now on. The swap takes every socket still listed, so none is closed
    // twice.
    l->ctx = nullptr;
    left.swap(l->sockets);
  }
  for (int sock : left) {
    socketEventId id = sevCheckSocketRegistration(ctx, sock, socketReadEvent);
    sockTrace("sockShutRtns: Disabling received events for and closing socket %d\n", sock);
    if (id != nullptr) {
      sevDeregisterSocketEvent(ctx, id);
    }
    close(sock);
    sockTrace("sockShutRtns: Socket %d has been closed\n", sock);
  }
  sevTerm(ctx);
  return 0;
}

// Monotonic milliseconds from the engine's microsecond timer, so changes to the wall clock do not
// move deadlines.
int64_t monoMs() {
  int64_t t = 0;
  getustimer(&t);
  return t / 1000;
}

// Returns 0 when the socket is ready for events, 1 on time-out, and -1 on error with the socket
// error set. A negative timeout waits without limit.
int waitFor(int sock, short events, int timeout) {
  int64_t deadline = timeout >= 0 ? monoMs() + timeout : 0;
  for (;;) {
    int left = -1;
    if (timeout >= 0) {
      int64_t l = deadline - monoMs();
      // The remaining time is recomputed after each interrupted poll. A 500 ms wait interrupted
      // after 200 ms polls again for 300 ms, so signals do not stretch the total wait.
      left = l > 0 ? static_cast<int>(l) : 0;
    }
    pollfd p{sock, events, 0};
    int rc = poll(&p, 1, left);
    if (rc > 0) {
      // poll reports a descriptor that is not open as ready with POLLNVAL; that becomes EBADF. Any
      // other returned event, POLLERR and POLLHUP included, counts as ready.
      if (p.revents & POLLNVAL) {
        setSockError(EBADF);
        return -1;
      }
      return 0;
    }
    if (rc == 0) {
      return 1;
    }
    if (errno != EINTR) {
      setSockError(errno);
      return -1;
    }
  }
}

bool validFamily(int family) {
  return family == AF_UNSPEC || family == AF_INET || family == AF_INET6;
}
bool validType(int type) {
  return type == SOCK_STREAM || type == SOCK_DGRAM;
}

constexpr int kMaxAddrs = 10;
constexpr int kBindRetries = 10;

// The wildcard addresses for `port` (no look-up). Returns the count, 0 with the error set.
int wildcardAddrs(int family, int type, unsigned short port, sockaddr_storage* out) {
  // A null node with AI_PASSIVE yields the family's wildcard addresses; AF_UNSPEC may give both an
  // IPv4 and an IPv6 entry. The NUMERIC flags rule out any name look-up.
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_family = family;
  hints.ai_socktype = type;
  char service[8];
  snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  addrinfo* res = nullptr;
  int rc = getaddrinfo(nullptr, service, &hints, &res);
  if (rc != 0) {
    setSockError(ns_lookup_error(rc, errno));
    return 0;
  }
  int count = 0;
  for (addrinfo* ai = res; ai != nullptr && count < kMaxAddrs; ai = ai->ai_next) {
    // Entries larger than sockaddr_storage are skipped, and at most kMaxAddrs are kept to fit the
    // callers' arrays.
    if (ai->ai_addrlen <= sizeof(sockaddr_storage)) {
      out[count] = sockaddr_storage{};
      memcpy(&out[count], ai->ai_addr, ai->ai_addrlen);
      ++count;
    }
  }
  freeaddrinfo(res);
  if (count == 0) {
    setSockError(EINVAL);
  }
  return count;
}

socklen_t addrLen(const sockaddr_storage& a) {
  return static_cast<socklen_t>(getIpAddrLen(reinterpret_cast<const sockaddr*>(&a)));
}

}  // namespace

// =============================================================================================
// Lingering close

int SockInitialize(void) {
  // Concurrent SockInitialize and SockFinalize calls run one after another under this mutex. A
  // second SockInitialize while a thread is running succeeds without starting another.
  std::lock_guard<std::mutex> g(g_lifecycleMutex);
  if (currentLinger() != nullptr) {
    return 1;
  }
  auto l = std::make_shared<Linger>();
  l->started = create_event();
  if (l->started == THREADS_NONE) {
    setSockError(EAGAIN);
    return 0;
  }
  // Heap copy handed to the thread, which takes ownership of it; it is deleted here only when the
  // thread could not be started.
  auto* parm = new std::shared_ptr<Linger>(l);
  THREAD_ID th = start_thread(lingerThreadMain, parm);
  if (th == THREADS_NONE) {
    delete parm;
    destroy_event(l->started);
    setSockError(EAGAIN);
    return 0;
  }
  wait_for_event(l->started, -1);
  sevContextId ctx;
  {
    std::lock_guard<std::mutex> lg(l->mu);
    ctx = l->ctx;
  }
  // A null ctx means the thread failed to make its context and is already returning, so the join
  // is short.
  if (ctx == nullptr) {
    wait_for_thread_termination(th, nullptr, -1);
    destroy_event(l->started);
    setSockError(ENOMEM);
    return 0;
  }
  // The name service starts after the thread so that its failure can undo the thread. nsInit's
  // errno is saved across the abort and join, which may change it.
  if (nsInit() == 0) {
    const int savedErrno = errno;
    {
      std::lock_guard<std::mutex> lg(l->mu);
      if (l->ctx != nullptr) {
        sevAbort(l->ctx);
      }
    }
    wait_for_thread_termination(th, nullptr, -1);
    destroy_event(l->started);
    errno = savedErrno;
    return 0;
  }
  // g_linger is published last, so SockShutdown only sees a Linger whose thread and name service
  // are both running.
  g_nsStarted = true;
  g_thread = th;
  {
    std::lock_guard<std::mutex> lg(g_lingerMutex);
    g_linger = l;
  }
  return 1;
}

void SockFinalize(void) {
  std::lock_guard<std::mutex> g(g_lifecycleMutex);
  const SockLingerTimings t = timings();
  if (std::shared_ptr<Linger> l = currentLinger()) {
    // Sockets handed over meanwhile still linger; the thread closes whatever is left at its end.
    const int64_t start = monoMs();
    for (;;) {
      size_t count;
      {
        std::lock_guard<std::mutex> lg(l->mu);
        count = l->sockets.size();
      }
      // Polling stops once every socket is closed or drainLimitMs has passed. With drainLimitMs
      // 1000 and pollMs 50, the count is checked about 20 times at most.
      if (count == 0 || monoMs() - start >= t.drainLimitMs) {
        break;
      }
      // A pollMs of 0 or less is taken as 1 ms, so the loop never spins.
      std::this_thread::sleep_for(std::chrono::milliseconds(t.pollMs > 0 ? t.pollMs : 1));
    }
    {
      std::lock_guard<std::mutex> lg(l->mu);
      // Read under l->mu because the thread clears ctx on its way out; a null ctx means the loop
      // has already ended.
      if (l->ctx != nullptr) {
        sevAbort(l->ctx);
      }
    }
    if (wait_for_thread_termination(g_thread, nullptr, t.threadWaitMs) != THREAD_WAIT_DONE) {
      detach_thread(g_thread);  // it frees itself when it ends; its state lives on with it
    }
    destroy_event(l->started);
    g_thread = THREADS_NONE;
    std::lock_guard<std::mutex> lg(g_lingerMutex);
    g_linger.reset();
  }
  // nsTerm runs only when SockInitialize's nsInit succeeded, so a finalize without an initialize
  // leaves the name service alone.
  if (g_nsStarted) {
    nsTerm();
    g_nsStarted = false;
  }
  rlimit core{};
  if (getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur != 0) {
    core.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &core);
  }
}

void SockShutdown(int sock) {
  if (sock < 0) {
    return;
  }
  sockTrace("sockShutRtns: SockShutdown called for socket %d\n", sock);
  // Half-closing the send side gives the peer an end of stream, while its data can still be read.
  // Any error other than EBADF, such as a socket that never connected, still goes on to the linger
  // or the close.
  if (shutdown(sock, SHUT_WR) < 0 && errno == EBADF) {
    return;  // not an open descriptor: nothing of ours to close
  }
  std::shared_ptr<Linger> l = currentLinger();
  // Check and registration happen under l->mu, so they cannot interleave with the thread clearing
  // ctx on its way out.
  if (l != nullptr) {
    std::lock_guard<std::mutex> lg(l->mu);
    if (l->ctx != nullptr) {
      if (l->sockets.count(sock) != 0) {
        return;  // already lingering
      }
      // Listed before registering: the drain callback may run (and unlist it) at once.
      l->sockets.insert(sock);
      sockTrace("sockShutRtns: Enabling receive events for socket %d\n", sock);
      // The raw l.get() stays valid for the callback because the thread holds its own shared_ptr
      // until its loop has ended and every remaining socket is closed.
      if (sevRegisterSocketEvent(l->ctx, sock, socketReadEvent, drainCallback, l.get()) !=
          nullptr) {
        return;
      }
      l->sockets.erase(sock);
    }
  }
  // Used when there is no thread (not initialised, already finalised) or registration failed.
  // Waits on the calling thread up to fallbackWaitMs for data or end of stream, then closes
  // whatever the wait returned.
  const int waitMs = timings().fallbackWaitMs;
  sockTrace("sockShutRtns: Waiting for up to %d ms for socket %d to clear\n", waitMs, sock);
  SockRcvWait(sock, waitMs);
  close(sock);
  sockTrace("sockShutRtns: Socket %d has been closed\n", sock);
}

void SockSetTrace(SockTraceRtn traceRtn, void* traceCtx, unsigned sevTraceLevel) {
  {
    TraceSetting& t = traceSetting();
    std::lock_guard<std::mutex> g(t.mu);
    t.rtn = traceRtn;
    t.ctx = traceCtx;
    t.sevLevel = sevTraceLevel;
  }
  // A running lingering-close context gets the new level at once. Its routine stays
  // sevTraceForward, which reads rtn and ctx afresh for each line.
  std::shared_ptr<Linger> l = currentLinger();
  if (l != nullptr) {
    std::lock_guard<std::mutex> lg(l->mu);
    if (l->ctx != nullptr) {
      sevRegisterTraceRtn(l->ctx, sevTraceLevel, nullptr, sevTraceForward);
    }
  }
}

void SockSetLingerTimings(const SockLingerTimings* t) {
  std::lock_guard<std::mutex> g(g_timingsMutex);
  g_timings = t != nullptr ? *t : SockLingerTimings{};
}

int SockLingeringCount(void) {
  std::shared_ptr<Linger> l = currentLinger();
  if (l == nullptr) {
    return 0;
  }
  std::lock_guard<std::mutex> lg(l->mu);
  return static_cast<int>(l->sockets.size());
}

// =============================================================================================
// Waits and options

int SockRcvWait(int sock, int timeout) {
  return waitFor(sock, POLLIN, timeout);
}

int SockSndWait(int sock, int timeout) {
  return waitFor(sock, POLLOUT, timeout);
}

// A nonzero onOffFlag means blocking, so O_NONBLOCK is cleared; zero sets it. F_SETFL is skipped
// when the flags already match.
int SetSockBlocking(int sock, int onOffFlag) {
  int flags = fcntl(sock, F_GETFL);
  if (flags < 0) {
    setSockError(errno);
    return -1;
  }
  int wanted = onOffFlag != 0 ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (wanted != flags && fcntl(sock, F_SETFL, wanted) < 0) {
    setSockError(errno);
    return -1;
  }
  return 0;
}

int SetSockDelay(int sock, int onOffFlag) {
  // Delay on (nonzero) means TCP_NODELAY 0, which leaves Nagle's algorithm on; delay off sets
  // TCP_NODELAY 1.
  int noDelay = onOffFlag == 0 ? 1 : 0;
  if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) < 0) {
    setSockError(errno);
    return -1;
  }
  return 0;
}

// FIONREAD gives the bytes queued for reading now.
int GetSockPending(int sock) {
  int pending = 0;
  if (ioctl(sock, FIONREAD, &pending) < 0) {
    setSockError(errno);
    return -1;
  }
  return pending;
}

namespace {
// Returns the socket itself on success. On failure it returns -1, storing errno in *err when err
// is given and in the socket error.
int setCloexec(int sock, bool on, int* err) {
  int flags = fcntl(sock, F_GETFD);
  if (flags >= 0) {
    int wanted = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    if (wanted == flags || fcntl(sock, F_SETFD, wanted) == 0) {
      return sock;
    }
  }
  const int e = errno;
  if (err != nullptr) {
    *err = e;
  }
  setSockError(e);
  return -1;
}
}  // namespace

int MakeSockUninheritable(int sock, int* err) {
  return setCloexec(sock, true, err);
}

int MakeSockInheritable(int sock, int* err) {
  return setCloexec(sock, false, err);
}

int DupSock(int sock, int inheritFlag, int* err) {
  // dup gives a copy without FD_CLOEXEC, which programs started by exec inherit. F_DUPFD_CLOEXEC
  // sets the flag atomically, leaving no moment in which another thread's exec could inherit the
  // copy.
  int d = inheritFlag != 0 ? dup(sock) : fcntl(sock, F_DUPFD_CLOEXEC, 0);
  if (d < 0) {
    const int e = errno;
    if (err != nullptr) {
      *err = e;
    }
    setSockError(e);
    return -1;
  }
  return d;
}

int sockpair(int sv[2]) {
  for (;;) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
      return 0;
    }
    if (errno != EINTR) {
      setSockError(errno);
      return -1;
    }
  }
}

// =============================================================================================
// Address utilities

int getIpAddrLen(const struct sockaddr* addr) {
  // Returns 0 for null or for a family other than IPv4 and IPv6.
  if (addr == nullptr) {
    return 0;
  }
  switch (addr->sa_family) {
    case AF_INET:
      return static_cast<int>(sizeof(sockaddr_in));
    case AF_INET6:
      return static_cast<int>(sizeof(sockaddr_in6));
    default:
      return 0;
  }
}

int getIpAddrPort(const struct sockaddr* addr) {
  if (addr != nullptr && addr->sa_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  }
  if (addr != nullptr && addr->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  }
  setSockError(EINVAL);
  return -1;
}

int setIpAddrPort(struct sockaddr* addr, unsigned short port) {
  if (addr != nullptr && addr->sa_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(addr)->sin_port = htons(port);
    return 0;
  }
  if (addr != nullptr && addr->sa_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(addr)->sin6_port = htons(port);
    return 0;
  }
  setSockError(EINVAL);
  return -1;
}

int64_t getIpv4AddrAddr(const struct sockaddr* addr) {
  if (addr == nullptr || addr->sa_family != AF_INET) {
    return -1;
  }
  return static_cast<int64_t>(ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr));
}

// Equality test only: 0 for the same family and address, -1 otherwise. It gives no ordering and
// ignores ports.
int cmpIpAddresses(const struct sockaddr* a, const struct sockaddr* b) {
  if (a == nullptr || b == nullptr || a->sa_family != b->sa_family) {
    return -1;
  }
  if (a->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
                   reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr
               ? 0
               : -1;
  }
  if (a->sa_family == AF_INET6) {
    return memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                  &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0
               ? 0
               : -1;
  }
  return -1;
}

// Adds the port to the address test. Both ports are read only after the family has proved to be
// IPv4 or IPv6.
int cmpSockAddresses(const struct sockaddr* a, const struct sockaddr* b) {
  if (cmpIpAddresses(a, b) != 0) {
    return -1;
  }
  return getIpAddrPort(a) == getIpAddrPort(b) ? 0 : -1;
}

int isLoopback(const struct sockaddr* addr) {
  if (addr == nullptr) {
    return 0;
  }
  if (addr->sa_family == AF_INET) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr) == INADDR_LOOPBACK
               ? 1
               : 0;
  }
  if (addr->sa_family == AF_INET6) {
    return memcmp(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, &in6addr_loopback,
                  sizeof(in6_addr)) == 0
               ? 1
               : 0;
  }
  return 0;
}

// =============================================================================================
// Server and client sockets

int serverSocketEx(int protocolFamily, int socketType, int reUseAddr, unsigned short port,
                   int listenQueueLen, const char* localInterfaceName,
                   struct sockaddr_storage* addrUsed) {
  if (!validFamily(protocolFamily) || !validType(socketType)) {
    setSockError(EINVAL);
    return -1;
  }
  sockaddr_storage addrs[kMaxAddrs];
  int count;
  if (localInterfaceName != nullptr && localInterfaceName[0] != '\0') {
    count =
        gethostinfo(localInterfaceName, protocolFamily, port, socketType, 0, 0, addrs, kMaxAddrs);
  } else {
    count = wildcardAddrs(protocolFamily, socketType, port, addrs);
  }
  if (count <= 0) {
    return -1;  // error number set by the look-up
  }
  int chosen = -1;
  int sock = -1;
  int lastErr = EINVAL;
  // Takes the first address whose family can be opened. bind below uses only that address and does
  // not move on to later ones.
  for (int i = 0; i < count && sock < 0; ++i) {
    sock = socket(addrs[i].ss_family, socketType | SOCK_CLOEXEC, 0);
    if (sock >= 0) {
      chosen = i;
    } else {
      lastErr = errno;
    }
  }
  if (sock < 0) {
    setSockError(lastErr);
    return -1;
  }
  const sockaddr_storage& addr = addrs[chosen];
  // SO_REUSEADDR is set again on each attempt because a retry uses a fresh socket.
  for (int attempt = 0;; ++attempt) {
    if (reUseAddr != 0) {
      int one = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (bind(sock, reinterpret_cast<const sockaddr*>(&addr), addrLen(addr)) == 0) {
      break;
    }
    const int e = errno;
    close(sock);
    // With port 0 the kernel chooses the port, so EADDRINUSE is retried on a new socket. Attempts
    // 0 to 9 retry, so bind is tried up to 11 times before the error is returned.
    if (e == EADDRINUSE && port == 0 && attempt < kBindRetries) {
      sock = socket(addr.ss_family, socketType | SOCK_CLOEXEC, 0);
      if (sock >= 0) {
        continue;
      }
      setSockError(errno);
      return -1;
    }
    setSockError(e);
    return -1;
  }
  // Only stream sockets with a positive queue length listen; a zero length leaves a bound socket
  // that is not listening.
  if (socketType == SOCK_STREAM && listenQueueLen > 0 && listen(sock, listenQueueLen) < 0) {
    const int e = errno;
    close(sock);
    setSockError(e);
    return -1;
  }
  if (addrUsed != nullptr) {
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // With port 0, getsockname gives the port the kernel assigned. Otherwise, or when getsockname
    // fails, the chosen address is returned.
    if (port == 0 && getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
      *addrUsed = bound;
    } else {
      *addrUsed = addr;
    }
  }
  return sock;
}

int serverSocket(int protocolFamily, int socketType, int reUseAddr, unsigned short port,
                 int listenQueueLen, struct sockaddr_storage* addrUsed) {
  return serverSocketEx(protocolFamily, socketType, reUseAddr, port, listenQueueLen, nullptr,
                        addrUsed);
}

int clientSocketEx(const char* hostName, int protocolFamily, int socketType, unsigned short port,
                   const char* localInterfaceName, struct sockaddr_storage* addrToUse) {
  if (!validFamily(protocolFamily) || !validType(socketType)) {
    setSockError(EINVAL);
    return -1;
  }
  // A datagram client is a bound datagram socket: the server path with no address reuse and no
  // listen.
  if (socketType == SOCK_DGRAM) {
    return serverSocketEx(protocolFamily, SOCK_DGRAM, 0, port, 0, localInterfaceName, addrToUse);
  }
  const bool noHost = hostName == nullptr || hostName[0] == '\0';
  addrinfo hints{};
  // With no host name, a null node without AI_PASSIVE gives the loopback addresses.
  hints.ai_flags = AI_NUMERICSERV | (noHost ? AI_NUMERICHOST : 0);
  hints.ai_family = protocolFamily;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  char service[8];
  snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  addrinfo* res = nullptr;
  int rc = getaddrinfo(noHost ? nullptr : hostName, service, &hints, &res);
  if (rc != 0) {
    setSockError(ns_lookup_error(rc, errno));
    return -1;
  }
  sockaddr_storage local[kMaxAddrs];
  int localCount = 0;
  // Local addresses are resolved with port 0, so the system picks the local port.
  const bool bindLocal = localInterfaceName != nullptr && localInterfaceName[0] != '\0';
  if (bindLocal) {
    localCount =
        gethostinfo(localInterfaceName, protocolFamily, 0, SOCK_STREAM, 0, 0, local, kMaxAddrs);
    if (localCount <= 0) {
      const int e = errno;
      freeaddrinfo(res);
      errno = e;
      return -1;
    }
  }
  int lastErr = EINVAL;
  int result = -1;
  // Walks the resolved remote addresses until one yields a socket that could be bound; no
  // connection is made here.
  for (addrinfo* ai = res; ai != nullptr && result < 0; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    int sock = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock < 0) {
      lastErr = errno;
      continue;
    }
    // Without a local interface the socket counts as bound already. With one, only local addresses
    // of the remote entry's family are tried.
    bool bound = !bindLocal;
    for (int i = 0; i < localCount && !bound; ++i) {
      if (local[i].ss_family != ai->ai_family) {
        continue;
      }
      if (bind(sock, reinterpret_cast<const sockaddr*>(&local[i]), addrLen(local[i])) == 0) {
        bound = true;
      } else {
        lastErr = errno;
      }
    }
    if (!bound) {
      close(sock);
      continue;
    }
    if (addrToUse != nullptr) {
      *addrToUse = sockaddr_storage{};
      memcpy(addrToUse, ai->ai_addr, ai->ai_addrlen);
    }
    result = sock;
  }
  freeaddrinfo(res);
  if (result < 0) {
    setSockError(lastErr);
  }
  return result;
}

int clientSocket(const char* hostName, int protocolFamily, int socketType, unsigned short port,
                 struct sockaddr_storage* addrToUse) {
  return clientSocketEx(hostName, protocolFamily, socketType, port, nullptr, addrToUse);
}
