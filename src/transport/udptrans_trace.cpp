// Trace lines of a UDP transport session (see the header).
#include "transport/udptrans_trace.hpp"

#include <cstdarg>
#include <cstdio>

namespace udptrans {

void udp_tracer::line(uint32_t classes, const char* fmt, ...) const {
  if (!on(classes)) {
    return;
  }
  char text[kTraceLineMax];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  fn_(ctx_, text);
}

}  // namespace udptrans
