// Tests of the socket event loop over socket pairs: timer order and schedule, the timer and
// socket deregistration rules, notify batching and ordering, the cross-thread deregistration
// hand-shake, feigned events, abort and term, and descriptors above 1023.
#include "FdCount.hpp"
#include "runtime/sockevents.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/common.hpp"

namespace {

// ---------------------------------------------------------------------------------------------
// Helpers

std::atomic<int64_t> g_fakeNow{0};
// Time source the loop reads in place of the real clock once useFakeClock installs it, in
// microseconds. A test moves time by changing g_fakeNow, so timers become due without any
// sleeping.
int64_t fakeNow() {
  return g_fakeNow.load();
}

// Collects the loop's trace output. The mutex is needed because the loop may trace from its own
// thread while the test thread counts lines.
struct TraceLog {
  std::mutex mu;
  std::vector<std::string> lines;
  // Counts lines that contain needle anywhere as a substring. A line that holds the needle twice
  // still counts once.
  int count(const std::string& needle) {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
};

// Trace callback given to sevInitEx together with a TraceLog as ctx. Each call appends one copied
// line, taking the log's mutex.
void traceInto(void* ctx, const char* text, sevContextId) {
  auto* log = static_cast<TraceLog*>(ctx);
  std::lock_guard<std::mutex> g(log->mu);
  log->lines.emplace_back(text);
}

// A connected AF_UNIX stream pair. If socketpair fails, both ends stay -1 and the destructor
// closes nothing. Copying is deleted so each descriptor is closed by one owner only.
struct Pair {
  int a = -1;
  int b = -1;
  Pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      a = sv[0];
      b = sv[1];
    }
  }
  ~Pair() {
    if (a >= 0) {
      close(a);
    }
    if (b >= 0) {
      close(b);
    }
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

// Makes the peer end readable. A failed ASSERT here returns only from this helper, not from the
// calling test.
void writeByte(int fd) {
  char c = 'x';
  ASSERT_EQ(write(fd, &c, 1), 1);
}

// Reads without blocking until recv reports no more data or end of stream. This leaves a read
// registration no longer ready, so its callback stops running on every turn.
void drain(int fd) {
  char buf[256];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

// Polls `pred` until it holds or a generous guard time passes (a guard against hangs, not a
// timing assertion).
bool eventually(const std::function<bool()>& pred) {
  // At 1 ms per try, 10000 tries bound the wait near ten seconds. The call after the loop gives
  // the predicate one last look once the guard time is spent.
  for (int i = 0; i < 10000; ++i) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Runs a context's loop on its own thread.
class LoopThread {
 public:
  // tid_ is stored before running_ is set, and the constructor blocks until running_ is true. So
  // once the object exists, waitUntilWaiting reads a real thread id.
  explicit LoopThread(sevContextId ctx) : ctx_(ctx) {
    thread_ = std::thread([this] {
      tid_ = static_cast<pid_t>(syscall(SYS_gettid));
      running_ = true;
      // result_ is written on the loop thread and read in stop only after join, which orders the
      // write before the read.
      result_ = sevMainloop(ctx_);
      done_ = true;
    });
    eventually([this] { return running_.load(); });
  }
  // Stopping in the destructor means a test that leaves early through an ASSERT still aborts and
  // joins the loop. A joinable std::thread must not be destroyed.
  ~LoopThread() { stop(); }
  // Aborts (when still running) and joins; returns the loop's result.
  int stop() {
    // The abort is sent only while the loop has not ended. An abort given to an idle context makes
    // the next sevMainloop return at once (see AbortBeforeTheLoop…), which would disturb a later
    // loop run on the same context.
    if (thread_.joinable()) {
      if (!done_) {
        sevAbort(ctx_);
      }
      thread_.join();
    }
    // Stays -2 if the loop never returned a value, which differs from the 0 and -1 the tests
    // expect.
    return result_;
  }
  bool done() const { return done_; }

  // Waits until the loop thread sleeps in ppoll (read from /proc), so that a test acts on a
  // loop that is really waiting.
  void waitUntilWaiting() {
    // While the thread is blocked, the first field of this proc file is its syscall number.
    const std::string path = "/proc/self/task/" + std::to_string(tid_.load()) + "/syscall";
    // The trailing space makes the prefix test exact, so one syscall number cannot match a longer
    // one that starts with the same digits.
    const std::string want = std::to_string(SYS_ppoll) + " ";
    bool waiting = eventually([&] {
      std::ifstream f(path);
      std::string line;
      std::getline(f, line);
      return line.rfind(want, 0) == 0;
    });
    ASSERT_TRUE(waiting);
  }

 private:
  sevContextId ctx_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> done_{false};
  std::atomic<pid_t> tid_{0};
  int result_ = -2;
};

class SevTest : public ::testing::Test {
 protected:
  // Restores the real clock after every test, including failed ones, so a later test never runs on
  // a fake clock left behind.
  void TearDown() override { sevSetTimeSourceForTesting(nullptr); }

  // The value is set before the time source is installed, so the loop never reads a time left over
  // from an earlier case.
  void useFakeClock(int64_t start) {
    g_fakeNow = start;
    sevSetTimeSourceForTesting(fakeNow);
  }
};

// ---------------------------------------------------------------------------------------------
// Timers

struct Recorder {
  // Names of the timers in the order they fired. stopAfter names the timer whose callback aborts
  // the loop.
  std::vector<std::string> order;
  sevContextId ctx = nullptr;
  std::string stopAfter;
};

struct NamedTimer {
  Recorder* rec;
  std::string name;
};

// Appends the timer's name, then aborts the loop if this timer is the one named in stopAfter.
void recordTimer(contextPointer context, timerEventId, sevContextId sevId) {
  auto* t = static_cast<NamedTimer*>(context);
  t->rec->order.push_back(t->name);
  if (t->name == t->rec->stopAfter) {
    sevAbort(sevId);
  }
}

// Each case registers its timers, plus a "stop" timer at 1000 µs, then moves the clock 5000 µs
// ahead so all are due in one turn. In the first case, d (0) fires first, then b and c (both 100)
// in registration order, then a (300), and stop last.
TEST_F(SevTest, DueTimersFireInExpiryOrderAndEqualExpiriesInRegistrationOrder) {
  struct Case {
    std::vector<std::pair<std::string, int64_t>> timers;  // name, interval µs
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{{"a", 300}, {"b", 100}, {"c", 100}, {"d", 0}}, {"d", "b", "c", "a"}},
      {{{"x", 50}, {"y", 50}, {"z", 50}}, {"x", "y", "z"}},
      {{{"late", 900}, {"early", 1}, {"mid", 450}, {"mid2", 450}},
       {"early", "mid", "mid2", "late"}},
  };
  for (const Case& c : cases) {
    // Every case restarts the fake clock before sevInit, so each registration takes its expiry
    // from the same start time.
    useFakeClock(1'000'000);
    sevContextId ctx = sevInit(1);
    ASSERT_NE(ctx, nullptr);
    Recorder rec;
    std::vector<std::unique_ptr<NamedTimer>> named;
    for (const auto& [name, us] : c.timers) {
      named.push_back(std::make_unique<NamedTimer>(NamedTimer{&rec, name}));
      timerEventId id = nullptr;
      ASSERT_EQ(safRegisterUsTimerEvent(ctx, us, 0, recordTimer, named.back().get(), &id), 1);
      ASSERT_NE(id, nullptr);
    }
    // 1000 µs is later than every interval in the cases (at most 900), so stop always fires last
    // and its abort ends sevMainloop with 0.
    named.push_back(std::make_unique<NamedTimer>(NamedTimer{&rec, "stop"}));
    rec.stopAfter = "stop";
    timerEventId stopId = nullptr;
    ASSERT_EQ(safRegisterUsTimerEvent(ctx, 1000, 0, recordTimer, named.back().get(), &stopId), 1);
    g_fakeNow += 5000;  // everything is due at once
    EXPECT_EQ(sevMainloop(ctx), 0);
    std::vector<std::string> expected = c.expected;
    expected.push_back("stop");
    EXPECT_EQ(rec.order, expected);
    sevTerm(ctx);
  }
}

// With the fake clock held at 0, no time passes. Deregistration therefore returns the full
// interval in microseconds: 4294967295 ms (the largest 32-bit unsigned value) must come back as
// 4294967295000 µs, which needs more than 32 bits.
TEST_F(SevTest, MillisecondTimersConvertWithoutOverflow) {
  useFakeClock(0);
  sevContextId ctx = sevInit(1);
  ASSERT_NE(ctx, nullptr);
  Recorder rec;
  NamedTimer t{&rec, "t"};
  // The sev timer calls take milliseconds; the expected results below show them scaled by 1000.
  timerEventId far = sevRegisterTimerEvent(ctx, 4294967295u, 0, recordTimer, &t);
  ASSERT_NE(far, nullptr);
  timerEventId near = sevRegisterTimerEvent(ctx, 2, 0, recordTimer, &t);
  ASSERT_NE(near, nullptr);
  EXPECT_EQ(sevDeregisterTimerEvent(ctx, far), 4294967295LL * 1000);
  EXPECT_EQ(sevDeregisterTimerEvent(ctx, near), 2000);
  sevTerm(ctx);
}

struct RepeatProbe {
  int fired = 0;
};

void repeatFired(contextPointer context, timerEventId, sevContextId sevId) {
  static_cast<RepeatProbe*>(context)->fired++;
  sevAbort(sevId);
}

// A repeating timer stays on the grid T + k·100 rather than counting from its late firing. Periods
// already missed are skipped, not made up.
TEST_F(SevTest, RepeatingTimerKeepsItsScheduleWhenLate) {
  // Interval 100 µs, first expiry at T+100; the loop runs at T+100+late.
  struct Case {
    int64_t late;
    int64_t expectedLeft;  // µs to the next expiry after the one firing
  };
  const Case cases[] = {
      {0, 100},   // on time: next at T+200
      {50, 50},   // late by half an interval: still T+200
      {99, 1},    // just below one interval: still T+200
      {150, 50},  // a whole interval missed: skipped, next at T+300
      {250, 50},  // two missed: next at T+400
  };
  for (const Case& c : cases) {
    const int64_t T = 10'000'000;
    useFakeClock(T);
    sevContextId ctx = sevInit(1);
    ASSERT_NE(ctx, nullptr);
    RepeatProbe probe;
    timerEventId id = nullptr;
    // The first 100 is the delay to the first expiry and the second is the repeat interval,
    // matching the case comment above.
    ASSERT_EQ(safRegisterUsTimerEvent(ctx, 100, 100, repeatFired, &probe, &id), 1);
    // repeatFired aborts after its first call. A fired count of 1 even when two intervals late
    // shows that missed periods do not cause extra calls.
    g_fakeNow = T + 100 + c.late;
    EXPECT_EQ(sevMainloop(ctx), 0);
    EXPECT_EQ(probe.fired, 1) << "late " << c.late;
    // Read right after the loop returns. For late 150, the clock is at T+250 and the next grid
    // point is T+300, so 50 is left.
    EXPECT_EQ(sevDeregisterTimerEvent(ctx, id), c.expectedLeft) << "late " << c.late;
    sevTerm(ctx);
  }
}

// Timers due at T+100, T+200 and T+300 are checked at T+40, giving 60 and 160 µs left. Every id
// that is no longer registered (cleared, removed, null or not a timer at all) gives -1 instead of
// a time.
TEST_F(SevTest, TimerDeregistrationReturnsTimeLeftOrMinusOne) {
  const int64_t T = 5'000'000;
  useFakeClock(T);
  sevContextId ctx = sevInit(1);
  ASSERT_NE(ctx, nullptr);
  Recorder rec;
  NamedTimer a{&rec, "a"}, b{&rec, "b"}, c{&rec, "c"};
  rec.stopAfter = "c";
  timerEventId ida = nullptr, idb = nullptr, idc = nullptr;
  ASSERT_EQ(safRegisterUsTimerEvent(ctx, 100, 0, recordTimer, &a, &ida), 1);
  ASSERT_EQ(safRegisterUsTimerEvent(ctx, 200, 0, recordTimer, &b, &idb), 1);
  ASSERT_EQ(safRegisterUsTimerEvent(ctx, 300, 0, recordTimer, &c, &idc), 1);
  g_fakeNow = T + 40;

  // Keeps a copy of the raw id, because the saf call below clears idb. The copy shows that the old
  // value is no longer recognised.
  timerEventId staleB = idb;
  EXPECT_EQ(safDeregisterTimerEvent(ctx, &idb), 160);  // in the middle of the queue
  EXPECT_EQ(idb, nullptr);
  EXPECT_EQ(safDeregisterTimerEvent(ctx, &idb), -1);    // already cleared
  EXPECT_EQ(sevDeregisterTimerEvent(ctx, ida), 60);     // head of the queue
  EXPECT_EQ(sevDeregisterTimerEvent(ctx, ida), -1);     // gone
  EXPECT_EQ(sevDeregisterTimerEvent(ctx, staleB), -1);  // gone
  EXPECT_EQ(sevDeregisterTimerEvent(ctx, nullptr), -1);
  int notATimer = 0;
  // An arbitrary address is refused with -1 like any unknown id.
  EXPECT_EQ(sevDeregisterTimerEvent(ctx, &notATimer), -1);

  // Only c is left, so it is the only name recorded; its own callback aborts the loop.
  g_fakeNow = T + 1000;
  EXPECT_EQ(sevMainloop(ctx), 0);
  EXPECT_EQ(rec.order, std::vector<std::string>{"c"});
  EXPECT_EQ(sevDeregisterTimerEvent(ctx, idc), -1);  // a one-shot timer is gone once fired
  sevTerm(ctx);
}

// -2 marks "not written yet", which differs from both results under test (0 and -1).
struct SelfCancel {
  timerEventId self = nullptr;
  int fired = 0;
  int64_t leftInCallback = -2;
  int64_t leftAfter = -2;
};

// Deregisters its own id while it runs. With the clock far past the expiry, 0 µs is left.
void selfCancelTimer(contextPointer context, timerEventId id, sevContextId sevId) {
  auto* s = static_cast<SelfCancel*>(context);
  s->fired++;
  s->leftInCallback = sevDeregisterTimerEvent(sevId, id);
}

// Due at T+150, after the repeating timer's T+100, so it runs later in the same turn. If the
// repeating timer had been re-armed, this call would return a positive time, not -1.
void checkSelfCancelled(contextPointer context, timerEventId, sevContextId sevId) {
  auto* s = static_cast<SelfCancel*>(context);
  s->leftAfter = sevDeregisterTimerEvent(sevId, s->self);
  sevAbort(sevId);
}

TEST_F(SevTest, TimerDeregisteredInItsOwnCallbackIsNotRearmed) {
  const int64_t T = 7'000'000;
  useFakeClock(T);
  sevContextId ctx = sevInit(1);
  ASSERT_NE(ctx, nullptr);
  SelfCancel s;
  ASSERT_EQ(safRegisterUsTimerEvent(ctx, 100, 100, selfCancelTimer, &s, &s.self), 1);
  timerEventId check = nullptr;
  ASSERT_EQ(safRegisterUsTimerEvent(ctx, 150, 0, checkSelfCancelled, &s, &check), 1);
  g_fakeNow = T + 1000;
  EXPECT_EQ(sevMainloop(ctx), 0);
  EXPECT_EQ(s.fired, 1);
  EXPECT_EQ(s.leftInCallback, 0);  // already due
  EXPECT_EQ(s.leftAfter, -1);      // freed, not re-armed
  sevTerm(ctx);
}

// A real-clock check: a short timer ends a loop that has nothing else to wait for.
TEST_F(SevTest, RealClockTimerEndsTheWait) {
  sevContextId ctx = sevInit(1);
  ASSERT_NE(ctx, nullptr);
  Recorder rec;
  NamedTimer t{&rec, "t"};
  rec.stopAfter = "t";
  ASSERT_NE(sevRegisterTimerEvent(ctx, 5, 0, recordTimer, &t), nullptr);
  EXPECT_EQ(sevMainloop(ctx), 0);
  EXPECT_EQ(rec.order, std::vector<std::string>{"t"});
  sevTerm(ctx);
}

// ---------------------------------------------------------------------------------------------
// Socket registrations

struct SockLog {
  // stopAt is the number of callbacks after which the loop is aborted. Calls past that number are
  // ignored, so any callbacks that still run in the aborting turn leave the order unchanged.
  std::vector<std::string> order;
  size_t stopAt = 0;
};

struct NamedSock {
  SockLog* log;
  std::string name;
};

void recordSock(contextPointer context, int, socketEventId, sevContextId sevId) {
  auto* n = static_cast<NamedSock*>(context);
  if (n->log->order.size() < n->log->stopAt) {
    n->log->order.push_back(n->name);
    if (n->log->order.size() == n->log->stopAt) {
      sevAbort(sevId);
    }
  }
}

// p1.a is writable from the start (its send buffer is empty), and the writes make both read ends
// readable. The test expects read callbacks in registration order before the write callback, even
// though the write was registered first.
TEST_F(SevTest, ReadyRegistrationsRunReadThenWriteThenExceptionInRegistrationOrder) {
  sevContextId ctx = sevInit(1);
  ASSERT_NE(ctx, nullptr);
  Pair p1, p2;
  SockLog log;
  log.stopAt = 3;
  NamedSock w1{&log, "write p1"}, r2{&log, "read p2"}, r1{&log, "read p1"};
  ASSERT_NE(sevRegisterSocketEvent(ctx, p1.a, socketWriteEvent, recordSock, &w1), nullptr);
  ASSERT_NE(sevRegisterSocketEvent(ctx, p2.a, socketReadEvent, recordSock, &r2), nullptr);
  ASSERT_NE(sevRegisterSocketEvent(ctx, p1.a, socketReadEvent, recordSock, &r1), nullptr);
  writeByte(p1.b);
  writeByte(p2.b);
  EXPECT_EQ(sevMainloop(ctx), 0);
  EXPECT_EQ(log.order, (std::vector<std::string>{"read p2", "read p1", "write p1"}));
  sevTerm(ctx);
}

// Registering the same socket and type twice returns the same id but takes the new callback and
// context. That is why only "second" is recorded.
TEST_F(SevTest, SecondRegistrationOfSameSocketAndTypeReplacesCallback) {
  sevContextId ctx = sevInit(1);
  ASSERT_NE(ctx, nullptr);
  Pair p;
  SockLog log;
  log.stopAt = 1;
  NamedSock first{&log, "first"}, second{&log, "second"};
  socketEventId id1 = sevRegisterSocketEvent(ctx, p.a, socketReadEvent, recordSock, &first);
  socketEventId id2 = sevRegisterSocketEvent(ctx, p.a, socketReadEvent, recordSock, &second);
  ASSERT_NE(id1, nullptr);
  EXPECT_EQ(id1, id2);
  EXPECT_EQ(sevCheckSocketRegistration(ctx, p.a, socketReadEvent), id1);
  EXPECT_EQ(sevCheckSocketRegistration(ctx, p.a, socketWriteEvent), nullptr);
  // Read registrations: the context's own wake-up event and ours.
  int calls = 0;
  // The count returned equals the number of callbacks made. The lambda captures nothing, so it
  // converts to a plain function pointer.
  EXPECT_EQ(sevEnumSocketEvents(
                ctx, socketReadEvent,
                [](contextPointer c, int, socketEventId, sevContextId) { ++*static_cast<int*>(c); },
                &calls),
            2);
  EXPECT_EQ(calls, 2);
  writeByte(p.b);
  EXPECT_EQ(sevMainloop(ctx), 0);
  EXPECT_EQ(log.order, std::vector<std::string>{"second"});
  sevTerm(ctx);
}

TEST_F(SevTest, BadRegistrationArgumentsAreRefused) {
  sevContextId ctx = sevInit(1);
  ASSERT_NE(ctx, nullptr);
  Pair p;
  struct Case {
    int socket;
    unsigned type;
    bool withCallback;
  };
  // A negative socket, a type value of 3 that is not one of the named types, and a missing
  // callback. Each is refused with 0.
  const Case cases[] = {{-1, socketReadEvent, true}, {p.a, 3, true}, {p.a, socketReadEvent, false}};
  for (const Case& c : cases) {
    // A sentinel that is never dereferenced. It only shows that a refused registration leaves the
    // out-parameter unwritten.
    socketEventId id = reinterpret_cast<socketEventId>(0x1);
    EXPECT_EQ(safRegisterSocketEvent(ctx, c.socket, c.type, c.withCallback ? recordSock : nullptr,
                                     nullptr, &id),
              0);
    EXPECT_EQ(id, reinterpret_cast<socketEventId>(0x1));  // untouched
  }
  // The address of a Pair is not a registration id. Socket deregistration reports failure as 0,
  // where timer deregistration uses -1.
  EXPECT_EQ(sevDeregisterSocketEvent(ctx, reinterpret_cast<socketEventId>(&p)), 0);
  socketEventId none = nullptr;
  EXPECT_EQ(safDeregisterSocketEvent(ctx, &none), 0);
  sevTerm(ctx);
}

struct Counter {
  std::atomic<int> calls{0};
};

// Drains the socket so its read readiness ends and the callback does not run again on every turn.
void countAndDrain(contextPointer context, int socket, socketEventId, sevContextId) {
  static_cast<Counter*>(context)->calls++;
  drain(socket);
}

// Enumeration walks the three write registrations in the order they were registered. The first
// callback removes the third, so the count is 2 and only p1 and p2 are seen. The countAndDrain
// callbacks are never run, since enumeration calls the lambda instead.
TEST_F(SevTest, EnumerationSkipsRegistrationsRemovedDuringIt) {
  sevContextId ctx = sevInit(1);
  ASSERT_NE(ctx, nullptr);
  Pair p1, p2, p3;
  Counter c;
  socketEventId ids[3] = {
      sevRegisterSocketEvent(ctx, p1.a, socketWriteEvent, countAndDrain, &c),
      sevRegisterSocketEvent(ctx, p2.a, socketWriteEvent, countAndDrain, &c),
      sevRegisterSocketEvent(ctx, p3.a, socketWriteEvent, countAndDrain, &c),
  };
  struct EnumState {
    socketEventId* ids;
    std::vector<int> seen;
  } st{ids, {}};
  // The first callback removes the third registration: it must not be enumerated.
  int calls = sevEnumSocketEvents(
      ctx, socketWriteEvent,
      [](contextPointer cp, int socket, socketEventId, sevContextId sevId) {
        auto* s = static_cast<EnumState*>(cp);
        if (s->seen.empty()) {
          EXPECT_EQ(sevDeregisterSocketEvent(sevId, s->ids[2]), 1);
        }
        s->seen.push_back(socket);
      },
      &st);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(st.seen, (std::vector<int>{p1.a, p2.a}));
  sevTerm(ctx);
}

// ---------------------------------------------------------------------------------------------
// Notify events

struct BatchProbe {
  std::vector<int> log;  // sequence numbers, -1 for a socket turn
  int delivered = 0;
};

// Posts carry code 1000 + i and are expected to get sequence number i. The check ties each
// delivered number to its post.
void batchNotify(contextPointer context, int code, void*, int seq, notifyEventId, sevContextId) {
  auto* b = static_cast<BatchProbe*>(context);
  EXPECT_EQ(code, 1000 + seq);
  b->log.push_back(seq);
  b->delivered++;
}

// The turn socket is never drained, so this runs once per loop turn and logs -1. It aborts the
// loop in the first turn after all 20 notifications have arrived.
void batchTurn(contextPointer context, int, socketEventId, sevContextId sevId) {
  auto* b = static_cast<BatchProbe*>(context);
  b->log.push_back(-1);
  if (b->delivered == 20) {
    sevAbort(sevId);
  }
}

// All 20 posts happen before the loop runs. The trace shows that only the first post signalled the
// loop. The test expects delivery in two batches, 11 and then 9, and within each turn the batch
// comes before the turn socket's callback.
TEST_F(SevTest, TwentyPostsSignalOnceAndAreDeliveredElevenThenNine) {
  TraceLog trace;
  sevContextId ctx = sevInitEx(1, 0, 3, &trace, traceInto, 0);
  ASSERT_NE(ctx, nullptr);
  BatchProbe probe;
  notifyEventId nid = sevRegisterNotifyEvent(ctx, batchNotify, &probe);
  ASSERT_NE(nid, nullptr);
  Pair turn;  // always readable: marks each turn of the loop
  ASSERT_NE(sevRegisterSocketEvent(ctx, turn.a, socketReadEvent, batchTurn, &probe), nullptr);
  writeByte(turn.b);
  for (int i = 0; i < 20; ++i) {
    // Each post returns the sequence number it was given, counting from 0 for this event.
    EXPECT_EQ(sevPostNotifyEvent(ctx, nid, 1000 + i, nullptr), i);
  }
  EXPECT_EQ(trace.count("(send on socket)"), 1);
  EXPECT_EQ(trace.count("(no send)"), 19);
  EXPECT_EQ(sevMainloop(ctx), 0);
  std::vector<int> expected;
  for (int i = 0; i <= 10; ++i) {
    expected.push_back(i);
  }
  expected.push_back(-1);
  for (int i = 11; i < 20; ++i) {
    expected.push_back(i);
  }
  expected.push_back(-1);
  EXPECT_EQ(probe.log, expected);
  EXPECT_EQ(trace.count("callbackCount=11"), 1);
  EXPECT_EQ(trace.count("callbackCount=9"), 1);
  // An unknown id is refused with -1, and so is a post after the event's deregistration has
  // returned 1.
  EXPECT_EQ(sevPostNotifyEvent(ctx, reinterpret_cast<notifyEventId>(&probe), 0, nullptr), -1);
  EXPECT_EQ(sevDeregisterNotifyEvent(ctx, nid), 1);
  EXPECT_EQ(sevPostNotifyEvent(ctx, nid, 0, nullptr), -1);
  sevTerm(ctx);
}

// given[p][i] holds the sequence number that poster p got for code i. lastCode tracks the last
// code seen from each poster, and expectedSeq is the next number the delivered stream must show.
struct OrderProbe {
  std::mutex mu;
  std::vector<int> lastCode;
  int expectedSeq = 0;
  int errors = 0;
  std::atomic<int> delivered{0};
  std::vector<std::vector<int>> given;  // sequence numbers the posters got, per poster
};

void orderNotify(contextPointer context, int code, void* who, int seq, notifyEventId,
                 sevContextId) {
  auto* o = static_cast<OrderProbe*>(context);
  std::lock_guard<std::mutex> g(o->mu);
  const int poster = static_cast<int>(reinterpret_cast<intptr_t>(who));
  // A delivery is counted as an error if any of three checks fails. The sequence numbers must be
  // consecutive across all posters, codes from one poster must rise, and each delivered number
  // must match what the post returned.
  if (seq != o->expectedSeq || code <= o->lastCode[poster] || o->given[poster][code] != seq) {
    o->errors++;
  }
  o->expectedSeq = seq + 1;
  o->lastCode[poster] = code;
  o->delivered++;
}

TEST_F(SevTest, PostsFromManyThreadsArriveInPostingOrderWithTheirSequenceNumbers) {
  sevContextId ctx = sevInitEx(1, 0, 0, nullptr, nullptr, 1);
  ASSERT_NE(ctx, nullptr);
  constexpr int kPosters = 4;
  constexpr int kPosts = 500;
  OrderProbe probe;
  probe.lastCode.assign(kPosters, -1);
  probe.given.assign(kPosters, std::vector<int>(kPosts, -1));
  notifyEventId nid = sevRegisterNotifyEvent(ctx, orderNotify, &probe);
  ASSERT_NE(nid, nullptr);
  LoopThread loop(ctx);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPosts; ++i) {
        std::lock_guard<std::mutex> g(probe.mu);  // record the number before it can arrive
        probe.given[p][i] =
            sevPostNotifyEvent(ctx, nid, i, reinterpret_cast<void*>(static_cast<intptr_t>(p)));
      }
    });
  }
  for (auto& t : posters) {
    t.join();
  }
  // 4 posters times 500 posts is 2000 deliveries. eventually only guards against a hang.
  EXPECT_TRUE(eventually([&] { return probe.delivered.load() == kPosters * kPosts; }));
  EXPECT_EQ(loop.stop(), 0);
  EXPECT_EQ(probe.errors, 0);
  sevTerm(ctx);
}

