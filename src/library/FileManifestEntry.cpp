/*
 * Holds one manifest entry's values; the constructor takes its strings by value and moves them in.
 * Entries whose status texts differ still compare equal.
 */
#include "library/FileManifestEntry.hpp"

#include <utility>

namespace Halvoric::Qrv {

FileManifestEntry::FileManifestEntry(std::string fileName, std::string fileType, uint64_t fileSize,
                                     uint64_t modifyTime, std::string fileStatus)
    : _fileName(std::move(fileName)),
      _fileType(std::move(fileType)),
      _fileSize(fileSize),
      _modifyTime(modifyTime),
      _fileStatus(std::move(fileStatus)) {}

bool FileManifestEntry::operator==(const FileManifestEntry& other) const {
  return _fileName == other._fileName && _fileType == other._fileType &&
         _fileSize == other._fileSize && _modifyTime == other._modifyTime;
}

}  // namespace Halvoric::Qrv
