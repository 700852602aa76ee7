/*
 * Normalizes, joins and absolutizes path text, checks names that come from elsewhere, and finds a
 * path's last component. Each writing function builds its result in a std::string through
 * cleanToString, which turns either separator into a single '/', and then hands it to store. store
 * copies as much as fits into the caller's buffer and reports truncation. Only fn_abspath reads
 * process state, the current directory through getcwd; it then resolves "." and ".." purely as
 * text.
 */
#include "util/fn_rtns.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

inline bool isSep(char c) {
  return c == '/' || c == '\\';
}

// Cleans `in` (length `n`) into a std::string (no length limit).
std::string cleanToString(const char* in, size_t n, int flags) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char c = in[i];
    // A run of separators collapses, because '/' is written only when the last output character is
    // not already '/', so "a//\b" becomes "a/b".
    if (isSep(c)) {
      if (out.empty() || out.back() != '/')
        out.push_back('/');
    } else {
      out.push_back(c);
    }
  }
  // The size() > 1 test keeps a lone "/" for the root, while "a/" becomes "a".
  if ((flags & FN_DROP_TRAILING) != 0 && out.size() > 1 && out.back() == '/')
    out.pop_back();
  return out;
}

int store(const std::string& text, char* buffer, size_t size) {
  // Keeps one byte for the terminator and never more than the engine's path size: size 1 keeps 0
  // characters, and size 10000 is capped at FN_MAX_PATH - 1 = 4095. Every caller has already
  // refused size 0.
  const size_t limit = (size < FN_MAX_PATH ? size : FN_MAX_PATH) - 1;
  const size_t kept = text.size() < limit ? text.size() : limit;
  std::memcpy(buffer, text.data(), kept);
  buffer[kept] = '\0';
  // A cut result still leaves a terminated prefix in the buffer, but the caller gets FN_TRUNCATED
  // instead of the length.
  return kept == text.size() ? static_cast<int>(kept) : FN_TRUNCATED;
}

}  // namespace

int fn_clean(const char* path, char* buffer, size_t size, int flags) {
  if (path == nullptr || buffer == nullptr || size == 0)
    return FN_BAD_ARG;
  // The copy makes cleaning in place safe.
  return store(cleanToString(path, std::strlen(path), flags), buffer, size);
}

int fn_join(const char* dir, const char* name, char* buffer, size_t size) {
  if (dir == nullptr || name == nullptr || buffer == nullptr || size == 0)
    return FN_BAD_ARG;
  std::string joined(dir);
  // An empty dir adds no separator, so name stays as given; "a/" with "/b" gives "a///b", which
  // cleaning collapses to "a/b".
  if (!joined.empty())
    joined.push_back('/');  // doubled separators collapse below
  joined.append(name);
  return store(cleanToString(joined.data(), joined.size(), FN_DROP_TRAILING), buffer, size);
}

int fn_abspath(const char* path, char* buffer, size_t size) {
  if (path == nullptr || buffer == nullptr || size == 0)
    return FN_BAD_ARG;
  std::string full;
  // An empty path has '\0' first, so it is also put after the current directory.
  if (!isSep(path[0])) {
    // With a null buffer getcwd allocates the text itself, so it is copied and then released with
    // free.
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr)
      return FN_NO_CWD;
    full = cwd;
    std::free(cwd);
    full.push_back('/');
  }
  full.append(path);
  const std::string cleaned = cleanToString(full.data(), full.size(), FN_DROP_TRAILING);

  // Resolve "." and ".." component by component.
  std::vector<std::string> parts;
  // At this point cleaned always begins with '/': it starts either with the absolute current
  // directory or with a path separator that cleaning turned into '/'.
  size_t pos = 1;  // cleaned starts with "/"
  while (pos <= cleaned.size()) {
    size_t next = cleaned.find('/', pos);
    if (next == std::string::npos)
      next = cleaned.size();
    const std::string part = cleaned.substr(pos, next - pos);
    // A ".." at the root has nothing to remove and is dropped, so "/../a" gives "/a", and
    // "/a/./b/../c" gives "/a/c".
    if (part == "..") {
      if (!parts.empty())
        parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::string result;
  for (const auto& part : parts) {
    result.push_back('/');
    result.append(part);
  }
  // When every component cancels out, as in "/a/..", the result is the root "/".
  if (result.empty())
    result = "/";
  return store(result, buffer, size);
}

int fn_is_safe_relative(const char* name) {
  if (name == nullptr || *name == '\0' || isSep(*name))
    return 0;
  const char* start = name;
  for (const char* p = name;; ++p) {
    // CR or LF anywhere makes the name unsafe, even inside an otherwise valid component.
    if (*p == '\r' || *p == '\n')
      return 0;
    if (*p == '\0' || isSep(*p)) {
      const size_t length = static_cast<size_t>(p - start);
      // An empty component comes from a doubled separator ("a//b") or a trailing one ("a/"), and
      // either one refuses the name.
      if (length == 0)
        return 0;
      if (length == 1 && start[0] == '.')
        return 0;
      if (length == 2 && start[0] == '.' && start[1] == '.')
        return 0;
      if (*p == '\0')
        return 1;
      start = p + 1;
    }
  }
}

const char* fn_last_component(const char* path) {
  if (path == nullptr)
    return nullptr;
  const char* last = path;
  // last moves past each separator, so "dir/file" gives "file" and "dir/" gives the empty text at
  // its end.
  for (const char* p = path; *p != '\0'; ++p)
    if (isSep(*p))
      last = p + 1;
  return last;
}
