// Variable table: a small, thread-safe, string-keyed store of named text values.
//
// Every transfer setting reaches the engine as a named text value in one of these tables (the
// configuration table filled by the library, and the ITC parameter table derived from it that
// is sent to the server at channel log-on). Names and values are NUL-terminated byte strings;
// name comparison is exact and case-sensitive.
//
// Storage: every distinct text (name or value) is stored once, in memory that never moves and
// is never rewritten or freed before var_term. Consequently:
//   - a pointer returned by var_get / var_get_ex stays valid and unchanged until var_term, while
//     the table grows, while other keys are set, and also after the same key is set again,
//     appended to or unset (the variable then yields a different pointer; the old text is left
//     as it was). Callers may read such a pointer without holding any lock.
//   - replacing a value never releases the old text: memory grows with the total size of the
//     distinct texts ever stored in the table. Tables live for one transfer attempt.
//
// Attributes: every variable carries 32 attribute bits. Bit 0 (VAR_ATTR_PROTECTED) marks the
// variable as protected: from then on it can be neither changed nor removed (set, append, unset
// and purge leave it alone). Attributes are stored by var_set_ex / var_append.
//
// Locking: every operation but var_init and var_term holds the table's recursive lock (engine
// thread layer) for its whole duration, so any thread may call them concurrently. Callbacks
// of var_enum / var_enum_ex run under that lock; they may call back into the same table.
// var_term takes no lock: only the owner calls it, once no other thread uses the table.
//
// With no table (nullptr), var_get / var_get_ex read the process environment, and var_subst
// without a table substitutes environment variables.
#ifndef FERRYBOX_MESSAGES_VARSUB_HPP
#define FERRYBOX_MESSAGES_VARSUB_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

// Opaque table handle.
struct vartable;

// Attribute bit 0: the variable can be neither changed nor removed.
#define VAR_ATTR_PROTECTED 0x1u

// Number of hash buckets; a name's bucket is the low 11 bits of its cksum CRC-32.
#define VAR_HASH_BUCKETS 2048

// Substitution makes at most this many passes (values may hold references themselves).
#define VAR_SUBST_MAX_PASSES 16

// Creates an empty table with its own lock. Returns nullptr when memory or a lock is not
// available (nothing is left allocated). Any thread.
vartable* var_init(void);

// Frees the table and every text it holds; every pointer obtained from it becomes invalid.
// nullptr is ignored. Only the owner calls it, when no other thread uses the table.
void var_term(vartable* vt);

// Sets name to value with attributes 0. A missing (nullptr) or empty value removes the variable
// instead (var_unset). Returns 1 when set (or, for an empty value, when a value was removed),
// 0 otherwise (no table, empty or missing name, protected variable, no memory; the table is
// unchanged then).
int var_set(vartable* vt, const char* name, const char* value);

// Sets name to value and stores attributes on the variable. An empty value is stored as an
// empty (defined) value; a missing (nullptr) value removes the variable (var_unset). Returns 1
// when set, 0 when not (no table, empty or missing name, protected variable, no memory).
int var_set_ex(vartable* vt, const char* name, const char* value, uint32_t attributes);

// Appends value to the variable's current value (an undefined variable starts from the empty
// text) and stores attributes. Returns 1 when set, 0 when not (as var_set_ex; a missing value
// appends nothing and returns 0).
int var_append(vartable* vt, const char* name, const char* value, uint32_t attributes);

// Removes the variable's value (the name becomes undefined). Returns 1 when a value was
// removed; 0 for no table, an empty or missing name, an undefined or a protected variable.
int var_unset(vartable* vt, const char* name);

// The variable's value, or nullptr when it is undefined. The text is the stored text itself
// (see "Storage" above: valid until var_term). With vt == nullptr: getenv(name).
const char* var_get(vartable* vt, const char* name);

