// Numbered threads, recursive locks and auto-reset events on POSIX threads.
//
// Layout: three fixed tables (threads, locks, events), each with a FIFO free queue, all guarded
// by one process-wide mutex that every operation holds for its whole length and gives up only
// while the caller sleeps on its own condition variable. Every thread known to the layer owns a
// slot in the thread table with one condition variable (on the monotonic clock) on which all of
// its blocking waits sleep; wakers unlink the waiter from the object's queue, leave the result
// in the waiter's slot and signal that one condition variable.
//
// All storage is static and trivially destructible, and the mutex is never destroyed, so
// detached threads that still run at process exit never meet destroyed state. Nothing is
// allocated after initialisation except the per-thread message buffers.
#include "runtime/threads.hpp"

#include <errno.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Thread-exit hook of tls_tid_key (defined below).
static void tls_tid_destructor(void* value);

namespace {

// Object tags: a slot whose tag is not the tag of its kind holds no live object.
constexpr uint32_t kThreadTag = 0x00FF0203u;
constexpr uint32_t kEventTag = 0x01FF0304u;
constexpr uint32_t kLockTag = 0x02FF0405u;

// thread_flags bits.
constexpr int kFlagTimedWait = 1;      // a thread_timed_wait is in progress
constexpr int kFlagCancelPending = 2;  // a cancel of the timed wait is pending
constexpr int kFlagDetached = 4;       // nobody waits for the end; the thread frees itself
constexpr int kFlagRegistered = 8;     // not started here; registered itself
constexpr int kFlagEnded = 16;         // the routine has returned (started threads only)
constexpr int kFlagAuto = 32;          // registered automatically on first use

struct ThreadObj;

// FIFO of threads waiting on one lock or event, linked through ThreadObj::thread_next.
struct WaitQueue {
  ThreadObj* head;
  ThreadObj* tail;
};

struct Lock {
  Lock* lock_next_free;
  uint32_t lock_object_idx;
  uint32_t lock_object_type;
  WaitQueue lock_wait;
  ThreadObj* lock_owner;
  int lock_use_count;
  unsigned lock_order;  // 0 = unordered; used only by the lock-order check
  bool lock_private;    // a thread's termination lock: lives and dies with its thread
};

struct Event {
  Event* event_next_free;
  uint32_t event_object_idx;
  uint32_t event_object_type;
  WaitQueue event_wait;
  int event_signalled;
  bool event_private;  // a thread's private event: lives and dies with its thread
};

#ifdef FERRYBOX_LOCK_ORDER_CHECK
constexpr int kMaxHeldOrdered = 32;
#endif

struct ThreadObj {
  ThreadObj* thread_next;  // link in the free queue or in one wait queue
  uint32_t thread_object_idx;
  uint32_t thread_object_type;
  THREAD_ROUTINE thread_rtn;
  void* thread_parm;
  int thread_num;
  Lock* thread_lock;    // termination lock, held by the thread while it runs
  Event* thread_event;  // private event
  int thread_flags;
  int thread_rc;
  pthread_t thread_os_id;
  pthread_cond_t cond_variable;  // initialised once for the life of the process
  int cond_var_posted;
  void* thread_waiting_obj;
  uint32_t thread_waiting_obj_type;
  int thread_wait_rc;
  int reg_count;     // explicit register_thread calls not yet matched by deregister_thread
  int owned_locks;   // locks whose owner is this thread (termination lock included)
  char* msg_buffer;  // get_thread_msg_buffer; touched only by the thread itself
#ifdef FERRYBOX_LOCK_ORDER_CHECK
  LOCK_ID held_ordered[kMaxHeldOrdered];  // owned locks with a non-zero order
  int held_ordered_count;
#endif
};

template <typename T>
struct FreeQueue {
  T* head;
  T* tail;
  unsigned count;
};

// --- process-wide state (trivially destructible) ---
pthread_mutex_t operationsMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t once_block = PTHREAD_ONCE_INIT;
bool init_ok = false;

ThreadObj threadTable[THREADS_MAX_THREADS];
Lock lockTable[THREADS_MAX_LOCKS];
Event eventTable[THREADS_MAX_EVENTS];
FreeQueue<ThreadObj> freeThreads;
FreeQueue<Lock> freeLocks;
FreeQueue<Event> freeEvents;

int thread_number = 0;
pthread_key_t tls_tid_key;  // value idx+1; its destructor ends the thread's membership
pthread_attr_t thread_attrs;
sigset_t pthread_blocked_sigmask;

// The caller's slot index, THREADS_NONE while it has none.
thread_local uint32_t t_tid = THREADS_NONE;

char shared_msg_buffer[THREADS_MSG_BUFFER_SIZE];

void default_lock_order_handler(LOCK_ID held, unsigned heldOrder, LOCK_ID wanted,
                                unsigned wantedOrder) {
  std::fprintf(stderr,
               "threads: lock order violated: thread %d holds lock %u (order %u) and waits "
               "for lock %u (order %u)\n",
               get_num_thread(), held, heldOrder, wanted, wantedOrder);
  std::abort();
}

std::atomic<LOCK_ORDER_HANDLER> lock_order_handler{&default_lock_order_handler};

#ifdef FERRYBOX_THREADS_TEST_HOOKS
std::atomic<void (*)(void)> timeout_hook{nullptr};
#endif

// --- free queues ---
template <typename T, typename Next>
T* queue_take(FreeQueue<T>& q, Next next) {
  T* obj = q.head;
  if (obj == nullptr) {
    return nullptr;
  }
  q.head = obj->*next;
  if (q.head == nullptr) {
    q.tail = nullptr;
  }
  obj->*next = nullptr;
  --q.count;
  return obj;
}

template <typename T, typename Next>
void queue_give_back(FreeQueue<T>& q, T* obj, Next next) {
  obj->*next = nullptr;
  if (q.tail == nullptr) {
    q.head = obj;
  } else {
    q.tail->*next = obj;
  }
  q.tail = obj;
  ++q.count;
}

// --- wait queues ---
void wait_append(WaitQueue& q, ThreadObj* t) {
  t->thread_next = nullptr;
  if (q.tail == nullptr) {
    q.head = t;
  } else {
    q.tail->thread_next = t;
  }
  q.tail = t;
}

ThreadObj* wait_pop(WaitQueue& q) {
  ThreadObj* t = q.head;
  if (t != nullptr) {
    q.head = t->thread_next;
    if (q.head == nullptr) {
      q.tail = nullptr;
    }
    t->thread_next = nullptr;
  }
  return t;
}

void wait_remove(WaitQueue& q, ThreadObj* t) {
  ThreadObj* prev = nullptr;
  for (ThreadObj* cur = q.head; cur != nullptr; prev = cur, cur = cur->thread_next) {
    if (cur == t) {
      if (prev == nullptr) {
        q.head = cur->thread_next;
      } else {
        prev->thread_next = cur->thread_next;
      }
      if (q.tail == cur) {
        q.tail = prev;
      }
      cur->thread_next = nullptr;
      return;
    }
  }
}

// Releases waiter t with result rc (t has already been unlinked from its queue).
void wake(ThreadObj* t, int rc) {
  t->thread_wait_rc = rc;
  t->cond_var_posted = 1;
  pthread_cond_signal(&t->cond_variable);
}

void wake_all(WaitQueue& q, int rc) {
  while (ThreadObj* t = wait_pop(q)) {
    wake(t, rc);
  }
}

// --- lookups (mutex held) ---
ThreadObj* live_thread(THREAD_ID id) {
  if (id >= THREADS_MAX_THREADS || threadTable[id].thread_object_type != kThreadTag) {
    return nullptr;
  }
  return &threadTable[id];
}

Lock* live_lock(LOCK_ID id) {
  if (id >= THREADS_MAX_LOCKS || lockTable[id].lock_object_type != kLockTag) {
    return nullptr;
  }
  return &lockTable[id];
}

Event* live_event(EVENT_ID id) {
  if (id >= THREADS_MAX_EVENTS || eventTable[id].event_object_type != kEventTag) {
    return nullptr;
  }
  return &eventTable[id];
}

// --- lock ownership (mutex held); every change of owner goes through these two ---
#ifdef FERRYBOX_LOCK_ORDER_CHECK
void held_add(ThreadObj* t, LOCK_ID id) {
  if (t->held_ordered_count < kMaxHeldOrdered) {
    t->held_ordered[t->held_ordered_count++] = id;
  }
}

void held_remove(ThreadObj* t, LOCK_ID id) {
  for (int i = 0; i < t->held_ordered_count; ++i) {
    if (t->held_ordered[i] == id) {
      t->held_ordered[i] = t->held_ordered[--t->held_ordered_count];
      return;
    }
  }
}
#endif

void lock_set_owner(Lock* lk, ThreadObj* t) {
  lk->lock_owner = t;
  lk->lock_use_count = 1;
  ++t->owned_locks;
#ifdef FERRYBOX_LOCK_ORDER_CHECK
  if (lk->lock_order != 0) {
    held_add(t, lk->lock_object_idx);
  }
#endif
}

void lock_clear_owner(Lock* lk) {
  if (ThreadObj* t = lk->lock_owner) {
    --t->owned_locks;
#ifdef FERRYBOX_LOCK_ORDER_CHECK
    if (lk->lock_order != 0) {
      held_remove(t, lk->lock_object_idx);
    }
#endif
  }
  lk->lock_owner = nullptr;
  lk->lock_use_count = 0;
}

// The lock's use count reached 0: give it to the first waiter, or leave it unowned.
void lock_hand_over(Lock* lk) {
  lock_clear_owner(lk);
  if (ThreadObj* next = wait_pop(lk->lock_wait)) {
    lock_set_owner(lk, next);
    wake(next, THREAD_WAIT_DONE);
  }
}

// --- creation and destruction of objects (mutex held) ---
Lock* lock_new() {
  Lock* lk = queue_take(freeLocks, &Lock::lock_next_free);
  if (lk != nullptr) {
    lk->lock_object_type = kLockTag;
    lk->lock_wait = {nullptr, nullptr};
    lk->lock_owner = nullptr;
    lk->lock_use_count = 0;
    lk->lock_order = 0;
    lk->lock_private = false;
  }
  return lk;
}

void lock_free(Lock* lk) {
  lk->lock_object_type = 0;
  wake_all(lk->lock_wait, THREAD_WAIT_ABORTED);
  lock_clear_owner(lk);
  lk->lock_order = 0;
  lk->lock_private = false;
  queue_give_back(freeLocks, lk, &Lock::lock_next_free);
}

Event* event_new() {
  Event* ev = queue_take(freeEvents, &Event::event_next_free);
  if (ev != nullptr) {
    ev->event_object_type = kEventTag;
    ev->event_wait = {nullptr, nullptr};
    ev->event_signalled = 0;
    ev->event_private = false;
  }
  return ev;
}

void event_free(Event* ev) {
  ev->event_object_type = 0;
  wake_all(ev->event_wait, THREAD_WAIT_ABORTED);
  ev->event_signalled = 0;
  ev->event_private = false;
  queue_give_back(freeEvents, ev, &Event::event_next_free);
}

// Takes a thread slot with its termination lock (owned by the new thread) and private event.
// Returns null (nothing taken) when any of the three is exhausted.
ThreadObj* thread_new(int flags, int num) {
  if (freeThreads.count == 0 || freeLocks.count == 0 || freeEvents.count == 0) {
    return nullptr;
  }
  ThreadObj* t = queue_take(freeThreads, &ThreadObj::thread_next);
  t->thread_object_type = kThreadTag;
  t->thread_rtn = nullptr;
  t->thread_parm = nullptr;
  t->thread_num = num;
  t->thread_flags = flags;
  t->thread_rc = 0;
  t->thread_os_id = pthread_t{};
  t->cond_var_posted = 0;
  t->thread_waiting_obj = nullptr;
  t->thread_waiting_obj_type = 0;
  t->thread_wait_rc = 0;
  t->reg_count = 0;
  t->owned_locks = 0;
  t->msg_buffer = nullptr;
#ifdef FERRYBOX_LOCK_ORDER_CHECK
  t->held_ordered_count = 0;
#endif
  t->thread_lock = lock_new();
  t->thread_lock->lock_private = true;
  lock_set_owner(t->thread_lock, t);
  t->thread_event = event_new();
  t->thread_event->event_private = true;
  return t;
}

// Gives back a thread slot together with its event and termination lock (waiters get 2).
void thread_free(ThreadObj* t) {
  event_free(t->thread_event);
  lock_free(t->thread_lock);
  t->thread_event = nullptr;
  t->thread_lock = nullptr;
  t->thread_object_type = 0;
  t->thread_flags = 0;
  queue_give_back(freeThreads, t, &ThreadObj::thread_next);
}

// Hands every lock that t still owns, other than its termination lock, to its first waiter.
void hand_over_owned_locks(ThreadObj* t) {
  int others = t->owned_locks - ((t->thread_lock && t->thread_lock->lock_owner == t) ? 1 : 0);
  for (uint32_t i = 0; others > 0 && i < THREADS_MAX_LOCKS; ++i) {
    Lock* lk = &lockTable[i];
    if (lk->lock_object_type == kLockTag && lk->lock_owner == t && lk != t->thread_lock) {
      lock_hand_over(lk);
      --others;
    }
  }
}

// --- clock ---
timespec deadline_after_us(int64_t us) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  constexpr int64_t kMaxUs = int64_t{1} << 52;  // ~142 years: far enough, no overflow
  if (us > kMaxUs) {
    us = kMaxUs;
  }
  int64_t ns = now.tv_nsec + (us % 1000000) * 1000;
  timespec d{};
  d.tv_sec = now.tv_sec + static_cast<time_t>(us / 1000000) + static_cast<time_t>(ns / 1000000000);
  d.tv_nsec = static_cast<long>(ns % 1000000000);
  return d;
}

