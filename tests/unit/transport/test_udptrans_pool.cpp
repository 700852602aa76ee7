// Datagram buffer pool: layout, growth by blocks up to the cap, exhaustion and a failing block
// allocation answered without a crash, batch calls, and many threads sharing one pool.
#include "transport/udptrans_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

namespace udptrans {
namespace {

TEST(DatagramPool, LayoutMatchesTheWireAndBlockSizes) {
  EXPECT_EQ(sizeof(datagram_buffer), 2272u);
  EXPECT_EQ(kDgbBlockBytes, 2272008u);
  EXPECT_EQ(sizeof(datagram_buffer::dgb_dg), 2048u);
  EXPECT_EQ(sizeof(datagram_buffer::pktIfInfo), 64u);
}

TEST(DatagramPool, GrowsByBlocksAndRecyclesEveryBuffer) {
  datagram_pool* pool = datagram_pool_create();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(datagram_pool_get_stats(pool).blocks, 1);
  EXPECT_EQ(datagram_pool_get_stats(pool).buffersFree, 1000);

  std::vector<datagram_buffer*> got(2500);
  ASSERT_EQ(dgb_get_batch(pool, got.data(), 2500), 2500);
  std::set<datagram_buffer*> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), 2500u);
  for (datagram_buffer* d : got) {
    EXPECT_EQ(d->dgb_dg_ptr, d->dgb_dg);
    EXPECT_EQ(d->dgb_dg_len, 0);
    EXPECT_EQ(d->dgb_next, nullptr);
  }
  datagram_pool_stats s = datagram_pool_get_stats(pool);
  EXPECT_EQ(s.blocks, 3);
  EXPECT_EQ(s.buffersTotal, 3000);
  EXPECT_EQ(s.buffersInUse, 2500);
  EXPECT_EQ(s.inUseHighWater, 2500);
  EXPECT_EQ(s.exhausted, 0);

  // Back by batch, by chain and one by one.
  dgb_put_batch(pool, got.data(), 1000);
  for (int i = 1000; i < 1999; ++i) {
    got[i]->dgb_next = got[i + 1];
  }
  got[1999]->dgb_next = nullptr;
  dgb_put_chain(pool, got[1000]);
  for (int i = 2000; i < 2500; ++i) {
    dgb_put(pool, got[i]);
  }
  s = datagram_pool_get_stats(pool);
  EXPECT_EQ(s.buffersInUse, 0);
  EXPECT_EQ(s.buffersFree, 3000);
  // Recycled, not grown.
  ASSERT_EQ(dgb_get_batch(pool, got.data(), 2500), 2500);
  EXPECT_EQ(datagram_pool_get_stats(pool).blocks, 3);
  dgb_put_batch(pool, got.data(), 2500);
  datagram_pool_destroy(pool);
}

TEST(DatagramPool, ExhaustionIsAnAnswerNotACrash) {
  datagram_pool_settings cfg;
  cfg.buffersPerBlock = 4;
  cfg.maxBlocks = 2;
  datagram_pool* pool = datagram_pool_create(cfg);
  ASSERT_NE(pool, nullptr);
  datagram_buffer* got[10] = {};
  EXPECT_EQ(dgb_get_batch(pool, got, 10), 8);  // partial batch
  EXPECT_EQ(dgb_get(pool), nullptr);
  EXPECT_EQ(dgb_get_batch(pool, got + 8, 2), 0);
  datagram_pool_stats s = datagram_pool_get_stats(pool);
  EXPECT_EQ(s.blocks, 2);
  EXPECT_EQ(s.exhausted, 3);
  EXPECT_EQ(s.blockAllocFailures, 0);
  dgb_put(pool, got[3]);
  datagram_buffer* again = dgb_get(pool);
  EXPECT_EQ(again, got[3]);
  got[3] = again;
  dgb_put_batch(pool, got, 8);
  EXPECT_EQ(datagram_pool_get_stats(pool).buffersFree, 8);
  datagram_pool_destroy(pool);
}

struct failing_allocator {
  int allowed = 0;  // allocations that succeed before the failures begin
  int calls = 0;
  static void* allocate(void* ctx, size_t bytes) {
    auto* self = static_cast<failing_allocator*>(ctx);
    return self->calls++ < self->allowed ? std::malloc(bytes) : nullptr;
  }
  static void release(void*, void* block) { std::free(block); }
};

TEST(DatagramPool, AFailedBlockAllocationIsCountedAndTheBuffersOutStayGood) {
  failing_allocator fa;
  fa.allowed = 1;
  datagram_pool_settings cfg;
  cfg.buffersPerBlock = 3;
  cfg.allocator = {&failing_allocator::allocate, &failing_allocator::release, &fa};
  datagram_pool* pool = datagram_pool_create(cfg);
  ASSERT_NE(pool, nullptr);
  datagram_buffer* got[4] = {};
  EXPECT_EQ(dgb_get_batch(pool, got, 4), 3);
  datagram_pool_stats s = datagram_pool_get_stats(pool);
  EXPECT_EQ(s.blocks, 1);
  EXPECT_EQ(s.blockAllocFailures, 1);
  EXPECT_EQ(s.exhausted, 1);
  // The buffers handed out are whole and writable.
  for (int i = 0; i < 3; ++i) {
    got[i]->dgb_dg[2047] = static_cast<uint8_t>(i);
  }
  dgb_put_batch(pool, got, 3);
  datagram_pool_destroy(pool);

  // No first block: no pool.
  failing_allocator none;
  cfg.allocator.ctx = &none;
  EXPECT_EQ(datagram_pool_create(cfg), nullptr);
}

