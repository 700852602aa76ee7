/*
 * Implements the broker steps of the test peer. parseBrokerStep turns an AT:FILE option into a
 * step, loadBrokerCommand later reads the file, and brokerLineText folds its content into one
 * line. BrokerScript::due then hands out each step once, when the reported progress reaches its
 * point. In the other direction, readClientBrokerLine parses a client's broker text with the XML
 * tree and copies the fields of a fault, response, broadcast or call into a BrokerReport.
 * buildBrokerCommand writes the command envelope and escapes every value with xmlEscape.
 */
#include "broker_script.hpp"

#include <strings.h>

#include <charconv>
#include <fstream>
#include <iterator>

#include "engine/brkr_xmltree.hpp"

namespace ferrybox::testpeer {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Trims blanks, tabs and LFs, then requires from_chars to consume the whole text. An empty text, a
// '+' sign or trailing bytes give nullopt.
std::optional<int64_t> number(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
    s.remove_suffix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size())
    return std::nullopt;
  return v;
}

// Copies value_len bytes instead of relying on a terminator.
std::string textOf(const xml_tree_node* n) {
  if (n == nullptr || n->value == nullptr)
    return {};
  return std::string(n->value, n->value_len);
}

// The text of a <value>: its typed child's text (<int>5</int>), else its own.
std::string valueText(const xml_tree_node* value) {
  if (value == nullptr)
    return {};
  if (value->children != nullptr)
    return textOf(value->children);
  return textOf(value);
}

// Accepts null so that chained lookups below a missing node simply give null.
xml_tree_node* findBelow(xml_tree_node* node, const char* name) {
  return node == nullptr ? nullptr : xml_find_node(node, name, 1, 1);
}

// The value text of the first <member> below `node` whose <name> is `name` (case-insensitive).
std::optional<std::string> memberValue(xml_tree_node* node, const char* name) {
  // The search is depth-first: each child is tested as a member and then searched itself, so the
  // first match in document order wins, nested structs included.
  for (xml_tree_node* c = node == nullptr ? nullptr : node->children; c != nullptr; c = c->next) {
    if (strcasecmp(c->name, "member") == 0) {
      xml_tree_node* n = xml_find_node(c, "name", 1, 0);
      if (n != nullptr && strcasecmp(textOf(n).c_str(), name) == 0)
        return valueText(xml_find_node(c, "value", 1, 0));
    }
    if (auto v = memberValue(c, name))
      return v;
  }
  return std::nullopt;
}

// Only the five XML special characters are replaced; control bytes pass through.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string member(std::string_view name, std::string_view value) {
  return "<member><name>" + xmlEscape(name) + "</name><value>" + xmlEscape(value) +
         "</value></member>";
}

}  // namespace

std::string parseBrokerStep(std::string_view value, BrokerStep& out) {
  const std::size_t colon = value.find(':');
  // A value with no colon, or with nothing after it, is refused, so step.file is never empty.
  if (colon == std::string_view::npos || colon + 1 >= value.size())
    return "--broker wants AT:COMMAND_FILE";
  // Only the first colon splits the value, so the file path may itself hold colons.
  const std::string_view at = value.substr(0, colon);
  BrokerStep step;
  step.file = std::string(value.substr(colon + 1));
  if (at == "after-job") {
    step.point = BrokerPoint::AfterJob;
  } else if (at == "after-stats") {
    step.point = BrokerPoint::AfterStats;
  } else if (at == "after-manifest") {
    step.point = BrokerPoint::AfterManifest;
  } else if (startsWith(at, "after-files=")) {
    // 12 is the length of the after-files= prefix.
    const std::string_view n = at.substr(12);
    int files = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), files);
    // The whole suffix must be digits of a positive int, so after-files=3x and after-files=0 are
    // both refused.
    if (n.empty() || ec != std::errc() || end != n.data() + n.size() || files < 1)
      return "after-files wants a positive number";
    step.point = BrokerPoint::AfterFiles;
    step.files = files;
  } else {
    return "unknown point '" + std::string(at) +
           "' (after-job, after-stats, after-manifest, after-files=N)";
  }
  // out is written only on success, so a refused value leaves the caller's step unchanged.
  out = std::move(step);
  return {};
}

