// Download manifest on a bare block with a temporary destination: requests, dispositions and
// responses, folders, collisions, refused names, resume checks and the end of the descriptors.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "messages/property_keys.hpp"
#include "test_cte_lists_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using ferrybox::test::TempDir;
using lists_test::BareSession;
using lists_test::capture;
using lists_test::decode_captured;
using lists_test::received_item;

// Mode words as stat reports them, file type bits plus permissions; give() passes them through
// received_item into the descriptor.
constexpr unsigned kFile = S_IFREG | 0644;
constexpr unsigned kDir = S_IFDIR | 0755;

// A download into <tmp>/dest with recording hooks and an open manifest stream.
struct Download {
  // tmp is declared before b, so members are destroyed in reverse order and the session block is
  // freed before the temporary directory goes away.
  TempDir tmp;
  std::string dest;
  BareSession b{TRANSFER_RECEIVE};

  // files is the request list put into the files property; left empty, no requests exist and every
  // descriptor arrives unrequested. The manifest stream is opened last, after the destination and
  // the property are in place.
  explicit Download(const std::string& files = "") {
    dest = (tmp.path() / "dest").string();
    fs::create_directory(dest);
    std::snprintf(b.s->cs_config.cs_destinationDir, CTE_PATH_SIZE, "%s", dest.c_str());
    if (!files.empty())
      var_set(b.vt, PROP_KEY_FILES, files.c_str());
    b.open_manifest_stream();
  }
  // Builds the request list from the files property; the ASSERT inside this helper stops only the
  // helper, not the calling test.
  void requests() { ASSERT_EQ(build_manifest_validator(b.s), 1); }
  // The defaults of 5 bytes and time 1000 equal what file() writes for five characters of content,
  // so a descriptor and an existing local file agree unless a test changes one of them. Returns
  // what file_info_from_agent returns, 0 when the descriptor was taken.
  int give(const char* name, int seq, unsigned mode, double size = 5, int64_t mtime = 1000) {
    return file_info_from_agent(b.s, received_item(name, seq, mode, size, mtime));
  }
  // Ends the descriptors and returns the responses by sequence.
  std::map<int, file_response_v2> finish(int* rc = nullptr) {
    // After the terminator, every element the coding layer handed on is decoded as responses; a
    // later response with the same sequence replaces an earlier one in the map.
    const int code = manifest_download_terminator(b.s, &b.s->cs_streams[MANIFEST_STREAM]);
    if (rc != nullptr)
      *rc = code;
    lists_test::Decoded d = decode_captured(true);
    EXPECT_EQ(d.rc, 0);
    std::map<int, file_response_v2> out;
    for (const auto& r : d.responses)
      out[r.fresp_sequence] = r;
    return out;
  }
  // Creates parent folders as needed and sets both access and modification time to mtime, so the
  // download's size and time comparison sees a known value.
  std::string file(const std::string& name, const std::string& content, int64_t mtime = 1000) {
    const std::string path = dest + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    struct utimbuf t {
      static_cast<time_t>(mtime), static_cast<time_t>(mtime)
    };
    utime(path.c_str(), &t);
    return path;
  }
  // Only items still waiting for data are indexed by sequence on the verify list; skipped, failed
  // and finished descriptors yield null.
  const file_trans_block* verify_item(int seq) const {
    auto& idx = b.s->cs_lists.lists[LIST_VERIFY].bySeq;
    auto it = idx.find(seq);
    return it == idx.end() ? nullptr : it->second;
  }
  // Names directly under the temporary root, so a test can see whether anything appeared beside
  // dest.
  std::set<std::string> tmp_entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path()))
      out.insert(e.path().filename());
    return out;
  }
};

