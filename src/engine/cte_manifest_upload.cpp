// Upload manifest: the manifest stream's work thread, the file system scan, the replay of a
// previous attempt's list, the server's file responses and the end of the response stream.
#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cte_lists_private.hpp"
#include "messages/property_keys.hpp"
#include "runtime/common.hpp"
#include "util/fn_rtns.hpp"

namespace {

constexpr int kDefaultBatchSize = 10;
// "name='%s' err='%s'": a folder that cannot be opened or read.
constexpr unsigned kMsgFolderUnreadable = 41150;
// "name='%s' err='%s'": an entry of a folder whose status cannot be read.
constexpr unsigned kMsgStatusUnreadable = 41151;

const char* item_name(const file_trans_block* item) {
  return item->ftb_header.file_name != nullptr ? item->ftb_header.file_name : "";
}

int batch_size_from_itc(cte_session_blk* s) {
  int batch = kDefaultBatchSize;
  vartable* itc = s->cs_config.cs_itcParameters;
  const char* value = itc != nullptr ? var_get(itc, PROP_KEY_MANIFEST_BATCHSIZE) : nullptr;
  if (value != nullptr) {
    MIOB_TRACE(s->cs_miobp,
               "Found %s as the batch-size for manifest-exchange in the ITC parameters.\n", value);
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(value, &end, 10);
    if (end != value && *end == '\0' && errno == 0 && value[0] != '-' && v <= 1000000) {
      batch = static_cast<int>(v);
    }
  }
  if (batch < kDefaultBatchSize)
    batch = kDefaultBatchSize;
  MIOB_TRACE(s->cs_miobp, "Setting %d as the batch-size for manifest-exchange.\n", batch);
  return batch;
}

int64_t now_seconds() {
  int64_t us = 0;
  getustod(&us);
  return us / 1000000;
}

// Sets the item's manifest name (a copy); false when memory is short.
bool set_mapped_name(file_trans_block* item, const std::string& manifestName) {
  free(item->ftb_header.file_mapped_name);
  item->ftb_header.file_mapped_name = nullptr;
  std::string name = manifestName;
  if (name.empty())
    name = fn_last_component(item_name(item));
  if (name.empty())
    return true;  // the local name is sent
  item->ftb_header.file_mapped_name = strdup(name.c_str());
  return item->ftb_header.file_mapped_name != nullptr;
}

// ---- The scan ------------------------------------------------------------------------------

struct dev_ino {
  int dev;
  double ino;
};

class Scanner {
 public:
  Scanner(cte_session_blk* s, cte_scan_sink& sink, int* nextSeq)
      : _s(s), _sink(sink), _seq(nextSeq), _cfg(lists_name_config(s)) {}

  int scan(const std::vector<std::string>& names) {
    for (const std::string& raw : names) {
      if (session_transfer_complete(_s))
        break;
      const int rc = scan_top(raw);
      if (rc != 0)
        return rc;
    }
    return 0;
  }

 private:
  int stat_file(const std::string& path, vuz_stat* st) {
    const cte_file_io_interface& io = _s->cs_config.cs_file_io_interface;
    return io.file_io_stat(io.client_context, path.c_str(), st);
  }

  bool filter_accepts(const std::string& path) {
    CTE_UPLOAD_FILTER_RTN filter = _s->cs_handleUploadFileFilter;
    return filter == nullptr || filter(_s, path.c_str()) != 0;
  }

  void skip_warning(const std::string& path) {
    CTE_MIOB_WARN(_s->cs_miobp, 41147, "name='%s'", path.c_str());
  }

