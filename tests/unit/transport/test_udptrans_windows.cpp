// Receive and send windows of the UDP transport: arrivals, in-order delivery, NAK lists with
// their suppression and size limits, acknowledgement and NAK processing against what was sent,
// the time-to-live of a packet, and a loss/reorder/duplicate exchange through the codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <set>
#include <vector>

#include "transport/udptrans_codec.hpp"
#include "transport/udptrans_recv_window.hpp"
#include "transport/udptrans_send_window.hpp"
#include "transport/udptrans_seq.hpp"

namespace {

using namespace udptrans;
using Seqs = std::vector<uint32_t>;
using Bytes = std::vector<uint8_t>;

// Packets are plain records owned by the test; the windows only hold their addresses.
struct Pkt {
  // The sequence this record stands for. deliverAll, collect and drainLosses read it back through
  // the void pointers the windows hand out, so tests compare what comes back by number.
  uint32_t seq;
};

// Owns every Pkt made during one test. A deque is used because emplace_back at its end never moves
// existing elements, so addresses already given to a window stay valid as more packets are made.
struct Packets {
  std::deque<Pkt> store;
  Pkt* make(uint32_t seq) { return &store.emplace_back(Pkt{seq}); }
};

// Takes packets until take_next returns null and lists their sequences in the order given.
// Delivery stops at the first gap: in the first table case, arrivals 1–4 and 7–10 deliver only
// 1–4.
Seqs deliverAll(recv_window& w) {
  Seqs out;
  while (void* p = w.take_next())
    out.push_back(static_cast<Pkt*>(p)->seq);
  return out;
}

// Gives build_nak room for `room` entries, then trims the vector to the count it reports as
// filled. A test can limit a NAK's size this way; NakFillsAtMostOnePacket uses 3, 2 and 1.
Seqs nak(recv_window& w, const nak_scan_input& in, size_t room = kMaxNakEntries) {
  std::vector<uint32_t> entries(room);
  entries.resize(w.build_nak(in, entries));
  return entries;
}

// Marks the first of a pair of entries as the start of a range whose end follows. {5 | R, 6} names
// 5 through 6; a plain entry names one sequence.
constexpr uint32_t R = kNakRangeBit;

TEST(UdptransRecvWindow, LossReorderDuplicateTable) {
  struct Case {
    const char* name;
    uint32_t initial;
    Seqs arrivals;
    Seqs duplicates;  // arrivals expected to be refused as duplicates
    Seqs delivered;
    Seqs nakEntries;
  };
  // The wrap cases show sequences running modulo 0x40000000, with 0 after 0x3FFFFFFF. With
  // 0x3FFFFFFE delivered and 1, 2 held, the gap is the range 0x3FFFFFFF..0.
  const std::vector<Case> cases = {
      {"5 and 6 lost of 1-10", 1, {1, 2, 3, 4, 7, 8, 9, 10}, {}, {1, 2, 3, 4}, {5 | R, 6}},
      {"reordered, nothing lost", 1, {1, 3, 2, 5, 4}, {}, {1, 2, 3, 4, 5}, {}},
      {"duplicates refused", 1, {1, 2, 2, 3, 1}, {2, 1}, {1, 2, 3}, {}},
      {"singles and ranges", 1, {2, 4, 5, 8, 9, 11}, {}, {}, {1, 3, 6 | R, 7, 10}},
      {"late arrival fills the gap", 1, {1, 3, 4, 2, 6}, {}, {1, 2, 3, 4}, {5}},
      {"across the wrap", 0x3FFFFFFE, {0x3FFFFFFE, 1, 2}, {}, {0x3FFFFFFE}, {0x3FFFFFFF | R, 0}},
      {"in order across the wrap", 0x3FFFFFFF, {0x3FFFFFFF, 0, 1}, {}, {0x3FFFFFFF, 0, 1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packets pk;
    recv_window w;
    w.reset(c.initial);
    Seqs dups;
    for (uint32_t s : c.arrivals) {
      const recv_arrival a = w.on_arrival(s, pk.make(s));
      if (a.verdict == recv_verdict::duplicate) {
        dups.push_back(s);
      } else {
        EXPECT_EQ(a.verdict, recv_verdict::stored) << s;
      }
    }
    // The NAK is built from a default scan input before anything is taken, so it reflects the gaps
    // as the arrivals left them.
    EXPECT_EQ(nak(w, {}), c.nakEntries);
    EXPECT_EQ(deliverAll(w), c.delivered);
    // When nothing was delivered, the cumulative sequence is the one before the initial sequence.
    // An initial 1 gives 0 and 0x3FFFFFFE gives 0x3FFFFFFD; otherwise it is the last sequence
    // delivered.
    const uint32_t cum = c.delivered.empty() ? seq_dec(c.initial) : c.delivered.back();
    EXPECT_EQ(w.cumulative_seq(), cum);
    EXPECT_EQ(w.has_missing(), !c.nakEntries.empty());
    // A duplicate of a packet not yet delivered is still inside the window.
    EXPECT_EQ(dups, c.duplicates);
    EXPECT_EQ(w.duplicates(), c.duplicates.size());
  }
}

TEST(UdptransRecvWindow, PlacementAgainstTheWindowAndTheArray) {
  Packets pk;
  recv_window w;
  w.reset(1000);
  // The default window spans 128 sequences from the next expected one, here 1000 through 1127.
  ASSERT_EQ(w.window_size(), 128u);
  struct Case {
    uint32_t seq;
    recv_verdict verdict;
    bool fills;
  };
  // Sequences 1000..1127 fit the window and 1128..100999 fit the holding array. From 1000 + 100000
  // on, an arrival is right of the window, while 999 and half the sequence space behind are left
  // of it. Only the arrival in the window's last slot reports fills_window.
  const std::vector<Case> cases = {
      {1000 + 126, recv_verdict::stored, false},
      {1000 + 127, recv_verdict::stored, true},  // the window's last slot
      {1000 + 128, recv_verdict::stored_beyond_window, false},
      {1000 + 99999, recv_verdict::stored_beyond_window, false},  // the array's last slot
      {1000 + 100000, recv_verdict::right_of_window, false},
      {1000 + 0x1FFFFFFF, recv_verdict::right_of_window, false},
      {999, recv_verdict::left_of_window, false},
      {(1000u - 0x20000000u) & kSeqMask, recv_verdict::left_of_window, false},
      {1000 + 127, recv_verdict::duplicate, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    const recv_arrival a = w.on_arrival(c.seq & kSeqMask, pk.make(c.seq));
    EXPECT_EQ(a.verdict, c.verdict);
    EXPECT_EQ(a.fills_window, c.fills);
  }
  // Held are 1126, 1127, 1128 and 100999. The 100000 sequences from 1000 through 100999 minus
  // those 4 leave 99996 missing. Left rejections are 999 and the far-behind one; right rejections
  // are the two beyond the array.
  EXPECT_EQ(w.held_count(), 4u);
  EXPECT_EQ(w.missing_count(), 99999u - 3u);
  EXPECT_EQ(w.highest_seq(), 1000u + 99999u);
  EXPECT_EQ(w.rejected_left(), 2u);
  EXPECT_EQ(w.rejected_right(), 2u);
  EXPECT_EQ(w.duplicates(), 1u);

  // Delivered sequences are left of the window from then on.
  recv_window v;
  v.reset(1);
  v.on_arrival(1, pk.make(1));
  ASSERT_EQ(deliverAll(v), Seqs{1});
  // After delivery, the sequence counts as left of the window rather than as a duplicate.
  EXPECT_EQ(v.on_arrival(1, pk.make(1)).verdict, recv_verdict::left_of_window);

  // Window sizes are clamped to 1 .. 99 999.
  for (auto [asked, got] : std::vector<std::pair<uint32_t, uint32_t>>{
           {0, 1}, {1, 1}, {99999, 99999}, {100000, 99999}, {0xFFFFFFFF, 99999}}) {
    v.set_window_size(asked);
    EXPECT_EQ(v.window_size(), got) << asked;
  }
  // The high-water mark keeps the largest size set, 99999, even after later calls.
  EXPECT_EQ(v.window_high_water_mark(), 99999u);
}

TEST(UdptransRecvWindow, NakLeavesOutPacketsThatMayStillArrive) {
  Packets pk;
  recv_window w;  // NAK delay 10 000 µs
  w.reset(1);
  for (uint32_t s : {1, 2, 4, 5, 7, 8, 10})
    w.on_arrival(s, pk.make(s));
  struct Case {
    uint32_t arrivalsInLastInterval;
    Seqs entries;
  };
  // floor(10 000 × n / 10 000) = n of the newest sequences are left out of the scan.
  const std::vector<Case> cases = {
      {0, {3, 6, 9}}, {1, {3, 6, 9}}, {2, {3, 6}}, {4, {3, 6}},
      {5, {3}},       {7, {3}},       {8, {}},     {50, {}},
  };
  // Missing are 3, 6 and 9 behind newest 10. With n = 2, sequences 9 and 10 are left out, giving
  // {3, 6}. With n = 5, 6..10 are left out, giving {3}. With n = 8, 3..10 are left out, giving
  // nothing.
  for (const auto& c : cases) {
    nak_scan_input in;
    in.pkts_in_last_ack_interval = c.arrivalsInLastInterval;
    in.protocol_version = 4;  // no repeat suppression here
    EXPECT_EQ(nak(w, in), c.entries) << c.arrivalsInLastInterval;
  }
}

TEST(UdptransRecvWindow, RecentlyReportedRangesAreNotRepeated) {
  Packets pk;
  recv_window w;
  w.reset(1);
  for (uint32_t s : {1, 2, 3, 4, 7, 8, 9, 10})
    w.on_arrival(s, pk.make(s));
  nak_scan_input in;
  in.round_trip_us = 20000;
  in.recv_rate_pps = 1000;  // one packet time: 1000 µs; hold = 20 000 + 1000 + 10 000
  in.now_us = 1000000;
  EXPECT_EQ(nak(w, in), (Seqs{5 | R, 6}));
  // Now 30999 µs after the first report, one microsecond short of the 31000 hold.
  in.now_us += 30999;
  EXPECT_EQ(nak(w, in), Seqs{});  // still within the hold
  w.on_arrival(12, pk.make(12));
  EXPECT_EQ(nak(w, in), Seqs{11});  // the scan starts after the range already reported
  // Now 1061999. That is 61999 µs after 5..6 was reported and 31000 after 11, so both holds have
  // passed and both are reported again.
  in.now_us += 31000;
  EXPECT_EQ(nak(w, in), (Seqs{5 | R, 6, 11}));  // the hold of the last NAK has passed

  // Unknown rate: 100 packets/s, so the hold is 20 000 + 10 000 + 10 000.
  recv_window u;
  u.reset(1);
  for (uint32_t s : {1, 3})
    u.on_arrival(s, pk.make(s));
  in.recv_rate_pps = 0;
  in.now_us = 0;
  EXPECT_EQ(nak(u, in), Seqs{2});
  // One microsecond short of the 40000 µs hold, so 2 is still suppressed. At 40000 it is reported
  // again.
  in.now_us = 39999;
  EXPECT_EQ(nak(u, in), Seqs{});
  in.now_us = 40000;
  EXPECT_EQ(nak(u, in), Seqs{2});

  // Before protocol version 5 every scan reports everything.
  in.protocol_version = 4;
  EXPECT_EQ(nak(u, in), Seqs{2});
  EXPECT_EQ(nak(u, in), Seqs{2});
}

TEST(UdptransRecvWindow, NakFillsAtMostOnePacket) {
  Packets pk;
  recv_window w;
  w.reset(0);
  for (uint32_t s = 0; s <= 400; s += 2)  // every odd sequence missing
    w.on_arrival(s, pk.make(s));
  nak_scan_input in;
  // With every odd sequence from 1 to 399 missing and 4 bytes per entry, 336 bytes hold 84
  // entries: the odd sequences 1 through 167.
  in.payload_size = 336;
  const Seqs entries = nak(w, in);
  ASSERT_EQ(entries.size(), 84u);  // 336 / 4
  for (size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(entries[i], 2 * i + 1);
  // 2040 bytes leave room for 510 entries, more than the 200 gaps, so every odd sequence up to 399
  // is reported.
  in.payload_size = 2040;
  in.protocol_version = 4;
  EXPECT_EQ(nak(w, in).size(), 200u);

  // A range that does not fit whole is cut to its first sequence.
  recv_window r;
  r.reset(1);
  for (uint32_t s : {1, 3, 6})
    r.on_arrival(s, pk.make(s));
  // Gaps are 2 and the range 4..5. Three entries hold both whole; with two, the range keeps only
  // its start 4; with one, only 2 fits.
  in.protocol_version = 4;
  EXPECT_EQ(nak(r, in, 3), (Seqs{2, 4 | R, 5}));
  EXPECT_EQ(nak(r, in, 2), (Seqs{2, 4}));
  EXPECT_EQ(nak(r, in, 1), (Seqs{2}));
}

TEST(UdptransRecvWindow, RepeatedAck2NextSequenceAsksForANak) {
  Packets pk;
  recv_window w;
  w.reset(1);
  w.on_arrival(1, pk.make(1));
  w.on_arrival(3, pk.make(3));
  // The same next sequence reported twice while a gap remains returns true, asking for a NAK. A
  // different value returns false and starts over.
  EXPECT_FALSE(w.note_sender_next(4));
  EXPECT_TRUE(w.note_sender_next(4));
  EXPECT_FALSE(w.note_sender_next(5));
  w.on_arrival(2, pk.make(2));
  EXPECT_FALSE(w.note_sender_next(5));  // nothing missing any more
}

TEST(UdptransRecvWindow, ResetReturnsEveryHeldPacket) {
  Packets pk;
  recv_window w;
  w.reset(1);
  for (uint32_t s : {1, 5, 99})
    w.on_arrival(s, pk.make(s));
  Seqs released;
  w.reset(
      7, [](void* ctx, void* p) { static_cast<Seqs*>(ctx)->push_back(static_cast<Pkt*>(p)->seq); },
      &released);
  // Sorted because the test does not rely on the order in which the callback is called.
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (Seqs{1, 5, 99}));
  EXPECT_EQ(w.held_count(), 0u);
  EXPECT_EQ(w.next_seq(), 7u);
  // The cumulative sequence after a reset is the one before the new next sequence: 7 gives 6.
  EXPECT_EQ(w.cumulative_seq(), 6u);
}

// Send side.

void collect(void* ctx, void* p) {
  // Release callback for the send-window tests. It appends in call order, which
  // ResetReturnsEveryHeldPacket checks as ascending.
  static_cast<Seqs*>(ctx)->push_back(static_cast<Pkt*>(p)->seq);
}

// Each packet is made with the window's next sequence, so its record matches the sequence push
// assigns. A refused push fails the test.
Seqs pushN(send_window& w, Packets& pk, int n) {
  Seqs seqs;
  for (int i = 0; i < n; ++i) {
    uint32_t seq = 0;
    EXPECT_TRUE(w.push(pk.make(w.next_seq()), &seq));
    seqs.push_back(seq);
  }
  return seqs;
}

// Pops queued resends until none remain, checking that each item's packet record carries the
// item's own sequence.
Seqs drainLosses(send_window& w) {
  Seqs out;
  resend_item item;
  while (w.next_loss(&item)) {
    EXPECT_EQ(static_cast<Pkt*>(item.pkt)->seq, item.seq);
    out.push_back(item.seq);
  }
  return out;
}

TEST(UdptransSendWindow, AcknowledgementsOutsideWhatWasSentAreRejected) {
  Packets pk;
  send_window w;
  w.reset(1);
  ASSERT_EQ(pushN(w, pk, 10), (Seqs{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  struct Step {
    uint32_t cum;
    ack_outcome outcome;
    Seqs released;
    uint32_t unackedAfter;
  };
  // 0 is one before initial 1, so it repeats the starting point. The five rejections are 11
  // (twice), 0x1FFFFFFF, 0x3FFFFFFF and 3. The two repeats are 0 and the second 4.
  const std::vector<Step> steps = {
      {0, ack_outcome::repeated, {}, 10},   // nothing acknowledged yet
      {11, ack_outcome::rejected, {}, 10},  // never sent
      {0x1FFFFFFF, ack_outcome::rejected, {}, 10},
      {0x3FFFFFFF, ack_outcome::rejected, {}, 10},  // behind the oldest unacknowledged
      {4, ack_outcome::released, {1, 2, 3, 4}, 6},
      {4, ack_outcome::repeated, {}, 6},
      {3, ack_outcome::rejected, {}, 6},  // older than the last one
      {10, ack_outcome::released, {5, 6, 7, 8, 9, 10}, 0},
      {11, ack_outcome::rejected, {}, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.cum);
    Seqs released;
    EXPECT_EQ(w.on_ack(s.cum, collect, &released), s.outcome);
    EXPECT_EQ(released, s.released);
    EXPECT_EQ(w.unacked(), s.unackedAfter);
  }
  EXPECT_EQ(w.acked_total(), 10u);
  EXPECT_EQ(w.repeated_acks(), 2u);
  EXPECT_EQ(w.rejected_acks(), 5u);
  EXPECT_EQ(w.next_unacked(), 11u);
}

TEST(UdptransSendWindow, NakRangesAreCutToThePacketsHeld) {
  struct Case {
    const char* name;
    std::vector<uint32_t> entries;
    Seqs resent;
    uint32_t queued, ignored;
  };
  // Sent 1..10, acknowledged up to 4: 5..10 are held.
  const std::vector<Case> cases = {
      {"range inside", {5 | R, 6}, {5, 6}, 1, 0},
      {"single inside", {8}, {8}, 1, 0},
      {"acknowledged already", {2 | R, 3}, {}, 0, 1},
      {"starts before the oldest held", {3 | R, 6}, {5, 6}, 1, 0},
      {"ends beyond the last sent", {9 | R, 15}, {9, 10}, 1, 0},
      {"never sent", {11}, {}, 0, 1},
      {"far beyond", {0x1000 | R, 0x1FFFFFF}, {}, 0, 1},
      {"covers everything and more", {0x3FFFFFF0 | R, 0x100}, {5, 6, 7, 8, 9, 10}, 1, 0},
      {"behind across the wrap", {0x3FFFFFF0 | R, 2}, {}, 0, 1},
      {"several", {5, 7 | R, 8, 10, 12}, {5, 7, 8, 10}, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packets pk;
    send_window w;
    w.reset(1);
    pushN(w, pk, 10);
    ASSERT_EQ(w.on_ack(4, nullptr, nullptr), ack_outcome::released);
    // The entries go through encode_nak and decode_packet, so on_nak gets the NAK as the codec
    // yields it from a datagram. In "several", 5, 7..8 and 10 are queued and 12 is ignored.
    Bytes dg(kMaxDatagram);
    dg.resize(encode_nak(c.entries, dg));
    decoded_packet p;
    ASSERT_EQ(decode_packet(dg, 1024, &p), PKT_DISCARD_NONE);
    const nak_outcome o = w.on_nak(std::get<transport_nak>(p));
    EXPECT_EQ(o.ranges_queued, c.queued);
    EXPECT_EQ(o.ranges_ignored, c.ignored);
    EXPECT_EQ(drainLosses(w), c.resent);
    EXPECT_FALSE(w.has_losses());  // each named packet once per NAK
  }
}

TEST(UdptransSendWindow, LossesAcknowledgedBeforeTheirResendAreSkipped) {
  Packets pk;
  send_window w;
  w.reset(0x3FFFFFFE);  // across the wrap
  ASSERT_EQ(pushN(w, pk, 6), (Seqs{0x3FFFFFFE, 0x3FFFFFFF, 0, 1, 2, 3}));
  // The range 0x3FFFFFFE..1 crosses the wrap. Together with 3 that makes two ranges.
  const uint32_t entries[] = {0x3FFFFFFE | R, 1, 3};
  Bytes dg(kMaxDatagram);
  dg.resize(encode_nak(entries, dg));
  decoded_packet p;
  ASSERT_EQ(decode_packet(dg, 1024, &p), PKT_DISCARD_NONE);
  EXPECT_EQ(w.on_nak(std::get<transport_nak>(p)).ranges_queued, 2u);
  resend_item item;
  ASSERT_TRUE(w.next_loss(&item));
  EXPECT_EQ(item.seq, 0x3FFFFFFEu);
  // Acknowledging 0 releases 0x3FFFFFFE, 0x3FFFFFFF and 0. The range's queued 0x3FFFFFFF and 0 are
  // then skipped, so only 1 and 3 remain to resend.
  ASSERT_EQ(w.on_ack(0, nullptr, nullptr), ack_outcome::released);  // 0x3FFFFFFF and 0 too
  EXPECT_EQ(drainLosses(w), (Seqs{1, 3}));
  // newest yields the highest sequence still unacknowledged, and false once all are acknowledged.
  ASSERT_TRUE(w.newest(&item));
  EXPECT_EQ(item.seq, 3u);
  ASSERT_EQ(w.on_ack(3, nullptr, nullptr), ack_outcome::released);
  EXPECT_FALSE(w.newest(&item));
}

TEST(UdptransSendWindow, FullLossListDropsNewRanges) {
  Packets pk;
  send_window_settings settings;
  settings.loss_list_capacity = 2;
  send_window w(settings);
  w.reset(1);
  pushN(w, pk, 10);
  const uint32_t entries[] = {1, 3, 5};
  Bytes dg(kMaxDatagram);
  dg.resize(encode_nak(entries, dg));
  decoded_packet p;
  ASSERT_EQ(decode_packet(dg, 1024, &p), PKT_DISCARD_NONE);
  // Three single-sequence ranges meet a loss list of capacity 2. The third is dropped, not queued,
  // and the first two stay.
  const nak_outcome o = w.on_nak(std::get<transport_nak>(p));
  EXPECT_EQ(o.ranges_queued, 2u);
  EXPECT_EQ(o.ranges_dropped, 1u);
  EXPECT_EQ(drainLosses(w), (Seqs{1, 3}));
}

TEST(UdptransSendWindow, PeerWindowIsClampedAndLimitsNewPackets) {
  send_window w;
  w.reset(1);
  struct Case {
    uint32_t asked, got;
  };
  for (const Case& c : std::vector<Case>{
           {0, 1}, {1, 1}, {3, 3}, {99999, 99999}, {100000, 99999}, {1000000000, 99999}}) {
    w.set_peer_window(c.asked);
    EXPECT_EQ(w.window_size(), c.got) << c.asked;
  }
  // The return value tells whether the size changed. After the last case it is already 99999, so
  // asking for 1000000000 again changes nothing.
  EXPECT_FALSE(w.set_peer_window(1000000000));  // unchanged after clamping
  EXPECT_TRUE(w.set_peer_window(3));
  Packets pk;
  pushN(w, pk, 3);
  uint32_t seq = 0;
  // Three outstanding packets fill a window of 3. Acknowledging 1 frees one slot, so the next push
  // succeeds.
  EXPECT_FALSE(w.can_send_new());
  EXPECT_FALSE(w.push(pk.make(4), &seq));
  EXPECT_EQ(w.unacked(), 3u);
  ASSERT_EQ(w.on_ack(1, nullptr, nullptr), ack_outcome::released);
  EXPECT_TRUE(w.push(pk.make(4), &seq));
  EXPECT_EQ(seq, 4u);
  EXPECT_EQ(w.window_high_water_mark(), 99999u);
}

TEST(UdptransSendWindow, APacketIsSentAtMost500Times) {
  Packets pk;
  send_window w;
  w.reset(1);
  // The push counts as each packet's first send, so resends 2 through 500 succeed and the 501st
  // fails.
  pushN(w, pk, 2);  // first sends count
  for (int i = 2; i <= 500; ++i)
    ASSERT_TRUE(w.count_resend(1)) << i;
  EXPECT_FALSE(w.count_resend(1));  // the 501st send: the session gives up
  EXPECT_TRUE(w.count_resend(2));   // each packet counts for itself
  EXPECT_FALSE(w.count_resend(3));  // not held
  ASSERT_EQ(w.on_ack(1, nullptr, nullptr), ack_outcome::released);
  EXPECT_FALSE(w.count_resend(1));  // acknowledged
}

TEST(UdptransSendWindow, ResetReturnsEveryHeldPacket) {
  Packets pk;
  send_window w;
  w.reset(5);
  pushN(w, pk, 3);
  Seqs released;
  w.reset(100, collect, &released);
  // Unlike the receive window's reset, release order is checked here: oldest first.
  EXPECT_EQ(released, (Seqs{5, 6, 7}));
  EXPECT_EQ(w.unacked(), 0u);
  EXPECT_EQ(w.next_seq(), 100u);
}

// Both windows and the codec together: a sender and a receiver exchange packets through a
// lossy, reordering, duplicating link until everything is delivered, in order, once.
TEST(UdptransWindows, LossReorderDuplicateExchangeDeliversInOrderOnce) {
  struct Case {
    const char* name;
    uint32_t initial;
    uint32_t count;
    std::set<uint32_t> dropFirstSend;  // packet index (0-based) lost on its first send
    std::set<uint32_t> duplicated;
    std::set<uint32_t> swappedWithNext;
  };
  // 0x3FFFFFC0 is 64 before the wrap, so index 64 is sequence 0 and indices 60..66 straddle it.
  // Index 199 is the last of 200, so no later arrival reveals its loss. It comes back through the
  // newest-packet resend below.
  const std::vector<Case> cases = {
      {"plain loss", 1, 50, {4, 5, 19}, {}, {}},
      {"loss, duplicates, reordering", 1, 200, {0, 7, 8, 9, 100, 199}, {3, 50, 150}, {20, 60}},
      {"across the wrap", 0x3FFFFFC0, 300, {60, 63, 64, 65, 66}, {61}, {62}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packets pk;
    send_window tx;
    recv_window rx;
    tx.reset(c.initial);
    rx.reset(c.initial);
    tx.set_peer_window(99999);
    rx.set_window_size(99999);
    // First round: every packet once, with the link's faults.
    std::vector<uint32_t> wire;
    for (uint32_t i = 0; i < c.count; ++i) {
      uint32_t seq = 0;
      ASSERT_TRUE(tx.push(pk.make(seq_add(c.initial, i)), &seq));
      if (!c.dropFirstSend.count(i))
        wire.push_back(seq);
      if (c.duplicated.count(i))
        wire.push_back(seq);
    }
    // Swaps a packet with the one after it on the wire. If the packet was dropped, or it is last,
    // nothing is swapped.
    for (uint32_t i : c.swappedWithNext) {
      const auto at = std::find(wire.begin(), wire.end(), seq_add(c.initial, i));
      if (at != wire.end() && at + 1 != wire.end())
        std::iter_swap(at, at + 1);
    }
    Seqs delivered;
    Seqs resent;
    nak_scan_input in;
    in.round_trip_us = 20000;
    in.recv_rate_pps = 1000;
    // At most 5 rounds. A round that puts nothing on the wire ends the exchange early.
    for (int round = 0; round < 5 && !wire.empty(); ++round) {
      for (uint32_t seq : wire)
        rx.on_arrival(seq, pk.make(seq));
      wire.clear();
      const Seqs now = deliverAll(rx);
      delivered.insert(delivered.end(), now.begin(), now.end());
      // The sender must accept every cumulative sequence the receiver reports. A repeat is allowed
      // when a round delivered nothing new.
      EXPECT_NE(tx.on_ack(rx.cumulative_seq(), nullptr, nullptr), ack_outcome::rejected);
      // 100000 µs per round exceeds the 31000 µs hold these inputs give, so every remaining gap is
      // reported again each round.
      in.now_us += 100000;
      std::vector<uint32_t> entries(kMaxNakEntries);
      entries.resize(rx.build_nak(in, entries));
      resend_item item;
      if (entries.empty()) {
        // Nothing to report: when packets are still outstanding the acknowledgement is
        // overdue and the sender sends its newest packet again.
        if (tx.newest(&item)) {
          ASSERT_TRUE(tx.count_resend(item.seq));
          resent.push_back(item.seq);
          wire.push_back(item.seq);
        }
        continue;
      }
      Bytes dg(kMaxDatagram);
      dg.resize(encode_nak(entries, dg));
      decoded_packet p;
      ASSERT_EQ(decode_packet(dg, 1024, &p), PKT_DISCARD_NONE);
      tx.on_nak(std::get<transport_nak>(p));
      while (tx.next_loss(&item)) {
        ASSERT_TRUE(tx.count_resend(item.seq));
        resent.push_back(item.seq);
        wire.push_back(item.seq);
      }
    }
    Seqs expected;
    for (uint32_t i = 0; i < c.count; ++i)
      expected.push_back(seq_add(c.initial, i));
    EXPECT_EQ(delivered, expected);
    Seqs lost;
    for (uint32_t i : c.dropFirstSend)
      lost.push_back(seq_add(c.initial, i));
    // Sorted with seq_ahead so sequences across the wrap come in sending order, 0x3FFFFFFF before
    // 0, matching the order of lost.
    std::sort(resent.begin(), resent.end(), [](uint32_t a, uint32_t b) { return seq_ahead(b, a); });
    EXPECT_EQ(resent, lost);  // exactly the lost packets, once each
    EXPECT_EQ(tx.unacked(), 0u);
    EXPECT_FALSE(rx.has_missing());
  }
}

}  // namespace
