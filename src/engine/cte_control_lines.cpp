// Control-channel states, server line classification and completion code mapping.
#include "engine/cte_control_lines.hpp"

#include <limits>

#include "engine/cte_candidates.hpp"
#include "messages/vuz_msg.hpp"

namespace {

// Searched for anywhere in an ESC line whose second byte is 'N'; everything after the tag becomes
// the argument, so the renamed name may itself hold blanks.
constexpr std::string_view kFileRenamedTag = "FILE_RENAMED_AT_TGT:";

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr from 0 never throws and clamps to the text, so a text shorter than the prefix simply
  // compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

// Unsigned decimal: digits only, fits uint64.
bool parseUnsigned(std::string_view text, uint64_t& out) {
  // An empty text is refused, so a missing number never reads as 0.
  if (text.empty())
    return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Refuses a digit that would overflow: with value 1844674407370955161, digit 5 gives exactly
    // the uint64 maximum and passes, while digit 6 makes value exceed (max - 6) / 10 and fails.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
      return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// The value of field `name` (at the start of a blank-separated token) up to the next blank.
bool statsField(std::string_view fields, std::string_view name, uint64_t& out) {
  // Scans blank-separated tokens and stops at the first token starting with `name`; a token that
  // matches but holds a bad value gives false rather than going on to a later token.
  size_t pos = 0;
  while (pos < fields.size()) {
    while (pos < fields.size() && fields[pos] == ' ')
      ++pos;
    size_t end = fields.find(' ', pos);
    if (end == std::string_view::npos)
      end = fields.size();
    const std::string_view token = fields.substr(pos, end - pos);
    if (startsWith(token, name))
      return parseUnsigned(token.substr(name.size()), out);
    pos = end;
  }
  return false;
}

// The old form `ms=<source> si="<info>" mt=<text>`: the text after "mt=", read by the message
// module's own parser so that both agree on the form.
bool oldFormText(std::string_view line, std::string_view& text) {
  // A cheap check first, so lines without "ms=" skip the copy and the parser.
  if (line.find("ms=") == std::string_view::npos)
    return false;
  // Copied so the parser gets a NUL-terminated string; `rest` points into the copy, and since the
  // copy holds the same bytes, its offset also indexes `line`.
  const std::string copy(line);
  char source[128];
  char info[256];
  const char* rest = nullptr;
  if (msgparse(copy.c_str(), source, sizeof source, info, sizeof info, &rest) != 0 ||
      rest == nullptr)
    return false;
  const size_t offset = static_cast<size_t>(rest - copy.c_str());
  // Guards against a parser result past the end before the view is cut from `line`.
  if (offset > line.size())
    return false;
  text = line.substr(offset);
  return true;
}

bool validDataHost(std::string_view name) {
  // Accepts 1..CTE_DATA_HOST_MAX bytes, none of them a blank, control byte, DEL or one of the
  // separators used in URLs and quoting.
  if (name.empty() || name.size() > CTE_DATA_HOST_MAX)
    return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '|' || c == '@' || c == ':' || c == '/' || c == '\\' ||
        c == '"')
      return false;
  }
  return true;
}

