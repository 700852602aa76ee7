// The library's owner of one engine session at a time: its message, trace and log set-up, the
// four callbacks of the transfer orchestration, and every engine call the library makes.
//
// Threads. The transfer's worker thread drives the object: logging and callbacks, then
// createSession / connect / transfer, then the end-of-attempt calls and destroySession.
// cancel(), setBandwidthThrottle(), getLatestRawStats() and getTransferFileStats() may also be
// called from any other thread at any time (the engine's thread layer registers such a thread
// on first use, runtime/threads.hpp). They count themselves as users of the session under a
// mutex of this object and make their engine call without holding it; destroySession unhooks
// the session under that mutex, waits for the users still in an engine call, and terminates
// the session without holding it. No lock of this object is held while the engine calls back,
// so the callbacks may call these four operations and isSessionValid() too (never
// createSession / destroySession, which join engine threads). The engine reports a cancel as
// a message on the thread that calls cancel(): the error-notify callback runs there.
// Engine threads reach the object through the callback bridge (DuroCCallbackBridge.hpp).
// The four std::function callbacks must be set before createSession and left alone while a
// session exists.
#ifndef FERRYBOX_BRIDGE_VUZTRANSFERENGINE_HPP
#define FERRYBOX_BRIDGE_VUZTRANSFERENGINE_HPP

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/cte_file_io.hpp"
#include "engine/cte_session.hpp"
#include "engine/cte_stats_record.hpp"
#include "engine/manifest_rtns.hpp"
#include "library/FileManifestEntry.hpp"
#include "messages/miob.hpp"
#include "messages/trace_rtns.hpp"
#include "messages/varsub.hpp"
#include "messages/vuz_msg.hpp"
#include "service/FileStat.hpp"

namespace Halvoric::Qrv {

class DuroLogger;

// Control-channel connect time-out of a new session, seconds.
inline constexpr int CONNECT_TIMEOUT = 30;

// Frees a per-file statistics list of the engine.
struct FileTransferStatsDeleter {
  void operator()(file_transfer_stats* list) const noexcept { free_file_transfer_stats(list); }
};
using FileTransferStatsPtr = std::unique_ptr<file_transfer_stats, FileTransferStatsDeleter>;

class VUZTransferEngine {
 public:
  using CoreNotifyCallback = std::function<void(int eventCode, void* eventData)>;
  using CoreErrorNotifyCallback =
      std::function<void(void* context, int messageId, int severity, char* text, int length)>;
  using ManifestComparatorCallback =
      std::function<unsigned int(const FileManifestEntry&, unsigned int)>;
  using FilterComparatorCallback = std::function<unsigned int(const char*)>;

  VUZTransferEngine();
  // Destroys the session (joining its threads), then ends the logging (trace contexts closed
  // with their files, message context ended).
  virtual ~VUZTransferEngine();
  VUZTransferEngine(const VUZTransferEngine&) = delete;
  VUZTransferEngine& operator=(const VUZTransferEngine&) = delete;

  // ---- Set-up (worker thread, no session running) ----

  // "finest": engine trace and channel trace files on; "fine" or "finer": engine trace only;
  // anything else (compared exactly, so "FINEST" too): both off. Takes effect at the next
  // startLogger.
  void setLogLevel(const std::string& level);
  // Logging to files in logPath (a non-empty folder): "<dir>/<logBase>.log" and, at "finest",
  // "<dir>/<logBase>_control.log" and "<dir>/<logBase>_data.log" (created 0600, truncated;
  // repeated and trailing separators of logPath do not matter). An empty logPath logs nothing
  // to files. Ends the logging of an earlier call first (and, since a live session uses it,
  // destroys such a session). A file that cannot be opened is left out (its traces then reach
  // only the client log routine, if any).
  void startLogger(const std::string& logPath, const std::string& logBase);
  // startLogger with no folder; engine trace lines go to logger (a DuroLogger, not owned: the
  // caller keeps it alive while this object may trace): channel lines to logDiagnose, others to
  // logAlways. A null logger drops the lines.
  void startLegacyLogger(const void* logger, const std::string& logBase);
  void setUpCoreCallBacks(CoreNotifyCallback notify, CoreErrorNotifyCallback errorNotify);
  void setManifestComparatorCallback(ManifestComparatorCallback cb);
  void setFilterComparatorCallback(FilterComparatorCallback cb);
  // The int-returning form is wrapped into the unsigned one. (Pass a std::function, not a bare
  // lambda: a lambda converts to both forms.)
  void setFilterComparatorCallback(std::function<int(const char*)> cb);
  // A table to register with every new session (not owned; null: the engine's defaults).
  void setFileIOInterface(const cte_file_io_interface* fileIo);

