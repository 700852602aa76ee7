// The test peer's session handler: the bucket's name mapping, element framing, the control
// conversation and the data channel as cores without sockets, and a whole upload and download
// of a small tree through the peer process, driven by a scripted client of the test's own
// (plain OpenSSL, the engine's manifest codec and element layout).

#include <gtest/gtest.h>

#include "session_client.hpp"

namespace ferrybox::test {
namespace {

// ---------------------------------------------------------------------------------------------
// Bucket

TEST(TransferBucket, NameMapping) {
  // One row of the name table: expected holds the parts splitBucketName must yield, and nullopt
  // marks a name it must refuse.
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> expected;
  };
  // Empty parts and "." parts are dropped, so "a//b/./c/" gives three parts, while ".." is refused
  // only as a whole part, so "..a" and "b.." pass. Absolute names, any ".." part, names that
  // reduce to nothing, NUL, newline and carriage return are refused, as is a single 256-character
  // part. The NUL row is built with an explicit length because a plain literal would end at the
  // NUL.
  const Case cases[] = {
      {"a.txt", std::vector<std::string>{"a.txt"}},
      {"dir/sub/b", std::vector<std::string>{"dir", "sub", "b"}},
      {"a//b/./c/", std::vector<std::string>{"a", "b", "c"}},
      {"..a/b..", std::vector<std::string>{"..a", "b.."}},
      {"/etc/passwd", std::nullopt},
      {"../x", std::nullopt},
      {"a/../b", std::nullopt},
      {"a/..", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a\nb", std::nullopt},
      {"a\rb", std::nullopt},
      {std::string(256, 'x'), std::nullopt},
  };
  for (const Case& c : cases) {
    std::string why;
    // The name goes into the message so that a failing row can be found in the output; the NUL row
    // prints cut short.
    EXPECT_EQ(splitBucketName(c.name, why), c.expected) << c.name;
    // why is filled exactly when a name is refused: an accepted name must leave it empty, and a
    // refused one must explain itself.
    EXPECT_EQ(why.empty(), c.expected.has_value()) << c.name;
  }
  std::string why;
  // Unlike splitBucketName, the folder form takes a leading slash: "/" is the root with no parts,
  // and "//up/x/" drops its empty parts just as names do.
  EXPECT_EQ(splitBucketFolder("/", why), std::vector<std::string>{});
  EXPECT_EQ(splitBucketFolder("//up/x/", why), (std::vector<std::string>{"up", "x"}));
  // Climbing above the root is refused: "up" followed by two ".." parts would leave the bucket.
  EXPECT_EQ(splitBucketFolder("/up/../..", why), std::nullopt);
  // The client's reference to the server's default folder is the bucket root.
  EXPECT_EQ(splitBucketFolder("%vuz_default_directory%", why), std::vector<std::string>{});
  EXPECT_EQ(splitBucketFolder("%vuz_default_directory%/demo", why),
            std::vector<std::string>{"demo"});
  // The marker counts only as a whole first part; with "x" glued on, it is an ordinary one-part
  // folder name kept as written.
  EXPECT_EQ(splitBucketFolder("%vuz_default_directory%x", why),
            std::vector<std::string>{"%vuz_default_directory%x"});
  // workFileOf keeps the folders and prefixes only the last part, so a file d/f is written as
  // d/#work_file#f until it is renamed to its own name.
  EXPECT_EQ(workFileOf({"d", "f"}), (std::vector<std::string>{"d", "#work_file#f"}));
}

TEST(TransferBucket, NeverWritesOutsideThroughLinks) {
  // Each test works in its own temporary folder, with the bucket and the folder outside it side by
  // side.
  TempDir dir;
  const fs::path root = dir.path() / "bucket";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  writeFile(outside / "victim", "keep");
  // One link to a folder and one to a file, both inside the bucket and both pointing outside it.
  fs::create_directory_symlink(outside, root / "linkdir");
  fs::create_symlink(outside / "victim", root / "linkfile");
  Bucket bucket(root.string());
  std::string why;
  // A negative descriptor means refused. Writing through either link, or reading through the file
  // link, must fail without creating anything outside.
  EXPECT_LT(bucket.openForWrite({"linkdir", "new"}, why), 0);
  EXPECT_LT(bucket.openForWrite({"linkfile"}, why), 0);
  EXPECT_LT(bucket.openForRead({"linkfile"}, why), 0);
  EXPECT_FALSE(bucket.makeFolder({"linkdir", "sub"}, why));
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_FALSE(fs::exists(outside / "sub"));
  // The file outside keeps its content, so the refused open did not truncate it.
  EXPECT_EQ(readFile(outside / "victim"), "keep");
  // Links are not served either.
  EXPECT_TRUE(bucket.walk({"linkdir"}).empty());
  // A regular write creates its parents; a folder is never replaced by a rename.
  const int fd = bucket.openForWrite({"x", "y", "z"}, why);
  ASSERT_GE(fd, 0) << why;
  ::close(fd);
  EXPECT_TRUE(fs::is_regular_file(root / "x" / "y" / "z"));
  ASSERT_TRUE(bucket.makeFolder({"folder"}, why));
  // Renaming a file onto an existing folder fails, and the folder stays a folder.
  EXPECT_FALSE(bucket.rename({"x", "y", "z"}, {"folder"}, why));
  EXPECT_TRUE(fs::is_directory(root / "folder"));
}

// A data channel's folder cache: files in one folder are opened, checked and renamed through the
// cached folder, a path through a link is still refused, and a cached folder that is swapped for
// a link afterwards keeps every write inside the bucket (the cache holds the folder it walked
// to, never a name).
TEST(TransferBucket, FolderCacheKeepsWritesInsideTheBucket) {
  TempDir dir;
  const fs::path root = dir.path() / "bucket";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root / "x" / "y");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "linkdir");
  Bucket bucket(root.string());
  // One cache is shared by every call below, the way a data channel shares it across the files it
  // handles.
  FolderCache cache;
  std::string why;
  // The first open through the cache walks to x/y and keeps that folder. The status, rename and
  // read calls below reuse it.
  int fd = bucket.openForWrite({"x", "y", "#work_file#f"}, why, &cache);
  ASSERT_GE(fd, 0) << why;
  ::close(fd);
  struct stat st {};
  // status fills st for the work file through the same cached folder.
  EXPECT_TRUE(bucket.status({"x", "y", "#work_file#f"}, st, &cache));
  EXPECT_TRUE(bucket.rename({"x", "y", "#work_file#f"}, {"x", "y", "f"}, why, &cache)) << why;
  EXPECT_TRUE(fs::is_regular_file(root / "x" / "y" / "f"));
  fd = bucket.openForRead({"x", "y", "f"}, why, &cache);
  EXPECT_GE(fd, 0) << why;
  ::close(fd);
  // The cache opens no path that a call without it would refuse: linkdir is still a link, and the
  // write fails.
  EXPECT_LT(bucket.openForWrite({"linkdir", "new"}, why, &cache), 0);
  EXPECT_FALSE(fs::exists(outside / "new"));
  // The cache now holds x/y again; x/y is then moved away and replaced by a link to outside.
  fd = bucket.openForWrite({"x", "y", "g"}, why, &cache);
  ASSERT_GE(fd, 0) << why;
  ::close(fd);
  // The folder is renamed away while the cache still holds it. A link to the outside then takes
  // its old name.
  fs::rename(root / "x" / "y", root / "x" / "moved");
  fs::create_directory_symlink(outside, root / "x" / "y");
  // This write succeeds and lands in x/moved, the folder the cache holds, not through the new
  // link: h appears there and not outside.
  fd = bucket.openForWrite({"x", "y", "h"}, why, &cache);
  ASSERT_GE(fd, 0) << why;
  ::close(fd);
  EXPECT_TRUE(fs::is_regular_file(root / "x" / "moved" / "h"));
  EXPECT_FALSE(fs::exists(outside / "h"));
  // Without the cache the link is refused.
  EXPECT_LT(bucket.openForWrite({"x", "y", "i"}, why), 0);
}

// ---------------------------------------------------------------------------------------------
// Element framing

TEST(TransferElements, FramingSurvivesAnyChunkingAndRefusesOversizedHeaders) {
  // A text element, an empty data element, data of 1, 63999 and 64000 bytes, and a manifest
  // terminator. A 64000-byte payload is accepted, while the 64001-byte header below is refused.
  const std::vector<Element> elements = {textElement(DE_STREAM_ACTIVATE, 1, "7 fast"),
                                         Element{DE_DATA, 1, ""},
                                         data(pattern(1, 1)),
                                         data(pattern(63999, 2)),
                                         data(pattern(64000, 3)),
                                         textElement(DE_MANIFEST_TERMINATOR, 0, "")};
  std::string wire;
  for (const Element& e : elements)
    wire += encodeElement(e);
  // A text element's payload ends with a NUL. The six characters of "0 fast" and the NUL follow a
  // four-byte header, eleven bytes in all, which is why the expected string is given its length.
  EXPECT_EQ(encodeElement(textElement(DE_STREAM_ACTIVATE, 1, "0 fast")),
            std::string("\x0f\x01\x00\x07"
                        "0 fast\0",
                        11));
  // Chunks of 1, 3 and 5 bytes split headers and payloads at odd places. A chunk of 4 matches a
  // header, 64004 is one header with a full 64000-byte payload, and the last size takes the whole
  // wire in one call.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                            std::size_t{64004}, wire.size()}) {
    ElementReader reader;
    std::vector<Element> got;
    // Every feed must succeed. Elements completed by a call are appended to got, and a partial one
    // waits in the reader for the next chunk.
    for (std::size_t at = 0; at < wire.size(); at += chunk)
      ASSERT_TRUE(reader.feed(std::string_view(wire).substr(at, chunk), got));
    ASSERT_EQ(got.size(), elements.size()) << chunk;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, elements[i].type);
      EXPECT_EQ(got[i].stream, elements[i].stream);
      EXPECT_EQ(got[i].payload, elements[i].payload);
    }
    // After the last chunk, nothing may be left half read.
    EXPECT_EQ(reader.buffered(), 0u);
  }
  ElementReader reader;
  std::vector<Element> got;
  // Only the four header bytes are fed, so the size is refused from the header alone, before any
  // payload arrives.
  EXPECT_FALSE(reader.feed(std::string("\x02\x01\xfa\x01", 4), got));  // 64001
  EXPECT_FALSE(reader.error().empty());
  // Numbers fill their text completely.
  EXPECT_EQ(parseCount("64000"), 64000);
  EXPECT_EQ(parseCount(" 5"), 5);
  for (const char* bad : {"", "12abc", "-1", "1 2", "abc"})
    EXPECT_EQ(parseCount(bad), std::nullopt) << bad;
}

