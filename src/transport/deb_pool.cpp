// The data element buffer pool: bounded counts of input and output buffers, free lists per type,
// forced allocations beyond the bound, release events for output buffers.
#include "transport/deb_pool.hpp"

#include <mutex>
#include <new>

// The counts, limits and lists below are changed only under dp_lock. dp_sentCounter is atomic and
// is read and written without that lock.
struct deb_pool {
  // A plain mutex, not an engine lock: the channel's reader and the data element thread (and on
  // upload the sender and the channel's writer) take it once per element each, and it is held
  // only for a few list operations, so a waiter is better served by the system mutex than by a
  // hand-over to the next waiter. A leaf: nothing else is locked while it is held (posting a
  // release event takes no engine lock).
  std::mutex dp_lock;
  // The bound for unforced input allocations, never below 0. Buffer ids above it mark forced
  // buffers.
  int dp_maxInputAllocations;
  // Live input buffers, free-listed ones included. It rises with each new buffer and falls only
  // when a forced buffer is deleted.
  int dp_currentInputAllocations;
  // How many input allocations took the count past the maximum. Nothing here lowers it.
  int dp_inputAllocationExceededCount;
  // These three fields are the output counterparts of the three input fields above.
  int dp_maxOutputAllocations;
  int dp_currentOutputAllocations;
  int dp_outputAllocationExceededCount;
  // The message block used for traces. Tracing is off when it or its trace routine is null.
  MIOB* dp_miobp;
  data_element_buffer* db_debAllocatedList;  // every live buffer, linked through deb_poolLink
  // Released input buffers whose id is within the bound, linked through deb_next and reused last
  // in, first out.
  data_element_buffer* dp_inputDebFreeList;
  data_element_buffer* dp_outputDebFreeList;
  std::atomic<std::atomic<uint64_t>*> dp_sentCounter{nullptr};  // see deb_pool_set_sent_counter
};

namespace {

// Tracing is checked again at each call, so setting or clearing the trace routine takes effect on
// the next call.
bool tracing(const deb_pool* pool) {
  return pool->dp_miobp != nullptr && pool->dp_miobp->traceRtn != nullptr;
}

// Readies a buffer for reuse. deb_ptr goes back to the header, so the next read or write starts
// with the 4-byte header, and both release events are cleared. deb_allocType, deb_allocId and
// deb_poolLink are left as they are: a reused buffer keeps its id and stays on the pool's list.
void reset_buffer(data_element_buffer* debp) {
  debp->deb_next = nullptr;
  debp->deb_length = 0;
  debp->deb_remLen = 0;
  debp->deb_ptr = reinterpret_cast<uint8_t*>(&debp->deb_dataElement);
  debp->deb_sendTime = 0;
  debp->deb_sequence = 0;
  debp->deb_flags = 0;
  debp->deb_release_event[0] = THREADS_NONE;
  debp->deb_release_event[1] = THREADS_NONE;
  debp->deb_dataElement.de_type = 0;
  debp->deb_dataElement.de_stream = 0;
  de_set_length(&debp->deb_dataElement, 0);
}

// Walks through a pointer to each link, so removing the head and removing an inner buffer are the
// same step. A buffer not on the list leaves it unchanged. The walk is linear in the number of
// live buffers and runs under dp_lock.
void unlink_from_pool(deb_pool* pool, data_element_buffer* debp) {
  data_element_buffer** link = &pool->db_debAllocatedList;
  while (*link != nullptr) {
    if (*link == debp) {
      *link = debp->deb_poolLink;
      debp->deb_poolLink = nullptr;
      return;
    }
    link = &(*link)->deb_poolLink;
  }
}

}  // namespace

deb_pool* deb_pool_create(int maxInput, int maxOutput, MIOB* miobp) {
  // The pool is value-initialized, so counts, lists and the sent counter start empty. A negative
  // maximum is clamped to 0, which makes every allocation of that type need force.
  auto* pool = new (std::nothrow) deb_pool{};
  if (pool == nullptr)
    return nullptr;
  pool->dp_maxInputAllocations = maxInput < 0 ? 0 : maxInput;
  pool->dp_maxOutputAllocations = maxOutput < 0 ? 0 : maxOutput;
  pool->dp_miobp = miobp;
  return pool;
}

