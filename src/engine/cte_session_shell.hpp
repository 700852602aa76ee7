// The session shell's private pieces shared by cte_session.cpp, cte_session_connect.cpp and
// cte_session_control.cpp: its own state record (hung off the session block), the loop actions,
// the shortenable timings and the helpers one file calls in another. Not for other modules.
#ifndef FERRYBOX_ENGINE_CTE_SESSION_SHELL_HPP
#define FERRYBOX_ENGINE_CTE_SESSION_SHELL_HPP

#include <atomic>
#include <mutex>
#include <string>

#include "engine/cte_session_internal.hpp"

// What the shell keeps besides the session block's fields.
struct cte_shell_private {
  // Leaf mutex: taken after any session lock, never before one, and never held across anything
  // that waits except channel_abort_connection (which only takes the channel's close lock).
  // Guards the pointers a cancel may abort while
  // no session loop runs yet: the connecting entry's channels (re_channel), the control channel
  // between its hand-over and perform_transfer, and the data channel being opened.
  std::mutex connMutex;
  bool connectPhase = false;      // connect_control_channel .. perform_transfer's loop start
  CHANNEL openingData = nullptr;  // the data channel while it connects and logs on

  std::atomic<bool> loopRunning{false};           // perform_transfer's loop runs (or is about to)
  std::atomic<bool> terminatePosted{false};       // TERMINATE has been posted to the loop
  std::atomic<bool> nothingFoundReported{false};  // 41029 has been reported for this attempt
  std::atomic<bool> finishPosted{false};          // FINISH has been posted to the loop

  // Session loop thread only.
  bool activated = false;
  bool finished = false;
  bool terminated = false;
  timerEventId dataShutdownTimer = nullptr;  // FINISH: deferred data channel shutdown

  // The message block of the control channel's connectors: the session's own, with an error
  // routine that notes what kind of failure a connecting channel reported before passing the
  // message on (cte_session_connect.cpp). Set before the first connector starts.
  MIOB connectMiob{};
  std::atomic<unsigned> connectNotes{0};

  // Control lock.
  bool codeRecorded = false;  // a terminate_transfer with a code other than -1 was seen
  int udpSessionPort = 0;     // "udp_session_port: " (used with udp.use_portrange)
  const char* controlShutdownReason = "The transfer is terminating";
};

// Progress text lines.
#define SHELL_TEXT(miob, ...)                          \
  do {                                                 \
    const MIOB* miob_ = (miob);                        \
    if (miob_ != nullptr && miob_->textRtn != nullptr) \
      miob_->textRtn(miob_->textCtx, __VA_ARGS__);     \
  } while (0)

// Loop actions (codes of cs_loopNotifyEvent).
enum SHELL_LOOP_ACTIONS {
  SHELL_LOOP_ACTIVATE = 1,
  SHELL_LOOP_FINISH = 2,
  SHELL_LOOP_TERMINATE = 3,
};

// Timings (test settings; cte_session_set_timings_for_testing).
int shell_heartbeat_ms();
int shell_data_connect_ms();
int shell_drain_ms();

// The control channel log-on limit (ms).
constexpr int kShellLogonMs = 60000;

// cte_session_connect.cpp: ends the candidate's connectors (aborts their channels, joins their
// threads, closes what they left). No session lock held by the caller.
void shell_cleanup_fallback_entry(cte_session_blk* s, fallback_entry* fe);
// Cuts short a data channel being opened and, with `connecting`, every connect or log-on that
// no session loop would end: the current candidate's connectors and a control channel not yet
// running its loop (the connected event is posted). Any thread; any session lock may be held.
void shell_abort_connecting(cte_session_blk* s, bool connecting);

// cte_session_control.cpp.
void shell_loop_action(contextPointer ctx, int code, void* data, int sequence, notifyEventId id,
                       sevContextId sevId);
// The control channel's incoming and failure routines (context: the session; channel thread).
void shell_control_channel_incoming(void* ctx);
void shell_control_channel_failure(void* ctx);
// Closes the data channel, then the control channel (no session lock held by the caller).
void shell_close_channels(cte_session_blk* s);
// Removes the heartbeat, statistics and deferred-shutdown timers (no loop running, or on it).
void shell_remove_timers(cte_session_blk* s);

#endif  // FERRYBOX_ENGINE_CTE_SESSION_SHELL_HPP
