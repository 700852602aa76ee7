/*
 * Tests the classifier for control-channel lines. cte_classify_control_line maps one text line,
 * together with the control-channel state, session state and direction, to an action with an
 * optional argument, parsed number and completion code, so the same text can mean different things
 * in different states. Also covered are the completion code derived from a "complete" command and
 * file statistics, state names and their traces, host-name error texts and shouldRetry. Messages
 * and traces go to a Recorder's message block.
 */
#include "engine/cte_control_lines.hpp"

#include <gtest/gtest.h>

#include <string>

#include "session_cores_miob.hpp"

namespace {

using session_cores_test::Recorder;

constexpr int UP = 0;
constexpr int DOWN = 1;

// One expected classification. argument is "" and number is 0 when the line carries none.
struct Case {
  int controlState;
  int sessionState;
  int direction;
  std::string line;
  int action;
  std::string argument;
  int64_t number;
  int completion;
};

// The label names both states by their text, so a failing row shows the states it ran in.
void run(const Case& c) {
  const cte_control_line r =
      cte_classify_control_line(c.line, c.controlState, c.sessionState, c.direction);
  const std::string what = std::string(control_channel_state_text(c.controlState)) + " / " +
                           session_state_text(c.sessionState) + " / " + c.line;
  EXPECT_EQ(r.action, c.action) << what;
  EXPECT_EQ(std::string(r.argument), c.argument) << what;
  EXPECT_EQ(r.number, c.number) << what;
  EXPECT_EQ(r.completionCode, c.completion) << what;
}

// In the launch phase the text must match exactly once the line ending is removed, so adding "
// now" makes the line unexpected. reinitializeSSL counts only while waiting for the SSL reconnect.
// In CCH_INIT only the two # lines are recognised, and any other line is CLA_INIT_UNEXPECTED. An
// old-form line is judged by the text after mt=. "vuz_pc: " gives a process error, with the rest
// of the line as argument and completion 33, in every state except terminating.
TEST(CteControlLines, LaunchPhaseAndInitialisation) {
  const Case cases[] = {
      {CCH_DISCONNECT_LAUNCH, SES_INITIALIZING, UP, "launching execution interface\n",
       CLA_LAUNCHING, "", 0, 0},
      {CCH_DISCONNECT_LAUNCH, SES_INITIALIZING, UP, "launching execution interface now",
       CLA_UNEXPECTED, "", 0, 0},
      {CCH_DISCONNECT_LAUNCH, SES_INITIALIZING, UP, "#get_package", CLA_UNEXPECTED, "", 0, 0},
      {CCH_WAITING_SSL_RECONNECT, SES_INITIALIZING, UP, "reinitializeSSL\r\n", CLA_REINITIALIZE_SSL,
       "", 0, 0},
      {CCH_WAITING_SSL_DISCONNECT, SES_INITIALIZING, UP, "reinitializeSSL", CLA_UNEXPECTED, "", 0,
       0},
      {CCH_INIT, SES_INITIALIZING, UP, "#agent_do_heartbeats", CLA_AGENT_DO_HEARTBEATS, "", 0, 0},
      {CCH_INIT, SES_INITIALIZING, DOWN, "#get_package", CLA_GET_PACKAGE, "", 0, 0},
      {CCH_INIT, SES_INITIALIZING, UP, "Welcome banner", CLA_INIT_UNEXPECTED, "", 0, 0},
      {CCH_INIT, SES_INITIALIZING, UP, "#agent_heartbeat", CLA_INIT_UNEXPECTED, "", 0, 0},
      // Old-form lines are judged by their text.
      {CCH_INIT, SES_INITIALIZING, UP, "ms=agent si=\"x y\" mt=#get_package", CLA_GET_PACKAGE, "",
       0, 0},
      // Past post-package nothing is done; a process error or a raw message comes first
      // in every other state.
      {CCH_TERMINATING, SES_ACTIVE, UP, "vuz_pc: boom", CLA_NONE, "", 0, 0},
      {CCH_IDLE, SES_IDLE, UP, "vuz_pc: boom", CLA_PROCESS_ERROR, "boom", 0, 33},
      {CCH_ACTIVE, SES_ACTIVE, UP, "vuz_pc: failed", CLA_PROCESS_ERROR, "failed", 0, 33},
  };
  for (const Case& c : cases)
    run(c);
}

// A host name of up to 128 characters is accepted; 129 characters, an empty name or a blank give
// completion 26 and keep the text as argument. data_channel_port accepts 0 through 2147483647, and
// udp_session_port accepts 1 through 65535. Anything else, including a sign, trailing letters or
// nothing at all, gives CLA_BAD_NUMBER with completion 38. #agent_prepackage_fails carries
// completion 24.
TEST(CteControlLines, AgentStartLines) {
  const std::string host128(128, 'h');
  const std::string host129(129, 'h');
  const Case cases[] = {
      {CCH_INIT_2, SES_INITIALIZING, UP, "hostname: data.example", CLA_HOSTNAME, "data.example", 0,
       0},
      {CCH_INIT_2, SES_INITIALIZING, UP, "hostname: " + host128, CLA_HOSTNAME, host128, 0, 0},
      {CCH_INIT_2, SES_INITIALIZING, UP, "hostname: " + host129, CLA_HOSTNAME_INVALID, host129, 0,
       26},
      {CCH_INIT_2, SES_INITIALIZING, UP, "hostname: ", CLA_HOSTNAME_INVALID, "", 0, 26},
      {CCH_INIT_2, SES_INITIALIZING, UP, "hostname: a b", CLA_HOSTNAME_INVALID, "a b", 0, 26},
      {CCH_INIT_2, SES_INITIALIZING, UP, "data_channel_port: 7", CLA_DATA_CHANNEL_PORT, "7", 7, 0},
      {CCH_INIT_2, SES_INITIALIZING, UP, "data_channel_port: 2147483647", CLA_DATA_CHANNEL_PORT,
       "2147483647", 2147483647, 0},
      {CCH_INIT_2, SES_INITIALIZING, UP, "data_channel_port: 2147483648", CLA_BAD_NUMBER,
       "2147483648", 0, 38},
      {CCH_INIT_2, SES_INITIALIZING, UP, "data_channel_port: 12x", CLA_BAD_NUMBER, "12x", 0, 38},
      {CCH_INIT_2, SES_INITIALIZING, UP, "data_channel_port: ", CLA_BAD_NUMBER, "", 0, 38},
      {CCH_INIT_2, SES_INITIALIZING, UP, "data_channel_port: -1", CLA_BAD_NUMBER, "-1", 0, 38},
      {CCH_INIT_2, SES_INITIALIZING, UP, "udp_session_port: 40000", CLA_UDP_SESSION_PORT, "40000",
       40000, 0},
      {CCH_INIT_2, SES_INITIALIZING, UP, "udp_session_port: 0", CLA_BAD_NUMBER, "0", 0, 38},
      {CCH_INIT_2, SES_INITIALIZING, UP, "udp_session_port: 65536", CLA_BAD_NUMBER, "65536", 0, 38},
      {CCH_INIT_2, SES_INITIALIZING, UP, "#sid_acl_support", CLA_SID_ACL_SUPPORT, "", 0, 0},
      {CCH_INIT_2, SES_INITIALIZING, UP, "#agent_prepackage_fails", CLA_PREPACKAGE_FAILS, "", 0,
       24},
      {CCH_INIT_2, SES_INITIALIZING, UP, "#agent_started", CLA_AGENT_STARTED, "", 0, 0},
      // Lines of the active state are handled while starting too.
      {CCH_INIT_2, SES_INITIALIZING, UP, "#agent_heartbeat", CLA_HEARTBEAT, "", 0, 0},
      {CCH_INIT_2, SES_INITIALIZING, UP, "command: BROKERCMD <XMLCMD/>", CLA_BROKER_COMMAND,
       "<XMLCMD/>", 0, 0},
      // The start lines mean nothing once active.
      {CCH_ACTIVE, SES_ACTIVE, UP, "#agent_started", CLA_UNEXPECTED, "", 0, 0},
      {CCH_ACTIVE, SES_ACTIVE, UP, "hostname: x", CLA_UNEXPECTED, "", 0, 0},
  };
  for (const Case& c : cases)
    run(c);
}

// Lines starting with the escape byte and N then FILE_RENAMED_AT_TGT: report a rename with the
// rest as argument; other escape lines are plain control messages. "complete" becomes CLA_COMPLETE
// only in the two waiting session states, and elsewhere it is an ordinary agent command. Its
// number may be negative, and an unreadable or out-of-range number gives completion 38. The
// heartbeat must match exactly and is unexpected in post-package.
TEST(CteControlLines, ActiveLines) {
  const Case cases[] = {
      {CCH_ACTIVE, SES_ACTIVE, UP, "\x1bNFILE_RENAMED_AT_TGT:new/name (1).txt", CLA_FILE_RENAMED,
       "new/name (1).txt", 0, 0},
      {CCH_ACTIVE, SES_ACTIVE, UP, "\x1bXFILE_RENAMED_AT_TGT:x", CLA_CONTROL_MESSAGE, "", 0, 0},
      {CCH_ACTIVE, SES_ACTIVE, UP, "\x1bN other", CLA_CONTROL_MESSAGE, "", 0, 0},
      {CCH_ACTIVE, SES_ACTIVE, DOWN, "stats_update: tgtflbytes=5", CLA_STATS_IGNORED, "", 0, 0},
      {CCH_ACTIVE, SES_ACTIVE, UP, "command: BROKERCMD<XMLCMD/>", CLA_BROKER_COMMAND, "<XMLCMD/>",
       0, 0},
      {CCH_ACTIVE, SES_ACTIVE, UP, "command: BROKERCMD", CLA_BROKER_COMMAND, "", 0, 0},
      {CCH_ACTIVE, SES_ACTIVE, UP, "command: setbwlimits 5::", CLA_AGENT_COMMAND,
       "setbwlimits 5::", 0, 0},
      // "complete" ends the attempt only once the client waits for it.
      {CCH_ACTIVE, SES_ACTIVE, UP, "command: complete 0", CLA_AGENT_COMMAND, "complete 0", 0, 0},
      {CCH_ACTIVE, SES_WAITING_SLAVE_AGENT_COMPLETION, UP, "command: complete 0", CLA_COMPLETE,
       "complete 0", 0, 0},
      {CCH_ACTIVE, SES_WAITING_ACTIVE_STATE_COMPLETION, DOWN, "command: complete 5\r\n",
       CLA_COMPLETE, "complete 5", 5, 0},
      {CCH_ACTIVE, SES_WAITING_SLAVE_AGENT_COMPLETION, UP, "command: complete -1", CLA_COMPLETE,
       "complete -1", -1, 0},
      {CCH_ACTIVE, SES_WAITING_SLAVE_AGENT_COMPLETION, UP, "command: complete x",
       CLA_COMPLETE_UNREADABLE, "complete x", 0, 38},
      {CCH_ACTIVE, SES_WAITING_SLAVE_AGENT_COMPLETION, UP, "command: complete 99999999999",
       CLA_COMPLETE_UNREADABLE, "complete 99999999999", 0, 38},
      {CCH_ACTIVE, SES_WAITING_SLAVE_AGENT_COMPLETION, UP, "command: complete ",
       CLA_COMPLETE_UNREADABLE, "complete ", 0, 38},
      {CCH_ACTIVE, SES_ACTIVE, DOWN, "slave_done: 12", CLA_SLAVE_DONE, "12", 12, 0},
      {CCH_ACTIVE, SES_ACTIVE, DOWN, "slave_done: 1 2", CLA_SLAVE_DONE, "1 2", 0, 0},
      {CCH_ACTIVE, SES_ACTIVE, DOWN, "#agent_heartbeat", CLA_HEARTBEAT, "", 0, 0},
      {CCH_ACTIVE, SES_ACTIVE, DOWN, "#agent_heartbeat2", CLA_UNEXPECTED, "", 0, 0},
      {CCH_ACTIVE, SES_ACTIVE, DOWN, "", CLA_UNEXPECTED, "", 0, 0},
      {CCH_POSTPACKAGE, SES_ACTIVE, DOWN, "#agent_heartbeat", CLA_UNEXPECTED, "", 0, 0},
  };
  for (const Case& c : cases)
    run(c);
  // An unreadable slave_done number still gives CLA_SLAVE_DONE but clears numberValid. "0" counts
  // as valid, so a number of 0 alone does not mark a failure.
  const cte_control_line bad =
      cte_classify_control_line("slave_done: x", CCH_ACTIVE, SES_ACTIVE, DOWN);
  EXPECT_EQ(bad.action, CLA_SLAVE_DONE);
  EXPECT_FALSE(bad.numberValid);
  EXPECT_TRUE(cte_classify_control_line("slave_done: 0", CCH_ACTIVE, SES_ACTIVE, DOWN).numberValid);
}

// tgtflbytes and tgtrecvflbytes are read separately as unsigned 64-bit values; extra blanks after
// the colon are accepted. A value past 18446744073709551615, with trailing characters, negative or
// empty leaves its flag false. A key must stand as a whole word, so xtgtflbytes matches nothing.
TEST(CteControlLines, StatisticsFromTheServer) {
  struct StatsCase {
    std::string line;
    bool hasAcked;
    uint64_t acked;
    bool hasRecv;
    uint64_t recv;
  };
  const StatsCase cases[] = {
      {"stats_update: tgtflbytes=100 tgtrecvflbytes=200", true, 100, true, 200},
      {"stats_update: tgtrecvflbytes=7", false, 0, true, 7},
      {"stats_update:  tgtflbytes=18446744073709551615", true, 18446744073709551615ull, false, 0},
      {"stats_update: tgtflbytes=18446744073709551616", false, 0, false, 0},
      {"stats_update: tgtflbytes=12abc tgtrecvflbytes=-3", false, 0, false, 0},
      {"stats_update: tgtflbytes= tgtrecvflbytes=", false, 0, false, 0},
      {"stats_update: xtgtflbytes=5", false, 0, false, 0},
  };
  for (const StatsCase& c : cases) {
    const cte_control_line r = cte_classify_control_line(c.line, CCH_ACTIVE, SES_ACTIVE, UP);
    EXPECT_EQ(r.action, CLA_STATS_UPDATE) << c.line;
    EXPECT_EQ(r.hasNwacked, c.hasAcked) << c.line;
    EXPECT_EQ(r.nwacked, c.acked) << c.line;
    EXPECT_EQ(r.hasNwackedRecv, c.hasRecv) << c.line;
    EXPECT_EQ(r.nwackedRecv, c.recv) << c.line;
  }
}

TEST(CteControlLines, RawMessagesDecideTheirCompletion) {
  // Builds a raw message line whose fields are separated by the byte 0xFE, with only the message
  // id changing between rows.
  auto raw = [](const std::string& id) {
    return "_ms=srv\xFE_si=x\xFE_mid=" + id +
           "\xFE_sev=0\xFE_dt=2024/01/01\xFE_tm=00:00:00\xFE_pkg=\xFE\n";
  };
  struct RawCase {
    std::string line;
    int msgId;
    int completion;
  };
  // The message id picks the completion: 30011 gives 60, 41027 gives 33, 41128 gives 32, and any
  // other id gives 0. A non-numeric id reads as 0. The loop below checks that all three states
  // agree.
  const RawCase cases[] = {
      {raw("30011"), 30011, 60}, {raw("41027"), 41027, 33}, {raw("41128"), 41128, 32},
      {raw("41108"), 41108, 0},  {raw("abc"), 0, 0},
  };
  for (int state : {CCH_INIT, CCH_INIT_2, CCH_ACTIVE}) {
    for (const RawCase& c : cases) {
      const cte_control_line r = cte_classify_control_line(c.line, state, SES_ACTIVE, UP);
      EXPECT_EQ(r.action, CLA_RAW_MESSAGE) << c.line;
      EXPECT_EQ(r.msgId, c.msgId) << c.line;
      EXPECT_EQ(r.completionCode, c.completion) << c.line;
    }
  }
}

// A 0 exit code is never changed. Code 64 replaces the exit code when every failed file and
// directory is a permission error, for example 3 of 3 files, or 2 against 1 file plus 1 directory,
// and this rule wins over missing entries. Code 17 replaces it when nothing failed but entries are
// missing. An unreadable command gives 38 and message 41133 quoting it. The last call shows that a
// null message block still maps normally.
TEST(CteControlLines, CompletionCodeMapping) {
  struct MapCase {
    std::string command;
    int perms;
    int failed;
    int missing;
    int want;
    std::string trace;
    bool message;
    int failedDirs = 0;
  };
  const MapCase cases[] = {
      {"complete 5", 3, 3, 0, 64, "Switching exit code from: 5 to 64 due to permission errors\n",
       false},
      {"complete 5", 0, 0, 2, 17, "Switching exit code from: 5 to 17\n", false},
      {"complete 0", 3, 3, 2, 0, "", false},
      {"complete 5", 2, 3, 0, 5, "", false},
      {"complete 5", 0, 1, 2, 5, "", false},
      {"complete 5", 3, 3, 4, 64, "Switching exit code from: 5 to 64 due to permission errors\n",
       false},
      {"complete 5", 2, 1, 0, 64, "Switching exit code from: 5 to 64 due to permission errors\n",
       false, 1},
      {"complete 5", 1, 1, 0, 5, "", false, 1},
      {"complete 9", 0, 0, 0, 9, "", false},
      {"complete x", 0, 0, 0, 38, "", true},
      {"complete", 0, 0, 0, 38, "", true},
  };
  for (const MapCase& c : cases) {
    Recorder rec;
    cte_stats_record stats{};
    stats.csr_permsErrorCount = c.perms;
    stats.csr_failedFiles = c.failed;
    stats.csr_failedDirectories = c.failedDirs;
    stats.csr_missingFilesOrDirs = c.missing;
    EXPECT_EQ(cte_completion_from_command(c.command, stats, &rec.miob), c.want) << c.command;
    if (c.trace.empty())
      EXPECT_TRUE(rec.traces.empty()) << c.command;
    else
      EXPECT_EQ(rec.traces, std::vector<std::string>{c.trace}) << c.command;
    if (c.message) {
      ASSERT_EQ(rec.messages.size(), 1u);
      EXPECT_EQ(rec.messages[0].id, 41133u);
      EXPECT_EQ(rec.messages[0].params, "cmd='" + c.command + "'");
    } else {
      EXPECT_TRUE(rec.messages.empty()) << c.command;
    }
  }
  EXPECT_EQ(cte_completion_from_command("complete 5", cte_stats_record{}, nullptr), 5);
}

// Codes outside each state table give "unknown". Each trace function writes "The ... state is now:
// <text>" followed by a newline, and does nothing for a null message block.
TEST(CteControlLines, StateTextsAndTraces) {
  EXPECT_STREQ(session_state_text(SES_WAITING_ACTIVE_STATE_COMPLETION),
               "waiting active state completion");
  EXPECT_STREQ(session_state_text(6), "unknown");
  EXPECT_STREQ(session_state_text(-1), "unknown");
  EXPECT_STREQ(control_channel_state_text(CCH_INIT), "slave agent inititialization step 1");
  EXPECT_STREQ(control_channel_state_text(CCH_TERMINATING), "being terminated");
  EXPECT_STREQ(control_channel_state_text(9), "unknown");
  EXPECT_STREQ(data_channel_state_text(DCH_WAITING_STARTED),
               "waiting for the data channel started message");
  EXPECT_STREQ(data_channel_state_text(7), "unknown");
  Recorder rec;
  trace_session_state(&rec.miob, SES_ACTIVE);
  trace_control_channel_state(&rec.miob, CCH_INIT_2);
  trace_data_channel_state(&rec.miob, DCH_ACTIVE);
  trace_session_state(nullptr, SES_ACTIVE);
  const std::vector<std::string> want = {
      "The session state is now: active\n",
      "The session control channel state is now: slave agent inititialization step 2\n",
      "The session data channel state is now: active\n"};
  EXPECT_EQ(rec.traces, want);
}

// A name over 128 characters gets the length text, and any other bad name gets the invalid-name
// text. shouldRetry is true for 38 and -1 and false for every other code listed.
TEST(CteControlLines, HostNameErrorTextAndRetry) {
  EXPECT_EQ(
      cte_hostname_error_text(std::string(129, 'h')),
      "The channel target host name [" + std::string(129, 'h') + "] cannot be longer than 128\n");
  EXPECT_EQ(cte_hostname_error_text("a b"),
            "The channel target host name [a b] is not a valid host name\n");
  for (int code : {38, -1})
    EXPECT_TRUE(shouldRetry(code)) << code;
  for (int code : {0, 15, 41, 45, 59, 64})
    EXPECT_FALSE(shouldRetry(code)) << code;
}

}  // namespace
