// Fuzz target for the HTTP tunnel's response head parser. The input's first byte sets the
// largest piece; the rest is fed in pieces whose sizes come from the bytes themselves, each
// copied into a buffer of exactly its size so that a read past it is caught. Checks: consumed
// never exceeds what was given, nothing is taken once the head is done, reported lines stay
// within the line limit, and every result (done, error, state, length, consumed, observer calls)
// equals that of feeding the same bytes at once.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "transport/httptrans_response.hpp"

namespace {

void check(bool ok) {
  if (!ok)
    std::abort();
}

class recorder : public httptrans::response_head_observer {
 public:
  std::string log;
  void status_line(std::string_view line, bool ok) override { add(ok ? "ok" : "failed", line); }
  void invalid_content_length(std::string_view line) override { add("invalid", line); }
  void state_changed(int newState) override { log += "state" + std::to_string(newState) + ";"; }

 private:
  void add(const char* what, std::string_view line) {
    check(line.size() <= httptrans::kHeaderLineMax);
    log += what;
    log += '[';
    log.append(line);
    log += "];";
  }
};

struct outcome {
  bool done;
  int error;
  int state;
  size_t length;
  size_t consumed;
  std::string log;
  bool operator==(const outcome&) const = default;
};

// Feeds `bytes` in pieces of at most `maxPiece` bytes (0 = all at once).
outcome feed_all(const uint8_t* bytes, size_t size, size_t maxPiece) {
  httptrans::response_head_parser parser;
  parser.reset();
  recorder observer;
  size_t consumed = 0;
  for (size_t pos = 0; pos < size && !parser.done();) {
    const size_t want = maxPiece == 0 ? size : 1 + bytes[pos] % maxPiece;
    const size_t n = want < size - pos ? want : size - pos;
    const std::vector<uint8_t> piece(bytes + pos, bytes + pos + n);
    const size_t used = parser.feed(piece, &observer);
    check(used <= n);
    check(parser.done() || used == n);
    consumed += used;
    pos += n;
  }
  if (parser.done()) {
    const std::vector<uint8_t> more{'\n'};
    check(parser.feed(more, &observer) == 0);
  }
  check(parser.error() == 0 || parser.content_length() == 0);
  check(parser.content_length() <= 8388608);
  return {parser.done(),           parser.error(), parser.state(),
          parser.content_length(), consumed,       observer.log};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const size_t maxPiece = 1 + data[0] % 64;
  const outcome pieces = feed_all(data + 1, size - 1, maxPiece);
  const outcome whole = feed_all(data + 1, size - 1, 0);
  check(pieces.consumed <= size - 1);
  check(pieces == whole);
  return 0;
}
