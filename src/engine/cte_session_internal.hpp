// Inside the engine session: the session block and the calls its modules make to each other.
//
// Modules and what each owns:
//   cte_session*.cpp   creation, configuration, candidates and connectors, perform_transfer, the
//                      control channel handler, job description, data channel opening, timers,
//                      the completion check, terminate / cancel / session_terminate, locks.
//   cte_data*.cpp,     data channel handler, data element thread, streams, the upload sender,
//   cte_streams.cpp    receive preparation, work and checkpoint files, the manifest buffer routine.
//   cte_lists.cpp,     the session lists, placing / finishing items, upload manifest generation,
//   cte_manifest_*.cpp download descriptor handling, responses, names, restart lists.
//
// Locks (recursive engine locks), always taken in this order: fallback -> data -> control ->
// lists -> stats. No session lock is held across channel_close, a thread join, a wait for an
// event, notification_term or file I/O. State transitions that several threads can trigger
// (activation, the end of the transfer, termination) are funnelled through the session loop
// that perform_transfer runs (session_post_loop_action).
//
// Calls between modules say which locks the caller may hold. "No lock" means none of the five.
#ifndef FERRYBOX_ENGINE_CTE_SESSION_INTERNAL_HPP
#define FERRYBOX_ENGINE_CTE_SESSION_INTERNAL_HPP
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>
#include "engine/bandwidth_manager.hpp"
#include "engine/cte_candidates.hpp"
#include "engine/cte_control_lines.hpp"
#include "engine/cte_job_description.hpp"
#include "engine/cte_session.hpp"
#include "engine/notifications.hpp"
#include "runtime/sockevents.hpp"
#include "runtime/threads.hpp"
#include "transport/channel.hpp"
#include "transport/deb_pool.hpp"

#define CTE_PATH_SIZE 4096
#define CTE_LOCAL_USER_SIZE 384
#define CTE_LOG_BASE_SIZE 256

// Directory handling (dir_handling_mode) and collision handling (file_collision_handling).
typedef enum DIR_HANDLING_MODES { DIR_PATH = 0, DIR_FLAT = 1, DIR_FULL = 2 } DIR_HANDLING_MODES;
typedef enum COLLISION_HANDLING_MODES {
  COLLISION_HANDLING_OVERWRITE = 0,
  COLLISION_HANDLING_VERSION = 1,
} COLLISION_HANDLING_MODES;

// ---- Streams ---------------------------------------------------------------------------------

typedef enum STREAM_ID { MANIFEST_STREAM = 0, FILE_STREAM = 1 } STREAM_ID;

typedef enum STREAM_STATES {
  STR_UNINITIALIZED = 0,
  STR_IDLE = 1,
  STR_RECEIVING_MANIFEST = 2,
  STR_RECEIVING_MANIFEST_RESPONSES = 3,
  STR_RECEIVING_FILE = 4,
  STR_SENDING_FILE = 5,
  STR_CLOSING_FILE = 6,
  STR_WAITING_ACKABORT = 7,
  STR_THREAD_DONE = 8,
} STREAM_STATES;

typedef enum STREAM_CLEANUP_CODES { STR_CLN_COMPLETE = 0, STR_CLN_ERROR = 1 } STREAM_CLEANUP_CODES;

typedef enum FILE_ENQUEUE_ACTIONS {
  FILE_ENQUEUE_NEW = 1,
  FILE_ENQUEUE_RETRY = 2
} FILE_ENQUEUE_ACTIONS;

typedef enum DOWNLOAD_PREPARE_CODES {
  RECV_SEND = 0,
  RECV_DONE = 1,
  RECV_ERROR = 2
} DOWNLOAD_PREPARE_CODES;

// One of the two logical streams of the data channel. Fields other than the thread's own are
// changed under the data lock.
typedef struct stream {
  int str_id;  // STREAM_ID
  struct cte_session_blk* str_session;
  int str_state;   // STREAM_STATES
  int str_active;  // its work thread runs
  manifest_context* str_manifestCtx;
  THREAD_ID str_workThreadId;  // THREADS_NONE when none
  EVENT_ID str_workThreadEvent;
  file_trans_block* str_file;  // the item being moved (owned by the stream while here)
  uint64_t str_bytes;          // file bytes moved in this attempt
  char* str_workFilename;      // malloc'd download work file path, or null
  int str_fileFd;              // open file or -1
  uint64_t str_dummyBytes;     // bytes left of a null-transfer file
  int str_chkpoint;            // a checkpoint file belongs to the current item
} stream;

