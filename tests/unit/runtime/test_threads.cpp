// Tests of the engine's numbered threads, locks and events.
//
// Threads are sequenced with the layer's own events and with get_thread_wait_state (spinning
// until a thread is seen blocked on a given object), never with sleeps. Short real time-outs
// appear only where a time-out is the behaviour under test.
#include "runtime/threads.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <semaphore>
#include <set>
#include <thread>
#include <vector>

namespace {

// Bound for waits in the test's own thread that a fault could make endless: long enough never
// to matter when the layer works, short enough to fail instead of hanging.
constexpr int kBound = 30000;

// An engine thread running a std::function; the object must outlive the thread.
class EngineThread {
 public:
  explicit EngineThread(std::function<int()> body) : body_(std::move(body)) {
    id_ = start_thread(&EngineThread::trampoline, this);
  }
  THREAD_ID id() const { return id_; }
  // A test that fails half-way must not free the body under a running thread.
  ~EngineThread() {
    if (id_ != THREADS_NONE && !joined_) {
      detached_ ? (void)waitFreed() : (void)wait_for_thread_termination(id_, nullptr, 20000);
    }
  }
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

  // Collects the thread; returns its exit code (or -1000 - wait result on failure). Bounded, so
  // that a thread stuck by a fault fails the test instead of hanging it.
  int join() {
    int rc = -1;
    int res = wait_for_thread_termination(id_, &rc, kBound);
    joined_ = res == THREAD_WAIT_DONE;
    return res == THREAD_WAIT_DONE ? rc : -1000 - res;
  }
  int detach() {
    detached_ = true;
    return detach_thread(id_);
  }
  // For a detached thread: spins until its slot has been freed.
  bool waitFreed() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (get_thread_wait_state(id_, nullptr) != -1) {
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      sched_yield();
    }
    joined_ = true;
    return true;
  }

 private:
  static int trampoline(void* self) { return static_cast<EngineThread*>(self)->body_(); }
  std::function<int()> body_;
  THREAD_ID id_;
  bool joined_ = false;
  bool detached_ = false;
};

// Spins until thread t is blocked in the given way (and on obj, unless obj is THREADS_NONE).
// Gives up after a generous bound so that a fault fails the test instead of hanging it.
::testing::AssertionResult waitBlocked(THREAD_ID t, int state, uint32_t obj = THREADS_NONE) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int last = -2;
  while (std::chrono::steady_clock::now() < give_up) {
    uint32_t on = THREADS_NONE;
    last = get_thread_wait_state(t, &on);
    if (last == state && (obj == THREADS_NONE || on == obj)) {
      return ::testing::AssertionSuccess();
    }
    sched_yield();
  }
  return ::testing::AssertionFailure()
         << "thread " << t << " never reached state " << state << " (last " << last << ")";
}

class Threads : public ::testing::Test {
 protected:
  // The test process's main thread is always the first caller, so it holds slot 0.
  void SetUp() override { ASSERT_EQ(get_object_id_thread(), 0u); }
};

// --- locks ---

TEST_F(Threads, RecursiveLockNeedsAsManyReleases) {
  LOCK_ID lk = create_lock(0);
  ASSERT_NE(lk, THREADS_NONE);
  ASSERT_EQ(wait_for_lock(lk, -1), THREAD_WAIT_DONE);
  ASSERT_EQ(wait_for_lock(lk, 0), THREAD_WAIT_DONE);  // own lock: at once, even with 0

  // Another thread tries without blocking after each release.
  auto tryFromOther = [lk] {
    std::atomic<int> res{-1};
    EngineThread other([&] {
      res = wait_for_lock(lk, 0);
      if (res == THREAD_WAIT_DONE) {
        release_lock(lk);
      }
      return 0;
    });
    EXPECT_EQ(other.join(), 0);
    return res.load();
  };
  EXPECT_EQ(tryFromOther(), THREAD_WAIT_TIMEDOUT);
  release_lock(lk);
  EXPECT_EQ(test_lock(lk), 1);
  EXPECT_EQ(tryFromOther(), THREAD_WAIT_TIMEDOUT);
  release_lock(lk);
  EXPECT_EQ(test_lock(lk), 0);
  EXPECT_EQ(tryFromOther(), THREAD_WAIT_DONE);
  EXPECT_EQ(destroy_lock(lk), 1);
}

TEST_F(Threads, CreateLockedOwnsWithCountOne) {
  LOCK_ID lk = create_lock(1);
  ASSERT_NE(lk, THREADS_NONE);
  EXPECT_EQ(test_lock(lk), 1);
  release_lock(lk);
  EXPECT_EQ(test_lock(lk), 0);
  EXPECT_EQ(destroy_lock(lk), 1);
}

