// XML tree over Expat: one shared parser, bounded trees, escaped serialisation.
#include "engine/brkr_xmltree.hpp"

#include <expat.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct ParseState {
  xml_tree_node* root = nullptr;
  xml_tree_node* current = nullptr;
  std::vector<xml_tree_node*> lastChild;  // last child of the open element at each depth
  size_t nodes = 0;
  size_t fed = 0;
  const char* stopReason = nullptr;  // set when a handler stopped the parser
};

// Recursive so that the thread holding a piecewise parse can lock again: xml_tree_parse_continue
// and xml_parser_init each take and drop their own level on top of the level the parse keeps.
std::recursive_mutex gLock;
XML_Parser gParser = nullptr;
bool gInProgress = false;
// State of the one parse in progress, read by the handlers through this global rather than Expat
// user data. lastChild holds one slot per open level, starting with the root's, so its size is the
// open depth plus one; nodes counts elements created and fed counts bytes passed to XML_Parse over
// all pieces.
ParseState gState;

// Copies at most errorTextSize - 1 bytes and always terminates: size 8 with "out of memory" gives
// "out of ".
void copyError(char* errorText, size_t errorTextSize, const char* text) {
  if (errorText == nullptr || errorTextSize == 0)
    return;
  const size_t n = strnlen(text, errorTextSize - 1);
  std::memcpy(errorText, text, n);
  errorText[n] = '\0';
}

void stopParse(const char* reason) {
  // Only the first reason is kept, so a later handler call cannot overwrite the cause. Stopping
  // non-resumably makes the current XML_Parse fail, and feed then reports this reason instead of
  // Expat's generic one.
  if (gState.stopReason == nullptr)
    gState.stopReason = reason;
  XML_StopParser(gParser, XML_FALSE);
}

void freeNode(xml_tree_node* node) {
  std::free(node->value);
  std::free(node->attribs);
  std::free(node->attributes_buffer);
  std::free(node);
}

// Frees `node`, its subtree and (with siblings) every following sibling, without recursion.
void freeTree(xml_tree_node* node, bool siblings) {
  // An explicit stack replaces recursion. Every popped node pushes its children, but only the
  // first node pushes its following siblings; deeper siblings are reached through their parent's
  // children list, so no node is pushed twice.
  std::vector<xml_tree_node*> todo;
  if (node != nullptr)
    todo.push_back(node);
  bool first = true;
  while (!todo.empty()) {
    xml_tree_node* n = todo.back();
    todo.pop_back();
    for (xml_tree_node* c = n->children; c != nullptr; c = c->next)
      todo.push_back(c);
    if (first && siblings) {
      for (xml_tree_node* s = n->next; s != nullptr; s = s->next)
        todo.push_back(s);
    }
    first = false;
    freeNode(n);
  }
}

bool copyAttributes(xml_tree_node* node, const XML_Char** atts) {
  // Pairs are counted first so the pointer array and one shared string buffer are sized in a
  // single pass; bytes adds two terminators per pair. calloc leaves the final pair null. On
  // failure, whatever was allocated stays in the node for freeNode to release.
  int count = 0;
  size_t bytes = 0;
  for (const XML_Char** a = atts; a != nullptr && a[0] != nullptr; a += 2) {
    ++count;
    bytes += std::strlen(a[0]) + std::strlen(a[1]) + 2;
  }
  if (count == 0)
    return true;
  node->attribs = static_cast<const char**>(std::calloc(2 * (count + 1), sizeof(char*)));
  node->attributes_buffer = static_cast<char*>(std::malloc(bytes));
  if (node->attribs == nullptr || node->attributes_buffer == nullptr)
    return false;
  char* out = node->attributes_buffer;
  for (int i = 0; i < 2 * count; ++i) {
    const size_t n = std::strlen(atts[i]) + 1;
    std::memcpy(out, atts[i], n);
    node->attribs[i] = out;
    out += n;
  }
  node->attribCount = count;
  return true;
}

