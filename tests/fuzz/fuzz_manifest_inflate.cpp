// Fuzz target for the manifest stream decoder (descriptors and responses from a peer).
//
// The first byte chooses the mode: bit 0 responses instead of descriptors; bit 1 the rest is
// taken as the compressed stream itself (otherwise it is plain record bytes, which the target
// compresses with a sync flush every few hundred bytes, so that the record checks are reached
// directly); bits 2..7 the size of the elements the stream is cut into. Every decoded record
// must satisfy the decoder's guarantees, and a decoded descriptor must serialise again.

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/manifest_rtns.hpp"

namespace {

void check(bool ok) {
  if (!ok)
    std::abort();
}

int onItem(void* /*ctx*/, file_trans_block* item) {
  const file_header& h = item->ftb_header;
  check(h.file_name != nullptr && h.file_mapped_name != nullptr);
  check(std::strlen(h.file_name) < static_cast<size_t>(MANIFEST_BUFFER_SIZE));
  check(std::strcmp(h.file_name, h.file_mapped_name) == 0);
  if (item->ftb_disposition == FTB_DISP_SYNC) {
    check(item->ftb_seq == -1);
  } else {
    check(item->ftb_disposition == FTB_DISP_NEW);
    check(h.file_size >= 0);
    check(h.file_dirinfo_len == 0 || h.file_dirinfo != nullptr);
    std::vector<uint8_t> out(MANIFEST_SERIAL_SIZE);
    const int length = manifest_serialize_file_descriptor(item, out.data(), out.size());
    check(length > 0 && length % 8 == 0 && length <= MANIFEST_BUFFER_SIZE);
  }
  manifest_ftb_free(item);
  return 0;
}

int onResponse(void* /*ctx*/, const file_response_v2* r) {
  check(r->fresp_length == FRESP_V1_LENGTH || r->fresp_length == FRESP_V2_LENGTH);
  check(r->fresp_version == 1 || r->fresp_version == 2);
  check(r->fresp_version == 1 || r->fresp_length == FRESP_V2_LENGTH);
  check(r->fresp_chkpt_offset >= 0 && r->eb_offset >= 0);
  return 0;
}

std::vector<uint8_t> compressPlain(const uint8_t* data, size_t size) {
  z_stream zs{};
  check(deflateInit(&zs, MANIFEST_ZLIB_LEVEL) == Z_OK);
  std::vector<uint8_t> out;
  size_t pos = 0;
  for (;;) {
    const size_t n = size - pos < 301 ? size - pos : 301;
    zs.next_in = const_cast<Bytef*>(data + pos);
    zs.avail_in = static_cast<uInt>(n);
    pos += n;
    const int flush = pos == size ? Z_FINISH : Z_SYNC_FLUSH;
    int rc;
    do {
      uint8_t chunk[4096];
      zs.next_out = chunk;
      zs.avail_out = sizeof chunk;
      rc = deflate(&zs, flush);
      out.insert(out.end(), chunk, chunk + (sizeof chunk - zs.avail_out));
    } while (zs.avail_out == 0);
    if (flush == Z_FINISH) {
      check(rc == Z_STREAM_END);
      break;
    }
  }
  deflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const uint8_t mode = data[0];
  const bool responses = (mode & 1) != 0;
  const bool raw = (mode & 2) != 0;
  static const size_t kPieces[] = {1, 3, 16, 100, 1000, 63996, 64000};
  const size_t piece = kPieces[(mode >> 2) % (sizeof kPieces / sizeof kPieces[0])];

  const std::vector<uint8_t> stream =
      raw ? std::vector<uint8_t>(data + 1, data + size) : compressPlain(data + 1, size - 1);

  manifest_context* ctx = manifest_init(nullptr, 0, 10);
  check(ctx != nullptr);
  auto deb = std::make_unique<data_element_buffer>();
  int rc = 0;
  for (size_t pos = 0; pos < stream.size() && rc == 0;) {
    const size_t n = stream.size() - pos < piece ? stream.size() - pos : piece;
    std::memcpy(deb->deb_dataElement.de_data, stream.data() + pos, n);
    de_set_length(&deb->deb_dataElement, static_cast<int>(n));
    pos += n;
    rc = responses ? manifest_inflate_file_responses(ctx, deb.get(), onResponse, nullptr)
                   : manifest_inflate_file_descriptors(ctx, deb.get(), onItem, nullptr);
  }
  const int end = responses ? manifest_inflate_file_responses(ctx, nullptr, onResponse, nullptr)
                            : manifest_inflate_file_descriptors(ctx, nullptr, onItem, nullptr);
  // After a failure the context keeps answering with the same code.
  check(rc == 0 || end == rc);
  check(rc == 0 || rc == MANIFEST_RC_MALFORMED || rc == MANIFEST_RC_BAD_VERSION ||
        rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR);
  manifest_term(ctx);
  return 0;
}
