/*
 * Specialises VUZTransferEngine for one transfer: a shared variable table supplies the URL list,
 * the CA certificate, the mode, the probe setting and the filter attributes. connectToServer keeps
 * a fixed order: store the URL list, create the session from the table, build a file I/O adapter
 * chosen by direction and filter attributes and install it on the session, check for cancel, probe
 * if enabled, then connect. The adapter is held under _adapterMutex, so the stats read in
 * getTotalReadTime and the replacement in createCteIoAdapter do not race.
 */
#include "bridge/TransferVUZTamer.hpp"

#include <strings.h>

#include <utility>

#include "bridge/cte_io_builder.hpp"
#include "messages/property_keys.hpp"

namespace Halvoric::Qrv {

TransferVUZTamer::~TransferVUZTamer() {
  // The session uses the adapter's table and the variable table: it goes first.
  destroySession();
}

void TransferVUZTamer::setVariableTable(std::shared_ptr<TransferVariableTable> table) {
  // Must happen before connectToServer; without a table, connectToServer returns 1.
  _varTable = std::move(table);
}

void TransferVUZTamer::setLogging(const std::string& logPath, const std::string& logBase) {
  // With an empty logPath, the legacy logger is started with no logger object.
  if (!logPath.empty())
    startLogger(logPath, logBase);
  else
    startLegacyLogger(nullptr, logBase);
}

void TransferVUZTamer::setLegacyLogger(std::shared_ptr<DuroLogger> logger,
                                       const std::string& logBase) {
  // startLegacyLogger gets only the raw pointer; holding the shared_ptr keeps that logger alive
  // while it is held here.
  startLegacyLogger(logger.get(), logBase);
  _legacyLoggerHolder = std::move(logger);
}

int TransferVUZTamer::connectToServer(const std::string& serverConnect) {
  if (!_varTable)
    return 1;
  updateServerConnectString(serverConnect);
  // The session is created from the table that now holds the new URL list.
  if (!createSession(_varTable->getVuzVarTable()))
    return 1;
  try {
    // If building the adapter throws, the session just created is destroyed before rethrowing, so
    // no session is left behind without its adapter.
    createCteIoAdapter();
  } catch (...) {
    destroySession();
    throw;
  }
  // A cancel that arrives during setup stops the attempt before probe and connect.
  if (isCancelled())
    return 1;
  const int probe = probeServer();
  // A non-zero probe result is returned unchanged, and connect is not attempted.
  if (probe != 0)
    return probe;
  return connect(_varTable->getVuzItcParameters());
}

void TransferVUZTamer::updateServerCertificate(const std::string& certificate) {
  // Without a table, the certificate is dropped.
  if (_varTable)
    _varTable->addVarTableEntry(PROP_KEY_CA_CERTIFICATE, certificate);
}

void TransferVUZTamer::updateServerConnectString(const std::string& serverConnect) {
  if (_varTable)
    _varTable->addVarTableEntry(PROP_KEY_URL_LIST, serverConnect);
}

bool TransferVUZTamer::isProbeEnabled() const {
  if (!_varTable || !_varTable->isVarTableEntryPresent(PROP_KEY_PROBELB))
    return false;
  // The check ignores case, so "YES" or "Yes" enables the probe; any other value or an absent key
  // disables it.
  return ::strcasecmp(_varTable->getVarTableEntry(PROP_KEY_PROBELB).c_str(), "yes") == 0;
}

int TransferVUZTamer::probeServer() {
  // A disabled probe counts as success (0).
  return isProbeEnabled() ? sendProbe() : 0;
}

std::string TransferVUZTamer::getDirection() const {
  return _varTable ? _varTable->getVarTableEntry(PROP_KEY_MODE) : std::string();
}

halvoric::crypto::direction_type TransferVUZTamer::castTransferDirection() const {
  // For example, mode "send" gives upload, while "RECEIVE", an empty mode or no table gives
  // download.
  return ::strcasecmp(getDirection().c_str(), "SEND") == 0 ? halvoric::crypto::DIRECTION_UPLOAD
                                                           : halvoric::crypto::DIRECTION_DOWNLOAD;
}

cte_stats_record TransferVUZTamer::getLatestRawStats() {
  cte_stats_record record = VUZTransferEngine::getLatestRawStats();
  // The base record is kept, and only the read time is replaced with the adapter's figure, which
  // is 0 before any adapter exists.
  record.csr_totalReadTime = getTotalReadTime();
  return record;
}

std::uint64_t TransferVUZTamer::getTotalReadTime() {
  // The copy taken under the lock keeps the adapter alive for this read even if createCteIoAdapter
  // replaces it meanwhile.
  const std::shared_ptr<halvoric::cte_io_adapter> adapter = currentAdapter();
  return adapter ? adapter->getTotalReadTime() : 0U;
}

halvoric::cte_io_filter_attribute_list TransferVUZTamer::buildFilterAttributeList() const {
  if (!_varTable)
    return halvoric::cte_io_filter_attribute_list();
  return halvoric::cte_io_builder::buildFilterAttributeList(_varTable->getVuzVarTable());
}

std::shared_ptr<halvoric::cte_io_adapter> TransferVUZTamer::buildCteIoInterface() const {
  // The builder returns a raw pointer; from here the shared_ptr owns it.
  return std::shared_ptr<halvoric::cte_io_adapter>(
      halvoric::cte_io_builder::build(castTransferDirection(), buildFilterAttributeList()));
}

void TransferVUZTamer::createCteIoAdapter() {
  std::shared_ptr<halvoric::cte_io_adapter> adapter = buildCteIoInterface();
  // The interface is installed on the session before the adapter is published in _cteIoAdapter;
  // with no session, the adapter is only stored.
  if (CTE_SESSION session = sessionHandle(); session != nullptr)
    set_file_io_interface(session, adapter->get_interface());
  // The lock covers only the assignment, not the build or the session call.
  std::lock_guard<std::mutex> lock(_adapterMutex);
  _cteIoAdapter = std::move(adapter);
}

std::shared_ptr<halvoric::cte_io_adapter> TransferVUZTamer::currentAdapter() const {
  std::lock_guard<std::mutex> lock(_adapterMutex);
  return _cteIoAdapter;
}

}  // namespace Halvoric::Qrv
