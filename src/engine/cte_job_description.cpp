// Control-channel lines the engine session sends: opening lines, agent start, job description,
// agent commands, cancel command and statistics.
#include "engine/cte_job_description.hpp"

#include <initializer_list>
#include <utility>

#include "messages/property_keys.hpp"
#include "transport/channel.hpp"

namespace {

// Searches for CR, LF and NUL. The explicit length 3 keeps the NUL in the set; a view built from
// the bare literal would stop at that NUL and hold only CR and LF.
bool hasLineBreak(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// One value that goes into a line, with the name reported when it is refused.
struct Checked {
  const char* name;
  std::string_view value;
};

// Checks the values in the order given and stops at the first refused one, storing its name in
// *badValue when a pointer is given. Example: logBase "a", localHost "h\nx" gives false with
// *badValue "localHost", and localUser is never looked at.
bool allClean(std::initializer_list<Checked> values, const char** badValue) {
  for (const Checked& v : values) {
    if (hasLineBreak(v.value)) {
      if (badValue != nullptr)
        *badValue = v.name;
      return false;
    }
  }
  return true;
}

// Wraps the value in double quotes as it is, so "alice" becomes "\"alice\"". The reserve covers
// the two added quote characters.
std::string quoted(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  out.append(value);
  out.push_back('"');
  return out;
}

// Replaces each of the five XML special characters with its entity and copies every other byte
// unchanged; "a&b<c" becomes "a&amp;b&lt;c".
void appendXmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      case '\'':
        out.append("&apos;");
        break;
      default:
        out.push_back(c);
    }
  }
}

// The pointer returned points into the optional's string, so it stays valid only while that
// optional lives unchanged. The callers copy it into a line at once.
const char* optionalOr(const std::optional<std::string>& value, const char* fallback) {
  return value.has_value() ? value->c_str() : fallback;
}

}  // namespace

int cte_build_vuz_lines(std::string_view logBase, int protocolVersion, std::string_view localHost,
                        std::string_view localUser, int statisticsPeriod,
                        std::vector<std::string>& out, const char** badValue) {
  // Cleared first so that a refusal leaves `out` empty, as the header promises.
  out.clear();
  // All three texts are checked before any line is built. The two ints are formatted by
  // std::to_string and cannot hold a line break.
  if (!allClean({{"logBase", logBase}, {"localHost", localHost}, {"localUser", localUser}},
                badValue))
    return CTE_LINE_REFUSED;
  // Each line has the form NAME=value followed by LF; with localUser alice, the fourth line is
  // VUZ_MASTER_USER="alice" and LF.
  auto line = [&out](std::string_view name, std::string_view value) {
    std::string text(name);
    text.push_back('=');
    text.append(value);
    text.push_back('\n');
    out.push_back(std::move(text));
  };
  line("VUZ_LOGBASE", logBase);
  line("VUZ_AGENT_PROTOCOL", std::to_string(protocolVersion));
  line("VUZ_MASTER_HOST", localHost);
  line("VUZ_MASTER_USER", quoted(localUser));
  line("VUZ_MASTER_SYSTEM_TYPE", "unix");
  line("VUZ_USE_DATACHANNEL", "yes");
  line("VUZ_STREAM_TERM_MSG_SUPPORT", "yes");
  line("VUZ_STATISTICS_PERIOD", std::to_string(statisticsPeriod));
  line("VUZ_HEARTBEATS", "REQUESTED");
  return CTE_LINE_OK;
}

const char* cte_agent_encryption_option(int encryptionMode) {
  switch (encryptionMode) {
    case CHNL_ENCRYPTION_STRONG:
      return "high";
    case CHNL_ENCRYPTION_NONE:
      return "none";
    case CHNL_ENCRYPTION_UNSIGNED:
      return "off";
    default:
      return nullptr;
  }
}

// An unknown encryption mode gives an empty string. Callers can test for empty to see that no line
// was built.
std::string cte_build_execute_line(bool objectAgent, int direction, int encryptionMode,
                                   bool traceOption) {
  const char* option = cte_agent_encryption_option(encryptionMode);
  if (option == nullptr)
    return {};
  std::string line = "execute ";
  line.append(objectAgent ? "vuz_object_agnt" : "vuz_file_agnt");
  line.append(direction == TRANSFER_SEND ? " -target" : " -source");
  line.append(" -sslauth serveronly -encryption ");
  line.append(option);
  line.append(" -slave -streams 2 -cleanlogs ");
  // Without tracing, nothing is appended, so the line keeps the space after -cleanlogs: "...
  // -streams 2 -cleanlogs \n".
  line.append(traceOption ? "-trace" : "");
  line.push_back('\n');
  return line;
}