// Removes its own notify event on its first delivery and aborts. The other four queued posts must
// never reach it, so delivered stays 1.
void deregisterSelf(contextPointer context, int, void*, int, notifyEventId id, sevContextId sevId) {
  ++*static_cast<int*>(context);
  sevDeregisterNotifyEvent(sevId, id);
  sevAbort(sevId);
}

TEST_F(SevTest, NotifyDeregisteredInItsCallbackDropsTheRestUnseen) {
  sevContextId ctx = sevInit(1);
  ASSERT_NE(ctx, nullptr);
  int delivered = 0;
  notifyEventId nid = sevRegisterNotifyEvent(ctx, deregisterSelf, &delivered);
  ASSERT_NE(nid, nullptr);
  for (int i = 0; i < 5; ++i) {
    sevPostNotifyEvent(ctx, nid, i, nullptr);
  }
  EXPECT_EQ(sevMainloop(ctx), 0);
  EXPECT_EQ(delivered, 1);
  sevTerm(ctx);
}

// ---------------------------------------------------------------------------------------------
// Deregistration from another thread

struct Watched {
  // Set by the test only after deregistration has returned. Any callback that sees it set counts
  // as a violation.
  std::atomic<bool> deregistered{false};
  std::atomic<int> violations{0};
  std::atomic<int> calls{0};
  std::atomic<bool> drained{false};
  // Chooses between a socket the callback drains and one that stays readable, so deregistration
  // meets both an idle loop and a busy one.
  bool drainInCallback = true;
};