TEST_F(Threads, ReleaseHandsLockToFirstWaiterWithCountOne) {
  LOCK_ID lk = create_lock(1);
  LOCK_ID logLock = create_lock(0);
  std::vector<int> order;
  auto waiter = [&](int tag) {
    return [&, tag] {
      if (wait_for_lock(lk, -1) != THREAD_WAIT_DONE) {
        return 1;
      }
      wait_for_lock(logLock, -1);
      order.push_back(tag);
      release_lock(logLock);
      release_lock(lk);  // one release must be enough to pass it on
      return 0;
    };
  };
  EngineThread first(waiter(1));
  ASSERT_TRUE(waitBlocked(first.id(), THREAD_BLOCKED_LOCK, lk));
  EngineThread second(waiter(2));
  ASSERT_TRUE(waitBlocked(second.id(), THREAD_BLOCKED_LOCK, lk));
  release_lock(lk);
  EXPECT_EQ(first.join(), 0);
  EXPECT_EQ(second.join(), 0);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(test_lock(lk), 0);
  EXPECT_EQ(destroy_lock(lk), 1);
  EXPECT_EQ(destroy_lock(logLock), 1);
}

// A waiter whose time-out expires just as the lock is handed to it must own the lock when its
// wait says 0, and must not own it otherwise. The release is aimed at the end of the time-out;
// whichever side wins, the two must agree.
TEST_F(Threads, TimeoutRacingHandOverNeverLosesTheLock) {
  LOCK_ID lk = create_lock(0);
  EVENT_ID done = create_event();
  int wins = 0;
  int timeouts = 0;
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(wait_for_lock(lk, -1), THREAD_WAIT_DONE);
    std::atomic<int> res{-1};
    std::atomic<int> ownedAfter{-1};
    EngineThread waiter([&] {
      post_event(done);
      res = wait_for_lock(lk, 1);
      // Owned by us exactly when the wait said so: a release must then free the lock.
      if (res == THREAD_WAIT_DONE) {
        release_lock(lk);
        ownedAfter = test_lock(lk);
      }
      return 0;
    });
    ASSERT_EQ(wait_for_event(done, kBound), THREAD_WAIT_DONE);
    const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(i * 10);
    while (std::chrono::steady_clock::now() < spinUntil) {
    }
    release_lock(lk);
    ASSERT_EQ(waiter.join(), 0);
    if (res == THREAD_WAIT_DONE) {
      ++wins;
      EXPECT_EQ(ownedAfter.load(), 0) << "iteration " << i;
    } else {
      ++timeouts;
      EXPECT_EQ(res.load(), THREAD_WAIT_TIMEDOUT) << "iteration " << i;
    }
    // Either way the lock is free now and nobody is left queued on it.
    EXPECT_EQ(test_lock(lk), 0) << "iteration " << i;
    ASSERT_EQ(wait_for_lock(lk, 0), THREAD_WAIT_DONE);
    release_lock(lk);
  }
  EXPECT_EQ(wins + timeouts, 150);
  EXPECT_EQ(destroy_lock(lk), 1);
  EXPECT_EQ(destroy_event(done), 1);
}

#ifdef FERRYBOX_THREADS_TEST_HOOKS
// The same race made certain: the hook holds the waiter between its time-out and its check
// while the lock is released to it (or the event posted to it). The hand-over wins.
std::binary_semaphore g_timedOut{0};
std::binary_semaphore g_resume{0};

TEST_F(Threads, HandOverAfterTimeoutWins) {
  threads_set_timeout_hook([] {
    g_timedOut.release();
    g_resume.acquire();
  });
  LOCK_ID lk = create_lock(1);
  EVENT_ID ev = create_event();
  std::atomic<int> lockRes{-1}, afterRelease{-1}, eventRes{-1};
  EngineThread waiter([&] {
    lockRes = wait_for_lock(lk, 5);
    if (lockRes == THREAD_WAIT_DONE) {
      release_lock(lk);
      afterRelease = test_lock(lk);
    }
    eventRes = wait_for_event(ev, 5);
    return 0;
  });
  g_timedOut.acquire();  // the waiter's lock wait has timed out but not yet looked
  release_lock(lk);      // hands the lock to the still-queued waiter
  g_resume.release();
  g_timedOut.acquire();  // same for the event wait
  post_event(ev);        // the signal goes to the queued waiter
  g_resume.release();
  EXPECT_EQ(waiter.join(), 0);
  threads_set_timeout_hook(nullptr);
  EXPECT_EQ(lockRes.load(), THREAD_WAIT_DONE);
  EXPECT_EQ(afterRelease.load(), 0);
  EXPECT_EQ(eventRes.load(), THREAD_WAIT_DONE);
  EXPECT_EQ(test_event(ev), 0);  // consumed by the waiter, not left behind
  EXPECT_EQ(destroy_lock(lk), 1);
  EXPECT_EQ(destroy_event(ev), 1);
}

// A time-out with nobody releasing leaves the waiter out of the queue: a later release frees
// the lock instead of handing it to a thread that has gone.
TEST_F(Threads, TimedOutWaiterLeavesTheQueue) {
  threads_set_timeout_hook([] {
    g_timedOut.release();
    g_resume.acquire();
  });
  LOCK_ID lk = create_lock(1);
  std::atomic<int> res{-1};
  EngineThread waiter([&] {
    res = wait_for_lock(lk, 5);
    return 0;
  });
  g_timedOut.acquire();
  g_resume.release();
  EXPECT_EQ(waiter.join(), 0);
  threads_set_timeout_hook(nullptr);
  EXPECT_EQ(res.load(), THREAD_WAIT_TIMEDOUT);
  release_lock(lk);
  EXPECT_EQ(test_lock(lk), 0);
  EXPECT_EQ(destroy_lock(lk), 1);
}
#endif

