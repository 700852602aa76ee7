// Download manifest: the requested names, the server's file descriptors (names, requests,
// collisions, dispositions, folders, resume checks), the file responses and the end of the
// descriptor stream.
//
// Every received name is cleaned and checked before it is used: a name that is empty, absolute,
// holds a "." or ".." component, a NUL or any other control character, or names a local path
// that an earlier item of the same transfer already took, fails its item (answered
// SKIPFILE_ERROR) and nothing is created or written for it, so a download never leaves its
// destination folder and never writes one file twice. An existing user file is never deleted to
// make room for a folder.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/cte_lists_private.hpp"
#include "messages/property_keys.hpp"
#include "util/fn_rtns.hpp"

namespace {

// Length of the end block. A resumed work file has its last bytes, up to this many, digested for
// the end block test, and only incoming files larger than this try to resume at all. Example: a
// 2,500,000-byte work file is checked from offset 1,500,000 for 1,000,000 bytes; a 400,000-byte
// one is checked from 0 for 400,000.
constexpr double kEndBlockSize = 1000000.0;  // end block of a resumed work file; resume floor
// Bounds both collision searches. Version 0 is the unchanged name, so at most kMaxVersions - 1
// renamed candidates are tried.
constexpr int kMaxVersions = 100000;         // collision versions tried before giving up

const char* item_name(const file_trans_block* item) {
  return item->ftb_header.file_name != nullptr ? item->ftb_header.file_name : "";
}

// The new text is copied before the old one is freed, so a failed strdup leaves the field holding
// its old text and returns false.
bool replace_text(char*& field, const std::string& value) {
  char* copy = strdup(value.c_str());
  if (copy == nullptr)
    return false;
  free(field);
  field = copy;
  return true;
}

// Copies at most CTE_PATH_SIZE - 1 bytes, cutting longer values without notice, and always ends
// the buffer with a NUL.
void copy_name(char (&out)[CTE_PATH_SIZE], const std::string& value) {
  const size_t n = std::min(value.size(), sizeof out - 1);
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
}

// ---- Requests ------------------------------------------------------------------------------

// Adds a request (caller holds the lists lock). Null when memory is short.
file_request_verify* add_request_locked(cte_session_blk* s, const std::string& name,
                                        const std::string& mapped, bool inManifest) {
  // Both the private state and the request are got before anything is linked, so a failure of
  // either leaves the list, its index and the counters unchanged.
  cte_lists_private* priv = lists_private(s);
  auto* r = new (std::nothrow) file_request_verify{};
  if (r == nullptr || priv == nullptr) {
    delete r;
    return nullptr;
  }
  copy_name(r->frv_filename, name);
  copy_name(r->frv_mappedName, mapped);
  r->frv_in_manifest = inManifest ? 1 : 0;
  CTESessionLists& l = s->cs_lists;
  if (l.cs_fileRequestTail == nullptr) {
    l.cs_fileRequestHead = r;
  } else {
    l.cs_fileRequestTail->frv_next = r;
  }
  l.cs_fileRequestTail = r;
  l.cs_file_request_count++;
  // The index is keyed by lower-cased text, so a received name finds its request regardless of
  // case; a mapped name equal to the name is not indexed twice.
  const std::string lname = cte_lower(r->frv_filename);
  const std::string lmapped = cte_lower(r->frv_mappedName);
  l.requestIndex.emplace(lname, r);
  if (!lmapped.empty() && lmapped != lname)
    l.requestIndex.emplace(lmapped, r);
  // Order numbers only grow, so the smallest order among several index hits is the request added
  // first.
  priv->requestOrder[r] = priv->nextRequestOrder++;
  // Kept apart because isSameFile can match these requests under a received name whose exact text
  // is not in the index.
  if (cte_has_replaceable_char(r->frv_filename) || cte_has_replaceable_char(r->frv_mappedName)) {
    priv->specialRequests.push_back(r);
  }
  // Only requests already in the manifest reserve their mapped name for the flat mode check; a
  // request marked later adds it through mark_in_manifest_locked.
  if (inManifest && r->frv_mappedName[0] != '\0')
    priv->flatNames.insert(lmapped);
  return r;
}

void mark_in_manifest_locked(cte_lists_private* priv, file_request_verify* r) {
  // Marking twice would insert the mapped name again into the multiset, and flat_collision would
  // then see a collision with the request's own name.
  if (r->frv_in_manifest)
    return;
  r->frv_in_manifest = 1;
  if (r->frv_mappedName[0] != '\0')
    priv->flatNames.insert(cte_lower(r->frv_mappedName));
}

// The request a received name belongs to: the first request not yet in the manifest whose name
// or mapped name is the same file (marked and returned); else the first request whose name or
// mapped name is a folder above the received name (marked, *folder set, null returned).
file_request_verify* mark_file_request_in_manifest(cte_session_blk* s, const std::string& name,
                                                   bool* folder) {
  *folder = false;
  // One lock covers the index, the order map and the marks, so the search and the mark happen
  // together; it is released before tracing.
  session_lock_lists(s);
  cte_lists_private* priv = lists_private(s);
  if (priv == nullptr) {
    session_unlock_lists(s);
    return nullptr;
  }
  const std::string lname = cte_lower(name);
  auto& index = s->cs_lists.requestIndex;
  file_request_verify* best = nullptr;
  size_t bestOrder = SIZE_MAX;
  // Requests already in the manifest are passed over, so repeated names are spread over repeated
  // requests. Example: requests "a.txt" with order 0 and 3; the first received "A.txt" takes order
  // 0, the second takes order 3.
  auto range = index.equal_range(lname);
  for (auto it = range.first; it != range.second; ++it) {
    file_request_verify* r = it->second;
    if (r->frv_in_manifest)
      continue;
    const size_t order = priv->requestOrder[r];
    if (order < bestOrder) {
      best = r;
      bestOrder = order;
    }
  }
  // The slower scan runs only when the index has no free match and the received name holds a '_';
  // the first match in request order wins.
  if (best == nullptr && name.find('_') != std::string::npos) {
    for (file_request_verify* r : priv->specialRequests) {
      if (r->frv_in_manifest)
        continue;
      if (isSameFile(r->frv_filename, name.c_str()) ||
          isSameFile(r->frv_mappedName, name.c_str())) {
        best = r;
        break;
      }
    }
  }
  if (best != nullptr) {
    mark_in_manifest_locked(priv, best);
    session_unlock_lists(s);
    MIOB_TRACE(s->cs_miobp, "Received manifest file '%s' found in request\n", name.c_str());
    return best;
  }
  // Folder requests: every folder above the received name, looked up by name.
  file_request_verify* above = nullptr;
  size_t aboveOrder = SIZE_MAX;
  // Each '/' ends one folder prefix to look up: for "docs/2020/a.txt" the keys "docs" and
  // "docs/2020". Unlike file matches, a folder request is taken even when already marked, so every
  // item below it matches it; the earliest request over all prefixes wins.
  for (size_t slash = lname.find('/'); slash != std::string::npos;
       slash = lname.find('/', slash + 1)) {
    auto folderRange = index.equal_range(lname.substr(0, slash));
    for (auto it = folderRange.first; it != folderRange.second; ++it) {
      const size_t order = priv->requestOrder[it->second];
      if (order < aboveOrder) {
        above = it->second;
        aboveOrder = order;
      }
    }
  }
  // The folder request is marked so the terminator counts it as found; null is still returned
  // because the item is not that request itself.
  if (above != nullptr) {
    mark_in_manifest_locked(priv, above);
    *folder = true;
  }
  session_unlock_lists(s);
  if (above != nullptr) {
    MIOB_TRACE(s->cs_miobp, "Received manifest folder '%s' found in request\n", name.c_str());
  }
  return nullptr;
}

// Flat mode: makes the received name's last component unique among the names already in the
// manifest. Returns the (possibly changed) name.
std::string flat_collision(cte_session_blk* s, file_request_verify* req, const std::string& name) {
  std::string stem, ext;
  bool hasExt = false;
  const size_t slash = name.rfind('/');
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  cte_split_extension(base, stem, ext, hasExt);
  session_lock_lists(s);
  cte_lists_private* priv = lists_private(s);
  if (priv == nullptr) {
    session_unlock_lists(s);
    return name;
  }
  // The request's own mapped name was put in flatNames when it was marked, so one copy of it is
  // not counted as a collision.
  const std::string own = req != nullptr ? cte_lower(req->frv_mappedName) : std::string();
  std::string chosen = base;
  int version = 0;
  for (; version < kMaxVersions; ++version) {
    chosen = cte_collision_name(stem, ext, hasExt, version);
    const std::string lc = cte_lower(chosen);
    // Example: flatNames holds "report.pdf" once from another item and the request's own mapped
    // name differs; version 0 counts 1, so version 1 is tried and taken when its lower-cased name
    // is free.
    size_t n = priv->flatNames.count(lc);
    if (n > 0 && req != nullptr && lc == own)
      --n;
    if (n == 0)
      break;
  }
  // The chosen name is reserved for later items, except when it is the request's own mapped name,
  // which is already there.
  const std::string lchosen = cte_lower(chosen);
  if (req == nullptr || lchosen != own)
    priv->flatNames.insert(lchosen);
  if (version > 0 && req != nullptr) {
    free(req->frv_collisionName);
    req->frv_collisionName = strdup(chosen.c_str());
  }
  session_unlock_lists(s);
  // Only the last component is replaced; the folders before it are kept.
  return version > 0 ? cte_replace_last_component(name, chosen) : name;
}

// ---- Local file system ---------------------------------------------------------------------

// Creates the missing folders of `path` (mode 0700). Never removes anything: a component that
// exists and is not a folder fails with ENOTDIR. 0, or -1 with errno.
int make_folders(const std::string& path) {
  if (path.empty())
    return 0;
  // The scan starts past a leading '/', so "/a/b" first tests "/a"; "a/b/c" tests "a", "a/b" and
  // "a/b/c" in turn.
  size_t pos = path[0] == '/' ? 1 : 0;
  for (;;) {
    const size_t slash = path.find('/', pos);
    const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
    vuz_stat st{};
    if (vuz_statA(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.dst_mode)) {
        errno = ENOTDIR;
        return -1;
      }
    } else if (errno == ENOENT) {
      // EEXIST is accepted because the folder may appear between the stat and the mkdir; any other
      // mkdir or stat failure returns -1 with errno from that call.
      if (vuz_mkdirA(part.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    } else {
      return -1;
    }
    if (slash == std::string::npos)
      return 0;
    pos = slash + 1;
  }
}

void remove_file(const char* path, const char* prefix) {
  char name[CTE_PATH_SIZE];
  // When the companion name cannot be built nothing is removed; a failed unlink is ignored.
  if (make_filename(path, prefix, name, sizeof name))
    vuz_unlinkA(name);
}

// Version mode: the first of "name", "stem (1).ext", "stem (2).ext", ... that does not exist or
// is a regular file of the incoming size and time. False when none of kMaxVersions fits.
bool local_collision(const file_trans_block* item, std::string& local, int* version) {
  const std::string dir = cte_parent_path(local);
  const std::string base = local.substr(local.rfind('/') + 1);
  std::string stem, ext;
  bool hasExt = false;
  cte_split_extension(base, stem, ext, hasExt);
  for (int v = 0; v < kMaxVersions; ++v) {
    const std::string candidate = cte_collision_name(stem, ext, hasExt, v);
    // A root parent gives "/name" rather than "//name"; a path with no folder gives the bare
    // candidate.
    const std::string path = dir.empty() ? candidate : (dir == "/" ? "/" : dir + "/") + candidate;
    vuz_stat st{};
    // lstat, so a symbolic link at a candidate is judged as itself and skipped as not regular. A
    // candidate whose lstat fails other than with ENOENT is skipped too, never taken.
    if (vuz_lstatA(path.c_str(), &st) != 0) {
      if (errno != ENOENT)
        continue;
    } else if (!(S_ISREG(st.dst_mode) && st.dst_size == item->ftb_header.file_size &&
                 st.dst_mtime == item->ftb_header.file_mtime)) {
      continue;
    }
    // Reusing a regular file of the same size and time lets the default disposition rule skip it
    // later instead of writing another copy.
    local = path;
    *version = v;
    return true;
  }
  return false;
}

// Checks a checkpoint left by an earlier attempt and, when it is valid, sets the resume offset
// and the end block of the work file.
void validate_checkpoint(cte_session_blk* s, file_trans_block* item, const std::string& local) {
  char chkpt[CTE_PATH_SIZE];
  char work[CTE_PATH_SIZE];
  // Without both companion names nothing is checked, and the item stays without resume as the
  // caller left it.
  if (!make_filename(local.c_str(), CTE_CHKPT_FILE_PREFIX, chkpt, sizeof chkpt) ||
      !make_filename(local.c_str(), CTE_WORK_FILE_PREFIX, work, sizeof work)) {
    return;
  }
  const file_header& h = item->ftb_header;
  chkpt_info ci{};
  vuz_stat ws{};
  // The checkpoint must read back (result 1) and match the incoming file's size, time, CRC, device
  // and inode, and the work file must be a regular file no longer than the incoming one; any
  // mismatch deletes both companions so the file is written from zero.
  const bool valid = manifest_read_chkpt_info(chkpt, &ci) == 1 && ci.ckpt_size == h.file_size &&
                     static_cast<int64_t>(ci.ckpt_mtime) == h.file_mtime &&
                     ci.ckpt_crc == h.file_crc && ci.chkp_device_id == h.file_device_id &&
                     ci.ckpt_inode_number == h.file_inode_number && vuz_lstatA(work, &ws) == 0 &&
                     S_ISREG(ws.dst_mode) && ws.dst_size <= h.file_size;
  if (!valid) {
    vuz_unlinkA(chkpt);
    vuz_unlinkA(work);
    return;
  }
  item->ftb_flags |= FTB_FLAG_RESUME;
  // The resume offset is the work file's current length; send_file_response later adds it to the
  // skipped bytes. An empty work file resumes at 0 with no end block.
  item->ftb_chkpt_offset = ws.dst_size;
  MIOB_TRACE(s->cs_miobp, "The checkpoint info is valid for file '%s', offset=%.0f\n",
             local.c_str(), item->ftb_chkpt_offset);
  if (ws.dst_size <= 0)
    return;
  const double offset = std::max(0.0, ws.dst_size - kEndBlockSize);
  // At most kEndBlockSize, so the cast to int cannot overflow.
  const int length = static_cast<int>(ws.dst_size - offset);
  MIOB_TRACE(s->cs_miobp,
             "Performing end block test on work file '%s' using offset=%.0f and length=%d\n", work,
             offset, length);
  unsigned char digest[EVP_MAX_MD_SIZE];
  const int len = manifest_get_message_digest(work, "SHA1", length, digest, offset,
                                              &s->cs_config.cs_file_io_interface);
  bool ok = true;
  if (len < 0) {
    CTE_MIOB_WARN(s->cs_miobp, 30276, "file='%s' err='%s'", work, std::strerror(errno));
    ok = false;
  } else if (len > EB_DIGEST_MAX) {
    CTE_MIOB_WARN(s->cs_miobp, 30277, "file='%s' mdlen='%d' mxlen='%d'", work, len, EB_DIGEST_MAX);
    ok = false;
  }
  end_block_info* eb = nullptr;
  if (ok) {
    eb = static_cast<end_block_info*>(calloc(1, sizeof(end_block_info)));
    if (eb == nullptr) {
      CTE_MIOB_WARN(s->cs_miobp, 30279, "file='%s'", work);
      ok = false;
    }
  }
  // Every failure of the test clears the resume flag and offset together and deletes both
  // companions, so no unchecked resume is sent.
  if (!ok) {
    // Start over: no stale bytes may survive in the work file.
    item->ftb_flags &= ~FTB_FLAG_RESUME;
    item->ftb_chkpt_offset = 0;
    vuz_unlinkA(chkpt);
    vuz_unlinkA(work);
    MIOB_TRACE(s->cs_miobp,
               "Reset of checkpoint offset for work file '%s' due to failed end block test", work);
    return;
  }
  eb->eb_offset = static_cast<int64_t>(offset);
  eb->eb_len = static_cast<uint32_t>(length);
  eb->eb_digest_type = SHA1_END_BLK_DIGEST_TYPE;
  std::memcpy(eb->eb_digest, digest, static_cast<size_t>(len));
  free(item->ftb_end_blk_info);
  item->ftb_end_blk_info = eb;
}

// Fails an item whose name cannot be used; nothing is created for it. The name is shown with
// its control characters escaped.
int refuse_item(cte_session_blk* s, file_trans_block* item, const std::string& name,
                const char* reason) {
  // The item keeps its received name, gets disposition error and is still enqueued, so it is
  // answered and counted like any other item; the enqueue result is returned.
  const std::string text = std::string(reason) + ": '" + cte_printable_name(name) + "'";
  MIOB_ERROR(s->cs_miobp, MANIFEST_MSG_MALFORMED, "kind='%s' reason='%s'", "file descriptor",
             text.c_str());
  item->ftb_disposition = FTB_DISP_ERROR;
  return file_enqueue_verify(s, item, FILE_ENQUEUE_NEW);
}

// Claims a local path for an item of this attempt. A path already claimed by an earlier item is
// refused (nothing is written twice in one transfer), except a folder named again, which only
// finds its folder in place.
bool claim_local_path(cte_session_blk* s, const std::string& local, bool folder) {
  session_lock_lists(s);
  cte_lists_private* priv = lists_private(s);
  bool ok = false;
  if (priv != nullptr) {
    // The first item to claim a path wins. A repeat is allowed only when the earlier and the
    // current item are both folders. Example: "a" as a folder then "a" as a file is refused; "a"
    // as a folder twice is allowed. Without private state every claim is refused.
    const auto [it, inserted] = priv->placedPaths.emplace(local, folder);
    ok = inserted || (folder && it->second);
  }
  session_unlock_lists(s);
  return ok;
}

// Decides a send of a folder: it exists, or is created here; never made by deleting a file.
void prepare_folder(cte_session_blk* s, file_trans_block* item, bool exists) {
  // The item's name is the local path by now; a trailing "/." is dropped so the folder is made
  // under its own name.
  std::string path = item_name(item);
  if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0) {
    path.resize(path.size() - 2);
    replace_text(item->ftb_header.file_name, path);
  }
  // An existing folder needs nothing: with FTB_SPECIAL_NORMAL, what exists at the path is a
  // folder.
  if (exists && item->ftb_special_processing == FTB_SPECIAL_NORMAL)
    return;
  // A non-folder stands in the path's way: the folder fails with EEXIST rather than deleting what
  // is there.
  if (item->ftb_special_processing == FTB_SPECIAL_DIR_OVER_FILE) {
    MIOB_ERROR(s->cs_miobp, 30199, "name='%s' err='%s'", path.c_str(), std::strerror(EEXIST));
    item->ftb_special_processing = FTB_SPECIAL_DIR_FAILED;
    item->ftb_disposition = FTB_DISP_ERROR;
    return;
  }
  if (make_folders(path) != 0) {
    MIOB_ERROR(s->cs_miobp, 30199, "name='%s' err='%s'", path.c_str(), std::strerror(errno));
    item->ftb_special_processing = FTB_SPECIAL_DIR_FAILED;
    item->ftb_disposition = FTB_DISP_ERROR;
    return;
  }
  // Records a folder of mode 0700, the mode make_folders creates with.
  item->ftb_orig_attributes = 040700;
  item->ftb_special_processing = FTB_SPECIAL_DIR_CREATED;
}

}  // namespace

