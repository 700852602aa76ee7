// The session block's life, its locks, its state changes and its notifications.
#include <cstdarg>
#include <cstdlib>
#include <new>

#include "engine/cte_session_internal.hpp"

namespace {

// Lock orders checked in debug builds: fallback -> data -> control -> lists -> stats.
constexpr unsigned kOrderFallback = 1;
// Each rank is set on its lock by make_lock, so a thread holding several session locks must take
// them in rising rank.
constexpr unsigned kOrderData = 2;
constexpr unsigned kOrderControl = 3;
constexpr unsigned kOrderLists = 4;
constexpr unsigned kOrderStats = 5;

// Do-nothing routines for fill_miob: the message routine takes the error and info slots, the trace
// routine takes the trace and text slots.
void ignore_msg(void*, unsigned int, int, const char*, const char*, const char*, ...) {}
void ignore_trace(void*, const char*, ...) {}

// Copies the caller's block when there is one. Then it fills each of errorRtn, infoRtn, traceRtn
// and textRtn that is still null, so later calls through these four never meet a null routine.
void fill_miob(MIOB& out, const MIOB* in) {
  if (in != nullptr)
    out = *in;
  if (out.errorRtn == nullptr)
    out.errorRtn = ignore_msg;
  if (out.infoRtn == nullptr)
    out.infoRtn = ignore_msg;
  if (out.traceRtn == nullptr)
    out.traceRtn = ignore_trace;
  if (out.textRtn == nullptr)
    out.textRtn = ignore_trace;
}

// Waits with no limit (-1). The per-step traces appear only when cs_lockTrace is set, but an
// aborted wait is always traced and then returns.
void take(cte_session_blk* s, LOCK_ID lock, const char* name) {
  if (s->cs_lockTrace)
    MIOB_TRACE(s->cs_miobp, "Waiting for the session %s lock\n", name);
  if (wait_for_lock(lock, -1) != THREAD_WAIT_DONE) {
    MIOB_TRACE(s->cs_miobp, "The wait for the session %s lock was aborted\n", name);
    return;
  }
  if (s->cs_lockTrace)
    MIOB_TRACE(s->cs_miobp, "Obtained for the session %s lock\n", name);
}

void give(cte_session_blk* s, LOCK_ID lock, const char* name) {
  if (s->cs_lockTrace)
    MIOB_TRACE(s->cs_miobp, "Releasing the session  %s lock\n", name);
  release_lock(lock);
}

// The order is set only on a created lock. A failed create comes back as THREADS_NONE for
// cte_session_alloc_blk to check.
LOCK_ID make_lock(unsigned order) {
  LOCK_ID lock = create_lock(0);
  if (lock != THREADS_NONE)
    set_lock_order(lock, order);
  return lock;
}

// Resets the handle to THREADS_NONE, so a repeat call does nothing and a partly built block can be
// freed.
void destroy_lock_if(LOCK_ID& lock) {
  if (lock != THREADS_NONE)
    destroy_lock(lock);
  lock = THREADS_NONE;
}

void destroy_event_if(EVENT_ID& ev) {
  if (ev != THREADS_NONE)
    destroy_event(ev);
  ev = THREADS_NONE;
}

}  // namespace

// Builds a block for one transfer direction. The control-channel connect timeout defaults to 15
// and the statistics period to 1. It returns null if the allocation fails or if any lock or event
// cannot be made, and in that case frees whatever was created.
cte_session_blk* cte_session_alloc_blk(MIOB* miobp, int direction) {
  auto* s = new (std::nothrow) cte_session_blk{};
  if (s == nullptr)
    return nullptr;
  fill_miob(s->cs_miob, miobp);
  // The routines are read through the block's own copy, so the caller's MIOB need not outlive the
  // session.
  s->cs_miobp = &s->cs_miob;
  s->cs_config.cs_transferDirection = direction;
  s->cs_config.cs_controlChannelConnectTimeout = 15;
  s->cs_config.cs_statisticsPeriod = 1;
  populate_default_io_interface(&s->cs_config.cs_file_io_interface, nullptr);
  s->cs_control.cs_cancelThread = THREADS_NONE;
  s->cs_data.cs_dataElementThread = THREADS_NONE;
  // -1 and THREADS_NONE mark fields with nothing assigned yet. The stream loop also gives each of
  // the two streams its index and a back-pointer to the session.
  s->cs_data.cs_manifestStreamId = -1;
  for (int i = 0; i < 2; ++i) {
    s->cs_streams[i].str_id = i;
    s->cs_streams[i].str_session = s;
    s->cs_streams[i].str_workThreadId = THREADS_NONE;
    s->cs_streams[i].str_workThreadEvent = THREADS_NONE;
    s->cs_streams[i].str_fileFd = -1;
  }
  s->cs_statsData.cs_firstStatsEntry = 1;
  s->cs_fallbackLock = make_lock(kOrderFallback);
  s->cs_data._lock = make_lock(kOrderData);
  s->cs_control._lock = make_lock(kOrderControl);
  s->cs_lists._lock = make_lock(kOrderLists);
  s->cs_statsData._lock = make_lock(kOrderStats);
  s->cs_control.cs_controlChannelConnectedEvent = create_event();
  s->cs_data.cs_debQueueEvent = create_event();
  // All seven handles are checked after every create has run. cte_session_free_blk handles any mix
  // of created and failed handles because its helpers skip THREADS_NONE.
  if (s->cs_fallbackLock == THREADS_NONE || s->cs_data._lock == THREADS_NONE ||
      s->cs_control._lock == THREADS_NONE || s->cs_lists._lock == THREADS_NONE ||
      s->cs_statsData._lock == THREADS_NONE ||
      s->cs_control.cs_controlChannelConnectedEvent == THREADS_NONE ||
      s->cs_data.cs_debQueueEvent == THREADS_NONE) {
    cte_session_free_blk(s);
    return nullptr;
  }
  return s;
}

