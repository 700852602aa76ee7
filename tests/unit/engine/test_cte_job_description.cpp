/*
 * Checks the exact text the engine builds for a transfer agent: the VUZ_ setting lines, the
 * execute line, job description lines, agent command lines, the cancel command and statistics
 * lines. Job descriptions are built from a cte_job_settings value. The tests fill it by hand
 * through uploadSettings and downloadSettings, or through cte_load_job_settings from a config
 * table and a transfer table. Builders either fill a caller's vector, one element per line, or
 * return a string, and results are compared byte for byte. Refused input is checked to leave the
 * vector empty and to name the offending field through the optional out pointer.
 */
#include "engine/cte_job_description.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/property_keys.hpp"
#include "messages/varsub.hpp"
#include "transport/channel.hpp"

namespace {

// Each built line already carries its own trailing line feed, so the pieces are joined with no
// separator. Comparing the join checks content and order together; separate size checks catch a
// line that was split or merged.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines)
    out += l;
  return out;
}

// Only the base, protocol, host, user and period come from the arguments. The system type, data
// channel, stream-term and heartbeat lines are fixed. Of the arguments, only the user value is
// quoted.
TEST(CteJobDescription, OpeningLines) {
  std::vector<std::string> lines;
  ASSERT_EQ(cte_build_vuz_lines("20261213_010000_42_1", 24, "client.example", "alice", 1, lines),
            CTE_LINE_OK);
  const std::vector<std::string> want = {
      "VUZ_LOGBASE=20261213_010000_42_1\n", "VUZ_AGENT_PROTOCOL=24\n",
      "VUZ_MASTER_HOST=client.example\n",   "VUZ_MASTER_USER=\"alice\"\n",
      "VUZ_MASTER_SYSTEM_TYPE=unix\n",      "VUZ_USE_DATACHANNEL=yes\n",
      "VUZ_STREAM_TERM_MSG_SUPPORT=yes\n",  "VUZ_STATISTICS_PERIOD=1\n",
      "VUZ_HEARTBEATS=REQUESTED\n"};
  EXPECT_EQ(lines, want);

  // A value that could end the line and start another is refused, and named.
  const char* bad = nullptr;
  // The vector still holds the lines from the successful call above, so the empty check shows that
  // a refusal clears earlier output rather than leaving it in place.
  EXPECT_EQ(cte_build_vuz_lines("base", 24, "host", "eve\nexecute rm", 1, lines, &bad),
            CTE_LINE_REFUSED);
  EXPECT_TRUE(lines.empty());
  EXPECT_STREQ(bad, "localUser");
  // A carriage return alone is enough for a refusal. The base argument is reported as "logBase".
  EXPECT_EQ(cte_build_vuz_lines("base\r", 24, "host", "u", 1, lines, &bad), CTE_LINE_REFUSED);
  EXPECT_STREQ(bad, "logBase");
}

