#pragma once
// The line splitter of a channel: bytes read from a transport in, text lines out. Free of I/O:
// the caller supplies the byte source (and, for the waiting form, the readiness wait), so the
// splitter is tested without sockets.
//
// Lines end in CR, LF or CR LF. A CR that ends one read and an LF that starts the next form one
// terminator (the splitter remembers the trailing CR). A NUL byte ends a line like a terminator
// when more bytes follow it in the same read; a NUL that is the last byte read is dropped and the
// line stays open.
//
// Threads: a LORB belongs to one channel and is used under that channel's lock.
#include <cstdint>

constexpr int LORB_BUFFER_SIZE = 2048;
constexpr int LORB_READ_MAX = LORB_BUFFER_SIZE - 1;  // bytes asked of the source per read

// Results of lorb_readline / lorb_readline_complete (a result >= 0 is a line's length).
constexpr int LORB_EOF = -1;        // end of stream (possibly a deferred one)
constexpr int LORB_PARTIAL = -2;    // no terminator yet: the bytes so far are in the result
constexpr int LORB_ERROR = -3;      // read error (errorCode set)
constexpr int LORB_TRUNCATED = -4;  // the line does not fit: size - 1 bytes returned, rest kept

// Deferred result kept between calls (the channel's ch_savedRecvError).
constexpr int LORB_NO_DEFERRED = 0;
constexpr int LORB_DEFERRED_EOF = -1;  // any value > 0 is a deferred error code

// The bytes read from a transport and not yet returned as lines.
typedef struct lineOrientedReceiveBuffer_t {
  int offset;          // first byte not yet returned
  int bytesAvailable;  // bytes from offset on that are not yet returned
  bool pendingCR;      // the last terminator was a CR at the end of a read: drop one leading LF
  char buffer[LORB_BUFFER_SIZE];
} LORB;

// The byte source. read(): up to `size` bytes into buf -> count > 0, 0 at end of stream,
// LORB_SOURCE_WOULD_BLOCK, or LORB_SOURCE_ERROR with *errorCode set.
constexpr int LORB_SOURCE_WOULD_BLOCK = -1;
constexpr int LORB_SOURCE_ERROR = -2;
typedef struct lorb_source {
  int (*read)(void* ctx, char* buf, int size, int* errorCode);
  // Waits until more bytes can be read: 0 ready, -1 failed (*errorCode set). Only used by
  // lorb_readline_complete.
  int (*wait)(void* ctx, int* errorCode);
  void* ctx;
} lorb_source;

// What happened inside a call, for the caller's traces and messages.
typedef enum LORB_EVENTS {
  LORB_EV_DEFERRED_EOF_RETURNED = 1,    // a deferred end of stream was returned (and cleared)
  LORB_EV_DEFERRED_ERROR_RETURNED = 2,  // a deferred error was returned (and cleared)
  LORB_EV_DEFERRING_EOF = 3,            // end of stream kept for later, `bytes` gathered
  LORB_EV_DEFERRING_ERROR = 4,          // error kept for later, `bytes` gathered
  LORB_EV_WAIT_FAILED = 5,              // the wait failed with nothing gathered
} LORB_EVENTS;
typedef struct lorb_observer {
  void (*event)(void* ctx, int kind, int bytes, int errorCode);
  void* ctx;
} lorb_observer;

// An empty buffer.
void lorb_reset(LORB* lb);

// True when the buffer holds bytes not yet returned.
inline bool lorb_has_bytes(const LORB* lb) {
  return lb->bytesAvailable > 0;
}

// One step of line reading into out (size bytes, size >= 2, else LORB_TRUNCATED at once).
// With the buffer empty: a deferred result (*saved != LORB_NO_DEFERRED) is returned first and
// cleared; otherwise one read of at most LORB_READ_MAX bytes (0 -> LORB_EOF; would block ->
// LORB_PARTIAL with an empty result; error -> LORB_ERROR). Then the first line is cut out as
// described at the top. out is always NUL-terminated.
int lorb_readline(LORB* lb, int* saved, char* out, int size, const lorb_source* src, int* errorCode,
                  const lorb_observer* obs);

// Reads until a whole line is in out: partial results are appended, waiting with src->wait in
// between. When the read or the wait fails after bytes were gathered, the failure is deferred to
// the next call (*saved) and the gathered line is returned. LORB_TRUNCATED when out fills up
// (size - 1 bytes returned, the rest kept for the next call).
int lorb_readline_complete(LORB* lb, int* saved, char* out, int size, const lorb_source* src,
                           int* errorCode, const lorb_observer* obs);

// Copies up to size bytes that are already buffered into out (no read). -> bytes copied.
int lorb_take_bytes(LORB* lb, char* out, int size);