// ---- Creation: the requested names
// ---------------------------------------------------------------

int build_manifest_validator(cte_session_blk* s) {
  // Only receiving sessions build requests; any other direction succeeds with nothing to do.
  if (s->cs_config.cs_transferDirection != TRANSFER_RECEIVE)
    return 1;
  vartable* vt = s->cs_config.cs_configTable;
  const char* files = vt != nullptr ? var_get(vt, PROP_KEY_FILES) : nullptr;
  std::vector<std::string> names = cte_split_config_files(files != nullptr ? files : "");
  std::string subfolder;
  // The subfolder is put before each name not already under it, and the joined list is written
  // back to the configuration so the rest of the session sees the same names.
  if (vt != nullptr && cte_clean_setting(var_get(vt, PROP_KEY_SUBFOLDER), true, subfolder)) {
    for (std::string& name : names) {
      if (!cte_path_has_prefix(name, subfolder))
        name = subfolder + "/" + name;
    }
    var_set(vt, PROP_KEY_FILES, cte_join_config_files(names).c_str());
  }
  const cte_name_map_config cfg = lists_name_config(s);
  session_lock_lists(s);
  for (const std::string& raw : names) {
    std::string name;
    // Names are cleaned and a leading '/' removed, so requests are relative like the received
    // names they are matched against.
    cte_clean_name(raw, name);
    if (!name.empty() && name[0] == '/')
      name.erase(0, 1);
    std::string mapped;
    // A name that cannot be mapped keeps an empty mapped name and is matched by its own name only.
    if (!cte_manifest_name(cfg, name, mapped, s->cs_miobp))
      mapped.clear();
    // The lock is released before the error is issued; requests added before the failure stay in
    // the list.
    if (add_request_locked(s, name, mapped, false) == nullptr) {
      session_unlock_lists(s);
      MIOB_ERROR(s->cs_miobp, MANIFEST_MSG_NO_MEMORY, "%s", "");
      return 0;
    }
  }
  session_unlock_lists(s);
  return 1;
}

