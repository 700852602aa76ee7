// Socket event loop. See sockevents.hpp for the contract.
//
// Layout of a context:
//   - three socket registration lists (read, write, exception) in registration order, and the
//     FIFO of registrations whose event fired and whose callback is still to be called;
//   - the active timer queue sorted by expiry, the FIFO of expired timers, the running timer;
//   - the notify events, each an eventfd whose read registration is the notify dispatcher;
//   - free lists of every record kind (records live in deques, so ids stay valid addresses
//     until sevTerm and steady operation does not allocate).
// On a thread-safe context everything is guarded by one recursive lock of the thread layer,
// held by the loop except while it waits and while a callback runs.
#include "runtime/sockevents.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <thread>
#include <vector>

#include "runtime/common.hpp"
#include "runtime/threads.hpp"

namespace {

// ---------------------------------------------------------------------------------------------
// Intrusive doubly linked list over a member hook.

template <class T>
struct Link {
  // Both hooks are null while the record is on no list through this hook; remove() resets them, so
  // a record taken off a list never keeps pointers into it.
  T* prev = nullptr;
  T* next = nullptr;
};

// The list does not own its records: it only links them through the member hook H. A record can
// sit on one list per hook at a time, which is why SocketEventReg has two hooks. size() is kept as
// a counter, while contains() is a linear scan.
template <class T, Link<T> T::*H>
class IList {
 public:
  T* front() const { return head_; }
  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return count_; }
  // Static, so code can walk a list from front() without holding the list object, as findSocketReg
  // and the enumeration loops do.
  static T* next(const T* x) { return (x->*H).next; }

  // Appends at the tail. For example, on a list A,B, push_back(C) links B to C and makes C the
  // tail, and the count goes from 2 to 3.
  void push_back(T* x) {
    (x->*H).prev = tail_;
    (x->*H).next = nullptr;
    if (tail_ != nullptr) {
      (tail_->*H).next = x;
    } else {
      head_ = x;
    }
    tail_ = x;
    ++count_;
  }
  // Inserts x after pos (at the front when pos is nullptr).
  void insert_after(T* pos, T* x) {
    // A null pos means there is no predecessor, so x becomes the new head. insertTimerLocked
    // relies on this when no active timer expires at or before the new one, and
    // registerNotifyLocked uses it to put the newest notify event first.
    if (pos == nullptr) {
      (x->*H).prev = nullptr;
      (x->*H).next = head_;
      if (head_ != nullptr) {
        (head_->*H).prev = x;
      } else {
        tail_ = x;
      }
      head_ = x;
    } else {
      (x->*H).prev = pos;
      (x->*H).next = (pos->*H).next;
      if ((pos->*H).next != nullptr) {
        ((pos->*H).next->*H).prev = x;
      } else {
        tail_ = x;
      }
      (pos->*H).next = x;
    }
    ++count_;
  }
  // x must currently be on this list through hook H; nothing here checks that, and head, tail and
  // count are adjusted on that assumption.
  void remove(T* x) {
    if ((x->*H).prev != nullptr) {
      ((x->*H).prev->*H).next = (x->*H).next;
    } else {
      head_ = (x->*H).next;
    }
    if ((x->*H).next != nullptr) {
      ((x->*H).next->*H).prev = (x->*H).prev;
    } else {
      tail_ = (x->*H).prev;
    }
    (x->*H).prev = (x->*H).next = nullptr;
    --count_;
  }
  // Returns null on an empty list. Loops of the form while (T* x = pop_front()) rely on this to
  // end.
  T* pop_front() {
    T* x = head_;
    if (x != nullptr) {
      remove(x);
    }
    return x;
  }
  // deregisterTimerLocked uses this scan to find out which timer list holds a record before it
  // unlinks the record.
  bool contains(const T* x) const {
    for (T* p = head_; p != nullptr; p = (p->*H).next) {
      if (p == x) {
        return true;
      }
    }
    return false;
  }

 private:
  T* head_ = nullptr;
  T* tail_ = nullptr;
  std::size_t count_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Records

struct SocketEventReg {
  Link<SocketEventReg> link;     // its type list, or the free list
  // A second hook so that a fired registration can wait on the outstanding queue while it stays on
  // its type list.
  Link<SocketEventReg> outLink;  // the outstanding queue
  int socket = -1;
  socketEventCallbackRtn callback = nullptr;
  void* context = nullptr;
  unsigned type = 0;
  // True from registration until deregistration. notifyDispatch and sevEnumSocketEvents check it
  // again after they have dropped and retaken the lock.
  bool live = false;
  // Set while the record is on the outstanding queue. It keeps a socket that is reported ready
  // twice, or feigned and then really ready, from being queued twice.
  bool outstanding = false;
  uint64_t enumVector = 0;  // mark of the enumeration that last took a snapshot of it
  // Survives both freeSocketReg and newSocketReg, so a (pointer, generation) pair detects reuse.
  // For example, a snapshot taken at generation 4 no longer matches once the record has been freed
  // and given out again as generation 5.
  uint64_t generation = 0;  // bumped whenever the record is given out again
  int pollEventIndex = -1;  // its slot in the ppoll array during a wait, else -1
};

// Free while on freeTimers, Active while in activeTimers, Expired while in expiredTimers, and
// Running while its callback runs. In the Running state the timer is on no list.
enum class TimerState : uint8_t { Free, Active, Expired, Running };

struct TimerEventReg {
  Link<TimerEventReg> link;
  int64_t expiry = 0;  // monotonic µs
  int64_t repeat = 0;  // µs, 0 = one-shot
  TimerState state = TimerState::Free;
  timerEventCallbackRtn callback = nullptr;
  void* context = nullptr;
};

// One posted item waiting in a notify event's queue. It is freed before its callback is called,
// once its fields have been copied.
struct Notification {
  Link<Notification> link;
  int code = 0;
  void* context = nullptr;
  int sequence = 0;
};

using NotificationList = IList<Notification, &Notification::link>;

// A notify event is an eventfd registered for read with notifyDispatch as its callback. Posts
// queue Notification records and signal the eventfd, and the loop then drains the queue on its own
// thread.
struct NotifyEventReg {
  Link<NotifyEventReg> link;
  notifyEventCallbackRtn callback = nullptr;
  void* context = nullptr;
  int eventFd = -1;                     // wait and signal end in one
  SocketEventReg* socketReg = nullptr;  // read registration of eventFd
  // Kept to 31 bits: after 0x7FFFFFFF the next sequence is 0, so a returned sequence is never
  // negative and never collides with the -1 failure value.
  unsigned sequence = 0;                // next sequence number
  // Pending notifications in post order. The eventfd is written only when this queue goes from
  // empty to non-empty, or when a signal is still owed.
  NotificationList queue;
  bool live = false;
  bool signalOwed = false;  // a signal could not be written: the next post writes one
  uint64_t generation = 0;
};

// Lives on the stack of a thread that deregisters a socket while the loop waits. It is pushed on
// completeWaiters, and the loop sets served under the lock once it has left ppoll.
struct SelectWaitBlk {
  SelectWaitBlk* next = nullptr;
  bool served = false;
  SocketEventReg* event = nullptr;
};

using SocketList = IList<SocketEventReg, &SocketEventReg::link>;
using OutstandingList = IList<SocketEventReg, &SocketEventReg::outLink>;
using TimerList = IList<TimerEventReg, &TimerEventReg::link>;
using NotifyList = IList<NotifyEventReg, &NotifyEventReg::link>;

// How many records of each kind sevInitEx puts on the free lists up front, so that ordinary
// operation takes records from the free lists instead of allocating.
constexpr int kInitialSocketRecords = 256;
constexpr int kInitialTimerRecords = 10;
constexpr int kInitialNotifyRecords = 2;
constexpr int kInitialNotifications = 16;
// The poll arrays grow in whole steps. For example, 300 registrations reserve ((300 + 255) / 256)
// * 256 = 512 entries.
constexpr std::size_t kPollGrowStep = 256;

// Null means getustimer is used. The pointer is process-wide and atomic, so a source set by
// sevSetTimeSourceForTesting is seen by every context on every thread.
std::atomic<int64_t (*)(void)> g_timeSource{nullptr};

int64_t nowUs() {
  int64_t (*src)(void) = g_timeSource.load(std::memory_order_acquire);
  if (src != nullptr) {
    return src();
  }
  int64_t t = 0;
  getustimer(&t);
  return t;
}

// Any type other than read or write is reported as "exception". Callers only pass types that have
// already been checked against socketExceptionEvent.
const char* typeName(unsigned type) {
  switch (type) {
    case socketReadEvent:
      return "read";
    case socketWriteEvent:
      return "write";
    default:
      return "exception";
  }
}

// Turns a callback pointer into a plain pointer for the %p fields of the trace texts.
template <class F>
const void* fnAddr(F f) {
  return reinterpret_cast<const void*>(f);
}

// The callback of the context's own notify event. Its whole effect is that the eventfd becomes
// readable, which ends the loop's ppoll.
void doNothingNotify(contextPointer, int, void*, int, notifyEventId, sevContextId) {}

// Declared ahead because registerNotifyLocked installs it as the read callback before its
// definition.
void notifyDispatch(contextPointer context, int socket, socketEventId id, sevContextId sevId);

// ---------------------------------------------------------------------------------------------
// The context

class SevContext {
 public:
  // Lock of a thread-safe context; no-ops otherwise. The depth is only touched by the owner.
  void lock() {
    // lockDepth_ counts the levels this thread holds, so that releaseAll can drop a nested hold
    // completely. Without a lock (a context that is not thread-safe) both calls do nothing.
    if (lockId_ != THREADS_NONE) {
      wait_for_lock(lockId_, -1);
      ++lockDepth_;
    }
  }
  void unlock() {
    if (lockId_ != THREADS_NONE) {
      --lockDepth_;
      release_lock(lockId_);
    }
  }
  // Releases every level the caller holds and returns how many that was.
  int releaseAll() {
    // For example, at depth 2 it calls release_lock twice and returns 2, and reacquire(2) later
    // restores exactly that count. The loop uses the pair around ppoll, and FullRelease uses it
    // around condition waits.
    int depth = lockDepth_;
    lockDepth_ = 0;
    for (int i = 0; i < depth; ++i) {
      release_lock(lockId_);
    }
    return depth;
  }
  // Retakes the lock as many times as releaseAll dropped it and restores the counter, so the
  // caller's later unlock calls stay balanced.
  void reacquire(int depth) {
    for (int i = 0; i < depth; ++i) {
      wait_for_lock(lockId_, -1);
    }
    lockDepth_ = depth;
  }

