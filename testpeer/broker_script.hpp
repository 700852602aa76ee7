#pragma once

// Scripted broker commands of the transfer-server mode's session handler, and the reading of
// the broker lines a client sends back.
//
// A step (--broker AT:COMMAND_FILE) sends the command text held in COMMAND_FILE once, on the
// control channel, as "command: BROKERCMD <text>" when the transfer reaches AT:
//   after-job        right after "#agent_started" (the job description was answered)
//   after-stats      after the client's first "stats_update:" line
//   after-manifest   once both manifest terminators were exchanged
//   after-files=N    once N files are finished (upload: stored; download: acknowledged)
// Steps due at the same moment go out in the order given. The file holds the XML as the
// broker writes it (normally an <XMLCMD> envelope around a <methodCall>); its line breaks
// (LF or CR LF) are sent as bytes 0xFF so the command stays one line, and trailing line breaks
// are dropped. buildBrokerCommand writes such a text in the documented XML-RPC form.
//
// Every client line that carries a broker text ("command: <seq>BROKERCMD <xml>") is read with
// the peer-neutral XML tree and summarised for the event log (readClientBrokerLine).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrybox::testpeer {

enum class BrokerPoint { AfterJob, AfterStats, AfterManifest, AfterFiles };

struct BrokerStep {
  BrokerPoint point = BrokerPoint::AfterJob;
  int files = 0;     // for AfterFiles
  std::string file;  // the command file
  std::string text;  // its content as sent (after loadBrokerCommand): one line, no LF
};

// The most bytes a command text may have (a control line must stay well below the 64 KiB a
// line reader takes).
inline constexpr std::size_t kMaxBrokerCommand = 60000;

// Parses "AT:COMMAND_FILE" (AT as above). Returns "" or why it is refused. Pure.
[[nodiscard]] std::string parseBrokerStep(std::string_view value, BrokerStep& out);
// "after-job", "after-files=3", ...
[[nodiscard]] std::string brokerPointText(const BrokerStep& step);
// The command text as sent: CR LF and LF become 0xFF, trailing line breaks are dropped.
// Returns nullopt when the result is empty, holds a NUL or a lone CR, or is longer than
// kMaxBrokerCommand. Pure.
[[nodiscard]] std::optional<std::string> brokerLineText(std::string_view fileContent);
// Reads step.file into step.text. Returns "" or why the file cannot be used.
[[nodiscard]] std::string loadBrokerCommand(BrokerStep& step);

// Where the transfer stands, as the session handler sees it.
struct BrokerProgress {
  bool jobDone = false;       // "#agent_started" was sent
  bool statsSeen = false;     // a "stats_update:" line arrived
  bool manifestDone = false;  // both manifest terminators exchanged
  int filesDone = 0;
};

// The steps of one control session; remembers which were sent. One thread.
class BrokerScript {
 public:
  explicit BrokerScript(std::vector<BrokerStep> steps) : steps_(std::move(steps)) {}
  // The steps that became due at `progress` and were not sent yet, in script order, each with
  // its control line ("command: BROKERCMD <text>"); they count as sent from now on.
  [[nodiscard]] std::vector<std::pair<const BrokerStep*, std::string>> due(
      const BrokerProgress& progress);
  [[nodiscard]] bool empty() const { return steps_.empty(); }

 private:
  std::vector<BrokerStep> steps_;
  std::vector<bool> sent_;
};

// What a client broker line says, for the log.
struct BrokerReport {
  int seq = -1;                 // the line's sequence number (-1 when it had none)
  std::string kind;             // "response", "fault", "broadcast", "call" or "unreadable"
  std::string name;             // broadcast: its cmdname; call: methodName
  std::optional<int64_t> code;  // response: cmdresultcode; fault: faultCode
  std::string text;             // response: cmdresulttext; fault: faultString
  std::string complete;         // response: cmdcomplete
  std::string throttle;         // broadcast: throttle, when present
  std::string error;            // unreadable: the parser's reason
};

// Reads a client control line. Returns nullopt when it carries no broker text, else the
// summary (kind "unreadable" when the XML does not parse or is none of the kinds). Safe on any
// input. Any thread (parses serialise on the XML tree's shared parser).
[[nodiscard]] std::optional<BrokerReport> readClientBrokerLine(std::string_view line);

// A broker command in the documented XML-RPC form, for command files and tests.
struct BrokerCommandSpec {
  std::string originator = "mgr1";  // <originator_jid>
  std::string origin = "supervisor";
  std::string runReleased = "TRUE";
  std::string method;          // methodName
  std::string manager = "M1";  // header managername
  std::string source = "GUI";  // header cmdsource
  std::string priority = "0";  // cmdproperties cmdpriority
  std::string transid = "1";   // cmdproperties cmdtransid
  struct Param {
    std::string name;
    std::string type;  // "int", "string", "boolean", ... ; "" writes an untyped value
    std::string value;
  };
  std::vector<Param> params;
};

// The <XMLCMD> envelope text (one line, no line feed; every value XML-escaped). Pure.
[[nodiscard]] std::string buildBrokerCommand(const BrokerCommandSpec& spec);

}  // namespace ferrybox::testpeer
