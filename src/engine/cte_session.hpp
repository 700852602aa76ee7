// The engine session: one transfer attempt against one transfer server.
//
// The library drives a session through these calls, in this order: cte_session, the optional
// callbacks and settings, connect_control_channel (again while it returns
// CTL_CHNL_CCONNECT_FAILED and the transfer is not cancelled), perform_transfer (runs the
// attempt on the caller's thread until it ends), copy_stats and the file-list calls, and
// session_terminate. session_cancel and copy_stats may be called from any thread at any time
// between cte_session and session_terminate.
//
// The session owns its threads (connectors, data element thread, stream work threads,
// notification thread, cancel thread) and joins every one of them in session_terminate.
#ifndef FERRYBOX_ENGINE_CTE_SESSION_HPP
#define FERRYBOX_ENGINE_CTE_SESSION_HPP
#include <cstdint>
#include "engine/cte_file_io.hpp"
#include "engine/cte_stats_record.hpp"
#include "engine/manifest_rtns.hpp"
#include "messages/miob.hpp"
#include "messages/trace_rtns.hpp"
#include "messages/varsub.hpp"
#include "runtime/vuz_runtime.hpp"

struct cte_session_blk;
typedef struct cte_session_blk* CTE_SESSION;

// Trace routines handed to the control and the data channel (either may be null).
typedef struct transport_trace {
  TRACE_RTN controlTraceRtn;
  void* controlTraceCtx;
  TRACE_RTN dataTraceRtn;
  void* dataTraceCtx;
} transport_trace;

// Results of connect_control_channel.
typedef enum CONTROL_CHANNEL_CONNECT_RESULTS_CODES {
  CTL_CHNL_CONNECTED = 0,
  CTL_CHNL_CCONNECT_FAILED = 1,
  CTL_CHNL_FALLBACK_LIST_EXHUASTED = 2,
  CTL_CHNL_AUTHENTICATION_FAILED = 3,
} CONTROL_CHANNEL_CONNECT_RESULTS_CODES;

// One per-file result (get_file_transferred_stats). A list linked through fts_next; free it
// with free_file_transfer_stats.
typedef struct file_transfer_stats {
  struct file_transfer_stats* fts_next;
  uint8_t fts_disposition;  // FTB_DISPOSITIONS
  double fts_chkpt_offset;
  uint64_t fts_bytes_transferred;
  uint64_t fts_bytes_skipped;
  double fts_file_size;
  char* fts_file_name;    // malloc'd, "/" separators
  uint8_t fts_file_type;  // 'F' regular file, 'D' folder, 'L' symbolic link, 0 other
  int64_t fts_mtime;      // seconds
} file_transfer_stats;

// Download: the library's comparator. Gets the item, the local file's status (null when there
// is no local file) and the proposed disposition; returns the disposition to use.
typedef int (*CTE_MANIFEST_COMPARE_RTN)(CTE_SESSION session, file_trans_block* item,
                                        const vuz_stat* localStatus, int proposed);
// Upload: the library's filter. Non-zero includes the path.
typedef int (*CTE_UPLOAD_FILTER_RTN)(CTE_SESSION session, const char* path);

// Notification records (codes 7 and 8).
typedef struct protocol_fallback_info {
  int currentProtocol;   // CHNL_PROTOCOL_* of the candidate being tried
  int previousProtocol;  // of the previous candidate, 0 for none
} protocol_fallback_info;
typedef struct protocol_connection_info {
  int connectedProtocol;
  char connectedHostName[128];
  char usedRelay[128];
} protocol_connection_info;

// ---- Life ------------------------------------------------------------------------------------

// A new session for the settings in configTable (not owned; must outlive the session), or null
// after reporting why through miobp (the configuration messages 41100-41109, 41125, 41132,
// 60102, 9021-9023, 6163, 41104). miobp and clientContext are kept (not owned).
[[nodiscard]] CTE_SESSION cte_session(vartable* configTable, const char* logBase,
                                      const transport_trace* trace, MIOB* miobp,
                                      client_context* clientContext);
// Stops everything, joins every session thread and frees the session (null: nothing). Must not
// be called from a session thread or while perform_transfer runs on another thread.
void session_terminate(CTE_SESSION session);

