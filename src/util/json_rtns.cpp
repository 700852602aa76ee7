/*
 * Parses JSON text into a tree of json_value nodes owned by a json_doc, offers read-only accessors
 * for that tree, and provides a streaming writer that produces JSON text. Parser walks the input
 * once, without recursion, keeping open containers on an explicit stack. It checks limits, UTF-8,
 * escapes and duplicate names while it appends nodes to the doc's deque. The writer, json_writer,
 * tracks open containers in frames so that each name and value call is checked against the current
 * state. Its first error is sticky. json_write_value replays a parsed tree through the same writer
 * calls.
 */
#include "util/json_rtns.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <locale.h>

#include "util/strscan.hpp"

// One parsed value. children point at nodes owned by the same json_doc, in document order. name is
// set only for object members and text only for strings and numbers, so a number keeps its exact
// source spelling until json_number_int64 or json_number_double converts it.
struct json_value {
  int type = JSON_NULL;
  std::string name;  // the member name when the value is an object member
  std::string text;  // decoded string, or the number as written
  std::vector<const json_value*> children;
};

// Owns every node, so deleting the doc invalidates every json_value pointer taken from it. root is
// the first node created, which is the top-level value.
struct json_doc {
  std::deque<json_value> nodes;  // a deque keeps node addresses stable while it grows
  const json_value* root = nullptr;
};

namespace {

// Limits used when json_parse gets no json_limits, or a field of 0: 64 nested containers, 1u << 20
// = 1048576 bytes of input, and 65536 values.
constexpr size_t kDefaultDepth = 64;
constexpr size_t kDefaultSize = 1u << 20;
constexpr size_t kDefaultNodes = 65536;

inline bool isWs(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Encodes a code point up to U+10FFFF as 1 to 4 UTF-8 bytes, for example U+00E9 as 0xC3 0xA9. The
// parser never passes a surrogate, since it rejects unpaired halves before calling this.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence that starts at p[0] (a byte of 0x80 or above) within
// n bytes, or 0 when it is not well-formed (Unicode's table of well-formed byte sequences:
// no overlong forms, no surrogates, nothing above U+10FFFF).
size_t utf8SequenceLength(const unsigned char* p, size_t n) {
  const unsigned char b0 = p[0];
  size_t length;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // Lead bytes C0, C1, F5 and above, and stray continuation bytes, match no branch and return 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    // After E0 the second byte must be at least A0 to exclude overlong forms, and after ED at most
    // 9F to exclude surrogates. In the same way, F0 needs at least 90 and F4 at most 8F, which
    // caps the value at U+10FFFF.
    if (b0 == 0xE0)
      lo = 0xA0;
    if (b0 == 0xED)
      hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0)
      lo = 0x90;
    if (b0 == 0xF4)
      hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input counts as malformed.
  if (n < length)
    return 0;
  if (p[1] < lo || p[1] > hi)
    return 0;
  for (size_t i = 2; i < length; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF)
      return 0;
  return length;
}

// Used by the writer so that every name and string it writes is well-formed UTF-8. A length of 0
// reads nothing, so a null text with length 0 passes.
bool validUtf8(const char* text, size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t n = utf8SequenceLength(p + i, length - i);
    if (n == 0)
      return false;
    i += n;
  }
  return true;
}

// Single-use parser over _n bytes of text that adds nodes to _doc. Nesting is kept on _stack
// instead of the call stack, so deep input stops at jl_max_depth with JSON_ERR_DEPTH. On failure
// _pos stays where the problem was found, and json_parse reports it as the offset.
class Parser {
 public:
  Parser(const char* text, size_t length, int flags, const json_limits& limits, json_doc& doc)
      : _p(text), _n(length), _flags(flags), _limits(limits), _doc(doc) {}

  // Exactly one top-level value is allowed, with white space around it. Input of only white space
  // gives JSON_ERR_EMPTY, and "1 2" gives JSON_ERR_TRAILING at the offset of the "2".
  int run() {
    skipWs();
    if (_pos == _n)
      return fail(JSON_ERR_EMPTY);
    int rc = parseValues();
    if (rc != JSON_OK)
      return rc;
    skipWs();
    if (_pos != _n)
      return fail(JSON_ERR_TRAILING);
    return JSON_OK;
  }

