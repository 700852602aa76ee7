// Wire codec of the UDP transport: literal bytes of every packet, round trips, every truncation
// and every bad bound a datagram can be judged by alone.
#include "transport/udptrans_codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace udptrans;
using Bytes = std::vector<uint8_t>;

// Parses pairs of hex digits and skips spaces, so "0a 0b" gives {10, 11}. A pair must not straddle
// a space, and a lone trailing digit is ignored.
Bytes hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Writes v big-endian at offset at; b must already have four bytes there.
void put32(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}

// Decodes into a scratch packet and keeps only the verdict. The default payload limit is 1024.
pkt_discard_reason decode(const Bytes& b, uint16_t payload = 1024) {
  decoded_packet p;
  return decode_packet(b, payload, &p);
}

transport_cnct sampleConnect(uint8_t version) {
  transport_cnct c;
  c.protocol_version = version;
  c.max_payload = 1024;
  // Below bit 30, so this passes the sequence range check. A connect whose initial sequence has
  // bit 30 set is refused.
  c.initial_sequence = 0x3FFFFF00;
  c.flow_window_size = 128;
  c.seq_number = 2;
  c.flags = CNCT_FLAG_NEGOTIATE | CNCT_FLAG_PORT_CHANGE_OK;
  c.src_port = 40000;
  c.tgt_port = 49221;
  // strcpy relies on the fixed arrays having room for these short names.
  std::strcpy(c.src_host_name.data(), "client.example");
  std::strcpy(c.tgt_host_name.data(), "server.example");
  std::strcpy(c.application_tag.data(), "tag-1");
  return c;
}

Bytes encoded(const transport_cnct& c) {
  // Encoders return the length they wrote, or 0 on refusal, so the buffer is cut to exactly the
  // encoding and left empty if refused.
  Bytes b(kMaxDatagram);
  b.resize(encode_cnct(c, b));
  return b;
}

// One valid datagram of every kind, as the wire carries it.
struct Sample {
  const char* name;
  Bytes bytes;
};

std::vector<Sample> samples() {
  // An 8-byte connection header followed by a three-byte payload.
  Bytes data = hex("00000007 01 00 02 03");
  data.insert(data.end(), {'a', 'b', 'c'});
  Bytes pmtu = hex("88 01 0005 0150 0000");
  // The pmtu length field must match the bytes after its 8-byte header, so the sample is padded to
  // 8 + 336.
  pmtu.resize(8 + 336, 0);
  return {
      {"data", data},
      {"connection shutdown", hex("3fffffff 02 00 02 03")},
      {"connect v7", encoded(sampleConnect(7))},
      {"connect v6", encoded(sampleConnect(6))},
      {"ack", hex("81 01 fffe 3fffff00 00004e20 00000080 00000fa0")},
      {"nak", hex("82 00 0003 80000005 00000006 00000009")},
      {"ack2", hex("83 00 fffe 00000102")},
      {"keepalive", hex("84")},
      {"shutdown", hex("85")},
      {"reset", hex("86")},
      {"redirect", hex("87 00 0002 c351 c045")},
      {"pmtu", pmtu},
  };
}

TEST(UdptransCodec, EncodersWriteTheWireBytes) {
  Bytes out(kMaxDatagram);
  connection_pkt cp;
  cp.sequence = 7;
  cp.type = CPKT_DATA;
  cp.src_id = 2;
  cp.tgt_id = 3;
  // A connection packet header is always 8 bytes, and only the header is encoded here.
  ASSERT_EQ(encode_cpkt_header(cp, out), 8u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), hex("00000007 01 00 02 03"));

  transport_ack ack{1, 0xFFFE, 0x3FFFFF00, 20000, 128, 4000};
  ASSERT_EQ(encode_ack(ack, out), 20u);
  // Each encoder's output must equal the literal sample, so samples() also serves as the expected
  // wire form.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), samples()[4].bytes);

  // kNakRangeBit marks 5 as the start of a range ending at 6, while 9 stands alone.
  const uint32_t entries[] = {5 | kNakRangeBit, 6, 9};
  ASSERT_EQ(encode_nak(entries, out), 16u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), samples()[5].bytes);

  ASSERT_EQ(encode_ack2({0xFFFE, 0x102}, out), 8u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), samples()[6].bytes);

  for (auto t : {TPKT_KEEPALIVE, TPKT_SHUTDOWN, TPKT_RESET}) {
    ASSERT_EQ(encode_type_only(t, out), 1u);
    EXPECT_EQ(out[0], t);
  }
  // An ack carries fields, so the type-only encoder refuses it with length 0.
  EXPECT_EQ(encode_type_only(TPKT_ACK, out), 0u);

  ASSERT_EQ(encode_redirect({2, 50001, 49221}, out), 8u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), samples()[10].bytes);

  // A pmtu encoding is its 8-byte header plus payload_len bytes: 8 + 336 = 344.
  ASSERT_EQ(encode_pmtu({PMTU_FLAG_PROBE, 5, 336}, out), 344u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 344), samples()[11].bytes);
}