TEST_F(Threads, NonOwnerCanNeitherReleaseNorDestroy) {
  LOCK_ID lk = create_lock(1);
  ASSERT_EQ(wait_for_lock(lk, -1), THREAD_WAIT_DONE);  // use count 2
  std::atomic<int> destroyRes{-1}, tryRes{-1};
  EngineThread other([&] {
    release_lock(lk);
    release_lock(lk);
    destroyRes = destroy_lock(lk);
    tryRes = wait_for_lock(lk, 0);
    return 0;
  });
  ASSERT_EQ(other.join(), 0);
  EXPECT_EQ(destroyRes.load(), 0);
  EXPECT_EQ(tryRes.load(), THREAD_WAIT_TIMEDOUT);
  // Owner and count unchanged: still two releases to free it.
  release_lock(lk);
  EXPECT_EQ(test_lock(lk), 1);
  release_lock(lk);
  EXPECT_EQ(test_lock(lk), 0);
  // The owner may destroy its own lock; afterwards the identifier is not valid.
  ASSERT_EQ(wait_for_lock(lk, -1), THREAD_WAIT_DONE);
  EXPECT_EQ(destroy_lock(lk), 1);
  EXPECT_EQ(wait_for_lock(lk, 0), THREAD_WAIT_FAILURE);
  EXPECT_EQ(test_lock(lk), 0);
  EXPECT_EQ(destroy_lock(lk), 0);
}