// Reading straight into place (space/commit, as the data channel reads TLS records) gives the same
// elements as feeding, in any chunking, with recycled payload buffers of other sizes; an oversized
// header is refused the same way.
TEST(TransferElements, ReadingStraightIntoPlaceMatchesFeeding) {
  // Full 64000-byte payloads alternate with short and empty ones, so a recycled payload buffer is
  // reused for an element of a different size.
  const std::vector<Element> elements = {
      data(pattern(64000, 1)), textElement(DE_DATA_TERMINATOR, 1, "7"),
      Element{DE_DATA, 1, ""}, data(pattern(64000, 2)),
      data(pattern(3, 3)),     data(pattern(64000, 4))};
  std::string wire;
  for (const Element& e : elements)
    wire += encodeElement(e);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{16384}, wire.size()}) {
    ElementReader reader;
    std::vector<Element> got;
    std::size_t at = 0;
    while (at < wire.size()) {
      // space() is where the next bytes must go. It is never empty while wire remains, which this
      // loop needs in order to make progress.
      const std::span<char> to = reader.space();
      ASSERT_FALSE(to.empty());
      // Copy no more than the chunk, the space offered and what is left of the wire.
      const std::size_t n = std::min({chunk, to.size(), wire.size() - at});
      std::memcpy(to.data(), wire.data() + at, n);
      at += n;
      std::vector<Element> done;
      // commit takes the bytes just copied and hands back any elements they completed.
      ASSERT_TRUE(reader.commit(n, done));
      for (Element& e : done) {
        got.push_back(e);
        // got holds its own copy of the element, so the payload can go back to the reader for
        // later elements to reuse.
        reader.recycle(std::move(e.payload));
      }
    }
    ASSERT_EQ(got.size(), elements.size()) << chunk;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, elements[i].type) << chunk << " " << i;
      EXPECT_EQ(got[i].stream, elements[i].stream) << chunk << " " << i;
      EXPECT_EQ(got[i].payload, elements[i].payload) << chunk << " " << i;
    }
    EXPECT_EQ(reader.buffered(), 0u);
  }
  ElementReader reader;
  std::vector<Element> got;
  const std::span<char> to = reader.space();
  // A fresh reader offers exactly four bytes, one header, so it learns a payload's size before
  // offering room for it.
  ASSERT_EQ(to.size(), 4u);
  std::memcpy(to.data(), "\x02\x01\xfa\x01", 4);  // 64001
  EXPECT_FALSE(reader.commit(4, got));
  // The refusal names the size it read.
  EXPECT_NE(reader.error().find("64001"), std::string::npos) << reader.error();
}

// ---------------------------------------------------------------------------------------------
// Control conversation

// Feeds lines; returns every action as "send:<text>", "restart", "job", "bandwidth:<bytes>",
// "close".
std::vector<std::string> drive(ControlSessionCore& core, const std::vector<std::string>& lines,
                               uint64_t bytes = 0) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    for (const ControlAction& a : core.onLine(l, bytes)) {
      // Each action becomes one string, so a whole exchange can be compared as one vector.
      switch (a.kind) {
        case ControlAction::Kind::Send:
          out.push_back("send:" + a.text);
          break;
        case ControlAction::Kind::RestartTls:
          out.push_back("restart");
          break;
        case ControlAction::Kind::JobReady:
          out.push_back("job");
          break;
        case ControlAction::Kind::BandwidthLimit:
          out.push_back("bandwidth:" + a.text);
          break;
        case ControlAction::Kind::Close:
          out.push_back("close");
          break;
      }
    }
  return out;
}

TEST(TransferControlCore, UploadConversationInOrder) {
  // The 4 and "localhost" come back below as the data_channel_port and hostname lines the core
  // sends.
  ControlSessionCore core(4, "localhost", true, "high", {});
  std::vector<std::string> lines(std::begin(kVuzLines), std::end(kVuzLines));
  // The VUZ lines are taken without any answer.
  EXPECT_TRUE(drive(core, lines).empty());
  // The execute line for target with "high" first asks for a TLS restart and only then sends
  // #get_package. With "off" (in the download test) there is no restart.
  EXPECT_EQ(drive(core, {executeLine("target", "high")}),
            (std::vector<std::string>{"restart", "send:#get_package"}));
  // All but the last job line are taken silently; the job becomes ready, and is answered, only at
  // its last line.
  std::vector<std::string> job = uploadJob("/up/load");
  const std::string last = job.back();
  job.pop_back();
  EXPECT_TRUE(drive(core, job).empty());
  EXPECT_EQ(drive(core, {last}),
            (std::vector<std::string>{"job", "send:hostname: localhost",
                                      "send:data_channel_port: 4", "send:#agent_started"}));
  EXPECT_EQ(core.role(), TransferRole::Upload);
  EXPECT_EQ(core.job().targetDirectory, "/up/load");
  EXPECT_EQ(core.job().retries, 2);
  // The setbwlimits line yields a bandwidth action of 0, the empty line yields nothing, and the
  // heartbeat is answered.
  EXPECT_EQ(drive(core, {"command: 0setbwlimits 0::", "", "command: heartbeat"}),
            (std::vector<std::string>{"bandwidth:0", "send:#agent_heartbeat"}));
  // Both statistics lines are answered, and both answers carry the 9 passed to onLine, not the
  // tb=10 of the first line.
  EXPECT_EQ(drive(core, {"stats_update: tb=10 initbwthrtl=0", "stats_update: tgtflbytes=9"}, 9),
            (std::vector<std::string>{"send:stats_update: tgtflbytes=9 tgtrecvflbytes=9",
                                      "send:stats_update: tgtflbytes=9 tgtrecvflbytes=9"}));
  EXPECT_TRUE(core.onDataFinished(3).empty());  // no slave_done on uploads unless scripted
  // postpackage normal is answered with complete 0 and ends the conversation.
  EXPECT_EQ(drive(core, {"command: postpackage normal"}),
            (std::vector<std::string>{"send:command: complete 0"}));
  EXPECT_EQ(core.phase(), ControlSessionCore::Phase::Complete);
}

TEST(TransferControlCore, DownloadWithoutTlsAndItsEnding) {
  struct Case {
    const char* name;
    SessionFaults faults;
    const char* postpackage;
    const char* complete;
    bool heartbeat;
  };
  // One fault per set: a scripted completion code, and a session that ignores heartbeats.
  SessionFaults seven;
  seven.completeCode = 7;
  SessionFaults silent;
  silent.noHeartbeat = true;
  // Each row pairs a fault set and a postpackage line with the completion it must draw, and says
  // whether a heartbeat is answered.
  const Case cases[] = {
      {"normal", {}, "command: postpackage normal", "send:command: complete 0", true},
      {"error", {}, "command: postpackage error", "send:command: complete 5", true},
      {"scripted code", seven, "command: postpackage normal", "send:command: complete 7", true},
      {"no heartbeat", silent, "command: postpackage normal", "send:command: complete 0", false},
  };
  for (const Case& c : cases) {
    // This core announces no host name and, with "off", asks for no TLS restart.
    ControlSessionCore core(1, "", false, "off", c.faults);
    std::vector<std::string> lines(std::begin(kVuzLines), std::end(kVuzLines));
    lines.push_back(executeLine("source", "off"));
    EXPECT_EQ(drive(core, lines), std::vector<std::string>{"send:#get_package"}) << c.name;
    // The job's files value splits into the two names a and b/c.
    EXPECT_EQ(drive(core, downloadJob("a\\\\nb/c")),
              (std::vector<std::string>{"job", "send:data_channel_port: 1", "send:#agent_started"}))
        << c.name;
    EXPECT_EQ(splitFilesValue(core.job().files), (std::vector<std::string>{"a", "b/c"}));
    EXPECT_EQ(drive(core, {"command: heartbeat"}),
              c.heartbeat ? std::vector<std::string>{"send:#agent_heartbeat"}
                          : std::vector<std::string>{})
        << c.name;
    // A download's statistics lines are not answered (and nothing waits for them).
    EXPECT_TRUE(drive(core, {"stats_update: tgtflbytes=0"}).empty()) << c.name;
    // The sequence digits before setbwlimits may be any number; 25000000 is passed on as it
    // stands.
    EXPECT_EQ(drive(core, {"command: 2setbwlimits 25000000::", ""}),
              std::vector<std::string>{"bandwidth:25000000"})
        << c.name;
    std::vector<std::string> done;
    // Once the data channel is done, a download reports slave_done with the count it was given.
    for (const ControlAction& a : core.onDataFinished(3))
      done.push_back(a.text);
    EXPECT_EQ(done, std::vector<std::string>{"slave_done: 3"}) << c.name;
    EXPECT_TRUE(core.onDataFinished(3).empty()) << c.name;  // only once
    // postpackage normal gives code 0 and error gives 5, unless a scripted code replaces it, as 7
    // does here for normal.
    EXPECT_EQ(drive(core, {c.postpackage}), std::vector<std::string>{c.complete}) << c.name;
  }
}

TEST(TransferControlCore, SlaveDoneOnUploadOnlyWhenScripted) {
  SessionFaults scripted;
  scripted.slaveDoneOnUpload = true;
  for (bool withFault : {false, true}) {
    ControlSessionCore core(2, "", false, "off", withFault ? scripted : SessionFaults{});
    std::vector<std::string> lines(std::begin(kVuzLines), std::end(kVuzLines));
    lines.push_back(executeLine("target", "off"));
    const std::vector<std::string> job = uploadJob("/");
    lines.insert(lines.end(), job.begin(), job.end());
    (void)drive(core, lines);
    std::vector<std::string> sent;
    for (const ControlAction& a : core.onDataFinished(4))
      sent.push_back(a.text);
    // Without the fault, an upload sends nothing when its data channel finishes. With it,
    // slave_done follows just as on a download.
    EXPECT_EQ(sent,
              withFault ? std::vector<std::string>{"slave_done: 4"} : std::vector<std::string>{});
    // Either way the completion follows postpackage.
    EXPECT_EQ(drive(core, {"command: postpackage normal"}),
              std::vector<std::string>{"send:command: complete 0"});
  }
}

