// The file stream in both directions over a socket pair, with the test playing the server:
// download receiving into work files (with faults injected through the file operations), and
// the upload sender element by element.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.hpp"
#include "test_cte_data_fixture.hpp"

using data_test::encode;
using data_test::encodeText;
using data_test::StreamsFixture;
namespace fs = std::filesystem;
using ferrybox::test::TempDir;

namespace {

// ---- Fault seam: the file operations ---------------------------------------------------------

struct Faults {
  int writeMax = 0;          // > 0: a write takes at most this many bytes
  int failWriteAfter = -1;   // >= 0: writes fail with ENOSPC once this many bytes were written
  std::string failOpenName;  // open of this path fails with EACCES
  bool roundSeek = false;    // seeks land on a multiple of 16 below the offset
  // Running total of bytes that fault_write passed on, compared with failWriteAfter before each
  // write. It is atomic because the element thread writes while the test thread reads and resets
  // it.
  std::atomic<long> written{0};
  std::atomic<bool> holdWrites{false};  // writes wait while set
  // Counted before the holdWrites wait, so a test can see that a write has begun while it is still
  // held.
  std::atomic<int> writeCalls{0};
};
// Shared by the three fault functions, which ignore their first argument and keep no state of
// their own. startWith resets every field before each test.
Faults g_faults;

// Replaces the session's open. The mode argument is read from the varargs only when the create
// flag is set, as with open(2), and is passed on as 0 otherwise. A name equal to failOpenName
// fails with EACCES before the real open is tried.
int fault_open(void*, const char* name, int flags, ...) {
  int mode = 0;
  if (flags & CTE_FILE_IO_CREATE_FLAG) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, int);
    va_end(ap);
  }
  if (!g_faults.failOpenName.empty() && g_faults.failOpenName == name) {
    errno = EACCES;
    return -1;
  }
  return cte_vuz_open(nullptr, name, flags, mode);
}

// Order matters: count the call, wait while writes are held, clamp the length, then refuse once
// the running total has reached failWriteAfter. The check comes before the write, so a write
// started at 63000 of a 64000 limit still goes through whole.
int fault_write(void*, int fd, void* buffer, unsigned int length) {
  ++g_faults.writeCalls;
  while (g_faults.holdWrites.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  unsigned n = length;
  // With writeMax 1000, a 64000-byte request returns 1000, so the caller has to loop for the
  // remaining 63000; the short_writes case depends on that.
  if (g_faults.writeMax > 0 && n > static_cast<unsigned>(g_faults.writeMax))
    n = g_faults.writeMax;
  if (g_faults.failWriteAfter >= 0 && g_faults.written.load() >= g_faults.failWriteAfter) {
    errno = ENOSPC;
    return -1;
  }
  const int w = cte_vuz_write(nullptr, fd, buffer, n);
  // Only positive results are added, so a failed write (-1) never lowers the total.
  if (w > 0)
    g_faults.written += w;
  return w;
}

// With roundSeek set, the offset is truncated to a multiple of 16: 100 lands at 96, and 96 stays
// 96. The digest is passed through unchanged either way.
double fault_seek(void*, int fd, double offset, EVP_MD_CTX* digest) {
  if (g_faults.roundSeek)
    offset = static_cast<double>(static_cast<long long>(offset) / 16 * 16);
  return cte_vuz_set_file_ptr(nullptr, fd, offset, digest);
}

// Reads the whole file as bytes. A path that cannot be opened yields an empty string, which the
// tests use to compare against expected content.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Byte i is (i*13 + seed) mod 256, so seed 5 gives 5, 18, 31, … The pattern repeats every 256
// bytes, and different seeds give different contents.
std::string bytesOf(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 13 + static_cast<size_t>(seed)) & 0xff);
  return s;
}

class StreamsTest : public StreamsFixture {
 protected:
  // Clears every fault setting before start(direction), so nothing carries over from an earlier
  // test or loop case.
  void startWith(int direction) {
    g_faults.writeMax = 0;
    g_faults.failWriteAfter = -1;
    g_faults.failOpenName.clear();
    g_faults.roundSeek = false;
    g_faults.written = 0;
    g_faults.holdWrites = false;
    g_faults.writeCalls = 0;
    start(direction);
    // The three hooks are installed into the session's file-io table after start and before the
    // tests call startElementThread, so the element thread's open, write and seek all go through
    // the fault functions.
    cte_file_io_interface& io = s_->cs_config.cs_file_io_interface;
    io.file_io_open = fault_open;
    io.file_io_write = fault_write;
    io.file_io_set_file_ptr = fault_seek;
  }