void cte_load_job_settings(vartable* configTable, vartable* itcTable, cte_job_settings& settings) {
  // A null table or a missing key both give nullopt. A found value is copied, so later changes to
  // the table do not reach the settings.
  auto get = [](vartable* table, const char* key) -> std::optional<std::string> {
    if (table == nullptr)
      return std::nullopt;
    const char* value = var_get(table, key);
    if (value == nullptr)
      return std::nullopt;
    return std::string(value);
  };
  settings.followSymlinks = get(configTable, PROP_KEY_FOLLOW_SYMLINKS);
  settings.certifiedDelivery = get(configTable, PROP_KEY_CERTIFIED_DELIVERY);
  // Unlike the other optional texts, packageId and sessionId collapse "absent" to an empty string.
  // An empty packageId later selects the jobname form of the header.
  settings.packageId = get(configTable, PROP_KEY_HEADER_PACKAGEID).value_or("");
  settings.sessionId = get(configTable, PROP_KEY_HEADER_SESSION_ID).value_or("");
  settings.jobGroup = get(configTable, PROP_KEY_HEADER_JOBGROUP);
  settings.jobNamePrefix = get(configTable, PROP_KEY_HEADER_JOBNAMEPREFIX);
  // Either key being present is enough, even with an empty value.
  settings.objectAgent = get(configTable, PROP_KEY_OBJECT_AGENT_PROFILE_NAME).has_value() ||
                         get(configTable, PROP_KEY_OBJECT_AGENT_PROFILE).has_value();
  settings.files = get(itcTable, PROP_KEY_FILES);
}

