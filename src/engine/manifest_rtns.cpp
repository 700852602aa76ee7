// Manifest record coding: serialisation, the two compressed streams, and item allocation.
#include "engine/manifest_rtns.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace {

// ---- Big-endian fields ------------------------------------------------------------------------

void put8(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
}
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  // Writes the most significant byte first, so 0x01020304 lands as the bytes 01 02 03 04; put64
  // does the same over eight bytes.
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  }
}
uint32_t get16(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}
uint32_t get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint64_t get64(const uint8_t* p) {
  // The high 32 bits come from the first four bytes and the low 32 bits from the next four.
  return (static_cast<uint64_t>(get32(p)) << 32) | get32(p + 4);
}

// 2^63 as a double: the first value that does not fit a signed 64-bit count.
constexpr double kTwoTo63 = 9223372036854775808.0;
// 2^64 as a double: the first value that does not fit an unsigned 64-bit count.
constexpr double kTwoTo64 = 18446744073709551616.0;

// Clamps a double size into 0..INT64_MAX and truncates toward zero: -1 and NaN give 0, 12.7 gives
// 12, and 1e19 gives INT64_MAX. The comparison is done in double so the cast never sees an
// out-of-range value.
int64_t sizeToWire(double v) {
  if (!(v > 0)) {
    return 0;  // negative or NaN
  }
  if (v >= kTwoTo63) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(v);
}

// Same clamping as sizeToWire, but over the unsigned range: 1e20 gives UINT64_MAX and NaN gives 0.
uint64_t inodeToWire(double v) {
  if (!(v > 0)) {
    return 0;
  }
  if (v >= kTwoTo64) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(v);
}

// Squeezes a 64-bit time into the 32-bit wire field: -5 gives 0, and 5000000000 gives 4294967295.
uint32_t timeToWire(int64_t t) {
  if (t < 0) {
    return 0;
  }
  if (t > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(t);
}

// Rounds up to the next multiple of 8: 13 gives 16, 16 stays 16, and 0 stays 0. Every descriptor
// record length is built with this, and the receiver rejects lengths that are not multiples of 8.
size_t padTo8(size_t n) {
  return (n + 7) & ~static_cast<size_t>(7);
}

// Any kind other than MANIFEST_DESCRIPTORS is named "response".
const char* kindName(int kind) {
  return kind == MANIFEST_DESCRIPTORS ? "descriptor" : "response";
}

// ---- Reporting ---------------------------------------------------------------------------------

void reportCode(const manifest_context* ctx, unsigned msgId, int code) {
  // The error routine is optional; with no MIOB or no routine the report is dropped and the caller
  // still returns its code.
  const MIOB* miob = ctx->mnfst_miob;
  if (miob != nullptr && miob->errorRtn != nullptr) {
    miob->errorRtn(miob->errorCtx, msgId, SEV_ERROR, nullptr, nullptr, "error='%d'", code);
  }
}

void reportVersion(const manifest_context* ctx, unsigned msgId, int version) {
  const MIOB* miob = ctx->mnfst_miob;
  if (miob != nullptr && miob->errorRtn != nullptr) {
    miob->errorRtn(miob->errorCtx, msgId, SEV_ERROR, nullptr, nullptr, "ver='%d'", version);
  }
}

void reportNoMemory(const MIOB* miob) {
  if (miob != nullptr && miob->errorRtn != nullptr) {
    miob->errorRtn(miob->errorCtx, MANIFEST_MSG_NO_MEMORY, SEV_ERROR, nullptr, nullptr, " ");
  }
}

// ---- Output elements ---------------------------------------------------------------------------

// Hands the current element on with `request` (its length set to the bytes written). For
// REQ_NEW_BUFFER the routine's new element becomes current; returns false when there is none.
bool handOn(manifest_context* ctx, int request, MANIFEST_BUFFER_RTN rtn, void* rtnCtx) {
  // The filled element's length is set from the bytes deflated into it before it leaves the
  // context, so the routine sees exactly the used part.
  data_element_buffer* filled = ctx->mnfst_deflate_deb;
  if (filled != nullptr) {
    de_set_length(&filled->deb_dataElement, ctx->mnfst_deflate_used);
    filled->deb_length = ctx->mnfst_deflate_used;
  }
  ctx->mnfst_deflate_deb = nullptr;
  ctx->mnfst_deflate_used = 0;
  // `filled` is nullptr when no element was current, for example on the very first request, so the
  // routine must accept that.
  data_element_buffer* next = rtn(rtnCtx, request, filled);
  // For REQ_LAST_BUFFER and other requests the routine's result is ignored and no element stays
  // current.
  if (request != REQ_NEW_BUFFER) {
    return true;
  }
  ctx->mnfst_deflate_deb = next;
  return next != nullptr;
}

// Deflates `length` bytes of `input` with `flush` (Z_SYNC_FLUSH or Z_FINISH) into elements.
int deflateInto(manifest_context* ctx, const uint8_t* input, int length, int flush,
                MANIFEST_BUFFER_RTN rtn, void* rtnCtx) {
  // The caller's record is the whole input, and zlib may need several output elements for it. The
  // loop ends only when zlib has taken all input and, for a sync flush, has output room left over,
  // which shows the flush marker is complete.
  z_stream& zs = ctx->mnfst_deflate_stream;
  zs.next_in = const_cast<Bytef*>(input);
  zs.avail_in = static_cast<uInt>(length);
  for (;;) {
    // The first record after a flush or a stream finish has no current element yet, so one is
    // asked for here.
    if (ctx->mnfst_deflate_deb == nullptr && !handOn(ctx, REQ_NEW_BUFFER, rtn, rtnCtx)) {
      return MANIFEST_RC_NO_BUFFER;
    }
    // Keep room for a whole flush marker, so that one flush never leaves an empty one behind.
    if (MANIFEST_ELEMENT_ROOM - ctx->mnfst_deflate_used < 8) {
      if (!handOn(ctx, REQ_NEW_BUFFER, rtn, rtnCtx)) {
        return MANIFEST_RC_NO_BUFFER;
      }
      continue;
    }
    // Output always goes into the unused tail of the current element, so several records share one
    // element until it fills.
    const uInt room = static_cast<uInt>(MANIFEST_ELEMENT_ROOM - ctx->mnfst_deflate_used);
    zs.next_out = ctx->mnfst_deflate_deb->deb_dataElement.de_data + ctx->mnfst_deflate_used;
    zs.avail_out = room;
    const int rc = deflate(&zs, flush);
    // The bytes produced are the room offered minus what zlib left unused.
    ctx->mnfst_deflate_used += static_cast<int>(room - zs.avail_out);
    if (rc == Z_STREAM_END) {
      return MANIFEST_RC_OK;  // only after Z_FINISH
    }
    // Z_BUF_ERROR is not fatal in zlib; it only means no progress was possible this call, so the
    // loop goes round again after getting more room.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return rc;
    }
    if (zs.avail_out != 0) {
      // With Z_FINISH, leftover room without Z_STREAM_END is not an end, so the loop keeps calling
      // deflate.
      if (flush != Z_FINISH && zs.avail_in == 0) {
        return MANIFEST_RC_OK;  // the record and its flush marker are all out
      }
      if (rc == Z_BUF_ERROR) {
        return Z_BUF_ERROR;  // no progress with room left: should not happen
      }
    }
  }
}

}  // namespace

