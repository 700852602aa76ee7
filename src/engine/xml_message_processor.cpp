// Broker command processing and the session's bandwidth.
#include "engine/xml_message_processor.hpp"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "engine/brkr_xmltree.hpp"
#include "engine/cte_session_internal.hpp"

namespace {

// Releases with free() the bandwidth entries that getActiveBandwidth returns and set_bandwidth
// passes out through applied, so ResultPtr frees them on every return path.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using ResultPtr = std::unique_ptr<managerResourceBandwidth, FreeDeleter>;

// Releases the parsed tree through xml_tree_release with flag 1, so each early return in
// broker_message_processor drops it.
struct TreeDeleter {
  void operator()(xml_tree_node* n) const { xml_tree_release(n, 1); }
};
using TreePtr = std::unique_ptr<xml_tree_node, TreeDeleter>;

// Frees the converted command with brkrcmd_free_ddscmd when broker_message_processor returns,
// including after an error response.
struct CmdDeleter {
  void operator()(msgbrkr_ddscmd* c) const { brkrcmd_free_ddscmd(c); }
};
using CmdPtr = std::unique_ptr<msgbrkr_ddscmd, CmdDeleter>;

// snprintf always ends the copy with a terminator and cuts it at size - 1 characters; a null input
// becomes an empty string. For example, size 4 with "abcdef" gives "abc".
void copy_text(char* out, size_t size, const char* in) {
  snprintf(out, size, "%s", in != nullptr ? in : "");
}

// Returns null when the session has no ITC parameters, else whatever var_get gives for
// "mngr_name", which may itself be null.
const char* itc_manager_name(cte_session_blk* s) {
  if (s->cs_config.cs_itcParameters == nullptr)
    return nullptr;
  return var_get(s->cs_config.cs_itcParameters, "mngr_name");
}

// The comparison ignores case. With an own name of "MgrA", "mgra" gives localManager and "MgrB"
// gives externalManager. With no own name, every manager counts as local.
managerRoleEnum manager_role(cte_session_blk* s, const char* managerName) {
  const char* own = itc_manager_name(s);
  if (own != nullptr && strcasecmp(own, managerName) != 0)
    return externalManager;
  return localManager;
}

// The entry starts zeroed, so fields set nowhere here, such as ceiling and floor, stay 0. Both
// texts are cut to the entry's buffers, and commandTime is the current time in seconds.
managerResourceBandwidth make_entry(cte_session_blk* s, const char* managerId, int type,
                                    const char* resourceName, int bandwidth) {
  managerResourceBandwidth e{};
  e.managerRole = manager_role(s, managerId);
  copy_text(e.managerId, sizeof e.managerId, managerId);
  e.resourceType = static_cast<resourceTypeEnum>(type);
  copy_text(e.resourceName, sizeof e.resourceName, resourceName);
  e.bandwidth = bandwidth;
  e.commandTime = static_cast<int64_t>(time(nullptr));
  return e;
}

// Adds (bandwidth >= 1) or removes (below 1) an entry; caller holds the control lock.
void store_entry(cte_session_blk* s, const managerResourceBandwidth& e, bool detailedTrace) {
  // Without a bandwidth manager, nothing is stored or removed.
  if (s->cs_bwResourceMgmt == nullptr)
    return;
  // A bandwidth of 0 or below removes the matching request instead of adding one. For example, a
  // throttle of 0 from a manager clears that manager's request.
  if (e.bandwidth < 1) {
    removeBandwidthRequest(s->cs_bwResourceMgmt, &e);
    return;
  }
  // This traced variant includes the bandwidth value and has no closing "done" trace.
  if (detailedTrace) {
    MIOB_TRACE(s->cs_miobp, "Adding bandwidth entry of %d from %s\n", e.bandwidth, e.resourceName);
    newBandwidthRequest(s->cs_bwResourceMgmt, &e);
    return;
  }
  MIOB_TRACE(s->cs_miobp, "Adding bandwidth entry from %s\n", e.resourceName);
  newBandwidthRequest(s->cs_bwResourceMgmt, &e);
  MIOB_TRACE(s->cs_miobp, "Adding bandwidth entry from %s - done\n", e.resourceName);
}

void post_record(cte_session_blk* s, const msgbrkr_cmdbroadcast* record) {
  // The record is copied to the heap because the callers pass records on their stacks. If malloc
  // fails, no notification is posted and nothing is traced.
  auto* copy = static_cast<msgbrkr_cmdbroadcast*>(malloc(sizeof *record));
  if (copy == nullptr)
    return;
  *copy = *record;
  session_post_notification(s, CLNT_REMOTE_COMMAND, copy);
}

void send_line(cte_session_blk* s, const char* text) {
  // send_agent_cmd reports success with 1. Any other result is only traced, and callers carry on.
  if (send_agent_cmd(s, text) != 1) {
    MIOB_TRACE(s->cs_miobp, "Unable to send the broker command line to the server\n");
  }
}

void send_response(cte_session_blk* s, msgbrkr_ddscmd* cmd) {
  MIOB_TRACE(s->cs_miobp,
             "Sending broker response to slave agent: result code=%d, result message='%s'\n",
             cmd->cmdresultcode, cmd->cmdresulttext);
  // No response is sent when the buffer cannot be allocated or the line cannot be built, and
  // neither case is traced.
  std::unique_ptr<char[]> line(new (std::nothrow) char[BRKRCMD_BUFFER_SIZE]);
  if (!line)
    return;
  if (brkrcmd_build_response_line(cmd, line.get(), BRKRCMD_BUFFER_SIZE) == 1) {
    send_line(s, line.get());
  }
}

// Builds the broadcast request of a record and hands it to the broadcast processor.
void forward_record(cte_session_blk* s, MIOB* miobp, const msgbrkr_cmdbroadcast* record, int id) {
  // A failed allocation or build drops the forward without a trace. A built request goes to
  // broker_broadcast_processor with the given id, which decides whether it reaches the server.
  std::unique_ptr<char[]> request(new (std::nothrow) char[BRKRCMD_BUFFER_SIZE]);
  if (!request)
    return;
  if (brkrcmd_build_broadcast_request(nullptr, request.get(), BRKRCMD_BUFFER_SIZE, record) == 1) {
    broker_broadcast_processor(s, miobp, request.get(), id);
  }
}

// Common step 4: the record takes the applied entry's values.
void update_from_applied(msgbrkr_cmdbroadcast* record, const managerResourceBandwidth* applied) {
  // With no applied entry, the record keeps its own values.
  if (applied == nullptr)
    return;
  record->throttle = applied->bandwidth;
  record->ceiling = applied->ceiling;
  record->floor = applied->floor;
  // The manager name and command source become the applied entry's managerId and resourceName, so
  // the later forward names the request in force, not the one received.
  copy_text(record->manager_name, sizeof record->manager_name, applied->managerId);
  copy_text(record->cmd_source, sizeof record->cmd_source, applied->resourceName);
}

// Handles setbandwidth and setudpthreshold in a fixed order. It stores the sender's entry
// (setbandwidth only), forwards a copy under the matching request key, and applies through
// set_bandwidth. It then answers Success and forwards the record, updated from the entry in force,
// under that same request key.
void handle_bandwidth_command(cte_session_blk* s, MIOB* miobp, msgbrkr_ddscmd* cmd,
                              msgbrkr_cmdbroadcast* record, int isGui, int isResourceBroker) {
  // This copy is forwarded before anything is applied and carries the received values under the
  // request key.
  msgbrkr_cmdbroadcast copy = *record;
  if (record->cmd_name_key == BRKRCMD_SETBANDWITH) {
    // A negative throttle stores no entry, but the command is still forwarded, applied and
    // answered.
    if (record->throttle >= 0) {
      int type = record->command_type;
      if (type < 0 || type > 3) {
        MIOB_TRACE(s->cs_miobp,
                   isGui ? "isResourceBrokerCmd = FALSE\n" : "isResourceBrokerCmd = TRUE\n");
      }
      // The entry type comes from the command type together with the source classification; the
      // trace above for a type outside 0 to 3 does not change it.
      type = brkrcmd_bandwidth_entry_type(record->command_type, isGui, isResourceBroker);
      // Entries are built and stored under the control lock, as every bandwidth manager call is
      // made.
      session_lock_control(s);
      store_entry(s, make_entry(s, cmd->manager_name, type, record->cmd_source, record->throttle),
                  false);
      session_unlock_control(s);
    }
    copy.cmd_name_key = BRKRCMD_REQBANDWIDTH;
  } else {
    copy.cmd_name_key = BRKRCMD_REQUPUDPTHRESHOLD;
  }
  // cmd_name is refreshed from the new key so that the forwarded text names the request command
  // rather than the received one.
  copy_text(copy.cmd_name, sizeof copy.cmd_name, brkrcmd_name(copy.cmd_name_key));
  forward_record(s, miobp, &copy, copy.cmd_name_key);
  managerResourceBandwidth* appliedRaw = nullptr;
  // set_bandwidth takes the control lock itself, so it runs after the unlock above.
  set_bandwidth(s, record, &appliedRaw);
  ResultPtr applied(appliedRaw);
  // The result is Success whatever set_bandwidth returned.
  cmd->cmdresultcode = 0;
  copy_text(cmd->cmdresulttext, sizeof cmd->cmdresulttext, "Success");
  send_response(s, cmd);
  update_from_applied(record, applied.get());
  // The second forward uses the request key, while the record's own cmd_name_key stays the
  // received one.
  forward_record(s, miobp, record, copy.cmd_name_key);
}

// Answers Success with cmdcomplete set, forwards the record, sends a cancel line to the originator
// and notifies the client. session_cancel runs last, after all of these have gone out.
void handle_cancel(cte_session_blk* s, MIOB* miobp, msgbrkr_ddscmd* cmd,
                   msgbrkr_cmdbroadcast* record) {
  MIOB_TRACE(s->cs_miobp, "The transfer has been canceled by %s from %s\n", record->issuer_name,
             record->manager_name);
  cmd->cmdresultcode = 0;
  cmd->cmdcomplete = 1;
  copy_text(cmd->cmdresulttext, sizeof cmd->cmdresulttext, "Success");
  send_response(s, cmd);
  forward_record(s, miobp, record, BRKRCMD_CANCEL);
  std::unique_ptr<char[]> line(new (std::nothrow) char[BRKRCMD_BUFFER_SIZE]);
  // The cancel line is addressed to originator_address, which is empty when the envelope had no
  // originator_jid. A failed allocation and a failed build share the same trace.
  if (line && brkrcmd_build_cancel_line(cmd, cmd->originator_address, line.get(),
                                        BRKRCMD_BUFFER_SIZE) == 1) {
    send_line(s, line.get());
  } else {
    MIOB_TRACE(s->cs_miobp, "Unable to convert the message broker command to XML\n");
  }
  // notify_client receives the stack record here, unlike the heap copy that post_record makes.
  notify_client(s->cs_ntfyContext, CLNT_REMOTE_COMMAND, record);
  session_cancel(s);
}

void handle_component_run(cte_session_blk* s, MIOB* miobp, msgbrkr_cmdbroadcast* record,
                          const brkrcmd_envelope& env) {
  // A run counts as released only when it comes from the slave origin with runIsReleased set, and
  // the client is told of it first. The initial throttle entry is stored for any run, but only a
  // released run is applied and forwarded.
  const bool released = env.origin == BRKRCMD_ORIGIN_SLAVE && env.runIsReleased;
  if (released) {
    record->runIsReleased = 1;
    notify_client(s->cs_ntfyContext, CLNT_REMOTE_COMMAND, record);
  }
  MIOB_TRACE(s->cs_miobp, "Applying an initial bandwith throttle of %d\n", record->throttle);
  session_lock_control(s);
  if (s->cs_bwResourceMgmt != nullptr && record->throttle >= 0) {
    store_entry(
        s, make_entry(s, record->manager_name, autoAgent, record->cmd_source, record->throttle),
        true);
  }
  session_unlock_control(s);
  if (!released)
    return;
  // A throttle of 0 or below is replaced by the entry in force after prioritising, or failing that
  // by the session's current throttle. For example, a throttle of 0 with an entry of 5000 in force
  // applies 5000.
  int bandwidth = record->throttle;
  if (bandwidth <= 0) {
    session_lock_control(s);
    ResultPtr inForce;
    if (s->cs_bwResourceMgmt != nullptr) {
      prioritizeBandwidth(s->cs_bwResourceMgmt);
      inForce.reset(getActiveBandwidth(s->cs_bwResourceMgmt));
    }
    bandwidth = inForce ? inForce->bandwidth : s->cs_control.cs_bandwidthThrottle;
    session_unlock_control(s);
  }
  record->throttle = bandwidth;
  managerResourceBandwidth* appliedRaw = nullptr;
  set_bandwidth(s, record, &appliedRaw);
  ResultPtr applied(appliedRaw);
  update_from_applied(record, applied.get());
  // This is forwarded under the component-run id, one of the ids that broker_broadcast_processor
  // passes on.
  forward_record(s, miobp, record, BRKRCMD_COMPONENT_RUN);
}

// A record that names neither a manager nor a command source is a change made on this side. This
// is the only case where set_bandwidth writes the local host's entry itself.
bool is_local_change(const msgbrkr_cmdbroadcast* record) {
  return record->manager_name[0] == '\0' && record->cmd_source[0] == '\0';
}

}  // namespace

