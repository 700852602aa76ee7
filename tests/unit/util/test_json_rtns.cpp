/*
 * Exercises the JSON reader and writer through their C interface. json_parse fills a json_doc,
 * which a unique_ptr deleter frees; the tests read it back through json_root and the accessor
 * calls, then serialize values again with a json_writer. Most tests walk case tables. The parse
 * helper also checks that a failed parse clears the output document, and compact turns an
 * unfinished writer into a visible marker. The parse tests cover strict syntax, error codes with
 * byte offsets, depth, size and value-count limits, member order and duplicates. The writer tests
 * cover call order and the failed state that follows a bad call.
 */
#include "util/json_rtns.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Lets a unique_ptr own a parsed document and release it with json_free, so every early ASSERT
// return still frees it.
struct DocDeleter {
  void operator()(json_doc* d) const { json_free(d); }
};
using Doc = std::unique_ptr<json_doc, DocDeleter>;

struct WriterDeleter {
  void operator()(json_writer* w) const { json_writer_free(w); }
};
using Writer = std::unique_ptr<json_writer, WriterDeleter>;

// Bundles one parse outcome: the return code, the error record json_parse filled, and the
// document, which is owned only when rc is JSON_OK.
struct Parsed {
  int rc;
  json_error error;
  Doc doc;
};

Parsed parse(const std::string& text, int flags = JSON_STRICT,
             const json_limits* limits = nullptr) {
  // The address of a local serves as a non-null sentinel, so the check below can only pass if
  // json_parse itself writes null into doc on failure.
  json_doc* doc = reinterpret_cast<json_doc*>(&flags);  // must be replaced by null on failure
  // Filled with 99s so a test reading je_code or je_offset sees what json_parse stored, not a
  // leftover zero.
  json_error error{99, 99};
  const int rc = json_parse(text.data(), text.size(), flags, limits, &doc, &error);
  if (rc != JSON_OK) {
    EXPECT_EQ(doc, nullptr);
  }
  // Only a successful result is wrapped; on failure the Doc holds null, so the deleter never
  // reaches the sentinel.
  return {rc, error, Doc(rc == JSON_OK ? doc : nullptr)};
}

// The compact text of a parsed value, written back through the writer.
std::string compact(const json_value* value) {
  Writer w(json_writer_new());
  EXPECT_EQ(json_write_value(w.get(), value), JSON_OK);
  // json_writer_text gives null while the writer is unfinished or failed; mapping that to a marker
  // makes the comparison fail readably instead of building a string from null.
  const char* text = json_writer_text(w.get(), nullptr);
  return text ? text : "<incomplete>";
}

TEST(Json, ParsesValidDocumentsAndWritesThemBackCompactly) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {" { \"a\" : [1, -2.5e3, true, false, null, \"x\"] } \n",
       R"({"a":[1,-2.5e3,true,false,null,"x"]})"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[[],{}]", "[[],{}]"},
      {"0", "0"},
      {"-0.0E+1", "-0.0E+1"},
      {"\"\"", "\"\""},
      {"null", "null"},
      {"\t\r\n true", "true"},
      {R"({"z":1,"a":2,"m":3})", R"({"z":1,"a":2,"m":3})"},  // document order, not sorted
      {R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")",
       "\"\xc3\xa9\xf0\x9f\x98\x80/\\b\\f\\n\\r\\t\\\"\\\\\""},
      {R"("\u0000\u001f\u007f")", R"("\u0000\u001f\u007f")"},
      {"\"\xe2\x82\xac \xf4\x8f\xbf\xbf\"", "\"\xe2\x82\xac \xf4\x8f\xbf\xbf\""},
      {R"({"a":{"a":1},"b":{"a":2}})", R"({"a":{"a":1},"b":{"a":2}})"},
  };
  // Each case is checked twice: the parsed input must write out as the expected compact text, and
  // that text must parse and write out unchanged, so the writer's output is a fixed point.
  for (const auto& c : cases) {
    const Parsed p = parse(c.in);
    ASSERT_EQ(p.rc, JSON_OK) << c.in << " at " << p.error.je_offset;
    EXPECT_EQ(compact(json_root(p.doc.get())), c.out) << c.in;
    // What the writer produced reads back to the same text.
    const Parsed again = parse(c.out);
    ASSERT_EQ(again.rc, JSON_OK) << c.out;
    EXPECT_EQ(compact(json_root(again.doc.get())), c.out);
  }
}