// ---- Context life ------------------------------------------------------------------------------

manifest_context* manifest_init(MIOB* miob, int preserveOwnership, int batchSize) {
  // The value-initialised context starts with no current element, no sticky errors and a zero
  // batch count.
  auto* ctx = new (std::nothrow) manifest_context{};
  if (ctx == nullptr) {
    reportNoMemory(miob);
    return nullptr;
  }
  ctx->mnfst_miob = miob;
  ctx->mnfst_preserveOwnershipInfo = preserveOwnership;
  // A batch size of 0 or below becomes 1, so every record is followed by a flush attempt.
  ctx->batch_size = batchSize < 1 ? 1 : batchSize;
  // The reassembly buffer starts empty, so its free room is the whole buffer.
  ctx->mnfst_inflate_buffer.mb_room = MANIFEST_BUFFER_SIZE;
  // Each stream is set up in turn, and a failure undoes the ones already made before the context
  // is deleted, so a nullptr result leaves nothing to release.
  if (deflateInit(&ctx->mnfst_deflate_stream, MANIFEST_ZLIB_LEVEL) != Z_OK) {
    delete ctx;
    reportNoMemory(miob);
    return nullptr;
  }
  if (inflateInit(&ctx->mnfst_inflate_stream) != Z_OK) {
    deflateEnd(&ctx->mnfst_deflate_stream);
    delete ctx;
    reportNoMemory(miob);
    return nullptr;
  }
  return ctx;
}

void manifest_term(manifest_context* ctx) {
  if (ctx == nullptr) {
    return;
  }
  // Both streams are ended before the context is freed; a nullptr context is accepted and ignored.
  deflateEnd(&ctx->mnfst_deflate_stream);
  inflateEnd(&ctx->mnfst_inflate_stream);
  delete ctx;
}

// ---- Sending -----------------------------------------------------------------------------------

int manifest_serialize_file_descriptor(const file_trans_block* item, uint8_t* out, size_t room) {
  // Writes one record into `out` and returns its padded length, or a negative MANIFEST_RC code
  // with nothing promised about `out`. All multi-byte fields are big-endian, and the name is
  // written with its NUL.
  if (item == nullptr || out == nullptr) {
    return MANIFEST_RC_BAD_ARGUMENT;
  }
  const file_header& h = item->ftb_header;
  // The mapped name is preferred, so a receiver sees the mapped name in both of its name fields.
  const char* name = h.file_mapped_name != nullptr ? h.file_mapped_name : h.file_name;
  if (name == nullptr) {
    return MANIFEST_RC_BAD_ARGUMENT;
  }
  const size_t nameSize = std::strlen(name) + 1;
  // A record may not exceed the reassembly buffer of the receiving side, even when the caller
  // offers more room.
  const size_t limit = room < static_cast<size_t>(MANIFEST_BUFFER_SIZE)
                           ? room
                           : static_cast<size_t>(MANIFEST_BUFFER_SIZE);

  // Only NEW and SEND items carry full metadata; every other disposition is sent as a name-only
  // synchronisation record.
  if (item->ftb_disposition != FTB_DISP_NEW && item->ftb_disposition != FTB_DISP_SEND) {
    // A synchronisation record.
    const size_t length = padTo8(FSYNC_FIXED_LENGTH + nameSize);
    if (length > limit) {
      return MANIFEST_RC_TOO_LONG;
    }
    // Zeroing first makes the padding and every unused optional field zero, which the receiver
    // relies on: an offset of 0 means absent, and the bytes after the name must be zero.
    std::memset(out, 0, length);
    put32(out, static_cast<uint32_t>(length));
    put8(out + 4, FDESC_VERSION);
    put8(out + 5, FDESC_TYPE_SYNC);
    std::memcpy(out + FSYNC_FIXED_LENGTH, name, nameSize);
    return static_cast<int>(length);
  }

  // Link text is sent with its NUL, whereas folder data is raw bytes of the given length.
  const size_t linkSize = h.file_linkdata != nullptr ? std::strlen(h.file_linkdata) + 1 : 0;
  const size_t dirSize = h.file_dirinfo != nullptr ? h.file_dirinfo_len : 0;
  // Name, link text and folder data follow the fixed part back to back, in that order.
  const size_t length = padTo8(FDESC_FIXED_LENGTH + nameSize + linkSize + dirSize);
  // The offsets are 16-bit fields measured from the name.
  if (length > limit || nameSize + linkSize > 0xffff) {
    return MANIFEST_RC_TOO_LONG;
  }
  // Every header field below is written at a fixed byte offset that decodeDescriptor reads back
  // from the same position.
  std::memset(out, 0, length);
  put32(out, static_cast<uint32_t>(length));
  put8(out + 4, FDESC_VERSION);
  put8(out + 5, FDESC_TYPE_DESCRIPTOR);
  put8(out + 6, h.file_chkpt_candidate != 0 ? 1 : 0);
  put8(out + 7, (item->ftb_flags & FTB_FLAG_SYNC_DIR) != 0 ? 1 : 0);
  put32(out + 8, static_cast<uint32_t>(item->ftb_seq));
  put32(out + 12, timeToWire(h.file_atime));
  put32(out + 16, timeToWire(h.file_mtime));
  put32(out + 20, h.file_ex_attributes);
  // Sizes and inode numbers are held as doubles and are clamped to the wire range rather than
  // wrapped.
  put64(out + 24, static_cast<uint64_t>(sizeToWire(h.file_size)));
  put64(out + 32, inodeToWire(h.file_inode_number));
  put16(out + 40, h.file_mode);
  put16(out + 42, h.file_nlinks);
  put32(out + 44, static_cast<uint32_t>(h.file_device_id));
  put32(out + 48, h.file_crc);
  uint8_t* data = out + FDESC_FIXED_LENGTH;
  std::memcpy(data, name, nameSize);
  if (linkSize > 0) {
    // The link offset is counted from the start of the name, so it equals the name size: for "a/b"
    // it is 4.
    put16(out + 52, static_cast<uint32_t>(nameSize));
    std::memcpy(data + nameSize, h.file_linkdata, linkSize);
  }
  if (dirSize > 0) {
    // Folder data comes right after the link text: with "a/b" and link "x" its offset is 4 + 2 =
    // 6.
    put16(out + 62, static_cast<uint32_t>(nameSize + linkSize));
    put32(out + 64, static_cast<uint32_t>(dirSize));
    std::memcpy(data + nameSize + linkSize, h.file_dirinfo, dirSize);
  }
  return static_cast<int>(length);
}