// Worked counts: six file descriptors (new, same, older, lnk, pipe, deep/er/f.txt) and three
// folders (newdir, olddir, userfile). One file is skipped, two fail and three wait for data. Each
// folder ends as created, skipped or failed.
TEST(CteManifestDownload, DispositionsAndResponses) {
  Download d;
  // same.txt matches the descriptor's size 5 and time 1000; older.txt differs only by its time,
  // 999.
  d.file("same.txt", "12345");
  d.file("older.txt", "12345", 999);
  fs::create_directory(d.dest + "/olddir");
  d.file("userfile", "precious");
  struct Case {
    const char* name;
    unsigned mode;
    int code;
  };
  const Case cases[] = {
      {"new.txt", kFile, SENDFILE},
      {"same.txt", kFile, SKIPFILE},       // equal size and time
      {"older.txt", kFile, SENDFILE},      // time differs
      {"newdir", kDir, DONEFILE},          // created here
      {"olddir", kDir, SKIPFILE},          // already there
      {"userfile", kDir, SKIPFILE_ERROR},  // a user file is never deleted for a folder
      {"lnk", S_IFLNK | 0777, SKIPFILE_ERROR},
      {"pipe", S_IFIFO | 0644, SKIPFILE_ERROR},
      {"deep/er/f.txt", kFile, SENDFILE},
  };
  // Sequences follow the case order, so the responses below can be matched back by index.
  int seq = 0;
  for (const Case& c : cases)
    EXPECT_EQ(d.give(c.name, seq++, c.mode), 0) << c.name;
  int rc = -1;
  auto responses = d.finish(&rc);
  EXPECT_EQ(rc, 0);  // nothing was requested by name: everything arrived unrequested... see below
  seq = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(responses.count(seq)) << c.name;
    EXPECT_EQ(responses[seq].fresp_disp, c.code) << c.name;
    EXPECT_EQ(responses[seq].fresp_version, 1) << c.name;
    ++seq;
  }
  // Folders named by a descriptor, and the parent folders of a file to be sent, exist before any
  // data arrives.
  EXPECT_TRUE(fs::is_directory(d.dest + "/newdir"));
  EXPECT_TRUE(fs::is_directory(d.dest + "/deep/er"));
  EXPECT_FALSE(fs::exists(d.dest + "/deep/er/f.txt"));  // data comes later
  // userfile must keep its content after a folder descriptor with the same name.
  std::ifstream precious(d.dest + "/userfile");
  std::string text;
  precious >> text;
  EXPECT_EQ(text, "precious");
  EXPECT_TRUE(d.b.hasMessage(30199));
  EXPECT_TRUE(d.b.hasMessage(41119));
  EXPECT_TRUE(d.b.hasMessage(41122));
  // Send decisions wait on the verify list under their local path.
  ASSERT_NE(d.verify_item(0), nullptr);
  // The local name on the verify list is the destination joined with the received name.
  EXPECT_EQ(std::string(d.verify_item(0)->ftb_header.file_name), d.dest + "/new.txt");
  EXPECT_NE(d.verify_item(8), nullptr);
  // Sequence 1, same.txt, was skipped, so nothing waits for its data.
  EXPECT_EQ(d.verify_item(1), nullptr);
  // Every item is counted once as to transfer and ends in one of the result counts.
  const cte_stats_record& st = d.b.stats();
  EXPECT_EQ(st.csr_filesToTransfer, 6);
  EXPECT_EQ(st.csr_directoriesToTransfer, 3);
  EXPECT_EQ(st.csr_filesSkipped, 1);
  EXPECT_EQ(st.csr_failedFiles, 2);
  EXPECT_EQ(st.csr_directoriesTransferred, 1);
  EXPECT_EQ(st.csr_directoriesSkipped, 1);
  EXPECT_EQ(st.csr_failedDirectories, 1);
  EXPECT_EQ(capture().textElements, std::vector<int>{DE_MANIFEST_TERMINATOR});
}