TEST(CteJobDescription, ExecuteLineInEveryMode) {
  struct Case {
    bool objectAgent;
    int direction;
    int mode;
    bool trace;
    std::string want;
  };
  // Direction picks the role: send gives -target and receive gives -source. STRONG maps to high,
  // NONE to none and UNSIGNED to off. Without trace the line ends "-cleanlogs " with a space
  // before the line feed. An unknown mode, 7 here, yields an empty string instead of a line.
  const Case cases[] = {
      {false, TRANSFER_SEND, CHNL_ENCRYPTION_STRONG, false,
       "execute vuz_file_agnt -target -sslauth serveronly -encryption high -slave -streams 2 "
       "-cleanlogs \n"},
      {false, TRANSFER_RECEIVE, CHNL_ENCRYPTION_NONE, true,
       "execute vuz_file_agnt -source -sslauth serveronly -encryption none -slave -streams 2 "
       "-cleanlogs -trace\n"},
      {true, TRANSFER_SEND, CHNL_ENCRYPTION_UNSIGNED, false,
       "execute vuz_object_agnt -target -sslauth serveronly -encryption off -slave -streams 2 "
       "-cleanlogs \n"},
      {true, TRANSFER_RECEIVE, CHNL_ENCRYPTION_STRONG, true,
       "execute vuz_object_agnt -source -sslauth serveronly -encryption high -slave -streams 2 "
       "-cleanlogs -trace\n"},
      {false, TRANSFER_SEND, 7, false, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cte_build_execute_line(c.objectAgent, c.direction, c.mode, c.trace), c.want);
}

// destinationDir keeps a doubled and a trailing slash, while cleanedDestination is the tidied
// form. This lets the tests see which one each line uses: tgt_directory takes the raw value and
// the target_directory varvalue takes the cleaned one.
cte_job_settings uploadSettings() {
  cte_job_settings s;
  s.direction = TRANSFER_SEND;
  s.retries = 4;
  s.localHost = "client.example";
  s.localUser = "alice";
  s.serverName = "server.example";
  s.engineUser = "svc";
  s.destinationDir = "bucket//in/";
  s.cleanedDestination = "bucket/in";
  s.sessionId = "sess-1";
  return s;
}

// In the source text, files holds a.txt, two real backslashes, the letter n, then dir/b.bin. There
// is no line feed in it, so it passes the line-break refusal and is copied through unchanged.
cte_job_settings downloadSettings() {
  cte_job_settings s = uploadSettings();
  s.direction = TRANSFER_RECEIVE;
  s.sourceDir = "/sandbox";
  s.files = "a.txt\\\\ndir/b.bin";
  return s;
}

// For an upload the local host and user form the source side and the server and engine user form
// the target side. Both source entries read "not applicable". The header names the job CTE_Upload
// with pkgflow push, and the description closes with End_Of_Transaction.
TEST(CteJobDescription, UploadDescriptions) {
  std::vector<std::string> lines;
  ASSERT_EQ(cte_build_job_description(uploadSettings(), lines), CTE_LINE_OK);
  EXPECT_EQ(joined(lines),
            "file_transfer_type push\n"
            "package_name itc_transfer\n"
            "check_type timesize>t\n"
            "src_node_list client.example\n"
            "src_user \"alice\"\n"
            "varvalue _src_names_cmd \"not applicable\"\n"
            "src_directory \"not applicable\"\n"
            "tgt_node_list server.example\n"
            "tgt_user \"svc\"\n"
            "tgt_directory \"bucket//in/\"\n"
            "varvalue additionalheaderinf \"client_type=jte jte_user=svc jobname=CTE_Upload "
            "pkgflow=push\" global\n"
            "varvalue target_directory \"bucket/in\"\n"
            "retries 4\n"
            "varvalue session_id \"sess-1\"\n"
            "End_Of_Transaction\n");
  EXPECT_EQ(lines.size(), 15u);  // one line per message

  // Every optional line, the object agent and the package form of the header.
  cte_job_settings s = uploadSettings();
  // The object agent turns the type into file_to_obj_push. Optional lines appear only when their
  // field is set: follow_symlinks, udp_transfer and bandwidth_limit after check_type, and
  // certified_delivery after tgt_directory. A packageId replaces the jobname entry with packageid
  // plus jobgrpname, and the group falls back to a fixed default name while jobGroup is unset.
  s.objectAgent = true;
  s.udpCandidate = true;
  s.bandwidthThrottle = 1250000;
  s.followSymlinks = "true";
  s.certifiedDelivery = "yes";
  s.packageId = "pkg7";
  // Zero retries and an empty session id are still written, so these two lines do not depend on
  // non-zero or non-empty values.
  s.retries = 0;
  s.sessionId = "";
  ASSERT_EQ(cte_build_job_description(s, lines), CTE_LINE_OK);
  EXPECT_EQ(joined(lines),
            "file_transfer_type file_to_obj_push\n"
            "package_name itc_transfer\n"
            "check_type timesize>t\n"
            "follow_symlinks true\n"
            "udp_transfer yes\n"
            "bandwidth_limit 1250000\n"
            "src_node_list client.example\n"
            "src_user \"alice\"\n"
            "varvalue _src_names_cmd \"not applicable\"\n"
            "src_directory \"not applicable\"\n"
            "tgt_node_list server.example\n"
            "tgt_user \"svc\"\n"
            "tgt_directory \"bucket//in/\"\n"
            "certified_delivery yes\n"
            "varvalue additionalheaderinf \"client_type=jte jte_user=svc packageid=pkg7 "
            "jobgrpname=ParcelhubJteTransfers pkgflow=push\" global\n"
            "varvalue target_directory \"bucket/in\"\n"
            "retries 0\n"
            "varvalue session_id \"\"\n"
            "End_Of_Transaction\n");

  // An explicit jobGroup takes the place of the default group name inside the header.
  s.jobGroup = "grp";
  ASSERT_EQ(cte_build_job_description(s, lines), CTE_LINE_OK);
  EXPECT_NE(joined(lines).find("packageid=pkg7 jobgrpname=grp pkgflow=push"), std::string::npos);
  s.bandwidthThrottle = -3;  // not positive: no limit line
  ASSERT_EQ(cte_build_job_description(s, lines), CTE_LINE_OK);
  EXPECT_EQ(joined(lines).find("bandwidth_limit"), std::string::npos);
}

// For a download the roles flip: the server is the source and the local side is the target. The
// files value is written twice, as files and as sdk_files. src_directory is a bare unquoted "/",
// while the sandbox path goes into the source_directory varvalue.
TEST(CteJobDescription, DownloadDescriptions) {
  std::vector<std::string> lines;
  ASSERT_EQ(cte_build_job_description(downloadSettings(), lines), CTE_LINE_OK);
  EXPECT_EQ(joined(lines),
            "file_transfer_type pull\n"
            "package_name itc_transfer\n"
            "check_type timesize>t\n"
            "src_node_list server.example\n"
            "src_user \"svc\"\n"
            "varvalue files \"a.txt\\\\ndir/b.bin\"\n"
            "varvalue sdk_files \"a.txt\\\\ndir/b.bin\"\n"
            "src_directory /\n"
            "tgt_node_list client.example\n"
            "tgt_user \"alice\"\n"
            "tgt_directory \"not applicable\"\n"
            "varvalue additionalheaderinf \"client_type=jte jte_user=svc jobname=CTE_Download "
            "pkgflow=pull\" global\n"
            "varvalue source_directory \"/sandbox\"\n"
            "retries 4\n"
            "varvalue session_id \"sess-1\"\n"
            "End_Of_Transaction\n");

  cte_job_settings s = downloadSettings();
  s.objectAgent = true;
  // Clearing files removes both files lines, not just one. With the object agent the type becomes
  // obj_to_file_pull, and jobNamePrefix replaces CTE_Download as the jobname.
  s.files.reset();
  s.sourceDir = "";
  s.jobNamePrefix = "Nightly";
  ASSERT_EQ(cte_build_job_description(s, lines), CTE_LINE_OK);
  const std::string text = joined(lines);
  EXPECT_EQ(lines.front(), "file_transfer_type obj_to_file_pull\n");
  EXPECT_EQ(text.find("varvalue files"), std::string::npos);
  EXPECT_NE(text.find("jte_user=svc jobname=Nightly pkgflow=pull\" global\n"), std::string::npos);
  // An empty sourceDir still produces the source_directory line, with empty quotes.
  EXPECT_NE(text.find("varvalue source_directory \"\"\n"), std::string::npos);
}

// The files value gets its own buffer at 32639 bytes or more, so arbitrarily long lists pass. An
// ordinary line is capped instead. "tgt_directory \"" has 15 bytes and the closing quote and line
// feed add 2, so 32749 + 17 = 32766 bytes plus the NUL is 32767 and fits. One more byte needs
// 32768 and is refused.
TEST(CteJobDescription, LongValuesAndLineLimits) {
  struct Case {
    size_t filesLength;
    size_t destinationLength;
    int result;
  };
  const Case cases[] = {
      {32638, 0, CTE_LINE_OK},  // below the threshold, fits the ordinary buffer
      {32639, 0, CTE_LINE_OK},  // at the threshold: its own buffer
      {200000, 0, CTE_LINE_OK},
      // An ordinary line must fit 32767 bytes with its NUL: "tgt_directory \"" + v + "\"\n".
      {0, 32766 - 17, CTE_LINE_OK},
      {0, 32766 - 16, CTE_LINE_TOO_LONG},
  };
  for (const Case& c : cases) {
    cte_job_settings s = c.filesLength ? downloadSettings() : uploadSettings();
    if (c.filesLength)
      s.files = std::string(c.filesLength, 'f');
    if (c.destinationLength)
      s.destinationDir = std::string(c.destinationLength, 'd');
    std::vector<std::string> lines;
    const char* bad = nullptr;
    EXPECT_EQ(cte_build_job_description(s, lines, &bad), c.result)
        << c.filesLength << "/" << c.destinationLength;
    if (c.result == CTE_LINE_OK) {
      EXPECT_EQ(lines.back(), "End_Of_Transaction\n");
      if (c.filesLength) {
        // In download order the files line is the sixth, after type, package, check, source node
        // and source user. The comparison shows the long value is copied whole, not cut.
        EXPECT_EQ(lines[5], "varvalue files \"" + *s.files + "\"\n");
      }
    } else {
      // Too-long output is reported as "line" rather than by a field name, and it also leaves the
      // vector empty.
      EXPECT_TRUE(lines.empty());
      EXPECT_STREQ(bad, "line");
    }
  }
}

// Each case spoils one field of the download settings. Fields are reported by the builder's own
// labels, such as "sandbox" for sourceDir and the header. prefix for header values. The embedded
// NUL needs the three-byte std::string constructor, because a plain literal would stop at the NUL.
TEST(CteJobDescription, ValuesThatWouldAddALineAreRefused) {
  struct Case {
    const char* name;
    void (*spoil)(cte_job_settings&);
  };
  const Case cases[] = {
      {"destination_dir", [](cte_job_settings& s) { s.destinationDir = "in\nexecute x"; }},
      {"files", [](cte_job_settings& s) { s.files = "a\r\nb"; }},
      {"localUser", [](cte_job_settings& s) { s.localUser = "a\rb"; }},
      {"header.session_id", [](cte_job_settings& s) { s.sessionId = "x\n"; }},
      {"header.jobnameprefix", [](cte_job_settings& s) { s.jobNamePrefix = "j\nk"; }},
      {"follow_symlinks", [](cte_job_settings& s) { s.followSymlinks = std::string("t\0x", 3); }},
      {"sandbox", [](cte_job_settings& s) { s.sourceDir = "\n"; }},
  };
  for (const Case& c : cases) {
    cte_job_settings s = downloadSettings();
    c.spoil(s);
    // Seeding the vector with a "stale" entry shows that a refusal empties it rather than
    // appending to it or leaving it alone.
    std::vector<std::string> lines{"stale"};
    const char* bad = nullptr;
    EXPECT_EQ(cte_build_job_description(s, lines, &bad), CTE_LINE_REFUSED) << c.name;
    EXPECT_TRUE(lines.empty());
    EXPECT_STREQ(bad, c.name);
  }
}

// var_set returns 1 on success. The load touches only fields backed by the tables, so localHost
// set beforehand is kept. A missing session id becomes an empty string, while certifiedDelivery
// and jobNamePrefix stay unset. An object agent profile in the config table is enough to turn
// objectAgent on.
TEST(CteJobDescription, SettingsFromTheTables) {
  VarTablePtr config(var_init());
  VarTablePtr itc(var_init());
  ASSERT_TRUE(config && itc);
  ASSERT_EQ(var_set(config.get(), PROP_KEY_FOLLOW_SYMLINKS, "true"), 1);
  ASSERT_EQ(var_set(config.get(), PROP_KEY_HEADER_PACKAGEID, "p1"), 1);
  ASSERT_EQ(var_set(config.get(), PROP_KEY_HEADER_JOBGROUP, "g1"), 1);
  ASSERT_EQ(var_set(config.get(), PROP_KEY_OBJECT_AGENT_PROFILE, "prof"), 1);
  ASSERT_EQ(var_set(itc.get(), PROP_KEY_FILES, "x\\\\ny"), 1);
  cte_job_settings s;
  s.localHost = "kept";
  cte_load_job_settings(config.get(), itc.get(), s);
  EXPECT_EQ(s.followSymlinks, "true");
  EXPECT_FALSE(s.certifiedDelivery.has_value());
  EXPECT_EQ(s.packageId, "p1");
  EXPECT_EQ(s.sessionId, "");
  EXPECT_EQ(s.jobGroup, "g1");
  EXPECT_FALSE(s.jobNamePrefix.has_value());
  EXPECT_TRUE(s.objectAgent);
  EXPECT_EQ(s.files, "x\\\\ny");
  EXPECT_EQ(s.localHost, "kept");

  // With both tables null, the table-backed fields are reset rather than left as they were. The
  // optionals become empty and objectAgent becomes false.
  cte_load_job_settings(nullptr, nullptr, s);
  EXPECT_FALSE(s.followSymlinks.has_value());
  EXPECT_FALSE(s.objectAgent);
  EXPECT_FALSE(s.files.has_value());
}

// The sequence number is written directly before the text with no space, so "command: 12" followed
// by the text.
TEST(CteJobDescription, AgentCommandsAndFixedLines) {
  struct Case {
    int sequence;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {0, "setbwlimits 0::", "command: 0setbwlimits 0::\n"},
      {12, "BROKERCMD <x/>", "command: 12BROKERCMD <x/>\n"},
      // A record that ends in a line feed is followed by an empty line.
      {1, "BROKERCMD <a>\n", "command: 1BROKERCMD <a>\n\n"},
      // Line breaks inside the text travel as 0xFF.
      {2, "a\nb\r\nc",
       "command: 2a\xFF"
       "b\xFF\xFF"
       "c\n"},
      {3, "", "command: 3\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cte_format_agent_cmd(c.sequence, c.text), c.want);

  // Cut so that the whole line, its LF included, has 16383 characters.
  const std::string longText(20000, 'x');
  // "command: 7" takes 10 bytes, so 16372 text bytes plus the line feed make up the 16383-byte
  // limit. The last case, 16372 'y' bytes, reaches exactly 16383 and is not cut.
  const std::string cut = cte_format_agent_cmd(7, longText);
  EXPECT_EQ(cut.size(), 16383u);
  EXPECT_EQ(cut.substr(0, 11), "command: 7x");
  EXPECT_EQ(cut.back(), '\n');
  const std::string cutWithBreak = cte_format_agent_cmd(7, longText + "\n");
  EXPECT_EQ(cutWithBreak.size(), 16383u);
  // When the text ends in a line feed the cut leaves room for it: 10 + 16371 'x' bytes + two line
  // feeds = 16383.
  EXPECT_EQ(cutWithBreak.substr(cutWithBreak.size() - 3), "x\n\n");
  EXPECT_EQ(cte_format_agent_cmd(7, std::string(16383 - 11, 'y')).size(), 16383u);

  EXPECT_EQ(cte_heartbeat_line(), "command: heartbeat\n");
  EXPECT_EQ(cte_postpackage_line(false), "command: postpackage normal\n");
  EXPECT_EQ(cte_postpackage_line(true), "command: postpackage error\n");
}

TEST(CteJobDescription, CancelCommand) {
  // The host is placed in managername and the number in cmdtransid. Everything else, including
  // jobid SDK and priority 0, is fixed.
  EXPECT_EQ(
      cte_build_cancel_command("client.example", 1765587600),
      "BROKERCMD <XMLCMD><cmd_origin>controller</cmd_origin><originator_jid>sdk</originator_jid>"
      "<methodCall><methodName>cancel</methodName><params><param><value><struct><member><name>"
      "header</name><value><struct><member><name>managername</name><value>client.example"
      "</value></member><member><name>cmdsource</name><value>GUI</value></member></struct>"
      "</value></member></struct></value></param><param><value><struct><member><name>"
      "cmdproperties</name><value><struct><member><name>cmdpriority</name><value>0</value>"
      "</member><member><name>cmdtransid</name><value>1765587600</value></member></struct>"
      "</value></member></struct></value></param><param><value><struct><member><name>jobid"
      "</name><value>SDK</value></member></struct></value></param></params></methodCall>"
      "</XMLCMD>");
  // The host name is data, never markup.
  const std::string escaped = cte_build_cancel_command("a<b>&\"c'", 5);
  EXPECT_NE(escaped.find("<value>a&lt;b&gt;&amp;&quot;c&apos;</value>"), std::string::npos);
  EXPECT_EQ(escaped.find("a<b>"), std::string::npos);
  // Sent as an agent command it stays one line.
  const std::string line = cte_format_agent_cmd(3, cte_build_cancel_command("h", 5));
  EXPECT_EQ(line.substr(0, 20), "command: 3BROKERCMD ");
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(CteJobDescription, StatisticsLines) {
  // A value-initialised record has every counter at zero.
  cte_stats_record zero{};
  cte_stats_record full{};
  // Several values are above 4294967295, to show the 64-bit counters are printed in full.
  full.csr_sessionBytesTransferred = 5000000000ull;
  full.csr_bandwidthThrottle = 125000;
  full.csr_errorCount = 2;
  full.csr_unrecoveredErrorCount = 1;
  full.csr_filesToTransfer = 10;
  full.csr_directoriesToTransfer = 3;
  full.csr_bytesToTransfer = 6000000000ull;
  full.csr_filesTransferred = 7;
  full.csr_directoriesTransferred = 2;
  full.csr_filesSkipped = 1;
  full.csr_directoriesSkipped = 1;
  full.csr_bytesSkipped = 42;
  full.csr_nwrecvd = 100;
  full.csr_nwsent = 5000001000ull;
  full.csr_nwacked = 4999999000ull;
  cte_stats_record negative{};
  negative.csr_errorCount = -1;
  negative.csr_bandwidthThrottle = -5;
  struct Case {
    int direction;
    const cte_stats_record* stats;
    bool first;
    std::string want;
  };
  // On the receive side only tgtflbytes is reported, even when it is zero. On the send side zero
  // and negative counters are left out, keys keep a fixed order, and the first update adds
  // initbwthrtl=0 at the end.
  const Case cases[] = {
      {TRANSFER_RECEIVE, &zero, true, "stats_update: tgtflbytes=0\n"},
      {TRANSFER_RECEIVE, &full, false, "stats_update: tgtflbytes=5000000000\n"},
      {TRANSFER_SEND, &zero, false, "stats_update:\n"},
      {TRANSFER_SEND, &zero, true, "stats_update: initbwthrtl=0\n"},
      {TRANSFER_SEND, &negative, false, "stats_update:\n"},
      {TRANSFER_SEND, &full, true,
       "stats_update: tgtflbytes=5000000000 crntbwthrtl=125000 te=2 pe=1 tf=10 td=3 "
       "tb=6000000000 ft=7 dt=2 fs=1 ds=1 fbdatskp=42 nwrecvd=100 nwsent=5000001000 "
       "nwacked=4999999000 initbwthrtl=0\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cte_build_stats_line(c.direction, *c.stats, c.first), c.want);
}

}  // namespace
