/*
 * Tests how fallback connection candidates are built. process_url_list reads newline-separated
 * lines of '|'-separated URLs, and process_agent_list builds the same entries from a transport
 * name and an agent host. prune_fallback_list then drops or converts entries whose protocol is not
 * allowed. Each line becomes one fallback_entry whose relays hold its alternatives, and whose
 * server list is the alternatives' targets joined by spaces. Errors become numbered messages in a
 * Recorder's message block, where traces are also collected, and a failing list leaves the output
 * empty.
 */
#include "engine/cte_candidates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_cores_miob.hpp"

namespace {

using session_cores_test::Recorder;

// One expected alternative: the target host, the host actually connected to, and the port.
struct Alt {
  std::string target;
  std::string relay;
  int port;
};

// One expected fallback entry: its protocol, space-joined server list and alternatives in order.
struct Entry {
  int protocol;
  std::string serverList;
  std::vector<Alt> alts;
};

// Besides the listed fields, every entry must have an index equal to its position, an empty server
// name and relay index -1. Every relay must start unconnected, with no connector thread, channel
// or session.
void expectList(const std::vector<fallback_entry>& got, const std::vector<Entry>& want,
                const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    const fallback_entry& e = got[i];
    EXPECT_EQ(e.fe_index, static_cast<int>(i)) << what;
    EXPECT_EQ(e.fe_protocol, want[i].protocol) << what << " entry " << i;
    EXPECT_EQ(e.fe_serverList, want[i].serverList) << what << " entry " << i;
    EXPECT_EQ(e.fe_serverName, "") << what;
    EXPECT_EQ(e.fe_relayIndex, -1) << what;
    ASSERT_EQ(e.fe_relays.size(), want[i].alts.size()) << what << " entry " << i;
    EXPECT_EQ(e.fe_relayCount, static_cast<int>(e.fe_relays.size())) << what;
    for (size_t j = 0; j < want[i].alts.size(); ++j) {
      const relay_entry& r = e.fe_relays[j];
      EXPECT_STREQ(r.re_target, want[i].alts[j].target.c_str()) << what;
      EXPECT_STREQ(r.re_relayName, want[i].alts[j].relay.c_str()) << what;
      EXPECT_EQ(r.re_port, want[i].alts[j].port) << what;
      EXPECT_EQ(r.re_status, RLY_CNCT_NONE);
      EXPECT_EQ(r.re_connectorThread, THREADS_NONE);
      EXPECT_EQ(r.re_channel, nullptr);
      EXPECT_EQ(r.re_session, nullptr);
    }
  }
}

constexpr int TCP = CHNL_PROTOCOL_TCP;
constexpr int UDP = CHNL_PROTOCOL_UDP;
constexpr int HTTP = CHNL_PROTOCOL_HTTP;

TEST(CteCandidates, UrlListsThatParse) {
  // 127 characters is the longest host accepted; 128 fail in the next test.
  const std::string host127(127, 'h');
  struct Case {
    std::string list;
    std::vector<Entry> want;
  };
  const Case cases[] = {
      {"mxtcp://h", {{TCP, "h", {{"h", "h", 49221}}}}},
      {"MXWAN://Host.Example:5000",
       {{UDP, "host.example", {{"host.example", "host.example", 5000}}}}},
      {"http://h", {{HTTP, "h", {{"h", "h", 80}}}}},
      {"HtTp://h:8080", {{HTTP, "h", {{"h", "h", 8080}}}}},
      {"mxtcp://S@Relay.One:7000", {{TCP, "s", {{"s", "relay.one", 7000}}}}},
      {"mxtcp://a|mxtcp://b@r\r\n\r\n\nmxwan://c\n",
       {{TCP, "a b", {{"a", "a", 49221}, {"b", "r", 49221}}}, {UDP, "c", {{"c", "c", 49221}}}}},
      // The protocol of a line is that of its last alternative; empty alternatives are skipped.
      {"mxtcp://a||mxwan://b|", {{UDP, "a b", {{"a", "a", 49221}, {"b", "b", 49221}}}}},
      // Blanks around an alternative are dropped; a line of separators names nothing.
      {" mxtcp://a | mxtcp://b \n | \n", {{TCP, "a b", {{"a", "a", 49221}, {"b", "b", 49221}}}}},
      {"mxtcp://" + host127 + ":1", {{TCP, host127, {{host127, host127, 1}}}}},
      {"mxtcp://h:065535", {{TCP, "h", {{"h", "h", 65535}}}}},
  };
  for (const Case& c : cases) {
    Recorder rec;
    std::vector<fallback_entry> out;
    // A list that parses must produce no message at all.
    EXPECT_EQ(process_url_list(c.list, out, &rec.miob), CTE_CAND_OK) << c.list;
    expectList(out, c.want, c.list);
    EXPECT_TRUE(rec.messages.empty()) << c.list;
  }
}

