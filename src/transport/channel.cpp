// Channels: creation, reading and writing, TLS re-establishment, callbacks and the end of a
// channel. The initialisation conversation lives in channel_init.cpp, the outgoing queues and the
// bandwidth limit in channel_output.cpp.
#include "transport/channel.hpp"

#include <errno.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "messages/vuz_msg.hpp"
#include "runtime/common.hpp"
#include "transport/channel_internal.hpp"
#include "transport/transport_bio.hpp"

using namespace channel_detail;

namespace {

// Each BioRecvWait or BioSendWait in wait_unlocked lasts at most this many milliseconds. The loop
// then checks ch_closing again, so a close that has begun ends a wait within about 200 ms.
constexpr int kIoWaitSliceMs = 200;  // waits without a limit look at the closing flag this often

// Time budget for flush_line_queue in channel_shutdown and channel_close: 1,000,000 µs, one
// second. It is atomic because channel_set_shutdown_timings_for_testing may store a new value
// while another thread reads it through flush_limit_us.
std::atomic<int64_t> g_flushLimitUs{1000000};
// Longest time send_close_notify keeps retrying SSL_shutdown, in µs; the default is one second.
std::atomic<int64_t> g_closeNotifyLimitUs{1000000};

// A null text is copied as an empty string, so a channel's name and server name are never null
// after a successful channel_create. The copy takes n + 1 bytes to keep the terminator. It returns
// null only when malloc fails, and channel_create checks for that.
char* dup_text(const char* text) {
  if (text == nullptr)
    text = "";
  const size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy != nullptr)
    std::memcpy(copy, text, n + 1);
  return copy;
}

// Overwrites the password bytes with OPENSSL_cleanse before freeing them, so the freed block no
// longer holds the secret. A null pointer is ignored.
void free_secret(char* text) {
  if (text == nullptr)
    return;
  OPENSSL_cleanse(text, std::strlen(text));
  std::free(text);
}

// Gives the format strings of CH_ERROR a non-null text for %s even when no host name was given.
const char* server_of(const channel* ch) {
  return ch->ch_serverName != nullptr ? ch->ch_serverName : "";
}

// Shared reply of every read entry point when the channel is not CH_LOGGED_ON. It writes a trace
// and message 41000 and sets *err, when given, to EINVAL in the socket category.
void report_not_logged_on_read(channel* ch, int* err) {
  CH_TRACE(ch, "Attempting read from the %s channel but it is currently in state '%s'\n",
           ch->ch_name, channel_state_text(ch->ch_state));
  CH_ERROR(ch, 41000, "type='%s' server='%s'", ch->ch_name, server_of(ch));
  if (err != nullptr)
    *err = einval_error();
}

// Same as the read variant, but for writes, with message 41002.
void report_not_logged_on_write(channel* ch, int* err) {
  CH_TRACE(ch, "Attempting write to the %s channel but it is currently in state '%s'\n",
           ch->ch_name, channel_state_text(ch->ch_state));
  CH_ERROR(ch, 41002, "type='%s' server='%s'", ch->ch_name, server_of(ch));
  if (err != nullptr)
    *err = einval_error();
}

// The line splitter's byte source over the channel.
int lorb_src_read(void* ctx, char* buf, int size, int* errorCode) {
  // The context is the channel itself, as set up in channel_readline and
  // channel_readline_complete.
  auto* ch = static_cast<channel*>(ctx);
  int err = 0;
  const int n = raw_read(ch, buf, size, &err);
  // This maps raw_read onto the splitter's contract. A positive count passes through and 0 is end
  // of stream. A would-block error becomes LORB_SOURCE_WOULD_BLOCK, so the splitter calls
  // lorb_src_wait. Any other error is stored in *errorCode and reported as LORB_SOURCE_ERROR.
  if (n > 0)
    return n;
  if (n == 0)
    return 0;
  if (is_would_block(err))
    return LORB_SOURCE_WOULD_BLOCK;
  *errorCode = err;
  return LORB_SOURCE_ERROR;
}

// Waits until the transport is readable (forRead) or writable, without the channel lock so that
// the event wait thread can go on sending and receiving. The caller counts as a waiter: close
// waits for it to leave, and the wait ends within a slice once close has begun. The lock is held
// on entry and on return. -> 0 ready, -1 failed (*errorCode set).
int wait_unlocked(channel* ch, bool forRead, int* errorCode) {
  // Bytes already held in the line buffer, a deferred result, the BIO buffer or TLS would not make
  // the socket readable, so waiting here could block although data is ready.
  if (forRead && buffered_input(ch))
    return 0;
  // The BIO is read while the lock is still held; the loop below runs without the lock.
  BIO* bio = ch->ch_bio;
  // Raising ch_waiters before the lock is released keeps channel_close in its waiter loop, so the
  // channel is not freed while this thread is outside the lock.
  ++ch->ch_waiters;
  lock_release(ch);
  int result = 0;
  for (;;) {
    // Checked before every slice. Once close has begun, the wait ends with ECONNABORTED in the
    // socket category.
    if (ch->ch_closing.load()) {
      *errorCode = ConvertErrorNum(ECONNABORTED, ERRNUM_CAT_SOCKET);
      result = -1;
      break;
    }
    // A result of 0 means ready and a negative result means failure. Any other value ends only the
    // current slice, so the loop checks ch_closing and waits again.
    const int r = forRead ? BioRecvWait(bio, kIoWaitSliceMs) : BioSendWait(bio, kIoWaitSliceMs);
    if (r == 0)
      break;
    if (r < 0) {
      *errorCode = GetErrorNum(ERRNUM_CAT_SOCKET);
      result = -1;
      break;
    }
  }
  // The lock is taken again before ch_waiters is lowered, because channel_close reads that count
  // under the lock.
  lock_take(ch);
  --ch->ch_waiters;
  // The last waiter to leave after close has begun posts ch_closeEvent. channel_close waits for
  // that event between releasing and retaking the lock.
  if (ch->ch_closing.load() && ch->ch_waiters == 0)
    post_event(ch->ch_closeEvent);
  return result;
}

int lorb_src_wait(void* ctx, int* errorCode) {
  // The splitter's wait hook: it always waits for readability, with the same lock release and
  // closing rules as wait_unlocked.
  return wait_unlocked(static_cast<channel*>(ctx), true, errorCode);
}

