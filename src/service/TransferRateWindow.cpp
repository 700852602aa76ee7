#include "service/TransferRateWindow.hpp"

#include <algorithm>
#include <limits>

namespace Halvoric::Qrv {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// a - b for monotonic times, never negative and without overflow.
std::uint64_t elapsedUs(std::int64_t later, std::int64_t earlier) noexcept {
  if (later <= earlier)
    return 0;
  const __int128 d = static_cast<__int128>(later) - earlier;
  return d > static_cast<__int128>(kMax64) ? kMax64 : static_cast<std::uint64_t>(d);
}

}  // namespace

TransferRateWindow::TransferRateWindow(TransferRateWindowSettings settings) noexcept
    : _settings(settings) {
  _settings.spanUs = std::max<std::int64_t>(_settings.spanUs, 0);
  _settings.minimumSpanUs = std::max<std::int64_t>(_settings.minimumSpanUs, 1);
  _settings.maxSamples = std::max<std::size_t>(_settings.maxSamples, 2);
}

void TransferRateWindow::reset() noexcept {
  _samples.clear();
}

void TransferRateWindow::add(std::int64_t nowUs, std::uint64_t movedBytes) {
  if (!_samples.empty()) {
    nowUs = std::max(nowUs, _samples.back().timeUs);
    if (movedBytes < _samples.back().bytes) {
      _samples.clear();
    }
  }
  _samples.push_back(Sample{nowUs, movedBytes});
  // Only the newest sample at least a span old is needed as the window's start; the ones
  // before it can go.
  while (_samples.size() >= 2 &&
         elapsedUs(nowUs, _samples[1].timeUs) >= static_cast<std::uint64_t>(_settings.spanUs)) {
    _samples.pop_front();
  }
  while (_samples.size() > _settings.maxSamples) {
    _samples.pop_front();
  }
}

std::uint64_t TransferRateWindow::rate(std::int64_t nowUs) const noexcept {
  if (_samples.empty())
    return 0;
  const Sample& newest = _samples.back();
  nowUs = std::max(nowUs, newest.timeUs);
  // The window starts at the newest sample at least a span old, else at the oldest sample.
  const Sample* start = &_samples.front();
  for (const Sample& s : _samples) {
    if (elapsedUs(nowUs, s.timeUs) < static_cast<std::uint64_t>(_settings.spanUs))
      break;
    start = &s;
  }
  if (newest.bytes <= start->bytes)
    return 0;
  const std::uint64_t moved = newest.bytes - start->bytes;
  const std::uint64_t covered = std::max(elapsedUs(nowUs, start->timeUs),
                                         static_cast<std::uint64_t>(_settings.minimumSpanUs));
  const unsigned __int128 perSecond = static_cast<unsigned __int128>(moved) * 1000000U / covered;
  if (perSecond == 0)
    return 1;  // something moved: the window never reads 0
  return perSecond > kMax64 ? kMax64 : static_cast<std::uint64_t>(perSecond);
}

}  // namespace Halvoric::Qrv
