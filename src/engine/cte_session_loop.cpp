// The session loop: perform_transfer, the loop actions (activation, finish, terminate), the
// heartbeat and statistics timers, the completion check, terminate_transfer, session_cancel and
// send_agent_cmd.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "engine/cte_session_shell.hpp"
#include "messages/property_keys.hpp"
#include "runtime/common.hpp"

namespace {

constexpr int kMissedHeartbeatLimit = 3;

int64_t now_us() {
  int64_t t = 0;
  getustod(&t);
  return t;
}

// Hands the action code to the event loop as a notify event, which shell_loop_action receives.
// When the loop context or the notify event is missing, the request is dropped without notice.
void post_loop_action(cte_session_blk* s, int action) {
  if (s->cs_sevContext != nullptr && s->cs_loopNotifyEvent != nullptr) {
    sevPostNotifyEvent(s->cs_sevContext, s->cs_loopNotifyEvent, action, nullptr);
  }
}

// Sends one "stats_update:" line unless the transfer is complete.
void send_stats_line(cte_session_blk* s) {
  // The stats lock covers the completion check, the first-entry flag and the line build, so only
  // one line is ever marked first. It is released before the control lock is taken, so the two
  // locks are never held together here.
  session_lock_stats(s);
  if (session_transfer_complete(s)) {
    session_unlock_stats(s);
    return;
  }
  const bool first = s->cs_statsData.cs_firstStatsEntry != 0;
  s->cs_statsData.cs_firstStatsEntry = 0;
  session_refresh_sent_locked(s->cs_statsData);
  const std::string line =
      cte_build_stats_line(s->cs_config.cs_transferDirection, s->cs_statsData.cs_stats, first);
  session_unlock_stats(s);
  session_lock_control(s);
  if (s->cs_control.cs_controlChannel != nullptr) {
    channel_enqueue_msg(s->cs_control.cs_controlChannel, line.c_str());
  }
  session_unlock_control(s);
}

// Runs on each statistics period. The notification is posted even on the tick that finds the
// transfer complete, because send_stats_line only skips its line in that case. The timer then
// deregisters itself.
void stats_timer_callback(contextPointer ctx, timerEventId, sevContextId) {
  auto* s = static_cast<cte_session_blk*>(ctx);
  MIOB_TRACE(s->cs_miobp, "Peer statistics update timer callback invoked\n");
  send_stats_line(s);
  session_post_stats_notification(s);
  if (session_transfer_complete(s)) {
    safDeregisterTimerEvent(s->cs_sevContext, &s->cs_statsUpdateTimerEvent);
  }
  MIOB_TRACE(s->cs_miobp, "Peer statistics update timer callback complete\n");
}

// A heartbeat received since the last tick resets both counters. Otherwise the missing count
// grows, and with kMissedHeartbeatLimit at 3 the third silent tick in a row ends the session.
// terminate_transfer is called only after the control lock is released, because it takes that lock
// itself.
void heartbeat_timer_callback(contextPointer ctx, timerEventId, sevContextId) {
  auto* s = static_cast<cte_session_blk*>(ctx);
  const MIOB* m = s->cs_miobp;
  MIOB_TRACE(m, "Session heartbeat timer callback invoked\n");
  bool silent = false;
  session_lock_control(s);
  if (!session_transfer_complete(s)) {
    CTEControl& c = s->cs_control;
    if (c.cs_HeartbeatReceivedCount > 0) {
      c.cs_HeartbeatReceivedCount = 0;
      c.cs_missingHeartbeatCount = 0;
    } else if (++c.cs_missingHeartbeatCount >= kMissedHeartbeatLimit) {
      silent = true;
    }
    // The line goes only where the agent answers it; missed ticks count in every state, so a
    // server that stalls the launch is caught as well.
    if (!silent && c.cs_controlChannel != nullptr &&
        (c.cs_controlChannelState == CCH_INIT_2 || c.cs_controlChannelState == CCH_ACTIVE)) {
      channel_enqueue_msg(c.cs_controlChannel, cte_heartbeat_line().c_str());
    }
  }
  session_unlock_control(s);
  if (silent) {
    // Rounds the silent time up to whole seconds, widening to 64 bits first. For example, 2500 ms
    // times 3 is 7500, plus 999 gives 8499, divided by 1000 gives 8 seconds.
    const int seconds = static_cast<int>(
        (static_cast<int64_t>(shell_heartbeat_ms()) * kMissedHeartbeatLimit + 999) / 1000);
    MIOB_ERROR(m, 60065, "type='slave' host='%s' sec='%d'", session_server_name(s), seconds);
    terminate_transfer(s, CTE_CC_NO_HEARTBEAT);
  }
  MIOB_TRACE(m, "Session heartbeat timer callback completes\n");
}

// Does nothing when no data channel is open. When asked to cancel, the channel is cancelled before
// it is shut down, all under the data lock.
void shutdown_data_channel(cte_session_blk* s, const char* reason, bool cancel) {
  session_lock_data(s);
  CHANNEL ch = s->cs_data.cs_dataChannel;
  if (ch != nullptr) {
    if (cancel)
      channel_cancel(ch);
    channel_shutdown(ch, reason);
  }
  session_unlock_data(s);
}

// Fires once, from the drain timer that finish registers.
void deferred_data_shutdown(contextPointer ctx, timerEventId, sevContextId) {
  auto* s = static_cast<cte_session_blk*>(ctx);
  s->cs_shellPrivate->dataShutdownTimer = nullptr;  // one-shot: gone once it fired
  shutdown_data_channel(s, "All file transfers are complete", false);
}

// Activation happens at most once, and only when both the control channel and the data channel are
// active. If either is not ready, nothing is marked, so a later SHELL_LOOP_ACTIVATE request can
// try again.
void activate(cte_session_blk* s) {
  cte_shell_private* sh = s->cs_shellPrivate;
  if (sh->activated || session_transfer_complete(s))
    return;
  session_lock_control(s);
  const bool ready = s->cs_control.cs_controlChannelState == CCH_ACTIVE &&
                     s->cs_control.cs_dataChannelState == DCH_ACTIVE;
  session_unlock_control(s);
  if (!ready)
    return;
  sh->activated = true;
  activate_session(s);
}

// Runs at most once. It does nothing after terminate or after the transfer is complete. A download
// sends its last statistics line and notification before the state moves to waiting for the server
// agent's completion.
void finish(cte_session_blk* s) {
  cte_shell_private* sh = s->cs_shellPrivate;
  if (sh->finished || sh->terminated || session_transfer_complete(s))
    return;
  sh->finished = true;
  if (s->cs_config.cs_transferDirection == TRANSFER_RECEIVE) {
    send_stats_line(s);
    session_post_stats_notification(s);
  }
  set_session_state(s, SES_WAITING_SLAVE_AGENT_COMPLETION);
  // The data channel's output is switched off only after its queue had the drain limit to
  // leave (the last file-complete element of a download in particular); the terminate that
  // follows the server's completion command switches it off at once.
  if (safRegisterTimerEvent(s->cs_sevContext, static_cast<uint32_t>(shell_drain_ms()), 0,
                            deferred_data_shutdown, s, &sh->dataShutdownTimer) != 1) {
    shutdown_data_channel(s, "All file transfers are complete", false);
  }
  session_lock_stats(s);
  // The post-package line reports an error when any unrecovered error was counted.
  const bool error = s->cs_statsData.cs_stats.csr_unrecoveredErrorCount > 0;
  session_unlock_stats(s);
  session_lock_control(s);
  if (s->cs_control.cs_controlChannel != nullptr) {
    channel_enqueue_msg(s->cs_control.cs_controlChannel, cte_postpackage_line(error).c_str());
  }
  session_unlock_control(s);
}

// Acts only once, and only after terminate_transfer has marked the transfer complete. The pending
// drain timer is removed first so a deferred shutdown cannot fire afterwards. Both channels are
// then set to terminating, the data channel is shut down before the control channel, and sevAbort
// ends the loop that perform_transfer is waiting in.
void terminate(cte_session_blk* s) {
  cte_shell_private* sh = s->cs_shellPrivate;
  // A stale request left from an earlier candidate finds the transfer not complete.
  if (sh->terminated || !session_transfer_complete(s))
    return;
  sh->terminated = true;
  safDeregisterTimerEvent(s->cs_sevContext, &sh->dataShutdownTimer);
  session_lock_control(s);
  const int code = s->cs_completionCode;
  const char* reason = sh->controlShutdownReason;
  session_unlock_control(s);
  // Only a cancelled transfer has its channels cancelled; any other code shuts them down normally.
  const bool cancel = code == CTE_CC_CANCELLED;
  set_data_channel_state(s, DCH_TERMINATING);
  set_control_channel_state(s, CCH_TERMINATING);
  shutdown_data_channel(s, "The transfer is terminating", cancel);
  session_lock_control(s);
  CHANNEL ch = s->cs_control.cs_controlChannel;
  if (ch != nullptr) {
    // Queued lines (the cancel command among them) drain before the channel goes down.
    channel_shutdown(ch, reason);
    if (cancel)
      channel_cancel(ch);
  }
  session_unlock_control(s);
  sevAbort(s->cs_sevContext);
}

// Runs terminate_transfer on its own thread for session_cancel, so the caller does not wait for
// it.
int cancel_thread(void* arg) {
  auto* s = static_cast<cte_session_blk*>(arg);
  MIOB_TRACE(s->cs_miobp, "The session cancel thread starts\n");
  terminate_transfer(s, CTE_CC_CANCELLED);
  MIOB_TRACE(s->cs_miobp, "The session cancel thread terminates\n");
  return 0;
}

}  // namespace

