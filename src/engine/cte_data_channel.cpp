// The data channel's incoming routine: the text lines of the launch conversation before data
// mode, then the reading of data elements with the input stall when the pool runs dry. In data
// mode an end of file or read error is handed to the data element thread behind the elements
// already queued.
//
// Runs on the data channel's event wait thread with the data lock held while it reads. The
// control and data channel handlers never run on the session loop.
#include <cerrno>
#include <cstring>
#include <string>

#include "engine/cte_data_internal.hpp"
#include "runtime/common.hpp"

namespace {

int data_channel_state(cte_session_blk* s) {
  session_lock_control(s);
  const int st = s->cs_control.cs_dataChannelState;
  session_unlock_control(s);
  return st;
}

int session_state(cte_session_blk* s) {
  session_lock_control(s);
  const int st = s->cs_control.cs_sessionState;
  session_unlock_control(s);
  return st;
}

bool is_would_block(int err) {
  const int value = err & ERRNUM_VALUE_MASK;
  return value == EAGAIN || value == EWOULDBLOCK;
}

// Past the active phase an end of the data channel's input is expected: the transfer is
// complete, the session waits for the server's completion, or the channel is going down.
bool input_end_is_late(cte_session_blk* s) {
  return session_transfer_complete(s) || session_state(s) >= SES_WAITING_SLAVE_AGENT_COMPLETION ||
         data_channel_state(s) == DCH_TERMINATING;
}

// A read error or an end of file on the data channel. Input goes off. In data mode, with a data
// element thread to hand it to, the end waits behind the elements already queued; otherwise (the
// launch conversation) it is acted on at once. Data lock held.
void data_channel_read_failed(cte_session_blk* s, CHANNEL ch, int n, int err, bool dataMode) {
  channel_deregister_incoming_callback(ch, n == 0 ? "End of file" : "Read error");
  const int kind = n == 0 ? CTE_INPUT_END_OF_FILE : CTE_INPUT_READ_ERROR;
  cte_streams_private* p = s->cs_streamsPrivate;
  if (dataMode && p != nullptr && s->cs_data.cs_dataElementThread != THREADS_NONE &&
      !input_end_is_late(s)) {
    if (p->inputEnded)
      return;  // already recorded: it is the data element thread's
    p->inputEnded = 1;
    p->inputEnd = kind;
    p->inputEndErr = err;
    MIOB_TRACE(s->cs_miobp,
               "The data channel's input ended (%s); the %d elements received before it are "
               "handled first\n",
               kind == CTE_INPUT_END_OF_FILE ? "end of file" : GetErrorMsg(err),
               queued_input_count(s));
    post_event(s->cs_data.cs_debQueueEvent);
    // A data element thread waiting for an output buffer looks again at once.
    for (int i = 0; i < 2; ++i) {
      if (s->cs_streams[i].str_workThreadEvent != THREADS_NONE)
        post_event(s->cs_streams[i].str_workThreadEvent);
    }
    return;
  }
  data_channel_input_ended(s, kind, err);
}

// A whole text line before data mode. Data lock held. Returns false when reading must stop.
bool handle_line(cte_session_blk* s, CHANNEL ch, const char* line) {
  MIOB_TRACE(s->cs_miobp, "Received a data channel message: %s\n", line);
  if (channel_check_pc_error(ch, line) == 1) {
    terminate_transfer(s, CTE_CC_REMOTE_PROCESS_ERROR);
    return false;
  }
  const cte_control_line cls = cte_classify_control_line(line, CCH_ACTIVE, session_state(s),
                                                         s->cs_config.cs_transferDirection);
  if (cls.action == CLA_RAW_MESSAGE) {
    MIOB_TRACE(s->cs_miobp, "Received a message on the data channel: %s\n", line);
    if (cls.completionCode != 0) {
      terminate_transfer(s, cls.completionCode);
      return false;
    }
    return true;
  }
  const std::string text(cls.text);
  const int state = data_channel_state(s);
  if (state == DCH_DISCONNECT_LAUNCH && text == "launching execution interface") {
    set_data_channel_state(s, DCH_WAITING_SSL_DISCONNECT);
    return true;
  }
  if (state == DCH_WAITING_SSL_RECONNECT && text == "reinitializeSSL") {
    if (channel_reestablish_ssl_client(ch, 60) != 1) {
      MIOB_TRACE(s->cs_miobp, "Unable to re-establish SSL on the data channel\n");
      terminate_transfer(s, 15);
      return false;
    }
    set_data_channel_state(s, DCH_WAITING_STARTED);
    return true;
  }
  if (state == DCH_WAITING_STARTED && text == "#data_channel_started") {
    set_data_channel_state(s, DCH_ACTIVE);
    // Input stays off until the session is activated (both channels active): activate_session
    // switches it on again and looks at what is already buffered.
    if (s->cs_streamsPrivate == nullptr || !s->cs_streamsPrivate->inputEnabled) {
      channel_deregister_incoming_callback(ch, "Control channel is not active yet");
    }
    if (s->cs_data.cs_dataElementThread == THREADS_NONE) {
      const THREAD_ID tid = start_thread(data_element_thread, s);
      if (tid == THREADS_NONE) {
        MIOB_TRACE(s->cs_miobp, "Failed to start the data elememt processing thread\n");
        MIOB_ERROR(s->cs_miobp, 41114, "server='%s'", session_server_name(s));
        terminate_transfer(s, 22);
        return false;
      }
      s->cs_data.cs_dataElementThread = tid;
    }
    if (channel_set_data_mode(ch, s->cs_data.cs_dataChannelBufferPool) != 1) {
      MIOB_ERROR(s->cs_miobp, 41126, "server='%s'", session_server_name(s));
      terminate_transfer(s, 22);
      return false;
    }
    if (s->cs_config.cs_transferDirection == TRANSFER_SEND) {
      session_lock_control(s);
      const int throttle = s->cs_control.cs_bandwidthThrottle;
      session_unlock_control(s);
      if (throttle > 0)
        channel_set_bandwidth_limit(ch, throttle);
    }
    // No more lines on this channel: its line buffer goes back.
    if (s->cs_data.cs_dataChannelActiveMsg != nullptr) {
      channel_deallocate_agent_msg_buffer(ch, s->cs_data.cs_dataChannelActiveMsg);
      s->cs_data.cs_dataChannelActiveMsg = nullptr;
    }
    session_request_activation(s);
    return false;  // the rest is data elements
  }
  MIOB_TRACE(s->cs_miobp, "Unexpected data channel message in state %s: %s\n",
             data_channel_state_text(state), line);
  return true;
}

void read_lines(cte_session_blk* s, CHANNEL ch) {
  for (;;) {
    if (session_transfer_complete(s))
      return;
    agent_msg* msg = s->cs_data.cs_dataChannelActiveMsg;
    if (msg == nullptr) {
      msg = channel_allocate_agent_msg_buffer(ch);
      if (msg == nullptr) {
        terminate_transfer(s, 12);
        return;
      }
      s->cs_data.cs_dataChannelActiveMsg = msg;
    }
    int err = 0;
    char* at = msg->msg_data + msg->msg_length;
    const int room = CHANNEL_MSG_BUFFER_SIZE - msg->msg_length;
    const int r = channel_readline(ch, at, room, &err);
    if (r == -2) {
      const int got = static_cast<int>(std::strlen(at));
      if (got == 0)
        return;  // nothing more for now
      msg->msg_length += got;
      MIOB_TRACE(s->cs_miobp, "Received %d more bytes of data channel message: %s\n", got,
                 msg->msg_data);
      continue;
    }
    if (r == -4) {
      MIOB_TRACE(s->cs_miobp, "Received a truncated data channel message: %s...\n", msg->msg_data);
      msg->msg_length = 0;
      msg->msg_data[0] = '\0';
      continue;
    }
    if (r == -1 || r == -3) {
      if (r == -1 && data_channel_state(s) == DCH_WAITING_SSL_DISCONNECT) {
        // The server closed its side of TLS: traffic goes on in clear.
        MIOB_TRACE(s->cs_miobp, "Expected data channel SSL renegotiation disconnect\n");
        set_data_channel_state(s, DCH_WAITING_SSL_RECONNECT);
        channel_reset_ssl_state(ch);
        continue;
      }
      if (r == -3 && is_would_block(err))
        return;
      data_channel_read_failed(s, ch, r == -1 ? 0 : -1, err, false);
      return;
    }
    msg->msg_length = 0;
    const std::string line(msg->msg_data);
    msg->msg_data[0] = '\0';
    if (!handle_line(s, ch, line.c_str()))
      return;
  }
}

// How reading one element ended (read_element).
enum ELEMENT_READ_RESULTS {
  ER_COMPLETE = 0,        // the element is whole
  ER_NOTHING_MORE = 1,    // the channel has nothing more for now (or the transfer is complete)
  ER_FAILED = 2,          // end of file or read error (n, err)
  ER_INVALID_LENGTH = 3,  // the header announced more than an element holds
};

struct element_read {
  int result = ER_NOTHING_MORE;
  int n = 0;
  int err = 0;
};

// Reads into the element being read until it is whole or the channel has nothing more. Runs
// without the data lock: the buffer is the reader's own until it is queued.
element_read read_element(cte_session_blk* s, CHANNEL ch, data_element_buffer* debp,
                          bool tracingEagain) {
  element_read r;
  for (;;) {
    if (session_transfer_complete(s))
      return r;
    int err = 0;
    const int n = channel_read_available(ch, debp->deb_ptr, debp->deb_remLen, &err);
    if (n < 0 && is_would_block(err)) {
      if (tracingEagain)
        MIOB_TRACE(s->cs_miobp, "Data channel read returns EWOULDBLOCK\n");
      return r;
    }
    if (n <= 0) {
      r.result = ER_FAILED;
      r.n = n < 0 ? -1 : 0;
      r.err = n < 0 ? err : 0;
      return r;
    }
    debp->deb_ptr += n;
    debp->deb_remLen -= n;
    const data_element* de = &debp->deb_dataElement;
    if ((debp->deb_flags & 1u) == 0) {
      if (debp->deb_remLen > 0) {
        MIOB_TRACE(s->cs_miobp,
                   "Received %d more bytes of the data element header, seq=%d, remlen=%d\n", n,
                   debp->deb_sequence, debp->deb_remLen);
        continue;
      }
      const int len = de_get_length(de);
      if (len > DE_MAX_PAYLOAD) {
        MIOB_TRACE(s->cs_miobp,
                   "Received a '%s' (%d) data element header for stream, seq=%d, with an invalid "
                   "length field of %d\n",
                   deb_type_to_text(de->de_type), de->de_type, debp->deb_sequence, len);
        r.result = ER_INVALID_LENGTH;
        return r;
      }
      debp->deb_flags |= 1u;
      debp->deb_length = len;
      debp->deb_remLen = len;
      MIOB_TRACE(s->cs_miobp,
                 "Received a '%s' (%d) data element header for stream %d, seq=%d, remlen=%d\n",
                 deb_type_to_text(de->de_type), de->de_type, de->de_stream, debp->deb_sequence,
                 len);
    } else if (debp->deb_remLen > 0) {
      MIOB_TRACE(s->cs_miobp, "Received %d more bytes of the data element, seq=%d, remlen=%d\n", n,
                 debp->deb_sequence, debp->deb_remLen);
    }
    if (debp->deb_remLen == 0) {
      r.result = ER_COMPLETE;
      return r;
    }
  }
}

// Elements queued while the data element thread keeps working are not announced one by one: the
// queue event goes out once this many have been queued since the last one, and whenever the
// reader stops. A thread that is awake takes them off the queue without any event.
constexpr int kElementsPerWakeup = 8;

// A new input buffer for the next element, numbered with the incoming sequence. Without a free
// buffer the input is switched off (stalled) until the data element thread releases one. That
// release frees the buffer and looks for the stall under the data lock, so the last look at the
// pool and the stall happen under it too: a buffer released meanwhile is never missed. Called
// and returns without the data lock.
data_element_buffer* take_input_buffer(cte_session_blk* s, CHANNEL ch) {
  deb_pool* pool = s->cs_data.cs_dataChannelBufferPool;
  data_element_buffer* debp = deb_allocate(pool, INPUT_TYPE, 0);
  if (debp == nullptr) {
    session_lock_data(s);
    debp = deb_allocate(pool, INPUT_TYPE, 0);
    if (debp == nullptr) {
      channel_deregister_incoming_callback(ch, "No available buffers");
      s->cs_data.cs_dataChannelInputStalled = 1;
    }
    session_unlock_data(s);
    if (debp == nullptr)
      return nullptr;
  }
  debp->deb_ptr = reinterpret_cast<uint8_t*>(&debp->deb_dataElement);
  debp->deb_remLen = DE_HEADER_LENGTH;
  debp->deb_length = 0;
  debp->deb_flags = 0;
  debp->deb_next = nullptr;
  debp->deb_sequence = ++s->cs_data.cs_incomingSequence;
  return debp;
}

// Data mode: reads elements until the channel has nothing more, the pool is empty or the
// channel fails. Called with the data lock held (once) and returns with it held; the reading
// itself runs without it. The element being read (cs_dataChannelActiveDeb) and the incoming
// sequence belong to this routine, which only the channel's event wait thread runs; complete
// elements go to the data element thread through the received queue, which has its own lock.
// So the reader and the data element thread never wait for each other behind the data lock.
void read_elements(cte_session_blk* s, CHANNEL ch) {
  cte_streams_private* p = s->cs_streamsPrivate;
  if (p == nullptr || !p->inputEnabled || s->cs_data.cs_dataChannelInputStalled)
    return;
  const bool tracingEagain = session_state(s) != SES_WAITING_SLAVE_AGENT_COMPLETION;
  session_unlock_data(s);
  int unannounced = 0;
  element_read r;
  for (;;) {
    if (session_transfer_complete(s))
      break;
    data_element_buffer* debp = s->cs_data.cs_dataChannelActiveDeb;
    if (debp == nullptr) {
      debp = take_input_buffer(s, ch);
      if (debp == nullptr)
        break;
      s->cs_data.cs_dataChannelActiveDeb = debp;
    }
    r = read_element(s, ch, debp, tracingEagain);
    if (r.result != ER_COMPLETE)
      break;
    s->cs_data.cs_dataChannelActiveDeb = nullptr;
    trace_data_element(s, "Received a complete", debp, debp->deb_dataElement.de_stream);
    queue_input(s, debp);
    if (++unannounced >= kElementsPerWakeup) {
      post_event(s->cs_data.cs_debQueueEvent);
      unannounced = 0;
    }
  }
  if (unannounced > 0)
    post_event(s->cs_data.cs_debQueueEvent);
  session_lock_data(s);
  if (r.result == ER_FAILED) {
    data_channel_read_failed(s, ch, r.n, r.err, true);
  } else if (r.result == ER_INVALID_LENGTH) {
    const data_element* de = &s->cs_data.cs_dataChannelActiveDeb->deb_dataElement;
    MIOB_ERROR(s->cs_miobp, 41113, "type='%s' len='%d'", deb_type_to_text(de->de_type),
               de_get_length(de));
    channel_deregister_incoming_callback(ch, "Invalid data element length");
    terminate_transfer(s, CTE_CC_CONTROL_CHANNEL);
  }
}

}  // namespace