  size_t offset() const { return _pos; }

 private:
  // names holds views of the name strings of members already added. They stay valid because deque
  // elements never move and a node's name is not changed after insertion.
  struct Frame {
    json_value* container;
    std::unordered_set<std::string_view> names;  // member names so far (objects only)
  };

  int fail(int code) {
    _code = code;
    return code;
  }

  void skipWs() {
    while (_pos < _n && isWs(_p[_pos]))
      ++_pos;
  }

  // Makes a new value; attaches it to the open container (with `name` inside an object).
  int newNode(int type, std::string* name, json_value** out) {
    // The node limit is checked before the node is created, so with the default of 65536 the
    // 65537th value fails with JSON_ERR_LIMIT.
    if (_doc.nodes.size() >= _limits.jl_max_nodes)
      return fail(JSON_ERR_LIMIT);
    json_value& node = _doc.nodes.emplace_back();
    node.type = type;
    if (_stack.empty()) {
      _doc.root = &node;
    } else {
      Frame& top = _stack.back();
      // Inside an array name is ignored. Inside an object the pending name is moved into the node,
      // and a repeat of an earlier name fails unless JSON_ALLOW_DUPLICATES is set, in which case
      // both members are kept in order.
      if (top.container->type == JSON_OBJECT) {
        node.name = std::move(*name);
        if (!top.names.insert(std::string_view(node.name)).second &&
            (_flags & JSON_ALLOW_DUPLICATES) == 0)
          return fail(JSON_ERR_DUPLICATE);
      }
      top.container->children.push_back(&node);
    }
    *out = &node;
    return JSON_OK;
  }

