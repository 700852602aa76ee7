// Upload manifest on a bare block: the file system scan, the manifest thread's descriptor stream,
// the replay of a previous attempt, the server's responses and the end of the responses.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "messages/property_keys.hpp"
#include "test_cte_lists_fixture.hpp"

namespace {

using ferrybox::test::TempDir;
using lists_test::BareSession;
using lists_test::capture;
using lists_test::decode_captured;
using lists_test::ItemPtr;

// One scanned item copied out of its block before the sink frees it; manifest is empty when no
// mapped name was set.
struct Collected {
  int seq;
  std::string local;
  std::string manifest;
  unsigned mode;
  double size;
  uint32_t flags;
};

// Each appended item is recorded and then freed here, and returning 0 lets the scan go on.
struct CollectSink : cte_scan_sink {
  std::vector<Collected> items;
  int append(file_trans_block* item) override {
    const char* mapped = item->ftb_header.file_mapped_name;
    items.push_back({item->ftb_seq, item->ftb_header.file_name, mapped != nullptr ? mapped : "",
                     item->ftb_header.file_mode, item->ftb_header.file_size, item->ftb_flags});
    manifest_ftb_free(item);
    return 0;
  }
  std::vector<std::string> manifestNames() const {
    std::vector<std::string> out;
    for (const auto& c : items)
      out.push_back(c.manifest);
    return out;
  }
};

// root/ a.txt, empty/, sub/b.txt, link.txt -> a.txt, sub/loop -> .. , fifo, dangling -> nowhere
std::string make_tree(const TempDir& tmp) {
  // Three entries are not to be sent: the fifo, the dangling link and sub/loop, which leads back
  // to root.
  const std::string root = (tmp.path() / "root").string();
  tmp.write("root/a.txt", "hello");
  tmp.write("root/sub/b.txt", "0123456789");
  std::filesystem::create_directory(root + "/empty");
  EXPECT_EQ(symlink("a.txt", (root + "/link.txt").c_str()), 0);
  EXPECT_EQ(symlink("..", (root + "/sub/loop").c_str()), 0);
  EXPECT_EQ(symlink("nowhere", (root + "/dangling").c_str()), 0);
  EXPECT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
  return root;
}

// Counts recorded messages that carry one id.
size_t count_messages(const BareSession& b, unsigned id) {
  size_t n = 0;
  for (const auto& m : b.recorder.messages)
    n += m.id == id ? 1 : 0;
  return n;
}

TEST(CteManifestUpload, ScanWalksTreeSkippingLoopsSpecialFilesAndDanglingLinks) {
  TempDir tmp;
  const std::string root = make_tree(tmp);
  BareSession b(TRANSFER_SEND);
  CollectSink sink;
  int seq = 0;
  // Entries come in the order listed with sequences 0 to 5, and seq ends at the next free number,
  // 6.
  ASSERT_EQ(generate_manifest_from_fs(b.s, {root}, sink, &seq), 0);
  EXPECT_EQ(sink.manifestNames(),
            (std::vector<std::string>{"root", "root/a.txt", "root/empty", "root/link.txt",
                                      "root/sub", "root/sub/b.txt"}));
  ASSERT_EQ(sink.items.size(), 6u);
  for (size_t i = 0; i < sink.items.size(); ++i)
    EXPECT_EQ(sink.items[i].seq, static_cast<int>(i));
  EXPECT_TRUE(S_ISDIR(sink.items[0].mode));
  EXPECT_EQ(sink.items[1].local, root + "/a.txt");
  EXPECT_EQ(sink.items[3].size, 5);  // the link is followed to its file
  EXPECT_EQ(sink.items[5].size, 10);
  EXPECT_EQ(seq, 6);
  // fifo, dangling link and the loop back to root: warnings, and the transfer goes on.
  EXPECT_EQ(count_messages(b, 41147), 3u);
  for (const auto& m : b.recorder.messages)
    EXPECT_EQ(m.severity, SEV_WARN) << m.params;
  EXPECT_TRUE(capture().terminateCodes.empty());
}

TEST(CteManifestUpload, ScanNamesByStripPrefixAndMode) {
  TempDir tmp;
  tmp.write("root/a.txt", "a");
  tmp.write("root/sub/b.txt", "b");
  const std::string root = (tmp.path() / "root").string();
  struct Case {
    int mode;
    bool strip;
    std::vector<std::string> names;
  };
  // With the strip prefix set to root itself, names are relative to root and root is not sent.
  // Without it, names begin with root's own name. Flat mode keeps only the last component.
  const Case cases[] = {
      {DIR_PATH, true, {"a.txt", "sub", "sub/b.txt"}},  // the prefix folder itself is not sent
      {DIR_PATH, false, {"root", "root/a.txt", "root/sub", "root/sub/b.txt"}},
      {DIR_FLAT, false, {"root", "a.txt", "sub", "b.txt"}},
  };
  for (const Case& c : cases) {
    BareSession b(TRANSFER_SEND);
    b.s->cs_config.cs_dirHandlingMode = c.mode;
    if (c.strip)
      std::snprintf(b.s->cs_config.cs_stripTargetPrefix, CTE_PATH_SIZE, "%s", root.c_str());
    CollectSink sink;
    int seq = 0;
    ASSERT_EQ(generate_manifest_from_fs(b.s, {root}, sink, &seq), 0);
    EXPECT_EQ(sink.manifestNames(), c.names) << c.mode << " " << c.strip;
  }
}

TEST(CteManifestUpload, SubfolderAndTargetNameFromTheConfiguration) {
  TempDir tmp;
  const std::string file = tmp.write("a.txt", "abc").string();
  BareSession b(TRANSFER_SEND);
  // The slashes around the subfolder are dropped before it is joined, and the target name replaces
  // the file's own: up/load/renamed.txt.
  var_set(b.vt, PROP_KEY_SUBFOLDER, "/up/load/");
  var_set(b.vt, PROP_KEY_TARGET_FILE_NAME, "renamed.txt");
  CollectSink sink;
  int seq = 0;
  ASSERT_EQ(generate_manifest_from_fs(b.s, {file}, sink, &seq), 0);
  EXPECT_EQ(sink.manifestNames(), std::vector<std::string>{"up/load/renamed.txt"});
}

TEST(CteManifestUpload, MissingNameEndsTheScanWithMissingFiles) {
  TempDir tmp;
  const std::string a = tmp.write("a.txt", "a").string();
  BareSession b(TRANSFER_SEND);
  CollectSink sink;
  int seq = 0;
  const std::string missing = (tmp.path() / "missing.txt").string();
  // For the list a, missing, a: a gets its item, the missing name ends the scan with 17, and the
  // second a is never scanned. The last message names the missing path.
  EXPECT_EQ(generate_manifest_from_fs(b.s, {a, missing, a}, sink, &seq), 17);
  EXPECT_EQ(sink.items.size(), 1u);
  ASSERT_TRUE(b.hasMessage(41028));
  EXPECT_EQ(b.recorder.messages.back().params, "filename='" + missing + "'");
}

TEST(CteManifestUpload, FilterRejectionUsesUpASequenceNumber) {
  TempDir tmp;
  tmp.write("d/keep.txt", "k");
  tmp.write("d/skip.txt", "s");
  tmp.write("d/zz.txt", "z");
  BareSession b(TRANSFER_SEND);
  // The filter rejects any path containing "skip" by returning 0.
  b.s->cs_handleUploadFileFilter = [](CTE_SESSION, const char* path) -> int {
    return std::string(path).find("skip") == std::string::npos ? 1 : 0;
  };
  CollectSink sink;
  int seq = 0;
  ASSERT_EQ(generate_manifest_from_fs(b.s, {(tmp.path() / "d").string()}, sink, &seq), 0);
  ASSERT_EQ(sink.items.size(), 3u);
  EXPECT_EQ(sink.items[1].manifest, "d/keep.txt");
  EXPECT_EQ(sink.items[2].manifest, "d/zz.txt");
  // Worked: d takes 0, keep.txt 1, skip.txt 2 although rejected, and zz.txt 3.
  EXPECT_EQ(sink.items[2].seq, 3);  // sequence 2 went to the rejected file
}

TEST(CteManifestUpload, NullTransferNames) {
  BareSession b(TRANSFER_SEND);
  CollectSink sink;
  int seq = 0;
  // Names under /dev/null are not read from disk: the digits after it become the size. 12x, with a
  // non-digit, is refused with 30268, and the scan goes on to 7.
  ASSERT_EQ(generate_manifest_from_fs(b.s, {"/dev/null/1234", "/dev/null/12x", "/dev/null/7"}, sink,
                                      &seq),
            0);
  ASSERT_EQ(sink.items.size(), 2u);
  EXPECT_EQ(sink.items[0].size, 1234);
  // A regular read-only mode, with both bits of 0x1001 set in the flags.
  EXPECT_EQ(sink.items[0].mode, 0100444u);
  EXPECT_EQ(sink.items[0].flags & 0x1001u, 0x1001u);
  EXPECT_EQ(sink.items[0].manifest, "1234");
  EXPECT_EQ(sink.items[1].size, 7);
  EXPECT_TRUE(b.hasMessage(30268));
}

// Runs the manifest thread's routine on the test thread.
void run_manifest_thread(BareSession& b) {
  // The thread routine reaches its session through the stream, so the link must be set before the
  // call.
  b.s->cs_streams[MANIFEST_STREAM].str_session = b.s;
  generate_transfer_manifest_thread(&b.s->cs_streams[MANIFEST_STREAM]);
}

TEST(CteManifestUpload, ThreadSendsEveryDescriptorThenFinishAndTerminator) {
  TempDir tmp;
  std::vector<std::string> files;
  uint64_t total = 0;
  // Worked: twelve files of 1 to 12 bytes, 78 bytes in all.
  for (int i = 0; i < 12; ++i) {
    const std::string content(static_cast<size_t>(i + 1), 'x');
    files.push_back(tmp.write("f" + std::to_string(100 + i), content).string());
    total += content.size();
  }
  BareSession b(TRANSFER_SEND);
  var_set(b.vt, PROP_KEY_FILES, cte_join_config_files(files).c_str());
  vartable* itc = var_init();
  // A batch size of 3 is requested; the trace below shows that 10 is used instead.
  var_set(itc, PROP_KEY_MANIFEST_BATCHSIZE, "3");
  b.s->cs_config.cs_itcParameters = itc;
  run_manifest_thread(b);
  var_term(itc);
  b.s->cs_config.cs_itcParameters = nullptr;

  EXPECT_TRUE(b.hasTrace("Setting 10 as the batch-size for manifest-exchange."));
  EXPECT_EQ(capture().textElements,
            (std::vector<int>{DE_ACTIVATE_MANIFEST, DE_MANIFEST_TERMINATOR}));
  EXPECT_GE(capture().elements.size(), 2u);  // one batch of ten, then the rest with the finish
  lists_test::Decoded d = decode_captured(false);
  EXPECT_EQ(d.rc, 0);
  ASSERT_EQ(d.items.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(d.items[i]->ftb_seq, i);
    EXPECT_STREQ(d.items[i]->ftb_header.file_name, ("f" + std::to_string(100 + i)).c_str());
    EXPECT_EQ(d.items[i]->ftb_header.file_size, i + 1);
    EXPECT_EQ(d.items[i]->ftb_header.file_chkpt_candidate, 1);
  }
  // All twelve wait for answers on the verify list, and the byte count is 78, not twice that.
  EXPECT_EQ(lists_count(b.s, LIST_VERIFY), 12);
  EXPECT_EQ(b.stats().csr_filesToTransfer, 12);
  EXPECT_EQ(b.stats().csr_bytesToTransfer, total);  // counted once
  EXPECT_EQ(capture().manifestCompleteMarks, 1);
  // Once the descriptors are out, the stream waits for responses.
  EXPECT_EQ(b.s->cs_streams[MANIFEST_STREAM].str_state, STR_RECEIVING_MANIFEST_RESPONSES);
  EXPECT_TRUE(capture().terminateCodes.empty());
}

// A server that answers every descriptor the moment its element leaves, while the manifest
// thread is still inside the deflate call that handed the element on.
struct EagerServer {
  // Static because the buffer hook is a plain function pointer with no place for this state.
  static cte_session_blk* session;
  static manifest_context* reader;
  static int answered;
  // Answers each decoded descriptor with DONEFILE for its own sequence, frees the decoded copy and
  // feeds the answer back through file_response_from_agent.
  static int answer(void* s, file_trans_block* item) {
    file_response_v2 r{};
    r.fresp_length = 16;
    r.fresp_version = 1;
    r.fresp_disp = DONEFILE;
    r.fresp_sequence = item->ftb_seq;
    manifest_ftb_free(item);
    ++answered;
    return file_response_from_agent(s, &r);
  }
  // Decodes each non-empty filled element before passing it on to the recording hook, which frees
  // it and hands out the next buffer.
  static data_element_buffer* buffer(void* ctx, int request, data_element_buffer* filled) {
    if (filled != nullptr && de_get_length(&filled->deb_dataElement) > 0) {
      EXPECT_EQ(manifest_inflate_file_descriptors(reader, filled, answer, session), 0);
    }
    return lists_test::hook_buffer(ctx, request, filled);
  }
};
cte_session_blk* EagerServer::session = nullptr;
manifest_context* EagerServer::reader = nullptr;
int EagerServer::answered = 0;

TEST(CteManifestUpload, AnswersBeforeTheDescriptorCallReturnsFindTheirItems) {
  TempDir tmp;
  std::vector<std::string> files;
  for (int i = 0; i < 25; ++i)
    files.push_back(tmp.write("f" + std::to_string(i), "x").string());
  BareSession b(TRANSFER_SEND);
  var_set(b.vt, PROP_KEY_FILES, cte_join_config_files(files).c_str());
  // Starts from the hooks BareSession installed and swaps only the buffer routine.
  cte_lists_hooks hooks = cte_lists_hooks_current();
  hooks.bufferRtn = EagerServer::buffer;
  cte_lists_set_hooks_for_testing(&hooks);
  EagerServer::session = b.s;
  // A decoder of its own with batch size 10, separate from the session's manifest context.
  EagerServer::reader = manifest_init(nullptr, 0, 10);
  EagerServer::answered = 0;
  run_manifest_thread(b);
  manifest_term(EagerServer::reader);
  // Every answer found its item: no 30084, nothing left on the verify list, all 25 counted as
  // transferred.
  EXPECT_EQ(EagerServer::answered, 25);
  EXPECT_FALSE(b.hasMessage(30084));
  EXPECT_TRUE(capture().terminateCodes.empty());
  EXPECT_EQ(lists_count(b.s, LIST_VERIFY), 0);
  EXPECT_EQ(b.stats().csr_filesTransferred, 25);
  EXPECT_EQ(b.stats().csr_filesToTransfer, 25);
  // Everything was answered already, yet the stream is finished and the terminator sent.
  EXPECT_EQ(capture().textElements,
            (std::vector<int>{DE_ACTIVATE_MANIFEST, DE_MANIFEST_TERMINATOR}));
  // The response terminator still accepts the stream afterwards.
  EXPECT_EQ(manifest_upload_terminator(b.s, &b.s->cs_streams[MANIFEST_STREAM]), 0);
}

TEST(CteManifestUpload, BatchSizeSettings) {
  struct Case {
    const char* value;
    const char* trace;
  };
  // Non-numeric "abc" and negative "-5" fall back to 10; 25 is taken as given.
  const Case cases[] = {{"abc", "Setting 10 as"}, {"25", "Setting 25 as"}, {"-5", "Setting 10 as"}};
  for (const Case& c : cases) {
    BareSession b(TRANSFER_SEND);
    vartable* itc = var_init();
    var_set(itc, PROP_KEY_MANIFEST_BATCHSIZE, c.value);
    b.s->cs_config.cs_itcParameters = itc;
    run_manifest_thread(b);
    var_term(itc);
    b.s->cs_config.cs_itcParameters = nullptr;
    EXPECT_TRUE(b.hasTrace(c.trace)) << c.value;
  }
}

// With no files property nothing is scanned: the session ends with code 0 after the activate
// element, and no terminator is sent.
TEST(CteManifestUpload, NothingToSendEndsWithSuccessAndNoTerminator) {
  BareSession b(TRANSFER_SEND);
  run_manifest_thread(b);
  EXPECT_EQ(capture().terminateCodes, std::vector<int>{0});
  EXPECT_EQ(capture().textElements, std::vector<int>{DE_ACTIVATE_MANIFEST});
}

TEST(CteManifestUpload, NoOutputElementEndsTheTransfer) {
  TempDir tmp;
  BareSession b(TRANSFER_SEND);
  var_set(b.vt, PROP_KEY_FILES, tmp.write("a", "a").c_str());
  // bufferLimit 0 makes the buffer hook return null at the first request.
  capture().bufferLimit = 0;
  run_manifest_thread(b);
  EXPECT_EQ(capture().terminateCodes, std::vector<int>{12});
  // The item was taken back and counted as failed, so the counts still balance.
  EXPECT_EQ(lists_count(b.s, LIST_VERIFY), 0);
  EXPECT_EQ(b.stats().csr_filesToTransfer, 1);
  EXPECT_EQ(b.stats().csr_failedFiles, 1);
}

// Four identical 3000-byte files scanned by the manifest thread in the constructor, so sequences 0
// to 3 wait on the verify list for answers.
struct UploadWithItems {
  TempDir tmp;
  BareSession b{TRANSFER_SEND};
  std::string content;
  std::vector<std::string> files;
  UploadWithItems() {
    // A byte pattern taken modulo 256, so end-block digests depend on the range.
    content.assign(3000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>(i * 7);
    for (int i = 0; i < 4; ++i) {
      files.push_back(tmp.write("f" + std::to_string(i), content).string());
    }
    var_set(b.vt, PROP_KEY_FILES, cte_join_config_files(files).c_str());
    run_manifest_thread(b);
  }
  // A version 1 answer, 16 bytes long.
  file_response_v2 response(int seq, int code, int64_t offset = 0) const {
    file_response_v2 r{};
    r.fresp_length = 16;
    r.fresp_version = 1;
    r.fresp_disp = static_cast<uint8_t>(code);
    r.fresp_sequence = seq;
    r.fresp_chkpt_offset = offset;
    return r;
  }
  // A 64-byte version 2 answer with an end block. The digest is filled only when the block lies
  // within the 3000 bytes of content and otherwise stays zero; corrupt flips the lowest bit of its
  // first byte.
  file_response_v2 v2(int seq, int64_t offset, int64_t ebOffset, uint32_t ebLen,
                      bool corrupt) const {
    file_response_v2 r = response(seq, SENDFILE, offset);
    r.fresp_length = 64;
    r.fresp_version = 2;
    r.eb_offset = ebOffset;
    r.eb_len = ebLen;
    r.eb_digest_type = SHA1_END_BLK_DIGEST_TYPE;
    if (static_cast<size_t>(ebOffset) + ebLen <= content.size()) {
      SHA1(reinterpret_cast<const unsigned char*>(content.data()) + ebOffset, ebLen, r.eb_digest);
    }
    if (corrupt)
      r.eb_digest[0] ^= 1;
    return r;
  }
};

TEST(CteManifestUpload, ResponsesDecideEachItem) {
  UploadWithItems u;
  BareSession& b = u.b;
  // DONEFILE counts as transferred, SKIPFILE as skipped and SKIPFILE_ERROR as failed. Only
  // SENDFILE hands the item to the send queue, with the answer's offset 1000 as its resume point.
  file_response_v2 r = u.response(0, DONEFILE);
  EXPECT_EQ(file_response_from_agent(b.s, &r), 0);
  r = u.response(1, SKIPFILE);
  EXPECT_EQ(file_response_from_agent(b.s, &r), 0);
  r = u.response(2, SKIPFILE_ERROR);
  EXPECT_EQ(file_response_from_agent(b.s, &r), 0);
  r = u.response(3, SENDFILE, 1000);
  EXPECT_EQ(file_response_from_agent(b.s, &r), 0);
  EXPECT_EQ(b.stats().csr_filesTransferred, 1);
  EXPECT_EQ(b.stats().csr_filesSkipped, 1);
  EXPECT_EQ(b.stats().csr_failedFiles, 1);
  ASSERT_EQ(capture().sent.size(), 1u);
  EXPECT_EQ(capture().sent[0]->ftb_seq, 3);
  EXPECT_EQ(capture().sent[0]->ftb_disposition, FTB_DISP_SEND);
  EXPECT_EQ(capture().sent[0]->ftb_chkpt_offset, 1000);
  // Every item has left the verify list.
  EXPECT_EQ(lists_count(b.s, LIST_VERIFY), 0);
  EXPECT_TRUE(capture().terminateCodes.empty());
  // Answered twice: the sequence is no longer awaited.
  r = u.response(0, DONEFILE);
  EXPECT_EQ(file_response_from_agent(b.s, &r), 38);
  EXPECT_TRUE(b.hasMessage(30084));
  EXPECT_EQ(capture().terminateCodes, std::vector<int>{38});
}

TEST(CteManifestUpload, ProtocolErrorsInResponses) {
  struct Case {
    int version;
    int code;
    int seq;
    unsigned message;
  };
  // Worked: version 3 gets 41144, the code SENDATTRIBUTES and the unknown code 99 get 41145, and
  // sequence 77 matches no item and gets 30084. Each returns 38.
  const Case cases[] = {
      {3, SENDFILE, 0, 41144},
      {1, SENDATTRIBUTES, 0, 41145},
      {1, 99, 1, 41145},
      {1, SENDFILE, 77, 30084},
  };
  for (const Case& c : cases) {
    UploadWithItems u;
    file_response_v2 r = u.response(c.seq, c.code);
    r.fresp_version = static_cast<uint8_t>(c.version);
    EXPECT_EQ(file_response_from_agent(u.b.s, &r), 38);
    EXPECT_TRUE(u.b.hasMessage(c.message)) << c.message;
    EXPECT_EQ(capture().terminateCodes, std::vector<int>{38});
    // The verify list still holds all four.
    EXPECT_EQ(lists_count(u.b.s, LIST_VERIFY), 4);  // nothing lost
  }
}

TEST(CteManifestUpload, EndBlockTestAndResumeBounds) {
  struct Case {
    int64_t offset;
    int64_t ebOffset;
    uint32_t ebLen;
    bool corrupt;
    int version;
    double expectedOffset;
    bool reset;
    unsigned warning;
  };
  // Local files hold 3000 bytes. A matching block 1000..2000 keeps offset 2000, and the same block
  // with a flipped digest resets to 0 with 30278. A block of the whole file allows resume at 3000.
  // A block from 2500 of length 1000 ends at 3500, so it resets with 30276. Version 1 offsets 5000
  // and 3001 both lie past the end, 3001 by one byte.
  const Case cases[] = {
      {2000, 1000, 1000, false, 2, 2000, false, 0},
      {2000, 1000, 1000, true, 2, 0, true, 30278},
      {3000, 0, 3000, false, 2, 3000, false, 0},
      {2000, 2500, 1000, false, 2, 0, true, 30276},  // end block past the local end
      {5000, 0, 0, false, 1, 0, true, 0},            // resume point past the local end
      {3001, 0, 0, false, 1, 0, true, 0},
  };
  for (const Case& c : cases) {
    UploadWithItems u;
    // Every case answers sequence 1 with SENDFILE, so the item is always queued; only its offset
    // and reset flag differ.
    file_response_v2 r = c.version == 2 ? u.v2(1, c.offset, c.ebOffset, c.ebLen, c.corrupt)
                                        : u.response(1, SENDFILE, c.offset);
    EXPECT_EQ(file_response_from_agent(u.b.s, &r), 0);
    ASSERT_EQ(capture().sent.size(), 1u);
    const file_trans_block* item = capture().sent[0];
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " eb " << c.ebOffset);
    EXPECT_EQ(item->ftb_chkpt_offset, c.expectedOffset);
    EXPECT_EQ((item->ftb_flags & FTB_FLAG_CHKPT_RESET) != 0, c.reset);
    if (c.warning != 0) {
      EXPECT_TRUE(u.b.hasMessage(c.warning));
    }
  }
}

TEST(CteManifestUpload, WrongDigestTypeResets) {
  UploadWithItems u;
  file_response_v2 r = u.v2(2, 1000, 0, 1000, false);
  // A digest type other than SHA1_END_BLK_DIGEST_TYPE drops the resume point to 0 and reports
  // 30275, although the digest itself matches.
  r.eb_digest_type = 5;
  EXPECT_EQ(file_response_from_agent(u.b.s, &r), 0);
  ASSERT_EQ(capture().sent.size(), 1u);
  EXPECT_EQ(capture().sent[0]->ftb_chkpt_offset, 0);
  EXPECT_TRUE(u.b.hasMessage(30275));
}

TEST(CteManifestUpload, TerminatorOnlyAfterTheDescriptorsEnded) {
  {
    BareSession b(TRANSFER_SEND);
    // Before any descriptors were sent, the response terminator returns 38 and reports 41128.
    EXPECT_EQ(manifest_upload_terminator(b.s, &b.s->cs_streams[MANIFEST_STREAM]), 38);
    EXPECT_TRUE(b.hasMessage(41128));
  }
  UploadWithItems u;
  // After the manifest thread ran, the terminator returns 0 and cleans the stream up as complete.
  // The complete mark now counts 2, one from the thread and one from the terminator.
  EXPECT_EQ(manifest_upload_terminator(u.b.s, &u.b.s->cs_streams[MANIFEST_STREAM]), 0);
  EXPECT_EQ(capture().cleanups, std::vector<int>{STR_CLN_COMPLETE});
  EXPECT_EQ(capture().manifestCompleteMarks, 2);
}

TEST(CteManifestUpload, ReplayResendsOnlyUnfinishedItems) {
  TempDir tmp;
  const std::string done = tmp.write("done.bin", std::string(50, 'd')).string();
  const std::string again = tmp.write("again.bin", std::string(70, 'a')).string();
  const std::string skipped = tmp.write("skipped.bin", std::string(30, 's')).string();
  // Builds saved items as the descriptor decoder makes them, each with a final state and marked
  // finished.
  auto make = [](const std::string& name, int seq, unsigned mode, double size, int state) {
    file_trans_block* item = lists_test::received_item(name.c_str(), seq, mode, size, 1000);
    item->ftb_disposition = static_cast<uint8_t>(state);
    item->ftb_flags |= FTB_FLAG_FINISHED;
    return item;
  };
  // The saved list: done.bin transferred, again.bin failed after 20 bytes, the temporary folder
  // transferred and skipped.bin skipped.
  file_trans_block* list = make(done, 0, S_IFREG | 0644, 50, FTB_STATE_TRANSFERRED);
  list->ftb_next = make(again, 1, S_IFREG | 0644, 70, FTB_STATE_FAILED);
  list->ftb_next->ftb_bytes_transferred = 20;
  list->ftb_next->ftb_next = make(tmp.path().string(), 2, S_IFDIR | 0755, 0, FTB_STATE_TRANSFERRED);
  list->ftb_next->ftb_next->ftb_next = make(skipped, 3, S_IFREG | 0644, 30, FTB_STATE_SKIPPED);

  BareSession b(TRANSFER_SEND);
  ASSERT_EQ(setFileCompletedList(b.s, list), 1);
  // The thread replays the saved list instead of scanning, and only again.bin goes out again.
  run_manifest_thread(b);
  lists_test::Decoded d = decode_captured(false);
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0]->ftb_seq, 1);  // the old sequence
  EXPECT_STREQ(d.items[0]->ftb_header.file_name, again.c_str());
  EXPECT_EQ(capture().textElements,
            (std::vector<int>{DE_ACTIVATE_MANIFEST, DE_MANIFEST_TERMINATOR}));
  file_trans_block* resent = b.s->cs_lists.lists[LIST_VERIFY].head;
  ASSERT_NE(resent, nullptr);
  // The resent item starts fresh: a new disposition, one attempt, and bytes back to 0.
  EXPECT_EQ(resent->ftb_disposition, FTB_DISP_NEW);
  EXPECT_EQ(resent->ftb_attempts, 1);
  EXPECT_EQ(resent->ftb_bytes_transferred, 0u);
  const cte_stats_record& st = b.stats();
  // Worked: three files count as to transfer, and the folder does not. Bytes are 50 + 70 + 30 =
  // 150, of which skipped.bin's 30 count as skipped.
  EXPECT_EQ(st.csr_filesToTransfer, 3);
  EXPECT_EQ(st.csr_filesTransferred, 1);
  EXPECT_EQ(st.csr_filesSkipped, 1);
  EXPECT_EQ(st.csr_bytesToTransfer, 150u);
  EXPECT_EQ(st.csr_bytesSkipped, 30u);
  // done.bin and skipped.bin stay finished, and the folder is not kept.
  EXPECT_EQ(lists_count(b.s, LIST_VERIFIED_COMPLETE), 2);  // the folder was dropped
  EXPECT_TRUE(b.hasTrace("Adding file '" + again + "' from saved manifest item"));
}

}  // namespace
