#include "transport/udptrans_pool.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace udptrans {

namespace {

// A block: its link to the previous block, then buffersPerBlock buffers.
struct dgb_block {
  dgb_block* next;
};
constexpr size_t kBlockHeader = sizeof(void*);
constexpr int kPutChunk = 256;  // buffers of a chain pushed under one lock
static_assert(kBlockHeader % alignof(datagram_buffer) == 0);

datagram_buffer* block_buffers(dgb_block* b) {
  return reinterpret_cast<datagram_buffer*>(reinterpret_cast<char*>(b) + kBlockHeader);
}

void* default_allocate(void*, size_t bytes) {
  return ::operator new(bytes, std::nothrow);
}
void default_release(void*, void* block) {
  ::operator delete(block);
}

size_t block_bytes(int buffers) {
  return kBlockHeader + static_cast<size_t>(buffers) * sizeof(datagram_buffer);
}

void reset_header(datagram_buffer* d) {
  d->dgb_next = nullptr;
  d->dgb_dg_ptr = d->dgb_dg;
  d->dgb_dg_len = 0;
  d->dgb_dg_cid = 0;
  d->dgb_time_to_live = 0;
  d->dgb_snd_rcv_time = 0;
}

}  // namespace

struct datagram_pool {
  datagram_pool_settings cfg;
  std::mutex lock;
  dgb_block* dgbAllocationList = nullptr;
  int dgbAllocationCount = 0;  // blocks allocated
  int blocksReserved = 0;      // blocks being allocated outside the lock
  // The free buffers as a stack of pointers (top at freeCount - 1), room for every buffer the
  // pool may ever hold. A get copies pointers off the top and a put copies them on: no load
  // from a (cold) buffer while the lock is held, and no chain of dependent loads.
  std::unique_ptr<datagram_buffer*[]> freeStack;
  int64_t freeCapacity = 0;
  int64_t freeCount = 0;
  datagram_pool_stats stats;
};

namespace {

// Links a new block into the pool and stacks its buffers, the first one on top (lock held).
void add_block(datagram_pool* p, dgb_block* b) {
  b->next = p->dgbAllocationList;
  p->dgbAllocationList = b;
  ++p->dgbAllocationCount;
  datagram_buffer* first = block_buffers(b);
  for (int i = p->cfg.buffersPerBlock - 1; i >= 0; --i) {
    p->freeStack[p->freeCount++] = first + i;
  }
  p->stats.blocks = p->dgbAllocationCount;
  p->stats.buffersTotal += p->cfg.buffersPerBlock;
  p->stats.buffersFree += p->cfg.buffersPerBlock;
}

// Called with the lock held and the stack empty: allocates one block outside the lock.
// Returns false when no block may or can be added (the lock is held again either way).
bool grow(datagram_pool* p, std::unique_lock<std::mutex>& held) {
  if (p->dgbAllocationCount + p->blocksReserved >= p->cfg.maxBlocks) {
    return false;  // at the cap (counting blocks other threads are adding)
  }
  ++p->blocksReserved;
  held.unlock();
  void* mem = p->cfg.allocator.allocate(p->cfg.allocator.ctx, block_bytes(p->cfg.buffersPerBlock));
  held.lock();
  --p->blocksReserved;
  if (mem == nullptr) {
    ++p->stats.blockAllocFailures;
    return false;
  }
  add_block(p, static_cast<dgb_block*>(mem));
  return true;
}

// Pops up to `count` buffers into `out` (lock held); their headers are reset by the caller
// once the lock is released.
int take_locked(datagram_pool* p, std::unique_lock<std::mutex>& held, datagram_buffer** out,
                int count) {
  int got = 0;
  while (got < count) {
    if (p->freeCount == 0) {
      if (!grow(p, held)) {
        break;
      }
      continue;
    }
    const int64_t n = std::min<int64_t>(count - got, p->freeCount);
    p->freeCount -= n;
    std::memcpy(out + got, &p->freeStack[p->freeCount], static_cast<size_t>(n) * sizeof(*out));
    got += static_cast<int>(n);
  }
  p->stats.buffersFree -= got;
  p->stats.buffersInUse += got;
  if (p->stats.buffersInUse > p->stats.inUseHighWater) {
    p->stats.inUseHighWater = p->stats.buffersInUse;
  }
  if (got < count) {
    ++p->stats.exhausted;
  }
  return got;
}

// Pushes `n` buffers (lock held). A put beyond the stack's room can only be a buffer returned
// twice or one from another pool: it is refused and counted, never written past the stack.
void push_locked(datagram_pool* p, datagram_buffer* const* dgbs, int64_t n) {
  const int64_t room = p->freeCapacity - p->freeCount;
  if (n > room) {
    p->stats.refusedPuts += n - room;
    n = room;
  }
  std::memcpy(&p->freeStack[p->freeCount], dgbs, static_cast<size_t>(n) * sizeof(*dgbs));
  p->freeCount += n;
  p->stats.buffersFree += n;
  p->stats.buffersInUse -= n;
}

}  // namespace

