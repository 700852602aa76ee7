// Tracing: prefixes, dropping rules, truncation, the ring of recent lines, log files, masking.
#include "messages/trace_rtns.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.hpp"
#include "runtime/threads.hpp"

namespace {

using ferrybox::test::TempDir;

// One call of the client routine: its diagnose flag and the finished line.
struct Logged {
  int diagnose;
  std::string line;
};

// Has the client-routine signature. data is the vector pointer held in the first member of
// client_context.
void logRtn(void* data, int isDiagnose, const char* msg) {
  static_cast<std::vector<Logged>*>(data)->push_back({isDiagnose, msg});
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first call, with no buffer, returns the cached length n. The buffer gets one more byte for
// the terminator, which resize then drops.
std::string cacheOf(traceContext* ctx) {
  const int n = traceCopyCache(ctx, nullptr, 0);
  std::string buf(static_cast<size_t>(n) + 1, '\0');
  traceCopyCache(ctx, buf.data(), static_cast<int>(buf.size()));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// A trace context with a client routine that records every line, cache off.
class ClientTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines from thread 0 carry no time stamp unless TRACE_FLAG_TIMESTAMP is set, which
    // PrefixesTable relies on.
    ASSERT_EQ(get_num_thread(), 0);  // the test body runs on the layer's initial thread
    ctx = traceInit();
    ASSERT_NE(ctx, nullptr);
    client = {&lines, nullptr, logRtn};
    traceSetClientContext(ctx, &client);
    // The arguments are no log file (-1), trace-all on and the cache off.
    traceSetOpts(ctx, -1, 1, 0);
  }
  // Contexts without a log file are ended with 0 here. The tests that opened a file pass 1.
  void TearDown() override { traceTerm(ctx, 0); }
  std::vector<Logged> lines;
  client_context client{};
  traceContext* ctx = nullptr;
};

TEST_F(ClientTrace, PrefixesTable) {
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \(0\) hello\n)");
  struct Case {
    int flags;
    std::string exact;  // empty: must match the time stamp pattern
    int diagnose;
  };
  // Plain lines start with two spaces, and FORCE does not change the text. A channel flag replaces
  // the spaces with the channel name and sets diagnose to 1; together with TIMESTAMP, the channel
  // prefix is used and no stamp is added. TIMESTAMP alone adds date, time and "(0)" for this
  // thread.
  const Case cases[] = {
      {0, "  hello\n", 0},
      {TRACE_FLAG_FORCE, "  hello\n", 0},
      {TRACE_FLAG_DATA_CHANNEL, "DATA_CHANNEL: hello\n", 1},
      {TRACE_FLAG_CONTROL_CHANNEL, "CONTROL_CHANNEL: hello\n", 1},
      {TRACE_FLAG_DATA_CHANNEL | TRACE_FLAG_TIMESTAMP, "DATA_CHANNEL: hello\n", 1},
      {TRACE_FLAG_TIMESTAMP, "", 0},
  };
  for (const Case& c : cases) {
    lines.clear();
    trace(ctx, c.flags, "%s", "hello");
    ASSERT_EQ(lines.size(), 1u) << c.flags;
    if (c.exact.empty()) {
      EXPECT_TRUE(std::regex_match(lines[0].line, stamp)) << lines[0].line;
    } else {
      EXPECT_EQ(lines[0].line, c.exact) << c.flags;
    }
    EXPECT_EQ(lines[0].diagnose, c.diagnose) << c.flags;
  }
  lines.clear();
  traceNormal(ctx, "n=%d\n", 1);
  traceControlChannel(ctx, "c");
  traceDataChannel(ctx, "d");
  ASSERT_EQ(lines.size(), 3u);
  // A format that already ends in LF is not given a second one.
  EXPECT_EQ(lines[0].line, "  n=1\n");  // no second LF
  EXPECT_EQ(lines[1].line, "CONTROL_CHANNEL: c\n");
  EXPECT_EQ(lines[2].line, "DATA_CHANNEL: d\n");
}

