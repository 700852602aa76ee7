/*
 * Runs the manifest routines from end to end. Records are serialized to fixed golden bytes,
 * deflated into data elements through a buffer routine, inflated back through item and response
 * routines, and checked field by field. Recorder catches every message and trace sent through the
 * MIOB, and Sink acts as the buffer routine that supplies and collects elements. Received takes
 * ownership of decoded items and copies responses. feed and compressRecords build zlib streams by
 * hand and deliver them in chosen piece sizes, so bad input can be placed mid-stream. Further
 * tests cover item allocation, checkpoint files and file digests read through a replaceable file
 * table.
 */
#include "engine/manifest_rtns.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TempDir.hpp"

namespace {

using ferrybox::test::TempDir;
using Bytes = std::vector<uint8_t>;

// ---- A message block that records what it is told -------------------------------------------

struct Recorder {
  // One routed message: its id and its formatted text. onMessage drops the severity, source and
  // info.
  struct Message {
    unsigned id;
    std::string text;
  };
  // Error and info messages both land here in arrival order, so tests read back() for the latest
  // failure.
  std::vector<Message> messages;
  std::vector<std::string> traces;
  // Zero-initialized, then the constructor routes its three routines back to this object.
  MIOB miob{};

  // Each ctx is this, so a copy of a Recorder would still report into the original.
  Recorder() {
    miob.errorRtn = &Recorder::onMessage;
    miob.errorCtx = this;
    miob.infoRtn = &Recorder::onMessage;
    miob.infoCtx = this;
    miob.traceRtn = &Recorder::onTrace;
    miob.traceCtx = this;
  }

  // Formats into a fixed 1024-byte buffer. vsnprintf cuts longer text to 1023 characters and still
  // ends it with a NUL, so the returned string never exceeds 1023 characters.
  static std::string format(const char* fmt, va_list ap) {
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    return buffer;
  }
  // Serves both the error and the info slot. The variadic arguments are consumed once, inside
  // format, between va_start and va_end.
  static void onMessage(void* ctx, unsigned msgId, int /*severity*/, const char* /*source*/,
                        const char* /*info*/, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    static_cast<Recorder*>(ctx)->messages.push_back({msgId, format(fmt, ap)});
    va_end(ap);
  }
  static void onTrace(void* ctx, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    static_cast<Recorder*>(ctx)->traces.push_back(format(fmt, ap));
    va_end(ap);
  }
  // Counts traces that begin with prefix, since rfind from position 0 only matches at the start.
  // "Flushing manifest element with 3 manifest items" counts any trace that starts that way,
  // whatever text follows.
  int countTraces(const std::string& prefix) const {
    int n = 0;
    for (const auto& t : traces) {
      n += t.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
  }
};

// ---- Output elements -----------------------------------------------------------------------

// The buffer routine of the tests: keeps every element handed on, in order, and gives new
// elements until `limit` have been given.
struct Sink {
  // Holds the elements handed back with content, or with a request for another element, in the
  // order they came back. payload reads them in this order.
  std::vector<std::unique_ptr<data_element_buffer>> sent;
  // Holds the elements still out with the routines. A slot goes null once its element comes back,
  // whether that element was kept in sent or freed.
  std::vector<std::unique_ptr<data_element_buffer>> owned;  // every element ever given
  // given counts the elements supplied. Once it reaches limit, every further request gets null.
  // lastRequests counts REQ_LAST_BUFFER calls.
  int given = 0;
  int limit = 1000;
  int lastRequests = 0;
  // Stamped on each new element, so a response test sets DE_MANIFEST_RESP before the first
  // request.
  uint8_t type = DE_MANIFEST_INFO;

  // Matches filled against owned by address. A returned element this sink never gave out is
  // ignored.
  static data_element_buffer* rtn(void* ctx, int request, data_element_buffer* filled) {
    auto* self = static_cast<Sink*>(ctx);
    if (filled != nullptr) {
      for (auto& p : self->owned) {
        if (p.get() == filled) {
          // A returned element is kept when the routine asks for another one or when it holds
          // bytes. An empty element returned with any other request is freed, so payload never
          // includes it.
          if (request == REQ_NEW_BUFFER || de_get_length(&filled->deb_dataElement) > 0) {
            self->sent.push_back(std::move(p));
          }
          // After a move this does nothing; otherwise it frees the empty element.
          p.reset();
          break;
        }
      }
    }
    // The last request never gets a new element, whatever limit says.
    if (request == REQ_LAST_BUFFER) {
      ++self->lastRequests;
      return nullptr;
    }
    // Any request other than REQ_NEW_BUFFER, or one beyond limit, gets null. With limit 0 the very
    // first request fails, which NoOutputElementIsReported relies on.
    if (request != REQ_NEW_BUFFER || self->given >= self->limit) {
      return nullptr;
    }
    ++self->given;
    auto deb = std::make_unique<data_element_buffer>();
    deb->deb_dataElement.de_type = self->type;
    self->owned.push_back(std::move(deb));
    return self->owned.back().get();
  }

