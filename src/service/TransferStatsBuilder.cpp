/*
 * Builds the flat name-to-value maps of the published statistics document and merges them into a
 * TransferStatsGenerator. Each builder fills its map once, in its constructor, from its source
 * object. makeTransferStatsDocument adds the statistics map, then the network map, then single
 * values, so a later value with an existing name overwrites the earlier one.
 */
#include "service/TransferStatsBuilder.hpp"

#include "library/LibraryVersion.hpp"

namespace Halvoric::Qrv {

namespace {

// Wraps the count as a Json::UInt64 so every numeric member is stored and written as an unsigned
// 64-bit integer.
Json::Value unsignedValue(std::uint64_t value) {
  return Json::Value(static_cast<Json::UInt64>(value));
}

}  // namespace

TransferStatsInfoBuilder::TransferStatsInfoBuilder(const TransferStats& stats) {
  _propertiesMap["direction"] = getTransferDirection(stats._transferDirection);
  _propertiesMap["targetAgent"] = stats._server;
  _propertiesMap["totalTransferredBytes"] = unsignedValue(stats._totalBytesTransferred);
  _propertiesMap["totalTime"] = unsignedValue(stats._transferDuration);
  _propertiesMap["avgTransferSpeed"] = unsignedValue(stats._avgTransferRate);
  _propertiesMap["protocol"] = getTransferProtocol(stats._transferProtocol);
  _propertiesMap["transferStatus"] = getTransferState(stats._transferState);
  _propertiesMap["filesToTransfer"] = unsignedValue(stats._filesToTransfer);
  _propertiesMap["filesTransferred"] = unsignedValue(stats._filesTransferred);
  _propertiesMap["filesSkipped"] = unsignedValue(stats._filesSkipped);
  _propertiesMap["filesInError"] = unsignedValue(stats._filesInError);
  _propertiesMap["transferId"] = stats._transferId;
}

std::string TransferStatsInfoBuilder::getTransferDirection(TransferDirection direction) {
  return direction == TransferDirection::UPLOAD ? "UPLOAD" : "DOWNLOAD";
}

std::string TransferStatsInfoBuilder::getTransferProtocol(const std::string& protocol) {
  // Only exact, case-sensitive matches map; any other text, such as "tcp" or an empty protocol,
  // falls through to "mxwan".
  if (protocol == "TCP") {
    return "mxtcp";
  }
  if (protocol == "HTTP") {
    return "http";
  }
  return "mxwan";
}

std::string TransferStatsInfoBuilder::getTransferState(TransferState state) {
  switch (state) {
    case TransferState::COMPLETED:
      return "SUCCESS";
    case TransferState::CANCELLED:
      return "CANCELLED";
    // Every state other than COMPLETED and CANCELLED reports FAILED.
    default:
      return "FAILED";
  }
}

TransferNetworkInfoBuilder::TransferNetworkInfoBuilder(const NetworkConnectionInfo& info) {
  _propertiesMap["hostIP"] = info.getHostIP();
  _propertiesMap["macAddress"] = info.getMACaddress();
  _propertiesMap["hostName"] = info.getHostname();
  _propertiesMap["userAgent"] = generateUserAgentStr(info);
}

std::string TransferNetworkInfoBuilder::generateUserAgentStr(const NetworkConnectionInfo& info) {
  std::string inner;
  // The user agent takes precedence over the OS fields, and only the OS name selects the second
  // case, so an empty architecture or version still leaves its blank, e.g. "Linux  5.4".
  if (!info.getUserAgent().empty()) {
    inner = info.getUserAgent();
  } else if (!info.getOSName().empty()) {
    inner = info.getOSName() + " " + info.getOSArch() + " " + info.getOSVersion();
  } else {
    inner = "unknown";
  }
  return std::string("Transfer Library ") + LIB_VERSION + " (" + inner + ")";
}

std::shared_ptr<TransferStatsGenerator> makeTransferStatsDocument(
    const TransferStats& stats, const NetworkConnectionInfo& info, const std::string& localHostName,
    const std::string& apiKey, const std::vector<std::string>& excludes) {
  auto generator = std::make_shared<TransferStatsGenerator>();
  generator->addValues(TransferStatsInfoBuilder(stats).getPropertiesMap());
  generator->addValues(TransferNetworkInfoBuilder(info).getPropertiesMap());
  // Set after the network map, so this overwrites the "hostName" that TransferNetworkInfoBuilder
  // took from `info`.
  generator->addValue("hostName", localHostName);
  generator->addValue("apiKey", apiKey);
  generator->addValue("version", "1.1");
  // Only records the names; they are removed when asString runs, so members added after this call
  // can still be excluded.
  generator->excludeAttributes(excludes);
  return generator;
}

}  // namespace Halvoric::Qrv