// Accepts null. Events are destroyed first, then the five locks, each only if it was created.
void cte_session_free_blk(cte_session_blk* s) {
  if (s == nullptr)
    return;
  destroy_event_if(s->cs_control.cs_controlChannelConnectedEvent);
  destroy_event_if(s->cs_data.cs_debQueueEvent);
  destroy_lock_if(s->cs_fallbackLock);
  destroy_lock_if(s->cs_data._lock);
  destroy_lock_if(s->cs_control._lock);
  destroy_lock_if(s->cs_lists._lock);
  destroy_lock_if(s->cs_statsData._lock);
  delete s;
}

// Named wrappers over take and give. Each pair works on one lock, and the names appear in the lock
// traces.
void session_lock_fallback(cte_session_blk* s) {
  take(s, s->cs_fallbackLock, "fallback");
}
void session_unlock_fallback(cte_session_blk* s) {
  give(s, s->cs_fallbackLock, "fallback");
}
void session_lock_control(cte_session_blk* s) {
  take(s, s->cs_control._lock, "control");
}
void session_unlock_control(cte_session_blk* s) {
  give(s, s->cs_control._lock, "control");
}
void session_lock_data(cte_session_blk* s) {
  take(s, s->cs_data._lock, "data");
}
void session_unlock_data(cte_session_blk* s) {
  give(s, s->cs_data._lock, "data");
}
void session_lock_lists(cte_session_blk* s) {
  take(s, s->cs_lists._lock, "lists");
}
void session_unlock_lists(cte_session_blk* s) {
  give(s, s->cs_lists._lock, "lists");
}
void session_lock_stats(cte_session_blk* s) {
  take(s, s->cs_statsData._lock, "stats");
}
void session_unlock_stats(cte_session_blk* s) {
  give(s, s->cs_statsData._lock, "stats");
}

// For codes at or above CLNT_STATISTICS, data is heap memory. It is freed here when there is no
// notification context or when post_notification does not return 1. Data for lower codes is never
// freed here.
void session_post_notification(cte_session_blk* s, int code, void* data) {
  const bool owned = code >= CLNT_STATISTICS;
  if (s->cs_ntfyContext == nullptr || post_notification(s->cs_ntfyContext, s, data, code) != 1) {
    if (owned)
      free(data);
  }
}

namespace {

// One state change: the field under the control lock, its trace, its notification.
void change_state(cte_session_blk* s, int CTEControl::*field, int state,
                  void (*trace)(const MIOB*, int), int notification) {
  // Only the write is done under the control lock; the trace and the notification run after it is
  // released. For example, set_session_state(s, SES_INITIALIZING) stores cs_sessionState and then
  // posts CLNT_SESSION_STATUS with the state packed by NOTIFY_INT_DATA.
  session_lock_control(s);
  s->cs_control.*field = state;
  session_unlock_control(s);
  trace(s->cs_miobp, state);
  session_post_notification(s, notification, NOTIFY_INT_DATA(state));
}

}  // namespace

void set_session_state(cte_session_blk* s, int state) {
  change_state(s, &CTEControl::cs_sessionState, state, trace_session_state, CLNT_SESSION_STATUS);
}

void set_control_channel_state(cte_session_blk* s, int state) {
  change_state(s, &CTEControl::cs_controlChannelState, state, trace_control_channel_state,
               CLNT_CONTROL_CHANNEL_STATUS);
}

void set_data_channel_state(cte_session_blk* s, int state) {
  change_state(s, &CTEControl::cs_dataChannelState, state, trace_data_channel_state,
               CLNT_DATA_CHANNEL_STATUS);
}

// Uses the current fallback entry's server name. It returns a fixed text when there is no current
// entry or its name is empty.
const char* session_server_name(cte_session_blk* s) {
  const fallback_entry* fe = s->cs_fallbackCurrent;
  if (fe == nullptr || fe->fe_serverName.empty())
    return "Unknown host name";
  return fe->fe_serverName.c_str();
}

// The acquire load pairs with the release stores that the connect code makes when it sets or
// clears the flag.
int session_transfer_complete(cte_session_blk* s) {
  return __atomic_load_n(&s->cs_control.cs_transferComplete, __ATOMIC_ACQUIRE);
}