TEST_F(ClientTrace, OtherThreadsGetATimeStampWithTheirNumber) {
  int number = -1;
  std::thread other([&] {
    number = get_num_thread();
    trace(ctx, 0, "from %s", "elsewhere");
  });
  other.join();
  ASSERT_EQ(lines.size(), 1u);
  // Threads other than the initial one get a number above 0, and their lines are stamped without
  // any flag.
  ASSERT_GT(number, 0);
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \()" + std::to_string(number) +
                         R"(\) from elsewhere\n)");
  EXPECT_TRUE(std::regex_match(lines[0].line, stamp)) << lines[0].line;
}

TEST_F(ClientTrace, OutsideTextIsNeverAFormat) {
  const char* peer = "%s%n%x%p";
  trace(ctx, TRACE_FLAG_FORCE, "%s", peer);
  // traceText takes its text as data, so format directives in it print as written, the same as
  // through "%s".
  traceText(ctx, TRACE_FLAG_FORCE, peer);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].line, "  %s%n%x%p\n");
  EXPECT_EQ(lines[1].line, "  %s%n%x%p\n");
}

TEST_F(ClientTrace, ControlCharactersFromOutsideAreEscaped) {
  // A received name that tries to forge a second trace line and steer a terminal.
  trace(ctx, 0, "unstripped file name '%s'\n", "a\nTransfer state: COMPLETED\x1b[2J\x7f");
  traceText(ctx, 0, "tab\there\r");
  ASSERT_EQ(lines.size(), 2u);
  // LF, CR, tab, ESC and DEL inside the text are written as escapes, so the line stays one line.
  // Only the final LF ends it.
  EXPECT_EQ(lines[0].line, "  unstripped file name 'a\\nTransfer state: COMPLETED\\x1B[2J\\x7F'\n");
  EXPECT_EQ(lines[1].line, "  tab\\there\\r\n");
}

TEST_F(ClientTrace, SecretsAreMasked) {
  trace(ctx, 0, "Enqueued outgoing %s channel message: %s", "control",
        "itc_param com.halvoric.interactivetransfer.engine.password=hunter2\\n"
        "com.halvoric.interactivetransfer.engine.user=bob\\n");
  ASSERT_EQ(lines.size(), 1u);
  // The password value, up to the literal backslash-n, is masked in the finished line. The user
  // value is kept.
  EXPECT_EQ(lines[0].line,
            "  Enqueued outgoing control channel message: itc_param "
            "com.halvoric.interactivetransfer.engine.password=********\\n"
            "com.halvoric.interactivetransfer.engine.user=bob\\n\n");
}

TEST(MaskSecrets, Table) {
  // A value ends at whitespace, at a literal backslash-n, at its closing quote or at a 0xFE byte.
  // Surrounding quotes stay. "userdata" followed by a space is masked up to the line end. A key
  // with no "=" or space value, such as "userdata-ok" or a bare "password", is left alone.
  const std::pair<std::string, std::string> cases[] = {
      {"password=abc", "password=********"},
      {"x api_key=k-123 y", "x api_key=********"},
      {"a=1\\nservice_data={\"a\": 1}\\nb=2", "a=1\\nservice_data=********\\nb=2"},
      {"storage.config='{ \"x\": 1 }' next", "storage.config='********' next"},
      {"file_crypt_config=\"k\" z", "file_crypt_config=\"********\" z"},
      {"PASSWORD=abc\n", "PASSWORD=********\n"},
      {"userdata QUJDREVG\n", "userdata ********\n"},
      {"userdata-ok", "userdata-ok"},
      {"f\xFEpassword=x\xFEg=1", "f\xFEpassword=********\xFEg=1"},
      {"nothing to hide here", "nothing to hide here"},
      {"password", "password"},
  };
  for (const auto& [in, out] : cases) {
    std::string line = in;
    ferrybox::trace::maskSecrets(line);
    EXPECT_EQ(line, out) << in;
  }
}

