// The control channel: its incoming routine (line assembly and the per-state dispatch), the job
// description with the initial bandwidth, the opening of the data channel, and the failure
// routines of both channels.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cte_session_shell.hpp"
#include "engine/msgbrkr_cmds.hpp"
#include "engine/xml_message_processor.hpp"
#include "messages/property_keys.hpp"
#include "messages/vuz_msg.hpp"
#include "runtime/common.hpp"

namespace {

int64_t now_us() {
  int64_t t = 0;
  getustod(&t);
  return t;
}

// Rewinds the line buffer to empty with its full CHANNEL_MSG_BUFFER_SIZE capacity, so the next
// channel_readline writes from msg_data again. It is called after every whole line and after every
// overflow.
void reset_line_buffer(agent_msg* msg) {
  msg->msg_ptr = msg->msg_data;
  msg->msg_remLen = CHANNEL_MSG_BUFFER_SIZE;
  msg->msg_length = 0;
  msg->msg_data[0] = '\0';
}

// A raw message from the server goes through the message module when the block's routine is
// the module's own; otherwise it is traced. A catalogue text's references to the channel and
// the server that the message does not carry are filled with the ones it came on.
void deliver_raw_message(cte_session_blk* s, const char* text) {
  const MIOB* m = s->cs_miobp;
  if (m->errorRtn == msg_stdout_cb && m->errorCtx != nullptr) {
    const char* server = session_server_name(s);
    // All three known values come from the same server name. The count passed is taken from the
    // array's size, so adding an entry keeps it right.
    const msg_value known[] = {{"type", "control"}, {"server", server}, {"host", server}};
    msg_print_raw_ex(static_cast<MSG_CTX>(m->errorCtx), text, known,
                     static_cast<int>(sizeof known / sizeof known[0]));
  } else {
    MIOB_TRACE(m, "Raw message received on the control channel: %s\n", text);
  }
}

// "#get_package": the job description, the initial bandwidth, CCH_INIT_2. Control lock held.
void send_job_description(cte_session_blk* s, CHANNEL ch) {
  const MIOB* m = s->cs_miobp;
  cte_job_settings js;
  js.direction = s->cs_config.cs_transferDirection;
  // True only when a current fallback entry exists and it uses UDP. With no current entry the job
  // is not marked as a UDP candidate.
  js.udpCandidate =
      s->cs_fallbackCurrent != nullptr && s->cs_fallbackCurrent->fe_protocol == CHNL_PROTOCOL_UDP;
  js.bandwidthThrottle = s->cs_control.cs_bandwidthThrottle;
  js.retries = s->cs_config.cs_fileRetryCount;
  js.localHost = s->cs_config.cs_localHost;
  js.localUser = s->cs_config.cs_localUser;
  js.serverName = session_server_name(s);
  js.engineUser = s->cs_config.cs_agentUserName;
  const char* dest = var_get(s->cs_config.cs_configTable, PROP_KEY_DESTINATION_DIR);
  // A configuration table without the destination property sends "/" as the destination directory.
  js.destinationDir = dest != nullptr ? dest : "/";
  js.cleanedDestination = s->cs_config.cs_destinationDir;
  js.sourceDir = s->cs_config.cs_sourceDir;
  js.packageId = s->cs_config.cs_packageId;
  js.sessionId = s->cs_config.cs_sessionId;
  // Runs last, on the settings filled in above, with the configuration table and the ITC
  // parameters.
  cte_load_job_settings(s->cs_config.cs_configTable, s->cs_config.cs_itcParameters, js);

  std::vector<std::string> lines;
  const char* bad = nullptr;
  // On failure, bad may name the offending value. When it stays null, the trace says "a value"
  // instead.
  const int rc = cte_build_job_description(js, lines, &bad);
  if (rc != CTE_LINE_OK) {
    MIOB_TRACE(m, "The job description cannot be sent: %s is %s\n",
               bad != nullptr ? bad : "a value",
               rc == CTE_LINE_TOO_LONG ? "too long" : "not acceptable");
    terminate_transfer(s, CTE_JOB_COMPLETION_FAILED);
    return;
  }
  // Lines are queued in order. The first one that cannot be queued ends the transfer, and the
  // lines before it stay queued. The initial bandwidth and CCH_INIT_2 are reached only when every
  // line was queued.
  for (const std::string& line : lines) {
    if (channel_enqueue_msg(ch, line.c_str()) != 1) {
      MIOB_TRACE(m, "The job description could not be queued on the control channel\n");
      terminate_transfer(s, CTE_JOB_COMPLETION_FAILED);
      return;
    }
  }
  session_send_initial_bandwidth(s);
  set_control_channel_state(s, CCH_INIT_2);
}

// Failure callback that open_data_channel registers on the data channel, with the session as its
// context. Once the transfer is complete a failure is only traced. Otherwise it reports 41112 and
// ends the attempt with CTE_CC_CHANNEL_READ.
void data_channel_failure(void* ctx) {
  auto* s = static_cast<cte_session_blk*>(ctx);
  MIOB_TRACE(s->cs_miobp, "The data channel failure callback is invoked\n");
  if (session_transfer_complete(s))
    return;
  MIOB_ERROR(s->cs_miobp, 41112, "server='%s' err='%s'", session_server_name(s),
             "The data channel failed");
  terminate_transfer(s, CTE_CC_CHANNEL_READ);
}

// Publishes the data channel being connected, or null when none is, under connMutex. Callers clear
// it before closing the channel and before handing the channel to the session.
void set_opening(cte_session_blk* s, CHANNEL ch) {
  std::lock_guard<std::mutex> g(s->cs_shellPrivate->connMutex);
  s->cs_shellPrivate->openingData = ch;
}

// "data_channel_port: " n. Runs on the control channel's thread without any session lock: the
// connect and the log-on may take a while and a cancel must be able to cut them short.
void open_data_channel(cte_session_blk* s, int n) {
  const MIOB* m = s->cs_miobp;
  // Under the fallback lock the relay entry, protocol and server name are copied. The connect then
  // works only on these copies after the lock is released.
  session_lock_fallback(s);
  fallback_entry* fe = s->cs_fallbackCurrent;
  const int index = fe != nullptr ? fe->fe_relayIndex : -1;
  relay_entry re{};
  int protocol = 0;
  std::string serverName;
  // A missing entry or an index outside 0..fe_relayCount-1 leaves protocol at 0. That case ends
  // the attempt with code 11 before any channel exists.
  if (fe != nullptr && index >= 0 && index < fe->fe_relayCount) {
    re = fe->fe_relays[static_cast<size_t>(index)];
    protocol = fe->fe_protocol;
    serverName = fe->fe_serverName;
  }
  session_unlock_fallback(s);
  if (protocol == 0) {
    terminate_transfer(s, 11);
    return;
  }
  const char* protocolName = cte_protocol_name(protocol);
  MIOB_TRACE(m, "Establishing the %s data channel (%d)\n", protocolName, index);

  // For UDP, n is stored as the server cid before the UDP parameters are copied, so the copy
  // carries it. Everything needed later is copied so the control lock is not held during the
  // connect.
  session_lock_control(s);
  if (protocol == CHNL_PROTOCOL_UDP)
    s->cs_control.cs_udpTransportParam.udpServerCid = n;
  const udp_transport_param udp = s->cs_control.cs_udpTransportParam;
  const std::string dataHost =
      s->cs_control.cs_dataTargetHost != nullptr ? s->cs_control.cs_dataTargetHost : "";
  const std::string proxy = s->cs_control.cs_httpProxySpec;
  const int udpSessionPort = s->cs_shellPrivate->udpSessionPort;
  const int64_t start = s->cs_control.cs_controlChannelStartTime;
  session_unlock_control(s);

  // An empty dataHost, meaning no hostname line was received, falls back to the fallback entry's
  // server name.
  const std::string host = dataHost.empty() ? serverName : dataHost;
  CHANNEL ch =
      channel_create("data", host.c_str(), CHNL_AUTHENTICATION_ITC, s->cs_config.cs_encryptionMode,
                     s->cs_config.cs_sslContext, s->cs_config.cs_transportTrace.dataTraceRtn,
                     s->cs_config.cs_transportTrace.dataTraceCtx, s->cs_miobp);
  if (ch == nullptr) {
    terminate_transfer(s, 11);
    return;
  }
  // The buffer pool is created once per session. If creating it fails, the new channel is closed
  // before the attempt ends.
  if (s->cs_data.cs_dataChannelBufferPool == nullptr && data_create_buffer_pool(s) != 1) {
    channel_close(ch);
    terminate_transfer(s, 11);
    return;
  }
  if (protocol == CHNL_PROTOCOL_UDP) {
    channel_set_udp_transport_parameter(ch, &udp);
  } else if (protocol == CHNL_PROTOCOL_HTTP && !proxy.empty()) {
    channel_set_http_transport_parameter(ch, proxy.c_str());
  }

  // A relay name different from the target means a relayed connect. For example, relay "r1" and
  // target "srv" connect to r1 at re_port. Equal names connect to dataHost or the relay name. With
  // UDP, the direct UDP option and a positive udpSessionPort, that port replaces re_port.
  const bool relayedCandidate = strcmp(re.re_relayName, re.re_target) != 0;
  std::string target;
  int port = re.re_port;
  if (relayedCandidate) {
    target = re.re_relayName;
  } else {
    target = dataHost.empty() ? std::string(re.re_relayName) : dataHost;
    if (protocol == CHNL_PROTOCOL_UDP && s->cs_config.cs_useDirectUDPport && udpSessionPort > 0) {
      port = udpSessionPort;
      MIOB_TRACE(m, "Using a direct UDP connection to port: %d\n", port);
    }
  }

  set_opening(s, ch);
  // Clears the published channel before closing it, so openingData never names a closed channel,
  // then ends the attempt with the given code.
  auto fail = [&](int code) {
    set_opening(s, nullptr);
    channel_close(ch);
    terminate_transfer(s, code);
  };
  // Checked after the channel is published, so a completion that came before this point ends the
  // attempt here instead of after a connect.
  if (session_transfer_complete(s)) {
    fail(CTE_CC_CANCELLED);
    return;
  }
  if (channel_connect(ch, target.c_str(), port, protocol, shell_data_connect_ms(),
                      s->cs_config.cs_itcParameters) != 1) {
    // The SSL handshake error is read before fail closes the channel. It selects code 15 instead
    // of CTE_CC_CHANNEL_READ. Errors are reported only while the transfer is not yet complete.
    const bool ssl = channel_if_ssl_handshake_error(ch) == 1;
    if (!session_transfer_complete(s)) {
      if (ssl)
        MIOB_TRACE(m, "The data channel SSL handshake failed.\n");
      MIOB_ERROR(m, 41111, "server='%s'", host.c_str());
    }
    fail(ssl ? 15 : CTE_CC_CHANNEL_READ);
    return;
  }
  if (relayedCandidate) {
    SHELL_TEXT(m, "The %s data channel was successfully connected via '%s:%d'\n", protocolName,
               target.c_str(), port);
  } else {
    SHELL_TEXT(m, "The %s data channel was successfully connected\n", protocolName);
  }
  // Only non-UDP channels log on, with the engine's user name and password and the same timeout as
  // the connect.
  if (protocol != CHNL_PROTOCOL_UDP &&
      channel_logon(ch, s->cs_config.cs_agentUserName, s->cs_config.cs_agentUserPassword,
                    shell_data_connect_ms()) != 1) {
    if (!session_transfer_complete(s))
      MIOB_ERROR(m, 41111, "server='%s'", host.c_str());
    fail(CTE_CC_CHANNEL_READ);
    return;
  }
  set_opening(s, nullptr);

  // The channel becomes the session's (unless the attempt ended meanwhile).
  int state = DCH_WAITING_STARTED;
  // A non-UDP channel whose encryption mode is not CHNL_ENCRYPTION_UNSIGNED starts in
  // DCH_DISCONNECT_LAUNCH. UDP and unsigned channels start in DCH_WAITING_STARTED.
  if (protocol != CHNL_PROTOCOL_UDP && s->cs_config.cs_encryptionMode != CHNL_ENCRYPTION_UNSIGNED) {
    state = DCH_DISCONNECT_LAUNCH;
  }
  session_lock_data(s);
  // Rechecked under the data lock, so a transfer that ended during the connect never receives the
  // channel. It is then only closed, since an ending code is already set.
  if (session_transfer_complete(s)) {
    session_unlock_data(s);
    channel_close(ch);
    return;
  }
  s->cs_data.cs_dataChannel = ch;
  set_data_channel_state(s, state);
  // The callbacks are registered only after cs_dataChannel and its state are set.
  channel_register_failure_callback(ch, data_channel_failure, s);
  channel_register_incoming_callback(ch, data_channel_incoming_callback, s);
  bool sent = true;
  if (protocol != CHNL_PROTOCOL_UDP) {
    char line[64];
    // The same port number n received on the control channel is echoed on the data channel. UDP
    // sends no such line.
    snprintf(line, sizeof line, "agent_portconnect %d\n", n);
    sent = channel_enqueue_msg(ch, line) == 1;
  }
  session_unlock_data(s);
  // The termination happens after the data lock is released.
  if (!sent) {
    terminate_transfer(s, CTE_CC_CHANNEL_READ);
    return;
  }
  if (relayedCandidate) {
    MIOB_TRACE(m, "The data channel relay connection to '%s' succeeds via '%s:%d'\n", host.c_str(),
               target.c_str(), port);
  } else {
    MIOB_TRACE(m, "The data channel direct connection to '%s:%d' succeeds\n", target.c_str(), port);
  }
  SHELL_TEXT(m, "The %s data channel was successfully established. Setup time was %.3f seconds\n",
             protocolName, static_cast<double>(now_us() - start) / 1e6);
}

// One whole line. Control lock held on entry and on return (released around long work).
void process_line(cte_session_blk* s, CHANNEL ch, const std::string& line) {
  const MIOB* m = s->cs_miobp;
  cte_shell_private* sh = s->cs_shellPrivate;
  const int ccState = s->cs_control.cs_controlChannelState;
  const int sesState = s->cs_control.cs_sessionState;
  // The line is classified against the control channel and session states read at entry.
  const cte_control_line cl =
      cte_classify_control_line(line, ccState, sesState, s->cs_config.cs_transferDirection);
  MIOB_TRACE(m, "Received a control channel message: %s\n", line.c_str());
  const std::string text(cl.text);
  const std::string argument(cl.argument);

  switch (cl.action) {
    case CLA_NONE:
    case CLA_SID_ACL_SUPPORT:
    case CLA_STATS_IGNORED:
      break;
    case CLA_PROCESS_ERROR:
      channel_check_pc_error(ch, line.c_str());
      terminate_transfer(s, CTE_CC_REMOTE_PROCESS_ERROR);
      break;
    case CLA_RAW_MESSAGE:
      deliver_raw_message(s, text.c_str());
      // A raw message that carries a non-zero completion code ends the attempt after being
      // delivered.
      if (cl.completionCode != 0)
        terminate_transfer(s, cl.completionCode);
      break;
    case CLA_LAUNCHING:
      set_control_channel_state(s, CCH_WAITING_SSL_DISCONNECT);
      break;
    case CLA_REINITIALIZE_SSL: {
      // The control lock is released around the SSL re-establishment, whose timeout is
      // kShellLogonMs converted to whole seconds. Success returns to CCH_INIT and failure ends the
      // attempt with code 15.
      session_unlock_control(s);
      const int ok = channel_reestablish_ssl_client(ch, kShellLogonMs / 1000);
      session_lock_control(s);
      if (ok == 1) {
        set_control_channel_state(s, CCH_INIT);
      } else {
        terminate_transfer(s, 15);
      }
      break;
    }
    case CLA_AGENT_DO_HEARTBEATS:
      s->cs_control.cs_heartbeatsEnabled = 1;
      break;
    case CLA_GET_PACKAGE:
      send_job_description(s, ch);
      break;
    case CLA_INIT_UNEXPECTED:
      // Banners and early heartbeats are no error; they are only traced.
      MIOB_TRACE(m, "Unexpected control channel message during the agent start: %s\n",
                 text.c_str());
      break;
    case CLA_HOSTNAME:
      // The previous host is freed and replaced. If strdup fails it stays null, and
      // open_data_channel then uses the server name.
      free(s->cs_control.cs_dataTargetHost);
      s->cs_control.cs_dataTargetHost = strdup(argument.c_str());
      break;
    case CLA_HOSTNAME_INVALID: {
      const std::string msg = cte_hostname_error_text(argument);
      MIOB_ERROR(m, 60148, "msg='%s'", msg.c_str());
      terminate_transfer(s, CTE_CC_BAD_DATA_HOST);
      break;
    }
    case CLA_DATA_CHANNEL_PORT:
      // open_data_channel takes the fallback and data locks itself, and the lock order puts both
      // before control. Holding control here would go against it, and would also hold it across
      // the connect. The lock is taken again so the caller's contract holds.
      session_unlock_control(s);
      open_data_channel(s, static_cast<int>(cl.number));
      session_lock_control(s);
      break;
    case CLA_UDP_SESSION_PORT:
      sh->udpSessionPort = static_cast<int>(cl.number);
      break;
    case CLA_BAD_NUMBER:
      MIOB_ERROR(m, 41133, "cmd='%s'", text.c_str());
      terminate_transfer(s, CTE_CC_CONTROL_CHANNEL);
      break;
    case CLA_PREPACKAGE_FAILS:
      MIOB_ERROR(m, 41139, "server='%s'", session_server_name(s));
      terminate_transfer(s, CTE_CC_PREPACKAGE_FAILS);
      break;
    case CLA_AGENT_STARTED:
      // Activation is requested here only if the data channel is already active. Otherwise the
      // control channel just becomes active.
      set_control_channel_state(s, CCH_ACTIVE);
      if (s->cs_control.cs_dataChannelState == DCH_ACTIVE)
        session_request_activation(s);
      break;
    case CLA_CONTROL_MESSAGE:
      MIOB_TRACE(m, "Control message received: %s\n", text.c_str());
      break;
    case CLA_FILE_RENAMED:
      MIOB_TRACE(m, "Control message received: %s\n", text.c_str());
      MIOB_TRACE(m, "File name collision message received: %s\n", text.c_str());
      // The copy is handed to session_post_notification. If strdup fails, nothing is posted.
      if (char* copy = strdup(argument.c_str()); copy != nullptr) {
        session_post_notification(s, CLNT_NAMECOLLISION, copy);
      }
      break;
    case CLA_STATS_UPDATE:
      MIOB_TRACE(m, "Stats update received: %s\n", text.c_str());
      session_lock_stats(s);
      // Only the counters the line actually carried are updated. The notification is posted after
      // the stats lock is released, as it requires.
      if (cl.hasNwacked)
        s->cs_statsData.cs_stats.csr_nwacked = cl.nwacked;
      if (cl.hasNwackedRecv)
        s->cs_statsData.cs_stats.csr_nwacked_recv = cl.nwackedRecv;
      session_unlock_stats(s);
      session_post_stats_notification(s);
      break;
    case CLA_AGENT_COMMAND:
      MIOB_TRACE(m, "Agent command received: %s\n", argument.c_str());
      break;
    case CLA_BROKER_COMMAND:
      MIOB_TRACE(m, "Agent command received: %s\n", text.c_str());
      if (char* copy = strdup(argument.c_str()); copy != nullptr) {
        session_post_notification(s, XFER_REMOTE_COMMAND, copy);
      }
      break;
    case CLA_COMPLETE:
    case CLA_COMPLETE_UNREADABLE: {
      MIOB_TRACE(m, "Agent command received: %s\n", argument.c_str());
      session_lock_stats(s);
      // The record is copied under the stats lock, and the completion code is worked out from the
      // copy outside it.
      const cte_stats_record stats = s->cs_statsData.cs_stats;
      session_unlock_stats(s);
      // CLA_COMPLETE maps the number the line carried. An unreadable one derives the code from the
      // command text instead.
      const int code = cl.action == CLA_COMPLETE
                           ? cte_map_completion_code(static_cast<int>(cl.number), stats, m)
                           : cte_completion_from_command(argument, stats, m);
      sh->controlShutdownReason = "The session is complete";
      terminate_transfer(s, code);
      break;
    }
    case CLA_SLAVE_DONE: {
      if (!cl.numberValid) {
        session_lock_stats(s);
        // A done message without a valid number counts as one more unrecovered error.
        const int count = ++s->cs_statsData.cs_stats.csr_unrecoveredErrorCount;
        session_unlock_stats(s);
        MIOB_TRACE(m, "Unrecovered error: current count %d\n", count);
      }
      MIOB_TRACE(m, "Slave done message received: %s\n", text.c_str());
      // The session state never goes back.
      if (s->cs_control.cs_sessionState < SES_WAITING_ACTIVE_STATE_COMPLETION) {
        set_session_state(s, SES_WAITING_ACTIVE_STATE_COMPLETION);
      }
      // The completion check and the nothing-found test run without the control lock, which is
      // taken again before returning. Empty file and directory counts report that nothing was
      // found and end the attempt with CTE_CC_NOTHING_FOUND.
      session_unlock_control(s);
      active_completion_check(s);
      session_lock_stats(s);
      const bool nothing = s->cs_statsData.cs_stats.csr_filesToTransfer == 0 &&
                           s->cs_statsData.cs_stats.csr_directoriesToTransfer == 0;
      session_unlock_stats(s);
      if (nothing) {
        report_nothing_found(s);
        terminate_transfer(s, CTE_CC_NOTHING_FOUND);
      }
      session_lock_control(s);
      break;
    }
    case CLA_HEARTBEAT:
      s->cs_control.cs_HeartbeatReceivedCount++;
      break;
    case CLA_UNEXPECTED:
    default:
      MIOB_TRACE(m, "Unexpected control channel message: %s\n", text.c_str());
      break;
  }
}

}  // namespace