TEST_F(Threads, InvalidIdentifiers) {
  for (uint32_t id : {THREADS_NONE, THREADS_MAX_LOCKS, 7000u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(wait_for_lock(id, 0), THREAD_WAIT_FAILURE);
    EXPECT_EQ(test_lock(id), 0);
    EXPECT_EQ(destroy_lock(id), 0);
    release_lock(id);
    EXPECT_EQ(wait_for_event(id, 0), THREAD_WAIT_FAILURE);
    EXPECT_EQ(test_event(id), 0);
    EXPECT_EQ(destroy_event(id), 0);
    post_event(id);
    clear_event(id);
    EXPECT_EQ(wait_for_thread_termination(id, nullptr, 0), THREAD_WAIT_FAILURE);
    EXPECT_EQ(cancel_timed_wait(id), 0);
    EXPECT_EQ(detach_thread(id), 0);
    EXPECT_EQ(get_thread_wait_state(id, nullptr), -1);
    post_thread_event(id);
  }
  EXPECT_EQ(get_num_thread_from_id(THREADS_MAX_THREADS), -1);
}

// Destroying a lock or event ends every wait on it with "aborted".
TEST_F(Threads, DestroyWhileWaitingAborts) {
  struct Case {
    const char* name;
    bool isLock;
  };
  for (const Case& c : {Case{"lock", true}, Case{"event", false}}) {
    SCOPED_TRACE(c.name);
    uint32_t obj = c.isLock ? create_lock(1) : create_event();
    ASSERT_NE(obj, THREADS_NONE);
    std::atomic<int> r1{-1}, r2{-1};
    auto body = [&](std::atomic<int>& r) {
      return [&, obj] {
        r = c.isLock ? wait_for_lock(obj, -1) : wait_for_event(obj, -1);
        return 0;
      };
    };
    EngineThread a(body(r1));
    EngineThread b(body(r2));
    const int state = c.isLock ? THREAD_BLOCKED_LOCK : THREAD_BLOCKED_EVENT;
    ASSERT_TRUE(waitBlocked(a.id(), state, obj));
    ASSERT_TRUE(waitBlocked(b.id(), state, obj));
    EXPECT_EQ(c.isLock ? destroy_lock(obj) : destroy_event(obj), 1);
    EXPECT_EQ(a.join(), 0);
    EXPECT_EQ(b.join(), 0);
    EXPECT_EQ(r1.load(), THREAD_WAIT_ABORTED);
    EXPECT_EQ(r2.load(), THREAD_WAIT_ABORTED);
  }
}

// --- events ---

TEST_F(Threads, EventPostsAreRememberedOnce) {
  EVENT_ID ev = create_event();
  ASSERT_NE(ev, THREADS_NONE);
  EXPECT_EQ(test_event(ev), 0);

  // A post with nobody waiting stays signalled; the next wait consumes it.
  post_event(ev);
  EXPECT_EQ(test_event(ev), 1);
  EXPECT_EQ(test_event(ev), 1);  // testing does not consume
  EXPECT_EQ(wait_for_event(ev, 0), THREAD_WAIT_DONE);
  EXPECT_EQ(test_event(ev), 0);
  EXPECT_EQ(wait_for_event(ev, 0), THREAD_WAIT_TIMEDOUT);

  // Two posts count as one.
  post_event(ev);
  post_event(ev);
  EXPECT_EQ(wait_for_event(ev, 0), THREAD_WAIT_DONE);
  EXPECT_EQ(wait_for_event(ev, -7), THREAD_WAIT_TIMEDOUT);

  // Clear drops a pending post.
  post_event(ev);
  clear_event(ev);
  EXPECT_EQ(test_event(ev), 0);
  EXPECT_EQ(wait_for_event(ev, 0), THREAD_WAIT_TIMEDOUT);

  // A real time-out returns 1 and leaves the event unsignalled.
  EXPECT_EQ(wait_for_event(ev, 20), THREAD_WAIT_TIMEDOUT);
  EXPECT_EQ(test_event(ev), 0);
  EXPECT_EQ(destroy_event(ev), 1);
  EXPECT_EQ(destroy_event(ev), 0);
}

TEST_F(Threads, PostReleasesExactlyOneWaiterInOrder) {
  EVENT_ID ev = create_event();
  std::atomic<int> r1{-1}, r2{-1};
  EngineThread a([&] {
    r1 = wait_for_event(ev, -1);
    return 0;
  });
  ASSERT_TRUE(waitBlocked(a.id(), THREAD_BLOCKED_EVENT, ev));
  EngineThread b([&] {
    r2 = wait_for_event(ev, -1);
    return 0;
  });
  ASSERT_TRUE(waitBlocked(b.id(), THREAD_BLOCKED_EVENT, ev));
  post_event(ev);
  EXPECT_EQ(a.join(), 0);
  EXPECT_EQ(r1.load(), THREAD_WAIT_DONE);
  // The signal went to the first waiter: the event is unsignalled and b still waits.
  EXPECT_EQ(test_event(ev), 0);
  EXPECT_TRUE(waitBlocked(b.id(), THREAD_BLOCKED_EVENT, ev));
  EXPECT_EQ(r2.load(), -1);
  post_event(ev);
  EXPECT_EQ(b.join(), 0);
  EXPECT_EQ(r2.load(), THREAD_WAIT_DONE);
  EXPECT_EQ(test_event(ev), 0);
  EXPECT_EQ(destroy_event(ev), 1);
}

TEST_F(Threads, PrivateThreadEvent) {
  std::atomic<int> first{-1}, second{-1};
  EngineThread t([&] {
    first = wait_for_thread_event(-1);
    second = wait_for_thread_event(0);
    return 0;
  });
  ASSERT_TRUE(waitBlocked(t.id(), THREAD_BLOCKED_EVENT));
  post_thread_event(t.id());
  EXPECT_EQ(t.join(), 0);
  EXPECT_EQ(first.load(), THREAD_WAIT_DONE);
  EXPECT_EQ(second.load(), THREAD_WAIT_TIMEDOUT);
  // A post to oneself stays pending until the next wait.
  post_thread_event(get_object_id_thread());
  EXPECT_EQ(wait_for_thread_event(0), THREAD_WAIT_DONE);
  EXPECT_EQ(wait_for_thread_event(0), THREAD_WAIT_TIMEDOUT);
}

// --- timed waits ---

TEST_F(Threads, PendingCancelEndsOnlyTheNextTimedWait) {
  const THREAD_ID me = get_object_id_thread();
  EXPECT_EQ(cancel_timed_wait(me), 1);
  EXPECT_EQ(delay_thread(-5), THREAD_WAIT_DONE);         // a negative delay keeps it pending
  EXPECT_EQ(thread_timed_wait(-1), THREAD_WAIT_DONE);    // so does a negative wait
  EXPECT_EQ(delay_thread(600000), THREAD_WAIT_ABORTED);  // consumed at once (10 minutes)
  EXPECT_EQ(delay_thread(20), THREAD_WAIT_DONE);         // the next one sleeps in full
  EXPECT_EQ(thread_timed_wait(0), THREAD_WAIT_DONE);

  // Two cancels before a wait still end only one wait.
  EXPECT_EQ(cancel_timed_wait(me), 1);
  EXPECT_EQ(cancel_timed_wait(me), 1);
  EXPECT_EQ(thread_timed_wait(0), THREAD_WAIT_ABORTED);
  EXPECT_EQ(thread_timed_wait(1000), THREAD_WAIT_DONE);
}

TEST_F(Threads, CancelWakesASleepingThread) {
  std::atomic<int> res{-1}, after{-1};
  EngineThread t([&] {
    res = delay_thread(600000);  // 10 minutes unless cancelled
    after = delay_thread(1);
    return 0;
  });
  ASSERT_TRUE(waitBlocked(t.id(), THREAD_BLOCKED_TIMED));
  EXPECT_EQ(cancel_timed_wait(t.id()), 1);
  EXPECT_EQ(t.join(), 0);
  EXPECT_EQ(res.load(), THREAD_WAIT_ABORTED);
  EXPECT_EQ(after.load(), THREAD_WAIT_DONE);
}

// --- thread lifecycle ---

TEST_F(Threads, TerminationWaitRefusals) {
  const THREAD_ID me = get_object_id_thread();
  EXPECT_EQ(wait_for_thread_termination(me, nullptr, 0), THREAD_WAIT_FAILURE);  // self
  EXPECT_EQ(wait_for_thread_termination(0, nullptr, -1), THREAD_WAIT_FAILURE);  // registered

  EVENT_ID go = create_event();
  EngineThread t([&] { return wait_for_event(go, -1) == THREAD_WAIT_DONE ? 5 : 6; });
  ASSERT_NE(t.id(), THREADS_NONE);
  // A thread may not wait for its own end either.
  std::atomic<int> selfRes{-1};
  EngineThread s([&] {
    selfRes = wait_for_thread_termination(get_object_id_thread(), nullptr, 0);
    return 0;
  });
  EXPECT_EQ(s.join(), 0);
  EXPECT_EQ(selfRes.load(), THREAD_WAIT_FAILURE);

  EXPECT_EQ(t.detach(), 1);
  EXPECT_EQ(wait_for_thread_termination(t.id(), nullptr, 0), THREAD_WAIT_FAILURE);  // detached
  EXPECT_EQ(kill_thread(t.id(), 9), 0);                                             // refused
  post_event(go);
  EXPECT_TRUE(t.waitFreed());  // the detached thread frees its own slot at its end
  EXPECT_EQ(destroy_event(go), 1);
}

TEST_F(Threads, EndedThreadIsCollectedOnceWithItsExitCode) {
  EVENT_ID go = create_event();
  EngineThread t([&] { return wait_for_event(go, -1) == THREAD_WAIT_DONE ? 42 : -1; });
  ASSERT_NE(t.id(), THREADS_NONE);
  int rc = -1;
  EXPECT_EQ(wait_for_thread_termination(t.id(), &rc, 0), THREAD_WAIT_TIMEDOUT);  // running
  EXPECT_EQ(wait_for_thread_termination(t.id(), &rc, 10), THREAD_WAIT_TIMEDOUT);
  EXPECT_EQ(rc, -1);
  post_event(go);
  // Poll without blocking until it has ended: then it is collected at once.
  int res;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((res = wait_for_thread_termination(t.id(), &rc, 0)) == THREAD_WAIT_TIMEDOUT &&
         std::chrono::steady_clock::now() < give_up) {
    sched_yield();
  }
  EXPECT_EQ(res, THREAD_WAIT_DONE);
  EXPECT_EQ(rc, 42);
  // The slot is free: the identifier is no longer a live thread.
  EXPECT_EQ(wait_for_thread_termination(t.id(), &rc, 0), THREAD_WAIT_FAILURE);
  EXPECT_EQ(get_thread_wait_state(t.id(), nullptr), -1);
  EXPECT_EQ(cancel_timed_wait(t.id()), 0);
  EXPECT_EQ(detach_thread(t.id()), 0);
  EXPECT_EQ(destroy_event(go), 1);
}

TEST_F(Threads, DetachReleasesTerminationWaiterAndAlreadyEndedThread) {
  EVENT_ID go = create_event();
  EngineThread target([&] { return wait_for_event(go, -1) == THREAD_WAIT_DONE ? 1 : 0; });
  std::atomic<int> res{-1};
  EngineThread collector([&] {
    res = wait_for_thread_termination(target.id(), nullptr, -1);
    return 0;
  });
  ASSERT_TRUE(waitBlocked(collector.id(), THREAD_BLOCKED_LOCK));
  EXPECT_EQ(target.detach(), 1);
  EXPECT_EQ(collector.join(), 0);
  EXPECT_EQ(res.load(), THREAD_WAIT_ABORTED);
  post_event(go);
  EXPECT_TRUE(target.waitFreed());  // a detached thread frees its own slot at its end

  // Detaching a thread that has ended but was never collected frees it at once. Its end is
  // seen without collecting it: the lock it ends holding is handed over in the same step.
  LOCK_ID held = create_lock(0);
  EVENT_ID holding = create_event();
  EngineThread quick([&] {
    wait_for_lock(held, -1);
    post_event(holding);
    return 3;
  });
  ASSERT_EQ(wait_for_event(holding, kBound), THREAD_WAIT_DONE);
  ASSERT_EQ(wait_for_lock(held, kBound), THREAD_WAIT_DONE);                    // quick has ended
  EXPECT_EQ(get_thread_wait_state(quick.id(), nullptr), THREAD_BLOCKED_NONE);  // not freed
  EXPECT_EQ(quick.detach(), 1);
  EXPECT_EQ(get_thread_wait_state(quick.id(), nullptr), -1);  // freed by the detach
  release_lock(held);
  EXPECT_EQ(destroy_lock(held), 1);
  EXPECT_EQ(destroy_event(holding), 1);
  EXPECT_EQ(destroy_event(go), 1);
}

TEST_F(Threads, ThreadEndHandsOwnedLocksToWaiters) {
  LOCK_ID plain = create_lock(0);
  LOCK_ID deep = create_lock(0);
  EVENT_ID go = create_event();
  EngineThread owner([&] {
    wait_for_lock(plain, -1);
    wait_for_lock(deep, -1);
    wait_for_lock(deep, -1);
    wait_for_lock(deep, -1);  // use count 3
    post_event(go);
    return 0;  // ends without releasing anything
  });
  ASSERT_EQ(wait_for_event(go, kBound), THREAD_WAIT_DONE);
  std::atomic<int> r{-1}, stillOwned{-1};
  EngineThread waiter([&] {
    r = wait_for_lock(deep, -1);
    release_lock(deep);  // handed over with use count 1
    stillOwned = test_lock(deep);
    return 0;
  });
  EXPECT_EQ(owner.join(), 0);
  EXPECT_EQ(waiter.join(), 0);
  EXPECT_EQ(r.load(), THREAD_WAIT_DONE);
  EXPECT_EQ(stillOwned.load(), 0);
  // The lock nobody waited for is simply unowned.
  EXPECT_EQ(test_lock(plain), 0);
  EXPECT_EQ(wait_for_lock(plain, 0), THREAD_WAIT_DONE);
  release_lock(plain);
  EXPECT_EQ(destroy_lock(plain), 1);
  EXPECT_EQ(destroy_lock(deep), 1);
  EXPECT_EQ(destroy_event(go), 1);
}

TEST_F(Threads, ThreadEndHandsLockToQueuedWaiter) {
  LOCK_ID lk = create_lock(0);
  EVENT_ID go = create_event();
  EVENT_ID holding = create_event();
  EngineThread owner([&] {
    wait_for_lock(lk, -1);
    wait_for_lock(lk, -1);
    post_event(holding);
    return wait_for_event(go, -1) == THREAD_WAIT_DONE ? 0 : 1;
  });
  ASSERT_EQ(wait_for_event(holding, kBound), THREAD_WAIT_DONE);
  std::atomic<int> r{-1}, afterRelease{-1};
  EngineThread waiter([&] {
    r = wait_for_lock(lk, -1);
    release_lock(lk);
    afterRelease = test_lock(lk);
    return 0;
  });
  ASSERT_TRUE(waitBlocked(waiter.id(), THREAD_BLOCKED_LOCK, lk));
  post_event(go);
  EXPECT_EQ(owner.join(), 0);
  EXPECT_EQ(waiter.join(), 0);
  EXPECT_EQ(r.load(), THREAD_WAIT_DONE);
  EXPECT_EQ(afterRelease.load(), 0);
  EXPECT_EQ(destroy_lock(lk), 1);
  EXPECT_EQ(destroy_event(go), 1);
  EXPECT_EQ(destroy_event(holding), 1);
}

// --- tables ---

// Fills a table through create() until it refuses; checks that a freed slot comes back only
// after every slot that was free before it, then gives everything back.
template <typename Create, typename Destroy>
void checkExhaustionAndFifoReuse(unsigned capacity, Create create, Destroy destroy) {
  const uint32_t recycled = create();
  ASSERT_NE(recycled, THREADS_NONE);
  ASSERT_EQ(destroy(recycled), 1);  // now at the tail of the free queue
  std::vector<uint32_t> got;
  for (;;) {
    uint32_t id = create();
    if (id == THREADS_NONE) {
      break;
    }
    ASSERT_LT(id, capacity);
    got.push_back(id);
    ASSERT_LE(got.size(), capacity);
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), recycled);  // handed out last
  EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()).size(), got.size());
  // Freed slots come back in the order they were freed.
  ASSERT_EQ(destroy(got[5]), 1);
  ASSERT_EQ(destroy(got[2]), 1);
  EXPECT_EQ(create(), got[5]);
  EXPECT_EQ(create(), got[2]);
  EXPECT_EQ(create(), THREADS_NONE);
  for (uint32_t id : got) {
    ASSERT_EQ(destroy(id), 1);
  }
}