// Restores line feeds in place, parses the text and reads the envelope. Only method calls go on:
// they are converted to a command, the originator is recorded, the name is looked up and the
// command is dispatched by key. Each rejection is traced and ends the call without a reply. The
// one exception is an unknown command name, which gets a fault response.
void broker_message_processor(void* session, char* text, MIOB* miobp) {
  auto* s = static_cast<cte_session_blk*>(session);
  if (s == nullptr || text == nullptr)
    return;
  MIOB_TRACE(s->cs_miobp, "Received an XML message on the VUZ channel: %s\n", text);
  // The conversion happens in place, so the caller's text is changed.
  convert_ff_to_newline(text);
  char errorText[512];
  // errorText is read only when parsing fails.
  TreePtr tree(xml_tree_parse(text, errorText, sizeof errorText, 1));
  if (!tree) {
    MIOB_TRACE(s->cs_miobp, "Unable to parse the XML message received: %s\n", errorText);
    return;
  }
  brkrcmd_envelope env{};
  brkrcmd_read_envelope(tree.get(), &env);
  switch (env.kind) {
    case BRKRCMD_DOC_METHODCALL:
      break;
    case BRKRCMD_DOC_METHODRESPONSE:
      MIOB_TRACE(s->cs_miobp,
                 "This XML message is forwarded command resonse which is invalid and ignored "
                 "when directed to a controlling agent\n");
      return;
    case BRKRCMD_DOC_VUZ:
      MIOB_TRACE(s->cs_miobp,
                 "This XML message is a VUZ event which is invalid and ignored when directed to a "
                 "controlling agent\n");
      return;
    case BRKRCMD_DOC_BROADCAST:
      MIOB_TRACE(s->cs_miobp,
                 "This XML message is a request to generate an event and will be ignored because "
                 "the CTE has no message broker connection\n");
      return;
    default:
      MIOB_TRACE(s->cs_miobp, "This XML message is not of a recognized type\n");
      return;
  }
  MIOB_TRACE(s->cs_miobp, "This XML message is a command\n");
  msgbrkr_ddscmd* cmdRaw = nullptr;
  // Both the code and the pointer are checked. A non-OK code or a null command ends processing,
  // and cmd frees whatever was produced either way.
  const int rc = brkrcmd_xmltree_2_ddscmd(env.document, &cmdRaw, s->cs_miobp);
  CmdPtr cmd(cmdRaw);
  if (rc != BRKRCMD_OK || !cmd) {
    MIOB_TRACE(s->cs_miobp, "Failed to convert the XML command to VUZ command\n");
    return;
  }
  if (env.originator_jid != nullptr) {
    // copy_text cuts an over-long address to the buffer.
    copy_text(cmd->originator_address, sizeof cmd->originator_address, env.originator_jid);
  } else {
    MIOB_TRACE(s->cs_miobp, "Missing the 'originator_jid' field, no reply will be possible\n");
    // Without an originator, the address is emptied, and the responses that follow carry no
    // address.
    cmd->originator_address[0] = '\0';
  }
  const char* mngrName = itc_manager_name(s);
  MIOB_TRACE(s->cs_miobp, "    originator='%s', cmd='%s', mngr_name='%s'\n",
             cmd->originator_address, cmd->name, mngrName != nullptr ? mngrName : "");
  int isGui = 0;
  int isResourceBroker = 0;
  // isGui and isResourceBroker stay 0 unless brkrcmd_classify_source sets them; only the
  // setbandwidth path uses them.
  brkrcmd_classify_source(cmd->cmd_source, &isGui, &isResourceBroker);

  const BROKER_CMD_ID id = brkrcmd_lookup(cmd->name);
  // An unknown name gets a complete fault response and nothing else.
  if (id == NO_CURRENT_BROKER_CMD) {
    cmd->cmdresultcode = BRKRCMD_FAULT_INVALID;
    cmd->cmdcomplete = 1;
    copy_text(cmd->cmdresulttext, sizeof cmd->cmdresulttext, BRKRCMD_FAULT_INVALID_TEXT);
    MIOB_TRACE(s->cs_miobp, "Message broker '%s' command error response: %s\n", cmd->name,
               cmd->cmdresulttext);
    send_response(s, cmd.get());
    return;
  }
  // The record starts zeroed and holds the command key before brkrcmd_extract_command_info fills
  // in the rest from the command.
  msgbrkr_cmdbroadcast record{};
  record.cmd_name_key = id;
  brkrcmd_extract_command_info(cmd->originator_address, cmd.get(), &record);
  switch (id) {
    case BRKRCMD_SETBANDWITH:
    case BRKRCMD_SETUPUDPTHRESHOLD:
      handle_bandwidth_command(s, miobp, cmd.get(), &record, isGui, isResourceBroker);
      break;
    case BRKRCMD_CANCEL:
      handle_cancel(s, miobp, cmd.get(), &record);
      break;
    case BRKRCMD_COMPONENT_WAIT:
      // componentwait reaches the client only when it came from the slave origin; otherwise it has
      // no effect.
      if (env.origin == BRKRCMD_ORIGIN_SLAVE) {
        notify_client(s->cs_ntfyContext, CLNT_REMOTE_COMMAND, &record);
      }
      break;
    case BRKRCMD_COMPONENT_RUN:
      handle_component_run(s, miobp, &record, env);
      break;
    default:
      break;  // the request forms and certificate broadcasts need nothing here
  }
}