void classifyActive(std::string_view text, int sessionState, int direction, cte_control_line& r) {
  // ESC lines are checked before any prefix, so an ESC line is never taken as a command or stats
  // line.
  if (!text.empty() && text.front() == '\x1b') {
    r.action = CLA_CONTROL_MESSAGE;
    const size_t tag = text.find(kFileRenamedTag);
    if (text.size() > 1 && text[1] == 'N' && tag != std::string_view::npos) {
      r.action = CLA_FILE_RENAMED;
      r.argument = text.substr(tag + kFileRenamedTag.size());
    }
    return;
  }
  if (startsWith(text, "stats_update: ")) {
    // Only an upload (direction 0) uses the figures; on a download the line is recognised but
    // ignored.
    if (direction != 0) {
      r.action = CLA_STATS_IGNORED;
      return;
    }
    r.action = CLA_STATS_UPDATE;
    const std::string_view fields = text.substr(14);
    // Each field is looked up on its own, so a line may carry either, both or neither; the
    // has-flags tell which were read.
    r.hasNwacked = statsField(fields, "tgtflbytes=", r.nwacked);
    r.hasNwackedRecv = statsField(fields, "tgtrecvflbytes=", r.nwackedRecv);
    return;
  }
  if (startsWith(text, "command: ")) {
    const std::string_view command = text.substr(9);
    r.argument = command;
    // "BROKERCMD" is nine bytes; one blank after it is dropped, so "BROKERCMD x" gives the
    // argument "x".
    if (startsWith(command, "BROKERCMD")) {
      r.action = CLA_BROKER_COMMAND;
      std::string_view rest = command.substr(9);
      if (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
      r.argument = rest;
      return;
    }
    // Outside these two session states "complete ..." stays an ordinary agent command with the
    // whole text as argument.
    if ((sessionState == SES_WAITING_SLAVE_AGENT_COMPLETION ||
         sessionState == SES_WAITING_ACTIVE_STATE_COMPLETION) &&
        startsWith(command, "complete ")) {
      int64_t code = 0;
      if (cte_parse_int(command.substr(9), std::numeric_limits<int>::min(),
                        std::numeric_limits<int>::max(), code)) {
        r.action = CLA_COMPLETE;
        r.number = code;
        r.numberValid = true;
      } else {
        r.action = CLA_COMPLETE_UNREADABLE;
        r.completionCode = CTE_CC_CONTROL_CHANNEL;
      }
      return;
    }
    r.action = CLA_AGENT_COMMAND;
    return;
  }
  if (startsWith(text, "slave_done: ")) {
    r.action = CLA_SLAVE_DONE;
    int64_t n = 0;
    // A count below 0 or unreadable leaves number 0 with numberValid false; the raw text is kept
    // as the argument either way.
    r.numberValid = cte_parse_int(text.substr(12), 0, std::numeric_limits<int64_t>::max(), n);
    r.number = r.numberValid ? n : 0;
    r.argument = text.substr(12);
    return;
  }
  if (text == "#agent_heartbeat") {
    r.action = CLA_HEARTBEAT;
    return;
  }
  r.action = CLA_UNEXPECTED;
}

void classifyInit2(std::string_view text, int sessionState, int direction, cte_control_line& r) {
  if (startsWith(text, "hostname: ")) {
    r.argument = text.substr(10);
    // An invalid name still carries the raw text as its argument, so the error message can echo
    // it.
    r.action = validDataHost(r.argument) ? CLA_HOSTNAME : CLA_HOSTNAME_INVALID;
    if (r.action == CLA_HOSTNAME_INVALID)
      r.completionCode = CTE_CC_BAD_DATA_HOST;
    return;
  }
  struct Numbered {
    std::string_view prefix;
    int action;
    int64_t min;
    int64_t max;
  };
  // Ranges per field: "data_channel_port: 0" is accepted, while "udp_session_port: 0" or "70000"
  // becomes CLA_BAD_NUMBER with completion 38.
  const Numbered numbered[] = {
      {"data_channel_port: ", CLA_DATA_CHANNEL_PORT, 0, std::numeric_limits<int>::max()},
      {"udp_session_port: ", CLA_UDP_SESSION_PORT, 1, 65535},
  };
  for (const Numbered& n : numbered) {
    if (!startsWith(text, n.prefix))
      continue;
    r.argument = text.substr(n.prefix.size());
    int64_t value = 0;
    if (cte_parse_int(r.argument, n.min, n.max, value)) {
      r.action = n.action;
      r.number = value;
      r.numberValid = true;
    } else {
      r.action = CLA_BAD_NUMBER;
      r.completionCode = CTE_CC_CONTROL_CHANNEL;
    }
    return;
  }
  if (text == "#sid_acl_support") {
    r.action = CLA_SID_ACL_SUPPORT;
  } else if (text == "#agent_prepackage_fails") {
    r.action = CLA_PREPACKAGE_FAILS;
    r.completionCode = CTE_CC_PREPACKAGE_FAILS;
  } else if (text == "#agent_started") {
    r.action = CLA_AGENT_STARTED;
  } else {
    // Anything not special to step 2 falls through to the active-state rules, so heartbeats and
    // commands are understood here as well.
    classifyActive(text, sessionState, direction, r);
  }
}

}  // namespace

