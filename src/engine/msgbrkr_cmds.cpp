// Broker command codec: decoding of method calls, and the documents and lines sent back.
#include "engine/msgbrkr_cmds.hpp"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Indexed by BROKER_CMD_ID, so the order here must match the enum; the array length is the
// sentinel value NO_CURRENT_BROKER_CMD.
const char* const kCommandNames[NO_CURRENT_BROKER_CMD] = {
    "setbandwidth",    "setudpthreshold", "cancel",          "componentwait",   "componentrun",
    "deliverylogcert", "reqbandwidth",    "requdpthreshold", "reqcomponentrun", "reqtemplate",
};

const char kTextMemberStruct[] = "Failed to extract VUZ command, unexpected member structure\n";
const char kTextParams[] =
    "Failed to validate VUZ command, failed to extract command parameters in parameters\n";

template <size_t N>
void copyField(char (&dst)[N], const char* src) {
  // Copies at most N-1 bytes and always terminates. A null or empty source leaves an empty field,
  // and longer text is cut without a trace.
  const size_t n = src != nullptr ? strnlen(src, N - 1) : 0;
  if (n > 0)
    std::memcpy(dst, src, n);
  dst[n] = '\0';
}

const char* textOf(const xml_tree_node* node) {
  return node != nullptr && node->value != nullptr ? node->value : "";
}

// The first child of `node` with that name (case-insensitive), or null.
xml_tree_node* child(xml_tree_node* node, const char* name) {
  if (node == nullptr)
    return nullptr;
  for (xml_tree_node* c = node->children; c != nullptr; c = c->next) {
    if (strcasecmp(c->name, name) == 0)
      return c;
  }
  return nullptr;
}

// Frees every stored parameter value and the array, then leaves the record with no parameters.
// This depends on param_count counting only parameters whose value was actually stored.
void freeParamValues(msgbrkr_ddscmd* cmd) {
  for (int i = 0; i < cmd->param_count; ++i) {
    msgbrkr_ddscmd_param& p = cmd->params[i];
    // A value_size above BRKRCMD_SMALL_VALUE is the only sign that the union holds a heap pointer.
    // Smaller values live inline and must not be freed.
    if (p.value_size > BRKRCMD_SMALL_VALUE)
      std::free(p.value.large_value);
  }
  std::free(cmd->params);
  cmd->params = nullptr;
  cmd->param_count = 0;
}

// Stores the items (each with its terminator) into a parameter. False when memory ran out.
bool storeValue(msgbrkr_ddscmd_param* p, const std::vector<const char*>& items) {
  // Each item counts its terminator. For example, items "ab" and "c" need 3 + 2 = 5 bytes, laid
  // out as "ab\0c\0".
  size_t size = 0;
  for (const char* item : items)
    size += std::strlen(item) + 1;
  char* out = p->value.small_value;
  // Values that fit stay in the inline buffer. Only larger ones get a heap block, which
  // freeParamValues later releases by the same size test.
  if (size > BRKRCMD_SMALL_VALUE) {
    out = static_cast<char*>(std::malloc(size));
    if (out == nullptr)
      return false;
    p->value.large_value = out;
  }
  p->value_size = size;
  // item_count is what lets arrayMember walk the packed items; a scalar value always has exactly
  // one item.
  p->item_count = static_cast<int>(items.size());
  for (const char* item : items) {
    const size_t n = std::strlen(item) + 1;
    std::memcpy(out, item, n);
    out += n;
  }
  return true;
}

// Mirrors the storage rule in storeValue. A zero-size value, such as a never-filled parameter,
// reads as "".
const char* valueBytes(const msgbrkr_ddscmd_param* p) {
  if (p->value_size > BRKRCMD_SMALL_VALUE)
    return p->value.large_value;
  return p->value_size > 0 ? p->value.small_value : "";
}

// Reads the members of a header or properties struct into the record. False when a member is
// not well formed or holds a struct or array.
bool readFixedStruct(xml_tree_node* st, msgbrkr_ddscmd* cmd, bool header) {
  // Non-member children are skipped, and members with unknown names are accepted but ignored. A
  // repeated known name overwrites the earlier copy.
  for (xml_tree_node* m = st->children; m != nullptr; m = m->next) {
    if (strcasecmp(m->name, "member") != 0)
      continue;
    // Any member that cannot be read, or any nested struct or array, rejects the whole struct even
    // when its name is not one of the known fields.
    msgbrkr_member_info info{};
    if (!extract_member_info(m, &info) || info.data_type == RPC_STRUCT ||
        info.data_type == RPC_ARRAY)
      return false;
    if (header) {
      if (strcasecmp(info.name, "managername") == 0)
        copyField(cmd->manager_name, info.text);
      else if (strcasecmp(info.name, "cmdsource") == 0)
        copyField(cmd->cmd_source, info.text);
    } else {
      if (strcasecmp(info.name, "cmdpriority") == 0)
        copyField(cmd->cmd_priority, info.text);
      else if (strcasecmp(info.name, "cmdtransid") == 0)
        copyField(cmd->cmd_transid, info.text);
    }
  }
  return true;
}