  // Reads a string starting at the opening quote into `out`.
  int parseString(std::string& out) {
    ++_pos;  // the opening quote
    while (_pos < _n) {
      const auto c = static_cast<unsigned char>(_p[_pos]);
      if (c == '"') {
        ++_pos;
        return JSON_OK;
      }
      // Raw control bytes below 0x20 are not allowed inside a JSON string; they must be escaped.
      if (c < 0x20)
        return fail(JSON_ERR_CONTROL);
      if (c == '\\') {
        if (_pos + 1 >= _n)
          return fail(JSON_ERR_SYNTAX);
        const char e = _p[_pos + 1];
        _pos += 2;
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            uint32_t cp;
            if (!readHex4(cp))
              return fail(JSON_ERR_ESCAPE);
            if (cp >= 0xDC00 && cp <= 0xDFFF)
              return fail(JSON_ERR_ESCAPE);  // a low surrogate without its high half
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              uint32_t low;
              if (_pos + 1 >= _n || _p[_pos] != '\\' || _p[_pos + 1] != 'u')
                return fail(JSON_ERR_ESCAPE);
              _pos += 2;
              if (!readHex4(low) || low < 0xDC00 || low > 0xDFFF)
                return fail(JSON_ERR_ESCAPE);
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            appendUtf8(out, cp);
            break;
          }
          default:
            // Steps back so that the reported offset points at the unknown escape letter rather
            // than past it.
            _pos -= 1;
            return fail(JSON_ERR_ESCAPE);
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++_pos;
        continue;
      }
      // A non-ASCII byte is copied unchanged only when it starts a well-formed UTF-8 sequence; any
      // other byte gives JSON_ERR_UTF8.
      const size_t len =
          utf8SequenceLength(reinterpret_cast<const unsigned char*>(_p + _pos), _n - _pos);
      if (len == 0)
        return fail(JSON_ERR_UTF8);
      out.append(_p + _pos, len);
      _pos += len;
    }
    return fail(JSON_ERR_SYNTAX);  // no closing quote
  }

  bool readHex4(uint32_t& cp) {
    // _pos never exceeds _n, so this subtraction cannot wrap.
    if (_n - _pos < 4)
      return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = hexValue(_p[_pos + static_cast<size_t>(i)]);
      if (v < 0)
        return false;
      cp = cp * 16 + static_cast<uint32_t>(v);
    }
    _pos += 4;
    return true;
  }

  // Checks the JSON number grammar and keeps the text exactly as written, with no conversion.
  // "-0.5e+3" is accepted, while "01", "1." and "1e" fail with JSON_ERR_NUMBER.
  int parseNumber(std::string& out) {
    const size_t start = _pos;
    auto digit = [&](size_t i) { return i < _n && _p[i] >= '0' && _p[i] <= '9'; };
    // The caller enters only at '-' or a digit, so _p[_pos] is in range here.
    if (_p[_pos] == '-')
      ++_pos;
    if (!digit(_pos))
      return fail(JSON_ERR_NUMBER);
    if (_p[_pos] == '0') {
      ++_pos;
      if (digit(_pos))
        return fail(JSON_ERR_NUMBER);  // leading zero
    } else {
      while (digit(_pos))
        ++_pos;
    }
    if (_pos < _n && _p[_pos] == '.') {
      ++_pos;
      if (!digit(_pos))
        return fail(JSON_ERR_NUMBER);
      while (digit(_pos))
        ++_pos;
    }
    if (_pos < _n && (_p[_pos] == 'e' || _p[_pos] == 'E')) {
      ++_pos;
      if (_pos < _n && (_p[_pos] == '+' || _p[_pos] == '-'))
        ++_pos;
      if (!digit(_pos))
        return fail(JSON_ERR_NUMBER);
      while (digit(_pos))
        ++_pos;
    }
    out.assign(_p + start, _pos - start);
    return JSON_OK;
  }

  int parseLiteral(const char* word, int type, std::string* name) {
    const size_t len = std::strlen(word);
    // The word must match byte for byte, so a truncated "tru" fails here, while "trueX" is read as
    // true and then fails in AFTER_VALUE.
    if (_n - _pos < len || std::memcmp(_p + _pos, word, len) != 0)
      return fail(JSON_ERR_SYNTAX);
    _pos += len;
    json_value* node;
    return newNode(type, name, &node);
  }

  // The main loop: one value, with everything nested in it, without recursion.
  int parseValues() {
    std::string name;  // the pending member name inside an object
    enum { VALUE, AFTER_VALUE } state = VALUE;
    for (;;) {
      skipWs();
      if (state == VALUE) {
        if (_pos == _n)
          return fail(JSON_ERR_SYNTAX);
        const char c = _p[_pos];
        int rc;
        json_value* node = nullptr;
        switch (c) {
          case '{':
          case '[': {
            // Depth is checked before the container node is created. With the default limit, 64
            // nested containers are accepted and the 65th gives JSON_ERR_DEPTH.
            if (_stack.size() >= _limits.jl_max_depth)
              return fail(JSON_ERR_DEPTH);
            rc = newNode(c == '{' ? JSON_OBJECT : JSON_ARRAY, &name, &node);
            if (rc != JSON_OK)
              return rc;
            ++_pos;
            _stack.push_back(Frame{node, {}});
            skipWs();
            // An empty container closes at once and counts as a finished value. Otherwise an
            // object must begin with a member name.
            if (_pos < _n && _p[_pos] == (c == '{' ? '}' : ']')) {
              ++_pos;
              _stack.pop_back();
              state = AFTER_VALUE;
              continue;
            }
            if (c == '{') {
              rc = readName(name);
              if (rc != JSON_OK)
                return rc;
            }
            continue;  // a value follows
          }
          case '"': {
            std::string text;
            rc = parseString(text);
            if (rc != JSON_OK)
              return rc;
            rc = newNode(JSON_STRING, &name, &node);
            if (rc != JSON_OK)
              return rc;
            node->text = std::move(text);
            break;
          }
          case 't':
            rc = parseLiteral("true", JSON_TRUE, &name);
            break;
          case 'f':
            rc = parseLiteral("false", JSON_FALSE, &name);
            break;
          case 'n':
            rc = parseLiteral("null", JSON_NULL, &name);
            break;
          default: {
            // Anything else that cannot start a number, including '+' or '.', is a syntax error.
            if (c != '-' && (c < '0' || c > '9'))
              return fail(JSON_ERR_SYNTAX);
            std::string text;
            rc = parseNumber(text);
            if (rc != JSON_OK)
              return rc;
            rc = newNode(JSON_NUMBER, &name, &node);
            if (rc != JSON_OK)
              return rc;
            node->text = std::move(text);
            break;
          }
        }
        if (rc != JSON_OK)
          return rc;
        state = AFTER_VALUE;
        continue;
      }

      // AFTER_VALUE
      if (_stack.empty())
        return JSON_OK;
      // End of input while a container is still open means it was never closed.
      if (_pos == _n)
        return fail(JSON_ERR_SYNTAX);
      const bool object = _stack.back().container->type == JSON_OBJECT;
      const char c = _p[_pos];
      // A comma always demands another value, so "[1,]" fails in the VALUE state when ']' cannot
      // start a value.
      if (c == ',') {
        ++_pos;
        if (object) {
          skipWs();
          const int rc = readName(name);
          if (rc != JSON_OK)
            return rc;
        }
        state = VALUE;
      } else if (c == (object ? '}' : ']')) {
        ++_pos;
        _stack.pop_back();
      } else {
        return fail(JSON_ERR_SYNTAX);
      }
    }
  }

  // At the start of a member: its name, white space and the colon.
  int readName(std::string& name) {
    // Member names must be quoted strings, so "{,}" and bare words fail. The name is decoded with
    // the same escapes as string values.
    if (_pos == _n || _p[_pos] != '"')
      return fail(JSON_ERR_SYNTAX);
    name.clear();
    const int rc = parseString(name);
    if (rc != JSON_OK)
      return rc;
    skipWs();
    if (_pos == _n || _p[_pos] != ':')
      return fail(JSON_ERR_SYNTAX);
    ++_pos;
    return JSON_OK;
  }

  const char* _p;
  size_t _n;
  size_t _pos = 0;
  int _flags;
  json_limits _limits;
  json_doc& _doc;
  std::vector<Frame> _stack;
  int _code = JSON_OK;
};