// Offsets are byte positions in the input: in "[1,]" the error is at 3, the closing bracket; for "
// \n " the empty-document error is at 3, the end of the input.
TEST(Json, RefusesMalformedDocuments) {
  const struct {
    std::string text;
    int rc;
    long offset;  // -1: not checked
  } cases[] = {
      {"", JSON_ERR_EMPTY, 0},
      {" \n ", JSON_ERR_EMPTY, 3},
      {"{", JSON_ERR_SYNTAX, -1},
      {"[1,]", JSON_ERR_SYNTAX, 3},
      {"[1 2]", JSON_ERR_SYNTAX, 3},
      {R"({"a":1,})", JSON_ERR_SYNTAX, -1},
      {R"({"a" 1})", JSON_ERR_SYNTAX, -1},
      {R"({a:1})", JSON_ERR_SYNTAX, 1},
      {"{'a':1}", JSON_ERR_SYNTAX, 1},
      {"/*c*/{}", JSON_ERR_SYNTAX, 0},
      {"[1]]", JSON_ERR_TRAILING, 3},
      {"1 2", JSON_ERR_TRAILING, 2},
      {"{}x", JSON_ERR_TRAILING, 2},
      {"[1]\0"s, JSON_ERR_TRAILING, 3},
      {"\xef\xbb\xbf{}", JSON_ERR_SYNTAX, 0},
      {"01", JSON_ERR_NUMBER, -1},
      {"-01", JSON_ERR_NUMBER, -1},
      {"1.", JSON_ERR_NUMBER, -1},
      {"1.e5", JSON_ERR_NUMBER, -1},
      {"-", JSON_ERR_NUMBER, -1},
      {"1e", JSON_ERR_NUMBER, -1},
      {"1e+", JSON_ERR_NUMBER, -1},
      {".5", JSON_ERR_SYNTAX, 0},
      {"+1", JSON_ERR_SYNTAX, 0},
      {"NaN", JSON_ERR_SYNTAX, 0},
      {"Infinity", JSON_ERR_SYNTAX, 0},
      {"0x10", JSON_ERR_TRAILING, 1},
      {"tru", JSON_ERR_SYNTAX, 0},
      {"nul", JSON_ERR_SYNTAX, 0},
      {"True", JSON_ERR_SYNTAX, 0},
      {"\"abc", JSON_ERR_SYNTAX, -1},
      {"\"abc\\", JSON_ERR_SYNTAX, -1},
      {R"("\x")", JSON_ERR_ESCAPE, -1},
      {R"("\u12G4")", JSON_ERR_ESCAPE, -1},
      {R"("\u12")", JSON_ERR_ESCAPE, -1},
      {R"("\ud800")", JSON_ERR_ESCAPE, -1},
      {R"("\udc00")", JSON_ERR_ESCAPE, -1},
      {R"("\ud800\u0041")", JSON_ERR_ESCAPE, -1},
      {R"("\ud800\ud800")", JSON_ERR_ESCAPE, -1},
      {R"("\U00e9")", JSON_ERR_ESCAPE, -1},
      {"\"a\x01\"", JSON_ERR_CONTROL, 2},
      {"\"a\nb\"", JSON_ERR_CONTROL, 2},
      {"\"a\0b\""s, JSON_ERR_CONTROL, 2},
      {"\"\xff\"", JSON_ERR_UTF8, 1},
      {"\"\xc0\xaf\"", JSON_ERR_UTF8, 1},          // overlong "/"
      {"\"\xe0\x80\xaf\"", JSON_ERR_UTF8, 1},      // overlong, three bytes
      {"\"\xed\xa0\x80\"", JSON_ERR_UTF8, 1},      // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", JSON_ERR_UTF8, 1},  // above U+10FFFF
      {"\"\xe2\x82\"", JSON_ERR_UTF8, 1},          // cut sequence
      {"\"\x80\"", JSON_ERR_UTF8, 1},              // lone continuation byte
      {R"({"a":1,"a":2})", JSON_ERR_DUPLICATE, -1},
      {R"({"a":1,"b":{"c":1,"c":[]}})", JSON_ERR_DUPLICATE, -1},
      {R"({"\u0061":1,"a":2})", JSON_ERR_DUPLICATE, -1},  // equal after decoding
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.text);
    EXPECT_EQ(p.rc, c.rc) << c.text;
    EXPECT_EQ(p.error.je_code, c.rc) << c.text;
    if (c.offset >= 0) {
      EXPECT_EQ(p.error.je_offset, static_cast<size_t>(c.offset)) << c.text;
    }
  }
  // Argument checks: null text with a non-zero length, or no place to store the document, is
  // refused with JSON_ERR_ARG before any parsing.
  json_doc* doc = nullptr;
  EXPECT_EQ(json_parse(nullptr, 3, 0, nullptr, &doc, nullptr), JSON_ERR_ARG);
  EXPECT_EQ(json_parse("1", 1, 0, nullptr, nullptr, nullptr), JSON_ERR_ARG);
}