// As var_get; also stores the variable's attributes through attributes when it is not nullptr
// (0 for environment look-ups; left unchanged when the variable is undefined).
const char* var_get_ex(vartable* vt, const char* name, uint32_t* attributes);

// Replaces "%name%" references in input and writes the result (NUL-terminated) to out, which
// has room for outSize bytes. Returns the length of the result, or -1 when input is missing,
// is not shorter than outSize, or any pass would not fit in outSize - 1 bytes (out then holds a
// partial, NUL-terminated result), or on lock or memory failure.
//
// One pass scans for '%'; the candidate name runs to the next '%'. A defined name replaces the
// whole reference and scanning resumes after its closing '%'. Otherwise the text up to (not
// including) the closing '%' is kept and scanning resumes at that '%', which may open the next
// reference ("%%" is not an escape). A candidate holding the byte 0xFF (or, in var_subst_span,
// a NUL byte) is never looked up. Passes repeat on the previous pass's output while they make
// replacements, at most VAR_SUBST_MAX_PASSES times.
//
// Look-up: a name defined in the table; when the table does not define it and the table's
// environment fallback is on (see var_set_env_fallback), the process environment; with
// vt == nullptr, only the process environment.
int var_subst(vartable* vt, const char* input, char* out, int outSize);

// As var_subst, but with attrFilter != 0 only variables whose attributes share at least one bit
// with attrFilter are substituted (environment variables have attributes 0 and so never match
// a non-zero filter).
int var_subst_ex(vartable* vt, const char* input, char* out, int outSize, uint32_t attrFilter);

// As var_subst_ex over a byte range: input may hold any bytes (a NUL byte is copied like any
// other byte, and a candidate name holding one is not looked up). The result plus a NUL must
// fit in out. Returns the result's length or -1. Used by the fuzz target.
int var_subst_span(vartable* vt, std::string_view input, std::span<char> out, uint32_t attrFilter);

// Turns the environment fallback of substitution on (non-zero) or off for this table. On by
// default for tables from var_init; off for ITC parameter tables, whose values may come from
// the server. Returns 1, or 0 for no table.
int var_set_env_fallback(vartable* vt, int enabled);

// Enumeration callbacks. A non-zero result stops the walk.
typedef int (*VAR_ENUM_RTN)(void* context, const char* nameValue, uint32_t attributes);
typedef int (*VAR_ENUM_EX_RTN)(void* context, const char* name, const char* value,
                               uint32_t attributes, vartable* vt);

// Visits every defined variable in bucket order (bucket 0 to 2047, each chain by ascending name
// length; callers must not rely on this order) and passes "name=value" with its attributes.
// Returns the number of variables visited, or -1 when a callback returned non-zero, on lock or
// memory failure, or for no table.
int var_enum(vartable* vt, VAR_ENUM_RTN rtn, void* context);

// As var_enum, passing name and value separately, with the attributes and the table.
int var_enum_ex(vartable* vt, VAR_ENUM_EX_RTN rtn, void* context);

// Removes the value of every variable whose attributes equal attributes (exact != 0) or share
// at least one bit with attributes (exact == 0). Protected variables are left alone. Returns the
// number of values removed, or -1 for no table or a lock failure.
int var_purge_by_attr(vartable* vt, uint32_t attributes, int exact);

// The POSIX cksum CRC-32 of a byte range (polynomial 0x04C11DB7, most significant bit first,
// the length appended byte by byte from its low byte, final complement) of the shared CRC
// utility (crc_block): the bucket hash.
uint32_t var_cksum(std::string_view text);

// Owning handle for C++ callers: frees the table with var_term when it goes out of scope.
// Release it (release()) when ownership passes to an engine session.
struct VarTableDeleter {
  void operator()(vartable* vt) const noexcept { var_term(vt); }
};
using VarTablePtr = std::unique_ptr<vartable, VarTableDeleter>;

#endif  // FERRYBOX_MESSAGES_VARSUB_HPP
