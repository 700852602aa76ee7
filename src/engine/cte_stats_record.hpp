// The engine's statistics record of one transfer attempt: copied out by the session, carried
// in every statistics notification and turned into the "stats_update:" control line.
//
// Plain data; whoever holds a record guards it (the session under its stats lock).
#ifndef FERRYBOX_ENGINE_CTE_STATS_RECORD_HPP
#define FERRYBOX_ENGINE_CTE_STATS_RECORD_HPP

#include <cstdint>

typedef struct cte_stats_record {
  char csr_protocol[8];                  // "TCP", "UDP" or "HTTP" of the connected candidate
  uint64_t csr_sessionBytesTransferred;  // file bytes moved in this attempt
  uint64_t csr_totalBytesTransferred;    // file bytes moved in all attempts
  int csr_bandwidthThrottle;             // bytes per second in force
  int csr_filesToTransfer;
  int csr_filesTransferred;
  int csr_filesSkipped;
  int csr_filesDeleted;
  uint64_t csr_bytesToTransfer;
  uint64_t csr_bytesSkipped;
  uint64_t csr_bytesDeleted;
  int csr_directoriesToTransfer;
  int csr_directoriesTransferred;
  int csr_directoriesSkipped;
  int csr_directoriesDeleted;
  int csr_errorCount;
  int csr_permsErrorCount;  // failures caused by missing permissions
  int csr_unrecoveredErrorCount;
  int csr_failedDirectories;
  int csr_failedFiles;
  int csr_missingFilesOrDirs;
  int64_t csr_transferStartTime;  // microseconds since the epoch
  int64_t csr_transferEndTime;
  int64_t csr_timestamp;       // stamped on every copy
  uint64_t csr_nwacked;        // bytes the server reports written at the target
  uint64_t csr_nwacked_recv;   // bytes the server reports received at the target
  uint64_t csr_nwsent;         // bytes sent on the data channel
  uint64_t csr_nwrecvd;        // bytes received on the data channel
  uint64_t csr_totalReadTime;  // microseconds spent reading source files
} cte_stats_record;

#endif  // FERRYBOX_ENGINE_CTE_STATS_RECORD_HPP