// Common wait (mutex held): queue the caller on q and sleep until a waker releases it or the
// time-out passes. A time-out of 0 or below (other than -1) never blocks.
int wait_on(ThreadObj* me, WaitQueue& q, void* obj, uint32_t tag, int timeout) {
  if (timeout != -1 && timeout <= 0) {
    return THREAD_WAIT_TIMEDOUT;
  }
  timespec deadline{};
  if (timeout > 0) {
    deadline = deadline_after_us(int64_t{timeout} * 1000);
  }
  wait_append(q, me);
  me->thread_waiting_obj = obj;
  me->thread_waiting_obj_type = tag;
  me->cond_var_posted = 0;
  int result = THREAD_WAIT_TIMEDOUT;
  while (!me->cond_var_posted) {
    int rc = timeout == -1
                 ? pthread_cond_wait(&me->cond_variable, &operationsMutex)
                 : pthread_cond_timedwait(&me->cond_variable, &operationsMutex, &deadline);
#ifdef FERRYBOX_THREADS_TEST_HOOKS
    if (rc == ETIMEDOUT) {
      if (void (*hook)(void) = timeout_hook.load()) {
        pthread_mutex_unlock(&operationsMutex);
        hook();
        pthread_mutex_lock(&operationsMutex);
      }
    }
#endif
    if (rc != 0 && !me->cond_var_posted) {
      // Not released by a waker: unlink ourselves. A hand-over that raced the time-out has
      // already set cond_var_posted and wins.
      result = rc == ETIMEDOUT ? THREAD_WAIT_TIMEDOUT : THREAD_WAIT_FAILURE;
      wait_remove(q, me);
      me->thread_waiting_obj = nullptr;
      me->thread_waiting_obj_type = 0;
      return result;
    }
  }
  me->cond_var_posted = 0;
  me->thread_waiting_obj = nullptr;
  me->thread_waiting_obj_type = 0;
  return me->thread_wait_rc;
}