// Runs on the loop thread, so every field it touches that the test thread also reads is atomic.
void watchedCallback(contextPointer context, int socket, socketEventId, sevContextId) {
  auto* w = static_cast<Watched*>(context);
  if (w->deregistered.load()) {
    w->violations++;
  }
  w->calls++;
  if (w->drainInCallback) {
    drain(socket);
    w->drained = true;
  }
}

struct Barrier {
  std::atomic<int> seen{0};
};

void barrierNotify(contextPointer context, int, void*, int, notifyEventId, sevContextId) {
  static_cast<Barrier*>(context)->seen++;
}

// Waits until the loop has delivered a notification posted now: every callback the loop had
// decided on before has finished.
void passBarrier(sevContextId ctx, notifyEventId nid, Barrier& b) {
  int before = b.seen.load();
  ASSERT_GE(sevPostNotifyEvent(ctx, nid, 0, nullptr), 0);
  ASSERT_TRUE(eventually([&] { return b.seen.load() > before; }));
}

// Runs 150 registrations per form, with even iterations draining and odd ones staying readable.
// Closing each pair lets the next pair reuse the descriptor numbers. A registration that outlived
// its deregistration would then be called for a new socket and would count a violation in its old
// Watched.
TEST_F(SevTest, NoCallbackAfterDeregistrationReturnsOnAnotherThread) {
  for (int form = 0; form < 2; ++form) {
    sevContextId ctx = sevInitEx(1, 0, 0, nullptr, nullptr, form);
    ASSERT_NE(ctx, nullptr);
    Barrier barrier;
    notifyEventId nid = sevRegisterNotifyEvent(ctx, barrierNotify, &barrier);
    ASSERT_NE(nid, nullptr);
    LoopThread loop(ctx);
    std::vector<std::unique_ptr<Watched>> all;
    for (int i = 0; i < 150; ++i) {
      auto w = std::make_unique<Watched>();
      auto p = std::make_unique<Pair>();
      w->drainInCallback = (i % 2) == 0;
      socketEventId id =
          sevRegisterSocketEvent(ctx, p->a, socketReadEvent, watchedCallback, w.get());
      ASSERT_NE(id, nullptr);
      writeByte(p->b);
      if (w->drainInCallback) {
        // The loop has read everything and sits in its wait when we deregister.
        ASSERT_TRUE(eventually([&] { return w->drained.load(); }));
        // Returns 1 on the test thread while the loop is sleeping in its wait.
        ASSERT_EQ(sevDeregisterSocketEvent(ctx, id), 1);
        w->deregistered = true;
        writeByte(p->b);  // would wake a registration that survived
      } else {
        // The socket stays readable: the loop calls the callback over and over while we
        // deregister.
        ASSERT_TRUE(eventually([&] { return w->calls.load() > 0; }));
        ASSERT_EQ(sevDeregisterSocketEvent(ctx, id), 1);
        // The first barrier lets any callback that started before deregistration returned finish.
        // The second shows that no call came after that point.
        passBarrier(ctx, nid, barrier);
        int calls = w->calls.load();
        passBarrier(ctx, nid, barrier);
        EXPECT_EQ(w->calls.load(), calls) << "iteration " << i;
        w->deregistered = true;
      }
      p.reset();  // closes both ends at once; the number is reused by the next pair
      // Keeping every Watched alive means a late callback writes into live memory and is counted,
      // instead of touching freed memory.
      all.push_back(std::move(w));
    }
    passBarrier(ctx, nid, barrier);
    EXPECT_FALSE(loop.done()) << "the loop must survive closed descriptors";
    EXPECT_EQ(loop.stop(), 0);
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i]->violations.load(), 0) << "iteration " << i << " form " << form;
    }
    sevTerm(ctx);
  }
}