const char* session_state_text(int state) {
  static const char* const kTexts[] = {"idle",
                                       "initializing",
                                       "active",
                                       "waiting active state completion",
                                       "waiting slave agent completion",
                                       "terminating"};
  // Each table has one text per enum value from 0 to its last state, so the bounds check alone
  // keeps the index inside.
  return (state >= 0 && state <= SES_TERMINATING) ? kTexts[state] : "unknown";
}

const char* control_channel_state_text(int state) {
  static const char* const kTexts[] = {"idle",
                                       "disconnect launch",
                                       "waiting SSL disconnect",
                                       "waiting SSL reconnect",
                                       "slave agent inititialization step 1",
                                       "slave agent inititialization step 2",
                                       "slave agent active",
                                       "slave agent post-package",
                                       "being terminated"};
  return (state >= 0 && state <= CCH_TERMINATING) ? kTexts[state] : "unknown";
}

const char* data_channel_state_text(int state) {
  static const char* const kTexts[] = {"idle",
                                       "disconnect launch",
                                       "waiting SSL disconnect",
                                       "waiting SSL reconnect",
                                       "waiting for the data channel started message",
                                       "active",
                                       "being terminated"};
  return (state >= 0 && state <= DCH_TERMINATING) ? kTexts[state] : "unknown";
}

void trace_session_state(const MIOB* miob, int state) {
  MIOB_TRACE(miob, "The session state is now: %s\n", session_state_text(state));
}

void trace_control_channel_state(const MIOB* miob, int state) {
  MIOB_TRACE(miob, "The session control channel state is now: %s\n",
             control_channel_state_text(state));
}

void trace_data_channel_state(const MIOB* miob, int state) {
  MIOB_TRACE(miob, "The session data channel state is now: %s\n", data_channel_state_text(state));
}

bool cte_parse_int(std::string_view text, int64_t minValue, int64_t maxValue, int64_t& out) {
  // Only trailing blanks and tabs are dropped: "12 \t" reads as 12, while a leading blank or a "+"
  // sign fails in parseUnsigned.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  if (!parseUnsigned(text, magnitude))
    return false;
  // Magnitudes above the int64 maximum are refused before negation, so "-9223372036854775808"
  // fails even though it would fit; "-0" gives 0.
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return false;
  const int64_t value =
      negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (value < minValue || value > maxValue)
    return false;
  out = value;
  return true;
}

