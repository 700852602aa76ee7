// HTTP tunnel cores without I/O: segment coding (literal bytes, limits, every prefix), the four
// request header texts, and the response head parser fed whole, split at every byte and byte by
// byte.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/httptrans_request.hpp"
#include "transport/httptrans_response.hpp"
#include "transport/httptrans_segments.hpp"

namespace {

using namespace httptrans;
using Bytes = std::vector<uint8_t>;

// The characters of text as bytes, with no terminating zero.
Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// A segment header: type, sequence number, 24-bit length (big-endian).
Bytes segment_header(uint8_t type, uint32_t seq, uint32_t length) {
  return {type,
          static_cast<uint8_t>(seq >> 24),
          static_cast<uint8_t>(seq >> 16),
          static_cast<uint8_t>(seq >> 8),
          static_cast<uint8_t>(seq),
          static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

Bytes make_segment(uint8_t type, uint32_t seq, const Bytes& payload) {
  // The header takes the payload's size, so the result is always 8 + payload.size() bytes.
  Bytes out = segment_header(type, seq, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  // Joins the parts in order into one byte vector.
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- burst counts --------------------------------------------------------------------------

TEST(HttpTransBurstCounts, IncludedAndCapacityPerDataSegmentCount) {
  // Capacity is 64 minus the data segment count but never below 1, and included is the count
  // capped at 65535: 10 gives 10 and 54, 64 gives 64 and 1, 70000 gives 65535 and 1.
  struct Case {
    size_t segments;
    uint16_t included;
    uint16_t capacity;
  };
  const Case cases[] = {{0, 0, 64},    {1, 1, 63},        {10, 10, 54},
                        {63, 63, 1},   {64, 64, 1},       {65, 65, 1},
                        {256, 256, 1}, {65535, 65535, 1}, {70000, 65535, 1}};
  for (const Case& c : cases) {
    const burst_counts counts = compute_burst_counts(c.segments);
    EXPECT_EQ(counts.included, c.included) << c.segments;
    EXPECT_EQ(counts.capacity, c.capacity) << c.segments;
  }
}

// ---- request content ------------------------------------------------------------------------

TEST(HttpTransRequestContent, ConnectIsOneTunnelRequestSegmentOfNineBytes) {
  Bytes buffer(1024, 0xEE);
  request_content content(buffer);
  uint32_t seq = 7;
  content.build_connect(seq);
  // One segment of type 0x05 with seq 7, a length of 1 and a one-byte payload; building it
  // advances seq from 7 to 8 and counts no data segment.
  const Bytes expected = {0x05, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x01, 0x02};
  EXPECT_EQ(Bytes(content.bytes().begin(), content.bytes().end()), expected);
  EXPECT_EQ(content.size(), 9u);
  EXPECT_EQ(seq, 8u);
  EXPECT_EQ(content.data_segments(), 0u);
}

TEST(HttpTransRequestContent, ExchangeCarriesOpenBurstCountsAndDataInOrder) {
  struct Case {
    size_t dataSegments;
    uint16_t included;
    uint16_t capacity;
  };
  const Case cases[] = {{0, 0, 64}, {2, 2, 62}, {10, 10, 54}, {64, 64, 1}, {70, 70, 1}};
  const Bytes id = bytes_of("session-id");
  for (const Case& c : cases) {
    Bytes buffer(kMaxContentLength);
    request_content content(buffer);
    // Open takes 0xFFFFFFFE, the two bursts 0xFFFFFFFF and 0, and data starts at 1, so after n
    // data segments seq is 1 + n.
    uint32_t seq = 0xFFFFFFFE;  // numbers wrap across the 32-bit range
    content.begin_exchange(id, seq);
    Bytes expected = concat({make_segment(TUNNEL_OPEN, 0xFFFFFFFE, id),
                             make_segment(TUNNEL_BURST, 0xFFFFFFFF, {0, 0}),
                             make_segment(TUNNEL_BURST, 0, {0, 0})});
    // The last segment is 8 header bytes plus the 2-byte capacity, so the included count sits 12
    // bytes from the end, in the first burst's payload.
    const size_t countsAt = expected.size() - 4 - kSegmentHeaderSize;  // "included" payload
    expected[countsAt] = static_cast<uint8_t>(c.included >> 8);
    expected[countsAt + 1] = static_cast<uint8_t>(c.included);
    expected[expected.size() - 2] = static_cast<uint8_t>(c.capacity >> 8);
    expected[expected.size() - 1] = static_cast<uint8_t>(c.capacity);
    for (size_t i = 0; i < c.dataSegments; ++i) {
      // Payload i is i * 100 + 1 bytes of value i, e.g. 201 bytes of 2 for i = 2, so data segments
      // differ in size and content.
      const Bytes payload(i * 100 + 1, static_cast<uint8_t>(i));
      ASSERT_TRUE(content.append_data(payload, seq));
      const Bytes seg = make_segment(TUNNEL_DATA, static_cast<uint32_t>(1 + i), payload);
      expected.insert(expected.end(), seg.begin(), seg.end());
    }
    // The counts depend on the data segments added after begin_exchange, so the content is
    // compared only after finish.
    content.finish();
    EXPECT_EQ(Bytes(content.bytes().begin(), content.bytes().end()), expected) << c.dataSegments;
    EXPECT_EQ(content.data_segments(), c.dataSegments);
    EXPECT_EQ(seq, static_cast<uint32_t>(1 + c.dataSegments));
  }
}

TEST(HttpTransRequestContent, AppendDataRefusesWhatDoesNotFitAndLeavesContentAlone) {
  // As the exact-fit and one-short cases show, after begin_exchange with the longest session id a
  // buffer of head + 8 + n holds exactly one more segment with an n-byte payload.
  const Bytes id(kMaxSessionIdLength, 0x11);
  const size_t head = kMinRequestBuffer;
  struct Case {
    const char* name;
    size_t bufferSize;
    size_t payloadSize;
    bool begin;
    bool accepted;
  };
  const Case cases[] = {
      {"largest data payload", head + 8 + kMaxDataPayload, kMaxDataPayload, true, true},
      {"payload above the limit", 1 << 20, kMaxDataPayload + 1, true, false},
      {"exactly fills the buffer", head + 8 + 100, 100, true, true},
      {"one byte short", head + 8 + 100, 101, true, false},
      {"no exchange begun", 1 << 20, 10, false, false},
  };
  for (const Case& c : cases) {
    Bytes buffer(c.bufferSize);
    request_content content(buffer);
    uint32_t seq = 5;
    if (c.begin)
      content.begin_exchange(id, seq);
    // A refused append must leave size, sequence number and data segment count as they were.
    const size_t sizeBefore = content.size();
    const uint32_t seqBefore = seq;
    const Bytes payload(c.payloadSize, 0xAB);
    EXPECT_EQ(content.append_data(payload, seq), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(content.size(), sizeBefore + kSegmentHeaderSize + c.payloadSize) << c.name;
      EXPECT_EQ(seq, seqBefore + 1) << c.name;
      EXPECT_EQ(content.data_segments(), 1u) << c.name;
    } else {
      EXPECT_EQ(content.size(), sizeBefore) << c.name;
      EXPECT_EQ(seq, seqBefore) << c.name;
      EXPECT_EQ(content.data_segments(), 0u) << c.name;
    }
  }
}

TEST(HttpTransRequestContent, TooSmallBufferLeavesContentEmpty) {
  const Bytes id(kMaxSessionIdLength, 0x22);
  // One byte below the minimum: begin_exchange writes nothing and keeps seq, and finish still
  // leaves the content empty.
  Bytes buffer(kMinRequestBuffer - 1);
  request_content content(buffer);
  uint32_t seq = 3;
  content.begin_exchange(id, seq);
  content.finish();
  EXPECT_EQ(content.size(), 0u);
  EXPECT_EQ(seq, 3u);

  // A connect segment needs 9 bytes, so an 8-byte buffer gets none and seq stays 3.
  Bytes tiny(8);
  request_content connect(tiny);
  connect.build_connect(seq);
  EXPECT_EQ(connect.size(), 0u);
  EXPECT_EQ(seq, 3u);
}

TEST(HttpTransRequestContent, ContentIsCappedAtTheLargestRequest) {
  // The buffer has room for four more largest payloads than the cap, so the refusal that ends the
  // loop comes from kMaxContentLength, not from the buffer.
  Bytes buffer(kMaxContentLength + 4 * kMaxDataPayload);
  request_content content(buffer);
  uint32_t seq = 0;
  content.begin_exchange(bytes_of("x"), seq);
  const Bytes payload(kMaxDataPayload, 1);
  while (content.append_data(payload, seq)) {
  }
  EXPECT_LE(content.size(), kMaxContentLength);
  // The content stops only when one more largest data segment would pass the cap.
  EXPECT_GT(content.size() + kSegmentHeaderSize + kMaxDataPayload, kMaxContentLength);
}

TEST(HttpTransRequestContent, ParsesBackSegmentBySegment) {
  Bytes buffer(1 << 20);
  request_content content(buffer);
  uint32_t seq = 100;
  content.begin_exchange(bytes_of("id-42"), seq);
  const Bytes first(kMaxDataPayload, 0x5A);
  const Bytes second = bytes_of("tail");
  ASSERT_TRUE(content.append_data(first, seq));
  ASSERT_TRUE(content.append_data(second, seq));
  content.finish();

  struct Expected {
    uint8_t type;
    uint32_t seq;
    Bytes payload;
  };
  // Two data segments give included {0, 2} and capacity {0, 62}, that is 64 - 2, with numbers
  // running from 100 to 104.
  const Expected expected[] = {{TUNNEL_OPEN, 100, bytes_of("id-42")},
                               {TUNNEL_BURST, 101, {0, 2}},
                               {TUNNEL_BURST, 102, {0, 62}},
                               {TUNNEL_DATA, 103, first},
                               {TUNNEL_DATA, 104, second}};
  std::span<const uint8_t> rest = content.bytes();
  for (const Expected& e : expected) {
    segment out{};
    size_t consumed = 0;
    // Passing the bytes left as contentLeft makes the content end exactly at the buffer's end.
    ASSERT_EQ(parse_segment(rest, rest.size(), out, consumed), segment_result::complete);
    EXPECT_EQ(out.type, e.type);
    EXPECT_EQ(out.seq, e.seq);
    // The payload is compared by value; parse_checked separately checks that it points into the
    // input.
    EXPECT_EQ(Bytes(out.payload.begin(), out.payload.end()), e.payload);
    rest = rest.subspan(consumed);
  }
  EXPECT_TRUE(rest.empty());
}

// ---- segment parsing ------------------------------------------------------------------------

struct ParseCase {
  const char* name;
  // contentLeft counts from the segment's start, so a segment that is exactly the rest has 8 plus
  // its payload length.
  Bytes bytes;         // header and whatever payload bytes exist
  size_t contentLeft;  // content left, counted from the segment's first byte
  segment_result whole;
};

// The result for `bytes`, checking the outputs that go with it.
segment_result parse_checked(std::span<const uint8_t> bytes, size_t contentLeft) {
  segment out{};
  // consumed starts at 99 so a parse that is not complete is seen to write 0; a complete one must
  // point payload into the input, not at a copy.
  size_t consumed = 99;
  const segment_result r = parse_segment(bytes, contentLeft, out, consumed);
  if (r == segment_result::complete) {
    EXPECT_EQ(consumed, kSegmentHeaderSize + out.payload.size());
    EXPECT_EQ(out.payload.data(), bytes.data() + kSegmentHeaderSize);
  } else {
    EXPECT_EQ(consumed, 0u);
  }
  return r;
}

TEST(HttpTransParseSegment, LimitsAreJudgedAsSoonAsTheHeaderIsPresent) {
  const auto seg = [](uint8_t type, size_t length) {
    return make_segment(type, 9, Bytes(length, 0x33));
  };
  const size_t big = 1 << 20;
  // Open payloads may reach 64 bytes and data payloads 32000; close and unknown types have only
  // the content's limit; a data length of 32001 with 12 bytes of content gives data_too_long, so
  // the type limit is judged before the content room.
  const ParseCase cases[] = {
      {"open 64", seg(TUNNEL_OPEN, 64), big, segment_result::complete},
      {"open 65", seg(TUNNEL_OPEN, 65), big, segment_result::open_too_long},
      {"data 32000", seg(TUNNEL_DATA, 32000), big, segment_result::complete},
      {"data 32001", seg(TUNNEL_DATA, 32001), big, segment_result::data_too_long},
      {"close has no limit", seg(TUNNEL_CLOSE, 40000), big, segment_result::complete},
      {"unknown type", seg(77, 40000), big, segment_result::complete},
      {"empty payload", seg(TUNNEL_DATA, 0), 8, segment_result::complete},
      {"exactly the content left", seg(TUNNEL_DATA, 10), 18, segment_result::complete},
      {"final segment one byte short", seg(TUNNEL_DATA, 10), 17, segment_result::past_content},
      {"huge length in the last segment", segment_header(TUNNEL_STATS, 1, 0xFFFFFF), 12,
       segment_result::past_content},
      {"data limit before content", segment_header(TUNNEL_DATA, 1, 32001), 12,
       segment_result::data_too_long},
      {"less than a header left", Bytes{1, 2, 3}, 3, segment_result::past_content},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_checked(c.bytes, c.contentLeft), c.whole);
    // Every shorter prefix: an error is known from the eighth byte on, a good segment waits.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      const std::span<const uint8_t> prefix(c.bytes.data(), n);
      const segment_result partial = parse_checked(prefix, c.contentLeft);
      // A 10-byte data segment needs 18 bytes of content, so with 17 its header alone already
      // gives past_content; with contentLeft below 8 even the empty prefix is past_content.
      if (c.contentLeft < kSegmentHeaderSize)
        EXPECT_EQ(partial, segment_result::past_content) << n;
      else if (n < kSegmentHeaderSize || c.whole == segment_result::complete)
        EXPECT_EQ(partial, segment_result::need_more) << n;
      else
        EXPECT_EQ(partial, c.whole) << n;
    }
  }
}

TEST(HttpTransParseSegment, BytesBeyondTheContentAreNotLookedAt) {
  // 8 header bytes and "abcd" make 12, so contentLeft 12 ends the content exactly before "next".
  const Bytes bytes = concat({make_segment(TUNNEL_DATA, 1, bytes_of("abcd")), bytes_of("next")});
  segment out{};
  size_t consumed = 0;
  // Only the segment itself is content: the bytes after it belong to nothing.
  EXPECT_EQ(parse_segment(bytes, 12, out, consumed), segment_result::complete);
  EXPECT_EQ(consumed, 12u);
  // Content ends inside the header: the header can never complete.
  EXPECT_EQ(parse_segment(bytes, 7, out, consumed), segment_result::past_content);
  EXPECT_EQ(consumed, 0u);
}

// ---- request header -------------------------------------------------------------------------

struct HeaderRun {
  request_header result;
  std::string text;
};

HeaderRun build(const request_target& target, int64_t unique, const Bytes& content,
                size_t bufferSize = kHeaderBufferSize) {
  // Filled with 'Z' so a missing terminator would be seen; the terminator is checked only when the
  // header fits with room left.
  std::vector<char> out(bufferSize, 'Z');
  HeaderRun run;
  run.result = build_request_header(out, target, unique, content);
  run.text.assign(out.data(), run.result.length);
  if (run.result.error == header_error::none && run.result.length < bufferSize) {
    EXPECT_EQ(out[run.result.length], '\0');
  }
  return run;
}

TEST(HttpTransRequestHeader, FourTextsWholeAndExact) {
  // The nine connect-segment bytes are small enough for a GET, which carries them in the cookie as
  // 12 characters; the 2048-byte body makes a POST with Content-Length and no cookie.
  const Bytes connect = {0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02};
  const Bytes body(2048, 0x42);
  const std::string getTail =
      "HTTP-Version: HTTP/1.1\n"
      "Content-Type: application/x-www-form-urlencoded; charset=UTF8\n"
      "Proxy-Connection: Keep-Alive\n"
      "Cookie: p=BQAAAAAAAAEC\n"
      "User-Agent: Halvoric HTTP Tunnel Client\n"
      "Host: tunnel.example:8080\n"
      "Accept: text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2\n"
      "Connection: keep-alive\n"
      "\n";
  const std::string postTail =
      "HTTP-Version: HTTP/1.1\n"
      "Content-Type: application/x-www-form-urlencoded; charset=UTF8\n"
      "Proxy-Connection: Keep-Alive\n"
      "User-Agent: Halvoric HTTP Tunnel Client\n"
      "Host: tunnel.example:8080\n"
      "Content-Length: 2048\n"
      "Accept: text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2\n"
      "Connection: keep-alive\n"
      "\n";
  struct Case {
    bool viaProxy;
    const Bytes* content;
    std::string expected;
  };
  // Through a proxy only the request line changes, to the absolute form naming server and port;
  // every header line stays the same.
  const Case cases[] = {
      {false, &connect, "GET /halvoric/tunnel/v2/http?unique=1700000000123 HTTP/1.1\n" + getTail},
      {true, &connect,
       "GET http://tunnel.example:8080/halvoric/tunnel/v2/http?unique=1700000000123 HTTP/1.1\n" +
           getTail},
      {false, &body, "POST /halvoric/tunnel/v2/http?unique=1700000000123 HTTP/1.1\n" + postTail},
      {true, &body,
       "POST http://tunnel.example:8080/halvoric/tunnel/v2/http?unique=1700000000123 HTTP/1.1\n" +
           postTail},
  };
  for (const Case& c : cases) {
    const HeaderRun run = build({"tunnel.example", 8080, c.viaProxy}, 1700000000123, *c.content);
    EXPECT_EQ(run.result.error, header_error::none);
    EXPECT_EQ(run.text, c.expected);
    EXPECT_EQ(run.result.length, c.expected.size());
    // isGet and cookieLength follow the content alone, not whether a proxy is used.
    EXPECT_EQ(run.result.isGet, c.content == &connect);
    EXPECT_EQ(run.result.cookieLength, c.content == &connect ? 12u : 0u);
  }
}

std::string cookie_of(const std::string& header) {
  const std::string key = "\nCookie: p=";
  const size_t at = header.find(key);
  if (at == std::string::npos)
    return "<none>";
  const size_t start = at + key.size();
  return header.substr(start, header.find('\n', start) - start);
}

TEST(HttpTransRequestHeader, GetOrPostByContentSizeWithUrlSafePaddedCookie) {
  struct Case {
    Bytes content;
    bool isGet;
    std::string cookieStart;  // what the cookie begins with
    size_t cookieLength;
    std::string cookieEnd;
  };
  // Up to 2047 bytes is a GET, 2048 on a POST; empty content still gives an empty cookie; the
  // cookie is base64 with '-', '_' and '=' padding: 0xFB 0xFF splits into 62, 63, 60, giving
  // "-_8=", and 2047 bytes need 683 groups, 2732 characters, the last from one 0xFF byte, "_w==".
  const Case cases[] = {
      {{}, true, "", 0, ""},
      {{0xFB, 0xFF}, true, "-_8=", 4, "-_8="},
      {{0xFB, 0xFF, 0xBF, 0x01}, true, "-_-_", 8, "AQ=="},
      {Bytes(2047, 0xFF), true, "____", 2732, "_w=="},
      {Bytes(2048, 0xFF), false, "<none>", 0, "<none>"},
      {Bytes(100000, 0), false, "<none>", 0, "<none>"},
  };
  for (const Case& c : cases) {
    const HeaderRun run = build({"h", 1, false}, 5, c.content);
    ASSERT_EQ(run.result.error, header_error::none) << c.content.size();
    EXPECT_EQ(run.result.isGet, c.isGet) << c.content.size();
    EXPECT_EQ(run.text.rfind(c.isGet ? "GET " : "POST ", 0), 0u);
    const std::string cookie = cookie_of(run.text);
    // A POST has no cookie and must state the content size instead.
    if (!c.isGet) {
      EXPECT_EQ(cookie, "<none>");
      const std::string length = "\nContent-Length: " + std::to_string(c.content.size()) + "\n";
      EXPECT_NE(run.text.find(length), std::string::npos) << c.content.size();
      continue;
    }
    EXPECT_EQ(cookie.size(), c.cookieLength);
    EXPECT_EQ(run.result.cookieLength, c.cookieLength);
    EXPECT_EQ(cookie.substr(0, c.cookieStart.size()), c.cookieStart);
    EXPECT_EQ(cookie.substr(cookie.size() - c.cookieEnd.size()), c.cookieEnd);
    EXPECT_EQ(run.text.find("Content-Length"), std::string::npos);
  }
}

TEST(HttpTransRequestHeader, OverflowAtTheBufferSize) {
  // The header grows one byte per character of the server name.
  const HeaderRun base = build({"a", 443, false}, 1, Bytes(3000));
  ASSERT_EQ(base.result.error, header_error::none);
  // The fitting name makes the header exactly kHeaderBufferSize - 1 bytes, leaving one byte for
  // the terminator; "a" already counts one character, hence the 1 +.
  const size_t fitting = 1 + (kHeaderBufferSize - 1 - base.result.length);  // 16383 bytes
  struct Case {
    size_t nameLength;
    size_t bufferSize;
    header_error error;
  };
  // A buffer four times as large still overflows, so the limit is kHeaderBufferSize whatever
  // buffer is given.
  const Case cases[] = {
      {fitting, kHeaderBufferSize, header_error::none},
      {fitting + 1, kHeaderBufferSize, header_error::overflow},
      {fitting + 1, 4 * kHeaderBufferSize, header_error::overflow},
      {100000, kHeaderBufferSize, header_error::overflow},
  };
  for (const Case& c : cases) {
    const std::string name(c.nameLength, 'n');
    const HeaderRun run = build({name, 443, false}, 1, Bytes(3000), c.bufferSize);
    EXPECT_EQ(run.result.error, c.error) << c.nameLength;
    // On success the header fills the limit exactly; on overflow the reported length is 0.
    EXPECT_EQ(run.result.length, c.error == header_error::none ? kHeaderBufferSize - 1 : 0u);
  }
}

TEST(HttpTransRequestHeader, ServerNameThatWouldBreakTheHeaderIsRefused) {
  // Newline, space, tab, CR, DEL and non-ASCII bytes each give invalid_target with length 0; a
  // dotted IPv4 address passes.
  const char* const refused[] = {"evil\nX-Injected: 1", "a b", "tab\tname", "cr\r", "\x7F",
                                 "caf\xC3\xA9"};
  for (const char* name : refused) {
    const HeaderRun run = build({name, 80, true}, 1, Bytes(9));
    EXPECT_EQ(run.result.error, header_error::invalid_target) << name;
    EXPECT_EQ(run.result.length, 0u);
  }
  const HeaderRun ok = build({"10.0.0.1", 80, true}, 1, Bytes(9));
  EXPECT_EQ(ok.result.error, header_error::none);
}

// ---- response head --------------------------------------------------------------------------

// Records every observer call in one line of text.
class recording_observer : public response_head_observer {
 public:
  std::string log;
  void status_line(std::string_view line, bool ok) override {
    log += (ok ? "ok[" : "failed[") + std::string(line) + "]";
  }
  void invalid_content_length(std::string_view line) override {
    log += "invalid[" + std::string(line) + "]";
  }
  // States log as "state" plus the number, so a case's log shows the order of status, length and
  // state events.
  void state_changed(int newState) override { log += "state" + std::to_string(newState); }
};

struct HeadResult {
  bool done;
  int error;
  size_t length;
  int state;
  size_t consumed;
  std::string log;
};

// Compares every field so a failing EXPECT_EQ prints both whole results through operator<<.
bool operator==(const HeadResult& a, const HeadResult& b) {
  return a.done == b.done && a.error == b.error && a.length == b.length && a.state == b.state &&
         a.consumed == b.consumed && a.log == b.log;
}

std::ostream& operator<<(std::ostream& os, const HeadResult& r) {
  return os << "{done=" << r.done << " error=" << r.error << " length=" << r.length
            << " state=" << r.state << " consumed=" << r.consumed << " log=" << r.log << "}";
}

// Feeds `input` in pieces ending at each of `cuts` (ascending) and then the rest; a piece is
// fed again from where the parser stopped until it is used up or the head is done.
HeadResult feed_pieces(response_head_parser& parser, std::string_view input,
                       const std::vector<size_t>& cuts) {
  recording_observer observer;
  HeadResult r{};
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  for (const size_t end : ends) {
    const auto* base = reinterpret_cast<const uint8_t*>(input.data());
    // feed returns how many bytes of the piece it used.
    const size_t used = parser.feed(std::span<const uint8_t>(base + from, end - from), &observer);
    EXPECT_LE(used, end - from);
    r.consumed += used;
    // Once done, the bytes left in the piece are content and are never fed.
    if (parser.done())
      break;
    // Before done, unused bytes would be lost, since the next piece starts at end.
    EXPECT_EQ(used, end - from) << "stopped before the end of the head";
    from = end;
  }
  r.done = parser.done();
  r.error = parser.error();
  r.length = parser.content_length();
  r.state = parser.state();
  r.log = observer.log;
  return r;
}

HeadResult feed_fresh(std::string_view input, const std::vector<size_t>& cuts) {
  response_head_parser parser;
  // reset puts the new parser in its starting state before the first feed.
  parser.reset();
  return feed_pieces(parser, input, cuts);
}

// The same result whole, split in two at every position, and byte by byte.
void expect_split_invariant(std::string_view input, const HeadResult& expected, size_t stride) {
  EXPECT_EQ(feed_fresh(input, {}), expected) << "whole";
  // cut runs from 0 to the full size, so an empty first or last piece is fed too.
  for (size_t cut = 0; cut <= input.size(); cut += stride)
    EXPECT_EQ(feed_fresh(input, {cut}), expected) << "split at " << cut;
  std::vector<size_t> every;
  // Cuts at 1 to size - 1 give pieces of one byte each.
  for (size_t i = 1; i < input.size(); ++i)
    every.push_back(i);
  EXPECT_EQ(feed_fresh(input, every), expected) << "byte by byte";
}

// Short names for the two states the head cases end in.
constexpr int kLooking = LOOKING_FOR_CONTENT_LENGTH;
constexpr int kFlushing = FLUSHING_HTTP_HEADERS;

struct HeadCase {
  const char* name;
  std::string head;     // consumed as the head
  std::string content;  // bytes after the head, never consumed
  bool done;
  int error;
  size_t length;
  int state;
  std::string log;
};

// The log of an accepted "HTTP/1.1 200 OK" status line followed by its state change.
const std::string kOk = "ok[HTTP/1.1 200 OK]state2";
// Nine bytes, matching the Content-Length of 9 in most heads; the parser must leave them
// unconsumed.
const std::string kContent = std::string("\x02\x00\x00\x00\x01\x00\x00\x01Z", 9);

std::vector<HeadCase> head_cases() {
  // After a valid nonzero length, a final CR makes the parser wait for the next byte and take it
  // if LF ("mixed"); otherwise it ends at the CR and the LF stays with the content ("404"); the
  // status must read 200 OK, any case; lengths allow blanks, tabs and leading zeros before the
  // digits but nothing after; the first valid length wins, invalid ones before it are logged, and
  // 8388609 or more is EMSGSIZE.
  return {
      {"crlf", "HTTP/1.1 200 OK\r\nServer: t\r\nContent-Length: 9\r\nX: y\r\n\r\n", kContent, true,
       0, 9, kFlushing, kOk + "state3"},
      {"bare lf", "HTTP/1.1 200 OK\nContent-Length: 9\n\n", kContent, true, 0, 9, kFlushing,
       kOk + "state3"},
      {"bare cr", "HTTP/1.1 200 OK\rContent-Length: 9\r\r", kContent, true, 0, 9, kFlushing,
       kOk + "state3"},
      {"mixed", "HTTP/1.0 200 OK\nX-A: 1\rContent-length: \t 9\r\nX-B: 2\r\r\n", kContent, true, 0,
       9, kFlushing, "ok[HTTP/1.0 200 OK]state2state3"},
      {"lower case", "http/1.1 200 ok\r\ncontent-LENGTH: 9\r\n\r\n", kContent, true, 0, 9,
       kFlushing, "ok[http/1.1 200 ok]state2state3"},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r", "\n" + kContent, true,
       ECONNREFUSED, 0, kFlushing, "failed[HTTP/1.1 404 Not Found]state3"},
      {"trailing blank on status", "HTTP/1.1 200 OK \nContent-Length: 9\n\n", kContent, true,
       ECONNREFUSED, 0, kFlushing, "failed[HTTP/1.1 200 OK ]state3"},
      {"other reason phrase", "HTTP/1.1 200 Fine\nContent-Length: 9\n\n", kContent, true,
       ECONNREFUSED, 0, kFlushing, "failed[HTTP/1.1 200 Fine]state3"},
      {"largest length", "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n", kContent, true, 0,
       8388608, kFlushing, kOk + "state3"},
      {"length too large", "HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r", "\n" + kContent,
       true, EMSGSIZE, 0, kLooking, kOk + "invalid[Content-Length: 8388609]"},
      {"beyond 32 bits", "HTTP/1.1 200 OK\nContent-Length: 99999999999999999999999\n\n", kContent,
       true, EMSGSIZE, 0, kLooking, kOk + "invalid[Content-Length: 99999999999999999999999]"},
      {"no blank after the colon", "HTTP/1.1 200 OK\nContent-Length:123\n\n", kContent, true, 0,
       123, kFlushing, kOk + "state3"},
      {"leading zeros", "HTTP/1.1 200 OK\nContent-Length: 0009\n\n", kContent, true, 0, 9,
       kFlushing, kOk + "state3"},
      {"letter after digits", "HTTP/1.1 200 OK\nContent-Length: 12a\n\n", kContent, true, EMSGSIZE,
       0, kLooking, kOk + "invalid[Content-Length: 12a]"},
      {"trailing blank on length", "HTTP/1.1 200 OK\nContent-Length: 12 \n\n", kContent, true,
       EMSGSIZE, 0, kLooking, kOk + "invalid[Content-Length: 12 ]"},
      {"sign", "HTTP/1.1 200 OK\nContent-Length: -5\n\n", kContent, true, EMSGSIZE, 0, kLooking,
       kOk + "invalid[Content-Length: -5]"},
      {"blanks only", "HTTP/1.1 200 OK\nContent-Length:  \n\n", kContent, true, EMSGSIZE, 0,
       kLooking, kOk + "invalid[Content-Length:  ]"},
      {"zero is no length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r", "\n" + kContent, true, 0,
       0, kFlushing, kOk + "state3"},
      {"missing", "HTTP/1.1 200 OK\r\nServer: t\r\n\r", "\n" + kContent, true, 0, 0, kLooking, kOk},
      {"invalid then valid", "HTTP/1.1 200 OK\nContent-Length: x\nContent-Length: 9\n\n", kContent,
       true, 0, 9, kFlushing, kOk + "invalid[Content-Length: x]state3"},
      {"second length ignored", "HTTP/1.1 200 OK\nContent-Length: 9\nContent-Length: x\n\n",
       kContent, true, 0, 9, kFlushing, kOk + "state3"},
      {"name needs the colon", "HTTP/1.1 200 OK\nContent-Length 9\nContent-Lengthy: 9\n\n",
       kContent, true, 0, 0, kLooking, kOk},
      {"empty first line", "\n", "HTTP/1.1 200 OK\n\n", true, ECONNREFUSED, 0, kFlushing,
       "failed[]state3"},
      {"head unfinished", "HTTP/1.1 200 OK\r\nContent-Le", "", false, 0, 0, kLooking, kOk},
      {"cr at the end waits for the next byte", "HTTP/1.1 200 OK\rContent-Length: 9\r\r", "", false,
       0, 9, kFlushing, kOk + "state3"},
  };
}

TEST(HttpTransResponseHead, SameResultWholeSplitAndByteByByte) {
  for (const HeadCase& c : head_cases()) {
    SCOPED_TRACE(c.name);
    const std::string input = c.head + c.content;
    // The head, never the content, must be consumed in every split.
    const HeadResult expected{c.done, c.error, c.length, c.state, c.head.size(), c.log};
    expect_split_invariant(input, expected, 1);
  }
}

TEST(HttpTransResponseHead, LongLinesAreCutAtTheLineLimit) {
  // A header line three times the limit is skipped and must not disturb the lines after it.
  const std::string longName = "X-Long: " + std::string(3 * kHeaderLineMax, 'v');
  const std::string okLine = "HTTP/1.1 200 OK";
  const std::string longStatus = okLine + std::string(kHeaderLineMax, ' ');
  // A length line of exactly the limit is still read; one character more is cut and refused.
  const std::string name = "Content-Length:";
  // fullLength is exactly kHeaderLineMax characters ending in 7; overLength has one zero more, so
  // cutting it at the limit drops the 7.
  const std::string fullLength = name + std::string(kHeaderLineMax - name.size() - 1, '0') + "7";
  const std::string overLength = name + std::string(kHeaderLineMax - name.size(), '0') + "7";
  struct Case {
    const char* name;
    std::string head;
    int error;
    size_t length;
    std::string log;
  };
  const Case cases[] = {
      {"skipped line", okLine + "\r\n" + longName + "\r\nContent-Length: 9\r\n\r\n", 0, 9,
       kOk + "state3"},
      {"status line", longStatus + "\nContent-Length: 9\n\n", ECONNREFUSED, 0,
       "failed[" + longStatus.substr(0, kHeaderLineMax) + "]state3"},
      {"length line at the limit", okLine + "\n" + fullLength + "\n\n", 0, 7, kOk + "state3"},
      {"length line over the limit", okLine + "\n" + overLength + "\n\n", EMSGSIZE, 0,
       kOk + "invalid[" + overLength.substr(0, kHeaderLineMax) + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case ends flushing when a length was found or the status failed, otherwise still looking
    // for the length.
    const int state = c.length > 0 || c.error == ECONNREFUSED ? kFlushing : kLooking;
    const HeadResult expected{true, c.error, c.length, state, c.head.size(), c.log};
    // Stride 97 keeps the count of two-piece splits of these long heads small, while byte-by-byte
    // feeding still covers every position.
    expect_split_invariant(c.head + kContent, expected, 97);
  }
}

TEST(HttpTransResponseHead, ResetStartsANewResponseAndADoneParserTakesNothing) {
  response_head_parser parser;
  parser.reset();
  const HeadResult failed = feed_pieces(parser, "HTTP/1.1 500 Oops\n\n", {});
  EXPECT_EQ(failed.error, ECONNREFUSED);
  // A done parser takes no bytes, even with no observer.
  const uint8_t more[] = {'x', '\n'};
  EXPECT_EQ(parser.feed(more, nullptr), 0u);

  parser.reset();
  // reset returns to the first state and clears done.
  EXPECT_EQ(parser.state(), LOOKING_FOR_REQUEST_RESULT);
  EXPECT_FALSE(parser.done());
  const std::string good = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r";
  // The first piece ends at the final CR, so the head finishes only in the second piece, whose LF
  // is taken: good.size() + 1 bytes.
  const HeadResult second = feed_pieces(parser, good + "\n" + kContent, {good.size()});
  EXPECT_EQ(second, (HeadResult{true, 0, 9, kFlushing, good.size() + 1, kOk + "state3"}));
}

TEST(HttpTransResponseHead, StateTexts) {
  EXPECT_STREQ(receiving_state_text(LOOKING_FOR_REQUEST_RESULT), "looking for the request result");
  EXPECT_STREQ(receiving_state_text(LOOKING_FOR_CONTENT_LENGTH),
               "looking for the HTTP 'Content-length' header");
  EXPECT_STREQ(receiving_state_text(FLUSHING_HTTP_HEADERS),
               "Looking for the end of the HTTP headers");
  // A value outside the states gives "unknown".
  EXPECT_STREQ(receiving_state_text(0), "unknown");
}

}  // namespace