TEST(TransferControlCore, RefusesBrokenConversations) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
  };
  std::vector<std::string> vuz(std::begin(kVuzLines), std::end(kVuzLines));
  // Builds the VUZ lines with the one at index dropVuz left out, then the given tail. An index
  // past the table's end leaves every line in.
  auto with = [&](std::vector<std::string> tail, std::size_t dropVuz = 99) {
    std::vector<std::string> l;
    for (std::size_t i = 0; i < vuz.size(); ++i)
      if (i != dropVuz)
        l.push_back(vuz[i]);
    l.insert(l.end(), tail.begin(), tail.end());
    return l;
  };
  // Each case must end with a close, a Failed phase and an error text.
  const Case cases[] = {
      {"line before execute", {"hello"}},
      {"missing VUZ line", with({executeLine("target", "high")}, 3)},
      {"unknown role", with({executeLine("sideways", "high")})},
      {"encryption differs", with({executeLine("target", "none")})},
      {"extra words", with({executeLine("target", "high") + "-x -y"})},
      {"type against role", with({executeLine("source", "high"), "file_transfer_type push"})},
      {"no transfer type", with({executeLine("target", "high"), "End_Of_Transaction"})},
  };
  for (const Case& c : cases) {
    ControlSessionCore core(1, "localhost", true, "high", {});
    const std::vector<std::string> actions = drive(core, c.lines);
    ASSERT_FALSE(actions.empty()) << c.name;
    EXPECT_EQ(actions.back(), "close") << c.name;
    EXPECT_EQ(core.phase(), ControlSessionCore::Phase::Failed) << c.name;
    EXPECT_FALSE(core.error().empty()) << c.name;
  }
}

TEST(TransferControlCore, FaultWords) {
  struct Case {
    std::vector<std::string> words;
    bool ok;
  };
  // The first row sets every fault at once. The rows after it are refused for a missing or
  // unreadable value, a value given twice, a value on a flag, a zero offset, a negative file
  // number, and an unknown word.
  const Case cases[] = {
      {{"session:drop-after-manifest", "session:no-heartbeat", "session:complete=33",
        "data:abort-file=2", "data:resume=100", "session:slave-done-on-upload"},
       true},
      {{"session:complete"}, false},
      {{"session:complete=x"}, false},
      {{"session:complete=1", "session:complete=2"}, false},
      {{"session:no-heartbeat=1"}, false},
      {{"data:resume=0"}, false},
      {{"data:abort-file=-1"}, false},
      {{"session:other"}, false},
  };
  for (const Case& c : cases) {
    SessionFaults f;
    std::string error;
    // Every word here carries a session: or data: prefix, so isSessionFault claims it even when
    // parsing it fails.
    for (const std::string& w : c.words) {
      EXPECT_TRUE(isSessionFault(w));
      // Only the first error is kept, and words after a failing one are not parsed.
      if (error.empty())
        error = parseSessionFault(w, f);
    }
    // The last word is printed, which in each failing row is the offending one.
    EXPECT_EQ(error.empty(), c.ok) << c.words.back() << ": " << error;
    if (c.ok) {
      EXPECT_TRUE(f.dropAfterManifest && f.noHeartbeat && f.slaveDoneOnUpload);
      EXPECT_EQ(f.completeCode, 33);
      EXPECT_EQ(f.abortFile, 2);
      EXPECT_EQ(f.resumeOffset, 100);
    }
  }
  // Words of other families are left to other parsers.
  EXPECT_FALSE(isSessionFault("auth:reject"));
  // Empty pieces between separators are dropped.
  EXPECT_EQ(splitFilesValue("a\\nb\\n\\nc"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(splitFilesValue("one"), std::vector<std::string>{"one"});
}

TEST(TransferControlCore, CommandLine) {
  // Arguments that every row shares; each case appends its own.
  const std::vector<std::string> base = {"--cert", "c.pem", "--key",    "k.pem",      "--user",
                                         "alice",  "--log", "log.json", "--password", "pw"};
  struct Case {
    std::vector<std::string> extra;
    bool ok;
  };
  // Session mode needs a bucket. Fault words of another family, such as auth:reject, pass
  // alongside session ones. An unknown session word, and a file number given twice across two
  // --fault flags, are refused. With nothing added, the mode stays echo.
  const Case cases[] = {
      {{"--after-logon", "session", "--bucket", "b"}, true},
      {{"--after-logon", "session"}, false},  // the bucket is required
      {{"--after-logon", "session", "--bucket", "b", "--fault", "session:complete=3", "--fault",
        "data:resume=9", "--fault", "auth:reject"},
       true},
      {{"--after-logon", "session", "--bucket", "b", "--fault", "session:bogus"}, false},
      {{"--after-logon", "session", "--bucket", "b", "--fault", "data:abort-file=1", "--fault",
        "data:abort-file=2"},
       false},
      {{}, true},  // echo stays the default
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    TransferServerOptions options;
    const std::string error = parseTransferArgs(args, options);
    EXPECT_EQ(error.empty(), c.ok) << error;
    if (c.ok && c.extra.empty()) {
      EXPECT_EQ(options.afterLogon, AfterLogon::Echo);
    }
  }
  TransferServerOptions options;
  std::vector<std::string> args = base;
  for (const char* a : {"--after-logon", "session", "--bucket", "b", "--fault",
                        "session:complete=3", "--fault", "data:resume=9"})
    args.push_back(a);
  // An empty string means the arguments were accepted.
  ASSERT_EQ(parseTransferArgs(args, options), "");
  EXPECT_EQ(options.afterLogon, AfterLogon::Session);
  // The fault words given on the command line land in sessionFaults.
  EXPECT_EQ(options.sessionFaults.completeCode, 3);
  EXPECT_EQ(options.sessionFaults.resumeOffset, 9);
}

// ---------------------------------------------------------------------------------------------
// Data channel core

// The bandwidth of the client's "setbwlimits" lines: "command: <seq>setbwlimits <bytes>::" sets
// it (0 or less: none); the thresholds form and anything else leave it alone.
TEST(TransferControlCore, BandwidthLinesAsTheClientWritesThem) {
  // Rows with a value set it, and a negative one becomes 0; text after "::" is ignored. The
  // nullopt rows lack the byte count, the sequence digits, the "::" or the command prefix. Others
  // put a letter or a second space before the digits, or wrap the word in the broker form.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"command: 0setbwlimits 25000000::", 25000000},
      {"command: 12setbwlimits 0::", 0},
      {"command: 3setbwlimits -1::", 0},
      {"command: 4setbwlimits 125000::junk", 125000},
      {"command: 5setbwlimits :1000:2000", std::nullopt},
      {"command: 5setbwlimits ::", std::nullopt},
      {"command: setbwlimits 5::", std::nullopt},
      {"command: 6setbwlimits 5", std::nullopt},
      {"command: 6setbwlimits x5::", std::nullopt},
      {"command: 6setbwlimits  5::", std::nullopt},
      {"setbwlimits 5::", std::nullopt},
      {"command: 7BROKERCMD <XMLCMD>setbwlimits 5::</XMLCMD>", std::nullopt},
  };
  for (const auto& [line, expected] : cases)
    EXPECT_EQ(parseBandwidthLimit(line), expected) << line;
}

// The pacer with a clock of the test's own: unlimited never waits; a rate makes each send wait
// its time; a late sender catches up at most kCatchUp, an idle one gains no more credit; a new
// rate starts afresh; and over a long run of sends the rate holds to a fraction of a percent.
TEST(TransferPacing, SendPacerHoldsTheRate) {
  using Clock = SendPacer::Clock;
  using std::chrono::milliseconds;
  // The pacer reads time only from its arguments, so the test drives it with time points of its
  // own, starting at t0.
  const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
  SendPacer p;
  // With no rate set, even a billion bytes cost no wait.
  p.sent(1000000000, t0);
  EXPECT_EQ(p.wait(t0), Clock::duration::zero());
  p.setRate(1000000, t0);
  p.sent(64000, t0);
  // 64000 bytes at 1,000,000 bytes a second take 64 ms.
  EXPECT_EQ(p.wait(t0), milliseconds(64));
  EXPECT_EQ(p.wait(t0 + milliseconds(64)), Clock::duration::zero());
  // The send was due at 64 ms and came at 70, so the 6 ms are credited: 64 - 6 = 58 ms.
  p.sent(64000, t0 + milliseconds(70));  // woke 6 ms late: those are caught up
  EXPECT_EQ(p.wait(t0 + milliseconds(70)), milliseconds(58));
  // After 930 ms idle, the credit is capped at kCatchUp, so the wait is 64 ms less that cap rather
  // than zero.
  p.sent(64000, t0 + milliseconds(1000));  // idle: only kCatchUp of credit
  EXPECT_EQ(p.wait(t0 + milliseconds(1000)), milliseconds(64) - SendPacer::kCatchUp);
  // At 2,000,000 bytes a second, the next 64000 bytes take 32 ms.
  p.setRate(2000000, t0 + milliseconds(1000));  // a new rate forgets what was owed
  EXPECT_EQ(p.wait(t0 + milliseconds(1000)), Clock::duration::zero());
  p.sent(64000, t0 + milliseconds(1000));
  EXPECT_EQ(p.wait(t0 + milliseconds(1000)), milliseconds(32));
  // A negative rate is stored as 0, which means unlimited again.
  p.setRate(-5, t0 + milliseconds(1000));
  EXPECT_EQ(p.rate(), 0);
  EXPECT_EQ(p.wait(t0 + milliseconds(1000)), Clock::duration::zero());

  // Ten seconds of 64000-byte sends at 5 MB/s by a sender that wakes 0 to 3 ms late.
  p.setRate(5000000, t0);
  Clock::time_point now = t0;
  uint64_t bytes = 0;
  for (int i = 0; now < t0 + std::chrono::seconds(10); ++i) {
    // Sleep for the wait asked, then wake late by (i * 7919) % 3000 microseconds, anywhere from 0
    // to 2999.
    now += p.wait(now) + std::chrono::microseconds((i * 7919) % 3000);
    if (now >= t0 + std::chrono::seconds(10))
      break;
    p.sent(64000, now);
    bytes += 64000;
  }
  // Ten seconds at 5,000,000 bytes a second is 50e6 bytes, and the late wakes must keep the total
  // within half a percent of it.
  EXPECT_NEAR(static_cast<double>(bytes), 50e6, 50e6 * 0.005);
}

// Each test gets its own bucket folder under a fresh temporary folder.
class DataCore : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "bucket"; }
  void SetUp() override { fs::create_directories(root()); }

  // Feeds elements; returns everything the core answered.
  static std::vector<Element> feed(DataChannelCore& core, const std::vector<Element>& in) {
    std::vector<Element> out;
    for (const Element& e : in)
      EXPECT_TRUE(core.onElement(e, out)) << core.error();
    return out;
  }

  TempDir dir_;
};