cte_control_line cte_classify_control_line(std::string_view line, int controlState,
                                           int sessionState, int direction) {
  cte_control_line r;
  // Strips every trailing LF and CR, so "x\r\r\n" classifies as "x".
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  r.text = line;
  // States past post-package, and any value outside the enum, are ignored entirely; the idle,
  // SSL-disconnect and post-package states still see process errors and raw messages, and
  // otherwise fall to CLA_UNEXPECTED.
  if (controlState > CCH_POSTPACKAGE || controlState < CCH_IDLE) {
    r.action = CLA_NONE;
    return r;
  }
  if (startsWith(line, "vuz_pc: ")) {
    r.action = CLA_PROCESS_ERROR;
    r.argument = line.substr(8);
    r.completionCode = CTE_CC_REMOTE_PROCESS_ERROR;
    return r;
  }
  // Raw messages are recognised before the old form is unwrapped; an unreadable header leaves
  // msgId and the completion code at 0.
  if (ferrybox::msg::rawMessageOffset(line) >= 0) {
    r.action = CLA_RAW_MESSAGE;
    const auto header = ferrybox::msg::readRawHeader(line);
    if (header) {
      r.msgId = header->msgId;
      switch (header->msgId) {
        case 30011:
          r.completionCode = CTE_CC_MSG_30011;
          break;
        case 41027:
          r.completionCode = CTE_CC_REMOTE_PROCESS_ERROR;
          break;
        case 41128:
          r.completionCode = CTE_CC_MSG_41128;
          break;
        default:
          break;
      }
    }
    return r;
  }
  std::string_view text = line;
  // r.text is replaced only when the old form was unwrapped; otherwise the text stays the whole
  // line.
  if (oldFormText(line, text))
    r.text = text;

  switch (controlState) {
    case CCH_DISCONNECT_LAUNCH:
      r.action = text == "launching execution interface" ? CLA_LAUNCHING : CLA_UNEXPECTED;
      break;
    case CCH_WAITING_SSL_RECONNECT:
      r.action = text == "reinitializeSSL" ? CLA_REINITIALIZE_SSL : CLA_UNEXPECTED;
      break;
    case CCH_INIT:
      if (text == "#agent_do_heartbeats")
        r.action = CLA_AGENT_DO_HEARTBEATS;
      else if (text == "#get_package")
        r.action = CLA_GET_PACKAGE;
      else
        r.action = CLA_INIT_UNEXPECTED;
      break;
    case CCH_INIT_2:
      classifyInit2(text, sessionState, direction, r);
      break;
    case CCH_ACTIVE:
      classifyActive(text, sessionState, direction, r);
      break;
    default:
      r.action = CLA_UNEXPECTED;
      break;
  }
  return r;
}

int cte_map_completion_code(int remoteCode, const cte_stats_record& stats, const MIOB* miob) {
  if (remoteCode == 0)
    return 0;
  // Every failed item (file or folder) failed on a permission: another attempt cannot help.
  if (stats.csr_permsErrorCount > 0 &&
      stats.csr_permsErrorCount == stats.csr_failedFiles + stats.csr_failedDirectories) {
    MIOB_TRACE(miob, "Switching exit code from: %d to %d due to permission errors\n", remoteCode,
               CTE_CC_PERMISSIONS);
    return CTE_CC_PERMISSIONS;
  }
  // Checked only after the permission rule, so that rule wins when both apply.
  if (stats.csr_missingFilesOrDirs > 0 && stats.csr_failedFiles == 0) {
    MIOB_TRACE(miob, "Switching exit code from: %d to %d\n", remoteCode, CTE_CC_MISSING_ITEMS);
    return CTE_CC_MISSING_ITEMS;
  }
  return remoteCode;
}

int cte_completion_from_command(std::string_view command, const cte_stats_record& stats,
                                const MIOB* miob) {
  int64_t code = 0;
  if (!startsWith(command, "complete ") ||
      !cte_parse_int(command.substr(9), std::numeric_limits<int>::min(),
                     std::numeric_limits<int>::max(), code)) {
    // The report is skipped when there is no message block or no error routine; the result is 38
    // either way.
    if (miob != nullptr && miob->errorRtn != nullptr) {
      // Copied so the report gets a NUL-terminated string; the view need not end in one.
      const std::string text(command);
      miob->errorRtn(miob->errorCtx, 41133, SEV_ERROR, nullptr, nullptr, "cmd='%s'", text.c_str());
    }
    return CTE_CC_CONTROL_CHANNEL;
  }
  return cte_map_completion_code(static_cast<int>(code), stats, miob);
}

std::string cte_hostname_error_text(std::string_view name) {
  // The echoed name is cut to 256 bytes, but the length test uses the full size: a 200-byte name
  // gives "cannot be longer than 128".
  std::string shown(name.substr(0, 256));
  if (name.size() > CTE_DATA_HOST_MAX) {
    return "The channel target host name [" + shown + "] cannot be longer than " +
           std::to_string(CTE_DATA_HOST_MAX) + "\n";
  }
  return "The channel target host name [" + shown + "] is not a valid host name\n";
}

bool shouldRetry(int code) {
  // Only a control channel failure (38) and -1 lead to another pass; every other code, 0 included,
  // ends the loop.
  return code == CTE_CC_CONTROL_CHANNEL || code == -1;
}