// ---- Writing helpers ---------------------------------------------------------------------

void esc(std::string& o, const char* text) {
  // Escapes the five XML special characters; every other byte, including non-ASCII, is copied
  // unchanged. A null text writes nothing.
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    switch (*p) {
      case '&':
        o += "&amp;";
        break;
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '"':
        o += "&quot;";
        break;
      case '\'':
        o += "&apos;";
        break;
      default:
        o += *p;
    }
  }
}

void member(std::string& o, const char* name, const char* value) {
  o += "<member><name>";
  esc(o, name);
  o += "</name><value>";
  esc(o, value);
  o += "</value></member>";
}

void typedMember(std::string& o, const char* name, const char* type, const char* value) {
  o += "<member><name>";
  esc(o, name);
  o += "</name><value><";
  o += type;
  o += '>';
  esc(o, value);
  o += "</";
  o += type;
  o += "></value></member>";
}

void intMember(std::string& o, const char* name, int value) {
  // 16 bytes hold any 32-bit int in decimal with its sign and terminator.
  char number[16];
  std::snprintf(number, sizeof number, "%d", value);
  typedMember(o, name, "int", number);
}

void arrayMember(std::string& o, const msgbrkr_ddscmd_param* p) {
  o += "<member><name>";
  esc(o, p->name);
  o += "</name><value><array><data>";
  // Items are stored back to back, each with its terminator, so each step skips the item's length
  // plus one.
  const char* item = valueBytes(p);
  for (int i = 0; i < p->item_count; ++i) {
    o += "<value>";
    esc(o, item);
    o += "</value>";
    item += std::strlen(item) + 1;
  }
  o += "</data></array></value></member>";
}

// The header and cmdproperties members; sourceName is "cmdsource" or "cmdSource".
void fixedMembers(std::string& o, const msgbrkr_ddscmd* cmd, const char* sourceName) {
  // The header and cmdproperties are written as nested structs inside the response struct, unlike
  // methodCall, which gives each its own param.
  o += "<member><name>header</name><value><struct>";
  member(o, "managername", cmd->manager_name);
  member(o, sourceName, cmd->cmd_source);
  o += "</struct></value></member>";
  o += "<member><name>cmdproperties</name><value><struct>";
  member(o, "cmdpriority", cmd->cmd_priority);
  member(o, "cmdtransid", cmd->cmd_transid);
  o += "</struct></value></member>";
}

// At most `max` bytes of text, cut before a UTF-8 continuation byte.
std::string cutText(const char* text, size_t max) {
  // Cuts at max bytes. If the first dropped byte is a continuation byte (10xxxxxx), the cut moves
  // back so that a multi-byte character is dropped whole. For example, with max 3 and "ab"
  // followed by a 2-byte character, the cut falls at 2.
  std::string out = text != nullptr ? text : "";
  if (out.size() > max) {
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80)
      --n;
    out.resize(n);
  }
  return out;
}

void responseDocument(std::string& o, const msgbrkr_ddscmd* cmd, bool echoParams) {
  // A zero result code produces a normal params response. Any other code produces a fault element
  // followed by a params block holding only the ids.
  if (cmd->cmdresultcode == 0) {
    o += "<methodResponse><params><param><value><struct>";
    fixedMembers(o, cmd, "cmdSource");
    intMember(o, "cmdresultcode", cmd->cmdresultcode);
    member(o, "cmdresulttext", cmd->cmdresulttext);
    member(o, "cmdcomplete", cmd->cmdcomplete ? "yes" : "no");
    // Parameters are echoed only on request. Array parameters keep their item list and all others
    // are written as untyped strings.
    for (int i = 0; echoParams && i < cmd->param_count; ++i) {
      const msgbrkr_ddscmd_param* p = &cmd->params[i];
      if (p->data_type == RPC_ARRAY)
        arrayMember(o, p);
      else
        member(o, p->name, brkrcmd_param_text(p));
    }
    o += "</struct></value></param></params></methodResponse>";
    return;
  }
  o += "<methodResponse><fault><value><struct>";
  intMember(o, "faultCode", cmd->cmdresultcode);
  member(o, "faultString", cmd->cmdresulttext);
  o += "</struct></value></fault><params><param><value><struct>";
  fixedMembers(o, cmd, "cmdSource");
  // Without the full echo (it would not fit the line) the two ids are cut like record fields.
  for (const char* name : {"jobid", "componentid"}) {
    // A missing parameter is written as an empty value, whether or not the echo is on.
    const char* value = brkrcmd_get_param_value(cmd, name);
    member(o, name, echoParams ? (value != nullptr ? value : "") : cutText(value, 255).c_str());
  }
  o += "</struct></value></param></params></methodResponse>";
}

