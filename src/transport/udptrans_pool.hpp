#pragma once
// The datagram buffer pool of a UDP transport session: fixed 2272-byte buffers carved from
// blocks of 1000 (2 272 008 bytes each with the block link), at most 724 blocks, recycled
// through a stack of free-buffer pointers (last in, first out; room for every buffer the pool
// may hold, reserved at creation and touched only as far as it is used). Blocks are allocated
// when the stack runs dry and freed only with the pool, so nothing is allocated per packet in
// steady state.
//
// Exhaustion is an answer, never a crash: a get that finds no buffer (every block in use, or a
// new block could not be allocated) returns nullptr / fewer buffers and is counted; the caller
// decides (the session traces it and fails the operation with ENOBUFS, or aborts when it cannot
// receive).
//
// Threads: every function may be called from any thread. One short lock is taken per call,
// so the hot paths use the batch calls (one lock per burst, never one per packet). A new block
// is allocated outside the lock.
// Ownership: a buffer handed out belongs to the caller until it is put back into the same
// pool; `datagram_pool_destroy` frees every block, so every buffer must be back (or forgotten)
// by then.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace udptrans {

inline constexpr size_t kDgbDatagramBytes = 2048;
inline constexpr size_t kDgbPktInfoBytes = 64;

// Packet information of a received datagram: the local address it was sent to and the
// interface it came in on (family 0 when the system gave none). Replies leave from `addr`.
struct dgb_pktinfo {
  uint16_t family = 0;  // AF_INET, AF_INET6 or 0
  uint16_t pad = 0;
  int32_t ifindex = 0;
  uint8_t addr[16] = {};  // in_addr (4 bytes) or in6_addr
  uint8_t reserved[kDgbPktInfoBytes - 24] = {};
};
static_assert(sizeof(dgb_pktinfo) == kDgbPktInfoBytes);

struct datagram_buffer {
  datagram_buffer* dgb_next;    // free list, queues and windows
  uint8_t* dgb_dg_ptr;          // read position inside dgb_dg
  int16_t dgb_dg_len;           // bytes in dgb_dg
  int16_t dgb_dg_cid;           // local connection id
  int32_t dgb_time_to_live;     // sends left for this packet
  uint64_t dgb_snd_rcv_time;    // µs, monotonic: last send, or arrival
  sockaddr_storage pktSrcAddr;  // where a received datagram came from
  dgb_pktinfo pktIfInfo;
  uint8_t dgb_dg[kDgbDatagramBytes];
};
static_assert(sizeof(datagram_buffer) == 2272);

inline constexpr int kDgbPerBlock = 1000;
inline constexpr int kDgbMaxBlocks = 724;
inline constexpr size_t kDgbBlockBytes = sizeof(void*) + kDgbPerBlock * sizeof(datagram_buffer);
static_assert(kDgbBlockBytes == 2272008);

// Where blocks come from (tests replace it to simulate a failing allocation).
struct dgb_block_allocator {
  void* (*allocate)(void* ctx, size_t bytes) = nullptr;  // nullptr on failure
  void (*release)(void* ctx, void* block) = nullptr;
  void* ctx = nullptr;
};

struct datagram_pool_settings {
  int buffersPerBlock = kDgbPerBlock;
  int maxBlocks = kDgbMaxBlocks;
  dgb_block_allocator allocator{};  // empty: operator new / delete
};

struct datagram_pool_stats {
  int blocks = 0;  // blocks allocated (dgbAllocationCount)
  int64_t buffersTotal = 0;
  int64_t buffersFree = 0;
  int64_t buffersInUse = 0;
  int64_t inUseHighWater = 0;
  int64_t exhausted = 0;           // gets that could not be served in full
  int64_t blockAllocFailures = 0;  // block allocations that failed
  int64_t refusedPuts = 0;         // puts beyond every buffer the pool holds (a double put)
};

struct datagram_pool;

// Creates a pool and its first block; nullptr when that block cannot be allocated or the
// settings are out of range (buffersPerBlock 1..kDgbPerBlock, maxBlocks 1..kDgbMaxBlocks).
datagram_pool* datagram_pool_create(const datagram_pool_settings& settings = {});
void datagram_pool_destroy(datagram_pool* pool);

// One buffer, or nullptr when none can be had. The buffer's header fields are reset
// (dgb_next null, dgb_dg_ptr = dgb_dg, lengths and times 0); its data bytes are not cleared.
datagram_buffer* dgb_get(datagram_pool* pool);
// Up to `count` buffers into `out`; returns how many (0..count), each reset as for dgb_get.
int dgb_get_batch(datagram_pool* pool, datagram_buffer** out, int count);
void dgb_put(datagram_pool* pool, datagram_buffer* dgb);
void dgb_put_batch(datagram_pool* pool, datagram_buffer* const* dgbs, int count);
// Returns a list linked through dgb_next (nullptr-terminated); one lock per 256 buffers.
void dgb_put_chain(datagram_pool* pool, datagram_buffer* head);

datagram_pool_stats datagram_pool_get_stats(datagram_pool* pool);

}  // namespace udptrans