int manifest_response_code(const file_trans_block* item) {
  if (item == nullptr) {
    return SKIPFILE_ERROR;
  }
  switch (item->ftb_disposition) {
    case FTB_DISP_NEW:  // an undecided item is placed like a send decision
    case FTB_DISP_SEND:
      // The finished flag turns a send into DONEFILE, telling the peer that no data transfer is
      // needed.
      return (item->ftb_flags & FTB_FLAG_FINISHED) != 0 ? DONEFILE : SENDFILE;
    case FTB_DISP_SKIP:
    case FTB_DISP_SKIP_OTHER:
      return SKIPFILE;
    case FTB_DISP_SEND_ATTRIBUTES:
      return SENDATTRIBUTES;
    default:
      return SKIPFILE_ERROR;
  }
}

const char* manifest_response_code_name(int code) {
  switch (code) {
    case SENDFILE:
      return "sendfile";
    case SENDATTRIBUTES:
      return "sendattributes";
    case SKIPFILE:
      return "skipfile";
    case SKIPFILE_ERROR:
      return "skipfile_error";
    case DONEFILE:
      return "donefile";
    default:
      return "bad disposition code";
  }
}

int manifest_encode_file_response(const file_response_v2* resp, uint8_t* out, size_t room) {
  // Only versions 1 and 2 have a layout; any other version is refused before anything is written.
  if (resp == nullptr || out == nullptr || (resp->fresp_version != 1 && resp->fresp_version != 2)) {
    return MANIFEST_RC_BAD_ARGUMENT;
  }
  // The record length depends only on the version, never on the data, and the receiver checks it
  // against the same two constants.
  const int length = resp->fresp_version == 2 ? FRESP_V2_LENGTH : FRESP_V1_LENGTH;
  if (room < static_cast<size_t>(length)) {
    return MANIFEST_RC_TOO_LONG;
  }
  std::memset(out, 0, static_cast<size_t>(length));
  // Unlike descriptors, responses carry a 16-bit length prefix, with the disposition and version
  // in bytes 2 and 3.
  put16(out, static_cast<uint32_t>(length));
  put8(out + 2, resp->fresp_disp);
  put8(out + 3, resp->fresp_version);
  put32(out + 4, static_cast<uint32_t>(resp->fresp_sequence));
  put64(out + 8, static_cast<uint64_t>(resp->fresp_chkpt_offset));
  if (resp->fresp_version == 2) {
    put64(out + 16, static_cast<uint64_t>(resp->eb_offset));
    put32(out + 24, resp->eb_len);
    put32(out + 28, resp->eb_digest_type);
    // The whole digest array is copied whatever the digest type, so unused bytes travel as they
    // are in `resp`.
    std::memcpy(out + 32, resp->eb_digest, EB_DIGEST_MAX);
  }
  return length;
}

int manifest_flush(manifest_context* ctx, MANIFEST_BUFFER_RTN rtn, void* rtnCtx) {
  if (ctx == nullptr || rtn == nullptr) {
    return MANIFEST_RC_BAD_ARGUMENT;
  }
  const MIOB* miob = ctx->mnfst_miob;
  const bool trace = miob != nullptr && miob->traceRtn != nullptr;
  // A flush only happens once the current element holds at least MANIFEST_FLUSH_MINIMUM bytes;
  // otherwise small batches keep filling the same element.
  if (ctx->mnfst_deflate_deb == nullptr || ctx->mnfst_deflate_used < MANIFEST_FLUSH_MINIMUM) {
    if (trace) {
      miob->traceRtn(miob->traceCtx,
                     "Skipping manifest element flush because there is not enough output data");
    }
    return MANIFEST_RC_OK;
  }
  if (trace) {
    miob->traceRtn(miob->traceCtx, "Flushing manifest element with %d manifest items",
                   ctx->current_batch_count);
  }
  // The batch count restarts whether or not the following hand-on gets a new element.
  ctx->current_batch_count = 0;
  // A missing new element is not an error here: the next record asks again and fails then.
  (void)handOn(ctx, REQ_NEW_BUFFER, rtn, rtnCtx);
  return MANIFEST_RC_OK;
}