// Writes three params, laid out to match what brkrcmd_xmltree_2_ddscmd reads back: a header
// struct, a cmdproperties struct, then one struct holding all the parameters.
void methodCall(std::string& o, const msgbrkr_ddscmd* cmd) {
  o += "<methodCall><methodName>";
  esc(o, cmd->name);
  o += "</methodName><params><param><value><struct>";
  o += "<member><name>header</name><value><struct>";
  member(o, "managername", cmd->manager_name);
  member(o, "cmdsource", cmd->cmd_source);
  o += "</struct></value></member></struct></value></param>";
  o += "<param><value><struct><member><name>cmdproperties</name><value><struct>";
  member(o, "cmdpriority", cmd->cmd_priority);
  member(o, "cmdtransid", cmd->cmd_transid);
  o += "</struct></value></member></struct></value></param>";
  o += "<param><value><struct>";
  for (int i = 0; i < cmd->param_count; ++i) {
    const msgbrkr_ddscmd_param* p = &cmd->params[i];
    const char* text = brkrcmd_param_text(p);
    // The stored data_type picks the XML-RPC type tag. Strings and any unlisted type are written
    // without a tag, which the decoder reads back as RPC_STRING.
    switch (p->data_type) {
      case RPC_INT:
        typedMember(o, p->name, "int", text);
        break;
      case RPC_BOOL:
        typedMember(o, p->name, "boolean", text);
        break;
      case RPC_DOUBLE:
        typedMember(o, p->name, "double", text);
        break;
      case RPC_DATETIME:
        typedMember(o, p->name, "dateTime.iso8601", text);
        break;
      case RPC_BASE64:
        typedMember(o, p->name, "base64", text);
        break;
      case RPC_ARRAY:
        arrayMember(o, p);
        break;
      default:
        member(o, p->name, text);
        break;
    }
  }
  o += "</struct></value></param></params></methodCall>";
}

// Copies `text` into buffer when it fits with its terminator; else leaves "" and returns 0.
int emit(const std::string& text, char* buffer, size_t size) {
  // With no usable buffer, nothing is written and the result is 0.
  if (buffer == nullptr || size == 0)
    return 0;
  // The text needs its terminator too: a 9-byte text fits a 10-byte buffer but not a 9-byte one. A
  // text that does not fit leaves "" rather than a cut copy.
  if (text.size() + 1 > size) {
    buffer[0] = '\0';
    return 0;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 1;
}

// Leaves "" in the buffer (when there is one) and returns 0.
int fail(char* buffer, size_t size) {
  if (buffer != nullptr && size > 0)
    buffer[0] = '\0';
  return 0;
}

void newlinesToFf(std::string& text) {
  // Lines sent over the transport end at '\n', so embedded newlines travel as byte 0xFF.
  // convert_ff_to_newline restores them on the receiving side.
  std::replace(text.begin(), text.end(), '\n', static_cast<char>(0xFF));
}

}  // namespace

// ---- Line transport ---------------------------------------------------------------------

void convert_newline_to_ff(char* text) {
  // Changes the text in place; a null pointer is treated as empty.
  for (char* p = text; p != nullptr && *p != '\0'; ++p) {
    if (*p == '\n')
      *p = static_cast<char>(0xFF);
  }
}

void convert_ff_to_newline(char* text) {
  // The reverse of convert_newline_to_ff: every 0xFF byte becomes '\n' again.
  for (char* p = text; p != nullptr && *p != '\0'; ++p) {
    if (static_cast<unsigned char>(*p) == 0xFF)
      *p = '\n';
  }
}

// ---- Decoding ------------------------------------------------------------------------------

BROKER_CMD_ID brkrcmd_lookup(const char* methodName) {
  // The match is case-sensitive, unlike the tag and member comparisons elsewhere. An unknown or
  // null name gives the sentinel NO_CURRENT_BROKER_CMD.
  if (methodName == nullptr)
    return NO_CURRENT_BROKER_CMD;
  for (int i = 0; i < NO_CURRENT_BROKER_CMD; ++i) {
    if (std::strcmp(methodName, kCommandNames[i]) == 0)
      return static_cast<BROKER_CMD_ID>(i);
  }
  return NO_CURRENT_BROKER_CMD;
}

const char* brkrcmd_name(int id) {
  // Any id outside the table, including the sentinel, gives "".
  return id >= 0 && id < NO_CURRENT_BROKER_CMD ? kCommandNames[id] : "";
}

