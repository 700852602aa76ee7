/*
 * Filters upload candidates. The constructor registers handleUploadFileFilter as the engine's
 * filter callback, picks one pattern list, records the current folder and rewrites each named file
 * or folder to its absolute form. For each candidate, the callback makes the path absolute the
 * same way and finds the longest named target that holds it. It then cuts that target off the
 * front and matches what is left with CustomFilterApplicator. The let-through and left-out
 * counters are atomic because engine threads update them while the owner may read
 * filtersLeftEverythingOut.
 */
#include "CustomFilterUpload.hpp"

#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace Halvoric::Qrv {

namespace fs = std::filesystem;

CustomFilterUpload::CustomFilterUpload(const std::vector<std::string>& configFilter,
                                       const std::vector<std::string>& commandFilter,
                                       const std::vector<std::string>& files)
    : _filesConfigFilter(configFilter), _filesCommandFilter(commandFilter), _targetFiles(files) {
  _handle->getLogger().xferlog(
      true, "Upload file filters were specified: Setting callback to CustomFilterUpload.\n");
  setFilterControl([this](const char* fileName) { return handleUploadFileFilter(fileName); });
  setFilesFilter();
  // setBasePath must run before normalizeTargetFiles. getCanonicalAbsolutePath calls
  // checkForMissingLeadChar, which reads _basePath.
  setBasePath();
  normalizeTargetFiles();
}

void CustomFilterUpload::setFilesFilter() {
  _filesFilter = _filesCommandFilter.empty() ? _filesConfigFilter : _filesCommandFilter;
}

void CustomFilterUpload::setBasePath() {
  // On a base such as C:\work the result is "C:/work".
  _basePath = CustomFilterApplicator::normalizePathSlashesToForward(fs::current_path().string());
}

void CustomFilterUpload::checkForMissingLeadChar(const std::string& path) const {
  // With a base that starts with "/", every absolute path must also start with "/".
  if (!_basePath.empty() && _basePath.front() == '/') {
    if (path.empty() || path.front() != '/')
      throw std::invalid_argument("\r\nUser provided an invalid source path: ");
    return;
  }
  // With a drive-letter base such as "C:/work", the path is only checked for ":" at index 1. A
  // base of neither form ends in runtime_error.
  if (_basePath.size() >= 3 && std::isalpha(static_cast<unsigned char>(_basePath[0])) != 0 &&
      _basePath[1] == ':' && _basePath[2] == '/') {
    if (path.size() < 3 || path[1] != ':')
      throw std::invalid_argument("\r\nUser provided an invalid source path: ");
    return;
  }
  throw std::runtime_error(
      "\r\nboost::filesystem::current_path() has provided an invalid path string: " + _basePath);
}

std::string CustomFilterUpload::getCanonicalAbsolutePath(const std::string& raw) {
  // lexically_normal removes "." and ".." as text without resolving links, so "/a/b/../c" becomes
  // "/a/c" even when b is a link.
  const fs::path absolute = fs::absolute(fs::path(raw)).lexically_normal();
  std::error_code ec;
  // fs::status follows links, so a link to a folder counts as a folder and gets the trailing "/".
  const fs::file_status status = fs::status(absolute, ec);
  if (ec || !fs::exists(status)) {
    throw fs::filesystem_error(
        "cannot find the file or folder", fs::path(raw),
        ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::string result = CustomFilterApplicator::normalizePathSlashesToForward(absolute.string());
  try {
    checkForMissingLeadChar(result);
  } catch (const std::invalid_argument& e) {
    // The message is thrown again with the raw path added, so the user sees the text they gave.
    throw std::invalid_argument(std::string(e.what()) + raw);
  }
  if (fs::is_directory(status))
    result = CustomFilterApplicator::forceTrailingSlash(result);
  return result;
}

void CustomFilterUpload::normalizeTargetFiles() {
  for (std::string& target : _targetFiles)
    target = getCanonicalAbsolutePath(target);
}

std::string CustomFilterUpload::getCorrespondingTargetFilesEntry(const std::string& path) const {
  const std::string* best = nullptr;
  for (const std::string& target : _targetFiles) {
    // A named folder (ending in "/") holds what lies below it; a named file only itself. The
    // test is by whole components: the folder /a/b/ never holds /a/bc.
    const bool holds = target.empty()         ? false
                       : target.back() == '/' ? path.compare(0, target.size(), target) == 0
                                              : path == target;
    // The longest holder wins. With the targets /a/ and /a/b/, the path /a/b/c.txt is aligned
    // against /a/b/ and matched as c.txt.
    if (holds && (best == nullptr || target.size() > best->size()))
      best = &target;
  }
  return best == nullptr ? std::string() : *best;
}

std::string CustomFilterUpload::getFileName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string CustomFilterUpload::getPatternAlignedLocalFilePath(const char* fileName) {
  const std::string local = getCanonicalAbsolutePath(fileName);
  const std::string target = getCorrespondingTargetFilesEntry(local);
  if (target.empty()) {
    _handle->getLogger().xferlog(
        true,
        "Warning: A file manifest candidate does not match any requested targets: \"%s\". This "
        "should not be possible. The candidate entry will not be added to the manifest.\n",
        fileName);
    return std::string();
  }
  // The chosen target is a prefix of local by the test in getCorrespondingTargetFilesEntry, so
  // this substr stays in range.
  std::string aligned = local.substr(target.size());
  // The result is empty when the candidate is the named file itself. It is then matched by its
  // last component, for example "/home/user/notes.txt" as "notes.txt".
  if (aligned.empty())
    aligned = getFileName(local);
  return aligned;
}

int CustomFilterUpload::handleUploadFileFilter(const char* fileName) {
  // A null name is left out and is counted nowhere.
  if (fileName == nullptr)
    return 0;
  try {
    const std::string aligned = getPatternAlignedLocalFilePath(fileName);
    if (aligned.empty())
      return 0;
    if (!CustomFilterApplicator::applyFilesFilter(aligned, _filesFilter)) {
      ++_leftOut;
      return 0;
    }
    ++_letThrough;
    return 1;
  } catch (const std::exception& e) {
    // Gone since the engine found it, or otherwise unusable: left out of the manifest.
    try {
      // Logging has its own try, so a failure while reporting still returns 0 and nothing is
      // thrown into the engine.
      _handle->getLogger().xferlog(true, "Warning: upload candidate \"%s\" left out: %s\n",
                                   fileName, e.what());
    } catch (...) {
    }
    return 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace Halvoric::Qrv