int manifest_deflate_record(manifest_context* ctx, const uint8_t* record, int length, int kind,
                            MANIFEST_BUFFER_RTN rtn, void* rtnCtx) {
  // A nullptr record with length 0 is allowed and means "finish the stream".
  if (ctx == nullptr || rtn == nullptr || length < 0 || (record == nullptr && length > 0)) {
    return MANIFEST_RC_BAD_ARGUMENT;
  }
  // Once a deflate failed, every later call returns the same code; no routine here resets it.
  if (ctx->mnfst_deflate_error != 0) {
    return ctx->mnfst_deflate_error;
  }
  if (length > MANIFEST_BUFFER_SIZE) {
    return MANIFEST_RC_TOO_LONG;
  }
  // An empty record also finishes the stream, since a zero-length sync flush would carry no
  // record.
  const bool finish = record == nullptr || length == 0;
  const int rc = deflateInto(ctx, record, length, finish ? Z_FINISH : Z_SYNC_FLUSH, rtn, rtnCtx);
  if (rc != MANIFEST_RC_OK) {
    ctx->mnfst_deflate_error = rc;
    if (rc != MANIFEST_RC_NO_BUFFER) {
      reportCode(
          ctx, kind == MANIFEST_DESCRIPTORS ? MANIFEST_MSG_DESC_DEFLATE : MANIFEST_MSG_RESP_DEFLATE,
          rc);
    }
    return rc;
  }
  if (finish) {
    // The final element goes out with REQ_LAST_BUFFER, so the routine can tell that the stream has
    // ended.
    if (ctx->mnfst_deflate_deb != nullptr) {
      (void)handOn(ctx, REQ_LAST_BUFFER, rtn, rtnCtx);
    }
    // Resetting makes the next record begin a new compressed stream in a fresh element.
    deflateReset(&ctx->mnfst_deflate_stream);
    ctx->current_batch_count = 0;
    return MANIFEST_RC_OK;
  }
  // Example: with a batch size of 3, the third record in a batch triggers manifest_flush.
  if (++ctx->current_batch_count >= ctx->batch_size) {
    return manifest_flush(ctx, rtn, rtnCtx);
  }
  return MANIFEST_RC_OK;
}

int manifest_deflate_file_descriptor(manifest_context* ctx, const file_trans_block* item,
                                     MANIFEST_BUFFER_RTN rtn, void* rtnCtx) {
  if (ctx == nullptr) {
    return MANIFEST_RC_BAD_ARGUMENT;
  }
  if (item == nullptr) {
    return manifest_deflate_record(ctx, nullptr, 0, MANIFEST_DESCRIPTORS, rtn, rtnCtx);
  }
  // The record is built in the context's own buffer, so one context cannot serialise two records
  // at once.
  const int length =
      manifest_serialize_file_descriptor(item, ctx->mnfst_serial_buffer, MANIFEST_SERIAL_SIZE);
  // A serialisation failure is returned without setting the sticky deflate error, so the stream
  // itself stays usable.
  if (length < 0) {
    return length;
  }
  return manifest_deflate_record(ctx, ctx->mnfst_serial_buffer, length, MANIFEST_DESCRIPTORS, rtn,
                                 rtnCtx);
}

int manifest_deflate_file_response(manifest_context* ctx, const file_trans_block* item,
                                   MANIFEST_BUFFER_RTN rtn, void* rtnCtx) {
  if (ctx == nullptr) {
    return MANIFEST_RC_BAD_ARGUMENT;
  }
  if (item == nullptr) {
    return manifest_deflate_record(ctx, nullptr, 0, MANIFEST_RESPONSES, rtn, rtnCtx);
  }
  file_response_v2 resp{};
  resp.fresp_disp = static_cast<uint8_t>(manifest_response_code(item));
  resp.fresp_sequence = item->ftb_seq;
  resp.fresp_chkpt_offset = sizeToWire(item->ftb_chkpt_offset);
  // Version 1 is the default; version 2 is chosen only when end-block data is attached.
  resp.fresp_version = 1;
  if (item->ftb_end_blk_info != nullptr) {
    const end_block_info& eb = *item->ftb_end_blk_info;
    resp.fresp_version = 2;
    // A negative end-block offset is clamped to 0, so the receiver's negative-offset check never
    // fires for records built here.
    resp.eb_offset = eb.eb_offset < 0 ? 0 : eb.eb_offset;
    resp.eb_len = eb.eb_len;
    resp.eb_digest_type = eb.eb_digest_type;
    std::memcpy(resp.eb_digest, eb.eb_digest, EB_DIGEST_MAX);
  }
  const int length =
      manifest_encode_file_response(&resp, ctx->mnfst_serial_buffer, MANIFEST_SERIAL_SIZE);
  if (length < 0) {
    return length;
  }
  return manifest_deflate_record(ctx, ctx->mnfst_serial_buffer, length, MANIFEST_RESPONSES, rtn,
                                 rtnCtx);
}

// ---- Receiving ---------------------------------------------------------------------------------