TEST(TraceDrop, RulesTable) {
  struct Case {
    const char* name;
    bool withClient;
    bool withRoutine;
    int traceAll;
    int cache;
    int flags;
    bool expectLine;  // the client routine or the cache sees the line
  };
  // A line is dropped when there is no client context, even if forced. With trace-all off only
  // forced lines pass. Without a routine the line reaches only the cache, and with neither a
  // routine nor the cache it is dropped.
  const Case cases[] = {
      {"no client context", false, true, 1, 1, TRACE_FLAG_FORCE, false},
      {"trace-all off, not forced", true, true, 0, 1, 0, false},
      {"trace-all off, forced", true, true, 0, 1, TRACE_FLAG_FORCE, true},
      {"trace-all on", true, true, 1, 0, 0, true},
      {"cache only", true, false, 1, 1, 0, true},
      {"nowhere to go", true, false, 1, 0, 0, false},
  };
  for (const Case& c : cases) {
    std::vector<Logged> lines;
    client_context client{&lines, nullptr, c.withRoutine ? logRtn : nullptr};
    traceContext* ctx = traceInit();
    ASSERT_NE(ctx, nullptr);
    if (c.withClient)
      traceSetClientContext(ctx, &client);
    traceSetOpts(ctx, -1, c.traceAll, c.cache);
    trace(ctx, c.flags, "line");
    // A line counts as seen if it reached the routine or the cache.
    const bool seen = !lines.empty() || !cacheOf(ctx).empty();
    EXPECT_EQ(seen, c.expectLine) << c.name;
    traceTerm(ctx, 0);
  }
  // With a null context, both calls return without doing anything.
  trace(nullptr, TRACE_FLAG_FORCE, "nothing happens");
  traceText(nullptr, TRACE_FLAG_FORCE, "nothing happens");
}

TEST(TraceTruncation, FileClientAndCacheTable) {
  struct Case {
    size_t textLength;
    std::string file;    // expected file content
    std::string client;  // expected client line
    std::string cache;   // expected cached line
  };
  auto line = [](size_t n) { return "  " + std::string(n, 't') + "\n"; };
  const std::string t4094(4094, 't');
  const std::string cut4096 = "  " + std::string(4094, 't');  // first 4096 bytes of the line
  // The limit is 4096 bytes before the LF, so 2 + 4094 fits. A longer line is cut to its first
  // 4096 bytes. The file gets those plus "... (truncated)\n" (16 bytes, 4112 in all). The client
  // routine gets 4076 + 16 = 4092 bytes, and the cache gets 4092 + "...\n" = 4096.
  const Case cases[] = {
      {10, line(10), line(10), line(10)},
      // prefix 2 + 4094 = 4096 bytes before the LF: not longer than the limit
      {4094, line(4094), line(4094), line(4094)},
      // 4095 bytes (all the text kept): one byte over
      {4095, cut4096 + "... (truncated)\n", cut4096.substr(0, 4076) + "... (truncated)\n",
       cut4096.substr(0, 4092) + "...\n"},
      {5000, cut4096 + "... (truncated)\n", cut4096.substr(0, 4076) + "... (truncated)\n",
       cut4096.substr(0, 4092) + "...\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto path = dir.path() / "t.log";
    const int fd = traceOpenLogFile(path.c_str());
    ASSERT_GE(fd, 0);
    const std::string text(c.textLength, 't');

    std::vector<Logged> none;
    // The client context has no routine, so the line goes only to the file and the cache.
    client_context fileClient{&none, nullptr, nullptr};
    traceContext* fileCtx = traceInit();
    traceSetClientContext(fileCtx, &fileClient);
    // The arguments are the file descriptor, trace-all on and the cache on.
    traceSetOpts(fileCtx, fd, 1, 1);
    trace(fileCtx, 0, "%s", text.c_str());
    EXPECT_EQ(readFile(path), c.file) << c.textLength;
    EXPECT_EQ(cacheOf(fileCtx), c.cache) << c.textLength;
    traceTerm(fileCtx, 1);

    std::vector<Logged> lines;
    client_context client{&lines, nullptr, logRtn};
    traceContext* clientCtx = traceInit();
    traceSetClientContext(clientCtx, &client);
    // This context has no traceSetOpts call, yet the routine receives the line.
    trace(clientCtx, 0, "%s", text.c_str());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].line, c.client) << c.textLength;
    traceTerm(clientCtx, 0);
  }
}