// Wraps the number 1 in depth levels, for example nested(2, false) is "[[1]]" and nested(1, true)
// is {"a":1}; the text holds depth containers plus one number.
std::string nested(size_t depth, bool objects) {
  std::string s;
  for (size_t i = 0; i < depth; ++i)
    s += objects ? "{\"a\":" : "[";
  s += "1";
  for (size_t i = 0; i < depth; ++i)
    s += objects ? "}" : "]";
  return s;
}

TEST(Json, NestingIsLimitedWithoutRecursion) {
  // As the cases use them, the fields are the depth, byte-size and value-count limits, and here a
  // zero leaves the limit at its default: 64 levels pass with no limits given and 65 fail.
  const json_limits deep{1000, 0, 0};
  const struct {
    std::string text;
    const json_limits* limits;
    int rc;
  } cases[] = {
      {nested(64, false), nullptr, JSON_OK},
      {nested(65, false), nullptr, JSON_ERR_DEPTH},
      {nested(64, true), nullptr, JSON_OK},
      {nested(65, true), nullptr, JSON_ERR_DEPTH},
      {nested(1000, true), &deep, JSON_OK},
      {nested(1001, false), &deep, JSON_ERR_DEPTH},
      // Far deeper than any call stack would survive with a recursive reader.
      {std::string(500000, '['), nullptr, JSON_ERR_DEPTH},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.text, JSON_STRICT, c.limits);
    EXPECT_EQ(p.rc, c.rc) << c.text.substr(0, 20) << "... (" << c.text.size() << " bytes)";
  }
  // A very deep document within a raised limit is read, written and freed without recursion.
  const json_limits veryDeep{200000, 4u << 20, 300000};
  const std::string text = nested(200000, false);
  const Parsed p = parse(text, JSON_STRICT, &veryDeep);
  ASSERT_EQ(p.rc, JSON_OK);
  EXPECT_EQ(compact(json_root(p.doc.get())), text);
}

TEST(Json, SizeAndNodeLimits) {
  // One array holding 65535 zeros counts as 65536 values, exactly the default limit; tooMany drops
  // the closing bracket and appends ",0]" to reach 65537.
  std::string many = "[";
  for (int i = 0; i < 65535; ++i)
    many += i ? ",0" : "0";
  many += "]";  // 65536 values with the array
  EXPECT_EQ(parse(many).rc, JSON_OK);
  const std::string tooMany = many.substr(0, many.size() - 1) + ",0]";
  EXPECT_EQ(parse(tooMany).rc, JSON_ERR_LIMIT);
  const json_limits more{0, 0, 70000};
  EXPECT_EQ(parse(tooMany, JSON_STRICT, &more).rc, JSON_OK);

  const json_limits small{0, 10, 0};
  // The size limit is inclusive: 9 and 10 bytes pass against a limit of 10, and the 11-byte text
  // fails.
  EXPECT_EQ(parse("[1,2,3,4]", JSON_STRICT, &small).rc, JSON_OK);   // 9 bytes
  EXPECT_EQ(parse("[1,2,3,45]", JSON_STRICT, &small).rc, JSON_OK);  // 10 bytes
  EXPECT_EQ(parse("[1,2,3,456]", JSON_STRICT, &small).rc, JSON_ERR_LIMIT);
  EXPECT_EQ(parse(std::string(1u << 20, ' ') + "1").rc, JSON_ERR_LIMIT);  // default 1 MiB
}