// ---- Download requests -----------------------------------------------------------------------

typedef struct file_request_verify {
  struct file_request_verify* frv_next;
  int frv_in_manifest;
  char frv_filename[CTE_PATH_SIZE];
  char frv_mappedName[CTE_PATH_SIZE];
  char* frv_collisionName;  // malloc'd or null
} file_request_verify;

// ---- The session block -------------------------------------------------------------------------

typedef struct CTEConfiguration {
  vartable* cs_configTable;  // the library's; not owned
  const char* cs_agentUserName;
  const char* cs_agentUserPassword;
  int cs_encryptionMode;  // CHNL_ENCRYPTION_MODES
  char cs_logBase[CTE_LOG_BASE_SIZE];
  char cs_localHost[CTE_HOST_NAME_SIZE];
  struct sockaddr_storage cs_localAddrInfo;
  char cs_localUser[CTE_LOCAL_USER_SIZE];
  char cs_localSystemType[8];  // "unix"
  const char* cs_packageId;    // "" when absent
  const char* cs_sessionId;    // "" when absent
  int cs_nullTransfer;
  X509* cs_caCertificate;
  SSL_CTX* cs_sslContext;
  int cs_statisticsPeriod;              // seconds (1)
  int cs_controlChannelConnectTimeout;  // seconds (15), -1 no limit
  vartable* cs_itcParameters;           // owned from the first connect_control_channel
  transport_trace cs_transportTrace;
  int cs_dirHandlingMode;            // DIR_HANDLING_MODES
  int cs_fileCollisionHandlingMode;  // COLLISION_HANDLING_MODES
  int cs_useDirectUDPport;
  int cs_transferDirection;               // TRANSFER_SEND / TRANSFER_RECEIVE
  char cs_destinationDir[CTE_PATH_SIZE];  // cleaned
  char cs_sourceDir[CTE_PATH_SIZE];       // cleaned sandbox, may be empty
  int cs_fileRetryCount;
  cte_file_io_interface cs_file_io_interface;
  char cs_stripTargetPrefix[CTE_PATH_SIZE];  // cleaned, may be empty
  int cs_stripBaseDirs;                      // strip.base.dirs
} CTEConfiguration;

typedef struct CTEControl {
  LOCK_ID _lock;
  EVENT_ID cs_controlChannelConnectedEvent;
  char* cs_dataTargetHost;  // malloc'd or null
  int cs_transferComplete;  // once set nothing new starts; written with __atomic_store_n
  int cs_heartbeatsEnabled;
  int cs_manifest_is_complete;
  int cs_sessionState;  // SESSION_STATES
  int cs_bandwidthThrottle;
  int cs_bandwidthCeiling;
  int cs_bandwidthFloor;
  int cs_remote_command_sequence;
  int cs_missingHeartbeatCount;
  int cs_HeartbeatReceivedCount;
  udp_transport_param cs_udpTransportParam;
  char cs_httpProxySpec[256];
  int64_t cs_controlChannelStartTime;  // µs since the epoch
  CHANNEL cs_controlChannel;
  int cs_controlChannelState;  // CONTROL_CHANNEL_STATES
  agent_msg* cs_controlChannelActiveMsg;
  THREAD_ID cs_cancelThread;  // THREADS_NONE when none; joined by session_terminate
  int cs_dataChannelState;    // DATA_CHANNEL_STATES
  int cs_discardingOverflowMessage;
  int cs_cancelled;  // session_cancel was called
} CTEControl;

