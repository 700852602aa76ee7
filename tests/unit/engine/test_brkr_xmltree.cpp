/*
 * Tests an XML tree builder. xml_tree_parse turns text into linked nodes under an unnamed root,
 * with parent, children, next and previous links, each node's direct text and a flat attribute
 * array. The tree can then be searched with xml_find_node, written back to escaped text, detached
 * and released. Parsing is bounded by depth, element-count and input-size limits. It also keeps a
 * parse-in-progress state, so a document can arrive in pieces through xml_tree_parse_continue
 * while other threads' parses wait.
 */
#include "engine/brkr_xmltree.hpp"

#include <gtest/gtest.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

// Whole trees are released with flag 1. unique_ptr never calls the deleter for a null pointer, so
// failed parses need no special case.
struct TreeDeleter {
  void operator()(xml_tree_node* n) const { xml_tree_release(n, 1); }
};
using Tree = std::unique_ptr<xml_tree_node, TreeDeleter>;

// The last argument 1 marks the text as the final piece; PiecewiseParseAndParseInProgress passes 0
// to keep the parse open. The buffer starts empty, so on success the returned error is "".
Tree parse(const std::string& text, std::string* error = nullptr) {
  char buffer[512] = "";
  xml_tree_node* root = xml_tree_parse(text.c_str(), buffer, sizeof buffer, 1);
  if (error != nullptr)
    *error = buffer;
  return Tree(root);
}

// xml_tree_2text returns malloc'd text, which is freed here. "<null>" makes a failed conversion
// show up plainly in a comparison.
std::string toText(const xml_tree_node* node) {
  char* text = xml_tree_2text(node);
  if (text == nullptr)
    return "<null>";
  std::string out = text;
  std::free(text);
  return out;
}

TEST(XmlTree, BuildsNodesInDocumentOrderWithValuesAndAttributes) {
  Tree root = parse("<a x=\"1\" Y='two'>hello <b>in b</b> world<c/><b>second</b></a>");
  ASSERT_NE(root, nullptr);
  // The root is an unnamed synthetic node; the document element is its first child.
  EXPECT_STREQ(root->name, "");
  EXPECT_EQ(root->node_complete, 1);
  xml_tree_node* a = root->children;
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->name, "a");
  EXPECT_EQ(a->parent, root.get());
  // "hello " and " world" are joined, giving 6 + 6 = 12 characters. The text of child b is not
  // included.
  EXPECT_STREQ(a->value, "hello  world");  // only the text directly inside
  EXPECT_EQ(a->value_len, 12u);
  EXPECT_EQ(a->value_size, 1024u);
  EXPECT_EQ(a->node_complete, 1);
  // Attributes are stored as name, value pairs ending in a null pointer. Lookup ignores case,
  // which is why "y" finds "Y".
  ASSERT_EQ(a->attribCount, 2);
  EXPECT_STREQ(a->attribs[0], "x");
  EXPECT_STREQ(a->attribs[1], "1");
  EXPECT_STREQ(a->attribs[2], "Y");
  EXPECT_STREQ(a->attribs[3], "two");
  EXPECT_EQ(a->attribs[4], nullptr);
  EXPECT_STREQ(xml_find_node_attrib(a, "y"), "two");
  EXPECT_EQ(xml_find_node_attrib(a, "z"), nullptr);

  const xml_tree_node* b = a->children;
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->value, "in b");
  ASSERT_NE(b->next, nullptr);
  EXPECT_STREQ(b->next->name, "c");
  // An element with no text has a null value, not an empty string.
  EXPECT_EQ(b->next->value, nullptr);
  EXPECT_EQ(b->next->previous, b);
  ASSERT_NE(b->next->next, nullptr);
  EXPECT_STREQ(b->next->next->value, "second");
}

