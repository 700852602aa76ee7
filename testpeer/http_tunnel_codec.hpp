#pragma once

// The test peer's own reading and writing of the HTTP tunnel's wire format, without sockets:
// request heads (lines ending in LF or CR LF), the request target, the "p" cookie in URL-safe
// Base64, the content segments, and the answers the tunnel endpoint sends. Written from the wire
// format, independently of the client's tunnel code, so that a misreading on one side shows up
// as a failed test. Every function here is pure and safe on hostile input.
//
// A segment is, all integers big-endian: type (1 byte), sequence number (4 bytes), payload
// length (3 bytes), payload.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrybox::testpeer::tunnel {

enum SegmentType : uint8_t {
  kOpen = 1,     // the session identifier
  kData = 2,     // channel bytes
  kClose = 3,    // the session is over
  kBurst = 4,    // a 16-bit count
  kRequest = 5,  // the tunnel version: asks for a new session
  kStats = 6,    // a 32-bit value (the filler of an answer without data)
};

constexpr std::size_t kSegmentHeaderBytes = 8;
constexpr std::size_t kMaxSegmentPayload = (1u << 24) - 1;
constexpr std::size_t kMaxDataPayload = 32000;  // what a client takes in one data segment
constexpr std::size_t kMaxIdBytes = 64;         // the longest session identifier a client keeps
constexpr std::size_t kMaxContentBytes = 8 * 1024 * 1024;
constexpr uint8_t kTunnelVersion = 2;
constexpr std::string_view kTunnelPath = "/halvoric/tunnel/v2/http";
constexpr std::string_view kCookieName = "p";

struct Segment {
  uint8_t type = 0;
  uint32_t seq = 0;
  std::string payload;
};

// One segment's bytes. Requires payload.size() <= kMaxSegmentPayload.
[[nodiscard]] std::string encodeSegment(uint8_t type, uint32_t seq, std::string_view payload);
// A burst segment's payload: the count as 2 bytes.
[[nodiscard]] std::string burstPayload(uint16_t count);
// Splits `content` into its segments. Returns "" or why the content is malformed (a header cut
// short, a payload running past the content); `out` then holds the segments before the fault.
[[nodiscard]] std::string parseSegments(std::string_view content, std::vector<Segment>& out);

// What a request's content asks for.
struct TunnelContent {
  bool connect = false;           // one request segment of the tunnel version: a new session
  std::string id;                 // otherwise: the session identifier of the leading open segment
  uint16_t included = 0;          // the first burst count: data segments that follow
  uint16_t capacity = 0;          // the second burst count: data segments the answer may hold
  std::vector<std::string> data;  // the data segments' payloads, in order
};

// Reads a request's segments: either exactly one request segment (payload: the version 2), or
// open + burst + burst followed by data segments only. Returns "" or why the content is refused.
[[nodiscard]] std::string readTunnelContent(const std::vector<Segment>& segments,
                                            TunnelContent& out);

// Decodes URL-safe Base64 ("-" and "_", "=" padding to a multiple of 4 characters, nothing
// else). nullopt when the text is not exactly that.
[[nodiscard]] std::optional<std::string> decodeBase64Url(std::string_view text);

struct TunnelHead {
  std::string method;
  std::string target;   // as sent: origin form or absolute form
  std::string path;     // the target's path, without scheme, authority and query
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed

  // The first header of that name (case-insensitive), or nullopt.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // Whether the client keeps the connection for more requests: HTTP/1.1 unless it says
  // "Connection: close"; HTTP/1.0 only with "keep-alive" in Connection or Proxy-Connection.
  [[nodiscard]] bool keepAlive() const;
};

// The offset just past the blank line that ends a head (lines end in LF or CR LF), or npos.
[[nodiscard]] std::size_t findHeadEnd(std::string_view data);
// Parses a head (without its blank line; LF or CR LF line ends, mixed). The target is origin
// form ("/path?query") or absolute form ("http://host:port/path?query"). Returns "" or why the
// head is malformed.
[[nodiscard]] std::string parseTunnelHead(std::string_view head, TunnelHead& out);
// The value of cookie `name` in a Cookie header value ("a=1; p=xyz"), or nullopt.
[[nodiscard]] std::optional<std::string> cookieValue(std::string_view cookies,
                                                     std::string_view name);
// The request's content: for GET the decoded "p" cookie, for POST `body`. Returns "" or why
// there is none.
[[nodiscard]] std::string requestContent(const TunnelHead& head, std::string_view body,
                                         std::string& content);

// "HTTP/1.1 200 OK" with Content-Type and Content-Length (CR LF line ends) and `body`.
[[nodiscard]] std::string okAnswer(std::string_view body);
// A short plain-text answer with `status` and Content-Length; `close` adds "Connection: close".
[[nodiscard]] std::string errorAnswer(int status, bool close);

}  // namespace ferrybox::testpeer::tunnel