// --- initialisation ---
void once_routine() {
  pthread_condattr_t ca;
  if (pthread_condattr_init(&ca) != 0 || pthread_condattr_setclock(&ca, CLOCK_MONOTONIC) != 0) {
    return;
  }
  for (uint32_t i = 0; i < THREADS_MAX_THREADS; ++i) {
    ThreadObj& t = threadTable[i];
    t.thread_object_idx = i;
    if (pthread_cond_init(&t.cond_variable, &ca) != 0) {
      return;
    }
    queue_give_back(freeThreads, &t, &ThreadObj::thread_next);
  }
  pthread_condattr_destroy(&ca);
  for (uint32_t i = 0; i < THREADS_MAX_LOCKS; ++i) {
    lockTable[i].lock_object_idx = i;
    queue_give_back(freeLocks, &lockTable[i], &Lock::lock_next_free);
  }
  for (uint32_t i = 0; i < THREADS_MAX_EVENTS; ++i) {
    eventTable[i].event_object_idx = i;
    queue_give_back(freeEvents, &eventTable[i], &Event::event_next_free);
  }
  if (pthread_key_create(&tls_tid_key, &tls_tid_destructor) != 0) {
    return;
  }
  if (pthread_attr_init(&thread_attrs) != 0 ||
      pthread_attr_setdetachstate(&thread_attrs, PTHREAD_CREATE_DETACHED) != 0) {
    return;
  }
  sigemptyset(&pthread_blocked_sigmask);

  // Adopt the calling thread as thread 0 with termination lock 0 and private event 0.
  ThreadObj* t0 = thread_new(kFlagRegistered | kFlagDetached, 0);
  t0->thread_os_id = pthread_self();
  t_tid = 0;
  pthread_setspecific(tls_tid_key, reinterpret_cast<void*>(uintptr_t{1}));
  init_ok = true;
}