void XMLCALL onStart(void* /*userData*/, const XML_Char* name, const XML_Char** atts) {
  // lastChild starts with the root's slot, so with 64 open elements its size is 65 and a 65th
  // nested start tag stops the parse.
  if (gState.lastChild.size() >= XML_TREE_MAX_DEPTH + 1) {
    stopParse("XML elements are nested too deeply");
    return;
  }
  if (gState.nodes >= XML_TREE_MAX_NODES) {
    stopParse("XML document has too many elements");
    return;
  }
  auto* node = static_cast<xml_tree_node*>(std::calloc(1, sizeof(xml_tree_node)));
  if (node == nullptr) {
    stopParse("out of memory");
    return;
  }
  // Names longer than XML_TREE_NAME_MAX are cut; the name array has one more byte for the
  // terminator.
  const size_t nameLength = strnlen(name, XML_TREE_NAME_MAX);
  std::memcpy(node->name, name, nameLength);
  node->name[nameLength] = '\0';
  if (!copyAttributes(node, atts)) {
    freeNode(node);
    stopParse("out of memory");
    return;
  }
  xml_tree_node* parent = gState.current;
  node->parent = parent;
  // Appending after the remembered last child of this level keeps document order without walking
  // the sibling list. A fresh null slot is then pushed for the new element's own children.
  xml_tree_node*& last = gState.lastChild.back();
  if (last == nullptr) {
    parent->children = node;
  } else {
    last->next = node;
    node->previous = last;
  }
  last = node;
  gState.lastChild.push_back(nullptr);
  gState.current = node;
  ++gState.nodes;
}

void XMLCALL onEnd(void* /*userData*/, const XML_Char* /*name*/) {
  xml_tree_node* node = gState.current;
  // The synthetic root is never closed, so an end event while current is the root changes nothing.
  if (node == nullptr || node == gState.root)
    return;
  node->node_complete = 1;
  gState.current = node->parent;
  gState.lastChild.pop_back();
}

void XMLCALL onText(void* /*userData*/, const XML_Char* s, int len) {
  xml_tree_node* node = gState.current;
  if (node == nullptr || len <= 0)
    return;
  // Character data may arrive over several callbacks and is appended to the open element. Growth
  // example: needed 500 gives 1024, 1500 gives 2048, and 5000 gives (5000 + 4095) / 4096 * 4096 =
  // 8192.
  const size_t needed = node->value_len + static_cast<size_t>(len) + 1;
  if (needed > node->value_size) {
    size_t size = 1024;
    if (needed > 2048)
      size = (needed + 4095) / 4096 * 4096;
    else if (needed > 1024)
      size = 2048;
    char* grown = static_cast<char*>(std::realloc(node->value, size));
    if (grown == nullptr) {
      stopParse("out of memory");
      return;
    }
    node->value = grown;
    node->value_size = size;
  }
  std::memcpy(node->value + node->value_len, s, static_cast<size_t>(len));
  node->value_len += static_cast<size_t>(len);
  node->value[node->value_len] = '\0';
}

void XMLCALL onDoctype(void* /*userData*/, const XML_Char* /*name*/, const XML_Char* /*sysid*/,
                       const XML_Char* /*pubid*/, int /*has_internal_subset*/) {
  // Any DOCTYPE stops the parse, so no internal subset or entity declaration is ever processed.
  stopParse("XML document type declarations are not accepted");
}

// Ends the parse in progress (lock level of the parse released); frees the tree on failure.
void finishParse(bool failed) {
  // On failure the whole tree is freed, including a root already returned for an earlier piece.
  // State is reset before unlocking so the next parse starts clean.
  if (failed)
    freeTree(gState.root, false);
  gState = ParseState{};
  gInProgress = false;
  gLock.unlock();
}