// A chain longer than one locked push (256) comes back whole and in order: the buffers are
// handed out again head first within each pushed part, and none is lost or doubled.
TEST(DatagramPool, LongChainsComeBackWhole) {
  datagram_pool* pool = datagram_pool_create();
  ASSERT_NE(pool, nullptr);
  for (const int length : {1, 255, 256, 257, 1000}) {
    std::vector<datagram_buffer*> got(static_cast<size_t>(length));
    ASSERT_EQ(dgb_get_batch(pool, got.data(), length), length);
    for (int i = 0; i + 1 < length; ++i) {
      got[i]->dgb_next = got[i + 1];
    }
    dgb_put_chain(pool, got[0]);
    datagram_pool_stats s = datagram_pool_get_stats(pool);
    EXPECT_EQ(s.buffersInUse, 0) << length;
    EXPECT_EQ(s.buffersFree, s.buffersTotal) << length;
    std::vector<datagram_buffer*> again(static_cast<size_t>(length));
    ASSERT_EQ(dgb_get_batch(pool, again.data(), length), length);
    EXPECT_EQ(std::set<datagram_buffer*>(again.begin(), again.end()),
              std::set<datagram_buffer*>(got.begin(), got.end()))
        << length;
    dgb_put_batch(pool, again.data(), length);
  }
  EXPECT_EQ(datagram_pool_get_stats(pool).refusedPuts, 0);
  datagram_pool_destroy(pool);
}

// A buffer put back twice when every buffer is already home is refused and counted, never
// stored past the free stack (which would hand one buffer to two owners or corrupt memory).
TEST(DatagramPool, APutBeyondEveryBufferIsRefused) {
  datagram_pool_settings cfg;
  cfg.buffersPerBlock = 4;
  cfg.maxBlocks = 1;
  datagram_pool* pool = datagram_pool_create(cfg);
  ASSERT_NE(pool, nullptr);
  datagram_buffer* got[4] = {};
  ASSERT_EQ(dgb_get_batch(pool, got, 4), 4);
  dgb_put_batch(pool, got, 4);
  dgb_put(pool, got[1]);
  got[2]->dgb_next = nullptr;
  dgb_put_chain(pool, got[2]);
  datagram_pool_stats s = datagram_pool_get_stats(pool);
  EXPECT_EQ(s.refusedPuts, 2);
  EXPECT_EQ(s.buffersFree, 4);
  EXPECT_EQ(s.buffersInUse, 0);
  datagram_buffer* again[5] = {};
  EXPECT_EQ(dgb_get_batch(pool, again, 5), 4);  // still four distinct buffers
  EXPECT_EQ(std::set<datagram_buffer*>(again, again + 4).size(), 4u);
  dgb_put_batch(pool, again, 4);
  datagram_pool_destroy(pool);
}

TEST(DatagramPool, SettingsOutOfRangeAreRefused) {
  const struct {
    int perBlock;
    int maxBlocks;
  } cases[] = {{0, 1}, {1001, 1}, {1, 0}, {1, 725}};
  for (const auto& c : cases) {
    datagram_pool_settings cfg;
    cfg.buffersPerBlock = c.perBlock;
    cfg.maxBlocks = c.maxBlocks;
    EXPECT_EQ(datagram_pool_create(cfg), nullptr) << c.perBlock << " " << c.maxBlocks;
  }
}

// Threads take and return batches while growing the pool to its cap; no buffer is ever held by
// two threads at once, and every buffer comes back.
TEST(DatagramPool, ThreadsShareOnePoolWithoutDoubleHandouts) {
  datagram_pool_settings cfg;
  cfg.buffersPerBlock = 50;
  cfg.maxBlocks = 4;  // 200 buffers for 4 threads asking for up to 64 each
  datagram_pool* pool = datagram_pool_create(cfg);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([pool, t, &clashes] {
      datagram_buffer* got[64];
      for (int round = 0; round < 2000; ++round) {
        const int n = dgb_get_batch(pool, got, 1 + (round * 7 + t) % 64);
        for (int i = 0; i < n; ++i) {
          got[i]->dgb_dg_cid = static_cast<int16_t>(t + 1);
        }
        for (int i = 0; i < n; ++i) {
          if (got[i]->dgb_dg_cid != t + 1) {
            ++clashes;
          }
        }
        dgb_put_batch(pool, got, n);
      }
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }
  EXPECT_EQ(clashes.load(), 0);
  const datagram_pool_stats s = datagram_pool_get_stats(pool);
  EXPECT_EQ(s.buffersInUse, 0);
  EXPECT_EQ(s.buffersFree, s.buffersTotal);
  EXPECT_LE(s.blocks, 4);
  datagram_pool_destroy(pool);
}

}  // namespace
}  // namespace udptrans