TEST(TraceCache, RingKeepsTheNewestWholeLines) {
  std::vector<Logged> none;
  client_context client{&none, nullptr, nullptr};
  traceContext* ctx = traceInit();
  traceSetClientContext(ctx, &client);
  // Each line: 2 prefix + 4 digits + 93 filler + LF = 100 bytes.
  for (int i = 0; i < 1000; ++i)
    trace(ctx, 0, "%04d%s", i, std::string(93, '.').c_str());
  const std::string kept = cacheOf(ctx);
  EXPECT_EQ(kept.size(), 64000u);
  EXPECT_EQ(kept.substr(0, 6), "  0360");  // 640 lines of 100 bytes: 360..999
  EXPECT_EQ(kept.substr(kept.size() - 100, 6), "  0999");

  // Lines of varying lengths wrap around the ring's end; only whole lines stay.
  for (int i = 0; i < 777; ++i)
    trace(ctx, 0, "%05d%s", i, std::string(100 + i % 50, '-').c_str());
  const std::string after = cacheOf(ctx);
  EXPECT_LE(after.size(), 64000u);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.substr(0, 2), "  ");
  EXPECT_EQ(after.back(), '\n');
  std::istringstream in(after);
  std::string l;
  int previous = -1;
  while (std::getline(in, l)) {
    ASSERT_GE(l.size(), 7u);
    const int n = std::stoi(l.substr(2, 5));
    if (previous >= 0) {
      EXPECT_EQ(n, previous + 1);
    }
    previous = n;
  }
  EXPECT_EQ(previous, 776);
  traceTerm(ctx, 0);
}

TEST(TraceCache, SetOptsFlushesTheCacheIntoTheFileFirst) {
  TempDir dir;
  std::vector<Logged> none;
  client_context client{&none, nullptr, nullptr};
  traceContext* ctx = traceInit();
  traceSetClientContext(ctx, &client);
  trace(ctx, 0, "early %d", 1);
  trace(ctx, 0, "early %d", 2);
  const auto path = dir.path() / "s.log";
  const int fd = traceOpenLogFile(path.c_str());
  ASSERT_GE(fd, 0);
  // Lines cached before a file was set are written to it first, then the new lines follow.
  traceSetOpts(ctx, fd, 1, 1);
  trace(ctx, 0, "late");
  EXPECT_EQ(readFile(path), "  early 1\n  early 2\n  late\n");
  // Turning the cache off empties it, and later lines are not cached.
  traceSetOpts(ctx, fd, 1, 0);
  EXPECT_EQ(cacheOf(ctx), "");
  trace(ctx, 0, "no cache");
  EXPECT_EQ(cacheOf(ctx), "");
  traceTerm(ctx, 1);
}

TEST(TraceThreads, LinesOfOneContextNeverInterleave) {
  TempDir dir;
  const auto path = dir.path() / "mt.log";
  const int fd = traceOpenLogFile(path.c_str());
  ASSERT_GE(fd, 0);
  std::vector<Logged> none;
  client_context client{&none, nullptr, nullptr};
  traceContext* ctx = traceInit();
  traceSetClientContext(ctx, &client);
  traceSetOpts(ctx, fd, 1, 1);
  const std::string body(300, 'b');
  std::vector<std::thread> threads;
  // 4 threads × 200 lines of about 330 bytes each. Every line in the file must still match the
  // whole shape, so no line is split by another.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([ctx, t, &body] {
      for (int i = 0; i < 200; ++i)
        traceDataChannel(ctx, "t%d i%03d %s end", t, i, body.c_str());
    });
  }
  for (auto& th : threads)
    th.join();
  traceTerm(ctx, 1);
  std::istringstream in(readFile(path));
  std::string l;
  int count = 0;
  const std::regex shape("DATA_CHANNEL: t[0-3] i\\d{3} b{300} end");
  while (std::getline(in, l)) {
    EXPECT_TRUE(std::regex_match(l, shape)) << l.substr(0, 40);
    ++count;
  }
  EXPECT_EQ(count, 800);
}