  // Lists a folder's entries ("." and ".." left out), sorted. false with *err when the folder
  // cannot be opened or read to its end.
  static bool list_folder(const std::string& path, std::vector<std::string>& names, int* err) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
      *err = errno;
      return false;
    }
    for (;;) {
      errno = 0;
      const dirent* entry = readdir(dir);
      if (entry == nullptr) {
        *err = errno;
        break;
      }
      const char* n = entry->d_name;
      if (std::strcmp(n, ".") != 0 && std::strcmp(n, "..") != 0)
        names.emplace_back(n);
    }
    closedir(dir);
    if (*err != 0)
      return false;
    std::sort(names.begin(), names.end());
    return true;
  }

  // An item that cannot be read (a folder that cannot be listed, an entry whose status cannot be
  // read) is an item in error with the system's reason. It uses up its sequence number and is
  // never described to the server.
  int refuse(const std::string& path, const vuz_stat& st, const std::string& manifestName,
             unsigned msgId, int err) {
    MIOB_TRACE(_s->cs_miobp, "Unable to read '%s': %s\n", path.c_str(), std::strerror(err));
    MIOB_ERROR(_s->cs_miobp, msgId, "name='%s' err='%s'", path.c_str(), std::strerror(err));
    file_trans_block* item = manifest_ftb_allocate(path.c_str(), (*_seq)++, &st);
    if (item == nullptr || !set_mapped_name(item, manifestName)) {
      manifest_ftb_free(item);
      MIOB_ERROR(_s->cs_miobp, MANIFEST_MSG_NO_MEMORY, "%s", "");
      return 12;
    }
    item->ftb_stream_id = FILE_STREAM;
    item->ftb_flags |= FTB_FLAG_UNREADABLE;
    if (err == EACCES || err == EPERM)
      item->ftb_flags |= FTB_FLAG_NO_PERMISSION;
    return _sink.refuse(item);
  }

  int append(const std::string& path, const vuz_stat& st, const std::string& manifestName) {
    file_trans_block* item = manifest_ftb_allocate(path.c_str(), (*_seq)++, &st);
    if (item == nullptr || !set_mapped_name(item, manifestName)) {
      manifest_ftb_free(item);
      MIOB_ERROR(_s->cs_miobp, MANIFEST_MSG_NO_MEMORY, "%s", "");
      return 12;
    }
    item->ftb_disposition = FTB_DISP_NEW;
    item->ftb_stream_id = FILE_STREAM;
    if (S_ISREG(st.dst_mode))
      item->ftb_header.file_chkpt_candidate = 1;
    return _sink.append(item);
  }

  int scan_null_transfer(const std::string& path, const std::string& manifestName) {
    const char* last = fn_last_component(path.c_str());
    char* end = nullptr;
    errno = 0;
    const unsigned long long size = std::strtoull(last, &end, 10);
    if (*last < '0' || *last > '9' || end == last || *end != '\0' || errno != 0 ||
        size > (1ULL << 53)) {
      MIOB_ERROR(_s->cs_miobp, 30268, "file='%s'", path.c_str());
      return 0;
    }
    vuz_stat st{};
    st.dst_mode = 0100444;
    st.dst_size = static_cast<double>(size);
    st.dst_atime = st.dst_mtime = st.dst_ctime = now_seconds();
    st.dst_nlink = 1;
    file_trans_block* item = manifest_ftb_allocate(path.c_str(), (*_seq)++, &st);
    if (item == nullptr || !set_mapped_name(item, manifestName)) {
      manifest_ftb_free(item);
      MIOB_ERROR(_s->cs_miobp, MANIFEST_MSG_NO_MEMORY, "%s", "");
      return 12;
    }
    item->ftb_flags |= FTB_FLAG_NULL_TRANSFER | FTB_FLAG_LISTED;
    item->ftb_stream_id = FILE_STREAM;
    item->ftb_header.file_chkpt_candidate = 1;
    return _sink.append(item);
  }

  int scan_top(const std::string& raw) {
    std::string path;
    if (!cte_clean_name(raw, path) || path.empty()) {
      MIOB_ERROR(_s->cs_miobp, 41028, "filename='%s'", raw.c_str());
      return 17;
    }
    std::string manifestName;
    if (!cte_manifest_name(_cfg, path, manifestName, _s->cs_miobp)) {
      MIOB_ERROR(_s->cs_miobp, 41028, "filename='%s'", path.c_str());
      return 17;
    }
    if (cte_path_has_prefix(path, "/dev/null") && path.size() > std::strlen("/dev/null/")) {
      return scan_null_transfer(path, manifestName);
    }
    vuz_stat st{};
    if (stat_file(path, &st) != 0) {
      MIOB_ERROR(_s->cs_miobp, 41028, "filename='%s'", path.c_str());
      return 17;
    }
    if (S_ISREG(st.dst_mode)) {
      if (!filter_accepts(path)) {
        (*_seq)++;
        return 0;
      }
      return append(path, st, manifestName);
    }
    if (S_ISDIR(st.dst_mode)) {
      std::vector<std::string> names;
      int err = 0;
      if (!list_folder(path, names, &err))
        return refuse(path, st, manifestName, kMsgFolderUnreadable, err);
      const bool isPrefix = !_cfg.stripTargetPrefix.empty() && path == _cfg.stripTargetPrefix;
      std::string folderName = isPrefix ? std::string() : manifestName;
      if (!isPrefix) {
        const int rc = append(path, st, manifestName);
        if (rc != 0)
          return rc;
      }
      std::vector<dev_ino> ancestors{{st.dst_dev, st.dst_inode}};
      return walk(path, folderName, names, ancestors);
    }
    // A named FIFO, socket or device is left out with a warning; the rest goes on.
    skip_warning(path);
    return 0;
  }

  std::string entry_manifest_name(const std::string& entryPath, const std::string& dirManifest,
                                  const std::string& entryName) {
    std::string out;
    if (_cfg.dirMode == DIR_PATH) {
      std::string joined;
      if (!_cfg.stripTargetPrefix.empty() &&
          cte_path_has_prefix(entryPath, _cfg.stripTargetPrefix)) {
        std::string_view rest(entryPath);
        rest.remove_prefix(_cfg.stripTargetPrefix.size());
        while (!rest.empty() && rest.front() == '/')
          rest.remove_prefix(1);
        joined.assign(rest);
      } else {
        joined = dirManifest.empty() ? entryName : dirManifest + "/" + entryName;
      }
      cte_clean_name(joined, out);
      return out;
    }
    cte_manifest_name(_cfg, entryPath, out, _s->cs_miobp);
    return out;
  }

  // The status of a folder's entry into *st; *known tells whether it was read. An entry that
  // vanished, a dangling link or a link loop is left out with a warning; any other failure
  // refuses the entry. Returns 0, or the completion code the scan ends with.
  int entry_status(const std::string& path, const std::string& dirManifest, const std::string& name,
                   vuz_stat* st, bool* known) {
    *known = stat_file(path, st) == 0;
    if (*known)
      return 0;
    const int err = errno;
    MIOB_TRACE(_s->cs_miobp, "Unable to get the status of '%s': %s\n", path.c_str(),
               std::strerror(err));
    if (err == ENOENT || err == ELOOP || err == ENOTDIR) {
      skip_warning(path);
      return 0;
    }
    const vuz_stat unknown{};
    return refuse(path, unknown, entry_manifest_name(path, dirManifest, name), kMsgStatusUnreadable,
                  err);
  }

  // One sub-folder: refused when it cannot be listed, otherwise appended (when the filter takes
  // it) and walked.
  int sub_folder(const std::string& path, const vuz_stat& st, const std::string& manifestName,
                 std::vector<dev_ino>& ancestors) {
    std::vector<std::string> names;
    int err = 0;
    if (!list_folder(path, names, &err))
      return refuse(path, st, manifestName, kMsgFolderUnreadable, err);
    if (filter_accepts(path)) {
      const int rc = append(path, st, manifestName);
      if (rc != 0)
        return rc;
    } else {
      (*_seq)++;  // a rejected entry still uses up its sequence number
    }
    ancestors.push_back({st.dst_dev, st.dst_inode});
    const int rc = walk(path, manifestName, names, ancestors);
    ancestors.pop_back();
    return rc;
  }

  // The entries of a listed folder, in name order.
  int walk(const std::string& dirPath, const std::string& dirManifest,
           const std::vector<std::string>& names, std::vector<dev_ino>& ancestors) {
    for (const std::string& name : names) {
      if (session_transfer_complete(_s))
        return 0;
      const std::string path = dirPath == "/" ? "/" + name : dirPath + "/" + name;
      if (path.size() > CTE_NAME_MAX) {
        skip_warning(path);
        continue;
      }
      vuz_stat st{};
      bool known = false;
      const int status = entry_status(path, dirManifest, name, &st, &known);
      if (status != 0)
        return status;
      if (!known)
        continue;
      const bool isDir = S_ISDIR(st.dst_mode);
      if (!isDir && !S_ISREG(st.dst_mode)) {
        skip_warning(path);
        continue;
      }
      const std::string manifestName = entry_manifest_name(path, dirManifest, name);
      if (isDir && std::any_of(ancestors.begin(), ancestors.end(), [&](const dev_ino& a) {
            return a.dev == st.dst_dev && a.ino == st.dst_inode;
          })) {
        MIOB_TRACE(_s->cs_miobp, "Directory '%s' leads back to one of its parents, skipped\n",
                   path.c_str());
        skip_warning(path);
        continue;
      }
      int rc = 0;
      if (isDir) {
        rc = sub_folder(path, st, manifestName, ancestors);
      } else if (filter_accepts(path)) {
        rc = append(path, st, manifestName);
      } else {
        (*_seq)++;  // a rejected entry still uses up its sequence number
      }
      if (rc != 0)
        return rc;
    }
    return 0;
  }

  cte_session_blk* _s;
  cte_scan_sink& _sink;
  int* _seq;
  cte_name_map_config _cfg;
};

