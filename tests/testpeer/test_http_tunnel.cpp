// The test peer's HTTP tunnel endpoint: its request and segment codec, its scripted faults and
// options in process; the endpoint itself as a child process spoken to over loopback by a small
// tunnel client of the test's own (raw sockets, literal bytes), alone and through the proxy mode.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "PeerLog.hpp"
#include "ProcessRunner.hpp"
#include "http_tunnel_codec.hpp"
#include "http_tunnel_faults.hpp"
#include "http_tunnel_front.hpp"
#include "session_client.hpp"

namespace ferrybox::test {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// The test's own view of the wire format

std::string bigEndian(uint32_t value, int bytes) {
  // Writes the low `bytes` bytes of `value` most significant first, so bigEndian(0x1234, 2) gives
  // the two bytes 0x12, 0x34. Any bits above those bytes are dropped without a check.
  std::string out;
  for (int i = bytes - 1; i >= 0; --i)
    out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// Builds one segment with an 8-byte header: 1 type byte, a 4-byte sequence number and a 3-byte
// payload length, then the payload. For example, seg(6, 9, four zero bytes) is 12 bytes long,
// which is the Content-Length the stats filler answers carry further down.
std::string seg(uint8_t type, uint32_t seq, const std::string& payload) {
  return std::string(1, static_cast<char>(type)) + bigEndian(seq, 4) +
         bigEndian(static_cast<uint32_t>(payload.size()), 3) + payload;
}

// One decoded segment, as the test's own splitter reads it, so the checks do not depend on the
// codec under test.
struct Seg {
  uint8_t type = 0;
  uint32_t seq = 0;
  std::string payload;
};

// Splits an answer body; `ok` is false when a segment runs past the body.
std::vector<Seg> splitSegments(const std::string& body, bool& ok) {
  // `ok` starts true and turns false only when a header or payload is cut short; the segments read
  // before that point are still returned.
  std::vector<Seg> out;
  ok = true;
  std::size_t at = 0;
  while (at < body.size()) {
    // Fewer than 8 bytes left cannot hold a header, so a trailing fragment counts as malformed
    // rather than being ignored.
    if (body.size() - at < 8) {
      ok = false;
      return out;
    }
    const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(body[at + i]); };
    // Reassembles the same layout that seg() writes: byte 0 is the type, bytes 1 to 4 the sequence
    // number and bytes 5 to 7 the payload length.
    const uint32_t seq = (byte(1) << 24) | (byte(2) << 16) | (byte(3) << 8) | byte(4);
    const std::size_t len = (byte(5) << 16) | (byte(6) << 8) | byte(7);
    // The remaining length is compared against `len` before the substring is taken, so a length
    // field far past the body stops the split instead of reading beyond it.
    if (body.size() - at - 8 < len) {
      ok = false;
      return out;
    }
    out.push_back(Seg{byte(0), seq, body.substr(at + 8, len)});
    at += 8 + len;
  }
  return out;
}

// URL-safe base64 ('-' and '_' in place of '+' and '/') that keeps '=' padding; the cookie test
// below requires that padding. Each 3 input bytes become 4 characters, so "a" gives "YQ==" and
// "ab" gives "YWI=".
std::string base64Url(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // For a short final group the missing bytes are treated as zero, and the check on `i + 1` and `i
  // + 2` swaps the characters they would have produced for '='.
  for (std::size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size())
      v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size())
      v |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// The burst capacity the test asks for by default; check() also uses it as the upper bound on data
// segments per answer.
constexpr uint16_t kCapacity = 64;
const std::string kConnectCookie = "BQAAAAAAAAEC";  // one request segment: 05 0 1 02
// The head shared by every successful answer. check() and the byte-for-byte expectations append
// only a Content-Length line and the blank line to it.
const std::string kOkHead = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
// 24 is an 8-byte segment header plus the 16-byte session identifier of a single open segment.
const std::string kOpenHead = kOkHead + "Content-Length: 24\r\n\r\n";  // a connect answer's
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nNot Found\n";

// A request as the tunnel client writes it: bare LF line ends, GET with the content in the
// cookie below 2048 bytes, POST with a body from 2048 on. `absolutePort` (non-zero) writes the
// absolute-form target a proxy gets.
std::string tunnelRequest(const std::string& content, uint16_t absolutePort = 0,
                          const std::string& cookieText = {}) {
  const std::string host = "127.0.0.1:" + std::to_string(absolutePort);
  const std::string target = (absolutePort != 0 ? "http://" + host : std::string()) +
                             "/halvoric/tunnel/v2/http?unique=1765688400000";
  // Exactly 2048 bytes of content already makes a POST; 2047 still goes base64-encoded in the
  // cookie.
  const bool get = content.size() < 2048;
  std::string r = std::string(get ? "GET " : "POST ") + target + " HTTP/1.1\n";
  r += "HTTP-Version: HTTP/1.1\n";
  r += "Content-Type: application/x-www-form-urlencoded; charset=UTF8\n";
  r += "Proxy-Connection: Keep-Alive\n";
  // A non-empty `cookieText` replaces the encoded content. open() uses this to send the literal
  // connect cookie with empty content.
  if (get)
    r += "Cookie: p=" + (cookieText.empty() ? base64Url(content) : cookieText) + "\n";
  r += "User-Agent: Halvoric HTTP Tunnel Client\n";
  r += "Host: " + host + "\n";
  if (!get)
    r += "Content-Length: " + std::to_string(content.size()) + "\n";
  r += "Accept: text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2\n";
  r += "Connection: keep-alive\n\n";
  // A GET carries no body. A POST gets its raw content appended right after the blank line,
  // matching the Content-Length set above.
  return get ? r : r + content;
}

// The content of an exchange: open, the two burst counts, the data segments (from `seq` on).
std::string exchangeContent(const std::string& id, const std::vector<std::string>& data,
                            uint32_t& seq, uint16_t capacity = kCapacity) {
  // Advances `seq` by three plus one per data segment. With seq 0 and two data pieces, the
  // segments are numbered 0 to 4 and seq is left at 5, ready for the next exchange.
  std::string c = seg(1, seq++, id);
  c += seg(4, seq++, bigEndian(static_cast<uint32_t>(data.size()), 2));
  c += seg(4, seq++, bigEndian(capacity, 2));
  for (const std::string& d : data)
    c += seg(2, seq++, d);
  return c;
}

// One HTTP connection of the test.
class RawHttp {
 public:
  explicit RawHttp(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  }
  ~RawHttp() { ::close(fd_); }
  RawHttp(const RawHttp&) = delete;
  RawHttp& operator=(const RawHttp&) = delete;

  // A short send is reported as a test failure, not retried, so callers send each request in one
  // piece.
  void send(const std::string& bytes) {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // One answer: the head up to its blank line, then Content-Length bytes; without a length,
  // everything up to the close. What arrived when the peer closed or 10 s passed otherwise.
  std::string answer() {
    // Accumulated bytes stay in buffer_ across calls, so bytes of a second answer that arrived
    // with the first are kept for the next call.
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill())
        return take(buffer_.size());
    const std::string head = buffer_.substr(0, end + 4);
    const std::size_t at = head.find("Content-Length: ");
    // Without Content-Length the body ends only at the peer's close, so the method reads until
    // fill() fails and returns everything it has.
    if (at == std::string::npos) {
      while (fill()) {
      }
      return take(buffer_.size());
    }
    // The length is parsed from the head's first "Content-Length: " occurrence, and the answer is
    // taken to end that many bytes after the blank line.
    const std::size_t whole = end + 4 + std::stoul(head.substr(at + 16));
    while (buffer_.size() < whole && fill()) {
    }
    // If the peer closes or 10 s pass before `whole` bytes arrive, what is there is returned
    // short, and the caller's comparison shows the gap.
    return take(std::min(whole, buffer_.size()));
  }
  // True when the peer closed the connection with nothing more sent (waits up to 10 s).
  bool closedEmpty() {
    // Drains until the timeout or end of stream. Only an end of stream with nothing buffered
    // counts as an empty close; a timeout leaves eof_ false.
    while (fill()) {
    }
    return buffer_.empty() && eof_;
  }
  // Nothing arrived so far (without waiting).
  bool quiet() {
    // A zero timeout makes this an instant check, used while a scripted silence is in effect.
    pollfd p{fd_, POLLIN, 0};
    return buffer_.empty() && ::poll(&p, 1, 0) == 0;
  }

