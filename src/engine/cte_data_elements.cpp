// The data element thread: takes the elements the data channel handler queued and acts on each
// for the transfer's direction. Protocol errors end the attempt with completion 38; per-file
// errors abort only that file. An end of file or read error on the data channel is acted on
// after the elements received before it, so that nothing the server sent before it is lost.
//
// The thread holds the data lock only to take an element off the queue and for the streams'
// fields; manifest routines, list calls, postfile processing and file I/O run without it.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "engine/cte_data_internal.hpp"
#include "runtime/common.hpp"

namespace {

// The session whose data element thread this is (null on every other thread).
thread_local cte_session_blk* tl_elementThreadSession = nullptr;

// Takes the recorded end of the data channel's input (CTE_INPUT_OPEN when none). Data lock held.
int take_input_end_locked(cte_session_blk* s, int* err) {
  // Hands over the recorded end only once: the field goes back to open, while inputEnded stays
  // set, so the channel handler never records a second end for this input. When no end is
  // recorded, *err is not written.
  cte_streams_private* p = s->cs_streamsPrivate;
  if (p == nullptr || p->inputEnd == CTE_INPUT_OPEN)
    return CTE_INPUT_OPEN;
  const int kind = p->inputEnd;
  *err = p->inputEndErr;
  // Clearing the end here means that the element loop and data_input_end_before_output_wait cannot
  // both act on the same end.
  p->inputEnd = CTE_INPUT_OPEN;
  return kind;
}

// Any direction other than TRANSFER_SEND is reported as "download".
const char* direction_text(cte_session_blk* s) {
  return s->cs_config.cs_transferDirection == TRANSFER_SEND ? "upload" : "download";
}

// A snapshot of the stream's state taken under the data lock. It can change as soon as the lock is
// released, so handlers that change the stream later take the lock again for that change.
int stream_state_of(stream* str) {
  session_lock_data(str->str_session);
  const int st = str->str_state;
  session_unlock_data(str->str_session);
  return st;
}

// The table is indexed by the state value. Any value below zero or above STR_THREAD_DONE yields
// "unknown" instead of reading past the table.
const char* stream_state_name(int state) {
  static const char* const names[] = {"unitialized",
                                      "idle",
                                      "receiving transfer manifest",
                                      "receiving transfer manifest responses",
                                      "receiving file",
                                      "sending file",
                                      "closing file",
                                      "waiting for an abort acknowledgment",
                                      "working thread is complete"};
  return state >= 0 && state <= STR_THREAD_DONE ? names[state] : "unknown";
}

// Logs the element type and the stream's state, then returns the control channel completion code.
// The data element thread passes any nonzero code to terminate_transfer, so this ends the attempt.
int wrong_state(cte_session_blk* s, int type, stream* str, int state) {
  MIOB_TRACE(s->cs_miobp,
             "Communication error: A %s data element for stream %d was received when the stream "
             "state was %s\n",
             deb_type_to_text(type), str->str_id, stream_state_name(state));
  MIOB_ERROR(s->cs_miobp, 41128, "server='%s' type='%s'", session_server_name(s),
             deb_type_to_text(type));
  return CTE_CC_CONTROL_CHANNEL;
}

// Shares error 41128 with wrong_state. It is used for element types that are valid in the protocol
// but belong to the other transfer direction.
int unexpected_for_direction(cte_session_blk* s, int type) {
  MIOB_TRACE(s->cs_miobp,
             "Communication error: Unexpected %s data element received for a '%s' transfer\n",
             deb_type_to_text(type), direction_text(s));
  MIOB_ERROR(s->cs_miobp, 41128, "server='%s' type='%s'", session_server_name(s),
             deb_type_to_text(type));
  return CTE_CC_CONTROL_CHANNEL;
}

// Used when an element's file sequence text cannot be parsed. The whole payload text is traced,
// not just the word that failed.
int bad_sequence(cte_session_blk* s, int type, const std::string& text) {
  MIOB_TRACE(s->cs_miobp,
             "Communication error: A %s data element was received with invalid file sequence "
             "number specification '%s'\n",
             deb_type_to_text(type), text.c_str());
  MIOB_ERROR(s->cs_miobp, 41115, "type='%s' server='%s'", deb_type_to_text(type),
             session_server_name(s));
  return CTE_CC_CONTROL_CHANNEL;
}

// The completion code for a failed inflation: no memory 12, a code the per-record routine
// returned as it is, any coding error 62.
int manifest_code(int rc) {
  // Worked cases: MANIFEST_RC_NO_BUFFER gives 12, a returned 5 stays 5, and a returned -3 becomes
  // 62. Callers only come here when rc is nonzero.
  if (rc == MANIFEST_RC_NO_BUFFER)
    return 12;
  return rc > 0 ? rc : 62;
}

// Batch size for manifest_init, which defaults to 10. The "manifest.batchsize" parameter only
// raises it. For example, "50" gives 50, while "5" or an unparsable value leaves 10.
int batch_size(cte_session_blk* s) {
  int size = 10;
  const char* v = s->cs_config.cs_itcParameters != nullptr
                      ? var_get(s->cs_config.cs_itcParameters, "manifest.batchsize")
                      : nullptr;
  int64_t parsed = 0;
  if (v != nullptr && cte_parse_int(v, 0, 1000000, parsed) && parsed > size)
    size = static_cast<int>(parsed);
  return size;
}

// ---- Manifest stream -------------------------------------------------------------------------

int on_activate_manifest(cte_session_blk* s, stream* str, int type) {
  // An upload never receives this element. It is reported as a wrong state, with the stream's
  // current state in the message.
  if (s->cs_config.cs_transferDirection == TRANSFER_SEND)
    return wrong_state(s, type, str, stream_state_of(str));
  const int state = stream_state_of(str);
  if (state != STR_IDLE)
    return wrong_state(s, type, str, state);
  // The context is created before the data lock is taken, so manifest_init runs without it. A null
  // context yields 12, the same no-memory code that manifest_code uses.
  manifest_context* ctx = manifest_init(s->cs_miobp, 0, batch_size(s));
  if (ctx == nullptr)
    return 12;
  session_lock_data(s);
  // A stream can be activated for a manifest more than once. The earlier context is only released
  // here, when a new one replaces it.
  if (str->str_manifestCtx != nullptr) {
    // A context of an earlier manifest: its output element goes back to the pool first.
    if (str->str_manifestCtx->mnfst_deflate_deb != nullptr) {
      deb_deallocate(s->cs_data.cs_dataChannelBufferPool, str->str_manifestCtx->mnfst_deflate_deb);
      str->str_manifestCtx->mnfst_deflate_deb = nullptr;
    }
    manifest_term(str->str_manifestCtx);
  }
  str->str_manifestCtx = ctx;
  // Records which stream carries the manifest, under the same lock as the state change.
  s->cs_data.cs_manifestStreamId = str->str_id;
  set_stream_state(str, STR_RECEIVING_MANIFEST);
  session_unlock_data(s);
  // The transfer start time in the statistics is set when the download's manifest is activated. It
  // goes under the stats lock, not the data lock.
  int64_t now = 0;
  getustod(&now);
  session_lock_stats(s);
  s->cs_statsData.cs_stats.csr_transferStartTime = now;
  session_unlock_stats(s);
  return 0;
}

// Descriptors are accepted only while the stream is receiving the manifest and has a context. Each
// inflated record goes to file_info_from_agent with the session as its argument.
int on_manifest_info(cte_session_blk* s, stream* str, const data_element_buffer* debp) {
  const int state = stream_state_of(str);
  if (state != STR_RECEIVING_MANIFEST || str->str_manifestCtx == nullptr)
    return wrong_state(s, DE_MANIFEST_INFO, str, state);
  const int rc =
      manifest_inflate_file_descriptors(str->str_manifestCtx, debp, file_info_from_agent, s);
  return rc == 0 ? 0 : manifest_code(rc);
}

// The upload counterpart: the server's responses are accepted only in the responses state, and
// each record goes to file_response_from_agent.
int on_manifest_resp(cte_session_blk* s, stream* str, const data_element_buffer* debp) {
  const int state = stream_state_of(str);
  if (state != STR_RECEIVING_MANIFEST_RESPONSES || str->str_manifestCtx == nullptr)
    return wrong_state(s, DE_MANIFEST_RESP, str, state);
  const int rc =
      manifest_inflate_file_responses(str->str_manifestCtx, debp, file_response_from_agent, s);
  return rc == 0 ? 0 : manifest_code(rc);
}

// Which terminator routine runs depends on the direction. Each direction requires its own manifest
// state, and a terminator in any other state ends the attempt.
int on_manifest_terminator(cte_session_blk* s, stream* str) {
  const int state = stream_state_of(str);
  int rc = 0;
  if (s->cs_config.cs_transferDirection == TRANSFER_RECEIVE) {
    if (state != STR_RECEIVING_MANIFEST)
      return wrong_state(s, DE_MANIFEST_TERMINATOR, str, state);
    rc = manifest_download_terminator(s, str);
  } else {
    if (state != STR_RECEIVING_MANIFEST_RESPONSES)
      return wrong_state(s, DE_MANIFEST_TERMINATOR, str, state);
    rc = manifest_upload_terminator(s, str);
  }
  // The stream's exchange is over. Its context stays until the session ends: the manifest
  // thread of an upload may still hold it.
  session_lock_data(s);
  // The state is read again under the lock because the terminator routine may already have moved
  // the stream on. Only a stream still in a manifest state is set back to idle.
  if (str->str_state == STR_RECEIVING_MANIFEST ||
      str->str_state == STR_RECEIVING_MANIFEST_RESPONSES)
    set_stream_state(str, STR_IDLE);
  session_unlock_data(s);
  return rc;
}

// ---- File stream, download -----------------------------------------------------------------

int on_stream_activate(cte_session_blk* s, stream* str, const data_element_buffer* debp) {
  // Only a download's streams are activated by the server. On an upload this is a protocol error.
  if (s->cs_config.cs_transferDirection == TRANSFER_SEND)
    return unexpected_for_direction(s, DE_STREAM_ACTIVATE);
  int state = stream_state_of(str);
  // A new activation ends an abort that is still waiting for its acknowledgement: the old file is
  // cleaned up as failed, and the state is read again.
  if (state == STR_WAITING_ACKABORT) {
    cleanup_stream(str, STR_CLN_ERROR);
    state = stream_state_of(str);
  }
  if (state != STR_IDLE)
    return wrong_state(s, DE_STREAM_ACTIVATE, str, state);
  const std::string text = de_payload_text(debp);
  int seq = -1;
  file_trans_block* item = nullptr;
  // The sequence is the payload's first word, and the item is taken off the verify list. If
  // parsing fails, seq stays -1 and that is the value in error 30117.
  if (de_parse_seq(de_first_word(text), seq))
    item = lists_take_seq(s, LIST_VERIFY, seq);
  if (item == nullptr) {
    MIOB_TRACE(s->cs_miobp, "Malformed stream activate request received by stream %d\n",
               str->str_id);
    MIOB_ERROR(s->cs_miobp, 30117, "seq='%d'", seq);
    return CTE_CC_CONTROL_CHANNEL;
  }
  // The stream now owns the item, and its byte count starts again at zero for this file.
  session_lock_data(s);
  str->str_file = item;
  str->str_bytes = 0;
  session_unlock_data(s);
  switch (item->ftb_disposition) {
    case FTB_DISP_NEW:
    case FTB_DISP_SEND:
    case FTB_DISP_SEND_ATTRIBUTES: {
      const int prep = prepare_to_receive_file(str, item);
      // RECV_DONE means nothing needs to be received. The stream reports done with 0 bytes, the
      // item is marked transferred, and the stream is freed at once.
      if (prep == RECV_DONE) {
        stream_message(str, DE_STREAM_DONE, "%lld %d", 0LL, seq);
        item->ftb_disposition = FTB_STATE_TRANSFERRED;
        item->ftb_flags |= FTB_FLAG_FINISHED;
        cleanup_stream(str, STR_CLN_COMPLETE);
      } else if (prep == RECV_ERROR) {
        stream_message(str, DE_ABORT, "%d Receive preparation failed.", seq);
        session_lock_data(s);
        set_stream_state(str, STR_WAITING_ACKABORT);
        session_unlock_data(s);
      } else {
        session_lock_data(s);
        set_stream_state(str, STR_RECEIVING_FILE);
        session_unlock_data(s);
      }
      return 0;
    }
    case FTB_DISP_SKIP:
    case FTB_DISP_SKIP_OTHER:
      stream_message(str, DE_STREAM_SKIP, "%d", seq);
      item->ftb_disposition = FTB_STATE_SKIPPED;
      item->ftb_flags |= FTB_FLAG_FINISHED;
      cleanup_stream(str, STR_CLN_COMPLETE);
      return 0;
    // An unknown disposition is a per-file error. The file is reported as a skip error and its
    // stream is cleaned up, and 0 lets the transfer go on.
    default:
      MIOB_ERROR(s->cs_miobp, 41129, "name='%s'",
                 item->ftb_header.file_name != nullptr ? item->ftb_header.file_name : "");
      stream_message(str, DE_STREAM_SKIPERROR, "%d", seq);
      cleanup_stream(str, STR_CLN_ERROR);
      return 0;
  }
}

int on_download_file_element(cte_session_blk* s, stream* str, const data_element_buffer* debp,
                             int type) {
  const int state = stream_state_of(str);
  // While an abort is pending, data and setloc elements are discarded silently. A data terminator
  // also ends the wait, by cleaning the stream up as failed.
  if (state == STR_WAITING_ACKABORT) {
    if (type == DE_DATA_TERMINATOR)
      cleanup_stream(str, STR_CLN_ERROR);
    return 0;  // data for an aborted file is dropped
  }
  if (state != STR_RECEIVING_FILE || str->str_file == nullptr)
    return wrong_state(s, type, str, state);
  switch (type) {
    case DE_SETLOC:
      return receive_setloc(str, debp);
    case DE_DATA:
      return receive_data(str, debp);
    // process_element routes only DE_SETLOC, DE_DATA and DE_DATA_TERMINATOR here, so the default
    // case is the terminator.
    default:
      return receive_terminator(str, debp);
  }
}

int on_purge(cte_session_blk* s, stream* str, int type) {
  const int state = stream_state_of(str);
  // A purge of the file being received marks it skipped, acknowledges it as an abort of its
  // sequence, and cleans up the stream as failed.
  if (state == STR_RECEIVING_FILE && str->str_file != nullptr) {
    file_trans_block* item = str->str_file;
    MIOB_TRACE(s->cs_miobp, "The source agent requests purge of file '%s'\n",
               item->ftb_header.file_name != nullptr ? item->ftb_header.file_name : "");
    item->ftb_disposition = FTB_DISP_SKIP;
    stream_message(str, DE_ACKABORT, "%d", item->ftb_seq);
    cleanup_stream(str, STR_CLN_ERROR);
    return 0;
  }
  // If the stream is already aborting this file, the purge is only acknowledged. The stream keeps
  // waiting for its own acknowledgement.
  if (state == STR_WAITING_ACKABORT && str->str_file != nullptr) {
    stream_message(str, DE_ACKABORT, "%d", str->str_file->ftb_seq);
    return 0;
  }
  // A purge with no file on the stream is treated as a protocol error. It reuses the direction
  // error message.
  return unexpected_for_direction(s, type);
}

int on_download_abort(cte_session_blk* s, stream* str, int seq) {
  const int state = stream_state_of(str);
  // The abort must name the sequence of the file on this stream. Any other sequence ends the
  // attempt with error 41116.
  const bool mine = str->str_file != nullptr && str->str_file->ftb_seq == seq;
  if (mine && state == STR_RECEIVING_FILE) {
    stream_message(str, DE_ACKABORT, "%d", seq);
    cleanup_stream(str, STR_CLN_ERROR);
    return 0;
  }
  // Both sides aborted the same file. Theirs is acknowledged, and the stream keeps waiting for the
  // acknowledgement of ours.
  if (mine && state == STR_WAITING_ACKABORT) {
    stream_message(str, DE_ACKABORT, "%d", seq);
    return 0;
  }
  MIOB_TRACE(s->cs_miobp,
             "Communication error: File sequence, %d, specified on incoming %s data element %s\n",
             seq, deb_type_to_text(DE_ABORT), "not currently active on the stream");
  MIOB_ERROR(s->cs_miobp, 41116, "seq='%d' type='%s' server='%s'", seq, deb_type_to_text(DE_ABORT),
             session_server_name(s));
  return CTE_CC_CONTROL_CHANNEL;
}

int on_download_ackabort(cte_session_blk* s, stream* str, const std::string& text) {
  const int state = stream_state_of(str);
  const std::string word = de_first_word(text);
  // An acknowledgement without a sequence is tolerated unless this stream is actually waiting for
  // one. In that case it is error 30185 and the attempt ends.
  if (word.empty()) {
    MIOB_TRACE(s->cs_miobp,
               "The source agent acknowledges abort of some unspecified file (broken protocol)\n");
    if (state == STR_WAITING_ACKABORT) {
      MIOB_ERROR(s->cs_miobp, 30185, "host='%s'", session_server_name(s));
      return CTE_CC_CONTROL_CHANNEL;
    }
    return 0;
  }
  int seq = 0;
  if (!de_parse_seq(word, seq)) {
    MIOB_TRACE(s->cs_miobp, "Indecipherable file sequence number '%s', in an %s data element\n",
               text.c_str(), deb_type_to_text(DE_ACKABORT));
    MIOB_ERROR(s->cs_miobp, 41115, "type='%s' server='%s'", deb_type_to_text(DE_ACKABORT),
               session_server_name(s));
    return CTE_CC_CONTROL_CHANNEL;
  }
  MIOB_TRACE(s->cs_miobp, "The source agent acknowleges abort of file sequence %d\n", seq);
  // Only an acknowledgement for the stream's own pending file frees the stream. Acknowledgements
  // for other sequences are traced and ignored.
  if (state == STR_WAITING_ACKABORT && str->str_file != nullptr && str->str_file->ftb_seq == seq) {
    MIOB_TRACE(s->cs_miobp, "This is the active file on the stream, so we clean it up now\n");
    cleanup_stream(str, STR_CLN_ERROR);
    session_lock_control(s);
    const int sessionState = s->cs_control.cs_sessionState;
    session_unlock_control(s);
    // If the session is waiting for the active phase to finish, the check runs again now that this
    // stream is free.
    if (sessionState == SES_WAITING_ACTIVE_STATE_COMPLETION)
      active_completion_check(s);
  }
  return 0;
}

// ---- File stream, upload ----------------------------------------------------------------------

int on_file_complete(cte_session_blk* s, const std::string& text) {
  // The sequence is the payload's second word. For example, "x 7" gives 7, and a payload with no
  // second word fails parsing.
  const std::string seqText = de_first_word(de_after_first_blank(text));
  int seq = 0;
  if (!de_parse_seq(seqText, seq))
    return bad_sequence(s, DE_FILE_COMPLETE, text);
  MIOB_TRACE(s->cs_miobp, "The target agent acknowleges completion of file sequence %d\n", seq);
  // The sender puts an item on the completion list before its terminator goes out, under the
  // data lock: taking the lock here means the item is there if it was ever sent.
  session_lock_data(s);
  file_trans_block* item = lists_take_seq(s, LIST_COMPLETION, seq);
  session_unlock_data(s);
  if (item == nullptr) {
    MIOB_TRACE(s->cs_miobp,
               "Communication error: File sequence, %d, specified on incoming %s data element %s\n",
               seq, deb_type_to_text(DE_FILE_COMPLETE), "not found on completion list");
    MIOB_ERROR(s->cs_miobp, 41116, "seq='%d' type='%s' server='%s'", seq,
               deb_type_to_text(DE_FILE_COMPLETE), session_server_name(s));
    return CTE_CC_CONTROL_CHANNEL;
  }
  // The server confirmed the file, so it is finished as transferred. Postfile processing then runs
  // without the data lock.
  item->ftb_disposition = FTB_STATE_TRANSFERRED;
  item->ftb_flags |= FTB_FLAG_FINISHED;
  postfile_processing(s, item);
  return 0;
}

int on_upload_abort(cte_session_blk* s, stream* str, int seq) {
  // The data lock is taken first and the stream's I/O is waited on to go idle, so the file's state
  // cannot change while the abort is matched.
  session_lock_data(s);
  wait_stream_io_idle_locked(s, str->str_id);
  // The abort matches only the file that this stream is sending or closing.
  const bool active = str->str_file != nullptr && str->str_file->ftb_seq == seq &&
                      (str->str_state == STR_SENDING_FILE || str->str_state == STR_CLOSING_FILE);
  if (active) {
    MIOB_TRACE(s->cs_miobp, "Cleaning up stream %d: error\n", str->str_id);
    detached_item d = detach_stream_item_locked(str);
    // The acknowledgement goes out before the item can be announced again.
    stream_message(str, DE_ACKABORT, "%d", seq);
    // The lock is released before the detached item is finished, so closing and requeueing happen
    // without the data lock.
    session_unlock_data(s);
    finish_detached_item(s, d, STR_CLN_ERROR);
    return 0;
  }
  if (str->str_file != nullptr && str->str_file->ftb_seq == seq &&
      str->str_state == STR_WAITING_ACKABORT) {
    // Both ends aborted the same file: acknowledge theirs and keep waiting for ours.
    stream_message(str, DE_ACKABORT, "%d", seq);
    session_unlock_data(s);
    return 0;
  }
  // A file that is no longer on the stream may already be on the completion list with its
  // terminator sent. It is taken off, acknowledged and queued for a retry.
  file_trans_block* item = lists_take_seq(s, LIST_COMPLETION, seq);
  if (item == nullptr) {
    session_unlock_data(s);
    MIOB_TRACE(s->cs_miobp,
               "Communication error: File sequence, %d, specified on incoming %s data element %s\n",
               seq, deb_type_to_text(DE_ABORT),
               "not acive on the stream nor found on the completion list");
    MIOB_ERROR(s->cs_miobp, 41116, "seq='%d' type='%s' server='%s'", seq,
               deb_type_to_text(DE_ABORT), session_server_name(s));
    return CTE_CC_CONTROL_CHANNEL;
  }
  // The acknowledgement goes out while the lock is still held, before file_enqueue_send can make
  // the item eligible to be sent again.
  stream_message(str, DE_ACKABORT, "%d", seq);
  session_unlock_data(s);
  file_enqueue_send(s, item, FILE_ENQUEUE_RETRY);
  return 0;
}

// Ends an aborted upload item: a file whose source changed while it was sent fails at once (a
// retry in this attempt would send it against the same, stale descriptor; the next attempt
// describes it afresh); any other goes back to the send list for a retry. No lock held.
void finish_aborted_upload(cte_session_blk* s, detached_item& d) {
  // A detached item without the source-changed flag, or no item at all, takes the ordinary error
  // path.
  file_trans_block* item = d.item;
  if (item == nullptr || (item->ftb_flags & FTB_FLAG_SOURCE_CHANGED) == 0) {
    finish_detached_item(s, d, STR_CLN_ERROR);
    return;
  }
  // Clearing the item leaves finish_detached_item only the stream-side work. The item itself is
  // then failed and handed to postfile processing here.
  d.item = nullptr;
  finish_detached_item(s, d, STR_CLN_ERROR);  // closes the file; nothing else left to do
  const char* name = item->ftb_header.file_name != nullptr ? item->ftb_header.file_name : "";
  MIOB_TRACE(s->cs_miobp, "File '%s' changed while it was sent: not sent again in this attempt\n",
             name);
  item->ftb_disposition = FTB_STATE_FAILED;
  item->ftb_flags |= FTB_FLAG_FINISHED;
  postfile_processing(s, item);
}

int on_upload_ackabort(cte_session_blk* s, stream* str) {
  session_lock_data(s);
  // An acknowledgement is valid only when this stream asked for one. Unrequested acknowledgements
  // end the attempt.
  if (str->str_state != STR_WAITING_ACKABORT) {
    session_unlock_data(s);
    MIOB_TRACE(s->cs_miobp, "Unrequested %s data element received on an 'upload transfer\n",
               deb_type_to_text(DE_ACKABORT));
    MIOB_ERROR(s->cs_miobp, 41115, "type='%s' server='%s'", deb_type_to_text(DE_ACKABORT),
               session_server_name(s));
    return CTE_CC_CONTROL_CHANNEL;
  }
  MIOB_TRACE(s->cs_miobp, "Cleaning up stream %d: error\n", str->str_id);
  // The item is detached under the lock, and the rest of the cleanup runs after the lock is
  // released.
  detached_item d = detach_stream_item_locked(str);
  session_unlock_data(s);
  finish_aborted_upload(s, d);
  // The stream's work thread event is posted so that a thread waiting on it sees the freed stream
  // at once.
  post_event(str->str_workThreadEvent);
  return 0;
}

// ---- Dispatch -----------------------------------------------------------------------------------

int process_element(cte_session_blk* s, const data_element_buffer* debp) {
  const data_element* de = &debp->deb_dataElement;
  const int type = de->de_type;
  // Only stream ids 0 and 1 exist (cs_streams is indexed directly below). A larger id is a
  // protocol error before any handler runs.
  if (de->de_stream > 1) {
    MIOB_TRACE(s->cs_miobp, "Invalid stream id %d in a %s data element\n", de->de_stream,
               deb_type_to_text(type));
    MIOB_ERROR(s->cs_miobp, 41115, "type='%s' server='%s'", deb_type_to_text(type),
               session_server_name(s));
    return CTE_CC_CONTROL_CHANNEL;
  }
  stream* str = &s->cs_streams[de->de_stream];
  const bool upload = s->cs_config.cs_transferDirection == TRANSFER_SEND;
  switch (type) {
    case DE_ACTIVATE_MANIFEST:
      return on_activate_manifest(s, str, type);
    case DE_MANIFEST_INFO:
      return on_manifest_info(s, str, debp);
    case DE_MANIFEST_RESP:
      return on_manifest_resp(s, str, debp);
    case DE_MANIFEST_TERMINATOR:
      return on_manifest_terminator(s, str);
    case DE_STREAM_ACTIVATE:
      return on_stream_activate(s, str, debp);
    case DE_SETLOC:
    case DE_DATA:
    case DE_DATA_TERMINATOR:
      if (upload)
        return unexpected_for_direction(s, type);
      return on_download_file_element(s, str, debp, type);
    case DE_FILE_COMPLETE:
      if (!upload)
        return unexpected_for_direction(s, type);
      return on_file_complete(s, de_payload_text(debp));
    case DE_PURGE:
      if (upload)
        return unexpected_for_direction(s, type);
      return on_purge(s, str, type);
    // An abort must name a sequence in its first word, in both directions. The direction then
    // picks the handler.
    case DE_ABORT: {
      const std::string text = de_payload_text(debp);
      int seq = 0;
      if (!de_parse_seq(de_first_word(text), seq))
        return bad_sequence(s, type, text);
      return upload ? on_upload_abort(s, str, seq) : on_download_abort(s, str, seq);
    }
    case DE_ACKABORT:
      return upload ? on_upload_ackabort(s, str)
                    : on_download_ackabort(s, str, de_payload_text(debp));
    // Element types not listed here are traced and dropped without ending the attempt.
    default:
      MIOB_TRACE(s->cs_miobp, "Dropping a '%s' (%d) data element for stream %d\n",
                 deb_type_to_text(type), type, de->de_stream);
      return 0;
  }
}

}  // namespace