TEST(UdptransCodec, ConnectLayoutAndShortForm) {
  const Bytes v7 = encoded(sampleConnect(7));
  // A 24-byte fixed part, two 128-byte host names and a 64-byte tag: 24 + 128 + 128 + 64 = 344.
  ASSERT_EQ(v7.size(), 344u);
  EXPECT_EQ(Bytes(v7.begin(), v7.begin() + 24),
            hex("80 07 0400 3fffff00 00000080 00000fa0 0002 0006 9c40 c045"));
  // Text fields are read as C strings at their offsets: source host at 24, target host at 152, tag
  // at 280.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&v7[24])), "client.example");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&v7[152])), "server.example");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&v7[280])), "tag-1");
  // Version 6 drops the tag: 24 + 128 + 128 = 280.
  EXPECT_EQ(encoded(sampleConnect(6)).size(), 280u);

  decoded_packet p;
  ASSERT_EQ(decode_packet(v7, 1024, &p), PKT_DISCARD_NONE);
  const auto& c = std::get<transport_cnct>(p);
  EXPECT_EQ(c.protocol_version, 7);
  EXPECT_EQ(c.max_payload, 1024);
  EXPECT_EQ(c.initial_sequence, 0x3FFFFF00u);
  EXPECT_EQ(c.flow_window_size, 128u);
  EXPECT_EQ(c.bandwidth, 4000u);
  EXPECT_EQ(c.seq_number, 2);
  EXPECT_EQ(c.flags, 6);
  EXPECT_EQ(c.src_port, 40000);
  EXPECT_EQ(c.tgt_port, 49221);
  EXPECT_STREQ(c.src_host_name.data(), "client.example");
  EXPECT_STREQ(c.tgt_host_name.data(), "server.example");
  EXPECT_STREQ(c.application_tag.data(), "tag-1");

  // Below version 7 the 280-byte form carries no tag.
  ASSERT_EQ(decode_packet(encoded(sampleConnect(6)), 1024, &p), PKT_DISCARD_NONE);
  EXPECT_STREQ(std::get<transport_cnct>(p).application_tag.data(), "");
}

TEST(UdptransCodec, ConnectLengthsByVersion) {
  struct Case {
    uint8_t version;
    size_t length;
    pkt_discard_reason expect;
  };
  // The rule across these cases: version 7 and above needs at least 344 bytes, and below 7 at
  // least 280. Longer datagrams are accepted, such as version 6 at 344 and version 7 at 400.
  const std::vector<Case> cases = {
      {7, 344, PKT_DISCARD_NONE},    {7, 343, PKT_DISCARD_INVALID}, {7, 280, PKT_DISCARD_INVALID},
      {8, 343, PKT_DISCARD_INVALID}, {8, 344, PKT_DISCARD_NONE},    {6, 280, PKT_DISCARD_NONE},
      {6, 279, PKT_DISCARD_INVALID}, {2, 280, PKT_DISCARD_NONE},    {6, 344, PKT_DISCARD_NONE},
      {7, 400, PKT_DISCARD_NONE},    {7, 1, PKT_DISCARD_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << int(c.version) << ", " << c.length);
    Bytes b = encoded(sampleConnect(7));
    // Only the version byte changes. The body stays a version 7 encoding, truncated or zero-padded
    // to the case's length.
    b[1] = c.version;
    b.resize(c.length, 0);
    // A 1-byte connect is a transport packet, so it is invalid rather than a short header.
    EXPECT_EQ(decode(b), c.expect);
  }
}