TEST_F(DataCore, UploadStoresFilesAndAnswersEveryDescriptor) {
  Bucket bucket(root().string());
  DataChannelSetup setup;
  setup.role = TransferRole::Upload;
  setup.folder = {"up"};
  DataChannelCore core(bucket, setup);
  ClientManifest client;
  const std::string big = pattern(70000, 1);
  // Rows are sequence, name, folder flag and size. ../evil and /abs would leave the folder, and
  // item 5 carries a fifth field; all three must be refused.
  const std::vector<Desc> items = {{0, "tree", true, 0},        {1, "tree/big.bin", false, 70000},
                                   {2, "tree/empty", false, 0}, {3, "../evil", false, 3},
                                   {4, "/abs", false, 3},       {5, "tree/fifo", false, 0, 010644}};
  // Feeding the whole manifest yields every response and a closing manifest terminator.
  const std::vector<Element> answers = feed(core, client.describe(items));
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().type, DE_MANIFEST_TERMINATOR);
  std::map<int, int> disp;
  for (const Element& e : answers)
    for (const file_response_v2& r : client.responses(e))
      disp[r.fresp_sequence] = r.fresp_disp;
  // The folder is made at once and reported done, the two files are asked for, and the three
  // refused items are skipped with an error.
  EXPECT_EQ(disp, (std::map<int, int>{{0, DONEFILE},
                                      {1, SENDFILE},
                                      {2, SENDFILE},
                                      {3, SKIPFILE_ERROR},
                                      {4, SKIPFILE_ERROR},
                                      {5, SKIPFILE_ERROR}}));
  EXPECT_TRUE(core.manifestDone());
  // A file in two pieces, a mismatched count (aborted, acknowledged, sent again), an empty file.
  EXPECT_EQ(texts(feed(core, {textElement(DE_STREAM_ACTIVATE, 1, "1 fast"), data(big.substr(0, 5)),
                              textElement(DE_DATA_TERMINATOR, 1, "6")})),
            std::vector<std::string>{"abort:1 byte count mismatch"});
  EXPECT_FALSE(fs::exists(root() / "up" / "tree" / "big.bin"));
  // The client's acknowledgement clears the abort silently, after which the file may be sent
  // again.
  EXPECT_TRUE(feed(core, {textElement(DE_ACKABORT, 1, "1")}).empty());
  // The second copy arrives as 64000 and 6000 bytes, and the empty file is an activation with a
  // terminator of 0. Each answer gives the byte count, then the sequence.
  EXPECT_EQ(
      texts(feed(core, {textElement(DE_STREAM_ACTIVATE, 1, "1 fast"), data(big.substr(0, 64000)),
                        data(big.substr(64000)), textElement(DE_DATA_TERMINATOR, 1, "70000"),
                        textElement(DE_STREAM_ACTIVATE, 1, "2 fast"),
                        textElement(DE_DATA_TERMINATOR, 1, "0")})),
      (std::vector<std::string>{"file complete:70000 1", "file complete:0 2"}));
  EXPECT_EQ(readFile(root() / "up" / "tree" / "big.bin"), big);
  EXPECT_TRUE(fs::is_regular_file(root() / "up" / "tree" / "empty"));
  EXPECT_EQ(fs::file_size(root() / "up" / "tree" / "empty"), 0u);
  // The finished file was renamed from its work file, which no longer exists.
  EXPECT_FALSE(fs::exists(root() / "up" / "tree" / "#work_file#big.bin"));
  EXPECT_FALSE(fs::exists(dir_.path() / "evil"));
  // Two files stored, one folder made, and six items described, the refused ones included.
  EXPECT_EQ(core.counts().filesStored, 2);
  EXPECT_EQ(core.counts().foldersMade, 1);
  EXPECT_EQ(core.counts().itemsDescribed, 6);
  // Every file asked for has been answered, so the channel is finished.
  EXPECT_TRUE(core.finished());
  // Crossed aborts: a late acknowledgement for a known item is tolerated.
  EXPECT_TRUE(feed(core, {textElement(DE_ACKABORT, 1, "1")}).empty());
}

TEST_F(DataCore, UploadProtocolErrorsEndTheChannel) {
  struct Case {
    const char* name;
    std::vector<Element> elements;
  };
  const Element activate = textElement(DE_STREAM_ACTIVATE, 1, "0 fast");
  // Each case runs after a one-file manifest for sequence 0, and each element list must make
  // onElement fail somewhere.
  const Case cases[] = {
      {"unknown sequence", {textElement(DE_STREAM_ACTIVATE, 1, "9 fast")}},
      {"unreadable activation", {textElement(DE_STREAM_ACTIVATE, 1, "x fast")}},
      {"data before activation", {data("abc")}},
      {"second activation", {activate, activate}},
      {"unreadable count", {activate, textElement(DE_DATA_TERMINATOR, 1, "12abc")}},
      {"unreadable location", {activate, textElement(DE_SETLOC, 1, "-5")}},
      {"acknowledgement of nothing", {textElement(DE_ACKABORT, 1, "9")}},
      {"stream 2", {Element{DE_DATA, 2, "x"}}},
      {"download element", {textElement(DE_FILE_COMPLETE, 1, "0 0")}},
      {"manifest after its end", {textElement(DE_MANIFEST_TERMINATOR, 0, "")}},
  };
  for (const Case& c : cases) {
    Bucket bucket(root().string());
    DataChannelSetup setup;
    setup.role = TransferRole::Upload;
    // With no folder set, files go to the bucket root.
    DataChannelCore core(bucket, setup);
    ClientManifest client;
    (void)feed(core, client.describe({{0, "f", false, 3}}));
    std::vector<Element> out;
    bool ok = true;
    for (const Element& e : c.elements)
      ok = ok && core.onElement(e, out);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_FALSE(core.error().empty()) << c.name;
    // Nothing was written under the file's name.
    EXPECT_FALSE(fs::exists(root() / "f")) << c.name;
  }
}

TEST_F(DataCore, UploadResumesFromAnEarlierWorkFile) {
  const std::string content = pattern(150000, 4);
  const std::size_t kept = 100000;
  // A work file holding the first 100000 bytes is left over from an earlier attempt.
  writeFile(root() / "f" / "#work_file#r.bin", content.substr(0, kept));
  struct Case {
    const char* name;
    std::optional<int64_t> scripted;
    int64_t offset;
    bool digestMatches;
  };
  // Without a scripted offset, the checkpoint is the work file's length. A scripted offset is
  // offered as it is: at 40000 the end block lies within stored bytes and its digest matches,
  // while at 120000 it reaches past the 100000 stored bytes and cannot match.
  const Case cases[] = {{"work file", std::nullopt, 100000, true},
                        {"scripted, within", 40000, 40000, true},
                        {"scripted, beyond", 120000, 120000, false}};
  for (const Case& c : cases) {
    Bucket bucket(root().string());
    DataChannelSetup setup;
    setup.role = TransferRole::Upload;
    setup.folder = {"f"};
    setup.resumeOffset = c.scripted;
    DataChannelCore core(bucket, setup);
    ClientManifest client;
    std::vector<file_response_v2> rs;
    for (const Element& e : feed(core, client.describe({{0, "r.bin", false, 150000}})))
      for (const file_response_v2& r : client.responses(e))
        rs.push_back(r);
    ASSERT_EQ(rs.size(), 1u) << c.name;
    // Version 2 responses carry an end block.
    EXPECT_EQ(rs[0].fresp_version, 2) << c.name;
    EXPECT_EQ(rs[0].fresp_chkpt_offset, c.offset) << c.name;
    // The end block ends exactly at the checkpoint offset.
    EXPECT_EQ(rs[0].eb_offset + static_cast<int64_t>(rs[0].eb_len), c.offset) << c.name;
    // The expected digest is the SHA-1 of the content bytes the end block covers, compared over
    // its 20 bytes.
    const std::string expected =
        sha1(content.substr(static_cast<std::size_t>(rs[0].eb_offset), rs[0].eb_len));
    EXPECT_EQ(std::memcmp(rs[0].eb_digest, expected.data(), 20) == 0, c.digestMatches) << c.name;
  }
  // The client resumes at the work file's length: only the rest travels.
  Bucket bucket(root().string());
  DataChannelSetup setup;
  setup.role = TransferRole::Upload;
  setup.folder = {"f"};
  DataChannelCore core(bucket, setup);
  ClientManifest client;
  (void)feed(core, client.describe({{0, "r.bin", false, 150000}}));
  // The client sets its location to 100000 and sends only the last 50000 bytes; the terminator and
  // the answer count only those.
  EXPECT_EQ(texts(feed(core, {textElement(DE_STREAM_ACTIVATE, 1, "0 fast"),
                              textElement(DE_SETLOC, 1, "100000"), data(content.substr(kept)),
                              textElement(DE_DATA_TERMINATOR, 1, "50000")})),
            std::vector<std::string>{"file complete:50000 0"});
  // The stored file is the kept 100000 bytes followed by the rest.
  EXPECT_EQ(readFile(root() / "f" / "r.bin"), content);
}