// The loop is first made to sleep in its wait, so deregistration from this thread has to go
// through the hand-shake. Each of its two trace lines must appear exactly once.
TEST_F(SevTest, DeregistrationHandshakeIsTraced) {
  TraceLog trace;
  sevContextId ctx = sevInitEx(1, 0, 2, &trace, traceInto, 0);
  ASSERT_NE(ctx, nullptr);
  Pair p;
  Watched w;
  socketEventId id = sevRegisterSocketEvent(ctx, p.a, socketReadEvent, watchedCallback, &w);
  ASSERT_NE(id, nullptr);
  LoopThread loop(ctx);
  loop.waitUntilWaiting();
  ASSERT_EQ(safDeregisterSocketEvent(ctx, &id), 1);
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(trace.count("waiting for the mainloop thread to process the socket read event "
                        "deregistration"),
            1);
  EXPECT_EQ(trace.count("the mainloop thread has processed the socket read event deregistration"),
            1);
  EXPECT_EQ(loop.stop(), 0);
  sevTerm(ctx);
}

TEST_F(SevTest, NotifyEventRemovedByAnotherThreadWhileTheLoopWaits) {
  // The descriptor count is taken before sevInit, so the final check covers everything the context
  // and its notify events opened.
  const int baseline = ferrybox::test::openFdCount();
  sevContextId ctx = sevInitEx(1, 0, 0, nullptr, nullptr, 1);
  ASSERT_NE(ctx, nullptr);
  Barrier kept, removed;
  notifyEventId keep = sevRegisterNotifyEvent(ctx, barrierNotify, &kept);
  notifyEventId drop = sevRegisterNotifyEvent(ctx, barrierNotify, &removed);
  ASSERT_NE(keep, nullptr);
  ASSERT_NE(drop, nullptr);
  {
    LoopThread loop(ctx);
    loop.waitUntilWaiting();
    EXPECT_EQ(safDeregisterNotifyEvent(ctx, &drop), 1);  // its eventfd is closed on return
    EXPECT_EQ(drop, nullptr);
    // The address of a Barrier is not a notify id, so it is refused with 0.
    EXPECT_EQ(sevDeregisterNotifyEvent(ctx, &kept), 0);  // not a notify event of this context
    passBarrier(ctx, keep, kept);                        // the loop carries on with the other one
    EXPECT_EQ(removed.seen.load(), 0);
    EXPECT_EQ(loop.stop(), 0);
  }
  sevTerm(ctx);
  EXPECT_EQ(ferrybox::test::openFdCount(), baseline);
}