TEST(UdptransCodec, TextFieldsAreBoundedAndTerminated) {
  Bytes b = encoded(sampleConnect(7));
  // A tag filling its 64 bytes is kept whole and terminated.
  std::memset(&b[280], 'T', 64);
  decoded_packet p;
  ASSERT_EQ(decode_packet(b, 1024, &p), PKT_DISCARD_NONE);
  EXPECT_EQ(std::string(std::get<transport_cnct>(p).application_tag.data()), std::string(64, 'T'));
  // Host names must end inside their 128-byte fields.
  for (size_t field : {24u, 152u}) {
    Bytes h = encoded(sampleConnect(7));
    std::memset(&h[field], 'h', 128);
    EXPECT_EQ(decode(h), PKT_DISCARD_INVALID) << field;
    // A NUL in the field's last byte makes the same name acceptable.
    h[field + 127] = 0;
    EXPECT_EQ(decode(h), PKT_DISCARD_NONE) << field;
  }
  // Encoding cuts an over-long name to 127 bytes plus its NUL.
  transport_cnct c = sampleConnect(7);
  std::memset(c.src_host_name.data(), 'x', 128);
  const Bytes e = encoded(c);
  // 127 bytes are kept (indices 0 to 126), and the NUL lands on the field's last byte.
  EXPECT_EQ(e[24 + 126], 'x');
  EXPECT_EQ(e[24 + 127], 0);
  // The target name at 152 is intact, so the over-long source name did not spill into it.
  EXPECT_EQ(e[152], 's');
}

TEST(UdptransCodec, EverySampleRoundTripsAndEveryTruncationIsDiscarded) {
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(decode(s.bytes), PKT_DISCARD_NONE);
    for (size_t len = 0; len < s.bytes.size(); ++len) {
      const Bytes cut(s.bytes.begin(), s.bytes.begin() + len);
      const pkt_discard_reason r = decode(cut);
      // A first byte below kFirstTransportType marks a connection packet, and length 0 has no type
      // byte at all.
      if (len == 0 || s.bytes[0] < kFirstTransportType) {
        // Connection packets: a cut header is incomplete; a cut payload is still a packet.
        if (len < kCpktHeaderSize) {
          EXPECT_EQ(r, PKT_DISCARD_SHORT_HEADER) << len;
        } else {
          EXPECT_EQ(r, PKT_DISCARD_NONE) << len;  // only data packets are longer than 8
        }
      } else {
        // Transport packets have fixed or self-described lengths, so any cut is invalid, even a
        // cut of one byte.
        EXPECT_EQ(r, PKT_DISCARD_INVALID) << len;
      }
    }
  }
}

TEST(UdptransCodec, DecodedFieldsOfTheFixedPackets) {
  const auto all = samples();
  decoded_packet p;
  ASSERT_EQ(decode_packet(all[0].bytes, 1024, &p), PKT_DISCARD_NONE);
  // The data sample carries sequence 7, source id 2, target id 3 and payload "abc", as built in
  // the encoder test.
  const auto& cp = std::get<connection_pkt>(p);
  EXPECT_EQ(cp.sequence, 7u);
  EXPECT_EQ(cp.type, CPKT_DATA);
  EXPECT_EQ(cp.src_id, 2);
  EXPECT_EQ(cp.tgt_id, 3);
  EXPECT_EQ(std::string(cp.payload.begin(), cp.payload.end()), "abc");

  ASSERT_EQ(decode_packet(all[4].bytes, 1024, &p), PKT_DISCARD_NONE);
  const auto& a = std::get<transport_ack>(p);
  EXPECT_EQ(a.flags, ACK_FLAG_RECV_STALLED);
  EXPECT_EQ(a.ack_seq, 0xFFFE);
  EXPECT_EQ(a.cpkt_sequence, 0x3FFFFF00u);
  EXPECT_EQ(a.round_trip_time, 20000u);
  EXPECT_EQ(a.window_size, 128u);
  EXPECT_EQ(a.bandwidth, 4000u);

  ASSERT_EQ(decode_packet(all[5].bytes, 1024, &p), PKT_DISCARD_NONE);
  // The reader turns entries into inclusive ranges: a range-bit entry and the entry after it form
  // one range, and a plain entry is a range of one.
  nak_range_reader reader(std::get<transport_nak>(p));
  nak_range r;
  ASSERT_TRUE(reader.next(&r));
  EXPECT_EQ(r.first, 5u);
  EXPECT_EQ(r.last, 6u);
  ASSERT_TRUE(reader.next(&r));
  EXPECT_EQ(r.first, 9u);
  EXPECT_EQ(r.last, 9u);
  // next returns false once the entries are used up.
  EXPECT_FALSE(reader.next(&r));

  ASSERT_EQ(decode_packet(all[6].bytes, 1024, &p), PKT_DISCARD_NONE);
  EXPECT_EQ(std::get<transport_ack2>(p).ack_seq, 0xFFFE);
  EXPECT_EQ(std::get<transport_ack2>(p).next_cnct_seq, 0x102u);

  EXPECT_EQ(decode_packet(all[7].bytes, 1024, &p), PKT_DISCARD_NONE);
  EXPECT_TRUE(std::holds_alternative<transport_kpalv>(p));
  EXPECT_EQ(decode_packet(all[8].bytes, 1024, &p), PKT_DISCARD_NONE);
  EXPECT_TRUE(std::holds_alternative<transport_shtdn>(p));
  EXPECT_EQ(decode_packet(all[9].bytes, 1024, &p), PKT_DISCARD_NONE);
  EXPECT_TRUE(std::holds_alternative<transport_rst>(p));

  ASSERT_EQ(decode_packet(all[10].bytes, 1024, &p), PKT_DISCARD_NONE);
  const auto& rd = std::get<transport_redirect>(p);
  EXPECT_EQ(rd.cnct_seq_number, 2);
  EXPECT_EQ(rd.redirected_port, 50001);
  EXPECT_EQ(rd.original_tgt_port, 49221);

  ASSERT_EQ(decode_packet(all[11].bytes, 1024, &p), PKT_DISCARD_NONE);
  const auto& pm = std::get<transport_pmtu>(p);
  EXPECT_EQ(pm.flags, PMTU_FLAG_PROBE);
  EXPECT_EQ(pm.sequence, 5);
  EXPECT_EQ(pm.payload_len, 336);
}

