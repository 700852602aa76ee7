/*
 * Keeps a 30-entry circular list of the engine's statistics records, with start, end, duration and
 * average-rate figures, and turns each record into progress figures. In generateProgressFigures,
 * addStats stores the record and updates duration and average; recalcCurrentTransferRate then
 * walks the ring back through getSliceBounds and calcRateBetween to get a weighted current rate.
 * finalProgressFigures is static and reads only the record it is given. State persists between
 * records until clearCurrentStats resets it.
 */
#include "service/TransportEngineStats.hpp"

#include <limits>
#include <stdexcept>

#include "runtime/common.hpp"

namespace Halvoric::Qrv {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

std::int64_t systemNow() {
  int64_t t = 0;
  getustod(&t);
  return t;
}

// Saturates: a 128-bit value above the uint64 maximum becomes that maximum instead of being
// truncated.
std::uint64_t clamp128(unsigned __int128 value) {
  return value > kMax64 ? kMax64 : static_cast<std::uint64_t>(value);
}

std::uint64_t times8(std::uint64_t bytesPerSecond) {
  return clamp128(static_cast<unsigned __int128>(bytesPerSecond) * 8U);
}

// double -> uint64 without undefined behaviour for values beyond the range.
std::uint64_t truncateToU64(double value) {
  // The negated test also sends NaN to 0, since every comparison with NaN is false.
  if (!(value > 0.0))
    return 0;
  // Converting a double at or past the uint64 range is undefined, so such values saturate first.
  if (value >= 18446744073709551616.0)
    return kMax64;
  return static_cast<std::uint64_t>(value);
}

}  // namespace

TransportEngineStats::TransportEngineStats() noexcept : TransportEngineStats(&systemNow) {}

TransportEngineStats::TransportEngineStats(NowRoutine now) noexcept
    : _now(now != nullptr ? now : &systemNow) {
  clearCurrentStats();
}

void TransportEngineStats::clearCurrentStats() noexcept {
  _seenStartTime = false;
  _transferStartTime = 0;
  _transferEndTime = 0;
  _transferDuration = 0;
  _avgTransferRate = 0;
  _currentTransferRate = 0;
  _newestStats = nullptr;
  _oldestStats = nullptr;
  _statsCount = 0;
  // Links the array into a circle: entry i's next is i+1, and entry 0's previous is entry 29, so
  // walking next or previous never leaves the array.
  for (int i = 0; i < CACHE_SIZE; ++i) {
    _cache[i].next = &_cache[(i + 1) % CACHE_SIZE];
    _cache[i].previous = &_cache[(i + CACHE_SIZE - 1) % CACHE_SIZE];
    _cache[i].cacheTime = 0;
    _cache[i].statsRec = cte_stats_record{};
  }
}

std::uint8_t TransportEngineStats::percentOf(std::uint64_t bytes, std::uint64_t total) noexcept {
  if (bytes == 0 || total == 0)
    return 0;
  const unsigned __int128 percent = static_cast<unsigned __int128>(bytes) * 100U / total;
  return static_cast<std::uint8_t>(percent > 100U ? 100U : percent);
}

std::uint64_t TransportEngineStats::perSecond(std::uint64_t bytes, std::int64_t micros) noexcept {
  if (micros <= 0)
    return 0;
  return clamp128(static_cast<unsigned __int128>(bytes) * 1000000U /
                  static_cast<std::uint64_t>(micros));
}

