// A download whose manifest entries pass the user's include/exclude patterns before they are
// transferred.
#ifndef FERRYBOX_APP_CUSTOMFILTERDOWNLOAD_HPP
#define FERRYBOX_APP_CUSTOMFILTERDOWNLOAD_HPP

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "CustomFilterApplicator.hpp"
#include "library/FileManifestEntry.hpp"
#include "library/Transfer.hpp"

namespace Halvoric::Qrv {

// The engine names each entry by its local path under the download folder; the patterns see it
// without the folder and without the downloaded item's own name: with the folder /data/ the
// entry /data/photos/2020/a.jpg is matched as 2020/a.jpg and /data/notes.txt as notes.txt.
// The manifest callback runs on engine threads, only reads what the constructor fixed and never
// throws into the engine.
class CustomFilterDownload : public Download {
 public:
  static constexpr std::uint32_t DISPOSITION_SKIP = 1;
  static constexpr std::uint32_t DISPOSITION_TRANSFER = 2;

  CustomFilterDownload(const std::vector<std::string>& configFilter,
                       const std::vector<std::string>& commandFilter,
                       const std::string& downloadFolder);

  // 1 (skip) when the engine already skips the entry, when it lies outside the download folder
  // or when the patterns leave it out; otherwise 2 (transfer).
  std::uint32_t handleDownloadFileFilter(const FileManifestEntry& entry,
                                         std::uint32_t prefilterFileDisposition);
  // The entry as the patterns see it; empty (with a warning in the transfer's log) when it does
  // not lie under the download folder.
  std::string getPatternAlignedContainerFilePath(const FileManifestEntry& entry);
  // The part after the first "/", or the text unchanged when it holds none.
  static std::string adjustSourcePathAlignment(const std::string& path);
  // The folder as the engine cleans it ("\" to "/", one separator per run), ending in "/".
  const std::string& getNormalizedDownloadFolder() const { return _downloadFolder; }
  const std::vector<std::string>& getFilesFilter() const { return _filesFilter; }
  // True once the patterns have left out at least one entry and let none through (an entry the
  // engine already skips, being up to date, counts as let through).
  bool filtersLeftEverythingOut() const { return _leftOut.load() > 0 && _letThrough.load() == 0; }

 private:
  void normalizeDownloadFolder();
  void setFilesFilter();

  CustomFilterApplicator _filterApplicator;
  std::vector<std::string> _filesConfigFilter;
  std::vector<std::string> _filesCommandFilter;
  std::vector<std::string> _filesFilter;
  std::string _downloadFolder;
  std::atomic<std::uint64_t> _letThrough{0};
  std::atomic<std::uint64_t> _leftOut{0};
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_APP_CUSTOMFILTERDOWNLOAD_HPP
