#pragma once

// The engine's JSON reader and writer (RFC 8259).
//
// The reader is strict and bounded: it keeps object members in document order (so a caller
// can ask for an object's first member), refuses duplicate member names unless asked not to,
// checks every escape and every UTF-8 sequence, keeps numbers as their text and converts them
// only on request with full range checks, and never recurses: nesting is walked with an
// explicit stack whose depth is limited, and the document size and node count are limited too.
//
// The writer builds compact text (no white space) through calls in document order, escapes
// every string, refuses text that is not valid UTF-8 and any call out of order; a writer that
// met an error stays failed, so a half-built document can never be taken for a whole one.
//
// A parsed document and a writer belong to one thread at a time; separate ones may be used by
// different threads freely. Parsed documents are immutable, so they may be read by several
// threads at once.

#include <cstddef>
#include <cstdint>

// The kinds of values.
enum json_type {
  JSON_NULL = 0,
  JSON_FALSE = 1,
  JSON_TRUE = 2,
  JSON_NUMBER = 3,
  JSON_STRING = 4,
  JSON_ARRAY = 5,
  JSON_OBJECT = 6,
};

// Result codes (0 or negative).
enum json_result {
  JSON_OK = 0,
  JSON_ERR_ARG = -1,        // a null pointer where one is required
  JSON_ERR_EMPTY = -2,      // the text holds no value (empty or only white space)
  JSON_ERR_SYNTAX = -3,     // a byte that the grammar does not allow here, or a premature end
  JSON_ERR_DEPTH = -4,      // arrays and objects nested deeper than the limit
  JSON_ERR_ESCAPE = -5,     // a bad escape: unknown letter, bad hex digits, lone surrogate
  JSON_ERR_UTF8 = -6,       // a string byte sequence that is not well-formed UTF-8
  JSON_ERR_CONTROL = -7,    // an unescaped control byte (below 0x20) inside a string
  JSON_ERR_NUMBER = -8,     // a number that breaks the grammar ("01", "1.", "-", "1e", ...)
  JSON_ERR_DUPLICATE = -9,  // an object holds the same member name twice
  JSON_ERR_TRAILING = -10,  // bytes other than white space after the value
  JSON_ERR_LIMIT = -11,     // the text or the number of values exceeds the limits
  JSON_ERR_TYPE = -12,      // an accessor was asked for a value of another type
  JSON_ERR_RANGE = -13,     // a number that cannot be represented in the asked type
  JSON_ERR_STATE = -14,     // a writer call out of order (or after an earlier error)
  JSON_ERR_NOMEM = -15,     // memory ran out
};

// Options of `json_parse`.
enum json_parse_flags {
  JSON_STRICT = 0,
  JSON_ALLOW_DUPLICATES = 1,  // keep repeated member names (in order); `json_object_get` then
                              // returns the first
};

// Bounds on what `json_parse` accepts; a field of 0 takes the default.
struct json_limits {
  size_t jl_max_depth;  // nesting of arrays and objects (default 64; the root container is 1)
  size_t jl_max_size;   // bytes of text (default 1 MiB)
  size_t jl_max_nodes;  // values in the document, containers and members included
                        // (default 65536)
};

// Where and why a parse failed.
struct json_error {
  int je_code;       // a json_result
  size_t je_offset;  // byte offset in the text where the fault was found
};

// A parsed document (opaque); owns every value in it.
typedef struct json_doc json_doc;
// One value inside a document (opaque); lives as long as its document.
typedef struct json_value json_value;

// Parses the `length` bytes at `text` (no terminator needed; a NUL byte is an ordinary,
// refused byte) as one JSON value with optional white space around it. `limits` may be null
// (defaults). On JSON_OK `*doc` receives a new document to free with `json_free`; on failure
// `*doc` is set to null and `*error` (when not null) tells the code and the offset. A
// byte-order mark is refused.
[[nodiscard]] int json_parse(const char* text, size_t length, int flags, const json_limits* limits,
                             json_doc** doc, json_error* error);