// ---- Dispositions ----------------------------------------------------------------------------

int get_transfer_disposition(cte_session_blk* s, file_trans_block* item,
                             const vuz_stat* localStatus) {
  // The default rule returns SEND or SKIP; errors go into the item's own disposition, which the
  // caller checks after the call.
  item->ftb_special_processing = FTB_SPECIAL_NORMAL;
  const unsigned mode = item->ftb_header.file_mode;
  const char* name = item_name(item);
  if (S_ISDIR(mode)) {
    MIOB_TRACE(s->cs_miobp, "Checking to see if directory \"%s\" should be sent\n", name);
    if (localStatus == nullptr) {
      MIOB_TRACE(s->cs_miobp, "\tYes, the directory does not exist here.\n");
      return FTB_DISP_SEND;
    }
    // Only an existing folder skips a folder; a file at the path still returns SEND, which the
    // caller turns into a directory-over-file case.
    if (S_ISDIR(localStatus->dst_mode)) {
      MIOB_TRACE(s->cs_miobp, "\tNo, directory already exists on this target\n");
      return FTB_DISP_SKIP;
    }
    return FTB_DISP_SEND;
  }
  // Links, character and block devices, FIFOs and other types each get their own message; the item
  // is marked error while SKIP is returned, and the caller keeps the error.
  if (!S_ISREG(mode)) {
    unsigned id = 41123;
    if (S_ISLNK(mode)) {
      id = 41119;
    } else if (S_ISCHR(mode)) {
      id = 41120;
    } else if (S_ISBLK(mode)) {
      id = 41121;
    } else if (S_ISFIFO(mode)) {
      id = 41122;
    }
    MIOB_ERROR(s->cs_miobp, id, "file='%s'", name);
    item->ftb_disposition = FTB_DISP_ERROR;
    return FTB_DISP_SKIP;
  }
  MIOB_TRACE(s->cs_miobp, "Checking to see if regular file \"%s\" should be sent\n", name);
  if (localStatus == nullptr) {
    MIOB_TRACE(s->cs_miobp, "\tYes, the file does not exist on this target\n");
    return FTB_DISP_SEND;
  }
  // An existing regular file is skipped only when both size and time equal the incoming header's.
  // Example: local 100 bytes at time T against incoming 100 bytes at T is skipped; 101 bytes or
  // another time is sent.
  if (S_ISREG(localStatus->dst_mode)) {
    if (localStatus->dst_size == item->ftb_header.file_size &&
        localStatus->dst_mtime == item->ftb_header.file_mtime) {
      MIOB_TRACE(s->cs_miobp, "\tNo - timestamps and sizes match\n");
      return FTB_DISP_SKIP;
    }
    MIOB_TRACE(s->cs_miobp, "\tYes - timestamps or sizes don't match\n");
    return FTB_DISP_SEND;
  }
  if (!S_ISDIR(localStatus->dst_mode)) {
    MIOB_TRACE(s->cs_miobp, "\tYes - target is not a regular file or a directory\n");
  }
  return FTB_DISP_SEND;
}

