// Upload: the file stream's work thread. It takes items off the send list, announces them,
// reads each file straight into output elements (no copy) and ends it with a terminator.
//
// A file is sent exactly as its descriptor announced it: never more bytes than its announced
// size, and its terminator only when the open file still has that size and modification time.
// A file that ends early, or whose size or time differs when it is opened or when its last byte
// is read, changed while it was sent: it is aborted and fails in this attempt (the server drops
// what it received); the next attempt describes it afresh.
//
// The thread works under the data lock and releases it for every file operation and every
// wait; while it is in a file operation it marks the stream busy, so that a thread cleaning the
// stream up (an abort from the server) waits until the descriptor is no longer in use.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/cte_data_internal.hpp"
#include "runtime/common.hpp"

namespace {

const char* name_of(const file_trans_block* item) {
  return item != nullptr && item->ftb_header.file_name != nullptr ? item->ftb_header.file_name : "";
}

const char* errno_text(int e) {
  return GetErrorMsg((e & ERRNUM_VALUE_MASK) | ERRNUM_RUNTIME_BASE);
}

// "name='%s' reason='%s'": the source changed while it was sent.
constexpr unsigned kMsgSourceChanged = 41149;

// File I/O bracket: the data lock is released in between and the stream marked busy.
void io_begin(cte_session_blk* s, int id) {
  s->cs_streamsPrivate->ioBusy[id] = 1;
  session_unlock_data(s);
}
void io_end(cte_session_blk* s, int id) {
  session_lock_data(s);
  cte_streams_private* p = s->cs_streamsPrivate;
  p->ioBusy[id] = 0;
  if (p->ioWaiters > 0)
    post_event(p->ioDoneEvent);
}

// The open source against its descriptor: as announced (empty change), changed (the change in
// words), or its status could not be read (failed, with err).
struct source_check {
  bool failed = false;
  int err = 0;
  std::string change;
};

// Compares the open file's size and modification time with the item's descriptor. endedAt >= 0:
// the file ended (a read gave nothing) after that many bytes, short of its announced size.
// File I/O: the caller holds no lock.
source_check check_source(const cte_file_io_interface& io, const file_trans_block* item, int fd,
                          double endedAt) {
  source_check r;
  vuz_stat st{};
  errno = 0;
  if (cte_file_io_fstat(io, fd, &st) != 0) {
    r.failed = true;
    r.err = errno != 0 ? errno : EIO;
    return r;
  }
  const file_header& h = item->ftb_header;
  char text[160];
  if (st.dst_size != h.file_size) {
    std::snprintf(text, sizeof text, "its size went from %.0f to %.0f bytes", h.file_size,
                  st.dst_size);
  } else if (st.dst_mtime != h.file_mtime) {
    std::snprintf(text, sizeof text, "its modification time changed");
  } else if (endedAt >= 0) {
    std::snprintf(text, sizeof text, "it ended after %.0f of its %.0f bytes", endedAt, h.file_size);
  } else {
    return r;
  }
  r.change = text;
  return r;
}

// The current file changed while it was sent: reported, aborted (in `debp` when given, else in an
// element of its own) and marked, so that it fails once the server has acknowledged the abort.
// Data lock held.
void abort_changed(stream* str, data_element_buffer* debp, const std::string& change) {
  cte_session_blk* s = str->str_session;
  file_trans_block* item = str->str_file;
  MIOB_TRACE(s->cs_miobp, "File '%s' changed while it was sent: %s\n", name_of(item),
             change.c_str());
  MIOB_ERROR(s->cs_miobp, kMsgSourceChanged, "name='%s' reason='%s'", name_of(item),
             change.c_str());
  item->ftb_flags |= FTB_FLAG_SOURCE_CHANGED;
  set_stream_state(str, STR_WAITING_ACKABORT);
  if (debp == nullptr) {
    stream_message(str, DE_ABORT, "%d File '%s' changed while it was sent", item->ftb_seq,
                   name_of(item));
    return;
  }
  char* text = reinterpret_cast<char*>(debp->deb_dataElement.de_data);
  const int len = std::snprintf(text, CTE_DE_TEXT_ROOM, "%d File '%s' changed while it was sent",
                                item->ftb_seq, name_of(item));
  debp->deb_length = (len < CTE_DE_TEXT_ROOM - 1 ? len : CTE_DE_TEXT_ROOM - 1) + 1;
  send_element(str, debp, DE_ABORT);
}

// Bytes of the current file still to send: its announced size less the resume offset and what
// this try sent. Data lock held.
uint64_t bytes_left(const stream* str, const file_trans_block* item) {
  const double base = str->str_session->cs_streamsPrivate->sendBase[str->str_id];
  const double left = item->ftb_header.file_size - base - static_cast<double>(str->str_bytes);
  return left > 0 ? static_cast<uint64_t>(left) : 0;
}

// The item is done on this stream: it waits on the completion list for the server's answer.
// Data lock held; the terminator (or nothing) is sent before the lock is let go, so that the
// answer always finds the item on the completion list.
void close_item_locked(stream* str, data_element_buffer* terminator) {
  cte_session_blk* s = str->str_session;
  set_stream_state(str, STR_CLOSING_FILE);
  MIOB_TRACE(s->cs_miobp, "Cleaning up stream %d: operation complete\n", str->str_id);
  detached_item d = detach_stream_item_locked(str);
  const int fd = d.fd;
  d.fd = -1;
  if (d.item != nullptr)
    postfile_processing(s, d.item);  // not finished: completion list
  d.item = nullptr;
  if (terminator != nullptr)
    send_element(str, terminator, DE_DATA_TERMINATOR);
  if (fd >= 0) {
    const cte_file_io_interface& io = s->cs_config.cs_file_io_interface;
    io_begin(s, str->str_id);
    io.file_io_close(io.client_context, fd);
    io_end(s, str->str_id);
  }
  finish_detached_item(s, d, STR_CLN_COMPLETE);
}

// Opens the current (regular, not null-transfer) file and checks it against its descriptor.
// false: it was aborted (cannot be opened, or changed since it was described). Data lock held.
bool open_source(stream* str, file_trans_block* item) {
  cte_session_blk* s = str->str_session;
  const cte_file_io_interface& io = s->cs_config.cs_file_io_interface;
  const char* path = name_of(item);
  MIOB_TRACE(s->cs_miobp, "Opening file '%s' for reading in %s mode\n", path, "binary+rdonly");
  io_begin(s, str->str_id);
  errno = 0;
  const int fd = io.file_io_open(io.client_context, path, O_RDONLY | VUZ_O_CLOEXEC);
  const int e = errno;
  source_check check;
  if (fd >= 0)
    check = check_source(io, item, fd, -1);
  io_end(s, str->str_id);
  if (fd < 0) {
    if (e == EACCES || e == EPERM)
      item->ftb_flags |= FTB_FLAG_NO_PERMISSION;
    MIOB_ERROR(s->cs_miobp, 30151, "name='%s' err='%s'", path, errno_text(e));
    MIOB_TRACE(s->cs_miobp, "Unable to open source file %s: %d (%d)\n", path, -1, e);
    stream_message(str, DE_ABORT, "%d Unable to open source file %s: %s", item->ftb_seq, path,
                   errno_text(e));
    set_stream_state(str, STR_WAITING_ACKABORT);
    return false;
  }
  str->str_fileFd = fd;
  s->cs_streamsPrivate->sendOwnsFile[str->str_id] = 1;
  if (!check.change.empty()) {
    abort_changed(str, nullptr, check.change);
    return false;
  }
  return true;
}

// Positions the current file at its resume offset and announces it (DE_SETLOC). A position
// other than the one asked for (an encrypting filter rounds down, say) is never announced: the
// file starts over from the beginning instead. Data lock held.
void resume_at_offset(stream* str, file_trans_block* item) {
  cte_session_blk* s = str->str_session;
  const cte_file_io_interface& io = s->cs_config.cs_file_io_interface;
  double offset = item->ftb_chkpt_offset > 0 ? item->ftb_chkpt_offset : 0;
  if (item->ftb_flags & FTB_FLAG_NULL_TRANSFER) {
    const uint64_t skip = static_cast<uint64_t>(offset);
    str->str_dummyBytes = str->str_dummyBytes > skip ? str->str_dummyBytes - skip : 0;
  } else if (offset > 0) {
    const int fd = str->str_fileFd;
    io_begin(s, str->str_id);
    const double pos = io.file_io_set_file_ptr(io.client_context, fd, offset, nullptr);
    if (pos != offset) {
      io.file_io_set_file_ptr(io.client_context, fd, 0, nullptr);
      offset = 0;
    }
    io_end(s, str->str_id);
  }
  stream_message(str, DE_SETLOC, "%.0f", offset);
  s->cs_streamsPrivate->sendBase[str->str_id] = offset;
  item->ftb_bytes_skipped += static_cast<uint64_t>(offset);
  session_lock_stats(s);
  s->cs_statsData.cs_stats.csr_bytesSkipped += static_cast<uint64_t>(offset);
  session_unlock_stats(s);
  item->ftb_chkpt_offset = 0;
  item->ftb_flags &= ~FTB_FLAG_CHKPT_RESET;
}

// A folder is announced and ended at once. Data lock held. false: no element for its end (the
// transfer has been terminated).
bool send_folder(stream* str) {
  cte_session_blk* s = str->str_session;
  data_element_buffer* t = allocate_output(s, 1);
  if (t == nullptr) {
    // Without its terminator the folder would wait for ever.
    terminate_transfer(s, 12);
    return false;
  }
  std::memcpy(t->deb_dataElement.de_data, "0", 2);
  t->deb_length = 2;
  close_item_locked(str, t);
  return true;
}

// Starts the next item of the send list. Data lock held. false: nothing to send.
bool start_next_item(stream* str) {
  cte_session_blk* s = str->str_session;
  file_trans_block* item = lists_pop_front(s, LIST_SEND);
  if (item == nullptr)
    return false;
  MIOB_TRACE(s->cs_miobp, "Dequeued file '%s' seq=%d, for transmission to '%s'\n", name_of(item),
             item->ftb_seq, session_server_name(s));
  str->str_file = item;
  str->str_bytes = 0;
  str->str_fileFd = -1;
  s->cs_streamsPrivate->sendBase[str->str_id] = 0;
  stream_message(str, DE_STREAM_ACTIVATE, "%d fast", item->ftb_seq);
  if (S_ISDIR(item->ftb_header.file_mode))
    return send_folder(str);
  if (item->ftb_flags & FTB_FLAG_NULL_TRANSFER) {
    MIOB_TRACE(s->cs_miobp, "Faking the opening of dummy file '%s' for reading in %s mode\n",
               name_of(item), "binary+rdonly");
    str->str_dummyBytes =
        item->ftb_header.file_size > 0 ? static_cast<uint64_t>(item->ftb_header.file_size) : 0;
  } else if (!open_source(str, item)) {
    return true;
  }
  item->ftb_flags &= ~FTB_FLAG_NO_PERMISSION;
  char* note = strdup(name_of(item));
  if (note != nullptr)
    session_post_notification(s, CLNT_PREFILE, note);
  if (item->ftb_chkpt_offset > 0 || (item->ftb_flags & FTB_FLAG_CHKPT_RESET))
    resume_at_offset(str, item);
  set_stream_state(str, STR_SENDING_FILE);
  return true;
}

constexpr int kPieceTakenAway = -2;

// Reads the next piece of the current file into debp: at most what is left of its announced
// size, and nothing once that is reached. Returns the bytes read (0: the end), -1 with *err on a
// read error, or kPieceTakenAway when the item was taken away meanwhile (an abort; debp is then
// released). Data lock held.
int read_piece(stream* str, file_trans_block* item, data_element_buffer* debp, int* err) {
  cte_session_blk* s = str->str_session;
  uint8_t* into = debp->deb_dataElement.de_data;
  if (item->ftb_flags & FTB_FLAG_NULL_TRANSFER) {
    const int n = str->str_dummyBytes > static_cast<uint64_t>(DE_MAX_PAYLOAD)
                      ? DE_MAX_PAYLOAD
                      : static_cast<int>(str->str_dummyBytes);
    std::memset(into, 0, static_cast<size_t>(n));
    str->str_dummyBytes -= static_cast<uint64_t>(n);
    return n;
  }
  const uint64_t left = bytes_left(str, item);
  if (left == 0)
    return 0;
  const unsigned want = left < static_cast<uint64_t>(DE_MAX_PAYLOAD)
                            ? static_cast<unsigned>(left)
                            : static_cast<unsigned>(DE_MAX_PAYLOAD);
  const cte_file_io_interface& io = s->cs_config.cs_file_io_interface;
  const int fd = str->str_fileFd;
  io_begin(s, str->str_id);
  errno = 0;
  int n = io.file_io_read(io.client_context, fd, into, want);
  *err = errno;
  io_end(s, str->str_id);
  if (str->str_state != STR_SENDING_FILE || str->str_file != item) {
    deb_deallocate(s->cs_data.cs_dataChannelBufferPool, debp);
    return kPieceTakenAway;
  }
  if (n > static_cast<int>(want)) {
    // A table that hands back more than it was asked for cannot be trusted with this file.
    n = -1;
    *err = EIO;
  }
  return n;
}

// A read error: the file is aborted (and retried). Takes debp. Data lock held.
void abort_read_error(stream* str, file_trans_block* item, data_element_buffer* debp, int e) {
  cte_session_blk* s = str->str_session;
  if (e == 0)
    e = EIO;
  MIOB_TRACE(s->cs_miobp, "Error reading file '%s': %s\n", name_of(item), errno_text(e));
  char* text = reinterpret_cast<char*>(debp->deb_dataElement.de_data);
  const int len = std::snprintf(text, CTE_DE_TEXT_ROOM, "%d Error reading file '%s': %s",
                                item->ftb_seq, name_of(item), errno_text(e));
  debp->deb_length = (len < CTE_DE_TEXT_ROOM - 1 ? len : CTE_DE_TEXT_ROOM - 1) + 1;
  set_stream_state(str, STR_WAITING_ACKABORT);
  send_element(str, debp, DE_ABORT);
}

// The end of the current file: its terminator when the file is what its descriptor announced,
// otherwise its abort (changed while it was sent, or its status unreadable). Takes debp. Data
// lock held.
void end_of_file(stream* str, file_trans_block* item, data_element_buffer* debp) {
  cte_session_blk* s = str->str_session;
  if (item->ftb_flags & FTB_FLAG_NULL_TRANSFER) {
    MIOB_TRACE(s->cs_miobp, "Faked end of file reading dummy file '%s'\n", name_of(item));
  } else {
    MIOB_TRACE(s->cs_miobp, "End of file reading file '%s'\n", name_of(item));
    const double at =
        s->cs_streamsPrivate->sendBase[str->str_id] + static_cast<double>(str->str_bytes);
    const cte_file_io_interface& io = s->cs_config.cs_file_io_interface;
    const int fd = str->str_fileFd;
    io_begin(s, str->str_id);
    const source_check check =
        check_source(io, item, fd, at < item->ftb_header.file_size ? at : -1);
    io_end(s, str->str_id);
    if (str->str_state != STR_SENDING_FILE || str->str_file != item) {
      deb_deallocate(s->cs_data.cs_dataChannelBufferPool, debp);
      return;  // the item was taken away meanwhile (an abort)
    }
    if (check.failed) {
      abort_read_error(str, item, debp, check.err);
      return;
    }
    if (!check.change.empty()) {
      abort_changed(str, debp, check.change);
      return;
    }
  }
  char* text = reinterpret_cast<char*>(debp->deb_dataElement.de_data);
  const int len = std::snprintf(text, CTE_DE_TEXT_ROOM, "%llu",
                                static_cast<unsigned long long>(str->str_bytes));
  debp->deb_length = len + 1;
  close_item_locked(str, debp);
}

// Up to CTE_SEND_BURST elements of the current file. Data lock held.
void send_file_burst(stream* str) {
  cte_session_blk* s = str->str_session;
  const int waitMs = s->cs_streamsPrivate->inputWaitMs;
  for (int sent = 0; sent < CTE_SEND_BURST;) {
    if (session_transfer_complete(s) || str->str_state != STR_SENDING_FILE)
      return;
    file_trans_block* item = str->str_file;
    data_element_buffer* debp = allocate_output(s, 0);
    if (debp == nullptr) {
      // Every released output buffer posts this event; a wake-up does not promise a buffer.
      session_unlock_data(s);
      wait_for_event(str->str_workThreadEvent, waitMs);
      session_lock_data(s);
      continue;
    }
    int e = 0;
    const int n = read_piece(str, item, debp, &e);
    if (n == kPieceTakenAway)
      return;
    if (n == 0) {
      end_of_file(str, item, debp);
      return;
    }
    if (n < 0) {
      abort_read_error(str, item, debp, e);
      return;
    }
    if (item->ftb_flags & FTB_FLAG_NULL_TRANSFER) {
      MIOB_TRACE(s->cs_miobp, "Faked the read of %d bytes from dummy file '%s'\n", n,
                 name_of(item));
    } else {
      MIOB_TRACE(s->cs_miobp, "Read %d bytes from file '%s'\n", n, name_of(item));
    }
    debp->deb_length = n;
    str->str_bytes += static_cast<uint64_t>(n);
    item->ftb_bytes_transferred += static_cast<uint64_t>(n);
    // Sent bytes are counted by the channel once written (cs_dataBytesSent), not here.
    stats_add_bytes(s, static_cast<uint64_t>(n), 0, 0);
    send_element(str, debp, DE_DATA);
    ++sent;
  }
}

// One turn: works by state until there is nothing to do. Data lock held.
void sender_turn(stream* str) {
  cte_session_blk* s = str->str_session;
  for (;;) {
    if (session_transfer_complete(s))
      return;
    switch (str->str_state) {
      case STR_IDLE:
        if (!start_next_item(str))
          return;
        break;
      case STR_SENDING_FILE: {
        send_file_burst(str);
        if (str->str_state == STR_SENDING_FILE) {
          // Give the other threads a turn at the lock; come back at once.
          post_event(str->str_workThreadEvent);
          return;
        }
        break;
      }
      case STR_CLOSING_FILE:
        close_item_locked(str, nullptr);
        break;
      case STR_WAITING_ACKABORT:
      case STR_UNINITIALIZED:
        return;
      default:
        MIOB_TRACE(s->cs_miobp,
                   "Unexpected stream state '%d' encountered by the stream send thread\n",
                   str->str_state);
        return;
    }
  }
}

}  // namespace

int stream_work_thread(void* streamArg) {
  auto* str = static_cast<stream*>(streamArg);
  cte_session_blk* s = str->str_session;
  MIOB_TRACE(s->cs_miobp, "The stream %d work thread starts\n", str->str_id);
  const int waitMs = s->cs_streamsPrivate->inputWaitMs;
  for (;;) {
    if (session_transfer_complete(s))
      break;
    session_lock_data(s);
    sender_turn(str);
    session_unlock_data(s);
    if (session_transfer_complete(s))
      break;
    wait_for_event(str->str_workThreadEvent, waitMs);
  }
  session_lock_data(s);
  detached_item d = detach_stream_item_locked(str);
  set_stream_state(str, STR_THREAD_DONE);
  session_unlock_data(s);
  if (d.item != nullptr || d.fd >= 0) {
    MIOB_TRACE(s->cs_miobp, "Cleaning up stream %d: error\n", str->str_id);
    finish_detached_item(s, d, STR_CLN_ERROR);
  } else {
    std::free(d.workFilename);
  }
  MIOB_TRACE(s->cs_miobp, "The stream %d work thread terminates\n", str->str_id);
  return 0;
}
