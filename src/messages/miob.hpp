// Message I/O block: the routines through which every engine module reports
// numbered catalogue messages and diagnostic trace lines.
//
// Header only; depends on nothing but the C++ standard library so that any
// engine module can include it.
#pragma once

// Severity codes of numbered messages. A severity filter passes a message when
// the message's severity is not greater than the filter.
typedef enum SEVERITY_CODES {
  SEV_INVALID = -1,
  SEV_ERROR = 0,
  SEV_WARN = 1,
  SEV_INFO = 2,
  SEV_DEBUG = 3,
} SEVERITY_CODES;

// Numbered-message routine.
//   ctx        the routine's own context (errorCtx / infoCtx of the block)
//   msgId      catalogue message id (1..65535; id 1 means "fmt is finished text")
//   severity   one of SEVERITY_CODES
//   msgSource  message source; null or "" means the context's default
//   sourceInfo source information; null or "" means the context's default
//   fmt        blank-separated name=value items whose values are printf
//              conversions, e.g. "file='%s' err='%s'". The format must be one of
//              the caller's own literals: text from outside (peer text, file
//              names, error strings) is only ever passed as a value.
//   ...        the values for the conversions of fmt.
// May be called from any engine thread; the routine serialises delivery.
typedef void (*MSG_RTN)(void* ctx, unsigned int msgId, int severity, const char* msgSource,
                        const char* sourceInfo, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));

// Trace routine: one printf-style diagnostic line. As above, fmt is always one
// of the caller's literals; outside text goes through "%s".
typedef void (*TRACE_RTN)(void* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The block handed to every engine module. A null routine means "not wanted";
// the session replaces missing routines by ones that do nothing before handing
// the block on, so modules below the session may call the routines directly.
// The block does not own its contexts.
typedef struct msgIoBlock_t {
  MSG_RTN errorRtn;  // numbered messages of severity error and warning
  void* errorCtx;
  MSG_RTN infoRtn;  // numbered informational messages
  void* infoCtx;
  TRACE_RTN traceRtn;  // diagnostic trace lines
  void* traceCtx;
  TRACE_RTN textRtn;  // progress text lines, traced like diagnostics
  void* textCtx;
} msgIoBlock_t;

typedef msgIoBlock_t MIOB;

// Reporting through a block that may be null or lack the routine. The format stays a literal at
// every call site, so the compiler checks it against its values; outside text goes through "%s".
#define MIOB_TRACE(miob, ...)                           \
  do {                                                  \
    const MIOB* miob_ = (miob);                         \
    if (miob_ != nullptr && miob_->traceRtn != nullptr) \
      miob_->traceRtn(miob_->traceCtx, __VA_ARGS__);    \
  } while (0)
#define MIOB_ERROR(miob, msgId, ...)                                                       \
  do {                                                                                     \
    const MIOB* miob_ = (miob);                                                            \
    if (miob_ != nullptr && miob_->errorRtn != nullptr)                                    \
      miob_->errorRtn(miob_->errorCtx, (msgId), SEV_ERROR, nullptr, nullptr, __VA_ARGS__); \
  } while (0)
#define MIOB_INFO(miob, msgId, ...)                                                     \
  do {                                                                                  \
    const MIOB* miob_ = (miob);                                                         \
    if (miob_ != nullptr && miob_->infoRtn != nullptr)                                  \
      miob_->infoRtn(miob_->infoCtx, (msgId), SEV_INFO, nullptr, nullptr, __VA_ARGS__); \
  } while (0)
