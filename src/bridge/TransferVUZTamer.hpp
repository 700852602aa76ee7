// The transfer's engine object: a VUZTransferEngine that knows the transfer's variable table,
// builds the file I/O chain (with file encryption when configured) for each new session, and
// is what the server connectors drive through ITransferEngine.
//
// One per transfer object, held by shared pointer. Threads as VUZTransferEngine; the
// ITransferEngine operations run on the transfer's worker thread.
#ifndef FERRYBOX_BRIDGE_TRANSFERVUZTAMER_HPP
#define FERRYBOX_BRIDGE_TRANSFERVUZTAMER_HPP

#include <cstdint>
#include <memory>
#include <string>

#include "bridge/ITransferEngine.hpp"
#include "bridge/VUZTransferEngine.hpp"
#include "bridge/cte_io_adapter.hpp"
#include "bridge/cte_io_filter_builder.hpp"
#include "bridge/evp_crypto_filter.hpp"
#include "library/DuroLogger.hpp"
#include "library/TransferVariableTable.hpp"

namespace Halvoric::Qrv {

class TransferVUZTamer : public VUZTransferEngine, public ITransferEngine {
 public:
  TransferVUZTamer() = default;
  // Destroys the session before the adapter and the table it uses go away.
  ~TransferVUZTamer() override;

  // The transfer's table (shared with the transfer object). Set once, before any connect.
  void setVariableTable(std::shared_ptr<TransferVariableTable> table);
  // startLogger(logPath, logBase) when logPath is not empty, else legacy logging without a
  // logger.
  void setLogging(const std::string& logPath, const std::string& logBase);
  // Legacy logging through logger. The object keeps the shared pointer too, so the logger
  // outlives every trace line.
  void setLegacyLogger(std::shared_ptr<DuroLogger> logger, const std::string& logBase);

  // ---- ITransferEngine ----

  // Sets url_list, creates a session over the transfer's table, registers a fresh file I/O
  // chain, runs the probe when "probelb" is "yes" (ignoring case) and connects. Returns 0
  // connected; 1 no session, cancelled or candidate failed; 2 candidates exhausted;
  // 3 authentication or TLS failure; a probe failure's code (15, 63). Throws
  // std::runtime_error when the file encryption configuration is unusable (the session is
  // destroyed first).
  int connectToServer(const std::string& serverConnect) override;
  // Sets ca_certificate in the transfer's table.
  void updateServerCertificate(const std::string& certificate) override;

  // Sets url_list in the transfer's table.
  void updateServerConnectString(const std::string& serverConnect);
  bool isProbeEnabled() const;
  // sendProbe() when the probe is enabled, else 0.
  int probeServer();
  // The "mode" value of the table ("SEND" or "RECEIVE").
  std::string getDirection() const;
  // Upload when mode is "SEND" ignoring case, else download.
  halvoric::crypto::direction_type castTransferDirection() const;

  // The engine's record with csr_totalReadTime taken from the file I/O chain. Any thread.
  cte_stats_record getLatestRawStats() override;
  // Microseconds spent in file reads by the current chain; 0 without one.
  std::uint64_t getTotalReadTime();

  // The file I/O chain's filter attributes from the table (file encryption).
  halvoric::cte_io_filter_attribute_list buildFilterAttributeList() const;
  // A new chain for the table's direction and filters.
  std::shared_ptr<halvoric::cte_io_adapter> buildCteIoInterface() const;
  // Builds the chain and registers it with the current session.
  void createCteIoAdapter();

 private:
  std::shared_ptr<halvoric::cte_io_adapter> currentAdapter() const;

  std::shared_ptr<halvoric::cte_io_adapter> _cteIoAdapter;
  std::shared_ptr<TransferVariableTable> _varTable;
  std::shared_ptr<DuroLogger> _legacyLoggerHolder;
  mutable std::mutex _adapterMutex;  // _cteIoAdapter against getTotalReadTime on other threads
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_BRIDGE_TRANSFERVUZTAMER_HPP
