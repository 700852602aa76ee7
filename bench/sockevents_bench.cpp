// Event loop overhead: a one-byte ping-pong over a socket pair, driven by the engine's event
// loop, against a minimal hand-written poll loop that does the same reads and writes in the
// same run. Both run on one thread; each round trip is two wake-ups, two reads and two writes.
// Compare the time per iteration of BM_PingPongEventLoop with BM_PingPongBaselinePoll.
// A third pair measures a notification handed from another thread to a loop and back.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "runtime/sockevents.hpp"

namespace {

struct Pair {
  int a = -1;
  int b = -1;
  Pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0) {
      a = sv[0];
      b = sv[1];
    }
  }
  ~Pair() {
    close(a);
    close(b);
  }
};

struct PingPong {
  int64_t roundTrips = 0;
  int64_t target = 0;
  int a = -1;
  int b = -1;
};

// b received the ping: answer it.
void onPing(contextPointer context, int socket, socketEventId, sevContextId) {
  auto* p = static_cast<PingPong*>(context);
  char c;
  if (read(socket, &c, 1) == 1) {
    (void)!write(p->b, &c, 1);
  }
}

// a received the pong: one round trip done; ping again or stop.
void onPong(contextPointer context, int socket, socketEventId, sevContextId sevId) {
  auto* p = static_cast<PingPong*>(context);
  char c;
  if (read(socket, &c, 1) != 1) {
    return;
  }
  if (++p->roundTrips >= p->target) {
    sevAbort(sevId);
    return;
  }
  (void)!write(p->a, &c, 1);
}

void BM_PingPongEventLoop(benchmark::State& state) {
  Pair pair;
  sevContextId ctx = sevInit(1);
  PingPong p;
  p.a = pair.a;
  p.b = pair.b;
  sevRegisterSocketEvent(ctx, pair.b, socketReadEvent, onPing, &p);
  sevRegisterSocketEvent(ctx, pair.a, socketReadEvent, onPong, &p);
  const int64_t batch = state.range(0);
  for (auto _ : state) {
    p.roundTrips = 0;
    p.target = batch;
    char c = 'p';
    (void)!write(pair.a, &c, 1);
    sevMainloop(ctx);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  sevTerm(ctx);
}
BENCHMARK(BM_PingPongEventLoop)->Arg(1000);

void BM_PingPongBaselinePoll(benchmark::State& state) {
  Pair pair;
  const int64_t batch = state.range(0);
  for (auto _ : state) {
    int64_t roundTrips = 0;
    char c = 'p';
    (void)!write(pair.a, &c, 1);
    while (roundTrips < batch) {
      pollfd fds[2] = {{pair.b, POLLIN, 0}, {pair.a, POLLIN, 0}};
      if (poll(fds, 2, -1) <= 0) {
        break;
      }
      if (fds[0].revents != 0 && read(pair.b, &c, 1) == 1) {
        (void)!write(pair.b, &c, 1);
      }
      if (fds[1].revents != 0 && read(pair.a, &c, 1) == 1) {
        if (++roundTrips < batch) {
          (void)!write(pair.a, &c, 1);
        }
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PingPongBaselinePoll)->Arg(1000);

// Cross-thread hand-off: another thread posts, the loop's callback answers through a condition
// variable; against the same hand-off done with a condition variable alone.
struct HandOff {
  std::mutex mu;
  std::condition_variable cv;
  int64_t answered = 0;
};

void onNotify(contextPointer context, int, void*, int, notifyEventId, sevContextId) {
  auto* h = static_cast<HandOff*>(context);
  {
    std::lock_guard<std::mutex> g(h->mu);
    ++h->answered;
  }
  h->cv.notify_one();
}

void BM_NotifyHandOffEventLoop(benchmark::State& state) {
  sevContextId ctx = sevInit(1);
  HandOff h;
  notifyEventId nid = sevRegisterNotifyEvent(ctx, onNotify, &h);
  std::thread loop([ctx] { sevMainloop(ctx); });
  int64_t posted = 0;
  for (auto _ : state) {
    sevPostNotifyEvent(ctx, nid, 0, nullptr);
    ++posted;
    std::unique_lock<std::mutex> lk(h.mu);
    h.cv.wait(lk, [&] { return h.answered == posted; });
  }
  sevAbort(ctx);
  loop.join();
  sevTerm(ctx);
}
BENCHMARK(BM_NotifyHandOffEventLoop)->UseRealTime();

void BM_NotifyHandOffBaselineCondvar(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable toWorker;
  HandOff h;
  int64_t requests = 0;
  bool stop = false;
  std::thread worker([&] {
    int64_t served = 0;
    for (;;) {
      std::unique_lock<std::mutex> lk(mu);
      toWorker.wait(lk, [&] { return stop || requests > served; });
      if (stop) {
        return;
      }
      ++served;
      lk.unlock();
      onNotify(&h, 0, nullptr, 0, nullptr, nullptr);
    }
  });
  int64_t posted = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> g(mu);
      ++requests;
    }
    toWorker.notify_one();
    ++posted;
    std::unique_lock<std::mutex> lk(h.mu);
    h.cv.wait(lk, [&] { return h.answered == posted; });
  }
  {
    std::lock_guard<std::mutex> g(mu);
    stop = true;
  }
  toWorker.notify_one();
  worker.join();
}
BENCHMARK(BM_NotifyHandOffBaselineCondvar)->UseRealTime();

}  // namespace
