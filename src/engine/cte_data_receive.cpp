// Download: preparing a file for receiving (work file, checkpoint record) and the handlers of
// the file stream's elements (resume location, data, terminator). They run on the data element
// thread without the data lock, which they take only for the stream's fields; all file I/O on
// the work file goes through the session's file operations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/cte_data_internal.hpp"
#include "runtime/common.hpp"

namespace {

// Gives an empty string for a null item or a null name, so every message can format the name with
// %s without a check.
const char* name_of(const file_trans_block* item) {
  return item != nullptr && item->ftb_header.file_name != nullptr ? item->ftb_header.file_name : "";
}

// Folds a system error number into the runtime's numbering (the masked value plus
// ERRNUM_RUNTIME_BASE) and returns GetErrorMsg's text for it.
const char* errno_text(int e) {
  return GetErrorMsg((e & ERRNUM_VALUE_MASK) | ERRNUM_RUNTIME_BASE);
}

// Takes the data lock only around set_stream_state, for the receive handlers, which run without
// it.
void set_state_locked(stream* str, int state) {
  session_lock_data(str->str_session);
  set_stream_state(str, state);
  session_unlock_data(str->str_session);
}

// The checkpoint path comes from the target name and CTE_CHKPT_FILE_PREFIX. A null item, a null
// name or a name that make_filename refuses leaves things as they are. A failed unlink is silent;
// only a deletion is traced.
void delete_checkpoint(cte_session_blk* s, const file_trans_block* item) {
  char chkpt[CTE_PATH_SIZE];
  if (item == nullptr || item->ftb_header.file_name == nullptr)
    return;
  if (make_filename(item->ftb_header.file_name, CTE_CHKPT_FILE_PREFIX, chkpt, sizeof(chkpt)) != 1)
    return;
  if (vuz_unlinkA(chkpt) == 0)
    MIOB_TRACE(s->cs_miobp, "Deleted checkpoint file '%s'\n", chkpt);
}

// Writes the checkpoint record for the item's work file (directly: it is local metadata).
// 1 written and closed, 0 not (nothing left behind).
int write_checkpoint(cte_session_blk* s, const file_trans_block* item, const char* work) {
  char chkpt[CTE_PATH_SIZE];
  if (make_filename(item->ftb_header.file_name, CTE_CHKPT_FILE_PREFIX, chkpt, sizeof(chkpt)) != 1)
    return 0;
  // The record is written as raw bytes, so zeroing it first keeps the padding and any unset fields
  // at zero on disk.
  chkpt_info info;
  std::memset(&info, 0, sizeof(info));
  info.chkp_device_id = item->ftb_header.file_device_id;
  info.ckpt_mtime = static_cast<time_t>(item->ftb_header.file_mtime);
  info.ckpt_size = item->ftb_header.file_size;
  info.ckpt_inode_number = item->ftb_header.file_inode_number;
  info.ckpt_crc = item->ftb_header.file_crc;
  std::snprintf(info.chpt_file_name, sizeof(info.chpt_file_name), "%s", work);
  // O_TRUNC replaces an older record for the same target. O_NOFOLLOW keeps a link at the
  // checkpoint path from redirecting the write.
  const int fd = ::open(chkpt, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    MIOB_TRACE(s->cs_miobp, "Unable to create checkpoint file '%s': %s\n", chkpt,
               errno_text(errno));
    return 0;
  }
  // close runs even after a short write, and both results are checked. A partial record or a
  // failed close unlinks the file, so no half-written record stays behind.
  const ssize_t w = ::write(fd, &info, sizeof(info));
  const int closed = ::close(fd);
  if (w != static_cast<ssize_t>(sizeof(info)) || closed != 0) {
    MIOB_TRACE(s->cs_miobp, "Unable to write checkpoint file '%s'\n", chkpt);
    ::unlink(chkpt);
    return 0;
  }
  MIOB_TRACE(s->cs_miobp, "Wrote checkpoint file '%s'\n", chkpt);
  return 1;
}

// After a DE_ABORT message the stream waits for the server's acknowledgement; the state is set
// under the data lock.
void abort_wait(stream* str) {
  set_state_locked(str, STR_WAITING_ACKABORT);
}

// Finishes the item as transferred, reports the completion and frees the stream.
void complete_item(stream* str) {
  // The item is marked transferred and finished, and its byte count and sequence are read under
  // the lock. The message and the cleanup then run unlocked with those values, for example "4096
  // 7" for 4096 bytes of item 7.
  cte_session_blk* s = str->str_session;
  session_lock_data(s);
  file_trans_block* item = str->str_file;
  const long long bytes = static_cast<long long>(str->str_bytes);
  if (item != nullptr) {
    item->ftb_disposition = FTB_STATE_TRANSFERRED;
    item->ftb_flags |= FTB_FLAG_FINISHED;
  }
  const int seq = item != nullptr ? item->ftb_seq : -1;
  session_unlock_data(s);
  stream_message(str, DE_FILE_COMPLETE, "%lld %d", bytes, seq);
  cleanup_stream(str, STR_CLN_COMPLETE);
}

}  // namespace