TEST_F(DataCore, DownloadServesTheRequestedTreeResumedAndResent) {
  const std::string a = pattern(64001, 5);
  const std::string b = pattern(10, 6);
  writeFile(root() / "src" / "tree" / "a.bin", a);
  writeFile(root() / "src" / "tree" / "sub" / "b.txt", b);
  // This file lies outside the requested tree and must not be described.
  writeFile(root() / "src" / "other", "no");
  Bucket bucket(root().string());
  DataChannelSetup setup;
  setup.role = TransferRole::Download;
  setup.folder = {"src"};
  // "/tree" is found despite its leading slash, while "missing" and "../x" give no descriptor at
  // all.
  setup.requested = {"/tree", "missing", "../x"};
  setup.retries = 2;
  DataChannelCore core(bucket, setup);
  ClientManifest client;
  std::vector<Element> out;
  // The first pump sends the manifest, and the client reads descriptors from its info and
  // terminator elements.
  ASSERT_TRUE(core.pump(out));
  std::vector<Desc> descs;
  for (const Element& e : out)
    if (e.type == DE_MANIFEST_INFO || e.type == DE_MANIFEST_TERMINATOR)
      for (const Desc& d : client.descriptors(e))
        descs.push_back(d);
  // Four items: the folder tree comes before what it holds, and a.bin comes before the sub folder.
  ASSERT_EQ(descs.size(), 4u);
  EXPECT_EQ(descs[0].name, "tree");
  EXPECT_TRUE(descs[0].folder);
  EXPECT_EQ(descs[1].name, "tree/a.bin");
  EXPECT_EQ(descs[1].size, 64001);
  EXPECT_EQ(descs[2].name, "tree/sub");
  EXPECT_EQ(descs[3].name, "tree/sub/b.txt");
  // The core now waits for the client's answers.
  EXPECT_TRUE(core.waiting());
  // Folders are done here; the large file is resumed from a matching end block.
  file_response_v2 resume = response(1, SENDFILE, 50000);
  resume.fresp_version = 2;
  resume.eb_offset = 0;
  resume.eb_len = 50000;
  resume.eb_digest_type = SHA1_END_BLK_DIGEST_TYPE;
  std::memcpy(resume.eb_digest, sha1(a.substr(0, 50000)).data(), 20);
  (void)feed(core, client.respond({response(0, DONEFILE), resume, response(2, DONEFILE),
                                   response(3, SENDFILE)}));
  std::map<int, std::string> got;
  std::vector<std::string> log;
  int current = -1;
  bool abortedOnce = false;
  // Pumps until finished, playing the client inline. A pump with nothing to send while the core
  // still waits would stall this loop, and that is reported as a stall. The guard bounds the loop
  // at 100 rounds.
  for (int guard = 0; guard < 100 && !core.finished(); ++guard) {
    out.clear();
    if (!core.pump(out)) {
      ASSERT_FALSE(core.waiting()) << "stalled";
      continue;
    }
    for (const Element& e : out) {
      log.push_back(texts({e})[0]);
      std::vector<Element> reply;
      if (e.type == DE_STREAM_ACTIVATE) {
        // The first word of an activation is the file's sequence.
        current = static_cast<int>(*parseCount(firstWord(elementText(e))));
      } else if (e.type == DE_SETLOC) {
        // A set location trims the received copy to the offset, and at 50000 the bytes the client
        // claims to keep are put back first.
        got[current].resize(static_cast<std::size_t>(*parseCount(elementText(e))));
        if (elementText(e) == "50000")
          got[current] = a.substr(0, 50000);
      } else if (e.type == DE_DATA) {
        got[current] += e.payload;
      } else if (e.type == DE_DATA_TERMINATOR) {
        // The first copy of b.txt is refused once, as a client would refuse it after a count
        // mismatch.
        if (current == 3 && !abortedOnce) {  // the client refuses the first copy
          abortedOnce = true;
          reply.push_back(textElement(DE_ABORT, 1, "3 Byte count mismatch"));
        } else {
          reply.push_back(
              textElement(DE_FILE_COMPLETE, 1, elementText(e) + " " + std::to_string(current)));
        }
      }
      if (!reply.empty()) {
        const std::vector<Element> acks = feed(core, reply);
        if (reply[0].type == DE_ABORT) {
          // The core acknowledges the abort, and the client throws away the refused copy.
          EXPECT_EQ(texts(acks), std::vector<std::string>{"abort acknowledgement:3"});
          got[current].clear();
        }
      }
    }
  }
  EXPECT_TRUE(core.finished());
  EXPECT_EQ(got[1], a);
  EXPECT_EQ(got[3], b);
  // a.bin resumes once at 50000. b.txt's resend starts with a set location to 0, while its first
  // copy carried none.
  EXPECT_EQ(std::count(log.begin(), log.end(), "set location:50000"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "set location:0"), 1);  // the resend
  // 64001 - 50000 = 14001 bytes of a.bin, plus 10 bytes of b.txt twice, gives 14021.
  EXPECT_EQ(core.counts().bytesSent, (64001u - 50000u) + 2 * 10u);
}

// A download sends the next file as soon as the last one's terminator is out, without waiting for
// its confirmation, up to 64 files unanswered; a client abort of a file already behind it is
// acknowledged and the file sent again next; the end comes once every file is answered.
TEST_F(DataCore, DownloadSendsTheNextFileBeforeTheLastIsConfirmed) {
  constexpr int kFiles = 70;
  for (int i = 0; i < kFiles; ++i)
    writeFile(root() / "many" / ("f" + std::to_string(100 + i)), std::string(1, 'a' + i % 26));
  writeFile(root() / "big.bin", pattern(70000, 3));
  Bucket bucket(root().string());
  DataChannelSetup setup;
  setup.role = TransferRole::Download;
  // big.bin becomes sequence 0, the folder many sequence 1, and its files 2 to 71.
  setup.requested = {"big.bin", "many"};
  DataChannelCore core(bucket, setup);
  ClientManifest client;
  std::vector<Element> out;
  ASSERT_TRUE(core.pump(out));
  std::vector<file_response_v2> rs;
  for (const Element& e : out)
    if (e.type == DE_MANIFEST_INFO || e.type == DE_MANIFEST_TERMINATOR)
      for (const Desc& d : client.descriptors(e))
        rs.push_back(response(d.seq, d.folder ? DONEFILE : SENDFILE));
  ASSERT_EQ(rs.size(), static_cast<std::size_t>(kFiles + 2));  // big.bin, the folder, its files
  (void)feed(core, client.respond(rs));
  auto pumpAll = [&] {
    std::vector<std::string> sent;
    for (int guard = 0; guard < 1000; ++guard) {
      out.clear();
      if (!core.pump(out))
        break;
      for (const std::string& t : texts(out))
        sent.push_back(t);
    }
    return sent;
  };
  std::vector<std::string> sent = pumpAll();
  EXPECT_TRUE(core.waiting());
  EXPECT_FALSE(core.finished());
  ASSERT_GE(sent.size(), 5u);
  // big.bin goes out as 64000 and 6000 bytes, and file 2 starts right after its terminator,
  // without waiting for big.bin's completion. The folder, sequence 1, sends nothing.
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 5),
            (std::vector<std::string>{"activate_stream:0 fast", "data:64000", "data:6000",
                                      "data terminator:70000", "activate_stream:2 fast"}));
  // Files 0 and 2 to 64 are out, 64 in all, none of them answered, so the core stops and waits.
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const std::string& t) { return t.rfind("activate_stream:", 0) == 0; }),
            64);  // the window
  // A completion for a file not sent yet is a protocol error; one for a sent file frees a place.
  {
    // A fresh core whose manifest is not yet answered has sent nothing, so a completion naming
    // sequence 2 is refused.
    DataChannelSetup other = setup;
    DataChannelCore probe(bucket, other);
    std::vector<Element> ignored;
    EXPECT_FALSE(probe.onElement(textElement(DE_FILE_COMPLETE, 1, "1 2"), ignored));
  }
  // Confirming big.bin frees one place, and file 65 goes out at once.
  EXPECT_TRUE(feed(core, {textElement(DE_FILE_COMPLETE, 1, "70000 0")}).empty());
  sent = pumpAll();
  EXPECT_EQ(sent,
            (std::vector<std::string>{"activate_stream:65 fast", "data:1", "data terminator:1"}));
  // The client refuses file 2 after 65 went out: acknowledged, and 2 goes next, from 0 (taking
  // the place it left in the window).
  EXPECT_EQ(texts(feed(core, {textElement(DE_ABORT, 1, "2 Byte count mismatch")})),
            std::vector<std::string>{"abort acknowledgement:2"});
  sent = pumpAll();
  // The resend starts with a set location of 0 and fills the place file 2 still held in the
  // window.
  EXPECT_EQ(sent, (std::vector<std::string>{"activate_stream:2 fast", "set location:0", "data:1",
                                            "data terminator:1"}));
  // Each completion frees a place, so the files still unsent follow one by one until all seventy
  // are answered.
  for (int seq = 2; seq < kFiles + 2; ++seq) {
    EXPECT_TRUE(feed(core, {textElement(DE_FILE_COMPLETE, 1, "1 " + std::to_string(seq))}).empty());
    (void)pumpAll();
  }
  EXPECT_TRUE(core.finished());
  // 71 is big.bin plus the 70 small files; file 2 counts once although it went out twice.
  EXPECT_EQ(core.counts().filesSent, kFiles + 1);
  EXPECT_EQ(core.counts().itemsFailed, 0);
}

TEST_F(DataCore, ScriptedAbortIsPlayedOnceInEitherDirection) {
  const std::string content = pattern(70000, 8);
  writeFile(root() / "x.bin", content);
  {
    Bucket bucket(root().string());
    DataChannelSetup setup;
    setup.role = TransferRole::Upload;
    setup.folder = {"in"};
    // The scripted abort hits file 0 in both directions.
    setup.abortFile = 0;
    DataChannelCore core(bucket, setup);
    ClientManifest client;
    (void)feed(core, client.describe({{0, "x.bin", false, 70000}}));
    const std::vector<Element> first = {textElement(DE_STREAM_ACTIVATE, 1, "0 fast"),
                                        data(content.substr(0, 64000)), data(content.substr(64000)),
                                        textElement(DE_DATA_TERMINATOR, 1, "70000")};
    // On an upload, the scripted abort is played when the first copy's terminator arrives.
    EXPECT_EQ(texts(feed(core, first)), std::vector<std::string>{"abort:0 scripted abort"});
    EXPECT_TRUE(feed(core, {textElement(DE_ACKABORT, 1, "0")}).empty());
    // After the acknowledgement, nothing of the first copy is stored.
    EXPECT_FALSE(fs::exists(root() / "in" / "x.bin"));
    // The same elements sent again now complete, so the abort is played only once.
    EXPECT_EQ(texts(feed(core, first)), std::vector<std::string>{"file complete:70000 0"});
    EXPECT_EQ(readFile(root() / "in" / "x.bin"), content);
  }
  {
    Bucket bucket(root().string());
    DataChannelSetup setup;
    setup.role = TransferRole::Download;
    setup.requested = {"x.bin"};
    setup.abortFile = 0;
    DataChannelCore core(bucket, setup);
    ClientManifest client;
    std::vector<Element> out;
    // The first pump sends the manifest, which is answered with SENDFILE for file 0.
    ASSERT_TRUE(core.pump(out));
    (void)feed(core, client.respond({response(0, SENDFILE)}));
    std::vector<std::string> sent;
    for (int i = 0; i < 2; ++i) {
      out.clear();
      ASSERT_TRUE(core.pump(out));
      for (const std::string& t : texts(out))
        sent.push_back(t);
    }
    // On a download, the abort replaces the rest of the file: one data element goes out, then the
    // abort.
    EXPECT_EQ(sent, (std::vector<std::string>{"activate_stream:0 fast", "data:64000",
                                              "abort:0 scripted abort"}));
    out.clear();
    // Until the client acknowledges, there is nothing to send.
    EXPECT_FALSE(core.pump(out));
    EXPECT_TRUE(core.waiting());
    EXPECT_TRUE(feed(core, {textElement(DE_ACKABORT, 1, "0")}).empty());
    sent.clear();
    for (int i = 0; i < 4; ++i) {
      out.clear();
      ASSERT_TRUE(core.pump(out));
      for (const std::string& t : texts(out))
        sent.push_back(t);
    }
    // After the acknowledgement, the whole file goes again from location 0, and it completes once
    // confirmed.
    EXPECT_EQ(sent, (std::vector<std::string>{"activate_stream:0 fast", "set location:0",
                                              "data:64000", "data:6000", "data terminator:70000"}));
    EXPECT_TRUE(feed(core, {textElement(DE_FILE_COMPLETE, 1, "70000 0")}).empty());
    EXPECT_TRUE(core.finished());
  }
}