// Only the listed ids go on; any other id returns after the first trace. The request text is
// rewrapped as a forward line and sent to the server. miobp is unused, and every trace goes to the
// session's own stream.
void broker_broadcast_processor(CTE_SESSION s, MIOB* miobp, const char* requestText,
                                int commandId) {
  (void)miobp;
  MIOB_TRACE(s->cs_miobp, "Processing broadcast request: %s\n", requestText);
  switch (commandId) {
    case BRKRCMD_SETBANDWITH:
    case BRKRCMD_SETUPUDPTHRESHOLD:
    case BRKRCMD_COMPONENT_RUN:
    case BRKRCMD_CERT_BROADCAST:
    case BRKRCMD_REQBANDWIDTH:
    case BRKRCMD_REQUPUDPTHRESHOLD:
    case BRKRCMD_REQTEMPLATE:
      break;
    default:
      return;
  }
  MIOB_TRACE(s->cs_miobp, "Preparing to forward request to remote\n");
  // A failed allocation or conversion is traced, and the request is dropped.
  std::unique_ptr<char[]> line(new (std::nothrow) char[BRKRCMD_BUFFER_SIZE]);
  if (!line) {
    MIOB_TRACE(s->cs_miobp, "Unable to allocatd memory to forward broker command to remote\n");
    return;
  }
  if (brkrcmd_build_forward_line(requestText, line.get(), BRKRCMD_BUFFER_SIZE, s->cs_miobp) != 1) {
    MIOB_TRACE(s->cs_miobp, "Unable to convert the broadcast request to XML text\n");
    return;
  }
  MIOB_TRACE(s->cs_miobp, "Forwarding message broker broadcast request to slave agent: %s\n",
             line.get());
  send_line(s, line.get());
}

