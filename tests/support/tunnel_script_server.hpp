// A scripted HTTP tunnel server for tests, on 127.0.0.1 with an ephemeral port.
//
// It is written independently of the client's tunnel code: it has its own request reader
// (request heads ending lines with LF or CR LF, a GET's "Cookie: p=" value in URL-safe Base64,
// a POST's body), its own segment coding (type:1 | sequence:4 | length:3 | payload, big-endian)
// and its own response texts, so tests never judge the client with the client's own parsers.
//
// By default every connection is an echo tunnel: the request carrying TUNNEL_REQUEST gets a
// TUNNEL_OPEN with the session id of the options; every later request's TUNNEL_DATA bytes are
// queued and sent back (in the response to that request and the following ones) as TUNNEL_DATA
// segments of at most `echoSegmentSize` bytes, at most min(the request's capacity count,
// `maxEchoSegments`) per response. A response always has a body: without data it carries one
// TUNNEL_STATS segment.
//
// Tests script the answers to coming requests (script(), first come first served across
// connections): raw bytes, bytes split at given offsets with pauses between the pieces, a
// delay, a hold until release(), silence, a close. Every request is recorded (head text,
// request line, header lines, decoded content and segments) for assertions on literal texts.
//
// Threads: one accepting thread and one thread per connection; every public member may be
// called from any thread. stop() (also the destructor) ends them all.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ferrybox::test {

// Segment types of the tunnel content.
enum TunnelSegmentType : uint8_t {
  kSegOpen = 1,
  kSegData = 2,
  kSegClose = 3,
  kSegBurst = 4,
  kSegRequest = 5,
  kSegStats = 6,
};

struct TunnelSegment {
  uint8_t type = 0;
  uint32_t seq = 0;
  std::string payload;
};

// One segment's bytes. The length field keeps only the low 24 bits of `lengthField` when it is
// given (for segments that lie about their length); by default it is payload.size().
std::string encodeTunnelSegment(uint8_t type, uint32_t seq, std::string_view payload,
                                std::optional<uint32_t> lengthField = std::nullopt);
// Splits content into segments; false when a segment runs past the content.
bool decodeTunnelSegments(std::string_view content, std::vector<TunnelSegment>& out);
// URL-safe Base64 with "=" padding; false for any other character or a bad length.
bool decodeBase64Url(std::string_view text, std::string& out);
// A response: the status line, "Content-Type: application/octet-stream", the Content-Length
// of body (or `contentLength` when given, as text), then body; lines end with lineEnd.
std::string tunnelHttpResponse(std::string_view body,
                               std::string_view statusLine = "HTTP/1.1 200 OK",
                               std::string_view lineEnd = "\r\n",
                               std::optional<std::string> contentLength = std::nullopt);

struct TunnelRequest {
  int connection = 0;                    // 0, 1, ... in accept order
  std::string head;                      // as received, through the empty line
  std::string requestLine;               // without its line end
  std::string method;                    // "GET", "POST", ...
  std::string target;                    // the request target as sent
  std::vector<std::string> headerLines;  // after the request line, without line ends
  std::string content;                   // the decoded cookie (GET) or the body (POST)
  bool contentOk = false;                // the cookie decoded / the body was complete
  std::vector<TunnelSegment> segments;
  bool segmentsOk = false;

  // The value of the first header line named `name` (case-insensitive), blanks trimmed.
  std::optional<std::string> header(std::string_view name) const;
  size_t dataSegments() const;
  // The "included" and "capacity" counts of a poll or data request (the 2nd and 3rd segments).
  std::optional<uint16_t> includedCount() const;
  std::optional<uint16_t> capacityCount() const;
};

// How to answer one request.
struct TunnelResponse {
  enum class Kind {
    echo,    // the default echo tunnel's answer
    raw,     // `bytes` as they are
    silent,  // no answer; the connection stays open
    close,   // no answer; the connection is closed (write side shut, input drained)
  };
  Kind kind = Kind::echo;
  std::string bytes;            // raw: the whole response
  std::vector<size_t> splitAt;  // deliver the answer in pieces ending at these offsets
  int pauseMs = 5;              // between pieces
  int delayMs = 0;              // before answering
  bool held = false;            // answer only after release()
  bool closeAfter = false;      // close the connection after answering
  bool stopReading = false;     // after answering, never read from the connection again

  static TunnelResponse rawBytes(std::string b) {
    TunnelResponse r;
    r.kind = Kind::raw;
    r.bytes = std::move(b);
    return r;
  }
};

class TunnelScriptServer {
 public:
  struct Options {
    std::string sessionId = "tunnel-session-0001";
    size_t echoSegmentSize = 32000;
    size_t maxEchoSegments = 64;
    bool echo = true;           // false: data is recorded, not sent back
    int receiveBufferSize = 0;  // > 0: SO_RCVBUF of the accepted sockets
  };

  TunnelScriptServer();
  explicit TunnelScriptServer(Options options);
  ~TunnelScriptServer();
  TunnelScriptServer(const TunnelScriptServer&) = delete;
  TunnelScriptServer& operator=(const TunnelScriptServer&) = delete;

  // Listens on 127.0.0.1:0. False (with nothing running) when it cannot.
  bool start();
  int port() const { return port_; }
  void stop();

  // Queues the answer for the next request that arrives (any connection).
  void script(TunnelResponse response);
  // Lets one held answer go (the oldest waiting, or the next one to be held).
  void release();
  // Waits until a held answer waits for release(); false after timeoutMs.
  bool waitForHeld(int timeoutMs);
  // Waits until at least `count` requests were recorded; false after timeoutMs.
  bool waitForRequests(size_t count, int timeoutMs);
  // Waits until the client sent at least `bytes` data bytes on `connection`.
  bool waitForData(size_t bytes, int timeoutMs, int connection = 0);
  // Waits until `count` connections were accepted / ended (the client closed or the server
  // closed them).
  bool waitForConnections(int count, int timeoutMs);
  bool waitForClosed(int count, int timeoutMs);

  std::vector<TunnelRequest> requests() const;
  // Every data byte the client sent on `connection`, in order.
  std::string dataReceived(int connection = 0) const;
  // Payload sizes of every data segment the client sent on `connection`, in order.
  std::vector<size_t> dataSegmentSizes(int connection = 0) const;
  // Queues bytes for the client of `connection` (sent in the next echo answers).
  void sendToClient(std::string_view bytes, int connection = 0);
  // The client address of `connection` as the server sees it ("127.0.0.1:port").
  std::string peerAddress(int connection = 0) const;

 private:
  struct Connection;
  void acceptLoop();
  void serve(Connection* c);
  bool readRequest(Connection* c, TunnelRequest& req);
  bool answer(Connection* c, const TunnelRequest& req, TunnelResponse& resp);
  std::string echoAnswer(Connection* c, const TunnelRequest& req);
  bool waitUntil(int timeoutMs, const std::function<bool()>& done) const;

  Options options_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<TunnelRequest> requests_;
  std::vector<TunnelResponse> scripts_;
  int heldWaiting_ = 0;
  int releases_ = 0;
  int closed_ = 0;
};

}  // namespace ferrybox::test