// ---------------------------------------------------------------------------------------------
// The peer process, driven by a scripted client

TEST_F(TransferSessionPeer, UploadThenDownloadOfASmallTree) {
  auto peer = start();
  // The three files total 130001 + 6 + 0 = 130007 bytes, the count the statistics line reports
  // below.
  const std::map<std::string, std::string> tree = {
      {"tree/big.bin", pattern(130001, 9)}, {"tree/sub/small.txt", "hello\n"}, {"tree/empty", ""}};
  // Upload over strong TLS (with the agent launch on both channels).
  {
    Client c(peer->port());
    // openControl returns the data channel port the control session announced, which openData then
    // uses.
    const int port = openControl(c, ChannelEncryption::High, "target", uploadJob("/store"));
    Client d(peer->port());
    openData(d, ChannelEncryption::High, port);
    c.line("stats_update: initbwthrtl=0");
    // Before any file is stored, the answer reports 0 bytes.
    EXPECT_EQ(c.readLine(), "stats_update: tgtflbytes=0 tgtrecvflbytes=0");
    ClientManifest manifest;
    // Folders take sequences 0 and 1, and the files follow from 2 in the map's name order.
    std::vector<Desc> items = {{0, "tree", true, 0}, {1, "tree/sub", true, 0}};
    int seq = 2;
    std::map<int, std::string> names;
    for (const auto& [name, bytes] : tree) {
      names[seq] = name;
      items.push_back({seq++, name, false, static_cast<int64_t>(bytes.size())});
    }
    for (const Element& e : manifest.describe(items))
      d.sendElement(e);
    std::map<int, int> disp;
    for (;;) {
      const Element e = d.readElement();
      // Manifest answers arrive on stream 0; anything else fails the test, with the element
      // printed.
      ASSERT_EQ(e.stream, 0) << texts({e})[0];
      for (const file_response_v2& r : manifest.responses(e))
        disp[r.fresp_sequence] = r.fresp_disp;
      if (e.type == DE_MANIFEST_TERMINATOR)
        break;
    }
    // Every item got exactly one response: the folders done and the files asked for.
    ASSERT_EQ(disp.size(), items.size());
    EXPECT_EQ(disp[0], DONEFILE);
    EXPECT_EQ(disp[1], DONEFILE);
    for (const auto& [s, name] : names) {
      ASSERT_EQ(disp[s], SENDFILE) << name;
      const std::string& bytes = tree.at(name);
      d.sendElement(textElement(DE_STREAM_ACTIVATE, 1, std::to_string(s) + " fast"));
      // Files go in 64000-byte pieces, so 130001 bytes become 64000, 64000 and 1, and the empty
      // file sends no data element at all.
      for (std::size_t at = 0; at < bytes.size(); at += 64000)
        d.sendElement(data(bytes.substr(at, 64000)));
      d.sendElement(textElement(DE_DATA_TERMINATOR, 1, std::to_string(bytes.size())));
      // Each file is confirmed with its byte count and sequence before the next one starts.
      EXPECT_EQ(texts({d.readElement()})[0],
                "file complete:" + std::to_string(bytes.size()) + " " + std::to_string(s));
    }
    c.line("stats_update: tgtflbytes=130007");
    EXPECT_EQ(c.readLine(), "stats_update: tgtflbytes=130007 tgtrecvflbytes=130007");
    c.line("command: heartbeat");
    EXPECT_EQ(c.readLine(), "#agent_heartbeat");
    c.line("command: postpackage normal");
    EXPECT_EQ(c.readLine(), "command: complete 0");
  }
  // The tree lands under the job's target folder, /store, in the bucket.
  for (const auto& [name, bytes] : tree)
    EXPECT_EQ(readFile(bucket_ / "store" / name), bytes) << name;
  EXPECT_TRUE(fs::is_directory(bucket_ / "store" / "tree" / "sub"));

  // Download in clear ("off": no agent launch), served byte for byte.
  {
    Client c(peer->port());
    // The job's files value holds two names, and /store/missing exists nowhere, so it contributes
    // no item.
    const int port = openControl(c, ChannelEncryption::Off, "source",
                                 downloadJob("/store/tree\\\\n/store/missing"));
    Client d(peer->port());
    openData(d, ChannelEncryption::Off, port);
    c.line("stats_update: tgtflbytes=0");
    ClientManifest manifest;
    std::vector<Desc> descs;
    // A download channel opens with the manifest activation, before any descriptor.
    ASSERT_EQ(d.readElement().type, DE_ACTIVATE_MANIFEST);
    for (;;) {
      const Element e = d.readElement();
      ASSERT_EQ(e.stream, 0) << texts({e})[0];
      for (const Desc& x : manifest.descriptors(e))
        descs.push_back(x);
      if (e.type == DE_MANIFEST_TERMINATOR)
        break;
    }
    std::vector<file_response_v2> rs;
    std::map<int, std::string> names;
    for (const Desc& x : descs) {
      rs.push_back(response(x.seq, x.folder ? DONEFILE : SENDFILE));
      if (!x.folder)
        names[x.seq] = x.name;
    }
    // The folders tree and tree/sub plus the three files make five items.
    ASSERT_EQ(descs.size(), 5u);
    for (const Element& e : manifest.respond(rs))
      d.sendElement(e);
    std::map<std::string, std::string> got;
    // Files arrive one after another, each as an activation, its data and a terminator, until
    // every file asked for is done.
    for (std::size_t done = 0; done < names.size();) {
      const Element act = d.readElement();
      ASSERT_EQ(act.type, DE_STREAM_ACTIVATE) << texts({act})[0];
      const int s = static_cast<int>(parseCount(firstWord(elementText(act))).value_or(-1));
      ASSERT_EQ(names.count(s), 1u);
      std::string& bytes = got[names[s]];
      for (;;) {
        const Element e = d.readElement();
        if (e.type == DE_DATA) {
          bytes += e.payload;
          continue;
        }
        ASSERT_EQ(e.type, DE_DATA_TERMINATOR) << texts({e})[0];
        // The terminator's count equals the bytes received for that file.
        EXPECT_EQ(elementText(e), std::to_string(bytes.size()));
        d.sendElement(textElement(DE_FILE_COMPLETE, 1, elementText(e) + " " + std::to_string(s)));
        break;
      }
      ++done;
    }
    // Once every file is confirmed, the control channel reports slave_done with 5, the same as the
    // number of items described.
    EXPECT_EQ(c.readLine(), "slave_done: 5");
    c.line("command: postpackage normal");
    EXPECT_EQ(c.readLine(), "command: complete 0");
    // Download names keep the requested folder path, so each file is looked up under "store/".
    for (const auto& [name, bytes] : tree)
      EXPECT_EQ(got["store/" + name], bytes) << name;
  }
  // The peer records every line it sent on its control channels, in order across both sessions.
  // The second session announces data channel port 2.
  EXPECT_EQ(sentLines(),
            (std::vector<std::string>{
                "#get_package", "hostname: localhost", "data_channel_port: 1", "#agent_started",
                "stats_update: tgtflbytes=0 tgtrecvflbytes=0",
                "stats_update: tgtflbytes=130007 tgtrecvflbytes=130007", "#agent_heartbeat",
                "command: complete 0", "#get_package", "hostname: localhost",
                "data_channel_port: 2", "#agent_started", "slave_done: 5", "command: complete 0"}));
  EXPECT_EQ(peer->stop(), 0);  // a clean exit (also: no leak reported by a sanitizer build)
}

TEST_F(TransferSessionPeer, ScriptedFaultsAndStrayDataChannels) {
  // Both faults apply to every session of this peer.
  auto peer = start({"--fault", "session:drop-after-manifest", "--fault", "session:no-heartbeat"});
  {
    // A data channel naming no session is closed.
    Client d(peer->port());
    // A data channel that logs on and names a port no session announced is closed at once.
    d.logOn(ChannelEncryption::High, false);
    d.line("agent_portconnect 42");
    EXPECT_EQ(d.readLine(), "<eof>");
  }
  Client c(peer->port());
  const int port = openControl(c, ChannelEncryption::None, "target", uploadJob("/"));
  Client d(peer->port());
  openData(d, ChannelEncryption::None, port);
  c.line("command: heartbeat");  // not answered
  ClientManifest manifest;
  for (const Element& e : manifest.describe({{0, "f.txt", false, 3}}))
    d.sendElement(e);
  Element e;
  // Responses are skipped until the manifest terminator arrives.
  do {
    e = d.readElement();
  } while (e.type == DE_MANIFEST_RESP);
  EXPECT_EQ(e.type, DE_MANIFEST_TERMINATOR);
  // After the manifest both channels are dropped; the heartbeat got no answer.
  EXPECT_EQ(d.readElement().payload, "<eof>");
  EXPECT_EQ(c.readLine(), "<eof>");
  EXPECT_EQ(peer->stop(), 0);
}

// ---------------------------------------------------------------------------------------------
// Faults for the engine session's tests: drops, scripted dispositions, raw messages, extra
// download names, delays

