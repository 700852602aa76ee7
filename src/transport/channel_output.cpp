// The channel's outgoing side: the line and data element queues, the outgoing routine, the
// bandwidth limit with its delay timers, and the bounded flush at shutdown.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "runtime/common.hpp"
#include "transport/channel.hpp"
#include "transport/channel_internal.hpp"
#include "transport/transport_bio.hpp"

using namespace channel_detail;

namespace {

// Send times no more than 10 µs ahead are written at once instead of arming a delay timer; for
// example, a send time 8 µs away goes straight to raw_write.
constexpr int64_t kTimerThresholdUs = 10;  // send times closer than this go at once

// Kinds other than MSG_TEXT carry parameter or user data: free_msg wipes their bytes, and traces
// show only their kind and length.
enum MsgKinds { MSG_TEXT = 0, MSG_ITC_PARAM = 1, MSG_USERDATA = 2 };

// A prefix match that includes the trailing space: "userdata x" gives MSG_USERDATA, while a bare
// "userdata" is shorter than the prefix and stays MSG_TEXT.
int kind_of(std::string_view text) {
  if (text.substr(0, 10) == "itc_param ")
    return MSG_ITC_PARAM;
  if (text.substr(0, 9) == "userdata ")
    return MSG_USERDATA;
  return MSG_TEXT;
}

// How a message may appear in a trace: parameter blocks and the password line only by kind and
// length, never by value.
class MsgText {
 public:
  // For the hidden kinds the line is formatted into buf_. For text it points straight at msg_data,
  // so the object must not outlive the message it was built from.
  MsgText(const agent_msg* msg) {  // NOLINT: implicit on purpose
    if (msg->msg_kind == MSG_ITC_PARAM) {
      std::snprintf(buf_, sizeof(buf_), "itc_param, %d bytes\n", msg->msg_length);
      text_ = buf_;
    } else if (msg->msg_kind == MSG_USERDATA) {
      std::snprintf(buf_, sizeof(buf_), "userdata, %d bytes\n", msg->msg_length);
      text_ = buf_;
    } else {
      text_ = msg->msg_data;
    }
  }
  [[nodiscard]] const char* c_str() const { return text_; }