int prepare_to_receive_file(stream* str, file_trans_block* item) {
  cte_session_blk* s = str->str_session;
  const cte_file_io_interface& io = s->cs_config.cs_file_io_interface;
  cte_streams_private* p = s->cs_streamsPrivate;
  // The base starts at 0 for every file, so a try without a resume location truncates at exactly
  // the bytes received; receive_setloc raises it.
  if (p != nullptr)
    p->recvBase[str->str_id] = 0;
  const unsigned mode = item->ftb_header.file_mode;
  // Directories need no work file and go straight to receiving.
  if (S_ISDIR(mode))
    return RECV_SEND;
  const char* target = item->ftb_header.file_name;
  // Anything but a regular file, or an item without a name, fails with RECV_ERROR. The cases below
  // still return RECV_SEND.
  if (!S_ISREG(mode) || target == nullptr) {
    MIOB_ERROR(s->cs_miobp, 30193, "name='%s'", name_of(item));
    return RECV_ERROR;
  }
  // These still receive; without a work file every write fails and the file is aborted.
  if (item->ftb_disposition != FTB_DISP_SEND) {
    MIOB_ERROR(s->cs_miobp, 41131, "name='%s' disp='%d'", target, item->ftb_disposition);
    return RECV_SEND;
  }
  // A name within 19 bytes of CTE_PATH_SIZE is reported like a make_filename refusal (41130) and
  // is received without a work file.
  if (std::strlen(target) > CTE_PATH_SIZE - 19) {
    MIOB_ERROR(s->cs_miobp, 41130, "name='%s'", target);
    return RECV_SEND;
  }
  // If strdup fails, only the notification is skipped, not the transfer.
  char* note = strdup(target);
  if (note != nullptr)
    session_post_notification(s, CLNT_PREFILE, note);
  // text is always false, so the traces always name binary mode.
  const bool text = false;
  // A null transfer opens nothing. Only the target name is recorded as the work file name, for the
  // traces. receive_data and receive_terminator test the flag before they touch str_fileFd. A
  // failed strdup is reported but still returns RECV_SEND.
  if (item->ftb_flags & FTB_FLAG_NULL_TRANSFER) {
    MIOB_TRACE(s->cs_miobp, "Faking the opening file '%s' in %s mode\n", target,
               text ? "text+rdwr+create" : "binary+rdwr+create");
    session_lock_data(s);
    str->str_workFilename = strdup(target);
    session_unlock_data(s);
    if (str->str_workFilename == nullptr) {
      MIOB_ERROR(s->cs_miobp, 30191, "name='%s'", target);
    }
    return RECV_SEND;
  }
  char work[CTE_PATH_SIZE];
  // Data goes to a prefixed work file and reaches the target only through the rename in
  // receive_terminator.
  if (make_filename(target, CTE_WORK_FILE_PREFIX, work, sizeof(work)) != 1) {
    MIOB_ERROR(s->cs_miobp, 41130, "name='%s'", target);
    return RECV_SEND;
  }
  char* workCopy = strdup(work);
  if (workCopy == nullptr) {
    MIOB_ERROR(s->cs_miobp, 30191, "name='%s'", target);
    return RECV_SEND;
  }
  MIOB_TRACE(s->cs_miobp, "Opening file '%s' in %s mode\n", work,
             text ? "text+rdwr+create" : "binary+rdwr+create");
  // Never through a link: a work file name planted as a symbolic link must not redirect writes.
  const int fd =
      io.file_io_open(io.client_context, work, O_RDWR | O_CREAT | O_NOFOLLOW | VUZ_O_CLOEXEC, 0600);
  // On an open failure the copied name is freed and the stream's fields stay as they were.
  if (fd < 0) {
    const int e = errno;
    MIOB_ERROR(s->cs_miobp, 30202, "name='%s' err='%s'", work, errno_text(e));
    std::free(workCopy);
    return RECV_ERROR;
  }
  // From here the stream holds the fd and the malloc'd name. They are set under the data lock
  // because detaching the item reads both.
  session_lock_data(s);
  str->str_fileFd = fd;
  str->str_workFilename = workCopy;
  session_unlock_data(s);
  int owns = 0;
  // There are three cases. A non-candidate starts empty. A candidate that is already resuming
  // keeps its bytes for the coming resume location. A new candidate gets a checkpoint record and
  // the resume flag. If that record cannot be written, the file is not truncated and str_chkpoint
  // stays 0; old bytes then survive only until the terminator truncates at 0 plus the bytes
  // received.
  if (!item->ftb_header.file_chkpt_candidate) {
    if (io.file_io_ftruncate(io.client_context, fd, 0) != 0) {
      const int e = errno;
      MIOB_ERROR(s->cs_miobp, 30202, "name='%s' err='%s'", work, errno_text(e));
      return RECV_ERROR;
    }
  } else if (item->ftb_flags & FTB_FLAG_RESUME) {
    // The server follows with the resume location; the checkpoint goes once the file is done.
    owns = 1;
  } else if (write_checkpoint(s, item, work) == 1) {
    item->ftb_flags |= FTB_FLAG_RESUME;
    owns = 1;
  }
  session_lock_data(s);
  // str_chkpoint is 1 only when a checkpoint record belongs to this transfer.
  str->str_chkpoint = owns;
  session_unlock_data(s);
  return RECV_SEND;
}