TEST(CteManifestDownload, TraversalNamesFailWithoutTouchingAnythingOutside) {
  Download d;
  const std::set<std::string> before = d.tmp_entries();
  // Each of these climbs out with "..", is "." or "..", uses backslash separators, ends in "..",
  // or holds a line break, and each is expected to be refused.
  const char* names[] = {"../escape.txt", "a/../../escape2.txt", "..",     ".",
                         "x/./../../e3",  "..\\..\\e4",          "dir/..", "a\nb",
                         "a\rb"};
  int seq = 0;
  for (const char* name : names) {
    EXPECT_EQ(d.give(name, seq++, kFile), 0) << name;
  }
  EXPECT_EQ(d.give("../evil-dir", seq++, kDir), 0);
  EXPECT_EQ(d.give("//abs/x", seq++, kFile), 0);  // absolute after cleaning
  EXPECT_EQ(d.give("inside.txt", seq++, kFile), 0);
  auto responses = d.finish();
  // seq is 12 here: sequences 0 to 10 must all be refused and only 11, inside.txt, is sent. The
  // label reuses names[8] for the two entries past the array.
  for (int i = 0; i < seq - 1; ++i) {
    ASSERT_TRUE(responses.count(i)) << i;
    EXPECT_EQ(responses[i].fresp_disp, SKIPFILE_ERROR) << names[std::min(i, 8)];
  }
  EXPECT_EQ(responses[seq - 1].fresp_disp, SENDFILE);
  EXPECT_EQ(std::string(d.verify_item(seq - 1)->ftb_header.file_name), d.dest + "/inside.txt");
  EXPECT_EQ(d.tmp_entries(), before);  // nothing new beside the destination
  // Refused names create nothing, and inside.txt has no data yet, so dest stays empty.
  EXPECT_TRUE(fs::is_empty(d.dest));
  EXPECT_FALSE(fs::exists("/abs/x"));
  // Worked: nine refused names plus //abs/x make ten failed files, seq minus 2; ../evil-dir is the
  // one failed folder.
  EXPECT_EQ(d.b.stats().csr_failedFiles, seq - 2);
  EXPECT_EQ(d.b.stats().csr_failedDirectories, 1);
  EXPECT_TRUE(d.b.hasMessage(MANIFEST_MSG_MALFORMED));
}

// Every name built from up to four tokens (".." and "." components, separators of both kinds,
// line breaks): whatever is accepted lies inside the destination, and nothing appears beside it.
TEST(CteManifestDownload, GeneratedNamesNeverLeaveTheDestination) {
  Download d;
  const std::set<std::string> before = d.tmp_entries();
  // Seven tokens combined to depth four give 1 + 7 + 49 + 343 + 2401 = 2801 names, the empty one
  // included. n is fixed before each round, so a round extends only the names made by the round
  // before.
  const std::vector<std::string> tokens = {"..", ".", "a", "/", "\\", "b\n", "c."};
  std::vector<std::string> names = {""};
  for (int depth = 0; depth < 4; ++depth) {
    const size_t n = names.size();
    for (size_t i = 0; i < n; ++i) {
      for (const std::string& t : tokens)
        names.push_back(names[i] + t);
    }
  }
  int seq = 0;
  for (const std::string& name : names) {
    // Files and folders alternate by sequence, so both kinds of descriptor meet the generated
    // names.
    const unsigned mode = (seq % 2) == 0 ? kFile : kDir;
    // A refused name must still return 0; only its response marks it as failed.
    ASSERT_EQ(d.give(name.c_str(), seq++, mode), 0) << name;
  }
  d.finish();
  // Walks every list from LIST_VERIFY through LIST_VERIFIED_COMPLETE, relying on those ids being
  // consecutive, so accepted items are checked wherever they ended up.
  for (int listId = LIST_VERIFY; listId <= LIST_VERIFIED_COMPLETE; ++listId) {
    for (const file_trans_block* p = d.b.s->cs_lists.lists[listId].head; p != nullptr;
         p = p->ftb_next) {
      // Items answered as failed keep the name they arrived with; only accepted items must lie
      // under dest with no "." or ".." step.
      const bool failed = p->ftb_disposition == FTB_STATE_FAILED_ANSWER;
      const std::string local = p->ftb_header.file_name;
      if (!failed) {
        EXPECT_EQ(local.rfind(d.dest + "/", 0), 0u) << local;
        EXPECT_EQ(local.find("/../"), std::string::npos) << local;
        EXPECT_EQ(local.find("/./"), std::string::npos) << local;
      }
    }
  }
  EXPECT_EQ(d.tmp_entries(), before);
  // Whatever the download created inside dest, such as folders, must also have no ".." step
  // relative to dest.
  for (const auto& e : fs::recursive_directory_iterator(d.dest)) {
    for (const auto& part : fs::relative(e.path(), d.dest)) {
      EXPECT_NE(part.string(), "..") << e.path();
    }
  }
}