// ---- Appending to the manifest stream ---------------------------------------------------------

int deflate_error_code(int rc) {
  return rc == MANIFEST_RC_NO_BUFFER ? 12 : 62;
}

// Places an item on the verify list and deflates its descriptor. 0, or a completion code (the
// transfer has been terminated with it).
int append_file(cte_session_blk* s, stream* str, file_trans_block* item) {
  const cte_lists_hooks& hooks = cte_lists_hooks_current();
  const int seq = item->ftb_seq;
  MIOB_TRACE(s->cs_miobp, "Placing file '%s' at the end of the upload list\n", item_name(item));
  // On the list before the descriptor leaves, so that an early answer finds it.
  file_enqueue_verify(s, item, FILE_ENQUEUE_NEW);
  const double size = item->ftb_header.file_size;
  const double offset = item->ftb_chkpt_offset;
  const std::string name = item_name(item);
  const int rc = manifest_deflate_file_descriptor(str->str_manifestCtx, item, hooks.bufferRtn, str);
  if (rc != 0) {
    file_trans_block* back = lists_take_seq(s, LIST_VERIFY, seq);
    if (back != nullptr) {
      back->ftb_disposition = FTB_STATE_FAILED;
      back->ftb_flags |= FTB_FLAG_FINISHED;
      postfile_processing(s, back);
    }
    const int code = deflate_error_code(rc);
    hooks.terminate(s, code);
    return code;
  }
  session_lock_lists(s);
  if (cte_lists_private* priv = lists_private(s))
    priv->descriptorsSent++;
  session_unlock_lists(s);
  MIOB_TRACE(s->cs_miobp,
             "Buffered file descriptor for %s: size=%.0f: sequence=%d, chkpt_off=%.0f\n",
             name.c_str(), size, seq, offset);
  return 0;
}

