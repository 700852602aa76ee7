#pragma once
// Statistics of one file in a transfer's final report. Plain record; copied by value.
#include <cstdint>
#include <string>

namespace Halvoric::Qrv {

struct FileStat {
  std::string _fileName;
  std::string _fileStatus;  // the file's disposition name
  std::uint64_t _fileSize = 0;
  std::uint64_t _fileBytesTransferred = 0;
  std::string _fileType;           // one letter
  std::uint64_t _fileModTime = 0;  // seconds since the epoch
};

}  // namespace Halvoric::Qrv
