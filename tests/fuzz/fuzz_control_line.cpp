// Fuzz target: classifying a line the server sends on the control channel (in every control
// channel state, session state and direction), the completion command it may carry, and the
// URL list parser and the agent command formatter over the same bytes.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cte_candidates.hpp"
#include "engine/cte_control_lines.hpp"
#include "engine/cte_job_description.hpp"

namespace {

// Traps instead of returning, so the fuzzer records any broken property as a crash.
void check(bool ok) {
  if (!ok)
    __builtin_trap();
}

// True when the bytes of part lie within whole, meaning the classifier handed back a view into the
// line rather than other memory; an empty view counts as inside wherever it points.
bool inside(std::string_view part, std::string_view whole) {
  if (part.empty())
    return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first three bytes choose the states and the direction, so shorter inputs carry nothing to
  // classify.
  if (size < 3)
    return 0;
  // Byte 0 gives -1 for 0 and 8 for 19, so one state below the range and states above it are also
  // tried.
  const int controlState = data[0] % 10 - 1;  // -1 .. 8
  const int sessionState = data[1] % 7;
  const int direction = data[2] & 1;
  const std::string line(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::string_view view(line);

  const cte_control_line r = cte_classify_control_line(view, controlState, sessionState, direction);
  check(r.action >= CLA_NONE && r.action <= CLA_UNEXPECTED);
  check(inside(r.text, view));
  check(inside(r.argument, view));
  switch (r.completionCode) {
    case 0:
    case CTE_CC_PREPACKAGE_FAILS:
    case CTE_CC_BAD_DATA_HOST:
    case CTE_CC_MSG_41128:
    case CTE_CC_REMOTE_PROCESS_ERROR:
    case CTE_CC_CONTROL_CHANNEL:
    case CTE_CC_MSG_30011:
      break;
    default:
      check(false);
  }
  // Any state outside CCH_IDLE..CCH_POSTPACKAGE must be classified as no action at all.
  if (controlState > CCH_POSTPACKAGE || controlState < CCH_IDLE)
    check(r.action == CLA_NONE);
  switch (r.action) {
    case CLA_DATA_CHANNEL_PORT:
      check(r.numberValid && r.number >= 0 && r.number <= std::numeric_limits<int>::max());
      break;
    case CLA_UDP_SESSION_PORT:
      check(r.numberValid && r.number >= 1 && r.number <= 65535);
      break;
    case CLA_HOSTNAME:
      check(!r.argument.empty() && r.argument.size() <= CTE_DATA_HOST_MAX);
      // The explicit length 4 keeps the NUL among the searched characters; the literal alone would
      // end before it.
      check(r.argument.find_first_of(std::string_view(" \n\r\0", 4)) == std::string_view::npos);
      break;
    case CLA_COMPLETE:
    case CLA_COMPLETE_UNREADABLE: {
      check(sessionState == SES_WAITING_ACTIVE_STATE_COMPLETION ||
            sessionState == SES_WAITING_SLAVE_AGENT_COMPLETION);
      // The low two bits of each state byte (0..3) fill the failure counters, so the completion
      // code may also come out as the permissions or missing-items code instead of the number on
      // the line.
      cte_stats_record stats{};
      stats.csr_failedFiles = data[0] & 3;
      stats.csr_permsErrorCount = data[1] & 3;
      stats.csr_missingFilesOrDirs = data[2] & 3;
      const int code = cte_completion_from_command(r.argument, stats, nullptr);
      if (r.action == CLA_COMPLETE_UNREADABLE)
        check(code == CTE_CC_CONTROL_CHANNEL);
      else if (r.number == 0)
        check(code == 0);
      else
        check(code == r.number || code == CTE_CC_PERMISSIONS || code == CTE_CC_MISSING_ITEMS);
      break;
    }
    case CLA_SLAVE_DONE:
      check(!r.numberValid || r.number >= 0);
      break;
    default:
      break;
  }

  // The same bytes as a URL list: every candidate is sound.
  std::vector<fallback_entry> list;
  const int rc = process_url_list(view, list, nullptr);
  // A successful parse must yield at least one candidate, and a failed one must leave the list
  // empty.
  check(rc == CTE_CAND_OK ? !list.empty() : list.empty());
  prune_fallback_list(list, (data[0] & 1) != 0, (data[0] & 2) != 0, nullptr);
  for (size_t i = 0; i < list.size(); ++i) {
    // After pruning, entries must be renumbered 0..n-1 and each relay count must match its relay
    // list.
    check(list[i].fe_index == static_cast<int>(i));
    check(!list[i].fe_relays.empty());
    check(list[i].fe_relayCount == static_cast<int>(list[i].fe_relays.size()));
    for (const relay_entry& relay : list[i].fe_relays) {
      check(cte_valid_host_name(relay.re_target) && cte_valid_host_name(relay.re_relayName));
      check(relay.re_port >= 1 && relay.re_port <= 65535);
    }
  }

  // And as an agent command: one line (plus the empty line of a text ending in LF), bounded.
  const std::string cmd = cte_format_agent_cmd(data[1], view);
  check(cmd.size() <= CTE_AGENT_CMD_MAX && !cmd.empty() && cmd.back() == '\n');
  // The first line feed must be the last character, or the one before a final empty line when the
  // text itself ended in a line feed.
  const size_t firstBreak = cmd.find('\n');
  check(firstBreak == cmd.size() - 1 ||
        (firstBreak == cmd.size() - 2 && cmd[cmd.size() - 1] == '\n'));
  check(cmd.find('\r') == std::string::npos);
  return 0;
}