TEST(Json, MembersKeepDocumentOrderAndDuplicatesOnlyWhenAllowed) {
  const Parsed p = parse(R"({"z":1,"a":"two","m":[3]})");
  ASSERT_EQ(p.rc, JSON_OK);
  const json_value* root = json_root(p.doc.get());
  ASSERT_EQ(json_type_of(root), JSON_OBJECT);
  ASSERT_EQ(json_size(root), 3u);
  const char* expectedNames[] = {"z", "a", "m"};
  const int expectedTypes[] = {JSON_NUMBER, JSON_STRING, JSON_ARRAY};
  for (size_t i = 0; i < 3; ++i) {
    const char* name = nullptr;
    size_t length = 0;
    // Members come back by position with their name and byte length; index 3, one past the end,
    // gives null.
    const json_value* member = json_object_at(root, i, &name, &length);
    ASSERT_NE(member, nullptr);
    EXPECT_STREQ(name, expectedNames[i]);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(json_type_of(member), expectedTypes[i]);
  }
  EXPECT_EQ(json_object_at(root, 3, nullptr, nullptr), nullptr);
  EXPECT_EQ(json_object_get(root, "a"), json_object_at(root, 1, nullptr, nullptr));
  EXPECT_EQ(json_object_get(root, "missing"), nullptr);
  EXPECT_EQ(json_array_at(root, 0), nullptr);  // not an array
  EXPECT_EQ(json_size(json_object_get(root, "z")), 0u);

  // With JSON_ALLOW_DUPLICATES both "k" members are kept, and json_object_get returns the first by
  // document order while position 2 still reaches the second.
  const Parsed dup = parse(R"({"k":1,"x":true,"k":2})", JSON_ALLOW_DUPLICATES);
  ASSERT_EQ(dup.rc, JSON_OK);
  const json_value* droot = json_root(dup.doc.get());
  ASSERT_EQ(json_size(droot), 3u);
  int64_t v = 0;
  ASSERT_EQ(json_number_int64(json_object_get(droot, "k"), &v), JSON_OK);
  EXPECT_EQ(v, 1);  // the first one
  ASSERT_EQ(json_number_int64(json_object_at(droot, 2, nullptr, nullptr), &v), JSON_OK);
  EXPECT_EQ(v, 2);
}

// The load-balancer probe's walk: the first member of "hostinfo" must be a string "hostname".
std::string probeHostName(const std::string& answer) {
  const Parsed p = parse(answer);
  if (p.rc != JSON_OK)
    return "<unreadable>";
  const json_value* root = json_root(p.doc.get());
  if (json_type_of(root) != JSON_OBJECT)
    return "<no object>";
  for (size_t i = 0; i < json_size(root); ++i) {
    const char* name = nullptr;
    const json_value* member = json_object_at(root, i, &name, nullptr);
    if (std::string(name) != "hostinfo" || json_type_of(member) != JSON_OBJECT)
      continue;
    const char* first = nullptr;
    const json_value* value = json_object_at(member, 0, &first, nullptr);
    // value is null for an empty "hostinfo" object, and that check comes first, so first is never
    // read unset.
    if (value != nullptr && std::string(first) == "hostname" && json_type_of(value) == JSON_STRING)
      return json_string_value(value, nullptr);
    return "";
  }
  return "";
}

