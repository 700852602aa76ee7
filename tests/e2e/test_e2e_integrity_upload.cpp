// An upload never reports a file complete with other bytes than its descriptor announced, and a
// folder it cannot read is an item in error with the system's reason.
//
// A source that changes while it is sent (cut to nothing, appended to, or rewritten in place
// with a new modification time) fails that file with a message naming it; the server keeps no
// file under that name. With a retry left, the next attempt announces the file as it is now and
// the server ends up with exactly its bytes.
//
// The test changes the file itself while the peer paces its data channel: it waits until the
// peer reports bytes received (its answer to the client's statistics line), then changes it.
//
// Unreadable folders: the tests run as root, so the program is started without the two
// capabilities that let root read any folder (dropped from the bounding set before the program
// is started); a folder with mode 000 is then unreadable for it as for any user.
// Each test runs in a network namespace of its own.

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include "e2e_fixture.hpp"

namespace {

using namespace ferrybox::test::e2e;

constexpr uint64_t kSize = 30ull * 1000 * 1000;
constexpr const char* kChanged = "changed while it was sent";

// The file records of the run: name -> status.
std::map<std::string, std::string> fileStatuses(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> out;
  for (const std::string& r : records(lines, "File transfer stats")) {
    const auto f = splitFields(r);
    if (f.size() < 4)
      continue;
    std::string name = f[3];
    for (std::size_t i = 4; i < f.size(); ++i)
      name += ":" + f[i];
    out[name] = f[0];
  }
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// ---- A source that changes while it is sent --------------------------------------------------

struct ChangeCase {
  const char* name;
  // Changes the file (the test calls it once the peer has received some of it).
  std::function<void(const fs::path&)> change;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<ChangeCase>& changeCases() {
  static const std::vector<ChangeCase> cases = {
      {"shrinks", [](const fs::path& p) { fs::resize_file(p, 0); }},
      {"grows",
       [](const fs::path& p) {
         std::ofstream out(p, std::ios::binary | std::ios::app);
         const std::string more(5ull * 1000 * 1000, 'x');
         out.write(more.data(), static_cast<std::streamsize>(more.size()));
       }},
      // Same size, other bytes near the end, a modification time well away from the first.
      {"rewritten",
       [](const fs::path& p) {
         std::fstream io(p, std::ios::binary | std::ios::in | std::ios::out);
         io.seekp(static_cast<std::streamoff>(kSize - 1000));
         const std::string other(1000, 'y');
         io.write(other.data(), static_cast<std::streamsize>(other.size()));
         io.close();
         fs::last_write_time(p, fs::last_write_time(p) + std::chrono::hours(2));
       }},
  };
  return cases;
}

class SourceChanges : public FerryboxE2e, public ::testing::WithParamInterface<ChangeCase> {
 protected:
  // The most the peer has reported received, from its answers to the statistics lines.
  uint64_t peerReceived() const {
    const std::string head = "stats_update: tgtflbytes=";
    uint64_t most = 0;
    for (const Json::Value& v : peerEvents("sent")) {
      const std::string text = v["text"].asString();
      if (text.rfind(head, 0) != 0)
        continue;
      most = std::max<uint64_t>(most, std::strtoull(text.c_str() + head.size(), nullptr, 10));
    }
    return most;
  }

  // Uploads big.bin with `retries`, the first session paced, and changes the file once the peer
  // has received part of it. Returns the run's end.
  ExitStatus uploadAndChange(const ChangeCase& c, const std::string& retries, fs::path& source) {
    source = src_ / "big.bin";
    writePattern(source, kSize, 41);
    startCloud();
    startTransferPeer({"--fault", "data:pace=15", "--fault-sessions", "1"});
    auto args = options(kGoodKey, "upload");
    args.insert(args.end(), {"-e", retries, source.string(), "hvc://store/"});
    FerryboxRun& run = start(args);
    const bool started = run.waitUntil(
        [&] {
          const uint64_t n = peerReceived();
          return n > 0 && n < kSize;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(started) << "the peer never reported part of the file received";
    if (started)
      c.change(source);
    return run.wait(std::chrono::seconds(300));
  }
};

// Without a retry the file fails, named in the message; the server holds nothing under its name.
TEST_P(SourceChanges, FailTheFileAndLeaveNothingOnTheServer) {
  const ChangeCase& c = GetParam();
  fs::path source;
  const ExitStatus s = uploadAndChange(c, "0", source);
  const std::string out = readText(dir_.path() / "ferrybox.out");
  EXPECT_NE(s.exitCode, 0) << describe(s) << "\n" << out;
  EXPECT_FALSE(s.timedOut);
  const auto lines = outLines();
  EXPECT_EQ(malformedBatchLines(lines), std::vector<std::string>{});
  const std::string all = out + errText();
  EXPECT_NE(all.find("File '" + source.string() + "' " + kChanged), std::string::npos) << all;
  EXPECT_EQ(fileStatuses(lines), (std::map<std::string, std::string>{{source.string(), "FAILED"}}));
  const StatsRecord st = statsRecord();
  EXPECT_EQ(st.files, 1u);
  EXPECT_EQ(st.filesTransferred, 0u);
  EXPECT_EQ(st.filesInError, 1u);
  EXPECT_NE(st.state, "COMPLETED");
  // Not a byte more than announced ever left, and nothing complete-looking stays behind.
  for (const Json::Value& v : peerEvents("file_bytes"))
    EXPECT_LE(v["bytes"].asUInt64(), kSize) << v.toStyledString();
  EXPECT_FALSE(fs::exists(uploadFolder() / "store" / "big.bin"));
}

// With a retry left, the next attempt sends the file as it is now: the server holds exactly it.
TEST_P(SourceChanges, NextAttemptSendsTheFileAsItIsNow) {
  const ChangeCase& c = GetParam();
  fs::path source;
  const ExitStatus s = uploadAndChange(c, "1", source);
  const std::string out = readText(dir_.path() / "ferrybox.out");
  ASSERT_EQ(s.exitCode, 0) << describe(s) << "\n" << out;
  const std::string all = out + errText();
  // The engine's message is logged once (the restart's log line repeats it as the cause).
  EXPECT_EQ(occurrences(errText(), "41149 File '" + source.string() + "' " + kChanged), 1u) << all;
  const auto lines = outLines();
  EXPECT_EQ(fileStatuses(lines),
            (std::map<std::string, std::string>{{source.string(), "SUCCESS"}}));
  const StatsRecord st = statsRecord();
  EXPECT_EQ(st.state, "COMPLETED");
  EXPECT_EQ(st.restarts, 1u);
  EXPECT_EQ(st.filesInError, 0u);
  EXPECT_EQ(st.totalBytes, fs::file_size(source));
  const fs::path stored = uploadFolder() / "store" / "big.bin";
  ASSERT_TRUE(fs::exists(stored));
  EXPECT_EQ(fs::file_size(stored), fs::file_size(source));
  EXPECT_EQ(sha256File(stored), sha256File(source));
}

INSTANTIATE_TEST_SUITE_P(Cases, SourceChanges, ::testing::ValuesIn(changeCases()),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Folders that cannot be read --------------------------------------------------------------

// Drops the capabilities that let root read and search any folder from this process's bounding
// set, so that programs it starts from now on obey the folders' modes. Only this test's process
// is affected (each test runs as a process of its own).
void withoutFolderOverride() {
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1) {
      ASSERT_EQ(::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0), 0) << std::strerror(errno);
    }
  }
}

// Whether a program started now can run the shell command `cmd` with success.
bool childCan(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

struct FolderCase {
  const char* name;
  std::string named;   // the folder given to the program, below src/
  std::string locked;  // the folder made unreadable, below src/
  mode_t mode;
  // What is reported in error (below src/), whether it is a file, and the message's head for it.
  std::string failed;
  bool failedIsFile;
  std::string message;
  // Files that still arrive (below src/), and the top of what must not exist on the server.
  std::vector<std::string> arrives;
};

void PrintTo(const FolderCase& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<FolderCase>& folderCases() {
  // clang-format off
  static const std::vector<FolderCase> cases = {
      {"sub_folder_without_any_access", "top", "top/locked", 0,
       "top/locked", false, "Unable to read the folder '", {"top/a.txt", "top/open/b.txt"}},
      {"named_folder_without_any_access", "top/locked", "top/locked", 0,
       "top/locked", false, "Unable to read the folder '", {}},
      // Listed, but its entries cannot be looked at.
      {"sub_folder_without_search_access", "top", "top/locked", 0400,
       "top/locked/inner.txt", true, "Unable to get the status of '",
       {"top/a.txt", "top/open/b.txt"}},
  };
  // clang-format on
  return cases;
}

class UnreadableFolders : public FerryboxE2e, public ::testing::WithParamInterface<FolderCase> {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::permissions(src_ / "top" / "locked", fs::perms::owner_all, ec);
    FerryboxE2e::TearDown();
  }
};

TEST_P(UnreadableFolders, AreItemsInErrorWithTheSystemsReason) {
  const FolderCase& c = GetParam();
  writeText(src_ / "top" / "a.txt", "alpha\n");
  writeText(src_ / "top" / "open" / "b.txt", "bravo\n");
  writeText(src_ / "top" / "locked" / "inner.txt", "never read\n");
  ASSERT_EQ(::chmod((src_ / c.locked).c_str(), c.mode), 0);
  withoutFolderOverride();
  const fs::path inner = src_ / "top" / "locked" / "inner.txt";
  ASSERT_FALSE(childCan("cat '" + inner.string() + "'"))
      << "the program would not see the folder's mode";
  startCloud();
  startTransferPeer();
  auto args = options(kGoodKey, "upload");
  args.insert(args.end(), {"-e", "0", (src_ / c.named).string(), "hvc://store/"});
  const ExitStatus s = runToEnd(args);
  const std::string out = readText(dir_.path() / "ferrybox.out");
  EXPECT_NE(s.exitCode, 0) << describe(s) << "\n" << out;
  EXPECT_FALSE(s.timedOut);
  const auto lines = outLines();
  EXPECT_EQ(malformedBatchLines(lines), std::vector<std::string>{});

  // The item is in error, with the system's reason, reported once.
  const std::string failed = (src_ / c.failed).string();
  const std::string all = out + errText();
  EXPECT_EQ(occurrences(errText(), c.message + failed + "': Permission denied"), 1u) << all;
  EXPECT_EQ(all.find("not of a transferable file type"), std::string::npos) << all;
  const auto statuses = fileStatuses(lines);
  ASSERT_EQ(statuses.count(failed), 1u) << ::testing::PrintToString(statuses);
  EXPECT_EQ(statuses.at(failed), "FAILED");
  for (const auto& [name, status] : statuses) {
    if (name != failed) {
      EXPECT_EQ(status, "SUCCESS") << name;
    }
  }
  const StatsRecord st = statsRecord();
  EXPECT_NE(st.state, "COMPLETED");
  if (c.failedIsFile) {
    EXPECT_EQ(st.filesInError, 1u);
  }

  // What could be read arrives; nothing stands on the server for what could not. Names on the
  // server start at the named folder's own name.
  const fs::path stored = uploadFolder() / "store";
  const std::size_t slash = c.named.rfind('/');
  const std::size_t cut = slash == std::string::npos ? 0 : slash + 1;
  for (const std::string& f : c.arrives) {
    EXPECT_EQ(readText(stored / f.substr(cut)), readText(src_ / f)) << f;
  }
  const std::string lockedBelow = c.locked.substr(cut);
  if (c.mode == 0) {
    EXPECT_FALSE(fs::exists(stored / lockedBelow)) << lockedBelow;
  }
  EXPECT_FALSE(fs::exists(stored / lockedBelow / "inner.txt"));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadableFolders, ::testing::ValuesIn(folderCases()),
                         [](const ::testing::TestParamInfo<FolderCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

int main(int argc, char** argv) {
  return ferrybox::test::e2e::runInNamespace(argc, argv);
}