void brkrcmd_read_envelope(xml_tree_node* root, brkrcmd_envelope* envelope) {
  // Defaults, filled in before the root is checked: the run counts as released, there is no
  // originator, the origin is "other" and no document was found.
  if (envelope == nullptr)
    return;
  *envelope = brkrcmd_envelope{1, nullptr, BRKRCMD_ORIGIN_OTHER, BRKRCMD_DOC_NONE, nullptr};
  if (root == nullptr)
    return;
  xml_tree_node* container = child(root, "XMLCMD");
  // Each name is looked for first under the XMLCMD container, then as a direct child of the root,
  // then by xml_find_node over the root.
  auto find = [&](const char* name) -> xml_tree_node* {
    xml_tree_node* n = child(container, name);
    if (n == nullptr)
      n = child(root, name);
    if (n == nullptr)
      n = xml_find_node(root, name, 0, 1);
    return n;
  };
  if (const xml_tree_node* n = find("run_released"))
    envelope->runIsReleased = std::strncmp(textOf(n), "FALSE", 5) == 0 ? 0 : 1;
  // The envelope keeps a pointer into the tree, so it must not outlive root.
  if (const xml_tree_node* n = find("originator_jid"))
    envelope->originator_jid = textOf(n);
  if (const xml_tree_node* n = find("cmd_origin")) {
    if (strcasecmp(textOf(n), "supervisor") == 0)
      envelope->origin = BRKRCMD_ORIGIN_SUPERVISOR;
    else if (strcasecmp(textOf(n), "slave") == 0)
      envelope->origin = BRKRCMD_ORIGIN_SLAVE;
  }
  static const struct {
    const char* name;
    BRKRCMD_DOC_KIND kind;
  } kKinds[] = {{"methodCall", BRKRCMD_DOC_METHODCALL},
                {"methodResponse", BRKRCMD_DOC_METHODRESPONSE},
                {"vuz", BRKRCMD_DOC_VUZ},
                {"ddsbroadcastgenerate", BRKRCMD_DOC_BROADCAST}};
  // The first kind found in this order wins. A document that holds both a methodCall and a
  // methodResponse is classed as a methodCall.
  for (const auto& k : kKinds) {
    if (xml_tree_node* n = find(k.name)) {
      envelope->kind = k.kind;
      envelope->document = n;
      return;
    }
  }
}

int extract_member_info(xml_tree_node* memberNode, msgbrkr_member_info* info) {
  if (memberNode == nullptr || info == nullptr)
    return 0;
  // A member without both a name and a value child is not well formed and gives 0.
  xml_tree_node* name = child(memberNode, "name");
  xml_tree_node* value = child(memberNode, "value");
  if (name == nullptr || value == nullptr)
    return 0;
  info->name = textOf(name);
  xml_tree_node* first = value->children;
  // A value with no typed child is a plain string whose text is the value's own text.
  if (first == nullptr) {
    info->data_type = RPC_STRING;
    info->text = textOf(value);
    info->node = value;
    return 1;
  }
  static const struct {
    const char* name;
    XML_RPC_DATA_TYPE type;
  } kTypes[] = {{"int", RPC_INT},
                {"long", RPC_INT},
                {"boolean", RPC_BOOL},
                {"double", RPC_DOUBLE},
                {"datetime.iso8601", RPC_DATETIME},
                {"base64", RPC_BASE64},
                {"struct", RPC_STRUCT},
                {"array", RPC_ARRAY}};
  // An unknown type tag falls back to string, and "long" is read as int.
  info->data_type = RPC_STRING;
  for (const auto& t : kTypes) {
    if (strcasecmp(first->name, t.name) == 0) {
      info->data_type = t.type;
      break;
    }
  }
  // For a struct or array, node points at that element so the caller can walk its members or data.
  // For a scalar, node stays at the value.
  if (info->data_type == RPC_STRUCT || info->data_type == RPC_ARRAY) {
    info->text = "";
    info->node = first;
  } else {
    info->text = textOf(first);
    info->node = value;
  }
  return 1;
}