int set_bandwidth(CTE_SESSION s, const msgbrkr_cmdbroadcast* record,
                  managerResourceBandwidth** applied) {
  // *applied is cleared first, so callers see null on every early return.
  if (applied != nullptr)
    *applied = nullptr;
  if (s == nullptr || record == nullptr)
    return 0;
  session_lock_control(s);
  // A local change stores a manualJob entry for the local host, and a throttle of 0 removes that
  // entry.
  if (is_local_change(record) && record->throttle >= 0) {
    // The user's own change replaces the local host's entry, the one the initial throttle made.
    store_entry(s,
                make_entry(s, s->cs_config.cs_localHost, manualJob, s->cs_config.cs_localHost,
                           record->throttle),
                false);
  }
  // inForce owns the entry returned after prioritising and frees it unless it is handed out
  // through applied.
  ResultPtr inForce;
  if (s->cs_bwResourceMgmt != nullptr) {
    prioritizeBandwidth(s->cs_bwResourceMgmt);
    inForce.reset(getActiveBandwidth(s->cs_bwResourceMgmt));
  }
  // Any key other than setbandwidth and componentrun goes to set_udp_thresholds, which acts only
  // on setudpthreshold. The return value is then the unchanged throttle.
  if (record->cmd_name_key != BRKRCMD_SETBANDWITH &&
      record->cmd_name_key != BRKRCMD_COMPONENT_RUN) {
    set_udp_thresholds(s, record, inForce.get());
    const int current = s->cs_control.cs_bandwidthThrottle;
    session_unlock_control(s);
    return current;
  }
  MIOB_TRACE(s->cs_miobp, "The bandwidth has been set to %d by %s from %s\n", record->throttle,
             record->issuer_name, record->manager_name);
  // The entry in force wins, else the record's throttle, else (for a negative throttle) the
  // current one. For example, entry 3000 with throttle 8000 gives 3000; no entry with throttle -1
  // and current 2000 gives 2000.
  int bandwidth = inForce ? inForce->bandwidth : record->throttle;
  if (!inForce && record->throttle < 0)
    bandwidth = s->cs_control.cs_bandwidthThrottle;
  s->cs_control.cs_bandwidthThrottle = bandwidth;
  CHANNEL dataChannel = s->cs_data.cs_dataChannel;
  // The channel limit changes only when sending with an active data channel present. Otherwise
  // only the session value and the server line change.
  if (s->cs_config.cs_transferDirection == TRANSFER_SEND &&
      s->cs_control.cs_dataChannelState == DCH_ACTIVE && dataChannel != nullptr) {
    channel_set_bandwidth_limit(dataChannel, bandwidth);
  }
  char line[64];
  // Nothing is sent when the short bwlimits line cannot be built in the 64-byte buffer.
  if (brkrcmd_build_bwlimits_line(bandwidth, line, sizeof line) == 1)
    send_line(s, line);
  // The control lock is released before the stats lock is taken, so this path never holds both.
  session_unlock_control(s);
  session_lock_stats(s);
  s->cs_statsData.cs_stats.csr_bandwidthThrottle = bandwidth;
  session_unlock_stats(s);
  // The entry passes to the caller only when applied is given; otherwise inForce frees it here.
  if (applied != nullptr)
    *applied = inForce.release();
  msgbrkr_cmdbroadcast posted = *record;
  // The posted copy carries the throttle actually applied, not the one requested.
  posted.throttle = bandwidth;
  post_record(s, &posted);
  return bandwidth;
}

