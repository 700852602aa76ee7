#pragma once
// The figures of a whole run across its attempts. Every engine session is one attempt: its
// statistics records count from zero again, so the run's figures are kept here.
//
// What is counted:
//   - Bytes moved: the file data bytes that crossed the data channel in each attempt (written
//     whole to the channel on an upload, received on a download: csr_nwsent + csr_nwrecvd),
//     summed over the attempts. A range that a resumed attempt skips (its resume offset) was
//     counted by the attempt that moved it and is not counted again; a range that had to cross
//     again (a file sent anew after a failure) did move twice and counts twice.
//   - Duration: from the start of the first attempt that began moving data to the end of the
//     last attempt (restart delays and reconnections included).
//   - Average rate: bytes moved per second of that duration.
//   - Files left unfinished when a cancel ended an attempt: not files in error.
//   - Progress bytes: never below what was shown before in the run.
//
// Pure: no clock, no I/O, no lock. The owning transfer serialises calls (its statistics mutex).
#include <cstdint>

#include "engine/cte_stats_record.hpp"
#include "service/TransportEngineStats.hpp"

namespace Halvoric::Qrv {

struct TransferRunFigures {
  std::uint64_t bytesMoved = 0;   // file data bytes that crossed the network, all attempts
  std::uint64_t durationMs = 0;   // the run's time, 0 until data moved with a known start
  std::uint64_t averageRate = 0;  // bytes per second; 0 when either figure above is 0
};

class TransferStatsAccumulator {
 public:
  // File data bytes that crossed the data channel in the attempt of `record`.
  [[nodiscard]] static std::uint64_t bytesMoved(const cte_stats_record& record) noexcept;

  // Starts a run: nothing counted, an attempt open (records observed before the first
  // beginAttempt count as that attempt's).
  void beginRun() noexcept;
  // Opens the next attempt (a new engine session); records of an attempt already ended are
  // ignored from its end until this call.
  void beginAttempt() noexcept;
  // The latest statistics record of the open attempt (replaces the previous one). Ignored when
  // no attempt is open.
  void observe(const cte_stats_record& record) noexcept;
  // The open attempt's last record; closes the attempt. `cancelledFiles`: files the session
  // closed off unfinished because a cancel ended it (they are not in error).
  void endAttempt(const cte_stats_record& record, std::uint64_t cancelledFiles) noexcept;

  [[nodiscard]] TransferRunFigures figures() const noexcept;
  // Files in error by the engine's count in `record`, less the files a cancel cut off in the
  // last ended attempt.
  [[nodiscard]] std::uint64_t filesInError(const cte_stats_record& record) const noexcept;

  // The bytes a progress record shows for the engine's `position` out of `total` (`total` 0:
  // not known): the position, cut to `total` when that is known, but never less than the last
  // figure shown in this run. Remembers the figure.
  std::uint64_t progressBytes(std::uint64_t position, std::uint64_t total) noexcept;
  [[nodiscard]] std::uint64_t lastProgressBytes() const noexcept { return _shownBytes; }

  // A progress record of the run from the engine's figures of the live attempt: the bytes as
  // progressBytes gives them, the percentage of those, the rate given (bytes per second) as
  // bits per second, and the time left at that rate (0 when it is 0).
  TransferProgressFigures progress(const TransferProgressFigures& engine,
                                   std::uint64_t rateBytesPerSecond);
  // The last progress record of a completed run: 100 %, `doneBytes` (cut to `total` when that
  // is known) but never less than the figure shown before, nothing left, the run's average
  // rate in bits per second.
  TransferProgressFigures finalProgress(const std::string& transferId, std::uint64_t total,
                                        std::uint64_t doneBytes);

  [[nodiscard]] bool attemptOpen() const noexcept { return _open; }

 private:
  // Start and end (microseconds since the epoch) of an attempt's record; start 0 = none.
  struct Span {
    std::int64_t start = 0;
    std::int64_t end = 0;
  };
  static Span spanOf(const cte_stats_record& record) noexcept;
  void addSpan(const Span& span, std::int64_t& first, std::int64_t& last) const noexcept;

  std::uint64_t _endedBytes = 0;  // bytes moved by the ended attempts
  std::int64_t _endedFirst = 0;   // earliest start of the ended attempts, 0 = none
  std::int64_t _endedLast = 0;    // latest end of the ended attempts
  bool _open = true;
  bool _haveLive = false;
  std::uint64_t _liveBytes = 0;
  Span _liveSpan;
  std::uint64_t _cancelledFiles = 0;  // of the last ended attempt
  std::uint64_t _shownBytes = 0;
};

}  // namespace Halvoric::Qrv
