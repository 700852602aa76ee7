#pragma once
// The event loop of the bindings whose transport waits in a select with an interrupt word (the
// UDP and HTTP bindings): one turn calls a feigned incoming routine, or selects for the
// directions that have a routine and calls the routines of what is ready (incoming first), each
// without the binding's lock. Registering, deregistering, feigning and aborting interrupt the
// select, so a turn always waits for the current set of routines.
//
// The binding passes an adapter B with these members (all called with the binding's lock held,
// except select, which runs without it):
//   void lock(); void unlock();
//   bool mustEnd();                        // aborted or terminating
//   bool takeFeign();                      // a feign is pending and an incoming routine exists:
//                                          // clears it and answers true
//   TRNSPRT_EVENT_RTN routine(bool incoming, void** ctx);
//   int select(bool wantRead, bool wantWrite, bool* canRead, bool* canWrite);
//                                          // 0 ready, > 0 interrupted, -err on failure
//   int selectFailed(int err);             // reports the failure; returns err
#include "transport/transport_interface.hpp"

namespace select_loop {

// Calls the routine of one direction (if any) without the lock.
template <class B>
void callRoutine(B& b, bool incoming) {
  void* ctx = nullptr;
  const TRNSPRT_EVENT_RTN rtn = b.routine(incoming, &ctx);
  if (rtn == nullptr) {
    return;
  }
  b.unlock();
  rtn(ctx);
  b.lock();
}

// One turn. -> 0 to go on, else the select's error.
template <class B>
int turn(B& b) {
  if (b.takeFeign()) {
    callRoutine(b, true);
    return 0;
  }
  void* ctx = nullptr;
  const bool wantRead = b.routine(true, &ctx) != nullptr;
  const bool wantWrite = b.routine(false, &ctx) != nullptr;
  bool canRead = false;
  bool canWrite = false;
  b.unlock();
  const int rc = b.select(wantRead, wantWrite, &canRead, &canWrite);
  b.lock();
  if (rc < 0) {
    return b.mustEnd() ? 0 : b.selectFailed(-rc);
  }
  if (rc > 0 || b.mustEnd()) {
    return 0;  // interrupted: the sets are built again
  }
  // The routines current now: one deregistered meanwhile is not called.
  if (canRead) {
    callRoutine(b, true);
  }
  if (canWrite && !b.mustEnd()) {
    callRoutine(b, false);
  }
  return 0;
}

// Turns until the loop must end or a select fails. -> 0, or the select's error.
template <class B>
int run(B& b) {
  int err = 0;
  while (err == 0 && !b.mustEnd()) {
    err = turn(b);
  }
  return err;
}

}  // namespace select_loop