int cte_build_job_description(const cte_job_settings& s, std::vector<std::string>& out,
                              const char** badValue) {
  out.clear();
  // An empty view that stands for an absent optional, so absent values pass the check.
  const std::string_view none;
  if (!allClean(
          {{"localHost", s.localHost},
           {"localUser", s.localUser},
           {"serverName", s.serverName},
           {"user", s.engineUser},
           {"destination_dir", s.destinationDir},
           {"cleanedDestination", s.cleanedDestination},
           {"sandbox", s.sourceDir},
           {"header.packageid", s.packageId},
           {"header.session_id", s.sessionId},
           {"header.jobgroup", s.jobGroup ? std::string_view(*s.jobGroup) : none},
           {"header.jobnameprefix", s.jobNamePrefix ? std::string_view(*s.jobNamePrefix) : none},
           {"follow_symlinks", s.followSymlinks ? std::string_view(*s.followSymlinks) : none},
           {"certified_delivery",
            s.certifiedDelivery ? std::string_view(*s.certifiedDelivery) : none},
           {"files", s.files ? std::string_view(*s.files) : none}},
          badValue))
    return CTE_LINE_REFUSED;

  const bool upload = s.direction == TRANSFER_SEND;
  // Lines are collected locally and moved into `out` only on success. `out`, already cleared,
  // stays empty when a line is too long.
  std::vector<std::string> lines;
  bool tooLong = false;
  // Adds a line built in a buffer of `bufferSize` bytes (text plus NUL).
  auto add = [&](std::string line, size_t bufferSize = CTE_LINE_BUFFER_SIZE) {
    // The buffer must hold the text plus a NUL, so with the default 32767 the longest line text is
    // 32766 characters. Only the first overflow sets *badValue to "line". Building goes on, but
    // its result is dropped.
    if (line.size() + 1 > bufferSize) {
      if (!tooLong && badValue != nullptr)
        *badValue = "line";
      tooLong = true;
      return;
    }
    lines.push_back(std::move(line));
  };
  auto cat = [](std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view p : parts)
      text.append(p);
    return text;
  };

  // Four job types: push or pull by direction, each with an object-agent variant.
  const char* type = upload ? (s.objectAgent ? "file_to_obj_push" : "push")
                            : (s.objectAgent ? "obj_to_file_pull" : "pull");
  add(cat({"file_transfer_type ", type, "\n"}));
  add("package_name itc_transfer\n");
  add("check_type timesize>t\n");
  if (s.followSymlinks)
    add(cat({"follow_symlinks ", *s.followSymlinks, "\n"}));
  if (s.udpCandidate)
    add("udp_transfer yes\n");
  if (s.bandwidthThrottle > 0)
    add(cat({"bandwidth_limit ", std::to_string(s.bandwidthThrottle), "\n"}));

  const char* flow = upload ? "push" : "pull";
  // The header line is built once here but added at a different place per direction. On upload it
  // follows certified_delivery. On download it follows tgt_directory.
  std::string header;
  // With a package id the header carries packageid and jobgrpname, the group falling back to a
  // fixed default. Without one it carries jobname, falling back to CTE_Upload or CTE_Download.
  // Both end with pkgflow=push or pull.
  if (!s.packageId.empty()) {
    header = cat({"varvalue additionalheaderinf \"client_type=jte jte_user=", s.engineUser,
                  " packageid=", s.packageId,
                  " jobgrpname=", optionalOr(s.jobGroup, "ParcelhubJteTransfers"),
                  " pkgflow=", flow, "\" global\n"});
  } else {
    header = cat({"varvalue additionalheaderinf \"client_type=jte jte_user=", s.engineUser,
                  " jobname=", optionalOr(s.jobNamePrefix, upload ? "CTE_Upload" : "CTE_Download"),
                  " pkgflow=", flow, "\" global\n"});
  }

  if (upload) {
    add(cat({"src_node_list ", s.localHost, "\n"}));
    add(cat({"src_user ", quoted(s.localUser), "\n"}));
    add("varvalue _src_names_cmd \"not applicable\"\n");
    add("src_directory \"not applicable\"\n");
    add(cat({"tgt_node_list ", s.serverName, "\n"}));
    add(cat({"tgt_user ", quoted(s.engineUser), "\n"}));
    add(cat({"tgt_directory ", quoted(s.destinationDir), "\n"}));
    if (s.certifiedDelivery)
      add(cat({"certified_delivery ", *s.certifiedDelivery, "\n"}));
    add(std::move(header));
    add(cat({"varvalue target_directory ", quoted(s.cleanedDestination), "\n"}));
  } else {
    add(cat({"src_node_list ", s.serverName, "\n"}));
    add(cat({"src_user ", quoted(s.engineUser), "\n"}));
    if (s.files) {
      // Values of 32639 bytes or more get their length plus 128. The longer key adds 22 characters
      // plus the NUL, which fits in 128. A 32638-byte value makes a 32660-character line that
      // still fits the fixed 32767 buffer, so the threshold leaves no gap.
      const size_t buffer = s.files->size() >= CTE_LONG_VALUE_THRESHOLD
                                ? s.files->size() + 128
                                : static_cast<size_t>(CTE_LINE_BUFFER_SIZE);
      // The same files value is sent under both keys, each line checked against the same buffer.
      for (const char* key : {"files", "sdk_files"})
        add(cat({"varvalue ", key, " ", quoted(*s.files), "\n"}), buffer);
    }
    add("src_directory /\n");
    add(cat({"tgt_node_list ", s.localHost, "\n"}));
    add(cat({"tgt_user ", quoted(s.localUser), "\n"}));
    add("tgt_directory \"not applicable\"\n");
    add(std::move(header));
    add(cat({"varvalue source_directory ", quoted(s.sourceDir), "\n"}));
  }
  // These last three lines are common to both directions; End_Of_Transaction must be last.
  add(cat({"retries ", std::to_string(s.retries), "\n"}));
  add(cat({"varvalue session_id ", quoted(s.sessionId), "\n"}));
  add("End_Of_Transaction\n");
  if (tooLong)
    return CTE_LINE_TOO_LONG;
  out = std::move(lines);
  return CTE_LINE_OK;
}