// The value buffer starts at 1024 and doubles until it exceeds the text length, which leaves room
// for a terminator. So 1023 characters fit in 1024, 1024 need 2048, and 5000 give 8192.
TEST(XmlTree, ValueBufferGrowsInSteps) {
  const struct {
    size_t length;
    size_t size;
  } rows[] = {{1, 1024}, {1023, 1024}, {1024, 2048}, {2047, 2048}, {2048, 4096}, {5000, 8192}};
  for (const auto& r : rows) {
    Tree root = parse("<v>" + std::string(r.length, 'x') + "</v>");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->children->value_len, r.length);
    EXPECT_EQ(root->children->value_size, r.size) << r.length;
  }
}

TEST(XmlTree, RefusesBadAndOversizedDocuments) {
  // deep opens one element more than XML_TREE_MAX_DEPTH; okDepth sits exactly at the limit and
  // must still parse.
  std::string deep;
  for (int i = 0; i < XML_TREE_MAX_DEPTH + 1; ++i)
    deep += "<d>";
  std::string okDepth;
  for (int i = 0; i < XML_TREE_MAX_DEPTH; ++i)
    okDepth += "<d>";
  for (int i = 0; i < XML_TREE_MAX_DEPTH; ++i)
    okDepth += "</d>";
  EXPECT_NE(parse(okDepth), nullptr);

  // r plus XML_TREE_MAX_NODES children gives one element more than the node limit.
  std::string many = "<r>";
  for (int i = 0; i < XML_TREE_MAX_NODES; ++i)
    many += "<e/>";
  many += "</r>";

  const struct {
    std::string text;
    const char* error;
  } rows[] = {
      {"<a><b></a>", "mismatched tag"},
      {"<a>", "no element found"},
      {"", "no element found"},
      {"<a/><b/>", "junk after document element"},
      {deep, "XML elements are nested too deeply"},
      {many, "XML document has too many elements"},
      {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
       "XML document type declarations are not accepted"},
      {std::string(XML_TREE_MAX_TEXT + 1, ' '), "XML document too large"},
  };
  // Every refusal returns null and leaves the parser's own message in the caller's buffer.
  for (const auto& r : rows) {
    std::string error;
    EXPECT_EQ(parse(r.text, &error), nullptr) << r.error;
    EXPECT_EQ(error, r.error);
  }
  // The parser is reset for every document: a good one parses after the failures.
  EXPECT_NE(parse("<ok/>"), nullptr);
}

// xml_find_node tests the start node first and compares names without regard to case. With
// childrenOnly and no deep flag it looks at direct children only, and deep descends in document
// order. With childrenOnly 0 it goes on to the start node's following siblings after its own
// subtree. The trailing comment after the document element is accepted.
TEST(XmlTree, FindNodeSearchOrder) {
  Tree root = parse("<top><A><x>1</x><B><x>2</x></B></A><x>3</x><C><x>4</x></C></top><!-- -->");
  ASSERT_NE(root, nullptr);
  xml_tree_node* top = root->children;
  xml_tree_node* a = top->children;
  const struct {
    xml_tree_node* start;
    const char* name;
    int childrenOnly;
    int deep;
    const char* value;  // of the match, "" for none
  } rows[] = {
      {top, "top", 1, 0, nullptr},  // the node itself first
      {top, "X", 1, 0, "3"},        // children only: the direct child
      {top, "x", 1, 1, "1"},        // deep: first in document order
      {top, "b", 1, 1, nullptr},    // found inside A
      {a, "c", 1, 1, ""},           // not under A
      {a, "c", 0, 0, nullptr},      // but among A's following siblings
      {a, "x", 0, 0, "1"},          // A's own child comes before the siblings
  };
  for (const auto& r : rows) {
    xml_tree_node* found = xml_find_node(r.start, r.name, r.childrenOnly, r.deep);
    // An expected value of "" means no match is expected; a null value means the match's text is
    // not checked.
    if (r.value != nullptr && *r.value == '\0') {
      EXPECT_EQ(found, nullptr) << r.name;
      continue;
    }
    ASSERT_NE(found, nullptr) << r.name;
    EXPECT_EQ(strcasecmp(found->name, r.name), 0);
    if (r.value != nullptr) {
      EXPECT_STREQ(found->value, r.value) << r.name;
    }
  }
}