namespace {

struct Decoder {
  // Carries the stream kind and the one routine that matches it; the other routine pointer is
  // nullptr.
  manifest_context* ctx;
  int kind;
  FILE_DESCRIPTOR_RTN descRtn;
  FILE_RESPONSE_RTN respRtn;
  void* rtnCtx;
};

// Reports a malformed record or stream, makes the failure sticky and returns its code.
int malformed(const Decoder& d, const char* reason) {
  manifest_context* ctx = d.ctx;
  const MIOB* miob = ctx->mnfst_miob;
  if (miob != nullptr && miob->traceRtn != nullptr) {
    miob->traceRtn(miob->traceCtx, "Malformed manifest %s record: %s\n", kindName(d.kind), reason);
  }
  if (miob != nullptr && miob->errorRtn != nullptr) {
    miob->errorRtn(miob->errorCtx, MANIFEST_MSG_MALFORMED, SEV_ERROR, nullptr, nullptr,
                   "kind='%s' reason='%s'", kindName(d.kind), reason);
  }
  // The sticky inflate error makes every later element on this context fail with the same code at
  // once.
  ctx->mnfst_inflate_error = MANIFEST_RC_MALFORMED;
  return MANIFEST_RC_MALFORMED;
}

int failWith(const Decoder& d, int rc) {
  d.ctx->mnfst_inflate_error = rc;
  return rc;
}

// The caller must already have checked that the text has a NUL inside the record, since strdup
// reads up to it.
char* copyText(const uint8_t* text) {
  return strdup(reinterpret_cast<const char*>(text));
}

struct FtbDeleter {
  // An item still owned by FtbPtr when a decode path returns is released with manifest_ftb_free,
  // so partly filled items never leak.
  void operator()(file_trans_block* item) const { manifest_ftb_free(item); }
};
using FtbPtr = std::unique_ptr<file_trans_block, FtbDeleter>;

FtbPtr newItem() {
  // calloc zeroes the item, so every pointer member starts as nullptr and manifest_ftb_free can
  // run on it at any stage.
  return FtbPtr(static_cast<file_trans_block*>(std::calloc(1, sizeof(file_trans_block))));
}

// Hands a decoded item to the routine (which takes it), or reports a shortage of memory.
int deliverItem(const Decoder& d, FtbPtr item, bool complete) {
  // Either the item itself or one of its copies could not be allocated; both count as a shortage
  // of memory.
  if (!item || !complete) {
    reportNoMemory(d.ctx->mnfst_miob);
    return failWith(d, MANIFEST_RC_NO_BUFFER);
  }
  // The routine takes ownership of the item, so it is released from the smart pointer before the
  // call.
  const int rc = d.descRtn(d.rtnCtx, item.release());
  // A nonzero routine result is stored and also made sticky, which stops the stream.
  d.ctx->mnfst_fdesc_rc = rc;
  return rc != 0 ? failWith(d, rc) : MANIFEST_RC_OK;
}

int decodeDescriptor(const Decoder& d, const uint8_t* p, uint32_t length) {
  char reason[160];
  // The version is at byte 4 for descriptors, after the 32-bit length, while responses keep theirs
  // at byte 3.
  const int version = p[4];
  if (version != FDESC_VERSION) {
    reportVersion(d.ctx, MANIFEST_MSG_DESC_VERSION, version);
    return failWith(d, MANIFEST_RC_BAD_VERSION);
  }
  const int type = p[5];
  if (type == FDESC_TYPE_SYNC) {
    const uint8_t* name = p + FSYNC_FIXED_LENGTH;
    // The NUL must lie within the record, so the name copies below cannot read past it.
    if (std::memchr(name, 0, length - FSYNC_FIXED_LENGTH) == nullptr) {
      return malformed(d, "synchronisation record name without its NUL");
    }
    FtbPtr item = newItem();
    bool complete = false;
    if (item) {
      // Synchronisation items carry sequence -1 and the SYNC disposition, and both name fields
      // receive the same text.
      item->ftb_seq = -1;
      item->ftb_disposition = FTB_DISP_SYNC;
      item->ftb_header.file_hdr_version = static_cast<short>(version);
      item->ftb_header.file_mapped_name = copyText(name);
      item->ftb_header.file_name = copyText(name);
      complete =
          item->ftb_header.file_mapped_name != nullptr && item->ftb_header.file_name != nullptr;
    }
    return deliverItem(d, std::move(item), complete);
  }
  if (type != FDESC_TYPE_DESCRIPTOR) {
    std::snprintf(reason, sizeof reason, "unknown record type %d", type);
    return malformed(d, reason);
  }
  // A descriptor must have at least one byte after the fixed part, since the name and its NUL live
  // there.
  if (length <= static_cast<uint32_t>(FDESC_FIXED_LENGTH)) {
    std::snprintf(reason, sizeof reason,
                  "length %u leaves no room for a name after the %d-byte "
                  "fixed part",
                  length, FDESC_FIXED_LENGTH);
    return malformed(d, reason);
  }
  const uint8_t* data = p + FDESC_FIXED_LENGTH;
  const size_t dataLength = length - FDESC_FIXED_LENGTH;
  // The name runs from the start of the data part to its first NUL, which must lie within the
  // record.
  const void* nameEnd = std::memchr(data, 0, dataLength);
  if (nameEnd == nullptr) {
    return malformed(d, "name without its NUL inside the record");
  }
  // Example: data "ab\0" gives a nameSize of 3, so the first byte after the name is at data offset
  // 3.
  const size_t nameSize = static_cast<size_t>(static_cast<const uint8_t*>(nameEnd) - data) + 1;
  // A size with the top bit set reads as negative and is rejected, since the sender clamps sizes
  // into 0..INT64_MAX.
  const int64_t size = static_cast<int64_t>(get64(p + 24));
  if (size < 0) {
    return malformed(d, "negative file size");
  }
  const uint32_t linkOffset = get16(p + 52);
  if (linkOffset != 0) {
    // A link offset of 0 means absent; any other offset must start after the name and inside the
    // data part.
    if (linkOffset < nameSize || linkOffset >= dataLength) {
      std::snprintf(reason, sizeof reason, "link text offset %u outside the record", linkOffset);
      return malformed(d, reason);
    }
    if (std::memchr(data + linkOffset, 0, dataLength - linkOffset) == nullptr) {
      return malformed(d, "link text without its NUL inside the record");
    }
  }
  const uint32_t dirOffset = get16(p + 62);
  const uint32_t dirLength = get32(p + 64);
  // The end is summed in 64 bits so that a huge length cannot wrap round: offset 100 with length
  // 0xffffffff must fail, not pass.
  if (dirLength != 0 &&
      (dirOffset < nameSize || static_cast<uint64_t>(dirOffset) + dirLength > dataLength)) {
    std::snprintf(reason, sizeof reason, "folder data (offset %u, length %u) outside the record",
                  dirOffset, dirLength);
    return malformed(d, reason);
  }

  // What follows the name's NUL up to the next part must be padding: anything else means the
  // name was sent with a NUL inside it, and its C string is only a part of it.
  size_t nextPart = dataLength;
  if (linkOffset != 0)
    nextPart = std::min<size_t>(nextPart, linkOffset);
  if (dirLength != 0)
    nextPart = std::min<size_t>(nextPart, dirOffset);
  bool nameHoldsNul = false;
  // Example: name "ab", link offset 8: bytes 3 to 7 of the data part must all be zero.
  for (size_t i = nameSize; i < nextPart; ++i) {
    if (data[i] != 0) {
      nameHoldsNul = true;
      break;
    }
  }

  FtbPtr item = newItem();
  bool complete = false;
  if (item) {
    file_header& h = item->ftb_header;
    // Every fixed field is read back from the byte offset where the serialiser wrote it.
    item->ftb_seq = static_cast<int32_t>(get32(p + 8));
    item->ftb_disposition = FTB_DISP_NEW;
    if (nameHoldsNul) {
      item->ftb_flags |= FTB_FLAG_NAME_HOLDS_NUL;
    }
    if (p[7] != 0) {
      item->ftb_flags |= FTB_FLAG_SYNC_DIR;
    }
    h.file_hdr_version = static_cast<short>(version);
    h.file_chkpt_candidate = p[6];
    // Times come back as unsigned 32-bit values, so a clamped maximum stays the maximum rather
    // than turning negative.
    h.file_atime = get32(p + 12);
    h.file_mtime = get32(p + 16);
    h.file_ex_attributes = get32(p + 20);
    h.file_size = static_cast<double>(size);
    h.file_inode_number = static_cast<double>(get64(p + 32));
    h.file_mode = static_cast<unsigned short>(get16(p + 40));
    h.file_nlinks = static_cast<unsigned short>(get16(p + 42));
    h.file_device_id = static_cast<int32_t>(get32(p + 44));
    h.file_crc = get32(p + 48);
    // Both name fields get their own copy, so each can be freed on its own.
    h.file_mapped_name = copyText(data);
    h.file_name = copyText(data);
    complete = h.file_mapped_name != nullptr && h.file_name != nullptr;
    if (complete && linkOffset != 0) {
      h.file_linkdata = copyText(data + linkOffset);
      complete = h.file_linkdata != nullptr;
    }
    if (complete && dirLength != 0) {
      h.file_dirinfo = static_cast<uint8_t*>(std::malloc(dirLength));
      complete = h.file_dirinfo != nullptr;
      if (complete) {
        std::memcpy(h.file_dirinfo, data + dirOffset, dirLength);
        h.file_dirinfo_len = dirLength;
      }
    }
  }
  return deliverItem(d, std::move(item), complete);
}

int decodeResponse(const Decoder& d, const uint8_t* p, uint32_t length) {
  // Responses keep their version at byte 3, after the 16-bit length and the disposition byte.
  const int version = p[3];
  if (version != 1 && version != 2) {
    reportVersion(d.ctx, MANIFEST_MSG_RESP_VERSION, version);
    return failWith(d, MANIFEST_RC_BAD_VERSION);
  }
  // takeRecords has already limited the length to the two fixed sizes, so this rejects a version 2
  // record sent at the version 1 length.
  if (version == 2 && length != static_cast<uint32_t>(FRESP_V2_LENGTH)) {
    return malformed(d, "version 2 response shorter than 64 bytes");
  }
  file_response_v2 resp{};
  // The struct lives only for the duration of the routine call, so a routine that keeps it must
  // copy it.
  resp.fresp_length = static_cast<uint16_t>(length);
  resp.fresp_disp = p[2];
  resp.fresp_version = static_cast<uint8_t>(version);
  resp.fresp_sequence = static_cast<int32_t>(get32(p + 4));
  resp.fresp_chkpt_offset = static_cast<int64_t>(get64(p + 8));
  if (resp.fresp_chkpt_offset < 0) {
    return malformed(d, "negative resume offset");
  }
  if (version == 2) {
    resp.eb_offset = static_cast<int64_t>(get64(p + 16));
    resp.eb_len = get32(p + 24);
    resp.eb_digest_type = get32(p + 28);
    std::memcpy(resp.eb_digest, p + 32, EB_DIGEST_MAX);
    if (resp.eb_offset < 0) {
      return malformed(d, "negative end-block offset");
    }
  }
  // The routine's result is recorded, and a nonzero result becomes the sticky inflate error.
  const int rc = d.respRtn(d.rtnCtx, &resp);
  d.ctx->mnfst_fresp_rc = rc;
  return rc != 0 ? failWith(d, rc) : MANIFEST_RC_OK;
}

// Hands every complete record in the reassembly buffer on and keeps the rest at its start.
int takeRecords(const Decoder& d) {
  manifest_buffer& mb = d.ctx->mnfst_inflate_buffer;
  const bool descriptors = d.kind == MANIFEST_DESCRIPTORS;
  // The record length prefix is 4 bytes for descriptors and 2 for responses, matching the
  // serialisers.
  const int lengthSize = descriptors ? 4 : 2;
  int pos = 0;
  int rc = MANIFEST_RC_OK;
  char reason[160];
  while (mb.mb_used - pos >= lengthSize) {
    const uint8_t* p = mb.mb_data + pos;
    const uint32_t length = descriptors ? get32(p) : get16(p);
    if (descriptors) {
      // The length is checked before waiting for the rest of the record, so a bad length fails at
      // once instead of waiting for data that never comes. The upper bound also makes sure every
      // valid record fits in the buffer.
      if (length < 8 || length % 8 != 0 || length > static_cast<uint32_t>(MANIFEST_BUFFER_SIZE)) {
        std::snprintf(reason, sizeof reason,
                      "length field %u is not a multiple of 8 between 8 and %d", length,
                      MANIFEST_BUFFER_SIZE);
        return malformed(d, reason);
      }
    } else if (length != static_cast<uint32_t>(FRESP_V1_LENGTH) &&
               length != static_cast<uint32_t>(FRESP_V2_LENGTH)) {
      std::snprintf(reason, sizeof reason, "length field %u is neither %d nor %d", length,
                    FRESP_V1_LENGTH, FRESP_V2_LENGTH);
      return malformed(d, reason);
    }
    // Example: 100 bytes buffered, records of 40 and 48 taken, and 12 bytes left of a 40-byte
    // record: the loop stops here.
    if (static_cast<uint32_t>(mb.mb_used - pos) < length) {
      break;  // the rest comes with a later element
    }
    rc = descriptors ? decodeDescriptor(d, p, length) : decodeResponse(d, p, length);
    if (rc != MANIFEST_RC_OK) {
      return rc;
    }
    // The buffer holds whole records back to back, so the next length prefix starts right after
    // this record.
    pos += static_cast<int>(length);
  }
  // Leftover bytes of a partial record move to the front: in the example, 12 bytes move and
  // mb_used becomes 12.
  if (pos > 0) {
    std::memmove(mb.mb_data, mb.mb_data + pos, static_cast<size_t>(mb.mb_used - pos));
    mb.mb_used -= pos;
  }
  // The room is recomputed on every path, including when nothing was taken.
  mb.mb_room = MANIFEST_BUFFER_SIZE - mb.mb_used;
  return MANIFEST_RC_OK;
}

void resetInflate(manifest_context* ctx) {
  // Prepares for a new stream: zlib state, buffer and end flag all start over, but sticky errors
  // remain.
  inflateReset(&ctx->mnfst_inflate_stream);
  ctx->mnfst_inflate_buffer.mb_used = 0;
  ctx->mnfst_inflate_buffer.mb_room = MANIFEST_BUFFER_SIZE;
  ctx->mnfst_inflate_ended = 0;
}

int inflateElement(const Decoder& d, const data_element_buffer* element) {
  manifest_context* ctx = d.ctx;
  // A context that has already failed refuses every later element, including the end marker.
  if (ctx->mnfst_inflate_error != 0) {
    return ctx->mnfst_inflate_error;
  }
  // A nullptr element counts like a zero-length one and marks the end of the stream.
  const int inLength = element != nullptr ? de_get_length(&element->deb_dataElement) : 0;
  char reason[160];
  if (inLength > DE_MAX_PAYLOAD) {
    std::snprintf(reason, sizeof reason, "element length %d above the payload maximum %d", inLength,
                  DE_MAX_PAYLOAD);
    return malformed(d, reason);
  }
  manifest_buffer& mb = ctx->mnfst_inflate_buffer;
  // A zero-length element ends the stream, with or without a prior Z_STREAM_END, and is the only
  // way to clear the ended flag.
  if (inLength == 0) {
    // End of the stream. A stream the peer never finished is accepted; a record cut short
    // is not.
    if (mb.mb_used > 0) {
      std::snprintf(reason, sizeof reason, "the stream ended inside a record (%d bytes left)",
                    mb.mb_used);
      return malformed(d, reason);
    }
    resetInflate(ctx);
    return MANIFEST_RC_OK;
  }
  // After Z_STREAM_END, only an end marker is accepted until the stream is reset.
  if (ctx->mnfst_inflate_ended != 0) {
    return malformed(d, "data after the end of the compressed stream");
  }

  z_stream& zs = ctx->mnfst_inflate_stream;
  zs.next_in = const_cast<Bytef*>(element->deb_dataElement.de_data);
  zs.avail_in = static_cast<uInt>(inLength);
  for (;;) {
    // Inflated bytes are appended after any partial record already buffered.
    const uInt room = static_cast<uInt>(MANIFEST_BUFFER_SIZE - mb.mb_used);
    const uInt inBefore = zs.avail_in;
    zs.next_out = mb.mb_data + mb.mb_used;
    zs.avail_out = room;
    // Z_SYNC_FLUSH makes zlib emit all it can, so records that are complete in this element can be
    // handed on now.
    int zrc = inflate(&zs, Z_SYNC_FLUSH);
    const uInt produced = room - zs.avail_out;
    mb.mb_used += static_cast<int>(produced);
    mb.mb_room = MANIFEST_BUFFER_SIZE - mb.mb_used;
    // No preset dictionary is used on these streams, so a request for one is treated as corrupt
    // data.
    if (zrc == Z_NEED_DICT) {
      zrc = Z_DATA_ERROR;
    }
    if (zrc != Z_OK && zrc != Z_BUF_ERROR && zrc != Z_STREAM_END) {
      reportCode(
          ctx,
          d.kind == MANIFEST_DESCRIPTORS ? MANIFEST_MSG_DESC_INFLATE : MANIFEST_MSG_RESP_INFLATE,
          zrc);
      return failWith(d, zrc);
    }
    // Taking records after each inflate call frees buffer room before the next call, so one
    // element may decode into more bytes than the buffer holds.
    const int rc = takeRecords(d);
    if (rc != MANIFEST_RC_OK) {
      return rc;
    }
    if (zrc == Z_STREAM_END) {
      ctx->mnfst_inflate_ended = 1;
      // Compressed bytes after the stream end are rejected rather than ignored.
      if (zs.avail_in != 0) {
        return malformed(d, "data after the end of the compressed stream");
      }
      if (mb.mb_used > 0) {
        std::snprintf(reason, sizeof reason, "the stream ended inside a record (%d bytes left)",
                      mb.mb_used);
        return malformed(d, reason);
      }
      return MANIFEST_RC_OK;
    }
    // zlib had spare output room and no input left, so this element is fully decoded.
    if (zs.avail_in == 0 && zs.avail_out != 0) {
      return MANIFEST_RC_OK;  // everything consumed and all output taken
    }
    // Both counts unchanged means neither input nor output moved in this pass.
    if (produced == 0 && zs.avail_in == inBefore) {
      // No progress although input is left: the buffer cannot take more. Record lengths are
      // bounded by the buffer, so this means a broken stream; never drop input silently.
      return malformed(d, "the reassembly buffer cannot make progress");
    }
  }
}

}  // namespace