void TransportEngineStats::addStats(const cte_stats_record* record,
                                    TRANSFER_DIRECTION_CODES direction) noexcept {
  if (record == nullptr)
    return;
  const std::int64_t now = _now();

  // The first record carrying an engine start time fixes the start for good. Until then the start
  // is the local clock at the first record, and the first engine start replaces it.
  if (!_seenStartTime && record->csr_transferStartTime > 0) {
    _transferStartTime = record->csr_transferStartTime;
    _seenStartTime = true;
  } else if (_transferStartTime == 0) {
    _transferStartTime = now;
  }

  stats_cache* entry = nullptr;
  // Fills the ring in order. The first record goes to entry 0 with no oldest entry, and the second
  // makes the first the oldest. The count grows up to 30; after that each new record overwrites
  // the oldest, and the oldest moves one step forward.
  if (_newestStats == nullptr) {
    entry = &_cache[0];
    _statsCount = 1;
  } else {
    entry = _newestStats->next;
    if (_oldestStats == nullptr) {
      _oldestStats = _newestStats;
      _statsCount = 2;
    } else if (_statsCount < CACHE_SIZE) {
      ++_statsCount;
    } else {
      _oldestStats = _oldestStats->next;  // the entry being reused was the oldest
    }
  }
  _newestStats = entry;
  entry->cacheTime = record->csr_timestamp;
  entry->statsRec = *record;

  // Differences of the clock values below are taken in 128 bits so that odd engine values can
  // not overflow; the result is clamped to the signed 64-bit range.
  auto diff = [](std::int64_t a, std::int64_t b) {
    const __int128 d = static_cast<__int128>(a) - b;
    constexpr __int128 hi = std::numeric_limits<std::int64_t>::max();
    constexpr __int128 lo = std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d > hi ? hi : d < lo ? lo : d);
  };
  // Duration takes the first of these that applies: a stored end time; else the record's end time,
  // which is then kept; else the record's time stamp if it is not before the start; else the local
  // clock. Once an end is stored, later records cannot move it.
  if (_transferEndTime != 0) {
    _transferDuration = diff(_transferEndTime, _transferStartTime);
  } else if (record->csr_transferEndTime >= 1) {
    _transferEndTime = record->csr_transferEndTime;
    _transferDuration = diff(_transferEndTime, _transferStartTime);
  } else if (record->csr_timestamp >= _transferStartTime) {
    _transferDuration = diff(record->csr_timestamp, _transferStartTime);
  } else {
    _transferDuration = diff(now, _transferStartTime);
  }

  const std::uint64_t bytes =
      direction == TRANSFER_RECEIVE ? record->csr_sessionBytesTransferred : record->csr_nwacked;
  // Example: 5,000,000 bytes over a 2,000,000 µs duration give 2,500,000 bytes per second. With no
  // positive duration, the byte count itself is taken as the rate.
  if (bytes == 0) {
    _avgTransferRate = 0;
  } else if (_transferDuration > 0) {
    _avgTransferRate = perSecond(bytes, _transferDuration);
  } else {
    _avgTransferRate = bytes;
  }
}

stats_cache* TransportEngineStats::getSliceBounds(stats_cache* start) const noexcept {
  if (_oldestStats == nullptr || start == nullptr || start == _oldestStats)
    return nullptr;
  const std::uint64_t startBytes = start->statsRec.csr_sessionBytesTransferred;
  stats_cache* p = start;
  // The ring holds at most CACHE_SIZE entries, so the oldest is reached within that many steps;
  // the bound only protects against a start pointer from outside the filled part.
  for (int step = 1; step <= CACHE_SIZE; ++step) {
    p = p->previous;
    if (p == _oldestStats)
      return p;
    // After at least nine steps back, the walk stops once the session byte count differs from the
    // slice's newer end. While the count stays equal, the slice keeps stretching back over the
    // stall, up to the oldest entry.
    if (step >= 9 && p->statsRec.csr_sessionBytesTransferred != startBytes)
      return p;
  }
  return _oldestStats;
}

std::uint64_t TransportEngineStats::calcRateBetween(const stats_cache* older,
                                                    const stats_cache* newer) noexcept {
  if (older == nullptr || newer == nullptr)
    return 0;
  const std::uint64_t o = older->statsRec.csr_sessionBytesTransferred;
  const std::uint64_t n = newer->statsRec.csr_sessionBytesTransferred;
  // A count that did not grow gives a difference of 0 instead of wrapping. Example: 1,000,000 more
  // bytes over 500,000 µs give 2,000,000 bytes per second.
  const std::uint64_t difference = n > o ? n - o : 0;
  // A wall clock stepping back gives a non-positive interval: no rate rather than a wrapped one.
  if (newer->cacheTime <= older->cacheTime)
    return 0;
  const unsigned __int128 interval =
      static_cast<unsigned __int128>(static_cast<__int128>(newer->cacheTime) - older->cacheTime);
  return clamp128(static_cast<unsigned __int128>(difference) * 1000000U / interval);
}

void TransportEngineStats::recalcCurrentTransferRate() noexcept {
  if (_newestStats == nullptr || _statsCount == 0)
    return;
  // With a single record there is no interval, so the current rate falls back to the average.
  if (_oldestStats == nullptr || _statsCount == 1) {
    _currentTransferRate = _avgTransferRate;
    return;
  }
  std::uint64_t rates[3] = {0, 0, 0};
  int slices = 0;
  stats_cache* newerEnd = _newestStats;
  while (slices < 3) {
    stats_cache* olderEnd = getSliceBounds(newerEnd);
    if (olderEnd == nullptr)
      break;
    rates[slices++] = calcRateBetween(olderEnd, newerEnd);
    if (olderEnd == _oldestStats)
      break;
    // The next slice starts one entry older than this slice's older end, so consecutive slices
    // share no endpoint. The loop stops early when that step reaches the oldest entry.
    newerEnd = olderEnd->previous;
    if (newerEnd == _oldestStats)
      break;
  }
  if (slices == 0) {
    _currentTransferRate = _avgTransferRate;
    return;
  }
  double current = 0.0;
  if (slices == 1) {
    current = static_cast<double>(rates[0]);
  } else if (slices == 2) {
    // Example with three slices: rates 1000, 800 and 600 give 500 + 240 + 120 = 860 bytes per
    // second.
    current = 0.7 * static_cast<double>(rates[0]) + 0.3 * static_cast<double>(rates[1]);
  } else {
    current = 0.5 * static_cast<double>(rates[0]) + 0.3 * static_cast<double>(rates[1]) +
              0.2 * static_cast<double>(rates[2]);
  }
  _currentTransferRate = truncateToU64(current);
}

