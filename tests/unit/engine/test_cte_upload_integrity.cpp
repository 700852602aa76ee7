// Upload sources that cannot be read, on a bare block: the scan refuses a folder it cannot list
// and an entry whose status it cannot read (items in error with the system's reason, never
// described to the server), and the replay of a previous attempt keeps them in error while it
// describes a file that changed afresh.
//
// As root the scan would read any folder: the tests take the two capabilities that allow it off
// the calling thread (the scan runs there) for as long as they scan.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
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

// For the calling thread only, the folder modes apply as they do to any user while it lives.
class FolderModesApply {
 public:
  FolderModesApply() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (syscall(SYS_capget, &header_, saved_) != 0)
      return;
    __user_cap_data_struct reduced[2];
    std::memcpy(reduced, saved_, sizeof reduced);
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~FolderModesApply() {
    if (dropped_)
      syscall(SYS_capset, &header_, saved_);
  }
  FolderModesApply(const FolderModesApply&) = delete;
  FolderModesApply& operator=(const FolderModesApply&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

bool can_list(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d != nullptr)
    closedir(d);
  return d != nullptr;
}

struct Seen {
  int seq;
  std::string name;
  unsigned mode;
  uint32_t flags;
};

struct SplitSink : cte_scan_sink {
  std::vector<Seen> appended;
  std::vector<Seen> refused;
  static Seen seen(const file_trans_block* item) {
    return {item->ftb_seq, item->ftb_header.file_name, item->ftb_header.file_mode, item->ftb_flags};
  }
  int append(file_trans_block* item) override {
    appended.push_back(seen(item));
    manifest_ftb_free(item);
    return 0;
  }
  int refuse(file_trans_block* item) override {
    refused.push_back(seen(item));
    manifest_ftb_free(item);
    return 0;
  }
};

// root/ a.txt, locked/ (mode 000) x.txt, noexec/ (mode 0600: listed, entries not reachable)
// y.txt, open/ b.txt
struct Tree {
  explicit Tree(const TempDir& tmp) : root((tmp.path() / "root").string()) {
    tmp.write("root/a.txt", "alpha");
    tmp.write("root/locked/x.txt", "never");
    tmp.write("root/noexec/y.txt", "never either");
    tmp.write("root/open/b.txt", "bravo");
    ::chmod((root + "/locked").c_str(), 0);
    ::chmod((root + "/noexec").c_str(), 0600);
  }
  ~Tree() {
    ::chmod((root + "/locked").c_str(), 0700);
    ::chmod((root + "/noexec").c_str(), 0700);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  std::string root;
};

std::vector<std::string> message_params(const BareSession& b, unsigned id) {
  std::vector<std::string> out;
  for (const auto& m : b.recorder.messages) {
    if (m.id == id)
      out.push_back(m.params);
  }
  return out;
}

TEST(CteUploadIntegrity, ScanRefusesWhatItCannotReadWithTheSystemsReason) {
  TempDir tmp;
  Tree tree(tmp);
  const std::string& root = tree.root;
  FolderModesApply modes;
  ASSERT_FALSE(can_list(root + "/locked")) << "the folder modes do not apply to this thread";

  struct Case {
    std::string named;
    std::vector<std::string> appended;                  // relative to root, in order
    std::vector<std::pair<std::string, bool>> refused;  // relative to root; a folder?
  };
  const Case cases[] = {
      {root,
       {"", "/a.txt", "/noexec", "/open", "/open/b.txt"},
       {{"/locked", true}, {"/noexec/y.txt", false}}},
      {root + "/locked", {}, {{"/locked", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    BareSession b(TRANSFER_SEND);
    SplitSink sink;
    int seq = 0;
    ASSERT_EQ(generate_manifest_from_fs(b.s, {c.named}, sink, &seq), 0);
    std::vector<std::string> appended;
    for (const Seen& s : sink.appended)
      appended.push_back(s.name.substr(root.size()));
    EXPECT_EQ(appended, c.appended);
    ASSERT_EQ(sink.refused.size(), c.refused.size());
    std::vector<std::string> folderMessages;
    std::vector<std::string> statusMessages;
    for (size_t i = 0; i < c.refused.size(); ++i) {
      const Seen& r = sink.refused[i];
      EXPECT_EQ(r.name, root + c.refused[i].first);
      EXPECT_EQ(S_ISDIR(r.mode), c.refused[i].second) << r.name;
      EXPECT_EQ(r.flags & (FTB_FLAG_UNREADABLE | FTB_FLAG_NO_PERMISSION),
                FTB_FLAG_UNREADABLE | FTB_FLAG_NO_PERMISSION);
      (c.refused[i].second ? folderMessages : statusMessages)
          .push_back("name='" + r.name + "' err='Permission denied'");
    }
    EXPECT_EQ(message_params(b, 41150), folderMessages);
    EXPECT_EQ(message_params(b, 41151), statusMessages);
    EXPECT_FALSE(b.hasMessage(41147));
    // Every item, refused or not, has its own sequence number, in scan order.
    EXPECT_EQ(seq, static_cast<int>(c.appended.size() + c.refused.size()));
    EXPECT_TRUE(capture().terminateCodes.empty());
  }
}

TEST(CteUploadIntegrity, RefusedItemsAreNeverDescribedAndCountAsFailed) {
  TempDir tmp;
  Tree tree(tmp);
  FolderModesApply modes;
  ASSERT_FALSE(can_list(tree.root + "/locked")) << "the folder modes do not apply to this thread";
  BareSession b(TRANSFER_SEND);
  var_set(b.vt, PROP_KEY_FILES, tree.root.c_str());
  b.s->cs_streams[MANIFEST_STREAM].str_session = b.s;
  generate_transfer_manifest_thread(&b.s->cs_streams[MANIFEST_STREAM]);

  lists_test::Decoded d = decode_captured(false);
  EXPECT_EQ(d.rc, 0);
  std::vector<std::string> described;  // manifest names
  for (const auto& item : d.items)
    described.push_back(item->ftb_header.file_name);
  EXPECT_EQ(described, (std::vector<std::string>{"root", "root/a.txt", "root/noexec", "root/open",
                                                 "root/open/b.txt"}));
  const cte_stats_record& st = b.stats();
  EXPECT_EQ(st.csr_directoriesToTransfer, 4);  // root, locked, noexec, open
  EXPECT_EQ(st.csr_filesToTransfer, 3);        // a.txt, y.txt, b.txt
  EXPECT_EQ(st.csr_failedDirectories, 1);
  EXPECT_EQ(st.csr_failedFiles, 1);
  EXPECT_EQ(st.csr_permsErrorCount, 2);
  EXPECT_EQ(st.csr_unrecoveredErrorCount, 2);
  EXPECT_EQ(lists_count(b.s, LIST_VERIFIED_COMPLETE), 2);
  for (file_trans_block* i = b.s->cs_lists.lists[LIST_VERIFIED_COMPLETE].head; i != nullptr;
       i = i->ftb_next) {
    EXPECT_EQ(i->ftb_disposition, FTB_STATE_FAILED) << i->ftb_header.file_name;
  }
  EXPECT_EQ(lists_count(b.s, LIST_VERIFY), 5);
  EXPECT_TRUE(capture().terminateCodes.empty());
}

TEST(CteUploadIntegrity, ReplayKeepsRefusedItemsInErrorAndDescribesAChangedFileAfresh) {
  TempDir tmp;
  const std::string changed = tmp.write("changed.bin", std::string(25, 'c')).string();
  vuz_stat now{};
  ASSERT_EQ(vuz_statA(changed.c_str(), &now), 0);
  auto make = [](const std::string& name, int seq, unsigned mode, double size, uint32_t flags) {
    file_trans_block* item = lists_test::received_item(name.c_str(), seq, mode, size, 1000);
    item->ftb_disposition = FTB_STATE_FAILED;
    item->ftb_flags |= FTB_FLAG_FINISHED | flags;
    return item;
  };
  // Both still stand (a source that is gone would count as missing instead).
  const std::string folder = (tmp.path() / "locked").string();
  std::filesystem::create_directory(folder);
  const std::string entry = tmp.write("noexec/y.txt", "y").string();
  file_trans_block* list =
      make(folder, 0, S_IFDIR | 0755, 4096, FTB_FLAG_UNREADABLE | FTB_FLAG_NO_PERMISSION);
  list->ftb_next = make(changed, 1, S_IFREG | 0644, 70, FTB_FLAG_SOURCE_CHANGED);
  list->ftb_next->ftb_bytes_transferred = 40;
  list->ftb_next->ftb_next = make(entry, 2, 0, 0, FTB_FLAG_UNREADABLE | FTB_FLAG_NO_PERMISSION);

  BareSession b(TRANSFER_SEND);
  ASSERT_EQ(setFileCompletedList(b.s, list), 1);
  b.s->cs_streams[MANIFEST_STREAM].str_session = b.s;
  generate_transfer_manifest_thread(&b.s->cs_streams[MANIFEST_STREAM]);

  // Only the changed file is described again, as it is now.
  lists_test::Decoded d = decode_captured(false);
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0]->ftb_seq, 1);
  EXPECT_EQ(d.items[0]->ftb_header.file_size, 25);
  EXPECT_EQ(d.items[0]->ftb_header.file_mtime, now.dst_mtime);
  file_trans_block* resent = b.s->cs_lists.lists[LIST_VERIFY].head;
  ASSERT_NE(resent, nullptr);
  EXPECT_EQ(resent->ftb_flags & FTB_FLAG_SOURCE_CHANGED, 0u);
  EXPECT_EQ(resent->ftb_bytes_transferred, 0u);

  // The refused ones stay in error in this attempt too; nothing is dropped as an odd type.
  const cte_stats_record& st = b.stats();
  EXPECT_EQ(st.csr_directoriesToTransfer, 1);
  EXPECT_EQ(st.csr_filesToTransfer, 2);
  EXPECT_EQ(st.csr_bytesToTransfer, 25u);
  EXPECT_EQ(st.csr_failedDirectories, 1);
  EXPECT_EQ(st.csr_failedFiles, 1);
  EXPECT_EQ(st.csr_permsErrorCount, 2);
  EXPECT_EQ(lists_count(b.s, LIST_VERIFIED_COMPLETE), 2);
  EXPECT_FALSE(b.hasMessage(41147));
  EXPECT_TRUE(b.hasTrace("'" + folder + "' could not be read when the transfer was listed"));
}

}  // namespace