typedef struct CTEData {
  LOCK_ID _lock;
  int cs_dataChannelInputStalled;
  CHANNEL cs_dataChannel;
  agent_msg* cs_dataChannelActiveMsg;
  data_element_buffer* cs_dataChannelActiveDeb;
  data_element_buffer* cs_debQueueHead;
  data_element_buffer* cs_debQueueTail;
  EVENT_ID cs_debQueueEvent;
  THREAD_ID cs_dataElementThread;  // THREADS_NONE when none
  deb_pool* cs_dataChannelBufferPool;
  int cs_manifestStreamId;  // -1 until a manifest stream exists
  int cs_incomingSequence;
  int cs_outgoingSequence;
} CTEData;

// One list of items, linked through ftb_next, with an index by sequence.
typedef struct ftb_list {
  file_trans_block* head;
  file_trans_block* tail;
  int count;
  std::unordered_map<int, file_trans_block*> bySeq;
} ftb_list;

typedef enum CTE_LIST_IDS {
  LIST_VERIFY = 0,
  LIST_SEND = 1,
  LIST_COMPLETION = 2,
  LIST_VERIFIED_COMPLETE = 3,
} CTE_LIST_IDS;

typedef struct CTESessionLists {
  LOCK_ID _lock;
  ftb_list lists[4];  // CTE_LIST_IDS
  file_request_verify* cs_fileRequestHead;
  file_request_verify* cs_fileRequestTail;
  int cs_file_request_count;
  std::unordered_multimap<std::string, file_request_verify*> requestIndex;  // lower-cased names
  file_trans_block* cs_restartList;  // setFileCompletedList, replayed by the next upload
  int cs_manifestWasRetrieved;
  struct cte_lists_private* cs_listsPrivate;  // lists module's own indexes (cte_lists_private.hpp)
} CTESessionLists;

typedef struct CTEStatsData {
  LOCK_ID _lock;
  int cs_firstStatsEntry;
  cte_stats_record cs_stats;
  // Payload bytes of the DATA elements the data channel has written whole (counted by the
  // channel through the buffer pool, without the stats lock); csr_nwsent is brought up to it
  // whenever the record is read (session_refresh_sent_locked).
  std::atomic<uint64_t> cs_dataBytesSent{0};
} CTEStatsData;

// Brings csr_nwsent up to what the data channel has written. Caller holds the stats lock.
inline void session_refresh_sent_locked(CTEStatsData& stats) {
  stats.cs_stats.csr_nwsent = stats.cs_dataBytesSent.load(std::memory_order_relaxed);
}

// Routine deciding a download item's disposition (default: get_transfer_disposition).
typedef int (*CTE_FILE_DISPOSITION_RTN)(struct cte_session_blk* s, file_trans_block* item,
                                        const vuz_stat* localStatus);

typedef struct cte_session_blk {
  CTEConfiguration cs_config;
  CTEControl cs_control;
  CTEData cs_data;
  CTESessionLists cs_lists;
  stream cs_streams[2];
  CTEStatsData cs_statsData;
  MIOB* cs_miobp;  // the library's block with every routine filled in (cs_miob)
  MIOB cs_miob;
  client_context* cs_clientContext;
  int cs_lockTrace;
  sevContextId cs_sevContext;
  timerEventId cs_heartbeatTimerEvent;
  timerEventId cs_statsUpdateTimerEvent;
  notifyEventId cs_loopNotifyEvent;  // session_post_loop_action
  notificationsContext* cs_ntfyContext;
  slaveResourceBandwidthMap* cs_bwResourceMgmt;
  int cs_completionCode;
  LOCK_ID cs_fallbackLock;
  int cs_fallbackIndex;
  int cs_fallbackCount;
  std::vector<fallback_entry> cs_fallbackList;
  fallback_entry* cs_fallbackCurrent;
  int cs_cleaning_fallbackCurrent;
  CTE_UPLOAD_FILTER_RTN cs_handleUploadFileFilter;
  CTE_FILE_DISPOSITION_RTN cs_getFileDisposition;
  CTE_MANIFEST_COMPARE_RTN cs_manifestCompareMethod;
  struct svr_connect_info*
      cs_probe;  // the probe's connection while send_probe runs (fallback lock)
  struct cte_streams_private* cs_streamsPrivate;  // the streams' own state (streams_init..term)
  struct cte_shell_private*
      cs_shellPrivate;  // the session shell's own state (cte_session..terminate)
} cte_session_blk;