// Dispatches the actions posted by post_loop_action on the event loop thread. Unknown codes are
// ignored.
void shell_loop_action(contextPointer ctx, int code, void*, int, notifyEventId, sevContextId) {
  auto* s = static_cast<cte_session_blk*>(ctx);
  switch (code) {
    case SHELL_LOOP_ACTIVATE:
      activate(s);
      break;
    case SHELL_LOOP_FINISH:
      finish(s);
      break;
    case SHELL_LOOP_TERMINATE:
      terminate(s);
      break;
    default:
      break;
  }
}

// This is a no-op without an event loop context. The shell-private drain timer is removed only
// when that block exists.
void shell_remove_timers(cte_session_blk* s) {
  if (s->cs_sevContext == nullptr)
    return;
  safDeregisterTimerEvent(s->cs_sevContext, &s->cs_heartbeatTimerEvent);
  safDeregisterTimerEvent(s->cs_sevContext, &s->cs_statsUpdateTimerEvent);
  if (s->cs_shellPrivate != nullptr) {
    safDeregisterTimerEvent(s->cs_sevContext, &s->cs_shellPrivate->dataShutdownTimer);
  }
}

// Each channel pointer and its message buffer are detached under their lock. Deregistering,
// freeing the buffer and closing happen after the lock is released. The control pointer is taken
// under connMutex as well, nested inside the control lock.
void shell_close_channels(cte_session_blk* s) {
  session_lock_data(s);
  CHANNEL data = s->cs_data.cs_dataChannel;
  s->cs_data.cs_dataChannel = nullptr;
  agent_msg* dataMsg = s->cs_data.cs_dataChannelActiveMsg;
  if (data != nullptr)
    s->cs_data.cs_dataChannelActiveMsg = nullptr;
  session_unlock_data(s);
  if (data != nullptr) {
    channel_deregister_incoming_callback(data, "Session is terminating");
    channel_deallocate_agent_msg_buffer(data, dataMsg);
    channel_close(data);
  }
  CHANNEL control = nullptr;
  session_lock_control(s);
  if (s->cs_shellPrivate != nullptr) {
    std::lock_guard<std::mutex> g(s->cs_shellPrivate->connMutex);
    control = s->cs_control.cs_controlChannel;
    s->cs_control.cs_controlChannel = nullptr;
  }
  agent_msg* msg = s->cs_control.cs_controlChannelActiveMsg;
  s->cs_control.cs_controlChannelActiveMsg = nullptr;
  session_unlock_control(s);
  if (control != nullptr) {
    channel_deregister_incoming_callback(control, "Session is terminating");
    channel_deallocate_agent_msg_buffer(control, msg);
    channel_close(control);
  }
}

