// The upload sender sends a file exactly as its descriptor announced it, over a socket pair with
// the test playing the server. A source that changes while it is sent (or between its
// description and its opening) is aborted without a terminator, never sends a byte beyond its
// announced size, is reported once, and fails at the server's acknowledgement instead of being
// sent again in this attempt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "test_cte_data_fixture.hpp"

using data_test::encodeText;
using data_test::StreamsFixture;
namespace fs = std::filesystem;
using ferrybox::test::TempDir;

namespace {

constexpr size_t kPiece = 64000;
constexpr size_t kSize = kPiece * 5;

// The read seam: after the first piece read, the test's change runs once; `endEarly` makes
// every later read report the end of the file.
std::function<void()> g_afterFirstRead;
std::atomic<int> g_reads{0};
bool g_endEarly = false;

int changing_read(void*, int fd, void* buffer, unsigned int length) {
  if (g_endEarly && g_reads.load() > 0)
    return 0;
  const int n = cte_vuz_read(nullptr, fd, buffer, length);
  if (n > 0 && g_reads.fetch_add(1) == 0 && g_afterFirstRead)
    g_afterFirstRead();
  return n;
}

std::string bytesOf(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) & 0xff);
  return s;
}

void appendTo(const fs::path& p, size_t n) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << std::string(n, 'z');
}

void touchLater(const fs::path& p) {
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::hours(1));
}

class SourceChange : public StreamsFixture {
 protected:
  void SetUp() override {
    g_afterFirstRead = nullptr;
    g_reads = 0;
    g_endEarly = false;
  }
  void TearDown() override {
    StreamsFixture::TearDown();
    g_afterFirstRead = nullptr;
  }

  // An item for `path` described as it is now, answered "send".
  static file_trans_block* describe(const fs::path& path) {
    vuz_stat st{};
    EXPECT_EQ(vuz_statA(path.c_str(), &st), 0);
    file_trans_block* item = manifest_ftb_allocate(path.c_str(), 0, &st);
    item->ftb_disposition = FTB_DISP_SEND;
    return item;
  }

  int count(int type) {
    int n = 0;
    for (const auto& e : sent())
      n += e.type == type;
    return n;
  }
  size_t dataBytes() {
    size_t n = 0;
    for (const auto& e : sent())
      n += e.type == DE_DATA ? e.payload.size() : 0;
    return n;
  }
};

