// The engine session's control-channel states and the classification of the lines the server
// sends on the control channel, plus the mapping of the remote agent's completion code to the
// attempt's result.
//
// The classifier is pure: it looks at one line, the control channel state, the session state
// and the transfer direction, and says what the line asks for (an action with its argument).
// It changes nothing and reports nothing; the session acts on the result. Every number taken
// from a line is checked completely (digits only, within range); an unreadable number is its
// own action, never a silent 0. Any thread may call these functions.
#ifndef FERRYBOX_ENGINE_CTE_CONTROL_LINES_HPP
#define FERRYBOX_ENGINE_CTE_CONTROL_LINES_HPP

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/cte_stats_record.hpp"
#include "messages/miob.hpp"

// Session states, with their trace texts.
typedef enum SESSION_STATES {
  SES_IDLE = 0,                             // "idle"
  SES_INITIALIZING = 1,                     // "initializing"
  SES_ACTIVE = 2,                           // "active"
  SES_WAITING_ACTIVE_STATE_COMPLETION = 3,  // "waiting active state completion"
  SES_WAITING_SLAVE_AGENT_COMPLETION = 4,   // "waiting slave agent completion"
  SES_TERMINATING = 5,                      // "terminating"
} SESSION_STATES;

// Control channel states, with their trace texts.
typedef enum CONTROL_CHANNEL_STATES {
  CCH_IDLE = 0,                    // "idle"
  CCH_DISCONNECT_LAUNCH = 1,       // "disconnect launch"
  CCH_WAITING_SSL_DISCONNECT = 2,  // "waiting SSL disconnect"
  CCH_WAITING_SSL_RECONNECT = 3,   // "waiting SSL reconnect"
  CCH_INIT = 4,                    // "slave agent inititialization step 1"
  CCH_INIT_2 = 5,                  // "slave agent inititialization step 2"
  CCH_ACTIVE = 6,                  // "slave agent active"
  CCH_POSTPACKAGE = 7,             // "slave agent post-package"
  CCH_TERMINATING = 8,             // "being terminated"
} CONTROL_CHANNEL_STATES;

// Data channel states, with their trace texts.
typedef enum DATA_CHANNEL_STATES {
  DCH_IDLE = 0,                    // "idle"
  DCH_DISCONNECT_LAUNCH = 1,       // "disconnect launch"
  DCH_WAITING_SSL_DISCONNECT = 2,  // "waiting SSL disconnect"
  DCH_WAITING_SSL_RECONNECT = 3,   // "waiting SSL reconnect"
  DCH_WAITING_STARTED = 4,         // "waiting for the data channel started message"
  DCH_ACTIVE = 5,                  // "active"
  DCH_TERMINATING = 6,             // "being terminated"
} DATA_CHANNEL_STATES;

// Completion codes the control line handling produces.
#define CTE_CC_SUCCESS 0
#define CTE_CC_MISSING_ITEMS 17
#define CTE_CC_PREPACKAGE_FAILS 24
#define CTE_CC_BAD_DATA_HOST 26
#define CTE_CC_MSG_41128 32
#define CTE_CC_REMOTE_PROCESS_ERROR 33
#define CTE_CC_CONTROL_CHANNEL 38
#define CTE_CC_CHANNEL_READ 41
#define CTE_CC_NO_HEARTBEAT 45
#define CTE_CC_NOTHING_FOUND 58
#define CTE_CC_CANCELLED 59
#define CTE_CC_MSG_30011 60
#define CTE_CC_PERMISSIONS 64

#define CTE_DATA_HOST_MAX 128  // longest data channel host name the server may give

// Texts of the states; "unknown" for any other value.
[[nodiscard]] const char* session_state_text(int state);
[[nodiscard]] const char* control_channel_state_text(int state);
[[nodiscard]] const char* data_channel_state_text(int state);

// The state change traces: "The session state is now: %s\n", "The session control channel
// state is now: %s\n", "The session data channel state is now: %s\n". miob may be null.
void trace_session_state(const MIOB* miob, int state);
void trace_control_channel_state(const MIOB* miob, int state);
void trace_data_channel_state(const MIOB* miob, int state);

