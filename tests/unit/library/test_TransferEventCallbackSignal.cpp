/*
 * Tests SerialTaskPool and TransferEventCallbackSignal. The pool runs submitted tasks one at a
 * time on one worker thread, reports task exceptions to an error sink, and refuses work once
 * stop() begins. The signal keeps typed subscriptions per notification type. Each raised record is
 * delivered on a delivery thread separate from the raiser, in raise order and to each slot in
 * subscription order, and waitForDelivery blocks until the queue is delivered. The tests cover
 * ordering across raisers, exception isolation, type checks at raise time, subscribing and raising
 * from a handler, draining on stop and destruction, and a handler destroying the signal.
 */
#include "library/TransferEventCallbackSignal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "library/SerialTaskPool.hpp"
#include "library/TransferError.hpp"
#include "library/TransferEvent.hpp"
#include "library/TransferProgress.hpp"

namespace Halvoric::Qrv {
namespace {

using N = TransferNotificationType;

// Builds a progress record for transfer "t" with bytesTransferred = bytes, totalBytes = 100 and
// the remaining three arguments zero.
std::shared_ptr<const TransferProgress> progress(std::uint64_t bytes) {
  return std::make_shared<const TransferProgress>("t", bytes, 100, 0, 0, 0);
}

// A PRE_FILE_EVENT with empty event data; the handlers read back only its message.
std::shared_ptr<const TransferEvent> event(const std::string& message) {
  return std::make_shared<const TransferEvent>(TransferEventType::PRE_FILE_EVENT, "t",
                                               TransferEvent::EventData{}, message);
}

// Collects strings from the delivery thread; read after waitForDelivery.
struct Log {
  // Guards lines because handlers add from the delivery thread while the test thread reads; get
  // returns a copy taken under the lock.
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// The first task blocks on the gate, so tasks 1 to 3 queue behind it while another thread calls
// stop(). Stop must still run the queued tasks in order before joining.
TEST(SerialTaskPool, RunsInOrderAndDrainsOnStop) {
  SerialTaskPool pool;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::vector<int> ran;  // only the worker writes, joined by stop() before it is read
  ASSERT_TRUE(pool.submit([&] {
    opened.wait();
    ran.push_back(0);
  }));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(pool.submit([&ran, i] { ran.push_back(i); }));
  }
  std::thread stopper([&] { pool.stop(); });
  // Wait until the pool refuses work, so the queue is known to be drained under stop.
  int accepted = 0;
  // Submitting only fails once stop has begun; the empty tasks accepted before that also run.
  while (pool.submit([] {})) {
    ++accepted;
    std::this_thread::yield();
  }
  // The gate opens only after the pool refuses work, so stop is already waiting on a blocked
  // worker with tasks queued.
  gate.set_value();
  stopper.join();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(pool.submit([] {}));
  // Once stopped, waitUntilIdle reports false instead of waiting.
  EXPECT_FALSE(pool.waitUntilIdle());
  pool.stop();  // idempotent
  (void)accepted;
}

// A std::exception is reported by its what() text, and anything else as "unknown exception". The
// task after them still runs, and waitUntilIdle returns true when the queue is empty.
TEST(SerialTaskPool, ThrowingTaskIsReportedAndTheNextRuns) {
  SerialTaskPool pool;
  Log errors;
  pool.setErrorSink([&](const std::string& what) { errors.add(what); });
  std::atomic<int> after{0};
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.submit([] { throw 42; }));
  ASSERT_TRUE(pool.submit([&] { ++after; }));
  ASSERT_TRUE(pool.waitUntilIdle());
  EXPECT_EQ(after.load(), 1);
  EXPECT_EQ(errors.get(), (std::vector<std::string>{"boom", "unknown exception"}));
}

// Called from the worker, waitUntilIdle returns false at once instead of waiting for its own task
// to finish. isWorkerThread is true only on the worker.
TEST(SerialTaskPool, WaitFromTheWorkerDoesNotDeadlock) {
  SerialTaskPool pool;
  std::promise<bool> result;
  ASSERT_TRUE(pool.submit([&] {
    EXPECT_TRUE(pool.isWorkerThread());
    result.set_value(pool.waitUntilIdle());
  }));
  EXPECT_FALSE(result.get_future().get());
  EXPECT_FALSE(pool.isWorkerThread());
}

// Subscription ids come from one counter shared by all notification types, so they are 0, 1 and 2.
// The inside counter detects overlapping handler calls, and threads records the thread of each of
// the 100 progress deliveries (50 raises times 2 handlers).
TEST(TransferEventCallbackSignal, HandlersRunInSubscriptionOrderOnOneThreadOneAtATime) {
  TransferEventCallbackSignal signal;
  Log log;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::mutex idsMutex;
  std::vector<std::thread::id> threads;
  auto handler = [&](const char* name) {
    return [&, name](std::shared_ptr<const TransferProgress> p) {
      if (++inside > 1) {
        overlapped = true;
      }
      {
        std::lock_guard lock(idsMutex);
        threads.push_back(std::this_thread::get_id());
      }
      log.add(std::string(name) + std::to_string(p->getBytesTransferred()));
      --inside;
    };
  };
  EXPECT_EQ(signal.subscribe<TransferProgress>(N::TRANSFER_PROGRESS_TYPE, handler("a")), 0);
  EXPECT_EQ(signal.subscribe<TransferEvent>(N::TRANSFER_EVENT_TYPE,
                                            [&](std::shared_ptr<const TransferEvent> e) {
                                              log.add("event:" + e->getEventMessage());
                                            }),
            1);  // one counter for every type
  EXPECT_EQ(signal.subscribe<TransferProgress>(N::TRANSFER_PROGRESS_TYPE, handler("b")), 2);

  // For each raise, a and b appear in subscription order, and every tenth event follows its
  // progress record because records are delivered in raise order.
  std::vector<std::string> expected;
  for (std::uint64_t i = 0; i < 50; ++i) {
    signal.raise(N::TRANSFER_PROGRESS_TYPE, progress(i));
    expected.push_back("a" + std::to_string(i));
    expected.push_back("b" + std::to_string(i));
    if (i % 10 == 0) {
      signal.raise(N::TRANSFER_EVENT_TYPE, event(std::to_string(i)));
      expected.push_back("event:" + std::to_string(i));
    }
  }
  // A type with no subscriber is accepted and delivered to no one.
  signal.raise(N::TRANSFER_ERROR_TYPE, std::make_shared<const TransferError>());  // no slot
  ASSERT_TRUE(signal.waitForDelivery());
  EXPECT_EQ(log.get(), expected);
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(threads.size(), 100u);
  for (const auto& id : threads) {
    EXPECT_EQ(id, threads.front());
  }
  // Delivery never happens on the raising thread.
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(TransferEventCallbackSignal, SameRecordObjectGoesToEveryHandler) {
  TransferEventCallbackSignal signal;
  std::vector<const TransferNotification*> seen;  // delivery thread only; read after the wait
  for (int i = 0; i < 2; ++i) {
    // Both handlers subscribe to the base TransferNotification for the error type.
    signal.subscribe<TransferNotification>(
        N::TRANSFER_ERROR_TYPE,
        [&](std::shared_ptr<const TransferNotification> n) { seen.push_back(n.get()); });
  }
  auto record =
      std::make_shared<const TransferError>(TransferErrorType::INVALID_API_KEY, "t", "bad key");
  signal.raise(N::TRANSFER_ERROR_TYPE, record);
  ASSERT_TRUE(signal.waitForDelivery());
  // Both handlers see the raised object's own address, so the record is shared rather than copied
  // per handler.
  EXPECT_EQ(seen, (std::vector<const TransferNotification*>{record.get(), record.get()}));
}

// The throwing handler's what() reaches the error sink once per record, and the second handler
// still receives both records in order.
TEST(TransferEventCallbackSignal, ThrowingHandlerIsLoggedAndDeliveryGoesOn) {
  TransferEventCallbackSignal signal;
  Log errors;
  Log seen;
  signal.setErrorSink([&](const std::string& what) { errors.add(what); });
  signal.subscribe<TransferEvent>(N::TRANSFER_EVENT_TYPE, [](std::shared_ptr<const TransferEvent>) {
    throw std::runtime_error("handler failed");
  });
  signal.subscribe<TransferEvent>(
      N::TRANSFER_EVENT_TYPE,
      [&](std::shared_ptr<const TransferEvent> e) { seen.add(e->getEventMessage()); });
  signal.raise(N::TRANSFER_EVENT_TYPE, event("one"));
  signal.raise(N::TRANSFER_EVENT_TYPE, event("two"));
  ASSERT_TRUE(signal.waitForDelivery());
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(errors.get(), (std::vector<std::string>{"handler failed", "handler failed"}));
}

TEST(TransferEventCallbackSignal, MismatchedRecordIsRefusedAndNothingIsQueued) {
  TransferEventCallbackSignal signal;
  Log seen;
  // This base-type slot alone would accept a progress record; the TransferEvent slot below is the
  // one that does not fit.
  signal.subscribe<TransferNotification>(
      N::TRANSFER_EVENT_TYPE,
      [&](std::shared_ptr<const TransferNotification>) { seen.add("any"); });
  signal.subscribe<TransferEvent>(N::TRANSFER_EVENT_TYPE,
                                  [&](std::shared_ptr<const TransferEvent>) { seen.add("event"); });
  // A progress record raised as an event does not fit the event slot.
  try {
    // raise checks the record against every slot of the type and throws logic_error before queuing
    // anything, so neither handler runs.
    signal.raise(N::TRANSFER_EVENT_TYPE, progress(1));
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Type is invalid");
  }
  // A null record is refused in the same way.
  EXPECT_THROW(signal.raise(N::TRANSFER_EVENT_TYPE, nullptr), std::logic_error);
  signal.raise(N::TRANSFER_EVENT_TYPE, event("fits"));
  ASSERT_TRUE(signal.waitForDelivery());
  // Only the fitting record is seen, once by each slot in subscription order, which shows the
  // refused raises queued nothing.
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"any", "event"}));
}

