// Numbered threads, recursive locks and auto-reset events for the transfer engine.
//
// The engine and its transports never use operating-system threads, mutexes or condition
// variables directly. They use the numbered objects of this layer instead:
//   - THREAD_ID: a thread started or registered here (slots 0..255; 0 is the initial thread),
//   - LOCK_ID:   a recursive lock with time-outs and FIFO hand-over (slots 0..8191),
//   - EVENT_ID:  an auto-reset event with time-outs (slots 0..1023).
// An identifier is a plain index into a fixed table, so it can be stored, compared, logged and
// passed between modules without ownership questions. THREADS_NONE (0xFFFFFFFF, -1 as int)
// means "no object" and is what a failed create returns.
//
// Every function may be called from any thread. A thread that calls in without having been
// started by start_thread or registered by register_thread is registered automatically on its
// first call (and deregistered when it ends); it gets an identifier of its own. Slot 0 belongs
// to the thread that made the very first call into the layer and is never freed.
//
// Blocking calls return one of the THREAD_WAIT_* results. Time-outs are in milliseconds: -1
// waits without limit; 0 and any other negative value check once and never block. All
// deadlines are measured on the monotonic clock.
#ifndef FERRYBOX_RUNTIME_THREADS_HPP
#define FERRYBOX_RUNTIME_THREADS_HPP

#include <pthread.h>
#include <signal.h>

#include <cstdint>

typedef uint32_t THREAD_ID;
typedef uint32_t LOCK_ID;
typedef uint32_t EVENT_ID;

// "No object": the value a failed create returns.
#define THREADS_NONE 0xFFFFFFFFu

// Results of every blocking call.
#define THREAD_WAIT_DONE 0      // lock owned / event signalled / thread ended / time elapsed
#define THREAD_WAIT_TIMEDOUT 1  // the time-out passed first
#define THREAD_WAIT_ABORTED 2   // object destroyed, awaited thread detached, or wait cancelled
#define THREAD_WAIT_FAILURE 3   // identifier not valid, target is the caller, or a system error

// Table sizes (valid identifiers are 0 .. size-1).
#define THREADS_MAX_THREADS 256u
#define THREADS_MAX_LOCKS 8192u
#define THREADS_MAX_EVENTS 1024u

// Size of the per-thread message buffer.
#define THREADS_MSG_BUFFER_SIZE 1024u

// A thread routine: takes its argument, returns the thread's exit code.
typedef int (*THREAD_ROUTINE)(void*);

// ---------------------------------------------------------------------------------------------
// Threads

// Starts a thread running thr_rtn(thr_parm) with the layer's blocked-signal set blocked.
// Returns its THREAD_ID, or THREADS_NONE when no thread slot, termination lock or private event
// is free or the system refuses the thread (nothing is left half-built). The caller must either
// collect the thread with wait_for_thread_termination or detach it; otherwise its slot stays
// in use after it ends.
THREAD_ID start_thread(THREAD_ROUTINE thr_rtn, void* thr_parm);

// Makes the calling thread known to the layer (flags registered + detached) and returns its
// identifier; a thread that is already known gets its existing identifier back. Registrations
// are counted: each call must be matched by one deregister_thread. Returns THREADS_NONE when
// no slot is free.
THREAD_ID register_thread(void);

// Undoes one register_thread of the caller. When the count reaches zero the caller's slot is
// given up: locks it still owns are handed to their first waiters, its message buffer is freed,
// its private event and termination lock are destroyed. Returns 1, or 0 when the caller is not
// a registered thread. The initial thread (slot 0) keeps its slot whatever the count.
int deregister_thread(void);

// Waits up to timeout ms for thread th_id to end. On THREAD_WAIT_DONE stores the exit code
// through th_exit_code (when not null) and frees the ended thread's slot. Returns
// THREAD_WAIT_FAILURE for an identifier out of range or not live, a detached thread, or the
// caller itself; THREAD_WAIT_ABORTED when the thread is detached during the wait. Only one
// thread may wait for a given thread; a second concurrent waiter does not block forever.
int wait_for_thread_termination(THREAD_ID th_id, int* th_exit_code, int timeout);

// Marks thread th_id detached: nobody will wait for it, and it frees its own objects at its end
// (at once, when it has already ended). Anyone waiting for its termination is released with
// THREAD_WAIT_ABORTED. Returns 1, or 0 for an identifier that is not a live thread.
int detach_thread(THREAD_ID th_id);

// Forced cancellation of another thread is not supported: always returns 0 (refused).
int kill_thread(THREAD_ID th_id, int th_exit_code);

// The caller's thread number (0 for the initial thread, then 1, 2, 3, ... in order of start or
// registration).
int get_num_thread(void);

// The thread number stored in slot th_id, -1 for an identifier of 256 or more.
int get_num_thread_from_id(THREAD_ID th_id);

// The caller's THREAD_ID.
THREAD_ID get_object_id_thread(void);


// Sleeps usWaitTime microseconds on the monotonic clock. Returns THREAD_WAIT_DONE when the time
// elapsed, THREAD_WAIT_ABORTED when cancelled by cancel_timed_wait (a cancellation that arrived
// before the call is consumed and returns at once), THREAD_WAIT_FAILURE on failure. A negative
// time returns THREAD_WAIT_DONE at once and leaves a pending cancellation pending.
int thread_timed_wait(int64_t usWaitTime);

// Cancels the current or next timed wait of thread th_id. Returns 1, or 0 for an identifier
// that is out of range or not a live thread.
int cancel_timed_wait(THREAD_ID th_id);