// ---- Responses -------------------------------------------------------------------------------

int send_file_response(cte_session_blk* s, file_trans_block* item) {
  const cte_lists_hooks& hooks = cte_lists_hooks_current();
  // The response goes only on the manifest or file stream and needs that stream's manifest
  // context; otherwise the transfer ends with 62.
  const int streamId = s->cs_data.cs_manifestStreamId;
  stream* str =
      (streamId == MANIFEST_STREAM || streamId == FILE_STREAM) ? &s->cs_streams[streamId] : nullptr;
  manifest_context* ctx = str != nullptr ? str->str_manifestCtx : nullptr;
  if (ctx == nullptr) {
    hooks.terminate(s, 62);
    return 62;
  }
  const int code = manifest_response_code(item);
  const int rc = manifest_deflate_file_response(ctx, item, hooks.bufferRtn, str);
  if (rc != 0) {
    // No buffer ends the transfer with 12, any other deflate failure with 62, and the same code is
    // returned.
    const int completion = rc == MANIFEST_RC_NO_BUFFER ? 12 : 62;
    hooks.terminate(s, completion);
    return completion;
  }
  // A resumed file counts its resume offset as skipped, in the session totals under the stats lock
  // and in the item's own count.
  if (item->ftb_chkpt_offset > 0) {
    const uint64_t offset = static_cast<uint64_t>(item->ftb_chkpt_offset);
    session_lock_stats(s);
    s->cs_statsData.cs_stats.csr_bytesSkipped += offset;
    session_unlock_stats(s);
    item->ftb_bytes_skipped += offset;
  }
  // The same item of the previous attempt, matched by sequence and name.
  session_lock_lists(s);
  cte_lists_private* priv = lists_private(s);
  bool haveRestart = false;
  bool found = false;
  bool transferred = false;
  if (priv != nullptr && s->cs_lists.cs_restartList != nullptr) {
    haveRestart = true;
    // The restart list is indexed by sequence once, by the first response that finds it; a
    // multimap because one sequence may appear more than once.
    if (!priv->restartIndexed) {
      for (file_trans_block* p = s->cs_lists.cs_restartList; p != nullptr; p = p->ftb_next) {
        priv->restartBySeq.emplace(p->ftb_seq, p);
      }
      priv->restartIndexed = true;
    }
    auto range = priv->restartBySeq.equal_range(item->ftb_seq);
    for (auto it = range.first; it != range.second; ++it) {
      const file_trans_block* old = it->second;
      if (std::strcmp(item_name(old), item_name(item)) != 0)
        continue;
      const int d = old->ftb_disposition;
      // Counted as done before when the old item was transferred, or skipped after at least one
      // attempt; such an item carries one more attempt.
      transferred =
          d == FTB_STATE_TRANSFERRED ||
          ((d == FTB_STATE_SKIPPED || d == FTB_STATE_SKIPPED_OTHER) && old->ftb_attempts >= 1);
      found = true;
      // The matched entry is erased so it is consumed once; the old item stays on cs_restartList
      // and is freed with it.
      priv->restartBySeq.erase(it);
      break;
    }
  }
  session_unlock_lists(s);
  if (found && transferred) {
    MIOB_TRACE(s->cs_miobp, "File '%s', sequence %d was downloaded in previous attempt\n",
               item_name(item), item->ftb_seq);
    MIOB_TRACE(s->cs_miobp, "Found File '%s', sequence %d was downloaded in previous attempt\n",
               item_name(item), item->ftb_seq);
    item->ftb_attempts++;
  } else if (haveRestart && !found) {
    MIOB_TRACE(s->cs_miobp, "Did not find file '%s', sequence %d on the completed list\n",
               item_name(item), item->ftb_seq);
  }
  MIOB_TRACE(
      s->cs_miobp, "Buffered file response for %s: disposition=%s, sequence=%d, chkpt_off=%.0f\n",
      item_name(item), manifest_response_code_name(code), item->ftb_seq, item->ftb_chkpt_offset);
  return 0;
}

