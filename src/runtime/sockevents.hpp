// Socket event loop: the engine's reactor.
//
// A context (sevContextId) holds socket registrations (read, write and exception interests),
// one-shot and repeating timers, and notify events (the way another thread hands work to a
// loop). One thread runs the context's main loop (sevMainloop); the loop waits in ppoll and
// calls the registered callbacks one at a time, never two of one context at once.
//
// Order of work in one turn of the loop: every expired timer (in expiry order, equal expiries in
// registration order), then every socket registration whose event fired (read list, then
// write list, then exception list, each in registration order), then the wait.
//
// Threads. On a thread-safe context (threadSafe != 0) every function below may be called from
// any thread, also from inside a callback of the same context; the context lock (a recursive
// lock of the thread layer) is released while the loop waits and while a callback runs. A
// caller that is not the loop thread wakes the loop after changing registrations, timers,
// feigned events or the abort flag. On a context that is not thread-safe only the thread that
// runs the loop (or, while it does not run, its owner) may call in.
//
// Guarantees worth knowing:
//   - Once sevDeregisterSocketEvent returns, the loop no longer waits on that socket and never
//     calls that registration's callback again, whichever thread deregistered; the caller may
//     close the socket at once. A callback that was already running keeps running: a caller
//     that frees the callback's context must first stop the loop.
//   - Notifications of one notify event are delivered on the loop thread in posting order,
//     each with the sequence number its poster got back; one dispatch delivers at most
//     SEV_NOTIFY_BATCH_LIMIT before the loop gives timers and sockets their turn.
//   - Timers run on the monotonic clock. A repeating timer re-arms from its previous expiry,
//     not from the time its callback ran; when it is late by a whole interval or more, the
//     missed intervals are skipped (it fires once, then keeps its phase).
//   - Contexts wait with ppoll: descriptors of any number (also 1024 and above) are fine.
//
// Registration ids are the addresses of records that the context recycles; an id is valid from
// its registration to its deregistration (or sevTerm) and must not be used afterwards.
#ifndef FERRYBOX_RUNTIME_SOCKEVENTS_HPP
#define FERRYBOX_RUNTIME_SOCKEVENTS_HPP

#include <cstdint>

typedef void* sevContextId;
typedef void* socketEventId;
typedef void* timerEventId;
typedef void* notifyEventId;
typedef void* contextPointer;

typedef enum SOCK_EVENT_TYPES {
  socketReadEvent = 0,
  socketWriteEvent = 1,
  socketExceptionEvent = 2,
} SOCK_EVENT_TYPES;

// Deliveries of one notify dispatch before the loop yields to timers and sockets.
#define SEV_NOTIFY_BATCH_LIMIT 11

// Callback shapes. Callbacks run on the loop thread without the context lock; they may call
// any function of this module on their own context (sevTerm from a callback only aborts).
typedef void (*socketEventCallbackRtn)(contextPointer context, int socket, socketEventId id,
                                       sevContextId sevId);
typedef void (*timerEventCallbackRtn)(contextPointer context, timerEventId id, sevContextId sevId);
typedef void (*notifyEventCallbackRtn)(contextPointer context, int notifyCode, void* notifyContext,
                                       int sequence, notifyEventId id, sevContextId sevId);
// Trace routine: one finished line (at most 255 characters, usually ending in "\n"). Called
// with the context lock held: it must not call back into the context.
typedef void (*traceCallbackRtn)(void* traceContext, const char* text, sevContextId sevId);

// ---------------------------------------------------------------------------------------------
// Context

// Creates a context. threadSafe: see the file comment. precisionTimers is accepted and ignored
// (timers are served by the loop itself). Trace lines of level <= traceLevel go to traceRtn
// (none: no tracing). usePollSyscall selects the trace texts of the poll form ("'poll' ...")
// instead of the select form ("select ..."); both forms wait with ppoll and microsecond
// time-outs. The creating thread counts as the loop thread until a loop runs.
// Returns the context, or nullptr when memory, the lock or the wake-up event cannot be had
// (nothing is left behind).
sevContextId sevInitEx(int threadSafe, int precisionTimers, unsigned traceLevel, void* traceContext,
                       traceCallbackRtn traceRtn, int usePollSyscall);

// sevInitEx(threadSafe, 0, 0, nullptr, nullptr, 0).
sevContextId sevInit(int threadSafe);

// Runs the loop on the calling thread until sevAbort (or sevTerm from another thread) or a
// failing wait. A pending abort makes it return after one turn without waiting. Returns 0 when
// left by an abort, -1 when the wait failed (engine error number set, category 2) or when
// another loop of this context is already running (EBUSY). The loop may be entered again
// after it returned.
int sevMainloop(sevContextId sevId);

// Makes the loop return at its next wait (also a loop that is started later); wakes it when
// called from another thread.
void sevAbort(sevContextId sevId);

// Frees the context when no loop runs on it, whatever the calling thread: every registration,
// timer and notify event goes with it (notify events' own descriptors are closed, the
// registered sockets are not). While the loop runs (called from a callback, or from another
// thread) it only aborts the loop; the caller must call sevTerm again after sevMainloop has
// returned. The id must not be used after the context was freed.
void sevTerm(sevContextId sevId);