// The completion code is recorded only by the first call with a code other than -1, and
// cs_completionCode is written only while it is still 0. Only the first call overall goes on to
// post the terminate action.
void terminate_transfer(cte_session_blk* s, int code) {
  if (s == nullptr || s->cs_shellPrivate == nullptr)
    return;
  cte_shell_private* sh = s->cs_shellPrivate;
  session_lock_control(s);
  // The first code other than -1 stays (a success reported by the server included).
  if (code != -1 && !sh->codeRecorded) {
    sh->codeRecorded = true;
    if (s->cs_completionCode == 0)
      s->cs_completionCode = code;
  }
  // The atomic exchange makes exactly one caller the first, even across threads.
  const bool first = !sh->terminatePosted.exchange(true);
  if (first) {
    MIOB_TRACE(s->cs_miobp, "Terminate transfer invoked with completion code %d\n", code);
    // The complete flag is stored before SHELL_LOOP_TERMINATE is posted, so terminate finds the
    // transfer complete and acts.
    __atomic_store_n(&s->cs_control.cs_transferComplete, 1, __ATOMIC_RELEASE);
  }
  session_unlock_control(s);
  if (!first)
    return;
  post_loop_action(s, SHELL_LOOP_TERMINATE);
  // A data channel being opened is cut short; without a running loop nothing else would end a
  // control channel connect or log-on in progress either.
  shell_abort_connecting(s, !sh->loopRunning.load());
}