  // A download item for `target` of `size` bytes, on the verify list as sequence `seq`.
  file_trans_block* downloadItem(const fs::path& target, size_t size, int seq, bool candidate) {
    // The stat gives a regular file of the announced size with fixed times. The item is marked to
    // be sent and put on LIST_VERIFY, where an activation of "<seq> fast" finds it. `candidate`
    // sets file_chkpt_candidate, which is what makes the client keep a checkpoint file.
    vuz_stat st{};
    st.dst_mode = S_IFREG | 0644;
    st.dst_size = static_cast<double>(size);
    st.dst_mtime = 1700000000;
    st.dst_atime = 1700000000;
    file_trans_block* item = manifest_ftb_allocate(target.c_str(), seq, &st);
    item->ftb_disposition = FTB_DISP_SEND;
    item->ftb_header.file_chkpt_candidate = candidate ? 1 : 0;
    lists_append(s_, LIST_VERIFY, item);
    return item;
  }

  // The server's side of one file: activate, optional resume location, data, terminator.
  std::string serverFile(int seq, const std::string& data, long long announced, long long setloc) {
    // The activation text is "<seq> fast". SETLOC is added only for setloc >= 0. Data goes out in
    // elements of at most 64000 bytes: 130000 becomes 64000, 64000 and 2000, and empty data sends
    // no DATA element at all. The terminator carries `announced`, which may differ from the bytes
    // sent.
    std::string out = encodeText(DE_STREAM_ACTIVATE, 1, std::to_string(seq) + " fast");
    if (setloc >= 0)
      out += encodeText(DE_SETLOC, 1, std::to_string(setloc));
    for (size_t at = 0; at < data.size(); at += 64000)
      out += encode(DE_DATA, 1, data.substr(at, 64000));
    out += encodeText(DE_DATA_TERMINATOR, 1, std::to_string(announced));
    return out;
  }

  // Holds the targets plus the "#work_file#" and "#chkpt_file#" files the client creates beside
  // them.
  TempDir dir_;
};

// ---- Download --------------------------------------------------------------------------------

struct ReceiveCase {
  const char* name;
  size_t size;
  int writeMax;
  int failWriteAfter;
  // count_mismatch uses 1: 1000 bytes are sent but the terminator announces 1001.
  long long announcedDelta;  // terminator count = bytes sent + delta
  bool targetIsFolder;
  // The abort text must start with this. It begins with the item's sequence number, 0 here.
  const char* abortPrefix;  // null: the file completes
};

