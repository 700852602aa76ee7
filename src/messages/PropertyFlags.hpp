// Key classes of the engine properties (which keys are sent to the server, logged, multi-line),
// newline conversion, the ITC parameter table derived from the configuration table, parsers of
// the enumerated property values, and masking of secret values for display.
//
// Key comparisons are case-insensitive over at most 128 characters, against full key names
// (PROPERTY_KEY_PREFIX + name). Every function may be called from any thread.
#ifndef FERRYBOX_MESSAGES_PROPERTYFLAGS_HPP
#define FERRYBOX_MESSAGES_PROPERTYFLAGS_HPP

#include <cstddef>
#include <string>
#include <string_view>

#include "messages/varsub.hpp"

// Longest value convertNewline accepts.
#define CONVERT_NEWLINE_MAX 0x40000000u

// What a masked value is shown as.
#define PROPERTY_MASKED_VALUE "********"

// Non-zero when the key may be sent to the server (everything but file_crypt_config and
// servers). 0 for a null key.
int isITCparam(const char* key);

// Non-zero when the key's value may be written to a log, trace or console line: 0 for
// password, api_key, service_data, storage.config and file_crypt_config, and for a null key.
int isLoggable(const char* key);

// Non-zero for keys whose values are multi-line: ca_certificate, url_list, files.
int isNewlineVariable(const char* key);

// Replaces every line break of value by the three characters backslash, backslash, n. A CR or
// an LF is one line break; an LF directly behind it belongs to the same break (CR LF and LF LF
// count once). On a result > 0, *out receives a new text allocated with malloc, which the
// caller frees with free(). Returns the number of breaks converted; 0 when there is none
// (*out = nullptr, nothing allocated); -1 for a missing value or out, a value longer than
// maxLength (at most CONVERT_NEWLINE_MAX is honoured), or no memory (*out = nullptr).
int convertNewline(const char* value, char** out, size_t maxLength);

// Byte-level form of convertNewline over any bytes (a NUL byte is copied like any other).
// out receives the converted text (the value unchanged when it has no break). Returns the
// number of breaks, or -1 (out cleared) for a value longer than maxLength. Throws
// std::bad_alloc.
int convertNewlineBytes(std::string_view value, std::string& out,
                        size_t maxLength = CONVERT_NEWLINE_MAX);

// Creates the ITC parameter table from the configuration table: every variable whose name
// begins with the exact (case-sensitive) PROPERTY_KEY_PREFIX and that isITCparam accepts is
// copied, the values of newline variables converted by convertNewline. Every copied variable is
// protected (VAR_ATTR_PROTECTED): keys that came from the configuration can afterwards be
// neither overwritten nor removed in the ITC table (a server may add keys, never replace
// these), and the ITC table's environment fallback of substitution is off. Returns the new
// table (owned by the caller, freed with var_term), or nullptr when configTable is null or the
// copy fails (nothing is left allocated).
vartable* generate_itc_parameters(vartable* configTable);

// The value as it may be displayed: value itself when isLoggable(key), else
// PROPERTY_MASKED_VALUE. A null value stays null.
const char* displayValue(const char* key, const char* value);

// As var_enum, for display: passes "name=value" with the value replaced by
// PROPERTY_MASKED_VALUE for keys that isLoggable refuses. Use this, never var_enum, for any
// dump, log or trace of a table.
int var_enum_display(vartable* vt, VAR_ENUM_RTN rtn, void* context);

// Parsers of enumerated property values (case-insensitive, whole word).
// mode: "send" -> 0 (TRANSFER_SEND), "receive" -> 1 (TRANSFER_RECEIVE), else (null too) -1.
int prop_parse_mode(const char* value);
// encrypt: "strong" -> 0, "none" -> 1, "unsigned" -> 2 (the channel encryption modes); null
// (absent) -> 0; any other value -> -1.
int prop_parse_encrypt(const char* value);
// dir_handling_mode: "path" -> 0, "full" -> 1, "flat" -> 2; anything else -> 0.
int prop_parse_dir_handling(const char* value);
// file_collision_handling: "overwrite" -> 0, "version" -> 1; anything else -> 0.
int prop_parse_collision_handling(const char* value);

#endif  // FERRYBOX_MESSAGES_PROPERTYFLAGS_HPP