std::string brokerPointText(const BrokerStep& step) {
  switch (step.point) {
    case BrokerPoint::AfterJob:
      return "after-job";
    case BrokerPoint::AfterStats:
      return "after-stats";
    case BrokerPoint::AfterManifest:
      return "after-manifest";
    case BrokerPoint::AfterFiles:
      return "after-files=" + std::to_string(step.files);
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

std::optional<std::string> brokerLineText(std::string_view content) {
  // All trailing CR and LF bytes go first, so a file ending in CR LF CR LF yields no trailing
  // 0xFF.
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r'))
    content.remove_suffix(1);
  std::string out;
  out.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    if (c == '\0')
      return std::nullopt;
    // A CR is allowed only as the first half of CR LF: it is dropped, and the LF after it becomes
    // 0xFF. A CR before anything else refuses the text. For a CR LF b, the result is a, 0xFF, b.
    if (c == '\r') {
      if (i + 1 < content.size() && content[i + 1] == '\n')
        continue;  // the LF that follows becomes the 0xFF
      return std::nullopt;
    }
    out += c == '\n' ? '\xff' : c;
  }
  // The limit applies after folding, so each CR LF pair counts as one byte.
  if (out.empty() || out.size() > kMaxBrokerCommand)
    return std::nullopt;
  return out;
}

std::string loadBrokerCommand(BrokerStep& step) {
  std::ifstream in(step.file, std::ios::binary);
  if (!in)
    return "cannot read broker command file " + step.file;
  std::string content;
  char buf[4096];
  // The last short read fails the stream but leaves gcount positive, so its bytes are still
  // appended before the loop ends.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    content.append(buf, static_cast<std::size_t>(in.gcount()));
    // The two spare bytes let a file of exactly the limit plus a trailing CR LF be read;
    // brokerLineText then checks the real limit.
    if (content.size() > kMaxBrokerCommand + 2)
      return "broker command file " + step.file + " is longer than " +
             std::to_string(kMaxBrokerCommand) + " bytes";
  }
  auto text = brokerLineText(content);
  if (!text)
    return "broker command file " + step.file +
           " is empty, too long, or holds a NUL byte or a lone CR";
  step.text = std::move(*text);
  return {};
}

std::vector<std::pair<const BrokerStep*, std::string>> BrokerScript::due(
    const BrokerProgress& progress) {
  // sent_ grows to the size of steps_ on demand, with new flags false. Flags already set keep
  // their values.
  sent_.resize(steps_.size(), false);
  std::vector<std::pair<const BrokerStep*, std::string>> out;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    if (sent_[i])
      continue;
    const BrokerStep& s = steps_[i];
    bool reached = false;
    switch (s.point) {
      case BrokerPoint::AfterJob:
        reached = progress.jobDone;
        break;
      case BrokerPoint::AfterStats:
        reached = progress.statsSeen;
        break;
      case BrokerPoint::AfterManifest:
        reached = progress.manifestDone;
        break;
      case BrokerPoint::AfterFiles:
        // A jump in filesDone releases several steps at once. Going from 1 to 5 finished files
        // makes the steps for 2 through 5 due together, in script order.
        reached = progress.filesDone >= s.files;
        break;
    }
    if (!reached)
      continue;
    // The step is marked when it is returned, so no later call hands it out again.
    sent_[i] = true;
    out.emplace_back(&s, "command: BROKERCMD " + s.text);
  }
  return out;
}