// One field broken at a time, on an otherwise valid packet.
TEST(UdptransCodec, BadBoundsAreDiscarded) {
  // Builds an 8-byte connection header with the given sequence and type, followed by payload bytes
  // of 0x55.
  auto cpkt = [](uint32_t seq, uint8_t type, size_t payload) {
    Bytes b = hex("00000000 00 00 00 00");
    put32(b, 0, seq);
    b[4] = type;
    b.resize(8 + payload, 0x55);
    return b;
  };
  // Builds a nak whose count field is the entry count plus countDelta, and whose total length is
  // changed by lengthDelta bytes, so count and length can be broken separately.
  auto nak = [](std::vector<uint32_t> entries, int countDelta = 0, int lengthDelta = 0) {
    Bytes b = hex("82 00 0000");
    const auto n = static_cast<uint16_t>(static_cast<int>(entries.size()) + countDelta);
    b[2] = static_cast<uint8_t>(n >> 8);
    b[3] = static_cast<uint8_t>(n);
    for (uint32_t e : entries) {
      b.resize(b.size() + 4);
      put32(b, b.size() - 4, e);
    }
    b.resize(static_cast<size_t>(static_cast<int>(b.size()) + lengthDelta), 0);
    return b;
  };
  // Builds a pmtu with the given flags and length field, followed by extra bytes more or fewer
  // than the length says.
  auto pmtu = [](uint8_t flags, uint16_t len, int extra = 0) {
    Bytes b = hex("88 00 0001 0000 0000");
    b[1] = flags;
    b[4] = static_cast<uint8_t>(len >> 8);
    b[5] = static_cast<uint8_t>(len);
    b.resize(static_cast<size_t>(8 + len + extra), 0);
    return b;
  };
  // Nak entries are 4 bytes each: 84 × 4 = 336 fills a 336-byte payload, 85 exceed it, and 510 × 4
  // = 2040.
  std::vector<uint32_t> max336(84, 1);
  std::vector<uint32_t> over336(85, 1);
  std::vector<uint32_t> max2040(510, 1);
  struct Case {
    const char* name;
    Bytes bytes;
    uint16_t payload;
    pkt_discard_reason expect;
  };
  // Sequences use 30 bits, so bit 30 or 31 is invalid. A data payload may reach the payload
  // argument but not exceed it, and a 2049-byte datagram is refused even with payload 2040. A nak
  // range is inclusive and may wrap past 0x3FFFFFFF, but 0 to 0x20000000, half the 2^30 space, is
  // refused.
  const std::vector<Case> cases = {
      {"empty datagram", {}, 1024, PKT_DISCARD_SHORT_HEADER},
      {"datagram of 2049 bytes", cpkt(1, CPKT_DATA, 2041), 2040, PKT_DISCARD_INVALID},
      {"data at the payload size", cpkt(1, CPKT_DATA, 1024), 1024, PKT_DISCARD_NONE},
      {"data one over the payload size", cpkt(1, CPKT_DATA, 1025), 1024, PKT_DISCARD_INVALID},
      {"data of 2040 bytes", cpkt(1, CPKT_DATA, 2040), 2040, PKT_DISCARD_NONE},
      {"sequence with bit 30", cpkt(0x40000000, CPKT_DATA, 0), 1024, PKT_DISCARD_INVALID},
      {"sequence with bit 31", cpkt(0x80000001, CPKT_DATA, 0), 1024, PKT_DISCARD_INVALID},
      {"unknown connection packet type", cpkt(1, 5, 0), 1024, PKT_DISCARD_INVALID},
      {"measurement packet", cpkt(1, CPKT_MEASUREMENT, 0), 1024, PKT_DISCARD_NONE},
      {"shutdown with a payload", cpkt(1, CPKT_SHUTDOWN, 1), 1024, PKT_DISCARD_INVALID},
      {"connect with a payload", cpkt(1, CPKT_CONNECT, 4), 1024, PKT_DISCARD_INVALID},
      {"ack sequence with bit 30", hex("81 00 0001 40000000 00000000 00000001 00000000"), 1024,
       PKT_DISCARD_INVALID},
      {"ack with trailing bytes", hex("81 00 0001 00000001 00000000 00000001 00000000 00"), 1024,
       PKT_DISCARD_NONE},
      {"ack2 sequence with bit 31", hex("83 00 0001 80000000"), 1024, PKT_DISCARD_INVALID},
      {"nak without entries", nak({}), 1024, PKT_DISCARD_INVALID},
      {"nak of 84 entries at payload 336", nak(max336), 336, PKT_DISCARD_NONE},
      {"nak of 85 entries at payload 336", nak(over336), 336, PKT_DISCARD_INVALID},
      {"nak of 510 entries at payload 2040", nak(max2040), 2040, PKT_DISCARD_NONE},
      {"nak count above the entries", nak({1, 2}, +1), 1024, PKT_DISCARD_INVALID},
      {"nak count below the entries", nak({1, 2}, -1), 1024, PKT_DISCARD_INVALID},
      {"nak with a trailing byte", nak({1, 2}, 0, 1), 1024, PKT_DISCARD_INVALID},
      {"nak ending in a range start", nak({1, 3 | kNakRangeBit}), 1024, PKT_DISCARD_INVALID},
      {"nak range whose end is a range start", nak({1 | kNakRangeBit, 3 | kNakRangeBit, 4}), 1024,
       PKT_DISCARD_INVALID},
      {"nak range inverted", nak({9 | kNakRangeBit, 5}), 1024, PKT_DISCARD_INVALID},
      {"nak range across the wrap", nak({0x3FFFFFFE | kNakRangeBit, 1}), 1024, PKT_DISCARD_NONE},
      {"nak range of one sequence", nak({7 | kNakRangeBit, 7}), 1024, PKT_DISCARD_NONE},
      {"nak range over half the space", nak({0 | kNakRangeBit, 0x20000000}), 1024,
       PKT_DISCARD_INVALID},
      {"nak entry with bit 30", nak({0x40000001}), 1024, PKT_DISCARD_INVALID},
      {"nak range end with bit 30", nak({1 | kNakRangeBit, 0x40000002}), 1024, PKT_DISCARD_INVALID},
      {"redirect to port 0", hex("87 00 0001 0000 c045"), 1024, PKT_DISCARD_INVALID},
      {"pmtu of 336", pmtu(PMTU_FLAG_PROBE, 336), 1024, PKT_DISCARD_NONE},
      {"pmtu of 2040", pmtu(PMTU_FLAG_ECHO | PMTU_FLAG_CONFIRM, 2040), 1024, PKT_DISCARD_NONE},
      {"pmtu of 335", pmtu(PMTU_FLAG_PROBE, 335), 1024, PKT_DISCARD_INVALID},
      {"pmtu of 2041", pmtu(PMTU_FLAG_PROBE, 2041, -1), 1024, PKT_DISCARD_INVALID},
      {"pmtu shorter than its length", pmtu(PMTU_FLAG_PROBE, 528, -1), 1024, PKT_DISCARD_INVALID},
      {"pmtu longer than its length", pmtu(PMTU_FLAG_PROBE, 528, 1), 1024, PKT_DISCARD_INVALID},
      {"pmtu without flags", pmtu(0, 528), 1024, PKT_DISCARD_INVALID},
      {"pmtu with an unknown flag", pmtu(8 | PMTU_FLAG_PROBE, 528), 1024, PKT_DISCARD_INVALID},
      {"connect initial sequence with bit 30",
       [] {
         // Breaks only the initial sequence field, at offset 4, of an otherwise valid connect.
         Bytes b = encoded(sampleConnect(7));
         put32(b, 4, 0x40000000);
         return b;
       }(),
       1024, PKT_DISCARD_INVALID},
      {"relay command type", hex("89 01 0001 00000000"), 1024, PKT_DISCARD_INVALID},
      {"relay response type", hex("8a 01 0001 00000000"), 1024, PKT_DISCARD_INVALID},
      {"type 255", hex("ff"), 1024, PKT_DISCARD_INVALID},
  };
  // pmtu lengths must lie in 336 to 2040 and match the bytes present, and flags must be non-empty
  // and known. The relay command and response types are refused like type 255.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.bytes, c.payload), c.expect);
  }
}