TEST_F(Threads, LockTableExhaustionAndReuseOrder) {
  checkExhaustionAndFifoReuse(
      THREADS_MAX_LOCKS, [] { return create_lock(0); },
      [](LOCK_ID id) { return destroy_lock(id); });
}

TEST_F(Threads, EventTableExhaustionAndReuseOrder) {
  checkExhaustionAndFifoReuse(
      THREADS_MAX_EVENTS, [] { return create_event(); },
      [](EVENT_ID id) { return destroy_event(id); });
}

TEST_F(Threads, ThreadTableExhaustion) {
  // Each thread waits for a post to its own private event, so no post can be lost.
  auto body = [](void*) { return wait_for_thread_event(-1) == THREAD_WAIT_DONE ? 7 : 8; };
  std::vector<THREAD_ID> ids;
  for (;;) {
    THREAD_ID id = start_thread(body, nullptr);
    if (id == THREADS_NONE) {
      break;
    }
    ids.push_back(id);
    ASSERT_LE(ids.size(), THREADS_MAX_THREADS);
  }
  EXPECT_EQ(ids.size(), THREADS_MAX_THREADS - 1);  // all but the main thread's slot
  EXPECT_EQ(register_thread(), 0u);                // the known main thread still gets its id
  EXPECT_EQ(deregister_thread(), 1);

  // A foreign thread cannot be given a slot now: it is refused, never treated as thread 0.
  std::atomic<THREAD_ID> foreignId{0};
  std::atomic<int> foreignWait{-1};
  LOCK_ID lk = create_lock(0);
  std::thread([&] {
    foreignId = get_object_id_thread();
    foreignWait = wait_for_lock(lk, 0);
  }).join();
  EXPECT_EQ(foreignId.load(), THREADS_NONE);
  EXPECT_EQ(foreignWait.load(), THREAD_WAIT_FAILURE);
  EXPECT_EQ(test_lock(lk), 0);

  // Collect one thread: its slot, now the only free one, is what the next start gets.
  int rc = -1;
  const size_t k = ids.size() / 2;
  post_thread_event(ids[k]);
  EXPECT_EQ(wait_for_thread_termination(ids[k], &rc, kBound), THREAD_WAIT_DONE);
  EXPECT_EQ(rc, 7);
  THREAD_ID again = start_thread(body, nullptr);
  EXPECT_EQ(again, ids[k]);
  ids[k] = again;

  for (THREAD_ID id : ids) {
    post_thread_event(id);
  }
  for (THREAD_ID id : ids) {
    EXPECT_EQ(wait_for_thread_termination(id, &rc, kBound), THREAD_WAIT_DONE);
    EXPECT_EQ(rc, 7);
  }
  EXPECT_EQ(destroy_lock(lk), 1);
}