// Runs the one-time initialisation and takes the mutex. False when either fails.
[[nodiscard]] bool enter() {
  if (pthread_once(&once_block, &once_routine) != 0 || !init_ok) {
    return false;
  }
  return pthread_mutex_lock(&operationsMutex) == 0;
}

void leave() {
  pthread_mutex_unlock(&operationsMutex);
}

// The caller's thread object (mutex held). A thread that is neither started nor registered is
// registered here on first use; null only when no slot is free for it.
ThreadObj* self_locked() {
  if (t_tid != THREADS_NONE) {
    return &threadTable[t_tid];
  }
  ThreadObj* t = thread_new(kFlagRegistered | kFlagDetached | kFlagAuto, thread_number + 1);
  if (t == nullptr) {
    return nullptr;
  }
  ++thread_number;
  t->thread_os_id = pthread_self();
  t_tid = t->thread_object_idx;
  pthread_setspecific(tls_tid_key, reinterpret_cast<void*>(uintptr_t{t_tid} + 1));
  return t;
}

// The caller's thread object without registering it (mutex held).
ThreadObj* self_known() {
  return t_tid != THREADS_NONE ? &threadTable[t_tid] : nullptr;
}

// The caller leaves the layer (mutex held): its slot is given up, except slot 0, which keeps
// its objects. Returns the message buffer to free once the mutex is released.
char* forget_self(ThreadObj* me) {
  char* msg = me->msg_buffer;
  me->msg_buffer = nullptr;
  hand_over_owned_locks(me);
  if (me->thread_object_idx != 0) {
    thread_free(me);
  }
  t_tid = THREADS_NONE;
  pthread_setspecific(tls_tid_key, nullptr);
  return msg;
}