// The C locale object is created once, on first use, through thread-safe static initialization,
// and kept for the life of the process. Passing it to strtod_l makes '.' the decimal point
// whatever locale the process has set. It is null when newlocale failed.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

// On success *doc holds a new tree for json_free, and the error offset is length. On failure *doc
// stays null and the offset is the parser's position at the error, or 0 for argument, size and
// memory errors.
int json_parse(const char* text, size_t length, int flags, const json_limits* limits,
               json_doc** doc, json_error* error) {
  if (doc == nullptr)
    return JSON_ERR_ARG;
  *doc = nullptr;
  auto report = [error](int code, size_t offset) {
    if (error != nullptr) {
      error->je_code = code;
      error->je_offset = offset;
    }
    return code;
  };
  // Null text is accepted only with length 0, which then parses as empty input and gives
  // JSON_ERR_EMPTY.
  if (text == nullptr && length != 0)
    return report(JSON_ERR_ARG, 0);
  json_limits effective{kDefaultDepth, kDefaultSize, kDefaultNodes};
  // A limit field of 0 keeps its default, so a caller can override just one of them.
  if (limits != nullptr) {
    if (limits->jl_max_depth != 0)
      effective.jl_max_depth = limits->jl_max_depth;
    if (limits->jl_max_size != 0)
      effective.jl_max_size = limits->jl_max_size;
    if (limits->jl_max_nodes != 0)
      effective.jl_max_nodes = limits->jl_max_nodes;
  }
  // Oversized input is refused before anything is allocated.
  if (length > effective.jl_max_size)
    return report(JSON_ERR_LIMIT, 0);
  try {
    auto result = new json_doc;
    Parser parser(text, length, flags, effective, *result);
    const int rc = parser.run();
    if (rc != JSON_OK) {
      // A failed parse deletes the doc with all its nodes, so a partial tree never reaches the
      // caller.
      delete result;
      return report(rc, parser.offset());
    }
    *doc = result;
    return report(JSON_OK, length);
  } catch (const std::bad_alloc&) {
    return report(JSON_ERR_NOMEM, 0);
  }
}

void json_free(json_doc* doc) {
  delete doc;
}

const json_value* json_root(const json_doc* doc) {
  return doc == nullptr ? nullptr : doc->root;
}