// The report is issued once per session through the exchange. Without a shell-private block it is
// issued on every call.
void report_nothing_found(cte_session_blk* s) {
  if (s == nullptr)
    return;
  cte_shell_private* sh = s->cs_shellPrivate;
  if (sh != nullptr && sh->nothingFoundReported.exchange(true))
    return;
  MIOB_ERROR(s->cs_miobp, 41029, "%s", "");
}

// The session state and manifest flag are read under the control lock, then the counters under the
// stats lock. For an upload with 10 files and 2 directories to transfer, 8 transferred, 1 skipped,
// 1 failed and 2 directories transferred give 12, which is at least 12, so the check is met once
// the manifest is complete.
void active_completion_check(cte_session_blk* s) {
  if (s == nullptr || session_transfer_complete(s))
    return;
  session_lock_control(s);
  const int state = s->cs_control.cs_sessionState;
  const bool manifestComplete = s->cs_control.cs_manifest_is_complete != 0;
  session_unlock_control(s);

  bool met = false;
  session_lock_stats(s);
  cte_stats_record& st = s->cs_statsData.cs_stats;
  MIOB_TRACE(s->cs_miobp,
             "Active state completion check: session state=%s, files to transfer=%d, files "
             "transferred=%d, directories transferred=%d,                                files "
             "skipped=%d, directories skipped=%d, file failed=%d, directories failed=%d, "
             "file/directory missing=%d\n",
             session_state_text(state), st.csr_filesToTransfer, st.csr_filesTransferred,
             st.csr_directoriesTransferred, st.csr_filesSkipped, st.csr_directoriesSkipped,
             st.csr_failedFiles, st.csr_failedDirectories, st.csr_missingFilesOrDirs);
  const int filesDone = st.csr_filesTransferred + st.csr_filesSkipped + st.csr_failedFiles;
  const int dirsDone =
      st.csr_directoriesTransferred + st.csr_directoriesSkipped + st.csr_failedDirectories;
  if (s->cs_config.cs_transferDirection == TRANSFER_RECEIVE) {
    met = state == SES_WAITING_ACTIVE_STATE_COMPLETION && filesDone >= st.csr_filesToTransfer;
  } else {
    // Only a complete manifest says that nothing more is to come; a server that reported
    // "slave_done: " early must not leave the upload waiting either.
    met = (state == SES_ACTIVE || state == SES_WAITING_ACTIVE_STATE_COMPLETION) &&
          manifestComplete &&
          filesDone + dirsDone + st.csr_missingFilesOrDirs >=
              st.csr_filesToTransfer + st.csr_directoriesToTransfer;
  }
  // The end time is set here when the check is met; perform_transfer fills it only if it is still
  // 0.
  if (met)
    st.csr_transferEndTime = now_us();
  session_unlock_stats(s);
  // finishPosted makes sure SHELL_LOOP_FINISH is posted once, however many checks succeed.
  if (met && !s->cs_shellPrivate->finishPosted.exchange(true)) {
    post_loop_action(s, SHELL_LOOP_FINISH);
  }
}