TEST(TransferFaults, NewFaultWordsAndNames) {
  struct Case {
    std::vector<std::string> words;
    bool ok;
  };
  // The first row sets every new fault, and values written with % escapes are decoded: %20 becomes
  // a space, %2F a slash and %00 a NUL. The rows after it are refused for a zero pace, delay or
  // drop-after, an unreadable or repeated value, a flag with a value, a raw id with no point, an
  // id of 0 or 70000, an unknown point, an empty or badly escaped name, and one extra name given
  // twice.
  const Case cases[] = {
      {{"session:delay=250", "session:no-complete", "session:raw=30011@after-stats",
        "session:raw=41128@after-files=2", "data:drop-after=100000", "data:skip=a%20b.txt",
        "data:skip-error=c", "data:extra-name=..%2Fx", "data:extra-name=a%00b", "data:pace=20"},
       true},
      {{"data:pace=0"}, false},
      {{"session:delay=0"}, false},
      {{"session:delay=x"}, false},
      {{"session:delay=1", "session:delay=2"}, false},
      {{"session:no-complete=1"}, false},
      {{"session:raw=30011"}, false},
      {{"session:raw=0@after-job"}, false},
      {{"session:raw=70000@after-job"}, false},
      {{"session:raw=30011@never"}, false},
      {{"data:drop-after=0"}, false},
      {{"data:drop-after=1", "data:drop-after=2"}, false},
      {{"data:skip="}, false},
      {{"data:skip=%zz"}, false},
      {{"data:skip=%4"}, false},
      {{"data:extra-name=x", "data:extra-name=x"}, false},
  };
  for (const Case& c : cases) {
    SessionFaults f;
    std::string error;
    for (const std::string& w : c.words) {
      EXPECT_TRUE(isSessionFault(w)) << w;
      if (error.empty())
        error = parseSessionFault(w, f);
    }
    EXPECT_EQ(error.empty(), c.ok) << c.words.back() << ": " << error;
    if (c.ok) {
      EXPECT_EQ(f.delayMs, 250);
      EXPECT_EQ(f.paceMs, 20);
      EXPECT_TRUE(f.noComplete);
      ASSERT_EQ(f.rawMessages.size(), 2u);
      EXPECT_EQ(f.rawMessages[0].id, 30011);
      EXPECT_EQ(f.rawMessages[0].when.point, BrokerPoint::AfterStats);
      EXPECT_EQ(f.rawMessages[1].when.point, BrokerPoint::AfterFiles);
      EXPECT_EQ(f.rawMessages[1].when.files, 2);
      EXPECT_EQ(f.dropAfterBytes, 100000);
      EXPECT_EQ(f.skipNames, std::vector<std::string>{"a b.txt"});
      EXPECT_EQ(f.skipErrorNames, std::vector<std::string>{"c"});
      // The NUL survives decoding, so the expected name is built with its length.
      EXPECT_EQ(f.extraNames, (std::vector<std::string>{"../x", std::string("a\0b", 3)}));
    }
  }
  // Hex digits of either case decode, and a % without two digits after it is refused.
  EXPECT_EQ(percentDecode("%2e%2E/%41"), "../A");
  EXPECT_EQ(percentDecode("plain"), "plain");
  EXPECT_EQ(percentDecode("100%"), std::nullopt);
}

TEST(TransferFaults, RawMessagesReadAsTheClientReadsThem) {
  // The client's own line classifier must see the id and map it to its completion code.
  struct Case {
    int id;
    int completion;
  };
  // 41027 maps to the client's remote-process error code, and the other two ids map to codes of
  // their own.
  for (const Case c : {Case{30011, CTE_CC_MSG_30011}, Case{41027, CTE_CC_REMOTE_PROCESS_ERROR},
                       Case{41128, CTE_CC_MSG_41128}}) {
    const std::string line = rawMessageLine(c.id);
    // The peer's raw message for an id must fit on one line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // The client's own parsers read the line: it counts as raw, its _mid variable holds the id,
    // and the classifier turns it into a raw-message action carrying the id and a completion code.
    EXPECT_GE(msg_is_raw(line.c_str()), 0);
    char value[32];
    EXPECT_GT(extractRawMessageVariable(line.c_str(), "_mid", value, sizeof value), 0);
    EXPECT_EQ(std::string(value), std::to_string(c.id));
    const cte_control_line r = cte_classify_control_line(line, CCH_ACTIVE, SES_ACTIVE, 0);
    EXPECT_EQ(r.action, CLA_RAW_MESSAGE) << c.id;
    EXPECT_EQ(r.msgId, c.id);
    EXPECT_EQ(r.completionCode, c.completion) << c.id;
  }
}

TEST(TransferFaults, NoCompleteLeavesPostpackageUnanswered) {
  SessionFaults f;
  f.noComplete = true;
  ControlSessionCore core(1, "", false, "off", f);
  std::vector<std::string> lines(std::begin(kVuzLines), std::end(kVuzLines));
  lines.push_back(executeLine("target", "off"));
  const std::vector<std::string> job = uploadJob("/");
  lines.insert(lines.end(), job.begin(), job.end());
  (void)drive(core, lines);
  // With no-complete, the postpackage line gets no answer, yet the phase still becomes Complete.
  EXPECT_TRUE(drive(core, {"command: postpackage normal"}).empty());
  EXPECT_EQ(core.phase(), ControlSessionCore::Phase::Complete);
}

TEST_F(DataCore, UploadScriptedSkipsByName) {
  Bucket bucket(root().string());
  DataChannelSetup setup;
  setup.role = TransferRole::Upload;
  setup.folder = {"up"};
  // Names are matched as the manifest gives them, folder part included.
  setup.skipNames = {"d/skip me.txt"};
  setup.skipErrorNames = {"bad.txt", "d"};
  DataChannelCore core(bucket, setup);
  ClientManifest client;
  std::map<int, int> disp;
  for (const Element& e : feed(core, client.describe({{0, "d", true, 0},
                                                      {1, "d/skip me.txt", false, 4},
                                                      {2, "bad.txt", false, 4},
                                                      {3, "good.txt", false, 4}})))
    for (const file_response_v2& r : client.responses(e))
      disp[r.fresp_sequence] = r.fresp_disp;
  // A skip name gets SKIPFILE and a skip-error name SKIPFILE_ERROR, for the folder d as well as
  // for files.
  EXPECT_EQ(disp, (std::map<int, int>{
                      {0, SKIPFILE_ERROR}, {1, SKIPFILE}, {2, SKIPFILE_ERROR}, {3, SENDFILE}}));
  EXPECT_FALSE(fs::exists(root() / "up" / "d"));  // a skipped folder is not made
  // Skipped items are finished: only the sent file keeps the transfer open.
  EXPECT_FALSE(core.finished());
  EXPECT_EQ(texts(feed(core, {textElement(DE_STREAM_ACTIVATE, 1, "3 fast"), data("good"),
                              textElement(DE_DATA_TERMINATOR, 1, "4")})),
            std::vector<std::string>{"file complete:4 3"});
  EXPECT_TRUE(core.finished());
}

TEST_F(DataCore, DropAfterBytesLeavesAResumableUpload) {
  const std::string content = pattern(300000, 11);
  const int64_t dropAt = 150000;  // inside the third data element
  Bucket bucket(root().string());
  {
    DataChannelSetup setup;
    setup.role = TransferRole::Upload;
    setup.folder = {"up"};
    setup.dropAfterBytes = dropAt;
    DataChannelCore core(bucket, setup);
    ClientManifest client;
    (void)feed(core, client.describe({{0, "small", false, 5}, {1, "big.bin", false, 300000}}));
    // The small file completes first. The big one then arrives in 64000-byte elements: four full
    // ones and 44000 bytes.
    std::vector<Element> in = {textElement(DE_STREAM_ACTIVATE, 1, "0 fast"), data("12345"),
                               textElement(DE_DATA_TERMINATOR, 1, "5"),
                               textElement(DE_STREAM_ACTIVATE, 1, "1 fast")};
    for (std::size_t at = 0; at < content.size(); at += 64000)
      in.push_back(data(content.substr(at, 64000)));
    in.push_back(textElement(DE_DATA_TERMINATOR, 1, "300000"));
    // Only the small file completes, and nothing after the drop is answered.
    EXPECT_EQ(texts(feed(core, in)), std::vector<std::string>{"file complete:5 0"});
    EXPECT_TRUE(core.dropDue());
    // Whole elements are kept: the element that crossed the limit is in the work file.
    EXPECT_EQ(core.counts().bytesReceived, 5u + 192000u);
    std::vector<DataChannelCore::FileBytes> bytes = core.fileBytes();
    ASSERT_EQ(bytes.size(), 2u);
    EXPECT_EQ(bytes[1].name, "big.bin");
    EXPECT_TRUE(bytes[1].received);
    // After two full elements big.bin holds 128000 bytes, under 150000. The third element brings
    // it to 192000, and that element is kept whole, from offset 0.
    EXPECT_EQ(bytes[1].bytes, 192000);
    EXPECT_EQ(bytes[1].offset, 0);
    // Nothing is taken any more.
    EXPECT_TRUE(feed(core, {textElement(DE_ABORT, 1, "1 late")}).empty());
  }
  // The kept bytes stay in the work file, and the final name was never made.
  EXPECT_EQ(readFile(root() / "up" / "#work_file#big.bin"), content.substr(0, 192000));
  EXPECT_FALSE(fs::exists(root() / "up" / "big.bin"));
  // The next connection offers the rest, with the end block of what is stored.
  DataChannelSetup setup;
  setup.role = TransferRole::Upload;
  setup.folder = {"up"};
  DataChannelCore core(bucket, setup);
  ClientManifest client;
  std::vector<file_response_v2> rs;
  for (const Element& e : feed(core, client.describe({{0, "big.bin", false, 300000}})))
    for (const file_response_v2& r : client.responses(e))
      rs.push_back(r);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].fresp_version, 2);
  // The next channel offers the work file's 192000 bytes as the checkpoint, with an end block that
  // matches the stored content.
  EXPECT_EQ(rs[0].fresp_chkpt_offset, 192000);
  EXPECT_EQ(
      std::memcmp(
          rs[0].eb_digest,
          sha1(content.substr(static_cast<std::size_t>(rs[0].eb_offset), rs[0].eb_len)).data(), 20),
      0);
  // 300000 - 192000 = 108000 bytes travel, after a set location to 192000.
  EXPECT_EQ(texts(feed(core, {textElement(DE_STREAM_ACTIVATE, 1, "0 fast"),
                              textElement(DE_SETLOC, 1, "192000"), data(content.substr(192000)),
                              textElement(DE_DATA_TERMINATOR, 1, "108000")})),
            std::vector<std::string>{"file complete:108000 0"});
  EXPECT_EQ(readFile(root() / "up" / "big.bin"), content);
  const std::vector<DataChannelCore::FileBytes> bytes = core.fileBytes();
  ASSERT_EQ(bytes.size(), 1u);
  // fileBytes counts only this channel's 108000 bytes and records the offset where they started.
  EXPECT_EQ(bytes[0].bytes, 108000);
  EXPECT_EQ(bytes[0].offset, 192000);
}