TEST_F(SourceChange, IsAbortedReportedOnceAndFailsWithoutARetry) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before;  // between description and opening
    std::function<void(const fs::path&)> during;  // after the first piece is read
    bool endEarly;
    std::string reason;
    size_t maxData;  // the most file bytes that may leave
  };
  const std::string size = std::to_string(kSize);
  const Case cases[] = {
      {"shrinks", nullptr, [](const fs::path& p) { fs::resize_file(p, 1000); }, false,
       "its size went from " + size + " to 1000 bytes", kSize},
      {"grows", nullptr, [](const fs::path& p) { appendTo(p, 5000); }, false,
       "its size went from " + size + " to " + std::to_string(kSize + 5000) + " bytes", kSize},
      {"rewritten in place", nullptr, touchLater, false, "its modification time changed", kSize},
      {"ends early with its status unchanged", nullptr, nullptr, true,
       "it ended after 64000 of its " + size + " bytes", kPiece},
      {"changed before it was opened", [](const fs::path& p) { appendTo(p, 1); }, nullptr, false,
       "its size went from " + size + " to " + std::to_string(kSize + 1) + " bytes", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamsFixture::TearDown();
    sent_.clear();
    inbound_.clear();
    rec_.clear();
    SetUp();
    TempDir dir;
    start(TRANSFER_SEND);
    s_->cs_config.cs_fileRetryCount = 2;  // a retry would be allowed
    s_->cs_config.cs_file_io_interface.file_io_read = changing_read;
    startElementThread();
    const fs::path path = dir.write("source.bin", bytesOf(kSize, 5));
    g_endEarly = c.endEarly;
    if (c.during)
      g_afterFirstRead = [&] { c.during(path); };
    file_trans_block* item = describe(path);
    if (c.before)
      c.before(path);
    ASSERT_EQ(file_enqueue_send(s_, item, FILE_ENQUEUE_NEW), 1);

    std::string abortText;
    ASSERT_TRUE(pumpUntil([&] { return sentType(DE_ABORT, &abortText); }));
    EXPECT_EQ(abortText, "0 File '" + path.string() + "' changed while it was sent");
    EXPECT_EQ(count(DE_DATA_TERMINATOR), 0);
    EXPECT_LE(dataBytes(), c.maxData);
    ASSERT_TRUE(rec_.hasMessage(41149));
    {
      std::lock_guard<std::mutex> g(rec_.mu);
      for (const auto& m : rec_.messages) {
        if (m.id == 41149) {
          EXPECT_EQ(m.params, "name='" + path.string() + "' reason='" + c.reason + "'");
        }
      }
    }

    // The server drops what it received; the file fails at once.
    peerWrite(encodeText(DE_ACKABORT, 1, "0"));
    ASSERT_TRUE(pumpUntil([&] { return lists_count(s_, LIST_VERIFIED_COMPLETE) == 1; }));
    EXPECT_EQ(count(DE_STREAM_ACTIVATE), 1) << "sent again in the same attempt";
    EXPECT_FALSE(rec_.hasMessage(30034));
    session_lock_lists(s_);
    const file_trans_block* failed = s_->cs_lists.lists[LIST_VERIFIED_COMPLETE].head;
    const int disposition = failed != nullptr ? failed->ftb_disposition : -1;
    const uint32_t flags = failed != nullptr ? failed->ftb_flags : 0;
    session_unlock_lists(s_);
    EXPECT_EQ(disposition, FTB_STATE_FAILED);
    EXPECT_NE(flags & FTB_FLAG_SOURCE_CHANGED, 0u);
    cte_stats_record st{};
    copy_stats(s_, &st);
    EXPECT_EQ(st.csr_failedFiles, 1);
    EXPECT_EQ(st.csr_unrecoveredErrorCount, 1);
    EXPECT_EQ(st.csr_sessionBytesTransferred, 0u);
    EXPECT_EQ(completion(), 0);
  }
}

// A file that keeps its announced size and time goes out whole, also through a table without
// its own status function (the system is asked), and a resumed one from its resume point.
TEST_F(SourceChange, AStableFileEndsWithItsTerminator) {
  struct Case {
    bool tableFstat;
    double offset;
  };
  for (const Case& c : {Case{true, 0}, Case{false, 0}, Case{true, 100000}}) {
    SCOPED_TRACE(std::to_string(c.tableFstat) + " " + std::to_string(c.offset));
    StreamsFixture::TearDown();
    sent_.clear();
    inbound_.clear();
    rec_.clear();
    TempDir dir;
    start(TRANSFER_SEND);
    if (!c.tableFstat)
      s_->cs_config.cs_file_io_interface.file_io_fstat = nullptr;
    const std::string content = bytesOf(kSize + 17, 3);
    const fs::path path = dir.write("stable.bin", content);
    file_trans_block* item = describe(path);
    item->ftb_chkpt_offset = c.offset;
    ASSERT_EQ(file_enqueue_send(s_, item, FILE_ENQUEUE_NEW), 1);
    std::string terminator;
    ASSERT_TRUE(pumpUntil([&] { return sentType(DE_DATA_TERMINATOR, &terminator); }));
    const size_t from = static_cast<size_t>(c.offset);
    EXPECT_EQ(terminator, std::to_string(content.size() - from));
    std::string data;
    for (const auto& e : sent())
      if (e.type == DE_DATA)
        data += e.payload;
    EXPECT_TRUE(data == content.substr(from));
    EXPECT_FALSE(sentType(DE_ABORT));
    EXPECT_FALSE(rec_.hasMessage(41149));
  }
}

}  // namespace
