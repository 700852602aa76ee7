// The engine session's candidate connections: building the ordered list of servers, relays
// and protocols from the configuration's URL list or agent list, and pruning the protocols the
// configuration does not allow.
//
// A candidate (`fallback_entry`) is one server reached by one protocol; each of its
// alternatives (`relay_entry`) is one way to reach that server: directly, or through a relay.
//
// URL list syntax (one candidate per line, alternatives separated by "|"):
//   scheme "://" server [ "@" relay ] [ ":" port ]
// with scheme "mxtcp" (TCP), "mxwan" (UDP) or "http" (HTTP), case-insensitive. Server and
// relay are lower-cased; the port defaults to 49221 (mxtcp, mxwan) or 80 (http).
//
// Hardening beyond the bare syntax: a port must be 1..65535 (digits only); a server or relay
// name must have 1..127 characters and may hold no blank, control byte, "|", "@", ":", "/",
// "\" or '"'. A URL that breaks any rule fails the list with message 9023. The text echoed in
// that message never carries credentials: a "user:password@" part is shown with the password
// replaced by "********".
//
// All functions are pure (no I/O, no locks): they read their arguments, fill the caller's
// list and report through the given message block (which may be null, as may each of its
// routines). Any thread may call them.
#ifndef FERRYBOX_ENGINE_CTE_CANDIDATES_HPP
#define FERRYBOX_ENGINE_CTE_CANDIDATES_HPP

#include <string>
#include <string_view>
#include <vector>

#include "messages/miob.hpp"
#include "runtime/threads.hpp"
#include "transport/channel.hpp"

#define CTE_DEFAULT_PORT 49221    // mxtcp and mxwan
#define CTE_DEFAULT_HTTP_PORT 80  // http
#define CTE_HOST_NAME_SIZE 128    // bytes of re_target / re_relayName, NUL included
#define CTE_HOST_NAME_MAX 127     // longest accepted server or relay name

// Connection status of one alternative.
typedef enum RELAY_CONNECTION_STATUS {
  RLY_CNCT_NONE = 0,
  RLY_CNCT_INPROGRESS = 1,
  RLY_CNCT_SUCCEEDED = 2,
  RLY_CNCT_FAILED = 3,
  RLY_CNCT_FAILED_SSL = 4,
} RELAY_CONNECTION_STATUS;

// Results of the list builders.
typedef enum CTE_CANDIDATE_RESULTS {
  CTE_CAND_OK = 0,
  CTE_CAND_BAD_URL = 1,        // a URL does not parse or breaks a rule; message 9023 reported
  CTE_CAND_EMPTY = 2,          // no candidate at all (no message)
  CTE_CAND_NO_MEMORY = 3,      // message 41103 (URL list) or 6163 (agent list) reported
  CTE_CAND_BAD_TRANSPORT = 4,  // message 9021 reported
  CTE_CAND_BAD_AGENT = 5,      // message 9022 reported
  CTE_CAND_MISSING = 6,        // transport or agent list absent; message 41101 reported
} CTE_CANDIDATE_RESULTS;

struct cte_session_blk;
struct fallback_entry;

// One way to reach a candidate's server. The builders fill the texts and the port and leave
// the rest empty (no session, no channel, status RLY_CNCT_NONE, no connector thread); the
// session sets the back links once its list is final (the list's storage may move before).
typedef struct relay_entry {
  struct cte_session_blk* re_session;     // back link, set by the session
  struct fallback_entry* re_fallback;     // back link, set by the session
  CHANNEL re_channel;                     // the channel while connecting, else null
  int re_status;                          // RELAY_CONNECTION_STATUS
  THREAD_ID re_connectorThread;           // THREADS_NONE when none
  char re_target[CTE_HOST_NAME_SIZE];     // the server's host name
  char re_relayName[CTE_HOST_NAME_SIZE];  // the host actually dialled: a relay or the server
  int re_port;
} relay_entry;