TEST_F(DataCore, DropAfterBytesCutsADownloadExactly) {
  const std::string content = pattern(200000, 12);
  writeFile(root() / "big.bin", content);
  Bucket bucket(root().string());
  // 100001 is not a multiple of 64000, so the cut has to fall inside an element.
  const int64_t dropAt = 100001;
  std::string got;
  {
    DataChannelSetup setup;
    setup.role = TransferRole::Download;
    setup.requested = {"big.bin"};
    setup.dropAfterBytes = dropAt;
    DataChannelCore core(bucket, setup);
    ClientManifest client;
    std::vector<Element> out;
    ASSERT_TRUE(core.pump(out));
    (void)feed(core, client.respond({response(0, SENDFILE)}));
    // Pump until the drop is due, collecting the data sent.
    for (int guard = 0; guard < 20 && !core.dropDue(); ++guard) {
      out.clear();
      ASSERT_TRUE(core.pump(out));
      for (const Element& e : out)
        if (e.type == DE_DATA)
          got += e.payload;
    }
    ASSERT_TRUE(core.dropDue());
    out.clear();
    EXPECT_FALSE(core.pump(out));
    // A download stops exactly at the limit, in the middle of an element, whereas an upload keeps
    // the whole element that crossed it.
    EXPECT_EQ(got.size(), static_cast<std::size_t>(dropAt));
    const std::vector<DataChannelCore::FileBytes> bytes = core.fileBytes();
    ASSERT_EQ(bytes.size(), 1u);
    // A download's entry is marked as sent, not received.
    EXPECT_FALSE(bytes[0].received);
    EXPECT_EQ(bytes[0].bytes, dropAt);
  }
  // The client resumes at 100000 (it keeps whole blocks, say): only the rest is sent.
  DataChannelSetup setup;
  setup.role = TransferRole::Download;
  setup.requested = {"big.bin"};
  DataChannelCore core(bucket, setup);
  ClientManifest client;
  std::vector<Element> out;
  ASSERT_TRUE(core.pump(out));
  // The client resumes one byte short of what arrived, with the digest of the first 100000 bytes
  // it kept.
  file_response_v2 resume = response(0, SENDFILE, 100000);
  resume.fresp_version = 2;
  resume.eb_offset = 0;
  resume.eb_len = 100000;
  resume.eb_digest_type = SHA1_END_BLK_DIGEST_TYPE;
  std::memcpy(resume.eb_digest, sha1(got.substr(0, 100000)).data(), 20);
  (void)feed(core, client.respond({resume}));
  std::string rest;
  std::vector<std::string> log;
  for (int guard = 0; guard < 20; ++guard) {
    out.clear();
    if (!core.pump(out))
      break;
    for (const Element& e : out) {
      log.push_back(texts({e})[0]);
      if (e.type == DE_DATA)
        rest += e.payload;
    }
  }
  // The resumed send begins with a set location to 100000, and its terminator counts the 100000
  // bytes sent after that point.
  EXPECT_EQ(log.front(), "activate_stream:0 fast");
  EXPECT_EQ(log[1], "set location:100000");
  EXPECT_EQ(log.back(), "data terminator:100000");
  EXPECT_EQ(got.substr(0, 100000) + rest, content);
  const std::vector<DataChannelCore::FileBytes> bytes = core.fileBytes();
  ASSERT_EQ(bytes.size(), 1u);
  EXPECT_EQ(bytes[0].bytes, 100000);
  EXPECT_EQ(bytes[0].offset, 100000);
}

TEST_F(DataCore, DownloadDescribesExtraNamesVerbatim) {
  writeFile(root() / "ok.txt", "fine");
  Bucket bucket(root().string());
  DataChannelSetup setup;
  setup.role = TransferRole::Download;
  setup.requested = {"ok.txt"};
  // The extra names leave the folder, are absolute or hold a NUL; the NUL one is built with its
  // length of ten bytes.
  setup.extraNames = {"../x", "/abs/x", "a/../../x", std::string("n\0/../../y", 10)};
  DataChannelCore core(bucket, setup);
  ClientManifest client;
  std::vector<Element> out;
  ASSERT_TRUE(core.pump(out));
  std::vector<Desc> descs;
  std::string wire;
  for (const Element& e : out) {
    if (e.type == DE_MANIFEST_INFO || e.type == DE_MANIFEST_TERMINATOR)
      for (const Desc& d : client.descriptors(e))
        descs.push_back(d);
  }
  // The requested file comes first, then each extra name as given, none of them checked against
  // the bucket.
  ASSERT_EQ(descs.size(), 5u);
  EXPECT_EQ(descs[0].name, "ok.txt");
  EXPECT_EQ(descs[1].name, "../x");
  EXPECT_EQ(descs[2].name, "/abs/x");
  EXPECT_EQ(descs[3].name, "a/../../x");
  EXPECT_EQ(descs[4].name, "n");  // a C-string reader stops at the NUL
  // Each extra name is described with the size of kExtraContent.
  EXPECT_EQ(descs[4].size, static_cast<int64_t>(kExtraContent.size()));
  // A client that (wrongly) asks for an extra name gets its content.
  (void)feed(core, client.respond({response(0, SKIPFILE), response(1, SENDFILE),
                                   response(2, SKIPFILE_ERROR), response(3, SKIPFILE_ERROR),
                                   response(4, SKIPFILE_ERROR)}));
  std::vector<std::string> sent;
  for (int guard = 0; guard < 5; ++guard) {
    out.clear();
    if (!core.pump(out))
      break;
    for (const Element& e : out)
      sent.push_back(texts({e})[0]);
  }
  // ok.txt was answered SKIPFILE and the others refused, so only sequence 1 goes out, as one data
  // element and its terminator.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "activate_stream:1 fast", "data:" + std::to_string(kExtraContent.size()),
                      "data terminator:" + std::to_string(kExtraContent.size())}));
}

TEST_F(TransferSessionPeer, DelayAndRawMessageOnTheControlChannel) {
  auto peer = start({"--fault", "session:delay=300", "--fault", "session:raw=41128@after-stats"});
  Client c(peer->port());
  c.logOn(ChannelEncryption::Off, true);
  for (const char* l : kVuzLines)
    c.line(l);
  const auto asked = std::chrono::steady_clock::now();
  c.line(executeLine("target", "off"));
  EXPECT_EQ(c.readLine(), "#get_package");
  // A deliberate pause of the peer, not a speed measurement: the answer cannot come sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
  for (const std::string& l : uploadJob("/"))
    c.line(l);
  EXPECT_EQ(c.readLine(), "hostname: localhost");
  // Only the start of the port line is checked; the number is the peer's to choose.
  EXPECT_EQ(c.readLine().rfind("data_channel_port: ", 0), 0u);
  EXPECT_EQ(c.readLine(), "#agent_started");
  c.line("stats_update: initbwthrtl=0");
  EXPECT_EQ(c.readLine(), "stats_update: tgtflbytes=0 tgtrecvflbytes=0");
  // The raw message follows the answer to the statistics line, at the after-stats point.
  EXPECT_EQ(c.readLine(), rawMessageLine(41128));
  c.line("command: postpackage error");
  // postpackage error is answered with code 5, which neither scripted fault changes.
  EXPECT_EQ(c.readLine(), "command: complete 5");
  EXPECT_EQ(peer->stop(), 0);
}

// --fault-sessions N: the faults belong to the first N control sessions (and their data
// channels); later sessions run clean, so a client's restarts can fail and then succeed.
TEST(TransferFaults, SessionLimitSelectsWhichSessionsPlayTheFaults) {
  // Two faults of different families, one for each channel, are checked for each session number.
  SessionFaults f;
  ASSERT_EQ(parseSessionFault("session:complete=7", f), "");
  ASSERT_EQ(parseSessionFault("data:drop-after=1000", f), "");
  struct Case {
    int limit;
    int session;
    bool plays;
  };
  // A limit of 0 lets every session play the faults, and a limit of N lets sessions 1 to N play
  // them. So with 2, session 3 runs clean, and with 1, session 2 does.
  for (const Case c : {Case{0, 1, true}, Case{0, 9, true}, Case{2, 1, true}, Case{2, 2, true},
                       Case{2, 3, false}, Case{1, 2, false}}) {
    f.onlyFirstSessions = c.limit;
    const SessionFaults got = faultsForSession(f, c.session);
    EXPECT_EQ(got.completeCode.has_value(), c.plays) << c.limit << "/" << c.session;
    EXPECT_EQ(got.dropAfterBytes.has_value(), c.plays) << c.limit << "/" << c.session;
    // The limit itself is kept in every result, whether the faults are played or not.
    EXPECT_EQ(got.onlyFirstSessions, c.limit);
  }

  const std::vector<std::string> base = {"--cert", "c.pem", "--key",    "k.pem",      "--user",
                                         "alice",  "--log", "log.json", "--password", "pw"};
  struct Args {
    std::vector<std::string> extra;
    std::string error;  // "" = accepted
  };
  // The count must be a whole positive number, and it is refused outright without session mode.
  const Args cases[] = {
      {{"--after-logon", "session", "--bucket", "b", "--fault-sessions", "2"}, ""},
      {{"--after-logon", "session", "--bucket", "b", "--fault-sessions", "0"},
       "--fault-sessions wants a positive number"},
      {{"--after-logon", "session", "--bucket", "b", "--fault-sessions", "-1"},
       "--fault-sessions wants a positive number"},
      {{"--after-logon", "session", "--bucket", "b", "--fault-sessions", "2x"},
       "--fault-sessions wants a positive number"},
      {{"--fault-sessions", "2"}, "--fault-sessions needs --after-logon session"},
  };
  for (const Args& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    TransferServerOptions options;
    EXPECT_EQ(parseTransferArgs(args, options), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(options.sessionFaults.onlyFirstSessions, 2);
    }
  }
}

TEST_F(TransferSessionPeer, FaultSessionsLimitTheFaultsToTheFirstSessions) {
  // Three sessions in turn, of which the first two play the scripted code 41.
  auto peer = start({"--fault-sessions", "2", "--fault", "session:complete=41"});
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i) {
    Client c(peer->port());
    (void)openControl(c, ChannelEncryption::Off, "target", uploadJob("/"));
    c.line("command: postpackage normal");
    answers.push_back(c.readLine());
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"command: complete 41", "command: complete 41",
                                               "command: complete 0"}));
  // The log tells which sessions played the faults.
  std::vector<bool> played;
  // The peer writes one JSON object per line to its log, and each control_session entry says
  // whether that session played the faults.
  std::ifstream in(log_);
  std::string l;
  while (std::getline(in, l)) {
    Json::Value v;
    std::istringstream s(l);
    std::string errs;
    // Lines that do not parse, and events of other kinds, are passed over.
    if (Json::parseFromStream(Json::CharReaderBuilder(), s, &v, &errs) &&
        v["event"].asString() == "control_session")
      played.push_back(v["faults"].asBool());
  }
  EXPECT_EQ(played, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(peer->stop(), 0);
}

}  // namespace
}  // namespace ferrybox::test