TEST(UdptransCodec, PayloadBoundsAndTexts) {
  // Payload sizes from 336 to 2040 inclusive are acceptable; 0 is not.
  EXPECT_FALSE(payload_size_acceptable(0));
  EXPECT_FALSE(payload_size_acceptable(335));
  EXPECT_TRUE(payload_size_acceptable(336));
  EXPECT_TRUE(payload_size_acceptable(2040));
  EXPECT_FALSE(payload_size_acceptable(2041));

  EXPECT_STREQ(pkt_discard_reason_text(PKT_DISCARD_INVALID), "Invalid or malformed packet");
  EXPECT_STREQ(pkt_discard_reason_text(PKT_DISCARD_SHORT_HEADER),
               "The packet header is incomplete");
  EXPECT_STREQ(pkt_discard_reason_text(PKT_DISCARD_MEASUREMENT), "Measurement complete");
  // Any value outside the known reasons, whether above the range or negative, maps to the fallback
  // text.
  EXPECT_STREQ(pkt_discard_reason_text(13), "Reason unknown");
  EXPECT_STREQ(pkt_discard_reason_text(-1), "Reason unknown");

  struct Kind {
    uint8_t type;
    const char* text;
  };
  // Unnamed codes among both the low connection types and the transport types give "unknown", for
  // example 5 and 137.
  const std::vector<Kind> kinds = {
      {0, "connect"},
      {1, "data"},
      {4, "measurement"},
      {5, "unknown"},
      {128, "transport connect"},
      {130, " transport nak"},
      {133, "transport shutdown"},
      {134, "transport reset"},
      {136, "transport pmtu"},
      {137, "unknown"},
  };
  for (const auto& k : kinds)
    EXPECT_STREQ(pkt_kind_text(k.type), k.text) << int(k.type);
}

