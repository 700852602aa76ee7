/*
 * Tests the incremental HTTP response parser by feeding each fixture whole, one byte at a time and
 * cut at every position, and requiring every split to reach the same outcome. run drives feed the
 * way a connection reader would: it counts interim responses, keeps the bytes the parser did not
 * take, and calls finish only when the stream is marked as ended. runAllSplits compares every
 * split against the whole-input run through expectSame and returns that run, which the fixture
 * test then checks against its expected values. Further tests cover the size limits, a very long
 * chunk sequence, feeds after the parser has stopped, and the error texts.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/rest/http_response_parser.hpp"

namespace {

using rest::http_parse_error;
using rest::http_parse_state;
using rest::http_parser_limits;
using rest::http_response_parser;

// Result of one run. Every field except interims and leftover is read back from the parser's
// accessors once feeding stops, so the initial values here are always overwritten.
struct Outcome {
  http_parse_state state = http_parse_state::need_more;
  http_parse_error error = http_parse_error::none;
  int status = -1;
  std::string version;
  std::string message;
  std::map<std::string, std::string> headers;
  std::string body;
  bool close = true;
  // Counts feeds that returned interim. The 100 Continue fixture expects one, followed by the
  // final 200 response in the same input.
  int interims = 0;
  std::string leftover;  // bytes after the response that the parser did not consume
};

// Request context and stream shape for a run. The request flags are set before the first feed
// because, per the fixtures, they decide whether the response carries a body.
struct Options {
  // Set for a CONNECT request. Per the fixtures, a 2xx answer then ends at the blank line and the
  // following bytes stay as leftover, while a 407 still reads its Content-Length body.
  bool connect = false;
  // Set for a HEAD request: the answer ends after its headers even when Content-Length says 10.
  bool head = false;
  bool eof = true;  // the stream ends after the input
  // Default-constructed limits. LimitsAreEnforced shows that a declared Content-Length of 16777217
  // already exceeds their body cap.
  http_parser_limits limits{};
};

// Feeds `pieces` in order, the way a connection reader would: bytes a feed did not consume are
// fed again after an interim response and kept as leftover after a complete or failed one.
Outcome run(const std::vector<std::string>& pieces, const Options& options) {
  // Both flags are set before any feed, since the parser frames the body from them as soon as the
  // headers end.
  http_response_parser parser(options.limits);
  parser.set_connect_request(options.connect);
  parser.set_head_request(options.head);
  Outcome out;
  // Set once a feed reports complete or failed. Later pieces are never fed and only append to
  // leftover, so leftover is the same whichever piece the response ended in.
  bool stopped = false;
  for (const auto& piece : pieces) {
    if (stopped) {
      out.leftover += piece;
      continue;
    }
    std::string_view rest = piece;
    // One piece may hold an interim response and the start of the next response, so the unconsumed
    // remainder is fed again until the parser needs more bytes or stops.
    for (;;) {
      const auto result = parser.feed(rest);
      // consumed may never exceed the bytes offered; remove_prefix below relies on it.
      EXPECT_LE(result.consumed, rest.size());
      rest.remove_prefix(result.consumed);
      // An interim response such as 100 Continue has ended; the parser goes on with the next
      // response on the remaining bytes.
      if (result.state == http_parse_state::interim) {
        ++out.interims;
        continue;
      }
      // Needing more bytes must mean the whole piece was taken; any byte left here would be lost
      // between feeds.
      if (result.state == http_parse_state::need_more) {
        EXPECT_TRUE(rest.empty());
        break;
      }
      // The parser is complete or failed. Whatever it did not take is kept, for example NEXT after
      // a 5-byte Content-Length body.
      stopped = true;
      out.leftover += std::string(rest);
      break;
    }
  }
  // finish is called only when the stream is marked ended and the parser has not stopped. It ends
  // a body read to end of stream, or fails with premature_end or unexpected_eof as the fixtures
  // expect; otherwise the current state is taken as is.
  out.state = stopped || !options.eof ? parser.state() : parser.finish();
  out.error = parser.error();
  out.status = parser.status();
  out.version = parser.version();
  out.message = parser.message();
  out.headers = parser.headers();
  out.body = parser.body();
  out.close = parser.close_connection();
  return out;
}

// Compares a split run with the whole-input run. State, error, status line, headers and interim
// count must match in every case.
void expectSame(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.state, b.state);
  EXPECT_EQ(a.error, b.error);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.message, b.message);
  EXPECT_EQ(a.headers, b.headers);
  EXPECT_EQ(a.interims, b.interims);
  // After a failure the partial body and the unconsumed rest depend on where the bad byte
  // fell in a piece; they mean nothing to the caller.
  if (a.state != http_parse_state::failed) {
    EXPECT_EQ(a.body, b.body);
    EXPECT_EQ(a.close, b.close);
    EXPECT_EQ(a.leftover, b.leftover);
  }
}

// Runs `input` whole, byte by byte and in every two-piece split; all must agree.
Outcome runAllSplits(const std::string& input, const Options& options) {
  // The run with the input in one piece is the reference every other split must match.
  const Outcome whole = run({input}, options);
  {
    SCOPED_TRACE("byte by byte");
    // One single-character piece per input byte, so every state change happens at a feed boundary.
    std::vector<std::string> bytes;
    for (const char c : input)
      bytes.emplace_back(1, c);
    expectSame(run(bytes, options), whole);
  }
  // cut runs from 0 to size inclusive, so at each end one piece is empty. For a 3-byte input "abc"
  // the splits are ""+"abc", "a"+"bc", "ab"+"c" and "abc"+"". An empty feed must therefore change
  // nothing.
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    SCOPED_TRACE("split at " + std::to_string(cut));
    expectSame(run({input.substr(0, cut), input.substr(cut)}, options), whole);
  }
  return whole;
}

// One fixture: the expected result after runAllSplits. Headers are checked as a subset, and
// interims and leftover default to none.
struct Case {
  const char* name;
  std::string input;
  Options options;
  http_parse_state state;
  http_parse_error error;
  int status;
  std::string message;
  std::string body;
  bool close;
  std::map<std::string, std::string> headers;  // expected subset
  int interims = 0;
  std::string leftover = {};
};

// 31 bytes, matching the chunk size 1F (hex 1F = 31) in the chunked fixture.
const std::string kChunked31 = "0123456789abcdefghijklmnopqrstu";

std::vector<Case> cases() {
  using S = http_parse_state;
  using E = http_parse_error;
  // eof runs call finish after the last piece. open, connect and head leave the stream open, so
  // their result has to come from the feeds alone.
  const Options eof{};
  Options open;
  open.eof = false;
  Options connect;
  connect.connect = true;
  connect.eof = false;
  Options head;
  head.head = true;
  head.eof = false;
  // In the chunked fixture the sizes a, A and 1F give 10 + 10 + 31 = 51 body bytes, and NEXT after
  // the closing blank line stays as leftover. close is expected false only in the keep-alive case
  // with a Content-Length. A keep-alive response without a length is read to end of stream and
  // still closes.
  return {
      {"content-length body, extra bytes left over",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Case: MiXeD Value\r\n\r\nhelloNEXT",
       open,
       S::complete,
       E::none,
       200,
       "OK",
       "hello",
       true,
       {{"content-length", "5"}, {"x-case", "MiXeD Value"}},
       0,
       "NEXT"},
      {"keep-alive with length keeps the connection",
       "HTTP/1.1 200 OK\r\nconnection: Keep-Alive\r\ncontent-length: 2\r\n\r\nok",
       open,
       S::complete,
       E::none,
       200,
       "OK",
       "ok",
       false,
       {}},
      {"zero content-length",
       "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
       open,
       S::complete,
       E::none,
       201,
       "Created",
       "",
       true,
       {}},
      {"chunked, both hex cases, extensions, trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na;name=val\r\n0123456789\r\n"
       "A ; x\r\nabcdefghij\r\n1F\r\n" +
           kChunked31 + "\r\n0\r\nX-Trailer: t\r\n\r\nNEXT",
       open,
       S::complete,
       E::none,
       200,
       "OK",
       "0123456789abcdefghij" + kChunked31,
       true,
       {{"transfer-encoding", "chunked"}},
       0,
       "NEXT"},
      {"chunked with bare LF and lone CR line ends",
       "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\r\r3\rabc\n\n2\r\nde\r0\n\n",
       open,
       S::complete,
       E::none,
       200,
       "OK",
       "abcde",
       true,
       {}},
      {"chunked coding name in another case",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n"
       "\r\n1\r\nz\r\n0\r\n\r\n",
       open,
       S::complete,
       E::none,
       200,
       "OK",
       "z",
       true,
       {}},
      {"chunk data holding line ends",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n4\r\n\r\n\r\n\r\n0\r\n\r\n",
       open,
       S::complete,
       E::none,
       200,
       "OK",
       "\r\n\r\n",
       true,
       {}},
      {"chunked cut after the last chunk's size line",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n",
       eof,
       S::complete,
       E::none,
       200,
       "OK",
       "ab",
       true,
       {}},
      {"non-chunked coding falls back to content-length",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: identity\r\ncontent-length: 3\r\n\r\nabcdef",
       open,
       S::complete,
       E::none,
       200,
       "OK",
       "abc",
       true,
       {},
       0,
       "def"},
      {"keep-alive without length is read to end of stream",
       "HTTP/1.1 200 OK\r\nConnection: KEEP-ALIVE\r\n\r\nuntil\r\nthe end",
       eof,
       S::complete,
       E::none,
       200,
       "OK",
       "until\r\nthe end",
       true,
       {{"connection", "KEEP-ALIVE"}}},
      {"HTTP/1.0 body to end of stream, empty body",
       "HTTP/1.0 200 OK\r\n\r\n",
       eof,
       S::complete,
       E::none,
       200,
       "OK",
       "",
       true,
       {}},
      {"204 and 304 have no body",
       "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\nNEXT",
       open,
       S::complete,
       E::none,
       204,
       "No Content",
       "",
       true,
       {},
       0,
       "NEXT"},
      {"304 has no body",
       "HTTP/1.1 304 Not Modified\r\n\r\n",
       open,
       S::complete,
       E::none,
       304,
       "Not Modified",
       "",
       true,
       {}},
      {"other 1xx carries headers and no body",
       "HTTP/1.1 102 Processing\r\nA: b\r\n\r\n",
       open,
       S::complete,
       E::none,
       102,
       "Processing",
       "",
       true,
       {{"a", "b"}}},
      {"100 continue, then the final response",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 1\r\n\r\nx",
       open,
       S::complete,
       E::none,
       200,
       "OK",
       "x",
       true,
       {},
       1},
      {"100 continue needs a blank line",
       "HTTP/1.1 100 Continue\r\nA: b\r\n\r\n",
       open,
       S::failed,
       E::bad_continue,
       100,
       "Continue",
       "",
       true,
       {},
       0,
       ""},
      {"2xx answer to CONNECT has no body, tunnel bytes left over",
       "HTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x01",
       connect,
       S::complete,
       E::none,
       200,
       "Connection established",
       "",
       true,
       {},
       0,
       "\x16\x03\x01"},
      {"non-2xx answer to CONNECT has its body",
       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\ndeny",
       connect,
       S::complete,
       E::none,
       407,
       "Proxy Authentication Required",
       "deny",
       true,
       {}},
      {"HEAD answer has no body",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       head,
       S::complete,
       E::none,
       200,
       "OK",
       "",
       true,
       {}},
      {"names lower-cased, values trimmed, last repeat wins",
       "HTTP/1.1 404 Not   Found  \r\nX-A:  first \r\nx-a:\tSecond Value\t\r\nEmpty:\r\n"
       "Content-Length: 0\r\n\r\n",
       open,
       S::complete,
       E::none,
       404,
       "Not   Found",
       "",
       true,
       {{"x-a", "Second Value"}, {"empty", ""}}},
      {"blank lines before the status line",
       "\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n",
       open,
       S::complete,
       E::none,
       200,
       "OK",
       "",
       true,
       {}},
      {"status without reason",
       "HTTP/1.1 401\r\ncontent-length: 0\r\n\r\n",
       open,
       S::complete,
       E::none,
       401,
       "",
       "",
       true,
       {}},
      {"non-numeric status gives 503 and the conversion text",
       "HTTP/1.1 abc Weird\r\n\r\nbody",
       eof,
       S::complete,
       E::none,
       503,
       "stoi",
       "body",
       true,
       {}},
      {"status line with one word",
       "garbage\r\n\r\n",
       eof,
       S::failed,
       E::bad_status_line,
       -1,
       "",
       "",
       true,
       {}},
      {"nothing at all", "", eof, S::failed, E::unexpected_eof, -1, "", "", true, {}},
      {"only blank lines", "\r\n\n", eof, S::failed, E::premature_end, -1, "", "", true, {}},
      {"cut inside the status line",
       "HTTP/1.1 20",
       eof,
       S::failed,
       E::premature_end,
       -1,
       "",
       "",
       true,
       {}},
      {"cut inside the headers",
       "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n",
       eof,
       S::failed,
       E::premature_end,
       200,
       "OK",
       "",
       true,
       {}},
      {"cut inside a content-length body",
       "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nshort",
       eof,
       S::failed,
       E::premature_end,
       200,
       "OK",
       "short",
       true,
       {}},
      {"cut before the last chunk",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n",
       eof,
       S::failed,
       E::premature_end,
       200,
       "OK",
       "abc",
       true,
       {}},
      {"cut inside a chunk",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nab",
       eof,
       S::failed,
       E::premature_end,
       200,
       "OK",
       "ab",
       true,
       {}},
      {"cut inside a chunk-size line",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1",
       eof,
       S::failed,
       E::premature_end,
       200,
       "OK",
       "",
       true,
       {}},
      {"chunk size not hexadecimal",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n",
       eof,
       S::failed,
       E::bad_chunk_size,
       200,
       "OK",
       "",
       true,
       {}},
      {"negative chunk size",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n-1\r\n",
       eof,
       S::failed,
       E::bad_chunk_size,
       200,
       "OK",
       "",
       true,
       {}},
      {"content-length not a number",
       "HTTP/1.1 200 OK\r\ncontent-length: 12a\r\n\r\n",
       eof,
       S::failed,
       E::bad_content_length,
       200,
       "OK",
       "",
       true,
       {}},
      {"negative content-length",
       "HTTP/1.1 200 OK\r\ncontent-length: -1\r\n\r\n",
       eof,
       S::failed,
       E::bad_content_length,
       200,
       "OK",
       "",
       true,
       {}},
      {"header line without colon",
       "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n",
       eof,
       S::failed,
       E::malformed_header,
       200,
       "OK",
       "",
       true,
       {}},
      {"header with empty name",
       "HTTP/1.1 200 OK\r\n : v\r\n\r\n",
       eof,
       S::failed,
       E::malformed_header,
       200,
       "OK",
       "",
       true,
       {}},
  };
}

// Each fixture first has to agree across all splits, then match its expected values.
TEST(HttpResponseParser, FixturesAgreeForEverySplit) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const Outcome out = runAllSplits(c.input, c.options);
    EXPECT_EQ(out.state, c.state);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(out.body, c.body);
    // close and leftover are compared only for complete responses, in line with expectSame.
    if (c.state == http_parse_state::complete) {
      EXPECT_EQ(out.close, c.close);
    }
    // Only the listed names are required. They are given lower-cased, as the parser stores them,
    // and any other header may also be present.
    for (const auto& [name, value] : c.headers) {
      const auto it = out.headers.find(name);
      ASSERT_NE(it, out.headers.end()) << name;
      EXPECT_EQ(it->second, value) << name;
    }
    EXPECT_EQ(out.interims, c.interims);
    if (c.state == http_parse_state::complete) {
      EXPECT_EQ(out.leftover, c.leftover);
    }
  }
}

TEST(HttpResponseParser, LimitsAreEnforced) {
  // Small limits, so each case trips one of them with a short input.
  http_parser_limits small;
  small.max_line_length = 32;
  small.max_head_bytes = 96;
  small.max_header_count = 3;
  small.max_body_bytes = 16;
  small.max_trailer_bytes = 20;
  struct LimitCase {
    const char* name;
    std::string input;
    http_parse_error error;
  };
  // With these limits the status line is 13 + 40 = 53 bytes against 32, and there are four headers
  // against 3. Three 32-byte header lines (3 + 27 + CRLF) fit the line limit but, with the 17-byte
  // status line, exceed 96 head bytes. 17 declared bytes, chunks of 8 + 9 = 17, and 17 bytes to
  // end of stream each pass the 16-byte body cap. Two 13-byte trailer lines exceed 20.
  const LimitCase limit_cases[] = {
      {"long status line", "HTTP/1.1 200 " + std::string(40, 'x') + "\r\n\r\n",
       http_parse_error::line_too_long},
      {"long header line", "HTTP/1.1 200 OK\r\nx: " + std::string(40, 'v') + "\r\n\r\n",
       http_parse_error::line_too_long},
      {"long line without end", "HTTP/1.1 200 OK\r\nx: " + std::string(40, 'v'),
       http_parse_error::line_too_long},
      {"too many headers", "HTTP/1.1 200 OK\r\na: 1\r\nb: 2\r\nc: 3\r\nd: 4\r\n\r\n",
       http_parse_error::head_too_large},
      {"head too large",
       "HTTP/1.1 200 OK\r\na: " + std::string(27, 'a') + "\r\nb: " + std::string(27, 'b') +
           "\r\nc: " + std::string(27, 'c') + "\r\n\r\n",
       http_parse_error::head_too_large},
      {"declared length too large", "HTTP/1.1 200 OK\r\ncontent-length: 17\r\n\r\n",
       http_parse_error::body_too_large},
      {"chunks add up too large",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n8\r\n12345678\r\n9\r\n",
       http_parse_error::body_too_large},
      {"chunk size overflowing",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nffffffffffffffffffffff\r\n",
       http_parse_error::body_too_large},
      {"body to end of stream too large", "HTTP/1.1 200 OK\r\n\r\n" + std::string(17, 'b'),
       http_parse_error::body_too_large},
      {"trailers too large",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n0\r\nt: 1234567890\r\nu: "
       "1234567890\r\n\r\n",
       http_parse_error::trailer_too_large},
  };
  Options options;
  options.limits = small;
  for (const auto& c : limit_cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = runAllSplits(c.input, options);
    // Every split must fail with the listed error. For the line without an end, the length alone
    // has to decide it even though the stream ends.
    EXPECT_EQ(out.state, http_parse_state::failed);
    EXPECT_EQ(out.error, c.error);
  }
  // Lengths beyond any integer, and just over the default body cap.
  const Outcome huge =
      runAllSplits("HTTP/1.1 200 OK\r\ncontent-length: 99999999999999999999\r\n\r\n", {});
  // A value that fits no integer counts as a malformed Content-Length rather than an oversized
  // body.
  EXPECT_EQ(huge.error, http_parse_error::bad_content_length);
  // 16777217 is one over the default cap, so the default allows at most 16777216 body bytes.
  const Outcome over = runAllSplits("HTTP/1.1 200 OK\r\ncontent-length: 16777217\r\n\r\n", {});
  EXPECT_EQ(over.error, http_parse_error::body_too_large);
  // Exactly at the limits is fine.
  const Outcome ok =
      runAllSplits("HTTP/1.1 200 OK\r\ncontent-length: 16\r\n\r\n" + std::string(16, 'b'), options);
  // 16 body bytes against max_body_bytes 16 completes, so the cap is inclusive.
  EXPECT_EQ(ok.state, http_parse_state::complete);
  EXPECT_EQ(ok.body, std::string(16, 'b'));
}

// Each of the 100000 one-byte chunks is followed by an extra blank line, which the parser has to
// skip before the next size line.
TEST(HttpResponseParser, ManyTinyChunksAndBlankLinesNeedNoRecursion) {
  std::string input = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  std::string expected;
  for (int i = 0; i < 100000; ++i) {
    input += "1\r\n";
    input += static_cast<char>('a' + i % 26);
    input += "\r\n\r\n";
    expected += static_cast<char>('a' + i % 26);
  }
  input += "0\r\n\r\n";
  http_parser_limits limits;
  // The cap is set to exactly the 100000 body bytes, which the inclusive limit accepts.
  limits.max_body_bytes = expected.size();
  http_response_parser parser(limits);
  // A single feed must take the whole input and complete.
  const auto result = parser.feed(input);
  EXPECT_EQ(result.state, http_parse_state::complete);
  EXPECT_EQ(result.consumed, input.size());
  EXPECT_EQ(parser.body(), expected);
}

TEST(HttpResponseParser, FinishedParserConsumesNothing) {
  http_response_parser parser;
  const std::string input = "HTTP/1.1 200 OK\r\ncontent-length: 1\r\n\r\nxyz";
  const auto first = parser.feed(input);
  EXPECT_EQ(first.state, http_parse_state::complete);
  // The body is one byte, so the 2 bytes "yz" are left unconsumed.
  EXPECT_EQ(first.consumed, input.size() - 2);
  // Once complete, further feeds take nothing and the state stays complete; finish leaves it
  // complete as well.
  const auto again = parser.feed("more");
  EXPECT_EQ(again.state, http_parse_state::complete);
  EXPECT_EQ(again.consumed, 0u);
  EXPECT_EQ(parser.finish(), http_parse_state::complete);
  EXPECT_EQ(parser.take_body(), "x");

  // A failed parser also consumes nothing more, and finish keeps the first error instead of
  // reporting an end of stream.
  http_response_parser bad;
  EXPECT_EQ(bad.feed("x\r\n").state, http_parse_state::failed);
  EXPECT_EQ(bad.feed("HTTP/1.1 200 OK\r\n").consumed, 0u);
  EXPECT_EQ(bad.finish(), http_parse_state::failed);
  EXPECT_EQ(bad.error(), http_parse_error::bad_status_line);
}

// The exact text is fixed for three errors; premature_end only needs some text.
TEST(HttpResponseParser, ErrorTexts) {
  EXPECT_EQ(rest::error_text(http_parse_error::unexpected_eof),
            "Unexpected end of file while reading response");
  EXPECT_EQ(rest::error_text(http_parse_error::bad_status_line), "unexpected response from server");
  EXPECT_EQ(rest::error_text(http_parse_error::bad_continue),
            "unexpected response from server.  Expected a blank line after 100 continue.");
  EXPECT_FALSE(rest::error_text(http_parse_error::premature_end).empty());
}

}  // namespace