int manifest_inflate_file_descriptors(manifest_context* ctx, const data_element_buffer* element,
                                      FILE_DESCRIPTOR_RTN rtn, void* rtnCtx) {
  if (ctx == nullptr || rtn == nullptr) {
    return MANIFEST_RC_BAD_ARGUMENT;
  }
  // The descriptor wrapper fills only the descriptor routine slot; the decoder calls only the
  // routine that matches its kind.
  return inflateElement(Decoder{ctx, MANIFEST_DESCRIPTORS, rtn, nullptr, rtnCtx}, element);
}

int manifest_inflate_file_responses(manifest_context* ctx, const data_element_buffer* element,
                                    FILE_RESPONSE_RTN rtn, void* rtnCtx) {
  if (ctx == nullptr || rtn == nullptr) {
    return MANIFEST_RC_BAD_ARGUMENT;
  }
  // Same as for descriptors, with only the response routine set.
  return inflateElement(Decoder{ctx, MANIFEST_RESPONSES, nullptr, rtn, rtnCtx}, element);
}

// ---- Items and files ---------------------------------------------------------------------------

file_trans_block* manifest_ftb_allocate(const char* name, int seq, const vuz_stat* st) {
  if (name == nullptr) {
    return nullptr;
  }
  // calloc leaves every optional pointer, the flags and the mapped name at zero or nullptr.
  auto* item = static_cast<file_trans_block*>(std::calloc(1, sizeof(file_trans_block)));
  if (item == nullptr) {
    return nullptr;
  }
  item->ftb_seq = seq;
  item->ftb_disposition = FTB_DISP_NEW;
  file_header& h = item->ftb_header;
  // Only the plain name is copied; the serialiser falls back to it while no mapped name is set.
  h.file_hdr_version = FDESC_VERSION;
  h.file_name = strdup(name);
  if (h.file_name == nullptr) {
    std::free(item);
    return nullptr;
  }
  // Without a stat the item keeps zero metadata, which still serialises as a valid descriptor.
  if (st != nullptr) {
    h.file_mode = st->dst_mode;
    h.file_size = st->dst_size;
    h.file_atime = st->dst_atime;
    h.file_mtime = st->dst_mtime;
    h.file_device_id = st->dst_dev;
    h.file_inode_number = st->dst_inode;
    h.file_nlinks = st->dst_nlink;
    h.file_ex_attributes = st->dst_ex_attributes;
  }
  return item;
}

