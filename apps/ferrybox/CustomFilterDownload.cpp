/*
 * Filters a download's manifest. The constructor registers handleDownloadFileFilter as the
 * manifest callback, cleans the download folder and picks one pattern list. For each entry, the
 * callback cuts the name down to its part under the folder, drops the downloaded item's own first
 * component and matches the rest with CustomFilterApplicator. Two atomic counters record the
 * entries let through and those left out, so filtersLeftEverythingOut can be read while engine
 * threads are still calling the callback.
 */
#include "CustomFilterDownload.hpp"

#include <vector>

#include "util/fn_rtns.hpp"

namespace Halvoric::Qrv {

CustomFilterDownload::CustomFilterDownload(const std::vector<std::string>& configFilter,
                                           const std::vector<std::string>& commandFilter,
                                           const std::string& downloadFolder)
    : _filesConfigFilter(configFilter),
      _filesCommandFilter(commandFilter),
      _downloadFolder(downloadFolder) {
  _handle->getLogger().xferlog(
      true, "Download file filters were specified: Setting callback to CustomFilterDownload.\n");
  setManifestControl([this](const FileManifestEntry& entry, unsigned int disposition) {
    return handleDownloadFileFilter(entry, disposition);
  });
  normalizeDownloadFolder();
  setFilesFilter();
}

void CustomFilterDownload::normalizeDownloadFolder() {
  // The engine names entries under its cleaned form of the folder; clean it the same way so
  // that "/data//in/" still holds "/data/in/a.txt".
  std::vector<char> buffer(_downloadFolder.size() + 2);
  const int rc = fn_clean(_downloadFolder.c_str(), buffer.data(), buffer.size(), FN_DROP_TRAILING);
  // When fn_clean returns a negative result, the fallback only turns "\" into "/".
  std::string cleaned =
      rc >= 0 ? std::string(buffer.data(), static_cast<std::size_t>(rc))
              : CustomFilterApplicator::normalizePathSlashesToForward(_downloadFolder);
  // The engine puts downloads into "/" when no folder is given.
  _downloadFolder = CustomFilterApplicator::forceTrailingSlash(cleaned.empty() ? "/" : cleaned);
}

void CustomFilterDownload::setFilesFilter() {
  // The command-line entries replace the configuration's entries whenever there are any; the two
  // lists are never merged.
  _filesFilter = _filesCommandFilter.empty() ? _filesConfigFilter : _filesCommandFilter;
}

std::string CustomFilterDownload::adjustSourcePathAlignment(const std::string& path) {
  const std::size_t slash = path.find('/');
  // This drops the first component, which is the downloaded item's own name: "photos/2020/a.jpg"
  // becomes "2020/a.jpg". A name with no "/" (a file directly in the folder) stays whole, for
  // example "notes.txt".
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string CustomFilterDownload::getPatternAlignedContainerFilePath(
    const FileManifestEntry& entry) {
  const std::string name =
      CustomFilterApplicator::normalizePathSlashesToForward(entry.getFileName());
  // compare returns 0 only when the name starts with the whole folder text, including its trailing
  // "/".
  if (name.compare(0, _downloadFolder.size(), _downloadFolder) != 0) {
    _handle->getLogger().xferlog(
        true,
        "Warning: A FileManifestEntry is pointing at a download folder different than the one "
        "specified by the user: \"%s\". This should not be possible, or allowed. The entry will "
        "be skipped.\n",
        name.c_str());
    return std::string();
  }
  return adjustSourcePathAlignment(name.substr(_downloadFolder.size()));
}

std::uint32_t CustomFilterDownload::handleDownloadFileFilter(
    const FileManifestEntry& entry, std::uint32_t prefilterFileDisposition) {
  try {
    // An entry the engine already skips counts as let through without any matching. This keeps
    // filtersLeftEverythingOut false when everything was simply up to date.
    if (prefilterFileDisposition == DISPOSITION_SKIP) {
      ++_letThrough;  // selected, and already up to date
      return DISPOSITION_SKIP;
    }
    const std::string aligned = getPatternAlignedContainerFilePath(entry);
    // An entry outside the folder is skipped but is counted in neither counter.
    if (aligned.empty())
      return DISPOSITION_SKIP;
    if (!CustomFilterApplicator::applyFilesFilter(aligned, _filesFilter)) {
      ++_leftOut;
      return DISPOSITION_SKIP;
    }
    ++_letThrough;
    return DISPOSITION_TRANSFER;
  } catch (...) {
    return DISPOSITION_SKIP;  // never let a failure reach the engine; nothing is written
  }
}

}  // namespace Halvoric::Qrv
