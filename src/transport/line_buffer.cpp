// The channel's line splitter (see line_buffer.hpp).
#include "transport/line_buffer.hpp"

#include <cstring>

namespace {

// Skips the callback when no observer or no event function is given, so callers may pass a null
// observer.
void notify(const lorb_observer* obs, int kind, int bytes, int errorCode) {
  if (obs != nullptr && obs->event != nullptr)
    obs->event(obs->ctx, kind, bytes, errorCode);
}

// Advances past count returned bytes. Once none remain, it rewinds offset to 0 so the next read
// fills the buffer from its start; for example, offset 10 with 5 available, consuming 5, gives 0
// and 0.
void consume(LORB* lb, int count) {
  lb->offset += count;
  lb->bytesAvailable -= count;
  if (lb->bytesAvailable <= 0) {
    lb->offset = 0;
    lb->bytesAvailable = 0;
  }
}

// One step; *copied receives the number of bytes placed in out (also for LORB_PARTIAL and
// LORB_TRUNCATED).
int readline_step(LORB* lb, int* saved, char* out, int size, const lorb_source* src, int* errorCode,
                  const lorb_observer* obs, int* copied) {
  *copied = 0;
  // Out cannot hold one byte plus its NUL. Size 1 gets an empty string, and size 0 or less is
  // never written.
  if (size < 2) {
    if (size == 1)
      out[0] = '\0';
    return LORB_TRUNCATED;
  }
  out[0] = '\0';
  if (lb->bytesAvailable <= 0) {
    // A deferred result is only handed out once the buffered bytes are used up, so the line
    // gathered before it goes first; it is cleared so it is returned once.
    if (*saved != LORB_NO_DEFERRED) {
      const int deferred = *saved;
      *saved = LORB_NO_DEFERRED;
      if (deferred == LORB_DEFERRED_EOF) {
        notify(obs, LORB_EV_DEFERRED_EOF_RETURNED, 0, 0);
        return LORB_EOF;
      }
      if (errorCode != nullptr)
        *errorCode = deferred;
      notify(obs, LORB_EV_DEFERRED_ERROR_RETURNED, 0, deferred);
      return LORB_ERROR;
    }
    lb->offset = 0;
    lb->bytesAvailable = 0;
    int err = 0;
    const int n = src->read(src->ctx, lb->buffer, LORB_READ_MAX, &err);
    if (n == 0)
      return LORB_EOF;
    if (n == LORB_SOURCE_WOULD_BLOCK)
      return LORB_PARTIAL;
    if (n < 0) {
      if (errorCode != nullptr)
        *errorCode = err;
      return LORB_ERROR;
    }
    lb->bytesAvailable = n > LORB_READ_MAX ? LORB_READ_MAX : n;
    // A CR ended the previous read, so a leading LF is the second half of CR LF. For example,
    // reads "ab\r" then "\ncd" give "ab" and then "cd".
    if (lb->pendingCR) {
      lb->pendingCR = false;
      if (lb->buffer[0] == '\n')
        consume(lb, 1);
      if (lb->bytesAvailable == 0)
        return LORB_PARTIAL;  // the read held only that LF
    }
  }

  const char* start = lb->buffer + lb->offset;
  const int avail = lb->bytesAvailable;
  int end = 0;
  // The scan stops at the first NUL, CR or LF, or at the end of the buffered bytes.
  while (end < avail && start[end] != '\0' && start[end] != '\r' && start[end] != '\n')
    ++end;

  const bool nulAtEnd = end == avail - 1 && start[end] == '\0';
  const bool terminated = end < avail && !nulAtEnd;
  // A line of exactly size - 1 bytes still fits. A longer one returns size - 1 bytes and leaves
  // the rest buffered for the next call.
  if (end > size - 1) {
    std::memcpy(out, start, static_cast<size_t>(size - 1));
    out[size - 1] = '\0';
    *copied = size - 1;
    consume(lb, size - 1);
    return LORB_TRUNCATED;
  }
  std::memcpy(out, start, static_cast<size_t>(end));
  out[end] = '\0';
  *copied = end;
  if (!terminated) {
    consume(lb, nulAtEnd ? end + 1 : end);
    return LORB_PARTIAL;
  }
  int used = end + 1;
  // A CR followed by LF in the same buffer consumes both. A CR that is the last buffered byte sets
  // pendingCR instead.
  if (start[end] == '\r') {
    if (end + 1 < avail) {
      if (start[end + 1] == '\n')
        ++used;
    } else {
      lb->pendingCR = true;
    }
  }
  consume(lb, used);
  // The length excludes the terminator.
  return end;
}

}  // namespace

// Leaves the caller's deferred result untouched.
void lorb_reset(LORB* lb) {
  lb->offset = 0;
  lb->bytesAvailable = 0;
  lb->pendingCR = false;
  lb->buffer[0] = '\0';
}

int lorb_readline(LORB* lb, int* saved, char* out, int size, const lorb_source* src, int* errorCode,
                  const lorb_observer* obs) {
  int copied = 0;
  return readline_step(lb, saved, out, size, src, errorCode, obs, &copied);
}

int lorb_readline_complete(LORB* lb, int* saved, char* out, int size, const lorb_source* src,
                           int* errorCode, const lorb_observer* obs) {
  // Each step writes at out + gathered with the remaining room, so the segments join into one
  // NUL-terminated line.
  int gathered = 0;
  for (;;) {
    int copied = 0;
    const int r =
        readline_step(lb, saved, out + gathered, size - gathered, src, errorCode, obs, &copied);
    if (r >= 0)
      return gathered + r;
    if (r == LORB_TRUNCATED)
      return LORB_TRUNCATED;
    gathered += copied;
    if (r == LORB_PARTIAL) {
      // Bytes already buffered are tried before waiting.
      if (lorb_has_bytes(lb))
        continue;
      int err = 0;
      // A missing wait function counts as a failure, with err 0.
      if (src->wait == nullptr || src->wait(src->ctx, &err) != 0) {
        if (errorCode != nullptr)
          *errorCode = err;
        // With nothing gathered, the failure is returned at once. Otherwise it is kept in *saved,
        // forced positive because 0 means nothing is deferred (err 0 becomes 1).
        if (gathered == 0) {
          notify(obs, LORB_EV_WAIT_FAILED, 0, err);
          return LORB_ERROR;
        }
        *saved = err > 0 ? err : 1;
        notify(obs, LORB_EV_DEFERRING_ERROR, gathered, err);
        return gathered;
      }
      continue;
    }
    if (r == LORB_EOF) {
      if (gathered == 0)
        return LORB_EOF;
      *saved = LORB_DEFERRED_EOF;
      notify(obs, LORB_EV_DEFERRING_EOF, gathered, 0);
      return gathered;
    }
    // LORB_ERROR
    if (gathered == 0)
      return LORB_ERROR;
    // Without errorCode the code is not known, so 1 is stored.
    const int err = errorCode != nullptr ? *errorCode : 1;
    *saved = err > 0 ? err : 1;
    notify(obs, LORB_EV_DEFERRING_ERROR, gathered, err);
    return gathered;
  }
}

// Does not NUL-terminate out, and returns 0 when size is 0 or less or nothing is buffered.
int lorb_take_bytes(LORB* lb, char* out, int size) {
  if (size <= 0 || lb->bytesAvailable <= 0)
    return 0;
  const int n = lb->bytesAvailable < size ? lb->bytesAvailable : size;
  std::memcpy(out, lb->buffer + lb->offset, static_cast<size_t>(n));
  consume(lb, n);
  return n;
}