TEST(CteManifestDownload, StripBaseDirs) {
  Download d;
  d.b.s->cs_config.cs_stripBaseDirs = 1;
  EXPECT_EQ(d.give("top/x.txt", 0, kFile), 0);
  EXPECT_EQ(d.give("top", 1, kFile), 0);         // nothing left of the name
  EXPECT_EQ(d.give("/top/y.txt", 2, kFile), 0);  // the first separator goes: "top/y.txt"
  auto responses = d.finish();
  EXPECT_EQ(std::string(d.verify_item(0)->ftb_header.file_name), d.dest + "/x.txt");
  EXPECT_EQ(responses[1].fresp_disp, SKIPFILE_ERROR);
  EXPECT_EQ(std::string(d.verify_item(2)->ftb_header.file_name), d.dest + "/top/y.txt");
}

TEST(CteManifestDownload, RequestsMatchByNameCaseSpecialCharactersAndFolder) {
  // The three characters backslash, backslash, n separate names in the files property as the
  // request builder reads it.
  const std::string sep = "\\\\n";
  // Dir/A.txt matches dir/a.txt without regard to case, the request q:x matches the received q_x,
  // and the request folder matches anything below it. never.txt is never sent.
  Download d("Dir/A.txt" + sep + "folder" + sep + "q:x" + sep + "never.txt");
  d.requests();
  EXPECT_EQ(d.b.s->cs_lists.cs_file_request_count, 4);
  EXPECT_EQ(d.give("dir/a.txt", 0, kFile), 0);
  EXPECT_EQ(d.give("folder/in/x", 1, kFile), 0);
  EXPECT_EQ(d.give("q_x", 2, kFile), 0);
  // extra.txt was not requested and is still taken.
  EXPECT_EQ(d.give("extra.txt", 3, kFile), 0);
  EXPECT_TRUE(d.b.hasTrace("Received manifest file 'dir/a.txt' found in request"));
  EXPECT_TRUE(d.b.hasTrace("Received manifest folder 'folder/in/x' found in request"));
  EXPECT_TRUE(d.b.hasTrace("Received manifest file 'q_x' found in request"));
  int rc = -1;
  d.finish(&rc);
  EXPECT_EQ(rc, 0);
  // Exactly one 41028 message must appear, naming only the request that got no descriptor.
  ASSERT_TRUE(d.b.hasMessage(41028));
  int missing = 0;
  for (const auto& m : d.b.recorder.messages) {
    if (m.id == 41028) {
      ++missing;
      EXPECT_EQ(m.params, "filename='never.txt'");
    }
  }
  EXPECT_EQ(missing, 1);
  // After the terminator the request list is gone and the manifest has been marked complete once.
  EXPECT_EQ(d.b.s->cs_lists.cs_fileRequestHead, nullptr);  // discarded
  EXPECT_EQ(capture().manifestCompleteMarks, 1);
}

// With a request list and no descriptor at all, the terminator returns 58 instead of 0 and reports
// 41029.
TEST(CteManifestDownload, NothingRequestedArrivedEndsWithCode58) {
  Download d("wanted.txt");
  d.requests();
  int rc = -1;
  d.finish(&rc);
  EXPECT_EQ(rc, 58);
  EXPECT_TRUE(d.b.hasMessage(41029));
}

TEST(CteManifestDownload, SubfolderPrefixesRequestsAndRewritesFiles) {
  const std::string sep = "\\\\n";
  Download d("a.txt" + sep + "sub/b.txt" + sep + "subx/c.txt");
  // The subfolder "/sub/" loses its slashes and becomes the prefix "sub/". sub/b.txt already
  // starts with that folder and stays as it is, while subx/c.txt only shares letters and gets the
  // prefix.
  var_set(d.b.vt, PROP_KEY_SUBFOLDER, "/sub/");
  d.requests();
  EXPECT_STREQ(var_get(d.b.vt, PROP_KEY_FILES),
               ("sub/a.txt" + sep + "sub/b.txt" + sep + "sub/subx/c.txt").c_str());
}