// Acts only on setudpthreshold with at least one of floor and ceiling at 0 or more; a negative
// value leaves that setting unchanged. For example, floor 100 with ceiling -1 updates only the
// floor. Returns 0 when nothing is applied.
int set_udp_thresholds(CTE_SESSION s, const msgbrkr_cmdbroadcast* record,
                       const managerResourceBandwidth* applied) {
  if (s == nullptr || record == nullptr)
    return 0;
  if (record->cmd_name_key != BRKRCMD_SETUPUDPTHRESHOLD ||
      (record->floor < 0 && record->ceiling < 0)) {
    return 0;
  }
  session_lock_control(s);
  if (record->floor >= 0) {
    MIOB_TRACE(s->cs_miobp, "The WAN acceleration floor has been set to %d by %s from %s\n",
               record->floor, record->issuer_name, record->manager_name);
    s->cs_control.cs_bandwidthFloor = record->floor;
  }
  if (record->ceiling >= 0) {
    MIOB_TRACE(s->cs_miobp, "The WAN acceleration ceiling has been set to %d by %s from %s\n",
               record->ceiling, record->issuer_name, record->manager_name);
    s->cs_control.cs_bandwidthCeiling = record->ceiling;
  }
  char line[64];
  // Both values go to brkrcmd_build_thresholds_line, including a negative one left unset above.
  if (brkrcmd_build_thresholds_line(record->floor, record->ceiling, line, sizeof line) == 1) {
    send_line(s, line);
  }
  session_unlock_control(s);
  // The notification is posted after the unlock. Its throttle is taken from applied when one is
  // given, else the record's own.
  msgbrkr_cmdbroadcast posted = *record;
  if (applied != nullptr)
    posted.throttle = applied->bandwidth;
  post_record(s, &posted);
  return 1;
}