// Marking the manifest complete can satisfy an upload's completion condition, so the check runs
// again right away.
void session_mark_manifest_complete(cte_session_blk* s) {
  session_lock_control(s);
  s->cs_control.cs_manifest_is_complete = 1;
  session_unlock_control(s);
  active_completion_check(s);
}

void session_request_activation(cte_session_blk* s) {
  post_loop_action(s, SHELL_LOOP_ACTIVATE);
}

// The period is in seconds, and anything not positive becomes 1; a period of 5 gives 5000 ms. Any
// earlier timer is removed first, so a restart never leaves two running.
void session_start_stats_timer(cte_session_blk* s) {
  const int period = s->cs_config.cs_statisticsPeriod > 0 ? s->cs_config.cs_statisticsPeriod : 1;
  const auto ms = static_cast<uint32_t>(period) * 1000u;
  safDeregisterTimerEvent(s->cs_sevContext, &s->cs_statsUpdateTimerEvent);
  safRegisterTimerEvent(s->cs_sevContext, ms, ms, stats_timer_callback, s,
                        &s->cs_statsUpdateTimerEvent);
}

// If the allocation fails, no notification is posted. The timestamp and sent counts are refreshed
// under the stats lock before copying. The copy is handed to session_post_notification and not
// freed here.
void session_post_stats_notification(cte_session_blk* s) {
  auto* copy = static_cast<cte_stats_record*>(malloc(sizeof(cte_stats_record)));
  if (copy == nullptr)
    return;
  session_lock_stats(s);
  s->cs_statsData.cs_stats.csr_timestamp = now_us();
  session_refresh_sent_locked(s->cs_statsData);
  *copy = s->cs_statsData.cs_stats;
  session_unlock_stats(s);
  session_post_notification(s, CLNT_STATISTICS, copy);
}

// Returns 1 only when the enqueue returns 1. The sequence number is taken and incremented under
// the control lock, and only when a control channel exists.
int send_agent_cmd(CTE_SESSION s, const char* text) {
  if (s == nullptr || text == nullptr)
    return 0;
  int rc = 0;
  session_lock_control(s);
  CHANNEL ch = s->cs_control.cs_controlChannel;
  if (ch != nullptr) {
    const std::string line = cte_format_agent_cmd(s->cs_control.cs_remote_command_sequence++, text);
    rc = channel_enqueue_msg(ch, line.c_str()) == 1 ? 1 : 0;
  }
  session_unlock_control(s);
  return rc;
}