void manifest_ftb_free(file_trans_block* item) {
  if (item == nullptr) {
    return;
  }
  file_header& h = item->ftb_header;
  // free ignores nullptr, so every member can be released whether or not it was ever set.
  std::free(h.file_mapped_name);
  std::free(h.file_linkdata);
  std::free(h.file_owner);
  std::free(h.file_group);
  std::free(h.file_dacl);
  std::free(h.file_sacl);
  std::free(h.file_dirinfo);
  std::free(h.file_name);
  std::free(item->ftb_preserve_name);
  std::free(item->ftb_end_blk_info);
  std::free(item);
}

int manifest_get_message_digest(const char* fileName, const char* digestName, int length,
                                unsigned char* digest, double offset,
                                const cte_file_io_interface* io) {
  // A negative length or a negative or NaN offset fails with EINVAL before anything is opened.
  if (fileName == nullptr || digestName == nullptr || digest == nullptr || length < 0 ||
      !(offset >= 0)) {
    errno = EINVAL;
    return -1;
  }
  // Without an I/O table the default one is used; every file call goes through the table and its
  // client context.
  const cte_file_io_interface& table = io != nullptr ? *io : cte_default_file_io_interface;
  // The digest algorithm is looked up by name through OpenSSL; an unknown name fails with EINVAL.
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, digestName, nullptr),
                                                     &EVP_MD_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> mdCtx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || !mdCtx || EVP_DigestInit_ex(mdCtx.get(), md.get(), nullptr) != 1) {
    errno = EINVAL;
    return -1;
  }
  const int fd = table.file_io_open(table.client_context, fileName, O_RDONLY);
  if (fd < 0) {
    return -1;
  }
  int result = -1;
  int savedErrno = 0;
  do {
    // The seek must land exactly on the offset; anything else fails, keeping errno from the table,
    // or EINVAL if it gave none.
    if (table.file_io_set_file_ptr(table.client_context, fd, offset, nullptr) != offset) {
      savedErrno = errno != 0 ? errno : EINVAL;
      break;
    }
    // The range is hashed in pieces of at most 64 KiB, so any length needs only this one buffer. A
    // length of 0 hashes no input and returns the digest of empty data.
    std::vector<unsigned char> piece(65536);
    int left = length;
    bool ok = true;
    while (left > 0) {
      const unsigned want = static_cast<unsigned>(std::min<int>(left, 65536));
      errno = 0;
      const int got = table.file_io_read(table.client_context, fd, piece.data(), want);
      if (got < 0) {
        savedErrno = errno != 0 ? errno : EIO;
        ok = false;
        break;
      }
      if (got == 0) {
        savedErrno = EINVAL;  // the file ends before offset + length
        ok = false;
        break;
      }
      // A read claiming more bytes than were asked for is treated as an I/O error rather than
      // hashed.
      if (got > static_cast<int>(want) ||
          EVP_DigestUpdate(mdCtx.get(), piece.data(), static_cast<size_t>(got)) != 1) {
        savedErrno = EIO;
        ok = false;
        break;
      }
      left -= got;
    }
    if (!ok) {
      break;
    }
    unsigned int mdLength = 0;
    if (EVP_DigestFinal_ex(mdCtx.get(), digest, &mdLength) != 1) {
      savedErrno = EIO;
      break;
    }
    result = static_cast<int>(mdLength);
  } while (false);
  // The error is saved before closing and restored after it, so the close cannot overwrite the
  // cause of the failure.
  table.file_io_close(table.client_context, fd);
  if (result < 0) {
    errno = savedErrno;
  }
  return result;
}