// ================================================================================================
// Provided by the session base (cte_session_base.cpp)
// ================================================================================================

// A zeroed block with its five locks (lock order set), the connected event, the data queue
// event and the loop-independent defaults (THREADS_NONE thread ids, -1 manifest stream, the
// default file operations, every routine of cs_miob filled from miobp). Null when out of
// resources. Used by cte_session and by tests that drive one module on a bare block.
cte_session_blk* cte_session_alloc_blk(MIOB* miobp, int direction);
// Destroys what cte_session_alloc_blk made and frees the block (nothing else).
void cte_session_free_blk(cte_session_blk* s);

// Locks, with the lock traces when locktrace is on ("Waiting for the session control lock\n",
// ...); an aborted wait is traced and the caller goes on.
void session_lock_fallback(cte_session_blk* s);
void session_unlock_fallback(cte_session_blk* s);
void session_lock_control(cte_session_blk* s);
void session_unlock_control(cte_session_blk* s);
void session_lock_data(cte_session_blk* s);
void session_unlock_data(cte_session_blk* s);
void session_lock_lists(cte_session_blk* s);
void session_unlock_lists(cte_session_blk* s);
void session_lock_stats(cte_session_blk* s);
void session_unlock_stats(cte_session_blk* s);

// State changes with their traces and notifications. Caller may hold the data or the control
// lock (each takes the control lock).
void set_session_state(cte_session_blk* s, int state);
void set_control_channel_state(cte_session_blk* s, int state);
void set_data_channel_state(cte_session_blk* s, int state);
// Posts a notification (data malloc'd for codes 3-9, owned by the notification module from
// then on; freed here when there is no notification context). Any thread, any lock.
void session_post_notification(cte_session_blk* s, int code, void* data);
// The connected server's name, or "Unknown host name". Any thread, any lock.
const char* session_server_name(cte_session_blk* s);
// 1 once the transfer is complete. Any thread, any lock.
int session_transfer_complete(cte_session_blk* s);

// ================================================================================================
// Provided by the session shell (cte_session*.cpp)
// ================================================================================================

// Ends the attempt with `code` (the first non-zero code stays; -1 never replaces one): marks the
// transfer complete at once and has the session loop shut the channels down and end
// perform_transfer. Any thread; caller may hold the data or the control lock, never lists or
// stats. Safe to call many times and before perform_transfer runs.
void terminate_transfer(cte_session_blk* s, int code);
// Reports that none of the named sources was found (41029), once per attempt whichever thread
// finds it first (the manifest's end and the server's "done" may both see it). Any thread.
void report_nothing_found(cte_session_blk* s);
// Runs the completion check (and, when it is met, finishes through the session loop). Caller
// holds no lists or stats lock.
void active_completion_check(cte_session_blk* s);
// Marks the manifest complete and runs the completion check. Caller holds no lists/stats lock.
void session_mark_manifest_complete(cte_session_blk* s);
// Asks the session loop to activate the session (once both channels are active; repeated
// requests are harmless). Any thread, any lock.
void session_request_activation(cte_session_blk* s);
// Starts the statistics timer (called by activate_session on the session loop thread).
void session_start_stats_timer(cte_session_blk* s);
// Posts a statistics notification with a copy of the record. No stats lock held by the caller.
void session_post_stats_notification(cte_session_blk* s);

// ================================================================================================
// Provided by the data channel and streams (cte_data*.cpp, cte_streams.cpp)
// ================================================================================================