TEST_F(Threads, ThreadNumbersIncrease) {
  const int before = get_num_thread();
  EXPECT_EQ(before, 0);
  std::atomic<int> n1{-1}, n2{-1};
  EngineThread a([&] { return n1 = get_num_thread(); });
  const int numA = a.join();
  EXPECT_EQ(numA, n1.load());
  EngineThread b([&] { return n2 = get_num_thread(); });
  const int numB = b.join();
  EXPECT_EQ(numB, n2.load());
  EXPECT_EQ(get_num_thread_from_id(b.id()), numB);
  EXPECT_GT(n1.load(), 0);
  EXPECT_GT(n2.load(), n1.load());
}

// --- identity of threads the layer did not start ---

TEST_F(Threads, ForeignThreadIsRegisteredOnFirstUseAndFreedAtItsEnd) {
  const THREAD_ID main = get_object_id_thread();
  LOCK_ID lk = create_lock(0);
  EVENT_ID holding = create_event();
  EVENT_ID go = create_event();
  std::atomic<THREAD_ID> idA{THREADS_NONE}, idB{THREADS_NONE};
  std::atomic<int> numA{-1}, tryB{-1};
  std::thread a([&] {
    idA = get_object_id_thread();
    numA = get_num_thread();
    wait_for_lock(lk, -1);
    post_event(holding);
    wait_for_event(go, -1);
    // ends holding lk
  });
  ASSERT_EQ(wait_for_event(holding, kBound), THREAD_WAIT_DONE);
  std::thread b([&] {
    idB = get_object_id_thread();
    tryB = wait_for_lock(lk, 0);  // a different identity: the lock is not ours
  });
  b.join();
  EXPECT_NE(idA.load(), THREADS_NONE);
  EXPECT_NE(idA.load(), main);
  EXPECT_NE(idB.load(), THREADS_NONE);
  EXPECT_NE(idB.load(), main);
  EXPECT_NE(idA.load(), idB.load());
  EXPECT_GT(numA.load(), 0);
  EXPECT_EQ(tryB.load(), THREAD_WAIT_TIMEDOUT);
  EXPECT_EQ(wait_for_lock(lk, 0), THREAD_WAIT_TIMEDOUT);  // nor main's
  EXPECT_EQ(get_thread_wait_state(idB, nullptr), -1);     // b's slot went with b

  post_event(go);
  a.join();
  EXPECT_EQ(get_thread_wait_state(idA, nullptr), -1);
  EXPECT_EQ(test_lock(lk), 0);  // released at its end
  EXPECT_EQ(destroy_lock(lk), 1);
  EXPECT_EQ(destroy_event(holding), 1);
  EXPECT_EQ(destroy_event(go), 1);
}

