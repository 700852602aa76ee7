// Trace lines of a UDP transport session (see the header).
#include "transport/udptrans_trace.hpp"

#include <cstdarg>
#include <cstdio>

namespace udptrans {

void trace_vline(udp_trace_fn fn, void* ctx, const char* fmt, va_list args) {
  if (fn == nullptr) {
    return;
  }
  char text[kTraceLineMax];
  vsnprintf(text, sizeof(text), fmt, args);
  fn(ctx, text);
}

void udp_tracer::line(uint32_t classes, const char* fmt, ...) const {
  if (!on(classes)) {
    return;
  }
  va_list args;
  va_start(args, fmt);
  trace_vline(fn_, ctx_, fmt, args);
  va_end(args);
}

}  // namespace udptrans
