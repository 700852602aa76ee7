// The two streams of the data channel: their life, their states, text elements, the element
// sender shared by every module, cleaning a stream up, queuing items for sending, starting work
// threads, the session's activation and the manifest's buffer routine.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/cte_data_internal.hpp"
#include "runtime/common.hpp"

namespace {

// Maps a stream state to the words that set_stream_state traces; any value not listed here gives
// "unknown".
const char* stream_state_text(int state) {
  switch (state) {
    case STR_UNINITIALIZED:
      return "unitialized";
    case STR_IDLE:
      return "idle";
    case STR_RECEIVING_MANIFEST:
      return "receiving transfer manifest";
    case STR_RECEIVING_MANIFEST_RESPONSES:
      return "receiving transfer manifest responses";
    case STR_RECEIVING_FILE:
      return "receiving file";
    case STR_SENDING_FILE:
      return "sending file";
    case STR_CLOSING_FILE:
      return "closing file";
    case STR_WAITING_ACKABORT:
      return "waiting for an abort acknowledgment";
    case STR_THREAD_DONE:
      return "working thread is complete";
    default:
      return "unknown";
  }
}

// The item's file name for traces, or an empty string when there is no item or no name, so that a
// format string never receives a null pointer.
const char* item_name(const file_trans_block* item) {
  if (item == nullptr || item->ftb_header.file_name == nullptr)
    return "";
  return item->ftb_header.file_name;
}

// Runs a stream's work routine and marks the stream's thread as ended when it returns.
struct work_start {
  // The stream and routine for a new work thread; work_trampoline deletes this heap record before
  // it runs the routine.
  stream* str;
  THREAD_ROUTINE routine;
};

// Thread entry used by start_stream_work_thread. It copies the stream and routine out of the
// record and frees the record first, so the record is freed however the routine ends. Once the
// routine returns, it clears str_active under the data lock. That lets start_stream_work_thread
// start a fresh thread and lets cleanup_stream release the manifest context.
int work_trampoline(void* arg) {
  auto* ws = static_cast<work_start*>(arg);
  stream* str = ws->str;
  THREAD_ROUTINE routine = ws->routine;
  delete ws;
  const int rc = routine(str);
  cte_session_blk* s = str->str_session;
  session_lock_data(s);
  str->str_active = 0;
  session_unlock_data(s);
  return rc;
}

// Unhooks the stream's manifest context before ending it, so the stream never points at an ended
// context. A pending deflate buffer goes back to the pool only while a pool exists; it is dropped
// from the context either way.
void release_manifest_context(cte_session_blk* s, stream* str) {
  manifest_context* ctx = str->str_manifestCtx;
  if (ctx == nullptr)
    return;
  str->str_manifestCtx = nullptr;
  if (ctx->mnfst_deflate_deb != nullptr) {
    if (s->cs_data.cs_dataChannelBufferPool != nullptr) {
      deb_deallocate(s->cs_data.cs_dataChannelBufferPool, ctx->mnfst_deflate_deb);
    }
    ctx->mnfst_deflate_deb = nullptr;
  }
  manifest_term(ctx);
}

// 1 for the element types whose payload trace_data_element prints as text; every other type is
// traced only by its type and length.
int text_element_kind(int type) {
  switch (type) {
    case DE_DATA_TERMINATOR:
    case DE_ABORT:
    case DE_PURGE:
    case DE_SETLOC:
    case DE_STREAM_ACTIVATE:
    case DE_STREAM_SKIP:
    case DE_STREAM_SKIPERROR:
    case DE_ACKABORT:
    case DE_FILE_COMPLETE:
    case DE_STREAM_DONE:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

// ---- Small shared pieces -------------------------------------------------------------------

std::string de_payload_text(const data_element_buffer* debp) {
  // The payload up to its first NUL, or all len bytes when there is none, so a text element
  // without a terminator still gives a bounded string. Example: a payload "12 4\0" of length 5
  // gives "12 4".
  const int len = de_get_length(&debp->deb_dataElement);
  const auto* data = reinterpret_cast<const char*>(debp->deb_dataElement.de_data);
  const void* nul = std::memchr(data, '\0', static_cast<size_t>(len));
  const size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - data)
                                  : static_cast<size_t>(len);
  return std::string(data, n);
}

// The first blank-separated word after any leading blanks: "  100 7" gives "100"; an empty or
// all-blank text gives "".
std::string de_first_word(const std::string& text) {
  const size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos)
    return std::string();
  const size_t end = text.find(' ', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Everything after the first word and the blanks that follow it: "100 7 x" gives "7 x". A text of
// a single word, or no word at all, gives "".
std::string de_after_first_blank(const std::string& text) {
  const size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos)
    return std::string();
  const size_t blank = text.find(' ', start);
  if (blank == std::string::npos)
    return std::string();
  const size_t next = text.find_first_not_of(' ', blank);
  return next == std::string::npos ? std::string() : text.substr(next);
}

// Fails on an empty word, a word starting with '-', or anything cte_parse_int rejects for the
// range 0..INT32_MAX; out is written only on success.
bool de_parse_seq(const std::string& word, int& out) {
  int64_t v = 0;
  if (word.empty() || word[0] == '-' || !cte_parse_int(word, 0, INT32_MAX, v))
    return false;
  out = static_cast<int>(v);
  return true;
}

// Same rules as de_parse_seq, over the range 0..INT64_MAX.
bool de_parse_count(const std::string& word, int64_t& out) {
  int64_t v = 0;
  if (word.empty() || word[0] == '-' || !cte_parse_int(word, 0, INT64_MAX, v))
    return false;
  out = v;
  return true;
}

// Traces an element's header line. For the text types it also traces the payload, labelled by
// type. DE_FILE_COMPLETE and DE_STREAM_DONE carry "bytes filenumber", which is split at the first
// blank.
void trace_data_element(cte_session_blk* s, const char* what, const data_element_buffer* debp,
                        int streamId) {
  const data_element* de = &debp->deb_dataElement;
  const int len = de_get_length(de);
  MIOB_TRACE(s->cs_miobp, "%s a '%s' (%d) data element for stream %d, seq=%d, length %d\n", what,
             deb_type_to_text(de->de_type), de->de_type, streamId, debp->deb_sequence, len);
  if (text_element_kind(de->de_type) == 0)
    return;
  const std::string text = de_payload_text(debp);
  switch (de->de_type) {
    case DE_DATA_TERMINATOR:
      MIOB_TRACE(s->cs_miobp, "\tBytes=%s\n", text.c_str());
      break;
    case DE_ABORT:
      MIOB_TRACE(s->cs_miobp, "\tAbort message=%s\n", text.c_str());
      break;
    case DE_PURGE:
      MIOB_TRACE(s->cs_miobp, "\tPurge message=%s\n", text.c_str());
      break;
    case DE_SETLOC:
      MIOB_TRACE(s->cs_miobp, "\tLocation=%s\n", text.c_str());
      break;
    case DE_FILE_COMPLETE:
    case DE_STREAM_DONE:
      MIOB_TRACE(s->cs_miobp, "\tBytes=%s, FileNumber=%s\n", de_first_word(text).c_str(),
                 de_after_first_blank(text).c_str());
      break;
    default:
      MIOB_TRACE(s->cs_miobp, "\tFile number=%s\n", text.c_str());
      break;
  }
}

// Adds to the attempt's byte counters under the stats lock. Callers pass 0 for any counter they
// leave alone, as send_file_burst does for both network counts.
void stats_add_bytes(cte_session_blk* s, uint64_t transferred, uint64_t nwsent, uint64_t nwrecvd) {
  session_lock_stats(s);
  s->cs_statsData.cs_stats.csr_sessionBytesTransferred += transferred;
  s->cs_statsData.cs_stats.csr_nwsent += nwsent;
  s->cs_statsData.cs_stats.csr_nwrecvd += nwrecvd;
  session_unlock_stats(s);
}

// Takes an output buffer with the caller's force flag: stream_message and send_folder pass 1, file
// reads and manifest buffers pass 0. Returns null when there is no pool or deb_allocate gives
// nothing. Both work thread events become release events, so a stream waiting for a buffer is
// woken when any buffer from here is released. Callers take the data lock around it.
data_element_buffer* allocate_output(cte_session_blk* s, int force) {
  deb_pool* pool = s->cs_data.cs_dataChannelBufferPool;
  if (pool == nullptr)
    return nullptr;
  data_element_buffer* debp = deb_allocate(pool, OUTPUT_TYPE, force);
  if (debp == nullptr)
    return nullptr;
  debp->deb_release_event[0] = s->cs_streams[MANIFEST_STREAM].str_workThreadEvent;
  debp->deb_release_event[1] = s->cs_streams[FILE_STREAM].str_workThreadEvent;
  debp->deb_length = 0;
  de_set_length(&debp->deb_dataElement, 0);
  return debp;
}

// Stamps the type, the stream id, the length and the next outgoing sequence, then queues the
// element on the data channel. Returns 1 only when the element is queued. In every other case
// (transfer complete, no data channel, or a refusal) the buffer goes back to the pool, so the
// caller never keeps debp.
int send_element(stream* str, data_element_buffer* debp, int type) {
  cte_session_blk* s = str->str_session;
  deb_pool* pool = s->cs_data.cs_dataChannelBufferPool;
  session_lock_data(s);
  CHANNEL ch = s->cs_data.cs_dataChannel;
  if (session_transfer_complete(s) || ch == nullptr) {
    session_unlock_data(s);
    if (pool != nullptr)
      deb_deallocate(pool, debp);
    return 0;
  }
  data_element* de = &debp->deb_dataElement;
  de->de_type = static_cast<uint8_t>(type);
  de->de_stream = static_cast<uint8_t>(str->str_id);
  de_set_length(de, debp->deb_length);
  // deb_ptr and deb_remLen describe what the channel still has to write: the header plus the
  // payload. Example: 10 payload bytes give a remaining length of DE_HEADER_LENGTH + 10.
  debp->deb_ptr = reinterpret_cast<uint8_t*>(de);
  debp->deb_remLen = DE_HEADER_LENGTH + debp->deb_length;
  // The sequence is taken under the same lock hold as the enqueue, so elements are queued on the
  // channel in sequence order.
  debp->deb_sequence = ++s->cs_data.cs_outgoingSequence;
  debp->deb_flags = 0;
  trace_data_element(s, "Enqueuing", debp, str->str_id);
  const int queued = channel_enqueue_deb(ch, debp);
  session_unlock_data(s);
  // The channel did not take the buffer, so it is still ours to return; this happens after the
  // lock is let go.
  if (queued != 1) {
    MIOB_TRACE(s->cs_miobp, "The data channel refused a '%s' data element\n",
               deb_type_to_text(type));
    deb_deallocate(pool, debp);
    return 0;
  }
  return 1;
}

// Appends an incoming element to the FIFO input queue under inputQueueLock; deb_next is cleared
// first so the tail always ends the list.
void queue_input(cte_session_blk* s, data_element_buffer* debp) {
  debp->deb_next = nullptr;
  std::lock_guard<std::mutex> g(s->cs_streamsPrivate->inputQueueLock);
  if (s->cs_data.cs_debQueueTail != nullptr) {
    s->cs_data.cs_debQueueTail->deb_next = debp;
  } else {
    s->cs_data.cs_debQueueHead = debp;
  }
  s->cs_data.cs_debQueueTail = debp;
}

// Counts by walking the list under inputQueueLock; gives 0 when the streams' private block is not
// set up.
int queued_input_count(cte_session_blk* s) {
  if (s->cs_streamsPrivate == nullptr)
    return 0;
  std::lock_guard<std::mutex> g(s->cs_streamsPrivate->inputQueueLock);
  int n = 0;
  for (const data_element_buffer* d = s->cs_data.cs_debQueueHead; d != nullptr; d = d->deb_next)
    ++n;
  return n;
}

// Pops the oldest element under inputQueueLock, or returns null when the queue is empty or the
// private block is absent. The tail is cleared with the last element, so the next queue_input sets
// the head again.
data_element_buffer* dequeue_input(cte_session_blk* s) {
  if (s->cs_streamsPrivate == nullptr)
    return nullptr;
  std::lock_guard<std::mutex> g(s->cs_streamsPrivate->inputQueueLock);
  data_element_buffer* debp = s->cs_data.cs_debQueueHead;
  if (debp == nullptr)
    return nullptr;
  s->cs_data.cs_debQueueHead = debp->deb_next;
  if (s->cs_data.cs_debQueueHead == nullptr)
    s->cs_data.cs_debQueueTail = nullptr;
  debp->deb_next = nullptr;
  return debp;
}

// Returns a consumed input element to the pool; a null debp only does the resume check. If the
// data channel's input had been stalled, and the transfer still runs with a channel, it registers
// the incoming callback again so that reading resumes.
void release_input(cte_session_blk* s, data_element_buffer* debp) {
  session_lock_data(s);
  if (debp != nullptr && s->cs_data.cs_dataChannelBufferPool != nullptr) {
    deb_deallocate(s->cs_data.cs_dataChannelBufferPool, debp);
  }
  CHANNEL ch = s->cs_data.cs_dataChannel;
  const bool resume =
      s->cs_data.cs_dataChannelInputStalled != 0 && ch != nullptr && !session_transfer_complete(s);
  if (resume) {
    s->cs_data.cs_dataChannelInputStalled = 0;
    MIOB_TRACE(s->cs_miobp,
               "Register incoming callbacks for the data channel (data element thread).\n");
    channel_register_incoming_callback(ch, data_channel_incoming_callback, s);
    // Bytes already buffered in the channel (line buffer, TLS) raise no new socket event.
    channel_check_incoming_pending(ch);
  }
  session_unlock_data(s);
}

// ---- Life ----------------------------------------------------------------------------------

int streams_init(cte_session_blk* s) {
  // inputWaitMs bounds each event wait of the work threads and the manifest buffer routine. On any
  // failure, whatever was created here is destroyed and 0 is returned.
  auto* p = new (std::nothrow) cte_streams_private{};
  if (p == nullptr)
    return 0;
  p->ioDoneEvent = create_event();
  p->inputWaitMs = 1000;
  if (p->ioDoneEvent == THREADS_NONE) {
    delete p;
    return 0;
  }
  // Both entries of cs_streams get their index as id, a back pointer to the session, no file and
  // no thread, and an event of their own.
  for (int i = 0; i < 2; ++i) {
    stream* str = &s->cs_streams[i];
    str->str_id = i;
    str->str_session = s;
    str->str_state = STR_UNINITIALIZED;
    str->str_active = 0;
    str->str_manifestCtx = nullptr;
    str->str_workThreadId = THREADS_NONE;
    str->str_file = nullptr;
    str->str_bytes = 0;
    str->str_workFilename = nullptr;
    str->str_fileFd = -1;
    str->str_dummyBytes = 0;
    str->str_chkpoint = 0;
    str->str_workThreadEvent = create_event();
    if (str->str_workThreadEvent == THREADS_NONE) {
      // When the second event cannot be made, the first is destroyed, so no event created here
      // outlives a 0 return.
      for (int j = 0; j < i; ++j) {
        destroy_event(s->cs_streams[j].str_workThreadEvent);
        s->cs_streams[j].str_workThreadEvent = THREADS_NONE;
      }
      destroy_event(p->ioDoneEvent);
      delete p;
      return 0;
    }
  }
  // The private block is published only once complete; the routines below treat a null
  // cs_streamsPrivate as streams not set up.
  s->cs_streamsPrivate = p;
  return 1;
}

// Creates the pool once; a later call keeps the existing one and returns 1. The pool is given
// cs_dataBytesSent as its sent counter, which is where bytes written on the data channel are
// counted.
int data_create_buffer_pool(cte_session_blk* s) {
  if (s->cs_data.cs_dataChannelBufferPool != nullptr)
    return 1;
  s->cs_data.cs_dataChannelBufferPool =
      deb_pool_create(CTE_POOL_INPUT, CTE_POOL_OUTPUT, s->cs_miobp);
  deb_pool_set_sent_counter(s->cs_data.cs_dataChannelBufferPool, &s->cs_statsData.cs_dataBytesSent);
  return s->cs_data.cs_dataChannelBufferPool != nullptr ? 1 : 0;
}

// Tears the streams down in order. First it marks the transfer complete. It then takes the three
// thread ids under the data lock, wakes each thread and joins it. Only then does it free the
// files, items, input elements, pool and events those threads used.
void streams_term(cte_session_blk* s) {
  if (s == nullptr)
    return;
  // Every thread below ends once it sees the transfer complete.
  if (!session_transfer_complete(s)) {
    __atomic_store_n(&s->cs_control.cs_transferComplete, 1, __ATOMIC_RELEASE);
  }
  cte_streams_private* p = s->cs_streamsPrivate;
  // Slots 0 and 1 are the streams' work threads and slot 2 is the data element thread. The ids are
  // cleared under the lock, so start_stream_work_thread never joins the same thread a second time.
  THREAD_ID threads[3];
  session_lock_data(s);
  for (int i = 0; i < 2; ++i) {
    threads[i] = s->cs_streams[i].str_workThreadId;
    s->cs_streams[i].str_workThreadId = THREADS_NONE;
  }
  threads[2] = s->cs_data.cs_dataElementThread;
  s->cs_data.cs_dataElementThread = THREADS_NONE;
  session_unlock_data(s);
  for (int round = 0; round < 3; ++round) {
    if (threads[round] == THREADS_NONE)
      continue;
    // Wake it wherever it waits, then collect it.
    for (;;) {
      for (int i = 0; i < 2; ++i) {
        if (s->cs_streams[i].str_workThreadEvent != THREADS_NONE)
          post_event(s->cs_streams[i].str_workThreadEvent);
      }
      post_event(s->cs_data.cs_debQueueEvent);
      if (p != nullptr)
        post_event(p->ioDoneEvent);
      // Each 200 ms timeout posts every wake-up again, in case the thread began its wait after the
      // previous post; the loop ends once the wait no longer times out.
      const int rc = wait_for_thread_termination(threads[round], nullptr, 200);
      if (rc != THREAD_WAIT_TIMEDOUT)
        break;
    }
  }
  // Nothing runs on the streams any more: free what they hold.
  deb_pool* pool = s->cs_data.cs_dataChannelBufferPool;
  for (int i = 0; i < 2; ++i) {
    stream* str = &s->cs_streams[i];
    // With every thread joined, the descriptors, items and work file names still held by a stream
    // are freed directly, without any detach.
    if (str->str_fileFd >= 0) {
      s->cs_config.cs_file_io_interface.file_io_close(
          s->cs_config.cs_file_io_interface.client_context, str->str_fileFd);
      str->str_fileFd = -1;
    }
    if (str->str_file != nullptr) {
      manifest_ftb_free(str->str_file);
      str->str_file = nullptr;
    }
    std::free(str->str_workFilename);
    str->str_workFilename = nullptr;
    release_manifest_context(s, str);
    str->str_active = 0;
    str->str_state = STR_THREAD_DONE;
  }
  session_lock_data(s);
  // Input elements that no thread will take any more go back to the pool.
  while (data_element_buffer* debp = dequeue_input(s)) {
    if (pool != nullptr)
      deb_deallocate(pool, debp);
  }
  if (s->cs_data.cs_dataChannelActiveDeb != nullptr) {
    if (pool != nullptr)
      deb_deallocate(pool, s->cs_data.cs_dataChannelActiveDeb);
    s->cs_data.cs_dataChannelActiveDeb = nullptr;
  }
  // The pool pointer is cleared under the lock before the pool is destroyed, so allocate_output
  // and send_element find no pool rather than a destroyed one.
  s->cs_data.cs_dataChannelBufferPool = nullptr;
  // A line buffer left from before data mode (the channel that gave it is closed by now).
  std::free(s->cs_data.cs_dataChannelActiveMsg);
  s->cs_data.cs_dataChannelActiveMsg = nullptr;
  session_unlock_data(s);
  if (pool != nullptr)
    deb_pool_destroy(pool);
  for (int i = 0; i < 2; ++i) {
    if (s->cs_streams[i].str_workThreadEvent != THREADS_NONE) {
      destroy_event(s->cs_streams[i].str_workThreadEvent);
      s->cs_streams[i].str_workThreadEvent = THREADS_NONE;
    }
  }
  if (p != nullptr) {
    destroy_event(p->ioDoneEvent);
    delete p;
    s->cs_streamsPrivate = nullptr;
  }
}

// ---- States and text elements ----------------------------------------------------------------

void set_stream_state(stream* str, int state) {
  // The trace names the stream's file only for the sending and receiving states.
  str->str_state = state;
  const char* name =
      (state == STR_RECEIVING_FILE || state == STR_SENDING_FILE) ? item_name(str->str_file) : "";
  MIOB_TRACE(str->str_session->cs_miobp, "The stream %d state is now: %s %s\n", str->str_id,
             stream_state_text(state), name);
}

// Formats a text element into a forced output buffer and sends it. Returns 0 when the transfer is
// complete, no buffer is available, or send_element refuses it.
int stream_message(stream* str, int type, const char* fmt, ...) {
  cte_session_blk* s = str->str_session;
  if (session_transfer_complete(s))
    return 0;
  session_lock_data(s);
  data_element_buffer* debp = allocate_output(s, 1);
  session_unlock_data(s);
  if (debp == nullptr)
    return 0;
  char* text = reinterpret_cast<char*>(debp->deb_dataElement.de_data);
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(text, CTE_DE_TEXT_ROOM, fmt, ap);
  va_end(ap);
  if (n < 0)
    n = 0;
  // vsnprintf gives the untruncated length, so n is clamped to what the buffer holds.
  if (n > CTE_DE_TEXT_ROOM - 1)
    n = CTE_DE_TEXT_ROOM - 1;
  // The NUL is counted; a trailing line feed becomes that NUL.
  if (n > 0 && text[n - 1] == '\n') {
    text[n - 1] = '\0';
    debp->deb_length = n;
  } else {
    text[n] = '\0';
    debp->deb_length = n + 1;
  }
  return send_element(str, debp, type);
}

// ---- Cleaning a stream up ---------------------------------------------------------------------

void wait_stream_io_idle_locked(cte_session_blk* s, int id) {
  // Called and returning with the data lock held. While the stream's thread is inside a file
  // operation, it lets the lock go and waits. io_end posts ioDoneEvent whenever waiters are
  // counted, and the 100 ms limit makes the loop re-check ioBusy anyway.
  cte_streams_private* p = s->cs_streamsPrivate;
  if (p == nullptr)
    return;
  while (p->ioBusy[id]) {
    ++p->ioWaiters;
    session_unlock_data(s);
    wait_for_event(p->ioDoneEvent, 100);
    session_lock_data(s);
    --p->ioWaiters;
  }
}

// Once no file operation runs, it moves the stream's item, descriptor, work file name and
// checkpoint flag into the result and resets every per-file field. The stream becomes idle unless
// its thread has ended. The caller finishes the result with finish_detached_item after letting go
// of the data lock.
detached_item detach_stream_item_locked(stream* str) {
  cte_session_blk* s = str->str_session;
  wait_stream_io_idle_locked(s, str->str_id);
  detached_item d;
  d.item = str->str_file;
  d.fd = str->str_fileFd;
  d.workFilename = str->str_workFilename;
  d.chkpoint = str->str_chkpoint;
  d.direction = s->cs_config.cs_transferDirection;
  str->str_file = nullptr;
  str->str_fileFd = -1;
  str->str_workFilename = nullptr;
  str->str_chkpoint = 0;
  str->str_bytes = 0;
  str->str_dummyBytes = 0;
  if (s->cs_streamsPrivate != nullptr) {
    s->cs_streamsPrivate->recvBase[str->str_id] = 0;
    s->cs_streamsPrivate->sendOwnsFile[str->str_id] = 0;
  }
  if (str->str_state != STR_THREAD_DONE)
    set_stream_state(str, STR_IDLE);
  return d;
}

namespace {

// Removes the checkpoint file whose name make_filename derives from the item's name and
// CTE_CHKPT_FILE_PREFIX. Nothing happens when no such name can be made; only a successful unlink
// is traced.
void delete_checkpoint_file(cte_session_blk* s, const file_trans_block* item) {
  if (item == nullptr || item->ftb_header.file_name == nullptr)
    return;
  char chkpt[CTE_PATH_SIZE];
  if (make_filename(item->ftb_header.file_name, CTE_CHKPT_FILE_PREFIX, chkpt, sizeof(chkpt)) == 1) {
    if (vuz_unlinkA(chkpt) == 0) {
      MIOB_TRACE(s->cs_miobp, "Deleted checkpoint file '%s'\n", chkpt);
    }
  }
}

}  // namespace

// Closes the descriptor and settles the item by code. With STR_CLN_ERROR, a sending transfer
// queues the item to be sent again. A receiving transfer queues an item of send or send-attributes
// disposition for verification again; any other item ends skipped or failed. Otherwise the
// checkpoint is deleted when one was kept and the item goes to post-processing. The work file name
// is freed in every case and d is left empty.
void finish_detached_item(cte_session_blk* s, detached_item& d, int code) {
  const cte_file_io_interface& io = s->cs_config.cs_file_io_interface;
  if (d.fd >= 0) {
    io.file_io_close(io.client_context, d.fd);
    d.fd = -1;
  }
  file_trans_block* item = d.item;
  d.item = nullptr;
  if (item != nullptr) {
    if (code == STR_CLN_ERROR) {
      if (d.direction == TRANSFER_SEND) {
        file_enqueue_send(s, item, FILE_ENQUEUE_RETRY);
      } else if (item->ftb_disposition == FTB_DISP_SEND ||
                 item->ftb_disposition == FTB_DISP_SEND_ATTRIBUTES) {
        file_enqueue_verify(s, item, FILE_ENQUEUE_RETRY);
      } else {
        if (d.chkpoint) {
          delete_checkpoint_file(s, item);
          if (d.workFilename != nullptr)
            vuz_unlinkA(d.workFilename);
        }
        // Example: an item with FTB_DISP_SKIP ends as FTB_STATE_SKIPPED; any other disposition
        // ends as FTB_STATE_FAILED.
        item->ftb_disposition =
            item->ftb_disposition == FTB_DISP_SKIP ? FTB_STATE_SKIPPED : FTB_STATE_FAILED;
        item->ftb_flags |= FTB_FLAG_FINISHED;
        postfile_processing(s, item);
      }
    } else {
      if (d.chkpoint)
        delete_checkpoint_file(s, item);
      postfile_processing(s, item);
    }
  }
  std::free(d.workFilename);
  d.workFilename = nullptr;
}

void cleanup_stream(stream* str, int code) {
  cte_session_blk* s = str->str_session;
  MIOB_TRACE(s->cs_miobp,
             code == STR_CLN_ERROR ? "Cleaning up stream %d: error\n"
                                   : "Cleaning up stream %d: operation complete\n",
             str->str_id);
  session_lock_data(s);
  // Waits out a running file operation before taking the item.
  detached_item d = detach_stream_item_locked(str);
  // A manifest context is ended here unless a work thread still uses it (streams_term then).
  if (!str->str_active)
    release_manifest_context(s, str);
  session_unlock_data(s);
  finish_detached_item(s, d, code);
}

// ---- Queuing items for sending ------------------------------------------------------------------

int start_stream_work_thread(stream* str, THREAD_ROUTINE routine) {
  // Returns 1 when the routine runs or is already running; an active thread is only woken. Returns
  // 0 when the transfer is complete, the record cannot be made, or the thread does not start. An
  // earlier, ended thread is joined with no lock held before the new one starts.
  cte_session_blk* s = str->str_session;
  session_lock_data(s);
  if (str->str_active) {
    session_unlock_data(s);
    post_event(str->str_workThreadEvent);
    return 1;
  }
  if (session_transfer_complete(s)) {
    session_unlock_data(s);
    return 0;
  }
  const THREAD_ID previous = str->str_workThreadId;
  str->str_workThreadId = THREADS_NONE;
  session_unlock_data(s);
  if (previous != THREADS_NONE)
    wait_for_thread_termination(previous, nullptr, -1);
  auto* ws = new (std::nothrow) work_start{str, routine};
  if (ws == nullptr)
    return 0;
  session_lock_data(s);
  // str_active is set before start_thread under the data lock, and work_trampoline clears it under
  // that lock, so the clear always comes after the set.
  str->str_active = 1;
  const THREAD_ID tid = start_thread(work_trampoline, ws);
  if (tid == THREADS_NONE) {
    str->str_active = 0;
    session_unlock_data(s);
    delete ws;
    MIOB_TRACE(s->cs_miobp, "Unable to start the stream %d work thread\n", str->str_id);
    return 0;
  }
  str->str_workThreadId = tid;
  session_unlock_data(s);
  post_event(str->str_workThreadEvent);
  return 1;
}

// Returns 0 for a null item or when the file stream's thread cannot be started, which terminates
// the transfer with 12. A retry counts against cs_fileRetryCount: with a count of 2, the third
// retry fails the item and finishes it. A retried item's bytes are taken back out of the
// statistics.
int file_enqueue_send(cte_session_blk* s, file_trans_block* item, int action) {
  if (item == nullptr)
    return 0;
  const char* server = session_server_name(s);
  if (action == FILE_ENQUEUE_RETRY) {
    item->ftb_retries++;
    if (item->ftb_retries > s->cs_config.cs_fileRetryCount) {
      MIOB_ERROR(s->cs_miobp, 30034, "name='%s' host='%s'", item_name(item), server);
      item->ftb_disposition = FTB_STATE_FAILED;
      item->ftb_flags |= FTB_FLAG_FINISHED;
      postfile_processing(s, item);
      return 1;
    }
    MIOB_TRACE(s->cs_miobp, "Requeuing file '%s' for transmission to '%s'\n", item_name(item),
               server);
    session_lock_stats(s);
    cte_stats_record& st = s->cs_statsData.cs_stats;
    // std::min keeps the unsigned counters from wrapping below zero.
    st.csr_sessionBytesTransferred -=
        std::min(st.csr_sessionBytesTransferred, item->ftb_bytes_transferred);
    st.csr_bytesSkipped -= std::min(st.csr_bytesSkipped, item->ftb_bytes_skipped);
    session_unlock_stats(s);
    item->ftb_bytes_transferred = 0;
    item->ftb_bytes_skipped = 0;
  } else if (item->ftb_header.file_mapped_name != nullptr) {
    MIOB_TRACE(s->cs_miobp, "Enqueuing file '%s' for transmission to '%s' as '%s'\n",
               item_name(item), server, item->ftb_header.file_mapped_name);
  } else {
    MIOB_TRACE(s->cs_miobp, "Enqueuing file '%s' for transmission to '%s'\n", item_name(item),
               server);
  }
  lists_append(s, LIST_SEND, item);
  session_lock_control(s);
  const int state = s->cs_control.cs_sessionState;
  session_unlock_control(s);
  // The active phase includes the wait for the remaining items to complete.
  if ((state == SES_ACTIVE || state == SES_WAITING_ACTIVE_STATE_COMPLETION) &&
      !session_transfer_complete(s)) {
    if (start_stream_work_thread(&s->cs_streams[FILE_STREAM], stream_work_thread) != 1) {
      terminate_transfer(s, 12);
      return 0;
    }
  }
  return 1;
}

// ---- Activation ---------------------------------------------------------------------------------

void activate_session(cte_session_blk* s) {
  // Does nothing once the transfer is complete. It sets the session active and makes any
  // uninitialized stream idle. It then starts the statistics timer and lets data channel input in.
  // For a sending transfer it starts the manifest thread, and the file thread too when items
  // already wait.
  if (session_transfer_complete(s))
    return;
  set_session_state(s, SES_ACTIVE);
  session_lock_data(s);
  for (int i = 0; i < 2; ++i) {
    if (s->cs_streams[i].str_state == STR_UNINITIALIZED)
      set_stream_state(&s->cs_streams[i], STR_IDLE);
  }
  session_unlock_data(s);
  session_start_stats_timer(s);
  session_lock_data(s);
  CHANNEL ch = s->cs_data.cs_dataChannel;
  if (s->cs_streamsPrivate != nullptr)
    s->cs_streamsPrivate->inputEnabled = 1;
  if (ch != nullptr) {
    MIOB_TRACE(s->cs_miobp,
               "Register incoming callbacks for the data channel (activate session).\n");
    channel_register_incoming_callback(ch, data_channel_incoming_callback, s);
    // Elements that came with "#data_channel_started" already wait in the channel.
    channel_check_incoming_pending(ch);
  }
  session_unlock_data(s);
  if (s->cs_config.cs_transferDirection == TRANSFER_SEND) {
    if (start_stream_work_thread(&s->cs_streams[MANIFEST_STREAM],
                                 generate_transfer_manifest_thread) != 1) {
      if (!session_transfer_complete(s))
        terminate_transfer(s, 12);
      return;
    }
    // Items queued before the activation (a restart) are sent now.
    if (lists_count(s, LIST_SEND) > 0) {
      if (start_stream_work_thread(&s->cs_streams[FILE_STREAM], stream_work_thread) != 1) {
        terminate_transfer(s, 12);
      }
    }
  }
}

// ---- The manifest's buffer routine
// -----------------------------------------------------------------

data_element_buffer* manifest_deflation_buffer_rtn(void* streamCtx, int requestCode,
                                                   data_element_buffer* filled) {
  // REQ_NEW_BUFFER sends a filled buffer, or returns an empty one, then waits until an output
  // buffer is free. The new buffer gets the manifest element type for the direction and
  // MANIFEST_ELEMENT_ROOM bytes of room. It returns null once the transfer is complete.
  // REQ_LAST_BUFFER only settles the filled buffer.
  auto* str = static_cast<stream*>(streamCtx);
  cte_session_blk* s = str->str_session;
  deb_pool* pool = s->cs_data.cs_dataChannelBufferPool;
  if (requestCode == REQ_NEW_BUFFER) {
    if (filled != nullptr) {
      if (filled->deb_length > 0) {
        send_element(str, filled, filled->deb_dataElement.de_type);
      } else if (pool != nullptr) {
        deb_deallocate(pool, filled);
      }
    }
    const int type =
        s->cs_config.cs_transferDirection == TRANSFER_SEND ? DE_MANIFEST_INFO : DE_MANIFEST_RESP;
    const int waitMs = s->cs_streamsPrivate != nullptr ? s->cs_streamsPrivate->inputWaitMs : 1000;
    for (;;) {
      if (session_transfer_complete(s))
        return nullptr;
      session_lock_data(s);
      data_element_buffer* debp = allocate_output(s, 0);
      session_unlock_data(s);
      if (debp != nullptr) {
        debp->deb_dataElement.de_type = static_cast<uint8_t>(type);
        debp->deb_dataElement.de_stream = static_cast<uint8_t>(str->str_id);
        // Here deb_remLen gives the room the manifest writer may fill, not what is left to write;
        // send_element resets it when the buffer is sent.
        debp->deb_remLen = MANIFEST_ELEMENT_ROOM;
        return debp;
      }
      // On the data element thread, an ended input is acted on rather than waited out.
      data_input_end_before_output_wait(s);
      if (session_transfer_complete(s))
        return nullptr;
      // Every released output buffer posts this event; re-check after each wake-up.
      wait_for_event(str->str_workThreadEvent, waitMs);
    }
  }
  if (requestCode == REQ_LAST_BUFFER) {
    if (filled != nullptr) {
      if (filled->deb_length > 0) {
        send_element(str, filled, filled->deb_dataElement.de_type);
      } else if (pool != nullptr) {
        deb_deallocate(pool, filled);
      }
    }
    return nullptr;
  }
  // An unknown request code: the filled buffer goes back to the pool and the transfer is
  // terminated with 22.
  if (filled != nullptr && pool != nullptr)
    deb_deallocate(pool, filled);
  MIOB_TRACE(s->cs_miobp, "Invalid manifest buffer request code %d\n", requestCode);
  terminate_transfer(s, 22);
  return nullptr;
}
