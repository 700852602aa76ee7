// Shared inside the lists and manifest modules (cte_lists.cpp, cte_manifest_upload.cpp,
// cte_manifest_download.cpp): their private state in the session block, the calls they make to
// the other session modules (replaceable by unit tests), and helpers used by more than one of
// them. Nothing outside these three files includes this header, except their unit tests.
#ifndef FERRYBOX_ENGINE_CTE_LISTS_PRIVATE_HPP
#define FERRYBOX_ENGINE_CTE_LISTS_PRIVATE_HPP

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/cte_names.hpp"
#include "engine/cte_session_internal.hpp"

// A warning through the block's error routine.
#define CTE_MIOB_WARN(miob, msgId, ...)                                                     \
  do {                                                                                      \
    const MIOB* miobw_ = (miob);                                                            \
    if (miobw_ != nullptr && miobw_->errorRtn != nullptr)                                   \
      miobw_->errorRtn(miobw_->errorCtx, (msgId), SEV_WARN, nullptr, nullptr, __VA_ARGS__); \
  } while (0)

// The module's own state, hanging off cs_lists.cs_listsPrivate (made on first use, freed by
// lists_term). Guarded by the lists lock.
struct cte_lists_private {
  // Predecessor of every listed item on each list (absent or null: the item is the head), so
  // that an item is unlinked without walking its list.
  std::unordered_map<const file_trans_block*, file_trans_block*> prev[4];
  // Download: the previous attempt's items by sequence (built on first use, consumed entries
  // erased; the items stay linked in cs_restartList and are freed with it).
  std::unordered_multimap<int, file_trans_block*> restartBySeq;
  bool restartIndexed = false;
  // Download: every sequence received so far (a repeated one is a protocol error).
  std::unordered_set<int> seenSeqs;
  // Download: the request list's order, for "the first request" among index hits.
  std::unordered_map<const file_request_verify*, size_t> requestOrder;
  size_t nextRequestOrder = 0;
  // Download: requests holding characters that isSameFile matches against '_' (scanned only for
  // received names with a '_').
  std::vector<file_request_verify*> specialRequests;
  // Download (flat mode): lower-cased mapped and collision names of requests in the manifest.
  std::unordered_multiset<std::string> flatNames;
  // Download: the local path of every item placed so far, and whether it is a folder.
  std::unordered_map<std::string, bool> placedPaths;
  // Upload: descriptors deflated so far, and the descriptor stream has been finished.
  int descriptorsSent = 0;
  int descriptorStreamDone = 0;
};

// The calls into the session shell and the data channel module. Tests replace them to drive
// one module on a bare block; the defaults call the real functions.
struct cte_lists_hooks {
  void (*terminate)(cte_session_blk* s, int code);
  void (*completionCheck)(cte_session_blk* s);
  void (*markManifestComplete)(cte_session_blk* s);
  int (*enqueueSend)(cte_session_blk* s, file_trans_block* item, int action);
  MANIFEST_BUFFER_RTN bufferRtn;
  // Sends an element with an empty text (DE_ACTIVATE_MANIFEST, DE_MANIFEST_TERMINATOR).
  int (*sendEmptyText)(stream* str, int type);
  void (*setStreamState)(stream* str, int state);
  void (*cleanupStream)(stream* str, int code);
};
const cte_lists_hooks& cte_lists_hooks_current();
// Replaces the hooks (null restores the defaults). Process-wide; tests only, before any
// session thread runs.
void cte_lists_set_hooks_for_testing(const cte_lists_hooks* hooks);

// The private state, made on first use. Caller holds the lists lock. Null when out of memory.
cte_lists_private* lists_private(cte_session_blk* s);

// Stats-free list primitives for callers that hold the lists lock.
void lists_append_locked(cte_session_blk* s, int listId, file_trans_block* item);
file_trans_block* lists_take_seq_locked(cte_session_blk* s, int listId, int seq);
file_trans_block* lists_pop_front_locked(cte_session_blk* s, int listId);

// The name mapping settings of the session.
cte_name_map_config lists_name_config(cte_session_blk* s);

// Upload: the files and folders named in the configuration table (never the ITC table).
std::vector<std::string> lists_config_files(cte_session_blk* s);

// Frees a request list.
void lists_free_requests(cte_session_blk* s);

// A regular file ('F'), folder ('D'), symbolic link ('L') or other (0), by mode.
uint8_t lists_file_type(unsigned mode);

// Upload: an item that is never described to the server (its source could not be read) is
// counted as one file or folder to transfer and finished as failed. No lock held.
void file_fail_unsent(cte_session_blk* s, file_trans_block* item);

// Download: deflates the item's response on the manifest stream, adds its resume offset to the
// skipped bytes, and consumes its predecessor on the restart list. 0, or the completion code
// the transfer was terminated with. No lock held.
int send_file_response(cte_session_blk* s, file_trans_block* item);

// Upload scan without a session stream: what generate_manifest_from_fs produces, one call per
// item in manifest order. Used by the manifest thread and by tests.
struct cte_scan_sink {
  // Takes the item (owned from then on). Non-zero stops the scan.
  virtual int append(file_trans_block* item) = 0;
  // Takes an item that could not be read (flag FTB_FLAG_UNREADABLE): it is in error and never
  // described to the server. The default hands it to append like any other. Non-zero stops
  // the scan.
  virtual int refuse(file_trans_block* item) { return append(item); }
  virtual ~cte_scan_sink() = default;
};
// Scans the names, appending every item through sink; *nextSeq is the next sequence number.
// Returns 0, or the completion code the scan ends with (17 missing file, 12 no memory).
int generate_manifest_from_fs(cte_session_blk* s, const std::vector<std::string>& names,
                              cte_scan_sink& sink, int* nextSeq);

#endif  // FERRYBOX_ENGINE_CTE_LISTS_PRIVATE_HPP