// -1 marks a null value, and it cannot be confused with any JSON type.
int json_type_of(const json_value* value) {
  return value == nullptr ? -1 : value->type;
}

// Scalars and null both give 0, the same as an empty container.
size_t json_size(const json_value* value) {
  if (value == nullptr || (value->type != JSON_ARRAY && value->type != JSON_OBJECT))
    return 0;
  return value->children.size();
}

const json_value* json_array_at(const json_value* array, size_t index) {
  if (array == nullptr || array->type != JSON_ARRAY || index >= array->children.size())
    return nullptr;
  return array->children[index];
}

const json_value* json_object_at(const json_value* object, size_t index, const char** name,
                                 size_t* name_length) {
  if (object == nullptr || object->type != JSON_OBJECT || index >= object->children.size())
    return nullptr;
  const json_value* member = object->children[index];
  if (name != nullptr)
    *name = member->name.c_str();
  if (name_length != nullptr)
    *name_length = member->name.size();
  return member;
}

// A linear search that returns the first member with the name, which matters only when
// JSON_ALLOW_DUPLICATES let repeats in. The comparison ends at the first NUL of name, so a member
// name containing NUL cannot be found this way.
const json_value* json_object_get(const json_value* object, const char* name) {
  if (object == nullptr || name == nullptr || object->type != JSON_OBJECT)
    return nullptr;
  const std::string_view wanted(name);
  for (const json_value* member : object->children)
    if (member->name == wanted)
      return member;
  return nullptr;
}

const char* json_string_value(const json_value* value, size_t* length) {
  if (value == nullptr || value->type != JSON_STRING)
    return nullptr;
  if (length != nullptr)
    *length = value->text.size();
  return value->text.c_str();
}

const char* json_number_text(const json_value* value) {
  if (value == nullptr || value->type != JSON_NUMBER)
    return nullptr;
  return value->text.c_str();
}

int json_number_int64(const json_value* value, int64_t* out) {
  if (value == nullptr || value->type != JSON_NUMBER)
    return JSON_ERR_TYPE;
  const std::string& t = value->text;
  // A fraction or exponent is refused even when the value is whole, so "1.0" or "1e2" gives
  // JSON_ERR_RANGE. An integer outside int64 also gives JSON_ERR_RANGE.
  if (t.find_first_of(".eE") != std::string::npos)
    return JSON_ERR_RANGE;
  int64_t result;
  if (strscan_i64(t.data(), t.size(), std::numeric_limits<int64_t>::min(),
                  std::numeric_limits<int64_t>::max(), &result) != STRSCAN_NUM_OK)
    return JSON_ERR_RANGE;
  if (out != nullptr)
    *out = result;
  return JSON_OK;
}

int json_number_double(const json_value* value, double* out) {
  if (value == nullptr || value->type != JSON_NUMBER)
    return JSON_ERR_TYPE;
  const locale_t locale = cLocale();
  if (locale == static_cast<locale_t>(nullptr))
    return JSON_ERR_NOMEM;
  char* end = nullptr;
  const double result = strtod_l(value->text.c_str(), &end, locale);
  if (end != value->text.c_str() + value->text.size())
    return JSON_ERR_RANGE;  // cannot happen for text the parser accepted
  // Overflow such as "1e400" produces infinity and is refused.
  if (std::isinf(result))
    return JSON_ERR_RANGE;
  if (out != nullptr)
    *out = result;
  return JSON_OK;
}

// ---- writer ----

struct json_writer {
  // count decides whether a comma comes before the next element or name, and nameWritten pairs
  // each object name with exactly one value.
  struct Frame {
    bool object;
    bool nameWritten;  // objects: a name waits for its value
    size_t count;      // members or elements written
  };
  std::string out;
  std::vector<Frame> stack;
  // done is set when the top-level value is complete, and failed is set by any error.
  // json_writer_text returns text only when done is set and failed is not.
  bool done = false;
  bool failed = false;
};

