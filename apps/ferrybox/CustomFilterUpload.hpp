// An upload whose local candidates pass the user's include/exclude patterns before they enter
// the upload manifest.
#ifndef FERRYBOX_APP_CUSTOMFILTERUPLOAD_HPP
#define FERRYBOX_APP_CUSTOMFILTERUPLOAD_HPP

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "CustomFilterApplicator.hpp"
#include "library/Transfer.hpp"

namespace Halvoric::Qrv {

// The patterns see each candidate relative to the named file or folder that holds it: for the
// named folder /home/user/photos/ the candidate /home/user/photos/2020/a.jpg is matched as
// 2020/a.jpg, a sub-folder as 2020/ (with its slash), the named file /home/user/notes.txt as
// notes.txt.
//
// Paths are made absolute lexically (against the current folder, "." and ".." removed) without
// resolving symbolic links, the way the engine names the candidates it finds under a named
// folder, so a linked sub-folder stays under its target. The filter callback runs on engine
// threads and only reads what the constructor fixed; it never throws into the engine.
class CustomFilterUpload : public Upload {
 public:
  // configFilter: the configuration's filter entries; commandFilter: the include/exclude entries
  // of the command line ("C"/"E" + pattern), which win when there are any. files: the named
  // files and folders. Throws std::filesystem::filesystem_error for a named file that does not
  // exist and std::invalid_argument / std::runtime_error for a path that cannot be made
  // absolute.
  CustomFilterUpload(const std::vector<std::string>& configFilter,
                     const std::vector<std::string>& commandFilter,
                     const std::vector<std::string>& files);

  virtual void setBasePath();
  // The absolute, lexically normal form of raw with "/" separators; a folder ends in "/".
  virtual std::string getCanonicalAbsolutePath(const std::string& raw);
  // The candidate as the patterns see it; empty (with a warning in the transfer's log) when no
  // named target holds it.
  virtual std::string getPatternAlignedLocalFilePath(const char* fileName);

  // 1 to add the candidate to the manifest, 0 to leave it out (also when it cannot be resolved
  // any more).
  int handleUploadFileFilter(const char* fileName);
  // The named target that holds path: a named file equal to it or a named folder above it by
  // whole path components; the longest one when several hold it; empty when none does.
  std::string getCorrespondingTargetFilesEntry(const std::string& path) const;
  // The text after the last "/".
  static std::string getFileName(const std::string& path);
  const std::vector<std::string>& getTargetFiles() const { return _targetFiles; }
  const std::vector<std::string>& getFilesFilter() const { return _filesFilter; }
  // True once the patterns have left out at least one candidate and let none through.
  bool filtersLeftEverythingOut() const { return _leftOut.load() > 0 && _letThrough.load() == 0; }

 private:
  void setFilesFilter();
  void normalizeTargetFiles();
  void checkForMissingLeadChar(const std::string& path) const;

  CustomFilterApplicator _filterApplicator;
  std::vector<std::string> _filesConfigFilter;
  std::vector<std::string> _filesCommandFilter;
  std::vector<std::string> _targetFiles;
  std::vector<std::string> _filesFilter;
  std::string _basePath;
  std::atomic<std::uint64_t> _letThrough{0};
  std::atomic<std::uint64_t> _leftOut{0};
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_APP_CUSTOMFILTERUPLOAD_HPP