 private:
  // Waits up to 10 s for readability. A timeout returns false without setting eof_, while recv
  // returning 0 or an error marks the stream as ended.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0)
      return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Removes the returned bytes from the buffer so the next answer() starts right after them.
  std::string take(std::size_t n) {
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  int fd_;
  std::string buffer_;
  bool eof_ = false;
};

// Everything after the first blank line; an answer with no complete head has an empty body.
std::string bodyOf(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// A tunnel session as the test drives it: checks every answer's framing, the peer's segment
// numbering (0, 1, 2, ... across the session) and limits (data segments of at most 32000 bytes,
// at most the capacity asked for).
class TunnelClient {
 public:
  // `port` is where the connection goes; a non-zero `absolutePort` only changes the request
  // target, which lets a connection to the proxy name the peer behind it.
  explicit TunnelClient(uint16_t port, uint16_t absolutePort = 0)
      : http_(port), absolutePort_(absolutePort) {}

  // The connect request; the answer must be one open segment with a 16-byte identifier.
  std::string open() {
    // The connect request carries no session yet, only the literal cookie; its single segment is
    // numbered 0 by the peer.
    http_.send(tunnelRequest("", absolutePort_, kConnectCookie));
    const std::string a = http_.answer();
    EXPECT_EQ(a.substr(0, kOpenHead.size()), kOpenHead) << a;
    bool ok = false;
    const std::vector<Seg> segs = splitSegments(bodyOf(a), ok);
    // The peer numbers its open segment 0, so every later answer must continue from 1; this is why
    // peerSeq_ is set to 1 below.
    EXPECT_TRUE(ok && segs.size() == 1 && segs[0].type == 1 && segs[0].seq == 0) << a;
    if (segs.size() == 1)
      id_ = segs[0].payload;
    EXPECT_EQ(id_.size(), 16u);
    // peerSeq_ is reset here even when the open answer was malformed, so later numbering failures
    // are counted relative to a fresh session.
    peerSeq_ = 1;
    return id_;
  }
  // One exchange carrying `up`; returns the data the answer carried.
  std::string round(const std::string& up) {
    std::vector<std::string> data;
    // Splits the upload into pieces of at most 32000 bytes, the largest data segment the codec
    // accepts. An empty `up` sends a pure poll with no data segments.
    for (std::size_t at = 0; at < up.size(); at += 32000)
      data.push_back(up.substr(at, 32000));
    http_.send(tunnelRequest(exchangeContent(id_, data, seq_), absolutePort_));
    return check(http_.answer());
  }
  // Sends `up`, then polls until `want` bytes came back or the session closed.
  std::string collect(const std::string& up, std::size_t want) {
    std::string got = round(up);
    // Polls at most 400 more times and stops early once a close segment has been seen, so a
    // conversation that ends without reaching `want` bytes does not spin.
    for (int polls = 0; got.size() < want && !closed_ && polls < 400; ++polls)
      got += round("");
    return got;
  }
  [[nodiscard]] bool closed() const { return closed_; }
  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] uint32_t peerSeq() const { return peerSeq_; }
  RawHttp& http() { return http_; }

 private:
  // Requires the exact head: kOkHead plus a Content-Length equal to the body size, with no other
  // headers and CRLF line ends.
  std::string check(const std::string& a) {
    const std::string body = bodyOf(a);
    // The head is taken as everything before the body, so any extra or reordered header fails this
    // equality.
    EXPECT_EQ(a.substr(0, a.size() - body.size()),
              kOkHead + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    bool ok = false;
    const std::vector<Seg> segs = splitSegments(body, ok);
    EXPECT_TRUE(ok && !segs.empty()) << "a malformed or empty answer";
    std::string data;
    std::size_t dataSegments = 0;
    for (const Seg& s : segs) {
      // Sequence numbers run on across answers within the session, so one skipped or repeated
      // number fails every following segment as well.
      EXPECT_EQ(s.seq, peerSeq_++) << "segment numbering";
      if (s.type == 2) {
        EXPECT_LE(s.payload.size(), 32000u);
        data += s.payload;
        ++dataSegments;
      } else if (s.type == 3) {
        closed_ = true;
      } else {
        // Any segment that is neither data (2) nor close (3) must be a stats segment (6) whose
        // payload is exactly four zero bytes.
        EXPECT_EQ(s.type, 6) << "only data, close and stats segments are expected";
        EXPECT_EQ(s.payload, std::string(4, '\0'));
      }
    }
    // Compares against kCapacity, not the capacity passed in a request, because round() always
    // asks for the default.
    EXPECT_LE(dataSegments, kCapacity);
    return data;
  }

  RawHttp http_;
  uint16_t absolutePort_;
  std::string id_;
  uint32_t seq_ = 0;
  uint32_t peerSeq_ = 0;
  bool closed_ = false;
};

// A socketpair whose far end is carried through a tunnel session by a thread, so the scripted
// channel client (session_client.hpp) runs its conversation through the tunnel unchanged.
class TunnelPump {
 public:
  // own_ is the end the pump thread carries through the tunnel; clientFd_ goes to a channel client
  // that talks as if to a plain socket. The thread starts at once and opens the tunnel session
  // itself.
  explicit TunnelPump(uint16_t port) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      throw std::runtime_error("socketpair failed");
    clientFd_ = pair[0];
    own_ = pair[1];
    // The thread captures `this`, so the destructor must join it before any member goes away.
    thread_ = std::thread([this, port] { run(port); });
  }
  // Setting stop_ ends the loop at its next check, but a round already in flight first finishes
  // its HTTP exchange, which can take up to the 10 s answer timeout.
  ~TunnelPump() {
    stop_ = true;
    thread_.join();
    ::close(own_);
  }
  // The client's end (the caller owns it).
  [[nodiscard]] int clientFd() const { return clientFd_; }

 private:
  // Failures from the pump thread are reported with ADD_FAILURE, since an assertion there could
  // not stop the test. The write side of own_ is then shut down in every case, so the client sees
  // end of stream rather than hanging.
  void run(uint16_t port) {
    try {
      carry(port);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "tunnel pump: " << e.what();
    }
    ::shutdown(own_, SHUT_WR);
  }
  // Nothing here blocks on the client's end: bytes for it wait in `down` while it is busy
  // writing, so a large echo cannot lock both sides.
  void carry(uint16_t port) {
    // The tunnel's single HTTP connection is owned by this thread only, so the client and the test
    // never touch it.
    TunnelClient tunnel(port);
    tunnel.open();
    std::string down;
    // A 256 KiB stack buffer; each read takes at most this much from the client's end.
    char buf[256 * 1024];
    while (!stop_ && !tunnel.closed()) {
      if (!down.empty()) {
        // MSG_DONTWAIT makes a partial or failed send acceptable: whatever was not taken stays in
        // `down` for the next pass.
        const ssize_t sent = ::send(own_, down.data(), down.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
          down.erase(0, static_cast<std::size_t>(sent));
      }
      std::string up;
      ssize_t n;
      // Gathers everything the client has written so far, stopping after 2000000 bytes so one
      // round's request body stays bounded. When nothing is waiting, recv fails with EAGAIN and
      // the loop ends with `up` empty.
      while (up.size() < 2000000 && (n = ::recv(own_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        up.append(buf, static_cast<std::size_t>(n));
      // Only an end of stream with nothing gathered ends the pump. If bytes came together with the
      // end, they are sent first and the next pass sees the end alone.
      if (up.empty() && n == 0)
        return;  // the client closed its end
      // Each pass makes one exchange even with nothing to send, so an empty round doubles as a
      // poll for server data.
      down += tunnel.round(up);
    }
  }

  int clientFd_ = -1;
  int own_ = -1;
  // Atomic because the destructor writes it from the test thread while the pump thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Codec

TEST(HttpTunnelCodec, SegmentsAreWrittenAndReadBigEndian) {
  // 10 bytes are the 8-byte header plus "ab", with the sequence number written most significant
  // byte first.
  EXPECT_EQ(tunnel::encodeSegment(tunnel::kData, 0x01020304, "ab"),
            std::string("\x02\x01\x02\x03\x04\x00\x00\x02"
                        "ab",
                        10));
  // The burst payload is a 2-byte big-endian count.
  EXPECT_EQ(tunnel::burstPayload(0x1234), "\x12\x34");
  struct Case {
    const char* name;
    std::string content;
    std::size_t segments;
    bool ok;
  };
  // A 12-byte stats segment, used as a valid prefix so the failing cases below show that segments
  // parsed before an error are kept.
  const std::string stats = seg(6, 9, std::string(4, '\0'));
  // `segments` is how many segments `out` holds afterwards, including on error. Cutting seg(2, 1,
  // "hello") to 12 bytes keeps its header and 4 of its 5 payload bytes, so only the stats segment
  // survives.
  const Case cases[] = {
      {"empty", "", 0, true},
      {"one", stats, 1, true},
      {"empty payload", seg(3, 0, ""), 1, true},
      {"two", stats + seg(2, 10, "x"), 2, true},
      {"header cut short", stats + std::string("\x02\x00\x00", 3), 1, false},
      {"payload runs past the content", stats + seg(2, 1, "hello").substr(0, 12), 1, false},
      {"length far past the content", std::string("\x02\0\0\0\0\xff\xff\xff", 8), 0, false},
  };
  // parseSegments returns an error text that is empty on success; the case's `ok` is compared
  // against that emptiness.
  for (const Case& c : cases) {
    std::vector<tunnel::Segment> out;
    EXPECT_EQ(tunnel::parseSegments(c.content, out).empty(), c.ok) << c.name;
    EXPECT_EQ(out.size(), c.segments) << c.name;
  }
  std::vector<tunnel::Segment> out;
  // A sequence number near the 32-bit limit comes back unchanged, which shows that all four bytes
  // are read unsigned.
  ASSERT_EQ(tunnel::parseSegments(seg(2, 0xfffffffe, "xyz"), out), "");
  EXPECT_EQ(out[0].type, 2);
  EXPECT_EQ(out[0].seq, 0xfffffffeu);
  EXPECT_EQ(out[0].payload, "xyz");
}

TEST(HttpTunnelCodec, RequestContentIsAConnectOrAnExchange) {
  // The 16-byte identifier matches what open() expects from the peer.
  const std::string id(16, 'i');
  // seq is shared by all the exchange cases and keeps growing between them; the reader accepts
  // content whatever its starting number.
  uint32_t seq = 0;
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // "" when accepted
  };
  // Every case first passes the segment split, so each expected text comes from
  // readTunnelContent's rules: the version byte, the 32000-byte limit, an identifier of up to 64
  // bytes, open followed by two bursts, an included count equal to the data segments, and 2-byte
  // bursts with only data after them.
  const Case cases[] = {
      {"connect", seg(5, 0, "\x02"), ""},
      {"version 1", seg(5, 0, "\x01"), "unsupported tunnel version"},
      {"poll", exchangeContent(id, {}, seq), ""},
      {"two data segments", exchangeContent(id, {"ab", "c"}, seq), ""},
      {"largest data segment", exchangeContent(id, {std::string(32000, 'd')}, seq), ""},
      {"data segment over 32000", exchangeContent(id, {std::string(32001, 'd')}, seq),
       "a data segment over 32000 bytes"},
      {"64-byte id", exchangeContent(std::string(64, 'i'), {}, seq), ""},
      {"65-byte id", exchangeContent(std::string(65, 'i'), {}, seq),
       "bad session identifier length"},
      {"no bursts", seg(1, 0, id) + seg(2, 1, "x"), "a request must start with open, burst, burst"},
      {"included count wrong",
       seg(1, 0, id) + seg(4, 1, bigEndian(2, 2)) + seg(4, 2, bigEndian(62, 2)) + seg(2, 3, "x"),
       "the included count does not match the data segments"},
      {"short burst", seg(1, 0, id) + seg(4, 1, "\x01") + seg(4, 2, bigEndian(63, 2)),
       "bad burst segment"},
      {"stats after bursts",
       seg(1, 0, id) + seg(4, 1, bigEndian(0, 2)) + seg(4, 2, bigEndian(64, 2)) +
           seg(6, 3, std::string(4, '\0')),
       "only data segments may follow the burst counts"},
  };
  // The split must succeed for every case (ASSERT), so a failure can only come from the content
  // reading.
  for (const Case& c : cases) {
    std::vector<tunnel::Segment> segments;
    ASSERT_EQ(tunnel::parseSegments(c.content, segments), "") << c.name;
    tunnel::TunnelContent content;
    EXPECT_EQ(tunnel::readTunnelContent(segments, content), c.error) << c.name;
  }
  std::vector<tunnel::Segment> segments;
  // Capacity 62 instead of the default shows that the second burst count is read into `capacity`,
  // and the data count of 2 into `included`.
  ASSERT_EQ(tunnel::parseSegments(exchangeContent(id, {"ab", "c"}, seq, 62), segments), "");
  tunnel::TunnelContent content;
  ASSERT_EQ(tunnel::readTunnelContent(segments, content), "");
  EXPECT_FALSE(content.connect);
  EXPECT_EQ(content.id, id);
  EXPECT_EQ(content.included, 2);
  EXPECT_EQ(content.capacity, 62);
  EXPECT_EQ(content.data, (std::vector<std::string>{"ab", "c"}));
}

TEST(HttpTunnelCodec, CookieIsUrlSafeBase64WithPadding) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {kConnectCookie, std::string("\x05\0\0\0\0\0\0\x01\x02", 9)},
      {"", std::string()},
      {"-_8=", std::string("\xfb\xff", 2)},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"+/8=", std::nullopt},  // the standard alphabet's characters
      {"YQ", std::nullopt},    // padding missing
      {"YR==", std::nullopt},  // bits past the last byte
      {"Y===", std::nullopt},
      {"YQ=a", std::nullopt},
      {"YW I", std::nullopt},
  };
  // decodeBase64Url returns nullopt for any rejected text, so each failing case only needs to name
  // its input.
  for (const Case& c : cases)
    EXPECT_EQ(tunnel::decodeBase64Url(c.text), c.bytes) << c.text;
  // Round-trips through the test's own encoder, covering a one-byte and a two-byte tail (5 and 100
  // bytes) and high byte values.
  for (const std::string& content :
       {std::string("\x01\x02\x03\xff\xfe", 5), std::string(100, '\xfc')})
    EXPECT_EQ(tunnel::decodeBase64Url(base64Url(content)), content);
}

TEST(HttpTunnelCodec, HeadsTakeLfOrCrLfAndBothTargetForms) {
  struct Case {
    const char* name;
    std::string data;
    bool whole;  // the blank line is there
    std::string error;
    std::string path;
  };
  // `path` is the target without its query and, for the absolute form, without scheme and
  // authority. An absolute target with no path gives "/"; an authority-only target or an empty
  // authority is malformed.
  const Case cases[] = {
      {"bare LF", "GET /halvoric/tunnel/v2/http?unique=1 HTTP/1.1\nHost: a:1\n\n", true, "",
       "/halvoric/tunnel/v2/http"},
      {"CR LF", "POST /x?y HTTP/1.1\r\nHost: a\r\n\r\n", true, "", "/x"},
      {"mixed", "GET /a HTTP/1.0\r\nA: 1\nB: 2\r\n\n", true, "", "/a"},
      {"absolute form", "GET http://h:80/halvoric/tunnel/v2/http?unique=2 HTTP/1.1\n\n", true, "",
       "/halvoric/tunnel/v2/http"},
      {"absolute without path", "GET HTTP://h:80?q HTTP/1.1\n\n", true, "", "/"},
      {"not yet whole", "GET /a HTTP/1.1\nHost: a\n", false, "", "/a"},
      {"authority form", "GET h:80 HTTP/1.1\n\n", true, "malformed request target", ""},
      {"no authority", "GET http:///x HTTP/1.1\n\n", true, "malformed request target", ""},
      {"HTTP/2", "GET /a HTTP/2\n\n", true, "unsupported HTTP version", ""},
      {"folded", "GET /a HTTP/1.1\nA: 1\n  more\n\n", true, "folded header line", ""},
      {"stray CR", "GET /a HTTP/1.1\nA: 1\r2\n\n", true, "stray CR in a header line", ""},
      {"no colon", "GET /a HTTP/1.1\nnocolon\n\n", true, "malformed header name", ""},
  };
  for (const Case& c : cases) {
    // findHeadEnd gives the offset just past the blank line, which here equals the whole input, or
    // npos while the head is still incomplete.
    const std::size_t end = tunnel::findHeadEnd(c.data);
    EXPECT_EQ(end == std::string::npos, !c.whole) << c.name;
    // The incomplete case still parses without error, since parseTunnelHead is given the data
    // regardless of whether the head is whole.
    EXPECT_EQ(end, c.whole ? c.data.size() : std::string::npos) << c.name;
    tunnel::TunnelHead head;
    EXPECT_EQ(tunnel::parseTunnelHead(c.data, head), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(head.path, c.path) << c.name;
    }
  }
  tunnel::TunnelHead head;
  ASSERT_EQ(tunnel::parseTunnelHead(tunnelRequest("abc"), head), "");
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.header("cookie"), "p=" + base64Url("abc"));
  EXPECT_EQ(head.header("Proxy-Connection"), "Keep-Alive");
  std::string content;
  EXPECT_EQ(tunnel::requestContent(head, "", content), "");
  EXPECT_EQ(content, "abc");
  // Cookie pairs are split on ';' with surrounding spaces ignored, and the name must match
  // exactly: "pp" does not match "p", and a bare "p" with no '=' yields no value.
  EXPECT_EQ(tunnel::cookieValue("a=1; p=xyz; q=2", "p"), "xyz");
  // nullopt here differs from an empty value, so a cookie that is present but empty stays
  // distinguishable from one that is absent.
  EXPECT_EQ(tunnel::cookieValue("pp=1;p", "p"), std::nullopt);
}

TEST(HttpTunnelCodec, KeepAliveFollowsVersionAndConnectionHeaders) {
  struct Case {
    const char* head;
    bool keep;
  };
  // HTTP/1.1 keeps the connection unless told to close, and HTTP/1.0 closes unless told to keep
  // it. The Connection header is matched without regard to case or trailing space and wins over
  // Proxy-Connection, as the last case shows.
  const Case cases[] = {
      {"GET / HTTP/1.1\n\n", true},
      {"GET / HTTP/1.1\nConnection: close\n\n", false},
      {"GET / HTTP/1.1\nConnection: Close \n\n", false},
      {"GET / HTTP/1.0\n\n", false},
      {"GET / HTTP/1.0\nConnection: keep-alive\n\n", true},
      {"GET / HTTP/1.0\nProxy-Connection: Keep-Alive\n\n", true},
      {"GET / HTTP/1.0\nProxy-Connection: Keep-Alive\nConnection: close\n\n", false},
  };
  for (const Case& c : cases) {
    tunnel::TunnelHead head;
    ASSERT_EQ(tunnel::parseTunnelHead(c.head, head), "") << c.head;
    EXPECT_EQ(head.keepAlive(), c.keep) << c.head;
  }
}

// ---------------------------------------------------------------------------------------------
// Faults and options

TEST(HttpTunnelFaults, ParsesKindAndMoment) {
  struct Case {
    const char* text;
    bool ok;
    testpeer::HttpFaultKind kind;
    testpeer::HttpFaultWhen when;
    int64_t at;
    int slowMs;
  };
  using K = testpeer::HttpFaultKind;
  using W = testpeer::HttpFaultWhen;
  // A kind without "@" is due on the connect answer with `at` 0. Request numbers must be at least
  // 1 while data numbers start at 0. slow needs a positive millisecond value, long-id is accepted
  // only on connect, and close takes no value.
  const Case cases[] = {
      {"404", true, K::NotFound, W::Connect, 0, 0},
      {"404@connect", true, K::NotFound, W::Connect, 0, 0},
      {"zero-length@data=1", true, K::ZeroLength, W::Data, 1, 0},
      {"slow=1500@request=5", true, K::Slow, W::Request, 5, 1500},
      {"silence@request=3", true, K::Silence, W::Request, 3, 0},
      {"long-id", true, K::LongId, W::Connect, 0, 0},
      {"past-content@data=0", true, K::PastContent, W::Data, 0, 0},
      {"long-id@request=2", false, K::NotFound, W::Connect, 0, 0},
      {"slow", false, K::NotFound, W::Connect, 0, 0},
      {"slow=0", false, K::NotFound, W::Connect, 0, 0},
      {"close=1", false, K::NotFound, W::Connect, 0, 0},
      {"404@request=0", false, K::NotFound, W::Connect, 0, 0},
      {"404@data=-1", false, K::NotFound, W::Connect, 0, 0},
      {"404@", false, K::NotFound, W::Connect, 0, 0},
      {"404@soon", false, K::NotFound, W::Connect, 0, 0},
      {"teapot", false, K::NotFound, W::Connect, 0, 0},
  };
  for (const Case& c : cases) {
    testpeer::HttpFault f;
    const std::string e = testpeer::parseHttpFault(c.text, f);
    EXPECT_EQ(e.empty(), c.ok) << c.text << ": " << e;
    // On a rejected text the fault's fields are not compared, since they carry no defined value
    // then.
    if (!c.ok || !e.empty())
      continue;
    EXPECT_EQ(f.kind, c.kind) << c.text;
    EXPECT_EQ(f.when, c.when) << c.text;
    EXPECT_EQ(f.at, c.at) << c.text;
    EXPECT_EQ(f.slowMs, c.slowMs) << c.text;
    EXPECT_EQ(f.text, c.text);
  }
}

TEST(HttpTunnelFaults, EachFaultPlaysOnceOnTheFirstAnswerItIsDueOn) {
  // The four faults are listed in this order; the schedule plays the earliest listed fault first
  // whenever more than one is due.
  std::vector<testpeer::HttpFault> faults;
  for (const char* text :
       {"404@connect", "close@request=3", "silence@request=3", "slow=5@data=10"}) {
    testpeer::HttpFault f;
    ASSERT_EQ(testpeer::parseHttpFault(text, f), "");
    faults.push_back(f);
  }
  // take() returns at most one fault per answer moment and removes it, so each fault plays only
  // once.
  testpeer::HttpFaultSchedule schedule(faults);
  struct Step {
    testpeer::AnswerMoment moment;
    const char* played;  // "" for none
  };
  // 404@connect waits until the moment's first flag is set on step two, and close@request=3 takes
  // step three ahead of silence@request=3. A fault that was passed over plays on the next answer
  // it is still due on, as silence does on request 4. The data fault needs the second flag, so
  // step five skips it even though its count has been reached.
  const Step steps[] = {
      {{false, false, 1, 0}, ""},
      {{true, false, 2, 0}, "404@connect"},
      {{true, false, 3, 0}, "close@request=3"},  // one fault per answer, the earliest given first
      {{false, true, 4, 9}, "silence@request=3"},
      {{false, false, 5, 10}, ""},  // no data in this answer
      {{false, true, 6, 10}, "slow=5@data=10"},
      {{true, true, 7, 99}, ""},
  };
  // The request number goes into every message, so a failure names the step.
  for (const Step& s : steps) {
    const auto f = schedule.take(s.moment);
    EXPECT_EQ(f ? f->text : std::string(), s.played) << "request " << s.moment.request;
  }
}

TEST(HttpTunnelFaults, AnswersCarryTheScriptedBytes) {
  const std::string id(16, '\x11');
  // A 12-byte data body numbered 4; faultAnswer is given 5 as the next segment number, which the
  // inserted segments use.
  const std::string body = seg(2, 4, "data");
  using A = testpeer::AnswerAction;
  struct Case {
    const char* fault;
    std::string bytes;
    A action;
    int delayMs;
  };
  // The Content-Length values follow from the pieces. 32009 is 8 plus 32001, 29 is the 12-byte
  // body plus an 8-byte header plus the 9 bytes of "cut short", 36 is 12 plus a 24-byte open
  // segment, and 73 is 8 plus 65. For past-content, the inserted header declares a payload longer
  // than the 9 bytes that follow it.
  const Case cases[] = {
      {"404", kNotFound, A::Send, 0},
      {"bad-length", kOkHead + "Content-Length: 8388609\r\n\r\n" + body, A::SendThenClose, 0},
      {"no-length", kOkHead + "\r\n" + body, A::SendThenClose, 0},
      {"zero-length", kOkHead + "Content-Length: 0\r\n\r\n", A::Send, 0},
      {"oversized", kOkHead + "Content-Length: 32009\r\n\r\n" + seg(2, 5, std::string(32001, 'Z')),
       A::Send, 0},
      {"past-content",
       kOkHead + "Content-Length: 29\r\n\r\n" + body + std::string("\x02\0\0\0\x05\0\x03\xe8", 8) +
           "cut short",
       A::Send, 0},
      {"second-open", kOkHead + "Content-Length: 36\r\n\r\n" + body + seg(1, 5, id), A::Send, 0},
      {"long-id", kOkHead + "Content-Length: 73\r\n\r\n" + seg(1, 0, std::string(65, 'L')), A::Send,
       0},
      {"silence", "", A::Silence, 0},
      {"slow=250", kOkHead + "Content-Length: 12\r\n\r\n" + body, A::Send, 250},
      {"close", "", A::CloseNow, 0},
  };
  for (const Case& c : cases) {
    testpeer::HttpFault f;
    ASSERT_EQ(testpeer::parseHttpFault(c.fault, f), "") << c.fault;
    // The fault's bytes are planned from the normal body, the identifier and the next segment
    // number; silence and close carry no bytes and are expressed only through the action.
    const testpeer::PlannedAnswer a = testpeer::faultAnswer(f, body, id, 5);
    EXPECT_EQ(a.bytes, c.bytes) << c.fault;
    EXPECT_EQ(a.action, c.action) << c.fault;
    EXPECT_EQ(a.delayMs, c.delayMs) << c.fault;
  }
}

TEST(HttpTunnelOptions, HttpListenLetsBothOtherTransportsBeRefused) {
  struct Case {
    std::vector<std::string> extra;
    std::string error;
  };
  // Refusing both TCP and UDP is allowed only together with --http-listen, which needs a numeric
  // IPv4 address and port. Faults require the listener, and long-id is rejected for any moment but
  // connect.
  const Case cases[] = {
      {{"--refuse", "udp", "--refuse", "tcp", "--http-listen", "127.0.0.1:0"}, ""},
      {{"--http-listen", "127.0.0.1:8080", "--http-fault", "404", "--http-fault", "close@data=3"},
       ""},
      {{"--refuse", "udp", "--refuse", "tcp"},
       "--refuse udp and --refuse tcp leave nothing to serve"},
      {{"--http-fault", "404"}, "--http-fault needs --http-listen"},
      {{"--http-listen", "localhost:80"}, "--http-listen wants a numeric IPv4 ADDR:PORT"},
      {{"--http-listen", "127.0.0.1:0", "--http-fault", "long-id@data=1"},
       "--http-fault long-id@data=1: long-id is played on the connect answer only"},
  };
  for (const Case& c : cases) {
    // The arguments every case needs; each case's extra flags are appended after them.
    std::vector<std::string> args = {"--cert", "c",          "--key", "k",     "--user",
                                     "u",      "--password", "p",     "--log", "l"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    testpeer::TransferServerOptions o;
    EXPECT_EQ(testpeer::parseTransferArgs(args, o), c.error);
  }
  testpeer::TransferServerOptions o;
  // The address keeps its host and port apart, and the fault list holds the parsed slow fault with
  // its 1500 ms.
  ASSERT_EQ(testpeer::parseTransferArgs(
                {"--cert", "c", "--key", "k", "--user", "u", "--password", "p", "--log", "l",
                 "--http-listen", "127.0.0.2:8080", "--http-fault", "slow=1500@request=5"},
                o),
            "");
  EXPECT_TRUE(o.httpListen);
  EXPECT_EQ(o.http.host, "127.0.0.2");
  EXPECT_EQ(o.http.port, 8080);
  ASSERT_EQ(o.httpFaults.size(), 1u);
  EXPECT_EQ(o.httpFaults[0].slowMs, 1500);
}

// ---------------------------------------------------------------------------------------------
// The endpoint in process, with shortened timings and an echoing conversation

class HttpTunnelFrontEcho : public ::testing::Test {
 protected:
  // The endpoint writes its events to this file; waitForEvent reads it back.
  void SetUp() override { ASSERT_EQ(log_.open(logFile_.string()), ""); }
  // Starts the endpoint; every session's conversation echoes until its stream ends.
  void start(testpeer::HttpTunnelSettings settings) {
    // The endpoint gets no faults. Its conversation callback receives a descriptor per session and
    // echoes on it until a read returns 0 or fails, or a send comes up short.
    front_ = std::make_unique<testpeer::HttpTunnelFront>(
        settings, std::vector<testpeer::HttpFault>{}, log_, [this](int fd, const std::string&) {
          char buf[65536];
          ssize_t n;
          // A send shorter than what was read ends the echo rather than retrying the rest.
          while ((n = ::read(fd, buf, sizeof buf)) > 0)
            if (::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
              break;
          ::close(fd);
          // Counted only after the descriptor is closed, so the test can confirm that a session's
          // conversation has ended.
          ++conversationsEnded_;
        });
    ASSERT_EQ(front_->start(), "");
  }
  // Rereads the whole log every 10 ms for up to 1000 tries (about 10 s) and returns the first
  // non-empty match, or nothing.
  std::vector<Json::Value> waitForEvent(const std::string& name) {
    for (int i = 0; i < 1000; ++i) {
      auto found = readPeerEvents(logFile_, name);
      if (!found.empty())
        return found;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  TempDir dir_;
  fs::path logFile_ = dir_.path() / "events.jsonl";
  testpeer::EventLog log_;
  std::atomic<int> conversationsEnded_{0};
  std::unique_ptr<testpeer::HttpTunnelFront> front_;
};

TEST_F(HttpTunnelFrontEcho, AnswersHoldAtMostTheCapacityAskedFor) {
  // Default settings.
  start({});
  TunnelClient t(front_->port());
  const std::string id = t.open();
  // A second connection works the same session by its identifier, bypassing TunnelClient's fixed
  // capacity of 64.
  RawHttp http(front_->port());
  // 160007 bytes split into five full 32000-byte pieces and one of 7, all sent in a single first
  // request.
  const std::string sent = pattern(5 * 32000 + 7, 4);
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < sent.size(); at += 32000)
    pieces.push_back(sent.substr(at, 32000));
  uint32_t seq = 0;
  // Asks for a capacity of 2, so each answer may hold at most two data segments and the echo needs
  // several rounds to come back.
  std::string content = exchangeContent(id, pieces, seq, 2);
  std::string echoed;
  // After the first round, `content` becomes an empty poll with the same capacity; up to 200
  // rounds are allowed for the whole echo to return.
  for (int round = 0; round < 200 && echoed.size() < sent.size(); ++round) {
    http.send(tunnelRequest(content));
    bool ok = false;
    const std::vector<Seg> segs = splitSegments(bodyOf(http.answer()), ok);
    ASSERT_TRUE(ok);
    std::size_t dataSegments = 0;
    for (const Seg& s : segs) {
      if (s.type == 2) {
        ++dataSegments;
        echoed += s.payload;
      }
    }
    EXPECT_LE(dataSegments, 2u);
    // seq keeps counting from where the previous request left off.
    content = exchangeContent(id, {}, seq, 2);
  }
  EXPECT_TRUE(echoed == sent);
}

TEST_F(HttpTunnelFrontEcho, IdleSessionsEnd) {
  testpeer::HttpTunnelSettings settings;
  // Sessions idle for 300 ms are ended, with housekeeping checking every 20 ms, so the close comes
  // well within waitForEvent's 10 s.
  settings.idleMs = 300;
  settings.housekeepingMs = 20;
  start(settings);
  TunnelClient t(front_->port());
  const std::string id = t.open();
  // One echo round trip first, so the session has carried data before it goes idle.
  EXPECT_EQ(t.collect("ping\n", 5), "ping\n");
  const auto closes = waitForEvent("http_close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["reason"].asString(), "idle");
  uint32_t seq = 0;
  // A fresh sequence number from 0 is fine, since the request gets a 404 for the now unknown
  // session before its numbering would matter.
  t.http().send(tunnelRequest(exchangeContent(id, {}, seq)));
  EXPECT_EQ(t.http().answer(), kNotFound);
  front_->stop();
  // Ending the session also closes its conversation, so exactly one echo callback has returned.
  EXPECT_EQ(conversationsEnded_.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// The endpoint in the peer process

class HttpTunnelPeer : public TransferSessionPeer {
 protected:
  // A peer serving HTTP only (the printed port is the tunnel's), echoing after log-on.
  std::unique_ptr<PeerProcess> startHttp(std::vector<std::string> extra = {}) {
    // Both other transports are refused, so the only listener, and the port the process prints,
    // belongs to the tunnel. "echo" makes the conversation echo after log-on.
    std::vector<std::string> args = {"--refuse",      "tcp",         "--refuse",      "udp",
                                     "--http-listen", "127.0.0.1:0", "--after-logon", "echo"};
    args.insert(args.end(), extra.begin(), extra.end());
    return start(args);
  }
  // Waits (up to 10 s) until the log holds `count` events named `name`.
  bool waitForEvents(const std::string& name, std::size_t count) {
    // The same polling as the in-process fixture (1000 tries at 10 ms), but it waits for at least
    // `count` events instead of any.
    for (int i = 0; i < 1000; ++i) {
      if (events(name).size() >= count)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(HttpTunnelPeer, OpensASessionAndCarriesTheConversationOverOneConnection) {
  auto peer = startHttp();
  const auto listen = events("http_listen");
  ASSERT_EQ(listen.size(), 1u);
  // The port the peer announces in its listen event must be the one the test connects to.
  EXPECT_EQ(listen[0]["port"].asInt(), peer->port());  // the printed port is the tunnel's
  TunnelClient t(peer->port());
  const std::string id = t.open();
  // The connect line reaches the conversation; its answer comes back in a data segment. An
  // answer with nothing to carry holds a stats segment: poll until the line is there.
  std::string down = t.round("connect localhost itc high\n");
  // The conversation may answer after the request's hold, so empty polls repeat for up to 100
  // rounds until the reply line shows up.
  for (int i = 0; i < 100 && down.empty(); ++i)
    down = t.round("");
  EXPECT_EQ(down, "initiateSSLhandshake\n");
  // With nothing more to say the answer is the stats filler, literally.
  uint32_t seq = 90;
  t.http().send(tunnelRequest(exchangeContent(t.id(), {}, seq)));
  // The next number the peer will use, taken from TunnelClient's count, which this raw exchange
  // does not advance.
  const uint32_t next = t.peerSeq();
  EXPECT_EQ(t.http().answer(),
            kOkHead + "Content-Length: 12\r\n\r\n" + seg(6, next, std::string(4, '\0')));
  const auto tunnels = events("http_tunnel");
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0]["session"].asInt(), 1);
  const auto connects = events("connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["host"].asString(), "localhost");
  const auto requests = events("http_request");
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[1]["method"].asString(), "GET");
  // 27 is the byte count of "connect localhost itc high\n", so "bytes" is the data the request
  // carried; requests[0] is the connect.
  EXPECT_EQ(requests[1]["bytes"].asInt(), 27);
  for (const Json::Value& r : requests)  // every request came over the one connection
    EXPECT_EQ(r["peer"].asString(), requests[0]["peer"].asString());
}

// The tunnel carries TLS end to end: a whole log-on, then a large echo both ways.
TEST_F(HttpTunnelPeer, LogsOnThroughTheTunnelAndEchoesLargeData) {
  auto peer = startHttp();
  // The pump opens its own tunnel session, and the client drives log-on and TLS through clientFd
  // as if over a socket.
  TunnelPump pump(peer->port());
  // Adopt takes over the descriptor, matching the pump's note that the caller owns it.
  Client c(pump.clientFd(), Client::Adopt{});
  c.logOn(ChannelEncryption::High, true);
  // 300000 bytes exceed one round's data many times over, so the echo crosses several POSTs and
  // answers in each direction.
  const std::string data = pattern(300000, 7);
  c.send(data);
  EXPECT_TRUE(c.readBytes(data.size()) == data);
  const auto userdata = events("userdata");
  ASSERT_EQ(userdata.size(), 1u);
  EXPECT_TRUE(userdata[0]["ok"].asBool());
  // Large requests went as POSTs with several data segments.
  bool sawPost = false;
  // At least one request must be a POST carrying more than 32000 bytes, which means more than one
  // data segment.
  for (const Json::Value& r : events("http_request"))
    sawPost = sawPost || (r["method"].asString() == "POST" && r["bytes"].asInt() > 32000);
  EXPECT_TRUE(sawPost);
}

// The session handler behind the tunnel: a control session, its data channel through a second
// tunnel session, and a file stored through them.
TEST_F(HttpTunnelPeer, ServesControlAndDataChannelsOfTheSessionHandler) {
  // No "--after-logon echo" here, so the conversation behind the tunnel is the session handler.
  auto peer = start({"--refuse", "tcp", "--refuse", "udp", "--http-listen", "127.0.0.1:0"});
  TunnelPump controlPump(peer->port());
  Client control(controlPump.clientFd(), Client::Adopt{});
  // The control channel reports data channel port 1, and that number is used when the data channel
  // opens.
  const int port = openControl(control, ChannelEncryption::High, "target", uploadJob("up"));
  EXPECT_EQ(port, 1);
  // A second pump opens a second tunnel session, separate from the control channel's.
  TunnelPump dataPump(peer->port());
  Client data(dataPump.clientFd(), Client::Adopt{});
  openData(data, ChannelEncryption::High, port);
  // One file stored through the data channel's tunnel session.
  const std::string bytes = pattern(150000, 3);
  ClientManifest manifest;
  // A manifest with one 150000-byte file; the handler's responses are collected by file sequence
  // until the terminator.
  for (const Element& e : manifest.describe({{0, "f.bin", false, int64_t{150000}}}))
    data.sendElement(e);
  std::map<int, int> disp;
  // An "<eof>" text means the stream ended before the terminator, so the loop stops with an
  // assertion instead of reading forever.
  for (Element e = data.readElement(); e.type != DE_MANIFEST_TERMINATOR; e = data.readElement()) {
    ASSERT_NE(texts({e})[0], "<eof>");
    for (const file_response_v2& r : manifest.responses(e))
      disp[r.fresp_sequence] = r.fresp_disp;
  }
  ASSERT_EQ(disp[0], SENDFILE);
  data.sendElement(textElement(DE_STREAM_ACTIVATE, 1, "0 fast"));
  // The file goes in 64000-byte elements, which the pump and tunnel split further into data
  // segments of at most 32000 bytes.
  for (std::size_t at = 0; at < bytes.size(); at += 64000)
    data.sendElement(ferrybox::test::data(bytes.substr(at, 64000)));
  // The terminator names the total of 150000 bytes, and the handler's reply repeats it.
  data.sendElement(textElement(DE_DATA_TERMINATOR, 1, "150000"));
  EXPECT_EQ(texts({data.readElement()})[0], "file complete:150000 0");
  control.line("command: postpackage normal");
  EXPECT_EQ(control.readLine(), "command: complete 0");
  EXPECT_TRUE(readFile(bucket_ / "up" / "f.bin") == bytes);
  // One tunnel session per pump, with a single data channel among them.
  EXPECT_EQ(events("http_tunnel").size(), 2u);
  EXPECT_EQ(events("data_channel").size(), 1u);
}

TEST_F(HttpTunnelPeer, SessionsAreFoundByIdentifierOnAnyConnectionAndTarget) {
  auto peer = startHttp();
  // Absolute-form targets naming the peer itself, as a proxy would forward them, go straight to
  // the peer.
  TunnelClient first(peer->port(), peer->port());  // absolute-form targets, as a proxy gets
  const std::string id = first.open();
  // The same session from another connection.
  RawHttp other(peer->port());
  // Starting at 50 shows again that the test's numbering does not have to continue from the first
  // connection's.
  uint32_t seq = 50;
  other.send(tunnelRequest(exchangeContent(id, {"connect localhost itc none\n"}, seq)));
  std::string got = bodyOf(other.answer());
  for (int i = 0; i < 100 && got.find("initiateSSLhandshake") == std::string::npos; ++i) {
    other.send(tunnelRequest(exchangeContent(id, {}, seq)));
    got += bodyOf(other.answer());
  }
  EXPECT_NE(got.find("initiateSSLhandshake\n"), std::string::npos);
  // An unknown session and another path get 404; the connection stays open after each.
  const std::string unknown(16, 'u');
  struct Case {
    const char* name;
    std::string request;
  };
  // The path must be exactly the tunnel path: any other path, or the tunnel path under a prefix,
  // is a 404 just like an unknown session, and the connection keeps serving.
  const Case cases[] = {
      {"unknown session", tunnelRequest(exchangeContent(unknown, {"x"}, seq))},
      {"other path", "GET /other?unique=1 HTTP/1.1\nHost: a\n\n"},
      {"tunnel path below another", "GET /x/halvoric/tunnel/v2/http HTTP/1.1\n\n"},
  };
  for (const Case& c : cases) {
    other.send(c.request);
    EXPECT_EQ(other.answer(), kNotFound) << c.name;
  }
  // A method other than GET or POST on the tunnel path gets 405; only the status line is checked.
  other.send("PUT /halvoric/tunnel/v2/http HTTP/1.1\nContent-Length: 0\n\n");
  EXPECT_EQ(other.answer().rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u);
  // Malformed tunnel content gets 400, and the connection is closed.
  other.send(tunnelRequest(seg(5, 0, "\x03")));
  EXPECT_EQ(other.answer(),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n"
            "Connection: close\r\n\r\nBad Request\n");
  // After the 400 carrying "Connection: close", the peer closes the connection with nothing more
  // sent.
  EXPECT_TRUE(other.closedEmpty());
}

TEST_F(HttpTunnelPeer, TheConversationsEndClosesTheSession) {
  auto peer = startHttp();
  TunnelClient t(peer->port());
  const std::string id = t.open();
  // A first line that is no connect line ends the conversation.
  const std::string down = t.collect("hello\n", 1);
  EXPECT_EQ(down, "");
  EXPECT_TRUE(t.closed());
  ASSERT_TRUE(waitForEvents("http_close", 1));
  EXPECT_EQ(events("http_close")[0]["reason"].asString(), "conversation ended");
  // Like the idle case: once the session ends, its identifier gives 404 on the connection that is
  // still open.
  uint32_t seq = 100;
  t.http().send(tunnelRequest(exchangeContent(id, {}, seq)));
  EXPECT_EQ(t.http().answer(), kNotFound);
}

TEST_F(HttpTunnelPeer, OpenSessionsAndSilencedRequestsEndWhenThePeerStops) {
  // The second request, which is the first exchange after the connect, gets no answer at all.
  auto peer = startHttp({"--http-fault", "silence@request=2"});
  TunnelClient t(peer->port());
  t.open();
  uint32_t seq = 0;
  // This exchange is request 2, so it triggers the silence; the fault event confirms that it
  // played.
  t.http().send(tunnelRequest(exchangeContent(t.id(), {}, seq)));
  ASSERT_TRUE(waitForEvents("fault", 1));
  // quiet() does not wait, so it shows only that nothing has arrived by the time the fault event
  // is seen.
  EXPECT_TRUE(t.http().quiet());
  // Stopping must still exit with status 0, close the silenced connection without any bytes, and
  // log one close for the open session with reason "stopped".
  EXPECT_EQ(peer->stop(), 0);
  EXPECT_TRUE(t.http().closedEmpty());
  const auto closes = events("http_close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["reason"].asString(), "stopped");
}

// A successful answer whose Content-Length is computed from `body`, used where the test does not
// have the length written out.
std::string okWith(const std::string& body) {
  return kOkHead + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each fault's answer, byte for byte, on the request it was scripted for: 1 the connect request,
// 2 a poll, 3 a request carrying the connect line (its answer is the first with server data).
TEST_F(HttpTunnelPeer, FaultsChangeTheScriptedAnswer) {
  struct Case {
    const char* fault;
    int request;
    // The whole answer, given the session identifier (taken from the answer itself when the
    // connect answer is the one changed) and the peer's next segment number.
    std::function<std::string(const std::string& id, uint32_t seq)> expected;
    bool closes;  // the connection is closed after it
  };
  // Shared by the zero-length cases through capture by reference.
  const std::string zero = kOkHead + "Content-Length: 0\r\n\r\n";
  const Case cases[] = {
      {"404@connect", 1, [](const std::string&, uint32_t) { return kNotFound; }, false},
      {"bad-length", 1,
       [](const std::string& id, uint32_t) {
         // The announced length is not the body's length; the answer is followed by a close, which
         // answer() turns into the bytes received.
         return kOkHead + "Content-Length: 8388609\r\n\r\n" + seg(1, 0, id);
       },
       true},
      {"no-length", 1,
       [](const std::string& id, uint32_t) { return kOkHead + "\r\n" + seg(1, 0, id); }, true},
      {"zero-length", 1, [&](const std::string&, uint32_t) { return zero; }, false},
      {"oversized", 1,
       [](const std::string&, uint32_t) { return okWith(seg(2, 1, std::string(32001, 'Z'))); },
       false},
      {"past-content", 1,
       [](const std::string& id, uint32_t) {
         // 41 is the 24-byte open segment plus an 8-byte header plus the 9 bytes of "cut short".
         return kOkHead + "Content-Length: 41\r\n\r\n" + seg(1, 0, id) +
                std::string("\x02\0\0\0\x01\0\x03\xe8", 8) + "cut short";
       },
       false},
      {"second-open", 1,
       [](const std::string& id, uint32_t) { return okWith(seg(1, 0, id) + seg(1, 1, id)); },
       false},
      {"long-id", 1,
       [](const std::string&, uint32_t) { return okWith(seg(1, 0, std::string(65, 'L'))); }, false},
      {"close", 1, [](const std::string&, uint32_t) { return std::string(); }, true},
      {"404@request=2", 2, [](const std::string&, uint32_t) { return kNotFound; }, false},
      {"zero-length@data=0", 3, [&](const std::string&, uint32_t) { return zero; }, false},
      {"second-open@data=0", 3,
       [](const std::string& id, uint32_t seq) {
         // The data segment takes the peer's next number, and the inserted open takes the one
         // after it.
         return okWith(seg(2, seq, "initiateSSLhandshake\n") + seg(1, seq + 1, id));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Each case starts a new peer on the same log path, so the old log is removed first; otherwise
    // the first fault event would come from an earlier case.
    std::filesystem::remove(log_);
    auto peer = startHttp({"--http-fault", c.fault});
    RawHttp http(peer->port());
    http.send(tunnelRequest("", 0, kConnectCookie));
    std::string a = http.answer();
    const std::string body = bodyOf(a);
    // The identifier is bytes 8 to 23 of the connect answer's body. An answer too short to hold it
    // leaves the identifier empty, which no later request relies on in the cases that produce such
    // an answer.
    const std::string id = body.size() >= 24 ? body.substr(8, 16) : std::string();
    // The test numbers its own segments from 0, and the peer's next number is 1 because the open
    // segment took 0.
    uint32_t seq = 0;      // the test's segment numbers
    uint32_t peerSeq = 1;  // the peer's next one
    int requests = 1;
    const auto poll = [&] {
      http.send(tunnelRequest(exchangeContent(id, {}, seq)));
      ++requests;
      return http.answer();
    };
    // Request 2 is one poll; its answer is normally the stats filler, which uses one of the peer's
    // numbers.
    if (c.request >= 2) {
      a = poll();
      ++peerSeq;
    }
    // Request 3 carries the connect line. While answers are still only the filler, polling
    // continues (up to 100 requests in all) and the peer's number moves on, since a data fault
    // waits for an answer with data.
    if (c.request == 3) {
      http.send(tunnelRequest(exchangeContent(id, {"connect localhost itc high\n"}, seq)));
      ++requests;
      a = http.answer();
      // Should the conversation answer later than the hold, the fault waits for the first
      // answer that carries data.
      while (a == okWith(seg(6, peerSeq, std::string(4, '\0'))) && requests < 100) {
        ++peerSeq;
        a = poll();
      }
    }
    // For connect faults the identifier comes from the changed answer itself, which is why the
    // expectations can include `id` even after a cut answer.
    EXPECT_EQ(a, c.expected(id, peerSeq));
    ASSERT_TRUE(waitForEvents("fault", 1));
    const Json::Value fault = events("fault")[0];
    EXPECT_EQ(fault["stage"].asString(), "http");
    // The logged kind must be a prefix of the fault text, for example "404" for "404@request=2".
    EXPECT_EQ(std::string(c.fault).rfind(fault["kind"].asString(), 0), 0u);
    // The logged request number must match the test's count, including every extra poll.
    EXPECT_EQ(fault["request"].asInt(), requests);
    if (c.closes) {
      EXPECT_TRUE(http.closedEmpty());
    } else {
      // For the faults that keep the connection, a further request must still get an answer, here
      // a 404 for an unrelated path.
      http.send("GET /elsewhere HTTP/1.1\n\n");  // the connection still serves
      EXPECT_EQ(http.answer(), kNotFound);
    }
  }
}

TEST_F(HttpTunnelPeer, SlowAnswersComeLate) {
  auto peer = startHttp({"--http-fault", "slow=400@request=2"});
  TunnelClient t(peer->port());
  t.open();
  // The timer starts after open(), so it measures only request 2, the one the slow fault is
  // scripted for.
  const auto before = std::chrono::steady_clock::now();
  (void)t.round("");
  // A lower bound only: the answer must not come before 400 ms, and it may come later.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 400ms);
  const auto faults = events("fault");
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0]["kind"].asString(), "slow");
  EXPECT_EQ(faults[0]["ms"].asInt(), 400);
}

TEST_F(HttpTunnelPeer, BothOtherTransportsRefusedNeedTheTunnel) {
  // Runs the binary directly, without --http-listen, so option parsing is the only thing being
  // checked.
  const ProcessResult r =
      runProcess(FERRYBOX_TESTPEER_PATH,
                 {"transfer", "--listen", "127.0.0.1:0", "--cert", kCerts + "/server.pem", "--key",
                  kCerts + "/server.key", "--user", kUser, "--password", kPassword, "--log",
                  log_.string(), "--refuse", "tcp", "--refuse", "udp"});
  // Exit status 2 with the "leave nothing to serve" message on standard error.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("leave nothing to serve"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------------------------
// Through the proxy mode

class HttpTunnelThroughProxy : public HttpTunnelPeer {
 protected:
  // The proxy writes its own log, separate from the peer's events, which is read at the end to
  // compare the two sides.
  std::unique_ptr<PeerProcess> startProxy() {
    return std::make_unique<PeerProcess>(
        std::vector<std::string>{"proxy", "--listen", "127.0.0.1:0", "--log", proxyLog_.string()},
        dir_.path() / "proxy-stderr.log");
  }
  fs::path proxyLog_ = dir_.path() / "proxy.jsonl";
};

TEST_F(HttpTunnelThroughProxy, KeepsTheClientConnectionAndOneOriginConnection) {
  auto peer = startHttp();
  auto proxy = startProxy();
  // Absolute-form requests with bare-LF heads to the proxy, all on one connection.
  RawHttp http(proxy->port());
  http.send(tunnelRequest("", peer->port(), kConnectCookie));
  const std::string a = http.answer();
  ASSERT_EQ(a.substr(0, kOpenHead.size()), kOpenHead);
  // The body is a single 24-byte open segment, so from offset 8 on it holds exactly the 16-byte
  // identifier.
  const std::string id = bodyOf(a).substr(8);
  uint32_t seq = 0;
  std::string got;
  http.send(
      tunnelRequest(exchangeContent(id, {"connect localhost itc high\n"}, seq), peer->port()));
  got += bodyOf(http.answer());
  for (int i = 0; i < 100 && got.find("initiateSSLhandshake\n") == std::string::npos; ++i) {
    http.send(tunnelRequest(exchangeContent(id, {}, seq), peer->port()));
    got += bodyOf(http.answer());
  }
  EXPECT_NE(got.find("initiateSSLhandshake\n"), std::string::npos);
  // A large POST goes through whole.
  const std::string big(40000, 'b');
  // 40000 bytes exceed the 2048-byte GET limit, so this request goes as a POST with two data
  // segments (32000 and 8000 bytes) through the proxy.
  http.send(tunnelRequest(exchangeContent(id, {big.substr(0, 32000), big.substr(32000)}, seq),
                          peer->port()));
  EXPECT_EQ(http.answer().rfind(kOkHead, 0), 0u);

  std::vector<Json::Value> proxied;
  {
    // Each proxy log line is one JSON object; a line that does not parse fails the test.
    std::ifstream in(proxyLog_);
    std::string l;
    while (std::getline(in, l)) {
      Json::Value v;
      std::istringstream s(l);
      std::string errs;
      ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), s, &v, &errs)) << l;
      proxied.push_back(v);
    }
  }
  const auto requests = events("http_request");
  ASSERT_GE(proxied.size(), 3u);
  // The proxy forwarded every request and the peer logged the same number, all from one proxy
  // client address and one origin connection.
  ASSERT_EQ(requests.size(), proxied.size());
  for (std::size_t i = 0; i < proxied.size(); ++i) {
    EXPECT_EQ(proxied[i]["outcome"].asString(), "forwarded") << i;
    EXPECT_EQ(proxied[i]["peer"].asString(), proxied[0]["peer"].asString()) << i;
    // The tunnel saw every request come over one origin connection.
    EXPECT_EQ(requests[i]["peer"].asString(), requests[0]["peer"].asString()) << i;
  }
  // The last request is the 40000-byte POST, which arrived whole.
  EXPECT_EQ(requests.back()["bytes"].asInt(), 40000);
}

TEST_F(HttpTunnelThroughProxy, AnAnswerWithoutLengthIsRelayedUntilTheOriginCloses) {
  // The first exchange after the connect is answered without a Content-Length.
  auto peer = startHttp({"--http-fault", "no-length@request=2"});
  auto proxy = startProxy();
  RawHttp http(proxy->port());
  http.send(tunnelRequest("", peer->port(), kConnectCookie));
  const std::string id = bodyOf(http.answer()).substr(8);
  uint32_t seq = 0;
  // The proxy relays the answer until the origin closes, so answer() returns the stats filler
  // numbered 1, and then the client's connection ends empty.
  http.send(tunnelRequest(exchangeContent(id, {}, seq), peer->port()));
  // Everything up to the origin's close, then the proxy closes the client's connection too.
  EXPECT_EQ(http.answer(), kOkHead + "\r\n" + seg(6, 1, std::string(4, '\0')));
  EXPECT_TRUE(http.closedEmpty());
}

}  // namespace
}  // namespace ferrybox::test