// Combines the stream fixture with gtest parameters, so each ReceiveCase runs on a fresh session.
class DownloadReceive : public StreamsTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(DownloadReceive, TargetIsReplacedOnlyByACompleteFile) {
  const ReceiveCase& c = GetParam();
  startWith(TRANSFER_RECEIVE);
  // Set after startWith, which would otherwise reset them.
  g_faults.writeMax = c.writeMax;
  g_faults.failWriteAfter = c.failWriteAfter;
  startElementThread();
  const fs::path target = dir_.path() / "f.bin";
  // The work file sits in the same folder with a "#work_file#" prefix. It must be gone after
  // success and kept after an abort.
  const fs::path work = dir_.path() / "#work_file#f.bin";
  // A folder in place of the target makes the final rename fail, which gives "Error renaming work
  // file".
  if (c.targetIsFolder) {
    fs::create_directory(target);
  } else {
    dir_.write("f.bin", "OLD CONTENT");
  }
  const std::string data = bytesOf(c.size, 5);
  downloadItem(target, c.size, 0, false);
  peerWrite(serverFile(0, data, static_cast<long long>(c.size) + c.announcedDelta, -1));
  if (c.abortPrefix == nullptr) {
    std::string text;
    ASSERT_TRUE(pumpUntil([&] { return sentType(DE_FILE_COMPLETE, &text); })) << c.name;
    // The answer's text is "<bytes received> <seq>"; the folder test below shows "0 2" for an
    // empty item with sequence 2.
    EXPECT_EQ(text, std::to_string(c.size) + " 0");
    EXPECT_EQ(readFile(target), data);
    EXPECT_FALSE(fs::exists(work));
    ASSERT_TRUE(pumpUntil([&] { return lists_count(s_, LIST_VERIFIED_COMPLETE) == 1; }));
  } else {
    std::string text;
    ASSERT_TRUE(pumpUntil([&] { return sentType(DE_ABORT, &text); })) << c.name;
    EXPECT_EQ(text.rfind(c.abortPrefix, 0), 0u) << text;
    EXPECT_FALSE(sentType(DE_FILE_COMPLETE));
    if (c.targetIsFolder) {
      EXPECT_TRUE(fs::is_directory(target));
    } else {
      EXPECT_EQ(readFile(target), "OLD CONTENT");  // never replaced by a partial file
    }
    EXPECT_TRUE(fs::exists(work));  // kept for the retry
    // The server acknowledges: the item goes back for a retry.
    peerWrite(encodeText(DE_ACKABORT, 1, "0"));
    ASSERT_TRUE(pumpUntil([&] { return lists_count(s_, LIST_VERIFY) == 1; })) << c.name;
    EXPECT_TRUE(fs::exists(work));
  }
  // A failed file does not end the transfer; the completion code stays 0.
  EXPECT_EQ(completion(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadReceive,
    ::testing::Values(
        ReceiveCase{"plain", 130000, 0, -1, 0, false, nullptr},
        ReceiveCase{"empty_file", 0, 0, -1, 0, false, nullptr},
        ReceiveCase{"short_writes", 130000, 1000, -1, 0, false, nullptr},
        ReceiveCase{"disk_full", 130000, 0, 64000, 0, false, "0 Error writing work file"},
        ReceiveCase{"count_mismatch", 1000, 0, -1, 1, false, "0 Byte count mismatch"},
        ReceiveCase{"folder_in_the_way", 1000, 0, -1, 0, true, "0 Error renaming work file"}),
    [](const ::testing::TestParamInfo<ReceiveCase>& info) { return std::string(info.param.name); });

// The 17-byte work file keeps its first 5 bytes. SETLOC 5 writes " WORLD" at offset 5, giving 11
// bytes, and the stale bytes 11..16 must be cut off. The terminator announces 6, only the bytes
// sent after the location.
TEST_F(StreamsTest, ResumeWritesFromTheLocationAndDropsAStaleTail) {
  startWith(TRANSFER_RECEIVE);
  startElementThread();
  const fs::path target = dir_.path() / "r.bin";
  // A work file from an earlier try: 5 good bytes, then bytes that must not survive.
  dir_.write("#work_file#r.bin", "HELLOxxxxxxxxxxxx");
  file_trans_block* item = downloadItem(target, 11, 0, true);
  // Resume needs both this flag and the candidate flag set by downloadItem(…, true).
  item->ftb_flags |= FTB_FLAG_RESUME;
  peerWrite(serverFile(0, " WORLD", 6, 5));
  ASSERT_TRUE(pumpUntil([&] { return sentType(DE_FILE_COMPLETE); }));
  EXPECT_EQ(readFile(target), "HELLO WORLD");
  // The checkpoint goes once the item is finished (just after its answer left).
  ASSERT_TRUE(pumpUntil([&] { return lists_count(s_, LIST_VERIFIED_COMPLETE) == 1; }));
  // The "#chkpt_file#" file for a finished item is removed.
  EXPECT_FALSE(fs::exists(dir_.path() / "#chkpt_file#r.bin"));
}

TEST_F(StreamsTest, NewCandidateGetsAPrivateCheckpointThatGoesWithTheFile) {
  startWith(TRANSFER_RECEIVE);
  startElementThread();
  const fs::path target = dir_.path() / "c.bin";
  const fs::path chkpt = dir_.path() / "#chkpt_file#c.bin";
  downloadItem(target, 10, 0, true);
  // Activation alone: the checkpoint is written with the work file.
  peerWrite(encodeText(DE_STREAM_ACTIVATE, 1, "0 fast"));
  ASSERT_TRUE(pumpUntil([&] { return fs::exists(chkpt); }));
  struct stat st {};
  ASSERT_EQ(::stat(chkpt.c_str(), &st), 0);
  // Both the checkpoint and the work file are created with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The checkpoint holds exactly one chkpt_info record.
  EXPECT_EQ(static_cast<size_t>(st.st_size), sizeof(chkpt_info));
  ASSERT_EQ(::stat((dir_.path() / "#work_file#c.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  peerWrite(encode(DE_DATA, 1, "0123456789") + encodeText(DE_DATA_TERMINATOR, 1, "10"));
  ASSERT_TRUE(pumpUntil([&] { return sentType(DE_FILE_COMPLETE); }));
  EXPECT_EQ(readFile(target), "0123456789");
  ASSERT_TRUE(pumpUntil([&] { return lists_count(s_, LIST_VERIFIED_COMPLETE) == 1; }));
  EXPECT_FALSE(fs::exists(chkpt));
}

TEST_F(StreamsTest, ResumeLocationsThatCannotBeHonouredAbortTheFile) {
  struct Case {
    const char* setloc;
    const char* abortPrefix;
  };
  // 100 lies past the 17-byte work file. "12abc" has trailing characters and "-5" is negative, and
  // both are rejected before any seek.
  const Case cases[] = {
      {"100", "0 Unable to set the resume location"},  // beyond the work file's 17 bytes
      {"12abc", "0 Unable to decipher file resume location"},
      {"-5", "0 Unable to decipher file resume location"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setloc);
    // The fixture is reused for each case: TearDown ends the previous session and the capture
    // buffers are cleared, so sentType only sees this case. The same work file is rewritten with
    // its 17 bytes each time.
    TearDown();
    sent_.clear();
    inbound_.clear();
    rec_.clear();
    startWith(TRANSFER_RECEIVE);
    startElementThread();
    const fs::path target = dir_.path() / "s.bin";
    dir_.write("#work_file#s.bin", "HELLOxxxxxxxxxxxx");
    file_trans_block* item = downloadItem(target, 200, 0, true);
    item->ftb_flags |= FTB_FLAG_RESUME;
    // An element of no known type at the end marks that everything before it was handled.
    peerWrite(encodeText(DE_STREAM_ACTIVATE, 1, "0 fast") + encodeText(DE_SETLOC, 1, c.setloc) +
              encode(DE_DATA, 1, "zz") + encode(99, 1, "m"));
    std::string text;
    ASSERT_TRUE(pumpUntil([&] { return sentType(DE_ABORT, &text); }));
    // The trace text is matched as the client writes it, spelling included.
    ASSERT_TRUE(pumpUntil([&] { return rec_.traced("Dropping a 'unknowm' (99)"); }));
    EXPECT_EQ(text.rfind(c.abortPrefix, 0), 0u) << text;
    // Data for the aborted file is dropped; the work file is untouched.
    EXPECT_EQ(readFile(dir_.path() / "#work_file#s.bin"), "HELLOxxxxxxxxxxxx");
    // The target is never created, because no rename happens after an abort.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(completion(), 0);
  }
}

TEST_F(StreamsTest, PurgeSkipsTheFileAndAcknowledges) {
  startWith(TRANSFER_RECEIVE);
  startElementThread();
  downloadItem(dir_.path() / "p.bin", 100, 3, false);
  // Sequence 3 receives some data and then a purge. The client answers with ACKABORT "3", the item
  // leaves LIST_VERIFY for LIST_VERIFIED_COMPLETE, and the transfer goes on with code 0.
  peerWrite(encodeText(DE_STREAM_ACTIVATE, 1, "3 fast") + encode(DE_DATA, 1, "abc") +
            encodeText(DE_PURGE, 1, "gone"));
  std::string text;
  ASSERT_TRUE(pumpUntil([&] { return sentType(DE_ACKABORT, &text); }));
  EXPECT_EQ(text, "3");
  ASSERT_TRUE(pumpUntil([&] { return lists_count(s_, LIST_VERIFIED_COMPLETE) == 1; }));
  EXPECT_EQ(lists_count(s_, LIST_VERIFY), 0);
  EXPECT_EQ(completion(), 0);
}

// ---- The server closes the channel right after a file ---------------------------------------

// The whole file and then the end of file arrive in one read: the file is still completed (and
// its answer sent) before the end of file ends the attempt.
TEST_F(StreamsTest, AFileReceivedWholeBeforeTheEndOfFileIsStillCompleted) {
  startWith(TRANSFER_RECEIVE);
  startElementThread();
  const fs::path target = dir_.path() / "f.bin";
  const std::string data = bytesOf(100000, 7);
  downloadItem(target, data.size(), 0, false);
  // Writing without the usual handling, shutting the test's sending side, and then calling
  // data_channel_incoming_callback once puts the whole file and the end of file in front of the
  // client together.
  peerWrite(serverFile(0, data, static_cast<long long>(data.size()), -1), false);
  ASSERT_EQ(::shutdown(peer_, SHUT_WR), 0);
  data_channel_incoming_callback(s_);
  ASSERT_TRUE(pumpUntil([&] { return completion() != 0; }));
  // The end of file leaves code 41, but the checks below show the file was already finished and
  // answered before that.
  EXPECT_EQ(completion(), 41);
  EXPECT_EQ(readFile(target), data);
  EXPECT_FALSE(fs::exists(dir_.path() / "#work_file#f.bin"));
  EXPECT_EQ(lists_count(s_, LIST_VERIFIED_COMPLETE), 1);
  std::string text;
  ASSERT_TRUE(pumpUntil([&] { return sentType(DE_FILE_COMPLETE, &text); }));
  EXPECT_EQ(text, "100000 0");
}

// A cancel while the data element thread works through what came before an end of file is not
// held up by it: the cancel's code stays and the rest of the queue is dropped.
TEST_F(StreamsTest, ACancelWhileTheQueueBeforeAnEndOfFileIsHandledDropsTheRest) {
  startWith(TRANSFER_RECEIVE);
  // Set before the element thread starts, so its first write blocks in fault_write.
  g_faults.holdWrites = true;
  startElementThread();
  const fs::path target = dir_.path() / "f.bin";
  // 130000 bytes arrive as 64000 + 64000 + 2000.
  const std::string data = bytesOf(130000, 8);  // three data elements
  downloadItem(target, data.size(), 0, false);
  peerWrite(serverFile(0, data, static_cast<long long>(data.size()), -1), false);
  ASSERT_EQ(::shutdown(peer_, SHUT_WR), 0);
  data_channel_incoming_callback(s_);
  // The thread is held in its first write, with the rest and the end of file queued behind it.
  ASSERT_TRUE(pumpUntil([&] { return g_faults.writeCalls.load() >= 1; }));
  // The completion code is set straight away, even though the element thread is still blocked.
  terminate_transfer(s_, 59);  // what the cancel thread does
  EXPECT_EQ(completion(), 59);
  g_faults.holdWrites = false;
  ASSERT_TRUE(
      pumpUntil([&] { return rec_.traced("The data element processing thread terminates"); }));
  // Still 1: the two queued DATA elements never reach a write once the cancel is seen.
  EXPECT_EQ(g_faults.writeCalls.load(), 1);
  EXPECT_EQ(completion(), 59);
  EXPECT_FALSE(fs::exists(target));
  // The trace is matched with its newline. Its absence shows that the queued end of file was
  // dropped, not handled.
  EXPECT_FALSE(rec_.traced("End of file on the data channel\n"));
}

// ---- Upload ------------------------------------------------------------------------------------

class UploadSend : public StreamsTest {
 protected:
  // Uses the file's real status. If stat fails, only a regular-file mode is filled in and the rest
  // stays zero.
  file_trans_block* uploadItem(const fs::path& path, int seq) {
    vuz_stat st{};
    if (vuz_statA(path.c_str(), &st) != 0) {
      st.dst_mode = S_IFREG | 0644;
    }
    file_trans_block* item = manifest_ftb_allocate(path.c_str(), seq, &st);
    item->ftb_disposition = FTB_DISP_SEND;
    return item;
  }
  // The elements the client sent on stream 1 for item `seq`, from its activation on.
  std::vector<data_test::Element> fileElements(int seq) {
    std::vector<data_test::Element> out;
    bool in = false;
    for (const auto& e : sent()) {
      if (e.type == DE_STREAM_ACTIVATE)
        in = e.text() == std::to_string(seq) + " fast";
      if (in)
        out.push_back(e);
      if (in && (e.type == DE_DATA_TERMINATOR || e.type == DE_ABORT))
        in = false;
    }
    return out;
  }
};

TEST_F(UploadSend, FilesGoElementByElementAndCompleteOnTheServersAnswer) {
  startWith(TRANSFER_SEND);
  startElementThread();
  // Covers an empty file, exactly one full element (64000) and one byte over (64001). The folder
  // comes after these as sequence 4.
  const std::vector<size_t> sizes = {5, 0, 64000, 64001};
  std::vector<std::string> contents;
  for (size_t i = 0; i < sizes.size(); ++i) {
    contents.push_back(bytesOf(sizes[i], static_cast<int>(i)));
    dir_.write("u" + std::to_string(i), contents.back());
  }
  fs::create_directory(dir_.path() / "folder");
  for (size_t i = 0; i < sizes.size(); ++i) {
    // 1 means the item was accepted into the send queue.
    ASSERT_EQ(file_enqueue_send(
                  s_, uploadItem(dir_.path() / ("u" + std::to_string(i)), static_cast<int>(i)),
                  FILE_ENQUEUE_NEW),
              1);
  }
  ASSERT_EQ(file_enqueue_send(s_, uploadItem(dir_.path() / "folder", 4), FILE_ENQUEUE_NEW), 1);
  // Five terminators: the four files plus the folder.
  ASSERT_TRUE(pumpUntil([&] {
    int terminators = 0;
    for (const auto& e : sent())
      terminators += e.type == DE_DATA_TERMINATOR;
    return terminators == 5;
  }));
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE("file " + std::to_string(i));
    const auto els = fileElements(static_cast<int>(i));
    ASSERT_GE(els.size(), 2u);
    std::string data;
    std::vector<size_t> pieces;
    // Index 0 is the activation and the last index is the terminator; everything in between must
    // be DATA on stream 1.
    for (size_t k = 1; k + 1 < els.size(); ++k) {
      EXPECT_EQ(els[k].type, DE_DATA);
      EXPECT_EQ(els[k].stream, 1);
      data += els[k].payload;
      pieces.push_back(els[k].payload.size());
    }
    EXPECT_EQ(els.back().type, DE_DATA_TERMINATOR);
    EXPECT_EQ(els.back().text(), std::to_string(sizes[i]));
    EXPECT_TRUE(data == contents[i]);
    for (size_t k = 0; k < pieces.size(); ++k)
      EXPECT_LE(pieces[k], 64000u);
    // The piece count is ceil(size/64000): 5→1, 0→0, 64000→1, 64001→2.
    EXPECT_EQ(pieces.size(), (sizes[i] + 63999) / 64000);
  }
  const auto folder = fileElements(4);
  // A folder sends only its activation and a terminator announcing 0.
  ASSERT_EQ(folder.size(), 2u);
  EXPECT_EQ(folder[1].text(), "0");
  // Every item waits for the server's answer.
  EXPECT_EQ(lists_count(s_, LIST_COMPLETION), 5);
  std::string answers;
  for (int i = 0; i < 5; ++i)
    answers += encodeText(DE_FILE_COMPLETE, 1, "0 " + std::to_string(i));
  peerWrite(answers);
  ASSERT_TRUE(pumpUntil([&] { return lists_count(s_, LIST_VERIFIED_COMPLETE) == 5; }));
  EXPECT_EQ(lists_count(s_, LIST_COMPLETION), 0);
  // Counted as the channel wrote them, read through the record's copy.
  cte_stats_record copy{};
  copy_stats(s_, &copy);
  // 5 + 0 + 64000 + 64001 = 128006; the folder adds nothing.
  EXPECT_EQ(copy.csr_nwsent, 5u + 0u + 64000u + 64001u);
  EXPECT_EQ(completion(), 0);
}

TEST_F(UploadSend, UnopenableFileIsAbortedRetriedAndThenCountedAsFailed) {
  startWith(TRANSFER_SEND);
  // One retry means two attempts and therefore two aborts before the item counts as failed.
  s_->cs_config.cs_fileRetryCount = 1;
  startElementThread();
  const fs::path path = dir_.write("locked", "data");
  g_faults.failOpenName = path.string();
  ASSERT_EQ(file_enqueue_send(s_, uploadItem(path, 0), FILE_ENQUEUE_NEW), 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(pumpUntil([&] {
      int aborts = 0;
      for (const auto& e : sent())
        aborts += e.type == DE_ABORT;
      return aborts == attempt + 1;
    }));
    std::string text;
    // Keeps the text of the latest abort, which belongs to the current attempt.
    for (const auto& e : sent())
      if (e.type == DE_ABORT)
        text = e.text();
    EXPECT_EQ(text.rfind("0 Unable to open source file", 0), 0u) << text;
    // Each acknowledgement lets the client retry; after the second one the retries are used up.
    peerWrite(encodeText(DE_ACKABORT, 1, "0"));
  }
  ASSERT_TRUE(pumpUntil([&] { return lists_count(s_, LIST_VERIFIED_COMPLETE) == 1; }));
  EXPECT_TRUE(rec_.hasMessage(30034));
  // The live statistics are read under the session's stats lock.
  session_lock_stats(s_);
  const int perms = s_->cs_statsData.cs_stats.csr_permsErrorCount;
  session_unlock_stats(s_);
  EXPECT_EQ(perms, 1);
}

TEST_F(UploadSend, ServerAbortMidFileIsAcknowledgedAndTheFileSentAgain) {
  startWith(TRANSFER_SEND);
  startElementThread();
  // 2,560,000 bytes in 40 full elements.
  const std::string content = bytesOf(64000 * 40, 9);  // more than one sender turn
  const fs::path path = dir_.write("big", content);
  ASSERT_EQ(file_enqueue_send(s_, uploadItem(path, 0), FILE_ENQUEUE_NEW), 1);
  ASSERT_TRUE(pumpUntil([&] { return sentType(DE_DATA); }));
  // A server abort of sequence 0 partway through is answered with ACKABORT "0".
  peerWrite(encodeText(DE_ABORT, 1, "0 stop"));
  std::string text;
  ASSERT_TRUE(pumpUntil([&] { return sentType(DE_ACKABORT, &text); }));
  EXPECT_EQ(text, "0");
  // The file is announced again and goes out whole.
  ASSERT_TRUE(pumpUntil([&] {
    int activations = 0;
    bool terminated = false;
    for (const auto& e : sent()) {
      activations += e.type == DE_STREAM_ACTIVATE;
      terminated = terminated || (activations == 2 && e.type == DE_DATA_TERMINATOR);
    }
    return terminated;
  }));
  std::string again;
  int activations = 0;
  std::string terminator;
  // Only the second try's data is compared; the first try's partial data is ignored.
  for (const auto& e : sent()) {
    activations += e.type == DE_STREAM_ACTIVATE;
    if (activations == 2 && e.type == DE_DATA)
      again += e.payload;
    if (activations == 2 && e.type == DE_DATA_TERMINATOR)
      terminator = e.text();
  }
  EXPECT_TRUE(again == content);
  EXPECT_EQ(terminator, std::to_string(content.size()));
  EXPECT_EQ(completion(), 0);
}

TEST_F(UploadSend, ResumeThatCannotSeekExactlyStartsOver) {
  struct Case {
    bool roundSeek;
    double offset;
    const char* setloc;
    size_t firstByte;
  };
  // Without rounding, offset 100 is honoured: SETLOC 100, data from byte 100, terminator 900. With
  // rounding, 100 lands at 96, which is not exact, so the client starts over with SETLOC 0 and all
  // 1000 bytes. 96 is already a multiple of 16, so it is exact: SETLOC 96 and terminator 904.
  const Case cases[] = {{false, 100, "100", 100}, {true, 100, "0", 0}, {true, 96, "96", 96}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setloc);
    TearDown();
    sent_.clear();
    inbound_.clear();
    rec_.clear();
    startWith(TRANSFER_SEND);
    g_faults.roundSeek = c.roundSeek;
    const std::string content = bytesOf(1000, 3);
    const fs::path path = dir_.write("r", content);
    file_trans_block* item = uploadItem(path, 0);
    // The resume offset the sender seeks to before sending.
    item->ftb_chkpt_offset = c.offset;
    ASSERT_EQ(file_enqueue_send(s_, item, FILE_ENQUEUE_NEW), 1);
    ASSERT_TRUE(pumpUntil([&] { return sentType(DE_DATA_TERMINATOR); }));
    std::string setloc;
    ASSERT_TRUE(sentType(DE_SETLOC, &setloc));
    EXPECT_EQ(setloc, c.setloc);
    std::string data;
    std::string terminator;
    for (const auto& e : sent()) {
      if (e.type == DE_DATA)
        data += e.payload;
      if (e.type == DE_DATA_TERMINATOR)
        terminator = e.text();
    }
    EXPECT_TRUE(data == content.substr(c.firstByte));
    EXPECT_EQ(terminator, std::to_string(content.size() - c.firstByte));
  }
}

}  // namespace

// ---- The manifest's buffer routine
// ---------------------------------------------------------------

namespace {

TEST_F(StreamsTest, ManifestBufferRoutineHandsElementsOnAndWaitsForFreeOnes) {
  startWith(TRANSFER_SEND);
  stream* str = &s_->cs_streams[MANIFEST_STREAM];
  // A new-buffer request without a buffer returns a fresh element already typed as manifest info.
  data_element_buffer* first = manifest_deflation_buffer_rtn(str, REQ_NEW_BUFFER, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->deb_dataElement.de_type, DE_MANIFEST_INFO);
  std::memcpy(first->deb_dataElement.de_data, "abc", 3);
  first->deb_length = 3;
  // Both the buffer's length and the element's own length are set before it is handed on.
  de_set_length(&first->deb_dataElement, 3);
  // Handing it on sends it on the manifest stream and gives a fresh element.
  data_element_buffer* second = manifest_deflation_buffer_rtn(str, REQ_NEW_BUFFER, first);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return sentType(DE_MANIFEST_INFO); }));
  EXPECT_EQ(sent()[0].stream, 0);
  EXPECT_EQ(sent()[0].payload, "abc");
  // Take every other output buffer: the routine must wait until one is released.
  std::vector<data_element_buffer*> held;
  // Empties the output pool. Each held buffer names the stream's work-thread event for its
  // release, with THREADS_NONE in the second slot, so freeing one wakes the waiting routine.
  while (data_element_buffer* d =
             deb_allocate(s_->cs_data.cs_dataChannelBufferPool, OUTPUT_TYPE, 0)) {
    d->deb_release_event[0] = str->str_workThreadEvent;
    d->deb_release_event[1] = THREADS_NONE;
    held.push_back(d);
  }
  std::atomic<data_element_buffer*> got{nullptr};
  std::thread waiter([&] { got = manifest_deflation_buffer_rtn(str, REQ_NEW_BUFFER, nullptr); });
  // After 50 ms with the pool empty, the routine must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(got.load(), nullptr);
  deb_deallocate(s_->cs_data.cs_dataChannelBufferPool, held.back());
  held.pop_back();
  waiter.join();
  ASSERT_NE(got.load(), nullptr);
  // Still one element sent: waiting for a buffer sent nothing.
  EXPECT_EQ(sent().size(), 1u);
  // The last element is sent only when it holds data.
  manifest_deflation_buffer_rtn(str, REQ_LAST_BUFFER, got.load());
  manifest_deflation_buffer_rtn(str, REQ_LAST_BUFFER, second);
  for (data_element_buffer* d : held)
    deb_deallocate(s_->cs_data.cs_dataChannelBufferPool, d);
  data_element_buffer* last = manifest_deflation_buffer_rtn(str, REQ_NEW_BUFFER, nullptr);
  ASSERT_NE(last, nullptr);
  std::memcpy(last->deb_dataElement.de_data, "z", 1);
  last->deb_length = 1;
  de_set_length(&last->deb_dataElement, 1);
  // A last element that holds data is sent, and no new element is returned.
  EXPECT_EQ(manifest_deflation_buffer_rtn(str, REQ_LAST_BUFFER, last), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return sent().size() == 2; }));
  EXPECT_EQ(sent()[1].payload, "z");
  // Any other request ends the transfer with 22; after that no element is given.
  data_element_buffer* spare = manifest_deflation_buffer_rtn(str, REQ_NEW_BUFFER, nullptr);
  // 7 is not a request the routine knows. It ends the transfer with 22, and every later request
  // gets null.
  EXPECT_EQ(manifest_deflation_buffer_rtn(str, 7, spare), nullptr);
  EXPECT_EQ(completion(), 22);
  EXPECT_EQ(manifest_deflation_buffer_rtn(str, REQ_NEW_BUFFER, nullptr), nullptr);
}

}  // namespace