namespace {

std::shared_ptr<TransferProgress> toRecord(const TransferProgressFigures& f) {
  return std::make_shared<TransferProgress>(f.transferId, f.bytesTransferred, f.totalBytes,
                                            f.percentComplete, f.estimatedTimeRemaining,
                                            f.transferRate);
}

}  // namespace

std::shared_ptr<TransferProgress> TransportEngineStats::generateProgress(
    const std::string& transferId, const TransferDirection& direction, void* record) {
  if (record == nullptr) {
    throw std::invalid_argument("no statistics record");
  }
  return toRecord(generateProgressFigures(transferId, direction,
                                          *static_cast<const cte_stats_record*>(record)));
}

std::shared_ptr<TransferProgress> TransportEngineStats::finalProgress(
    const std::string& transferId, const TransferDirection& direction,
    const cte_stats_record& record) {
  TransferProgressFigures figures;
  if (!finalProgressFigures(transferId, direction, record, figures))
    return nullptr;
  return toRecord(figures);
}

TransferProgressFigures TransportEngineStats::generateProgressFigures(
    const std::string& transferId, const TransferDirection& direction,
    const cte_stats_record& record) noexcept {
  std::uint64_t bytes = 0;
  // Saturating add: a sum that would pass the uint64 maximum becomes the maximum.
  auto sum = [](std::uint64_t a, std::uint64_t b) { return a > kMax64 - b ? kMax64 : a + b; };
  if (direction == TransferDirection::DOWNLOAD) {
    addStats(&record, TRANSFER_RECEIVE);
    bytes = sum(record.csr_bytesSkipped, record.csr_sessionBytesTransferred);
  } else {
    addStats(&record, TRANSFER_SEND);
    // For an upload, the received-acknowledgement count is used when it is nonzero, else the
    // acknowledged count; in both cases the skipped bytes are added.
    bytes = record.csr_nwacked_recv != 0 ? sum(record.csr_nwacked_recv, record.csr_bytesSkipped)
                                         : sum(record.csr_bytesSkipped, record.csr_nwacked);
  }
  TransferProgressFigures figures;
  figures.transferId = transferId;
  figures.bytesTransferred = bytes;
  figures.totalBytes = record.csr_bytesToTransfer;
  figures.percentComplete = percentOf(bytes, record.csr_bytesToTransfer);
  recalcCurrentTransferRate();
  const std::uint64_t remaining =
      record.csr_bytesToTransfer > bytes ? record.csr_bytesToTransfer - bytes : 0;
  // Time left divides the remaining bytes by the average rate, not the smoothed current one; e.g.
  // 600,000 bytes left at 200,000 B/s give 3 seconds.
  figures.estimatedTimeRemaining = _avgTransferRate == 0 ? 0 : remaining / _avgTransferRate;
  // Rates are kept in bytes per second and reported in bits per second: 2,500,000 B/s becomes
  // 20,000,000.
  figures.transferRate = times8(_currentTransferRate);
  return figures;
}

bool TransportEngineStats::finalProgressFigures(const std::string& transferId,
                                                const TransferDirection& /*direction*/,
                                                const cte_stats_record& record,
                                                TransferProgressFigures& out) {
  // Both times must be nonzero; otherwise `out` keeps its previous contents.
  if (record.csr_transferStartTime == 0 || record.csr_transferEndTime == 0)
    return false;
  // The byte figure uses total transferred plus skipped bytes, while the rate below uses only
  // session bytes, so the two come from different counters.
  const std::uint64_t bytes = record.csr_totalBytesTransferred > kMax64 - record.csr_bytesSkipped
                                  ? kMax64
                                  : record.csr_totalBytesTransferred + record.csr_bytesSkipped;
  // An end at or before the start (a clock step) counts like a zero-length transfer.
  const std::uint64_t rate =
      record.csr_transferEndTime <= record.csr_transferStartTime
          ? record.csr_sessionBytesTransferred
          : clamp128(
                static_cast<unsigned __int128>(record.csr_sessionBytesTransferred) * 1000000U /
                static_cast<unsigned __int128>(static_cast<__int128>(record.csr_transferEndTime) -
                                               record.csr_transferStartTime));
  out = TransferProgressFigures{};
  out.transferId = transferId;
  out.bytesTransferred = bytes;
  out.totalBytes = record.csr_bytesToTransfer;
  out.percentComplete = percentOf(bytes, record.csr_bytesToTransfer);
  out.estimatedTimeRemaining = 0;
  out.transferRate = times8(rate);
  return true;
}

}  // namespace Halvoric::Qrv