TEST_F(Threads, RegistrationsAreCounted) {
  std::atomic<bool> ok{false};
  std::thread([&] {
    const int notRegistered = deregister_thread();
    const THREAD_ID id = register_thread();
    const THREAD_ID again = register_thread();
    const int d1 = deregister_thread();
    const THREAD_ID still = get_object_id_thread();
    const int d2 = deregister_thread();
    // The slot is gone: the next use registers the thread afresh under another identifier.
    const int gone = get_thread_wait_state(id, nullptr);
    const THREAD_ID fresh = get_object_id_thread();
    ok = notRegistered == 0 && id != THREADS_NONE && id != 0 && again == id && d1 == 1 &&
         still == id && d2 == 1 && gone == -1 && fresh != id && fresh != THREADS_NONE;
  }).join();
  EXPECT_TRUE(ok.load());

  // The initial thread keeps slot 0 whatever its registrations.
  EXPECT_EQ(register_thread(), 0u);
  EXPECT_EQ(deregister_thread(), 1);
  EXPECT_EQ(deregister_thread(), 1);
  EXPECT_EQ(get_object_id_thread(), 0u);
  EXPECT_EQ(get_num_thread(), 0);

  // A started thread is not a registered one.
  EngineThread t([] { return deregister_thread(); });
  EXPECT_EQ(t.join(), 0);
}