// Creation step: ids 0 and 1, events, no thread, no file. 1 ok, 0 failed.
int streams_init(cte_session_blk* s);
// session_terminate: wakes and joins the stream work threads and the data element thread,
// cleans up the streams, frees queued elements. No lock held by the caller.
// Order: call it after the data channel is closed (channel_close hands the elements it still
// queues back to the pool, and streams_term destroys the pool) and before lists_term (a thread
// that ends may still hand its item to the lists). It marks the transfer complete if nobody did,
// which is what makes every stream thread end. Safe on a block whose streams_init failed.
void streams_term(cte_session_blk* s);
// Creates the data channel's buffer pool (32 + 32). 1 ok, 0 failed.
int data_create_buffer_pool(cte_session_blk* s);
// The data channel's incoming routine (context: the session). Runs on the channel's thread.
void data_channel_incoming_callback(void* session);
// Activation (on the session loop thread, no lock held): SES_ACTIVE, streams to idle, the stats
// timer, the data handler; on upload the manifest stream's work thread.
void activate_session(cte_session_blk* s);
// Builds a text element for the stream ("fmt" with its values, NUL counted) in a forced output
// buffer and sends it. 1 sent, 0 not (transfer complete, no channel). Caller may hold data lock.
int stream_message(stream* str, int type, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Queues an item on the send list (FILE_ENQUEUE_ACTIONS) and wakes the file stream. Caller holds
// no lists/stats lock.
int file_enqueue_send(cte_session_blk* s, file_trans_block* item, int action);
// Ends the stream's current item (STREAM_CLEANUP_CODES). Caller may hold the data lock.
void cleanup_stream(stream* str, int code);
void set_stream_state(stream* str, int state);
// Starts a stream's work thread running `routine` (argument: the stream). 1 ok, 0 failed.
int start_stream_work_thread(stream* str, THREAD_ROUTINE routine);
// The manifest buffer routine (context: the stream). No lock held by the caller.
data_element_buffer* manifest_deflation_buffer_rtn(void* streamCtx, int requestCode,
                                                   data_element_buffer* filled);

// ================================================================================================
// Provided by the lists and the manifest (cte_lists.cpp, cte_manifest_*.cpp)
// ================================================================================================

// Creation step: the requested names (download). 1 ok, 0 failed (message reported).
int build_manifest_validator(cte_session_blk* s);
// session_terminate: frees the lists (the verified-complete list unless retrieved).
void lists_term(cte_session_blk* s);
// List primitives; each takes the lists lock itself. Caller holds no stats lock.
void lists_append(cte_session_blk* s, int listId, file_trans_block* item);
file_trans_block* lists_take_seq(cte_session_blk* s, int listId, int seq);  // null: not there
file_trans_block* lists_pop_front(cte_session_blk* s, int listId);
int lists_count(cte_session_blk* s, int listId);
// The manifest stream's work thread on upload (argument: the stream).
int generate_transfer_manifest_thread(void* streamArg);
// Per-descriptor and per-response routines (context: the session); called on the data element
// thread without locks.
int file_info_from_agent(void* session, file_trans_block* item);
int file_response_from_agent(void* session, const file_response_v2* response);
// DE_MANIFEST_TERMINATOR on download (stream in STR_RECEIVING_MANIFEST): finishes the
// descriptors and the responses, sends the terminator, checks the requests, marks the manifest
// complete. 0, or the completion code to terminate with.
int manifest_download_terminator(cte_session_blk* s, stream* str);
// DE_MANIFEST_TERMINATOR on upload (stream in STR_RECEIVING_MANIFEST_RESPONSES).
int manifest_upload_terminator(cte_session_blk* s, stream* str);
// Places an item (FILE_ENQUEUE_ACTIONS). No lock held by the caller.
int file_enqueue_verify(cte_session_blk* s, file_trans_block* item, int action);
// Finishes an item (counts, verified-complete list, completion check). No lock held.
void postfile_processing(cte_session_blk* s, file_trans_block* item);
// The default download disposition routine (the "timesize" check); cs_getFileDisposition.
int get_transfer_disposition(cte_session_blk* s, file_trans_block* item,
                             const vuz_stat* localStatus);
// "dir/#work_file#name" or "dir/#chkpt_file#name" for path "dir/name". 1 ok, 0 too long.
int make_filename(const char* path, const char* prefix, char* out, size_t size);
#define CTE_WORK_FILE_PREFIX "#work_file#"
#define CTE_CHKPT_FILE_PREFIX "#chkpt_file#"

// ================================================================================================
// Provided by the probe (cte_session_probe.cpp)
// ================================================================================================

// Ends a probe in progress at once (session_cancel). Any thread; caller holds no session lock.
void session_abort_probe(cte_session_blk* s);

#endif  // FERRYBOX_ENGINE_CTE_SESSION_INTERNAL_HPP
