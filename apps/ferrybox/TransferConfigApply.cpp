// TransferConfig::apply: the configuration handed to a transfer object.

#include <json/writer.h>

#include <string>

#include "JwtGenerator.hpp"
#include "TransferConfig.hpp"
#include "library/Transfer.hpp"
#include "service/Server.hpp"
#include "support/rest/http_proxy.hpp"

namespace Halvoric::Qrv {

namespace {

constexpr const char* kEnginePrefix = "com.halvoric.interactivetransfer.engine.";

std::string trimmed(const std::string& text) {
  const auto blank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blank);
  if (first == std::string::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(blank);
  return text.substr(first, last - first + 1);
}

// A JSON string literal (quotes included) with every character that needs it escaped.
std::string quoted(const std::string& text) {
  return Json::valueToQuotedString(text.c_str());
}

constexpr std::uint16_t kHttpDefaultPort = 80;

}  // namespace

// The HTTP tunnel goes through the proxy that the service requests use (--proxy), so that a
// network where only a proxy gets out still reaches the transfer server over HTTP. The proxy
// text was checked when the library took it.
void TransferConfig::applyTunnelProxy(Transfer& transfer) const {
  if (_proxyUrl.empty()) {
    return;
  }
  const rest::http_proxy proxy = rest::http_proxy::from_spec(_proxyUrl);
  const std::uint16_t port = proxy.get_uri().port();
  transfer.setHttpProxy(proxy.get_uri().host(), port != 0 ? port : kHttpDefaultPort);
}

void TransferConfig::apply(Transfer& transfer) {
  // 1. Servers, each with every relay and the chosen protocols. Blank names are skipped.
  transfer.clearServers();
  for (const auto& name : _servers) {
    const std::string host = trimmed(name);
    if (host.empty()) {
      continue;
    }
    Server server;
    server.setHost(host);
    for (const auto& relayName : _relays) {
      const std::string relay = trimmed(relayName);
      if (!relay.empty()) {
        server.addRelay(relay);
      }
    }
    if (_protocol == "all") {
      server.addProtocol(UDP, 0);
      server.addProtocol(TCP, 0);
      server.addProtocol(HTTP, 0);
    } else if (_protocol == "udp") {
      server.addProtocol(UDP, 0);
    } else if (_protocol == "tcp") {
      server.addProtocol(TCP, 0);
    } else if (_protocol == "http") {
      server.addProtocol(HTTP, _httpPort);
    }
    transfer.addServer(server);
  }
  applyTunnelProxy(transfer);

  // 2, 3. Trust and credentials.
  if (!_cert.empty()) {
    transfer.setTrustedCA(_cert);
  }
  transfer.setUsername(_username);
  transfer.setPassword(_password);
  transfer.setProbeLB(_probelb);

  // 4, 5. Bandwidth and restarts.
  if (_bandwidth != 0) {
    transfer.setBandwidthThrottle(_bandwidth);
  }
  if (_bandwidthCeiling != 0) {
    transfer.setBandwidthCeiling(_bandwidthCeiling);
  }
  if (_bandwidthFloor != 0) {
    transfer.setBandwidthFloor(_bandwidthFloor);
  }
  transfer.setRetries(_retries);

  // 6, 7. Storage configuration, signed when a secret key is given.
  if (!_secretKey.empty()) {
    _storageConfig.setSignature(
        JwtGenerator().createToken(_apiKey, _secretKey, _storageConfig.getConfigId(), JWT_EXPIRY));
  }
  const std::string storage = _storageConfig.getJson();
  if (!storage.empty()) {
    transfer.setStorageConfig(storage);
  }

  // 8. File encryption: {"key":"<key>", "iv":"<iv>"} with the values escaped as JSON strings.
  if (!_encryptionKey.empty()) {
    transfer.setFileEncryption("{\"key\":" + quoted(_encryptionKey) +
                               ", \"iv\":" + quoted(_encryptionIv) + "}");
  }

  // 9. Verbosity.
  transfer.setLogVerbose(_verbose);
  if (_verbose) {
    transfer.setConfigProperty(std::string(kEnginePrefix) + "logging", "finest");
  }

  // 10. The upload destination becomes the target file name (one file, no trailing "/") or
  // the subfolder.
  if (!_destination.empty()) {
    if (_files.size() <= 1 && _destination.back() != '/') {
      _targetFileName = _destination;
    } else {
      _subfolder = _destination;
    }
  }

  // 11 - 13.
  transfer.setFiles(_files);
  transfer.setUseUDPportRange(_udpPortRange);
  transfer.setSubfolder(_subfolder);
  transfer.setTargetFileName(_targetFileName);
  transfer.setEnableServerSideEncryption(_enableServerSideEncryption);
  if (!_engine_log_path.empty()) {
    transfer.setLogPath(_engine_log_path);
  }
  if (!_objstore_profile_name.empty()) {
    transfer.setConfigProperty(std::string(kEnginePrefix) + "object_agent.profile_name",
                               _objstore_profile_name);
  } else if (!_objstore_profile.empty()) {
    transfer.setConfigProperty(std::string(kEnginePrefix) + "object_agent.profile",
                               _objstore_profile);
  }
}

void TransferConfig::apply(Download& download) {
  apply(static_cast<Transfer&>(download));
  download.setDownloadFolder(_downloadFolder);
}

}  // namespace Halvoric::Qrv
