// Fuzz target for the built-in HTTPS client's response reading: the chunked body decoder and
// the head, status line, header and framing steps over a buffered response. The first byte
// picks the limits and the piece size; the rest is the response as it came off the wire. The
// decoder must reach the same result however the bytes are split, stay within its caps and
// never consume more than it was given; the head steps may only fail with HttpException.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/BoostHttpsClientImpl.hpp"
#include "service/HttpException.hpp"

namespace {

using Halvoric::Qrv::AbstractBoostHttpClientImpl;
using Halvoric::Qrv::BoostHttpsClientImpl;
using Halvoric::Qrv::ChunkedBodyDecoder;
using Halvoric::Qrv::HttpClientSettings;
using Halvoric::Qrv::HttpException;
using Halvoric::Qrv::HttpRequest;

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

struct Decoded {
  ChunkedBodyDecoder::State state;
  std::string error;
  std::string body;
  std::size_t consumed;
};

Decoded decode(std::string_view input, std::size_t step, std::size_t maxBody) {
  ChunkedBodyDecoder decoder(maxBody, 64);
  std::string body;
  std::size_t given = 0;
  for (std::size_t pos = 0; pos < input.size(); pos += step) {
    const std::string_view piece = input.substr(pos, step);
    given += piece.size();
    decoder.feed(piece, &body);
    check(decoder.consumed() <= given);
  }
  decoder.finish();
  check(decoder.state() != ChunkedBodyDecoder::State::NeedMore);
  check(body.size() <= maxBody);
  return {decoder.state(), decoder.error(), body, decoder.consumed()};
}

void readHead(std::string_view input, bool small, bool connect) {
  HttpClientSettings settings;
  if (small) {
    settings.maxHeaderBytes = 256;
    settings.maxBodyBytes = 128;
  }
  BoostHttpsClientImpl client(HttpRequest("https://h/"), settings);
  client.appendResponseBytes(input);
  try {
    if (!client.isHeaderComplete()) {
      check(input.size() <= settings.maxHeaderBytes);
      return;
    }
    client.readStatusLine();
    const int status = client.response().getStatusCode();
    check(status >= 100 && status <= 999);
    client.processHeaders(connect);
    if (client.isBodyExpected() && !client.isBodyComplete()) {
      return;
    }
    if (client.framing() == AbstractBoostHttpClientImpl::BodyFraming::Chunked) {
      client.writeResponseChunkedBody();
    } else {
      client.writeResponseBody();
    }
    check(client.response().getBody().size() <= settings.maxBodyBytes ||
          client.framing() == AbstractBoostHttpClientImpl::BodyFraming::UntilClose);
    for (const auto& [name, value] : client.response().getHeaders()) {
      for (const char c : name + value) {
        check(!(c >= 'A' && c <= 'Z'));  // stored lower-cased
      }
    }
  } catch (const HttpException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t flags = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t maxBody = (flags & 1) != 0 ? 64 : 1 << 20;

  const Decoded whole = decode(input, input.size() + 1, maxBody);
  for (const std::size_t step : {std::size_t{1}, std::size_t{1} + (flags >> 2) % 7}) {
    const Decoded split = decode(input, step, maxBody);
    check(split.state == whole.state);
    check(split.error == whole.error);
    if (whole.state == ChunkedBodyDecoder::State::Done) {
      check(split.body == whole.body);
      check(split.consumed == whole.consumed);
    }
  }
  readHead(input, (flags & 1) != 0, (flags & 2) != 0);
  return 0;
}
