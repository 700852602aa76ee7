// The session lists on a bare block: list primitives and their index, finishing and counting
// items, retries, per-file statistics and the restart lists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "test_cte_lists_fixture.hpp"

namespace {

using lists_test::BareSession;
using lists_test::capture;
using lists_test::received_item;

// The size defaults to 100, which the counting tests rely on for 100 skipped bytes per file and
// 500 bytes over five files. The last argument is the mtime that the per-file statistics report.
file_trans_block* file_item(const char* name, int seq, double size = 100) {
  return received_item(name, seq, S_IFREG | 0644, size, 1000);
}
file_trans_block* dir_item(const char* name, int seq) {
  return received_item(name, seq, S_IFDIR | 0755, 0, 1000);
}

// Walks a list and checks links, tail, count and the sequence index against each other.
std::vector<int> walk(cte_session_blk* s, int listId) {
  const ftb_list& list = s->cs_lists.lists[listId];
  std::vector<int> seqs;
  const file_trans_block* last = nullptr;
  for (const file_trans_block* p = list.head; p != nullptr; p = p->ftb_next) {
    seqs.push_back(p->ftb_seq);
    last = p;
    // Each node found by walking must be in the index. Together with the size check further down,
    // this shows the index holds no entries for removed items.
    auto it = list.bySeq.find(p->ftb_seq);
    EXPECT_TRUE(it != list.bySeq.end()) << p->ftb_seq;
  }
  // The tail must be the last node reached, so that an append after a removal links at the right
  // place.
  EXPECT_EQ(list.tail, last);
  EXPECT_EQ(list.count, static_cast<int>(seqs.size()));
  EXPECT_EQ(list.bySeq.size(), seqs.size());
  return seqs;
}

TEST(CteLists, IndexFollowsAppendTakeAndPop) {
  BareSession b(TRANSFER_SEND);
  for (int i = 0; i < 6; ++i)
    lists_append(b.s, LIST_VERIFY, file_item("f", i));
  EXPECT_EQ(walk(b.s, LIST_VERIFY), (std::vector<int>{0, 1, 2, 3, 4, 5}));

  struct Step {
    int take;  // -1: pop front
    int got;
    std::vector<int> after;
  };
  // The steps cover removal from the middle, tail and head by both routes, a miss that leaves the
  // list unchanged, draining to empty, and a pop on an empty list.
  const Step steps[] = {
      {3, 3, {0, 1, 2, 4, 5}},  // middle
      {5, 5, {0, 1, 2, 4}},     // tail
      {-1, 0, {1, 2, 4}},       // head by pop
      {1, 1, {2, 4}},           // head by sequence
      {9, -1, {2, 4}},          // not there
      {4, 4, {2}},
      {2, 2, {}},
      {-1, -1, {}},
  };
  for (const Step& st : steps) {
    file_trans_block* item =
        st.take < 0 ? lists_pop_front(b.s, LIST_VERIFY) : lists_take_seq(b.s, LIST_VERIFY, st.take);
    // -1 stands for a null result, for a missing sequence or an empty list.
    EXPECT_EQ(item == nullptr ? -1 : item->ftb_seq, st.got);
    EXPECT_EQ(walk(b.s, LIST_VERIFY), st.after);
    if (item != nullptr) {
      // A removed item is unlinked, so it can be appended to another list without dragging its old
      // neighbours along.
      EXPECT_EQ(item->ftb_next, nullptr);
      lists_append(b.s, LIST_SEND, item);  // moved on, as the streams do
    }
  }
  // LIST_SEND shows the order of removal. The pops and takes above yielded 3, 5, 0, 1, 4, 2.
  EXPECT_EQ(walk(b.s, LIST_SEND), (std::vector<int>{3, 5, 0, 1, 4, 2}));
  EXPECT_EQ(lists_count(b.s, LIST_SEND), 6);
  // Appending after the list ran empty starts it again.
  lists_append(b.s, LIST_VERIFY, file_item("g", 7));
  EXPECT_EQ(walk(b.s, LIST_VERIFY), (std::vector<int>{7}));
}

TEST(CteLists, RepeatedSequenceStaysFindable) {
  BareSession b(TRANSFER_RECEIVE);
  lists_append(b.s, LIST_VERIFY, file_item("a", 1));
  // Two items share sequence 1. The index keeps both, and take_seq returns them in the order they
  // were appended.
  lists_append(b.s, LIST_VERIFY, file_item("b", 1));
  lists_append(b.s, LIST_VERIFY, file_item("c", 2));
  file_trans_block* first = lists_take_seq(b.s, LIST_VERIFY, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->ftb_header.file_name, "a");
  file_trans_block* second = lists_take_seq(b.s, LIST_VERIFY, 1);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->ftb_header.file_name, "b");
  EXPECT_EQ(walk(b.s, LIST_VERIFY), (std::vector<int>{2}));
  // Items taken off a list belong to the caller and are freed here.
  manifest_ftb_free(first);
  manifest_ftb_free(second);
}

