// A message I/O block that records what the session cores report, for the session core tests.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "messages/miob.hpp"

namespace session_cores_test {

// Holds one call to the error or info routine: the id and severity as passed, and params as the
// formatted text.
struct Message {
  unsigned int id;
  int severity;
  std::string params;
};

struct Recorder {
  std::vector<Message> messages;
  std::vector<std::string> traces;
  // Value-initialised, so any routine not assigned below stays null.
  MIOB miob{};

  // errorRtn and infoRtn share onMessage, so both land in messages; traceRtn and textRtn share
  // onTrace. Every context pointer is this recorder.
  Recorder() {
    miob.errorRtn = &Recorder::onMessage;
    miob.errorCtx = this;
    miob.infoRtn = &Recorder::onMessage;
    miob.infoCtx = this;
    miob.traceRtn = &Recorder::onTrace;
    miob.traceCtx = this;
    miob.textRtn = &Recorder::onTrace;
    miob.textCtx = this;
  }
  // Copying is deleted because miob holds this as its context, and a copy would still point at the
  // original recorder.
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  static std::string format(const char* fmt, va_list ap) {
    char buffer[70000];
    // Text longer than the buffer is cut off by vsnprintf, which still terminates the output.
    std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    return buffer;
  }

  // Attribute positions count from 1: argument 6 is fmt and the varargs start at 7, so calls can
  // have their format strings checked.
  __attribute__((format(printf, 6, 7))) static void onMessage(void* ctx, unsigned int id,
                                                              int severity, const char*,
                                                              const char*, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    static_cast<Recorder*>(ctx)->messages.push_back({id, severity, format(fmt, ap)});
    va_end(ap);
  }

  __attribute__((format(printf, 2, 3))) static void onTrace(void* ctx, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    static_cast<Recorder*>(ctx)->traces.push_back(format(fmt, ap));
    va_end(ap);
  }
};

}  // namespace session_cores_test