namespace {

// Errors are sticky: once failed is set, every later write returns JSON_ERR_STATE.
int failWriter(json_writer* w, int code) {
  w->failed = true;
  return code;
}

// Checks that a value may come now and writes the separator before it.
int beforeValue(json_writer* w) {
  // A write after the top-level value is complete also fails and marks the writer failed, which
  // then hides the finished text from json_writer_text.
  if (w->failed || w->done)
    return failWriter(w, JSON_ERR_STATE);
  if (!w->stack.empty()) {
    json_writer::Frame& top = w->stack.back();
    // In an object json_write_name has already written any comma, so only the pairing of name and
    // value is checked here. In an array a comma goes before every element after the first.
    if (top.object) {
      if (!top.nameWritten)
        return failWriter(w, JSON_ERR_STATE);
      top.nameWritten = false;
    } else if (top.count > 0) {
      w->out.push_back(',');
    }
    ++top.count;
  }
  return JSON_OK;
}

void afterValue(json_writer* w) {
  if (w->stack.empty())
    w->done = true;
}

void appendEscaped(std::string& out, const char* text, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Runs one writer step. A null writer gets JSON_ERR_ARG with no state change. An allocation
// failure inside the step marks the writer failed instead of letting the exception escape.
template <typename Fn>
int guarded(json_writer* w, Fn fn) {
  if (w == nullptr)
    return JSON_ERR_ARG;
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return failWriter(w, JSON_ERR_NOMEM);
  }
}

int beginContainer(json_writer* w, bool object) {
  return guarded(w, [&] {
    const int rc = beforeValue(w);
    if (rc != JSON_OK)
      return rc;
    w->out.push_back(object ? '{' : '[');
    w->stack.push_back({object, false, 0});
    return static_cast<int>(JSON_OK);
  });
}

int endContainer(json_writer* w, bool object) {
  return guarded(w, [&] {
    // Closing fails if no container is open, if its kind differs, or if a name still waits for its
    // value, as in a name followed directly by end_object.
    if (w->failed || w->stack.empty() || w->stack.back().object != object ||
        w->stack.back().nameWritten)
      return failWriter(w, JSON_ERR_STATE);
    w->stack.pop_back();
    w->out.push_back(object ? '}' : ']');
    afterValue(w);
    return static_cast<int>(JSON_OK);
  });
}

int writeScalar(json_writer* w, const std::string& text) {
  return guarded(w, [&] {
    const int rc = beforeValue(w);
    if (rc != JSON_OK)
      return rc;
    w->out += text;
    afterValue(w);
    return static_cast<int>(JSON_OK);
  });
}

}  // namespace

json_writer* json_writer_new(void) {
  // Returns null when allocation fails, and never throws.
  return new (std::nothrow) json_writer;
}

void json_writer_free(json_writer* writer) {
  delete writer;
}

int json_write_begin_object(json_writer* writer) {
  return beginContainer(writer, true);
}
int json_write_end_object(json_writer* writer) {
  return endContainer(writer, true);
}
int json_write_begin_array(json_writer* writer) {
  return beginContainer(writer, false);
}
int json_write_end_array(json_writer* writer) {
  return endContainer(writer, false);
}

int json_write_name(json_writer* w, const char* name, size_t length) {
  return guarded(w, [&] {
    // A name is allowed only directly inside an object, and never twice in a row.
    if (w->failed || w->stack.empty() || !w->stack.back().object || w->stack.back().nameWritten)
      return failWriter(w, JSON_ERR_STATE);
    if (name == nullptr && length != 0)
      return failWriter(w, JSON_ERR_ARG);
    if (!validUtf8(name, length))
      return failWriter(w, JSON_ERR_UTF8);
    if (w->stack.back().count > 0)
      w->out.push_back(',');
    // Names are escaped like string values, so any byte sequence that passed the UTF-8 check can
    // be written.
    appendEscaped(w->out, name, length);
    w->out.push_back(':');
    w->stack.back().nameWritten = true;
    return static_cast<int>(JSON_OK);
  });
}

