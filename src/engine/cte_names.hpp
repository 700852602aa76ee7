// Names of manifest items: how local paths become manifest names, how requested download names
// are split, compared and matched, how received names are checked before they touch the local
// file system, and the names of collision versions and of work and checkpoint files.
//
// Everything here is pure text handling (no file system, no session, no locks) and may be
// called from any thread. Paths use "/" separators; every result fits the engine's path
// buffers (at most CTE_NAME_MAX bytes).
#ifndef FERRYBOX_ENGINE_CTE_NAMES_HPP
#define FERRYBOX_ENGINE_CTE_NAMES_HPP

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "messages/miob.hpp"

// Longest name or path kept (bytes, without the terminating NUL).
constexpr size_t CTE_NAME_MAX = 4095;
// Longest subfolder / target file name setting that is used (longer ones are ignored).
constexpr size_t CTE_SETTING_NAME_MAX = 4094;

// The settings that decide manifest names.
struct cte_name_map_config {
  int dirMode = 0;                // DIR_HANDLING_MODES (DIR_PATH 0, DIR_FLAT 1, DIR_FULL 2)
  std::string stripTargetPrefix;  // cleaned; empty: none
  std::string targetFileName;     // from cte_clean_setting; empty: none
  std::string subfolder;          // from cte_clean_setting (leading separators dropped too)
};

// Splits a multi-line `files` value into names. The separator is decided once for the whole
// value: the three characters backslash, backslash, 'n' when they appear anywhere in it, else
// the two characters backslash, 'n' when they appear, else a line feed. Empty names are
// skipped; each name is cut to CTE_NAME_MAX bytes.
std::vector<std::string> cte_split_config_files(std::string_view value);
// Joins names with the three-character separator.
std::string cte_join_config_files(const std::vector<std::string>& names);

// Cleans a path (every "\" becomes "/", runs of separators become one, a trailing separator is
// dropped). False when the cleaned path would be longer than CTE_NAME_MAX (out then holds the
// cut form).
bool cte_clean_name(std::string_view name, std::string& out);

// Cleans a name-like setting (target_file_name, subfolder): trailing separators removed (and
// leading ones when dropLeading), cleaned; a value that ends up empty or longer than
// CTE_SETTING_NAME_MAX counts as not set (returns false, out cleared).
bool cte_clean_setting(const char* value, bool dropLeading, std::string& out);

// 1 when `prefix` is a leading run of whole components of `path`: path equals prefix, or
// continues with "/" right after it. Case-sensitive. An empty prefix never matches.
bool cte_path_has_prefix(std::string_view path, std::string_view prefix);

// Maps a local (or requested) name to its manifest name.
//   DIR_PATH, DIR_FLAT: a name without "/" has no mapping. With a strip prefix that is a
//     component prefix of the name, the mapping is the rest after the prefix and its "/" (empty
//     when the name equals the prefix); otherwise the last component (traced through miob when
//     a prefix was set).
//   DIR_FULL: no mapping on this platform.
// A mapping is then replaced by targetFileName when set, and put below subfolder when set.
// Returns 1 with the mapping in out, 0 when there is no mapping, -1 when the result would be
// longer than CTE_NAME_MAX.
int cte_map_file_name(const cte_name_map_config& cfg, std::string_view name, std::string& out,
                      const MIOB* miob = nullptr);

// The manifest name of an upload name: its mapping, or (no mapping) targetFileName or the name
// itself put below subfolder; the result cleaned. False when it does not fit.
bool cte_manifest_name(const cte_name_map_config& cfg, std::string_view name, std::string& out,
                       const MIOB* miob = nullptr);

// 1 when a received name may be put below the destination folder: not empty, not absolute, no
// control character (cte_name_has_control), and no empty, "." or ".." component. Check names
// after cleaning them.
bool cte_name_is_safe(std::string_view name);
// True when `name` holds a control character: a byte below 0x20 (NUL, CR and LF included), DEL,
// or U+0080..U+009F written in UTF-8.
bool cte_name_has_control(std::string_view name);
// `name` for display: each control character written as a backslash, "x" or "u00" and two hex
// digits, and a backslash doubled, so that a name from outside can never act on a terminal or
// forge a line.
std::string cte_printable_name(std::string_view name);

// Request comparison: equal ignoring (ASCII) case, or of equal length and differing only where
// the request has one of blank, double quote, '*', ':', '<', '>', '?', '|' and the received name
// has '_'. Non-zero when the names match; null arguments never match.
int isSameFile(const char* request, const char* received);
// True when `name` holds a character that isSameFile may match against '_'.
bool cte_has_replaceable_char(std::string_view name);

// ASCII lower case.
std::string cte_lower(std::string_view text);

// Splits a base name at its last '.': stem before, extension after (hasExtension false and
// ext empty when there is no dot).
void cte_split_extension(std::string_view base, std::string& stem, std::string& ext,
                         bool& hasExtension);
// The collision candidate of a base name: version 0 is the name itself; version n > 0 is
// "stem (n).ext", or "stem (n)" without an extension.
std::string cte_collision_name(std::string_view stem, std::string_view ext, bool hasExtension,
                               int version);

// `path` with its last component replaced by `last` (the whole path when it has no "/").
std::string cte_replace_last_component(std::string_view path, std::string_view last);
// The folder part of `path` (before its last "/"); empty when it has none.
std::string cte_parent_path(std::string_view path);

#endif  // FERRYBOX_ENGINE_CTE_NAMES_HPP