// ---- Settings (before connect_control_channel) -------------------------------------------------

void set_file_manifest_callback(CTE_SESSION session, CTE_MANIFEST_COMPARE_RTN rtn);
void setUploadFileFilterCallback(CTE_SESSION session, CTE_UPLOAD_FILTER_RTN rtn);
// Replaces the eight file operations (copied). Ignored (returns 0) once the session is active
// or when an entry is null; returns 1 when installed.
int set_file_io_interface(CTE_SESSION session, const cte_file_io_interface* fileIo);
// Seconds; values 0..14 become 15, a negative value is stored as -1 (no limit).
void set_control_channel_connect_timeout(CTE_SESSION session, int seconds);

// ---- The load-balancer probe (optional, before connect_control_channel) -----------------------

// Asks the first candidate's servers which host they are and, when one names a host, rewrites
// every candidate to connect to it directly. 0 on success (also when no host was named), else
// the last probe's result (15 or 63); 63 without a candidate. A session_cancel ends it at once.
int send_probe(CTE_SESSION session);

// ---- The attempt -----------------------------------------------------------------------------

// Tries the next candidate. The session owns itcParameters from the first call on (a later
// call with another table frees the previous one). CONTROL_CHANNEL_CONNECT_RESULTS_CODES.
int connect_control_channel(CTE_SESSION session, vartable* itcParameters);
// Runs the transfer to its end on the caller's thread; returns the completion code (0 success)
// and copies the connected server name into serverName (size bytes, NUL-terminated).
int perform_transfer(CTE_SESSION session, char* serverName, int size);
// Cancels the attempt (any thread, any time; a second call is harmless). The attempt ends with
// completion 59 promptly, also while connecting.
void session_cancel(CTE_SESSION session);
// Copies the statistics record (stamps csr_timestamp). Any thread.
void copy_stats(CTE_SESSION session, cte_stats_record* out);
// Sends "command: <n><text>" on the control channel. 1 sent (queued), 0 not.
int send_agent_cmd(CTE_SESSION session, const char* text);

// ---- Accessors -------------------------------------------------------------------------------

client_context* retrieveContext(CTE_SESSION session);
vartable* get_config_table(CTE_SESSION session);
// 1 once the attempt is over (also for a null session).
int is_transfer_complete(CTE_SESSION session);
int get_manifest_is_complete(CTE_SESSION session);

// ---- File lists (after perform_transfer) -------------------------------------------------------

// Per-file results of the verify, send, completion and verified-complete lists, in that order.
[[nodiscard]] file_transfer_stats* get_file_transferred_stats(CTE_SESSION session);
void free_file_transfer_stats(file_transfer_stats* list);
// Moves everything still pending to the verified-complete list, each counted as failed.
int buildFileCompletedList(CTE_SESSION session);
// The verified-complete list, handed to the caller (free it with clear_file_trans_block_list or
// give it to the next session's setFileCompletedList). Null until transfer and manifest are
// complete.
[[nodiscard]] file_trans_block* retrieveFileCompletedList(CTE_SESSION session);
// The same list, still owned by the session.
const file_trans_block* getFileCompletedList(CTE_SESSION session);
// Installs a restart list (taken over) on a session that has not started and has none. 1 taken,
// 0 refused (the list stays the caller's).
int setFileCompletedList(CTE_SESSION session, file_trans_block* list);
// Recomputes the counts of *stats from a restart list.
void rebuildTransferStatsFromList(const file_trans_block* list, cte_stats_record* stats);
// The same on the session's own record, under its stats lock.
void finalizeTransferStats(CTE_SESSION session);
// Frees a list of items linked through ftb_next.
void clear_file_trans_block_list(file_trans_block* list);

// ---- Test settings ---------------------------------------------------------------------------

// Shortens the session's long timers for tests: heartbeat tick (default 60000 ms), data channel
// connect and log-on limit (default 60000 ms), the wait for an outgoing queue to drain before a
// channel is shut down (default 5000 ms). Values <= 0 restore the defaults. Process-wide; call
// before cte_session.
void cte_session_set_timings_for_testing(int heartbeatMs, int dataConnectMs, int drainMs);

#endif  // FERRYBOX_ENGINE_CTE_SESSION_HPP