// Feeds one piece to the parse in progress (lock held by the parse).
xml_tree_node* feed(const char* text, char* errorText, size_t errorTextSize, int isFinal) {
  const size_t len = text != nullptr ? std::strlen(text) : 0;
  // Written as len > MAX - fed so it cannot wrap, because fed never exceeds the maximum; it also
  // keeps len within int range for XML_Parse.
  if (len > XML_TREE_MAX_TEXT - gState.fed) {
    copyError(errorText, errorTextSize, "XML document too large");
    finishParse(true);
    return nullptr;
  }
  gState.fed += len;
  const XML_Status status =
      XML_Parse(gParser, text != nullptr ? text : "", static_cast<int>(len), isFinal ? 1 : 0);
  if (status != XML_STATUS_OK) {
    const char* reason = gState.stopReason;
    if (reason == nullptr) {
      reason = XML_ErrorString(XML_GetErrorCode(gParser));
      if (reason == nullptr)
        reason = "XML parse error";
    }
    copyError(errorText, errorTextSize, reason);
    finishParse(true);
    return nullptr;
  }
  xml_tree_node* root = gState.root;
  // After a non-final piece the root is returned with the lock still held.
  if (isFinal)
    finishParse(false);
  return root;
}

bool createParser() {
  if (gParser == nullptr)
    gParser = XML_ParserCreate("UTF-8");
  return gParser != nullptr;
}

void appendEscaped(std::string& out, const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    switch (*p) {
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
        out += *p;
    }
  }
}

// Writes the node and its subtree; false once the output passes the limit.
bool serialise(const xml_tree_node* node, std::string& out) {
  // The synthetic root has an empty name and is written as "root".
  const char* name = node->name[0] != '\0' ? node->name : "root";
  out += '<';
  out += name;
  for (int i = 0; i < node->attribCount; ++i) {
    out += ' ';
    out += node->attribs[2 * i];
    out += "=\"";
    appendEscaped(out, node->attribs[2 * i + 1]);
    out += '"';
  }
  out += '>';
  if (node->value != nullptr)
    appendEscaped(out, node->value);
  // Tested before the children so an oversized node stops at once instead of growing the string
  // further.
  if (out.size() >= XML_TREE_TEXT_MAX)
    return false;
  for (const xml_tree_node* c = node->children; c != nullptr; c = c->next) {
    if (!serialise(c, out))
      return false;
  }
  out += "</";
  out += name;
  out += '>';
  return out.size() < XML_TREE_TEXT_MAX;
}

bool nameMatches(const xml_tree_node* node, const char* name) {
  return strcasecmp(node->name, name) == 0;
}

}  // namespace

int xml_parser_init(void) {
  std::lock_guard<std::recursive_mutex> guard(gLock);
  return createParser() ? 1 : 0;
}

void xml_parser_term(void) {
  std::lock_guard<std::recursive_mutex> guard(gLock);
  if (gInProgress)
    return;
  if (gParser != nullptr)
    XML_ParserFree(gParser);
  gParser = nullptr;
}

xml_tree_node* xml_tree_parse(const char* text, char* errorText, size_t errorTextSize,
                              int isFinal) {
  gLock.lock();
  if (gInProgress) {
    copyError(errorText, errorTextSize,
              "ERROR: There is already an existing XML parse in progress!");
    gLock.unlock();
    return nullptr;
  }
  // The shared parser is reset before every document so nothing from an earlier one carries over;
  // the handlers are installed afterwards.
  if (!createParser() || XML_ParserReset(gParser, "UTF-8") != XML_TRUE) {
    copyError(errorText, errorTextSize, "out of memory");
    gLock.unlock();
    return nullptr;
  }
  XML_SetElementHandler(gParser, &onStart, &onEnd);
  XML_SetCharacterDataHandler(gParser, &onText);
  XML_SetStartDoctypeDeclHandler(gParser, &onDoctype);
  gState = ParseState{};
  gState.root = static_cast<xml_tree_node*>(std::calloc(1, sizeof(xml_tree_node)));
  if (gState.root == nullptr) {
    copyError(errorText, errorTextSize, "out of memory");
    gLock.unlock();
    return nullptr;
  }
  // The root is created complete because no end tag will ever close it.
  gState.root->node_complete = 1;
  gState.current = gState.root;
  gState.lastChild.push_back(nullptr);
  // From here the lock stays held; finishParse releases it when the final piece is parsed or any
  // piece fails.
  gInProgress = true;
  return feed(text, errorText, errorTextSize, isFinal);
}