// In version mode a differing local file gives the download a numbered name. a.txt differs by time
// (999 against 1000) and a (1).txt by content, so the next free name is a (2).txt. With equal
// time, a.txt is kept and the descriptor is skipped.
TEST(CteManifestDownload, VersionedCollisions) {
  struct Case {
    int64_t existingTime;
    const char* expectedLocal;
    int code;
  };
  const Case cases[] = {
      {999, "a (2).txt", SENDFILE},  // a.txt and a (1).txt differ: the next free version
      {1000, "a.txt", SKIPFILE},     // a.txt is the same file: kept, then skipped
  };
  for (const Case& c : cases) {
    Download d;
    d.b.s->cs_config.cs_fileCollisionHandlingMode = COLLISION_HANDLING_VERSION;
    d.file("a.txt", "12345", c.existingTime);
    d.file("a (1).txt", "other content");
    EXPECT_EQ(d.give("a.txt", 0, kFile, 5, 1000), 0);
    auto responses = d.finish();
    EXPECT_EQ(responses[0].fresp_disp, c.code) << c.expectedLocal;
    if (c.code == SENDFILE) {
      const file_trans_block* item = d.verify_item(0);
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(std::string(item->ftb_header.file_name), d.dest + "/" + c.expectedLocal);
      // The mapped name carries the versioned name without the destination.
      EXPECT_STREQ(item->ftb_header.file_mapped_name, c.expectedLocal);
    }
  }
}

// In flat mode names clash within the manifest itself, since dest is empty. A.txt clashes with
// a.txt ignoring case and becomes "A (1).txt", keeping its own case; the second b becomes "b (1)".
TEST(CteManifestDownload, FlatCollisionsInTheManifest) {
  const std::string sep = "\\\\n";
  Download d("x/a.txt" + sep + "y/a.txt");
  d.b.s->cs_config.cs_dirHandlingMode = DIR_FLAT;
  d.requests();
  EXPECT_EQ(d.give("a.txt", 0, kFile), 0);
  EXPECT_EQ(d.give("A.txt", 1, kFile), 0);
  EXPECT_EQ(d.give("b", 2, kFile), 0);
  EXPECT_EQ(d.give("b", 3, kFile), 0);
  EXPECT_EQ(std::string(d.verify_item(0)->ftb_header.file_name), d.dest + "/a.txt");
  EXPECT_EQ(std::string(d.verify_item(1)->ftb_header.file_name), d.dest + "/A (1).txt");
  EXPECT_EQ(std::string(d.verify_item(2)->ftb_header.file_name), d.dest + "/b");
  EXPECT_EQ(std::string(d.verify_item(3)->ftb_header.file_name), d.dest + "/b (1)");
  d.finish();
}

// Writes a checkpoint record as raw bytes under the checkpoint name make_filename derives from the
// local path, recording the derived work file name inside it. Returns the checkpoint path so a
// test can see whether it was removed.
std::string write_checkpoint(const std::string& local, int dev, int64_t mtime, double size,
                             double inode) {
  chkpt_info ci{};
  ci.chkp_device_id = dev;
  ci.ckpt_mtime = static_cast<time_t>(mtime);
  ci.ckpt_size = size;
  ci.ckpt_inode_number = inode;
  ci.ckpt_crc = 0;
  char work[CTE_PATH_SIZE];
  make_filename(local.c_str(), CTE_WORK_FILE_PREFIX, work, sizeof work);
  std::snprintf(ci.chpt_file_name, sizeof ci.chpt_file_name, "%s", work);
  char chk[CTE_PATH_SIZE];
  make_filename(local.c_str(), CTE_CHKPT_FILE_PREFIX, chk, sizeof chk);
  std::ofstream(chk, std::ios::binary).write(reinterpret_cast<const char*>(&ci), sizeof ci);
  return chk;
}

