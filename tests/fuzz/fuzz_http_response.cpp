// Fuzz target for the REST client's response parser (and, on the same bytes, the URI reader).
// The first byte picks the request kind and the limits; the rest is the response as it came
// off the wire. The parser must stay inside its limits, never consume more than it was given,
// and reach the same result whether the bytes arrive whole or in pieces.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/rest/http_response_parser.hpp"
#include "support/rest/uri.hpp"

namespace {

void check(bool ok) {
  if (!ok)
    std::abort();
}

struct Result {
  rest::http_parse_state state;
  rest::http_parse_error error;
  int status;
  std::string message;
  std::string body;
  std::size_t consumed;
  int interims;
};

// Feeds `input` in pieces whose sizes come from `step` (0 means whole), following interim
// responses, then ends the stream.
Result parse(std::string_view input, std::uint8_t flags, std::size_t step) {
  rest::http_parser_limits limits;
  if (flags & 4) {
    limits.max_line_length = 64;
    limits.max_head_bytes = 256;
    limits.max_header_count = 4;
    limits.max_body_bytes = 128;
    limits.max_trailer_bytes = 32;
  }
  rest::http_response_parser parser(limits);
  parser.set_connect_request(flags & 1);
  parser.set_head_request(flags & 2);
  Result r{};
  std::size_t pos = 0;
  bool stopped = false;
  while (pos < input.size() && !stopped) {
    const std::size_t n = step == 0 ? input.size() - pos : std::min(step, input.size() - pos);
    std::string_view piece = input.substr(pos, n);
    for (;;) {
      const auto fed = parser.feed(piece);
      check(fed.consumed <= piece.size());
      pos += fed.consumed;
      piece.remove_prefix(fed.consumed);
      if (fed.state == rest::http_parse_state::interim) {
        ++r.interims;
        continue;
      }
      if (fed.state != rest::http_parse_state::need_more)
        stopped = true;
      else
        check(piece.empty());
      break;
    }
  }
  r.state = stopped ? parser.state() : parser.finish();
  check(r.state == rest::http_parse_state::complete || r.state == rest::http_parse_state::failed);
  check((r.state == rest::http_parse_state::failed) ==
        (parser.error() != rest::http_parse_error::none));
  check(parser.body().size() <= limits.max_body_bytes);
  if (r.state == rest::http_parse_state::complete)
    check(parser.headers_complete());
  r.error = parser.error();
  r.status = parser.status();
  r.message = parser.message();
  r.body = parser.body();
  r.consumed = pos;
  return r;
}

void checkEncoding(const std::string& encoded, std::string_view keep) {
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c == '%') {
      check(i + 2 < encoded.size());
      const auto upperHex = [](char h) { return (h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'); };
      check(upperHex(encoded[i + 1]) && upperHex(encoded[i + 2]));
      i += 2;
      continue;
    }
    check(alnum || keep.find(c) != std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::uint8_t flags = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  const Result whole = parse(input, flags, 0);
  const std::size_t step = 1 + (flags >> 3) % 7;
  for (const std::size_t s : {std::size_t{1}, step}) {
    const Result split = parse(input, flags, s);
    check(split.state == whole.state);
    check(split.error == whole.error);
    check(split.status == whole.status);
    check(split.message == whole.message);
    check(split.interims == whole.interims);
    if (whole.state == rest::http_parse_state::complete) {
      check(split.body == whole.body);
      check(split.consumed == whole.consumed);
    }
  }

  try {
    const rest::uri_builder uri{std::string(input)};
    check(!uri.host().empty());
    check(!uri.resource().empty() && uri.resource().front() == '/');
    checkEncoding(rest::encode_path(uri.path()), "/.-_");
  } catch (const std::exception&) {
  }
  checkEncoding(rest::encode_query(input), "?=&-");
  return 0;
}
