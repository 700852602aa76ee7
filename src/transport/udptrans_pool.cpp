#include "transport/udptrans_pool.hpp"

#include <mutex>
#include <new>

namespace udptrans {

namespace {

// A block: its link to the previous block, then buffersPerBlock buffers.
struct dgb_block {
  dgb_block* next;
};
constexpr size_t kBlockHeader = sizeof(void*);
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
  datagram_buffer* freeDgbsList = nullptr;
  datagram_pool_stats stats;
};

namespace {

// Links a new block into the pool (lock held).
void add_block(datagram_pool* p, dgb_block* b) {
  b->next = p->dgbAllocationList;
  p->dgbAllocationList = b;
  ++p->dgbAllocationCount;
  datagram_buffer* first = block_buffers(b);
  for (int i = p->cfg.buffersPerBlock - 1; i >= 0; --i) {
    datagram_buffer* d = first + i;
    d->dgb_next = p->freeDgbsList;
    p->freeDgbsList = d;
  }
  p->stats.blocks = p->dgbAllocationCount;
  p->stats.buffersTotal += p->cfg.buffersPerBlock;
  p->stats.buffersFree += p->cfg.buffersPerBlock;
}

// Called with the lock held and the free list empty: allocates one block outside the lock.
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

int take_locked(datagram_pool* p, std::unique_lock<std::mutex>& held, datagram_buffer** out,
                int count) {
  int got = 0;
  while (got < count) {
    if (p->freeDgbsList == nullptr) {
      if (!grow(p, held)) {
        break;
      }
      continue;
    }
    datagram_buffer* d = p->freeDgbsList;
    p->freeDgbsList = d->dgb_next;
    reset_header(d);
    out[got++] = d;
    --p->stats.buffersFree;
    ++p->stats.buffersInUse;
  }
  if (p->stats.buffersInUse > p->stats.inUseHighWater) {
    p->stats.inUseHighWater = p->stats.buffersInUse;
  }
  if (got < count) {
    ++p->stats.exhausted;
  }
  return got;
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
  std::unique_lock<std::mutex> held(pool->lock);
  return take_locked(pool, held, out, count);
}

void dgb_put(datagram_pool* pool, datagram_buffer* dgb) {
  if (dgb != nullptr) {
    dgb->dgb_next = nullptr;
    dgb_put_chain(pool, dgb);
  }
}

void dgb_put_batch(datagram_pool* pool, datagram_buffer* const* dgbs, int count) {
  if (pool == nullptr || dgbs == nullptr || count <= 0) {
    return;
  }
  // Link them first, then splice under one lock.
  for (int i = 0; i + 1 < count; ++i) {
    dgbs[i]->dgb_next = dgbs[i + 1];
  }
  dgbs[count - 1]->dgb_next = nullptr;
  dgb_put_chain(pool, dgbs[0]);
}

void dgb_put_chain(datagram_pool* pool, datagram_buffer* head) {
  if (pool == nullptr || head == nullptr) {
    return;
  }
  int64_t n = 1;
  datagram_buffer* tail = head;
  while (tail->dgb_next != nullptr) {
    tail = tail->dgb_next;
    ++n;
  }
  std::lock_guard<std::mutex> held(pool->lock);
  tail->dgb_next = pool->freeDgbsList;
  pool->freeDgbsList = head;
  pool->stats.buffersFree += n;
  pool->stats.buffersInUse -= n;
}

datagram_pool_stats datagram_pool_get_stats(datagram_pool* pool) {
  if (pool == nullptr) {
    return {};
  }
  std::lock_guard<std::mutex> held(pool->lock);
  return pool->stats;
}

}  // namespace udptrans
