// One entry of a transfer manifest as the application's manifest control sees it.
#ifndef FERRYBOX_LIBRARY_FILEMANIFESTENTRY_HPP
#define FERRYBOX_LIBRARY_FILEMANIFESTENTRY_HPP

#include <cstdint>
#include <string>

namespace Halvoric::Qrv {

// A plain value: name, one-letter type ("F" file, "D" directory, "L" link), size in bytes,
// modification time (seconds since the epoch) and a status text that is empty unless given.
// Not synchronised: one thread at a time, like any value type.
class FileManifestEntry {
 public:
  FileManifestEntry() = default;
  FileManifestEntry(std::string fileName, std::string fileType, uint64_t fileSize,
                    uint64_t modifyTime, std::string fileStatus = std::string());

  const std::string& getFileName() const { return _fileName; }
  const std::string& getFileType() const { return _fileType; }
  uint64_t getFileSize() const { return _fileSize; }
  uint64_t getModifyTime() const { return _modifyTime; }
  const std::string& getFileStatus() const { return _fileStatus; }
  void setFileStatus(const std::string& fileStatus) { _fileStatus = fileStatus; }

  // Equal when name, type, size and modification time are equal; the status is not compared.
  bool operator==(const FileManifestEntry& other) const;
  bool operator!=(const FileManifestEntry& other) const { return !(*this == other); }

 private:
  std::string _fileName;
  std::string _fileType;
  uint64_t _fileSize = 0;
  uint64_t _modifyTime = 0;
  std::string _fileStatus;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_FILEMANIFESTENTRY_HPP
