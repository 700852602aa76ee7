// The HTTP tunnel session's application calls: send, recv, select and the small queries and
// controls, with the wake-ups of the application threads that wait in them.
#include <errno.h>

#include <cstring>

#include "runtime/common.hpp"
#include "transport/httptrans_internal.hpp"

namespace httptrans {

// ---- wake-ups --------------------------------------------------------------------------------

namespace {

// Posts every linked block that `wants` and is not posted yet. True when one was posted.
template <class Wants>
bool post_blocks(http_session* s, Wants wants) {
  // Walks the whole wait list and skips blocks already posted, so each waiter is posted at most
  // once while its block is linked; the blocks live on the waiting threads' stacks and stay linked
  // until those threads relock and unlink them.
  bool any = false;
  for (select_wait_blk* b = s->http_selectWaitList; b != nullptr; b = b->swbNext) {
    if (!b->swbPosted && wants(*b)) {
      b->swbPosted = 1;
      post_thread_event(b->swbThread);
      any = true;
    }
  }
  return any;
}

// Pushes at the head, so the list runs newest first and httptrans_select_interrupt reaches the
// most recently linked block for a word first.
void link_block(http_session* s, select_wait_blk* blk) {
  blk->swbNext = s->http_selectWaitList;
  s->http_selectWaitList = blk;
}

// The pointer-to-pointer walk unlinks without tracking a previous block; a block not on the list
// leaves the list unchanged.
void unlink_block(http_session* s, select_wait_blk* blk) {
  for (select_wait_blk** p = &s->http_selectWaitList; *p != nullptr; p = &(*p)->swbNext) {
    if (*p == blk) {
      *p = blk->swbNext;
      return;
    }
  }
}

}  // namespace

// The flag is set before posting and cleared only when some block asking to read, whether from
// recv or select, was posted. It therefore survives only when nobody was waiting, and the next
// wait_direction for reading consumes it instead of sleeping.
void wake_readers(http_session* s) {
  s->http_recvEventPosted = 1;
  if (post_blocks(s, [](const select_wait_blk& b) { return b.swbRdMask != 0; })) {
    s->http_recvEventPosted = 0;
  }
  trace(s, "Http receive event posted\n");
}

// Same as wake_readers for blocks asking to write; no trace is written.
void wake_writers(http_session* s) {
  s->http_sendEventPosted = 1;
  if (post_blocks(s, [](const select_wait_blk& b) { return b.swbWrMask != 0; })) {
    s->http_sendEventPosted = 0;
  }
}

// Every waiter, also a select that asked for neither direction and waits only for its interrupt
// word: the session's end concerns them all.
void wake_all_waiters(http_session* s) {
  // Leaves both posted flags as they are; every linked block not yet posted is woken regardless of
  // its masks.
  post_blocks(s, [](const select_wait_blk&) { return true; });
}

namespace {

// Waits for a wake-up of one direction (lock released for the wait). The caller checks again.
void wait_direction(http_session* s, bool forReading) {
  // A reference, so clearing it below clears the session's flag for this direction.
  uint8_t& posted = forReading ? s->http_recvEventPosted : s->http_sendEventPosted;
  if (posted) {
    posted = 0;  // a wake-up nobody took: check again instead of waiting
    return;
  }
  // The block lives on this stack frame, so it must be unlinked (done under the lock after the
  // wait) before the function returns.
  select_wait_blk blk;
  blk.swbThread = get_object_id_thread();
  blk.swbRdMask = forReading ? 1 : 0;
  blk.swbWrMask = forReading ? 0 : 1;
  link_block(s, &blk);
  trace(s, forReading ? "Waiting for an HTTP recv event\n" : "Waiting for an HTTP send event\n");
  unlock_session(s);
  wait_for_thread_event(-1);
  lock_session(s);
  unlink_block(s, &blk);
  // Clears any flag set by a wake that found no block while this thread was between the post and
  // relocking; the caller retests the queue anyway.
  posted = 0;
  trace(s, forReading ? "The wait for an HTTP recv event is complete\n"
                      : "The wait for an HTTP send event is complete\n");
}

bool terminating(http_session* s) {
  return s->http_state == HTTP_TERMINATING;
}

// One application call: the session lock is held and the call counted while it lives.
class api_call {
 public:
  // Locks for the whole call and counts it in http_activeCalls; both are undone in the destructor.
  api_call(http_session* s, const char* name) : s_(s), name_(name) {
    lock_session(s_);
    ++s_->http_activeCalls;
  }
  ~api_call() {
    --s_->http_activeCalls;
    unlock_session(s_);
    // The error recorded by fail is set only after the lock is released, as the call's last act.
    if (err_ != 0) {
      SetErrorNum(err_, ERRNUM_CAT_SOCKET);
    }
  }
  api_call(const api_call&) = delete;
  api_call& operator=(const api_call&) = delete;