 private:
  char buf_[48];
  const char* text_;
};

int de_length_of(const data_element_buffer* debp) {
  return de_get_length(&debp->deb_dataElement);
}

// Accepts null. It cleanses msg_length bytes of non-text messages before freeing, so parameter
// blocks and passwords do not linger in freed memory.
void free_msg(agent_msg* msg) {
  if (msg == nullptr)
    return;
  if (msg->msg_kind != MSG_TEXT)
    OPENSSL_cleanse(msg->msg_data, static_cast<size_t>(msg->msg_length));
  std::free(msg);
}

// Runs on the bandwidth thread once a delay expires. It clears ch_bandwidthTimer first, because
// send_debs and wake_outgoing treat a non-null timer as a pending delay. It re-enables outgoing
// only when logged on and an element is still active or queued.
void bandwidth_timer_callback(contextPointer context, timerEventId, sevContextId) {
  auto* ch = static_cast<channel*>(context);
  ChannelLock lock(ch);
  if (!lock.owned())
    return;
  CH_TRACE(ch, "The %s channel bandwidth delay timer calback is invoked\n", ch->ch_name);
  ch->ch_bandwidthTimer = nullptr;
  if (ch->ch_state == CH_LOGGED_ON &&
      (ch->ch_activeOutgoingDeb != nullptr || ch->ch_outgoingDebQueue != nullptr)) {
    enable_outgoing(ch);
  }
  CH_TRACE(ch, "The %s channel bandwidth delay timer calback is complete\n", ch->ch_name);
}

// Runs the timer context's main loop, which dispatches bandwidth_timer_callback, until
// stop_bandwidth_thread calls sevAbort.
int bandwidth_thread(void* arg) {
  auto* ch = static_cast<channel*>(arg);
  sevMainloop(ch->ch_bandwidthTimerContext);
  return 0;
}

// Writes queued lines in order, with one active message at a time. A partial write keeps the
// message active, so the next outgoing event resumes mid-message. On would-block it returns with
// outgoing still enabled. On any other error it disables outgoing and sets ch_writeErrors, after
// which queue_message discards.
void send_lines(channel* ch) {
  for (;;) {
    agent_msg* msg = ch->ch_activeOutgoingMsg;
    if (msg == nullptr) {
      msg = ch->ch_outgoingMsgQueue;
      if (msg == nullptr) {
        disable_outgoing(ch, "Nothing more to send");
        return;
      }
      ch->ch_outgoingMsgQueue = msg->msg_next;
      if (ch->ch_outgoingMsgQueue == nullptr)
        ch->ch_outgoingMsgQuend = nullptr;
      msg->msg_next = nullptr;
      ch->ch_activeOutgoingMsg = msg;
    }
    int err = 0;
    // Example: for a 100-byte message, a write of 60 moves msg_ptr forward 60 and leaves
    // msg_remLen at 40, and the loop tries the remaining 40 at once.
    const int n = raw_write(ch, msg->msg_ptr, msg->msg_remLen, &err);
    if (n > 0) {
      msg->msg_ptr += n;
      msg->msg_remLen -= n;
      if (msg->msg_remLen <= 0) {
        CH_TRACE(ch, "Sent a complete %s channel message: %s", ch->ch_name, MsgText(msg).c_str());
        ch->ch_activeOutgoingMsg = nullptr;
        free_msg(msg);
      } else {
        CH_TRACE(ch, "Sent %d bytes of a %s channel message: %s", n, ch->ch_name,
                 MsgText(msg).c_str());
      }
      continue;
    }
    if (is_would_block(err)) {
      CH_TRACE(ch, "Channel write operation would block\n");
      return;
    }
    disable_outgoing(ch, "Channel error occured");
    ch->ch_writeErrors = 1;
    return;
  }
}

void send_debs(channel* ch) {
  for (;;) {
    // While a delay timer is armed, outgoing stays off; only the timer callback turns it back on.
    if (ch->ch_bandwidthTimer != nullptr) {
      disable_outgoing(ch, "Bandwidth delay is still pending");
      return;
    }
    data_element_buffer* debp = ch->ch_activeOutgoingDeb;
    if (debp == nullptr) {
      debp = ch->ch_outgoingDebQueue;
      if (debp == nullptr) {
        disable_outgoing(ch, "Nothing more to send");
        return;
      }
      ch->ch_outgoingDebQueue = debp->deb_next;
      if (ch->ch_outgoingDebQueue == nullptr)
        ch->ch_outgoingDebQuend = nullptr;
      debp->deb_next = nullptr;
      ch->ch_activeOutgoingDeb = debp;
    }
    if (ch->ch_bandwidthLimit > 0) {
      const int64_t now = now_us();
      // A send time of 0 means the element is not yet paced, as channel_enqueue_deb sets it. It is
      // computed once per element, so retries after a would-block do not charge the pacer twice. A
      // non-positive result is stored as 1 so it stays non-zero.
      if (debp->deb_sendTime == 0) {
        const int64_t delay = pacer_next_delay(&ch->ch_pacer, debp->deb_remLen, now);
        debp->deb_sendTime = now + delay > 0 ? now + delay : 1;
      }
      const int64_t left = debp->deb_sendTime - now;
      // Without a timer context the element is sent without waiting. Example: a send time 2500 µs
      // ahead disables outgoing and arms a 2500 µs timer, which the trace reports as 2 ms.
      if (left > kTimerThresholdUs && ch->ch_bandwidthTimerContext != nullptr) {
        disable_outgoing(ch, "Bandwidth limit exceeded");
        CH_TRACE(ch, "Registering a bandwidth delay timer for %d ms\n",
                 static_cast<int>(left / 1000));
        // If registration fails, the handle is cleared, outgoing is re-enabled and control falls
        // through to write the element now.
        if (safRegisterUsTimerEvent(ch->ch_bandwidthTimerContext, left, 0, bandwidth_timer_callback,
                                    ch, &ch->ch_bandwidthTimer) != 1) {
          // No timer: send now rather than stall for ever.
          ch->ch_bandwidthTimer = nullptr;
          enable_outgoing(ch);
        } else {
          return;
        }
      }
    }
    const int type = debp->deb_dataElement.de_type;
    int err = 0;
    const int n = raw_write(ch, debp->deb_ptr, debp->deb_remLen, &err);
    if (n > 0) {
      debp->deb_ptr += n;
      debp->deb_remLen -= n;
      if (debp->deb_remLen <= 0) {
        CH_TRACE(ch, "Sent a complete %s channel %s data element, seq=%d, length=%d\n", ch->ch_name,
                 deb_type_to_text(type), debp->deb_sequence, de_length_of(debp));
        ch->ch_activeOutgoingDeb = nullptr;
        // The element is counted as sent before it goes back to the pool, because debp must not be
        // touched after deb_deallocate.
        deb_pool_count_sent(ch->ch_debPool, debp);
        deb_deallocate(ch->ch_debPool, debp);
      } else {
        CH_TRACE(ch,
                 "Sent %d bytes of %s channel %s data element, seq=%d, length=%d, %d bytes "
                 "remaining\n",
                 n, ch->ch_name, deb_type_to_text(type), debp->deb_sequence, de_length_of(debp),
                 debp->deb_remLen);
      }
      continue;
    }
    if (is_would_block(err)) {
      CH_TRACE(ch, "Channel write operation would block\n");
      return;
    }
    disable_outgoing(ch, "Channel error occured");
    ch->ch_writeErrors = 1;
    return;
  }
}

// Enables the outgoing routine unless a bandwidth delay is pending.
void wake_outgoing(channel* ch) {
  // Nothing to do if the outgoing routine is already registered. A pending delay timer matters
  // only in data mode.
  if (ch->ch_outgoingCallbacksRegistered != 0)
    return;
  if (ch->ch_mode == CHMODE_DATA && ch->ch_bandwidthTimer != nullptr) {
    CH_TRACE(ch,
             "Channel: supressing the enabling of %s channel outgoing callbacks - a bandwidth "
             "delay timer is still pending\n",
             ch->ch_name);
    return;
  }
  enable_outgoing(ch);
}

}  // namespace

