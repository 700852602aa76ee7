/*
 * Adds up what one transfer run moved across its attempts (restarts) and derives the run's
 * duration, average rate and the progress figures shown. beginRun clears everything. Each attempt
 * opens with beginAttempt and closes with endAttempt, with observe feeding the engine's latest
 * record in between. Closed attempts add to the ended byte total and widen one start-to-end range.
 * The open attempt's figures are kept apart and counted only when figures() is read. progressBytes
 * keeps the shown byte count from going down anywhere in the run.
 */
#include "service/TransferStatsAccumulator.hpp"

#include <algorithm>
#include <limits>

namespace Halvoric::Qrv {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Clamps instead of wrapping: a = kMax64 - 1 and b = 5 give kMax64.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
  return a > kMax64 - b ? kMax64 : a + b;
}

}  // namespace

// Sums csr_nwsent and csr_nwrecvd, so both directions count toward the bytes moved.
std::uint64_t TransferStatsAccumulator::bytesMoved(const cte_stats_record& record) noexcept {
  return saturatingAdd(record.csr_nwsent, record.csr_nwrecvd);
}

TransferStatsAccumulator::Span TransferStatsAccumulator::spanOf(
    const cte_stats_record& record) noexcept {
  Span span;
  // A record without a positive start time leaves the span as default-constructed, and addSpan
  // then ignores it.
  if (record.csr_transferStartTime <= 0)
    return span;
  span.start = record.csr_transferStartTime;
  // An attempt that has not finished (or ended without an end time) lasts until its record was
  // taken; an end before the start (a clock step) counts as no time.
  if (record.csr_transferEndTime >= span.start) {
    span.end = record.csr_transferEndTime;
  } else if (record.csr_timestamp >= span.start) {
    span.end = record.csr_timestamp;
  } else {
    span.end = span.start;
  }
  return span;
}

void TransferStatsAccumulator::addSpan(const Span& span, std::int64_t& first,
                                       std::int64_t& last) const noexcept {
  // first == 0 marks an empty range. Attempts at 10..20 and 30..45 merge into 10..45, so the gap
  // between attempts counts as run time.
  if (span.start <= 0)
    return;
  first = first == 0 ? span.start : std::min(first, span.start);
  last = std::max(last, span.end);
}

void TransferStatsAccumulator::beginRun() noexcept {
  *this = TransferStatsAccumulator{};
}

void TransferStatsAccumulator::beginAttempt() noexcept {
  _open = true;
  _haveLive = false;
  _liveBytes = 0;
  _liveSpan = Span{};
  _cancelledFiles = 0;
}

void TransferStatsAccumulator::observe(const cte_stats_record& record) noexcept {
  // Records outside an open attempt are ignored, so a late record cannot change a closed attempt.
  if (!_open)
    return;
  _haveLive = true;
  _liveBytes = bytesMoved(record);
  _liveSpan = spanOf(record);
}

void TransferStatsAccumulator::endAttempt(const cte_stats_record& record,
                                          std::uint64_t cancelledFiles) noexcept {
  if (!_open)
    return;
  // Takes the final record before folding in, so the attempt counts with its last figures. With
  // 1000 bytes from an ended attempt and 400 live, figures() reports 1400.
  observe(record);
  _endedBytes = saturatingAdd(_endedBytes, _liveBytes);
  addSpan(_liveSpan, _endedFirst, _endedLast);
  _open = false;
  _haveLive = false;
  _liveBytes = 0;
  _liveSpan = Span{};
  // Kept after the attempt closes so filesInError can subtract the cancelled files from the final
  // record's failures.
  _cancelledFiles = cancelledFiles;
}

TransferRunFigures TransferStatsAccumulator::figures() const noexcept {
  TransferRunFigures f;
  std::int64_t first = _endedFirst;
  std::int64_t last = _endedLast;
  f.bytesMoved = _endedBytes;
  if (_haveLive) {
    f.bytesMoved = saturatingAdd(f.bytesMoved, _liveBytes);
    addSpan(_liveSpan, first, last);
  }
  // Times are microseconds: a range of 1,000,000..3,500,000 gives 2500 ms. With 5,000,000 bytes
  // moved, the average is 5,000,000 * 1000 / 2500 = 2,000,000 per second.
  if (first > 0 && last > first) {
    const __int128 micros = static_cast<__int128>(last) - first;
    f.durationMs = static_cast<std::uint64_t>(micros / 1000);
  }
  // Under 1 ms of covered time gives durationMs 0, and then no average rate.
  if (f.bytesMoved != 0 && f.durationMs != 0) {
    const unsigned __int128 rate =
        static_cast<unsigned __int128>(f.bytesMoved) * 1000U / f.durationMs;
    f.averageRate = rate > kMax64 ? kMax64 : static_cast<std::uint64_t>(rate);
  }
  return f;
}

std::uint64_t TransferStatsAccumulator::filesInError(
    const cte_stats_record& record) const noexcept {
  const std::uint64_t failed =
      record.csr_failedFiles > 0 ? static_cast<std::uint64_t>(record.csr_failedFiles) : 0U;
  // A negative engine count counts as 0, and the result never goes below 0: 5 failed with 2
  // cancelled gives 3.
  return failed > _cancelledFiles ? failed - _cancelledFiles : 0U;
}

TransferProgressFigures TransferStatsAccumulator::progress(const TransferProgressFigures& engine,
                                                           std::uint64_t rateBytesPerSecond) {
  TransferProgressFigures out = engine;
  // Not const: this updates the shown byte count, so the shown position never moves back after a
  // restart.
  out.bytesTransferred = progressBytes(engine.bytesTransferred, engine.totalBytes);
  out.percentComplete = TransportEngineStats::percentOf(out.bytesTransferred, out.totalBytes);
  const std::uint64_t left =
      out.totalBytes > out.bytesTransferred ? out.totalBytes - out.bytesTransferred : 0U;
  // Whole seconds: 6,000,000 bytes left at 2,000,000 per second gives 3. A rate of 0 gives 0
  // rather than dividing by zero.
  out.estimatedTimeRemaining = rateBytesPerSecond == 0 ? 0U : left / rateBytesPerSecond;
  // Eight times the byte rate, capped at the 64-bit maximum instead of overflowing.
  out.transferRate = rateBytesPerSecond > kMax64 / 8U ? kMax64 : rateBytesPerSecond * 8U;
  return out;
}

TransferProgressFigures TransferStatsAccumulator::finalProgress(const std::string& transferId,
                                                                std::uint64_t total,
                                                                std::uint64_t doneBytes) {
  TransferProgressFigures out;
  out.transferId = transferId;
  out.totalBytes = total;
  out.bytesTransferred = progressBytes(doneBytes, total);
  // The closing figures always read 100% with nothing remaining, whatever the byte counts.
  out.percentComplete = 100;
  out.estimatedTimeRemaining = 0;
  const std::uint64_t average = figures().averageRate;
  out.transferRate = average > kMax64 / 8U ? kMax64 : average * 8U;
  return out;
}

std::uint64_t TransferStatsAccumulator::progressBytes(std::uint64_t position,
                                                      std::uint64_t total) noexcept {
  if (total != 0) {
    // With a known total the position is capped at it; a total of 0 leaves it uncapped.
    position = std::min(position, total);
  }
  _shownBytes = std::max(_shownBytes, position);
  return _shownBytes;
}

}  // namespace Halvoric::Qrv