int get_bandwidth(CTE_SESSION s) {
  // A null session gives 0; otherwise the value is read under the control lock.
  if (s == nullptr)
    return 0;
  session_lock_control(s);
  const int throttle = s->cs_control.cs_bandwidthThrottle;
  session_unlock_control(s);
  return throttle;
}

void session_send_initial_bandwidth(CTE_SESSION s) {
  // Builds a template record from the local host and the current throttle and stores the matching
  // manualJob entry (removed for 0 or below) under the lock. It unlocks before set_bandwidth,
  // which locks itself, and sends the record prefixed with "BROKERCMD ". If the buffer or request
  // fails, the bandwidth is still applied but nothing is sent.
  session_lock_control(s);
  msgbrkr_cmdbroadcast record{};
  brkrcmd_init_template_record(&record, s->cs_config.cs_localHost,
                               s->cs_control.cs_bandwidthThrottle);
  store_entry(s,
              make_entry(s, s->cs_config.cs_localHost, manualJob, s->cs_config.cs_localHost,
                         record.throttle),
              false);
  session_unlock_control(s);
  set_bandwidth(s, &record, nullptr);
  std::unique_ptr<char[]> request(new (std::nothrow) char[BRKRCMD_BUFFER_SIZE]);
  if (!request)
    return;
  if (brkrcmd_build_broadcast_request(nullptr, request.get(), BRKRCMD_BUFFER_SIZE, &record) != 1) {
    return;
  }
  std::string text = std::string("BROKERCMD ") + request.get() + "\n";
  send_line(s, text.c_str());
}
