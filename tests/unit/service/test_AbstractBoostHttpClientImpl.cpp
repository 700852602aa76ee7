// Reading a response without sockets: the chunked decoder over every split of its input, and
// the head, status line, headers and body framing steps over a buffered response.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/BoostHttpsClientImpl.hpp"
#include "service/HttpException.hpp"

using namespace Halvoric::Qrv;
using State = ChunkedBodyDecoder::State;

namespace {

struct ChunkCase {
  const char* name;
  std::string input;
  bool finish;  // the stream ends after the input
  State state;
  std::string body;   // when Done
  std::string error;  // when Failed
};

// Feeds `input` in pieces of `step` bytes (0: whole) and ends the stream when asked.
ChunkedBodyDecoder run(const std::string& input, std::size_t step, bool finish, std::string& body,
                       std::size_t maxBody = 1 << 20) {
  ChunkedBodyDecoder decoder(maxBody, 1024);
  if (step == 0) {
    decoder.feed(input, &body);
  } else {
    for (std::size_t i = 0; i < input.size(); i += step) {
      decoder.feed(std::string_view(input).substr(i, step), &body);
    }
  }
  if (finish && decoder.state() == State::NeedMore) {
    decoder.finish();
  }
  return decoder;
}

TEST(ChunkedBodyDecoder, DecodesAndFailsAlikeForEverySplit) {
  const std::vector<ChunkCase> cases = {
      {"one chunk", "3\r\nabc\r\n0\r\n\r\n", false, State::Done, "abc", ""},
      {"upper-case hex and an extension", "A;name=\"v\"\r\n0123456789\r\n0\r\n\r\n", false,
       State::Done, "0123456789", ""},
      {"lower-case hex, several chunks, trailers",
       "a\r\n0123456789\r\n2\r\nxy\r\n0\r\nX-T: 1\r\n\r\n", false, State::Done, "0123456789xy", ""},
      {"blanks before a line end, LF-only lines", "3 ;e\nabc \t\n0\n\n", false, State::Done, "abc",
       ""},
      {"stray byte after the data", "3\r\nabcX\r\n0\r\n\r\n", false, State::Failed, "",
       "Http Response length error."},
      {"stray hex digit after the data is not a new size", "3\r\nabc5\r\nhello\r\n0\r\n\r\n", false,
       State::Failed, "", "Http Response length error."},
      {"no digits", "zz\r\n", false, State::Failed, "", "Invalid chunk size in response"},
      {"negative size", "-3\r\nabc\r\n", false, State::Failed, "",
       "Invalid chunk size in response"},
      {"junk after the digits", "3 x\r\nabc\r\n", false, State::Failed, "",
       "Invalid chunk size in response"},
      {"stream ends inside a chunk", "5\r\nab", true, State::Failed, "",
       "Unexpected end of stream inside a chunked response body"},
      {"stream ends before the data's line end", "3\r\nabc", true, State::Failed, "",
       "Unexpected end of stream inside a chunked response body"},
      {"stream ends before any size", "", true, State::Failed, "",
       "Unexpected end of stream inside a chunked response body"},
      {"stream ends in the trailers after the last chunk", "3\r\nabc\r\n0\r\nX-T: 1", true,
       State::Done, "abc", ""},
      {"more input still needed", "3\r\nabc\r\n", false, State::NeedMore, "abc", ""},
  };
  for (const auto& c : cases) {
    for (const std::size_t step :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
      std::string body;
      const ChunkedBodyDecoder decoder = run(c.input, step, c.finish, body);
      EXPECT_EQ(decoder.state(), c.state);
      if (c.state == State::Failed) {
        EXPECT_EQ(decoder.error(), c.error);
      } else {
        EXPECT_EQ(body, c.body);
      }
    }
  }
}

TEST(ChunkedBodyDecoder, StopsAtTheEndOfTheMessageAndAtItsCaps) {
  std::string body;
  const std::string message = "1\r\na\r\n0\r\n\r\n";
  ChunkedBodyDecoder decoder = run(message + "NEXT", 0, false, body);
  EXPECT_EQ(decoder.state(), State::Done);
  EXPECT_EQ(decoder.consumed(), message.size());

  body.clear();
  EXPECT_EQ(run("9\r\n123456789\r\n0\r\n\r\n", 0, false, body, 8).error(),
            "Response body too large");
  body.clear();
  EXPECT_EQ(run("5\r\n12345\r\n4\r\n6789\r\n0\r\n\r\n", 3, false, body, 8).error(),
            "Response body too large");
  body.clear();
  EXPECT_EQ(run("FFFFFFFFFFFFFFFFFFFFFFFF\r\n", 0, false, body, 8).error(),
            "Response body too large");
  body.clear();
  EXPECT_EQ(run("0\r\n" + std::string(2000, 'x') + "\r\n\r\n", 7, false, body).error(),
            "Response trailers too large");
}

// One buffered response through the reading steps, the way the client runs them.
struct Read {
  std::uint16_t status = 0;
  std::string message;
  HttpHeaders headers;
  AbstractBoostHttpClientImpl::BodyFraming framing{};
  std::string body;
  std::string error;
};

Read readBuffered(const std::string& bytes, bool connect = false, std::size_t maxHead = 64 * 1024,
                  std::size_t maxBody = 1 << 20) {
  HttpClientSettings settings;
  settings.maxHeaderBytes = maxHead;
  settings.maxBodyBytes = maxBody;
  BoostHttpsClientImpl client(HttpRequest("https://h/"), settings);
  client.appendResponseBytes(bytes);
  Read out;
  try {
    if (!client.isHeaderComplete()) {
      out.error = "incomplete head";
      return out;
    }
    client.readStatusLine();
    client.processHeaders(connect);
    out.framing = client.framing();
    if (client.isBodyExpected() && !client.isBodyComplete() &&
        client.framing() != AbstractBoostHttpClientImpl::BodyFraming::UntilClose) {
      out.error = "incomplete body";
      return out;
    }
    if (client.framing() == AbstractBoostHttpClientImpl::BodyFraming::Chunked) {
      client.writeResponseChunkedBody();
    } else {
      client.writeResponseBody();
    }
  } catch (const HttpException& e) {
    out.error = e.what();
  }
  out.status = client.response().getStatusCode();
  out.message = client.response().getMessage();
  out.headers = client.response().getHeaders();
  out.body = client.response().getBody();
  return out;
}

TEST(ResponseReading, StatusLineHeadersAndFraming) {
  using F = AbstractBoostHttpClientImpl::BodyFraming;
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t status;
    std::string message;
    F framing;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"content-length exactly, extra bytes ignored",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcEXTRA", 200, " OK", F::Length, "abc"},
      {"HTTP/1.0, LF-only lines, body to the end of the stream",
       "HTTP/1.0 404 Not Found\nX-A: B\n\nrest of it", 404, " Not Found", F::UntilClose,
       "rest of it"},
      {"Transfer-Encoding Chunked in any case",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 99\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       200, " OK", F::Chunked, "abc"},
      {"content-length 0: nothing more is read, leftovers ignored",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nleftover", 200, " OK", F::None, ""},
      {"204 has no body whatever it says", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
       204, " No Content", F::None, ""},
      {"a coding other than chunked runs to the end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzz", 200, " OK", F::UntilClose, "zz"},
      {"status without message", "HTTP/1.1 500\r\nContent-Length: 1\r\n\r\nx", 500, "", F::Length,
       "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = readBuffered(c.bytes);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.framing, c.framing);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(ResponseReading, HeadersAreLowerCasedAndOddLinesSkipped) {
  const Read r = readBuffered(
      "HTTP/1.1 200 OK\r\nContent-Type: Application/JSON\r\nno colon here\r\n X-Pad :  v  \r\n"
      "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(r.error, "");
  const HttpHeaders expected = {
      {"content-length", "2"}, {"content-type", "application/json"}, {"x-pad", "v"}};
  EXPECT_EQ(r.headers, expected);
  EXPECT_EQ(r.body, "{}");
}

TEST(ResponseReading, ConnectAnswerHasNoBody) {
  const Read ok =
      readBuffered("HTTP/1.1 200 Connection established\r\nContent-Length: 10\r\n\r\n", true);
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.framing, AbstractBoostHttpClientImpl::BodyFraming::None);
  // A refusal with a body is a response like any other (the proxy client never reads it).
  const Read refused =
      readBuffered("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\n", true);
  EXPECT_EQ(refused.framing, AbstractBoostHttpClientImpl::BodyFraming::Length);
}

TEST(ResponseReading, MalformedOrOversizedResponsesAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"HTTP/2", "HTTP/2 200\r\n\r\n", "Invalid response Http Version: HTTP/2"},
      {"no version", "200 OK\r\n\r\n", "Invalid response Http Version: 200"},
      {"control bytes in the version are not echoed", "H\x1bTTP 200\r\n\r\n",
       "Invalid response Http Version: H?TTP"},
      {"non-numeric status", "HTTP/1.1 2x0 OK\r\n\r\n", "Invalid response status code"},
      {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", "Invalid response status code"},
      {"status below 100", "HTTP/1.1 020 OK\r\n\r\n", "Invalid response status code"},
      {"no status", "HTTP/1.1\r\n\r\n", "Invalid response status code"},
      {"bad content-length", "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n",
       "Invalid response Content-Length"},
      {"negative content-length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "Invalid response Content-Length"},
      {"chunked under another coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "Unsupported response transfer coding"},
      {"declared length over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n",
       "Response body too large"},
      {"bad chunk terminator", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n",
       "Http Response length error."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readBuffered(c.bytes).error, c.error);
  }
  // The head cap applies with and without a complete head.
  const std::string big = "HTTP/1.1 200 OK\r\nX: " + std::string(200, 'a') + "\r\n";
  EXPECT_EQ(readBuffered(big + "\r\n", false, 128).error, "Response header too large");
  EXPECT_EQ(readBuffered(big, false, 128).error, "Response header too large");
  EXPECT_EQ(readBuffered(big, false, 1024).error, "incomplete head");
}

}  // namespace