// Traces and messages for what happened inside the line splitter.
void lorb_event(void* ctx, int kind, int bytes, int errorCode) {
  auto* ch = static_cast<channel*>(ctx);
  // Fixed text, since only the two readline entry points install this observer.
  const char* op = "readline";
  switch (kind) {
    case LORB_EV_DEFERRED_EOF_RETURNED:
      CH_TRACE(ch, "The %s channel %s operation compeleted with a deferred end of file\n",
               ch->ch_name, op);
      break;
    case LORB_EV_DEFERRED_ERROR_RETURNED:
      CH_TRACE(ch, "The %s channel %s operation compeleted with a deferred error: %s\n",
               ch->ch_name, op, GetErrorMsg(errorCode));
      // Only a deferred error and a failed wait raise a message (41018 and 41001); the deferring
      // events and a deferred end of file are only traced.
      CH_ERROR(ch, 41018, "server='%s' err='%s'", server_of(ch), GetErrorMsg(errorCode));
      break;
    case LORB_EV_DEFERRING_EOF:
      CH_TRACE(ch, "Defering a %s channel end of file, %d bytes remaining\n", ch->ch_name, bytes);
      break;
    case LORB_EV_DEFERRING_ERROR:
      CH_TRACE(ch, "Defering a %s channel error, %d bytes remaining: %s\n", ch->ch_name, bytes,
               GetErrorMsg(errorCode));
      break;
    case LORB_EV_WAIT_FAILED:
      CH_TRACE(ch, "Encountered a system error waiting for more %s channel data: %s\n", ch->ch_name,
               GetErrorMsg(errorCode));
      CH_ERROR(ch, 41001, "type='%s' server='%s' err='%s'", ch->ch_name, server_of(ch),
               GetErrorMsg(errorCode));
      break;
    default:
      break;
  }
}

// Walks the msg_next chain and frees each block; a null list does nothing.
void free_msg_list(agent_msg* msg) {
  while (msg != nullptr) {
    agent_msg* next = msg->msg_next;
    std::free(msg);
    msg = next;
  }
}

