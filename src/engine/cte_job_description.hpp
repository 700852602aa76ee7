// The text lines the engine session sends on the control channel: the VUZ_* opening lines,
// the "execute" line that starts the remote agent, the job description (upload and download)
// up to "End_Of_Transaction", agent commands ("command: ..."), the heartbeat and post-package
// lines, the cancel broker command and the "stats_update:" statistics line.
//
// Every builder is pure: it formats its arguments into std::string lines and does nothing
// else. Any thread may call them.
//
// Line safety: a value taken from the configuration, the operating system or the server that
// lands inside a line must not be able to end that line and start another. Builders therefore
// refuse (CTE_LINE_REFUSED) any value holding CR, LF or NUL instead of escaping it: the server
// reads these lines without an escape convention, so an escaped value would silently name a
// different directory or object than the user gave. Agent command texts are the exception
// (their line breaks travel as 0xFF, as every other forwarded text does).
#ifndef FERRYBOX_ENGINE_CTE_JOB_DESCRIPTION_HPP
#define FERRYBOX_ENGINE_CTE_JOB_DESCRIPTION_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cte_stats_record.hpp"
#include "messages/varsub.hpp"

#define CTE_LINE_BUFFER_SIZE 32767      // buffer of one job description line, NUL included
#define CTE_LONG_VALUE_THRESHOLD 32639  // values this long get a buffer of their length + 128
#define CTE_AGENT_CMD_MAX 16383         // longest "command: ..." line, LF included
#define CTE_JOB_COMPLETION_FAILED 14    // completion code of a job description that cannot go

// Transfer direction of a session (cs_transferDirection).
typedef enum TRANSFER_DIRECTIONS {
  TRANSFER_SEND = 0,     // upload
  TRANSFER_RECEIVE = 1,  // download
} TRANSFER_DIRECTIONS;

// Results of the builders.
typedef enum CTE_LINE_RESULTS {
  CTE_LINE_OK = 0,
  CTE_LINE_REFUSED = 1,   // a value holds CR, LF or NUL (the name of the value is reported)
  CTE_LINE_TOO_LONG = 2,  // a line does not fit its buffer
} CTE_LINE_RESULTS;

// The nine opening lines: VUZ_LOGBASE=<logBase>, VUZ_AGENT_PROTOCOL=<version>,
// VUZ_MASTER_HOST=<localHost>, VUZ_MASTER_USER="<localUser>", VUZ_MASTER_SYSTEM_TYPE=unix,
// VUZ_USE_DATACHANNEL=yes, VUZ_STREAM_TERM_MSG_SUPPORT=yes, VUZ_STATISTICS_PERIOD=<period>,
// VUZ_HEARTBEATS=REQUESTED; each ends in LF. Returns CTE_LINE_OK with the lines in `out`, or
// CTE_LINE_REFUSED (out empty; *badValue names the offending value when given).
[[nodiscard]] int cte_build_vuz_lines(std::string_view logBase, int protocolVersion,
                                      std::string_view localHost, std::string_view localUser,
                                      int statisticsPeriod, std::vector<std::string>& out,
                                      const char** badValue = nullptr);

// The agent's -encryption option: "high" (strong), "none", "off" (unsigned); nullptr for any
// other mode.
[[nodiscard]] const char* cte_agent_encryption_option(int encryptionMode);

// "execute <agent> -<role> -sslauth serveronly -encryption <option> -slave -streams 2
// -cleanlogs <trace>\n": agent "vuz_object_agnt" with the object agent, else "vuz_file_agnt";
// role "target" for an upload (TRANSFER_SEND), "source" for a download; trace "-trace" or
// empty (the line then ends "-cleanlogs \n"). An unknown encryption mode gives "".
[[nodiscard]] std::string cte_build_execute_line(bool objectAgent, int direction,
                                                 int encryptionMode, bool traceOption);