  // ---- The session ----

  // Terminates a previous session, then creates one over varTable (not owned; must outlive the
  // session) with this object's logging, callbacks and file table. When the object was
  // cancelled, the new session is cancelled at once. Returns whether a session exists.
  bool createSession(vartable* varTable);
  bool isSessionValid();
  // The load-balancer probe of the current session (0 = go on); 63 without a session.
  int sendProbe();
  // Sets the connect time-out, then calls connect_control_channel while it answers 1 (try the
  // next candidate) and the object is not cancelled. Takes over itcParameters (the session owns
  // it from the first engine call; it is freed here when no call is made). Returns the last
  // engine result (0 connected, 1 failed/cancelled, 2 exhausted, 3 authentication or TLS);
  // 1 without an engine call when cancelled or without a session.
  int connect(VarTablePtr itcParameters);
  // Runs the attempt (perform_transfer) on the calling thread; the completion code (0 success,
  // 59 cancelled, ...); -1 without a session.
  int transfer();
  // Any thread, any time. The first call sets the sticky cancelled flag and cancels the
  // current session, if any; later calls do nothing. A later createSession cancels its new
  // session, and connect returns 1 without trying.
  void cancel();
  bool isCancelled() const noexcept { return _isCancelled.load(); }
  // Terminates the session (joins every engine thread; the caller must hold no lock that the
  // callbacks take). No session: nothing.
  void destroySession();
  // Any thread. Applies a throttle in bytes per second (capped at 2147483647) to the session as
  // a local change. Returns the rate in force, in bits per second (8 x the engine's applied
  // bytes per second), or 0 without a session or without an applied entry.
  std::uint64_t setBandwidthThrottle(std::uint64_t bytesPerSecond);

  // ---- Statistics and lists ----

  // Any thread. One FileStat per engine per-file record, in the engine's list order; empty
  // without a session.
  std::vector<FileStat> getTransferFileStats();
  // Any thread. The session's statistics record (zeroed without a session).
  virtual cte_stats_record getLatestRawStats();
  // The engine's per-file list (the caller owns it); null without a session.
  virtual FileTransferStatsPtr getFileStats();
  // The session's verified-complete list, handed to the caller (null until transfer and
  // manifest are complete, or without a session).
  file_trans_block* retrieveFileCompletedList();
  // Installs a restart list: 1 when the session took it over, 0 when refused or without a
  // session (the list then stays the caller's).
  int setFileCompletedList(file_trans_block* list);
  void clear_file_trans_block_list(file_trans_block* list);
  bool get_manifest_is_complete();
  // Recomputes the session's statistics from its own lists (the list argument is not used:
  // the session holds the list it will hand out).
  void finalizeTransferStats(file_trans_block* list);
  void buildFileCompletedList();
  // Recomputes *rec from list; needs no session.
  void rebuildTransferStatsFromList(cte_stats_record* rec, file_trans_block* list);

  // ---- Used by the callback bridge (engine threads); public for tests ----