// 100k items taken by sequence in reverse order: the index is the path taken (a walk per item
// would be quadratic and the test would not finish in any reasonable time).
TEST(CteLists, HundredThousandItemsTakenInReverse) {
  BareSession b(TRANSFER_SEND);
  constexpr int kCount = 100000;
  for (int i = 0; i < kCount; ++i)
    lists_append(b.s, LIST_VERIFY, file_item("f", i));
  // Taking in reverse removes the tail each time, which the index must serve without walking from
  // the head.
  for (int i = kCount - 1; i >= 0; --i) {
    file_trans_block* item = lists_take_seq(b.s, LIST_VERIFY, i);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->ftb_seq, i);
    manifest_ftb_free(item);
  }
  EXPECT_EQ(walk(b.s, LIST_VERIFY), std::vector<int>{});
}

TEST(CteLists, FinishedItemsAreCountedByState) {
  struct Case {
    int direction;
    bool dir;
    int state;
    int attempts;
    uint32_t flags;
    const char* name;  // local name (a missing upload source counts as missing)
    int transferred, skipped, deleted, failed, missing, perms, unrecovered;
    int finalState;
    uint64_t bytesSkipped;
  };
  // SKIPPED_OTHER after an earlier attempt ends as TRANSFERRED but still counts the file's 100
  // bytes as skipped. A skipped directory counts 0 bytes. A failed answer counts as missing and
  // unrecovered, not as failed. NO_PERMISSION adds a permissions error. A finished receive counts
  // nothing.
  const Case cases[] = {
      {TRANSFER_SEND, false, FTB_STATE_TRANSFERRED, 0, 0, "/nonexistent/x", 1, 0, 0, 0, 0, 0, 0,
       FTB_STATE_TRANSFERRED, 0},
      {TRANSFER_SEND, false, FTB_STATE_SKIPPED, 0, 0, "/nonexistent/x", 0, 1, 0, 0, 0, 0, 0,
       FTB_STATE_SKIPPED, 100},
      // Sent in an earlier attempt: there already, so transferred.
      {TRANSFER_SEND, false, FTB_STATE_SKIPPED_OTHER, 1, 0, "/nonexistent/x", 1, 0, 0, 0, 0, 0, 0,
       FTB_STATE_TRANSFERRED, 100},
      {TRANSFER_SEND, true, FTB_STATE_SKIPPED, 1, 0, "/nonexistent/x", 0, 1, 0, 0, 0, 0, 0,
       FTB_STATE_SKIPPED, 0},
      {TRANSFER_SEND, false, FTB_STATE_DELETED, 0, 0, "/nonexistent/x", 0, 0, 1, 0, 0, 0, 0,
       FTB_STATE_DELETED, 0},
      {TRANSFER_SEND, false, FTB_STATE_FAILED_ANSWER, 0, 0, "/nonexistent/x", 0, 0, 0, 0, 1, 0, 1,
       FTB_STATE_FAILED_ANSWER, 0},
      {TRANSFER_SEND, false, FTB_STATE_FAILED, 0, FTB_FLAG_NO_PERMISSION, "/", 0, 0, 0, 1, 0, 1, 1,
       FTB_STATE_FAILED, 0},
      {TRANSFER_RECEIVE, false, FTB_STATE_FAILED, 0, 0, "/nonexistent/x", 0, 0, 0, 1, 0, 0, 1,
       FTB_STATE_FAILED, 0},
      {TRANSFER_RECEIVE, false, FTB_STATE_FINISHED, 0, 0, "/nonexistent/x", 0, 0, 0, 0, 0, 0, 0,
       FTB_STATE_FINISHED, 0},
  };
  for (const Case& c : cases) {
    BareSession b(c.direction);
    std::snprintf(b.s->cs_config.cs_destinationDir, CTE_PATH_SIZE, "%s", "/nonexistent");
    file_trans_block* item = c.dir ? dir_item(c.name, 4) : file_item(c.name, 4);
    item->ftb_disposition = static_cast<uint8_t>(c.state);
    item->ftb_attempts = c.attempts;
    // FTB_FLAG_FINISHED sends the item to the verified-complete list instead of the completion
    // list.
    item->ftb_flags |= c.flags | FTB_FLAG_FINISHED;
    item->ftb_bytes_transferred = 40;
    b.s->cs_statsData.cs_stats.csr_sessionBytesTransferred = 100;
    postfile_processing(b.s, item);
    const cte_stats_record& st = b.stats();
    SCOPED_TRACE(testing::Message() << "state " << c.state << " dir " << c.dir);
    EXPECT_EQ(st.csr_filesTransferred + st.csr_directoriesTransferred, c.transferred);
    EXPECT_EQ(st.csr_filesSkipped + st.csr_directoriesSkipped, c.skipped);
    EXPECT_EQ(st.csr_filesDeleted + st.csr_directoriesDeleted, c.deleted);
    EXPECT_EQ(st.csr_failedFiles + st.csr_failedDirectories, c.failed);
    EXPECT_EQ(st.csr_missingFilesOrDirs, c.missing);
    EXPECT_EQ(st.csr_permsErrorCount, c.perms);
    EXPECT_EQ(st.csr_unrecoveredErrorCount, c.unrecovered);
    EXPECT_EQ(st.csr_bytesSkipped, c.bytesSkipped);
    // Only unrecovered items give back their transferred bytes: 100 - 40 = 60.
    EXPECT_EQ(st.csr_sessionBytesTransferred, c.unrecovered ? 60u : 100u);
    EXPECT_EQ(item->ftb_disposition, c.finalState);
    EXPECT_EQ(walk(b.s, LIST_VERIFIED_COMPLETE), std::vector<int>{4});
    // The completion check ran once, since nothing else was waiting on the completion list.
    EXPECT_EQ(capture().completionChecks, 1);
  }
}