std::string cte_format_agent_cmd(int sequence, std::string_view text) {
  // The sequence follows "command: " directly, with nothing in between.
  std::string line = "command: " + std::to_string(sequence);
  const bool trailingBreak = !text.empty() && text.back() == '\n';
  if (trailingBreak)
    text.remove_suffix(1);
  // The room left for text excludes the prefix and the line breaks added at the end: two when the
  // text's own LF is kept, else one. With sequence 7 and no trailing LF, "command: 7" is 10
  // characters, so 16383 - 10 - 1 = 16372 characters of text remain. An over-long prefix leaves
  // room 0.
  const size_t tail = trailingBreak ? 2 : 1;
  const size_t room =
      CTE_AGENT_CMD_MAX > line.size() + tail ? CTE_AGENT_CMD_MAX - line.size() - tail : 0;
  if (text.size() > room)
    text = text.substr(0, room);
  // Each CR or LF becomes one 0xFF byte, so the cut made above still holds the whole line within
  // CTE_AGENT_CMD_MAX.
  for (char c : text)
    line.push_back((c == '\n' || c == '\r') ? '\xFF' : c);
  if (trailingBreak)
    line.push_back('\n');
  line.push_back('\n');
  return line;
}

std::string cte_heartbeat_line() {
  return "command: heartbeat\n";
}

std::string cte_postpackage_line(bool error) {
  return std::string("command: ") + "postpackage " + (error ? "error" : "normal") + "\n";
}

std::string cte_build_cancel_command(std::string_view localHost, int64_t nowSeconds) {
  std::string text =
      "BROKERCMD <XMLCMD><cmd_origin>controller</cmd_origin><originator_jid>sdk</originator_jid>"
      "<methodCall><methodName>cancel</methodName><params><param><value><struct><member><name>"
      "header</name><value><struct><member><name>managername</name><value>";
  // Only the host name is escaped; the timestamp is digits from std::to_string.
  appendXmlEscaped(text, localHost);
  text.append(
      "</value></member><member><name>cmdsource</name><value>GUI</value></member></struct>"
      "</value></member></struct></value></param><param><value><struct><member><name>"
      "cmdproperties</name><value><struct><member><name>cmdpriority</name><value>0</value>"
      "</member><member><name>cmdtransid</name><value>");
  text.append(std::to_string(nowSeconds));
  text.append(
      "</value></member></struct></value></member></struct></value></param><param><value>"
      "<struct><member><name>jobid</name><value>SDK</value></member></struct></value></param>"
      "</params></methodCall></XMLCMD>");
  // Cut to CTE_AGENT_CMD_MAX characters. No LF is added here; the caller wraps the text with
  // cte_format_agent_cmd.
  if (text.size() > CTE_AGENT_CMD_MAX)
    text.resize(CTE_AGENT_CMD_MAX);
  return text;
}

std::string cte_build_stats_line(int direction, const cte_stats_record& st, bool firstLine) {
  std::string line = "stats_update:";
  auto field = [&line](const char* name, std::string value) {
    line.push_back(' ');
    line.append(name);
    line.push_back('=');
    line.append(value);
  };
  // A download sends tgtflbytes even when it is zero, and no other field.
  if (direction != TRANSFER_SEND) {
    field("tgtflbytes", std::to_string(st.csr_sessionBytesTransferred));
    line.push_back('\n');
    return line;
  }
  // Counts appear only when positive and byte totals only when non-zero. An upload with 1024
  // session bytes, tf 3 and everything else zero gives "stats_update: tgtflbytes=1024 tf=3\n".
  auto count = [&field](const char* name, int value) {
    if (value > 0)
      field(name, std::to_string(value));
  };
  auto bytes = [&field](const char* name, uint64_t value) {
    if (value != 0)
      field(name, std::to_string(value));
  };
  bytes("tgtflbytes", st.csr_sessionBytesTransferred);
  count("crntbwthrtl", st.csr_bandwidthThrottle);
  count("te", st.csr_errorCount);
  count("pe", st.csr_unrecoveredErrorCount);
  count("tf", st.csr_filesToTransfer);
  count("td", st.csr_directoriesToTransfer);
  bytes("tb", st.csr_bytesToTransfer);
  count("ft", st.csr_filesTransferred);
  count("dt", st.csr_directoriesTransferred);
  count("fs", st.csr_filesSkipped);
  count("ds", st.csr_directoriesSkipped);
  bytes("fbdatskp", st.csr_bytesSkipped);
  bytes("nwrecvd", st.csr_nwrecvd);
  bytes("nwsent", st.csr_nwsent);
  bytes("nwacked", st.csr_nwacked);
  if (firstLine)
    field("initbwthrtl", "0");
  line.push_back('\n');
  return line;
}