// ---- Descriptors -------------------------------------------------------------------------------

int file_info_from_agent(void* session, file_trans_block* item) {
  // Called once per inflated descriptor, as the callback of manifest_inflate_file_descriptors with
  // the session as context. Each item is either freed or enqueued, and the result is 0, the
  // enqueue result, or the code the transfer is terminated with.
  auto* s = static_cast<cte_session_blk*>(session);
  if (item == nullptr)
    return 0;
  if (session_transfer_complete(s)) {
    manifest_ftb_free(item);
    return 0;
  }
  if (item->ftb_disposition == FTB_DISP_SYNC) {
    MIOB_TRACE(s->cs_miobp,
               "Ignoring syncronization info for file '%s': Synchronization is unsupported\n",
               item_name(item));
    manifest_ftb_free(item);
    return 0;
  }
  session_lock_lists(s);
  cte_lists_private* priv = lists_private(s);
  // Sequences are recorded under the lists lock; a repeat, or no private state, is malformed input
  // that ends the transfer with 38.
  const bool repeated = priv == nullptr || !priv->seenSeqs.insert(item->ftb_seq).second;
  session_unlock_lists(s);
  if (repeated) {
    MIOB_ERROR(s->cs_miobp, MANIFEST_MSG_MALFORMED, "kind='%s' reason='%s'", "file descriptor",
               priv == nullptr ? "no memory" : "repeated sequence number");
    manifest_ftb_free(item);
    cte_lists_hooks_current().terminate(s, 38);
    return 38;
  }
  item->ftb_stream_id = FILE_STREAM;

  // The name: cleaned, optionally without its first folder, relative.
  std::string name;
  // A false result refuses the item below, with the other names that cannot stay inside the
  // destination.
  const bool fits = cte_clean_name(item_name(item), name);
  MIOB_TRACE(s->cs_miobp, "unstripped file name '%s'\n", name.c_str());
  // Stripping removes the first component; a name with no '/' becomes empty and is left to the
  // checks below.
  if (s->cs_config.cs_stripBaseDirs != 0) {
    const size_t slash = name.find('/');
    if (slash == std::string::npos) {
      name.clear();
      MIOB_TRACE(s->cs_miobp, "stripped first directory from file name results in no file\n");
    } else {
      name.erase(0, slash + 1);
      MIOB_TRACE(s->cs_miobp, "stripped first directory from file name '%s'\n", name.c_str());
    }
  }
  // An absolute name is refused below like any other name that could leave the destination.
  if (S_ISDIR(item->ftb_header.file_mode) && name.size() > 2 &&
      name.compare(name.size() - 2, 2, "/.") == 0) {
    name.resize(name.size() - 2);  // "dir/." names the folder itself
  }
  // The decoded name stops at its first NUL, so the shown name is the part before it.
  if ((item->ftb_flags & FTB_FLAG_NAME_HOLDS_NUL) != 0) {
    return refuse_item(s, item, name, "the name holds a NUL byte (shown up to it)");
  }
  if (cte_name_has_control(name)) {
    return refuse_item(s, item, name, "the name holds a control character");
  }
  // All three checks refuse before any request is marked or any local path is looked at.
  if (!fits || !cte_name_is_safe(name)) {
    return refuse_item(s, item, name, "the name does not stay inside the destination folder");
  }

  bool folderMatch = false;
  file_request_verify* req = mark_file_request_in_manifest(s, name, &folderMatch);
  // In flat mode the name is made unique after matching, so the matched request's own mapped name
  // is discounted.
  if (s->cs_config.cs_dirHandlingMode == DIR_FLAT)
    name = flat_collision(s, req, name);
  // A received name that no request covers becomes a request already in the manifest, so the
  // terminator counts it as found.
  if (req == nullptr && !folderMatch) {
    session_lock_lists(s);
    add_request_locked(s, name, name, true);
    session_unlock_lists(s);
  }
  std::string local;
  char joined[CTE_PATH_SIZE];
  const int jrc = fn_join(s->cs_config.cs_destinationDir, name.c_str(), joined, sizeof joined);
  if (jrc < 0)
    return refuse_item(s, item, name, "the local path is too long");
  local = joined;
  const bool regular = S_ISREG(item->ftb_header.file_mode);
  // Version mode applies only to regular files of a real transfer. Example: "dest/a.txt" exists
  // with another size and version 1 is free, so local becomes the version 1 path and the mapped
  // name's last component is changed to match.
  if (s->cs_config.cs_fileCollisionHandlingMode == COLLISION_HANDLING_VERSION && regular &&
      !s->cs_config.cs_nullTransfer) {
    int version = 0;
    if (!local_collision(item, local, &version)) {
      return refuse_item(s, item, name, "no free version of the name");
    }
    if (version > 0) {
      const std::string last = local.substr(local.rfind('/') + 1);
      const char* mapped = item->ftb_header.file_mapped_name;
      replace_text(item->ftb_header.file_mapped_name,
                   cte_replace_last_component(mapped != nullptr ? mapped : name, last));
    }
  }
  // The containment check runs on the final local path, after the join and any new version, and
  // the path must not exceed CTE_NAME_MAX.
  if (vuz_is_path_parentA(s->cs_config.cs_destinationDir, local.c_str()) != 1 ||
      local.size() > CTE_NAME_MAX) {
    return refuse_item(s, item, name, "the name does not stay inside the destination folder");
  }
  // A null transfer writes nothing, so it claims no path.
  if (!s->cs_config.cs_nullTransfer &&
      !claim_local_path(s, local, S_ISDIR(item->ftb_header.file_mode))) {
    return refuse_item(s, item, name, "an earlier item of this transfer has the same local name");
  }
  // From here the item's name is the local path, which the later steps and prepare_folder use.
  // Without memory for it the item is freed and the transfer ends with 12.
  if (!replace_text(item->ftb_header.file_name, local)) {
    MIOB_ERROR(s->cs_miobp, MANIFEST_MSG_NO_MEMORY, "%s", "");
    manifest_ftb_free(item);
    cte_lists_hooks_current().terminate(s, 12);
    return 12;
  }

  const int decided = item->ftb_disposition;
  // A disposition already set on the descriptor skips every local check; the item is enqueued as
  // it came.
  if (decided == FTB_DISP_SKIP || decided == FTB_DISP_ERROR || decided == FTB_DISP_SKIP_OTHER) {
    return file_enqueue_verify(s, item, FILE_ENQUEUE_NEW);
  }

  // A null transfer looks at nothing on disk: regular files are sent with the null-transfer flag
  // and without the listed flag, everything else is skipped.
  if (s->cs_config.cs_nullTransfer) {
    if (regular) {
      MIOB_TRACE(s->cs_miobp, "\tNull transfer specified\n");
      MIOB_TRACE(s->cs_miobp, "\tYes, null transfer specified\n");
      item->ftb_disposition = FTB_DISP_SEND;
      item->ftb_flags |= FTB_FLAG_NULL_TRANSFER;
      item->ftb_flags &= ~FTB_FLAG_LISTED;
    } else {
      item->ftb_disposition = FTB_DISP_SKIP;
    }
    return file_enqueue_verify(s, item, FILE_ENQUEUE_NEW);
  }

  vuz_stat st{};
  bool exists = false;
  // lstat, so a symbolic link at the path is seen as itself; an existing entry marks the item
  // listed and keeps its mode. A stat failure other than ENOENT makes the item an error.
  if (vuz_lstatA(local.c_str(), &st) == 0) {
    exists = true;
    item->ftb_flags |= FTB_FLAG_LISTED;
    item->ftb_orig_attributes = st.dst_mode;
  } else if (errno != ENOENT) {
    const int err = errno;
    MIOB_TRACE(s->cs_miobp, "Unable to stat file '%s': %s\n", local.c_str(), std::strerror(err));
    MIOB_ERROR(s->cs_miobp, 41118, "file='%s' err='%s'", local.c_str(), std::strerror(err));
    item->ftb_disposition = FTB_DISP_ERROR;
    return file_enqueue_verify(s, item, FILE_ENQUEUE_NEW);
  }
  // The session's own rule replaces the default when set; the compare method may then change its
  // result, but never for an item the rule marked error.
  CTE_FILE_DISPOSITION_RTN rule =
      s->cs_getFileDisposition != nullptr ? s->cs_getFileDisposition : get_transfer_disposition;
  int disposition = rule(s, item, exists ? &st : nullptr);
  if (item->ftb_disposition == FTB_DISP_ERROR) {
    disposition = FTB_DISP_ERROR;  // links, devices and FIFOs are never made here
  } else if (s->cs_manifestCompareMethod != nullptr) {
    disposition = s->cs_manifestCompareMethod(s, item, exists ? &st : nullptr, disposition);
  }
  item->ftb_disposition = static_cast<uint8_t>(disposition);
  const bool folder = S_ISDIR(item->ftb_header.file_mode);
  if (disposition == FTB_DISP_SEND) {
    item->ftb_special_processing = FTB_SPECIAL_NORMAL;
    if (exists) {
      // A send onto an entry of the other kind is recorded here; prepare_folder refuses the
      // directory-over-file case.
      if (!folder && S_ISDIR(st.dst_mode)) {
        MIOB_TRACE(s->cs_miobp, "\tYes, but the file will overlay a directory\n");
        item->ftb_special_processing = FTB_SPECIAL_FILE_OVER_DIR;
      } else if (folder && !S_ISDIR(st.dst_mode)) {
        MIOB_TRACE(s->cs_miobp, "\tYes, but the directory will overlay a non-directory file\n");
        item->ftb_special_processing = FTB_SPECIAL_DIR_OVER_FILE;
      }
    }
  }
  if (disposition == FTB_DISP_SKIP) {
    // A skipped file loses any checkpoint left for it.
    remove_file(local.c_str(), CTE_CHKPT_FILE_PREFIX);
  } else if (disposition == FTB_DISP_SEND && folder) {
    prepare_folder(s, item, exists);
  } else if (disposition == FTB_DISP_SEND && regular) {
    // Each regular send starts at offset 0; only checkpoint candidates larger than kEndBlockSize
    // may get a resume offset, others lose their work file and the candidate flag.
    item->ftb_chkpt_offset = 0;
    if (item->ftb_header.file_chkpt_candidate && item->ftb_header.file_size > kEndBlockSize) {
      validate_checkpoint(s, item, local);
    } else {
      remove_file(local.c_str(), CTE_WORK_FILE_PREFIX);
      item->ftb_header.file_chkpt_candidate = 0;
    }
    const std::string parent = cte_parent_path(local);
    // A failure to create the parent folders is only traced; the item is enqueued either way.
    if (make_folders(parent) != 0) {
      MIOB_TRACE(s->cs_miobp, "Unable to create the folders of '%s': %s\n", local.c_str(),
                 std::strerror(errno));
    }
  }
  return file_enqueue_verify(s, item, FILE_ENQUEUE_NEW);
}