// Each bad list yields exactly one 9023 error that quotes the offending line. Causes include an
// unknown scheme, a port outside 1 to 65535 or not all digits, an empty host or relay, more than
// one '@', a path, a control character, or a name over 127 characters. A password after "user:" is
// shown as eight asterisks, and a line is cut at 1024 characters with "..." added.
TEST(CteCandidates, UrlListsThatFailReport9023WithTheLine) {
  struct Case {
    std::string list;
    std::string shownLine;
  };
  const Case cases[] = {
      {"ftp://h", "ftp://h"},
      {"mxtcp:/h", "mxtcp:/h"},
      {"mxtcp://h:0", "mxtcp://h:0"},
      {"mxtcp://h:65536", "mxtcp://h:65536"},
      {"mxtcp://h:12a", "mxtcp://h:12a"},
      {"mxtcp://h:", "mxtcp://h:"},
      {"mxtcp://h:-5", "mxtcp://h:-5"},
      {"mxtcp://", "mxtcp://"},
      {"mxtcp://a b", "mxtcp://a b"},
      {"mxtcp://h@", "mxtcp://h@"},
      {"mxtcp://@r", "mxtcp://@r"},
      {"mxtcp://a@b@c", "mxtcp://a@b@c"},
      {"mxtcp://h/path", "mxtcp://h/path"},
      {"mxtcp://h\x01x", "mxtcp://h\x01x"},
      {"mxtcp://" + std::string(128, 'h'), "mxtcp://" + std::string(128, 'h')},
      {"mxtcp://s@" + std::string(128, 'r'), "mxtcp://s@" + std::string(128, 'r')},
      // The first line is fine, the second is not: the whole list fails on the second.
      {"mxtcp://good\nmxtcp://ok|bogus", "mxtcp://ok|bogus"},
      // Credentials are never echoed.
      {"mxtcp://user:secret@h", "mxtcp://user:********@h"},
      {"mxtcp://a|http://u:pw@h:80", "mxtcp://a|http://u:********@h:80"},
      // A long line is echoed cut.
      {"mxtcp://a|" + std::string(3000, 'x'),
       ("mxtcp://a|" + std::string(3000, 'x')).substr(0, 1024) + "..."},
  };
  for (const Case& c : cases) {
    Recorder rec;
    std::vector<fallback_entry> out;
    EXPECT_EQ(process_url_list(c.list, out, &rec.miob), CTE_CAND_BAD_URL) << c.list;
    // The output stays empty even when earlier lines of the list had parsed.
    EXPECT_TRUE(out.empty()) << c.list;
    ASSERT_EQ(rec.messages.size(), 1u) << c.list;
    EXPECT_EQ(rec.messages[0].id, 9023u);
    EXPECT_EQ(rec.messages[0].severity, SEV_ERROR);
    EXPECT_EQ(rec.messages[0].params, "currentUrl='" + c.shownLine + "'") << c.list;
    EXPECT_EQ(rec.messages[0].params.find("secret"), std::string::npos);
  }
}

// Lists holding only blanks, separators or line breaks return CTE_CAND_EMPTY with no message. They
// also clear an output that already held entries, which out(2) sets up. A null message block is
// accepted on success.
TEST(CteCandidates, ListWithoutUrlsFailsSilently) {
  for (const std::string list : {"", "\r\n\n", " | \n|", "\r"}) {
    Recorder rec;
    std::vector<fallback_entry> out(2);
    EXPECT_EQ(process_url_list(list, out, &rec.miob), CTE_CAND_EMPTY);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(rec.messages.empty());
  }
  std::vector<fallback_entry> out;
  EXPECT_EQ(process_url_list("mxtcp://h", out, nullptr), CTE_CAND_OK);  // no message block
}