int brkrcmd_xmltree_2_ddscmd(xml_tree_node* methodCallNode, msgbrkr_ddscmd** cmdp, MIOB* miobp) {
  if (cmdp == nullptr)
    return BRKRCMD_ERR_NO_RECORD;
  // Each failure returns its own error code and traces one reason through miobp.
  if (methodCallNode == nullptr || strcasecmp(methodCallNode->name, "methodCall") != 0) {
    MIOB_TRACE(miobp, "Failed to extract VUZ command, root node not a <MethodCall>\n");
    return BRKRCMD_ERR_NOT_METHODCALL;
  }
  xml_tree_node* methodName = child(methodCallNode, "methodName");
  if (methodName == nullptr) {
    MIOB_TRACE(miobp, "Failed to extract VUZ command, missing <MethodName> node\n");
    return BRKRCMD_ERR_NO_METHODNAME;
  }
  xml_tree_node* params = child(methodCallNode, "params");
  if (params == nullptr) {
    MIOB_TRACE(miobp, "Failed to extract VUZ command, missing <params> node\n");
    return BRKRCMD_ERR_NO_PARAMS;
  }

  // Classify the param structs by their first member.
  xml_tree_node* header = nullptr;
  xml_tree_node* properties = nullptr;
  xml_tree_node* paramStruct = nullptr;
  bool anyParam = false;
  // Every param must hold a struct with at least one readable member. The first member's name
  // decides the role: "header", "cmdproperties", or parameters.
  for (xml_tree_node* p = params->children; p != nullptr; p = p->next) {
    if (strcasecmp(p->name, "param") != 0)
      continue;
    anyParam = true;
    xml_tree_node* st = child(child(p, "value"), "struct");
    xml_tree_node* first = child(st, "member");
    if (first == nullptr) {
      MIOB_TRACE(miobp,
                 "Failed to extract VUZ command, could not locate first struct member node\n");
      return BRKRCMD_ERR_NO_FIRST_MEMBER;
    }
    msgbrkr_member_info info{};
    if (!extract_member_info(first, &info)) {
      MIOB_TRACE(miobp, kTextMemberStruct);
      return BRKRCMD_ERR_PARAM_MEMBER;
    }
    const bool isHeader = strcasecmp(info.name, "header") == 0;
    const bool isProperties = strcasecmp(info.name, "cmdproperties") == 0;
    if (isHeader || isProperties) {
      // Duplicates are skipped before their inner struct is checked, so a malformed second header
      // goes unnoticed.
      if ((isHeader && header != nullptr) || (isProperties && properties != nullptr))
        continue;  // the first of each kind counts
      // A header or cmdproperties whose value is not a struct has no inner node and fails the
      // inner-member check below.
      xml_tree_node* inner = info.data_type == RPC_STRUCT ? info.node : nullptr;
      xml_tree_node* innerFirst = child(inner, "member");
      msgbrkr_member_info innerInfo{};
      if (innerFirst == nullptr) {
        if (isHeader)
          MIOB_TRACE(miobp,
                     "Failed to extract VUZ command, could not locate first struct "
                     "member in header\n");
        else
          MIOB_TRACE(miobp,
                     "Failed to extract VUZ command, could not locate first struct "
                     "member in cmdProperties\n");
        return isHeader ? BRKRCMD_ERR_NO_HEADER_MEMBER : BRKRCMD_ERR_NO_PROPERTIES_MEMBER;
      }
      if (!extract_member_info(innerFirst, &innerInfo)) {
        MIOB_TRACE(miobp, kTextMemberStruct);
        return isHeader ? BRKRCMD_ERR_HEADER_MEMBER : BRKRCMD_ERR_PROPERTIES_MEMBER;
      }
      (isHeader ? header : properties) = inner;
    } else if (paramStruct == nullptr) {
      paramStruct = st;
    }
  }
  // All three roles are required. Only the first parameter struct is used, and any further
  // non-header params are ignored.
  if (!anyParam || header == nullptr || properties == nullptr || paramStruct == nullptr) {
    MIOB_TRACE(miobp,
               "Failed to extract VUZ command, missing required command XML-RPC struct(s)\n");
    return BRKRCMD_ERR_MISSING_STRUCTS;
  }

  // Allocate (or reuse) the record for the parameter count.
  int count = 0;
  // Counts the members first so that the params array is sized exactly. Each member is later
  // stored in one slot or ends the decode with an error.
  for (xml_tree_node* m = paramStruct->children; m != nullptr; m = m->next) {
    if (strcasecmp(m->name, "member") == 0)
      ++count;
  }
  msgbrkr_ddscmd* cmd = *cmdp;
  // On a null *cmdp, a zeroed record is allocated and handed to the caller at once. It stays the
  // caller's to free with brkrcmd_free_ddscmd, even when decoding fails later.
  if (cmd == nullptr) {
    cmd = static_cast<msgbrkr_ddscmd*>(std::calloc(1, sizeof(msgbrkr_ddscmd)));
    if (cmd == nullptr) {
      MIOB_TRACE(miobp, "Failed to extract VUZ command, out of memory\n");
      return BRKRCMD_ERR_NO_MEMORY;
    }
    *cmdp = cmd;
  } else {
    // A reused record has its old values freed before being zeroed. This clears every field,
    // originator_address and result fields included.
    freeParamValues(cmd);
    std::memset(cmd, 0, sizeof *cmd);
  }
  // With zero members, params stays null and param_count stays 0.
  if (count > 0) {
    cmd->params =
        static_cast<msgbrkr_ddscmd_param*>(std::calloc(count, sizeof(msgbrkr_ddscmd_param)));
    if (cmd->params == nullptr) {
      MIOB_TRACE(miobp, "Failed to extract VUZ command, out of memory\n");
      return BRKRCMD_ERR_NO_MEMORY;
    }
  }
  // Happens only after the params array exists, so a later failure leaves a record with a name, a
  // partial header and only the parameters stored so far.
  copyField(cmd->name, textOf(methodName));
  if (!readFixedStruct(header, cmd, true)) {
    MIOB_TRACE(miobp, "Failed to validate VUZ command, unexpected member structure in header\n");
    return BRKRCMD_ERR_HEADER_INVALID;
  }
  if (!readFixedStruct(properties, cmd, false)) {
    MIOB_TRACE(miobp,
               "Failed to validate VUZ command, unexpected member structure in cmdproperties\n");
    return BRKRCMD_ERR_PROPERTIES_INVALID;
  }

  // Walks the members in order. Each failure returns at once, leaving earlier parameters stored
  // and counted.
  for (xml_tree_node* m = paramStruct->children; m != nullptr; m = m->next) {
    if (strcasecmp(m->name, "member") != 0)
      continue;
    msgbrkr_member_info info{};
    if (!extract_member_info(m, &info)) {
      MIOB_TRACE(miobp, "Failed to extract parameter from VUZ command\n");
      MIOB_TRACE(miobp, kTextParams);
      return BRKRCMD_ERR_PARAMETER;
    }
    if (info.data_type == RPC_STRUCT) {
      MIOB_TRACE(miobp, kTextParams);
      return BRKRCMD_ERR_STRUCT_PARAMETER;
    }
    // Array items are collected as pointers into the tree and copied by storeValue. Only scalar
    // items are allowed, and their type tags are dropped, so every item is kept as text.
    std::vector<const char*> items;
    if (info.data_type == RPC_ARRAY) {
      xml_tree_node* data = child(info.node, "data");
      for (xml_tree_node* v = data != nullptr ? data->children : nullptr; v != nullptr;
           v = v->next) {
        if (strcasecmp(v->name, "value") != 0)
          continue;
        xml_tree_node* typed = v->children;
        if (typed != nullptr &&
            (strcasecmp(typed->name, "struct") == 0 || strcasecmp(typed->name, "array") == 0)) {
          MIOB_TRACE(miobp, kTextParams);
          return BRKRCMD_ERR_STRUCT_PARAMETER;
        }
        // An item with a type tag contributes that tag's text; a bare value contributes its own
        // text.
        items.push_back(typed != nullptr ? textOf(typed) : textOf(v));
      }
      if (items.empty()) {
        MIOB_TRACE(miobp, kTextParams);
        return BRKRCMD_ERR_EMPTY_ARRAY;
      }
    } else {
      items.push_back(info.text);
    }
    // The slot index is param_count, which grows only after a successful store. A failed store
    // therefore leaves its slot uncounted and never freed.
    msgbrkr_ddscmd_param* p = &cmd->params[cmd->param_count];
    copyField(p->name, info.name);
    p->data_type = info.data_type;
    if (!storeValue(p, items)) {
      MIOB_TRACE(miobp, kTextParams);
      return BRKRCMD_ERR_VALUE_MEMORY;
    }
    ++cmd->param_count;
  }
  return BRKRCMD_OK;
}