// What a control line asks for.
typedef enum CONTROL_LINE_ACTIONS {
  CLA_NONE = 0,             // nothing (the channel is past post-package)
  CLA_PROCESS_ERROR,        // "vuz_pc: ..." (the channel reports it): completion 33
  CLA_RAW_MESSAGE,          // a raw message: deliver it; msgId, completion 60/33/32 or 0
  CLA_LAUNCHING,            // "launching execution interface": -> CCH_WAITING_SSL_DISCONNECT
  CLA_REINITIALIZE_SSL,     // "reinitializeSSL": re-establish SSL as client
  CLA_AGENT_DO_HEARTBEATS,  // "#agent_do_heartbeats": accepted
  CLA_GET_PACKAGE,          // "#get_package": send the job description
  CLA_INIT_UNEXPECTED,      // another line while CCH_INIT: report it as information
  CLA_HOSTNAME,             // "hostname: <name>": argument is the data channel host
  CLA_HOSTNAME_INVALID,     // the name is empty, too long or not a host name: completion 26
  CLA_DATA_CHANNEL_PORT,    // "data_channel_port: <n>": number (0..2147483647)
  CLA_UDP_SESSION_PORT,     // "udp_session_port: <n>": number (1..65535)
  CLA_BAD_NUMBER,           // either of the two above with an unreadable number: 41133, 38
  CLA_SID_ACL_SUPPORT,      // "#sid_acl_support": ignored
  CLA_PREPACKAGE_FAILS,     // "#agent_prepackage_fails": message 41139, completion 24
  CLA_AGENT_STARTED,        // "#agent_started": -> CCH_ACTIVE
  CLA_CONTROL_MESSAGE,      // a line starting with ESC: trace it
  CLA_FILE_RENAMED,         // ESC "N..." with "FILE_RENAMED_AT_TGT:": argument after the tag
  CLA_STATS_UPDATE,         // "stats_update: " on an upload: fields below
  CLA_STATS_IGNORED,        // "stats_update: " on a download
  CLA_AGENT_COMMAND,        // "command: <text>" of no other kind: argument is the text
  CLA_BROKER_COMMAND,       // "command: BROKERCMD ...": argument after "BROKERCMD" and a blank
  CLA_COMPLETE,             // "command: complete <code>": number is the remote code
  CLA_COMPLETE_UNREADABLE,  // "command: complete <junk>": message 41133, completion 38
  CLA_SLAVE_DONE,           // "slave_done: <n>": number, numberValid false when unreadable
  CLA_HEARTBEAT,            // "#agent_heartbeat"
  CLA_UNEXPECTED,           // any other line
} CONTROL_LINE_ACTIONS;

// The classification of one line. Views point into the line given to the classifier.
struct cte_control_line {
  int action = CLA_NONE;
  std::string_view text;      // the line's text: CR/LF removed, an old-form line unwrapped
  std::string_view argument;  // see the actions
  int64_t number = 0;
  bool numberValid = false;
  int completionCode = 0;  // the code the action ends the attempt with; 0 none
  int msgId = 0;           // CLA_RAW_MESSAGE: the message id (0 when unreadable)
  // CLA_STATS_UPDATE: the fields found with a valid unsigned decimal value.
  bool hasNwacked = false;  // "tgtflbytes="
  uint64_t nwacked = 0;
  bool hasNwackedRecv = false;  // "tgtrecvflbytes="
  uint64_t nwackedRecv = 0;
};

// Classifies one line read from the control channel (a trailing LF and CRs at its end are
// ignored) in control channel state `controlState` (CONTROL_CHANNEL_STATES), session state
// `sessionState` (SESSION_STATES) and direction (0 upload, 1 download).
//   - Any state past CCH_POSTPACKAGE: CLA_NONE.
//   - In every other state a "vuz_pc: " line and a raw message come first; an old-form line
//     (ms=... si="..." mt=<text>) is then judged by its text.
//   - CCH_DISCONNECT_LAUNCH: "launching execution interface"; CCH_WAITING_SSL_RECONNECT:
//     "reinitializeSSL"; CCH_INIT: "#agent_do_heartbeats", "#get_package", else
//     CLA_INIT_UNEXPECTED; CCH_INIT_2: "hostname: ", "data_channel_port: ",
//     "udp_session_port: ", "#sid_acl_support", "#agent_prepackage_fails", "#agent_started",
//     else as CCH_ACTIVE; CCH_ACTIVE: ESC lines, "stats_update: ", "command: ",
//     "slave_done: ", "#agent_heartbeat". Other lines: CLA_UNEXPECTED.
//   - "command: complete <code>" ends the attempt in SES_WAITING_SLAVE_AGENT_COMPLETION and
//     also in SES_WAITING_ACTIVE_STATE_COMPLETION (a server that sends "slave_done: " before
//     the client has finished must not leave the attempt waiting forever); in other session
//     states it is an ordinary agent command.
[[nodiscard]] cte_control_line cte_classify_control_line(std::string_view line, int controlState,
                                                         int sessionState, int direction);

// The attempt's result for the remote agent's code: a non-zero code becomes 64 when the
// permission error count is positive and equals the failed file count (trace "Switching exit
// code from: %d to %d due to permission errors\n"), otherwise 17 when files or folders were
// missing and no file failed (trace "Switching exit code from: %d to %d\n"); else it stays.
[[nodiscard]] int cte_map_completion_code(int remoteCode, const cte_stats_record& stats,
                                          const MIOB* miob);

// The result for a "complete" command: `command` is the text after "command: " (for example
// "complete 5"). An unreadable code reports message 41133 with "cmd='%s'" and gives 38;
// otherwise cte_map_completion_code.
[[nodiscard]] int cte_completion_from_command(std::string_view command,
                                              const cte_stats_record& stats, const MIOB* miob);

// Parses a whole text as a signed decimal int (optional "-", digits, trailing blanks allowed).
[[nodiscard]] bool cte_parse_int(std::string_view text, int64_t minValue, int64_t maxValue,
                                 int64_t& out);

// The text of the message 60148 for a data host name that is too long or not a host name:
// "The channel target host name [%s] cannot be longer than %d\n" for a long name, else "The
// channel target host name [%s] is not a valid host name\n" (the name cut to 256 bytes).
[[nodiscard]] std::string cte_hostname_error_text(std::string_view name);

// True for the codes after which the probe's pass loop tries again: 38 and -1.
[[nodiscard]] bool shouldRetry(int code);

#endif  // FERRYBOX_ENGINE_CTE_CONTROL_LINES_HPP
