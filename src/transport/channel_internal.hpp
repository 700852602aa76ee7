#pragma once
// The channel record and the helpers shared by channel.cpp, channel_init.cpp and
// channel_output.cpp. Not for use outside the channel module.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "runtime/sockevents.hpp"
#include "runtime/threads.hpp"
#include "transport/bandwidth_pacer.hpp"
#include "transport/channel.hpp"
#include "transport/line_buffer.hpp"
#include "transport/transport_interface.hpp"

struct channel {
  char* ch_name;        // "control" or "data" (owned)
  char* ch_serverName;  // owned
  int ch_serverPort;
  SSL_CTX* ch_sslContext;
  int ch_authenticationMode;
  int ch_encryptionMode;
  MIOB* ch_miobp;
  void* ch_transportParameter;
  udp_transport_param ch_udpTransportParam;
  char cs_httpProxySpec[256];
  char* ch_userName;      // owned
  char* ch_userPassword;  // owned, wiped when freed
  int ch_protocol;
  int64_t ch_expiryTime;       // monotonic µs, -1 = none
  vartable* ch_itcParameters;  // not owned
  std::string ch_itcParamBlock;
  int ch_itcParamPosition;
  int ch_itcParamLength;
  int ch_state;
  struct sockaddr_storage ch_clientAddr;
  LOCK_ID ch_lock;
  LOCK_ID ch_channel_close_lock;
  THREAD_ID ch_thread;
  int ch_incomingCallbacksRegistered;
  int ch_outgoingCallbacksRegistered;
  const transport_interface* ch_transportInterface;
  TRNSPRT_CHNL ch_transportChannel;
  BIO* ch_bio;
  ssl_handler_info ch_sslInfo;
  ssl_callback_info ch_cbInfo;
  int ch_agentPrtclVersion;
  int ch_caRootDepth;
  TRACE_RTN ch_transportTraceRtn;
  void* ch_transportTraceCtx;
  unsigned char ch_doCleanShutdown;
  unsigned char ch_sslPeerNameVerified;
  unsigned char ch_writeErrors;
  unsigned char ch_lockTrace;
  unsigned char ch_udpDataChannelNoLogon;
  bandwidth_pacer ch_pacer;  // window start, bytes counted and limit
  int ch_bandwidthLimit;
  THREAD_ID ch_bandwidthThread;
  sevContextId ch_bandwidthTimerContext;
  timerEventId ch_bandwidthTimer;
  agent_msg* ch_outgoingMsgQueue;
  agent_msg* ch_outgoingMsgQuend;
  agent_msg* ch_activeOutgoingMsg;
  data_element_buffer* ch_outgoingDebQueue;
  data_element_buffer* ch_outgoingDebQuend;
  data_element_buffer* ch_activeOutgoingDeb;
  INCOMING_DATA_RTN ch_registeredIncomingDataCallback;
  void* ch_registeredIncomingDataContext;
  FAILURE_CALLBACK_RTN ch_registeredTransportFailureCallback;
  void* ch_registeredTransportFailureContext;
  agent_msg* ch_freeAgentMsgBuffers;
  agent_msg* ch_initializationActiveMsg;
  EVENT_ID ch_initializationEvent;
  int ch_discardingOverflowMessage;
  int ch_mode;
  deb_pool* ch_debPool;
  int ch_savedRecvError;
  LORB* ch_lineBuffer;

  // Our own bookkeeping.
  bool ch_initCallbackActive;    // incoming events drive the initialisation conversation
  bool ch_cancelled;             // channel_cancel was called
  int ch_waiters;                // threads waiting inside connect / logon without the lock
  EVENT_ID ch_closeEvent;        // posted when the last waiter leaves a closing channel
  std::atomic<bool> ch_closing;  // close or abort_connection has begun: waits end early
  std::mutex ch_kickMutex;       // leaf lock: guards the two fields below
  bool ch_transportPublished;    // the transport may be asked to abort its connect
  BIO* ch_kickBio;               // transport BIO of a handshake in progress, or nullptr
};

// Trace and message helpers (formats are always literals).
#define CH_TRACE(ch, ...) MIOB_TRACE((ch)->ch_miobp, __VA_ARGS__)
#define CH_ERROR(ch, id, ...) MIOB_ERROR((ch)->ch_miobp, id, __VA_ARGS__)
#define CH_INFO(ch, id, ...) MIOB_INFO((ch)->ch_miobp, id, __VA_ARGS__)

namespace channel_detail {

// The channel lock with its optional lock trace. take() -> true when owned.
bool lock_take(channel* ch);
void lock_release(channel* ch);

// Holds the channel lock for one scope.
class ChannelLock {
 public:
  explicit ChannelLock(channel* ch) : ch_(ch), owned_(lock_take(ch)) {}
  ~ChannelLock() {
    if (owned_)
      lock_release(ch_);
  }
  ChannelLock(const ChannelLock&) = delete;
  ChannelLock& operator=(const ChannelLock&) = delete;
  [[nodiscard]] bool owned() const { return owned_; }

 private:
  channel* ch_;
  bool owned_;
};

void set_state(channel* ch, int state);
int64_t now_us();
bool is_would_block(int err);
int einval_error();

// Reads/writes over TLS when the handshake is complete, else in clear. Read: bytes, 0 end of
// stream, -1 error (*err; EAGAIN when it would block). Write: bytes, or < 1 (*err).
int raw_read(channel* ch, void* buffer, int size, int* err);
int raw_write(channel* ch, const void* buffer, int length, int* err);
// Bytes waiting above the socket (line buffer, deferred result, TCP BIO read buffer, TLS record).
bool buffered_input(channel* ch);
// Feigns an incoming event when buffered bytes or transport bytes wait.
void check_incoming_pending_locked(channel* ch);

// The event wait thread's routine (ctx = the channel).
int event_wait_thread(void* arg);

// Incoming and outgoing routines registered with the transport (ctx = the channel).
void incoming_event(void* ctx);
void outgoing_event(void* ctx);
void enable_incoming(channel* ch);
void disable_incoming(channel* ch, const char* reason);
void enable_outgoing(channel* ch);
void disable_outgoing(channel* ch, const char* reason);

// The initialisation conversation (channel_init.cpp).
void init_incoming(channel* ch);
void end_initialization(channel* ch, const char* reasonOverride);
// Waits on the initialisation event without the lock (the lock is held on entry and on return).
// -> THREAD_WAIT_* result.
int wait_for_initialization(channel* ch);
// Runs a client handshake on the channel's handle (set up before), with the channel's socket
// published so that close can cut it short. -> 1 done.
int run_handshake(channel* ch, int64_t expiry, int* err);

// Output (channel_output.cpp).
int queue_message(channel* ch, const char* text, int length);
void free_queues(channel* ch);
// Sends queued line messages directly until the queue is empty or the deadline (monotonic µs)
// passes. Lock held.
void flush_line_queue(channel* ch, int64_t deadline);
void stop_bandwidth_thread(channel* ch);

// Test-adjustable limits (µs).
int64_t flush_limit_us();
int64_t close_notify_limit_us();

}  // namespace channel_detail