TEST_F(Threads, MessageBufferIsPerThread) {
  char* mine = get_thread_msg_buffer();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(get_thread_msg_buffer(), mine);
  std::memset(mine, 'm', THREADS_MSG_BUFFER_SIZE);
  std::atomic<char*> theirs{nullptr};
  std::atomic<bool> stable{false};
  EngineThread t([&] {
    char* b = get_thread_msg_buffer();
    std::memset(b, 't', THREADS_MSG_BUFFER_SIZE);
    theirs = b;
    stable = get_thread_msg_buffer() == b && b[0] == 't' && b[THREADS_MSG_BUFFER_SIZE - 1] == 't';
    return 0;
  });
  EXPECT_EQ(t.join(), 0);  // freed at its end (the leak checker of sanitizer builds watches)
  std::thread([] {
    char* b = get_thread_msg_buffer();
    std::memset(b, 'f', THREADS_MSG_BUFFER_SIZE);
  }).join();
  EXPECT_NE(theirs.load(), mine);
  EXPECT_TRUE(stable.load());
  EXPECT_EQ(mine[0], 'm');
  EXPECT_EQ(mine[THREADS_MSG_BUFFER_SIZE - 1], 'm');
}

TEST_F(Threads, BlockedSignalsAreInheritedByStartedThreads) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  sigset_t saved;
  pthread_sigmask(SIG_SETMASK, nullptr, &saved);
  EXPECT_EQ(thread_default_blocked_sigmask(nullptr), 0);
  ASSERT_EQ(thread_default_blocked_sigmask(&set), 1);
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGUSR2), 1);
  // Unblock it here again: the started thread must still get it from the layer's set.
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  EngineThread t([] {
    sigset_t m;
    pthread_sigmask(SIG_SETMASK, nullptr, &m);
    return sigismember(&m, SIGUSR2);
  });
  EXPECT_EQ(t.join(), 1);
  sigset_t empty;
  sigemptyset(&empty);
  EXPECT_EQ(thread_default_blocked_sigmask(&empty), 1);
}

// --- lock order check ---

struct Violation {
  LOCK_ID held;
  unsigned heldOrder;
  LOCK_ID wanted;
  unsigned wantedOrder;
};
std::vector<Violation> g_violations;  // written by the handler, on the test's own thread

void recordViolation(LOCK_ID held, unsigned heldOrder, LOCK_ID wanted, unsigned wantedOrder) {
  g_violations.push_back({held, heldOrder, wanted, wantedOrder});
}

TEST_F(Threads, LockOrderCheck) {
  LOCK_ID outer = create_lock(0);  // order 1: taken first
  LOCK_ID inner = create_lock(0);  // order 2: taken inside outer
  LOCK_ID loose = create_lock(0);  // unordered
  set_lock_order(outer, 1);
  set_lock_order(inner, 2);
  set_lock_order_handler(&recordViolation);
  g_violations.clear();

  // Correct order, re-entry and unordered locks: no violation.
  ASSERT_EQ(wait_for_lock(outer, -1), THREAD_WAIT_DONE);
  ASSERT_EQ(wait_for_lock(inner, -1), THREAD_WAIT_DONE);
  ASSERT_EQ(wait_for_lock(loose, -1), THREAD_WAIT_DONE);
  ASSERT_EQ(wait_for_lock(outer, -1), THREAD_WAIT_DONE);  // already owned: fine
  release_lock(outer);
  release_lock(loose);
  release_lock(inner);
  release_lock(outer);
  EXPECT_TRUE(g_violations.empty());

  // Wrong order: holding inner (2) while taking outer (1).
  ASSERT_EQ(wait_for_lock(inner, -1), THREAD_WAIT_DONE);
  ASSERT_EQ(wait_for_lock(outer, -1), THREAD_WAIT_DONE);  // the handler returns: go on
  release_lock(outer);
  release_lock(inner);
#ifdef FERRYBOX_LOCK_ORDER_CHECK
  ASSERT_EQ(g_violations.size(), 1u);
  EXPECT_EQ(g_violations[0].held, inner);
  EXPECT_EQ(g_violations[0].heldOrder, 2u);
  EXPECT_EQ(g_violations[0].wanted, outer);
  EXPECT_EQ(g_violations[0].wantedOrder, 1u);

  // A released lock no longer counts; neither does a destroyed one's order.
  g_violations.clear();
  ASSERT_EQ(wait_for_lock(outer, -1), THREAD_WAIT_DONE);
  release_lock(outer);
  EXPECT_TRUE(g_violations.empty());
#else
  EXPECT_TRUE(g_violations.empty());  // the check is compiled out
#endif
  set_lock_order_handler(nullptr);
  EXPECT_EQ(destroy_lock(outer), 1);
  EXPECT_EQ(destroy_lock(inner), 1);
  EXPECT_EQ(destroy_lock(loose), 1);
  LOCK_ID reused = create_lock(0);
  EXPECT_EQ(destroy_lock(reused), 1);
}

TEST_F(Threads, PrivateObjectsCannotBeDestroyedFromOutside) {
  // Slot 0's termination lock and private event are lock 0 and event 0.
  EXPECT_EQ(destroy_lock(0), 0);
  EXPECT_EQ(destroy_event(0), 0);
  EXPECT_EQ(test_lock(0), 1);
}

}  // namespace