int manifest_read_chkpt_info(const char* chkptFileName, chkpt_info* info) {
  if (chkptFileName == nullptr || info == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The info starts zeroed, so fields that a short file does not cover read as 0.
  std::memset(info, 0, sizeof *info);
  const int fd = vuz_openA(chkptFileName, O_RDONLY, 0);
  if (fd < 0) {
    return -1;
  }
  auto* bytes = reinterpret_cast<unsigned char*>(info);
  size_t got = 0;
  while (got < sizeof *info) {
    // The file's bytes are copied straight into the struct, so its layout must match how the file
    // was written.
    const int n = vuz_read(fd, bytes + got, static_cast<unsigned>(sizeof *info - got));
    if (n < 0) {
      // An interrupted read is retried and does not count as a failure.
      if (errno == EINTR) {
        continue;
      }
      const int saved = errno;
      vuz_close(fd);
      // On a read error the partial contents are wiped, so the caller never sees half a record.
      std::memset(info, 0, sizeof *info);
      errno = saved;
      return -1;
    }
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  vuz_close(fd);
  // The name is always NUL-terminated, whatever the file held.
  info->chpt_file_name[CHKPT_NAME_SIZE - 1] = '\0';
  // Returns 1 only when more than CHKPT_MIN_VALID_READ bytes were read, 0 for a shorter or empty
  // file, and -1 with errno on an open or read error.
  return got > static_cast<size_t>(CHKPT_MIN_VALID_READ) ? 1 : 0;
}