// Entities are decoded on parse and escaped again on output, with apostrophes written as &apos;.
// Text for the unnamed root is wrapped in a <root> element.
TEST(XmlTree, TextOutputEscapesAndRoundTrips) {
  Tree root = parse("<m a=\"x&amp;&quot;y\">1 &lt; 2 &amp; 3<n>'q'</n></m>");
  ASSERT_NE(root, nullptr);
  const std::string text = toText(root->children);
  EXPECT_EQ(text, "<m a=\"x&amp;&quot;y\">1 &lt; 2 &amp; 3<n>&apos;q&apos;</n></m>");
  EXPECT_EQ(toText(root.get()), "<root>" + text + "</root>");
  Tree again = parse(text);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(toText(again->children), text);

  // Output beyond the limit gives none.
  Tree big = parse("<v>" + std::string(XML_TREE_TEXT_MAX, 'x') + "</v>");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(xml_tree_2text(big->children), nullptr);
}

TEST(XmlTree, DetachAndReleaseKeepTheRestLinked) {
  Tree root = parse("<r><a/><b/><c/></r>");
  ASSERT_NE(root, nullptr);
  xml_tree_node* r = root->children;
  xml_tree_node* b = r->children->next;
  // Detaching returns the former parent and links a directly to c.
  EXPECT_EQ(xml_detach_node(b), r);
  EXPECT_EQ(toText(r), "<r><a></a><c></c></r>");
  xml_tree_release(b, 0);
  // Flag 0 frees only this node and unlinks it, so r's first child becomes c.
  xml_tree_release(r->children, 0);  // a alone
  EXPECT_EQ(toText(r), "<r><c></c></r>");
}

// A continuation with no parse open is refused with a message. A parse started with the final flag
// at 0 returns the partial tree's root and stays open until a piece with flag 1 completes it.
// "par" plus "t" shows that text split across pieces is joined into one value.
TEST(XmlTree, PiecewiseParseAndParseInProgress) {
  char error[256] = "";
  EXPECT_EQ(xml_tree_parse_continue("<x/>", error, sizeof error, 1), nullptr);
  EXPECT_STREQ(error, "ERROR: There is no XML parse in progress!");

  xml_tree_node* root = xml_tree_parse("<a><b>par", error, sizeof error, 0);
  ASSERT_NE(root, nullptr);
  // A second parse on the same thread while one is in progress fails.
  EXPECT_EQ(xml_tree_parse("<z/>", error, sizeof error, 1), nullptr);
  EXPECT_STREQ(error, "ERROR: There is already an existing XML parse in progress!");
  // Another thread waits for the parse to end, then parses normally.
  bool otherOk = false;
  // The other thread's parse is expected to wait for the open parse to end rather than fail,
  // whether it starts before or after the continuation below.
  std::thread other([&] {
    char e[256];
    xml_tree_node* t = xml_tree_parse("<o/>", e, sizeof e, 1);
    otherOk = t != nullptr;
    xml_tree_release(t, 1);
  });
  EXPECT_EQ(xml_tree_parse_continue("t</b></a>", error, sizeof error, 1), root);
  other.join();
  EXPECT_TRUE(otherOk);
  EXPECT_STREQ(root->children->children->value, "part");
  xml_tree_release(root, 1);

  // A failing piece frees the tree and ends the parse.
  ASSERT_NE(xml_tree_parse("<a>", error, sizeof error, 0), nullptr);
  // The failing piece frees the partly built tree, so it is not released here, and the parse is
  // closed.
  EXPECT_EQ(xml_tree_parse_continue("</b>", error, sizeof error, 1), nullptr);
  EXPECT_STREQ(error, "mismatched tag");
  EXPECT_NE(parse("<fine/>"), nullptr);
  // After xml_parser_term, xml_parser_init sets up the parser state again and returns 1.
  xml_parser_term();
  EXPECT_EQ(xml_parser_init(), 1);
}

}  // namespace