namespace {

TEST_F(UploadSend, AbortsCrossingOnTheWireAreBothAcknowledged) {
  startWith(TRANSFER_SEND);
  startElementThread();
  const fs::path path = dir_.write("locked", "data");
  g_faults.failOpenName = path.string();
  ASSERT_EQ(file_enqueue_send(s_, uploadItem(path, 0), FILE_ENQUEUE_NEW), 1);
  ASSERT_TRUE(pumpUntil([&] { return sentType(DE_ABORT); }));
  // The server aborted the same file before it saw ours.
  peerWrite(encodeText(DE_ABORT, 1, "0 server side"));
  std::string text;
  ASSERT_TRUE(pumpUntil([&] { return sentType(DE_ACKABORT, &text); }));
  EXPECT_EQ(text, "0");
  // Cleared before the server's acknowledgement arrives, so the retry can open the file.
  g_faults.failOpenName.clear();
  peerWrite(encodeText(DE_ACKABORT, 1, "0"));
  // Our abort acknowledged: the file is sent again, now readable.
  ASSERT_TRUE(pumpUntil([&] { return sentType(DE_DATA_TERMINATOR, &text); }));
  // "4" is the length of the content "data".
  EXPECT_EQ(text, "4");
  EXPECT_EQ(completion(), 0);
}

}  // namespace