// Frees a document and every value in it (null is ignored). Never recurses.
void json_free(json_doc* doc);

// The document's top value (null for a null document).
[[nodiscard]] const json_value* json_root(const json_doc* doc);

// The value's json_type, or -1 for null.
[[nodiscard]] int json_type_of(const json_value* value);

// Members of an object or elements of an array; 0 for other values and null.
[[nodiscard]] size_t json_size(const json_value* value);

// The element at `index` of an array, or null (not an array, or index out of range).
[[nodiscard]] const json_value* json_array_at(const json_value* array, size_t index);

// The member at `index` of an object in document order, or null. `*name` (when not null)
// receives the member's name, NUL-terminated, and `*name_length` its length in bytes (a name
// may hold a NUL written as \u0000, so the length is the authority).
[[nodiscard]] const json_value* json_object_at(const json_value* object, size_t index,
                                               const char** name, size_t* name_length);

// The first member of an object whose name equals the NUL-terminated `name`, or null.
[[nodiscard]] const json_value* json_object_get(const json_value* object, const char* name);

// The decoded UTF-8 text of a string value, NUL-terminated, with its length in `*length`
// (when not null); null for any other value.
[[nodiscard]] const char* json_string_value(const json_value* value, size_t* length);

// The number as written in the document (e.g. "-1.5e3"); null for any other value.
[[nodiscard]] const char* json_number_text(const json_value* value);

// Converts a number written as an integer (no fraction, no exponent) to int64_t. JSON_OK,
// JSON_ERR_TYPE (not a number) or JSON_ERR_RANGE (not an integer literal, or out of range).
// `*out` is written only on JSON_OK.
[[nodiscard]] int json_number_int64(const json_value* value, int64_t* out);

// Converts a number to double (rounded to nearest). JSON_ERR_RANGE when its magnitude is too
// large for a double; numbers too small become zero. `*out` is written only on JSON_OK.
[[nodiscard]] int json_number_double(const json_value* value, double* out);

// A writer of one compact JSON document (opaque).
typedef struct json_writer json_writer;

// A new empty writer, or null when memory ran out. Free it with `json_writer_free`.
[[nodiscard]] json_writer* json_writer_new(void);
void json_writer_free(json_writer* writer);

// Each call appends one piece in document order and returns JSON_OK or an error; any error
// leaves the writer failed (every later call returns JSON_ERR_STATE). Inside an object a value
// must follow a name; a name may appear only where a member may start; an end must match its
// begin and may not follow a dangling name. A document holds exactly one top value.
[[nodiscard]] int json_write_begin_object(json_writer* writer);
[[nodiscard]] int json_write_end_object(json_writer* writer);
[[nodiscard]] int json_write_begin_array(json_writer* writer);
[[nodiscard]] int json_write_end_array(json_writer* writer);
// A member name of `length` bytes (valid UTF-8, any content; escaped as needed).
[[nodiscard]] int json_write_name(json_writer* writer, const char* name, size_t length);
// A string value of `length` bytes (valid UTF-8, else JSON_ERR_UTF8).
[[nodiscard]] int json_write_string(json_writer* writer, const char* text, size_t length);
[[nodiscard]] int json_write_int64(json_writer* writer, int64_t value);
// A finite double in the shortest form that reads back to the same value; NaN and infinities
// are refused with JSON_ERR_RANGE.
[[nodiscard]] int json_write_double(json_writer* writer, double value);
[[nodiscard]] int json_write_bool(json_writer* writer, int value);
[[nodiscard]] int json_write_null(json_writer* writer);
// A copy of a parsed value with everything inside it (numbers keep their text), walked without
// recursion.
[[nodiscard]] int json_write_value(json_writer* writer, const json_value* value);

// The finished document's text (NUL-terminated) and its length in `*length` (when not null);
// null while the document is incomplete or after an error. Stays valid until the writer is
// freed.
[[nodiscard]] const char* json_writer_text(const json_writer* writer, size_t* length);
