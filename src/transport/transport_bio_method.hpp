#pragma once
// The pieces every transport BIO method shares (the TCP method in transport_bio.cpp, the UDP
// method in udptrans_bio.cpp): building the method once with a type index of its own, the
// state object hung on the BIO's data pointer, the control commands all kinds answer alike,
// attaching a new number (socket or connection id) with BIO_C_SET_FD, setting the retry
// flags after a transfer, and the optional read buffer (BioSetReadBuffering).
//
// Threads: as any OpenSSL BIO; nothing here holds state of its own except a ReadBuffer, which
// belongs to the BIO's state and follows the BIO's reading thread.
#include <errno.h>
#include <openssl/bio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

namespace transport_bio {

// The entries a transport method is made of.
struct MethodEntries {
  int (*write)(BIO*, const char*, int);
  int (*read)(BIO*, char*, int);
  int (*puts)(BIO*, const char*);
  long (*ctrl)(BIO*, int, long, void*);
  int (*create)(BIO*);
  int (*destroy)(BIO*);
};

// A method built once per process and never freed (BIOs may still be freed during static
// destruction). method is nullptr (type 0) when OpenSSL could not build it.
struct BuiltMethod {
  BIO_METHOD* method = nullptr;
  int type = 0;
};

// A new method named `name` of type (fresh index | typeBits) with the given entries.
BuiltMethod buildMethod(int typeBits, const char* name, const MethodEntries& entries);

// True when bio is of the built method m.
bool isOf(const BIO* bio, const BuiltMethod& m);

// The state of type State under bio's data pointer (nullptr before create / after destroy).
template <class State>
State* stateOf(const BIO* bio) {
  return static_cast<State*>(BIO_get_data(const_cast<BIO*>(bio)));
}

// The create entry: a fresh State on the data pointer, no number attached. 0 when out of
// memory.
template <class State>
int createState(BIO* bio) {
  auto* st = new (std::nothrow) State;
  if (st == nullptr) {
    return 0;
  }
  BIO_set_data(bio, st);
  BIO_set_init(bio, 0);
  return 1;
}

// The destroy entry: release(bio) gives up the attached number, then the State goes.
template <class State>
int destroyState(BIO* bio, void (*release)(BIO*)) {
  if (bio == nullptr) {
    return 0;
  }
  release(bio);
  delete stateOf<State>(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

// The control commands every transport BIO answers alike (close flag, flush, dup). True with
// *result set when cmd is one of them.
bool commonCtrl(BIO* bio, int cmd, long num, long* result);

// BIO_C_SET_FD: release(bio) gives up the number attached so far, attach(bio, *ptr) stores the
// new one; the close flag becomes num and the BIO is initialised. -> 1, or 0 for a null ptr.
long attachNumber(BIO* bio, long num, const void* ptr, void (*release)(BIO*),
                  void (*attach)(BIO*, int));

// Sets the BIO's retry flags after a transfer that returned n with error err: "retry" (read or
// write as `reading` says) only when n < 1 and retryable. Leaves errno at err; returns n.
int finishTransfer(BIO* bio, int n, int err, bool retryable, bool reading);

// Sets the engine error number err (socket category) and returns -1.
int failWith(int err);

// The current monotonic time in microseconds.
int64_t monotonicUs();

// The wait of a transport whose select can be interrupted (UDP, HTTP): selectOnce(waitMs)
// waits at most waitMs (-1: no limit) and answers 0 ready, 1 timed out, 2 interrupted, -1 error
// (number set). An interruption is waited out again for what is left of timeoutMs (-1: no
// limit), unless `aborted` is set, which fails with ECONNABORTED.
// -> 0 ready, 1 timed out, -1 error.
template <class SelectOnce>
int waitInterruptible(int timeoutMs, const std::atomic<bool>& aborted, SelectOnce selectOnce) {
  constexpr int64_t kUsPerMs = 1000;
  const int64_t deadline = timeoutMs >= 0 ? monotonicUs() + timeoutMs * kUsPerMs : 0;
  int waitMs = timeoutMs < 0 ? -1 : timeoutMs;
  for (;;) {
    if (aborted.load()) {
      return failWith(ECONNABORTED);
    }
    const int rc = selectOnce(waitMs);
    if (rc != 2) {
      return rc;
    }
    if (timeoutMs >= 0) {
      const int64_t now = monotonicUs();
      if (now >= deadline) {
        return 1;
      }
      waitMs = static_cast<int>((deadline - now + kUsPerMs - 1) / kUsPerMs);
    }
  }
}

// One read or write of len bytes through `transfer(st)` (the transport call) on a BIO whose
// state `st` (nullptr: nothing attached) has an `aborted` flag. Only EAGAIN means "later".
template <class State, class Transfer>
int transferOn(BIO* bio, State* st, int len, bool reading, Transfer transfer) {
  if (len <= 0) {
    return 0;
  }
  if (st == nullptr || st->aborted.load()) {
    BIO_clear_retry_flags(bio);
    return failWith(st == nullptr ? EINVAL : ECONNABORTED);
  }
  errno = 0;
  const int n = transfer(st);
  const int err = errno;
  return finishTransfer(bio, n, err, err == EAGAIN, reading);
}

// A BIO's read buffer, off until switched on. With it on, a read that finds the buffer empty
// takes up to kSize bytes from the transport in one call and the reads that follow are served
// from them, so a reader asking for a few bytes at a time (TLS: a record's header, then its
// body) costs one transport call per buffer instead of two per record. Every read returns the
// buffered bytes first; the transport is asked again only once they are all taken, so an end
// of stream or an error it reports always comes after them (nothing lost or reordered).
// Used from the BIO's reading thread only (as the BIO's read entry is).
class ReadBuffer {
 public:
  // Bytes taken from the transport at a time.
  static constexpr int kSize = 128 * 1024;

  // The transport read under the buffer: up to len bytes into out, the BIO's retry flags set as
  // the transport said; > 0 bytes, 0 end of stream, < 0 nothing yet or an error.
  using Fill = int (*)(BIO* bio, char* out, int len);

  // Switches buffering on (onOffFlag != 0) or off. Switching off is refused while bytes wait
  // (they would be lost). -> 0, or -1 with the engine error number set (EINVAL when refused,
  // ENOMEM).
  int set(int onOffFlag);
  bool on() const { return data_ != nullptr; }
  // Bytes taken from the transport and not yet read.
  int buffered() const { return end_ - start_; }
  // Forgets the buffered bytes (the BIO was given another socket or connection: they are not
  // its bytes).
  void drop() { start_ = end_ = 0; }
  // One read of up to len (> 0) bytes into out: the buffered bytes first; with none, one
  // fill(bio, ...) into the buffer (or straight into out when buffering is off or len is at
  // least kSize). The result and retry flags are as a transport read's.
  int read(BIO* bio, char* out, int len, Fill fill);

 private:
  std::unique_ptr<char[]> data_;  // null: off
  int start_ = 0;                 // first unread byte in data_
  int end_ = 0;                   // one past the last one
};

}  // namespace transport_bio