  // Joins the data of all kept elements in order, giving the whole deflated stream as a peer would
  // receive it.
  Bytes payload() const {
    Bytes all;
    for (const auto& deb : sent) {
      const uint8_t* p = deb->deb_dataElement.de_data;
      all.insert(all.end(), p, p + de_get_length(&deb->deb_dataElement));
    }
    return all;
  }
};

// Builds an input element holding a copy of length bytes. data may be null when length is 0, which
// yields the empty element that ends a stream. Both the header length and deb_length are set;
// BrokenStreamsAreRefused later raises only the header length.
std::unique_ptr<data_element_buffer> element(const uint8_t* data, size_t length) {
  auto deb = std::make_unique<data_element_buffer>();
  // For length 0, memcpy is skipped, so a null data pointer never reaches it.
  if (length > 0) {
    std::memcpy(deb->deb_dataElement.de_data, data, length);
  }
  de_set_length(&deb->deb_dataElement, static_cast<int>(length));
  deb->deb_length = static_cast<int>(length);
  return deb;
}

// ---- Received items ------------------------------------------------------------------------

struct ItemDeleter {
  // Decoded items are released through manifest_ftb_free, not through delete.
  void operator()(file_trans_block* item) const { manifest_ftb_free(item); }
};
using ItemPtr = std::unique_ptr<file_trans_block, ItemDeleter>;

struct Received {
  std::vector<ItemPtr> items;
  std::vector<file_response_v2> responses;
  // Takes ownership of every decoded item and returns 0 so decoding goes on. A nonzero result
  // stops decoding, as RoutineResultStopsTheDecoding shows.
  static int onItem(void* ctx, file_trans_block* item) {
    static_cast<Received*>(ctx)->items.emplace_back(item);
    return 0;
  }
  // The response is copied, because only a pointer to it is passed.
  static int onResponse(void* ctx, const file_response_v2* resp) {
    static_cast<Received*>(ctx)->responses.push_back(*resp);
    return 0;
  }
};

struct CtxDeleter {
  void operator()(manifest_context* ctx) const { manifest_term(ctx); }
};
using CtxPtr = std::unique_ptr<manifest_context, CtxDeleter>;

// batch goes to manifest_init. ResponsesRoundTripAndBatchFlushes uses 3 to force a hand-on after
// every three responses.
CtxPtr newContext(Recorder& rec, int batch = 10) {
  CtxPtr ctx(manifest_init(&rec.miob, 0, batch));
  // Uses EXPECT instead of ASSERT because gtest's fatal assertions need a function returning void.
  // A null context is reported and the test goes on.
  EXPECT_NE(ctx, nullptr);
  return ctx;
}

// Feeds `stream` to the inflater in pieces of the given sizes (cycled), then ends the stream.
int feed(manifest_context* ctx, const Bytes& stream, const std::vector<size_t>& pieces, int kind,
         Received& out, bool end = true) {
  // Each step takes the next piece size, clipped to what is left and to DE_MAX_PAYLOAD. For a
  // 10-byte stream with pieces {3, 61}, the steps are 3 bytes, then min(61, 7) = 7 bytes, then the
  // ending call with a null element.
  size_t pos = 0;
  size_t k = 0;
  while (pos < stream.size()) {
    const size_t n = std::min(
        {pieces[k++ % pieces.size()], stream.size() - pos, static_cast<size_t>(DE_MAX_PAYLOAD)});
    auto deb = element(stream.data() + pos, n);
    pos += n;
    const int rc =
        kind == MANIFEST_DESCRIPTORS
            ? manifest_inflate_file_descriptors(ctx, deb.get(), Received::onItem, &out)
            : manifest_inflate_file_responses(ctx, deb.get(), Received::onResponse, &out);
    // The first nonzero result stops feeding and is returned unchanged, so a test sees the first
    // failure.
    if (rc != 0) {
      return rc;
    }
  }
  // With end false the stream is left open, so a test can check what a prefix alone yields.
  if (!end) {
    return 0;
  }
  // A null element tells the inflater that the input is over.
  return kind == MANIFEST_DESCRIPTORS
             ? manifest_inflate_file_descriptors(ctx, nullptr, Received::onItem, &out)
             : manifest_inflate_file_responses(ctx, nullptr, Received::onResponse, &out);
}

// A zlib stream of the given raw records, each followed by a sync flush, then a finish.
Bytes compressRecords(const std::vector<Bytes>& records, bool finish = true) {
  // Compression level 4. Decoding does not depend on the level, only on the stream format.
  z_stream zs{};
  EXPECT_EQ(deflateInit(&zs, 4), Z_OK);
  Bytes out;
  // Drains deflate until a pass leaves room in the output chunk. This collects every byte a flush
  // produced, even when there are more than 4096.
  auto run = [&](const Bytes* in, int flush) {
    zs.next_in = in != nullptr ? const_cast<Bytef*>(in->data()) : nullptr;
    zs.avail_in = in != nullptr ? static_cast<uInt>(in->size()) : 0;
    do {
      uint8_t chunk[4096];
      zs.next_out = chunk;
      zs.avail_out = sizeof chunk;
      deflate(&zs, flush);
      out.insert(out.end(), chunk, chunk + (sizeof chunk - zs.avail_out));
    } while (zs.avail_out == 0);
  };
  // A sync flush after each record aligns the stream to a byte boundary there, so the decoder can
  // emit that record before later input arrives.
  for (const auto& r : records) {
    run(&r, Z_SYNC_FLUSH);
  }
  // Without the finish the stream has no end marker, like a peer that never finished. deflateEnd
  // then only discards the state.
  if (finish) {
    run(nullptr, Z_FINISH);
  }
  deflateEnd(&zs);
  return out;
}

// Reads pairs of hex digits and skips every other character, so spaces in the golden strings are
// only for reading. Pairing runs across separators: "A 1" yields 0xA1, and a lone trailing digit
// is dropped.
Bytes hex(const char* text) {
  Bytes out;
  unsigned v = 0;
  int digits = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    const char ch = *p;
    int d = -1;
    if (ch >= '0' && ch <= '9')
      d = ch - '0';
    if (ch >= 'a' && ch <= 'f')
      d = ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
      d = ch - 'A' + 10;
    if (d < 0)
      continue;
    // Two digits make one byte: "0E" gives 0 * 16 + 14 = 14.
    v = v * 16 + static_cast<unsigned>(d);
    if (++digits == 2) {
      out.push_back(static_cast<uint8_t>(v));
      v = 0;
      digits = 0;
    }
  }
  return out;
}

// The status fields are fixed so golden bytes can be compared. Only the name, sequence, mode and
// size vary per call.
ItemPtr makeItem(const char* name, int seq, unsigned short mode, double size) {
  vuz_stat st{};
  st.dst_mode = mode;
  st.dst_size = size;
  st.dst_atime = 0x5F000000;
  st.dst_mtime = 0x5F000001;
  st.dst_dev = 0x0801;
  // A value wider than 32 bits that a double still holds exactly.
  st.dst_inode = static_cast<double>(0x123456789ABCull);
  st.dst_nlink = 1;
  return ItemPtr(manifest_ftb_allocate(name, seq, &st));
}

// ---- Golden records --------------------------------------------------------------------------

TEST(ManifestRecords, DescriptorGoldenBytes) {
  // Each case serializes one item into a 256-byte buffer and compares the result byte for byte
  // with its golden string. The return value must equal the golden length.
  ItemPtr file = makeItem("dir/a.txt", 5, 0x81A4, static_cast<double>(0x0102030405ull));
  file->ftb_header.file_chkpt_candidate = 1;

  ItemPtr link = makeItem("ln", 6, 0xA1FF, 6);
  link->ftb_header.file_linkdata = strdup("target");
  link->ftb_flags |= FTB_FLAG_SYNC_DIR;

  // A skipped item with a mapped name gives a far shorter record than a full descriptor, as the
  // third golden string shows.
  ItemPtr skipped = makeItem("/local/x", 7, 0x81A4, 1);
  skipped->ftb_header.file_mapped_name = strdup("x");
  skipped->ftb_disposition = FTB_DISP_SKIP;

  struct Case {
    const char* what;
    const file_trans_block* item;
    const char* golden;
  } cases[] = {
      {"regular file", file.get(),
       "00000050 01 00 01 00 00000005 5F000000 5F000001 00000000"
       "0000000102030405 0000123456789ABC 81A4 0001 00000801 00000000"
       "0000 0000 0000 0000 0000 0000 00000000"
       "6469722F612E74787400 0000"},
      {"symbolic link with its text", link.get(),
       "00000050 01 00 00 01 00000006 5F000000 5F000001 00000000"
       "0000000000000006 0000123456789ABC A1FF 0001 00000801 00000000"
       "0003 0000 0000 0000 0000 0000 00000000"
       "6C6E00 74617267657400 0000"},
      {"synchronisation record, mapped name", skipped.get(), "00000008 01 01 7800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The serializer's return value is checked before any bytes are compared.
    uint8_t out[256];
    const Bytes golden = hex(c.golden);
    ASSERT_EQ(manifest_serialize_file_descriptor(c.item, out, sizeof out),
              static_cast<int>(golden.size()));
    EXPECT_EQ(Bytes(out, out + golden.size()), golden);
  }
}

// Checks responses through the real stream. Each item is deflated, the stream is ended, and zlib's
// uncompress recovers the raw record for comparison.
TEST(ManifestRecords, ResponseGoldenBytes) {
  ItemPtr send = makeItem("a", 7, 0x81A4, 1);
  send->ftb_disposition = FTB_DISP_SEND;
  // A resume offset wider than 32 bits.
  send->ftb_chkpt_offset = static_cast<double>(0x123456789ull);

  ItemPtr resume = makeItem("b", 0x01020304, 0x81A4, 1);
  resume->ftb_disposition = FTB_DISP_SEND;
  resume->ftb_chkpt_offset = 1000;
  // An end block with a SHA1 digest type and the 20 digest bytes 0xA0 through 0xB3 gives the
  // longer response record, as the second golden string shows.
  resume->ftb_end_blk_info = static_cast<end_block_info*>(calloc(1, sizeof(end_block_info)));
  resume->ftb_end_blk_info->eb_offset = 0;
  resume->ftb_end_blk_info->eb_len = 300;
  resume->ftb_end_blk_info->eb_digest_type = SHA1_END_BLK_DIGEST_TYPE;
  for (int i = 0; i < 20; ++i) {
    resume->ftb_end_blk_info->eb_digest[i] = static_cast<uint8_t>(0xA0 + i);
  }

  Recorder rec;
  for (const auto& [item, golden] :
       {std::pair{send.get(), hex("0010 0E 01 00000007 0000000123456789")},
        std::pair{resume.get(),
                  hex("0040 0E 02 01020304 00000000000003E8 0000000000000000 0000012C "
                      "00000001 A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3"
                      "000000000000000000000000")}}) {
    // Through the compressed stream: deflate, then inflate the raw bytes back by hand.
    CtxPtr ctx = newContext(rec);
    // A fresh context and sink per item, so each payload is one complete stream.
    Sink sink;
    sink.type = DE_MANIFEST_RESP;
    ASSERT_EQ(manifest_deflate_file_response(ctx.get(), item, Sink::rtn, &sink), 0);
    // The null item ends the deflate stream. uncompress below needs a finished stream to return
    // Z_OK.
    ASSERT_EQ(manifest_deflate_file_response(ctx.get(), nullptr, Sink::rtn, &sink), 0);
    const Bytes stream = sink.payload();
    // uncompress shrinks plainLength from the 256-byte capacity to the real record size.
    Bytes plain(256);
    uLongf plainLength = plain.size();
    ASSERT_EQ(uncompress(plain.data(), &plainLength, stream.data(), stream.size()), Z_OK);
    plain.resize(plainLength);
    EXPECT_EQ(plain, golden);
  }
}

// manifest_response_code maps a disposition and flags to a code, and manifest_response_code_name
// maps the code to text. FTB_DISP_SEND becomes DONEFILE only when FTB_FLAG_FINISHED is set.
TEST(ManifestRecords, ResponseCodeForEachDisposition) {
  struct Case {
    int disposition;
    uint32_t flags;
    int code;
    const char* name;
  } cases[] = {
      {FTB_DISP_SKIP, 0, SKIPFILE, "skipfile"},
      {FTB_DISP_SEND, 0, SENDFILE, "sendfile"},
      {FTB_DISP_SEND, FTB_FLAG_FINISHED, DONEFILE, "donefile"},
      {FTB_DISP_NEW, 0, SENDFILE, "sendfile"},
      {FTB_DISP_DELETE, 0, SKIPFILE_ERROR, "skipfile_error"},
      {FTB_DISP_ERROR, 0, SKIPFILE_ERROR, "skipfile_error"},
      {FTB_DISP_SYNC, 0, SKIPFILE_ERROR, "skipfile_error"},
      {FTB_DISP_NO_ACTION, 0, SKIPFILE_ERROR, "skipfile_error"},
      {FTB_DISP_SEND_ATTRIBUTES, 0, SENDATTRIBUTES, "sendattributes"},
      {FTB_DISP_SKIP_OTHER, 0, SKIPFILE, "skipfile"},
      {FTB_STATE_TRANSFERRED, 0, SKIPFILE_ERROR, "skipfile_error"},
  };
  for (const auto& c : cases) {
    ItemPtr item = makeItem("n", 1, 0x81A4, 1);
    item->ftb_disposition = static_cast<uint8_t>(c.disposition);
    item->ftb_flags = c.flags;
    EXPECT_EQ(manifest_response_code(item.get()), c.code) << c.disposition;
    EXPECT_STREQ(manifest_response_code_name(c.code), c.name);
  }
  // A code with no name gets the fallback text.
  EXPECT_STREQ(manifest_response_code_name(3), "bad disposition code");
}

// ---- Round trips -----------------------------------------------------------------------------

// A name of `length` characters that compresses badly, so that records fill many elements.
std::string noisyName(int seq, size_t length) {
  // The "folder/<seq>/" prefix keeps names distinct. The rest is pseudo-random text of bytes from
  // '!' up to '!' + 89, which deflate cannot shrink much.
  std::string name = "folder/" + std::to_string(seq) + "/";
  uint32_t x = 7919u * static_cast<uint32_t>(seq + 1);
  while (name.size() < length) {
    // A linear congruential step seeded by seq, so the same seq always yields the same name. Only
    // bits 16 and up pick the character.
    x = x * 1103515245u + 12345u;
    name.push_back(static_cast<char>('!' + (x >> 16) % 90));
  }
  return name;
}

// 120 items with names of 100 to 3999 characters fill several elements. The stream is then decoded
// under four ways of splitting it.
TEST(ManifestStream, DescriptorsRoundTripAcrossElementsAndSplits) {
  Recorder rec;
  constexpr int kItems = 120;
  std::vector<ItemPtr> items;
  for (int i = 0; i < kItems; ++i) {
    // (i * 997) % 3900 spreads the lengths: i = 1 gives 1097 and i = 4 gives 3988 % 3900 + 100 =
    // 188.
    const std::string name = noisyName(i, 100 + (i * 997) % 3900);
    // Items 0, 3, 6 and so on get mode 0x41ED; the rest get 0x81A4. Every size is i * 1000 + 7.
    items.push_back(makeItem(name.c_str(), i, i % 3 == 0 ? 0x41ED : 0x81A4, i * 1000.0 + 7));
    if (i % 5 == 0) {
      // Every fifth item carries link text and every seventh carries 13 dirinfo bytes filled with
      // i. Item 0 has both.
      items.back()->ftb_header.file_linkdata = strdup(("link-" + std::to_string(i)).c_str());
    }
    if (i % 7 == 0) {
      file_header& h = items.back()->ftb_header;
      h.file_dirinfo_len = 13;
      h.file_dirinfo = static_cast<uint8_t*>(malloc(13));
      memset(h.file_dirinfo, i, 13);
    }
    // Multiples of 3 are the only items that are not checkpoint candidates.
    items.back()->ftb_header.file_chkpt_candidate = i % 3 == 0 ? 0 : 1;
  }

  CtxPtr sender = newContext(rec);
  Sink sink;
  for (const auto& item : items) {
    ASSERT_EQ(manifest_deflate_file_descriptor(sender.get(), item.get(), Sink::rtn, &sink), 0);
  }
  // The null item finishes the stream, and the sink must see exactly one last request.
  ASSERT_EQ(manifest_deflate_file_descriptor(sender.get(), nullptr, Sink::rtn, &sink), 0);
  EXPECT_EQ(sink.lastRequests, 1);
  ASSERT_GE(sink.sent.size(), 3u) << "the records must fill several elements";
  for (size_t i = 0; i < sink.sent.size(); ++i) {
    const int length = de_get_length(&sink.sent[i]->deb_dataElement);
    EXPECT_LE(length, MANIFEST_ELEMENT_ROOM);
    EXPECT_EQ(length, sink.sent[i]->deb_length);
    EXPECT_EQ(sink.sent[i]->deb_dataElement.de_type, DE_MANIFEST_INFO);
    if (i + 1 < sink.sent.size()) {
      // Every element but the last holds at least MANIFEST_FLUSH_MINIMUM bytes, and no element
      // exceeds MANIFEST_ELEMENT_ROOM.
      EXPECT_GE(length, MANIFEST_FLUSH_MINIMUM);
    }
  }

  const Bytes stream = sink.payload();
  struct Split {
    const char* what;
    std::vector<size_t> pieces;
  } splits[] = {
      {"the elements as sent", {}},
      {"single bytes for the first stretch", {1, 1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89}},
      {"odd pieces", {7, 4093, 63996, 3}},
      {"largest elements", {static_cast<size_t>(DE_MAX_PAYLOAD)}},
  };
  // The second split's pieces sum to 233 and repeat, so tiny pieces recur through the whole
  // stream. Pieces larger than DE_MAX_PAYLOAD are clipped in feed.
  for (auto& split : splits) {
    SCOPED_TRACE(split.what);
    CtxPtr receiver = newContext(rec);
    Received got;
    // An empty piece list replays the sent elements unchanged, and an empty element instead of a
    // null one ends the stream.
    if (split.pieces.empty()) {
      for (const auto& deb : sink.sent) {
        ASSERT_EQ(
            manifest_inflate_file_descriptors(receiver.get(), deb.get(), Received::onItem, &got),
            0);
      }
      auto empty = element(nullptr, 0);
      ASSERT_EQ(
          manifest_inflate_file_descriptors(receiver.get(), empty.get(), Received::onItem, &got),
          0);
    } else {
      ASSERT_EQ(feed(receiver.get(), stream, split.pieces, MANIFEST_DESCRIPTORS, got), 0);
    }
    ASSERT_EQ(got.items.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      const file_header& a = items[i]->ftb_header;
      const file_header& b = got.items[i]->ftb_header;
      EXPECT_EQ(got.items[i]->ftb_seq, items[i]->ftb_seq);
      // Decoded items come back with disposition FTB_DISP_NEW and a mapped name equal to the name
      // sent.
      EXPECT_EQ(got.items[i]->ftb_disposition, FTB_DISP_NEW);
      EXPECT_STREQ(b.file_mapped_name, a.file_name);
      EXPECT_STREQ(b.file_name, a.file_name);
      EXPECT_EQ(b.file_mode, a.file_mode);
      EXPECT_EQ(b.file_size, a.file_size);
      EXPECT_EQ(b.file_atime, a.file_atime);
      EXPECT_EQ(b.file_mtime, a.file_mtime);
      EXPECT_EQ(b.file_inode_number, a.file_inode_number);
      EXPECT_EQ(b.file_device_id, a.file_device_id);
      EXPECT_EQ(b.file_nlinks, a.file_nlinks);
      EXPECT_EQ(b.file_chkpt_candidate, a.file_chkpt_candidate);
      if (a.file_linkdata != nullptr) {
        EXPECT_STREQ(b.file_linkdata, a.file_linkdata);
      } else {
        EXPECT_EQ(b.file_linkdata, nullptr);
      }
      ASSERT_EQ(b.file_dirinfo_len, a.file_dirinfo_len);
      if (a.file_dirinfo_len > 0) {
        EXPECT_EQ(memcmp(b.file_dirinfo, a.file_dirinfo, a.file_dirinfo_len), 0);
      }
    }
  }
  // One Recorder serves the sender and every receiver, so no message from any of them is allowed.
  EXPECT_TRUE(rec.messages.empty());
}

// With batch 3 the sender hands on an element after every third response, even when the element
// holds few bytes.
TEST(ManifestStream, ResponsesRoundTripAndBatchFlushes) {
  Recorder rec;
  CtxPtr sender = newContext(rec, 3);
  Sink sink;
  sink.type = DE_MANIFEST_RESP;
  std::vector<ItemPtr> items;
  for (int i = 0; i < 7; ++i) {
    items.push_back(makeItem("r", 100 + i, 0x81A4, 1));
    // Even items are sent and odd items skipped. Resume offsets are 0, 4096, 8192 and so on.
    items.back()->ftb_disposition = i % 2 == 0 ? FTB_DISP_SEND : FTB_DISP_SKIP;
    items.back()->ftb_chkpt_offset = i * 4096.0;
    // Only item 4 carries end block information, which makes its response the longer one.
    if (i == 4) {
      auto* eb = static_cast<end_block_info*>(calloc(1, sizeof(end_block_info)));
      eb->eb_offset = 12;
      eb->eb_len = 34;
      eb->eb_digest_type = SHA1_END_BLK_DIGEST_TYPE;
      eb->eb_digest[0] = 0x5A;
      items.back()->ftb_end_blk_info = eb;
    }
    ASSERT_EQ(manifest_deflate_file_response(sender.get(), items.back().get(), Sink::rtn, &sink),
              0);
  }
  // Seven responses with a batch of three: handed on after the third and the sixth.
  EXPECT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(rec.countTraces("Flushing manifest element with 3 manifest items"), 2);
  // Ending the stream flushes the seventh response as a third element.
  ASSERT_EQ(manifest_deflate_file_response(sender.get(), nullptr, Sink::rtn, &sink), 0);
  EXPECT_EQ(sink.sent.size(), 3u);

  CtxPtr receiver = newContext(rec);
  Received got;
  // Five-byte pieces make records straddle input elements.
  ASSERT_EQ(feed(receiver.get(), sink.payload(), {5}, MANIFEST_RESPONSES, got), 0);
  ASSERT_EQ(got.responses.size(), 7u);
  for (int i = 0; i < 7; ++i) {
    const file_response_v2& r = got.responses[static_cast<size_t>(i)];
    EXPECT_EQ(r.fresp_sequence, 100 + i);
    EXPECT_EQ(r.fresp_disp, i % 2 == 0 ? SENDFILE : SKIPFILE);
    EXPECT_EQ(r.fresp_chkpt_offset, i * 4096);
    // With end block data the response is version 2 and 64 bytes long; otherwise it is version 1
    // and 16 bytes long.
    EXPECT_EQ(r.fresp_version, i == 4 ? 2 : 1);
    EXPECT_EQ(r.fresp_length, i == 4 ? 64 : 16);
    if (i == 4) {
      EXPECT_EQ(r.eb_offset, 12);
      EXPECT_EQ(r.eb_len, 34u);
      EXPECT_EQ(r.eb_digest_type, SHA1_END_BLK_DIGEST_TYPE);
      EXPECT_EQ(r.eb_digest[0], 0x5A);
    }
  }
}

// manifest_flush hands on an element only once enough bytes are deflated. With nothing written it
// traces a skip and sends nothing.
TEST(ManifestStream, FlushKeepsElementsBelowTheMinimum) {
  Recorder rec;
  CtxPtr ctx = newContext(rec);
  Sink sink;
  // Nothing written yet: nothing to hand on.
  ASSERT_EQ(manifest_flush(ctx.get(), Sink::rtn, &sink), 0);
  EXPECT_EQ(sink.sent.size(), 0u);
  EXPECT_EQ(rec.countTraces("Skipping manifest element flush"), 1);

  ItemPtr item = makeItem("some/file/name.txt", 0, 0x81A4, 10);
  ASSERT_EQ(manifest_deflate_file_descriptor(ctx.get(), item.get(), Sink::rtn, &sink), 0);
  // A single descriptor already reaches the minimum, which the flush below needs before it hands
  // anything on.
  ASSERT_GE(ctx->mnfst_deflate_used, MANIFEST_FLUSH_MINIMUM);
  ASSERT_EQ(manifest_flush(ctx.get(), Sink::rtn, &sink), 0);
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(rec.countTraces("Flushing manifest element with 1 manifest items"), 1);

  // The first element alone is a valid prefix of the stream.
  CtxPtr receiver = newContext(rec);
  Received got;
  // With end false the stream has no finish yet, yet the first element alone must yield its
  // record.
  ASSERT_EQ(feed(receiver.get(), sink.payload(), {1000}, MANIFEST_DESCRIPTORS, got, false), 0);
  ASSERT_EQ(got.items.size(), 1u);
  EXPECT_STREQ(got.items[0]->ftb_header.file_name, "some/file/name.txt");
}

// With limit 0 no element can be had, and each call reports MANIFEST_RC_NO_BUFFER, the second just
// as the first.
TEST(ManifestStream, NoOutputElementIsReported) {
  Recorder rec;
  CtxPtr ctx = newContext(rec);
  Sink sink;
  sink.limit = 0;
  ItemPtr item = makeItem("x", 0, 0x81A4, 1);
  EXPECT_EQ(manifest_deflate_file_descriptor(ctx.get(), item.get(), Sink::rtn, &sink),
            MANIFEST_RC_NO_BUFFER);
  EXPECT_EQ(manifest_deflate_file_descriptor(ctx.get(), item.get(), Sink::rtn, &sink),
            MANIFEST_RC_NO_BUFFER);
}

TEST(ManifestStream, EmptyElementEndsTheStreamAndAnUnfinishedStreamIsAccepted) {
  Recorder rec;
  ItemPtr item = makeItem("a/b", 3, 0x81A4, 5);
  uint8_t record[128];
  const int length = manifest_serialize_file_descriptor(item.get(), record, sizeof record);
  ASSERT_GT(length, 0);
  const Bytes one(record, record + length);
  CtxPtr ctx = newContext(rec);
  // The peer never sends its finish: the records already taken stand.
  Received got;
  // Nine-byte pieces and no finish. The null element at the end closes the stream, and the one
  // whole record decoded stands.
  ASSERT_EQ(feed(ctx.get(), compressRecords({one}, false), {9}, MANIFEST_DESCRIPTORS, got), 0);
  ASSERT_EQ(got.items.size(), 1u);
  // The context takes a new stream after the end.
  ASSERT_EQ(feed(ctx.get(), compressRecords({one, one}), {64}, MANIFEST_DESCRIPTORS, got), 0);
  // After the first stream has ended, a second full stream on the same context adds its two
  // records.
  EXPECT_EQ(got.items.size(), 3u);
  EXPECT_TRUE(rec.messages.empty());
}

// A short sync record decodes into an item with FTB_DISP_SYNC, sequence -1 and the record's name.
TEST(ManifestStream, ReceivedSyncRecordBecomesSyncItem) {
  Recorder rec;
  CtxPtr ctx = newContext(rec);
  Received got;
  ASSERT_EQ(feed(ctx.get(), compressRecords({hex("00000010 01 01 6469722F7800 0000 0000")}), {100},
                 MANIFEST_DESCRIPTORS, got),
            0);
  ASSERT_EQ(got.items.size(), 1u);
  EXPECT_EQ(got.items[0]->ftb_disposition, FTB_DISP_SYNC);
  EXPECT_EQ(got.items[0]->ftb_seq, -1);
  EXPECT_STREQ(got.items[0]->ftb_header.file_name, "dir/x");
}

// ---- Hostile input ---------------------------------------------------------------------------

// A descriptor record for "ab" (80 bytes) whose fields the cases below change.
Bytes descriptor() {
  // Serializes the item "ab" so the hostile cases start from a well-formed record and change
  // single fields.
  ItemPtr item = makeItem("ab", 1, 0x81A4, 10);
  uint8_t out[128];
  const int length = manifest_serialize_file_descriptor(item.get(), out, sizeof out);
  return Bytes(out, out + length);
}

// Writes the low size bytes of v at position at, most significant first: put(b, 0, 73, 4) stores
// 00 00 00 49. at + size must not exceed b.size().
void put(Bytes& b, size_t at, uint64_t v, int size) {
  for (int i = 0; i < size; ++i) {
    b[at + i] = static_cast<uint8_t>(v >> (8 * (size - 1 - i)));
  }
}

// A name sent with a NUL inside it: the item holds what precedes the NUL and is marked, so that
// it can be refused; padding or link text after the name's NUL is no such mark.
TEST(ManifestHostile, ANameHoldingANulIsMarked) {
  // Each case decodes one record, then checks the name kept and whether FTB_FLAG_NAME_HOLDS_NUL is
  // set.
  struct Case {
    const char* what;
    Bytes record;
    bool marked;
  };
  // "abcdefgh" and its NUL in a record of 80 bytes: three bytes of padding follow.
  ItemPtr item = makeItem("abcdefgh", 1, 0x81A4, 10);
  uint8_t out[128];
  const int length = manifest_serialize_file_descriptor(item.get(), out, sizeof out);
  // In 80 bytes, "abcdefgh" and its NUL take bytes 68 to 76, leaving 77 to 79 as padding.
  ASSERT_EQ(length, 80);
  const Bytes plain(out, out + length);
  Bytes inside = plain;
  // Non-NUL bytes in the padding after the name's NUL mark the item.
  inside[77] = '/';  // "abcdefgh" NUL "/x" NUL
  inside[78] = 'x';
  Bytes link = plain;
  // The link offset 9 counts from the name's start at 68, so the link text begins at 77, right
  // after "abcdefgh" and its NUL. Those bytes are then link text, not a hidden tail of the name.
  put(link, 52, 9, 2);  // "abcdefgh" NUL, link text "l" NUL
  link[77] = 'l';
  const Case cases[] = {
      {"padding only", plain, false},
      {"bytes after the NUL", inside, true},
      {"link text after the name", link, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    CtxPtr ctx = newContext(rec);
    Received got;
    ASSERT_EQ(feed(ctx.get(), compressRecords({c.record}), {100}, MANIFEST_DESCRIPTORS, got), 0);
    ASSERT_EQ(got.items.size(), 1u);
    EXPECT_STREQ(got.items[0]->ftb_header.file_name, "abcdefgh");
    // In every case the item keeps only the text before the first NUL. The flag alone tells the
    // cases apart, and no message is raised.
    EXPECT_EQ((got.items[0]->ftb_flags & FTB_FLAG_NAME_HOLDS_NUL) != 0, c.marked);
    EXPECT_TRUE(rec.messages.empty());
  }
}

// Each case places a bad record after a good one. The decoder must take only the good record,
// return the case's code, raise the case's message, and then refuse later input without another
// message.
TEST(ManifestHostile, MalformedRecordsEndTheDecodingWithAMessage) {
  struct Case {
    const char* what;
    int kind;
    Bytes record;
    int rc;
    unsigned msgId;
  };
  std::vector<Case> cases;
  auto withDesc = [](auto change) {
    Bytes b = descriptor();
    change(b);
    return b;
  };
  cases.push_back({"descriptor length 0", MANIFEST_DESCRIPTORS,
                   withDesc([](Bytes& b) { put(b, 0, 0, 4); }), MANIFEST_RC_MALFORMED,
                   MANIFEST_MSG_MALFORMED});
  // 64 is less than the 68 bytes that come before the name.
  cases.push_back({"descriptor length below its fixed part", MANIFEST_DESCRIPTORS,
                   withDesc([](Bytes& b) { put(b, 0, 64, 4); }), MANIFEST_RC_MALFORMED,
                   MANIFEST_MSG_MALFORMED});
  // 70000 is above what the receiving buffer can hold.
  cases.push_back({"descriptor length above the buffer", MANIFEST_DESCRIPTORS,
                   withDesc([](Bytes& b) { put(b, 0, 70000, 4); }), MANIFEST_RC_MALFORMED,
                   MANIFEST_MSG_MALFORMED});
  // Complete in itself (73 bytes, name "abcd" and its NUL) and followed by a good record.
  cases.push_back({"descriptor length not a multiple of 8", MANIFEST_DESCRIPTORS,
                   [] {
                     ItemPtr item = makeItem("abcd", 2, 0x81A4, 10);
                     uint8_t out[128];
                     manifest_serialize_file_descriptor(item.get(), out, sizeof out);
                     // Cutting to 73 bytes keeps the 68 fixed bytes plus "abcd" and its NUL. The
                     // record is complete except that its length is not a multiple of 8, and the
                     // good record after it must not be taken.
                     Bytes b(out, out + 73);
                     put(b, 0, 73, 4);
                     const Bytes next = descriptor();
                     b.insert(b.end(), next.begin(), next.end());
                     return b;
                   }(),
                   MANIFEST_RC_MALFORMED, MANIFEST_MSG_MALFORMED});
  // Filling from byte 68 to the end leaves the name with no NUL inside the record.
  cases.push_back({"name runs past the record", MANIFEST_DESCRIPTORS,
                   withDesc([](Bytes& b) { std::fill(b.begin() + 68, b.end(), 'a'); }),
                   MANIFEST_RC_MALFORMED, MANIFEST_MSG_MALFORMED});
  // Offset 12 from the name at 68 points at byte 80, the end of the record.
  cases.push_back({"link offset past the record", MANIFEST_DESCRIPTORS,
                   withDesc([](Bytes& b) { put(b, 52, 12, 2); }), MANIFEST_RC_MALFORMED,
                   MANIFEST_MSG_MALFORMED});
  // Offset 1 points into "ab".
  cases.push_back({"link offset inside the name", MANIFEST_DESCRIPTORS,
                   withDesc([](Bytes& b) { put(b, 52, 1, 2); }), MANIFEST_RC_MALFORMED,
                   MANIFEST_MSG_MALFORMED});
  // Offset 3 places the link text at 71, just after "ab" and its NUL. The 'l' bytes then run to
  // the end without a NUL.
  cases.push_back({"link text without NUL", MANIFEST_DESCRIPTORS, withDesc([](Bytes& b) {
                     put(b, 52, 3, 2);
                     std::fill(b.begin() + 71, b.end(), 'l');
                   }),
                   MANIFEST_RC_MALFORMED, MANIFEST_MSG_MALFORMED});
  // The fields at 62 and 64 are set so the folder data would reach far past the 80-byte record.
  cases.push_back({"folder data past the record", MANIFEST_DESCRIPTORS, withDesc([](Bytes& b) {
                     put(b, 62, 3, 2);
                     put(b, 64, 0xFFFFFFF0u, 4);
                   }),
                   MANIFEST_RC_MALFORMED, MANIFEST_MSG_MALFORMED});
  // Only the top bit of the eight-byte size at 24 is set, which is negative read as a signed
  // number.
  cases.push_back({"negative size", MANIFEST_DESCRIPTORS,
                   withDesc([](Bytes& b) { put(b, 24, 0x8000000000000000ull, 8); }),
                   MANIFEST_RC_MALFORMED, MANIFEST_MSG_MALFORMED});
  // Byte 5 holds the record type, as this case's name says, and byte 4 the version, as the version
  // case below says.
  cases.push_back({"unknown record type", MANIFEST_DESCRIPTORS,
                   withDesc([](Bytes& b) { b[5] = 7; }), MANIFEST_RC_MALFORMED,
                   MANIFEST_MSG_MALFORMED});
  // A sync record whose name bytes run to the end of the record without a NUL.
  cases.push_back({"sync record name without NUL", MANIFEST_DESCRIPTORS, hex("00000008 01 01 7878"),
                   MANIFEST_RC_MALFORMED, MANIFEST_MSG_MALFORMED});
  cases.push_back({"descriptor version 2", MANIFEST_DESCRIPTORS,
                   withDesc([](Bytes& b) { b[4] = 2; }), MANIFEST_RC_BAD_VERSION,
                   MANIFEST_MSG_DESC_VERSION});
  // Response cases are raw records with the length in the first two bytes. 20 matches neither the
  // 16 nor the 64 bytes seen in the round trip, and 0 is too short.
  cases.push_back({"response length 20", MANIFEST_RESPONSES,
                   hex("0014 0E 01 00000001 0000000000000000 00000000"), MANIFEST_RC_MALFORMED,
                   MANIFEST_MSG_MALFORMED});
  cases.push_back({"response length 0", MANIFEST_RESPONSES,
                   hex("0000 0E 01 00000001 0000000000000000"), MANIFEST_RC_MALFORMED,
                   MANIFEST_MSG_MALFORMED});
  cases.push_back({"response version 3", MANIFEST_RESPONSES,
                   hex("0010 0E 03 00000001 0000000000000000"), MANIFEST_RC_BAD_VERSION,
                   MANIFEST_MSG_RESP_VERSION});
  // Version 2 needs the longer record, so 16 bytes are refused.
  cases.push_back({"version 2 response of 16 bytes", MANIFEST_RESPONSES,
                   hex("0010 0E 02 00000001 0000000000000000"), MANIFEST_RC_MALFORMED,
                   MANIFEST_MSG_MALFORMED});
  // An all-ones resume offset is negative read as a signed number.
  cases.push_back({"negative resume offset", MANIFEST_RESPONSES,
                   hex("0010 0E 01 00000001 FFFFFFFFFFFFFFFF"), MANIFEST_RC_MALFORMED,
                   MANIFEST_MSG_MALFORMED});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh Recorder per case, so back() and the message count belong to this case alone.
    Recorder rec;
    CtxPtr ctx = newContext(rec);
    // A good record first, so the bad one is met in the middle of a stream.
    Bytes good =
        c.kind == MANIFEST_DESCRIPTORS ? descriptor() : hex("0010 10 01 00000009 0000000000000000");
    // The good record, then the bad one, each followed by a sync flush, then a finish.
    const Bytes stream = compressRecords({good, c.record});
    Received got;
    // Pieces of 3 and 61 bytes alternate, so the bad record arrives spread over several elements.
    EXPECT_EQ(feed(ctx.get(), stream, {3, 61}, c.kind, got), c.rc);
    EXPECT_EQ(got.items.size() + got.responses.size(), 1u) << "only the good record is taken";
    ASSERT_FALSE(rec.messages.empty());
    EXPECT_EQ(rec.messages.back().id, c.msgId);
    // Version messages begin with the form ver='.
    if (c.rc == MANIFEST_RC_BAD_VERSION) {
      EXPECT_EQ(rec.messages.back().text.rfind("ver='", 0), 0u) << rec.messages.back().text;
    }
    // The failure is sticky: later elements are refused without another message.
    const size_t messages = rec.messages.size();
    // Four more stream bytes. The failed context must refuse them with the same code and no new
    // message.
    auto more = element(stream.data(), 4);
    const int again =
        c.kind == MANIFEST_DESCRIPTORS
            ? manifest_inflate_file_descriptors(ctx.get(), more.get(), Received::onItem, &got)
            : manifest_inflate_file_responses(ctx.get(), more.get(), Received::onResponse, &got);
    EXPECT_EQ(again, c.rc);
    EXPECT_EQ(rec.messages.size(), messages);
  }
}

// Tests failures of the stream itself. For data that is not a zlib stream, zlib's own error code
// is passed through. Trailing bytes, or a stream ending inside a record, count as malformed.
TEST(ManifestHostile, BrokenStreamsAreRefused) {
  Bytes good = descriptor();
  Bytes twoRecords = compressRecords({good, good});
  // 300 bytes of (i * 37 + 11) modulo 256. The case below expects inflate to reject them with
  // Z_DATA_ERROR.
  Bytes garbage(300);
  for (size_t i = 0; i < garbage.size(); ++i) {
    garbage[i] = static_cast<uint8_t>(i * 37 + 11);
  }
  Bytes trailing = twoRecords;
  // Three bytes after a finished stream.
  trailing.insert(trailing.end(), {1, 2, 3});
  // A record cut short by the end of the stream.
  Bytes cut = compressRecords({Bytes(good.begin(), good.begin() + 40)});

  struct Case {
    const char* what;
    Bytes stream;
    int rc;
    unsigned msgId;
  } cases[] = {
      {"garbage instead of a zlib stream", garbage, Z_DATA_ERROR, MANIFEST_MSG_DESC_INFLATE},
      {"data after the end of the stream", trailing, MANIFEST_RC_MALFORMED, MANIFEST_MSG_MALFORMED},
      {"stream ends inside a record", cut, MANIFEST_RC_MALFORMED, MANIFEST_MSG_MALFORMED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    CtxPtr ctx = newContext(rec);
    Received got;
    EXPECT_EQ(feed(ctx.get(), c.stream, {17}, MANIFEST_DESCRIPTORS, got), c.rc);
    ASSERT_FALSE(rec.messages.empty());
    EXPECT_EQ(rec.messages.back().id, c.msgId);
  }

  // A stream the peer did not finish, cut inside a record, and then ended by an empty element.
  Recorder rec;
  CtxPtr ctx = newContext(rec);
  Received got;
  // An open stream: one good record and 40 bytes of the next, with no finish. feed's null element
  // at the end then meets the partial record.
  Bytes open = compressRecords({good, Bytes(good.begin(), good.begin() + 40)}, false);
  EXPECT_EQ(feed(ctx.get(), open, {1000}, MANIFEST_DESCRIPTORS, got), MANIFEST_RC_MALFORMED);
  EXPECT_EQ(got.items.size(), 1u);

  // An element whose header claims more than a payload can hold.
  Recorder rec2;
  CtxPtr ctx2 = newContext(rec2);
  auto big = element(twoRecords.data(), twoRecords.size());
  // Only the header length is raised past DE_MAX_PAYLOAD. deb_length and the copied data stay as
  // they were.
  de_set_length(&big->deb_dataElement, DE_MAX_PAYLOAD + 1);
  EXPECT_EQ(manifest_inflate_file_descriptors(ctx2.get(), big.get(), Received::onItem, &got),
            MANIFEST_RC_MALFORMED);
}

// A routine result other than 0 stops decoding at once and is returned. The third record in the
// same element is never delivered.
TEST(ManifestHostile, RoutineResultStopsTheDecoding) {
  Recorder rec;
  CtxPtr ctx = newContext(rec);
  const Bytes stream = compressRecords({descriptor(), descriptor(), descriptor()});
  int calls = 0;
  struct Stop {
    int* calls;
    static int rtn(void* c, file_trans_block* item) {
      // The routine owns each item it is given, so it frees the item itself.
      manifest_ftb_free(item);
      return ++*static_cast<Stop*>(c)->calls == 2 ? 38 : 0;
    }
  } stop{&calls};
  auto deb = element(stream.data(), stream.size());
  EXPECT_EQ(manifest_inflate_file_descriptors(ctx.get(), deb.get(), Stop::rtn, &stop), 38);
  EXPECT_EQ(calls, 2);
  // The result is also kept in mnfst_fdesc_rc.
  EXPECT_EQ(ctx->mnfst_fdesc_rc, 38);
}

// A name of MANIFEST_BUFFER_SIZE characters makes a record larger than that size, and the sender
// refuses it.
TEST(ManifestRecords, SenderRefusesRecordsTooLongForThePeer) {
  std::string name(MANIFEST_BUFFER_SIZE, 'n');
  ItemPtr item = makeItem(name.c_str(), 0, 0x81A4, 1);
  Recorder rec;
  CtxPtr ctx = newContext(rec);
  Sink sink;
  EXPECT_EQ(manifest_deflate_file_descriptor(ctx.get(), item.get(), Sink::rtn, &sink),
            MANIFEST_RC_TOO_LONG);
  // The stream is untouched and still usable.
  ItemPtr small = makeItem("ok", 1, 0x81A4, 1);
  // After the refusal the same context still accepts a normal record.
  EXPECT_EQ(manifest_deflate_file_descriptor(ctx.get(), small.get(), Sink::rtn, &sink), 0);
}

// ---- Items, checkpoints, digests -------------------------------------------------------------

TEST(ManifestItems, AllocateFillsTheHeaderFromTheStatus) {
  vuz_stat st{};
  st.dst_mode = 0x41ED;
  st.dst_size = 4096;
  st.dst_atime = 11;
  st.dst_mtime = 22;
  st.dst_dev = 33;
  st.dst_inode = 44;
  st.dst_nlink = 5;
  st.dst_ex_attributes = 6;
  // The header takes its fields from the status, and the item starts as FTB_DISP_NEW with no
  // mapped name.
  ItemPtr item(manifest_ftb_allocate("/some/dir", 9, &st));
  ASSERT_NE(item, nullptr);
  const file_header& h = item->ftb_header;
  EXPECT_EQ(item->ftb_seq, 9);
  EXPECT_EQ(item->ftb_disposition, FTB_DISP_NEW);
  EXPECT_STREQ(h.file_name, "/some/dir");
  EXPECT_EQ(h.file_mapped_name, nullptr);
  EXPECT_EQ(h.file_mode, 0x41ED);
  EXPECT_EQ(h.file_size, 4096);
  EXPECT_EQ(h.file_atime, 11);
  EXPECT_EQ(h.file_mtime, 22);
  EXPECT_EQ(h.file_device_id, 33);
  EXPECT_EQ(h.file_inode_number, 44);
  EXPECT_EQ(h.file_nlinks, 5);
  EXPECT_EQ(h.file_ex_attributes, 6u);
  // A null name yields no item, and freeing null is accepted.
  EXPECT_EQ(manifest_ftb_allocate(nullptr, 0, &st), nullptr);
  manifest_ftb_free(nullptr);
}

// chkpt_info is read raw from a file, with 36 fixed bytes before the name.
TEST(ManifestCheckpoint, LayoutAndShortFiles) {
  // The byte layout is pinned because the reader takes the file as raw bytes.
  EXPECT_EQ(sizeof(chkpt_info), 4136u);
  EXPECT_EQ(offsetof(chkpt_info, chpt_file_name), 36u);

  chkpt_info full{};
  full.chkp_device_id = 7;
  full.ckpt_mtime = 123456;
  full.ckpt_size = 2e6;
  full.ckpt_inode_number = 99;
  full.ckpt_crc = 0xCAFE;
  // Filling the whole name with 'w' leaves no NUL, so the reader has to end the name itself.
  std::memset(full.chpt_file_name, 'w', sizeof full.chpt_file_name);  // no NUL at all
  const std::string raw(reinterpret_cast<const char*>(&full), sizeof full);

  TempDir dir;
  // Files of up to 36 bytes give 0. From 37 bytes on, the reader takes the fixed fields and
  // whatever part of the name is there, and returns 1.
  struct Case {
    const char* what;
    std::string content;
    int rc;
  } cases[] = {
      {"empty", "", 0},
      {"36 bytes", raw.substr(0, 36), 0},
      {"37 bytes", raw.substr(0, 37), 1},
      {"whole record without a NUL in the name", raw, 1},
      {"longer than a record", raw + "extra", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir.write("chk", c.content);
    chkpt_info info;
    // The 0x55 fill shows the name is NUL-terminated even when nothing is read.
    std::memset(&info, 0x55, sizeof info);
    EXPECT_EQ(manifest_read_chkpt_info(path.c_str(), &info), c.rc);
    const size_t nameLength = strnlen(info.chpt_file_name, sizeof info.chpt_file_name);
    EXPECT_LT(nameLength, sizeof info.chpt_file_name);
    if (c.rc == 1) {
      EXPECT_EQ(info.chkp_device_id, 7);
      EXPECT_EQ(info.ckpt_mtime, 123456);
      EXPECT_EQ(info.ckpt_crc, 0xCAFEu);
      // A partial record keeps as many name bytes as were read, so 37 bytes give a one-character
      // name. A whole or longer file is cut to 4095 characters.
      EXPECT_EQ(nameLength, c.content.size() >= sizeof full ? 4095u : c.content.size() - 36);
    }
  }
  chkpt_info info;
  errno = 0;
  // A missing file returns -1 with errno ENOENT.
  EXPECT_EQ(manifest_read_chkpt_info((dir.path() / "missing").c_str(), &info), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Computes the reference digest directly with OpenSSL and returns the raw bytes, 20 of them for
// SHA1.
std::string sha1Of(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), md, &length, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), length);
}

// manifest_get_message_digest hashes length bytes starting at offset and returns the digest size.
// It returns -1 when the stretch lies outside the file, the digest name is unknown or the file
// cannot be opened.
TEST(ManifestDigest, DigestOfAStretchOfAFile) {
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>((i * 131) >> 3);
  }
  TempDir dir;
  const auto path = dir.write("data.bin", content);
  struct Case {
    const char* what;
    double offset;
    int length;
    bool ok;
  } cases[] = {
      {"whole file", 0, 300000, true},
      {"the end block of a resumed file", 300000 - 100000, 100000, true},
      {"from an offset inside", 300, 1000, true},
      {"nothing", 5, 0, true},
      {"running past the end", 299990, 11, false},
      {"offset beyond the end", 300001, 1, false},
      {"negative offset", -1, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char md[EVP_MAX_MD_SIZE];
    const int rc = manifest_get_message_digest(path.c_str(), "SHA1", c.length, md, c.offset);
    // 299990 + 11 = 300001 runs one byte past the end, so the call fails instead of hashing a
    // short stretch.
    if (!c.ok) {
      EXPECT_EQ(rc, -1);
      continue;
    }
    // For "nothing" the digest is that of the empty string, and rc is still 20.
    ASSERT_EQ(rc, 20);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(md), 20),
              sha1Of(content.substr(static_cast<size_t>(c.offset), c.length)));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  EXPECT_EQ(manifest_get_message_digest(path.c_str(), "NO-SUCH-DIGEST", 10, md, 0), -1);
  EXPECT_EQ(manifest_get_message_digest((dir.path() / "missing").c_str(), "SHA1", 1, md, 0), -1);
}

// A table that counts its calls and forwards to the defaults.
struct Counting {
  // Each routine counts its calls and forwards to the vuz defaults, so the digest's file access
  // can be observed.
  int opens = 0, reads = 0, seeks = 0, closes = 0;
  static int open(void* c, const char* name, int flags, ...) {
    ++static_cast<Counting*>(c)->opens;
    // The variadic mode argument is not read; 0 is passed instead.
    return vuz_openA(name, flags, 0);
  }
  static int read(void* c, int fd, void* buffer, unsigned int length) {
    ++static_cast<Counting*>(c)->reads;
    return vuz_read(fd, buffer, length);
  }
  static double seek(void* c, int fd, double offset, EVP_MD_CTX* md) {
    ++static_cast<Counting*>(c)->seeks;
    return vuz_set_file_ptr(fd, offset, md);
  }
  static int close(void* c, int fd) {
    ++static_cast<Counting*>(c)->closes;
    return vuz_close(fd);
  }
};

TEST(ManifestDigest, ReadsThroughTheGivenFileTable) {
  TempDir dir;
  const auto path = dir.write("f", "0123456789abcdef");
  Counting counts;
  cte_file_io_interface io;
  // The default table is filled first, with counts as the context the routines receive, and then
  // four entries are replaced.
  populate_default_io_interface(&io, &counts);
  io.file_io_open = Counting::open;
  io.file_io_read = Counting::read;
  io.file_io_set_file_ptr = Counting::seek;
  io.file_io_close = Counting::close;
  unsigned char md[EVP_MAX_MD_SIZE];
  // Offset 10 and length 6 of "0123456789abcdef" give "abcdef".
  ASSERT_EQ(manifest_get_message_digest(path.c_str(), "SHA1", 6, md, 10, &io), 20);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(md), 20), sha1Of("abcdef"));
  EXPECT_EQ(counts.opens, 1);
  // One open, one seek to the offset and one close per digest. There may be more than one read.
  EXPECT_EQ(counts.seeks, 1);
  EXPECT_GE(counts.reads, 1);
  EXPECT_EQ(counts.closes, 1);
}

}  // namespace
