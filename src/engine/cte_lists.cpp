// The session's file lists: the verify, send, completion and verified-complete lists with their
// indexes, placing and finishing items with their counts, the restart lists and the per-file
// statistics handed to the library.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "engine/cte_lists_private.hpp"
#include "messages/property_keys.hpp"
#include "runtime/common.hpp"
#include "util/fn_rtns.hpp"

// ---- Hooks -------------------------------------------------------------------------------------

namespace {

// The "%s" format passes the empty text as data, so nothing in it is read as a format directive.
int send_empty_text(stream* str, int type) {
  return stream_message(str, type, "%s", "");
}

// Positional initialisation: the order must match the member order of cte_lists_hooks.
const cte_lists_hooks kDefaultHooks = {
    terminate_transfer,
    active_completion_check,
    session_mark_manifest_complete,
    file_enqueue_send,
    manifest_deflation_buffer_rtn,
    send_empty_text,
    set_stream_state,
    cleanup_stream,
};

// Points at the defaults until a test installs its own table.
const cte_lists_hooks* g_hooks = &kDefaultHooks;
// Holds a copy of the test table, so the caller's struct need not outlive the call.
cte_lists_hooks g_testHooks;

bool is_upload(const cte_session_blk* s) {
  return s->cs_config.cs_transferDirection == TRANSFER_SEND;
}

bool is_dir(const file_trans_block* item) {
  return S_ISDIR(item->ftb_header.file_mode);
}

// The size is a double; zero, negative or NaN sizes count as 0 bytes, so -1.0 gives 0.
uint64_t size_of(const file_trans_block* item) {
  const double size = item->ftb_header.file_size;
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

// A null name becomes "", so traces and name cleaning always get a string.
const char* item_name(const file_trans_block* item) {
  return item->ftb_header.file_name != nullptr ? item->ftb_header.file_name : "";
}

// Subtracts without wrapping below zero: total 100 minus 150 gives 0.
void sub_clamped(uint64_t& total, uint64_t amount) {
  total = total > amount ? total - amount : 0;
}

}  // namespace

const cte_lists_hooks& cte_lists_hooks_current() {
  return *g_hooks;
}

// A null pointer restores the defaults. Any other table is copied into g_testHooks.
void cte_lists_set_hooks_for_testing(const cte_lists_hooks* hooks) {
  if (hooks == nullptr) {
    g_hooks = &kDefaultHooks;
    return;
  }
  g_testHooks = *hooks;
  g_hooks = &g_testHooks;
}

// ---- Private state and list primitives --------------------------------------------------------

cte_lists_private* lists_private(cte_session_blk* s) {
  // Created lazily with nothrow new, so this may return null after an allocation failure. Every
  // caller checks and falls back to walking the list.
  if (s->cs_lists.cs_listsPrivate == nullptr) {
    s->cs_lists.cs_listsPrivate = new (std::nothrow) cte_lists_private();
  }
  return s->cs_lists.cs_listsPrivate;
}

// Caller holds the lists lock. Besides linking the item at the tail, this records its predecessor
// in the private index, so unlink_locked can remove it without a walk.
void lists_append_locked(cte_session_blk* s, int listId, file_trans_block* item) {
  ftb_list& list = s->cs_lists.lists[listId];
  cte_lists_private* priv = lists_private(s);
  // Cleared because the item may still carry the link of the list it was last on.
  item->ftb_next = nullptr;
  if (list.tail == nullptr) {
    list.head = item;
  } else {
    list.tail->ftb_next = item;
  }
  if (priv != nullptr)
    priv->prev[listId][item] = list.tail;
  list.tail = item;
  list.count++;
  list.bySeq.emplace(item->ftb_seq, item);  // the first of equal sequences stays indexed
}

namespace {

// Unlinks `item` (known to be on the list) in constant time.
void unlink_locked(cte_session_blk* s, int listId, file_trans_block* item) {
  ftb_list& list = s->cs_lists.lists[listId];
  cte_lists_private* priv = lists_private(s);
  file_trans_block* before = nullptr;
  bool indexed = false;
  if (priv != nullptr) {
    // The predecessor comes from the private index when the item was recorded there. Its entry is
    // erased because the item is leaving the list.
    auto it = priv->prev[listId].find(item);
    if (it != priv->prev[listId].end()) {
      before = it->second;
      indexed = true;
      priv->prev[listId].erase(it);
    }
  }
  if (!indexed) {
    // Appended while the index could not be made (no memory): walk to it.
    for (file_trans_block* p = list.head; p != nullptr && p != item; p = p->ftb_next)
      before = p;
  }
  file_trans_block* after = item->ftb_next;
  // Removing the head moves the head on; removing the tail makes the predecessor the new tail.
  // Otherwise the successor's recorded predecessor is updated.
  if (before == nullptr) {
    list.head = after;
  } else {
    before->ftb_next = after;
  }
  if (after == nullptr) {
    list.tail = before;
  } else if (priv != nullptr) {
    priv->prev[listId][after] = before;
  }
  item->ftb_next = nullptr;
  list.count--;
  auto hit = list.bySeq.find(item->ftb_seq);
  // The index entry is dropped only when it points at this item; another item of the same sequence
  // may be the indexed one.
  if (hit != list.bySeq.end() && hit->second == item) {
    list.bySeq.erase(hit);
    // Another item of the same sequence (only after a peer's protocol error): index it instead.
    if (static_cast<size_t>(list.count) != list.bySeq.size()) {
      for (file_trans_block* p = list.head; p != nullptr; p = p->ftb_next) {
        if (p->ftb_seq == item->ftb_seq) {
          list.bySeq.emplace(p->ftb_seq, p);
          break;
        }
      }
    }
  }
}

}  // namespace

// Caller holds the lists lock. Returns null when no item of that sequence is indexed; otherwise
// the item is unlinked and handed to the caller.
file_trans_block* lists_take_seq_locked(cte_session_blk* s, int listId, int seq) {
  ftb_list& list = s->cs_lists.lists[listId];
  auto it = list.bySeq.find(seq);
  if (it == list.bySeq.end())
    return nullptr;
  file_trans_block* item = it->second;
  unlink_locked(s, listId, item);
  return item;
}

file_trans_block* lists_pop_front_locked(cte_session_blk* s, int listId) {
  file_trans_block* item = s->cs_lists.lists[listId].head;
  if (item != nullptr)
    unlink_locked(s, listId, item);
  return item;
}

void lists_append(cte_session_blk* s, int listId, file_trans_block* item) {
  // Null items and list ids outside 0..LIST_VERIFIED_COMPLETE are ignored, as they are by the
  // other locked wrappers.
  if (item == nullptr || listId < 0 || listId > LIST_VERIFIED_COMPLETE)
    return;
  session_lock_lists(s);
  lists_append_locked(s, listId, item);
  session_unlock_lists(s);
}

file_trans_block* lists_take_seq(cte_session_blk* s, int listId, int seq) {
  if (listId < 0 || listId > LIST_VERIFIED_COMPLETE)
    return nullptr;
  session_lock_lists(s);
  file_trans_block* item = lists_take_seq_locked(s, listId, seq);
  session_unlock_lists(s);
  return item;
}

file_trans_block* lists_pop_front(cte_session_blk* s, int listId) {
  if (listId < 0 || listId > LIST_VERIFIED_COMPLETE)
    return nullptr;
  session_lock_lists(s);
  file_trans_block* item = lists_pop_front_locked(s, listId);
  session_unlock_lists(s);
  return item;
}

int lists_count(cte_session_blk* s, int listId) {
  if (listId < 0 || listId > LIST_VERIFIED_COMPLETE)
    return 0;
  session_lock_lists(s);
  // A snapshot taken under the lock; it may change as soon as the lock is released.
  const int count = s->cs_lists.lists[listId].count;
  session_unlock_lists(s);
  return count;
}

// ---- Small shared helpers ----------------------------------------------------------------------

cte_name_map_config lists_name_config(cte_session_blk* s) {
  cte_name_map_config cfg;
  cfg.dirMode = s->cs_config.cs_dirHandlingMode;
  cfg.stripTargetPrefix = s->cs_config.cs_stripTargetPrefix;
  vartable* vt = s->cs_config.cs_configTable;
  if (vt != nullptr) {
    // Without a configuration table the target file name and subfolder keep the defaults of
    // cte_name_map_config.
    cte_clean_setting(var_get(vt, PROP_KEY_TARGET_FILE_NAME), false, cfg.targetFileName);
    cte_clean_setting(var_get(vt, PROP_KEY_SUBFOLDER), true, cfg.subfolder);
  }
  return cfg;
}

std::vector<std::string> lists_config_files(cte_session_blk* s) {
  vartable* vt = s->cs_config.cs_configTable;
  // An absent files value gives an empty vector rather than a split of nothing.
  const char* files = vt != nullptr ? var_get(vt, PROP_KEY_FILES) : nullptr;
  if (files == nullptr)
    return {};
  return cte_split_config_files(files);
}

// Regular files give 'F', directories 'D' and symbolic links 'L'. Every other type gives 0; for
// example, mode 0100644 gives 'F'.
uint8_t lists_file_type(unsigned mode) {
  if (S_ISREG(mode))
    return 'F';
  if (S_ISDIR(mode))
    return 'D';
  if (S_ISLNK(mode))
    return 'L';
  return 0;
}

void lists_free_requests(cte_session_blk* s) {
  file_request_verify* r = s->cs_lists.cs_fileRequestHead;
  while (r != nullptr) {
    file_request_verify* next = r->frv_next;
    // The collision name is released with free and the node with delete, matching how each was
    // allocated.
    free(r->frv_collisionName);
    delete r;
    r = next;
  }
  s->cs_lists.cs_fileRequestHead = nullptr;
  s->cs_lists.cs_fileRequestTail = nullptr;
  s->cs_lists.cs_file_request_count = 0;
  s->cs_lists.requestIndex.clear();
  // The private indexes exist only when the private state was created; they are cleared with the
  // request list so none of them keeps pointing at a freed node.
  if (cte_lists_private* priv = s->cs_lists.cs_listsPrivate; priv != nullptr) {
    priv->requestOrder.clear();
    priv->specialRequests.clear();
    priv->flatNames.clear();
  }
}

// ---- Finishing items ---------------------------------------------------------------------------

namespace {

// What is known of a failed item's local file before the locks are taken.
struct failure_status {
  bool missing = false;  // upload: the source is gone
  bool denied = false;   // its status failed for lack of permission
};

failure_status failed_item_status(cte_session_blk* s, const file_trans_block* item) {
  failure_status st;
  const char* name = item->ftb_header.file_name;
  // Items without a name or flagged as null transfers have no local file; both flags stay false.
  if (name == nullptr || (item->ftb_flags & FTB_FLAG_NULL_TRANSFER) != 0)
    return st;
  vuz_stat vs{};
  int rc;
  if (is_upload(s)) {
    const cte_file_io_interface& io = s->cs_config.cs_file_io_interface;
    // Upload looks through the session's file table, the same one the source was read with; its
    // stat follows links.
    rc = io.file_io_stat(io.client_context, name, &vs);
  } else {
    // Only paths inside the destination are looked at (a refused name is never touched).
    if (vuz_is_path_parentA(s->cs_config.cs_destinationDir, name) != 1)
      return st;
    rc = vuz_lstatA(name, &vs);
  }
  // errno is read right after the failed stat, before anything else can change it. ENOENT marks a
  // missing file only on upload. EACCES or EPERM mark a permission failure in either direction.
  if (rc != 0) {
    if (errno == ENOENT && is_upload(s))
      st.missing = true;
    if (errno == EACCES || errno == EPERM)
      st.denied = true;
  }
  return st;
}

// Counts a finished item. Caller holds the lists and the stats lock.
void count_finished_locked(cte_session_blk* s, file_trans_block* item, const failure_status& fs) {
  cte_stats_record& st = s->cs_statsData.cs_stats;
  const bool dir = is_dir(item);
  const uint64_t size = size_of(item);
  switch (item->ftb_disposition) {
    case FTB_STATE_TRANSFERRED:
      if (dir) {
        st.csr_directoriesTransferred++;
      } else {
        st.csr_filesTransferred++;
      }
      break;
    case FTB_STATE_SKIPPED:
    case FTB_STATE_SKIPPED_OTHER:
      if (dir) {
        st.csr_directoriesSkipped++;
      } else if (item->ftb_attempts < 1) {
        st.csr_filesSkipped++;
        item->ftb_bytes_skipped += size;
        st.csr_bytesSkipped += size;
      } else {
        // Sent in an earlier attempt: it is there, so it counts as transferred.
        item->ftb_disposition = FTB_STATE_TRANSFERRED;
        st.csr_filesTransferred++;
        item->ftb_bytes_transferred = size;
        st.csr_bytesSkipped += size;
      }
      break;
    case FTB_STATE_DELETED:
      if (dir) {
        st.csr_directoriesDeleted++;
      } else {
        st.csr_filesDeleted++;
        st.csr_bytesDeleted += size;
      }
      break;
    case FTB_STATE_FAILED:
    case FTB_STATE_FAILED_ANSWER:
      // A missing source counts only as missing, not as failed or as a permission error.
      if (fs.missing) {
        MIOB_TRACE(s->cs_miobp,
                   "Postfileprocessing: FILE_ERROR incrementing missing file count for '%s', "
                   "sequence %d\n",
                   item_name(item), item->ftb_seq);
        st.csr_missingFilesOrDirs++;
      } else {
        if (fs.denied || (item->ftb_flags & FTB_FLAG_NO_PERMISSION) != 0) {
          MIOB_TRACE(s->cs_miobp,
                     "Postfileprocessing: FILE_ERROR incrementing permission error file count "
                     "for '%s', sequence %d\n",
                     item_name(item), item->ftb_seq);
          st.csr_permsErrorCount++;
        }
        MIOB_TRACE(s->cs_miobp,
                   "Postfileprocessing: FILE_ERROR incrementing failed file count for '%s', "
                   "sequence %d\n",
                   item_name(item), item->ftb_seq);
        if (dir) {
          st.csr_failedDirectories++;
        } else {
          st.csr_failedFiles++;
        }
      }
      // The failed item's bytes are taken back out of the session total, clamped at zero. Every
      // failure, missing or not, counts as one unrecovered error.
      sub_clamped(st.csr_sessionBytesTransferred, item->ftb_bytes_transferred);
      st.csr_unrecoveredErrorCount++;
      break;
    default:
      break;
  }
}

// Drops what a finished item no longer needs (the verified-complete list keeps sequence, state,
// resume offset, byte counts, name, mode, size and modification time).
void compact_item(file_trans_block* item) {
  // Only finished, non-failed states are compacted. Failed and other items keep every field
  // because a later attempt sends them again.
  switch (item->ftb_disposition) {
    case FTB_STATE_TRANSFERRED:
    case FTB_STATE_SKIPPED:
    case FTB_STATE_DELETED:
    case FTB_STATE_SKIPPED_OTHER:
      break;
    default:
      return;  // kept whole: the next attempt sends it again
  }
  file_header& h = item->ftb_header;
  // Each pointer is set to null right after its free, and each length to 0, so nothing later sees
  // a released block.
  free(h.file_mapped_name);
  h.file_mapped_name = nullptr;
  free(h.file_linkdata);
  h.file_linkdata = nullptr;
  free(h.file_owner);
  h.file_owner = nullptr;
  free(h.file_group);
  h.file_group = nullptr;
  free(h.file_dacl);
  h.file_dacl = nullptr;
  h.file_dacl_len = 0;
  free(h.file_sacl);
  h.file_sacl = nullptr;
  free(h.file_dirinfo);
  h.file_dirinfo = nullptr;
  h.file_dirinfo_len = 0;
  free(item->ftb_preserve_name);
  item->ftb_preserve_name = nullptr;
  free(item->ftb_end_blk_info);
  item->ftb_end_blk_info = nullptr;
}

}  // namespace

void postfile_processing(cte_session_blk* s, file_trans_block* item) {
  if (item == nullptr)
    return;
  // An item not yet flagged finished is only parked on the completion list. It is counted when it
  // comes back here flagged finished.
  if ((item->ftb_flags & FTB_FLAG_FINISHED) == 0) {
    MIOB_TRACE(s->cs_miobp, "Enqueuing file '%s', sequence %d on the file completion list\n",
               item_name(item), item->ftb_seq);
    lists_append(s, LIST_COMPLETION, item);
    return;
  }
  MIOB_TRACE(s->cs_miobp, "Doing the file completion processing for file '%s', sequence %d\n",
             item_name(item), item->ftb_seq);
  failure_status fs;
  if (item->ftb_disposition == FTB_STATE_FAILED ||
      item->ftb_disposition == FTB_STATE_FAILED_ANSWER) {
    // The stat of the failed file runs before any lock is taken, so slow file I/O never holds the
    // lists lock.
    fs = failed_item_status(s, item);  // file I/O: no lock held
  }
  // Lock order is lists, then stats, the same as in the other functions here that take both.
  session_lock_lists(s);
  session_lock_stats(s);
  count_finished_locked(s, item, fs);
  session_unlock_stats(s);
  compact_item(item);
  lists_append_locked(s, LIST_VERIFIED_COMPLETE, item);
  // Upload waits on the completion list, download on the send list. The count is read under the
  // lock, but the completion check runs after the unlock, only when nothing is waiting.
  const int waiting =
      is_upload(s) ? s->cs_lists.lists[LIST_COMPLETION].count : s->cs_lists.lists[LIST_SEND].count;
  session_unlock_lists(s);
  if (waiting == 0)
    cte_lists_hooks_current().completionCheck(s);
}

// ---- Placing items -----------------------------------------------------------------------------

namespace {

// Counts an item as one file (with its bytes) or folder to transfer. Caller holds the stats lock.
void count_to_transfer_locked(cte_session_blk* s, const file_trans_block* item) {
  cte_stats_record& st = s->cs_statsData.cs_stats;
  // Directories count as folders. Every other type counts as a file, but only regular files add
  // bytes, so a symbolic link adds a file and no bytes.
  if (is_dir(item)) {
    st.csr_directoriesToTransfer++;
  } else {
    st.csr_filesToTransfer++;
    if (S_ISREG(item->ftb_header.file_mode))
      st.csr_bytesToTransfer += size_of(item);
  }
}

void place_on_verify(cte_session_blk* s, file_trans_block* item, bool count) {
  session_lock_lists(s);
  // The stats lock is taken inside the lists lock, matching the order used by postfile_processing.
  if (count) {
    session_lock_stats(s);
    count_to_transfer_locked(s, item);
    session_unlock_stats(s);
  }
  lists_append_locked(s, LIST_VERIFY, item);
  session_unlock_lists(s);
}

void finish_as(cte_session_blk* s, file_trans_block* item, int state) {
  item->ftb_disposition = static_cast<uint8_t>(state);
  // Setting FINISHED sends postfile_processing down the counting path instead of back onto the
  // completion list.
  item->ftb_flags |= FTB_FLAG_FINISHED;
  postfile_processing(s, item);
}

// Download: whether an item of this disposition ends up in the transferred, skipped or failed
// counts (and so must be counted as to transfer when it is placed).
bool counted_download(int disposition) {
  // Deletes, syncs and no-action items never reach the transferred, skipped or failed counts, so
  // they are not counted as to transfer either.
  return disposition != FTB_DISP_DELETE && disposition != FTB_DISP_SYNC &&
         disposition != FTB_DISP_NO_ACTION;
}

}  // namespace

void file_fail_unsent(cte_session_blk* s, file_trans_block* item) {
  if (item == nullptr)
    return;
  session_lock_stats(s);
  // Counted as to transfer first, so the failure that follows has a matching entry in the
  // to-transfer totals.
  count_to_transfer_locked(s, item);
  session_unlock_stats(s);
  finish_as(s, item, FTB_STATE_FAILED);
}

int file_enqueue_verify(cte_session_blk* s, file_trans_block* item, int action) {
  if (item == nullptr)
    return 0;
  const bool upload = is_upload(s);
  if (action == FILE_ENQUEUE_RETRY) {
    // With cs_fileRetryCount 3, the first three retries requeue the item and the fourth fails it.
    // A requeued item is not counted as to transfer again.
    item->ftb_retries++;
    if (item->ftb_retries > s->cs_config.cs_fileRetryCount) {
      MIOB_TRACE(s->cs_miobp, "Retry count exhausted for transmission of file '%s'\n",
                 item_name(item));
      finish_as(s, item, FTB_STATE_FAILED);
      return 0;
    }
    MIOB_TRACE(s->cs_miobp, "Placing file '%s' at the end of the %s list\n", item_name(item),
               upload ? "upload" : "download");
    session_lock_lists(s);
    session_lock_stats(s);
    // The bytes this attempt added to the session total are taken back out, and the item's own
    // count restarts at zero.
    sub_clamped(s->cs_statsData.cs_stats.csr_sessionBytesTransferred, item->ftb_bytes_transferred);
    session_unlock_stats(s);
    item->ftb_bytes_transferred = 0;
    lists_append_locked(s, LIST_VERIFY, item);
    session_unlock_lists(s);
    return 0;
  }

  if (upload) {
    item->ftb_flags |= FTB_FLAG_LISTED;
    place_on_verify(s, item, true);
    return 0;
  }

  const int disposition = item->ftb_disposition;
  if (disposition == FTB_DISP_SYNC) {
    // A sync item is freed here, so the caller must not use it after this call.
    manifest_ftb_free(item);
    return 0;
  }
  if (counted_download(disposition)) {
    session_lock_stats(s);
    count_to_transfer_locked(s, item);
    session_unlock_stats(s);
  }
  int rc = 0;
  switch (disposition) {
    case FTB_DISP_NEW:
    case FTB_DISP_SEND:
    case FTB_DISP_SEND_ATTRIBUTES:
      // A directory already created locally needs no data. It is answered with disposition SEND
      // and the finished flag, then counted as transferred; finish_as overwrites the disposition
      // with the state.
      if (disposition != FTB_DISP_SEND_ATTRIBUTES &&
          item->ftb_special_processing == FTB_SPECIAL_DIR_CREATED) {
        // Created here: nothing to send, answered "done".
        item->ftb_disposition = FTB_DISP_SEND;
        item->ftb_flags |= FTB_FLAG_FINISHED;
        rc = send_file_response(s, item);
        finish_as(s, item, FTB_STATE_TRANSFERRED);
        break;
      }
      MIOB_TRACE(s->cs_miobp, "Placing file '%s' at the end of the download list\n",
                 item_name(item));
      // Not counted here because the item was already counted above.
      place_on_verify(s, item, false);
      rc = send_file_response(s, item);
      break;
    case FTB_DISP_DELETE:
      finish_as(s, item, FTB_STATE_DELETED);
      break;
    case FTB_DISP_ERROR:
      rc = send_file_response(s, item);
      finish_as(s, item, FTB_STATE_FAILED_ANSWER);
      break;
    case FTB_DISP_NO_ACTION:
      // FTB_STATE_FINISHED matches no case in count_finished_locked, so a no-action item changes
      // no count.
      finish_as(s, item, FTB_STATE_FINISHED);
      break;
    default:
      // Every other disposition is answered and counted as skipped.
      rc = send_file_response(s, item);
      finish_as(s, item, FTB_STATE_SKIPPED);
      break;
  }
  return rc;
}

// ---- Per-file statistics -----------------------------------------------------------------------

file_transfer_stats* get_file_transferred_stats(CTE_SESSION s) {
  if (s == nullptr)
    return nullptr;
  session_lock_lists(s);
  MIOB_TRACE(s->cs_miobp, "Verify list count: %d, Send list count: %d, Completion list count: %d\n",
             s->cs_lists.lists[LIST_VERIFY].count, s->cs_lists.lists[LIST_SEND].count,
             s->cs_lists.lists[LIST_COMPLETION].count);
  file_transfer_stats* head = nullptr;
  file_transfer_stats* tail = nullptr;
  // The snapshot walks every list from verify to verified-complete under the lists lock. The
  // caller releases the result with free_file_transfer_stats.
  for (int listId = LIST_VERIFY; listId <= LIST_VERIFIED_COMPLETE; ++listId) {
    for (const file_trans_block* item = s->cs_lists.lists[listId].head; item != nullptr;
         item = item->ftb_next) {
      auto* fts = static_cast<file_transfer_stats*>(calloc(1, sizeof(file_transfer_stats)));
      // A failed allocation ends the walk of the current list only; the outer loop goes on with
      // the next list.
      if (fts == nullptr)
        break;
      fts->fts_disposition = item->ftb_disposition;
      fts->fts_chkpt_offset = item->ftb_chkpt_offset;
      fts->fts_bytes_transferred = item->ftb_bytes_transferred;
      fts->fts_bytes_skipped = item->ftb_bytes_skipped;
      fts->fts_file_size = item->ftb_header.file_size;
      fts->fts_file_type = lists_file_type(item->ftb_header.file_mode);
      fts->fts_mtime = item->ftb_header.file_mtime;
      std::string name;
      cte_clean_name(item_name(item), name);  // also turns "\" into "/"
      fts->fts_file_name = strdup(name.c_str());
      if (tail == nullptr) {
        head = fts;
      } else {
        tail->fts_next = fts;
      }
      tail = fts;
    }
  }
  session_unlock_lists(s);
  return head;
}

void free_file_transfer_stats(file_transfer_stats* list) {
  while (list != nullptr) {
    // The next pointer is read before the node is freed.
    file_transfer_stats* next = list->fts_next;
    free(list->fts_file_name);
    free(list);
    list = next;
  }
}

// ---- Restart lists -----------------------------------------------------------------------------

namespace {

bool transfer_and_manifest_complete(cte_session_blk* s) {
  // Both the transfer state and the manifest-complete flag must hold. The flag is read under the
  // control lock.
  if (!session_transfer_complete(s))
    return false;
  session_lock_control(s);
  const int complete = s->cs_control.cs_manifest_is_complete;
  session_unlock_control(s);
  return complete != 0;
}

// Caller holds the data lock. The stream counts as quiet with no work thread, or when it is done,
// idle or uninitialised.
bool file_stream_quiet(cte_session_blk* s) {
  const stream& str = s->cs_streams[FILE_STREAM];
  return str.str_workThreadId == THREADS_NONE || str.str_state == STR_THREAD_DONE ||
         str.str_state == STR_IDLE || str.str_state == STR_UNINITIALIZED;
}

}  // namespace

int buildFileCompletedList(CTE_SESSION s) {
  if (s == nullptr || !transfer_and_manifest_complete(s))
    return 0;
  bool quiet = false;
  // Polls up to 30 times, one second apart, releasing the data lock while sleeping so the stream
  // can finish.
  for (int i = 0; i < 30; ++i) {
    session_lock_data(s);
    quiet = file_stream_quiet(s);
    session_unlock_data(s);
    if (quiet)
      break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  file_trans_block* held = nullptr;
  session_lock_data(s);
  stream& fstr = s->cs_streams[FILE_STREAM];
  // The stream's current file is taken only when the stream is quiet. After the 30 seconds with a
  // still-busy stream, it is left in place.
  if (fstr.str_file != nullptr && file_stream_quiet(s)) {
    held = fstr.str_file;
    fstr.str_file = nullptr;
  }
  session_unlock_data(s);
  session_lock_lists(s);
  if (held != nullptr) {
    MIOB_TRACE(s->cs_miobp,
               "Wait for work thread shutdown completed with a remaining active file (%p)\n",
               static_cast<void*>(held));
    MIOB_TRACE(s->cs_miobp, "Remaining file name: '%s', \n", item_name(held));
    lists_append_locked(s, LIST_COMPLETION, held);
  }
  session_lock_stats(s);
  // After the wait, every item left on the completion, verify and send lists is marked failed and
  // finished. Each is counted as a failed file or directory and moved to the verified-complete
  // list, which becomes the restart list.
  for (int listId : {LIST_COMPLETION, LIST_VERIFY, LIST_SEND}) {
    while (file_trans_block* item = lists_pop_front_locked(s, listId)) {
      item->ftb_disposition = FTB_STATE_FAILED;
      item->ftb_flags |= FTB_FLAG_FINISHED;
      if (is_dir(item)) {
        s->cs_statsData.cs_stats.csr_failedDirectories++;
      } else {
        s->cs_statsData.cs_stats.csr_failedFiles++;
      }
      lists_append_locked(s, LIST_VERIFIED_COMPLETE, item);
    }
  }
  session_unlock_stats(s);
  session_unlock_lists(s);
  return 1;
}

file_trans_block* retrieveFileCompletedList(CTE_SESSION s) {
  if (s == nullptr || !transfer_and_manifest_complete(s))
    return nullptr;
  session_lock_lists(s);
  MIOB_TRACE(s->cs_miobp, "Returning %d items on the stateful restart list\n",
             s->cs_lists.lists[LIST_VERIFIED_COMPLETE].count);
  // Setting this flag hands the verified-complete items to the caller: lists_term then unlinks
  // them without freeing them.
  s->cs_lists.cs_manifestWasRetrieved = 1;
  file_trans_block* head = s->cs_lists.lists[LIST_VERIFIED_COMPLETE].head;
  session_unlock_lists(s);
  return head;
}

const file_trans_block* getFileCompletedList(CTE_SESSION s) {
  if (s == nullptr)
    return nullptr;
  session_lock_lists(s);
  // Unlike retrieveFileCompletedList, the flag is left alone, so lists_term still frees these
  // items.
  const file_trans_block* head = s->cs_lists.lists[LIST_VERIFIED_COMPLETE].head;
  session_unlock_lists(s);
  return head;
}

int setFileCompletedList(CTE_SESSION s, file_trans_block* list) {
  if (s == nullptr || list == nullptr)
    return 0;
  session_lock_control(s);
  const int state = s->cs_control.cs_sessionState;
  session_unlock_control(s);
  // A restart list is accepted only before the session reaches SES_ACTIVE, and only once.
  if (state >= SES_ACTIVE)
    return 0;
  session_lock_lists(s);
  if (s->cs_lists.cs_restartList != nullptr) {
    session_unlock_lists(s);
    return 0;
  }
  int count = 0;
  for (const file_trans_block* p = list; p != nullptr; p = p->ftb_next)
    ++count;
  // The session now holds the list: lists_term frees it with clear_file_trans_block_list.
  s->cs_lists.cs_restartList = list;
  MIOB_TRACE(s->cs_miobp, "The file completion list set contains %d files\n", count);
  session_unlock_lists(s);
  return 1;
}

void rebuildTransferStatsFromList(const file_trans_block* list, cte_stats_record* stats) {
  if (stats == nullptr)
    return;
  // Only these eleven counters are reset and rebuilt; every other counter in the record keeps its
  // value.
  stats->csr_filesToTransfer = 0;
  stats->csr_directoriesToTransfer = 0;
  stats->csr_filesTransferred = 0;
  stats->csr_directoriesTransferred = 0;
  stats->csr_filesSkipped = 0;
  stats->csr_directoriesSkipped = 0;
  stats->csr_failedFiles = 0;
  stats->csr_failedDirectories = 0;
  stats->csr_bytesToTransfer = 0;
  stats->csr_bytesSkipped = 0;
  stats->csr_totalBytesTransferred = 0;
  for (const file_trans_block* item = list; item != nullptr; item = item->ftb_next) {
    // Directories always count as to transfer and skipped, whatever their disposition, so
    // directoriesTransferred and failedDirectories stay 0.
    if (is_dir(item)) {
      stats->csr_directoriesToTransfer++;
      stats->csr_directoriesSkipped++;
      continue;
    }
    const uint64_t size = size_of(item);
    stats->csr_filesToTransfer++;
    stats->csr_bytesToTransfer += size;
    const int d = item->ftb_disposition;
    const bool skippedState = d == FTB_STATE_SKIPPED || d == FTB_STATE_SKIPPED_OTHER;
    // Example: a transferred file of size 100 plus a never-attempted skipped file of size 50 give
    // filesToTransfer 2, bytesToTransfer 150, filesTransferred 1 with that file's
    // bytes_transferred, and filesSkipped 1 with 50 bytes skipped. Any other state, deleted
    // included, counts as failed.
    if (d == FTB_STATE_TRANSFERRED || (skippedState && item->ftb_attempts >= 1)) {
      stats->csr_filesTransferred++;
      stats->csr_totalBytesTransferred += item->ftb_bytes_transferred;
    } else if (skippedState) {
      stats->csr_filesSkipped++;
      stats->csr_bytesSkipped += size;
    } else {
      stats->csr_failedFiles++;
    }
  }
}

void finalizeTransferStats(CTE_SESSION s) {
  if (s == nullptr)
    return;
  MIOB_TRACE(s->cs_miobp, "Finalizing stats\n");
  // Rebuilds the session totals from the verified-complete list, under the lists and stats locks
  // in that order.
  session_lock_lists(s);
  session_lock_stats(s);
  rebuildTransferStatsFromList(s->cs_lists.lists[LIST_VERIFIED_COMPLETE].head,
                               &s->cs_statsData.cs_stats);
  session_unlock_stats(s);
  session_unlock_lists(s);
}

void clear_file_trans_block_list(file_trans_block* list) {
  while (list != nullptr) {
    // The next pointer is read before manifest_ftb_free releases the node.
    file_trans_block* next = list->ftb_next;
    manifest_ftb_free(list);
    list = next;
  }
}

void lists_term(cte_session_blk* s) {
  if (s == nullptr)
    return;
  session_lock_lists(s);
  for (int listId = LIST_VERIFY; listId <= LIST_VERIFIED_COMPLETE; ++listId) {
    ftb_list& list = s->cs_lists.lists[listId];
    // The verified-complete items are freed only when the caller has not taken them through
    // retrieveFileCompletedList.
    if (listId != LIST_VERIFIED_COMPLETE || !s->cs_lists.cs_manifestWasRetrieved) {
      clear_file_trans_block_list(list.head);
    }
    list.head = nullptr;
    list.tail = nullptr;
    list.count = 0;
    list.bySeq.clear();
  }
  clear_file_trans_block_list(s->cs_lists.cs_restartList);
  s->cs_lists.cs_restartList = nullptr;
  // The requests are freed before the private state is deleted, because lists_free_requests clears
  // indexes held in that state.
  lists_free_requests(s);
  delete s->cs_lists.cs_listsPrivate;
  s->cs_lists.cs_listsPrivate = nullptr;
  session_unlock_lists(s);
}
