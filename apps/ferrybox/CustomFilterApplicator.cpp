#include "CustomFilterApplicator.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace Halvoric::Qrv {

namespace {

enum class SetResult { Match, NoMatch, Unterminated };

bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool isLower(unsigned char c) {
  return c >= 'a' && c <= 'z';
}
bool isUpper(unsigned char c) {
  return c >= 'A' && c <= 'Z';
}

bool sameRangeClass(unsigned char a, unsigned char b) {
  return (isDigit(a) && isDigit(b)) || (isLower(a) && isLower(b)) || (isUpper(a) && isUpper(b));
}

// Matches one character against the set whose opening "[" is at pattern[open]. On Match and
// NoMatch, `next` is the index just after the closing "]".
SetResult matchSet(std::string_view pattern, std::size_t open, unsigned char c, std::size_t& next) {
  std::size_t i = open + 1;
  bool negated = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negated = true;
    ++i;
  }
  if (i < pattern.size() && pattern[i] == ']') {
    // An empty set matches any one character, negated or not.
    next = i + 1;
    return SetResult::Match;
  }
  bool found = false;
  while (i < pattern.size() && pattern[i] != ']') {
    unsigned char member = static_cast<unsigned char>(pattern[i]);
    if (member == '\\' && i + 1 < pattern.size()) {
      ++i;
      member = static_cast<unsigned char>(pattern[i]);
    }
    if (!found) {
      if (std::isalnum(member) != 0 && i + 2 < pattern.size() && pattern[i + 1] == '-') {
        const auto last = static_cast<unsigned char>(pattern[i + 2]);
        if (last >= member && sameRangeClass(member, last)) {
          found = c >= member && c <= last;
          i += 3;
          continue;
        }
      }
      found = c == member;
    }
    ++i;
  }
  if (i >= pattern.size())
    return SetResult::Unterminated;
  next = i + 1;
  return found != negated ? SetResult::Match : SetResult::NoMatch;
}

}  // namespace

std::string CustomFilterApplicator::normalizePathSlashesToForward(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string CustomFilterApplicator::forceTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/')
    path.push_back('/');
  return path;
}

bool CustomFilterApplicator::matchPattern(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  // Retry point of the last "*": the pattern index after it and the text index it has reached.
  std::size_t starPattern = std::string_view::npos;
  std::size_t starText = 0;
  while (true) {
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*')
        ++p;
      if (p == pattern.size())
        return true;  // a trailing "*" takes the rest of the text
      starPattern = p;
      starText = t;
      continue;
    }
    if (t == text.size()) {
      // Only a run of "*" could still match the empty rest; that case returned above.
      return p == pattern.size();
    }
    bool matched = false;
    std::size_t nextP = p + 1;
    if (p < pattern.size()) {
      const auto c = static_cast<unsigned char>(text[t]);
      switch (pattern[p]) {
        case '?':
          matched = true;
          break;
        case '\\':
          if (p + 1 < pattern.size()) {
            matched = c == static_cast<unsigned char>(pattern[p + 1]);
            nextP = p + 2;
          } else {
            matched = c == '\\';
          }
          break;
        case '[': {
          const SetResult r = matchSet(pattern, p, c, nextP);
          if (r == SetResult::Unterminated)
            return false;  // the same set is reached again on every retry
          matched = r == SetResult::Match;
          break;
        }
        default:
          matched = c == static_cast<unsigned char>(pattern[p]);
          break;
      }
    }
    if (matched) {
      p = nextP;
      ++t;
      continue;
    }
    if (starPattern == std::string_view::npos)
      return false;
    // Let the last "*" take one more character and retry from just after it.
    if (++starText > text.size())
      return false;
    p = starPattern;
    t = starText;
  }
}

bool CustomFilterApplicator::applyFilesFilter(std::string_view path,
                                              const std::vector<std::string>& entries) {
  bool send = true;
  for (const std::string& entry : entries) {
    if (entry.empty())
      continue;
    const char kind = entry.front();
    if (kind != 'E' && kind != 'C')
      continue;
    if (matchPattern(std::string_view(entry).substr(1), path))
      send = kind == 'C';
  }
  return send;
}

}  // namespace Halvoric::Qrv