// Sends the TLS close notification without blocking for longer than the close limit.
void send_close_notify(channel* ch) {
  SSL* ssl = ch->ch_sslInfo.sslHandle;
  if (ch->ch_sslInfo.sslTrace != 0) {
    CH_TRACE(ch, "Shutting down the %s channel SSL connection to '%s'\n", ch->ch_name,
             server_of(ch));
  }
  // One absolute deadline covers all retries, so repeated WANT_WRITE results cannot stretch the
  // total time past close_notify_limit_us.
  const int64_t deadline = now_us() + close_notify_limit_us();
  for (;;) {
    // Clearing the error queue first lets SSL_get_error judge only the SSL_shutdown call that
    // follows.
    ERR_clear_error();
    const int r = SSL_shutdown(ssl);
    // Both 0 and 1 end the loop: the notification has gone out, and the peer's close_notify is
    // never read here.
    if (r >= 0)
      return;  // sent (the peer's answer is not awaited)
    const int e = SSL_get_error(ssl, r);
    // Only a full send buffer is worth waiting for; any other error ends the attempt silently.
    if (e != SSL_ERROR_WANT_WRITE)
      return;
    const int64_t left = deadline - now_us();
    if (left <= 0) {
      CH_TRACE(ch, "The %s channel SSL close notification could not be sent in time\n",
               ch->ch_name);
      return;
    }
    // Rounds the remaining time up to whole milliseconds, plus one. For example, 2,500 µs left
    // gives a 3 ms wait. Any non-zero wait result ends the attempt.
    if (BioSendWait(ch->ch_bio, static_cast<int>(left / 1000) + 1) != 0)
      return;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared helpers

namespace channel_detail {

// Waits for the channel lock with no time limit. It returns false only when the wait ends without
// the lock; the lock traces follow ch_lockTrace.
bool lock_take(channel* ch) {
  if (ch->ch_lockTrace != 0)
    CH_TRACE(ch, "Waiting for the %s channel lock\n", ch->ch_name);
  if (wait_for_lock(ch->ch_lock, -1) != THREAD_WAIT_DONE) {
    if (ch->ch_lockTrace != 0) {
      CH_TRACE(ch, "The wait for the %s channel lock was aborted\n", ch->ch_name);
    }
    return false;
  }
  if (ch->ch_lockTrace != 0)
    CH_TRACE(ch, "Obtained for the %s channel lock\n", ch->ch_name);
  return true;
}

void lock_release(channel* ch) {
  // The trace comes first: once released, a closing thread may free the channel.
  if (ch->ch_lockTrace != 0)
    CH_TRACE(ch, "Releasing the %s channel lock\n", ch->ch_name);
  release_lock(ch->ch_lock);
}

// Every state change goes through here, so the trace shows each transition.
void set_state(channel* ch, int state) {
  ch->ch_state = state;
  CH_TRACE(ch, "The %s channel state is now: %s\n", ch->ch_name, channel_state_text(state));
}

// Monotonic microseconds from getustimer; every deadline in this file is built on it.
int64_t now_us() {
  int64_t t = 0;
  getustimer(&t);
  return t;
}

// An error number carries its category in the top four bits (the shift by 28) and its value under
// ERRNUM_VALUE_MASK. Category 0 is accepted as well as the socket category. For example, EAGAIN
// converted with ERRNUM_CAT_SOCKET counts as would-block.
bool is_would_block(int err) {
  const int value = err & ERRNUM_VALUE_MASK;
  const int category = static_cast<int>(static_cast<unsigned>(err) >> 28);
  return (category == ERRNUM_CAT_SOCKET || category == 0) &&
         (value == EAGAIN || value == EWOULDBLOCK);
}

int einval_error() {
  return ConvertErrorNum(EINVAL, ERRNUM_CAT_SOCKET);
}

// After the handshake the read goes through TLS; before it, in the clear. A TLS failure other than
// would-block clears ch_doCleanShutdown, so channel_close neither sends close_notify nor drains.
// *err is written only on failure.
int raw_read(channel* ch, void* buffer, int size, int* err) {
  int e = 0;
  int n;
  if (ch->ch_sslInfo.sslHandshakeComplete != 0) {
    n = recv_encrypted(&ch->ch_cbInfo, &ch->ch_sslInfo, buffer, size, ch->ch_bio, &e);
    if (n < 0 && !is_would_block(e))
      ch->ch_doCleanShutdown = 0;
  } else {
    n = read_in_clear(&ch->ch_cbInfo, &ch->ch_sslInfo, buffer, size, ch->ch_bio, &e);
  }
  if (n < 0 && err != nullptr)
    *err = e;
  return n;
}

// Unlike raw_read, a result of 0 counts as failure here, because a write that takes nothing has no
// end-of-stream meaning. An unclean TLS failure clears ch_doCleanShutdown the same way.
int raw_write(channel* ch, const void* buffer, int length, int* err) {
  int e = 0;
  int n;
  if (ch->ch_sslInfo.sslHandshakeComplete != 0) {
    n = send_encrypted(&ch->ch_cbInfo, &ch->ch_sslInfo, buffer, length, ch->ch_bio, &e);
    if (n < 1 && !is_would_block(e))
      ch->ch_doCleanShutdown = 0;
  } else {
    n = send_in_clear(&ch->ch_cbInfo, &ch->ch_sslInfo, buffer, length, ch->ch_bio, &e);
  }
  if (n < 1 && err != nullptr)
    *err = e;
  return n;
}

// Checks, in order, the line buffer, a deferred end or error, the BIO's read buffer, and TLS
// records already decrypted. SSL_pending is consulted only once the handshake is complete and a
// handle exists.
bool buffered_input(channel* ch) {
  if (ch->ch_lineBuffer != nullptr && lorb_has_bytes(ch->ch_lineBuffer))
    return true;
  if (ch->ch_savedRecvError != LORB_NO_DEFERRED)
    return true;
  if (ch->ch_bio != nullptr && BioReadBuffered(ch->ch_bio) > 0)
    return true;
  return ch->ch_sslInfo.sslHandshakeComplete != 0 && ch->ch_sslInfo.sslHandle != nullptr &&
         SSL_pending(ch->ch_sslInfo.sslHandle) > 0;
}

// Does nothing unless a transport exists and incoming callbacks are registered. When input is
// buffered locally or the transport reports pending bytes, it asks the transport to feign an
// incoming event. That makes incoming_event run again instead of leaving the data until new
// network bytes arrive.
void check_incoming_pending_locked(channel* ch) {
  if (ch->ch_transportInterface == nullptr || ch->ch_transportChannel == nullptr)
    return;
  if (ch->ch_incomingCallbacksRegistered == 0)
    return;
  bool pending = buffered_input(ch);
  if (!pending) {
    pending = ch->ch_transportInterface->trnsprt_get_incoming_pending(ch->ch_transportChannel) > 0;
  }
  if (pending)
    ch->ch_transportInterface->trnsprt_feign_incoming_event(ch->ch_transportChannel);
}

// Idempotent: the flag is set only when registration returns 1, so a failed registration can be
// tried again by a later call.
void enable_incoming(channel* ch) {
  if (ch->ch_transportInterface == nullptr || ch->ch_transportChannel == nullptr)
    return;
  if (ch->ch_incomingCallbacksRegistered != 0)
    return;
  if (ch->ch_transportInterface->trnsprt_register_incoming_callback(ch->ch_transportChannel,
                                                                    incoming_event, ch) == 1) {
    ch->ch_incomingCallbacksRegistered = 1;
  }
}

// The flag takes whatever the deregistration returns rather than being cleared unconditionally.
void disable_incoming(channel* ch, const char* reason) {
  if (ch->ch_incomingCallbacksRegistered == 0)
    return;
  CH_TRACE(ch, "Disabling %s channel incoming callbacks: %s\n", ch->ch_name, reason);
  ch->ch_incomingCallbacksRegistered =
      ch->ch_transportInterface->trnsprt_deregister_incoming_callback(ch->ch_transportChannel);
}

// Mirrors enable_incoming for the outgoing callback; the flag is set only when registration
// returns 1.
void enable_outgoing(channel* ch) {
  if (ch->ch_transportInterface == nullptr || ch->ch_transportChannel == nullptr)
    return;
  if (ch->ch_outgoingCallbacksRegistered != 0)
    return;
  CH_TRACE(ch, "Channel: enabling %s channel outgoing callbacks\n", ch->ch_name);
  if (ch->ch_transportInterface->trnsprt_register_outgoing_callback(ch->ch_transportChannel,
                                                                    outgoing_event, ch) == 1) {
    ch->ch_outgoingCallbacksRegistered = 1;
  }
}

// Mirrors disable_incoming: the flag takes the deregistration's return value.
void disable_outgoing(channel* ch, const char* reason) {
  if (ch->ch_outgoingCallbacksRegistered == 0)
    return;
  CH_TRACE(ch, "Channel: disabling %s channel outgoing callbacks: %s\n", ch->ch_name, reason);
  ch->ch_outgoingCallbacksRegistered =
      ch->ch_transportInterface->trnsprt_deregister_outgoing_callback(ch->ch_transportChannel);
}

// Transport callback for incoming data. It decides under the channel lock what to run:
// init_incoming during the initialisation conversation, nothing outside CH_LOGGED_ON, otherwise
// the registered user callback. The user routine and its context are copied out, and the routine
// is called after the lock scope ends, so it can call channel_read and similar functions that take
// the lock.
void incoming_event(void* ctx) {
  auto* ch = static_cast<channel*>(ctx);
  INCOMING_DATA_RTN rtn = nullptr;
  void* rtnCtx = nullptr;
  {
    ChannelLock lock(ch);
    // The lock wait was aborted, so nothing is touched.
    if (!lock.owned())
      return;
    if (ch->ch_initCallbackActive) {
      init_incoming(ch);
      return;
    }
    if (ch->ch_state != CH_LOGGED_ON)
      return;
    CH_TRACE(ch, "Channel: %s channel incoming callback is invoked\n", ch->ch_name);
    rtn = ch->ch_registeredIncomingDataCallback;
    rtnCtx = ch->ch_registeredIncomingDataContext;
  }
  if (rtn != nullptr)
    rtn(rtnCtx);
  CH_TRACE(ch, "Channel: %s channel incoming callback is complete\n", ch->ch_name);
}

// Body of the channel's event wait thread. It runs the transport's event loop until that loop
// returns. If the channel was not shutting down then, it reports the failure, ends any
// initialisation in progress, and calls the registered failure callback outside the lock.
int event_wait_thread(void* arg) {
  auto* ch = static_cast<channel*>(arg);
  CH_TRACE(ch, "The %s channel event wait thread starts\n", ch->ch_name);
  const int loopRc = ch->ch_transportInterface->trnsprt_wait_for_events(ch->ch_transportChannel);
  // The error number is read right after the loop returns, before traces or lock calls can
  // overwrite it.
  const int loopErr = loopRc != 0 ? GetErrorNum(ERRNUM_CAT_SOCKET) : 0;
  FAILURE_CALLBACK_RTN rtn = nullptr;
  void* rtnCtx = nullptr;
  {
    ChannelLock lock(ch);
    if (ch->ch_state != CH_SHUTTING_DOWN) {
      CH_TRACE(ch, "Unexpected failure of the %s channel transport wait for events loop\n",
               ch->ch_name);
      // Which of the two it was: the loop failed, or it was ended (end of stream, read error).
      if (loopRc != 0) {
        CH_TRACE(ch, "The %s channel transport wait for events loop failed in state '%s': %s\n",
                 ch->ch_name, channel_state_text(ch->ch_state), GetErrorMsg(loopErr));
      } else {
        CH_TRACE(ch, "The %s channel transport wait for events loop was ended in state '%s'\n",
                 ch->ch_name, channel_state_text(ch->ch_state));
      }
      CH_ERROR(ch, 41021, "type='%s'", ch->ch_name);
      rtn = ch->ch_registeredTransportFailureCallback;
      rtnCtx = ch->ch_registeredTransportFailureContext;
      // Nothing will answer a connect or log-on any more: end it now, not at its deadline.
      if (ch->ch_state < CH_LOGGED_ON) {
        end_initialization(ch, "The transport event loop ended");
      }
    }
  }
  if (rtn != nullptr)
    rtn(rtnCtx);
  CH_TRACE(ch, "The %s channel event wait thread terminates\n", ch->ch_name);
  return 0;
}

int64_t flush_limit_us() {
  return g_flushLimitUs.load();
}
int64_t close_notify_limit_us() {
  return g_closeNotifyLimitUs.load();
}

// Publishes the BIO as ch_kickBio under ch_kickMutex, so channel_close and
// channel_abort_connection can cut the handshake's waits with BioAbortWaits. The closing check
// runs under the same mutex. Either close sees the kick BIO, or the handshake sees ch_closing and
// returns 0 with ECONNABORTED and an unclean shutdown.
int run_handshake(channel* ch, int64_t expiry, int* err) {
  {
    std::lock_guard<std::mutex> kick(ch->ch_kickMutex);
    if (ch->ch_closing.load()) {
      *err = ConvertErrorNum(ECONNABORTED, ERRNUM_CAT_SOCKET);
      ch->ch_doCleanShutdown = 0;
      return 0;
    }
    ch->ch_kickBio = ch->ch_bio;
  }
  const int ok = initiate_ssl_handshake(&ch->ch_cbInfo, &ch->ch_sslInfo, expiry, ch->ch_bio, err);
  {
    std::lock_guard<std::mutex> kick(ch->ch_kickMutex);
    // Cleared under the mutex once the handshake returns, so an abort never reaches the BIO
    // through this pointer after that.
    ch->ch_kickBio = nullptr;
  }
  return ok;
}

}  // namespace channel_detail

// ---------------------------------------------------------------------------------------------
// Public interface

const char* channel_state_text(int state) {
  // Text for traces; any value outside the known states reads "unknown".
  switch (state) {
    case CH_INITIALIZING:
      return "initializing";
    case CH_SSL_CONNECTION_HANDSHAKE:
      return "performing SSL handshake";
    case CH_CONNECTED:
      return "connected";
    case CH_LOGGING_ON:
      return "logging on to process controller";
    case CH_AUTHENTICATING:
      return "authenticating";
    case CH_LOGGED_ON:
      return "logged on";
    case CH_SHUTTING_DOWN:
      return "shutting down";
    default:
      return "unknown";
  }
}

// A zero or negative value restores the one-second default rather than disabling the limit.
void channel_set_shutdown_timings_for_testing(int64_t flushUs, int64_t closeNotifyUs) {
  g_flushLimitUs = flushUs > 0 ? flushUs : 1000000;
  g_closeNotifyLimitUs = closeNotifyUs > 0 ? closeNotifyUs : 1000000;
}

// Validates the modes before allocating anything. Then it builds the channel with its copies of
// the names, the line buffer, two locks and two events. If any of these fails, everything made so
// far is undone and null is returned. The new channel starts in CH_IDLE and line mode.
CHANNEL channel_create(const char* chName, const char* hostName, int authMode, int encryptMode,
                       SSL_CTX* sslCtx, TRACE_RTN transportTraceRtn, void* transportTraceCtx,
                       MIOB* miobp) {
  const char* name = chName != nullptr ? chName : "";
  // Traces go to the MIOB trace routine only when both the MIOB and its routine exist.
  auto trace = [&](auto... args) {
    if (miobp != nullptr && miobp->traceRtn != nullptr)
      miobp->traceRtn(miobp->traceCtx, args...);
  };
  // Any authentication other than CHNL_AUTHENTICATION_NONE needs an SSL context.
  if (authMode < CHNL_AUTHENTICATION_NONE || authMode > CHNL_AUTHENTICATION_MUTUAL ||
      (authMode != CHNL_AUTHENTICATION_NONE && sslCtx == nullptr)) {
    trace("Invalid authentication mode %d specified for %s channel create\n", authMode, name);
    return nullptr;
  }
  if (encryptMode < CHNL_ENCRYPTION_STRONG || encryptMode > CHNL_ENCRYPTION_UNSIGNED) {
    trace("Invalid encryption mode %d specified for %s channel create\n", encryptMode, name);
    return nullptr;
  }
  // Value-initialisation zeroes every field, so the pointers and flags not set below start as null
  // or 0.
  auto* ch = new (std::nothrow) channel{};
  if (ch == nullptr) {
    trace("Insufficient memory for a new %s channel block\n", name);
    if (miobp != nullptr && miobp->errorRtn != nullptr) {
      miobp->errorRtn(miobp->errorCtx, 41010, SEV_ERROR, nullptr, nullptr, "%s", "");
    }
    return nullptr;
  }
  // Every handle is set to THREADS_NONE before any creation, so the cleanup below can tell which
  // objects were actually created.
  ch->ch_thread = THREADS_NONE;
  ch->ch_lock = THREADS_NONE;
  ch->ch_channel_close_lock = THREADS_NONE;
  ch->ch_initializationEvent = THREADS_NONE;
  ch->ch_closeEvent = THREADS_NONE;
  ch->ch_bandwidthThread = THREADS_NONE;
  ch->ch_kickBio = nullptr;
  ch->ch_expiryTime = -1;
  ch->ch_miobp = miobp;
  ch->ch_sslContext = sslCtx;
  ch->ch_authenticationMode = authMode;
  ch->ch_encryptionMode = encryptMode;
  ch->ch_transportTraceRtn = transportTraceRtn;
  ch->ch_transportTraceCtx = transportTraceCtx;
  ch->ch_agentPrtclVersion = -1;
  ch->ch_doCleanShutdown = 1;
  ch->ch_lineBuffer = new (std::nothrow) LORB;
  ch->ch_name = dup_text(name);
  ch->ch_serverName = dup_text(hostName);
  ch->ch_lock = create_lock(0);
  ch->ch_channel_close_lock = create_lock(0);
  ch->ch_initializationEvent = create_event();
  ch->ch_closeEvent = create_event();
  // One check after all allocations. The cleanup then destroys only the handles that exist; free
  // and delete ignore null.
  if (ch->ch_lineBuffer == nullptr || ch->ch_name == nullptr || ch->ch_serverName == nullptr ||
      ch->ch_lock == THREADS_NONE || ch->ch_channel_close_lock == THREADS_NONE ||
      ch->ch_initializationEvent == THREADS_NONE || ch->ch_closeEvent == THREADS_NONE) {
    if (ch->ch_lineBuffer == nullptr) {
      trace("Insufficient memory for the %s channel line oriented buffer\n", name);
    } else {
      trace("Insufficient memory for a new %s channel block\n", name);
    }
    if (miobp != nullptr && miobp->errorRtn != nullptr) {
      miobp->errorRtn(miobp->errorCtx, 41010, SEV_ERROR, nullptr, nullptr, "%s", "");
    }
    if (ch->ch_lock != THREADS_NONE)
      destroy_lock(ch->ch_lock);
    if (ch->ch_channel_close_lock != THREADS_NONE)
      destroy_lock(ch->ch_channel_close_lock);
    if (ch->ch_initializationEvent != THREADS_NONE)
      destroy_event(ch->ch_initializationEvent);
    if (ch->ch_closeEvent != THREADS_NONE)
      destroy_event(ch->ch_closeEvent);
    std::free(ch->ch_name);
    std::free(ch->ch_serverName);
    delete ch->ch_lineBuffer;
    delete ch;
    return nullptr;
  }
  lorb_reset(ch->ch_lineBuffer);
  ch->ch_state = CH_IDLE;
  ch->ch_mode = CHMODE_LINE;
  // The TLS callback block points into the channel's own fields and name copies, so the handshake
  // and verify callbacks update the channel directly. The pointers stay valid for the channel's
  // lifetime.
  ch->ch_cbInfo.caRootDepth = &ch->ch_caRootDepth;
  ch->ch_cbInfo.name = ch->ch_name;
  ch->ch_cbInfo.serverName = ch->ch_serverName;
  ch->ch_cbInfo.sslPeerNameVerified = &ch->ch_sslPeerNameVerified;
  ch->ch_cbInfo.doCleanShutdown = &ch->ch_doCleanShutdown;
  // Identity checks are on unless the settings turn them off (see channel_connect).
  ch->ch_cbInfo.isVerifyServerIdentity = 1;
  ch->ch_cbInfo.miobp = miobp;
  return ch;
}

// Copies the parameter into the channel. The last byte of udpServerName is forced to NUL, so a
// name that filled the array stays terminated. The transport parameter then points at this copy.
void channel_set_udp_transport_parameter(CHANNEL chnl, const udp_transport_param* param) {
  if (chnl == nullptr || param == nullptr)
    return;
  ChannelLock lock(chnl);
  chnl->ch_udpTransportParam = *param;
  chnl->ch_udpTransportParam.udpServerName[sizeof(chnl->ch_udpTransportParam.udpServerName) - 1] =
      '\0';
  chnl->ch_transportParameter = &chnl->ch_udpTransportParam;
}

// The buffer is zeroed first and strncpy gets one byte less than its size, so the result is always
// terminated. A null proxySpec leaves an empty specification.
void channel_set_http_transport_parameter(CHANNEL chnl, const char* proxySpec) {
  if (chnl == nullptr)
    return;
  ChannelLock lock(chnl);
  std::memset(chnl->cs_httpProxySpec, 0, sizeof(chnl->cs_httpProxySpec));
  if (proxySpec != nullptr) {
    std::strncpy(chnl->cs_httpProxySpec, proxySpec, sizeof(chnl->cs_httpProxySpec) - 1);
  }
  // The transport gets the channel's own copy, never the caller's text.
  chnl->ch_transportParameter = chnl->cs_httpProxySpec;
}

// Data mode is allowed only when logged on, with nothing queued or being sent, and with a pool
// given; otherwise it returns 0 and nothing changes.
int channel_set_data_mode(CHANNEL chnl, deb_pool* debPool) {
  if (chnl == nullptr)
    return 0;
  ChannelLock lock(chnl);
  if (chnl->ch_state != CH_LOGGED_ON || chnl->ch_outgoingMsgQueue != nullptr ||
      chnl->ch_activeOutgoingMsg != nullptr || debPool == nullptr) {
    return 0;
  }
  chnl->ch_mode = CHMODE_DATA;
  chnl->ch_debPool = debPool;
  // Elements arrive back to back from here on: the TCP or UDP BIO takes what the transport
  // holds in one read instead of two reads per TLS record (the bytes stay in the BIO for every
  // later read).
  const int bioKind = chnl->ch_bio != nullptr ? transport_bio_kind(chnl->ch_bio) : 0;
  // A failure to turn on read buffering is only traced; the channel still switches to data mode
  // and returns 1.
  if (bioKind == TRANSPORT_BIO_TCP || bioKind == TRANSPORT_BIO_UDP) {
    if (BioSetReadBuffering(chnl->ch_bio, 1) != 0) {
      CH_TRACE(chnl, "The %s channel reads without a buffer: %s\n", chnl->ch_name,
               GetErrorMsg(GetErrorNum(ERRNUM_CAT_SOCKET)));
    }
  }
  return 1;
}

// Only a logged-on channel accepts the callback. It returns 1 only when the transport registration
// is in effect.
int channel_register_incoming_callback(CHANNEL chnl, INCOMING_DATA_RTN rtn, void* ctx) {
  if (chnl == nullptr)
    return 0;
  ChannelLock lock(chnl);
  if (chnl->ch_state != CH_LOGGED_ON)
    return 0;
  chnl->ch_registeredIncomingDataCallback = rtn;
  chnl->ch_registeredIncomingDataContext = ctx;
  // From now on incoming_event hands events to this callback instead of init_incoming.
  chnl->ch_initCallbackActive = false;
  enable_incoming(chnl);
  // Delivers at once any input that arrived before registration, which would otherwise wait for
  // new network data.
  check_incoming_pending_locked(chnl);
  return chnl->ch_incomingCallbacksRegistered != 0 ? 1 : 0;
}

int channel_deregister_incoming_callback(CHANNEL chnl, const char* reason) {
  if (chnl == nullptr)
    return 0;
  ChannelLock lock(chnl);
  // Returns 1 even when no callback was registered.
  disable_incoming(chnl, reason != nullptr ? reason : "");
  return 1;
}

int channel_register_failure_callback(CHANNEL chnl, FAILURE_CALLBACK_RTN rtn, void* ctx) {
  if (chnl == nullptr)
    return 0;
  ChannelLock lock(chnl);
  chnl->ch_registeredTransportFailureCallback = rtn;
  chnl->ch_registeredTransportFailureContext = ctx;
  return 1;
}

// Returns -1 before CH_CONNECTED. A stored negative version, such as the -1 set at creation, is
// reported as 0.
int channel_get_protocol_version(CHANNEL chnl) {
  if (chnl == nullptr)
    return -1;
  ChannelLock lock(chnl);
  if (chnl->ch_state < CH_CONNECTED)
    return -1;
  return chnl->ch_agentPrtclVersion < 0 ? 0 : chnl->ch_agentPrtclVersion;
}

int channel_get_ssl_info(CHANNEL chnl, ssl_handler_info* info) {
  if (chnl == nullptr || info == nullptr)
    return 0;
  ChannelLock lock(chnl);
  *info = chnl->ch_sslInfo;
  return 1;
}

int channel_if_ssl_handshake_error(CHANNEL chnl) {
  if (chnl == nullptr)
    return 0;
  ChannelLock lock(chnl);
  // 1 only when a handshake was started and never completed, for example after it failed or was
  // aborted.
  return chnl->ch_sslInfo.sslHandshakeInitiated != 0 && chnl->ch_sslInfo.sslHandshakeComplete == 0
             ? 1
             : 0;
}

int channel_reset_ssl_state(CHANNEL chnl) {
  if (chnl == nullptr)
    return 0;
  ChannelLock lock(chnl);
  if (chnl->ch_state != CH_LOGGED_ON)
    return 0;
  // With the handshake marked incomplete, raw_read and raw_write switch to their clear-text paths.
  chnl->ch_sslInfo.sslHandshakeComplete = 0;
  return 1;
}

int channel_reestablish_ssl_client(CHANNEL chnl, int timeOut) {
  if (chnl == nullptr)
    return 0;
  ChannelLock lock(chnl);
  // Refused when not logged on, without an SSL handle, or with an encryption mode other than
  // STRONG or NONE. Every refusal raises message 41025, but only the state case is traced.
  if (chnl->ch_state != CH_LOGGED_ON || chnl->ch_sslInfo.sslHandle == nullptr ||
      (chnl->ch_encryptionMode != CHNL_ENCRYPTION_STRONG &&
       chnl->ch_encryptionMode != CHNL_ENCRYPTION_NONE)) {
    if (chnl->ch_state != CH_LOGGED_ON) {
      CH_TRACE(chnl,
               "Attempting to renegotiate SSL communication for the %s channel but it is "
               "currently in state '%s'\n",
               chnl->ch_name, channel_state_text(chnl->ch_state));
    }
    CH_ERROR(chnl, 41025, "type='%s' server='%s'", chnl->ch_name, server_of(chnl));
    return 0;
  }
  SSL* ssl = chnl->ch_sslInfo.sslHandle;
  // The server ended its TLS session: start over on the same handle, as a client again.
  ERR_clear_error();
  // SSL_clear resets the connection state of the existing handle, and SSL_set_connect_state makes
  // it start the next handshake as a client.
  SSL_clear(ssl);
  SSL_set_connect_state(ssl);
  // The new handshake names the server as the first one did.
  if (ssl_set_server_name(ssl, &chnl->ch_cbInfo) < 0) {
    set_state(chnl, CH_SHUTTING_DOWN);
    return 0;
  }
  chnl->ch_sslInfo.sslHandshakeComplete = 0;
  chnl->ch_sslInfo.sslHandshakeInitiated = 0;
  chnl->ch_doCleanShutdown = 1;
  // timeOut is in seconds. For example, 30 gives now + 30,000,000 µs. Zero or a negative value
  // passes an expiry of 0.
  const int64_t expiry = timeOut > 0 ? now_us() + static_cast<int64_t>(timeOut) * 1000000 : 0;
  int err = 0;
  // Any failure, including a close that began during the handshake, leaves the channel shutting
  // down.
  if (run_handshake(chnl, expiry, &err) != 1) {
    set_state(chnl, CH_SHUTTING_DOWN);
    return 0;
  }
  CH_TRACE(chnl, "The %s channel SSL commuincation successfully reestablished\n", chnl->ch_name);
  return 1;
}

namespace {

// One read of channel_read: line bytes first, then a deferred result, then one read from TLS or
// the transport. Channel lock held, CH_LOGGED_ON.
int read_once_locked(channel* ch, void* buffer, int size, int* err) {
  // Data that follows a line is binary: a remembered CR must not eat a byte of it.
  ch->ch_lineBuffer->pendingCR = false;
  // Bytes left over from line reads are returned first, so binary data that followed a line is not
  // lost or reordered.
  const int buffered = lorb_take_bytes(ch->ch_lineBuffer, static_cast<char*>(buffer), size);
  if (buffered > 0)
    return buffered;
  if (ch->ch_savedRecvError != LORB_NO_DEFERRED) {
    const int saved = ch->ch_savedRecvError;
    // The deferred result is cleared before it is returned, so it is reported exactly once and the
    // next read goes to the transport.
    ch->ch_savedRecvError = LORB_NO_DEFERRED;
    if (saved == LORB_DEFERRED_EOF) {
      CH_TRACE(ch, "The %s channel read operation compeleted with a deferred end of file\n",
               ch->ch_name);
      return 0;
    }
    CH_TRACE(ch, "The %s channel read operation compeleted with a deferred error: %s\n",
             ch->ch_name, GetErrorMsg(saved));
    CH_ERROR(ch, 41018, "server='%s' err='%s'", server_of(ch), GetErrorMsg(saved));
    if (err != nullptr)
      *err = saved;
    return -1;
  }
  return raw_read(ch, buffer, size, err);
}

}  // namespace

// At most one underlying read, so fewer than size bytes may come back. A would-block shows up as
// -1 with the error in *err.
int channel_read(CHANNEL chnl, void* buffer, int size, int* err) {
  if (chnl == nullptr || buffer == nullptr || size <= 0) {
    if (err != nullptr)
      *err = einval_error();
    return -1;
  }
  ChannelLock lock(chnl);
  if (chnl->ch_state != CH_LOGGED_ON) {
    report_not_logged_on_read(chnl, err);
    return -1;
  }
  return read_once_locked(chnl, buffer, size, err);
}

// Keeps reading until the buffer is full or a read yields nothing. A shutting-down channel returns
// 0 like an end of stream, without a message.
int channel_read_available(CHANNEL chnl, void* buffer, int size, int* err) {
  if (chnl == nullptr || buffer == nullptr || size <= 0) {
    if (err != nullptr)
      *err = einval_error();
    return -1;
  }
  ChannelLock lock(chnl);
  if (chnl->ch_state == CH_SHUTTING_DOWN)
    return 0;  // its input is over: the channel is going down
  if (chnl->ch_state != CH_LOGGED_ON) {
    report_not_logged_on_read(chnl, err);
    return -1;
  }
  auto* at = static_cast<char*>(buffer);
  int got = 0;
  while (got < size) {
    int e = 0;
    const int n = read_once_locked(chnl, at + got, size - got, &e);
    if (n > 0) {
      got += n;
      continue;
    }
    // Nothing read yet: the result, 0 or -1 with its error, is returned directly.
    if (got == 0) {
      if (n < 0 && err != nullptr)
        *err = e;
      return n;
    }
    // What was read goes out now; an end or an error is the next read's result.
    if (n == 0) {
      chnl->ch_savedRecvError = LORB_DEFERRED_EOF;
    } else if (!is_would_block(e)) {
      // A failure without an error code still records an error, so it is not taken for success on
      // the next read.
      chnl->ch_savedRecvError = e != 0 ? e : einval_error();
    }
    break;
  }
  return got;
}

int channel_readline(CHANNEL chnl, char* buffer, int size, int* err) {
  if (chnl == nullptr || buffer == nullptr) {
    if (err != nullptr)
      *err = einval_error();
    return LORB_ERROR;
  }
  ChannelLock lock(chnl);
  if (chnl->ch_state != CH_LOGGED_ON) {
    if (size > 0)
      buffer[0] = '\0';
    report_not_logged_on_read(chnl, err);
    return LORB_ERROR;
  }
  // The observer and source point back at this channel, so the splitter's reads and waits run
  // through lorb_src_read and lorb_src_wait under this lock discipline.
  const lorb_observer obs{lorb_event, chnl};
  const lorb_source src{lorb_src_read, lorb_src_wait, chnl};
  int e = 0;
  const int r =
      lorb_readline(chnl->ch_lineBuffer, &chnl->ch_savedRecvError, buffer, size, &src, &e, &obs);
  if (r == LORB_ERROR && err != nullptr)
    *err = e;
  // The splitter may leave bytes buffered after a line; this re-raises an incoming event so the
  // callback user sees them.
  check_incoming_pending_locked(chnl);
  return r;
}

int channel_readline_complete(CHANNEL chnl, char* buffer, int size, int* err) {
  if (chnl == nullptr || buffer == nullptr) {
    if (err != nullptr)
      *err = einval_error();
    return LORB_ERROR;
  }
  ChannelLock lock(chnl);
  // Unlike channel_readline, this also refuses a channel that has no BIO yet, with message 41000.
  if (chnl->ch_bio == nullptr) {
    CH_TRACE(chnl, "Attempting read from an uninitialized %s channel\n", chnl->ch_name);
    CH_ERROR(chnl, 41000, "type='%s' server='%s'", chnl->ch_name, server_of(chnl));
    if (err != nullptr)
      *err = einval_error();
    return LORB_ERROR;
  }
  if (chnl->ch_state != CH_LOGGED_ON) {
    if (size > 0)
      buffer[0] = '\0';
    report_not_logged_on_read(chnl, err);
    return LORB_ERROR;
  }
  const lorb_observer obs{lorb_event, chnl};
  const lorb_source src{lorb_src_read, lorb_src_wait, chnl};
  int e = 0;
  const int r = lorb_readline_complete(chnl->ch_lineBuffer, &chnl->ch_savedRecvError, buffer, size,
                                       &src, &e, &obs);
  if (r == LORB_ERROR && err != nullptr)
    *err = e;
  check_incoming_pending_locked(chnl);
  return r;
}

// One raw_write, so a partial count can come back; length 0 is passed through as is.
int channel_write(CHANNEL chnl, const void* buffer, int length, int* err) {
  if (chnl == nullptr || buffer == nullptr || length < 0) {
    if (err != nullptr)
      *err = einval_error();
    return -1;
  }
  ChannelLock lock(chnl);
  if (chnl->ch_state != CH_LOGGED_ON) {
    report_not_logged_on_write(chnl, err);
    return -1;
  }
  return raw_write(chnl, buffer, length, err);
}

// Loops until all length bytes are sent, waiting for writability without the lock on would-block.
// It returns length on success and -1 with *err on any failure. A zero length returns 0 without
// writing.
int channel_write_complete(CHANNEL chnl, const void* buffer, int length, int* err) {
  if (chnl == nullptr || buffer == nullptr || length < 0) {
    if (err != nullptr)
      *err = einval_error();
    return -1;
  }
  ChannelLock lock(chnl);
  if (chnl->ch_state != CH_LOGGED_ON) {
    report_not_logged_on_write(chnl, err);
    return -1;
  }
  const auto* p = static_cast<const char*>(buffer);
  int sent = 0;
  while (sent < length) {
    int e = 0;
    const int n = raw_write(chnl, p + sent, length - sent, &e);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (!is_would_block(e)) {
      if (err != nullptr)
        *err = e;
      return -1;
    }
    int we = 0;
    if (wait_unlocked(chnl, false, &we) != 0) {
      CH_TRACE(chnl,
               "Encounter system error waiting for the %s channel to becomre ready for more "
               "data: %s\n",
               chnl->ch_name, GetErrorMsg(we));
      CH_ERROR(chnl, 41003, "type='%s' server='%s' err='%s'", chnl->ch_name, server_of(chnl),
               GetErrorMsg(we));
      if (err != nullptr)
        *err = we;
      return -1;
    }
    // The lock was released during the wait, so a shutdown or close may have changed the state.
    if (chnl->ch_state != CH_LOGGED_ON) {
      report_not_logged_on_write(chnl, err);
      return -1;
    }
  }
  return sent;
}

void channel_check_incoming_pending(CHANNEL chnl) {
  if (chnl == nullptr)
    return;
  ChannelLock lock(chnl);
  check_incoming_pending_locked(chnl);
}

// Reuses the most recently returned buffer, or allocates a zeroed header plus
// CHANNEL_MSG_BUFFER_SIZE bytes of data. Either way the length, kind, remaining space and write
// pointer are reset, and the data starts as an empty string.
agent_msg* channel_allocate_agent_msg_buffer(CHANNEL chnl) {
  if (chnl == nullptr)
    return nullptr;
  ChannelLock lock(chnl);
  agent_msg* msg = chnl->ch_freeAgentMsgBuffers;
  if (msg != nullptr) {
    chnl->ch_freeAgentMsgBuffers = msg->msg_next;
  } else {
    msg = static_cast<agent_msg*>(std::calloc(1, sizeof(agent_msg) + CHANNEL_MSG_BUFFER_SIZE));
    if (msg == nullptr)
      return nullptr;
  }
  msg->msg_next = nullptr;
  msg->msg_length = 0;
  msg->msg_kind = 0;
  msg->msg_remLen = CHANNEL_MSG_BUFFER_SIZE;
  msg->msg_ptr = msg->msg_data;
  msg->msg_data[0] = '\0';
  return msg;
}

// Pushes the buffer onto the channel's free list; the list is freed only in channel_close.
void channel_deallocate_agent_msg_buffer(CHANNEL chnl, agent_msg* msg) {
  if (chnl == nullptr || msg == nullptr)
    return;
  ChannelLock lock(chnl);
  msg->msg_next = chnl->ch_freeAgentMsgBuffers;
  chnl->ch_freeAgentMsgBuffers = msg;
}

// Acts only on a logged-on channel. In line mode, unless cancelled, queued lines get up to
// flush_limit_us to go out before the state changes and both callbacks are removed.
void channel_shutdown(CHANNEL chnl, const char* reason) {
  if (chnl == nullptr)
    return;
  ChannelLock lock(chnl);
  if (chnl->ch_state != CH_LOGGED_ON)
    return;
  const char* why = reason != nullptr ? reason : "";
  if (chnl->ch_mode == CHMODE_LINE && !chnl->ch_cancelled) {
    flush_line_queue(chnl, now_us() + flush_limit_us());
  }
  set_state(chnl, CH_SHUTTING_DOWN);
  disable_incoming(chnl, why);
  disable_outgoing(chnl, why);
}

void channel_cancel(CHANNEL chnl) {
  if (chnl == nullptr)
    return;
  ChannelLock lock(chnl);
  CH_TRACE(chnl, "Setting the cancel flag for the %s channel\n", chnl->ch_name);
  // channel_shutdown and channel_close check this flag and then skip the flush and the TLS close
  // notification.
  chnl->ch_cancelled = true;
  if (chnl->ch_transportInterface != nullptr && chnl->ch_transportChannel != nullptr) {
    // Asks the transport not to drain on close, matching the no-drain flag channel_close sets on
    // the BIO.
    chnl->ch_transportInterface->trnsprt_set_no_drain(chnl->ch_transportChannel, 1);
  }
}

void channel_abort_connection(CHANNEL chnl) {
  if (chnl == nullptr)
    return;
  // The close lock serialises this with channel_close; the channel lock is never taken, so this
  // works while another thread holds it.
  if (wait_for_lock(chnl->ch_channel_close_lock, -1) != THREAD_WAIT_DONE)
    return;
  {
    std::lock_guard<std::mutex> kick(chnl->ch_kickMutex);
    chnl->ch_closing = true;
    // The transport is called only once it has been published, and channel_close unpublishes it
    // under the same mutex before trnsprt_term.
    if (chnl->ch_transportPublished) {
      chnl->ch_transportInterface->trnsprt_abort_connection(chnl->ch_transportChannel);
    }
    if (chnl->ch_kickBio != nullptr)
      BioAbortWaits(chnl->ch_kickBio);
  }
  // A connect or log-on waiting for the conversation returns now.
  post_event(chnl->ch_initializationEvent);
  release_lock(chnl->ch_channel_close_lock);
}

void channel_close(CHANNEL chnl) {
  if (chnl == nullptr)
    return;
  // The event wait thread cannot close its own channel: step 3 waits for that thread to end.
  if (chnl->ch_thread != THREADS_NONE && get_object_id_thread() == chnl->ch_thread) {
    CH_TRACE(chnl, "The %s channel cannot be closed from its own event wait thread\n",
             chnl->ch_name);
    return;
  }
  // Only one close runs at a time, and an abort cannot run in the middle of it.
  if (wait_for_lock(chnl->ch_channel_close_lock, -1) != THREAD_WAIT_DONE)
    return;
  // 1. Cut short whatever may keep the channel lock for long: a transport connect or a TLS
  //    handshake in progress.
  {
    std::lock_guard<std::mutex> kick(chnl->ch_kickMutex);
    chnl->ch_closing = true;
    if (chnl->ch_transportPublished) {
      chnl->ch_transportInterface->trnsprt_abort_connection(chnl->ch_transportChannel);
    }
    if (chnl->ch_kickBio != nullptr)
      BioAbortWaits(chnl->ch_kickBio);
  }
  // Taken only after the kick step, because a connect or handshake may hold the lock until its
  // waits are cut.
  lock_take(chnl);
  const int wasState = chnl->ch_state;
  // The flush runs only from CH_LOGGED_ON in line mode, not cancelled, with a BIO.
  if (wasState == CH_LOGGED_ON && chnl->ch_mode == CHMODE_LINE && !chnl->ch_cancelled &&
      chnl->ch_bio != nullptr) {
    flush_line_queue(chnl, now_us() + flush_limit_us());
  }
  if (wasState != CH_SHUTTING_DOWN)
    set_state(chnl, CH_SHUTTING_DOWN);
  disable_incoming(chnl, "Channel is being closed");
  disable_outgoing(chnl, "Channel is being closed");

  // 2. Wake every thread waiting for the conversation, whatever the state, and wait until the
  //    last one has left.
  if (wasState > CH_IDLE && wasState < CH_LOGGED_ON && chnl->ch_waiters > 0) {
    CH_ERROR(chnl, 41023, "type='%s'", chnl->ch_name);
  }
  chnl->ch_initCallbackActive = false;
  post_event(chnl->ch_initializationEvent);
  // Each round posts the initialisation event and releases the lock so the waiters can take it and
  // leave. It then sleeps until the last one posts ch_closeEvent in wait_unlocked.
  while (chnl->ch_waiters > 0) {
    post_event(chnl->ch_initializationEvent);
    lock_release(chnl);
    wait_for_event(chnl->ch_closeEvent, -1);
    lock_take(chnl);
  }

  // 3. Stop the event wait thread and the bandwidth thread (without the lock: their callbacks
  //    take it).
  const THREAD_ID eventThread = chnl->ch_thread;
  // Cleared under the lock; the saved id is what this thread waits for below.
  chnl->ch_thread = THREADS_NONE;
  if (chnl->ch_transportInterface != nullptr && chnl->ch_transportChannel != nullptr) {
    // Makes the transport's event loop return so the event wait thread can finish.
    chnl->ch_transportInterface->trnsprt_abort_events_wait(chnl->ch_transportChannel);
  }
  lock_release(chnl);
  // Both waits run without the channel lock, because those threads' callbacks take it.
  if (eventThread != THREADS_NONE)
    wait_for_thread_termination(eventThread, nullptr, -1);
  stop_bandwidth_thread(chnl);
  lock_take(chnl);

  // 4. TLS and the BIO.
  if (chnl->ch_bio != nullptr && (chnl->ch_doCleanShutdown == 0 || chnl->ch_cancelled)) {
    // After an unclean TLS failure or a cancel, the BIO is told not to drain what remains when it
    // is freed.
    BIO_set_flags(chnl->ch_bio, BIO_FLAGS_TRANSPORT_NO_DRAIN);
  }
  if (chnl->ch_sslInfo.sslHandle != nullptr) {
    // close_notify is sent only after a completed handshake with no unclean failure and no cancel.
    if (chnl->ch_doCleanShutdown != 0 && chnl->ch_sslInfo.sslHandshakeComplete != 0 &&
        !chnl->ch_cancelled) {
      send_close_notify(chnl);
    }
    SSL_free(chnl->ch_sslInfo.sslHandle);  // frees the BIO too
    chnl->ch_sslInfo.sslHandle = nullptr;
  } else if (chnl->ch_bio != nullptr) {
    BIO_free(chnl->ch_bio);
  }
  chnl->ch_bio = nullptr;

  // 5. The transport and everything else.
  {
    std::lock_guard<std::mutex> kick(chnl->ch_kickMutex);
    // Unpublished under ch_kickMutex, so a concurrent channel_abort_connection stops calling into
    // the transport before it is ended below.
    chnl->ch_transportPublished = false;
  }
  if (chnl->ch_transportInterface != nullptr && chnl->ch_transportChannel != nullptr) {
    chnl->ch_transportInterface->trnsprt_term(chnl->ch_transportChannel);
    chnl->ch_transportChannel = nullptr;
  }
  free_queues(chnl);
  free_msg_list(chnl->ch_freeAgentMsgBuffers);
  free_msg_list(chnl->ch_initializationActiveMsg);
  chnl->ch_freeAgentMsgBuffers = nullptr;
  chnl->ch_initializationActiveMsg = nullptr;
  lock_release(chnl);

  // The close lock is released before it is destroyed. The channel memory, names, password and
  // line buffer go last.
  destroy_lock(chnl->ch_lock);
  release_lock(chnl->ch_channel_close_lock);
  destroy_lock(chnl->ch_channel_close_lock);
  destroy_event(chnl->ch_initializationEvent);
  destroy_event(chnl->ch_closeEvent);
  std::free(chnl->ch_name);
  std::free(chnl->ch_serverName);
  std::free(chnl->ch_userName);
  free_secret(chnl->ch_userPassword);
  delete chnl->ch_lineBuffer;
  delete chnl;
}

int channel_adopt_bio_for_testing(CHANNEL chnl, BIO* bio) {
  if (chnl == nullptr || bio == nullptr)
    return 0;
  ChannelLock lock(chnl);
  // Only an idle channel with no transport can take a BIO. It then jumps straight to CH_LOGGED_ON,
  // skipping the connect and log-on stages.
  if (chnl->ch_state != CH_IDLE || chnl->ch_transportInterface != nullptr)
    return 0;
  chnl->ch_bio = bio;
  set_state(chnl, CH_LOGGED_ON);
  return 1;
}
