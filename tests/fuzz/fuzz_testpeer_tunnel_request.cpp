// Fuzz target for the test peer's reading of a tunnel request: the head (LF or CR LF lines,
// origin- or absolute-form target), the content from the cookie or the body, and the content's
// segments. Whatever the input, the readers must not crash; accepted segments must write back
// to exactly the content they came from, and an accepted exchange must respect the limits the
// endpoint relies on (identifier of 1..64 bytes, data segments of at most 32000 bytes, as many
// as the included count says).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http_tunnel_codec.hpp"

namespace {

namespace tunnel = ferrybox::testpeer::tunnel;

void check(bool ok) {
  if (!ok)
    std::abort();
}

void checkContent(const std::string& content) {
  std::vector<tunnel::Segment> segments;
  if (!tunnel::parseSegments(content, segments).empty())
    return;
  std::string again;
  for (const tunnel::Segment& s : segments)
    again += tunnel::encodeSegment(s.type, s.seq, s.payload);
  check(again == content);
  tunnel::TunnelContent read;
  if (!tunnel::readTunnelContent(segments, read).empty())
    return;
  if (read.connect) {
    check(segments.size() == 1);
    return;
  }
  check(!read.id.empty() && read.id.size() <= tunnel::kMaxIdBytes);
  check(read.data.size() == read.included && read.data.size() + 3 == segments.size());
  for (const std::string& d : read.data)
    check(d.size() <= tunnel::kMaxDataPayload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkContent(std::string(input));  // the input as content, too
  const std::size_t end = tunnel::findHeadEnd(input);
  if (end == std::string_view::npos)
    return 0;
  check(end <= input.size() && input[end - 1] == '\n');
  tunnel::TunnelHead head;
  if (!tunnel::parseTunnelHead(input.substr(0, end), head).empty())
    return 0;
  check(!head.path.empty() && head.path.front() == '/');
  check(head.path.find('?') == std::string::npos);
  for (const auto& [name, value] : head.headers)
    check(value.find('\n') == std::string::npos && value.find('\r') == std::string::npos);
  std::string content;
  if (tunnel::requestContent(head, input.substr(end), content).empty()) {
    check(!content.empty());
    checkContent(content);
  }
  return 0;
}
