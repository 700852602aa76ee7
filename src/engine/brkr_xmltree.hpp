// A small XML tree over the Expat parser, for broker commands and broadcast requests.
//
// One parser serves the whole process. It is created on first use (or by xml_parser_init),
// reset to UTF-8 before every document, and guarded by a process-wide recursive lock: the lock
// is taken when a parse starts and released when its final piece has been parsed or the parse
// failed, so a piecewise parse keeps it between pieces and other threads wait. A parse started
// on a thread that already has one in progress fails with
// "ERROR: There is already an existing XML parse in progress!".
//
// Limits (outside input): elements nested deeper than XML_TREE_MAX_DEPTH, more than
// XML_TREE_MAX_NODES elements, more than XML_TREE_MAX_TEXT bytes fed to one parse, or any
// document type declaration end the parse with an error text; nothing half-built is returned.
// Because the depth is bounded, the recursive walks below stay shallow.
//
// Nodes are plain C structures allocated by the parse and freed with xml_tree_release.
#ifndef FERRYBOX_ENGINE_BRKR_XMLTREE_HPP
#define FERRYBOX_ENGINE_BRKR_XMLTREE_HPP

#include <cstddef>

#define XML_TREE_NAME_MAX 255            // longer element names are cut
#define XML_TREE_MAX_DEPTH 64            // element nesting
#define XML_TREE_MAX_NODES 16384         // elements in one document
#define XML_TREE_MAX_TEXT (1024 * 1024)  // bytes fed to one parse
#define XML_TREE_TEXT_MAX 32768          // xml_tree_2text output, terminator included

typedef struct xml_tree_node {
  struct xml_tree_node* parent;
  struct xml_tree_node* previous;
  struct xml_tree_node* next;
  struct xml_tree_node* children;    // first child; children are in document order
  char name[XML_TREE_NAME_MAX + 1];  // "" for the synthetic root
  char* value;                       // all character data directly inside the element, or null
  int node_complete;                 // the end tag was seen (the root is created complete)
  size_t value_len;                  // bytes used in value (terminator not counted)
  size_t value_size;                 // bytes allocated: 1024, 2048, then multiples of 4096
  int attribCount;
  // 2 * (attribCount + 1) pointers into attributes_buffer: name, value, name, value, ...,
  // ending with a null pair. Null when the element has no attributes.
  const char** attribs;
  char* attributes_buffer;
} xml_tree_node;

// Creates the shared parser when it does not exist. Returns 1 when the parser exists.
int xml_parser_init(void);

// Frees the shared parser (a later parse creates a new one). Must not be called while a parse
// is in progress.
void xml_parser_term(void);

// Parses `text` (NUL-terminated) as a new document, or as its first piece when isFinal is 0.
// Returns the synthetic root (whose children are the top elements) or null; on failure the
// parser's error text is copied into errorText (at most errorTextSize bytes, terminated; either
// may be null/0). With isFinal 0 the root is returned at once and the parse stays in progress
// (the lock held) until xml_tree_parse_continue is given the final piece; on failure of a
// later piece the whole tree is freed and the returned root must no longer be used. A caller
// that starts a piecewise parse must end it (a final piece, or a failing one): until then every
// other thread's parse waits.
[[nodiscard]] xml_tree_node* xml_tree_parse(const char* text, char* errorText, size_t errorTextSize,
                                            int isFinal);

// Feeds a further piece to the parse in progress on this thread. Returns the root, or null with
// the error text ("ERROR: There is no XML parse in progress!" without one; the tree is freed
// when the piece fails).
[[nodiscard]] xml_tree_node* xml_tree_parse_continue(const char* text, char* errorText,
                                                     size_t errorTextSize, int isFinal);

// Frees `node` and its subtree; with release_siblings also every following sibling (and
// theirs). Without it the node is unlinked from its siblings and parent first. Null ignored.
void xml_tree_release(xml_tree_node* node, int release_siblings);

// Case-insensitive search by element name: the node itself, then its children in order (each
// tested and, with deepSearch, its subtree searched before the next child); without
// childrenOnly the node's following siblings are then searched the same way. First match or
// null.
[[nodiscard]] xml_tree_node* xml_find_node(xml_tree_node* node, const char* name, int childrenOnly,
                                           int deepSearch);

// The value of the node's first attribute with that name (case-insensitive), or null.
[[nodiscard]] const char* xml_find_node_attrib(const xml_tree_node* node, const char* name);

// Unlinks `node` from its parent and siblings; returns the former parent (or null).
xml_tree_node* xml_detach_node(xml_tree_node* node);

// Serialises the node and its subtree: "<name attr=\"value\">value children</name>", the root
// as "<root>...</root>". Text and attribute values are XML-escaped. Returns a new text (free
// it with free()) of at most XML_TREE_TEXT_MAX bytes with its terminator, or null when it
// would not fit or memory ran out.
[[nodiscard]] char* xml_tree_2text(const xml_tree_node* node);

// Appends `text` XML-escaped (& < > " ' as entities) to out[*used..size), keeping a terminator.
// Returns 1, or 0 when it does not fit (out keeps its earlier content, terminated).
int xml_escape_append(char* out, size_t size, size_t* used, const char* text);

#endif  // FERRYBOX_ENGINE_BRKR_XMLTREE_HPP