// A started thread's routine has returned (mutex held).
char* end_started_thread(ThreadObj* me, int rc) {
  char* msg = me->msg_buffer;
  me->msg_buffer = nullptr;
  me->thread_rc = rc;
  hand_over_owned_locks(me);
  if (me->thread_flags & kFlagDetached) {
    thread_free(me);
  } else {
    me->thread_flags |= kFlagEnded;
    Lock* lk = me->thread_lock;
    if (lk->lock_owner == me) {
      lock_hand_over(lk);
    }
  }
  t_tid = THREADS_NONE;
  pthread_setspecific(tls_tid_key, nullptr);
  return msg;
}

void* our_thr_routine(void* arg) {
  const auto idx = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
  ThreadObj* me = &threadTable[idx];
  pthread_mutex_lock(&operationsMutex);
  me->thread_os_id = pthread_self();
  t_tid = idx;
  pthread_setspecific(tls_tid_key, reinterpret_cast<void*>(uintptr_t{idx} + 1));
  THREAD_ROUTINE rtn = me->thread_rtn;
  void* parm = me->thread_parm;
  pthread_mutex_unlock(&operationsMutex);

  int rc = rtn(parm);

  pthread_mutex_lock(&operationsMutex);
  char* msg = end_started_thread(me, rc);
  pthread_mutex_unlock(&operationsMutex);
  std::free(msg);
  return nullptr;
}

}  // namespace

// Thread-exit hook of tls_tid_key: a thread that ends while still known to the layer (a
// registered thread that did not deregister, an automatically registered one, or a started
// thread that left through pthread_exit) gives up its slot here.
static void tls_tid_destructor(void* value) {
  const auto idx = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value) - 1);
  if (idx >= THREADS_MAX_THREADS || idx != t_tid || pthread_mutex_lock(&operationsMutex) != 0) {
    return;
  }
  ThreadObj* me = &threadTable[idx];
  char* msg = nullptr;
  if (me->thread_object_type == kThreadTag) {
    msg = (me->thread_flags & kFlagRegistered) ? forget_self(me) : end_started_thread(me, -1);
  }
  t_tid = THREADS_NONE;
  pthread_mutex_unlock(&operationsMutex);
  std::free(msg);
}

// ---------------------------------------------------------------------------------------------
// Threads

THREAD_ID start_thread(THREAD_ROUTINE thr_rtn, void* thr_parm) {
  if (!enter()) {
    return THREADS_NONE;
  }
  // The thread number advances even when the start fails.
  const int num = ++thread_number;
  ThreadObj* t = thr_rtn != nullptr ? thread_new(0, num) : nullptr;
  if (t == nullptr) {
    leave();
    return THREADS_NONE;
  }
  t->thread_rtn = thr_rtn;
  t->thread_parm = thr_parm;
  const THREAD_ID id = t->thread_object_idx;
  sigset_t blocked = pthread_blocked_sigmask;
  leave();

  // Nobody else knows the new slot yet, so the thread can be created without the mutex. The
  // new thread inherits the caller's mask plus the layer's blocked set.
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  pthread_t handle;
  int rc = pthread_create(&handle, &thread_attrs, &our_thr_routine,
                          reinterpret_cast<void*>(uintptr_t{id}));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc == 0) {
    return id;
  }
  pthread_mutex_lock(&operationsMutex);
  thread_free(t);
  leave();
  return THREADS_NONE;
}

THREAD_ID register_thread(void) {
  if (!enter()) {
    return THREADS_NONE;
  }
  ThreadObj* me = self_known();
  if (me != nullptr && !pthread_equal(me->thread_os_id, pthread_self())) {
    me = nullptr;  // cannot happen while t_tid is kept per thread; be safe
  }
  if (me == nullptr) {
    me = thread_new(kFlagRegistered | kFlagDetached, thread_number + 1);
    if (me == nullptr) {
      leave();
      return THREADS_NONE;
    }
    ++thread_number;
    me->thread_os_id = pthread_self();
    t_tid = me->thread_object_idx;
    pthread_setspecific(tls_tid_key, reinterpret_cast<void*>(uintptr_t{t_tid} + 1));
  }
  if (me->thread_flags & kFlagRegistered) {
    ++me->reg_count;
  }
  THREAD_ID id = me->thread_object_idx;
  leave();
  return id;
}