TEST(TraceMem, HexDumpLines) {
  // Each dump line has a 4-space indent, then an offset that is the end of its bytes in hex (0x20
  // = 32, 0x23 = 35). Up to 32 bytes follow in 8 groups of 4, with an extra space after the fourth
  // group, then the quoted characters with unprintable ones shown as dots.
  std::string bytes = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";  // 32 bytes
  bytes += std::string("\x00\x01z", 3);
  const std::string dump = ferrybox::trace::hexDump(bytes.data(), bytes.size());
  const std::string first =
      "    00000020 41424344 45464748 494a4b4c 4d4e4f50  51525354 55565758 595a3031 32333435"
      "  \"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\"\n";
  // 3 bytes take 7 columns, and 66 spaces pad them to the 73 columns of a full line so the text
  // lines up.
  const std::string second = "    00000023 00017a" + std::string(66, ' ') + "  \"..z\"\n";
  EXPECT_EQ(dump, first + second);

  std::vector<Logged> lines;
  client_context client{&lines, nullptr, logRtn};
  traceContext* ctx = traceInit();
  traceSetClientContext(ctx, &client);
  // Every dump line goes out as its own trace line with the channel prefix, so 35 bytes give 2
  // lines.
  traceMem(ctx, TRACE_FLAG_CONTROL_CHANNEL, bytes.data(), static_cast<int>(bytes.size()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].line, "CONTROL_CHANNEL: " + first);
  traceTerm(ctx, 0);
}

TEST(LogFiles, NamesTable) {
  // Names are the directory, the base, a suffix for the kind ("", "_control" or "_data") and
  // ".log", and the call returns 1.
  const std::tuple<int, const char*> cases[] = {
      {TRACE_LOG_SESSION, "/var/log/fb/base1.log"},
      {TRACE_LOG_CONTROL, "/var/log/fb/base1_control.log"},
      {TRACE_LOG_DATA, "/var/log/fb/base1_data.log"},
  };
  for (const auto& [kind, expected] : cases) {
    char buf[128];
    EXPECT_EQ(traceLogFileName(buf, sizeof buf, "/var/log/fb/", "base1", kind), 1);
    EXPECT_STREQ(buf, expected);
  }
  char small[8];
  // A buffer too small for the name returns 0 and holds the empty text. An unknown kind such as 7
  // also returns 0.
  EXPECT_EQ(traceLogFileName(small, sizeof small, "/var/log/fb/", "base1", TRACE_LOG_SESSION), 0);
  EXPECT_STREQ(small, "");
  char buf[64];
  EXPECT_EQ(traceLogFileName(buf, sizeof buf, "/d/", "b", 7), 0);
}

TEST(LogFiles, CreatedPrivateAndNeverWidened) {
  TempDir dir;
  // An empty umask shows that the 0600 mode comes from the call itself. The old mask is restored
  // once the mode checks are done.
  const mode_t old = umask(0);
  // New file: 0600 even with an empty umask.
  const auto fresh = dir.path() / "fresh.log";
  int fd = traceOpenLogFile(fresh.c_str());
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The descriptor is close-on-exec and is not left non-blocking.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(fd);

  // Existing readable-by-all file: narrowed to 0600 and truncated.
  const auto shared = dir.write("shared.log", "old secret content\n");
  ASSERT_EQ(chmod(shared.c_str(), 0644), 0);
  // An existing 0644 file is narrowed to 0600 and truncated to size 0.
  fd = traceOpenLogFile(shared.c_str());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  close(fd);

  // An existing narrower file stays narrower.
  const auto narrow = dir.write("narrow.log", "x");
  ASSERT_EQ(chmod(narrow.c_str(), 0200), 0);
  // An existing 0200 file keeps its narrower mode.
  fd = traceOpenLogFile(narrow.c_str());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0200u);
  close(fd);
  umask(old);

  // A symbolic link and a FIFO are refused (the FIFO without blocking).
  const auto target = dir.write("target.txt", "keep me");
  const auto link = dir.path() / "link.log";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // The link is refused, and the file it points to keeps its content.
  EXPECT_EQ(traceOpenLogFile(link.c_str()), -1);
  EXPECT_EQ(readFile(target), "keep me");
  const auto fifo = dir.path() / "fifo.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO is refused without the call blocking, and an empty path returns -1.
  EXPECT_EQ(traceOpenLogFile(fifo.c_str()), -1);
  EXPECT_EQ(traceOpenLogFile(""), -1);
}

}  // namespace