data_element_buffer* deb_allocate(deb_pool* pool, int type, int force) {
  if (pool == nullptr || (type != INPUT_TYPE && type != OUTPUT_TYPE))
    return nullptr;
  std::lock_guard<std::mutex> lock(pool->dp_lock);
  const bool input = type == INPUT_TYPE;
  const char* kind = input ? "input" : "output";
  data_element_buffer** freeList = input ? &pool->dp_inputDebFreeList : &pool->dp_outputDebFreeList;
  int& current = input ? pool->dp_currentInputAllocations : pool->dp_currentOutputAllocations;
  int& exceeded =
      input ? pool->dp_inputAllocationExceededCount : pool->dp_outputAllocationExceededCount;
  const int maximum = input ? pool->dp_maxInputAllocations : pool->dp_maxOutputAllocations;

  // A free-listed buffer is handed out even at the bound, because it is still counted in current.
  // Only buffers with an id within the bound ever reach a free list.
  if (*freeList != nullptr) {
    data_element_buffer* debp = *freeList;
    *freeList = debp->deb_next;
    reset_buffer(debp);
    if (tracing(pool)) {
      pool->dp_miobp->traceRtn(pool->dp_miobp->traceCtx, "Rellocated %s data element buffer %d\n",
                               kind, debp->deb_allocId);
    }
    return debp;
  }
  // Example: with a maximum of 4 and 4 live input buffers, an unforced call fails here. A forced
  // call goes on and becomes buffer 5, which also raises the exceeded count.
  if (current >= maximum && force == 0) {
    if (tracing(pool)) {
      pool->dp_miobp->traceRtn(pool->dp_miobp->traceCtx,
                               "The maximum %s data element buffer count of %d has been reached\n",
                               kind, maximum);
    }
    return nullptr;
  }
  auto* debp = new (std::nothrow) data_element_buffer;
  if (debp == nullptr) {
    if (tracing(pool)) {
      // current + 1 is the id the buffer would have had.
      pool->dp_miobp->traceRtn(pool->dp_miobp->traceCtx,
                               "Unable to allocate %s data element buffer %d\n", kind, current + 1);
    }
    return nullptr;
  }
  // The count rises only once the memory exists, so a failed new leaves the counts unchanged.
  ++current;
  if (current > maximum)
    ++exceeded;
  reset_buffer(debp);
  debp->deb_allocType = type;
  // The id is the count after raising it. An id above the maximum therefore marks a buffer
  // allocated past the bound, and deb_deallocate uses that to decide whether to delete.
  debp->deb_allocId = current;
  // Every new buffer goes on the allocated list, so deb_pool_destroy reaches it whether it is
  // free-listed or not.
  debp->deb_poolLink = pool->db_debAllocatedList;
  pool->db_debAllocatedList = debp;
  if (tracing(pool)) {
    pool->dp_miobp->traceRtn(pool->dp_miobp->traceCtx,
                             "Allocated %s data element buffer %d of a maximum of %d\n", kind,
                             debp->deb_allocId, maximum);
  }
  return debp;
}