int json_write_string(json_writer* w, const char* text, size_t length) {
  return guarded(w, [&] {
    if (text == nullptr && length != 0)
      return failWriter(w, JSON_ERR_ARG);
    // Checking and escaping come before beforeValue, so an invalid string changes no frame and
    // writes no separator, although it still marks the writer failed.
    if (!validUtf8(text, length))
      return failWriter(w, JSON_ERR_UTF8);
    std::string escaped;
    appendEscaped(escaped, text, length);
    const int rc = beforeValue(w);
    if (rc != JSON_OK)
      return rc;
    w->out += escaped;
    afterValue(w);
    return static_cast<int>(JSON_OK);
  });
}

int json_write_int64(json_writer* writer, int64_t value) {
  return writeScalar(writer, std::to_string(value));
}

int json_write_double(json_writer* writer, double value) {
  if (writer == nullptr)
    return JSON_ERR_ARG;
  if (!std::isfinite(value))
    return failWriter(writer, JSON_ERR_RANGE);
  char buffer[64];
  // Without a format, to_chars writes the shortest text that reads back as the same double, for
  // example 0.1 as "0.1" and 1e20 as "1e+20". NaN and infinity have no JSON form and fail earlier
  // with JSON_ERR_RANGE.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (result.ec != std::errc())
    return failWriter(writer, JSON_ERR_RANGE);
  std::string text(buffer, result.ptr);
  // to_chars writes "1e+20" and "inf"-free forms; both "1e+20" and "1.5" are valid JSON.
  return writeScalar(writer, text);
}

int json_write_bool(json_writer* writer, int value) {
  return writeScalar(writer, value ? "true" : "false");
}

int json_write_null(json_writer* writer) {
  return writeScalar(writer, "null");
}

// Writes a parsed value and everything in it through the public writer calls, using an explicit
// stack so that deep trees need no recursion. Names are written only for members of objects this
// call opened, so inside an outer object the caller must write the name first. Numbers go out as
// their original text.
int json_write_value(json_writer* w, const json_value* value) {
  if (w == nullptr)
    return JSON_ERR_ARG;
  if (value == nullptr)
    return failWriter(w, JSON_ERR_ARG);
  // Explicit stack of (container, next child index).
  std::vector<std::pair<const json_value*, size_t>> stack;
  const json_value* current = value;
  for (;;) {
    if (current != nullptr) {
      if (!stack.empty() && stack.back().first->type == JSON_OBJECT) {
        const int rc = json_write_name(w, current->name.data(), current->name.size());
        if (rc != JSON_OK)
          return rc;
      }
      int rc = JSON_OK;
      switch (current->type) {
        case JSON_NULL:
          rc = json_write_null(w);
          break;
        case JSON_FALSE:
          rc = json_write_bool(w, 0);
          break;
        case JSON_TRUE:
          rc = json_write_bool(w, 1);
          break;
        case JSON_NUMBER:
          rc = writeScalar(w, current->text);
          break;
        case JSON_STRING:
          rc = json_write_string(w, current->text.data(), current->text.size());
          break;
        case JSON_ARRAY:
        case JSON_OBJECT:
          rc = beginContainer(w, current->type == JSON_OBJECT);
          if (rc == JSON_OK)
            stack.emplace_back(current, 0);
          break;
        default:
          rc = failWriter(w, JSON_ERR_ARG);
      }
      if (rc != JSON_OK)
        return rc;
      // The current value is written; the code below picks the next child or closes finished
      // containers.
      current = nullptr;
    }
    if (stack.empty())
      return JSON_OK;
    auto& [container, next] = stack.back();
    if (next < container->children.size()) {
      // next is advanced through the reference before the child is visited, so the frame resumes
      // after that child.
      current = container->children[next++];
      continue;
    }
    // Every child is written, so the container is closed; popping the outermost frame ends the
    // walk.
    const int rc = endContainer(w, container->type == JSON_OBJECT);
    if (rc != JSON_OK)
      return rc;
    stack.pop_back();
    if (stack.empty())
      return JSON_OK;
  }
}

// The text is available only after a complete top-level value with no error. The pointer stays
// valid until the writer is freed, since done blocks any further change to out.
const char* json_writer_text(const json_writer* writer, size_t* length) {
  if (writer == nullptr || writer->failed || !writer->done)
    return nullptr;
  if (length != nullptr)
    *length = writer->out.size();
  return writer->out.c_str();
}