int receive_setloc(stream* str, const data_element_buffer* debp) {
  cte_session_blk* s = str->str_session;
  const cte_file_io_interface& io = s->cs_config.cs_file_io_interface;
  file_trans_block* item = str->str_file;
  const int seq = item->ftb_seq;
  const std::string text = de_payload_text(debp);
  int64_t offset = 0;
  // The payload must be a whole decimal. The 2^53 limit keeps the offset exact once it is stored
  // as a double in ftb_chkpt_offset and recvBase. On failure the checkpoint is deleted so a later
  // try does not resume from the same record. Returning 0 keeps the attempt going while this file
  // waits for the abort acknowledgement.
  if (!de_parse_count(text, offset) || offset > (int64_t{1} << 53)) {
    delete_checkpoint(s, item);
    MIOB_ERROR(s->cs_miobp, 30149, "name='%s'", name_of(item));
    stream_message(str, DE_ABORT, "%d Unable to decipher file resume location for file '%s'", seq,
                   name_of(item));
    abort_wait(str);
    return 0;
  }
  item->ftb_chkpt_offset = static_cast<double>(offset);
  cte_streams_private* p = s->cs_streamsPrivate;
  // A null transfer only records the base; there is no file to position.
  if (item->ftb_flags & FTB_FLAG_NULL_TRANSFER) {
    if (p != nullptr)
      p->recvBase[str->str_id] = static_cast<double>(offset);
    return 0;
  }
  const char* work = str->str_workFilename != nullptr ? str->str_workFilename : name_of(item);
  const int fd = str->str_fileFd;
  int failure = 0;
  const char* reason = nullptr;
  if (fd < 0) {
    failure = EBADF;
  } else {
    // Offset 0 starts the file over by truncating it. A positive offset must not pass the work
    // file's size. With a 1000-byte file, offset 1200 fails with EINVAL and the reason text, while
    // offset 800 seeks to 800, and the terminator's truncate later cuts any stale tail.
    if (offset == 0 && io.file_io_ftruncate(io.client_context, fd, 0) != 0)
      failure = errno;
    vuz_stat st{};
    if (failure == 0 && offset > 0) {
      if (io.file_io_stat(io.client_context, work, &st) != 0) {
        failure = errno;
      } else if (static_cast<double>(offset) > st.dst_size) {
        // Resuming beyond the data we hold would leave a hole in the file.
        failure = EINVAL;
        reason = "the resume location is beyond the end of the work file";
      }
    }
    if (failure == 0) {
      const double pos =
          io.file_io_set_file_ptr(io.client_context, fd, static_cast<double>(offset), nullptr);
      // The seek has to land exactly on the offset. A different non-negative position is EINVAL. A
      // negative one takes errno, and EIO when errno was left at 0, so the failure is never lost.
      if (pos != static_cast<double>(offset))
        failure = pos < 0 ? errno : EINVAL;
      if (failure == 0 && pos < 0)
        failure = EIO;
    }
  }
  if (failure != 0) {
    // The specific reason, when set, is shown instead of the errno text.
    const char* why = reason != nullptr ? reason : errno_text(failure != 0 ? failure : EIO);
    delete_checkpoint(s, item);
    MIOB_ERROR(s->cs_miobp, 30150, "name='%s' err='%s'", name_of(item), why);
    stream_message(str, DE_ABORT, "%d Unable to set the resume location for file '%s': %s", seq,
                   work, why);
    abort_wait(str);
    return 0;
  }
  // The terminator truncates at this base plus the bytes received in this try.
  if (p != nullptr)
    p->recvBase[str->str_id] = static_cast<double>(offset);
  return 0;
}