class StreamSink : public cte_scan_sink {
 public:
  StreamSink(cte_session_blk* s, stream* str) : _s(s), _str(str) {}
  int append(file_trans_block* item) override {
    ++produced;
    const int rc = append_file(_s, _str, item);
    if (rc != 0)
      terminated = true;
    return rc;
  }
  int refuse(file_trans_block* item) override {
    ++produced;
    file_fail_unsent(_s, item);
    return 0;
  }
  int produced = 0;
  bool terminated = false;  // append_file ended the transfer already

 private:
  cte_session_blk* _s;
  stream* _str;
};

// A file sent again is described as its source is now (size, times, identity), so that the new
// attempt announces what it will send; a source that changed in an earlier attempt goes out as it
// is now. A source whose status cannot be read, or that is no longer a regular file, keeps its
// saved description (sending it then fails as it would have).
void describe_afresh(cte_session_blk* s, file_trans_block* item) {
  file_header& h = item->ftb_header;
  if (!S_ISREG(h.file_mode) || (item->ftb_flags & FTB_FLAG_NULL_TRANSFER) != 0)
    return;
  vuz_stat st{};
  const cte_file_io_interface& io = s->cs_config.cs_file_io_interface;
  if (io.file_io_stat(io.client_context, item_name(item), &st) != 0 || !S_ISREG(st.dst_mode))
    return;
  if (st.dst_size != h.file_size || st.dst_mtime != h.file_mtime) {
    MIOB_TRACE(s->cs_miobp, "File '%s' is described afresh: size=%.0f (was %.0f)\n",
               item_name(item), st.dst_size, h.file_size);
  }
  h.file_mode = st.dst_mode;
  h.file_size = st.dst_size;
  h.file_atime = st.dst_atime;
  h.file_mtime = st.dst_mtime;
  h.file_device_id = st.dst_dev;
  h.file_inode_number = st.dst_inode;
  h.file_nlinks = st.dst_nlink;
  h.file_ex_attributes = st.dst_ex_attributes;
}

