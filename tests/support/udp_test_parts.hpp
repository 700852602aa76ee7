#pragma once
// Small pieces the UDP transport's unit tests over the in-process link (udp_link_shim.hpp)
// share: the two sides' ports and address, the link clock's second, and a random source for
// the set-up that always answers one value, so each side's initial sequence number (and with
// it every sequence on the wire) is known, and a datagram pool owned by a test side. Header
// only.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "transport/udptrans_pool.hpp"
#include "transport/udptrans_session_core.hpp"

namespace ferrybox::test::udp_parts {

inline constexpr uint16_t kPortA = 40001;          // side A of the link
inline constexpr uint16_t kPortB = 40002;          // side B
inline constexpr uint32_t kLoopback = 0x7f000001;  // the address both sides use (127.0.0.1)
inline constexpr uint64_t kSecond = 1000000;       // the link's clock counts microseconds

struct fixed_random {
  uint32_t value = 0;

  // Points the set-up settings at this source (which must outlive the session made with them).
  void install(udptrans::session_settings* st) {
    st->handshake.random = &answer;
    st->handshake.random_ctx = this;
  }

  static bool answer(void* ctx, uint32_t* out) {
    *out = static_cast<const fixed_random*>(ctx)->value;
    return true;
  }
};

// Starts a set-up between the two cores at link time `now`: b accepts, a connects to side B's
// port; each core then runs once, and its next timer goes to *nextA / *nextB.
inline ::testing::AssertionResult start_setup(udptrans::session_core* a, udptrans::session_core* b,
                                              uint64_t now, uint64_t* nextA, uint64_t* nextB) {
  if (const int err = b->start_accept(now); err != 0) {
    return ::testing::AssertionFailure() << "accept did not start: " << err;
  }
  const udptrans::udp_endpoint peer = udptrans::make_endpoint_v4(kLoopback, kPortB);
  if (const int err = a->start_connect(now, peer, "127.0.0.1"); err != 0) {
    return ::testing::AssertionFailure() << "connect did not start: " << err;
  }
  *nextA = a->run(now);
  *nextB = b->run(now);
  return ::testing::AssertionSuccess();
}

// A pool that a test side owns: declared before the table and core that take buffers from it,
// it is destroyed after them.
struct pool_release {
  void operator()(udptrans::datagram_pool* pool) const { udptrans::datagram_pool_destroy(pool); }
};
using owned_pool = std::unique_ptr<udptrans::datagram_pool, pool_release>;

}  // namespace ferrybox::test::udp_parts