void deb_deallocate(deb_pool* pool, data_element_buffer* debp) {
  if (pool == nullptr || debp == nullptr)
    return;
  std::lock_guard<std::mutex> lock(pool->dp_lock);
  const bool input = debp->deb_allocType == INPUT_TYPE;
  const char* kind = input ? "input" : "output";
  if (tracing(pool)) {
    pool->dp_miobp->traceRtn(pool->dp_miobp->traceCtx, "Releasing %s data element buffer %d\n",
                             kind, debp->deb_allocId);
  }
  // Only output buffers carry release events. Posting each stream's event tells a caller waiting
  // on the bound that a buffer is back. Clearing the event after posting stops a reused buffer
  // from posting it again.
  if (!input) {
    for (int stream = 0; stream < 2; ++stream) {
      if (debp->deb_release_event[stream] != THREADS_NONE) {
        post_event(debp->deb_release_event[stream]);
        debp->deb_release_event[stream] = THREADS_NONE;
        if (tracing(pool)) {
          pool->dp_miobp->traceRtn(pool->dp_miobp->traceCtx,
                                   "Posted output data element buffer available event for stream "
                                   "%d\n",
                                   stream);
        }
      }
    }
  }
  const int maximum = input ? pool->dp_maxInputAllocations : pool->dp_maxOutputAllocations;
  // Example: with a maximum of 4, buffer 5 is deleted here and the count goes from 5 to 4. Buffers
  // 1 to 4 return to the free list and stay counted.
  if (debp->deb_allocId > maximum) {
    // A forced allocation beyond the bound: give the memory back.
    int& current = input ? pool->dp_currentInputAllocations : pool->dp_currentOutputAllocations;
    --current;
    unlink_from_pool(pool, debp);
    delete debp;
    return;
  }
  data_element_buffer** freeList = input ? &pool->dp_inputDebFreeList : &pool->dp_outputDebFreeList;
  // deb_next, the queue link, is reused as the free-list link because the buffer has left its
  // queue.
  debp->deb_next = *freeList;
  *freeList = debp;
}

// Takes no lock and walks only the allocated list, which holds every live buffer. Nothing may use
// the pool or its buffers during or after this call.
void deb_pool_destroy(deb_pool* pool) {
  if (pool == nullptr)
    return;
  data_element_buffer* debp = pool->db_debAllocatedList;
  while (debp != nullptr) {
    data_element_buffer* next = debp->deb_poolLink;
    delete debp;
    debp = next;
  }
  delete pool;
}

void deb_pool_set_sent_counter(deb_pool* pool, std::atomic<uint64_t>* counter) {
  // The release store pairs with the acquire load in deb_pool_count_sent.
  if (pool != nullptr)
    pool->dp_sentCounter.store(counter, std::memory_order_release);
}

void deb_pool_count_sent(deb_pool* pool, const data_element_buffer* debp) {
  if (pool == nullptr || debp == nullptr || debp->deb_dataElement.de_type != DE_DATA)
    return;
  // Example: length bytes 0x01 0x00 add 256. The add is relaxed because only the total is read
  // from the counter.
  if (std::atomic<uint64_t>* counter = pool->dp_sentCounter.load(std::memory_order_acquire))
    counter->fetch_add(static_cast<uint64_t>(de_get_length(&debp->deb_dataElement)),
                       std::memory_order_relaxed);
}

// Returns static text, so callers may keep the pointer. Codes not listed fall to the default text.
const char* deb_type_to_text(int type) {
  switch (type) {
    case DE_ACTIVATE_MANIFEST:
      return "activate manifest";
    case DE_DATA:
      return "data";
    case DE_DATA_TERMINATOR:
      return "data terminator";
    case DE_ABORT:
      return "abort";
    case DE_PURGE:
      return "purge";
    case DE_SETLOC:
      return "set location";
    case DE_STREAM_ACTIVATE:
      return "activate_stream";
    case DE_FILE_COMPLETE:
      return "file complete";
    case DE_STREAM_DONE:
      return "file done";
    case DE_STREAM_SEND:
      return "file send";
    case DE_STREAM_SKIP:
      return "file skip";
    case DE_STREAM_SKIPERROR:
      return "file skip error";
    case DE_ACKABORT:
      return "abort acknowledgement";
    case DE_STREAM_ABANDON:
      return "abandon file";
    case DE_KEEP_ALIVE:
      return "data channel keep alive";
    case DE_MANIFEST_INFO:
      return "transfer manifest information";
    case DE_MANIFEST_RESP:
      return "transfer manifest response";
    case DE_MANIFEST_TERMINATOR:
      return "transfer manifest terminator";
    default:
      return "unknowm";
  }
}
