#pragma once
// Turns the engine's statistics records into progress figures: an average rate over the attempt
// and a smoothed current rate over a ring of the latest 30 records.
//
// Current rate: up to three slices are taken walking back from the newest record. A slice spans
// at least nine intervals (fewer only when it reaches the oldest record) and is stretched back
// over a stall in which the byte count did not change; the rates are weighted 0.7/0.3 or
// 0.5/0.3/0.2, newest first.
//
// All arithmetic is guarded: 64-bit (128-bit intermediates), no division by a zero or negative
// time, results clamped to the 64-bit range, percent clamped to 0..100, remaining bytes never
// below 0.
//
// Not synchronised: the transfer uses one object from its worker and its notification handling,
// which it serialises. Not copyable (the ring links point into the object).
#include <cstdint>
#include <memory>
#include <string>

#include "engine/cte_stats_record.hpp"
#include "library/TransferDirection.hpp"
#include "library/TransferProgress.hpp"

namespace Halvoric::Qrv {

enum TRANSFER_DIRECTION_CODES { TRANSFER_SEND = 0, TRANSFER_RECEIVE = 1 };

// One ring entry: links, the record's time stamp and a full copy of the record.
struct stats_cache {
  stats_cache* next = nullptr;
  stats_cache* previous = nullptr;
  std::int64_t cacheTime = 0;
  cte_stats_record statsRec{};
};

// The figures of one progress record (the arguments of a TransferProgress).
struct TransferProgressFigures {
  std::string transferId;
  std::uint64_t bytesTransferred = 0;
  std::uint64_t totalBytes = 0;
  std::uint8_t percentComplete = 0;          // 0..100
  std::uint64_t estimatedTimeRemaining = 0;  // seconds
  std::uint64_t transferRate = 0;            // bits per second
};

class TransportEngineStats {
 public:
  static constexpr int CACHE_SIZE = 30;
  // Wall-clock microseconds since the epoch; replaceable for tests.
  using NowRoutine = std::int64_t (*)();

  TransportEngineStats() noexcept;
  explicit TransportEngineStats(NowRoutine now) noexcept;
  virtual ~TransportEngineStats() = default;
  TransportEngineStats(const TransportEngineStats&) = delete;
  TransportEngineStats& operator=(const TransportEngineStats&) = delete;

  // Forgets everything: numbers 0, no start time seen, ring empty and relinked in array order.
  void clearCurrentStats() noexcept;
  // Takes one engine record into the ring and recomputes start, end, duration and average
  // (bytes: session bytes for TRANSFER_RECEIVE, bytes acknowledged for TRANSFER_SEND). A null
  // record is ignored.
  void addStats(const cte_stats_record* record, TRANSFER_DIRECTION_CODES direction) noexcept;
  // The older end of the slice whose newer end is `start`; null when there is no oldest entry,
  // or `start` is null or the oldest.
  stats_cache* getSliceBounds(stats_cache* start) const noexcept;
  // Bytes per second between two entries (session bytes); 0 when the count did not grow or the
  // time did not advance.
  static std::uint64_t calcRateBetween(const stats_cache* older, const stats_cache* newer) noexcept;
  void recalcCurrentTransferRate() noexcept;

  // One progress record from an engine statistics record (a cte_stats_record*): adds it,
  // recomputes the current rate and returns the record (rate in bits per second). Throws
  // std::invalid_argument for a null record.
  std::shared_ptr<TransferProgress> generateProgress(const std::string& transferId,
                                                     const TransferDirection& direction,
                                                     void* record);
  // The final record of a successful attempt; null unless the engine reported both a start and
  // an end time.
  static std::shared_ptr<TransferProgress> finalProgress(const std::string& transferId,
                                                         const TransferDirection& direction,
                                                         const cte_stats_record& record);

  // The same two computations returning the bare figures.
  TransferProgressFigures generateProgressFigures(const std::string& transferId,
                                                  const TransferDirection& direction,
                                                  const cte_stats_record& record) noexcept;
  // False (nothing written) unless the engine reported both a start and an end time.
  static bool finalProgressFigures(const std::string& transferId,
                                   const TransferDirection& direction,
                                   const cte_stats_record& record, TransferProgressFigures& out);

  [[nodiscard]] std::uint64_t getAvgTransferRate() const noexcept { return _avgTransferRate; }
  [[nodiscard]] std::uint64_t getCurrentTransferRate() const noexcept {
    return _currentTransferRate;
  }
  [[nodiscard]] std::int64_t getTransferDuration() const noexcept { return _transferDuration; }
  [[nodiscard]] std::int64_t getTransferStartTime() const noexcept { return _transferStartTime; }
  [[nodiscard]] std::int64_t getTransferEndTime() const noexcept { return _transferEndTime; }
  [[nodiscard]] int getStatsCount() const noexcept { return _statsCount; }
  [[nodiscard]] const stats_cache* getNewestStats() const noexcept { return _newestStats; }
  [[nodiscard]] const stats_cache* getOldestStats() const noexcept { return _oldestStats; }

  // Percent of `total` that `bytes` is: 0 when either is 0, at most 100.
  static std::uint8_t percentOf(std::uint64_t bytes, std::uint64_t total) noexcept;
  // bytes x 1,000,000 / micros, clamped to 64 bits; 0 when micros <= 0.
  static std::uint64_t perSecond(std::uint64_t bytes, std::int64_t micros) noexcept;

 private:
  NowRoutine _now;
  stats_cache _cache[CACHE_SIZE];
  bool _seenStartTime = false;
  std::int64_t _transferStartTime = 0;
  std::int64_t _transferEndTime = 0;
  std::int64_t _transferDuration = 0;
  std::uint64_t _avgTransferRate = 0;
  std::uint64_t _currentTransferRate = 0;
  stats_cache* _newestStats = nullptr;
  stats_cache* _oldestStats = nullptr;
  int _statsCount = 0;
};

}  // namespace Halvoric::Qrv