// What the job description is made of. Optional texts are absent when the key is not set.
struct cte_job_settings {
  int direction = TRANSFER_SEND;  // TRANSFER_SEND or TRANSFER_RECEIVE
  bool objectAgent = false;       // object_agent.profile_name or .profile is set
  bool udpCandidate = false;      // the connected candidate is UDP
  int bandwidthThrottle = 0;      // bytes per second; the line is sent when positive
  int retries = 4;
  std::string localHost;                     // src_node_list (upload) / tgt_node_list (download)
  std::string localUser;                     // operating-system user
  std::string serverName;                    // the connected server
  std::string engineUser;                    // the engine's user (log-on name)
  std::string destinationDir;                // upload: destination_dir as stored
  std::string cleanedDestination;            // upload: the cleaned destination
  std::string sourceDir;                     // download: cleaned sandbox (may be empty)
  std::string packageId;                     // header.packageid (empty: the plain header form)
  std::string sessionId;                     // header.session_id (may be empty)
  std::optional<std::string> jobGroup;       // header.jobgroup
  std::optional<std::string> jobNamePrefix;  // header.jobnameprefix
  std::optional<std::string> followSymlinks;
  std::optional<std::string> certifiedDelivery;
  std::optional<std::string> files;  // download: the files value of the ITC parameters
};

// Fills the optional texts and the object-agent flag of `settings` from the configuration
// table (follow_symlinks, certified_delivery, header.packageid, header.session_id,
// header.jobgroup, header.jobnameprefix, object_agent.profile_name / .profile) and `files`
// from the ITC parameter table (either table may be null). The other fields are left as they
// are: the session owns their values.
void cte_load_job_settings(vartable* configTable, vartable* itcTable, cte_job_settings& settings);

// The job description lines, each ending in LF, the last one "End_Of_Transaction\n". Every
// line must fit CTE_LINE_BUFFER_SIZE (text plus NUL), except the two `files` lines whose value
// of CTE_LONG_VALUE_THRESHOLD bytes or more gets a buffer of its length plus 128.
// Returns CTE_LINE_OK (lines in `out`), CTE_LINE_REFUSED or CTE_LINE_TOO_LONG (out empty;
// *badValue names the value or line that failed when given). The session ends the attempt
// with CTE_JOB_COMPLETION_FAILED on any failure.
[[nodiscard]] int cte_build_job_description(const cte_job_settings& settings,
                                            std::vector<std::string>& out,
                                            const char** badValue = nullptr);

// "command: <sequence><text>\n". Line breaks inside the text become 0xFF; a text ending in
// one LF keeps it (the line is then followed by an empty line, as the broker's records are
// sent). The text is cut so that the whole line, its final LF included, has at most
// CTE_AGENT_CMD_MAX characters.
[[nodiscard]] std::string cte_format_agent_cmd(int sequence, std::string_view text);

// "command: heartbeat\n".
[[nodiscard]] std::string cte_heartbeat_line();

// "command: postpackage normal\n", or "... error\n" when an unrecovered error was counted.
[[nodiscard]] std::string cte_postpackage_line(bool error);

// The cancel broker command text (without "command: <n>"): "BROKERCMD <XMLCMD>...
// <managername>LOCALHOST</managername> ... <cmdtransid>SECONDS</cmdtransid> ...</XMLCMD>",
// the local host name XML-escaped, cut to CTE_AGENT_CMD_MAX characters.
[[nodiscard]] std::string cte_build_cancel_command(std::string_view localHost, int64_t nowSeconds);

// The statistics line "stats_update:<fields>\n". Download: " tgtflbytes=<session bytes>",
// always. Upload, each field only when positive (counts) or non-zero (byte totals), in this
// order: tgtflbytes, crntbwthrtl, te, pe, tf, td, tb, ft, dt, fs, ds, fbdatskp, nwrecvd,
// nwsent, nwacked; then " initbwthrtl=0" on the session's first line.
[[nodiscard]] std::string cte_build_stats_line(int direction, const cte_stats_record& stats,
                                               bool firstLine);

#endif  // FERRYBOX_ENGINE_CTE_JOB_DESCRIPTION_HPP