  // loopThread_ is the creating thread until mainloop records the thread that runs the loop.
  bool isLoopThread() const { return loopThread_ == std::this_thread::get_id(); }

  void trace(unsigned level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  // --- records --------------------------------------------------------------------------
  SocketEventReg* newSocketReg();
  // Pairs with newSocketReg. Records always return to the free list and never to the pool's
  // allocator.
  void freeSocketReg(SocketEventReg* r);
  TimerEventReg* newTimer();
  void freeTimer(TimerEventReg* t);
  Notification* newNotification();
  NotifyEventReg* newNotifyReg();

  // --- operations (lock held) -----------------------------------------------------------
  SocketEventReg* findSocketReg(socketEventId id) const;
  SocketEventReg* registerSocketLocked(int socket, unsigned type, socketEventCallbackRtn cb,
                                       void* context);
  bool deregisterSocketLocked(SocketEventReg* r);
  void insertTimerLocked(TimerEventReg* t);
  TimerEventReg* registerTimerLocked(int64_t intervalUs, int64_t repeatUs, timerEventCallbackRtn cb,
                                     void* context, bool usForm);
  int64_t deregisterTimerLocked(TimerEventReg* id);
  NotifyEventReg* findNotify(notifyEventId id) const;
  NotifyEventReg* registerNotifyLocked(notifyEventCallbackRtn cb, void* context);
  void deregisterNotifyLocked(NotifyEventReg* n);
  int postLocked(NotifyEventReg* n, int code, void* notifyContext);
  bool signalNotify(NotifyEventReg* n);
  void wakeLoopLocked();

  // --- the loop -------------------------------------------------------------------------
  int mainloop();
  enum class WaitResult { Continue, Leave, Failed };
  WaitResult waitForEvent();
  void runExpiredTimers();
  void runOutstanding();
  void rearmTimer(TimerEventReg* t, int64_t now);
  bool buildPollList();
  void serveCompleteWaiters();
  void freeEverything();

  // Fields (in the order of the design this follows; see sockevents.hpp).
  TimerList activeTimers;
  // Filled by waitForEvent, one due timer per pass, and emptied in FIFO order by runExpiredTimers.
  TimerList expiredTimers;
  // Set only while a timer callback runs. It lets deregisterTimerLocked recognise a timer that is
  // deregistered from its own callback or from another thread during the call.
  TimerEventReg* activeCallbackTimer = nullptr;
  // Indexed by the event type, 0 read, 1 write, 2 exception. This is the same order that kEvents
  // and kSelectText use.
  SocketList lists[3];
  NotifyList notifyEvents;
  OutstandingList outstanding;
  // Set around each timer and socket callback. sevTerm only requests an abort while it is set,
  // instead of freeing the context.
  bool callbackActive = false;
  bool abortFlag = false;
  bool threadSafe = false;
  // A second concurrent mainloop call on the same context fails with EBUSY while this is set.
  bool mainloopRunning = false;
  // Exists only on thread-safe contexts. Posting to it is how other threads wake a loop that is
  // blocked in ppoll.
  NotifyEventReg* ownNotify = nullptr;
  LOCK_ID lockId_ = THREADS_NONE;
  int lockDepth_ = 0;
  std::thread::id loopThread_;
  int loopThreadNum = 0;
  // True only while the loop has released the lock for ppoll. A deregistration from another thread
  // then has to wait until the loop comes out of its wait.
  bool inSelect = false;
  // A LIFO stack of waiting deregistrations. serveCompleteWaiters pops every entry after each
  // wait.
  SelectWaitBlk* completeWaiters = nullptr;
  std::condition_variable_any servedCv;
  int64_t startTime = 0;
  unsigned traceLevel = 0;
  void* traceContext = nullptr;
  traceCallbackRtn traceRtn = nullptr;
  // Both forms call ppoll. The flag only changes the trace texts and whether POLLNVAL makes the
  // wait fail.
  bool usePoll = false;
  // pollFds and pollRegs are parallel: pollRegs[i] is the registration behind pollFds[i], or null
  // once that registration has been deregistered during the wait.
  std::vector<pollfd> pollFds;
  std::vector<SocketEventReg*> pollRegs;
  uint64_t enumCounter = 0;

  SocketList freeSockets;
  TimerList freeTimers;
  NotifyList freeNotifyRegs;
  NotificationList freeNotifications;
  // A deque never moves existing elements on emplace_back, so record pointers, which also serve as
  // ids, stay valid while the pools grow.
  std::deque<SocketEventReg> socketPool;
  std::deque<TimerEventReg> timerPool;
  std::deque<NotifyEventReg> notifyPool;
  std::deque<Notification> notificationPool;
};

// The opaque context id is the SevContext pointer itself. It is cast without any check.
SevContext* ctxOf(sevContextId id) {
  return static_cast<SevContext*>(id);
}

// Holds the context lock for one public call.
class Guard {
 public:
  // Takes one lock level for the scope. Public calls can nest, as the saf deregistration forms do,
  // because the context lock is recursive.
  explicit Guard(SevContext* c) : c_(c) { c_->lock(); }
  ~Guard() { c_->unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  SevContext* c_;
};

// Lockable for condition_variable_any: releases every level of the context lock while waiting.
struct FullRelease {
  // condition_variable_any calls unlock before it sleeps and lock after it wakes. Releasing every
  // level lets the loop thread take the lock and serve the waiter even if the waiting caller held
  // the lock nested.
  SevContext* c;
  int depth = 0;
  void unlock() { depth = c->releaseAll(); }
  void lock() { c->reacquire(depth); }
};

// Returns at once when no trace routine is set or the level is above traceLevel. Longer texts are
// cut to 255 characters by vsnprintf.
void SevContext::trace(unsigned level, const char* fmt, ...) {
  if (traceRtn == nullptr || traceLevel < level) {
    return;
  }
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  traceRtn(traceContext, text, this);
}

// Reuses a free record before growing the pool. The generation is carried over and increased, so a
// record freed at generation 3 is given out with 4. Returns null when the pool cannot grow, and
// callers report that as ENOMEM.
SocketEventReg* SevContext::newSocketReg() {
  SocketEventReg* r = freeSockets.pop_front();
  if (r == nullptr) {
    try {
      r = &socketPool.emplace_back();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  uint64_t gen = r->generation + 1;
  *r = SocketEventReg{};
  r->generation = gen;
  return r;
}

// Resets every field except the generation, so live becomes false and any stale snapshot of this
// record stays recognisable as stale.
void SevContext::freeSocketReg(SocketEventReg* r) {
  uint64_t gen = r->generation;
  *r = SocketEventReg{};
  r->generation = gen;
  freeSockets.push_back(r);
}

// Timers carry no generation: a reused timer record starts from all defaults.
TimerEventReg* SevContext::newTimer() {
  TimerEventReg* t = freeTimers.pop_front();
  if (t == nullptr) {
    try {
      t = &timerPool.emplace_back();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  *t = TimerEventReg{};
  return t;
}

void SevContext::freeTimer(TimerEventReg* t) {
  *t = TimerEventReg{};
  freeTimers.push_back(t);
}

Notification* SevContext::newNotification() {
  Notification* x = freeNotifications.pop_front();
  if (x == nullptr) {
    try {
      x = &notificationPool.emplace_back();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  *x = Notification{};
  return x;
}

// Resets the fields one by one and leaves queue as it is. Records reach the free list with empty
// queues: deregisterNotifyLocked drains the queue first, the records made by sevInitEx are fresh,
// and the failure path of registerNotifyLocked returns a record that was never posted to.
NotifyEventReg* SevContext::newNotifyReg() {
  NotifyEventReg* n = freeNotifyRegs.pop_front();
  if (n == nullptr) {
    try {
      n = &notifyPool.emplace_back();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  uint64_t gen = n->generation + 1;
  n->link = {};
  n->callback = nullptr;
  n->context = nullptr;
  n->eventFd = -1;
  n->socketReg = nullptr;
  n->sequence = 0;
  n->live = false;
  n->signalOwed = false;
  n->generation = gen;
  return n;
}

// Nothing needs waking on a context that is not thread-safe, or on the loop thread, which cannot
// be inside ppoll while it runs this code. Elsewhere a post to the own notify event makes its
// eventfd readable and ends the wait.
void SevContext::wakeLoopLocked() {
  if (!threadSafe || ownNotify == nullptr || isLoopThread()) {
    return;
  }
  // The own notify event does nothing but end the wait: one queued wake-up is enough.
  if (ownNotify->queue.empty() || ownNotify->signalOwed) {
    // The dispatcher frees each posted record, so at most one wake-up record stays queued however
    // often other threads call this.
    postLocked(ownNotify, 0, nullptr);
  }
}

// --- socket registrations -------------------------------------------------------------------

SocketEventReg* SevContext::findSocketReg(socketEventId id) const {
  // Checks an id by searching all three lists, so an id that is stale or unknown gives null
  // instead of being used. The cost grows with the number of registrations.
  if (id == nullptr) {
    return nullptr;
  }
  for (const SocketList& l : lists) {
    for (SocketEventReg* r = l.front(); r != nullptr; r = SocketList::next(r)) {
      if (r == id) {
        return r;
      }
    }
  }
  return nullptr;
}

// The type must be 0..2, which callers check. A second registration of the same socket and type
// only replaces the callback and context and returns the same id, without waking the loop. A new
// registration is appended and the loop is woken so that its next ppoll includes the descriptor.
SocketEventReg* SevContext::registerSocketLocked(int socket, unsigned type,
                                                 socketEventCallbackRtn cb, void* context) {
  SocketList& list = lists[type];
  for (SocketEventReg* r = list.front(); r != nullptr; r = SocketList::next(r)) {
    if (r->socket == socket) {
      r->callback = cb;
      r->context = context;
      trace(2, "socket %s event re-registration, id=%p, rtn=%p, socket=%d\n", typeName(type),
            static_cast<void*>(r), fnAddr(cb), socket);
      return r;
    }
  }
  SocketEventReg* r = newSocketReg();
  if (r == nullptr) {
    return nullptr;
  }
  r->socket = socket;
  r->callback = cb;
  r->context = context;
  r->type = type;
  r->live = true;
  list.push_back(r);
  trace(2, "socket %s event registration, id=%p, rtn=%p, socket=%d\n", typeName(type),
        static_cast<void*>(r), fnAddr(cb), socket);
  wakeLoopLocked();
  return r;
}

// Unlinks the record first and takes it off the outstanding queue, so a callback whose event fired
// but has not yet been called is never called. Always returns true.
bool SevContext::deregisterSocketLocked(SocketEventReg* r) {
  lists[r->type].remove(r);
  r->live = false;
  if (r->outstanding) {
    outstanding.remove(r);
    r->outstanding = false;
  }
  trace(2, "socket %s event deregistration, id=%p, socket=%d\n", typeName(r->type),
        static_cast<void*>(r), r->socket);
  // Only another thread of a thread-safe context can find the loop inside ppoll, because the loop
  // thread releases the lock there.
  if (threadSafe && inSelect && !isLoopThread()) {
    // The loop waits on this socket now. Take it out of the results the loop will read, and
    // wait until the loop has come out of its wait, so that the caller may close the socket.
    if (r->pollEventIndex >= 0 && static_cast<std::size_t>(r->pollEventIndex) < pollRegs.size()) {
      // The loop skips null slots when it reads the results, so this registration's readiness is
      // not queued.
      pollRegs[r->pollEventIndex] = nullptr;
    }
    // blk stays alive until served is set. Wakeups without served are waited out again by the loop
    // below.
    SelectWaitBlk blk;
    blk.event = r;
    blk.next = completeWaiters;
    completeWaiters = &blk;
    trace(2,
          "waiting for the mainloop thread to process the socket %s event deregistration, "
          "id=%p, socket=%d\n",
          typeName(r->type), static_cast<void*>(r), r->socket);
    wakeLoopLocked();
    FullRelease fr{this};
    while (!blk.served) {
      servedCv.wait(fr);
    }
    trace(2,
          "the mainloop thread has processed the socket %s event deregistration, id=%p, "
          "socket=%d\n",
          typeName(r->type), static_cast<void*>(r), r->socket);
  } else if (r->pollEventIndex >= 0 &&
             static_cast<std::size_t>(r->pollEventIndex) < pollRegs.size()) {
    // The loop thread, or any thread while no wait is in progress, only clears the slot, so that a
    // later pass over the results does not touch the freed record.
    pollRegs[r->pollEventIndex] = nullptr;
  }
  freeSocketReg(r);
  return true;
}

// --- timers -----------------------------------------------------------------------------------

void SevContext::insertTimerLocked(TimerEventReg* t) {
  // After every timer whose expiry is earlier or equal: equal expiries keep registration order.
  TimerEventReg* pos = nullptr;
  // For example, with expiries 10, 20, 20 and 30, a new timer at 20 goes after the second 20 and
  // before 30.
  for (TimerEventReg* p = activeTimers.front(); p != nullptr && p->expiry <= t->expiry;
       p = TimerList::next(p)) {
    pos = p;
  }
  activeTimers.insert_after(pos, t);
  t->state = TimerState::Active;
}

// Both intervals are in µs; usForm only chooses the units of the trace text. An interval of 0
// gives an expiry of now, so the timer is moved to expiredTimers at the next wait.
TimerEventReg* SevContext::registerTimerLocked(int64_t intervalUs, int64_t repeatUs,
                                               timerEventCallbackRtn cb, void* context,
                                               bool usForm) {
  TimerEventReg* t = newTimer();
  if (t == nullptr) {
    return nullptr;
  }
  t->expiry = nowUs() + intervalUs;
  t->repeat = repeatUs;
  t->callback = cb;
  t->context = context;
  insertTimerLocked(t);
  if (usForm) {
    if (repeatUs > 0) {
      trace(2,
            "timer event registration, id=%p, rtn=%p, expires in %lld us, repeats every %lld us\n",
            static_cast<void*>(t), fnAddr(cb), static_cast<long long>(intervalUs),
            static_cast<long long>(repeatUs));
    } else {
      trace(2, "timer event registration, id=%p, rtn=%p, expires in %lld us\n",
            static_cast<void*>(t), fnAddr(cb), static_cast<long long>(intervalUs));
    }
  } else if (repeatUs > 0) {
    trace(2, "timer event registration, id=%p, rtn=%p, expires in %d ms, repeats every %d ms\n",
          static_cast<void*>(t), fnAddr(cb), static_cast<int>(intervalUs / 1000),
          static_cast<int>(repeatUs / 1000));
  } else {
    trace(2, "timer event registration, id=%p, rtn=%p, expires in %d ms\n", static_cast<void*>(t),
          fnAddr(cb), static_cast<int>(intervalUs / 1000));
  }
  wakeLoopLocked();
  return t;
}

int64_t SevContext::deregisterTimerLocked(TimerEventReg* id) {
  if (id == nullptr) {
    return -1;
  }
  // A running timer is on neither list. Clearing repeat makes runExpiredTimers free it after the
  // callback instead of re-arming it. The time left is clamped to 0.
  if (id == activeCallbackTimer && id->state == TimerState::Running) {
    // Its callback runs now: it will not be re-armed, and the loop frees it afterwards.
    id->repeat = 0;
    int64_t left = id->expiry - nowUs();
    if (left < 0) {
      left = 0;
    }
    trace(2, "timer event deregistration, id=%p, rtn=%p, *callback active*, remtime=%lld us\n",
          static_cast<void*>(id), fnAddr(id->callback), static_cast<long long>(left));
    return left;
  }
  // Still waiting: the time left in µs is returned, clamped to 0, and the record is freed at once.
  if (activeTimers.contains(id)) {
    int64_t left = id->expiry - nowUs();
    if (left < 0) {
      left = 0;
    }
    trace(2, "timer event deregistration, id=%p, rtn=%p, remtime=%lld us\n", static_cast<void*>(id),
          fnAddr(id->callback), static_cast<long long>(left));
    activeTimers.remove(id);
    freeTimer(id);
    return left;
  }
  // Already moved to expiredTimers but not yet run: the callback is dropped and 0 is returned.
  if (expiredTimers.contains(id)) {
    trace(2, "timer event deregistration, id=%p, rtn=%p, remtime=*timer expired*\n",
          static_cast<void*>(id), fnAddr(id->callback));
    expiredTimers.remove(id);
    freeTimer(id);
    return 0;
  }
  // -1 means the id is on no timer list and is not the running timer.
  return -1;
}

// --- notify events ----------------------------------------------------------------------------

NotifyEventReg* SevContext::findNotify(notifyEventId id) const {
  if (id == nullptr) {
    return nullptr;
  }
  for (NotifyEventReg* n = notifyEvents.front(); n != nullptr; n = NotifyList::next(n)) {
    if (n == id) {
      return n;
    }
  }
  return nullptr;
}

// The eventfd is non-blocking, so neither the signalling writes nor the draining read in the
// dispatcher can block the calling thread.
NotifyEventReg* SevContext::registerNotifyLocked(notifyEventCallbackRtn cb, void* context) {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    trace(1, "unable to create socket pair for notify event registration: %s\n", strerror(errno));
    SetErrorNum(errno, ERRNUM_CAT_SOCKET);
    return nullptr;
  }
  NotifyEventReg* n = newNotifyReg();
  if (n == nullptr) {
    close(fd);
    SetErrorNum(ENOMEM, ERRNUM_CAT_SOCKET);
    return nullptr;
  }
  n->callback = cb;
  n->context = context;
  n->eventFd = fd;
  SocketEventReg* r = registerSocketLocked(fd, socketReadEvent, notifyDispatch, n);
  if (r == nullptr) {
    close(fd);
    n->eventFd = -1;
    // The record goes back with its queue empty and live false, and the descriptor is already
    // closed.
    freeNotifyRegs.push_back(n);
    SetErrorNum(ENOMEM, ERRNUM_CAT_SOCKET);
    return nullptr;
  }
  n->socketReg = r;
  n->live = true;
  // Newest first, so findNotify and the scans in sevDeregisterSocketEvent meet recent notify
  // events first.
  notifyEvents.insert_after(nullptr, n);
  trace(2, "notify event registration, id=%p, rtn=%p\n", static_cast<void*>(n), fnAddr(cb));
  return n;
}

// Clearing live first makes a notifyDispatch run on the loop thread stop at its next check. The
// socket registration is removed, which may wait for the loop to leave ppoll, before the
// descriptor is closed, so ppoll never watches a closed descriptor. Notifications still queued are
// dropped without a callback.
void SevContext::deregisterNotifyLocked(NotifyEventReg* n) {
  trace(2, "notify event deregistration, id=%p, rtn=%p\n", static_cast<void*>(n),
        fnAddr(n->callback));
  notifyEvents.remove(n);
  n->live = false;
  if (n->socketReg != nullptr) {
    deregisterSocketLocked(n->socketReg);
    n->socketReg = nullptr;
  }
  if (n->eventFd >= 0) {
    close(n->eventFd);
    n->eventFd = -1;
  }
  while (Notification* x = n->queue.pop_front()) {
    freeNotifications.push_back(x);
  }
  n->callback = nullptr;
  n->context = nullptr;
  freeNotifyRegs.push_back(n);
}

// Adds 1 to the eventfd counter and retries after EINTR. Any other failure leaves signalOwed set,
// so that the next post or dispatch tries to write again.
bool SevContext::signalNotify(NotifyEventReg* n) {
  uint64_t one = 1;
  for (;;) {
    ssize_t w = write(n->eventFd, &one, sizeof one);
    if (w == static_cast<ssize_t>(sizeof one)) {
      n->signalOwed = false;
      return true;
    }
    if (w < 0 && errno == EINTR) {
      continue;
    }
    n->signalOwed = true;
    return false;
  }
}

// Returns the sequence of the queued notification, in 0..0x7FFFFFFF, or -1 when no record is
// available. For example, a notify event at sequence 0x7FFFFFFF posts with that value, and the
// next post gets 0.
int SevContext::postLocked(NotifyEventReg* n, int code, void* notifyContext) {
  Notification* x = newNotification();
  if (x == nullptr) {
    SetErrorNum(ENOMEM, ERRNUM_CAT_SOCKET);
    return -1;
  }
  x->code = code;
  x->context = notifyContext;
  x->sequence = static_cast<int>(n->sequence & 0x7FFFFFFFu);
  n->sequence = (n->sequence + 1) & 0x7FFFFFFFu;
  bool wasEmpty = n->queue.empty();
  n->queue.push_back(x);
  // One signal per non-empty period is enough, because the dispatcher keeps draining, or signals
  // again, until the queue is empty. When the signal fails the notification still stays queued and
  // its sequence is returned.
  if (wasEmpty || n->signalOwed) {
    if (signalNotify(n)) {
      trace(3, "notify event posted, id=%p, code=%d seq=%d (send on socket)\n",
            static_cast<void*>(n), code, x->sequence);
    } else {
      trace(1, "notify event posting failure - id=%p socket send fails: %s\n",
            static_cast<void*>(n), strerror(errno));
    }
  } else {
    trace(3, "notify event posted, id=%p, code=%d seq=%d (no send)\n", static_cast<void*>(n), code,
          x->sequence);
  }
  return x->sequence;
}

// The read callback of a notify event's eventfd, on the loop thread, without the lock.
void notifyDispatch(contextPointer context, int, socketEventId id, sevContextId sevId) {
  SevContext* c = ctxOf(sevId);
  auto* n = static_cast<NotifyEventReg*>(context);
  c->lock();
  // Between the eventfd becoming readable and this call the notify event may have been
  // deregistered, or its record reused with a new socket registration, and both checks catch that.
  if (!n->live || n->socketReg != id) {
    c->unlock();
    return;
  }
  const uint64_t generation = n->generation;
  uint64_t signals = 0;
  ssize_t got;
  do {
    // A read of an eventfd without the semaphore flag returns the counter and resets it to 0. The
    // value only serves the trace.
    got = read(n->eventFd, &signals, sizeof signals);
  } while (got < 0 && errno == EINTR);
  c->trace(3, "notify event callback read, id=%p, len=%d\n", static_cast<void*>(n),
           got > 0 ? static_cast<int>(signals) : 0);
  int count = 0;
  for (;;) {
    // Compared with the generation seen on entry, so that a record freed and given out again
    // during a callback is not drained for its new owner.
    if (!n->live || n->generation != generation) {
      break;  // deregistered by its own callback or by another thread
    }
    // Leaving when a timer has expired, or after SEV_NOTIFY_BATCH_LIMIT callbacks, keeps a busy
    // queue from holding up timers and sockets.
    bool timerExpired = !c->expiredTimers.empty();
    if (n->queue.empty() || timerExpired || count >= SEV_NOTIFY_BATCH_LIMIT) {
      if (!n->queue.empty()) {
        // Resume after timers and sockets have had their turn.
        if (!c->signalNotify(n)) {
          c->trace(1, "notify event callback failure - id=%p socket send fails: %s\n",
                   static_cast<void*>(n), strerror(errno));
        }
      }
      c->trace(3,
               "notify event callback loop exit, id=%p, timerExpired=%s, notifyQueue=%p, "
               "callbackCount=%d\n",
               static_cast<void*>(n), timerExpired ? "yes" : "no",
               static_cast<void*>(n->queue.front()), count);
      break;
    }
    // The values are copied and the record is freed before the callback, which may post,
    // deregister or free records.
    Notification* x = n->queue.pop_front();
    const int code = x->code;
    void* notifyContext = x->context;
    const int sequence = x->sequence;
    c->freeNotifications.push_back(x);
    notifyEventCallbackRtn cb = n->callback;
    void* cbContext = n->context;
    c->trace(3, "notify event callback, id=%p, rtn=%p, code=%d, seq=%d\n", static_cast<void*>(n),
             fnAddr(cb), code, sequence);
    // The callback runs without the lock, so it may call any public function of this context.
    c->unlock();
    cb(cbContext, code, notifyContext, sequence, n, sevId);
    c->lock();
    ++count;
  }
  c->unlock();
}

// --- the loop ---------------------------------------------------------------------------------

void SevContext::rearmTimer(TimerEventReg* t, int64_t now) {
  t->expiry += t->repeat;
  if (t->expiry <= now) {
    // Late by a whole interval or more: skip the missed intervals, keep the phase.
    int64_t behind = now - t->expiry;
    t->expiry += (behind / t->repeat + 1) * t->repeat;
  }
  insertTimerLocked(t);
}

// Each timer is marked Running and recorded in activeCallbackTimer before the lock is dropped for
// its callback. repeat is read again afterwards, because a deregistration during the call sets it
// to 0. Re-arming uses the time after the callback, so a callback that overran skips the intervals
// it missed.
void SevContext::runExpiredTimers() {
  while (TimerEventReg* t = expiredTimers.pop_front()) {
    t->state = TimerState::Running;
    activeCallbackTimer = t;
    callbackActive = true;
    timerEventCallbackRtn cb = t->callback;
    void* context = t->context;
    trace(3, "invoking the timer event callback, id=%p\n", static_cast<void*>(t));
    unlock();
    cb(context, t, this);
    lock();
    trace(3, "the timer event callback has returned, id=%p\n", static_cast<void*>(t));
    callbackActive = false;
    activeCallbackTimer = nullptr;
    if (t->repeat > 0) {
      rearmTimer(t, nowUs());
    } else {
      freeTimer(t);
    }
  }
}

// The callback, context, socket and type are copied under the lock. The callback may deregister
// its own registration, after which r is freed, so only the copies are used once it returns. r is
// still passed as the id.
void SevContext::runOutstanding() {
  while (SocketEventReg* r = outstanding.pop_front()) {
    r->outstanding = false;
    callbackActive = true;
    socketEventCallbackRtn cb = r->callback;
    void* context = r->context;
    const int socket = r->socket;
    const unsigned type = r->type;
    trace(3, "invoking the socket %s event callback, id=%p, socket=%d\n", typeName(type),
          static_cast<void*>(r), socket);
    unlock();
    cb(context, socket, r, this);
    lock();
    trace(3, "the socket %s event callback has returned, id=%p, socket=%d\n", typeName(type),
          static_cast<void*>(r), socket);
    callbackActive = false;
  }
}

// The capacity is reserved before the arrays are cleared, so a failed allocation returns false
// before anything is touched. Read entries come first, then write, then exception, and one socket
// can have several entries. Each registration records its slot so that a deregistration can clear
// it.
bool SevContext::buildPollList() {
  std::size_t n = lists[0].size() + lists[1].size() + lists[2].size();
  try {
    if (pollFds.capacity() < n) {
      std::size_t cap = ((n + kPollGrowStep - 1) / kPollGrowStep) * kPollGrowStep;
      pollFds.reserve(cap);
      pollRegs.reserve(cap);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  pollFds.clear();
  pollRegs.clear();
  static const short kEvents[3] = {POLLIN, POLLOUT, POLLPRI};
  for (unsigned type = 0; type < 3; ++type) {
    for (SocketEventReg* r = lists[type].front(); r != nullptr; r = SocketList::next(r)) {
      r->pollEventIndex = static_cast<int>(pollFds.size());
      pollFds.push_back(pollfd{r->socket, kEvents[type], 0});
      pollRegs.push_back(r);
    }
  }
  return true;
}

// Called under the lock after every ppoll. The woken threads still need the lock, which they get
// when the loop next releases it for a callback or a wait.
void SevContext::serveCompleteWaiters() {
  bool any = false;
  while (SelectWaitBlk* w = completeWaiters) {
    completeWaiters = w->next;
    w->served = true;
    any = true;
  }
  if (any) {
    servedCv.notify_all();
  }
}

// Continue follows either the move of a single due timer, which mainloop runs before the next
// wait, or the queuing of ready sockets. Leave follows an abort, and Failed follows an error with
// the error number set. Timers that are due at the same time therefore run one per pass.
SevContext::WaitResult SevContext::waitForEvent() {
  for (;;) {
    // The flag is cleared here, so one abort ends one mainloop call. An abort set before the loop
    // starts ends that loop at its first wait, after the callbacks already due have run.
    if (abortFlag) {
      abortFlag = false;
      return WaitResult::Leave;
    }
    int64_t now = nowUs();
    TimerEventReg* head = activeTimers.front();
    bool haveTimeout = false;
    int64_t timeoutUs = 0;
    if (head != nullptr) {
      // A difference below 1 µs means the head is due now or overdue.
      if (head->expiry - now < 1) {
        activeTimers.remove(head);
        head->state = TimerState::Expired;
        expiredTimers.push_back(head);
        return WaitResult::Continue;
      }
      haveTimeout = true;
      timeoutUs = head->expiry - now;
    }
    if (!buildPollList()) {
      trace(1, "Insufficient memory for 'poll' event list allocation\n");
      SetErrorNum(ENOMEM, ERRNUM_CAT_SOCKET);
      return WaitResult::Failed;
    }
    if (haveTimeout) {
      if (usePoll) {
        // Only used for the trace text: ppoll gets µs precision through the timespec. For example,
        // 1499 µs is traced as 1 ms and 1500 µs as 2 ms.
        int64_t ms = (timeoutUs + 500) / 1000;
        trace(3, "'poll' timer set for %d ms\n",
              static_cast<int>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms));
      } else {
        trace(3, "select timer set for %lld us\n", static_cast<long long>(timeoutUs));
      }
    }
    timespec ts{};
    if (haveTimeout) {
      // For example, 2500000 µs gives 2 s and 500000000 ns.
      ts.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
      ts.tv_nsec = static_cast<long>((timeoutUs % 1000000) * 1000);
    }
    // inSelect is set before the lock is released, so a deregistering thread that gets the lock
    // during the wait knows it must wait.
    inSelect = true;
    const int depth = releaseAll();
    int rc = ppoll(pollFds.data(), pollFds.size(), haveTimeout ? &ts : nullptr, nullptr);
    // errno is saved before reacquire, because the lock calls may change it.
    const int savedErrno = errno;
    reacquire(depth);
    inSelect = false;
    serveCompleteWaiters();
    // Every slot is reset so that no registration keeps an index into arrays the next pass
    // rebuilds. After EINTR the timeout is computed again from the current time.
    if (rc < 0) {
      for (SocketEventReg* r : pollRegs) {
        if (r != nullptr) {
          r->pollEventIndex = -1;
        }
      }
      if (savedErrno == EINTR) {
        continue;
      }
      trace(1, usePoll ? "'poll' error: %s\n" : "select error: %s\n", strerror(savedErrno));
      SetErrorNum(savedErrno, ERRNUM_CAT_SOCKET);
      return WaitResult::Failed;
    }
    // A timeout means the head timer is due; the next pass moves it to expiredTimers.
    if (rc == 0) {
      for (SocketEventReg* r : pollRegs) {
        if (r != nullptr) {
          r->pollEventIndex = -1;
        }
      }
      trace(3, usePoll ? "'poll' timed out without socket events\n"
                       : "select timed out without socket events\n");
      continue;
    }
    if (!usePoll) {
      // The select form fails on a registered descriptor that is not open (a caller closed it
      // without deregistering), as select itself would, instead of calling it back forever.
      for (std::size_t i = 0; i < pollFds.size(); ++i) {
        if (pollRegs[i] != nullptr && (pollFds[i].revents & POLLNVAL) != 0) {
          for (SocketEventReg* r : pollRegs) {
            if (r != nullptr) {
              r->pollEventIndex = -1;
            }
          }
          // The slots are already reset, and clearing the array leaves no entries that a later
          // deregistration could null.
          pollRegs.clear();
          trace(1, "select error: %s\n", strerror(EBADF));
          SetErrorNum(EBADF, ERRNUM_CAT_SOCKET);
          return WaitResult::Failed;
        }
      }
    }
    // In the poll form any returned bit, including POLLERR, POLLHUP and POLLNVAL, counts as ready
    // and queues the callback.
    for (std::size_t i = 0; i < pollFds.size(); ++i) {
      SocketEventReg* r = pollRegs[i];
      if (r == nullptr) {
        continue;  // deregistered while the loop waited
      }
      r->pollEventIndex = -1;
      if (pollFds[i].revents == 0) {
        continue;
      }
      if (usePoll) {
        trace(3, "'poll' socket %d (for %s event)\n", r->socket, typeName(r->type));
      } else {
        static const char* const kSelectText[3] = {"ready to read", "ready to write", "exception"};
        trace(3, "select socket %d (%s)\n", r->socket, kSelectText[r->type]);
      }
      // A registration queued earlier, by a feigned read for example, and not yet served is not
      // queued a second time.
      if (r->outstanding) {
        trace(3, "socket %s event, id=%p, socket=%d, found already enqueued\n", typeName(r->type),
              static_cast<void*>(r), r->socket);
      } else {
        r->outstanding = true;
        outstanding.push_back(r);
        trace(3, "socket %s event, id=%p, socket=%d, enqueued\n", typeName(r->type),
              static_cast<void*>(r), r->socket);
      }
    }
    pollRegs.clear();
    return WaitResult::Continue;
  }
}

// Holds the lock for the whole run, except during the wait and the callbacks. Each pass runs the
// expired timers first and then the ready sockets, and only then waits. Returns 0 after an abort,
// or -1 with the error number set after a failure or when a loop is already running.
int SevContext::mainloop() {
  lock();
  if (mainloopRunning) {
    unlock();
    SetErrorNum(EBUSY, ERRNUM_CAT_SOCKET);
    return -1;
  }
  loopThread_ = std::this_thread::get_id();
  loopThreadNum = get_num_thread();
  mainloopRunning = true;
  int result = 0;
  for (;;) {
    runExpiredTimers();
    runOutstanding();
    WaitResult w = waitForEvent();
    if (w == WaitResult::Continue) {
      continue;
    }
    if (w == WaitResult::Failed) {
      result = -1;
    }
    break;
  }
  // Also cleared on the failure path, so that an abort requested meanwhile does not end the next
  // mainloop call at once.
  abortFlag = false;
  mainloopRunning = false;
  // Errors must survive the lock release for the caller to read them.
  const int savedErrno = errno;
  unlock();
  errno = savedErrno;
  return result;
}

// The own notify event is on notifyEvents like any other, so it is closed here too. Socket
// registration records are discarded with the pools when the context is deleted.
void SevContext::freeEverything() {
  // Notify events close their own descriptors; registered sockets are the callers'.
  while (NotifyEventReg* n = notifyEvents.front()) {
    deregisterNotifyLocked(n);
  }
  ownNotify = nullptr;
}

}  // namespace

// =============================================================================================
// Public interface

sevContextId sevInitEx(int threadSafe, int precisionTimers, unsigned traceLevel, void* traceContext,
                       traceCallbackRtn traceRtn, int usePollSyscall) {
  (void)precisionTimers;  // timers are served by the loop itself
  SevContext* c = new (std::nothrow) SevContext;
  if (c == nullptr) {
    if (traceRtn != nullptr) {
      traceRtn(traceContext,
               "insufficient memory available to initialize the socket event context\n", nullptr);
    }
    SetErrorNum(ENOMEM, ERRNUM_CAT_SOCKET);
    return nullptr;
  }
  c->traceLevel = traceLevel;
  c->traceContext = traceContext;
  c->traceRtn = traceRtn;
  c->usePoll = usePollSyscall != 0;
  c->startTime = nowUs();
  // Until mainloop runs, the creating thread counts as the loop thread.
  c->loopThread_ = std::this_thread::get_id();
  try {
    // Preallocated records, so that registrations and posts in steady operation are served from
    // the free lists.
    for (int i = 0; i < kInitialSocketRecords; ++i) {
      c->freeSockets.push_back(&c->socketPool.emplace_back());
    }
    for (int i = 0; i < kInitialTimerRecords; ++i) {
      c->freeTimers.push_back(&c->timerPool.emplace_back());
    }
    for (int i = 0; i < kInitialNotifyRecords; ++i) {
      c->freeNotifyRegs.push_back(&c->notifyPool.emplace_back());
    }
    for (int i = 0; i < kInitialNotifications; ++i) {
      c->freeNotifications.push_back(&c->notificationPool.emplace_back());
    }
    c->pollFds.reserve(kPollGrowStep);
    c->pollRegs.reserve(kPollGrowStep);
  } catch (const std::bad_alloc&) {
    c->trace(1, "insufficient memory available to initialize the socket event context\n");
    delete c;
    SetErrorNum(ENOMEM, ERRNUM_CAT_SOCKET);
    return nullptr;
  }
  // Such a context has no lock and no own notify event, so lock calls and wakeLoopLocked do
  // nothing, and it must be used from one thread.
  if (threadSafe == 0) {
    return c;
  }
  c->threadSafe = true;
  c->lockId_ = create_lock(0);
  if (c->lockId_ == THREADS_NONE) {
    c->trace(1, "unable to create the threadsafe lock for the socket event context\n");
    delete c;
    SetErrorNum(EAGAIN, ERRNUM_CAT_SOCKET);
    return nullptr;
  }
  c->loopThreadNum = get_num_thread();
  {
    Guard g(c);
    // registerNotifyLocked expects the lock to be held, hence the guard. The own notify event is
    // what lets other threads end the loop's ppoll.
    c->ownNotify = c->registerNotifyLocked(doNothingNotify, nullptr);
  }
  if (c->ownNotify == nullptr) {
    // errno is kept across destroy_lock and delete so that the caller sees the failure recorded by
    // registerNotifyLocked.
    const int savedErrno = errno;
    destroy_lock(c->lockId_);
    delete c;
    errno = savedErrno;
    return nullptr;
  }
  return c;
}

// No tracing and the select form of the wait.
sevContextId sevInit(int threadSafe) {
  return sevInitEx(threadSafe, 0, 0, nullptr, nullptr, 0);
}

// Blocks until an abort, a failure or sevTerm ends the loop, and only one thread at a time may run
// it.
int sevMainloop(sevContextId sevId) {
  if (sevId == nullptr) {
    SetErrorNum(EINVAL, ERRNUM_CAT_SOCKET);
    return -1;
  }
  return ctxOf(sevId)->mainloop();
}

// The loop only sees the flag when it next waits, so timer and socket callbacks already due still
// run first.
void sevAbort(sevContextId sevId) {
  if (sevId == nullptr) {
    return;
  }
  SevContext* c = ctxOf(sevId);
  Guard g(c);
  c->abortFlag = true;
  c->trace(1, "sevAbort called\n");
  c->wakeLoopLocked();
}

// While the loop runs, or a callback is active, this only requests an abort and returns, leaving
// the context allocated, so it must be called again after sevMainloop has returned. Otherwise the
// context is freed while this thread still holds the lock, and the lock is destroyed afterwards.
void sevTerm(sevContextId sevId) {
  if (sevId == nullptr) {
    return;
  }
  SevContext* c = ctxOf(sevId);
  c->lock();
  if (c->mainloopRunning || c->callbackActive) {
    // The loop owns the context until it returns: only ask it to leave.
    c->abortFlag = true;
    c->wakeLoopLocked();
    c->unlock();
    return;
  }
  c->freeEverything();
  LOCK_ID lk = c->lockId_;
  c->lockDepth_ = 0;
  delete c;
  if (lk != THREADS_NONE) {
    destroy_lock(lk);
  }
}

// A null routine is ignored, so this call can change the routine and its level but cannot remove
// the routine.
void sevRegisterTraceRtn(sevContextId sevId, unsigned traceLevel, void* traceContext,
                         traceCallbackRtn traceRtn) {
  if (sevId == nullptr || traceRtn == nullptr) {
    return;
  }
  SevContext* c = ctxOf(sevId);
  Guard g(c);
  c->traceLevel = traceLevel;
  c->traceContext = traceContext;
  c->traceRtn = traceRtn;
}

// Returns null on failure, with the error number set by the saf form.
socketEventId sevRegisterSocketEvent(sevContextId sevId, int socket, unsigned type,
                                     socketEventCallbackRtn callback, contextPointer context) {
  socketEventId id = nullptr;
  safRegisterSocketEvent(sevId, socket, type, callback, context, &id);
  return id;
}

// type is unsigned, so the single upper bound check covers every value outside the three lists.
int safRegisterSocketEvent(sevContextId sevId, int socket, unsigned type,
                           socketEventCallbackRtn callback, contextPointer context,
                           socketEventId* idPtr) {
  if (sevId == nullptr || socket < 0 || callback == nullptr || type > socketExceptionEvent ||
      idPtr == nullptr) {
    SetErrorNum(EINVAL, ERRNUM_CAT_SOCKET);
    return 0;
  }
  SevContext* c = ctxOf(sevId);
  Guard g(c);
  SocketEventReg* r = c->registerSocketLocked(socket, type, callback, context);
  if (r == nullptr) {
    SetErrorNum(ENOMEM, ERRNUM_CAT_SOCKET);
    return 0;
  }
  *idPtr = r;
  return 1;
}

// On a thread-safe context, a call from another thread while the loop waits blocks until the loop
// has left ppoll, so that the caller may close the socket on return. Returns 0 for an unknown id
// and for the registration of a notify event.
int sevDeregisterSocketEvent(sevContextId sevId, socketEventId id) {
  if (sevId == nullptr) {
    return 0;
  }
  SevContext* c = ctxOf(sevId);
  Guard g(c);
  SocketEventReg* r = c->findSocketReg(id);
  if (r == nullptr) {
    return 0;
  }
  for (NotifyEventReg* n = c->notifyEvents.front(); n != nullptr; n = NotifyList::next(n)) {
    if (n->socketReg == r) {
      return 0;  // a notify event's own registration goes with the notify event only
    }
  }
  return c->deregisterSocketLocked(r) ? 1 : 0;
}

// *idPtr is cleared before the deregistration, even when that deregistration then returns 0. The
// nested call takes the recursive lock a second time.
int safDeregisterSocketEvent(sevContextId sevId, socketEventId* idPtr) {
  if (sevId == nullptr || idPtr == nullptr) {
    return 0;
  }
  SevContext* c = ctxOf(sevId);
  Guard g(c);
  socketEventId id = *idPtr;
  if (id == nullptr) {
    return 0;
  }
  *idPtr = nullptr;
  return sevDeregisterSocketEvent(sevId, id);
}

// Only read registrations qualify, and the socket must match the registration's socket. The
// callback is queued as if the socket were readable, and the loop is woken so that it runs without
// a real event.
int sevFeignSocketReadEvent(sevContextId sevId, socketEventId id, int socket) {
  if (sevId == nullptr || id == nullptr) {
    return 0;
  }
  SevContext* c = ctxOf(sevId);
  Guard g(c);
  SocketEventReg* r = nullptr;
  for (SocketEventReg* p = c->lists[socketReadEvent].front(); p != nullptr;
       p = SocketList::next(p)) {
    if (p == id) {
      r = p;
      break;
    }
  }
  if (r == nullptr || r->socket != socket) {
    return 0;
  }
  c->trace(3, "feigned socket read event, id=%p, socket=%d\n", static_cast<void*>(r), socket);
  if (!r->outstanding) {
    r->outstanding = true;
    c->outstanding.push_back(r);
  }
  c->wakeLoopLocked();
  return 1;
}

// The registrations are collected under the lock and called back without it. Before each call a
// registration that has been deregistered, reused or moved to another type since the snapshot is
// skipped, and registrations added after the snapshot are not visited. Returns the number of
// callbacks made.
int sevEnumSocketEvents(sevContextId sevId, unsigned type, socketEventCallbackRtn callback,
                        contextPointer context) {
  if (sevId == nullptr || callback == nullptr || type > socketExceptionEvent) {
    return 0;
  }
  SevContext* c = ctxOf(sevId);
  struct Snap {
    SocketEventReg* reg;
    uint64_t generation;
  };
  std::vector<Snap> snapshot;
  uint64_t mark;
  {
    Guard g(c);
    mark = ++c->enumCounter;
    try {
      snapshot.reserve(c->lists[type].size());
    } catch (const std::bad_alloc&) {
      return 0;
    }
    for (SocketEventReg* r = c->lists[type].front(); r != nullptr; r = SocketList::next(r)) {
      r->enumVector = mark;
      snapshot.push_back({r, r->generation});
    }
  }
  int calls = 0;
  for (const Snap& s : snapshot) {
    int socket;
    {
      Guard g(c);
      SocketEventReg* r = s.reg;
      if (!r->live || r->generation != s.generation || r->type != type) {
        continue;  // gone since the snapshot
      }
      socket = r->socket;
      c->trace(3, "socket enum callback, id=%p, socket=%d, rtn=%p\n", static_cast<void*>(r), socket,
               fnAddr(callback));
    }
    callback(context, socket, s.reg, sevId);
    ++calls;
  }
  return calls;
}

// registerSocketLocked keeps at most one registration per socket and type, so the first match is
// the only one.
socketEventId sevCheckSocketRegistration(sevContextId sevId, int socket, unsigned type) {
  if (sevId == nullptr || type > socketExceptionEvent) {
    return nullptr;
  }
  SevContext* c = ctxOf(sevId);
  Guard g(c);
  for (SocketEventReg* r = c->lists[type].front(); r != nullptr; r = SocketList::next(r)) {
    if (r->socket == socket) {
      return r;
    }
  }
  return nullptr;
}

// Intervals are in milliseconds and converted to µs in 64 bits, so even the largest uint32_t value
// cannot overflow. Returns null on failure.
timerEventId sevRegisterTimerEvent(sevContextId sevId, uint32_t interval, uint32_t repeatInterval,
                                   timerEventCallbackRtn callback, contextPointer context) {
  timerEventId id = nullptr;
  safRegisterTimerEvent(sevId, interval, repeatInterval, callback, context, &id);
  return id;
}

int safRegisterTimerEvent(sevContextId sevId, uint32_t interval, uint32_t repeatInterval,
                          timerEventCallbackRtn callback, contextPointer context,
                          timerEventId* idPtr) {
  if (sevId == nullptr || callback == nullptr || idPtr == nullptr) {
    SetErrorNum(EINVAL, ERRNUM_CAT_SOCKET);
    return 0;
  }
  SevContext* c = ctxOf(sevId);
  Guard g(c);
  TimerEventReg* t =
      c->registerTimerLocked(static_cast<int64_t>(interval) * 1000,
                             static_cast<int64_t>(repeatInterval) * 1000, callback, context, false);
  if (t == nullptr) {
    SetErrorNum(ENOMEM, ERRNUM_CAT_SOCKET);
    return 0;
  }
  *idPtr = t;
  return 1;
}

// A negative first interval is taken as 0, so the timer expires at the next wait, while a negative
// repeat is refused. A repeat of 0 makes a one-shot timer.
int safRegisterUsTimerEvent(sevContextId sevId, int64_t usInterval, int64_t usRepeatInterval,
                            timerEventCallbackRtn callback, contextPointer context,
                            timerEventId* idPtr) {
  if (sevId == nullptr || callback == nullptr || idPtr == nullptr || usRepeatInterval < 0) {
    SetErrorNum(EINVAL, ERRNUM_CAT_SOCKET);
    return 0;
  }
  if (usInterval < 0) {
    usInterval = 0;
  }
  SevContext* c = ctxOf(sevId);
  Guard g(c);
  TimerEventReg* t = c->registerTimerLocked(usInterval, usRepeatInterval, callback, context, true);
  if (t == nullptr) {
    SetErrorNum(ENOMEM, ERRNUM_CAT_SOCKET);
    return 0;
  }
  *idPtr = t;
  return 1;
}

// Returns the µs that were left, 0 when the timer had already expired, or -1 for an unknown id or
// a null context.
int64_t sevDeregisterTimerEvent(sevContextId sevId, timerEventId id) {
  if (sevId == nullptr) {
    return -1;
  }
  SevContext* c = ctxOf(sevId);
  Guard g(c);
  return c->deregisterTimerLocked(static_cast<TimerEventReg*>(id));
}

int64_t safDeregisterTimerEvent(sevContextId sevId, timerEventId* idPtr) {
  if (sevId == nullptr || idPtr == nullptr) {
    return -1;
  }
  SevContext* c = ctxOf(sevId);
  Guard g(c);
  timerEventId id = *idPtr;
  if (id == nullptr) {
    return -1;
  }
  *idPtr = nullptr;
  return c->deregisterTimerLocked(static_cast<TimerEventReg*>(id));
}

// Returns null on failure, with the error number set by the saf form or by registerNotifyLocked.
notifyEventId sevRegisterNotifyEvent(sevContextId sevId, notifyEventCallbackRtn callback,
                                     contextPointer context) {
  notifyEventId id = nullptr;
  safRegisterNotifyEvent(sevId, callback, context, &id);
  return id;
}

int safRegisterNotifyEvent(sevContextId sevId, notifyEventCallbackRtn callback,
                           contextPointer context, notifyEventId* idPtr) {
  if (sevId == nullptr || callback == nullptr || idPtr == nullptr) {
    SetErrorNum(EINVAL, ERRNUM_CAT_SOCKET);
    return 0;
  }
  SevContext* c = ctxOf(sevId);
  Guard g(c);
  NotifyEventReg* n = c->registerNotifyLocked(callback, context);
  if (n == nullptr) {
    return 0;
  }
  *idPtr = n;
  return 1;
}

// Callable from any thread of a thread-safe context. The callback later runs on the loop thread
// with the returned sequence, or -1 is returned for an unknown id or when no record is free.
int sevPostNotifyEvent(sevContextId sevId, notifyEventId id, int notifyCode, void* notifyContext) {
  if (sevId == nullptr) {
    return -1;
  }
  SevContext* c = ctxOf(sevId);
  Guard g(c);
  NotifyEventReg* n = c->findNotify(id);
  if (n == nullptr) {
    SetErrorNum(EINVAL, ERRNUM_CAT_SOCKET);
    return -1;
  }
  return c->postLocked(n, notifyCode, notifyContext);
}

// The context's own notify event cannot be removed this way. Notifications still queued are
// dropped without a callback.
int sevDeregisterNotifyEvent(sevContextId sevId, notifyEventId id) {
  if (sevId == nullptr) {
    return 0;
  }
  SevContext* c = ctxOf(sevId);
  Guard g(c);
  NotifyEventReg* n = c->findNotify(id);
  if (n == nullptr || n == c->ownNotify) {
    return 0;
  }
  c->deregisterNotifyLocked(n);
  return 1;
}

// *idPtr is cleared before the deregistration, even when that deregistration then returns 0.
int safDeregisterNotifyEvent(sevContextId sevId, notifyEventId* idPtr) {
  if (sevId == nullptr || idPtr == nullptr) {
    return 0;
  }
  SevContext* c = ctxOf(sevId);
  Guard g(c);
  notifyEventId id = *idPtr;
  if (id == nullptr) {
    return 0;
  }
  *idPtr = nullptr;
  return sevDeregisterNotifyEvent(sevId, id);
}

// Process-wide: the source is shared by every context, and null restores getustimer.
void sevSetTimeSourceForTesting(int64_t (*nowUsFn)(void)) {
  g_timeSource.store(nowUsFn, std::memory_order_release);
}
