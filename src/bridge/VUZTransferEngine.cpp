/*
 * Wraps one engine session and the logging it relies on. startLogger or startLegacyLogger builds
 * the message block, trace contexts and client contexts; the callback setters fill the notify
 * client context. createSession hands all of these to a new session. The worker thread then drives
 * connect and transfer and ends with destroySession. Other threads reach the session only through
 * SessionUse, which counts them under _sessionMutex so that destroySession can wait for them
 * before terminating. Engine callbacks come back through the bridge into the process* methods,
 * which forward them to the stored std::function callbacks.
 */
#include "bridge/VUZTransferEngine.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "bridge/DuroCCallbackBridge.hpp"
#include "bridge/FileTypes.hpp"
#include "engine/bandwidth_manager.hpp"
#include "engine/msgbrkr_cmds.hpp"
#include "engine/xml_message_processor.hpp"
#include "runtime/namesrv_rtns.hpp"
#include "util/fn_rtns.hpp"

namespace Halvoric::Qrv {

namespace {

// Size of the server name buffer handed to perform_transfer.
constexpr int kServerNameSize = 2048;

// The largest throttle the engine's record holds.
constexpr std::uint64_t kMaxThrottle = 2147483647ULL;

// Opens one engine log file; -1 when there is no folder or it cannot be opened.
int openLogFile(const std::string& dir, const std::string& base, int kind) {
  // With no folder there is no file to open, so the caller gets -1 and the trace context writes to
  // no file.
  if (dir.empty())
    return -1;
  char name[FN_MAX_PATH];
  // A zero return means no name could be built into the FN_MAX_PATH buffer.
  if (traceLogFileName(name, sizeof name, dir.c_str(), base.c_str(), kind) == 0)
    return -1;
  return traceOpenLogFile(name);
}

// A trace context writing to fd (may be -1) and handing lines to client.
traceContext* makeTraceContext(client_context* client, int fd, int traceAll) {
  traceContext* ctx = traceInit();
  if (ctx == nullptr) {
    // The context would own fd, so when the context cannot be made, fd is closed here to avoid
    // leaking it.
    if (fd >= 0)
      ::close(fd);
    return nullptr;
  }
  traceSetClientContext(ctx, client);
  // fd may be -1; the context is still created, so lines can still reach the client routine set in
  // client.
  traceSetOpts(ctx, fd, traceAll, 0);
  return ctx;
}

}  // namespace

VUZTransferEngine::VUZTransferEngine() = default;

VUZTransferEngine::~VUZTransferEngine() {
  destroySession();
  invalidateLogging();
}

// ---- Set-up ----------------------------------------------------------------------------------

void VUZTransferEngine::setLogLevel(const std::string& level) {
  // The comparisons are exact and case-sensitive, so "FINE" falls to the else branch and turns
  // both traces off.
  if (level == "finest") {
    _logLevelTrace = true;
    _channelLogLevelTrace = true;
  } else if (level == "fine" || level == "finer") {
    _logLevelTrace = true;
    _channelLogLevelTrace = false;
  } else {
    _logLevelTrace = false;
    _channelLogLevelTrace = false;
  }
}

std::string VUZTransferEngine::cleanLogPath(const std::string& logPath) {
  if (logPath.empty())
    return std::string();
  std::string buffer(FN_MAX_PATH, '\0');
  const int length = fn_clean(logPath.c_str(), buffer.data(), buffer.size(), FN_DROP_TRAILING);
  // When fn_clean reports no length, the result is cut at the buffer's first NUL instead.
  if (length < 0)
    buffer.resize(std::strlen(buffer.c_str()));
  else
    buffer.resize(static_cast<size_t>(length));
  // Ensures exactly one trailing '/', so callers can append a file name directly.
  if (buffer.empty() || buffer.back() != '/')
    buffer.push_back('/');
  return buffer;
}

void VUZTransferEngine::invalidateLogging() {
  // The message block, the transport traces and the trace contexts go together: nothing may
  // use them once this returns.
  _miob = MIOB{};
  _transportTrace = transport_trace{};
  if (_controlTraceCtx != nullptr) {
    traceTerm(_controlTraceCtx, 1);
    _controlTraceCtx = nullptr;
  }
  if (_dataTraceCtx != nullptr) {
    traceTerm(_dataTraceCtx, 1);
    _dataTraceCtx = nullptr;
  }
  if (_traceCtx != nullptr) {
    traceTerm(_traceCtx, 1);
    _traceCtx = nullptr;
  }
  if (_msgCtx != nullptr) {
    msg_term(_msgCtx);
    _msgCtx = nullptr;
  }
}

void VUZTransferEngine::startLogger(const std::string& logPath, const std::string& logBase) {
  // A session keeps pointers to the block and the contexts: it cannot outlive them.
  destroySession();
  // Order matters here: the session goes first because it holds pointers into the block and
  // contexts that invalidateLogging frees.
  invalidateLogging();

  _logBasePath = logPath;
  _logBase = logBase;
  _legacyLogger = nullptr;
  _clientContextLogger = ClientContext{};
  _clientContextLogger.clientDataCtx = this;
  _clientContextNotify.clientDataCtx = this;

  // The display routine is passed only for legacy logging (empty folder); with a folder, messages
  // go out through ddsapi_rawOutputRtn alone.
  _msgCtx =
      msg_init_ex(_logLevelTrace ? SEV_DEBUG : SEV_INFO, &_clientContextNotify, ddsapi_rawOutputRtn,
                  _logBasePath.empty() ? legacy_print_msg_display : nullptr);

  // Without a folder the lines go to the transfer logger, which startLegacyLogger installs
  // together with its routine (the routine's context must be that logger, never this object).
  int fd = -1;
  if (!_logBasePath.empty()) {
    _logBasePath = cleanLogPath(_logBasePath);
    // The engine log is opened under the cleaned folder; -1 on failure still yields a context
    // below.
    fd = openLogFile(_logBasePath, _logBase, TRACE_LOG_SESSION);
  }
  _traceCtx = makeTraceContext(&_clientContextLogger, fd, _logLevelTrace ? 1 : 0);

  // Routines are installed only for contexts that exist, so the block never carries a null context
  // alongside a routine.
  if (_msgCtx != nullptr) {
    _miob.errorRtn = msg_stdout_cb;
    _miob.errorCtx = _msgCtx;
    _miob.infoRtn = msg_stdout_cb;
    _miob.infoCtx = _msgCtx;
  }
  if (_traceCtx != nullptr) {
    _miob.traceRtn = traceNormal;
    _miob.traceCtx = _traceCtx;
    _miob.textRtn = traceNormal;
    _miob.textCtx = _traceCtx;
  }

  // Channel traces always trace everything (traceAll 1). With an empty folder openLogFile returns
  // -1, so these contexts only forward to the client routine.
  if (_channelLogLevelTrace) {
    _controlTraceCtx = makeTraceContext(&_clientContextLogger,
                                        openLogFile(_logBasePath, _logBase, TRACE_LOG_CONTROL), 1);
    _dataTraceCtx = makeTraceContext(&_clientContextLogger,
                                     openLogFile(_logBasePath, _logBase, TRACE_LOG_DATA), 1);
    if (_controlTraceCtx != nullptr) {
      _transportTrace.controlTraceRtn = traceControlChannel;
      _transportTrace.controlTraceCtx = _controlTraceCtx;
    }
    if (_dataTraceCtx != nullptr) {
      _transportTrace.dataTraceRtn = traceDataChannel;
      _transportTrace.dataTraceCtx = _dataTraceCtx;
    }
  }
}

void VUZTransferEngine::startLegacyLogger(const void* logger, const std::string& logBase) {
  startLogger(std::string(), logBase);
  // The const is cast away because the engine's client context stores a mutable pointer.
  _legacyLogger = static_cast<DuroLogger*>(const_cast<void*>(logger));
  // This overwrites the this pointer that startLogger stored, so the logging routine receives the
  // DuroLogger itself.
  _clientContextLogger.clientDataCtx = _legacyLogger;
  // Without a logger the lines have nowhere to go.
  _clientContextLogger.logTraceRtn = _legacyLogger != nullptr ? legacy_clientLogFn : nullptr;
}

void VUZTransferEngine::setUpCoreCallBacks(CoreNotifyCallback notify,
                                           CoreErrorNotifyCallback errorNotify) {
  _cbCoreNotify = std::move(notify);
  _cbCoreErrorNotify = std::move(errorNotify);
  // ddsapi_core_notify finds this object through clientDataCtx and ends in
  // processCoreNotification.
  _clientContextNotify.clientDataCtx = this;
  _clientContextNotify.clientEventRtn = ddsapi_core_notify;
}

void VUZTransferEngine::setManifestComparatorCallback(ManifestComparatorCallback cb) {
  _cbManifestComparator = std::move(cb);
  _clientContextNotify.clientDataCtx = this;
}

void VUZTransferEngine::setFilterComparatorCallback(FilterComparatorCallback cb) {
  _cbFilterComparator = std::move(cb);
  _clientContextNotify.clientDataCtx = this;
}

void VUZTransferEngine::setFilterComparatorCallback(std::function<int(const char*)> cb) {
  // An empty function clears the filter, so createSession registers no upload filter.
  if (!cb) {
    setFilterComparatorCallback(FilterComparatorCallback());
    return;
  }
  setFilterComparatorCallback(FilterComparatorCallback(
      [fn = std::move(cb)](const char* name) { return static_cast<unsigned int>(fn(name)); }));
}

void VUZTransferEngine::setFileIOInterface(const cte_file_io_interface* fileIo) {
  _fileIO_itf = fileIo;
}

// ---- The session -----------------------------------------------------------------------------

bool VUZTransferEngine::createSession(vartable* varTable) {
  destroySession();
  CTE_SESSION session =
      cte_session(varTable, _logBase.c_str(), &_transportTrace, &_miob, &_clientContextNotify);
  if (session == nullptr)
    return false;
  // Engine callbacks are registered only when a comparator is set; an unset one leaves the
  // engine's default behaviour.
  if (_cbManifestComparator)
    set_file_manifest_callback(session, manifest_comparator);
  if (_cbFilterComparator)
    setUploadFileFilterCallback(session, uploadFilterComparator);
  if (_fileIO_itf != nullptr)
    set_file_io_interface(session, _fileIO_itf);
  {
    // The session is published under the lock, so acquireSession on other threads sees it only
    // after it is fully configured.
    std::lock_guard<std::mutex> lock(_sessionMutex);
    _session = session;
  }
  // A cancel that came before this session reaches it too. A cancel racing with this either
  // sees the flag set here or finds the session published above (both calling is harmless).
  if (_isCancelled.load())
    session_cancel(session);
  return true;
}

CTE_SESSION VUZTransferEngine::acquireSession() {
  std::lock_guard<std::mutex> lock(_sessionMutex);
  // A null session is not counted, which matches SessionUse calling releaseSession only for a
  // non-null one.
  if (_session != nullptr)
    ++_sessionUsers;
  return _session;
}

void VUZTransferEngine::releaseSession() {
  std::lock_guard<std::mutex> lock(_sessionMutex);
  // Wakes destroySession, which waits for the count to reach zero.
  if (--_sessionUsers == 0)
    _sessionIdle.notify_all();
}

bool VUZTransferEngine::isSessionValid() {
  std::lock_guard<std::mutex> lock(_sessionMutex);
  return _session != nullptr;
}

int VUZTransferEngine::sendProbe() {
  // Reads _session without the lock: only the worker thread, which alone changes it, calls this.
  if (_session == nullptr)
    return 63;
  return send_probe(_session);
}

int VUZTransferEngine::connect(VarTablePtr itcParameters) {
  if (_session == nullptr)
    return CTL_CHNL_CCONNECT_FAILED;
  set_control_channel_connect_timeout(_session, _defaultConnectTimeout);
  int result = CTL_CHNL_CCONNECT_FAILED;
  vartable* itc = itcParameters.get();
  // Each answer of CTL_CHNL_CCONNECT_FAILED means "try the next candidate", so the loop stops on
  // any other answer or once cancel() is seen.
  while (result == CTL_CHNL_CCONNECT_FAILED && !_isCancelled.load()) {
    // From the first call on, the session owns the table.
    itcParameters.release();
    result = connect_control_channel(_session, itc);
  }
  return result;
}

int VUZTransferEngine::transfer() {
  if (_session == nullptr)
    return -1;
  // The engine fills the server name, but only the return code is passed on.
  char serverName[kServerNameSize] = {};
  const int rc = perform_transfer(_session, serverName, sizeof serverName);
  return rc;
}

void VUZTransferEngine::cancel() {
  bool expected = false;
  // Only the call that flips false to true goes on, so the engine is asked to cancel at most once
  // from here.
  if (!_isCancelled.compare_exchange_strong(expected, true))
    return;
  SessionUse use(*this);
  if (use.session() != nullptr)
    session_cancel(use.session());
}

void VUZTransferEngine::destroySession() {
  CTE_SESSION session = nullptr;
  {
    std::unique_lock<std::mutex> lock(_sessionMutex);
    // After the swap, new acquireSession calls get null while existing users still hold the old
    // handle.
    std::swap(session, _session);
    // Calls of other threads still using the session end first; new ones find none.
    _sessionIdle.wait(lock, [this] { return _sessionUsers == 0; });
  }
  // Outside the lock: termination joins engine threads, whose callbacks may call in here.
  if (session != nullptr)
    session_terminate(session);
}

std::uint64_t VUZTransferEngine::setBandwidthThrottle(std::uint64_t bytesPerSecond) {
  msgbrkr_cmdbroadcast cmd{};
  // The cap keeps the int cast from overflowing; e.g. 5000000000 becomes 2147483647.
  cmd.throttle = static_cast<int>(bytesPerSecond > kMaxThrottle ? kMaxThrottle : bytesPerSecond);
  char hostName[NS_LOCALHOSTNAME_SIZE] = {};
  getlocalhostname(hostName);
  std::snprintf(cmd.issuer_name, sizeof cmd.issuer_name, "%s", hostName);

  managerResourceBandwidth* applied = nullptr;
  {
    SessionUse use(*this);
    if (use.session() == nullptr)
      return 0;
    // set_bandwidth allocates applied; it is freed below with std::free after the session use has
    // ended.
    set_bandwidth(use.session(), &cmd, &applied);
  }
  if (applied == nullptr)
    return 0;
  const std::int64_t bandwidth = applied->bandwidth;
  std::free(applied);
  // Bytes become bits: an applied 125000 bytes/s returns 1000000; a zero or negative bandwidth
  // returns 0.
  return bandwidth > 0 ? static_cast<std::uint64_t>(bandwidth) * 8U : 0U;
}

// ---- Statistics and lists --------------------------------------------------------------------

std::string VUZTransferEngine::dispositionStatus(int disposition) {
  switch (disposition) {
    case FTB_DISP_SKIP:
    case FTB_STATE_SKIPPED:
      return FileDispositionTypes::SKIPPED;
    case FTB_DISP_DELETE:
      return FileDispositionTypes::WAITING_TO_DELETE;
    case FTB_STATE_TRANSFERRED:
      return FileDispositionTypes::SUCCESS;
    case FTB_STATE_DELETED:
      return FileDispositionTypes::DELETED;
    case FTB_STATE_FAILED:
    case FTB_STATE_FAILED_ANSWER:
      return FileDispositionTypes::FAILED;
    // Any disposition not listed, including a plain send disposition, reads as still waiting to
    // send.
    default:
      return FileDispositionTypes::WAITING_TO_SEND;
  }
}

std::string VUZTransferEngine::fileTypeFromMode(unsigned int mode) {
  // 0xF000 masks the POSIX file-type bits; 0x4000 is a directory and 0xA000 a symbolic link. E.g.
  // mode 040755 (0x41ED) gives DIRECTORY.
  switch (mode & 0xF000U) {
    case 0x4000U:
      return FileTypes::DIRECTORY;
    case 0xA000U:
      return FileTypes::LINK;
    default:
      return FileTypes::FILE;
  }
}

std::uint64_t VUZTransferEngine::clampFileSize(double size) noexcept {
  // NaN is tested explicitly because every comparison with NaN is false and would skip both
  // guards.
  if (std::isnan(size) || size <= 0.0)
    return 0;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (size >= 18446744073709551616.0)
    return std::numeric_limits<std::uint64_t>::max();
  // Fractions are truncated: 1234.9 gives 1234.
  return static_cast<std::uint64_t>(size);
}

std::vector<FileStat> VUZTransferEngine::getTransferFileStats() {
  std::vector<FileStat> stats;
  // The list is freed when this pointer leaves scope, after its strings have been copied into
  // stats.
  const FileTransferStatsPtr list = getFileStats();
  for (const file_transfer_stats* item = list.get(); item != nullptr; item = item->fts_next) {
    FileStat stat;
    stat._fileName = item->fts_file_name != nullptr ? item->fts_file_name : "";
    stat._fileStatus = dispositionStatus(item->fts_disposition);
    stat._fileSize = clampFileSize(item->fts_file_size);
    stat._fileBytesTransferred = item->fts_bytes_transferred;
    // A zero type leaves _fileType at FileStat's default.
    if (item->fts_file_type != 0)
      stat._fileType = std::string(1, static_cast<char>(item->fts_file_type));
    stat._fileModTime = item->fts_mtime > 0 ? static_cast<std::uint64_t>(item->fts_mtime) : 0U;
    stats.push_back(std::move(stat));
  }
  return stats;
}

cte_stats_record VUZTransferEngine::getLatestRawStats() {
  cte_stats_record record;
  // Zeroing first means callers get a defined all-zero record when there is no session.
  std::memset(&record, 0, sizeof record);
  SessionUse use(*this);
  if (use.session() != nullptr)
    copy_stats(use.session(), &record);
  return record;
}

FileTransferStatsPtr VUZTransferEngine::getFileStats() {
  SessionUse use(*this);
  if (use.session() == nullptr)
    return nullptr;
  return FileTransferStatsPtr(get_file_transferred_stats(use.session()));
}

file_trans_block* VUZTransferEngine::retrieveFileCompletedList() {
  // This and the list calls below read _session unlocked, so they belong on the worker thread.
  if (_session == nullptr)
    return nullptr;
  return ::retrieveFileCompletedList(_session);
}

int VUZTransferEngine::setFileCompletedList(file_trans_block* list) {
  if (_session == nullptr)
    return 0;
  return ::setFileCompletedList(_session, list);
}

void VUZTransferEngine::clear_file_trans_block_list(file_trans_block* list) {
  ::clear_file_trans_block_list(list);
}

bool VUZTransferEngine::get_manifest_is_complete() {
  if (_session == nullptr)
    return false;
  return ::get_manifest_is_complete(_session) == 1;
}

void VUZTransferEngine::finalizeTransferStats(file_trans_block* /*list*/) {
  if (_session != nullptr)
    ::finalizeTransferStats(_session);
}

void VUZTransferEngine::buildFileCompletedList() {
  if (_session != nullptr)
    ::buildFileCompletedList(_session);
}

void VUZTransferEngine::rebuildTransferStatsFromList(cte_stats_record* rec,
                                                     file_trans_block* list) {
  // Note that the engine takes the list first and the record second; without a record nothing is
  // done.
  if (rec != nullptr)
    ::rebuildTransferStatsFromList(list, rec);
}

// ---- Bridge targets --------------------------------------------------------------------------

void VUZTransferEngine::processCoreNotification(int eventCode, void* eventData) {
  if (_cbCoreNotify)
    _cbCoreNotify(eventCode, eventData);
}

void VUZTransferEngine::processCoreErrorNotification(void* context, int messageId, int severity,
                                                     char* text, int length) {
  if (_cbCoreErrorNotify)
    _cbCoreErrorNotify(context, messageId, severity, text, length);
}

unsigned int VUZTransferEngine::processManifestCompare(file_trans_block* ftbp,
                                                       std::uint32_t prefilterDisposition) {
  // 2 (FTB_DISP_SEND) means transfer, which is the choice when no comparator can be asked.
  if (ftbp == nullptr || !_cbManifestComparator)
    return FTB_DISP_SEND;
  const file_header& header = ftbp->ftb_header;
  std::string name = header.file_name != nullptr ? header.file_name : "";
  // Backslashes become '/', e.g. "dir\\a.txt" becomes "dir/a.txt", so the comparator always sees
  // one separator style.
  for (char& c : name) {
    if (c == '\\')
      c = '/';
  }
  const std::uint64_t mtime =
      header.file_mtime > 0 ? static_cast<std::uint64_t>(header.file_mtime) : 0U;
  const FileManifestEntry entry(std::move(name), fileTypeFromMode(header.file_mode),
                                clampFileSize(header.file_size), mtime);
  return _cbManifestComparator(entry, prefilterDisposition);
}

bool VUZTransferEngine::processFilterCompare(const char* fileName) {
  // A null name or no filter keeps the path in the manifest.
  if (fileName == nullptr || !_cbFilterComparator)
    return true;
  return _cbFilterComparator(fileName) != 0;
}

}  // namespace Halvoric::Qrv