// Replaces the trace routine, context and level; ignored when traceRtn is nullptr.
void sevRegisterTraceRtn(sevContextId sevId, unsigned traceLevel, void* traceContext,
                         traceCallbackRtn traceRtn);

// ---------------------------------------------------------------------------------------------
// Socket events

// Registers interest in `type` events of `socket`. A second registration of the same socket and
// type replaces callback and context of the first and returns its id. Returns nullptr for bad
// arguments (socket < 0, no callback, unknown type) or no memory.
socketEventId sevRegisterSocketEvent(sevContextId sevId, int socket, unsigned type,
                                     socketEventCallbackRtn callback, contextPointer context);

// The same, storing the id through idPtr before the context lock is released (a callback
// that fires at once already sees it). Returns 1, or 0 (idPtr untouched) on failure.
int safRegisterSocketEvent(sevContextId sevId, int socket, unsigned type,
                           socketEventCallbackRtn callback, contextPointer context,
                           socketEventId* idPtr);

// Removes a registration (an outstanding event is dropped). When another thread's loop is
// waiting on the socket, waits until the loop has come out of its wait: after the return no
// callback of this registration starts and the socket may be closed. Returns 1, or 0 for an
// unknown id (and for the read registration of a notify event, which goes with the notify
// event). The wait asks nothing of the caller's other locks: the loop answers it as soon as its
// wait returns, needing only the context lock (released for the wait, at any depth).
int sevDeregisterSocketEvent(sevContextId sevId, socketEventId id);

// The same for *idPtr, which is cleared under the lock; nothing (0) when it is already nullptr.
int safDeregisterSocketEvent(sevContextId sevId, socketEventId* idPtr);

// Queues the callback of read registration `id` as if `socket` had become readable (for data
// buffered above the socket). Wakes the loop when called from another thread. Returns 1 when
// `id` is a read registration of `socket`, else 0.
int sevFeignSocketReadEvent(sevContextId sevId, socketEventId id, int socket);

// Calls callback(context, socket, id, sevId) for each registration of `type` that existed when
// the call began and still exists when its turn comes, outside the context lock. Returns the
// number of calls made.
int sevEnumSocketEvents(sevContextId sevId, unsigned type, socketEventCallbackRtn callback,
                        contextPointer context);

// The registration of `socket` for `type`, or nullptr.
socketEventId sevCheckSocketRegistration(sevContextId sevId, int socket, unsigned type);

// ---------------------------------------------------------------------------------------------
// Timers (monotonic clock)

// Registers a timer due in `interval` ms, repeating every `repeatInterval` ms (0: one-shot).
// Returns its id, or nullptr (no callback, no memory).
timerEventId sevRegisterTimerEvent(sevContextId sevId, uint32_t interval, uint32_t repeatInterval,
                                   timerEventCallbackRtn callback, contextPointer context);
int safRegisterTimerEvent(sevContextId sevId, uint32_t interval, uint32_t repeatInterval,
                          timerEventCallbackRtn callback, contextPointer context,
                          timerEventId* idPtr);
// Microsecond form; a negative interval counts as 0, a negative repeat interval is refused.
int safRegisterUsTimerEvent(sevContextId sevId, int64_t usInterval, int64_t usRepeatInterval,
                            timerEventCallbackRtn callback, contextPointer context,
                            timerEventId* idPtr);

// Removes a timer. Returns the µs left until its expiry (0 when due or when its callback is
// running: it then is not re-armed), -1 for an unknown id. The saf form clears *idPtr under
// the lock and returns -1 when it is already nullptr.
int64_t sevDeregisterTimerEvent(sevContextId sevId, timerEventId id);
int64_t safDeregisterTimerEvent(sevContextId sevId, timerEventId* idPtr);

// ---------------------------------------------------------------------------------------------
// Notify events

// Registers a notify event (one eventfd, close-on-exec). Returns its id or nullptr.
notifyEventId sevRegisterNotifyEvent(sevContextId sevId, notifyEventCallbackRtn callback,
                                     contextPointer context);
int safRegisterNotifyEvent(sevContextId sevId, notifyEventCallbackRtn callback,
                           contextPointer context, notifyEventId* idPtr);

// Queues a notification for delivery on the loop thread; any thread may call. Returns the
// sequence number given to it (0, 1, 2, ... per notify event), -1 for an unknown id or no
// memory. Only a post to an empty queue signals the loop.
int sevPostNotifyEvent(sevContextId sevId, notifyEventId id, int notifyCode, void* notifyContext);

// Removes a notify event; its queued notifications are dropped unseen (their notifyContext is
// not touched: a poster whose contexts own memory must purge them first). Returns 1, or 0 for
// an unknown id. The saf form clears *idPtr under the lock (nothing when it is nullptr).
int sevDeregisterNotifyEvent(sevContextId sevId, notifyEventId id);
int safDeregisterNotifyEvent(sevContextId sevId, notifyEventId* idPtr);

// ---------------------------------------------------------------------------------------------
// Test setting

// Replaces the clock that timers read (monotonic microseconds) for every context of the
// process; nullptr restores the real clock (getustimer). For deterministic timer tests only:
// never call it while a loop runs.
void sevSetTimeSourceForTesting(int64_t (*nowUs)(void));

#endif  // FERRYBOX_RUNTIME_SOCKEVENTS_HPP