int receive_data(stream* str, const data_element_buffer* debp) {
  cte_session_blk* s = str->str_session;
  const cte_file_io_interface& io = s->cs_config.cs_file_io_interface;
  file_trans_block* item = str->str_file;
  const int len = debp->deb_length;
  const char* work = str->str_workFilename != nullptr ? str->str_workFilename : name_of(item);
  // A null transfer counts the bytes and statistics as if they were written, without any file I/O.
  if (item->ftb_flags & FTB_FLAG_NULL_TRANSFER) {
    str->str_bytes += static_cast<uint64_t>(len);
    item->ftb_bytes_transferred += static_cast<uint64_t>(len);
    stats_add_bytes(s, static_cast<uint64_t>(len), 0, static_cast<uint64_t>(len));
    MIOB_TRACE(s->cs_miobp, "Faked the writing of %d bytes (total %lld) to file '%s'\n", len,
               static_cast<long long>(str->str_bytes), work);
    return 0;
  }
  int failure = 0;
  const int fd = str->str_fileFd;
  if (fd < 0) {
    failure = EBADF;
  } else {
    const uint8_t* at = debp->deb_dataElement.de_data;
    int left = len;
    // The loop retries on partial writes. errno is cleared before each call, so a write that
    // returns 0 without setting errno becomes EIO rather than a stale error.
    while (left > 0) {
      errno = 0;
      const int w = io.file_io_write(io.client_context, fd, const_cast<uint8_t*>(at),
                                     static_cast<unsigned>(left));
      if (w <= 0) {
        failure = errno != 0 ? errno : EIO;
        break;
      }
      at += w;
      left -= w;
    }
  }
  if (failure != 0) {
    MIOB_ERROR(s->cs_miobp, 30113, "name='%s' err='%s'", work, errno_text(failure));
    stream_message(str, DE_ABORT, "%d Error writing work file '%s': %s", item->ftb_seq, work,
                   errno_text(failure));
    abort_wait(str);
    return 0;
  }
  // The counters advance only after the whole payload is written. str_bytes is what the
  // terminator's count is checked against.
  str->str_bytes += static_cast<uint64_t>(len);
  item->ftb_bytes_transferred += static_cast<uint64_t>(len);
  stats_add_bytes(s, static_cast<uint64_t>(len), 0, static_cast<uint64_t>(len));
  MIOB_TRACE(s->cs_miobp, "Wrote %d bytes (total %lld) to file '%s'\n", len,
             static_cast<long long>(str->str_bytes), work);
  return 0;
}