bool final_state(int d) {
  return d == FTB_STATE_TRANSFERRED || d == FTB_STATE_SKIPPED || d == FTB_STATE_DELETED ||
         d == FTB_STATE_SKIPPED_OTHER;
}

// A saved item in a final state: a file is counted as the earlier attempt left it and kept on
// the verified-complete list (1); a folder is dropped (0).
int replay_finished(cte_session_blk* s, file_trans_block* item) {
  const int d = item->ftb_disposition;
  if (S_ISDIR(item->ftb_header.file_mode)) {
    manifest_ftb_free(item);
    return 0;
  }
  MIOB_TRACE(s->cs_miobp,
             "Doing the file completion processing for previously processed file '%s', "
             "attempt %d\n",
             item_name(item), item->ftb_attempts);
  const double fsize = item->ftb_header.file_size;
  const uint64_t size = fsize > 0 ? static_cast<uint64_t>(fsize) : 0;
  session_lock_lists(s);
  session_lock_stats(s);
  cte_stats_record& st = s->cs_statsData.cs_stats;
  st.csr_filesToTransfer++;
  st.csr_bytesToTransfer += size;
  if (d == FTB_STATE_TRANSFERRED) {
    st.csr_filesTransferred++;
  } else if (d == FTB_STATE_DELETED) {
    st.csr_filesDeleted++;
    st.csr_bytesDeleted += size;
  } else if (item->ftb_attempts < 1) {
    st.csr_filesSkipped++;
    st.csr_bytesSkipped += size;
  } else {
    st.csr_filesTransferred++;
    st.csr_bytesSkipped += size;
  }
  session_unlock_stats(s);
  item->ftb_flags |= FTB_FLAG_FINISHED;
  lists_append_locked(s, LIST_VERIFIED_COMPLETE, item);
  session_unlock_lists(s);
  return 1;
}

// A saved item that is sent again from the start: a fresh decision by the server, on a fresh
// description. 1, or -1 when the transfer was terminated.
int replay_resend(cte_session_blk* s, stream* str, file_trans_block* item) {
  item->ftb_retries = 0;
  item->ftb_bytes_transferred = 0;
  item->ftb_bytes_skipped = 0;
  item->ftb_chkpt_offset = 0;
  if (item->ftb_disposition != FTB_DISP_NEW)
    item->ftb_attempts++;
  item->ftb_disposition = FTB_DISP_NEW;
  item->ftb_flags &= ~(FTB_FLAG_FINISHED | FTB_FLAG_CHKPT_RESET | FTB_FLAG_NO_PERMISSION |
                       FTB_FLAG_SOURCE_CHANGED);
  describe_afresh(s, item);
  free(item->ftb_end_blk_info);
  item->ftb_end_blk_info = nullptr;
  if (S_ISREG(item->ftb_header.file_mode)) {
    MIOB_TRACE(s->cs_miobp, "Adding file '%s' from saved manifest item\n", item_name(item));
  } else {
    MIOB_TRACE(s->cs_miobp, "Adding directory '%s' from saved manifest item\n", item_name(item));
  }
  return append_file(s, str, item) != 0 ? -1 : 1;
}