TEST(CteLists, UnfinishedItemWaitsOnTheCompletionList) {
  BareSession b(TRANSFER_SEND);
  // An item without FTB_FLAG_FINISHED is parked on the completion list and does not trigger the
  // check.
  postfile_processing(b.s, file_item("/x", 1));
  EXPECT_EQ(walk(b.s, LIST_COMPLETION), std::vector<int>{1});
  EXPECT_EQ(capture().completionChecks, 0);
  // Upload: while an item awaits its completion the check does not run.
  file_trans_block* done = file_item("/y", 2);
  done->ftb_disposition = FTB_STATE_TRANSFERRED;
  done->ftb_flags |= FTB_FLAG_FINISHED;
  postfile_processing(b.s, done);
  EXPECT_EQ(capture().completionChecks, 0);
  // Once the waiting item finishes, the completion list is empty and the check runs. The count
  // reaches 1 and both files are counted.
  file_trans_block* first = lists_take_seq(b.s, LIST_COMPLETION, 1);
  first->ftb_disposition = FTB_STATE_TRANSFERRED;
  first->ftb_flags |= FTB_FLAG_FINISHED;
  postfile_processing(b.s, first);
  EXPECT_EQ(capture().completionChecks, 1);
  EXPECT_EQ(b.stats().csr_filesTransferred, 2);
  // Finished items keep only what the restart list needs.
  EXPECT_EQ(b.s->cs_lists.lists[LIST_VERIFIED_COMPLETE].head->ftb_header.file_mapped_name, nullptr);
  EXPECT_STREQ(b.s->cs_lists.lists[LIST_VERIFIED_COMPLETE].head->ftb_header.file_name, "/y");
}