TEST(UdptransCodec, EncodersRefuseWhatTheWireCannotCarry) {
  Bytes out(kMaxDatagram);
  connection_pkt cp;
  // Bit 30 is set, so the header encoder refuses what the decoder would also refuse.
  cp.sequence = 0x40000000;
  EXPECT_EQ(encode_cpkt_header(cp, out), 0u);
  EXPECT_EQ(encode_ack({0, 1, 0x40000000, 0, 0, 0}, out), 0u);
  EXPECT_EQ(encode_ack2({1, 0x80000000}, out), 0u);
  // An empty nak and a nak one entry past kMaxNakEntries are both refused.
  EXPECT_EQ(encode_nak({}, out), 0u);
  const std::vector<uint32_t> tooMany(kMaxNakEntries + 1, 1);
  EXPECT_EQ(encode_nak(tooMany, out), 0u);
  // A pmtu payload of 2041 is above the 2040 maximum.
  EXPECT_EQ(encode_pmtu({PMTU_FLAG_PROBE, 1, 2041}, out), 0u);
  // 19 bytes is one short of the 20-byte ack, so the encoder refuses rather than write part of it.
  Bytes small(19);
  EXPECT_EQ(encode_ack({0, 1, 1, 0, 0, 0}, small), 0u);
  // One byte short of the 344-byte version 7 connect.
  Bytes short343(343);
  EXPECT_EQ(encode_cnct(sampleConnect(7), short343), 0u);
}

}  // namespace