void brkrcmd_free_ddscmd(msgbrkr_ddscmd* cmd) {
  if (cmd == nullptr)
    return;
  freeParamValues(cmd);
  std::free(cmd);
}

const char* brkrcmd_param_text(const msgbrkr_ddscmd_param* param) {
  return param != nullptr ? valueBytes(param) : "";
}

const char* brkrcmd_get_param_value(const msgbrkr_ddscmd* cmd, const char* name) {
  if (cmd == nullptr || name == nullptr)
    return nullptr;
  for (int i = 0; i < cmd->param_count; ++i) {
    if (strcasecmp(cmd->params[i].name, name) == 0)
      return brkrcmd_param_text(&cmd->params[i]);
  }
  return nullptr;
}

int brkrcmd_parse_number(const char* text, int64_t minValue, int64_t maxValue, int64_t* out) {
  if (text == nullptr || out == nullptr)
    return 0;
  // Leading and trailing blanks (space, tab, CR, LF) are allowed; any other character, or no
  // digits at all, gives 0.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  const char* p = text;
  while (blank(*p))
    ++p;
  bool negative = false;
  if (*p == '+' || *p == '-')
    negative = *p++ == '-';
  if (*p < '0' || *p > '9')
    return 0;
  // Accumulate as a negative number so that INT64_MIN is reachable.
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const int digit = *p - '0';
    // Stops before value * 10 - digit could pass INT64_MIN. For example, with value
    // -922337203685477580 and digit 9, the bound (INT64_MIN + 9) / 10 is -922337203685477579. That
    // is larger than value, so the input is rejected.
    if (value < (INT64_MIN + digit) / 10)
      return 0;
    value = value * 10 - digit;
  }
  while (blank(*p))
    ++p;
  if (*p != '\0')
    return 0;
  // "9223372036854775808" accumulates to INT64_MIN, which has no positive counterpart and is
  // rejected. With a minus sign, the same digits give INT64_MIN.
  if (!negative) {
    if (value == INT64_MIN)
      return 0;
    value = -value;
  }
  if (value < minValue || value > maxValue)
    return 0;
  *out = value;
  return 1;
}