// One candidate: one server list and one protocol.
typedef struct fallback_entry {
  int fe_index;               // position in the list, from 0 (renumbered by pruning)
  int fe_protocol;            // CHNL_PROTOCOL_TCP, CHNL_PROTOCOL_UDP or CHNL_PROTOCOL_HTTP
  std::string fe_serverList;  // the alternatives' servers joined by one blank
  std::string fe_serverName;  // the server actually connected (empty until then)
  int fe_relayCount;          // always fe_relays.size(); kept by every function here
  int fe_relayIndex;          // the alternative that connected, -1 until then
  std::vector<relay_entry> fe_relays;
} fallback_entry;

// One parsed URL of a URL list.
struct cte_url {
  int protocol = 0;      // CHNL_PROTOCOL_*
  std::string server;    // lower-cased
  std::string relay;     // lower-cased; the server when the URL names no relay
  bool relayed = false;  // the URL named a relay
  int port = 0;
};

// Parses one URL (no surrounding blanks). Returns true and fills `out`, or false (out
// unspecified) when the URL breaks the syntax or a rule above. Reports nothing.
[[nodiscard]] bool cte_parse_url(std::string_view url, cte_url& out);

// True when `name` is acceptable as a server or relay host name (rules above).
[[nodiscard]] bool cte_valid_host_name(std::string_view name);

// `line` with the password of every "user:password@" part replaced by "********", for
// echoing a refused URL line.
[[nodiscard]] std::string cte_mask_url_line(std::string_view line);

// Builds the candidates from a URL list: split at LF, every CR removed, empty lines skipped;
// each line split at "|", empty alternatives skipped (blanks and tabs around an alternative
// are dropped); each line with at least one alternative is one candidate whose protocol is
// that of its last alternative.
// Requires: miob may be null. Guarantees: on CTE_CAND_OK `out` holds at least one entry, each
// with at least one relay entry, indexed from 0. On failure `out` is empty; CTE_CAND_BAD_URL
// reported message 9023 with "currentUrl='%s'" (the masked line, cut to 1024 bytes followed by
// "..." when longer), CTE_CAND_NO_MEMORY message
// 41103, CTE_CAND_EMPTY nothing.
[[nodiscard]] int process_url_list(std::string_view urlList, std::vector<fallback_entry>& out,
                                   const MIOB* miob);

// Builds the candidates from the transport word and the single agent name. transport is one
// of "udp_then_tcp", "tcp", "udp", "http", "mxwan" (case-insensitive; "mxwan" means UDP);
// "udp_then_tcp" gives a UDP candidate followed by a TCP candidate, the others one candidate.
// The agent name is the target and the relay, port 49221.
// Requires: either text may be null (absent). Guarantees: on CTE_CAND_OK `out` holds one or
// two entries; on failure `out` is empty and the message of the result was reported
// (41101 absent, 9021 "transportProtocol='%s'", 9022 "agentList='%s'", 6163 no memory).
[[nodiscard]] int process_agent_list(const char* transport, const char* agentList,
                                     std::vector<fallback_entry>& out, const MIOB* miob);

// Prunes protocols that are not allowed. Unless allowUdp, every UDP entry is removed
// ("Purging UDP fallback entry for %s\n") while the list holds more than one entry, and the
// last remaining entry is turned into TCP instead ("Converting UDP fallback entry for %s to
// TCP\n"; its ports stay). Then the same for HTTP unless allowHttp ("Purging HTTP fallback
// entry for %s\n", "Converting HTTP fallback entry for %s to TCP\n"); a converted HTTP entry
// gets port 49221 on every relay entry. The text is the entry's server list. The list is
// never emptied by pruning; entries are renumbered from 0.
void prune_fallback_list(std::vector<fallback_entry>& list, bool allowUdp, bool allowHttp,
                         const MIOB* miob);

// "TCP", "UDP", "HTTP", or "unknown".
[[nodiscard]] const char* cte_protocol_name(int protocol);

#endif  // FERRYBOX_ENGINE_CTE_CANDIDATES_HPP