// The descriptor always carries device 7, time 1000, size 2000000 and inode 99; only the
// checkpoint's inode and the work file size vary.
TEST(CteManifestDownload, ResumeValidation) {
  struct Case {
    double inode;  // the checkpoint's; the descriptor says 99
    size_t workSize;
    bool resume;
    int64_t ebOffset;
    uint32_t ebLen;
  };
  // Worked end blocks: 300 bytes of work give a block of all 300 bytes from 0, and 1200000 bytes
  // give the last 1000000, from 1200000 - 1000000 = 200000. Inode 98 does not match the
  // descriptor's 99.
  const Case cases[] = {
      {99, 300, true, 0, 300},
      {99, 1200000, true, 200000, 1000000},
      {98, 300, false, 0, 0},  // another file: checkpoint and work file go
      {99, 0, true, 0, 0},     // an empty work file resumes at 0 without an end block
  };
  for (const Case& c : cases) {
    Download d;
    const std::string local = d.dest + "/big.bin";
    // A varying byte pattern, so a digest taken over the wrong range would differ.
    std::string work(c.workSize, '\0');
    for (size_t i = 0; i < work.size(); ++i)
      work[i] = static_cast<char>(i * 13 + 1);
    // The work file name the test expects the download to derive for big.bin.
    const std::string workPath = d.dest + "/#work_file#big.bin";
    std::ofstream(workPath, std::ios::binary) << work;
    const std::string chk = write_checkpoint(local, 7, 1000, 2000000, c.inode);
    file_trans_block* item = received_item("big.bin", 0, kFile, 2000000, 1000);
    item->ftb_header.file_device_id = 7;
    item->ftb_header.file_inode_number = 99;
    ASSERT_EQ(file_info_from_agent(d.b.s, item), 0);
    auto responses = d.finish();
    ASSERT_TRUE(responses.count(0));
    const file_response_v2& r = responses[0];
    SCOPED_TRACE(testing::Message() << "inode " << c.inode << " work " << c.workSize);
    EXPECT_EQ(r.fresp_disp, SENDFILE);
    // Without resume the answer is a plain version 1 from offset 0, and both the checkpoint and
    // the work file are removed.
    if (!c.resume) {
      EXPECT_EQ(r.fresp_version, 1);
      EXPECT_EQ(r.fresp_chkpt_offset, 0);
      EXPECT_FALSE(fs::exists(chk));
      EXPECT_FALSE(fs::exists(workPath));
      continue;
    }
    // Resume starts at the work file's end, and those bytes count as skipped.
    EXPECT_EQ(r.fresp_chkpt_offset, static_cast<int64_t>(c.workSize));
    EXPECT_NE(d.verify_item(0)->ftb_flags & FTB_FLAG_RESUME, 0u);
    EXPECT_TRUE(fs::exists(chk));
    if (c.workSize == 0) {
      EXPECT_EQ(r.fresp_version, 1);
      continue;
    }
    EXPECT_EQ(r.fresp_version, 2);
    EXPECT_EQ(r.eb_offset, c.ebOffset);
    EXPECT_EQ(r.eb_len, c.ebLen);
    EXPECT_EQ(r.eb_digest_type, SHA1_END_BLK_DIGEST_TYPE);
    unsigned char digest[SHA_DIGEST_LENGTH];
    // The answer's digest must be SHA-1 over exactly the end block of the work file.
    SHA1(reinterpret_cast<const unsigned char*>(work.data()) + c.ebOffset, c.ebLen, digest);
    EXPECT_EQ(std::memcmp(r.eb_digest, digest, sizeof digest), 0);
    EXPECT_EQ(d.b.stats().csr_bytesSkipped, c.workSize);
  }
}

// A 10-byte file is not a checkpoint candidate, so a leftover work file for its name is deleted
// when the descriptor arrives, before the terminator.
TEST(CteManifestDownload, SmallFilesDropStaleWorkFiles) {
  Download d;
  const std::string workPath = d.dest + "/#work_file#small.bin";
  std::ofstream(workPath) << "stale";
  ASSERT_EQ(d.give("small.bin", 0, kFile, 10), 0);
  EXPECT_FALSE(fs::exists(workPath));
  EXPECT_EQ(d.verify_item(0)->ftb_header.file_chkpt_candidate, 0);
  d.finish();
}