// ---------------------------------------------------------------------------------------------
// Feigned read events

struct FeignProbe {
  std::atomic<int> calls{0};
};

// Counts the call and aborts, so a single feigned event ends the loop.
void feignCallback(contextPointer context, int, socketEventId, sevContextId sevId) {
  static_cast<FeignProbe*>(context)->calls++;
  sevAbort(sevId);
}

TEST_F(SevTest, FeignedReadEventRunsTheCallbackFromAnyThread) {
  for (bool otherThread : {false, true}) {
    sevContextId ctx = sevInit(1);
    ASSERT_NE(ctx, nullptr);
    Pair p;
    FeignProbe probe;
    // p.b is always writable, so the write registration would end any wait by itself. It is used
    // only for the refusal checks and is removed before the loop runs.
    socketEventId rid = sevRegisterSocketEvent(ctx, p.a, socketReadEvent, feignCallback, &probe);
    socketEventId wid = sevRegisterSocketEvent(ctx, p.b, socketWriteEvent, feignCallback, &probe);
    ASSERT_NE(rid, nullptr);
    ASSERT_NE(wid, nullptr);
    // Refusals: the wrong socket, a write registration, no id.
    EXPECT_EQ(sevFeignSocketReadEvent(ctx, rid, p.b), 0);
    EXPECT_EQ(sevFeignSocketReadEvent(ctx, wid, p.b), 0);
    EXPECT_EQ(sevFeignSocketReadEvent(ctx, nullptr, p.a), 0);
    ASSERT_EQ(sevDeregisterSocketEvent(ctx, wid), 1);
    if (otherThread) {
      LoopThread loop(ctx);
      loop.waitUntilWaiting();  // a wait without time-out: only a wake-up can end it
      // Returns 1 from the test thread. Only this feigned event can end the waiting loop, and its
      // callback then aborts it.
      EXPECT_EQ(sevFeignSocketReadEvent(ctx, rid, p.a), 1);
      EXPECT_TRUE(eventually([&] { return loop.done(); }));
      EXPECT_EQ(loop.stop(), 0);
    } else {
      EXPECT_EQ(sevFeignSocketReadEvent(ctx, rid, p.a), 1);
      // On the same thread, the feigned event is made before the loop starts, and the first turn
      // runs the callback.
      EXPECT_EQ(sevMainloop(ctx), 0);
    }
    EXPECT_EQ(probe.calls.load(), 1);
    sevTerm(ctx);
  }
}

