// 30-bit sequence and 16-bit acknowledgement number arithmetic, across the wraps.
#include "transport/udptrans_seq.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace udptrans;

// The arithmetic is usable at compile time.
static_assert(seq_inc(0x3FFFFFFF) == 0);
// seq_dec undoes seq_inc: it wraps 0 back to the top of the 30-bit space.
static_assert(seq_dec(0) == 0x3FFFFFFF);
// 0 counts as ahead of 0x3FFFFFFF because the forward distance from 0x3FFFFFFF to 0 is a single
// step across the wrap.
static_assert(seq_ahead(0, 0x3FFFFFFF));
// A difference of exactly half the space, 0x20000000, is ahead in neither direction; the table
// below checks both orders.
static_assert(!seq_ahead(0x20000000, 0));

TEST(UdptransSeq, AheadFollowsTheHalfSpaceRule) {
  struct Case {
    uint32_t a, b;
    bool ahead, aheadOrEqual;
  };
  // Each row gives the expected seq_ahead and seq_ahead_or_equal results; equal values are only
  // ahead-or-equal.
  const std::vector<Case> cases = {
      {5, 5, false, true},
      {6, 5, true, true},
      {5, 6, false, false},
      {0x1FFFFFFF, 0, true, true},    // difference 0x1FFFFFFF: ahead
      {0x20000000, 0, false, false},  // difference 0x20000000: not ahead
      {0, 0x20000000, false, false},  // and the other way it is 0x20000000 too
      {0, 0x20000001, true, true},    // 0x1FFFFFFF across the wrap
      {0, 0x3FFFFFFF, true, true},    // one step across the wrap
      {0x3FFFFFFF, 0, false, false},
      {0x0000FF00, 0x3FFFFF00, true, true},
      {0x3FFFFF00, 0x0000FF00, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.a << " vs " << c.b);
    EXPECT_EQ(seq_ahead(c.a, c.b), c.ahead);
    EXPECT_EQ(seq_ahead_or_equal(c.a, c.b), c.aheadOrEqual);
  }
}

TEST(UdptransSeq, AddOffsetIncDecWrapAt30Bits) {
  struct Case {
    uint32_t s, n, sum;
  };
  const std::vector<Case> cases = {
      {0, 1, 1},
      {0x3FFFFFFF, 1, 0},
      {0x3FFFFF00, 0x100, 0},
      {0x3FFFFF00, 10000, 10000 - 0x100},
      {0x3FFFFFFF, 0x40000000, 0x3FFFFFFF},  // a whole turn
      {0x12345678, 0xFFFFFFFF, 0x12345677},  // a 32-bit count that is -1 modulo the space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.s << " + " << c.n);
    EXPECT_EQ(seq_add(c.s, c.n), c.sum);
    // seq_offset inverts seq_add: the distance from s to the sum is n reduced to 30 bits, so a
    // count of 0xFFFFFFFF gives 0x3FFFFFFF and a whole turn gives 0.
    EXPECT_EQ(seq_offset(c.s, c.sum), c.n & kSeqMask);
  }
  EXPECT_EQ(seq_inc(0x3FFFFFFF), 0u);
  EXPECT_EQ(seq_dec(0), 0x3FFFFFFFu);
  // The offset is the forward distance: one step from 0x3FFFFFFF to 0, but almost the whole space
  // from 0 to 0x3FFFFFFF.
  EXPECT_EQ(seq_offset(0x3FFFFFFF, 0), 1u);
  EXPECT_EQ(seq_offset(0, 0x3FFFFFFF), 0x3FFFFFFFu);
}

TEST(UdptransSeq, TenThousandPacketsFromNearTheWrapStayInOrder) {
  // Starting 0x100 below the wrap, 9999 increments cross it and end at 9999 - 0x100.
  uint32_t s = 0x3FFFFF00;
  const uint32_t first = s;
  for (int i = 1; i < 10000; ++i) {
    const uint32_t next = seq_inc(s);
    ASSERT_TRUE(seq_ahead(next, s)) << i;
    ASSERT_FALSE(seq_ahead(s, next)) << i;
    // Every packet stays ahead of the first because 9999 steps are far below the half-space limit
    // of 0x20000000.
    ASSERT_TRUE(seq_ahead(next, first)) << i;
    ASSERT_EQ(seq_offset(first, next), static_cast<uint32_t>(i));
    ASSERT_TRUE(seq_valid(next));
    s = next;
  }
  EXPECT_EQ(s, 10000u - 0x100u - 1u);
}

TEST(UdptransSeq, ValidityIsThirtyBits) {
  EXPECT_TRUE(seq_valid(0));
  EXPECT_TRUE(seq_valid(0x3FFFFFFF));
  // Any bit set above the low 30 makes a value invalid.
  EXPECT_FALSE(seq_valid(0x40000000));
  EXPECT_FALSE(seq_valid(0x80000000));
  EXPECT_FALSE(seq_valid(0xFFFFFFFF));
}

TEST(UdptransSeq, AckNumbersWrapAt65536) {
  struct Case {
    uint16_t a, b;
    bool newer;
  };
  // Acknowledgement numbers follow the same half-space rule over 16 bits: 0x7FFF is newer than 0,
  // 0x8000 is not.
  const std::vector<Case> cases = {
      {1, 0, true},     {0, 0, false},     {0, 1, false},     {0, 65535, true},
      {5, 65530, true}, {65530, 5, false}, {0x7FFF, 0, true}, {0x8000, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(ack_seq_newer(c.a, c.b), c.newer);
  }
  // Incrementing 65535 wraps to 0.
  EXPECT_EQ(ack_seq_inc(65535), 0);
  EXPECT_EQ(ack_seq_inc(7), 8);
}

}  // namespace