void data_input_end_before_output_wait(cte_session_blk* s) {
  // Does anything only on the data element thread of this session, which is identified by the
  // thread-local pointer. Any other caller returns at once.
  if (s == nullptr || tl_elementThreadSession != s)
    return;
  int err = 0;
  session_lock_data(s);
  // The end is taken together with the count of elements still queued. Those elements are left
  // unhandled, because the end is acted on now rather than behind them.
  const int end = take_input_end_locked(s, &err);
  const int left = queued_input_count(s);
  session_unlock_data(s);
  if (end == CTE_INPUT_OPEN)
    return;
  MIOB_TRACE(s->cs_miobp,
             "No free output buffer after the data channel's input ended: %d received elements "
             "are left unhandled\n",
             left);
  // A late end only traces. Otherwise this terminates the transfer with CTE_CC_CHANNEL_READ.
  data_channel_input_ended(s, end, err);
}

int data_element_thread(void* session) {
  auto* s = static_cast<cte_session_blk*>(session);
  // Marks this thread so that data_input_end_before_output_wait can tell it apart from other
  // threads.
  tl_elementThreadSession = s;
  MIOB_TRACE(s->cs_miobp, "The data element processing thread starts\n");
  // The wait between checks of the queue is inputWaitMs, or 1000 ms when the session has no
  // private streams block.
  const int waitMs = s->cs_streamsPrivate != nullptr ? s->cs_streamsPrivate->inputWaitMs : 1000;
  for (;;) {
    // A cancel or a control channel failure ends the loop here, whatever is still queued.
    if (session_transfer_complete(s))
      break;
    int end = CTE_INPUT_OPEN;
    int endErr = 0;
    session_lock_data(s);
    data_element_buffer* debp = dequeue_input(s);
    // The end of the input is the last thing the channel's handler queued: it is taken only
    // once every element before it has been taken.
    if (debp == nullptr)
      end = take_input_end_locked(s, &endErr);
    session_unlock_data(s);
    if (debp == nullptr) {
      // The end is acted on only when the queue is empty. A late end only traces, and the loop
      // then goes back to waiting for the transfer to complete.
      if (end != CTE_INPUT_OPEN) {
        data_channel_input_ended(s, end, endErr);
        continue;
      }
      // A timeout only sends the loop round again, so completion is noticed within waitMs even
      // when no event is posted.
      wait_for_event(s->cs_data.cs_debQueueEvent, waitMs);
      continue;
    }
    session_lock_control(s);
    // While the data channel is terminating, queued elements are released without being processed.
    const bool shuttingDown = s->cs_control.cs_dataChannelState == DCH_TERMINATING;
    session_unlock_control(s);
    if (!shuttingDown && !session_transfer_complete(s)) {
      const int rc = process_element(s, debp);
      // Any nonzero code from a handler ends the whole attempt. Per-file problems are handled
      // inside the handlers, which return 0.
      if (rc != 0)
        terminate_transfer(s, rc);
    }
    // The buffer goes back whether or not it was processed. This release is also what lets the
    // channel handler resume input that stalled for lack of buffers.
    release_input(s, debp);
  }
  MIOB_TRACE(s->cs_miobp, "The data element processing thread terminates\n");
  // The marker is cleared so that this thread no longer counts as the session's data element
  // thread.
  tl_elementThreadSession = nullptr;
  return 0;
}
