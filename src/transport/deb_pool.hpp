#pragma once
// Data elements (the framed messages of a data channel) and the bounded pool of buffers that
// carries them. The pool is also the back-pressure between the network and the disk: input
// and output buffers are counted apart, and a caller that finds the pool empty waits for a
// release event.
//
// Threads: a pool may be used from any thread (it has its own lock). A buffer belongs to one
// owner at a time: the pool, a queue, or the thread that allocated it.
#include <atomic>
#include <cstdint>

#include "messages/miob.hpp"
#include "runtime/threads.hpp"

// Element types. Text payloads are NUL-terminated and the NUL is counted in the length.
typedef enum DE_TYPES {
  DE_ACTIVATE_MANIFEST = 1,
  DE_DATA = 2,
  DE_DATA_TERMINATOR = 3,
  DE_ABORT = 4,
  DE_PURGE = 5,
  DE_SETLOC = 6,
  DE_STREAM_ACTIVATE = 15,
  DE_FILE_COMPLETE = 16,
  DE_STREAM_DONE = 17,
  DE_STREAM_SEND = 18,
  DE_STREAM_SKIP = 19,
  DE_STREAM_SKIPERROR = 20,
  DE_ACKABORT = 25,
  DE_STREAM_ABANDON = 28,
  DE_KEEP_ALIVE = 31,
  DE_MANIFEST_INFO = 32,
  DE_MANIFEST_RESP = 33,
  DE_MANIFEST_TERMINATOR = 34,
} DE_TYPES;

constexpr int DE_HEADER_LENGTH = 4;
constexpr int DE_MAX_PAYLOAD = 64000;

// The wire form: a 4-byte header and the payload.
typedef struct data_element {
  uint8_t de_type;       // DE_TYPES
  uint8_t de_stream;     // 0 manifest stream, 1 file stream
  uint8_t de_length[2];  // payload length, big-endian (use de_get_length/de_set_length)
  uint8_t de_data[DE_MAX_PAYLOAD];
} data_element;

inline int de_get_length(const data_element* de) {
  return (de->de_length[0] << 8) | de->de_length[1];
}
inline void de_set_length(data_element* de, int length) {
  de->de_length[0] = static_cast<uint8_t>((length >> 8) & 0xff);
  de->de_length[1] = static_cast<uint8_t>(length & 0xff);
}

typedef enum ALLOCATION_TYPES { INPUT_TYPE = 0, OUTPUT_TYPE = 1 } ALLOCATION_TYPES;

// One element with its bookkeeping.
typedef struct data_element_buffer {
  struct data_element_buffer* deb_next;      // queue link
  struct data_element_buffer* deb_poolLink;  // list of all buffers of the pool
  int deb_allocType;                         // ALLOCATION_TYPES
  int deb_allocId;                           // 1-based number within its type
  int deb_length;                            // payload length
  int deb_remLen;                            // bytes still to read or write
  uint8_t* deb_ptr;                          // current position
  int64_t deb_sendTime;                      // pacing: monotonic µs, 0 = not yet paced
  int deb_sequence;                          // local sequence, for traces
  unsigned deb_flags;                        // bit 0: the header has been read
  EVENT_ID deb_release_event[2];             // posted when an output buffer is released; -1 none
  data_element deb_dataElement;              // the element itself
} data_element_buffer;

typedef struct deb_pool deb_pool;

// A pool of at most maxInput input and maxOutput output buffers (forced allocations may exceed
// the maximum; such buffers are freed on release). nullptr when out of memory.
deb_pool* deb_pool_create(int maxInput, int maxOutput, MIOB* miobp);
// A buffer of `type`, reset (length 0, position at the element start, no events), or nullptr
// when the maximum is reached and `force` is 0, or memory is short.
data_element_buffer* deb_allocate(deb_pool* pool, int type, int force);
// Returns `debp` to its pool (posting and clearing an output buffer's release events).
void deb_deallocate(deb_pool* pool, data_element_buffer* debp);
// Frees every buffer of the pool and the pool. No buffer may be in use.
void deb_pool_destroy(deb_pool* pool);
// Where the pool counts the payload bytes of the DATA elements that a channel has written whole
// (nullptr: not counted). Set before a channel writes from the pool; the counter must outlive
// that use.
void deb_pool_set_sent_counter(deb_pool* pool, std::atomic<uint64_t>* counter);
// Called by a channel once it has written all of `debp` (before releasing it): adds the
// payload of a DATA element to the pool's counter. Any thread, no lock needed.
void deb_pool_count_sent(deb_pool* pool, const data_element_buffer* debp);
// The trace name of an element type ("unknowm" for unknown codes).
const char* deb_type_to_text(int type);