TEST(Json, ProbeAnswerFirstMemberOrder) {
  const struct {
    std::string answer;
    std::string host;
  } cases[] = {
      {R"({"hostinfo":{"hostname":"node7.example","ip":"10.0.0.7"}})", "node7.example"},
      {R"({"hostinfo":{"ip":"10.0.0.7","hostname":"node7.example"}})", ""},
      {R"({"other":1,"hostinfo":{"hostname":"n1"}})", "n1"},
      {R"({"hostinfo":"n1","hostinfo2":{}})", ""},
      {R"({"hostinfo":{}})", ""},
      {R"({"hostinfo":{"hostname":7}})", ""},
      {R"({"hostinfo":{"hostname":"n1"},"hostinfo":{"hostname":"n2"}})", "<unreadable>"},
      {R"({"hostinfo":{"hostname":"n1"})", "<unreadable>"},  // cut short, as a split read
      {R"(["hostinfo"])", "<no object>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(probeHostName(c.answer), c.host) << c.answer;
}

TEST(Json, StringsMayHoldNulAndReportTheirLength) {
  const Parsed p = parse(R"({"a\u0000b":"x\u0000y"})");
  ASSERT_EQ(p.rc, JSON_OK);
  const char* name = nullptr;
  size_t nameLength = 0;
  // Names and strings may hold NUL after decoding, so the length outputs, not strlen, give their
  // full size.
  const json_value* v = json_object_at(json_root(p.doc.get()), 0, &name, &nameLength);
  EXPECT_EQ(std::string(name, nameLength), "a\0b"s);
  size_t length = 0;
  const char* text = json_string_value(v, &length);
  EXPECT_EQ(std::string(text, length), "x\0y"s);
  // Lookup compares the whole decoded name, so "a" does not match "a\0b".
  EXPECT_EQ(json_object_get(json_root(p.doc.get()), "a"), nullptr);
  EXPECT_EQ(json_string_value(json_root(p.doc.get()), nullptr), nullptr);
}

// json_number_int64 succeeds only for integer syntax that fits int64; "1.0" and "1e2" give
// JSON_ERR_RANGE even though they are whole. Doubles that overflow are refused, while 1e-400
// underflows to 0.0 and succeeds. On any failure the output keeps its prior value, which the
// sentinels 12345 and 0.5 detect.
TEST(Json, NumberConversionsAreChecked) {
  const struct {
    std::string text;
    int intRc;
    int64_t intValue;
    int doubleRc;
    double doubleValue;
  } cases[] = {
      {"0", JSON_OK, 0, JSON_OK, 0.0},
      {"-0", JSON_OK, 0, JSON_OK, -0.0},
      {"42", JSON_OK, 42, JSON_OK, 42.0},
      {"9223372036854775807", JSON_OK, std::numeric_limits<int64_t>::max(), JSON_OK,
       9.2233720368547758e18},
      {"-9223372036854775808", JSON_OK, std::numeric_limits<int64_t>::min(), JSON_OK,
       -9.2233720368547758e18},
      {"9223372036854775808", JSON_ERR_RANGE, 0, JSON_OK, 9.2233720368547758e18},
      {"1.0", JSON_ERR_RANGE, 0, JSON_OK, 1.0},
      {"1e2", JSON_ERR_RANGE, 0, JSON_OK, 100.0},
      {"-2.5e-3", JSON_ERR_RANGE, 0, JSON_OK, -0.0025},
      {"1e400", JSON_ERR_RANGE, 0, JSON_ERR_RANGE, 0.0},
      {"-1e400", JSON_ERR_RANGE, 0, JSON_ERR_RANGE, 0.0},
      {"1e-400", JSON_ERR_RANGE, 0, JSON_OK, 0.0},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.text);
    ASSERT_EQ(p.rc, JSON_OK) << c.text;
    const json_value* v = json_root(p.doc.get());
    // The number keeps its source text verbatim, for example "-0" stays "-0" rather than becoming
    // "0".
    EXPECT_STREQ(json_number_text(v), c.text.c_str());
    int64_t i = 12345;
    EXPECT_EQ(json_number_int64(v, &i), c.intRc) << c.text;
    EXPECT_EQ(i, c.intRc == JSON_OK ? c.intValue : 12345) << c.text;
    double d = 0.5;
    EXPECT_EQ(json_number_double(v, &d), c.doubleRc) << c.text;
    EXPECT_EQ(d, c.doubleRc == JSON_OK ? c.doubleValue : 0.5) << c.text;
  }
  const Parsed s = parse("\"12\"");
  int64_t i = 0;
  double d = 0;
  EXPECT_EQ(json_number_int64(json_root(s.doc.get()), &i), JSON_ERR_TYPE);
  EXPECT_EQ(json_number_double(json_root(s.doc.get()), &d), JSON_ERR_TYPE);
  EXPECT_EQ(json_number_text(json_root(s.doc.get())), nullptr);
}

TEST(Json, WriterBuildsEscapedCompactText) {
  Writer w(json_writer_new());
  ASSERT_EQ(json_write_begin_object(w.get()), JSON_OK);
  ASSERT_EQ(json_write_name(w.get(), "command", 7), JSON_OK);
  ASSERT_EQ(json_write_string(w.get(), "host\"info\"\n\x01\x7f", 13), JSON_OK);
  ASSERT_EQ(json_write_name(w.get(), "list", 4), JSON_OK);
  ASSERT_EQ(json_write_begin_array(w.get()), JSON_OK);
  EXPECT_EQ(json_writer_text(w.get(), nullptr), nullptr);  // incomplete
  ASSERT_EQ(json_write_int64(w.get(), std::numeric_limits<int64_t>::min()), JSON_OK);
  ASSERT_EQ(json_write_double(w.get(), 0.1), JSON_OK);
  // The written form must read back to the identical double, as checked below: 0.1 is written as
  // "0.1" and 1e300 as "1e+300".
  ASSERT_EQ(json_write_double(w.get(), 1e300), JSON_OK);
  ASSERT_EQ(json_write_bool(w.get(), 1), JSON_OK);
  ASSERT_EQ(json_write_null(w.get()), JSON_OK);
  ASSERT_EQ(json_write_string(w.get(), "\xc3\xa9", 2), JSON_OK);
  ASSERT_EQ(json_write_begin_object(w.get()), JSON_OK);
  ASSERT_EQ(json_write_end_object(w.get()), JSON_OK);
  ASSERT_EQ(json_write_end_array(w.get()), JSON_OK);
  ASSERT_EQ(json_write_end_object(w.get()), JSON_OK);
  size_t length = 0;
  const char* text = json_writer_text(w.get(), &length);
  ASSERT_NE(text, nullptr);
  const std::string expected =
      R"({"command":"host\"info\"\n\u0001\u007f","list":[-9223372036854775808,0.1,1e+300,true,null,")"
      "\xc3\xa9"
      R"(",{}]})";
  EXPECT_EQ(std::string(text, length), expected);
  // It reads back, and the doubles come back exactly.
  const Parsed p = parse(expected);
  ASSERT_EQ(p.rc, JSON_OK);
  const json_value* list = json_object_get(json_root(p.doc.get()), "list");
  double d = 0;
  ASSERT_EQ(json_number_double(json_array_at(list, 1), &d), JSON_OK);
  EXPECT_EQ(d, 0.1);
  ASSERT_EQ(json_number_double(json_array_at(list, 2), &d), JSON_OK);
  EXPECT_EQ(d, 1e300);
}