// ---------------------------------------------------------------------------------------------
// Abort and term

TEST_F(SevTest, AbortFromAnotherThreadEndsAWaitWithoutTimeout) {
  for (int form = 0; form < 2; ++form) {
    sevContextId ctx = sevInitEx(1, 0, 0, nullptr, nullptr, form);
    ASSERT_NE(ctx, nullptr);
    LoopThread loop(ctx);
    loop.waitUntilWaiting();
    EXPECT_FALSE(loop.done());
    std::thread([ctx] { sevAbort(ctx); }).join();
    EXPECT_TRUE(eventually([&] { return loop.done(); }));
    EXPECT_EQ(loop.stop(), 0);
    sevTerm(ctx);
  }
}

TEST_F(SevTest, AbortBeforeTheLoopMakesItReturnAtOnceAndOnlyOnce) {
  sevContextId ctx = sevInit(1);
  ASSERT_NE(ctx, nullptr);
  sevAbort(ctx);
  EXPECT_EQ(sevMainloop(ctx), 0);
  // The flag was consumed: the next loop runs until something stops it.
  Recorder rec;
  NamedTimer t{&rec, "t"};
  rec.stopAfter = "t";
  // A 1 ms real timer whose callback aborts, so the second loop can end only through it.
  ASSERT_NE(sevRegisterTimerEvent(ctx, 1, 0, recordTimer, &t), nullptr);
  EXPECT_EQ(sevMainloop(ctx), 0);
  EXPECT_EQ(rec.order, std::vector<std::string>{"t"});
  sevTerm(ctx);
}