// Sleeps msDelay milliseconds through thread_timed_wait and returns its result (so it ends
// early with THREAD_WAIT_ABORTED when cancelled). A negative delay does nothing and returns
// THREAD_WAIT_DONE.
int delay_thread(int msDelay);

// Waits on the caller's private event (auto-reset). Returns a wait result.
int wait_for_thread_event(int timeout);

// Posts the private event of thread th_id (nothing for an identifier that is not valid).
void post_thread_event(THREAD_ID th_id);

// Replaces the set of signals blocked in threads started from now on and blocks them in the
// caller too. Returns 1, or 0 on failure (null set or system error).
int thread_default_blocked_sigmask(const sigset_t* sigMask);

// ---------------------------------------------------------------------------------------------
// Events (auto-reset; a post releases exactly one waiter, or leaves the event signalled when
// nobody waits)

// Returns a new unsignalled event, THREADS_NONE when all are in use.
EVENT_ID create_event(void);

// Signals ev_id: the first waiter is released (the event stays unsignalled), or the event
// becomes signalled when none waits. Nothing for an identifier that is not valid.
void post_event(EVENT_ID ev_id);

// Makes ev_id unsignalled. Nothing for an identifier that is not valid.
void clear_event(EVENT_ID ev_id);

// 1 when ev_id is signalled, else 0 (also for an identifier that is not valid). No change.
int test_event(EVENT_ID ev_id);

// Waits up to timeout ms for ev_id. The event is unsignalled when the wait returns. Returns a
// wait result (THREAD_WAIT_ABORTED when the event is destroyed during the wait).
int wait_for_event(EVENT_ID ev_id, int timeout);

// Destroys ev_id; every waiter is released with THREAD_WAIT_ABORTED. Returns 1, or 0 when not
// valid.
int destroy_event(EVENT_ID ev_id);

// ---------------------------------------------------------------------------------------------
// Locks (recursive; a release to use count 0 hands the lock directly to the first waiter)

// Returns a new lock, THREADS_NONE when all are in use. With locked non-zero the caller owns it
// with use count 1.
LOCK_ID create_lock(int locked);

// Takes lk_id, waiting up to timeout ms. THREAD_WAIT_DONE means the caller now owns the lock
// (re-entrant: each success must be matched by one release_lock). Any other result means the
// caller does not own it (THREAD_WAIT_ABORTED: destroyed during the wait).
int wait_for_lock(LOCK_ID lk_id, int timeout);

// Releases one level of the caller's ownership of lk_id. Nothing when the caller is not the
// owner or the identifier is not valid.
void release_lock(LOCK_ID lk_id);

// 1 when lk_id is owned by any thread, else 0.
int test_lock(LOCK_ID lk_id);

// Destroys lk_id when it is unowned or owned by the caller; waiters are released with
// THREAD_WAIT_ABORTED. Returns 1, or 0 when not valid or owned by another thread.
int destroy_lock(LOCK_ID lk_id);

// ---------------------------------------------------------------------------------------------
// Diagnostics

// What thread th_id is blocked on at this moment.
#define THREAD_BLOCKED_NONE 0   // not blocked in the layer
#define THREAD_BLOCKED_LOCK 1   // in wait_for_lock or wait_for_thread_termination
#define THREAD_BLOCKED_EVENT 2  // in wait_for_event or wait_for_thread_event
#define THREAD_BLOCKED_TIMED 3  // in thread_timed_wait or delay_thread

// Returns one of THREAD_BLOCKED_*, or -1 when th_id is not a live thread. When objId is not
// null and the thread waits on a lock or event, stores that object's identifier there (else
// THREADS_NONE). A snapshot for logs and tests; it may be stale as soon as it returns.
int get_thread_wait_state(THREAD_ID th_id, uint32_t* objId);

// ---------------------------------------------------------------------------------------------
// Lock order check (active only in builds with FERRYBOX_LOCK_ORDER_CHECK defined; elsewhere
// set_lock_order records nothing and the lock path does not look at orders)

// Gives lk_id an order (0 = unordered, the default; reset when the lock is destroyed). A thread
// that holds a lock of order h and waits for a lock of order w with 0 < w < h that it does not
// already own violates the order; the handler is then called before the wait, without the
// layer's internal mutex held.
void set_lock_order(LOCK_ID lk, unsigned order);

typedef void (*LOCK_ORDER_HANDLER)(LOCK_ID held, unsigned heldOrder, LOCK_ID wanted,
                                   unsigned wantedOrder);

// Replaces the violation handler (null restores the default: a message on stderr, then abort).
void set_lock_order_handler(LOCK_ORDER_HANDLER handler);

// ---------------------------------------------------------------------------------------------
// Per-thread message buffer

// A THREADS_MSG_BUFFER_SIZE-byte buffer owned by the calling thread, allocated (zeroed) on first
// use and freed by the layer when the thread ends or deregisters. Valid until then; the caller
// must not free it. When no buffer can be given (allocation failure, or a thread outside the
// layer's tables) a shared static buffer is returned instead.
char* get_thread_msg_buffer(void);

#ifdef FERRYBOX_THREADS_TEST_HOOKS
// Test builds only: called on the waiting thread, without the internal mutex, when a lock or
// event wait has timed out and before the wait tells a time-out from a hand-over or post that
// arrived in the meantime. The hook must not call into the layer from its own thread.
void threads_set_timeout_hook(void (*hook)(void));
#endif

#endif  // FERRYBOX_RUNTIME_THREADS_HPP