namespace {

TEST_F(StreamsTest, FolderActivationCompletesWithoutAWorkFile) {
  startWith(TRANSFER_RECEIVE);
  startElementThread();
  const fs::path folder = dir_.path() / "made";
  fs::create_directory(folder);
  vuz_stat st{};
  // A folder item with sequence 2 and no size.
  st.dst_mode = S_IFDIR | 0755;
  file_trans_block* item = manifest_ftb_allocate(folder.c_str(), 2, &st);
  item->ftb_disposition = FTB_DISP_SEND;
  lists_append(s_, LIST_VERIFY, item);
  peerWrite(encodeText(DE_STREAM_ACTIVATE, 1, "2 fast") + encodeText(DE_DATA_TERMINATOR, 1, "0"));
  std::string text;
  ASSERT_TRUE(pumpUntil([&] { return sentType(DE_FILE_COMPLETE, &text); }));
  // Zero bytes for sequence 2.
  EXPECT_EQ(text, "0 2");
  EXPECT_TRUE(fs::is_directory(folder));
  // A folder item completes without any work file being created.
  EXPECT_FALSE(fs::exists(dir_.path() / "#work_file#made"));
  ASSERT_TRUE(pumpUntil([&] { return lists_count(s_, LIST_VERIFIED_COMPLETE) == 1; }));
  EXPECT_EQ(completion(), 0);
}

}  // namespace