void termInCallback(contextPointer context, timerEventId, sevContextId sevId) {
  ++*static_cast<int*>(context);
  sevTerm(sevId);  // only aborts: the loop is running
}

// The inner sevMainloop is expected to return -1 and set EBUSY in the socket error category. The
// abort that follows then ends the outer loop.
void reenterLoop(contextPointer context, timerEventId, sevContextId sevId) {
  *static_cast<int*>(context) = sevMainloop(sevId);
  sevAbort(sevId);
}

TEST_F(SevTest, TermWhileTheLoopRunsOnlyAbortsAndLaterFrees) {
  const int baseline = ferrybox::test::openFdCount();
  sevContextId ctx = sevInit(1);
  ASSERT_NE(ctx, nullptr);
  auto p = std::make_unique<Pair>();
  // The notify event gives sevTerm one more registration to free when the descriptor count is
  // checked at the end.
  ASSERT_NE(sevRegisterNotifyEvent(
                ctx, [](contextPointer, int, void*, int, notifyEventId, sevContextId) {}, nullptr),
            nullptr);

  // From a callback.
  int calls = 0;
  // A zero interval makes the timer due on the first turn.
  ASSERT_NE(sevRegisterTimerEvent(ctx, 0, 0, termInCallback, &calls), nullptr);
  EXPECT_EQ(sevMainloop(ctx), 0);
  EXPECT_EQ(calls, 1);

  // A second loop cannot run inside the first.
  int nested = 0;
  ASSERT_NE(sevRegisterTimerEvent(ctx, 0, 0, reenterLoop, &nested), nullptr);
  EXPECT_EQ(sevMainloop(ctx), 0);
  EXPECT_EQ(nested, -1);
  EXPECT_EQ(GetErrorNum(ERRNUM_CAT_SOCKET), ERRNUM_SOCKET_BASE | EBUSY);

  // From another thread while the loop waits: the loop returns, the context stays usable.
  Counter c;
  // Nothing has been written yet, so this registration does not end the wait on the loop thread.
  ASSERT_NE(sevRegisterSocketEvent(ctx, p->a, socketReadEvent, countAndDrain, &c), nullptr);
  {
    LoopThread loop(ctx);
    loop.waitUntilWaiting();
    // sevTerm on another thread while the loop waits only ends the loop. The run below shows the
    // context still works.
    std::thread([ctx] { sevTerm(ctx); }).join();
    EXPECT_TRUE(eventually([&] { return loop.done(); }));
    EXPECT_EQ(loop.stop(), 0);
  }
  // The socket is ready at once and the timer 1 ms later. So countAndDrain runs once, and then the
  // timer aborts the loop.
  writeByte(p->b);
  Recorder rec;
  NamedTimer t{&rec, "t"};
  rec.stopAfter = "t";
  ASSERT_NE(sevRegisterTimerEvent(ctx, 1, 0, recordTimer, &t), nullptr);
  EXPECT_EQ(sevMainloop(ctx), 0);
  EXPECT_EQ(c.calls.load(), 1);

  // From another thread after the loop has ended: freed, descriptors back to the baseline.
  std::thread([ctx] { sevTerm(ctx); }).join();
  // The pair is closed before counting, so only descriptors the context leaked could keep the
  // count above the baseline.
  p.reset();
  EXPECT_EQ(ferrybox::test::openFdCount(), baseline);
}