namespace channel_detail {

int queue_message(channel* ch, const char* text, int length) {
  const int kind = kind_of(std::string_view(text, static_cast<size_t>(length)));
  // After a write error every new message is dropped and 0 is returned. Text is traced in full,
  // while the other kinds are traced only by name and length.
  if (ch->ch_writeErrors != 0) {
    if (kind == MSG_TEXT) {
      CH_TRACE(ch, "Discarded outgoing %s channel message: %s", ch->ch_name, text);
    } else {
      CH_TRACE(ch, "Discarded outgoing %s channel message: %s, %d bytes", ch->ch_name,
               kind == MSG_ITC_PARAM ? "itc_param" : "userdata", length);
    }
    return 0;
  }
  // One allocation holds the header and a copy of the text, so the caller keeps ownership of its
  // own buffer.
  auto* msg = static_cast<agent_msg*>(std::malloc(sizeof(agent_msg) + static_cast<size_t>(length)));
  if (msg == nullptr) {
    CH_TRACE(ch, "Unable to allocate a %s channel outgoing message buffer\n", ch->ch_name);
    CH_ERROR(ch, 41014, "msglen='%d'", length);
    return 0;
  }
  msg->msg_next = nullptr;
  msg->msg_length = length;
  msg->msg_remLen = length;
  msg->msg_kind = kind;
  std::memcpy(msg->msg_data, text, static_cast<size_t>(length));
  // The terminator lets MsgText and the traces use msg_data as a C string.
  msg->msg_data[length] = '\0';
  msg->msg_ptr = msg->msg_data;
  if (ch->ch_outgoingMsgQuend != nullptr) {
    ch->ch_outgoingMsgQuend->msg_next = msg;
  } else {
    ch->ch_outgoingMsgQueue = msg;
  }
  ch->ch_outgoingMsgQuend = msg;
  CH_TRACE(ch, "Enqueued outgoing %s channel message: %s", ch->ch_name, MsgText(msg).c_str());
  // Queuing only wakes the outgoing routine; the bytes are written later by outgoing_event under
  // the channel lock.
  wake_outgoing(ch);
  return 1;
}

// Called by the transport when the channel can be written. When shutting down or without a BIO, it
// disables outgoing so the routine is not invoked again. The mode picks which queue is served.
void outgoing_event(void* ctx) {
  auto* ch = static_cast<channel*>(ctx);
  ChannelLock lock(ch);
  if (!lock.owned())
    return;
  if (ch->ch_state == CH_SHUTTING_DOWN || ch->ch_bio == nullptr) {
    disable_outgoing(ch, "Channel is shutting down");
    return;
  }
  if (ch->ch_mode == CHMODE_LINE) {
    send_lines(ch);
  } else {
    send_debs(ch);
  }
}

// Synchronous version of send_lines that leaves the outgoing callbacks alone. It stops on a write
// error, at the deadline, or when BioSendWait returns non-zero. The remaining µs are turned into
// milliseconds plus one; for example, 2500 µs left waits 3 ms.
void flush_line_queue(channel* ch, int64_t deadline) {
  while (ch->ch_writeErrors == 0 &&
         (ch->ch_activeOutgoingMsg != nullptr || ch->ch_outgoingMsgQueue != nullptr)) {
    agent_msg* msg = ch->ch_activeOutgoingMsg;
    if (msg == nullptr) {
      msg = ch->ch_outgoingMsgQueue;
      ch->ch_outgoingMsgQueue = msg->msg_next;
      if (ch->ch_outgoingMsgQueue == nullptr)
        ch->ch_outgoingMsgQuend = nullptr;
      msg->msg_next = nullptr;
      ch->ch_activeOutgoingMsg = msg;
    }
    int err = 0;
    const int n = raw_write(ch, msg->msg_ptr, msg->msg_remLen, &err);
    if (n > 0) {
      msg->msg_ptr += n;
      msg->msg_remLen -= n;
      if (msg->msg_remLen <= 0) {
        CH_TRACE(ch, "Sent a complete %s channel message: %s", ch->ch_name, MsgText(msg).c_str());
        ch->ch_activeOutgoingMsg = nullptr;
        free_msg(msg);
      }
      continue;
    }
    if (!is_would_block(err)) {
      CH_TRACE(ch, "The %s channel could not send its queued messages: %s\n", ch->ch_name,
               GetErrorMsg(err));
      ch->ch_writeErrors = 1;
      return;
    }
    const int64_t left = deadline - now_us();
    if (left <= 0 || BioSendWait(ch->ch_bio, static_cast<int>(left / 1000) + 1) != 0) {
      CH_TRACE(ch, "The %s channel could not send its queued messages before shutting down\n",
               ch->ch_name);
      return;
    }
  }
}

// Leaves both queues and both active slots empty, so a second call does nothing. Line messages are
// wiped through free_msg, and data elements go back to the pool without being counted as sent.
void free_queues(channel* ch) {
  free_msg(ch->ch_activeOutgoingMsg);
  ch->ch_activeOutgoingMsg = nullptr;
  for (agent_msg* msg = ch->ch_outgoingMsgQueue; msg != nullptr;) {
    agent_msg* next = msg->msg_next;
    free_msg(msg);
    msg = next;
  }
  ch->ch_outgoingMsgQueue = ch->ch_outgoingMsgQuend = nullptr;
  if (ch->ch_activeOutgoingDeb != nullptr)
    deb_deallocate(ch->ch_debPool, ch->ch_activeOutgoingDeb);
  ch->ch_activeOutgoingDeb = nullptr;
  for (data_element_buffer* debp = ch->ch_outgoingDebQueue; debp != nullptr;) {
    data_element_buffer* next = debp->deb_next;
    deb_deallocate(ch->ch_debPool, debp);
    debp = next;
  }
  ch->ch_outgoingDebQueue = ch->ch_outgoingDebQuend = nullptr;
}

// Aborts the main loop first so that bandwidth_thread returns, then joins the thread, and only
// then terminates the context it was using. Clearing ch_bandwidthTimer stops wake_outgoing from
// suppressing outgoing afterwards.
void stop_bandwidth_thread(channel* ch) {
  if (ch->ch_bandwidthTimerContext == nullptr)
    return;
  sevAbort(ch->ch_bandwidthTimerContext);
  if (ch->ch_bandwidthThread != THREADS_NONE) {
    wait_for_thread_termination(ch->ch_bandwidthThread, nullptr, -1);
    ch->ch_bandwidthThread = THREADS_NONE;
  }
  sevTerm(ch->ch_bandwidthTimerContext);
  ch->ch_bandwidthTimerContext = nullptr;
  ch->ch_bandwidthTimer = nullptr;
}

}  // namespace channel_detail