int receive_terminator(stream* str, const data_element_buffer* debp) {
  cte_session_blk* s = str->str_session;
  const cte_file_io_interface& io = s->cs_config.cs_file_io_interface;
  file_trans_block* item = str->str_file;
  const int seq = item->ftb_seq;
  const std::string text = de_payload_text(debp);
  int64_t count = 0;
  // An unparsable count is a protocol failure. It ends the whole attempt with
  // CTE_CC_CONTROL_CHANNEL instead of aborting just this file.
  if (!de_parse_count(text, count)) {
    MIOB_TRACE(s->cs_miobp,
               "Communication error: A %s data element was received with invalid file bytes "
               "transferred '%s'\n",
               deb_type_to_text(DE_DATA_TERMINATOR), text.c_str());
    MIOB_ERROR(s->cs_miobp, 41115, "type='%s' server='%s'", deb_type_to_text(DE_DATA_TERMINATOR),
               session_server_name(s));
    return CTE_CC_CONTROL_CHANNEL;
  }
  const long long received = static_cast<long long>(str->str_bytes);
  // The count is compared with str_bytes as receive_data counted it. A mismatch aborts only this
  // file.
  if (count != received) {
    MIOB_ERROR(s->cs_miobp, 30060, "name='%s'", name_of(item));
    stream_message(str, DE_ABORT,
                   "%d Byte count mismatch for file '%s', received %lld instead of %lld.", seq,
                   name_of(item), received, static_cast<long long>(count));
    abort_wait(str);
    return 0;
  }
  if (S_ISDIR(item->ftb_header.file_mode)) {
    complete_item(str);
    return 0;
  }
  if (item->ftb_flags & FTB_FLAG_NULL_TRANSFER) {
    MIOB_TRACE(s->cs_miobp, "Faking the closing file '%s'\n", name_of(item));
    complete_item(str);
    return 0;
  }
  const char* work = str->str_workFilename != nullptr ? str->str_workFilename : name_of(item);
  MIOB_TRACE(s->cs_miobp, "Closing file '%s'\n", work);
  // The fd is taken off the stream under the lock and set to -1, so detaching the item later does
  // not close it a second time.
  session_lock_data(s);
  const int fd = str->str_fileFd;
  str->str_fileFd = -1;
  session_unlock_data(s);
  int failure = 0;
  if (fd < 0) {
    failure = EBADF;
  } else {
    // Bytes of an earlier, longer try must not survive beyond the new end.
    const double base =
        s->cs_streamsPrivate != nullptr ? s->cs_streamsPrivate->recvBase[str->str_id] : 0;
    // The file is cut at base plus received. A try resumed at 800 that received 200 bytes ends at
    // 1000, even if an earlier try had written 1500.
    if (io.file_io_ftruncate(io.client_context, fd, base + static_cast<double>(received)) != 0)
      failure = errno != 0 ? errno : EIO;
    // close is attempted even after a failed truncate, and the first error is the one reported.
    if (io.file_io_close(io.client_context, fd) != 0 && failure == 0)
      failure = errno != 0 ? errno : EIO;
  }
  if (failure != 0) {
    MIOB_ERROR(s->cs_miobp, 30086, "name='%s' err='%s'", work, errno_text(failure));
    stream_message(str, DE_ABORT, "%d Error closing file '%s': %s", seq, work, errno_text(failure));
    abort_wait(str);
    return 0;
  }
  // The server's times are set on the work file before the rename, so the target carries them; a
  // failure here is only a warning.
  struct utimbuf times {};
  times.actime = static_cast<time_t>(item->ftb_header.file_atime);
  times.modtime = static_cast<time_t>(item->ftb_header.file_mtime);
  if (vuz_utimeA(work, &times) != 0) {
    const int e = errno;
    CTE_MIOB_WARN(s->cs_miobp, 41136, "name='%s' err='%s'", work, errno_text(e));
  }
  const char* target = name_of(item);
  if (std::strcmp(work, target) != 0) {
    // rename replaces an existing target atomically; a folder in the way fails the item and
    // the user's data is never removed first.
    MIOB_TRACE(s->cs_miobp, "Renaming work file '%s' to '%s'\n", work, target);
    // If the rename fails, the work file stays in place and the item is aborted.
    if (vuz_renameA(work, target) != 0) {
      const int e = errno;
      MIOB_ERROR(s->cs_miobp, 30039, "work='%s' name='%s' err='%s'", work, target, errno_text(e));
      stream_message(str, DE_ABORT, "%d Error renaming work file '%s' to '%s': %s", seq, work,
                     target, errno_text(e));
      abort_wait(str);
      return 0;
    }
  }
  complete_item(str);
  return 0;
}