// Transport names ignore case but are not trimmed, so "tcp " is refused. UDP_then_TCP gives a UDP
// entry followed by a TCP one, and MXWAN means UDP. Every transport uses port 49221, http
// included, and the agent name keeps its case. Failures report 9021 for the transport, 9022 for an
// empty, 128-character or blank-containing agent, and 41101 with params " " when either argument
// is null.
TEST(CteCandidates, AgentList) {
  struct Case {
    const char* transport;
    const char* agent;
    int result;
    std::vector<Entry> want;
    unsigned int msgId;
    std::string params;
  };
  const std::string longName(128, 'a');
  const std::string maxName(127, 'a');
  const Case cases[] = {
      {"tcp", "Host1", CTE_CAND_OK, {{TCP, "Host1", {{"Host1", "Host1", 49221}}}}, 0, ""},
      {"UDP_then_TCP",
       "h",
       CTE_CAND_OK,
       {{UDP, "h", {{"h", "h", 49221}}}, {TCP, "h", {{"h", "h", 49221}}}},
       0,
       ""},
      {"udp", "h", CTE_CAND_OK, {{UDP, "h", {{"h", "h", 49221}}}}, 0, ""},
      {"MXWAN", "h", CTE_CAND_OK, {{UDP, "h", {{"h", "h", 49221}}}}, 0, ""},
      {"http", "h", CTE_CAND_OK, {{HTTP, "h", {{"h", "h", 49221}}}}, 0, ""},
      {"tcp", maxName.c_str(), CTE_CAND_OK, {{TCP, maxName, {{maxName, maxName, 49221}}}}, 0, ""},
      {"ftp", "h", CTE_CAND_BAD_TRANSPORT, {}, 9021, "transportProtocol='ftp'"},
      {"tcp ", "h", CTE_CAND_BAD_TRANSPORT, {}, 9021, "transportProtocol='tcp '"},
      {"tcp", "", CTE_CAND_BAD_AGENT, {}, 9022, "agentList=''"},
      {"tcp", longName.c_str(), CTE_CAND_BAD_AGENT, {}, 9022, "agentList='" + longName + "'"},
      {"tcp", "a b", CTE_CAND_BAD_AGENT, {}, 9022, "agentList='a b'"},
      {nullptr, "h", CTE_CAND_MISSING, {}, 41101, " "},
      {"tcp", nullptr, CTE_CAND_MISSING, {}, 41101, " "},
  };
  for (const Case& c : cases) {
    // A label for failure output; null arguments are shown as "(null)".
    const std::string what =
        std::string(c.transport ? c.transport : "(null)") + "/" + (c.agent ? c.agent : "(null)");
    Recorder rec;
    std::vector<fallback_entry> out;
    EXPECT_EQ(process_agent_list(c.transport, c.agent, out, &rec.miob), c.result) << what;
    expectList(out, c.want, what);
    if (c.msgId == 0) {
      EXPECT_TRUE(rec.messages.empty()) << what;
    } else {
      ASSERT_EQ(rec.messages.size(), 1u) << what;
      EXPECT_EQ(rec.messages[0].id, c.msgId) << what;
      EXPECT_EQ(rec.messages[0].params, c.params) << what;
    }
  }
}

TEST(CteCandidates, PruningByAllowedProtocols) {
  struct Case {
    std::string list;
    bool allowUdp;
    bool allowHttp;
    std::vector<Entry> want;
    std::vector<std::string> traces;
  };
  const Case cases[] = {
      // One UDP line becomes TCP on the same host and port.
      {"mxwan://h:5000",
       false,
       true,
       {{TCP, "h", {{"h", "h", 5000}}}},
       {"Converting UDP fallback entry for h to TCP\n"}},
      // With two lines the UDP line is dropped.
      {"mxwan://h\nmxtcp://h",
       false,
       true,
       {{TCP, "h", {{"h", "h", 49221}}}},
       {"Purging UDP fallback entry for h\n"}},
      // HTTP only, not allowed: TCP on 49221 on every alternative.
      {"http://h:8080|http://g@r",
       true,
       false,
       {{TCP, "h g", {{"h", "h", 49221}, {"g", "r", 49221}}}},
       {"Converting HTTP fallback entry for h g to TCP\n"}},
      // Two UDP lines: the first is purged, the last remaining one is kept as TCP.
      {"mxwan://a\nmxwan://b",
       false,
       true,
       {{TCP, "b", {{"b", "b", 49221}}}},
       {"Purging UDP fallback entry for a\n", "Converting UDP fallback entry for b to TCP\n"}},
      {"mxwan://a\nhttp://b",
       false,
       false,
       {{TCP, "b", {{"b", "b", 49221}}}},
       {"Purging UDP fallback entry for a\n", "Converting HTTP fallback entry for b to TCP\n"}},
      {"mxtcp://a\nhttp://b\nmxwan://c",
       false,
       true,
       {{TCP, "a", {{"a", "a", 49221}}}, {HTTP, "b", {{"b", "b", 80}}}},
       {"Purging UDP fallback entry for c\n"}},
      {"mxwan://a\nhttp://b",
       true,
       true,
       {{UDP, "a", {{"a", "a", 49221}}}, {HTTP, "b", {{"b", "b", 80}}}},
       {}},
  };
  for (const Case& c : cases) {
    Recorder rec;
    std::vector<fallback_entry> list;
    ASSERT_EQ(process_url_list(c.list, list, &rec.miob), CTE_CAND_OK) << c.list;
    prune_fallback_list(list, c.allowUdp, c.allowHttp, &rec.miob);
    expectList(list, c.want, c.list);
    EXPECT_EQ(rec.traces, c.traces) << c.list;
  }
}

// Known protocol codes map to their names; any other code gives "unknown".
TEST(CteCandidates, ProtocolNames) {
  EXPECT_STREQ(cte_protocol_name(TCP), "TCP");
  EXPECT_STREQ(cte_protocol_name(UDP), "UDP");
  EXPECT_STREQ(cte_protocol_name(HTTP), "HTTP");
  EXPECT_STREQ(cte_protocol_name(0), "unknown");
}

}  // namespace