TEST(CteLists, RetriesUntilTheCountIsExhausted) {
  BareSession b(TRANSFER_RECEIVE);
  // With a retry count of 2, each retry puts the item back on the verify list and takes its 100
  // transferred bytes off the session total: 500 becomes 400, then 300.
  b.s->cs_config.cs_fileRetryCount = 2;
  b.s->cs_statsData.cs_stats.csr_sessionBytesTransferred = 500;
  file_trans_block* item = file_item("/nonexistent/a", 3);
  item->ftb_disposition = FTB_DISP_SEND;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    item->ftb_bytes_transferred = 100;
    file_enqueue_verify(b.s, item, FILE_ENQUEUE_RETRY);
    EXPECT_EQ(walk(b.s, LIST_VERIFY), std::vector<int>{3});
    EXPECT_EQ(b.stats().csr_sessionBytesTransferred, 500u - 100u * attempt);
    // The item is taken back out so the next enqueue does not find it already listed.
    ASSERT_EQ(lists_take_seq(b.s, LIST_VERIFY, 3), item);
  }
  // The third retry is past the count. The item is marked failed, moved to verified-complete,
  // counted as failed and unrecovered, and traced.
  file_enqueue_verify(b.s, item, FILE_ENQUEUE_RETRY);
  EXPECT_EQ(item->ftb_disposition, FTB_STATE_FAILED);
  EXPECT_EQ(walk(b.s, LIST_VERIFIED_COMPLETE), std::vector<int>{3});
  EXPECT_EQ(b.stats().csr_failedFiles, 1);
  EXPECT_EQ(b.stats().csr_unrecoveredErrorCount, 1);
  EXPECT_TRUE(b.hasTrace("Retry count exhausted for transmission of file '/nonexistent/a'"));
}

TEST(CteLists, PerFileStatisticsInListOrder) {
  BareSession b(TRANSFER_SEND);
  // The backslash in this name comes back as a forward slash in the statistics.
  lists_append(b.s, LIST_VERIFIED_COMPLETE, file_item("/d\\done", 1, 10));
  lists_append(b.s, LIST_VERIFY, file_item("/d/v1", 2, 20));
  lists_append(b.s, LIST_COMPLETION, dir_item("/d/c", 3));
  lists_append(b.s, LIST_SEND, file_item("/d/s", 4, 40));
  lists_append(b.s, LIST_VERIFY, file_item("/d/v2", 5, 50));
  file_transfer_stats* fts = get_file_transferred_stats(b.s);
  std::vector<std::string> names;
  std::vector<uint8_t> types;
  for (file_transfer_stats* p = fts; p != nullptr; p = p->fts_next) {
    names.emplace_back(p->fts_file_name);
    types.push_back(p->fts_file_type);
  }
  // The statistics walk the verify list, then send, then completion, then verified-complete,
  // whatever the order the items were added in.
  EXPECT_EQ(names, (std::vector<std::string>{"/d/v1", "/d/v2", "/d/s", "/d/c", "/d/done"}));
  EXPECT_EQ(types, (std::vector<uint8_t>{'F', 'F', 'F', 'D', 'F'}));
  ASSERT_NE(fts, nullptr);
  // The head is the first verify item, carrying its own size and mtime.
  EXPECT_EQ(fts->fts_file_size, 20);
  EXPECT_EQ(fts->fts_mtime, 1000);
  // The returned chain belongs to the caller and is freed with free_file_transfer_stats.
  free_file_transfer_stats(fts);
  EXPECT_TRUE(b.hasTrace("Verify list count: 2, Send list count: 1, Completion list count: 1"));
}