  // Traces the exit while the lock is still held; err_ is 0 unless fail set it.
  int done(int rc) {
    trace(s_, "%s API exit: return_value=%d, errno=%d\n", name_, rc, err_);
    return rc;
  }
  int fail(int err) {
    err_ = err;
    return done(-1);
  }

 private:
  http_session* s_;
  const char* name_;
  int err_ = 0;
};

// ---- send ------------------------------------------------------------------------------------

// Queues up to `length` bytes in one free buffer. The bytes taken; 0 when none is free.
int queue_outgoing(http_session* s, const uint8_t* bytes, int length) {
  data_buffer* b = s->http_freeOutgoingDataBuffers.pop();
  if (b == nullptr) {
    return 0;
  }
  trace(s, "Allocated outgoing data buffer %d\n", b->db_id);
  // Caps one buffer's share at kMaxDataPayload: with a cap of P, a send of 2P+5 bytes fills three
  // buffers with P, P and 5 bytes across three calls.
  const int n =
      length < static_cast<int>(kMaxDataPayload) ? length : static_cast<int>(kMaxDataPayload);
  memcpy(b->db_data, bytes, static_cast<size_t>(n));
  b->db_dataLength = n;
  b->db_dataRemLen = n;
  b->db_dataPtr = b->db_data;
  s->http_outgoingQueue.push(b);
  trace(s, "Enqueuing an outgoing data buffer %d, length %d\n", b->db_id, n);
  // Only an idle session starts a request here; otherwise the buffer waits in the queue for the
  // next request.
  if (s->http_state == HTTP_IDLE) {
    prepare_data_request(s);
  }
  return n;
}

}  // namespace
}  // namespace httptrans

using namespace httptrans;