  // Passes the notification on to the notify callback (also with null data).
  void processCoreNotification(int eventCode, void* eventData);
  // Passes the message on to the error-notify callback.
  void processCoreErrorNotification(void* context, int messageId, int severity, char* text,
                                    int length);
  // Download: the disposition for one manifest item (2 = transfer it when no comparator is
  // set or ftbp is null). The comparator sees the name with "/" separators, the type from the
  // mode bits, the size clamped to [0, 2^64 - 1] and the modification time.
  unsigned int processManifestCompare(file_trans_block* ftbp, std::uint32_t prefilterDisposition);
  // Upload: whether the path goes into the manifest (true without a filter or a name).
  bool processFilterCompare(const char* fileName);
  // The engine log's trace context (null before startLogger).
  traceContext* getTraceContext() const noexcept { return _traceCtx; }
  // The logger of legacy logging (null otherwise).
  DuroLogger* getLegacyLogger() const noexcept { return _legacyLogger; }
  // The client context, message block and channel traces handed to every new session.
  client_context* getNotifyClientContext() noexcept { return &_clientContextNotify; }
  const MIOB* getMessageBlock() const noexcept { return &_miob; }
  const transport_trace* getTransportTrace() const noexcept { return &_transportTrace; }

  // ---- Read-only views for the orchestration and tests ----

  bool isLogLevelTrace() const noexcept { return _logLevelTrace; }
  bool isChannelLogLevelTrace() const noexcept { return _channelLogLevelTrace; }
  // The cleaned log folder ending in "/", or empty for legacy logging.
  const std::string& getLogBasePath() const noexcept { return _logBasePath; }
  const std::string& getLogBase() const noexcept { return _logBase; }

  // ---- Pure rules (public for tests) ----

  // The folder with backslashes as "/", repeated separators collapsed and a trailing one
  // dropped, then one "/" appended; "" for "".
  static std::string cleanLogPath(const std::string& logPath);
  // FileDispositionTypes name of an engine per-file disposition.
  static std::string dispositionStatus(int disposition);
  // FileTypes letter of a POSIX mode.
  static std::string fileTypeFromMode(unsigned int mode);
  // NaN and negatives -> 0; too large -> 2^64 - 1.
  static std::uint64_t clampFileSize(double size) noexcept;

 protected:
  // The current session (worker thread only: the thread that creates and destroys sessions).
  CTE_SESSION sessionHandle() const noexcept { return _session; }

  // Use of the session by a thread other than the worker: acquireSession returns the session
  // (null when none) and, when not null, counts the caller as a user until releaseSession.
  CTE_SESSION acquireSession();
  void releaseSession();
  class SessionUse {
   public:
    explicit SessionUse(VUZTransferEngine& engine) : _engine(engine), _s(engine.acquireSession()) {}
    ~SessionUse() {
      if (_s != nullptr)
        _engine.releaseSession();
    }
    SessionUse(const SessionUse&) = delete;
    SessionUse& operator=(const SessionUse&) = delete;
    CTE_SESSION session() const noexcept { return _s; }

   private:
    VUZTransferEngine& _engine;
    CTE_SESSION _s;
  };
  // Terminates trace and message contexts and clears the message block (no session may use
  // them any more).
  void invalidateLogging();

 private:
  CTE_SESSION _session = nullptr;
  MIOB _miob{};
  ClientContext _clientContextNotify{};
  ClientContext _clientContextLogger{};
  traceContext* _traceCtx = nullptr;
  traceContext* _controlTraceCtx = nullptr;
  traceContext* _dataTraceCtx = nullptr;
  transport_trace _transportTrace{};
  MSG_CTX _msgCtx = nullptr;
  std::string _logBasePath;
  std::string _logBase;
  const cte_file_io_interface* _fileIO_itf = nullptr;
  bool _logLevelTrace = false;
  bool _channelLogLevelTrace = false;
  int _defaultConnectTimeout = CONNECT_TIMEOUT;
  std::atomic<bool> _isCancelled{false};
  ManifestComparatorCallback _cbManifestComparator;
  FilterComparatorCallback _cbFilterComparator;
  CoreNotifyCallback _cbCoreNotify;
  CoreErrorNotifyCallback _cbCoreErrorNotify;
  DuroLogger* _legacyLogger = nullptr;
  mutable std::mutex _sessionMutex;      // guards _session and _sessionUsers
  std::condition_variable _sessionIdle;  // _sessionUsers dropped to 0
  int _sessionUsers = 0;                 // calls of other threads inside an engine call
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_BRIDGE_VUZTRANSFERENGINE_HPP
