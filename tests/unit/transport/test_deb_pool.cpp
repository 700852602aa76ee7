// The data element buffer pool: bounds, forced allocations, free lists, release events, the
// count of data bytes written.
#include "transport/deb_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "miob_capture.hpp"

namespace {

using ferrybox::test::MiobCapture;

// With (2, 1) this pool allows two input buffers and one output buffer without force. Allocation
// ids are counted per type from 1, and the over-limit refusal writes a trace.
TEST(DebPool, BoundsForcedAllocationsAndFreeLists) {
  MiobCapture cap;
  deb_pool* pool = deb_pool_create(2, 1, cap.miob());
  ASSERT_NE(pool, nullptr);
  data_element_buffer* in1 = deb_allocate(pool, INPUT_TYPE, 0);
  data_element_buffer* in2 = deb_allocate(pool, INPUT_TYPE, 0);
  ASSERT_NE(in1, nullptr);
  ASSERT_NE(in2, nullptr);
  EXPECT_EQ(in1->deb_allocId, 1);
  EXPECT_EQ(in2->deb_allocId, 2);
  EXPECT_EQ(in1->deb_allocType, INPUT_TYPE);
  // The bound holds for unforced requests, types are counted apart.
  EXPECT_EQ(deb_allocate(pool, INPUT_TYPE, 0), nullptr);
  EXPECT_TRUE(cap.traced("The maximum input data element buffer count of 2 has been reached\n"));
  data_element_buffer* out1 = deb_allocate(pool, OUTPUT_TYPE, 0);
  ASSERT_NE(out1, nullptr);
  EXPECT_EQ(out1->deb_allocId, 1);
  EXPECT_EQ(deb_allocate(pool, OUTPUT_TYPE, 0), nullptr);
  // Forced: beyond the bound, freed again on release.
  data_element_buffer* forced = deb_allocate(pool, OUTPUT_TYPE, 1);
  ASSERT_NE(forced, nullptr);
  EXPECT_EQ(forced->deb_allocId, 2);
  deb_deallocate(pool, forced);
  // Still null because out1 is out and the forced buffer was not kept for reuse.
  EXPECT_EQ(deb_allocate(pool, OUTPUT_TYPE, 0), nullptr);  // the forced one did not join the list
  // A released buffer within the bound is handed out again, reset.
  in1->deb_length = 77;
  in1->deb_flags = 1;
  in1->deb_ptr = nullptr;
  deb_deallocate(pool, in1);
  data_element_buffer* again = deb_allocate(pool, INPUT_TYPE, 0);
  EXPECT_EQ(again, in1);
  EXPECT_EQ(again->deb_length, 0);
  EXPECT_EQ(again->deb_flags, 0u);
  EXPECT_EQ(again->deb_ptr, reinterpret_cast<uint8_t*>(&again->deb_dataElement));
  EXPECT_TRUE(cap.traced("Rellocated input data element buffer 1\n"));
  deb_deallocate(pool, again);
  deb_deallocate(pool, in2);
  deb_deallocate(pool, out1);
  deb_pool_destroy(pool);
}

// Releasing an output buffer posts both of its events. The next allocation resets the slots to
// THREADS_NONE, so a later release posts nothing.
TEST(DebPool, ReleasedOutputBufferPostsAndClearsItsEvents) {
  deb_pool* pool = deb_pool_create(1, 1, nullptr);
  ASSERT_NE(pool, nullptr);
  const EVENT_ID e0 = create_event();
  const EVENT_ID e1 = create_event();
  data_element_buffer* out = deb_allocate(pool, OUTPUT_TYPE, 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->deb_release_event[0], THREADS_NONE);
  out->deb_release_event[0] = e0;
  out->deb_release_event[1] = e1;
  deb_deallocate(pool, out);
  EXPECT_EQ(test_event(e0), 1);
  EXPECT_EQ(test_event(e1), 1);
  // Cleared first, so the check after the second release sees only a new post.
  clear_event(e0);
  clear_event(e1);
  data_element_buffer* again = deb_allocate(pool, OUTPUT_TYPE, 0);
  ASSERT_EQ(again, out);
  EXPECT_EQ(again->deb_release_event[0], THREADS_NONE);
  deb_deallocate(pool, again);
  EXPECT_EQ(test_event(e0), 0);  // released without events: nothing posted
  // Input buffers never post.
  data_element_buffer* in = deb_allocate(pool, INPUT_TYPE, 0);
  in->deb_release_event[0] = e0;
  deb_deallocate(pool, in);
  EXPECT_EQ(test_event(e0), 0);
  destroy_event(e0);
  destroy_event(e1);
  deb_pool_destroy(pool);
}

// Four inputs are out, one goes back to the free list, and one output is forced. destroy must free
// both the buffers still out and those on the list.
TEST(DebPool, DestroyFreesBuffersStillOutAndOnLists) {
  deb_pool* pool = deb_pool_create(4, 4, nullptr);
  std::set<data_element_buffer*> seen;
  for (int i = 0; i < 4; ++i)
    seen.insert(deb_allocate(pool, INPUT_TYPE, 0));
  deb_deallocate(pool, *seen.begin());
  deb_allocate(pool, OUTPUT_TYPE, 1);
  // Four entries show that the four allocations were distinct buffers.
  EXPECT_EQ(seen.size(), 4u);
  deb_pool_destroy(pool);  // ASan reports any buffer left behind
  // A null pool gives null instead of a buffer.
  EXPECT_EQ(deb_allocate(nullptr, INPUT_TYPE, 0), nullptr);
}

// A channel reports each element it wrote whole; the pool counts the payload of DATA elements
// (the file bytes that crossed) into the counter it was given, and nothing without one.
TEST(DebPool, CountsThePayloadOfDataElementsWrittenWhole) {
  MiobCapture cap;
  deb_pool* pool = deb_pool_create(1, 1, cap.miob());
  ASSERT_NE(pool, nullptr);
  data_element_buffer* debp = deb_allocate(pool, OUTPUT_TYPE, 0);
  ASSERT_NE(debp, nullptr);
  const struct {
    int type;
    int length;
    uint64_t counted;
  } elements[] = {{DE_DATA, 64000, 64000},    {DE_DATA, 1, 1},
                  {DE_DATA_TERMINATOR, 6, 0}, {DE_ABORT, 20, 0},
                  {DE_MANIFEST_INFO, 500, 0}, {DE_DATA, 0, 0}};
  // Until a counter is set, counting changes nothing.
  deb_pool_count_sent(pool, debp);  // no counter yet: nothing happens
  std::atomic<uint64_t> sent{0};
  deb_pool_set_sent_counter(pool, &sent);
  uint64_t expected = 0;
  // Only DE_DATA adds its payload length, so the total after the table is 64001 (64000 + 1). The
  // length-0 data element adds 0.
  for (const auto& e : elements) {
    debp->deb_dataElement.de_type = static_cast<uint8_t>(e.type);
    de_set_length(&debp->deb_dataElement, e.length);
    deb_pool_count_sent(pool, debp);
    expected += e.counted;
    EXPECT_EQ(sent.load(), expected) << deb_type_to_text(e.type) << " of " << e.length;
  }
  // A null pool or a null buffer leaves the counter as it was.
  deb_pool_count_sent(nullptr, debp);  // harmless
  deb_pool_count_sent(pool, nullptr);
  deb_pool_set_sent_counter(pool, nullptr);
  debp->deb_dataElement.de_type = DE_DATA;
  deb_pool_count_sent(pool, debp);
  EXPECT_EQ(sent.load(), expected);
  deb_deallocate(pool, debp);
  deb_pool_destroy(pool);
}

// The length is stored big-endian in two bytes: 0x1234 is stored as 0x12, 0x34. The header before
// the 64000-byte payload takes 4 bytes.
TEST(DebPool, LengthIsBigEndianAndTypesHaveNames) {
  data_element de{};
  de_set_length(&de, 0x1234);
  EXPECT_EQ(de.de_length[0], 0x12);
  EXPECT_EQ(de.de_length[1], 0x34);
  EXPECT_EQ(de_get_length(&de), 0x1234);
  de_set_length(&de, DE_MAX_PAYLOAD);
  EXPECT_EQ(de_get_length(&de), 64000);
  const struct {
    int type;
    const char* text;
  } names[] = {{DE_ACTIVATE_MANIFEST, "activate manifest"},
               {DE_DATA, "data"},
               {DE_DATA_TERMINATOR, "data terminator"},
               {DE_ABORT, "abort"},
               {DE_PURGE, "purge"},
               {DE_SETLOC, "set location"},
               {DE_STREAM_ACTIVATE, "activate_stream"},
               {DE_FILE_COMPLETE, "file complete"},
               {DE_STREAM_DONE, "file done"},
               {DE_STREAM_SEND, "file send"},
               {DE_STREAM_SKIP, "file skip"},
               {DE_STREAM_SKIPERROR, "file skip error"},
               {DE_ACKABORT, "abort acknowledgement"},
               {DE_STREAM_ABANDON, "abandon file"},
               {DE_KEEP_ALIVE, "data channel keep alive"},
               {DE_MANIFEST_INFO, "transfer manifest information"},
               {DE_MANIFEST_RESP, "transfer manifest response"},
               {DE_MANIFEST_TERMINATOR, "transfer manifest terminator"},
               {0, "unknowm"},
               {7, "unknowm"},
               {255, "unknowm"}};
  // Unknown types 0, 7 and 255 get the fallback text.
  for (const auto& n : names)
    EXPECT_STREQ(deb_type_to_text(n.type), n.text) << n.type;
  EXPECT_EQ(sizeof(data_element), 4u + 64000u);
}

}  // namespace