int httptrans_send(HTTP_SESSION sess, const void* buffer, int bufferLength) {
  api_call call(sess, "httptrans_send");
  trace(sess, "httptrans_send API entry: buffer_length=%d\n", bufferLength);
  // A length of zero or less returns 0 before termination is checked.
  if (bufferLength <= 0) {
    return call.done(0);
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  int taken = 0;
  // Termination is checked before every buffer, so a blocking send woken by the session's end
  // fails with ECONNABORTED.
  while (taken < bufferLength) {
    if (terminating(sess)) {
      return call.fail(ECONNABORTED);
    }
    const int n = queue_outgoing(sess, bytes + taken, bufferLength - taken);
    taken += n;
    // No free buffer: non-blocking mode reports the partial count if anything was taken, else
    // EAGAIN; blocking mode waits for a writer wake and retries.
    if (n == 0) {
      if (sess->http_sessionMode == HTTP_NONBLOCKING) {
        return taken > 0 ? call.done(taken) : call.fail(EAGAIN);
      }
      wait_direction(sess, false);
    }
  }
  return call.done(taken);
}

namespace httptrans {
namespace {

// ---- recv ------------------------------------------------------------------------------------

// An incoming buffer was emptied: back to the free list; a pending poll or a stalled parse
// may go on.
void release_incoming(http_session* s, data_buffer* b) {
  // Returning the buffer may let a parse stalled for lack of incoming buffers continue, and a
  // deferred poll goes out once more than kPollFreeBuffers are free.
  s->http_freeIncomingDataBuffers.push(b);
  trace(s, "Deallocated incoming data buffer %d\n", b->db_id);
  resume_stalled_parse(s);
  if (s->http_state == HTTP_IDLE && s->http_pollPending &&
      s->http_freeIncomingDataBuffers.count > kPollFreeBuffers) {
    prepare_tunnel_poll_request(s);
  }
}

// Copies queued bytes into [out, out + size). The bytes copied.
int copy_incoming(http_session* s, uint8_t* out, int size) {
  int copied = 0;
  // Crosses buffers: with 10 and 20 bytes queued and size 25, it copies 10 (releasing the first
  // buffer) and 15 from the second, leaving 5 there.
  while (copied < size && !s->http_incomingQueue.empty()) {
    data_buffer* b = s->http_incomingQueue.head;
    const int n = b->db_dataRemLen < size - copied ? b->db_dataRemLen : size - copied;
    memcpy(out + copied, b->db_dataPtr, static_cast<size_t>(n));
    b->db_dataPtr += n;
    b->db_dataRemLen -= n;
    // Keeps the total that httptrans_get_pending reports in step with the bytes left in the queue.
    s->http_incomingPending -= n;
    copied += n;
    if (b->db_dataRemLen == 0) {
      s->http_incomingQueue.pop();
      release_incoming(s, b);
    }
  }
  return copied;
}

}  // namespace
}  // namespace httptrans

int httptrans_recv(HTTP_SESSION sess, void* buffer, int bufferSize) {
  api_call call(sess, "httptrans_recv");
  trace(sess, "httptrans_recv API entry: buffer_size=%d\n", bufferSize);
  if (bufferSize <= 0) {
    return call.done(0);
  }
  for (;;) {
    // Copies before checking termination, so bytes queued before the session's end are still
    // delivered and ECONNABORTED comes only once the queue is empty.
    const int copied = copy_incoming(sess, static_cast<uint8_t*>(buffer), bufferSize);
    if (copied > 0) {
      return call.done(copied);
    }
    if (terminating(sess)) {
      return call.fail(ECONNABORTED);
    }
    if (sess->http_sessionMode == HTTP_NONBLOCKING) {
      return call.fail(EAGAIN);
    }
    wait_direction(sess, true);
  }
}

namespace httptrans {
namespace {

// ---- select ----------------------------------------------------------------------------------

struct readiness {
  int readable;
  int writable;
};

readiness test_masks(http_session* s, const int* readMask, const int* writeMask) {
  readiness r{};
  // Readable needs the direction asked and a non-empty queue; writable needs more than
  // kWritableFreeBuffers free outgoing buffers, not just one.
  r.readable = readMask != nullptr && *readMask != 0 && !s->http_incomingQueue.empty() ? 1 : 0;
  r.writable = writeMask != nullptr && *writeMask != 0 &&
                       s->http_freeOutgoingDataBuffers.count > kWritableFreeBuffers
                   ? 1
                   : 0;
  trace(s, "httptrans_select API test masks: read=%d, write=%d  (free: %d)\n", r.readable,
        r.writable, s->http_freeOutgoingDataBuffers.count);
  return r;
}

void store_masks(int* readMask, int* writeMask, readiness r) {
  if (readMask != nullptr) {
    *readMask = r.readable;
  }
  if (writeMask != nullptr) {
    *writeMask = r.writable;
  }
}

// Waits on the thread event with a wait block linked (lock released for the wait), at most
// until deadlineUs (< 0: no limit). False when the wait failed.
bool wait_select(http_session* s, const readiness& asked, int* interruptCtrl, int64_t deadlineUs) {
  int timeoutMs = -1;
  if (deadlineUs >= 0) {
    // Rounds up to whole milliseconds (1500 µs left gives 2 ms); when nothing is left it returns
    // without waiting, so the caller's deadline check returns 1.
    timeoutMs = static_cast<int>((deadlineUs - now_us() + 999) / 1000);
    if (timeoutMs <= 0) {
      return true;
    }
  }
  select_wait_blk blk;
  blk.swbThread = get_object_id_thread();
  blk.swbInterruptCtrl = interruptCtrl;
  blk.swbRdMask = asked.readable;
  blk.swbWrMask = asked.writable;
  link_block(s, &blk);
  unlock_session(s);
  const int r = wait_for_thread_event(timeoutMs);
  lock_session(s);
  unlink_block(s, &blk);
  // Any other wait result counts as failure; select_loop then leaves its loop and, with no
  // interrupt and nothing ready, reports ECONNABORTED.
  return r == THREAD_WAIT_DONE || r == THREAD_WAIT_TIMEDOUT;
}

// The waiting select. 0 or 1 as httptrans_select answers; -1 with *err.
int select_loop(http_session* s, int* readMask, int* writeMask, int timeOut, int* interruptCtrl,
                int* err) {
  // The directions asked are taken before store_masks overwrites the caller's masks.
  const readiness asked{readMask != nullptr && *readMask != 0 ? 1 : 0,
                        writeMask != nullptr && *writeMask != 0 ? 1 : 0};
  // Absolute deadline in microseconds; -1 means no limit.
  const int64_t deadline = timeOut < 0 ? -1 : now_us() + int64_t{timeOut} * 1000;
  readiness ready{};
  while (*interruptCtrl == 0) {
    if (terminating(s)) {
      break;
    }
    ready = test_masks(s, readMask, writeMask);
    if (ready.readable || ready.writable) {
      break;
    }
    if (deadline >= 0 && now_us() >= deadline) {
      store_masks(readMask, writeMask, {});
      return 1;
    }
    if (!wait_select(s, asked, interruptCtrl, deadline)) {
      break;
    }
  }
  // Termination wins even over readiness or an interrupt; otherwise leaving with nothing ready and
  // no interrupt means the wait failed.
  if (terminating(s) || (*interruptCtrl == 0 && !ready.readable && !ready.writable)) {
    store_masks(readMask, writeMask, {});
    *err = ECONNABORTED;
    return -1;
  }
  // When the loop left through the interrupt word, ready holds the last test, which was all zero,
  // so both masks come back 0 with the return of 1.
  store_masks(readMask, writeMask, ready);
  if (*interruptCtrl != 0) {
    *interruptCtrl = 0;
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace httptrans

int httptrans_select(HTTP_SESSION sess, int* readMask, int* writeMask, int timeOut,
                     int* interruptCtrl) {
  api_call call(sess, "httptrans_select");
  trace(sess, "httptrans_select API entry: read=%d, write=%d, timeout=%d\n",
        readMask != nullptr ? *readMask : 0, writeMask != nullptr ? *writeMask : 0, timeOut);
  // Without a mask pointer or without an interrupt word there is no wait: the answer reflects the
  // queues as they are now.
  if ((readMask == nullptr && writeMask == nullptr) || interruptCtrl == nullptr) {
    // Nothing to wait for: an answer at once.
    if (terminating(sess)) {
      return call.fail(ECONNABORTED);
    }
    store_masks(readMask, writeMask, test_masks(sess, readMask, writeMask));
    if (interruptCtrl != nullptr && *interruptCtrl != 0) {
      *interruptCtrl = 0;
      return call.done(1);
    }
    return call.done(0);
  }
  int err = 0;
  const int rc = select_loop(sess, readMask, writeMask, timeOut, interruptCtrl, &err);
  return rc < 0 ? call.fail(err) : call.done(rc);
}

int httptrans_select_interrupt(HTTP_SESSION sess, int* interruptCtrl) {
  api_call call(sess, "httptrans_select_interrupt");
  trace(sess, "httptrans_select_interrupt API entry\n");
  if (interruptCtrl == nullptr) {
    return call.fail(EINVAL);
  }
  *interruptCtrl = 1;
  // Wakes only the first unposted block waiting on this word. The word stays set, so the woken
  // select sees it and clears it; with no waiter, the next select on this word returns 1 at once.
  for (select_wait_blk* b = sess->http_selectWaitList; b != nullptr; b = b->swbNext) {
    if (!b->swbPosted && b->swbInterruptCtrl == interruptCtrl) {
      b->swbPosted = 1;
      post_thread_event(b->swbThread);
      return call.done(1);
    }
  }
  return call.done(0);
}

int httptrans_get_pending(HTTP_SESSION sess) {
  api_call call(sess, "httptrans_get_pending");
  trace(sess, "httptrans_get_pending API entry\n");
  return call.done(sess->http_incomingPending);
}

int httptrans_set_session_mode(HTTP_SESSION sess, int mode) {
  api_call call(sess, "httptrans_set_session_mode");
  trace(sess, "httptrans_set_session_mode API entry: mode=%d\n", mode);
  if (mode != HTTP_BLOCKING && mode != HTTP_NONBLOCKING) {
    trace(sess,
          "Invalid mode specified when attemptin to set the session mode; the mode remains %s\n",
          sess->http_sessionMode == HTTP_BLOCKING ? "blocking" : "nonblocking");
    // Returns through done, not fail, so no error number is set.
    return call.done(-1);  // no error number
  }
  sess->http_sessionMode = static_cast<uint8_t>(mode);
  return call.done(0);
}

int httptrans_cntrl(HTTP_SESSION sess, int cmd, void* cmdArg) {
  api_call call(sess, "httptrans_cntrl");
  trace(sess, "httptrans_cntrl API entry: cmd=%d\n", cmd);
  // A null argument is rejected with EINVAL as well.
  if (cmd != CMD_GET_LOCAL_SOCK_ADDRESS || cmdArg == nullptr) {
    return call.fail(EINVAL);
  }
  // The address field must be exactly the size the header promises callers, or the copy would read
  // past it or truncate it.
  static_assert(sizeof sess->http_clientAddr == HTTPTRANS_SOCK_ADDRESS_SIZE);
  memcpy(cmdArg, &sess->http_clientAddr, HTTPTRANS_SOCK_ADDRESS_SIZE);
  return call.done(0);
}
