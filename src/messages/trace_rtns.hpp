// Diagnostic tracing: time-stamped lines written to a log file, handed to the client's log
// routine, and kept in a ring of recent lines.
//
// Rules every caller follows: a format is always one of the caller's own literals; text from
// outside (peer lines, file names, error texts) goes through "%s" or traceText. The trace layer
// itself masks the values of secret keys (password, api_key, service_data, storage.config,
// file_crypt_config, and the text of a "userdata" line) in every line it writes; that is a
// safety net only: callers still must not trace secrets.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Flag bits of trace().
#define TRACE_FLAG_TIMESTAMP 1         // force the time stamp prefix
#define TRACE_FLAG_FORCE 2             // write the line even when traceAll is off
#define TRACE_FLAG_DATA_CHANNEL 32     // prefix "DATA_CHANNEL: "; a diagnostic line
#define TRACE_FLAG_CONTROL_CHANNEL 64  // prefix "CONTROL_CHANNEL: "; a diagnostic line

// Limits of a trace line.
#define TRACE_TEXT_MAX 4095     // bytes of formatted text kept (before the LF)
#define TRACE_LINE_MAX 4096     // longer lines are cut when written
#define TRACE_CACHE_SIZE 64000  // bytes of the ring of recent lines
#define TRACE_BUFF_SIZE 4160    // the line being built: prefix + text + LF

// The client's routines. clientEventRtn receives engine notifications (not used by the trace
// layer); logTraceRtn receives each trace line: (clientDataCtx, diagnose = the line came from
// a channel trace, NUL-terminated line ending in LF).
typedef void (*CLIENT_EVENT_RTN)(void* clientDataCtx, int eventCode, void* eventData);
typedef void (*CLIENT_LOG_RTN)(void* clientDataCtx, int isDiagnose, const char* msg);

typedef struct client_context {
  void* clientDataCtx;
  CLIENT_EVENT_RTN clientEventRtn;
  CLIENT_LOG_RTN logTraceRtn;
} client_context;
typedef client_context ClientContext;

typedef struct traceContext traceContext;

// New trace context: no file, trace everything, cache on, no client context (which means
// every line is dropped until traceSetClientContext gives one). Null when memory is short.
// Free with traceTerm.
traceContext* traceInit(void);

// Sets the client context (not owned; it must outlive the trace context; null drops every
// line). Any thread.
void traceSetClientContext(traceContext* ctx, client_context* clientCtx);

// Sets the file descriptor (-1: none; not owned unless traceTerm is asked to close it),
// the trace-all flag and the cache flag. With the cache flag and a file, the cached lines are
// first written to the file; without the cache flag, the cache is cleared and disabled.
// Any thread.
void traceSetOpts(traceContext* ctx, int fd, int traceAll, int cache);

// Closes the file when closeFile is non-zero, and frees the context. No other call may use the
// context afterwards.
void traceTerm(traceContext* ctx, int closeFile);

// One trace line (flags: TRACE_FLAG_*). ctx may be null (nothing happens). Any thread; lines of
// one context never interleave.
void trace(void* ctx, int flags, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void traceVaList(void* ctx, int flags, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// One trace line whose text is taken as it is (no format): the form for outside text.
void traceText(void* ctx, int flags, const char* text);

// trace() with flags 0, TRACE_FLAG_CONTROL_CHANNEL and TRACE_FLAG_DATA_CHANNEL; each has the
// signature of a TRACE_RTN (messages/miob.hpp).
void traceNormal(void* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void traceControlChannel(void* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void traceDataChannel(void* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Hex dump of length bytes, 32 bytes a line: "    %08x %s  \"%s\"\n" with the offset of the
// line's end, the bytes in hex in groups of four with an extra blank every sixteen, and the
// printable characters ('.' for the others).
void traceMem(void* ctx, int flags, const void* bytes, int length);

// Copies the cached lines, oldest first, into buf (NUL-terminated, cut to bufSize - 1).
// Returns the number of cached bytes (which may exceed bufSize - 1), 0 without a cache.
int traceCopyCache(traceContext* ctx, char* buf, int bufSize);

// Log file names: "<dir><base>.log", "<dir><base>_control.log", "<dir><base>_data.log"
// (dir ends in "/"). Returns 1, or 0 when the name does not fit buf (buf then holds "").
typedef enum TRACE_LOG_KIND {
  TRACE_LOG_SESSION = 0,
  TRACE_LOG_CONTROL = 1,
  TRACE_LOG_DATA = 2,
} TRACE_LOG_KIND;
int traceLogFileName(char* buf, size_t bufSize, const char* dir, const char* base, int kind);

// Opens a log file for writing: created with mode 0600 when missing, truncated; an existing
// file with wider permissions is narrowed to 0600. Refuses symbolic links and anything but a
// regular file. Returns the descriptor (close-on-exec), or -1 with errno set.
int traceOpenLogFile(const char* path);

namespace ferrybox::trace {

// Replaces the values of secret keys in one line by "********" (see the top of this file).
void maskSecrets(std::string& line);

// The hex dump lines of traceMem, as one text.
std::string hexDump(const void* bytes, size_t length);

}  // namespace ferrybox::trace
