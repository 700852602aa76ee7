#pragma once
// The arithmetic of a channel's bandwidth limit, free of clocks and timers: the caller passes
// the monotonic time in microseconds and gets back how long a buffer must wait.
//
// Each buffer is paced on the bytes that went before it: with a limit of L bytes/second and B
// bytes counted since the window start t0, a buffer that is ready at `now` may go at
// t0 + B / L; its own length is counted after the delay is computed. The credit a quiet channel
// builds up is capped at about one second of budget, so an idle period never lets more than
// one second's worth of bytes through at full speed. All arithmetic is 64-bit or wider and
// stays exact for limits up to INT64_MAX bytes/second over any realistic duration.
//
// Threads: a pacer belongs to one channel and is used under that channel's lock.
#include <cstdint>

constexpr int64_t PACER_MIN_DELAY_US = 1000;      // shorter delays count as 0
constexpr int64_t PACER_CREDIT_CAP_US = 1000000;  // credit is capped at this much budget

typedef struct bandwidth_pacer {
  int64_t startUs;  // window start (monotonic µs)
  uint64_t bytes;   // bytes counted since startUs
  int64_t limit;    // bytes per second, 0 = unlimited
} bandwidth_pacer;

// Sets the limit (<= 0: unlimited) and restarts the window at nowUs with no bytes counted.
void pacer_reset(bandwidth_pacer* p, int64_t limit, int64_t nowUs);

// The delay in µs before a buffer of `length` bytes may be sent (0 when it may go now; delays
// under PACER_MIN_DELAY_US count as 0), then counts its length. Unlimited: always 0 (the bytes
// are still counted).
int64_t pacer_next_delay(bandwidth_pacer* p, int64_t length, int64_t nowUs);
