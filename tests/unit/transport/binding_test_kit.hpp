// What the transport binding tests share: waiting for an event with a limit, reading a
// non-blocking transport BIO until enough bytes came, a counting event routine, and a binding's
// event loop run on a thread of its own.
#pragma once

#include <openssl/bio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "transport/transport_bio.hpp"

namespace ferrybox::test {

// How long a test waits for something that must happen.
inline constexpr std::chrono::seconds kBindingEventLimit{20};

// Waits until `done` holds (polling), false after kBindingEventLimit.
inline bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kBindingEventLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Reads from a non-blocking BIO until `want` bytes arrived (waiting with BioRecvWait), or an
// error, or kBindingEventLimit.
inline std::string readExactly(BIO* bio, size_t want) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + kBindingEventLimit;
  while (got.size() < want && std::chrono::steady_clock::now() < until) {
    char buf[4096];
    const int n = BIO_read(bio, buf, static_cast<int>(sizeof buf));
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else if (BIO_should_retry(bio)) {
      BioRecvWait(bio, 1000);
    } else {
      break;
    }
  }
  return got;
}

// Counts the calls of an event routine and runs `action` on each.
struct Routine {
  std::atomic<int> calls{0};
  std::function<void()> action;
  static void call(void* ctx) {
    auto* r = static_cast<Routine*>(ctx);
    r->calls++;
    if (r->action) {
      r->action();
    }
  }
};

// Runs a binding's event loop (`wait`, e.g. udp_wait_for_events on a record) on a thread of
// its own; joined on destruction.
struct LoopThread {
  std::atomic<int> rc{99};
  std::atomic<bool> returned{false};
  std::thread t;
  explicit LoopThread(std::function<int()> wait) {
    t = std::thread([this, wait = std::move(wait)] {
      rc = wait();
      returned = true;
    });
  }
  ~LoopThread() { join(); }
  void join() {
    if (t.joinable()) {
      t.join();
    }
  }
};

}  // namespace ferrybox::test