int deregister_thread(void) {
  if (!enter()) {
    return 0;
  }
  ThreadObj* me = self_known();
  if (me == nullptr || me->thread_object_type != kThreadTag ||
      !(me->thread_flags & kFlagRegistered)) {
    leave();
    return 0;
  }
  char* msg = nullptr;
  if (me->reg_count > 0) {
    --me->reg_count;
  }
  // The slot goes when the last explicit registration is undone. Slot 0 and automatically
  // registered threads keep theirs until they end.
  if (me->reg_count == 0 && me->thread_object_idx != 0 && !(me->thread_flags & kFlagAuto)) {
    msg = forget_self(me);
  }
  leave();
  std::free(msg);
  return 1;
}

int wait_for_thread_termination(THREAD_ID th_id, int* th_exit_code, int timeout) {
  if (!enter()) {
    return THREAD_WAIT_FAILURE;
  }
  ThreadObj* me = self_locked();
  ThreadObj* t = live_thread(th_id);
  if (me == nullptr || t == nullptr || t == me || (t->thread_flags & kFlagDetached)) {
    leave();
    return THREAD_WAIT_FAILURE;
  }
  Lock* lk = t->thread_lock;
  int result;
  if (lk->lock_owner == nullptr) {
    lock_set_owner(lk, me);
    result = THREAD_WAIT_DONE;
  } else {
    result = wait_on(me, lk->lock_wait, lk, kLockTag, timeout);
  }
  if (result == THREAD_WAIT_DONE) {
    if (th_exit_code != nullptr) {
      *th_exit_code = t->thread_rc;
    }
    if (lk->lock_wait.head != nullptr) {
      // Another collector waits: pass the termination lock on; it frees the slot.
      lock_hand_over(lk);
    } else {
      thread_free(t);
    }
  }
  leave();
  return result;
}

int detach_thread(THREAD_ID th_id) {
  if (!enter()) {
    return 0;
  }
  ThreadObj* t = live_thread(th_id);
  if (t == nullptr) {
    leave();
    return 0;
  }
  if (!(t->thread_flags & kFlagDetached)) {
    Lock* lk = t->thread_lock;
    if (t->thread_flags & kFlagEnded) {
      // Already ended: free it now unless a collector has just been handed the lock.
      if (lk->lock_owner == nullptr) {
        thread_free(t);
      }
    } else {
      t->thread_flags |= kFlagDetached;
      wake_all(lk->lock_wait, THREAD_WAIT_ABORTED);
    }
  }
  leave();
  return 1;
}

int kill_thread(THREAD_ID, int) {
  // Cancelling a thread at an arbitrary point would leave its objects and the data it guards
  // in an unknown state, so forced cancellation is refused.
  return 0;
}

int get_num_thread(void) {
  if (!enter()) {
    return -1;
  }
  ThreadObj* me = self_locked();
  int num = me != nullptr ? me->thread_num : -1;
  leave();
  return num;
}

int get_num_thread_from_id(THREAD_ID th_id) {
  if (th_id >= THREADS_MAX_THREADS || !enter()) {
    return -1;
  }
  int num = threadTable[th_id].thread_num;
  leave();
  return num;
}

THREAD_ID get_object_id_thread(void) {
  if (!enter()) {
    return THREADS_NONE;
  }
  ThreadObj* me = self_locked();
  THREAD_ID id = me != nullptr ? me->thread_object_idx : THREADS_NONE;
  leave();
  return id;
}

int thread_timed_wait(int64_t usWaitTime) {
  if (!enter()) {
    return THREAD_WAIT_FAILURE;
  }
  ThreadObj* me = self_locked();
  if (me == nullptr) {
    leave();
    return THREAD_WAIT_FAILURE;
  }
  // A negative time returns at once and leaves a pending cancellation for the next wait.
  if (usWaitTime < 0) {
    leave();
    return THREAD_WAIT_DONE;
  }
  int result = THREAD_WAIT_DONE;
  if (!(me->thread_flags & kFlagCancelPending) && usWaitTime > 0) {
    const timespec deadline = deadline_after_us(usWaitTime);
    me->thread_flags |= kFlagTimedWait;
    while (!(me->thread_flags & kFlagCancelPending)) {
      int rc = pthread_cond_timedwait(&me->cond_variable, &operationsMutex, &deadline);
      if (rc == ETIMEDOUT) {
        break;
      }
      if (rc != 0) {
        result = THREAD_WAIT_FAILURE;
        break;
      }
    }
    me->thread_flags &= ~kFlagTimedWait;
  }
  if (me->thread_flags & kFlagCancelPending) {
    me->thread_flags &= ~kFlagCancelPending;
    result = THREAD_WAIT_ABORTED;
  }
  leave();
  return result;
}