// One saved item. 1 produced, 0 dropped, -1 the transfer was terminated.
int replay_item(cte_session_blk* s, stream* str, file_trans_block* item) {
  const unsigned mode = item->ftb_header.file_mode;
  if (final_state(item->ftb_disposition))
    return replay_finished(s, item);
  if (item->ftb_flags & FTB_FLAG_UNREADABLE) {
    // It was not read when the transfer was listed, so nothing of it is in this list.
    MIOB_TRACE(s->cs_miobp,
               "'%s' could not be read when the transfer was listed: it stays in error\n",
               item_name(item));
    item->ftb_retries = 0;
    item->ftb_bytes_transferred = 0;
    item->ftb_bytes_skipped = 0;
    item->ftb_flags &= ~FTB_FLAG_FINISHED;
    file_fail_unsent(s, item);
    return 1;
  }
  if (!S_ISREG(mode) && !S_ISDIR(mode)) {
    CTE_MIOB_WARN(s->cs_miobp, 41147, "name='%s'", item_name(item));
    manifest_ftb_free(item);
    return 0;
  }
  return replay_resend(s, str, item);
}

// Replays a previous attempt's list. Returns the number of items produced, or -1 when the
// transfer was terminated.
int replay_restart_list(cte_session_blk* s, stream* str) {
  int produced = 0;
  for (;;) {
    if (session_transfer_complete(s))
      break;
    session_lock_lists(s);
    file_trans_block* item = s->cs_lists.cs_restartList;
    if (item != nullptr)
      s->cs_lists.cs_restartList = item->ftb_next;
    session_unlock_lists(s);
    if (item == nullptr)
      break;
    item->ftb_next = nullptr;
    const int r = replay_item(s, str, item);
    if (r < 0)
      return -1;
    produced += r;
  }
  // Whatever is left after the transfer ended.
  session_lock_lists(s);
  file_trans_block* rest = s->cs_lists.cs_restartList;
  s->cs_lists.cs_restartList = nullptr;
  session_unlock_lists(s);
  if (rest != nullptr) {
    MIOB_TRACE(s->cs_miobp, "Manifest has remaining items to be processed!!!!!\n");
    clear_file_trans_block_list(rest);
  }
  cte_lists_hooks_current().completionCheck(s);
  return produced;
}

}  // namespace

int generate_manifest_from_fs(cte_session_blk* s, const std::vector<std::string>& names,
                              cte_scan_sink& sink, int* nextSeq) {
  Scanner scanner(s, sink, nextSeq);
  return scanner.scan(names);
}

int generate_transfer_manifest_thread(void* streamArg) {
  auto* str = static_cast<stream*>(streamArg);
  cte_session_blk* s = str->str_session;
  const cte_lists_hooks& hooks = cte_lists_hooks_current();
  MIOB_TRACE(s->cs_miobp, "The manifest stream %d work thread starts\n", str->str_id);
  session_lock_data(s);
  hooks.setStreamState(str, STR_RECEIVING_MANIFEST_RESPONSES);
  session_unlock_data(s);
  const int batch = batch_size_from_itc(s);
  session_lock_data(s);
  if (str->str_manifestCtx == nullptr)
    str->str_manifestCtx = manifest_init(s->cs_miobp, 0, batch);
  manifest_context* ctx = str->str_manifestCtx;
  if (ctx != nullptr)
    s->cs_data.cs_manifestStreamId = str->str_id;
  session_unlock_data(s);
  if (ctx == nullptr) {
    hooks.terminate(s, 12);
    MIOB_TRACE(s->cs_miobp, "The manifest stream %d work thread terminates\n", str->str_id);
    return 0;
  }
  int64_t now = 0;
  getustod(&now);
  session_lock_stats(s);
  s->cs_statsData.cs_stats.csr_transferStartTime = now;
  session_unlock_stats(s);
  hooks.sendEmptyText(str, DE_ACTIVATE_MANIFEST);

  session_lock_lists(s);
  const bool replay = s->cs_lists.cs_restartList != nullptr;
  session_unlock_lists(s);
  int produced = 0;
  bool failed = false;
  if (replay) {
    produced = replay_restart_list(s, str);
    failed = produced < 0;
  } else {
    StreamSink sink(s, str);
    int seq = 0;
    const int rc = generate_manifest_from_fs(s, lists_config_files(s), sink, &seq);
    produced = sink.produced;
    if (rc != 0) {
      if (!sink.terminated)
        hooks.terminate(s, rc);
      failed = true;
    }
  }

  if (!failed && !session_transfer_complete(s)) {
    session_lock_lists(s);
    cte_lists_private* priv = lists_private(s);
    const int sent = priv != nullptr ? priv->descriptorsSent : 0;
    session_unlock_lists(s);
    if (sent > 0) {
      // Finished even when every item was answered already: the server waits for the end.
      const int rc = manifest_deflate_file_descriptor(ctx, nullptr, hooks.bufferRtn, str);
      if (rc != 0) {
        hooks.terminate(s, deflate_error_code(rc));
      } else {
        session_lock_lists(s);
        if (priv != nullptr)
          priv->descriptorStreamDone = 1;
        session_unlock_lists(s);
        hooks.sendEmptyText(str, DE_MANIFEST_TERMINATOR);
      }
    } else if (produced == 0) {
      hooks.terminate(s, 0);
    }
  }
  hooks.markManifestComplete(s);
  MIOB_TRACE(s->cs_miobp, "The manifest stream %d work thread terminates\n", str->str_id);
  return 0;
}

