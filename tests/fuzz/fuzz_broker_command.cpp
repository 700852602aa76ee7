// Fuzz target for received broker commands: the control-line text (line feeds as 0xFF) goes
// through the XML tree, the envelope reader and the command decoder, and every reply the
// client could build from the result is built into bounded buffers and checked for shape.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/brkr_xmltree.hpp"
#include "engine/msgbrkr_cmds.hpp"

namespace {

void check(bool ok) {
  if (!ok)
    std::abort();
}

// True when some element name was cut to the name limit (its bytes may then end inside a
// character, and the serialised text need not parse again).
bool anyNameCut(const xml_tree_node* root) {
  std::vector<const xml_tree_node*> todo{root};
  while (!todo.empty()) {
    const xml_tree_node* n = todo.back();
    todo.pop_back();
    if (std::strlen(n->name) == XML_TREE_NAME_MAX)
      return true;
    for (const xml_tree_node* c = n->children; c != nullptr; c = c->next)
      todo.push_back(c);
  }
  return false;
}

void checkLine(const char* line, bool endsWithLineFeed) {
  const size_t n = std::strlen(line);
  check(n < BRKRCMD_BUFFER_SIZE);
  const char* lf = std::strchr(line, '\n');
  if (endsWithLineFeed)
    check(lf == line + n - 1);
  else
    check(lf == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // the control line ends at a NUL
  convert_ff_to_newline(text.data());

  char error[512];
  xml_tree_node* root = xml_tree_parse(text.c_str(), error, sizeof error, 1);
  if (root == nullptr)
    return 0;

  // Whatever was parsed serialises to text that parses again.
  if (char* again = xml_tree_2text(root)) {
    if (!anyNameCut(root)) {
      xml_tree_node* reparsed = xml_tree_parse(again, error, sizeof error, 1);
      check(reparsed != nullptr);
      xml_tree_release(reparsed, 1);
    }
    std::free(again);
  }

  brkrcmd_envelope env;
  brkrcmd_read_envelope(root, &env);
  msgbrkr_ddscmd* cmd = nullptr;
  if (env.kind == BRKRCMD_DOC_METHODCALL &&
      brkrcmd_xmltree_2_ddscmd(env.document, &cmd, nullptr) == BRKRCMD_OK) {
    std::vector<char> buffer(BRKRCMD_BUFFER_SIZE);
    std::strncpy(cmd->originator_address, env.originator_jid ? env.originator_jid : "",
                 sizeof cmd->originator_address - 1);
    int isGui = 0, isBroker = 0;
    brkrcmd_classify_source(cmd->cmd_source, &isGui, &isBroker);
    const BROKER_CMD_ID id = brkrcmd_lookup(cmd->name);
    cmd->cmdresultcode = id == NO_CURRENT_BROKER_CMD ? BRKRCMD_FAULT_INVALID : 0;
    std::strcpy(cmd->cmdresulttext, "Success");
    check(brkrcmd_build_response_line(cmd, buffer.data(), buffer.size()) == 1);
    checkLine(buffer.data(), true);

    msgbrkr_cmdbroadcast record;
    record.cmd_name_key = id;
    brkrcmd_extract_command_info(env.originator_jid, cmd, &record);
    check(brkrcmd_build_broadcast_request(cmd, buffer.data(), buffer.size(), &record) == 1);
    std::vector<char> line(BRKRCMD_BUFFER_SIZE);
    check(brkrcmd_build_forward_line(buffer.data(), line.data(), line.size(), nullptr) == 1);
    checkLine(line.data(), false);

    if (brkrcmd_build_cancel_line(cmd, env.originator_jid, line.data(), line.size()))
      checkLine(line.data(), false);
  }
  brkrcmd_free_ddscmd(cmd);
  xml_tree_release(root, 1);
  return 0;
}