void brkrcmd_extract_command_info(const char* reply_to, const msgbrkr_ddscmd* cmd,
                                  msgbrkr_cmdbroadcast* record) {
  if (record == nullptr)
    return;
  // Only cmd_name_key survives the reset. The numeric fields start at -1, meaning unset, so the
  // broadcast writer leaves them out.
  const int key = record->cmd_name_key;
  *record = msgbrkr_cmdbroadcast{};
  record->cmd_name_key = key;
  record->throttle = -1;
  record->floor = -1;
  record->ceiling = -1;
  record->command_type = -1;
  if (cmd == nullptr)
    return;
  copyField(record->cmd_name, cmd->name);
  copyField(record->manager_name, cmd->manager_name);
  copyField(record->cmd_source, cmd->cmd_source);
  copyField(record->cmd_transid, cmd->cmd_transid);
  // A given reply_to replaces the address held in the record.
  copyField(record->originator_address, reply_to != nullptr ? reply_to : cmd->originator_address);
  for (int i = 0; i < cmd->param_count; ++i) {
    const char* name = cmd->params[i].name;
    const char* text = brkrcmd_param_text(&cmd->params[i]);
    // Empty parameters are ignored, so an empty "throttle" keeps -1.
    if (*text == '\0')
      continue;
    int64_t n = 0;
    // Parsed once for all the int fields. Text that is not an int in 32-bit range leaves the field
    // at -1 rather than storing a partial number.
    const bool isInt = brkrcmd_parse_number(text, INT_MIN, INT_MAX, &n) != 0;
    if (strcasecmp(name, "agentbandwidth") == 0 || strcasecmp(name, "throttle") == 0) {
      if (isInt)
        record->throttle = static_cast<int>(n);
    } else if (strcasecmp(name, "queuetimeestimate") == 0) {
      int64_t wait = 0;
      // The queue estimate accepts the full 64-bit range; text that does not parse leaves the
      // field unchanged.
      if (brkrcmd_parse_number(text, INT64_MIN, INT64_MAX, &wait))
        record->waitTimeEstimate = wait;
    } else if (strcasecmp(name, "floor") == 0) {
      if (isInt)
        record->floor = static_cast<int>(n);
    } else if (strcasecmp(name, "ceiling") == 0) {
      if (isInt)
        record->ceiling = static_cast<int>(n);
    } else if (strcasecmp(name, "commandtype") == 0) {
      if (isInt)
        record->command_type = static_cast<int>(n);
    } else if (strcasecmp(name, "issuername") == 0) {
      copyField(record->issuer_name, text);
    } else if (strcasecmp(name, "jobid") == 0) {
      copyField(record->jobid, text);
    }
  }
}

void brkrcmd_classify_source(char* cmd_source, int* isGui, int* isResourceBroker) {
  int gui = 0;
  int broker = 0;
  if (cmd_source != nullptr) {
    gui = strcasecmp(cmd_source, "GUI") == 0;
    // The match is case-insensitive. The prefix and one following character are removed from the
    // caller's string in place. For example, "Resource_Broker:host" becomes "host", and exactly
    // "Resource_Broker" becomes "".
    if (strncasecmp(cmd_source, "Resource_Broker", 15) == 0) {
      broker = 1;
      const size_t len = std::strlen(cmd_source);
      // Caps the cut at the string length, so a bare 15-character prefix still moves only the
      // terminator.
      const size_t drop = std::min<size_t>(16, len);
      std::memmove(cmd_source, cmd_source + drop, len - drop + 1);
    }
  }
  if (isGui != nullptr)
    *isGui = gui;
  if (isResourceBroker != nullptr)
    *isResourceBroker = broker;
}

int brkrcmd_bandwidth_entry_type(int command_type, int isGui, int isResourceBroker) {
  // Explicit command types 0 to 3 pass through. Otherwise a GUI source gives 0, a resource-broker
  // source gives 2 and any other source gives 1.
  if (command_type >= 0 && command_type <= 3)
    return command_type;
  if (isGui)
    return 0;                       // manual override
  return isResourceBroker ? 2 : 1;  // auto job : auto agent
}

// ---- Writing -------------------------------------------------------------------------------

int brkrcmd_build_cmdresponse(const msgbrkr_ddscmd* cmd, char* buffer, size_t size) {
  if (cmd == nullptr)
    return fail(buffer, size);
  std::string doc;
  responseDocument(doc, cmd, true);
  return emit(doc, buffer, size);
}

int brkrcmd_build_response_line(const msgbrkr_ddscmd* cmd, char* buffer, size_t size) {
  if (cmd == nullptr)
    return fail(buffer, size);
  // First tries the line with all parameters echoed. If that does not fit, it builds the shorter
  // form without the echo and emits it, whether it fits or not.
  for (const bool echo : {true, false}) {
    std::string line = "BROKERCMD <XMLCMD><originator_jid>";
    esc(line, cmd->originator_address);
    line += "</originator_jid>";
    responseDocument(line, cmd, echo);
    line += "</XMLCMD>";
    newlinesToFf(line);
    line += '\n';
    // The size check uses the same rule as emit, so the first attempt returns only when it will
    // succeed.
    if (line.size() + 1 <= size || !echo)
      return emit(line, buffer, size);
  }
  return 0;
}