// Incoming routine of the control channel, with the session as its context. It holds the control
// lock and assembles one line at a time in the active message buffer. Nothing is read once the
// channel is gone or its state is beyond CCH_POSTPACKAGE.
void shell_control_channel_incoming(void* ctx) {
  auto* s = static_cast<cte_session_blk*>(ctx);
  const MIOB* m = s->cs_miobp;
  session_lock_control(s);
  CHANNEL ch = s->cs_control.cs_controlChannel;
  if (ch == nullptr || s->cs_control.cs_controlChannelState > CCH_POSTPACKAGE) {
    session_unlock_control(s);
    return;
  }
  agent_msg* msg = s->cs_control.cs_controlChannelActiveMsg;
  // Without a buffer, reading stops by removing the incoming callback. The transfer is not ended
  // here.
  if (msg == nullptr) {
    channel_deregister_incoming_callback(ch, "No available buffers");
    session_unlock_control(s);
    return;
  }
  int err = 0;
  // Return codes: -2 for a partial line, -4 for a line longer than the buffer, -3 for a read
  // error, -1 for end of file. Anything else means msg_data holds a whole line.
  const int r = channel_readline(ch, msg->msg_ptr, msg->msg_remLen, &err);
  int& discarding = s->cs_control.cs_discardingOverflowMessage;
  // Partial bytes stay in place and the write position moves past them. For example, 3 bytes with
  // msg_remLen 100 leave msg_remLen 97 and msg_length 3, and the next read appends after them.
  if (r == -2) {  // no whole line yet: keep what came
    const int n = static_cast<int>(strlen(msg->msg_ptr));
    if (n > 0) {
      if (discarding) {
        MIOB_TRACE(m, "Received %d more bytes of control channel truncated message: %s\n", n,
                   msg->msg_data);
      } else {
        MIOB_TRACE(m, "Received %d more bytes of control channel message: %s\n", n, msg->msg_data);
      }
      msg->msg_ptr += n;
      msg->msg_remLen -= n;
      msg->msg_length += n;
    }
    session_unlock_control(s);
    return;
  }
  if (r == -4) {  // longer than the buffer: dropped up to its end
    if (!discarding) {
      MIOB_TRACE(m, "Received a truncated control channel message: %s...\n", msg->msg_data);
    }
    // Sets the discarding flag, so when the long line's end finally arrives that tail is dropped
    // instead of processed as a line.
    discarding = 1;
    reset_line_buffer(msg);
    session_unlock_control(s);
    return;
  }
  if (r == -3) {
    MIOB_TRACE(m, "Error reading from the control channel: %s\n", GetErrorMsg(err));
    channel_deregister_incoming_callback(ch, "Read error");
    session_unlock_control(s);
    terminate_transfer(s, CTE_CC_CHANNEL_READ);
    return;
  }
  if (r == -1) {
    // End of file while waiting for the SSL disconnect is the expected step. The channel moves to
    // waiting for the reconnect, and the callback stays registered.
    if (s->cs_control.cs_controlChannelState == CCH_WAITING_SSL_DISCONNECT) {
      MIOB_TRACE(m, "Expected control channel SSL renegotiation disconnect\n");
      set_control_channel_state(s, CCH_WAITING_SSL_RECONNECT);
      channel_reset_ssl_state(ch);
      session_unlock_control(s);
      return;
    }
    MIOB_TRACE(m, "End of file on the control channel\n");
    channel_deregister_incoming_callback(ch, "End of file");
    session_unlock_control(s);
    terminate_transfer(s, CTE_CC_CHANNEL_READ);
    return;
  }
  // The line is copied before the reset, because the reset writes '\0' over msg_data.
  const std::string line(msg->msg_data);
  reset_line_buffer(msg);
  // A whole line arriving while discarding is the tail of an overflowed message. It is dropped and
  // the flag is cleared.
  if (discarding) {
    discarding = 0;
    MIOB_TRACE(m, "Discarded a control channel truncated message: %s\n", line.c_str());
    session_unlock_control(s);
    return;
  }
  process_line(s, ch, line);
  session_unlock_control(s);
}

// Failure callback of the control channel. Once the transfer is complete it only traces. Otherwise
// it reports 41137 and ends the attempt with CTE_CC_CONTROL_CHANNEL.
void shell_control_channel_failure(void* ctx) {
  auto* s = static_cast<cte_session_blk*>(ctx);
  MIOB_TRACE(s->cs_miobp, "The control channel failure callback is invoked\n");
  if (session_transfer_complete(s))
    return;
  MIOB_ERROR(s->cs_miobp, 41137, "server='%s'", session_server_name(s));
  terminate_transfer(s, CTE_CC_CONTROL_CHANNEL);
}