// Each sequence goes wrong at its last step; the writer then stays failed and yields no text.
TEST(Json, WriterRefusesCallsOutOfOrderAndStaysFailed) {
  // One code per writer call; STR is unused by the cases, and BADSTR passes a lead byte followed
  // by "(", which is not a continuation byte.
  enum Op { BO, EO, BA, EA, NAME, STR, BADSTR, NUM, NAN_, NUL };
  const struct {
    std::vector<Op> ops;
    int rc;
    const char* why;
  } cases[] = {
      {{BO, NUM}, JSON_ERR_STATE, "a value in an object without a name"},
      {{BO, NAME, NAME}, JSON_ERR_STATE, "two names in a row"},
      {{BO, NAME, EO}, JSON_ERR_STATE, "a dangling name"},
      {{NAME}, JSON_ERR_STATE, "a name outside an object"},
      {{BA, NAME}, JSON_ERR_STATE, "a name in an array"},
      {{BA, EO}, JSON_ERR_STATE, "mismatched end"},
      {{EA}, JSON_ERR_STATE, "end without begin"},
      {{NUM, NUM}, JSON_ERR_STATE, "two top values"},
      {{BA, EA, BA}, JSON_ERR_STATE, "a second document"},
      {{BA, BADSTR}, JSON_ERR_UTF8, "a string that is not UTF-8"},
      {{BA, NAN_}, JSON_ERR_RANGE, "NaN"},
  };
  for (const auto& c : cases) {
    Writer w(json_writer_new());
    int rc = JSON_OK;
    for (size_t i = 0; i < c.ops.size(); ++i) {
      switch (c.ops[i]) {
        case BO:
          rc = json_write_begin_object(w.get());
          break;
        case EO:
          rc = json_write_end_object(w.get());
          break;
        case BA:
          rc = json_write_begin_array(w.get());
          break;
        case EA:
          rc = json_write_end_array(w.get());
          break;
        case NAME:
          rc = json_write_name(w.get(), "n", 1);
          break;
        case STR:
          rc = json_write_string(w.get(), "s", 1);
          break;
        case BADSTR:
          rc = json_write_string(w.get(), "\xc3(", 2);
          break;
        case NUM:
          rc = json_write_int64(w.get(), 1);
          break;
        case NAN_:
          rc = json_write_double(w.get(), std::nan(""));
          break;
        case NUL:
          rc = json_write_null(w.get());
          break;
      }
      // Only the last step may fail; every earlier step must succeed so that the failure is pinned
      // on the intended call.
      if (i + 1 < c.ops.size()) {
        ASSERT_EQ(rc, JSON_OK) << c.why << " step " << i;
      }
    }
    EXPECT_EQ(rc, c.rc) << c.why;
    EXPECT_EQ(json_writer_text(w.get(), nullptr), nullptr) << c.why;
    // After one refused call the writer rejects even a call that would otherwise be valid.
    EXPECT_EQ(json_write_null(w.get()), JSON_ERR_STATE) << c.why;  // stays failed
  }
  EXPECT_EQ(json_write_null(nullptr), JSON_ERR_ARG);
}

}  // namespace