// The probe is aborted first, so a probe in progress stops blocking. A repeated call, or one made
// after completion, only sets the cancelled flag.
void session_cancel(CTE_SESSION s) {
  if (s == nullptr)
    return;
  session_abort_probe(s);
  // The control lock is held from the check to the cancel thread's id being stored, so that
  // session_terminate (which marks the transfer complete first) either finds the thread to join
  // or makes this call do nothing.
  session_lock_control(s);
  const bool again = s->cs_control.cs_cancelled != 0;
  __atomic_store_n(&s->cs_control.cs_cancelled, 1, __ATOMIC_RELEASE);
  if (again || session_transfer_complete(s) != 0) {
    session_unlock_control(s);
    return;
  }
  // The cancel command carries the time in whole seconds. It is queued before the cancel thread
  // starts, so terminate's control shutdown drains it.
  const std::string cmd = cte_build_cancel_command(s->cs_config.cs_localHost, now_us() / 1000000);
  send_agent_cmd(s, cmd.c_str());
  const THREAD_ID t = start_thread(cancel_thread, s);
  if (t == THREADS_NONE) {
    MIOB_ERROR(s->cs_miobp, 41141, "%s", "");
    terminate_transfer(s, CTE_CC_CANCELLED);  // the cancel is never lost
    session_unlock_control(s);
    return;
  }
  s->cs_control.cs_cancelThread = t;
  session_unlock_control(s);
  // The warning goes out only after the control lock is released, and only when an error routine
  // is set.
  if (s->cs_miobp->errorRtn != nullptr) {
    s->cs_miobp->errorRtn(s->cs_miobp->errorCtx, 41140, SEV_WARN, nullptr, nullptr, "%s", "");
  }
}