// Accepted only in line mode and in states from CH_INITIALIZING to CH_LOGGED_ON in numeric order.
// It returns 1 when queued. Because the length comes from strlen, the text ends at its first NUL.
int channel_enqueue_msg(CHANNEL chnl, const char* message) {
  if (chnl == nullptr || message == nullptr)
    return 0;
  ChannelLock lock(chnl);
  if (!lock.owned())
    return 0;
  if (chnl->ch_state < CH_INITIALIZING || chnl->ch_state > CH_LOGGED_ON ||
      chnl->ch_mode != CHMODE_LINE) {
    return 0;
  }
  return queue_message(chnl, message, static_cast<int>(std::strlen(message)));
}

// Only a logged-on data channel without write errors accepts the element. Once 1 is returned, the
// channel owns debp and hands it back to the pool after sending or in free_queues. On 0 the caller
// still owns it.
int channel_enqueue_deb(CHANNEL chnl, data_element_buffer* debp) {
  if (chnl == nullptr || debp == nullptr)
    return 0;
  ChannelLock lock(chnl);
  if (!lock.owned())
    return 0;
  if (chnl->ch_state != CH_LOGGED_ON || chnl->ch_mode != CHMODE_DATA)
    return 0;
  if (chnl->ch_writeErrors != 0)
    return 0;
  // Zero marks the element as not yet paced for send_debs.
  debp->deb_sendTime = 0;
  debp->deb_next = nullptr;
  if (chnl->ch_outgoingDebQuend != nullptr) {
    chnl->ch_outgoingDebQuend->deb_next = debp;
  } else {
    chnl->ch_outgoingDebQueue = debp;
  }
  chnl->ch_outgoingDebQuend = debp;
  CH_TRACE(chnl, "Enqueued outgoing %s channel %s data element of length %d bytes", chnl->ch_name,
           deb_type_to_text(debp->deb_dataElement.de_type), de_length_of(debp));
  wake_outgoing(chnl);
  return 1;
}