void data_channel_input_ended(cte_session_blk* s, int kind, int err) {
  const bool late = input_end_is_late(s);
  if (kind == CTE_INPUT_END_OF_FILE) {
    if (late) {
      MIOB_TRACE(s->cs_miobp, "End of file on the data channel after the transfer phase\n");
      return;
    }
    MIOB_TRACE(s->cs_miobp, "End of file on the data channel\n");
    terminate_transfer(s, CTE_CC_CHANNEL_READ);
    return;
  }
  MIOB_TRACE(s->cs_miobp, "Error reading from the data channel: %s\n", GetErrorMsg(err));
  if (late)
    return;
  MIOB_ERROR(s->cs_miobp, 41112, "server='%s' err='%s'", session_server_name(s), GetErrorMsg(err));
  terminate_transfer(s, CTE_CC_CHANNEL_READ);
}

void data_channel_incoming_callback(void* session) {
  auto* s = static_cast<cte_session_blk*>(session);
  session_lock_data(s);
  CHANNEL ch = s->cs_data.cs_dataChannel;
  if (ch != nullptr && !session_transfer_complete(s)) {
    if (data_channel_state(s) < DCH_ACTIVE) {
      read_lines(s, ch);
    } else {
      read_elements(s, ch);
    }
  }
  session_unlock_data(s);
}
