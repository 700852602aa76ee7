// Manifest names: mapping, splitting, comparison, safety checks and derived file names.
#include "engine/cte_names.hpp"

#include <cstdio>
#include <cstring>

#include "engine/cte_session_internal.hpp"
#include "util/fn_rtns.hpp"

namespace {

// Splits and joins the config-file list string, maps target paths to manifest names, checks names
// for control characters and unsafe relative paths, compares requested and received names, and
// builds derived file names. cte_manifest_name runs cte_map_file_name first and then
// cte_clean_name, so a name is mapped before it is cleaned, and the length limit is checked at
// both steps. Name comparison ignores ASCII case and accepts an underscore where the request had a
// replaceable character. The remaining helpers work on the text after the last '/' in a path.
constexpr std::string_view kSep3 = "\\\\n";  // backslash, backslash, n
constexpr std::string_view kSep2 = "\\n";    // backslash, n

char lower_char(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool replaceable(char c) {
  return c == ' ' || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' ||
         c == '|';
}

std::string_view last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<std::string> cte_split_config_files(std::string_view value) {
  std::vector<std::string> names;
  std::string_view sep = "\n";
  // The three-character separator is tested first because any value containing it also contains
  // the two-character one. Splitting "a\\nb" (two backslashes) on kSep2 would yield "a\" with a
  // stray backslash.
  if (value.find(kSep3) != std::string_view::npos) {
    sep = kSep3;
  } else if (value.find(kSep2) != std::string_view::npos) {
    sep = kSep2;
  }
  size_t start = 0;
  // Using <= lets a value with no separator, or a trailing piece, still be read. After the last
  // piece, start moves past size() and the loop ends. Empty pieces are dropped, so "a\nb\n" gives
  // "a" and "b". Each name is cut to CTE_NAME_MAX bytes.
  while (start <= value.size()) {
    size_t end = value.find(sep, start);
    if (end == std::string_view::npos)
      end = value.size();
    std::string_view name = value.substr(start, end - start);
    if (!name.empty())
      names.emplace_back(name.substr(0, CTE_NAME_MAX));
    start = end + sep.size();
  }
  return names;
}

// Joining always uses kSep3, so a later split recovers the same list unless a name is empty or
// contains the separator.
std::string cte_join_config_files(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0)
      out += kSep3;
    out += names[i];
  }
  return out;
}

bool cte_clean_name(std::string_view name, std::string& out) {
  std::string input(name);
  char buffer[FN_MAX_PATH];
  const int rc = fn_clean(input.c_str(), buffer, sizeof buffer, FN_DROP_TRAILING);
  // On FN_TRUNCATED the buffer still holds text, so out receives the truncated name while the
  // function returns false. Any other negative code clears out.
  if (rc < 0 && rc != FN_TRUNCATED) {
    out.clear();
    return false;
  }
  out.assign(buffer);
  return rc >= 0;
}

bool cte_clean_setting(const char* value, bool dropLeading, std::string& out) {
  out.clear();
  if (value == nullptr)
    return false;
  std::string_view v(value);
  // Trailing slashes and backslashes are always removed. Leading ones are removed only when
  // dropLeading is set, and this happens before the raw length check.
  while (!v.empty() && (v.back() == '/' || v.back() == '\\'))
    v.remove_suffix(1);
  if (dropLeading) {
    while (!v.empty() && (v.front() == '/' || v.front() == '\\'))
      v.remove_prefix(1);
  }
  if (v.empty() || v.size() > CTE_NAME_MAX)
    return false;
  std::string cleaned;
  // The raw text is limited to CTE_NAME_MAX, and the cleaned result to CTE_SETTING_NAME_MAX.
  if (!cte_clean_name(v, cleaned) || cleaned.empty() || cleaned.size() > CTE_SETTING_NAME_MAX) {
    return false;
  }
  out = std::move(cleaned);
  return true;
}

bool cte_path_has_prefix(std::string_view path, std::string_view prefix) {
  if (prefix.empty() || path.size() < prefix.size())
    return false;
  if (path.compare(0, prefix.size(), prefix) != 0)
    return false;
  if (path.size() == prefix.size())
    return true;
  // A match must end on a path component boundary. "/data" matches "/data/x" but not "/database".
  // A prefix that ends in '/' matches directly.
  return prefix.back() == '/' || path[prefix.size()] == '/';
}

// Returns 0 when no mapping applies (DIR_FULL, or no '/' in the name), -1 when the result exceeds
// CTE_NAME_MAX, and 1 with out set otherwise. Example: with strip "/in" and subfolder "s",
// "/in/a/b.txt" becomes "a/b.txt" and then "s/a/b.txt".
int cte_map_file_name(const cte_name_map_config& cfg, std::string_view name, std::string& out,
                      const MIOB* miob) {
  out.clear();
  if (cfg.dirMode == DIR_FULL)
    return 0;
  if (name.find('/') == std::string_view::npos)
    return 0;
  std::string mapped;
  if (!cfg.stripTargetPrefix.empty() && cte_path_has_prefix(name, cfg.stripTargetPrefix)) {
    std::string_view rest = name.substr(cfg.stripTargetPrefix.size());
    while (!rest.empty() && rest.front() == '/')
      rest.remove_prefix(1);
    mapped.assign(rest);
  } else {
    if (!cfg.stripTargetPrefix.empty()) {
      const std::string prefix = cfg.stripTargetPrefix;
      const std::string file(name);
      MIOB_TRACE(miob, "Strip target prefix %s is not part of path for file %s\n", prefix.c_str(),
                 file.c_str());
    }
    // When the prefix does not match, only the text after the last '/' is kept.
    mapped.assign(last_component(name));
  }
  if (!cfg.targetFileName.empty())
    mapped = cfg.targetFileName;
  if (!cfg.subfolder.empty())
    mapped = cfg.subfolder + "/" + mapped;
  if (mapped.size() > CTE_NAME_MAX)
    return -1;
  out = std::move(mapped);
  return 1;
}