// Returns the completion code. If no control channel exists or the transfer is already complete,
// it returns at once. Otherwise it sends the opening and execute lines, registers the incoming
// callback and heartbeat timer, and runs the event loop until terminate aborts it. Then it cleans
// up timers and channels.
int perform_transfer(CTE_SESSION s, char* serverName, int size) {
  if (s == nullptr)
    return CTE_CC_CONTROL_CHANNEL;
  cte_shell_private* sh = s->cs_shellPrivate;
  const MIOB* m = s->cs_miobp;
  // Copies the server name, cut to size minus 1 characters. Nothing is copied when the buffer is
  // null or size is not positive.
  auto copyName = [&] {
    if (serverName != nullptr && size > 0)
      snprintf(serverName, static_cast<size_t>(size), "%s", session_server_name(s));
  };

  session_lock_control(s);
  CHANNEL ch = s->cs_control.cs_controlChannel;
  if (ch == nullptr || session_transfer_complete(s)) {
    // Cancelled while connecting, or never connected: nothing is started.
    if (!sh->codeRecorded && s->cs_completionCode == 0) {
      s->cs_completionCode =
          s->cs_control.cs_cancelled != 0 ? CTE_CC_CANCELLED : CTE_CC_CONTROL_CHANNEL;
    }
    const int code = s->cs_completionCode;
    __atomic_store_n(&s->cs_control.cs_transferComplete, 1, __ATOMIC_RELEASE);
    session_unlock_control(s);
    copyName();
    return code;
  }
  // terminate_transfer reads loopRunning to decide whether shell_abort_connecting must also end a
  // control channel connect.
  sh->loopRunning = true;
  {
    std::lock_guard<std::mutex> g(sh->connMutex);
    sh->connectPhase = false;
  }

  // Opening lines, then the agent's start.
  std::vector<std::string> lines;
  bool ok = cte_build_vuz_lines(s->cs_config.cs_logBase, channel_get_protocol_version(ch),
                                s->cs_config.cs_localHost, s->cs_config.cs_localUser,
                                s->cs_config.cs_statisticsPeriod, lines) == CTE_LINE_OK;
  const int enc = s->cs_config.cs_encryptionMode;
  // An unsigned encryption mode starts in CCH_INIT; any other mode starts in
  // CCH_DISCONNECT_LAUNCH.
  set_control_channel_state(s, enc == CHNL_ENCRYPTION_UNSIGNED ? CCH_INIT : CCH_DISCONNECT_LAUNCH);
  const bool objectAgent =
      var_get(s->cs_config.cs_configTable, PROP_KEY_OBJECT_AGENT_PROFILE_NAME) != nullptr ||
      var_get(s->cs_config.cs_configTable, PROP_KEY_OBJECT_AGENT_PROFILE) != nullptr;
  if (objectAgent) {
    SHELL_TEXT(m, "Will execute Object agent\n");
  } else {
    SHELL_TEXT(m, "Will execute File agent\n");
  }
  const char* logging = var_get(s->cs_config.cs_configTable, PROP_KEY_LOGGING);
  // The trace option is on only for logging values "finer" or "finest", in any case.
  const bool traceOption = logging != nullptr && (strcasecmp(logging, "finer") == 0 ||
                                                  strcasecmp(logging, "finest") == 0);
  if (ok) {
    lines.push_back(
        cte_build_execute_line(objectAgent, s->cs_config.cs_transferDirection, enc, traceOption));
    for (const std::string& line : lines) {
      // A failed enqueue marks the start as failed, but the remaining lines are still queued.
      if (channel_enqueue_msg(ch, line.c_str()) != 1)
        ok = false;
    }
  }
  // The message buffer and the heartbeat and overflow counters are reset even when the start
  // failed.
  s->cs_control.cs_controlChannelActiveMsg = channel_allocate_agent_msg_buffer(ch);
  s->cs_control.cs_discardingOverflowMessage = 0;
  s->cs_control.cs_missingHeartbeatCount = 0;
  s->cs_control.cs_HeartbeatReceivedCount = 0;
  if (ok && channel_register_incoming_callback(ch, shell_control_channel_incoming, s) != 1) {
    ok = false;
  }
  const auto hb = static_cast<uint32_t>(shell_heartbeat_ms());
  // The heartbeat timer is registered whether or not the start succeeded.
  safRegisterTimerEvent(s->cs_sevContext, hb, hb, heartbeat_timer_callback, s,
                        &s->cs_heartbeatTimerEvent);
  session_unlock_control(s);
  // On failure, terminate_transfer posts the terminate action. The loop started next handles it,
  // and its sevAbort ends that loop.
  if (!ok) {
    MIOB_TRACE(m, "The agent start could not be sent on the control channel\n");
    terminate_transfer(s, CTE_CC_CONTROL_CHANNEL);
  }

  if (sevMainloop(s->cs_sevContext) != 0) {
    MIOB_TRACE(m, "The session event loop failed\n");
    terminate_transfer(s, CTE_CC_CONTROL_CHANNEL);
  }
  sh->loopRunning = false;

  // Timers are removed before the channels are closed.
  shell_remove_timers(s);
  shell_close_channels(s);
  copyName();
  __atomic_store_n(&s->cs_control.cs_transferComplete, 1, __ATOMIC_RELEASE);
  session_lock_control(s);
  const int code = s->cs_completionCode;
  session_unlock_control(s);
  if (code != 0) {
    SHELL_TEXT(m, "The transfer completed in error with completion code %d.\n", code);
  } else {
    SHELL_TEXT(m, "The transfer completed successfully\n");
  }
  session_lock_stats(s);
  // This fills the end time only when the completion check has not already set it, for example
  // after a failure or a cancel.
  if (s->cs_statsData.cs_stats.csr_transferEndTime == 0) {
    s->cs_statsData.cs_stats.csr_transferEndTime = now_us();
  }
  session_unlock_stats(s);
  return code;
}