int brkrcmd_build_broadcast_request(const msgbrkr_ddscmd* cmd, char* buffer, size_t size,
                                    const msgbrkr_cmdbroadcast* record) {
  if (cmd == nullptr && record == nullptr)
    return fail(buffer, size);
  // When both are given, the record's fields win over the command's.
  const char* name = record != nullptr ? record->cmd_name : cmd->name;
  const char* source = record != nullptr ? record->cmd_source : cmd->cmd_source;
  const char* manager = record != nullptr ? record->manager_name : cmd->manager_name;
  std::string o = "<ddsbroadcastgenerate><stats><cmdname>";
  esc(o, name);
  o += "</cmdname><cmdprocess>";
  esc(o, source);
  o += "</cmdprocess><cmdsource>";
  esc(o, manager);
  o += "</cmdsource></stats>";
  if (record != nullptr) {
    o += "<commandinfo><cmdmanagername>";
    esc(o, manager);
    o += "</cmdmanagername><cmdname>";
    esc(o, name);
    o += "</cmdname><cmdsource>";
    esc(o, source);
    o += "</cmdsource><cmdparams>";
    char number[32];
    // Only -1 marks the estimate as absent. A zero estimate, which is what a reset record holds,
    // is written out.
    if (record->waitTimeEstimate != -1) {
      std::snprintf(number, sizeof number, "%lld",
                    static_cast<long long>(record->waitTimeEstimate));
      o += std::string("<queuetimeestimate>") + number + "</queuetimeestimate>";
    }
    const struct {
      const char* tag;
      int value;
    } ints[] = {{"throttle", record->throttle},
                {"floor", record->floor},
                {"ceiling", record->ceiling},
                {"commandtype", record->command_type}};
    for (const auto& i : ints) {
      // A field still at -1 is omitted from cmdparams.
      if (i.value == -1)
        continue;
      std::snprintf(number, sizeof number, "%d", i.value);
      o += std::string("<") + i.tag + ">" + number + "</" + i.tag + ">";
    }
    if (record->issuer_name[0] != '\0') {
      o += "<issuername>";
      esc(o, record->issuer_name);
      o += "</issuername>";
    }
    o += "</cmdparams></commandinfo>";
  }
  o += "</ddsbroadcastgenerate>";
  return emit(o, buffer, size);
}

char* brkrcmd_ddscmd_2_xml(const msgbrkr_ddscmd* cmd, char* buffer, size_t size) {
  if (cmd == nullptr)
    return nullptr;
  std::string o;
  methodCall(o, cmd);
  return emit(o, buffer, size) ? buffer : nullptr;
}

int brkrcmd_build_forward_line(const char* requestText, char* buffer, size_t size, MIOB* miobp) {
  char error[512] = "";
  // The tree is released on every path after a successful parse; a parse failure traces the
  // parser's error text.
  xml_tree_node* root = xml_tree_parse(requestText, error, sizeof error, 1);
  if (root == nullptr) {
    MIOB_TRACE(miobp, "Unable to parse the XML broadcast request received: %s\n", error);
    return fail(buffer, size);
  }
  int ok = 0;
  const xml_tree_node* node = xml_find_node(root, "ddsbroadcastgenerate", 0, 1);
  if (node == nullptr) {
    MIOB_TRACE(miobp, "<ddsbroadcastgenerate> node not found in broadcast request?\n");
  } else if (char* text = xml_tree_2text(node)) {
    std::string line = std::string("BROKERCMD <XMLCMD>") + text + "</XMLCMD>";
    std::free(text);
    newlinesToFf(line);
    ok = emit(line, buffer, size);
    if (!ok)
      MIOB_TRACE(miobp, "Unable to convert the broadcast request to XML text\n");
  } else {
    MIOB_TRACE(miobp, "Unable to convert the broadcast request to XML text\n");
  }
  // Any failure, including a line too long for the buffer, leaves "" and returns 0.
  xml_tree_release(root, 1);
  return ok ? 1 : fail(buffer, size);
}

int brkrcmd_build_cancel_line(const msgbrkr_ddscmd* cmd, const char* reply_to, char* buffer,
                              size_t size) {
  if (cmd == nullptr)
    return fail(buffer, size);
  // The cancel line is marked as coming from the controller. Its originator is the given reply_to,
  // not the address held in the record.
  std::string line = "BROKERCMD <XMLCMD><cmd_origin>controller</cmd_origin><originator_jid>";
  esc(line, reply_to);
  line += "</originator_jid>";
  methodCall(line, cmd);
  line += "</XMLCMD>";
  newlinesToFf(line);
  return emit(line, buffer, size);
}

int brkrcmd_build_bwlimits_line(int bandwidth, char* buffer, size_t size) {
  char line[48];
  // The bandwidth fills the first field and both threshold fields stay empty. For example, 100
  // gives "setbwlimits 100::\n".
  std::snprintf(line, sizeof line, "setbwlimits %d::\n", bandwidth);
  return emit(line, buffer, size);
}

int brkrcmd_build_thresholds_line(int floor, int ceiling, char* buffer, size_t size) {
  std::string line = "setbwlimits ";
  // Each value gets a leading colon, and a negative value leaves its field empty. For example,
  // floor 5 and ceiling -1 give "setbwlimits :5:\n".
  for (const int v : {floor, ceiling}) {
    line += ':';
    if (v >= 0)
      line += std::to_string(v);
  }
  line += '\n';
  return emit(line, buffer, size);
}

void brkrcmd_init_template_record(msgbrkr_cmdbroadcast* record, const char* localHostName,
                                  int throttle) {
  if (record == nullptr)
    return;
  *record = msgbrkr_cmdbroadcast{};
  // The local host is both manager and issuer, floor and ceiling stay unset, and command type 3
  // passes through brkrcmd_bandwidth_entry_type unchanged.
  record->cmd_name_key = BRKRCMD_SETBANDWITH;
  copyField(record->cmd_name, "reqtemplate");
  copyField(record->manager_name, localHostName);
  copyField(record->issuer_name, localHostName);
  copyField(record->cmd_source, "TRANSFER_PROFILE");
  record->throttle = throttle;
  record->floor = -1;
  record->ceiling = -1;
  record->command_type = 3;
}
