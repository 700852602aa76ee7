// Bandwidth pacing arithmetic (see bandwidth_pacer.hpp).
#include "transport/bandwidth_pacer.hpp"

void pacer_reset(bandwidth_pacer* p, int64_t limit, int64_t nowUs) {
  p->startUs = nowUs;
  p->bytes = 0;
  p->limit = limit > 0 ? limit : 0;
}

int64_t pacer_next_delay(bandwidth_pacer* p, int64_t length, int64_t nowUs) {
  const uint64_t add = length > 0 ? static_cast<uint64_t>(length) : 0;
  if (p->limit <= 0) {
    p->bytes += add;
    return 0;
  }
  const __int128 limit = p->limit;
  __int128 elapsed = static_cast<__int128>(nowUs) - p->startUs;
  if (elapsed < 0)
    elapsed = 0;
  // Budget earned since the window start, in bytes.
  const __int128 budget = limit * elapsed / 1000000;
  const __int128 sent = p->bytes;
  if (budget - sent > limit * PACER_CREDIT_CAP_US / 1000000) {
    // Idle for a while: keep one second of credit, forget the rest.
    p->startUs = nowUs - PACER_CREDIT_CAP_US;
    p->bytes = 0;
    p->bytes += add;
    return 0;
  }
  int64_t delay = 0;
  if (sent > budget) {
    const __int128 d = (sent - budget) * 1000000 / limit;
    delay = d > INT64_MAX ? INT64_MAX : static_cast<int64_t>(d);
  }
  p->bytes += add;
  return delay < PACER_MIN_DELAY_US ? 0 : delay;
}