int cancel_timed_wait(THREAD_ID th_id) {
  if (!enter()) {
    return 0;
  }
  ThreadObj* t = live_thread(th_id);
  if (t == nullptr) {
    leave();
    return 0;
  }
  t->thread_flags |= kFlagCancelPending;
  if (t->thread_flags & kFlagTimedWait) {
    pthread_cond_signal(&t->cond_variable);
  }
  leave();
  return 1;
}

int delay_thread(int msDelay) {
  if (msDelay < 0) {
    return THREAD_WAIT_DONE;
  }
  return thread_timed_wait(int64_t{msDelay} * 1000);
}

int wait_for_thread_event(int timeout) {
  if (!enter()) {
    return THREAD_WAIT_FAILURE;
  }
  ThreadObj* me = self_locked();
  if (me == nullptr) {
    leave();
    return THREAD_WAIT_FAILURE;
  }
  Event* ev = me->thread_event;
  int result = THREAD_WAIT_DONE;
  if (ev->event_signalled) {
    ev->event_signalled = 0;
  } else {
    result = wait_on(me, ev->event_wait, ev, kEventTag, timeout);
  }
  leave();
  return result;
}

namespace {
void post_locked(Event* ev) {
  if (ThreadObj* t = wait_pop(ev->event_wait)) {
    wake(t, THREAD_WAIT_DONE);
  } else {
    ev->event_signalled = 1;
  }
}
}  // namespace

void post_thread_event(THREAD_ID th_id) {
  if (!enter()) {
    return;
  }
  if (ThreadObj* t = live_thread(th_id)) {
    post_locked(t->thread_event);
  }
  leave();
}

