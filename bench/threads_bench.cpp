// Cost of the engine's numbered locks and events against the standard library's primitives,
// measured in the same run: an uncontended recursive lock/unlock pair, the same with several
// threads each using their own lock (all engine locks share one internal mutex), and the
// round trip of an event ping-pong between two threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <thread>

#include "runtime/threads.hpp"

namespace {

void BM_EngineLockPair(benchmark::State& state) {
  LOCK_ID lk = create_lock(0);
  for (auto _ : state) {
    wait_for_lock(lk, -1);
    release_lock(lk);
  }
  destroy_lock(lk);
}

void BM_RecursiveMutexPair(benchmark::State& state) {
  std::recursive_mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
    benchmark::ClobberMemory();
  }
}

// Each benchmark thread uses a lock of its own: no logical contention.
BENCHMARK(BM_EngineLockPair);
BENCHMARK(BM_RecursiveMutexPair);
BENCHMARK(BM_EngineLockPair)->Threads(2)->UseRealTime();
BENCHMARK(BM_RecursiveMutexPair)->Threads(2)->UseRealTime();

void BM_EngineEventPingPong(benchmark::State& state) {
  EVENT_ID ping = create_event();
  EVENT_ID pong = create_event();
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      wait_for_event(ping, -1);
      if (stop.load(std::memory_order_relaxed)) {
        break;
      }
      post_event(pong);
    }
  });
  for (auto _ : state) {
    post_event(ping);
    wait_for_event(pong, -1);
  }
  stop = true;
  post_event(ping);
  partner.join();
  destroy_event(ping);
  destroy_event(pong);
}

void BM_BinarySemaphorePingPong(benchmark::State& state) {
  std::binary_semaphore ping{0};
  std::binary_semaphore pong{0};
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      ping.acquire();
      if (stop.load(std::memory_order_relaxed)) {
        break;
      }
      pong.release();
    }
  });
  for (auto _ : state) {
    ping.release();
    pong.acquire();
  }
  stop = true;
  ping.release();
  partner.join();
}

// The same hand-over through a mutex and a condition variable per direction: like the engine's
// events, a waiter sleeps at once, where the semaphore above spins briefly before sleeping.
void BM_CondvarPingPong(benchmark::State& state) {
  std::mutex m;
  std::condition_variable pingCv, pongCv;
  bool ping = false, pong = false, stop = false;
  std::thread partner([&] {
    std::unique_lock lock(m);
    for (;;) {
      pingCv.wait(lock, [&] { return ping; });
      ping = false;
      if (stop) {
        break;
      }
      pong = true;
      pongCv.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(m);
    ping = true;
    pingCv.notify_one();
    pongCv.wait(lock, [&] { return pong; });
    pong = false;
  }
  {
    std::lock_guard lock(m);
    stop = true;
    ping = true;
  }
  pingCv.notify_one();
  partner.join();
}

BENCHMARK(BM_EngineEventPingPong)->UseRealTime();
BENCHMARK(BM_BinarySemaphorePingPong)->UseRealTime();
BENCHMARK(BM_CondvarPingPong)->UseRealTime();

}  // namespace
