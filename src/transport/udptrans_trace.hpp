#pragma once
// Trace lines of a UDP transport session: a trace routine, a class mask and printf-style lines.
// A line is formatted only when one of its classes is in the mask, and handed to the routine
// as it happens (one finished line, without a time stamp and without its line feed).
//
// Classes (bits of the mask): 1 interface calls and select, 2 timers and thread waits,
// 4 transport packets, 8 connection packets, 16 windows and rates, 32 locks, 64 state changes,
// 256 datagram buffers, 512 event posts, 1024 event waits, 2048 thread pauses, 4096 flow
// window, 8192 errors and anomalies, 16 384 connection allocation, 32 768 reports.
//
// Formats are always constants of this module's callers; outside text (host names, tags) is
// passed as a %s argument, never as the format, and payload bytes are never traced.
//
// Threads: `line` and the mask may be used from any thread; the routine is called on the
// thread that traces and must be safe for that.
#include <atomic>
#include <cstdarg>
#include <cstdint>

namespace udptrans {

// Trace routine of a session: one finished line, without its time stamp.
typedef void (*udp_trace_fn)(void* ctx, const char* line);

enum udp_trace_class : uint32_t {
  TRC_API = 1,
  TRC_TIMERS = 2,
  TRC_TRANSPORT_PKT = 4,
  TRC_CONNECTION_PKT = 8,
  TRC_WINDOWS = 16,
  TRC_LOCKS = 32,
  TRC_STATE = 64,
  TRC_BUFFERS = 256,
  TRC_EVENT_POST = 512,
  TRC_EVENT_WAIT = 1024,
  TRC_PAUSE = 2048,
  TRC_FLOW_WINDOW = 4096,
  TRC_ERRORS = 8192,
  TRC_CONNECTION_ALLOC = 16384,
  TRC_REPORTS = 32768,
};

// The mask the channel uses for "finer" tracing; also a session's default.
inline constexpr uint32_t kDefaultTraceMask = 0xA054;
inline constexpr int kTraceLineMax = 512;  // longer lines are cut

// Formats one line (cut at kTraceLineMax) and hands it to `fn` (nothing when `fn` is null).
// Every trace of the transport formats through here.
void trace_vline(udp_trace_fn fn, void* ctx, const char* fmt, va_list args);

class udp_tracer {
 public:
  udp_tracer(udp_trace_fn fn, void* ctx, uint32_t mask) : fn_(fn), ctx_(ctx), mask_(mask) {}

  bool on(uint32_t classes) const {
    return fn_ != nullptr && (mask_.load(std::memory_order_relaxed) & classes) != 0;
  }
  uint32_t mask() const { return mask_.load(std::memory_order_relaxed); }
  void set_mask(uint32_t mask) { mask_.store(mask, std::memory_order_relaxed); }

  // Formats and hands over one line when `classes` is traced.
  void line(uint32_t classes, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

 private:
  udp_trace_fn fn_;
  void* ctx_;
  std::atomic<uint32_t> mask_;
};

}  // namespace udptrans
