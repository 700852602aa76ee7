// Fuzz target for a channel's line splitter. The input's first byte picks the caller's buffer
// size, the second the largest read the source hands out; the rest is the byte stream, cut into
// reads of varying sizes. Every result must stay inside the caller's buffer and be
// NUL-terminated, and the splitter may never return more line bytes than the stream held.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport/line_buffer.hpp"

namespace {

void check(bool ok) {
  if (!ok)
    std::abort();
}

struct Stream {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  size_t maxRead;
};

int readSome(void* ctx, char* buf, int size, int* /*errorCode*/) {
  auto* s = static_cast<Stream*>(ctx);
  if (s->pos >= s->size)
    return 0;
  // Vary the read size with the data itself so that splits land everywhere.
  size_t n = 1 + (s->data[s->pos] % s->maxRead);
  n = n < static_cast<size_t>(size) ? n : static_cast<size_t>(size);
  n = n < s->size - s->pos ? n : s->size - s->pos;
  std::memcpy(buf, s->data + s->pos, n);
  s->pos += n;
  return static_cast<int>(n);
}

int ready(void* /*ctx*/, int* /*errorCode*/) {
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  const int outSize = 2 + data[0] % 200;
  Stream stream{data + 2, size - 2, 0, static_cast<size_t>(1 + data[1] % 64)};
  const lorb_source src{readSome, ready, &stream};
  LORB lb;
  lorb_reset(&lb);
  int saved = LORB_NO_DEFERRED;
  char out[256];
  size_t lineBytes = 0;
  const bool complete = (data[1] & 0x80) != 0;
  for (int guard = 0; guard < 100000; ++guard) {
    std::memset(out, 0x5a, sizeof out);
    int err = 0;
    const int r = complete ? lorb_readline_complete(&lb, &saved, out, outSize, &src, &err, nullptr)
                           : lorb_readline(&lb, &saved, out, outSize, &src, &err, nullptr);
    check(r >= LORB_TRUNCATED);
    const size_t len = std::strlen(out);
    check(len < static_cast<size_t>(outSize));  // NUL inside the caller's buffer
    if (r >= 0)
      check(static_cast<size_t>(r) == len);
    lineBytes += len;
    check(lineBytes <= stream.size);
    if (r == LORB_EOF && !lorb_has_bytes(&lb))
      break;
  }
  return 0;
}