int thread_default_blocked_sigmask(const sigset_t* sigMask) {
  if (sigMask == nullptr || !enter()) {
    return 0;
  }
  pthread_blocked_sigmask = *sigMask;
  leave();
  return pthread_sigmask(SIG_BLOCK, sigMask, nullptr) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Events

EVENT_ID create_event(void) {
  if (!enter()) {
    return THREADS_NONE;
  }
  Event* ev = event_new();
  EVENT_ID id = ev != nullptr ? ev->event_object_idx : THREADS_NONE;
  leave();
  return id;
}

void post_event(EVENT_ID ev_id) {
  if (!enter()) {
    return;
  }
  if (Event* ev = live_event(ev_id)) {
    post_locked(ev);
  }
  leave();
}

void clear_event(EVENT_ID ev_id) {
  if (!enter()) {
    return;
  }
  if (Event* ev = live_event(ev_id)) {
    ev->event_signalled = 0;
  }
  leave();
}

int test_event(EVENT_ID ev_id) {
  if (!enter()) {
    return 0;
  }
  Event* ev = live_event(ev_id);
  int signalled = ev != nullptr ? ev->event_signalled : 0;
  leave();
  return signalled;
}

int wait_for_event(EVENT_ID ev_id, int timeout) {
  if (!enter()) {
    return THREAD_WAIT_FAILURE;
  }
  Event* ev = live_event(ev_id);
  ThreadObj* me = ev != nullptr ? self_locked() : nullptr;
  int result = THREAD_WAIT_FAILURE;
  if (me != nullptr) {
    if (ev->event_signalled) {
      ev->event_signalled = 0;
      result = THREAD_WAIT_DONE;
    } else {
      result = wait_on(me, ev->event_wait, ev, kEventTag, timeout);
    }
  }
  leave();
  return result;
}

int destroy_event(EVENT_ID ev_id) {
  if (!enter()) {
    return 0;
  }
  Event* ev = live_event(ev_id);
  // A thread's private event lives and dies with its thread.
  const bool ok = ev != nullptr && !ev->event_private;
  if (ok) {
    event_free(ev);
  }
  leave();
  return ok ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Locks

LOCK_ID create_lock(int locked) {
  if (!enter()) {
    return THREADS_NONE;
  }
  ThreadObj* me = locked ? self_locked() : nullptr;
  Lock* lk = nullptr;
  if (!locked || me != nullptr) {
    lk = lock_new();
    if (lk != nullptr && me != nullptr) {
      lock_set_owner(lk, me);
    }
  }
  LOCK_ID id = lk != nullptr ? lk->lock_object_idx : THREADS_NONE;
  leave();
  return id;
}

int wait_for_lock(LOCK_ID lk_id, int timeout) {
  if (!enter()) {
    return THREAD_WAIT_FAILURE;
  }
  Lock* lk = live_lock(lk_id);
  ThreadObj* me = lk != nullptr ? self_locked() : nullptr;
  if (me == nullptr) {
    leave();
    return THREAD_WAIT_FAILURE;
  }
  if (lk->lock_owner == me) {
    ++lk->lock_use_count;
    leave();
    return THREAD_WAIT_DONE;
  }
#ifdef FERRYBOX_LOCK_ORDER_CHECK
  if (lk->lock_order != 0) {
    LOCK_ID held = THREADS_NONE;
    unsigned heldOrder = lk->lock_order;
    for (int i = 0; i < me->held_ordered_count; ++i) {
      const Lock& h = lockTable[me->held_ordered[i]];
      if (h.lock_order > heldOrder) {
        heldOrder = h.lock_order;
        held = me->held_ordered[i];
      }
    }
    if (held != THREADS_NONE) {
      const unsigned wantedOrder = lk->lock_order;
      leave();
      lock_order_handler.load()(held, heldOrder, lk_id, wantedOrder);
      if (!enter()) {
        return THREAD_WAIT_FAILURE;
      }
      lk = live_lock(lk_id);
      if (lk == nullptr) {
        leave();
        return THREAD_WAIT_FAILURE;
      }
    }
  }
#endif
  int result = THREAD_WAIT_DONE;
  if (lk->lock_owner == nullptr) {
    lock_set_owner(lk, me);
  } else if (lk->lock_owner == me) {
    ++lk->lock_use_count;
  } else {
    // On success the releaser has already made us the owner with use count 1.
    result = wait_on(me, lk->lock_wait, lk, kLockTag, timeout);
  }
  leave();
  return result;
}

void release_lock(LOCK_ID lk_id) {
  if (!enter()) {
    return;
  }
  Lock* lk = live_lock(lk_id);
  if (lk != nullptr && lk->lock_owner != nullptr && lk->lock_owner == self_known()) {
    if (--lk->lock_use_count <= 0) {
      lock_hand_over(lk);
    }
  }
  leave();
}

int test_lock(LOCK_ID lk_id) {
  if (!enter()) {
    return 0;
  }
  Lock* lk = live_lock(lk_id);
  int owned = (lk != nullptr && lk->lock_owner != nullptr) ? 1 : 0;
  leave();
  return owned;
}

int destroy_lock(LOCK_ID lk_id) {
  if (!enter()) {
    return 0;
  }
  Lock* lk = live_lock(lk_id);
  // A thread's termination lock lives and dies with its thread.
  const bool ok = lk != nullptr && !lk->lock_private &&
                  (lk->lock_owner == nullptr || lk->lock_owner == self_known());
  if (ok) {
    lock_free(lk);
  }
  leave();
  return ok ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Diagnostics

int get_thread_wait_state(THREAD_ID th_id, uint32_t* objId) {
  if (objId != nullptr) {
    *objId = THREADS_NONE;
  }
  if (!enter()) {
    return -1;
  }
  int state = -1;
  if (ThreadObj* t = live_thread(th_id)) {
    state = THREAD_BLOCKED_NONE;
    if (t->thread_flags & kFlagTimedWait) {
      state = THREAD_BLOCKED_TIMED;
    } else if (t->thread_waiting_obj_type == kLockTag) {
      state = THREAD_BLOCKED_LOCK;
      if (objId != nullptr) {
        *objId = static_cast<Lock*>(t->thread_waiting_obj)->lock_object_idx;
      }
    } else if (t->thread_waiting_obj_type == kEventTag) {
      state = THREAD_BLOCKED_EVENT;
      if (objId != nullptr) {
        *objId = static_cast<Event*>(t->thread_waiting_obj)->event_object_idx;
      }
    }
  }
  leave();
  return state;
}

// ---------------------------------------------------------------------------------------------
// Lock order check

void set_lock_order(LOCK_ID lk, unsigned order) {
#ifdef FERRYBOX_LOCK_ORDER_CHECK
  if (!enter()) {
    return;
  }
  if (Lock* l = live_lock(lk)) {
    if (ThreadObj* owner = l->lock_owner) {
      if (l->lock_order == 0 && order != 0) {
        held_add(owner, lk);
      } else if (l->lock_order != 0 && order == 0) {
        held_remove(owner, lk);
      }
    }
    l->lock_order = order;
  }
  leave();
#else
  (void)lk;
  (void)order;
#endif
}

void set_lock_order_handler(LOCK_ORDER_HANDLER handler) {
  lock_order_handler.store(handler != nullptr ? handler : &default_lock_order_handler);
}

// ---------------------------------------------------------------------------------------------
// Per-thread message buffer

char* get_thread_msg_buffer(void) {
  if (!enter()) {
    return shared_msg_buffer;
  }
  ThreadObj* me = self_locked();
  char* buf = shared_msg_buffer;
  if (me != nullptr) {
    if (me->msg_buffer == nullptr) {
      me->msg_buffer = static_cast<char*>(std::calloc(1, THREADS_MSG_BUFFER_SIZE));
    }
    if (me->msg_buffer != nullptr) {
      buf = me->msg_buffer;
    }
  }
  leave();
  return buf;
}

#ifdef FERRYBOX_THREADS_TEST_HOOKS
void threads_set_timeout_hook(void (*hook)(void)) {
  timeout_hook.store(hook);
}
#endif