// ---- The end of the descriptors
// -------------------------------------------------------------------

int manifest_download_terminator(cte_session_blk* s, stream* str) {
  const cte_lists_hooks& hooks = cte_lists_hooks_current();
  if (session_transfer_complete(s))
    return 0;  // already ended, with its own code
  manifest_context* ctx = str->str_manifestCtx;
  // Descriptors still in the context are passed through file_info_from_agent; without a context or
  // on failure nothing is reported found and 58 is returned.
  if (ctx == nullptr ||
      manifest_inflate_file_descriptors(ctx, nullptr, file_info_from_agent, s) != 0) {
    MIOB_TRACE(s->cs_miobp, "The source files could not be located on the remote agent\n");
    report_nothing_found(s);
    return 58;
  }
  // A final deflate with no item precedes the terminator element; its failure returns 12 for no
  // buffer, else 62, without terminating here.
  const int rc = manifest_deflate_file_response(ctx, nullptr, hooks.bufferRtn, str);
  if (rc != 0)
    return rc == MANIFEST_RC_NO_BUFFER ? 12 : 62;
  hooks.sendEmptyText(str, DE_MANIFEST_TERMINATOR);

  // The request list is read and freed under one lock; the messages are issued after it is
  // released.
  session_lock_lists(s);
  std::vector<std::string> missing;
  bool any = false;
  for (const file_request_verify* r = s->cs_lists.cs_fileRequestHead; r != nullptr;
       r = r->frv_next) {
    if (r->frv_in_manifest) {
      any = true;
    } else {
      missing.emplace_back(r->frv_filename);
    }
  }
  lists_free_requests(s);
  session_unlock_lists(s);
  int code = 0;
  // Only when at least one request was in the manifest are the others reported one by one; when
  // none was, nothing found is reported with 58. Either way the manifest is then marked complete.
  if (any) {
    for (const std::string& name : missing) {
      MIOB_TRACE(s->cs_miobp, "The source file '%s' could not be located on the remote agent\n",
                 name.c_str());
      MIOB_ERROR(s->cs_miobp, 41028, "filename='%s'", name.c_str());
    }
  } else {
    MIOB_TRACE(s->cs_miobp, "The source files could not be located on the remote agent\n");
    report_nothing_found(s);
    code = 58;
  }
  MIOB_TRACE(s->cs_miobp, "Marking manifest as complete\n");
  hooks.markManifestComplete(s);
  return code;
}
