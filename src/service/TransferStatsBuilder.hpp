#pragma once
// The named values of the published statistics document: TransferStatsInfoBuilder over a
// transfer's statistics record, TransferNetworkInfoBuilder over this host's connection
// information, and makeTransferStatsDocument, which assembles the whole document.
//
// Threads: plain values, built and read by one thread; no locking.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "library/TransferDirection.hpp"
#include "library/TransferState.hpp"
#include "service/NetworkConnectionInfo.hpp"
#include "service/TransferStats.hpp"
#include "service/TransferStatsGenerator.hpp"

namespace Halvoric::Qrv {

class TransferStatsBuilder {
 public:
  virtual ~TransferStatsBuilder() = default;
  // A copy of the builder's named values.
  [[nodiscard]] virtual std::map<std::string, Json::Value> getPropertiesMap() const = 0;
};

// "direction", "targetAgent", "totalTransferredBytes", "totalTime" (ms), "avgTransferSpeed"
// (bytes/s), "protocol", "transferStatus", "filesToTransfer", "filesTransferred",
// "filesSkipped", "filesInError", "transferId". Numbers are unsigned integers.
class TransferStatsInfoBuilder : public TransferStatsBuilder {
 public:
  explicit TransferStatsInfoBuilder(const TransferStats& stats);
  [[nodiscard]] std::map<std::string, Json::Value> getPropertiesMap() const override {
    return _propertiesMap;
  }
  // "UPLOAD" for UPLOAD, else "DOWNLOAD".
  [[nodiscard]] static std::string getTransferDirection(TransferDirection direction);
  // "mxtcp" for "TCP", "http" for "HTTP", else (also "") "mxwan".
  [[nodiscard]] static std::string getTransferProtocol(const std::string& protocol);
  // "SUCCESS" for COMPLETED, "CANCELLED" for CANCELLED, else "FAILED".
  [[nodiscard]] static std::string getTransferState(TransferState state);

 private:
  std::map<std::string, Json::Value> _propertiesMap;
};

// "hostIP", "macAddress", "hostName", "userAgent" (strings; missing values are empty).
class TransferNetworkInfoBuilder : public TransferStatsBuilder {
 public:
  explicit TransferNetworkInfoBuilder(const NetworkConnectionInfo& info);
  [[nodiscard]] std::map<std::string, Json::Value> getPropertiesMap() const override {
    return _propertiesMap;
  }
  // "Transfer Library " + LIB_VERSION + " (" + X + ")": X is the user agent when not empty, else
  // OS name, architecture and version separated by blanks when the OS name is not empty, else
  // "unknown".
  [[nodiscard]] static std::string generateUserAgentStr(const NetworkConnectionInfo& info);

 private:
  std::map<std::string, Json::Value> _propertiesMap;
};

// The whole document, in this order: the statistics values, the network values, "hostName" =
// `localHostName` (replacing the network one), "apiKey", "version" = "1.1", and the exclusions.
// `stats` is used as given (a caller that publishes under another transfer id sets it first).
[[nodiscard]] std::shared_ptr<TransferStatsGenerator> makeTransferStatsDocument(
    const TransferStats& stats, const NetworkConnectionInfo& info, const std::string& localHostName,
    const std::string& apiKey, const std::vector<std::string>& excludes);

}  // namespace Halvoric::Qrv