xml_tree_node* xml_tree_parse_continue(const char* text, char* errorText, size_t errorTextSize,
                                       int isFinal) {
  gLock.lock();
  if (!gInProgress) {
    copyError(errorText, errorTextSize, "ERROR: There is no XML parse in progress!");
    gLock.unlock();
    return nullptr;
  }
  // Drops only the level taken just above.
  gLock.unlock();  // the parse in progress keeps its own level of the lock
  return feed(text, errorText, errorTextSize, isFinal);
}

void xml_tree_release(xml_tree_node* node, int release_siblings) {
  if (node == nullptr)
    return;
  // Without siblings the node is unlinked so its parent and neighbours stay consistent. With
  // siblings only the link into the run is cut, because everything from node onward is freed.
  if (!release_siblings) {
    xml_detach_node(node);
  } else if (node->previous != nullptr) {
    node->previous->next = nullptr;
  } else if (node->parent != nullptr && node->parent->children == node) {
    node->parent->children = nullptr;
  }
  freeTree(node, release_siblings != 0);
}

xml_tree_node* xml_find_node(xml_tree_node* node, const char* name, int childrenOnly,
                             int deepSearch) {
  if (name == nullptr)
    return nullptr;
  // With childrenOnly the loop ends after the first node; otherwise it moves on to each following
  // sibling.
  for (xml_tree_node* cur = node; cur != nullptr; cur = childrenOnly ? nullptr : cur->next) {
    if (nameMatches(cur, name))
      return cur;
    for (xml_tree_node* c = cur->children; c != nullptr; c = c->next) {
      if (deepSearch) {
        // The recursive call, with childrenOnly set, tests c and searches its subtree but not c's
        // siblings, which this loop visits itself.
        if (xml_tree_node* found = xml_find_node(c, name, 1, 1))
          return found;
      } else if (nameMatches(c, name)) {
        return c;
      }
    }
  }
  return nullptr;
}

const char* xml_find_node_attrib(const xml_tree_node* node, const char* name) {
  if (node == nullptr || name == nullptr)
    return nullptr;
  for (int i = 0; i < node->attribCount; ++i) {
    if (strcasecmp(node->attribs[2 * i], name) == 0)
      return node->attribs[2 * i + 1];
  }
  return nullptr;
}

xml_tree_node* xml_detach_node(xml_tree_node* node) {
  if (node == nullptr)
    return nullptr;
  xml_tree_node* parent = node->parent;
  // The link into the node is repaired from whichever side holds it: the previous sibling, or the
  // parent's first-child pointer.
  if (node->previous != nullptr)
    node->previous->next = node->next;
  else if (parent != nullptr && parent->children == node)
    parent->children = node->next;
  if (node->next != nullptr)
    node->next->previous = node->previous;
  node->parent = nullptr;
  node->previous = nullptr;
  node->next = nullptr;
  return parent;
}

char* xml_tree_2text(const xml_tree_node* node) {
  if (node == nullptr)
    return nullptr;
  std::string out;
  // serialise fails once the output reaches the limit; the second test keeps room for the
  // terminator.
  if (!serialise(node, out) || out.size() + 1 > XML_TREE_TEXT_MAX)
    return nullptr;
  char* text = static_cast<char*>(std::malloc(out.size() + 1));
  if (text != nullptr)
    std::memcpy(text, out.c_str(), out.size() + 1);
  return text;
}

int xml_escape_append(char* out, size_t size, size_t* used, const char* text) {
  // *used >= size leaves no room even for a terminator.
  if (out == nullptr || used == nullptr || *used >= size)
    return 0;
  std::string escaped;
  appendEscaped(escaped, text != nullptr ? text : "");
  // The escaped text and its terminator must fit in what is left. Example: size 10, used 6, "a&b"
  // escapes to "a&amp;b" (7 bytes + 1 > 4), so out[6] becomes '\0' and 0 is returned.
  if (escaped.size() + 1 > size - *used) {
    out[*used] = '\0';
    return 0;
  }
  std::memcpy(out + *used, escaped.c_str(), escaped.size() + 1);
  *used += escaped.size();
  return 1;
}
