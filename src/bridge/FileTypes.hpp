// The one-letter file types of manifest entries and per-file statistics, and the names of the
// per-file dispositions of a transfer's final report.
#ifndef FERRYBOX_BRIDGE_FILETYPES_HPP
#define FERRYBOX_BRIDGE_FILETYPES_HPP

namespace Halvoric::Qrv {

struct FileTypes {
  static constexpr const char* FILE = "F";
  static constexpr const char* DIRECTORY = "D";
  static constexpr const char* LINK = "L";
};

struct FileDispositionTypes {
  static constexpr const char* WAITING_TO_SEND = "WAITING_TO_SEND";
  static constexpr const char* FAILED = "FAILED";
  static constexpr const char* DELETED = "DELETED";
  static constexpr const char* SKIPPED = "SKIPPED";
  static constexpr const char* SUCCESS = "SUCCESS";
  static constexpr const char* WAITING_TO_DELETE = "WAITING_TO_DELETE";
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_BRIDGE_FILETYPES_HPP
