#pragma once
// The statistics record a transfer keeps and hands to the application. Plain record with
// public fields, copied by value; the owning transfer guards it with its statistics mutex.
#include <cstdint>
#include <string>
#include <vector>

#include "library/TransferDirection.hpp"
#include "library/TransferState.hpp"
#include "service/FileStat.hpp"

namespace Halvoric::Qrv {

struct TransferStats {
  static inline const std::string RECORD_VERSION = "1.1";

  std::string _transferId;
  TransferDirection _transferDirection = TransferDirection::UPLOAD;
  TransferState _transferState = TransferState::IDLE;
  std::uint64_t _avgTransferRate = 0;  // bytes per second
  std::string _transferProtocol;       // "UDP", "TCP" or "HTTP" as the engine reports it
  std::string _server;                 // the server the transfer reached
  std::uint16_t _restarts = 0;
  std::uint64_t _filesToTransfer = 0;
  std::uint64_t _filesTransferred = 0;
  std::uint64_t _filesSkipped = 0;
  std::uint64_t _filesInError = 0;
  std::uint64_t _totalBytesToTransfer = 0;
  std::uint64_t _totalBytesTransferred = 0;
  std::uint64_t _transferDuration = 0;  // milliseconds
  std::vector<FileStat> _fileStats;     // filled only for the detailed statistics
  std::string _hostName;
  std::string _hostIP;
  std::string _version = RECORD_VERSION;
  std::uint16_t _exitCode = 0;
};

}  // namespace Halvoric::Qrv