std::optional<BrokerReport> readClientBrokerLine(std::string_view line) {
  constexpr std::string_view kCommand = "command: ";
  constexpr std::string_view kBroker = "BROKERCMD ";
  if (!startsWith(line, kCommand))
    return std::nullopt;
  line.remove_prefix(kCommand.size());
  // The run of digits between the command: prefix and BROKERCMD is the optional sequence number.
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9')
    ++digits;
  if (!startsWith(line.substr(digits), kBroker))
    return std::nullopt;
  BrokerReport report;
  // Numbers of ten or more digits leave seq at -1, which keeps the value within int (at most
  // 999999999).
  if (digits > 0 && digits < 10)
    report.seq = static_cast<int>(number(line.substr(0, digits)).value_or(-1));
  std::string xml(line.substr(digits + kBroker.size()));
  // Turns 0xFF bytes back into line feeds, undoing the one-line folding.
  for (char& c : xml)
    if (c == '\xff')
      c = '\n';
  report.kind = "unreadable";
  // xml_tree_parse receives only a C string, so a NUL would hide the rest of the text from it.
  if (xml.find('\0') != std::string::npos) {
    report.error = "NUL byte in the XML";
    return report;
  }
  char error[256] = "";
  xml_tree_node* root = xml_tree_parse(xml.c_str(), error, sizeof error, 1);
  if (root == nullptr) {
    // Uses the parser's message when it wrote one, else a generic reason.
    report.error = error[0] != '\0' ? error : "not XML";
    return report;
  }
  // A methodResponse is looked for first, so a text holding both a response and a call is reported
  // as a response.
  if (xml_tree_node* r = findBelow(root, "methodResponse")) {
    if (xml_tree_node* fault = findBelow(r, "fault")) {
      report.kind = "fault";
      report.code = number(memberValue(fault, "faultCode").value_or(""));
      report.text = memberValue(fault, "faultString").value_or("");
    } else {
      report.kind = "response";
      report.code = number(memberValue(r, "cmdresultcode").value_or(""));
      report.text = memberValue(r, "cmdresulttext").value_or("");
      report.complete = memberValue(r, "cmdcomplete").value_or("");
    }
  } else if (xml_tree_node* b = findBelow(root, "ddsbroadcastgenerate")) {
    report.kind = "broadcast";
    report.name = textOf(findBelow(b, "cmdname"));
    report.throttle = textOf(findBelow(b, "throttle"));
  } else if (xml_tree_node* c = findBelow(root, "methodCall")) {
    report.kind = "call";
    report.name = textOf(findBelow(c, "methodName"));
  } else {
    report.error = "no response, broadcast or method call";
  }
  // Every path that parsed reaches this release; the report holds only copied strings.
  xml_tree_release(root, 1);
  return report;
}

std::string buildBrokerCommand(const BrokerCommandSpec& spec) {
  std::string params;
  for (const BrokerCommandSpec::Param& p : spec.params) {
    // A typed parameter is wrapped in its type element: type int with value 5 gives <int>5</int>.
    // An empty type leaves the value bare inside <value>.
    const std::string value = p.type.empty() ? xmlEscape(p.value)
                                             : "<" + xmlEscape(p.type) + ">" + xmlEscape(p.value) +
                                                   "</" + xmlEscape(p.type) + ">";
    params += "<member><name>" + xmlEscape(p.name) + "</name><value>" + value + "</value></member>";
  }
  // Built without line feeds, so the text needs no 0xFF folding. The header and cmdproperties
  // structs always come before the caller's params struct.
  return "<XMLCMD><originator_jid>" + xmlEscape(spec.originator) + "</originator_jid><cmd_origin>" +
         xmlEscape(spec.origin) + "</cmd_origin><run_released>" + xmlEscape(spec.runReleased) +
         "</run_released><methodCall><methodName>" + xmlEscape(spec.method) +
         "</methodName><params>"
         "<param><value><struct><member><name>header</name><value><struct>" +
         member("managername", spec.manager) + member("cmdsource", spec.source) +
         "</struct></value></member></struct></value></param>"
         "<param><value><struct><member><name>cmdproperties</name><value><struct>" +
         member("cmdpriority", spec.priority) + member("cmdtransid", spec.transid) +
         "</struct></value></member></struct></value></param>"
         "<param><value><struct>" +
         params + "</struct></value></param></params></methodCall></XMLCMD>";
}

}  // namespace ferrybox::testpeer
