/*
 * Unit tests for the message broker command module. They build XML-RPC methodCall text with small
 * string helpers, parse it into an xml tree, decode it into a msgbrkr_ddscmd record, and check the
 * record, the return codes and the trace lines. Later tests run the reverse path: they fill result
 * fields on a decoded record and compare the methodResponse, fault, cancel, broadcast and
 * setbwlimits text the module writes against exact expected strings. Traces captures trace output
 * through the MIOB callback, and the Tree and Cmd smart pointers release each parse tree and
 * record. Most cases are driven by tables of rows whose label is streamed into each failing
 * expectation.
 */
#include "engine/msgbrkr_cmds.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// ---- Fixtures -------------------------------------------------------------------------------

struct Traces {
  // Each formatted trace message, in the order the module emitted them; tests check the last one
  // or the count.
  std::vector<std::string> lines;
  // Value-initialized so fields other than the two set in the constructor start zeroed; its
  // address is what the tests hand to the module.
  MIOB miob{};
  Traces() {
    // The context is this object, so a Traces must stay where it was built: a copy's miob would
    // still point its callback at the original.
    miob.traceRtn = &Traces::onTrace;
    miob.traceCtx = this;
  }
  // Matches the trace routine's printf-style signature; it formats the message and appends it to
  // the Traces found through ctx.
  static void onTrace(void* ctx, const char* fmt, ...) {
    // Messages longer than 1023 characters are truncated by vsnprintf, which null-terminates
    // within the buffer size.
    char buffer[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    static_cast<Traces*>(ctx)->lines.push_back(buffer);
  }
};

struct TreeDeleter {
  // Lets Tree free a parse result through the module's release call instead of delete.
  void operator()(xml_tree_node* n) const { xml_tree_release(n, 1); }
};
using Tree = std::unique_ptr<xml_tree_node, TreeDeleter>;

struct CmdDeleter {
  // Lets Cmd free a decoded record through the module's free routine, so the record is not passed
  // to delete.
  void operator()(msgbrkr_ddscmd* c) const { brkrcmd_free_ddscmd(c); }
};
using Cmd = std::unique_ptr<msgbrkr_ddscmd, CmdDeleter>;

// On a parse failure the result is null and the message written into error is discarded, so
// callers only test for null.
Tree parse(const std::string& text) {
  char error[512];
  return Tree(xml_tree_parse(text.c_str(), error, sizeof error, 1));
}

// Name and value text are pasted in unescaped, so callers pass already-escaped XML, as kParams
// does with &amp; and &lt;.
std::string member(const std::string& name, const std::string& valueXml) {
  return "<member><name>" + name + "</name><value>" + valueXml + "</value></member>";
}
// Wraps members into one param holding a struct, the shape each of the decoder's three params
// takes.
std::string structParam(const std::string& members) {
  return "<param><value><struct>" + members + "</struct></value></param>";
}
// The header param: a struct with a nested header struct of managername and cmdsource, defaulting
// to M1 and GUI.
std::string headerParam(const std::string& mgr = "M1", const std::string& src = "GUI") {
  return structParam(member(
      "header", "<struct>" + member("managername", mgr) + member("cmdsource", src) + "</struct>"));
}
// The properties param with cmdpriority and cmdtransid, defaulting to 0 and 7, the values the
// decode test checks.
std::string propsParam(const std::string& prio = "0", const std::string& transid = "7") {
  return structParam(member("cmdproperties", "<struct>" + member("cmdpriority", prio) +
                                                 member("cmdtransid", transid) + "</struct>"));
}
// Wraps a method name and already-concatenated params into a complete methodCall document.
std::string call(const std::string& method, const std::string& params) {
  return "<methodCall><methodName>" + method + "</methodName><params>" + params +
         "</params></methodCall>";
}

// The command most tests use: a setbandwidth from M1 with three parameters.
const std::string kParams = member("throttle", "<int>125000</int>") +
                            member("names",
                                   "<array><data><value>a</value><value><string>b"
                                   "</string></value></data></array>") +
                            member("note", "x &amp; &lt;y&gt;\n z");
// Header, properties, then the parameter struct, the usual order; one test reverses it to show
// order does not matter.
const std::string kSetBandwidth =
    call("setbandwidth", headerParam() + propsParam() + structParam(kParams));

// Decodes the first element of `xml`; returns the code, the record in *out.
int decode(const std::string& xml, Cmd* out, Traces* traces = nullptr) {
  // Returns -1 when parsing fails; no test row expects -1, so the caller's code comparison then
  // fails.
  Tree root = parse(xml);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns int.
  EXPECT_NE(root, nullptr) << xml;
  if (root == nullptr)
    return -1;
  // Ownership leaves the Cmd for the call and comes back afterwards. A record already in *out is
  // offered for reuse, and whatever the decoder leaves in cmd, on success or on error, is later
  // freed by out.
  msgbrkr_ddscmd* cmd = out->release();
  const int rc =
      brkrcmd_xmltree_2_ddscmd(root->children, &cmd, traces != nullptr ? &traces->miob : nullptr);
  out->reset(cmd);
  return rc;
}

// Mirrors the line encoding: each line feed becomes byte 0xFF and every other byte is kept, so a
// document fits on one line. For example, a, line feed, b becomes a, 0xFF, b.
std::string ff(std::string text) {
  for (char& c : text) {
    if (c == '\n')
      c = static_cast<char>(0xFF);
  }
  return text;
}

// ---- Decoding -------------------------------------------------------------------------------

TEST(BrokerDecode, ErrorCodesAndTheirTraces) {
  // A minimal valid parameter struct, appended after a malformed header or properties param so
  // that the failure comes from the part under test.
  const std::string param = structParam(member("throttle", "<int>1</int>"));
  // Shared by codes 5, 7 and 9, so for those rows only the return code tells the failing part
  // apart.
  const std::string kMember = "Failed to extract VUZ command, unexpected member structure\n";
  // Last trace line for codes 21 to 23; the check on rows[15] below shows that code 21 traces one
  // more line before this one.
  const std::string kParamsText =
      "Failed to validate VUZ command, failed to extract command parameters in parameters\n";
  // Each row holds a label streamed with failures, the input document, the expected return code
  // and the exact last trace line, including its newline.
  const struct {
    const char* what;
    std::string xml;
    int code;
    std::string trace;  // the last trace line
  } rows[] = {
      {"not a method call", "<methodResponse/>", 1,
       "Failed to extract VUZ command, root node not a <MethodCall>\n"},
      {"no method name", "<methodCall><params/></methodCall>", 2,
       "Failed to extract VUZ command, missing <MethodName> node\n"},
      {"no params", "<methodCall><methodName>x</methodName></methodCall>", 3,
       "Failed to extract VUZ command, missing <params> node\n"},
      {"param without struct",
       call("x", "<param><value><int>1</int></value></param>" + headerParam() + propsParam()), 4,
       "Failed to extract VUZ command, could not locate first struct member node\n"},
      {"param's first member without value",
       call("x", structParam("<member><name>a</name></member>") + headerParam() + propsParam()), 5,
       kMember},
      {"header not a struct", call("x", structParam(member("header", "plain")) + param), 6,
       "Failed to extract VUZ command, could not locate first struct member in header\n"},
      {"header's first member without name",
       call("x", structParam(member("header",
                                    "<struct><member><value>v</value></member>"
                                    "</struct>")) +
                     propsParam() + param),
       7, kMember},
      {"properties struct empty",
       call("x", headerParam() + structParam(member("cmdproperties", "<struct></struct>")) + param),
       8, "Failed to extract VUZ command, could not locate first struct member in cmdProperties\n"},
      {"properties' first member without value",
       call("x", headerParam() +
                     structParam(member("cmdproperties",
                                        "<struct><member><name>n</name></member></struct>")) +
                     param),
       9, kMember},
      {"only two params", call("x", headerParam() + propsParam()), 10,
       "Failed to extract VUZ command, missing required command XML-RPC struct(s)\n"},
      {"no param at all", call("x", ""), 10,
       "Failed to extract VUZ command, missing required command XML-RPC struct(s)\n"},
      {"no properties", call("x", headerParam() + param), 10,
       "Failed to extract VUZ command, missing required command XML-RPC struct(s)\n"},
      {"bad later header member",
       call("x", structParam(member("header", "<struct>" + member("managername", "m") +
                                                  "<member><name>cmdsource</name></member>"
                                                  "</struct>")) +
                     propsParam() + param),
       12, "Failed to validate VUZ command, unexpected member structure in header\n"},
      {"header member holding a struct",
       call("x", structParam(member("header", "<struct>" + member("managername", "m") +
                                                  member("cmdsource", "<struct/>") + "</struct>")) +
                     propsParam() + param),
       12, "Failed to validate VUZ command, unexpected member structure in header\n"},
      {"bad later properties member",
       call("x", headerParam() +
                     structParam(member("cmdproperties",
                                        "<struct>" + member("cmdpriority", "1") +
                                            "<member><value>1</value></member></struct>")) +
                     param),
       13, "Failed to validate VUZ command, unexpected member structure in cmdproperties\n"},
      {"parameter member without name",
       call("x", headerParam() + propsParam() +
                     structParam(member("a", "1") + "<member><value>2</value></member>")),
       21, kParamsText},
      {"struct parameter",
       call("x", headerParam() + propsParam() +
                     structParam(member("a", "1") + member("s", "<struct></struct>"))),
       22, kParamsText},
      {"array of structs",
       call("x", headerParam() + propsParam() +
                     structParam(member("l",
                                        "<array><data><value><struct/></value></data>"
                                        "</array>"))),
       22, kParamsText},
      {"empty array",
       call("x", headerParam() + propsParam() +
                     structParam(member("l", "<array><data></data></array>"))),
       23, kParamsText},
      {"array without data",
       call("x", headerParam() + propsParam() + structParam(member("l", "<array/>"))), 23,
       kParamsText},
  };
  // Each row gets a fresh Traces and Cmd, so earlier traces cannot satisfy a later row and any
  // record left after an error is freed at the end of the iteration.
  for (const auto& r : rows) {
    Traces traces;
    Cmd cmd;
    EXPECT_EQ(decode(r.xml, &cmd, &traces), r.code) << r.what;
    // ASSERT stops the row before back() is called on an empty vector.
    ASSERT_FALSE(traces.lines.empty()) << r.what;
    EXPECT_EQ(traces.lines.back(), r.trace) << r.what;
  }
  // A parameter member that cannot be read is traced twice.
  {
    Traces traces;
    Cmd cmd;
    // rows[15] is the parameter member without a name; inserting rows before it changes which case
    // this index picks.
    ASSERT_EQ(decode(rows[15].xml, &cmd, &traces), 21);
    // Exactly two lines: the parameter-level message first, then the kParamsText line the loop
    // above already checked as last.
    ASSERT_EQ(traces.lines.size(), 2u);
    EXPECT_EQ(traces.lines[0], "Failed to extract parameter from VUZ command\n");
  }
  // No output record.
  Tree root = parse(kSetBandwidth);
  // With nowhere to store a record the call fails with BRKRCMD_ERR_NO_RECORD, even though the
  // document is valid.
  EXPECT_EQ(brkrcmd_xmltree_2_ddscmd(root->children, nullptr, nullptr), BRKRCMD_ERR_NO_RECORD);
}

TEST(BrokerDecode, ReadsHeaderPropertiesAndTypedParameters) {
  Cmd cmd;
  ASSERT_EQ(decode(kSetBandwidth, &cmd), BRKRCMD_OK);
  EXPECT_STREQ(cmd->name, "setbandwidth");
  EXPECT_STREQ(cmd->manager_name, "M1");
  EXPECT_STREQ(cmd->cmd_source, "GUI");
  EXPECT_STREQ(cmd->cmd_priority, "0");
  EXPECT_STREQ(cmd->cmd_transid, "7");
  // The three members of kParams give three parameters, kept in document order.
  ASSERT_EQ(cmd->param_count, 3);
  EXPECT_STREQ(cmd->params[0].name, "throttle");
  EXPECT_EQ(cmd->params[0].data_type, RPC_INT);
  EXPECT_EQ(cmd->params[0].item_count, 1);
  // An int value keeps its decimal text, read back through brkrcmd_param_text.
  EXPECT_STREQ(brkrcmd_param_text(&cmd->params[0]), "125000");
  EXPECT_EQ(cmd->params[1].data_type, RPC_ARRAY);
  // The two array items are stored back to back, each null-terminated: a, NUL, b, NUL gives
  // value_size 4. The string wrapper around the second item is dropped.
  EXPECT_EQ(cmd->params[1].item_count, 2);
  EXPECT_EQ(cmd->params[1].value_size, 4u);
  EXPECT_EQ(std::memcmp(cmd->params[1].value.small_value, "a\0b\0", 4), 0);
  EXPECT_EQ(cmd->params[2].data_type, RPC_STRING);
  // Entities are decoded when read, and the line feed inside the value survives.
  EXPECT_STREQ(brkrcmd_param_text(&cmd->params[2]), "x & <y>\n z");
  // Parameter lookup ignores case, so THROTTLE finds throttle; an absent name gives null.
  EXPECT_STREQ(brkrcmd_get_param_value(cmd.get(), "THROTTLE"), "125000");
  EXPECT_EQ(brkrcmd_get_param_value(cmd.get(), "floor"), nullptr);

  // Types by the value's first child; the first member other than header/cmdproperties makes
  // the parameter struct, whatever the order of the params.
  const std::string typed =
      member("i", "<i4>5</i4>") + member("l", "<LONG>6</LONG>") +
      member("b", "<boolean>1</boolean>") + member("d", "<double>1.5</double>") +
      member("t", "<dateTime.iso8601>20260101T00:00:00</dateTime.iso8601>") +
      member("6", "<base64>eA==</base64>") + member(std::string(70, 'n'), std::string(200, 'v'));
  Cmd other;
  // The 300-character method and manager names come back cut to 255 characters, and the
  // 70-character member name is cut to 63.
  ASSERT_EQ(decode(call(std::string(300, 'm'),
                        structParam(typed) + propsParam() + headerParam(std::string(300, 'g'))),
                   &other),
            BRKRCMD_OK);
  EXPECT_EQ(std::strlen(other->name), 255u);
  EXPECT_EQ(std::strlen(other->manager_name), 255u);
  // Expected type per member in order: the i4 tag is read as a string, while the upper-case LONG
  // tag counts as an int. The last member has no type tag, so it is a string too.
  const XML_RPC_DATA_TYPE types[] = {RPC_STRING,   RPC_INT,    RPC_BOOL,  RPC_DOUBLE,
                                     RPC_DATETIME, RPC_BASE64, RPC_STRING};
  ASSERT_EQ(other->param_count, 7);
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(other->params[i].data_type, types[i]) << i;
  EXPECT_EQ(std::strlen(other->params[6].name), 63u);
  // 201 counts the 200 characters plus the terminating null.
  EXPECT_EQ(other->params[6].value_size, 201u);  // kept on the heap
  EXPECT_EQ(std::string(brkrcmd_param_text(&other->params[6])), std::string(200, 'v'));

  // A record passed in is reused.
  msgbrkr_ddscmd* before = other.get();
  ASSERT_EQ(decode(kSetBandwidth, &other), BRKRCMD_OK);
  EXPECT_EQ(other.get(), before);
  EXPECT_EQ(other->param_count, 3);
  EXPECT_STREQ(other->manager_name, "M1");
}

TEST(BrokerDecode, EnvelopeFieldsAndDocumentKind) {
  // Each row holds the document, the expected runIsReleased, the originator_jid or null when it is
  // absent, the origin and the document kind; run_released missing from the document leaves 1.
  const struct {
    std::string xml;
    int released;
    const char* jid;
    BRKRCMD_ORIGIN origin;
    BRKRCMD_DOC_KIND kind;
  } rows[] = {
      {"<XMLCMD><originator_jid>mgr1</originator_jid><cmd_origin>Supervisor</cmd_origin>"
       "<run_released>TRUE</run_released>" +
           kSetBandwidth + "</XMLCMD>",
       1, "mgr1", BRKRCMD_ORIGIN_SUPERVISOR, BRKRCMD_DOC_METHODCALL},
      {"<XMLCMD><cmd_origin>slave</cmd_origin><run_released>FALSE-ish</run_released>"
       "<methodResponse/></XMLCMD>",
       0, nullptr, BRKRCMD_ORIGIN_SLAVE, BRKRCMD_DOC_METHODRESPONSE},
      {"<XMLCMD><run_released>false</run_released><vuz/></XMLCMD>", 1, nullptr,
       BRKRCMD_ORIGIN_OTHER, BRKRCMD_DOC_VUZ},
      {"<ddsbroadcastgenerate/>", 1, nullptr, BRKRCMD_ORIGIN_OTHER, BRKRCMD_DOC_BROADCAST},
      {"<XMLCMD><other/></XMLCMD>", 1, nullptr, BRKRCMD_ORIGIN_OTHER, BRKRCMD_DOC_NONE},
      // An element of the same name inside a parameter never shadows the envelope's.
      {"<XMLCMD>" +
           call("cancel", headerParam() + propsParam() +
                              structParam(member("x", "<originator_jid>evil</originator_jid>"))) +
           "<originator_jid>real</originator_jid></XMLCMD>",
       1, "real", BRKRCMD_ORIGIN_OTHER, BRKRCMD_DOC_METHODCALL},
      // Outside the usual place the elements are still found.
      {"<wrap><inner><originator_jid>deep</originator_jid></inner><methodCall/></wrap>", 1, "deep",
       BRKRCMD_ORIGIN_OTHER, BRKRCMD_DOC_METHODCALL},
  };
  // Each row parses its own tree and fills a fresh envelope from the root itself, so the search
  // must reach the elements wherever they sit.
  for (const auto& r : rows) {
    Tree root = parse(r.xml);
    ASSERT_NE(root, nullptr) << r.xml;
    brkrcmd_envelope env;
    brkrcmd_read_envelope(root.get(), &env);
    EXPECT_EQ(env.runIsReleased, r.released) << r.xml;
    // A null jid means the element was absent, so a pointer comparison is used; EXPECT_STREQ is
    // used only when a jid is present.
    if (r.jid == nullptr) {
      EXPECT_EQ(env.originator_jid, nullptr) << r.xml;
    } else {
      EXPECT_STREQ(env.originator_jid, r.jid) << r.xml;
    }
    EXPECT_EQ(env.origin, r.origin) << r.xml;
    EXPECT_EQ(env.kind, r.kind) << r.xml;
  }
}

TEST(BrokerDecode, LineFeedsTravelAsFf) {
  // Line feeds appear both between the envelope elements and inside the note value of
  // kSetBandwidth, so the round trip covers both.
  const std::string sent =
      "<XMLCMD>\n<originator_jid>m</originator_jid>\n" + kSetBandwidth + "\n</XMLCMD>";
  std::string line = ff(sent);
  ASSERT_EQ(line.find('\n'), std::string::npos);
  // Copied into a writable, null-terminated buffer because both conversions rewrite bytes in
  // place.
  std::vector<char> text(line.begin(), line.end());
  text.push_back('\0');
  // Turning 0xFF back into line feeds restores the sent text exactly, and the reverse conversion
  // restores the one-line form.
  convert_ff_to_newline(text.data());
  EXPECT_EQ(std::string(text.data()), sent);
  convert_newline_to_ff(text.data());
  EXPECT_EQ(std::string(text.data()), line);

  // Converted back before parsing, so the parser sees the multi-line text.
  convert_ff_to_newline(text.data());
  Tree root = parse(text.data());
  ASSERT_NE(root, nullptr);
  brkrcmd_envelope env;
  brkrcmd_read_envelope(root.get(), &env);
  Cmd cmd;
  msgbrkr_ddscmd* raw = nullptr;
  // The envelope's document pointer is passed directly, where decode passes root->children; this
  // checks that the envelope finds the methodCall inside XMLCMD.
  ASSERT_EQ(brkrcmd_xmltree_2_ddscmd(env.document, &raw, nullptr), BRKRCMD_OK);
  cmd.reset(raw);
  EXPECT_STREQ(brkrcmd_param_text(&cmd->params[2]), "x & <y>\n z");
}

TEST(BrokerDecode, CommandTable) {
  // Every id below NO_CURRENT_BROKER_CMD must round-trip through name and lookup, so a duplicate
  // or missing name in the table fails here.
  for (int id = 0; id < NO_CURRENT_BROKER_CMD; ++id)
    EXPECT_EQ(brkrcmd_lookup(brkrcmd_name(id)), id);
  EXPECT_STREQ(brkrcmd_name(BRKRCMD_SETBANDWITH), "setbandwidth");
  EXPECT_STREQ(brkrcmd_name(BRKRCMD_REQTEMPLATE), "reqtemplate");
  // Unknown names, including a mixed-case spelling and the empty string, give
  // NO_CURRENT_BROKER_CMD.
  EXPECT_EQ(brkrcmd_lookup("SetBandwidth"), NO_CURRENT_BROKER_CMD);  // case-sensitive
  EXPECT_EQ(brkrcmd_lookup(""), NO_CURRENT_BROKER_CMD);
  EXPECT_STREQ(brkrcmd_name(NO_CURRENT_BROKER_CMD), "");
}

// ---- Numbers and the broadcast record -------------------------------------------------------

TEST(BrokerRecord, NumbersAreReadWithFullChecks) {
  // Each row holds the input text, whether parsing succeeds and the value stored on success; on
  // failure the output must keep its sentinel of -99.
  const struct {
    const char* text;
    int ok;
    int64_t value;
  } rows[] = {{"125000", 1, 125000},
              {" 42 ", 1, 42},
              {"-1", 1, -1},
              {"+7", 1, 7},
              {"abc", 0, 0},
              {"12abc", 0, 0},
              {"", 0, 0},
              {"-", 0, 0},
              {"2147483647", 1, 2147483647},
              {"2147483648", 0, 0},
              {"-2147483649", 0, 0},
              {"99999999999999999999", 0, 0},
              {"1 2", 0, 0},
              {"0x10", 0, 0}};
  // Parsed against the int32 range. Surrounding spaces pass, while trailing junk, an embedded
  // space, hex, a lone sign, empty text and values one past either limit fail.
  for (const auto& r : rows) {
    int64_t v = -99;
    EXPECT_EQ(brkrcmd_parse_number(r.text, INT32_MIN, INT32_MAX, &v), r.ok) << r.text;
    // Checks that a failed parse leaves the output untouched.
    EXPECT_EQ(v, r.ok ? r.value : -99) << r.text;
  }
  int64_t v = 0;
  // The int64 limits themselves are accepted, and one past INT64_MAX is rejected rather than
  // wrapping.
  EXPECT_EQ(brkrcmd_parse_number("-9223372036854775808", INT64_MIN, INT64_MAX, &v), 1);
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_EQ(brkrcmd_parse_number("9223372036854775808", INT64_MIN, INT64_MAX, &v), 0);
}

TEST(BrokerRecord, ExtractCommandInfo) {
  // Two names feed throttle, and each remaining member tests one kind of trouble: an unreadable
  // floor, an empty commandtype and a queuetimeestimate beyond 32 bits.
  const std::string params =
      member("throttle", "<int>100</int>") + member("AgentBandwidth", "<int>200</int>") +
      member("floor", "<int>x</int>") + member("ceiling", "<int>900</int>") +
      member("commandtype", "") + member("queuetimeestimate", "<long>9000000000</long>") +
      member("issuername", "boss") + member("jobid", "J1");
  Cmd cmd;
  ASSERT_EQ(decode(call("setbandwidth", headerParam() + propsParam() + structParam(params)), &cmd),
            BRKRCMD_OK);
  msgbrkr_cmdbroadcast record;
  // Filled with 0x5A so that any field the extraction leaves alone shows up as garbage rather than
  // a lucky zero.
  std::memset(&record, 0x5A, sizeof record);
  // Set before the call to show that the key is kept, not derived from the command name.
  record.cmd_name_key = BRKRCMD_REQBANDWIDTH;
  // The first argument becomes originator_address.
  brkrcmd_extract_command_info("reply", cmd.get(), &record);
  EXPECT_EQ(record.cmd_name_key, BRKRCMD_REQBANDWIDTH);
  EXPECT_STREQ(record.cmd_name, "setbandwidth");
  EXPECT_STREQ(record.manager_name, "M1");
  EXPECT_STREQ(record.cmd_source, "GUI");
  EXPECT_STREQ(record.cmd_transid, "7");
  EXPECT_STREQ(record.originator_address, "reply");
  EXPECT_EQ(record.throttle, 200);  // the later of the two names wins
  EXPECT_EQ(record.floor, -1);      // unreadable: not given
  EXPECT_EQ(record.ceiling, 900);
  EXPECT_EQ(record.command_type, -1);  // empty: ignored
  // 9000000000 exceeds INT32_MAX, so this field holds values wider than 32 bits.
  EXPECT_EQ(record.waitTimeEstimate, 9000000000LL);
  EXPECT_STREQ(record.issuer_name, "boss");
  EXPECT_STREQ(record.jobid, "J1");
  // runIsReleased comes out 0 although the fill byte was nonzero, so the extraction writes it.
  EXPECT_EQ(record.runIsReleased, 0);
}

TEST(BrokerRecord, CommandSourceRulesAndEntryType) {
  // Each row holds a source text, what it is cut down to in place, the gui and broker flags, a
  // command type, and the entry type expected for that combination.
  const struct {
    const char* source;
    const char* trimmed;
    int gui;
    int broker;
    int commandType;
    int entryType;
  } rows[] = {
      {"GUI", "GUI", 1, 0, -1, 0},
      {"gui", "gui", 1, 0, 2, 2},
      {"Resource_Broker:pool1", "pool1", 0, 1, -1, 2},
      {"resource_broker/x", "x", 0, 1, 1, 1},
      {"Resource_Broker", "", 0, 1, -1, 2},  // nothing after the prefix: no over-read
      {"Resource_Broker:", "", 0, 1, -1, 2},
      {"agent7", "agent7", 0, 0, -1, 1},
      {"agent7", "agent7", 0, 0, 4, 1},
      {"agent7", "agent7", 0, 0, 3, 3},
  };
  for (const auto& r : rows) {
    char source[256];
    std::strcpy(source, r.source);
    int gui = -1, broker = -1;
    // The source is edited in place, so it is copied into a writable buffer first. GUI matches in
    // either case. A Resource_Broker prefix in either case, with the colon or slash after it, is
    // stripped and sets broker.
    brkrcmd_classify_source(source, &gui, &broker);
    EXPECT_STREQ(source, r.trimmed) << r.source;
    EXPECT_EQ(gui, r.gui) << r.source;
    EXPECT_EQ(broker, r.broker) << r.source;
    // In these rows, command types 1, 2 and 3 are kept as given, while -1 and 4 fall back to the
    // source's default: 0 for gui, 2 for broker and 1 otherwise.
    EXPECT_EQ(brkrcmd_bandwidth_entry_type(r.commandType, gui, broker), r.entryType) << r.source;
  }
}

// ---- What the client sends back -------------------------------------------------------------

const std::string kHeaderMembers =
    "<member><name>header</name><value><struct><member><name>managername</name><value>M1</value>"
    "</member><member><name>cmdSource</name><value>GUI</value></member></struct></value></member>"
    "<member><name>cmdproperties</name><value><struct><member><name>cmdpriority</name><value>0"
    "</value></member><member><name>cmdtransid</name><value>7</value></member></struct></value>"
    "</member>";

TEST(BrokerReply, SuccessResponseDocumentAndLine) {
  Cmd cmd;
  ASSERT_EQ(decode(kSetBandwidth, &cmd), BRKRCMD_OK);
  // The angle brackets must be escaped; the expected line below checks this in originator_jid.
  std::strcpy(cmd->originator_address, "mgr<1>");
  std::strcpy(cmd->cmdresulttext, "Success");
  cmd->cmdresultcode = 0;
  cmd->cmdcomplete = 0;
  // Header and properties members come first, with cmdSource written with a capital S. Then come
  // the result code, the text and cmdcomplete as no, then the parameters: the array is flattened
  // back to plain values, the string is re-escaped, and throttle loses its int tag.
  const std::string doc =
      "<methodResponse><params><param><value><struct>" + kHeaderMembers +
      "<member><name>cmdresultcode</name><value><int>0</int></value></member>"
      "<member><name>cmdresulttext</name><value>Success</value></member>"
      "<member><name>cmdcomplete</name><value>no</value></member>"
      "<member><name>throttle</name><value>125000</value></member>"
      "<member><name>names</name><value><array><data><value>a</value><value>b</value></data>"
      "</array></value></member>"
      "<member><name>note</name><value>x &amp; &lt;y&gt;\n z</value></member>"
      "</struct></value></param></params></methodResponse>";
  std::vector<char> buffer(BRKRCMD_BUFFER_SIZE);
  // Returns 1 when the whole document fits in the buffer.
  ASSERT_EQ(brkrcmd_build_cmdresponse(cmd.get(), buffer.data(), buffer.size()), 1);
  EXPECT_EQ(std::string(buffer.data()), doc);

  // The line wraps the document in XMLCMD after the escaped originator, puts BROKERCMD in front,
  // turns the document's line feeds into 0xFF as ff does, and ends with one real line feed.
  ASSERT_EQ(brkrcmd_build_response_line(cmd.get(), buffer.data(), buffer.size()), 1);
  EXPECT_EQ(
      std::string(buffer.data()),
      "BROKERCMD <XMLCMD><originator_jid>mgr&lt;1&gt;</originator_jid>" + ff(doc) + "</XMLCMD>\n");

  // The cancel reply is complete.
  cmd->cmdcomplete = 1;
  // With cmdcomplete set to 1, the member is written as yes.
  ASSERT_EQ(brkrcmd_build_cmdresponse(cmd.get(), buffer.data(), buffer.size()), 1);
  EXPECT_NE(std::string(buffer.data())
                .find("<member><name>cmdcomplete</name><value>yes</value></member>"),
            std::string::npos);

  // Too small a buffer: nothing but "".
  char small[64];
  // Sixty-four bytes cannot hold the document, so the call returns 0 and leaves an empty string
  // rather than a partial document.
  EXPECT_EQ(brkrcmd_build_cmdresponse(cmd.get(), small, sizeof small), 0);
  EXPECT_STREQ(small, "");
}

TEST(BrokerReply, FaultResponseForAnUnknownMethod) {
  Cmd cmd;
  // bogus is not in the command table, yet decoding succeeds; the fault fields are set by hand
  // below.
  ASSERT_EQ(decode(call("bogus", headerParam() + propsParam() +
                                     structParam(member("jobid", "J1") + member("x", "1"))),
                   &cmd),
            BRKRCMD_OK);
  std::strcpy(cmd->originator_address, "mgr1");
  cmd->cmdresultcode = BRKRCMD_FAULT_INVALID;
  std::strcpy(cmd->cmdresulttext, BRKRCMD_FAULT_INVALID_TEXT);
  cmd->cmdcomplete = 1;
  // The fault form is a fault struct with code 1010 and its text, then a params struct carrying
  // the header members, jobid and an empty componentid, but not the other parameter x.
  const std::string doc =
      "<methodResponse><fault><value><struct>"
      "<member><name>faultCode</name><value><int>1010</int></value></member>"
      "<member><name>faultString</name><value>Invalid message broker command received</value>"
      "</member></struct></value></fault><params><param><value><struct>" +
      kHeaderMembers +
      "<member><name>jobid</name><value>J1</value></member>"
      "<member><name>componentid</name><value></value></member>"
      "</struct></value></param></params></methodResponse>";
  std::vector<char> buffer(BRKRCMD_BUFFER_SIZE);
  ASSERT_EQ(brkrcmd_build_response_line(cmd.get(), buffer.data(), buffer.size()), 1);
  // The fault document holds no line feed, so it appears here without ff; the line still ends with
  // a line feed.
  EXPECT_EQ(std::string(buffer.data()),
            "BROKERCMD <XMLCMD><originator_jid>mgr1</originator_jid>" + doc + "</XMLCMD>\n");
}

TEST(BrokerReply, OversizedResponseLineStaysWholeXml) {
  Cmd cmd;
  // A 20000-character parameter makes the full response too large for BRKRCMD_BUFFER_SIZE.
  ASSERT_EQ(decode(call("setbandwidth", headerParam() + propsParam() +
                                            structParam(member("big", std::string(20000, 'b')))),
                   &cmd),
            BRKRCMD_OK);
  std::strcpy(cmd->cmdresulttext, "Success");
  std::vector<char> buffer(BRKRCMD_BUFFER_SIZE);
  EXPECT_EQ(brkrcmd_build_cmdresponse(cmd.get(), buffer.data(), buffer.size()), 0);
  // The line still succeeds: the oversized parameter is left out, so the text stays complete XML.
  ASSERT_EQ(brkrcmd_build_response_line(cmd.get(), buffer.data(), buffer.size()), 1);
  std::string line = buffer.data();
  EXPECT_EQ(line.find("<name>big</name>"), std::string::npos);
  ASSERT_GT(line.size(), 10u);
  EXPECT_EQ(line.substr(line.size() - 10), "</XMLCMD>\n");
  // Drops the ten-character BROKERCMD prefix with its space and the final line feed, then parses
  // the rest to prove it is whole.
  Tree root = parse(line.substr(10, line.size() - 11));
  EXPECT_NE(root, nullptr);

  // The fault form echoes only two ids: over-long ones are cut at a character boundary.
  cmd->cmdresultcode = BRKRCMD_FAULT_INVALID;
  std::string longId;
  // 10000 repetitions of a two-byte sequence make a 20000-byte jobid.
  for (int i = 0; i < 10000; ++i)
    longId += "\xC3\xA9";  // two-byte characters
  Cmd fault;
  ASSERT_EQ(decode(call("bogus", headerParam() + propsParam() +
                                     structParam(member("jobid", longId) + member("x", "1"))),
                   &fault),
            BRKRCMD_OK);
  fault->cmdresultcode = BRKRCMD_FAULT_INVALID;
  ASSERT_EQ(brkrcmd_build_response_line(fault.get(), buffer.data(), buffer.size()), 1);
  line = buffer.data();
  // The echoed jobid is cut to 254 bytes, which is 127 whole two-byte characters, so no character
  // is split.
  EXPECT_NE(line.find("<name>jobid</name><value>" + longId.substr(0, 254) + "</value>"),
            std::string::npos);
  root = parse(line.substr(10, line.size() - 11));
  EXPECT_NE(root, nullptr);

  // Fields at their longest, all needing escapes, still fit the buffer.
  std::memset(cmd->manager_name, '&', 255);
  // With manager_name filled on the line above, each of these fixed fields holds 255 characters
  // that each need an entity. The ampersand alone grows 255 bytes to 1275 as &amp;, and the line
  // must still fit.
  std::memset(cmd->cmd_source, '<', 255);
  std::memset(cmd->cmd_transid, '"', 255);
  std::memset(cmd->cmdresulttext, '\'', 255);
  std::memset(cmd->originator_address, '>', 255);
  EXPECT_EQ(brkrcmd_build_response_line(cmd.get(), buffer.data(), buffer.size()), 1);
}

TEST(BrokerReply, MethodCallWriteBackAndForwardedCancel) {
  Cmd cmd;
  ASSERT_EQ(decode(kSetBandwidth, &cmd), BRKRCMD_OK);
  // The header and cmdproperties each get their own param, as in the input. The int keeps its tag,
  // while the array items lose their string wrapper.
  const std::string xml =
      "<methodCall><methodName>setbandwidth</methodName><params><param><value><struct>"
      "<member><name>header</name><value><struct><member><name>managername</name><value>M1"
      "</value></member><member><name>cmdsource</name><value>GUI</value></member></struct>"
      "</value></member></struct></value></param><param><value><struct><member><name>"
      "cmdproperties</name><value><struct><member><name>cmdpriority</name><value>0</value>"
      "</member><member><name>cmdtransid</name><value>7</value></member></struct></value>"
      "</member></struct></value></param><param><value><struct>"
      "<member><name>throttle</name><value><int>125000</int></value></member>"
      "<member><name>names</name><value><array><data><value>a</value><value>b</value></data>"
      "</array></value></member>"
      "<member><name>note</name><value>x &amp; &lt;y&gt;\n z</value></member>"
      "</struct></value></param></params></methodCall>";
  std::vector<char> buffer(BRKRCMD_BUFFER_SIZE);
  // On success the function returns the buffer it was given.
  ASSERT_EQ(brkrcmd_ddscmd_2_xml(cmd.get(), buffer.data(), buffer.size()), buffer.data());
  EXPECT_EQ(std::string(buffer.data()), xml);
  // It decodes to the same command.
  Cmd again;
  // Decoding the written text again gives the same manager and note, so write-back and decode
  // agree.
  ASSERT_EQ(decode(xml, &again), BRKRCMD_OK);
  EXPECT_STREQ(again->manager_name, "M1");
  EXPECT_STREQ(brkrcmd_param_text(&again->params[2]), "x & <y>\n z");
  char tiny[32];
  // A buffer too small for the document gives null.
  EXPECT_EQ(brkrcmd_ddscmd_2_xml(cmd.get(), tiny, sizeof tiny), nullptr);

  // The cancel line puts cmd_origin controller before the given jid and applies ff to the
  // document. Unlike the response lines, it ends without a line feed.
  ASSERT_EQ(brkrcmd_build_cancel_line(cmd.get(), "mgr1", buffer.data(), buffer.size()), 1);
  EXPECT_EQ(std::string(buffer.data()),
            "BROKERCMD <XMLCMD><cmd_origin>controller</cmd_origin><originator_jid>mgr1"
            "</originator_jid>" +
                ff(xml) + "</XMLCMD>");
}

TEST(BrokerReply, BroadcastRequestsAndTheirForwardedLines) {
  // The initial bandwidth of a transfer.
  msgbrkr_cmdbroadcast record;
  // Prepares a reqtemplate record for manager H with throttle 1000; the expected request shows it
  // also sets process TRANSFER_PROFILE, commandtype 3 and issuer H.
  brkrcmd_init_template_record(&record, "H", 1000);
  // stats cmdprocess and commandinfo cmdsource both hold the source, while stats cmdsource and
  // cmdmanagername hold the manager. queuetimeestimate is written even at 0; other cmdparams
  // appear only when the record gives them a value.
  const std::string request =
      "<ddsbroadcastgenerate><stats><cmdname>reqtemplate</cmdname><cmdprocess>TRANSFER_PROFILE"
      "</cmdprocess><cmdsource>H</cmdsource></stats><commandinfo><cmdmanagername>H"
      "</cmdmanagername><cmdname>reqtemplate</cmdname><cmdsource>TRANSFER_PROFILE</cmdsource>"
      "<cmdparams><queuetimeestimate>0</queuetimeestimate><throttle>1000</throttle><commandtype>3"
      "</commandtype><issuername>H</issuername></cmdparams></commandinfo></ddsbroadcastgenerate>";
  std::vector<char> buffer(BRKRCMD_BUFFER_SIZE);
  // A null command is accepted when a record supplies the fields.
  ASSERT_EQ(brkrcmd_build_broadcast_request(nullptr, buffer.data(), buffer.size(), &record), 1);
  EXPECT_EQ(std::string(buffer.data()), request);
  std::vector<char> line(BRKRCMD_BUFFER_SIZE);
  // Forwarding parses the request and wraps it in XMLCMD behind BROKERCMD, with no trailing line
  // feed; parse failures are checked at the end of this test.
  ASSERT_EQ(brkrcmd_build_forward_line(buffer.data(), line.data(), line.size(), nullptr), 1);
  EXPECT_EQ(std::string(line.data()), "BROKERCMD <XMLCMD>" + request + "</XMLCMD>");

  // A setbandwidth forwarded as "reqbandwidth": values needing escapes survive the re-parse.
  Cmd cmd;
  // The manager is escaped XML text, and the source carries the Resource_Broker prefix, which this
  // output keeps unstripped.
  ASSERT_EQ(decode(call("setbandwidth", headerParam("a&amp;b", "Resource_Broker:p") + propsParam() +
                                            structParam(member("throttle", "<int>500</int>") +
                                                        member("floor", "<int>5</int>"))),
                   &cmd),
            BRKRCMD_OK);
  // Extraction runs under the setbandwidth key, then the key and name are switched to
  // reqbandwidth, so the hand-written name is what reaches cmdname.
  record.cmd_name_key = BRKRCMD_SETBANDWITH;
  brkrcmd_extract_command_info(nullptr, cmd.get(), &record);
  record.cmd_name_key = BRKRCMD_REQBANDWIDTH;
  std::strcpy(record.cmd_name, "reqbandwidth");
  const std::string forwarded =
      "<ddsbroadcastgenerate><stats><cmdname>reqbandwidth</cmdname><cmdprocess>Resource_Broker:p"
      "</cmdprocess><cmdsource>a&amp;b</cmdsource></stats><commandinfo><cmdmanagername>a&amp;b"
      "</cmdmanagername><cmdname>reqbandwidth</cmdname><cmdsource>Resource_Broker:p</cmdsource>"
      "<cmdparams><queuetimeestimate>0</queuetimeestimate><throttle>500</throttle><floor>5"
      "</floor></cmdparams></commandinfo></ddsbroadcastgenerate>";
  // The manager comes out re-escaped as a&amp;b, and the forward below parses it without error.
  ASSERT_EQ(brkrcmd_build_broadcast_request(cmd.get(), buffer.data(), buffer.size(), &record), 1);
  EXPECT_EQ(std::string(buffer.data()), forwarded);
  ASSERT_EQ(brkrcmd_build_forward_line(buffer.data(), line.data(), line.size(), nullptr), 1);
  EXPECT_EQ(std::string(line.data()), "BROKERCMD <XMLCMD>" + forwarded + "</XMLCMD>");

  // Without a record only the stats part, from the command.
  ASSERT_EQ(brkrcmd_build_broadcast_request(cmd.get(), buffer.data(), buffer.size(), nullptr), 1);
  EXPECT_EQ(std::string(buffer.data()),
            "<ddsbroadcastgenerate><stats><cmdname>setbandwidth</cmdname><cmdprocess>"
            "Resource_Broker:p</cmdprocess><cmdsource>a&amp;b</cmdsource></stats>"
            "</ddsbroadcastgenerate>");

  // Failures of the forwarding are traced.
  const struct {
    // Each malformed request and the last trace it should produce; the parser's own message
    // follows the colon.
    const char* request;
    const char* trace;
  } bad[] = {
      {"<broken", "Unable to parse the XML broadcast request received: unclosed token\n"},
      {"<other/>", "<ddsbroadcastgenerate> node not found in broadcast request?\n"},
  };
  for (const auto& b : bad) {
    Traces traces;
    // On failure the return is 0 and the output is left as an empty string.
    EXPECT_EQ(brkrcmd_build_forward_line(b.request, line.data(), line.size(), &traces.miob), 0);
    ASSERT_FALSE(traces.lines.empty());
    EXPECT_EQ(traces.lines.back(), b.trace);
    EXPECT_STREQ(line.data(), "");
  }
}

TEST(BrokerReply, BandwidthLimitLines) {
  char buffer[64];
  // setbwlimits carries throttle, floor and ceiling separated by colons; the throttle-only form
  // leaves both limits empty.
  ASSERT_EQ(brkrcmd_build_bwlimits_line(125000, buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "setbwlimits 125000::\n");
  const struct {
    int floor;
    int ceiling;
    const char* line;
  } rows[] = {{10, 20, "setbwlimits :10:20\n"},
              {10, -1, "setbwlimits :10:\n"},
              {-1, 20, "setbwlimits ::20\n"},
              {-1, -1, "setbwlimits ::\n"},
              {0, 0, "setbwlimits :0:0\n"}};
  // -1 means not set and leaves its slot empty, while 0 is written as a real value.
  for (const auto& r : rows) {
    ASSERT_EQ(brkrcmd_build_thresholds_line(r.floor, r.ceiling, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, r.line);
  }
  // Five bytes cannot hold the line, so 0 is returned.
  EXPECT_EQ(brkrcmd_build_bwlimits_line(1, buffer, 5), 0);
}

}  // namespace