TEST(CteLists, RestartListRoundTrip) {
  // First attempt: one transferred, one skipped, one sent earlier and skipped now, one failed,
  // a folder, and one still waiting for its answer.
  file_trans_block* list = nullptr;
  {
    BareSession b(TRANSFER_SEND);
    struct Item {
      const char* name;
      bool dir;
      int state;
      int attempts;
    };
    const Item items[] = {
        {"/d/t", false, FTB_STATE_TRANSFERRED, 0},
        {"/d/s", false, FTB_STATE_SKIPPED, 0},
        {"/d/e", false, FTB_STATE_SKIPPED_OTHER, 1},
        {"/nonexistent/f", false, FTB_STATE_FAILED_ANSWER, 0},
        {"/d", true, FTB_STATE_TRANSFERRED, 0},
    };
    int seq = 0;
    for (const Item& it : items) {
      file_trans_block* item = it.dir ? dir_item(it.name, seq++) : file_item(it.name, seq++, 100);
      item->ftb_disposition = static_cast<uint8_t>(it.state);
      item->ftb_attempts = it.attempts;
      item->ftb_flags |= FTB_FLAG_FINISHED;
      postfile_processing(b.s, item);
    }
    lists_append(b.s, LIST_VERIFY, file_item("/d/w", seq++, 100));
    // The restart list is withheld until the transfer-complete flag is set.
    EXPECT_EQ(retrieveFileCompletedList(b.s), nullptr);  // not before the transfer ended
    __atomic_store_n(&b.s->cs_control.cs_transferComplete, 1, __ATOMIC_RELEASE);
    b.s->cs_control.cs_manifest_is_complete = 1;
    // Building drains the verify list. The still-waiting /d/w is counted as failed, making six
    // items in total.
    ASSERT_EQ(buildFileCompletedList(b.s), 1);
    EXPECT_EQ(lists_count(b.s, LIST_VERIFY), 0);
    EXPECT_EQ(b.stats().csr_failedFiles, 1);         // the file still waiting for its answer
    EXPECT_EQ(b.stats().csr_missingFilesOrDirs, 1);  // the failed answer: its source is gone
    list = retrieveFileCompletedList(b.s);
    ASSERT_NE(list, nullptr);
    // After retrieval the getter returns the same pointer. The list outlives the session that
    // built it.
    EXPECT_EQ(getFileCompletedList(b.s), list);
    EXPECT_TRUE(b.hasTrace("Returning 6 items on the stateful restart list"));
    // The session ends; the retrieved list stays the caller's.
  }
  cte_stats_record rebuilt{};
  // Of the five files, t and e count as transferred, s as skipped, and f and w as failed. Bytes
  // come to 5 × 100 = 500 to transfer and 100 skipped. The folder is counted as a skipped
  // directory.
  rebuildTransferStatsFromList(list, &rebuilt);
  EXPECT_EQ(rebuilt.csr_filesToTransfer, 5);
  EXPECT_EQ(rebuilt.csr_directoriesToTransfer, 1);
  EXPECT_EQ(rebuilt.csr_directoriesSkipped, 1);
  EXPECT_EQ(rebuilt.csr_filesTransferred, 2);  // /d/t and /d/e
  EXPECT_EQ(rebuilt.csr_filesSkipped, 1);
  EXPECT_EQ(rebuilt.csr_failedFiles, 2);
  EXPECT_EQ(rebuilt.csr_bytesToTransfer, 500u);
  EXPECT_EQ(rebuilt.csr_bytesSkipped, 100u);

  // The next attempt takes it over once.
  BareSession next(TRANSFER_SEND);
  // A session accepts only one restart list. The second call returns 0, and the refused item stays
  // the caller's to free.
  EXPECT_EQ(setFileCompletedList(next.s, list), 1);
  file_trans_block* other = file_item("/x", 0);
  EXPECT_EQ(setFileCompletedList(next.s, other), 0);  // already has one
  manifest_ftb_free(other);
  EXPECT_TRUE(next.hasTrace("The file completion list set contains 6 files"));
  // finalizeTransferStats on an empty verified-complete list clears the counts.
  next.s->cs_statsData.cs_stats.csr_filesToTransfer = 9;
  finalizeTransferStats(next.s);
  EXPECT_EQ(next.stats().csr_filesToTransfer, 0);
}

TEST(CteLists, RestartListRefusedOnceActive) {
  BareSession b(TRANSFER_SEND);
  // Once the session is active, a restart list is refused, and the item stays with the caller.
  b.s->cs_control.cs_sessionState = SES_ACTIVE;
  file_trans_block* item = file_item("/x", 0);
  EXPECT_EQ(setFileCompletedList(b.s, item), 0);
  manifest_ftb_free(item);
}

}  // namespace