// A handler runs on the delivery thread and may subscribe and raise there; the record it raises is
// delivered after the current delivery returns. The test waits on the done promise for that nested
// delivery.
TEST(TransferEventCallbackSignal, HandlerMaySubscribeAndRaise) {
  TransferEventCallbackSignal signal;
  Log seen;
  std::promise<void> done;
  signal.subscribe<TransferEvent>(
      N::TRANSFER_EVENT_TYPE, [&](std::shared_ptr<const TransferEvent>) {
        EXPECT_TRUE(signal.isDeliveryThread());
        EXPECT_FALSE(signal.waitForDelivery());  // cannot wait for itself
        signal.subscribe<TransferProgress>(N::TRANSFER_PROGRESS_TYPE,
                                           [&](std::shared_ptr<const TransferProgress> p) {
                                             seen.add(std::to_string(p->getBytesTransferred()));
                                             done.set_value();
                                           });
        signal.raise(N::TRANSFER_PROGRESS_TYPE, progress(7));
      });
  signal.raise(N::TRANSFER_EVENT_TYPE, event("start"));
  done.get_future().wait();
  EXPECT_EQ(seen.get(), std::vector<std::string>{"7"});
}

// allRaised ensures "2" and "3" are already queued before stop runs on the delivery thread.
// Records queued before stop are still delivered by the destructor's drain, while "late", raised
// after stop, is dropped.
TEST(TransferEventCallbackSignal, StopDeliversQueuedRecordsAndDropsLaterOnes) {
  Log seen;
  std::promise<void> raised;
  std::shared_future<void> allRaised = raised.get_future().share();
  {
    TransferEventCallbackSignal signal;
    signal.subscribe<TransferEvent>(
        N::TRANSFER_EVENT_TYPE, [&](std::shared_ptr<const TransferEvent> e) {
          seen.add(e->getEventMessage());
          if (e->getEventMessage() == "1") {
            allRaised.wait();  // "2" and "3" are queued behind this delivery
            signal.stop();     // on the delivery thread: refuses new records only
            signal.raise(N::TRANSFER_EVENT_TYPE, event("late"));
          }
        });
    signal.raise(N::TRANSFER_EVENT_TYPE, event("1"));
    signal.raise(N::TRANSFER_EVENT_TYPE, event("2"));
    signal.raise(N::TRANSFER_EVENT_TYPE, event("3"));
    raised.set_value();
  }  // the destructor drains and joins
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"1", "2", "3"}));
}