datagram_pool* datagram_pool_create(const datagram_pool_settings& settings) {
  if (settings.buffersPerBlock < 1 || settings.buffersPerBlock > kDgbPerBlock ||
      settings.maxBlocks < 1 || settings.maxBlocks > kDgbMaxBlocks) {
    return nullptr;
  }
  auto* p = new (std::nothrow) datagram_pool;
  if (p == nullptr) {
    return nullptr;
  }
  p->cfg = settings;
  p->freeCapacity = static_cast<int64_t>(settings.buffersPerBlock) * settings.maxBlocks;
  // Left uninitialised: only the part of the stack that is ever used gets touched.
  p->freeStack.reset(new (std::nothrow) datagram_buffer*[static_cast<size_t>(p->freeCapacity)]);
  if (p->freeStack == nullptr) {
    delete p;
    return nullptr;
  }
  if (p->cfg.allocator.allocate == nullptr || p->cfg.allocator.release == nullptr) {
    p->cfg.allocator = {default_allocate, default_release, nullptr};
  }
  void* first =
      p->cfg.allocator.allocate(p->cfg.allocator.ctx, block_bytes(p->cfg.buffersPerBlock));
  if (first == nullptr) {
    delete p;
    return nullptr;
  }
  add_block(p, static_cast<dgb_block*>(first));
  return p;
}

void datagram_pool_destroy(datagram_pool* pool) {
  if (pool == nullptr) {
    return;
  }
  for (dgb_block* b = pool->dgbAllocationList; b != nullptr;) {
    dgb_block* next = b->next;
    pool->cfg.allocator.release(pool->cfg.allocator.ctx, b);
    b = next;
  }
  delete pool;
}

datagram_buffer* dgb_get(datagram_pool* pool) {
  datagram_buffer* d = nullptr;
  return dgb_get_batch(pool, &d, 1) == 1 ? d : nullptr;
}

int dgb_get_batch(datagram_pool* pool, datagram_buffer** out, int count) {
  if (pool == nullptr || out == nullptr || count <= 0) {
    return 0;
  }
  int got = 0;
  {
    std::unique_lock<std::mutex> held(pool->lock);
    got = take_locked(pool, held, out, count);
  }
  for (int i = 0; i < got; ++i) {
    reset_header(out[i]);
  }
  return got;
}

void dgb_put(datagram_pool* pool, datagram_buffer* dgb) {
  if (pool != nullptr && dgb != nullptr) {
    dgb_put_batch(pool, &dgb, 1);
  }
}

void dgb_put_batch(datagram_pool* pool, datagram_buffer* const* dgbs, int count) {
  if (pool == nullptr || dgbs == nullptr || count <= 0) {
    return;
  }
  std::lock_guard<std::mutex> held(pool->lock);
  push_locked(pool, dgbs, count);
}

void dgb_put_chain(datagram_pool* pool, datagram_buffer* head) {
  if (pool == nullptr) {
    return;
  }
  // Collected outside the lock, a chunk at a time, each chunk pushed under one lock (tail
  // first, so a chunk's head is the next buffer handed out).
  datagram_buffer* chunk[kPutChunk];
  while (head != nullptr) {
    int n = 0;
    for (; head != nullptr && n < kPutChunk; head = head->dgb_next) {
      chunk[kPutChunk - 1 - n++] = head;
    }
    dgb_put_batch(pool, chunk + (kPutChunk - n), n);
  }
}

datagram_pool_stats datagram_pool_get_stats(datagram_pool* pool) {
  if (pool == nullptr) {
    return {};
  }
  std::lock_guard<std::mutex> held(pool->lock);
  return pool->stats;
}

}  // namespace udptrans