bool cte_manifest_name(const cte_name_map_config& cfg, std::string_view name, std::string& out,
                       const MIOB* miob) {
  std::string mapped;
  const int rc = cte_map_file_name(cfg, name, mapped, miob);
  if (rc < 0)
    return false;
  // When nothing was mapped, targetFileName and subfolder are applied to the whole original name.
  if (rc == 0) {
    mapped = cfg.targetFileName.empty() ? std::string(name) : cfg.targetFileName;
    if (!cfg.subfolder.empty())
      mapped = cfg.subfolder + "/" + mapped;
  }
  if (mapped.size() > CTE_NAME_MAX)
    return false;
  return cte_clean_name(mapped, out);
}

bool cte_name_has_control(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // Catches the C0 controls and DEL.
    if (c < 0x20 || c == 0x7f)
      return true;
    // U+0080..U+009F in UTF-8: 0xC2 followed by 0x80..0x9F.
    if (c == 0xc2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f)
        return true;
    }
  }
  return false;
}

std::string cte_printable_name(std::string_view name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // c1 marks a two-byte UTF-8 C1 control, so the pair is escaped as one code point rather than
    // as two bytes.
    const bool c1 = c == 0xc2 && i + 1 < name.size() &&
                    static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9f;
    if (c < 0x20 || c == 0x7f || c == '\\') {
      // Backslashes are doubled so they cannot be confused with the escapes. For example, byte
      // 0x0a becomes "\x0a".
      out += c == '\\' ? std::string("\\\\") : std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    } else if (c1) {
      const auto n = static_cast<unsigned char>(name[++i]);
      out += std::string("\\u00") + kHex[n >> 4] + kHex[n & 15];
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool cte_name_is_safe(std::string_view name) {
  if (name.empty() || cte_name_has_control(name))
    return false;
  const std::string text(name);
  return fn_is_safe_relative(text.c_str()) != 0;
}

// Returns 1 only when both names have the same length and each position matches ignoring ASCII
// case, or holds a replaceable character in request and '_' in received. "A B.txt" matches
// "a_b.txt", but not the other way round.
int isSameFile(const char* request, const char* received) {
  if (request == nullptr || received == nullptr)
    return 0;
  const size_t n = std::strlen(request);
  if (std::strlen(received) != n)
    return 0;
  for (size_t i = 0; i < n; ++i) {
    if (lower_char(request[i]) == lower_char(received[i]))
      continue;
    if (replaceable(request[i]) && received[i] == '_')
      continue;
    return 0;
  }
  return 1;
}

bool cte_has_replaceable_char(std::string_view name) {
  for (char c : name) {
    if (replaceable(c))
      return true;
  }
  return false;
}

std::string cte_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = lower_char(c);
  return out;
}

void cte_split_extension(std::string_view base, std::string& stem, std::string& ext,
                         bool& hasExtension) {
  // Splits at the last dot. "a.tar.gz" gives stem "a.tar" and extension "gz". For "a."
  // hasExtension is true with an empty extension, so cte_collision_name keeps the dot.
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) {
    stem.assign(base);
    ext.clear();
    hasExtension = false;
    return;
  }
  stem.assign(base.substr(0, dot));
  ext.assign(base.substr(dot + 1));
  hasExtension = true;
}

std::string cte_collision_name(std::string_view stem, std::string_view ext, bool hasExtension,
                               int version) {
  std::string out(stem);
  // Version 0 leaves the name unchanged. "report", "pdf" and version 2 give "report (2).pdf".
  if (version > 0)
    out += " (" + std::to_string(version) + ")";
  if (hasExtension) {
    out += '.';
    out += ext;
  }
  return out;
}

std::string cte_replace_last_component(std::string_view path, std::string_view last) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos)
    return std::string(last);
  std::string out(path.substr(0, slash + 1));
  out += last;
  return out;
}

std::string cte_parent_path(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos)
    return std::string();
  // A name directly under the root has "/" as its parent.
  if (slash == 0)
    return std::string("/");
  return std::string(path.substr(0, slash));
}

int make_filename(const char* path, const char* prefix, char* out, size_t size) {
  if (path == nullptr || prefix == nullptr || out == nullptr || size == 0)
    return 0;
  const char* slash = std::strrchr(path, '/');
  // dirLen includes the slash, so "/tmp/a.txt" with prefix "." becomes "/tmp/.a.txt". The +1
  // reserves space for the terminator. On overflow, out is set to an empty string and 0 is
  // returned.
  const size_t dirLen = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
  const char* base = path + dirLen;
  const size_t need = dirLen + std::strlen(prefix) + std::strlen(base);
  if (need + 1 > size) {
    out[0] = '\0';
    return 0;
  }
  std::memcpy(out, path, dirLen);
  std::snprintf(out + dirLen, size - dirLen, "%s%s", prefix, base);
  return 1;
}