// The handler resets the only owning pointer, so the signal's destructor runs on its own delivery
// thread and must not try to join that thread. The lambda holds a pointer to holder rather than a
// copy of it, so it does not keep the signal alive.
TEST(TransferEventCallbackSignal, HandlerDroppingTheLastReferenceDoesNotJoinItself) {
  auto holder = std::make_shared<TransferEventCallbackSignal>();
  std::promise<void> raised;
  std::shared_future<void> raiseReturned = raised.get_future().share();
  std::promise<void> done;
  std::shared_ptr<TransferEventCallbackSignal>* slot = &holder;
  holder->subscribe<TransferEvent>(
      N::TRANSFER_EVENT_TYPE, [slot, raiseReturned, &done](std::shared_ptr<const TransferEvent>) {
        // Waiting until raise has returned means the main thread no longer touches the signal when
        // it is destroyed.
        raiseReturned.wait();  // the raiser is done with the signal
        slot->reset();         // destroys the signal on its own thread
        done.set_value();
      });
  holder->raise(N::TRANSFER_EVENT_TYPE, event("bye"));
  raised.set_value();
  done.get_future().wait();
  // Reading holder here is ordered after the reset by the done future.
  EXPECT_EQ(holder, nullptr);
}

// Each raiser puts its thread index in totalBytes, so received is indexed by raiser. The
// per-raiser sequence 0..1999 must arrive complete and in order, 8000 records in all.
TEST(TransferEventCallbackSignal, ConcurrentRaisersKeepTheirOwnOrderAndLoseNothing) {
  constexpr int kThreads = 4;
  constexpr std::uint64_t kPerThread = 2000;
  TransferEventCallbackSignal signal;
  std::vector<std::vector<std::uint64_t>> received(kThreads);  // delivery thread only
  signal.subscribe<TransferProgress>(
      N::TRANSFER_PROGRESS_TYPE, [&](std::shared_ptr<const TransferProgress> p) {
        // received is only written on the delivery thread and is read after waitForDelivery
        // returns.
        received[p->getTotalBytes()].push_back(p->getBytesTransferred());
      });
  std::vector<std::thread> raisers;
  for (int t = 0; t < kThreads; ++t) {
    raisers.emplace_back([&signal, t] {
      for (std::uint64_t i = 0; i < kPerThread; ++i) {
        signal.raise(N::TRANSFER_PROGRESS_TYPE,
                     std::make_shared<const TransferProgress>("t", i, static_cast<std::uint64_t>(t),
                                                              0, 0, 0));
      }
    });
  }
  for (auto& r : raisers) {
    r.join();
  }
  ASSERT_TRUE(signal.waitForDelivery());
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(received[t].size(), kPerThread) << t;
    for (std::uint64_t i = 0; i < kPerThread; ++i) {
      ASSERT_EQ(received[t][i], i) << t;
    }
  }
}

}  // namespace
}  // namespace Halvoric::Qrv