// In the saved list one.txt was transferred and two.txt failed, and both now match on disk.
// Worked: 2 to transfer = 1 transferred + 1 skipped + 0 failed.
TEST(CteManifestDownload, RedownloadOfSkippedFilesCountsAndCompletes) {
  // The previous attempt got both files; this attempt finds them in place.
  Download d;
  d.file("one.txt", "12345");
  d.file("two.txt", "12345");
  file_trans_block* old1 = received_item((d.dest + "/one.txt").c_str(), 0, kFile, 5, 1000);
  old1->ftb_disposition = FTB_STATE_TRANSFERRED;
  file_trans_block* old2 = received_item((d.dest + "/two.txt").c_str(), 1, kFile, 5, 1000);
  old2->ftb_disposition = FTB_STATE_FAILED;
  old1->ftb_next = old2;
  // The saved items are chained through ftb_next; 1 means the list was accepted.
  ASSERT_EQ(setFileCompletedList(d.b.s, old1), 1);
  EXPECT_EQ(d.give("one.txt", 0, kFile), 0);
  EXPECT_EQ(d.give("two.txt", 1, kFile), 0);
  d.finish();
  const cte_stats_record& st = d.b.stats();
  EXPECT_EQ(st.csr_filesToTransfer, 2);
  EXPECT_EQ(st.csr_filesTransferred, 1);  // one.txt came in the previous attempt
  EXPECT_EQ(st.csr_filesSkipped, 1);
  EXPECT_EQ(st.csr_filesTransferred + st.csr_filesSkipped + st.csr_failedFiles,
            st.csr_filesToTransfer);
  EXPECT_TRUE(d.b.hasTrace("was downloaded in previous attempt"));
}

// With null transfer into /dev/null, a file is still answered SENDFILE and flagged for null
// transfer but not as listed, while a folder is skipped.
TEST(CteManifestDownload, NullTransfer) {
  Download d;
  d.b.s->cs_config.cs_nullTransfer = 1;
  std::snprintf(d.b.s->cs_config.cs_destinationDir, CTE_PATH_SIZE, "%s", "/dev/null");
  EXPECT_EQ(d.give("f.bin", 0, kFile, 100), 0);
  EXPECT_EQ(d.give("d", 1, kDir), 0);
  auto responses = d.finish();
  EXPECT_EQ(responses[0].fresp_disp, SENDFILE);
  EXPECT_EQ(responses[1].fresp_disp, SKIPFILE);
  const file_trans_block* item = d.verify_item(0);
  ASSERT_NE(item, nullptr);
  EXPECT_NE(item->ftb_flags & FTB_FLAG_NULL_TRANSFER, 0u);
  EXPECT_EQ(item->ftb_flags & FTB_FLAG_LISTED, 0u);
}

// The compare method runs after the built-in rule. With no local file it gets a null stat and the
// proposed send, and its skip decides both the response and the count.
TEST(CteManifestDownload, ComparatorDecidesAfterTheRule) {
  Download d;
  d.b.s->cs_manifestCompareMethod = [](CTE_SESSION, file_trans_block*, const vuz_stat* local,
                                       int proposed) -> int {
    EXPECT_EQ(local, nullptr);
    EXPECT_EQ(proposed, FTB_DISP_SEND);
    return FTB_DISP_SKIP;
  };
  EXPECT_EQ(d.give("c.txt", 0, kFile), 0);
  auto responses = d.finish();
  EXPECT_EQ(responses[0].fresp_disp, SKIPFILE);
  EXPECT_EQ(d.b.stats().csr_filesSkipped, 1);
}

// A sync record, here with sequence -1, is only traced and returns 0. A second descriptor with
// sequence 4 returns 38, ends the session with 38 and reports a malformed manifest.
TEST(CteManifestDownload, RepeatedSequenceAndSyncRecords) {
  Download d;
  file_trans_block* sync = received_item("s", -1, kFile, 0, 0);
  sync->ftb_disposition = FTB_DISP_SYNC;
  EXPECT_EQ(file_info_from_agent(d.b.s, sync), 0);
  EXPECT_TRUE(d.b.hasTrace("Ignoring syncronization info for file 's'"));
  EXPECT_EQ(d.give("a", 4, kFile), 0);
  EXPECT_EQ(d.give("b", 4, kFile), 38);
  EXPECT_EQ(capture().terminateCodes, std::vector<int>{38});
  EXPECT_TRUE(d.b.hasMessage(MANIFEST_MSG_MALFORMED));
}

}  // namespace
