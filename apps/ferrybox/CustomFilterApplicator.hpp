// The pattern matcher behind the upload and download file filters: shell-style patterns over
// relative paths, and the include/exclude decision of a list of filter entries.
#ifndef FERRYBOX_APP_CUSTOMFILTERAPPLICATOR_HPP
#define FERRYBOX_APP_CUSTOMFILTERAPPLICATOR_HPP

#include <string>
#include <string_view>
#include <vector>

namespace Halvoric::Qrv {

// Stateless; every operation may be called from any thread at the same time.
class CustomFilterApplicator {
 public:
  // Every "\" becomes "/".
  static std::string normalizePathSlashesToForward(std::string path);
  // Appends "/" unless the text already ends with one. Requires a non-empty text.
  static std::string forceTrailingSlash(std::string path);

  // Whole-text, byte-wise, case-sensitive match:
  //   *      any run of characters ("/" included); several in a row count as one
  //   ?      any one character
  //   \c     the character c; a "\" ending the pattern matches a "\"
  //   [...]  one character of a set: "!" or "^" first negates; a "]" right after the opening
  //          (or after the negation mark) closes an empty set, which matches any character;
  //          "\c" inside stands for c; a-b is a range when both ends are digits, both lower-case
  //          or both upper-case letters and b >= a, otherwise "-" is a member; a set without its
  //          "]" makes the whole match fail
  //   other  itself
  // Runs in O(pattern x text) time: a later "*" supersedes the retry point of an earlier one,
  // which loses no match because "*" also matches "/".
  static bool matchPattern(std::string_view pattern, std::string_view text);

  // True ("send") for an empty list. Otherwise every entry whose pattern (the entry without its
  // first character) matches path sets the decision: kind "E" excludes, kind "C" includes, any
  // other kind changes nothing. A path no entry matches is sent.
  static bool applyFilesFilter(std::string_view path, const std::vector<std::string>& entries);
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_APP_CUSTOMFILTERAPPLICATOR_HPP