// ---------------------------------------------------------------------------------------------
// Descriptors

struct HighProbe {
  int socket = -1;
};

void highCallback(contextPointer context, int socket, socketEventId, sevContextId sevId) {
  static_cast<HighProbe*>(context)->socket = socket;
  drain(socket);
  sevAbort(sevId);
}

// The soft limit is raised to 2048, or to the hard limit if that is lower. Then at least 1600 is
// required, so that dup2 can reach 1500 and 1501, numbers above what a default fd_set holds.
TEST_F(SevTest, DescriptorsAbove1023Work) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 2048) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max < 2048 ? lim.rlim_max : 2048;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  ASSERT_GT(now.rlim_cur, 1600u) << "cannot raise the descriptor limit for this test";
  for (int form = 0; form < 2; ++form) {
    sevContextId ctx = sevInitEx(1, 0, 0, nullptr, nullptr, form);
    ASSERT_NE(ctx, nullptr);
    Pair p;
    const int high = 1500 + form;
    // The high number is a second descriptor for p.a, so writing p.b makes it readable. The
    // callback must report the high number, not p.a.
    ASSERT_EQ(dup2(p.a, high), high);
    HighProbe probe;
    ASSERT_NE(sevRegisterSocketEvent(ctx, high, socketReadEvent, highCallback, &probe), nullptr);
    writeByte(p.b);
    EXPECT_EQ(sevMainloop(ctx), 0);
    EXPECT_EQ(probe.socket, high);
    sevTerm(ctx);
    close(high);
  }
  // Restores the limit the process started with; the result is not checked.
  setrlimit(RLIMIT_NOFILE, &lim);
}

// Counts the call and aborts the loop, so the poll form ends after one call.
void countCall(contextPointer context, int, socketEventId, sevContextId sevId) {
  ++*static_cast<int*>(context);
  sevAbort(sevId);
}

TEST_F(SevTest, DescriptorClosedWithoutDeregistration) {
  // The select form fails the wait with EBADF, as select does; the poll form reports the
  // registration as ready and lets its callback find out.
  struct Case {
    int usePoll;
    int loopResult;
    int calls;
  };
  const Case cases[] = {{0, -1, 0}, {1, 0, 1}};
  for (const Case& c : cases) {
    TraceLog trace;
    sevContextId ctx = sevInitEx(1, 0, 1, &trace, traceInto, c.usePoll);
    ASSERT_NE(ctx, nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int calls = 0;
    ASSERT_NE(sevRegisterSocketEvent(ctx, sv[0], socketReadEvent, countCall, &calls), nullptr);
    // Both ends are closed while the registration still names sv[0].
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(sevMainloop(ctx), c.loopResult);
    EXPECT_EQ(calls, c.calls);
    if (c.loopResult == -1) {
      EXPECT_EQ(GetErrorNum(ERRNUM_CAT_SOCKET), ERRNUM_SOCKET_BASE | EBADF);
      EXPECT_EQ(trace.count("select error: Bad file descriptor\n"), 1);
    }
    sevTerm(ctx);
  }
}

// Uses the poll form with 300 registrations plus the context's own. Data reaches pair 299 before
// pair 3, yet the callbacks are expected in registration order: "3" first, then "299".
TEST_F(SevTest, PollContextWithMoreThan256RegistrationsGrowsAndWorks) {
  sevContextId ctx = sevInitEx(1, 0, 0, nullptr, nullptr, 1);
  ASSERT_NE(ctx, nullptr);
  constexpr int kPairs = 300;
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::unique_ptr<NamedSock>> names;
  SockLog log;
  log.stopAt = 2;
  for (int i = 0; i < kPairs; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    ASSERT_GE(pairs.back()->a, 0);
    names.push_back(std::make_unique<NamedSock>(NamedSock{&log, std::to_string(i)}));
    ASSERT_NE(sevRegisterSocketEvent(ctx, pairs.back()->a, socketReadEvent, recordSock,
                                     names.back().get()),
              nullptr);
  }
  writeByte(pairs[299]->b);
  writeByte(pairs[3]->b);
  EXPECT_EQ(sevMainloop(ctx), 0);
  EXPECT_EQ(log.order, (std::vector<std::string>{"3", "299"}));
  sevTerm(ctx);
}

// Created with argument 0. Posts, registrations and the loop all happen on this one thread. The 20
// posts made before the loop must all be delivered before the turn callback aborts it.
TEST_F(SevTest, ContextThatIsNotThreadSafeRunsOnItsOwnThread) {
  sevContextId ctx = sevInit(0);
  ASSERT_NE(ctx, nullptr);
  Pair p;
  BatchProbe probe;
  notifyEventId nid = sevRegisterNotifyEvent(ctx, batchNotify, &probe);
  ASSERT_NE(nid, nullptr);
  ASSERT_NE(sevRegisterSocketEvent(ctx, p.a, socketReadEvent, batchTurn, &probe), nullptr);
  writeByte(p.b);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(sevPostNotifyEvent(ctx, nid, 1000 + i, nullptr), i);
  }
  EXPECT_EQ(sevMainloop(ctx), 0);
  EXPECT_EQ(probe.delivered, 20);
  sevTerm(ctx);
}

}  // namespace