// A positive limit starts the timer context and bandwidth thread once. Later calls with zero or a
// negative value mean unlimited and leave that thread running. Each successful call resets the
// pacer window to now.
int channel_set_bandwidth_limit(CHANNEL chnl, int bwLimit) {
  if (chnl == nullptr)
    return 0;
  ChannelLock lock(chnl);
  if (!lock.owned())
    return 0;
  if (chnl->ch_state != CH_LOGGED_ON || chnl->ch_mode != CHMODE_DATA)
    return 0;
  if (bwLimit > 0 && chnl->ch_bandwidthThread == THREADS_NONE) {
    chnl->ch_bandwidthTimerContext = sevInit(1);
    if (chnl->ch_bandwidthTimerContext != nullptr) {
      chnl->ch_bandwidthThread = start_thread(bandwidth_thread, chnl);
    }
    // This also covers a failed sevInit, since no thread is started then. The limit and pacer are
    // reset to unlimited and 0 is returned.
    if (chnl->ch_bandwidthThread == THREADS_NONE) {
      if (chnl->ch_bandwidthTimerContext != nullptr)
        sevTerm(chnl->ch_bandwidthTimerContext);
      chnl->ch_bandwidthTimerContext = nullptr;
      CH_TRACE(chnl, "Unable to start the %s channel bandwidth thread\n", chnl->ch_name);
      chnl->ch_bandwidthLimit = 0;
      pacer_reset(&chnl->ch_pacer, 0, now_us());
      return 0;
    }
  }
  const int limit = bwLimit > 0 ? bwLimit : 0;
  pacer_reset(&chnl->ch_pacer, limit, now_us());
  chnl->ch_bandwidthLimit = limit;
  if (limit > 0) {
    CH_TRACE(chnl, "The %s channel bandwidth limit has been set to %d bytes/second", chnl->ch_name,
             limit);
  } else {
    CH_TRACE(chnl, "The %s channel bandwidth limit has been set to unlimited", chnl->ch_name);
  }
  return 1;
}