// ---- Responses ---------------------------------------------------------------------------------

namespace {

// The end-block test of a version 2 response. True when the resume point may be used.
bool end_block_matches(cte_session_blk* s, const file_trans_block* item,
                       const file_response_v2* r) {
  const char* name = item_name(item);
  if (r->eb_digest_type != SHA1_END_BLK_DIGEST_TYPE) {
    CTE_MIOB_WARN(s->cs_miobp, 30275, "host='%s' mdid='%d'", session_server_name(s),
                  static_cast<int>(r->eb_digest_type));
    return false;
  }
  if (r->eb_len > static_cast<uint32_t>(INT32_MAX)) {
    CTE_MIOB_WARN(s->cs_miobp, 30276, "file='%s' err='%s'", name, std::strerror(EINVAL));
    return false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  const int len = manifest_get_message_digest(name, "SHA1", static_cast<int>(r->eb_len), digest,
                                              static_cast<double>(r->eb_offset),
                                              &s->cs_config.cs_file_io_interface);
  if (len < 0) {
    CTE_MIOB_WARN(s->cs_miobp, 30276, "file='%s' err='%s'", name, std::strerror(errno));
    return false;
  }
  if (len > EB_DIGEST_MAX) {
    CTE_MIOB_WARN(s->cs_miobp, 30277, "file='%s' mdlen='%d' mxlen='%d'", name, len, EB_DIGEST_MAX);
    return false;
  }
  if (std::memcmp(digest, r->eb_digest, static_cast<size_t>(len)) != 0) {
    CTE_MIOB_WARN(s->cs_miobp, 30278, "file='%s'", name);
    return false;
  }
  return true;
}

// The current size of an upload item's source (its recorded size for a null transfer).
bool source_size(cte_session_blk* s, const file_trans_block* item, double* size) {
  if ((item->ftb_flags & FTB_FLAG_NULL_TRANSFER) != 0) {
    *size = item->ftb_header.file_size;
    return true;
  }
  vuz_stat st{};
  const cte_file_io_interface& io = s->cs_config.cs_file_io_interface;
  if (io.file_io_stat(io.client_context, item_name(item), &st) != 0)
    return false;
  *size = st.dst_size;
  return true;
}

void reset_resume(cte_session_blk* s, file_trans_block* item) {
  item->ftb_flags |= FTB_FLAG_CHKPT_RESET;
  item->ftb_chkpt_offset = 0;
  MIOB_TRACE(s->cs_miobp,
             "Reset of checkpoint offset for source file '%s' due to failed end block test",
             item_name(item));
}

}  // namespace

int file_response_from_agent(void* session, const file_response_v2* r) {
  auto* s = static_cast<cte_session_blk*>(session);
  const cte_lists_hooks& hooks = cte_lists_hooks_current();
  if (r->fresp_version != 1 && r->fresp_version != 2) {
    MIOB_ERROR(s->cs_miobp, 41144, "ver='%d' server='%s'", r->fresp_version,
               session_server_name(s));
    hooks.terminate(s, 38);
    return 38;
  }
  file_trans_block* item = lists_take_seq(s, LIST_VERIFY, r->fresp_sequence);
  if (item == nullptr) {
    MIOB_ERROR(s->cs_miobp, 30084, "host='%s' resp='%s: %d'", session_server_name(s),
               manifest_response_code_name(r->fresp_disp), r->fresp_sequence);
    hooks.terminate(s, 38);
    return 38;
  }
  switch (r->fresp_disp) {
    case SENDFILE: {
      item->ftb_disposition = FTB_DISP_SEND;
      item->ftb_chkpt_offset = static_cast<double>(r->fresp_chkpt_offset);
      if (r->fresp_version == 2 && !end_block_matches(s, item, r))
        reset_resume(s, item);
      if (item->ftb_chkpt_offset > 0) {
        double size = 0;
        // A resume point beyond the source's end would skip data that was never sent.
        if (!source_size(s, item, &size) || item->ftb_chkpt_offset > size)
          reset_resume(s, item);
      }
      MIOB_TRACE(s->cs_miobp, "Processed response for file %d: %s chkpt_off=%.0f\n", item->ftb_seq,
                 manifest_response_code_name(r->fresp_disp), item->ftb_chkpt_offset);
      hooks.enqueueSend(s, item, FILE_ENQUEUE_NEW);
      return 0;
    }
    case SKIPFILE:
    case SKIPFILE_ERROR:
    case DONEFILE: {
      const int state = r->fresp_disp == SKIPFILE   ? FTB_STATE_SKIPPED
                        : r->fresp_disp == DONEFILE ? FTB_STATE_TRANSFERRED
                                                    : FTB_STATE_FAILED_ANSWER;
      MIOB_TRACE(s->cs_miobp, "Processed response for file %d: %s\n", item->ftb_seq,
                 r->fresp_disp == SKIPFILE_ERROR ? "skipfile with error"
                                                 : manifest_response_code_name(r->fresp_disp));
      item->ftb_disposition = static_cast<uint8_t>(state);
      item->ftb_flags |= FTB_FLAG_FINISHED;
      postfile_processing(s, item);
      return 0;
    }
    default:
      MIOB_TRACE(s->cs_miobp,
                 "Processed invalid response for file %d: unknown disposition code %d\n",
                 item->ftb_seq, r->fresp_disp);
      MIOB_ERROR(s->cs_miobp, 41145, "server='%s' code='%d' seq='%d'", session_server_name(s),
                 r->fresp_disp, item->ftb_seq);
      lists_append(s, LIST_VERIFY, item);  // still unanswered
      hooks.terminate(s, 38);
      return 38;
  }
}

int manifest_upload_terminator(cte_session_blk* s, stream* str) {
  const cte_lists_hooks& hooks = cte_lists_hooks_current();
  if (session_transfer_complete(s))
    return 0;
  session_lock_lists(s);
  cte_lists_private* priv = lists_private(s);
  const bool ours = priv != nullptr && priv->descriptorStreamDone != 0;
  session_unlock_lists(s);
  if (!ours) {
    // The server ended its answers before the descriptors were all sent.
    MIOB_TRACE(s->cs_miobp,
               "Communication error: A %s data element for stream %d was received when the "
               "stream state was %s\n",
               deb_type_to_text(DE_MANIFEST_TERMINATOR), str->str_id, "sending manifest");
    MIOB_ERROR(s->cs_miobp, 41128, "server='%s' type='%s'", session_server_name(s),
               deb_type_to_text(DE_MANIFEST_TERMINATOR));
    return 38;
  }
  if (str->str_manifestCtx != nullptr) {
    const int rc =
        manifest_inflate_file_responses(str->str_manifestCtx, nullptr, file_response_from_agent, s);
    if (rc != 0)
      return rc == MANIFEST_RC_NO_BUFFER ? 12 : (rc > 0 ? rc : 62);
  }
  hooks.cleanupStream(str, STR_CLN_COMPLETE);
  hooks.markManifestComplete(s);
  return 0;
}
