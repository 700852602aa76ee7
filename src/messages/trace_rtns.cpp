// Diagnostic tracing: line building, the ring of recent lines, files and client routines.
#include "messages/trace_rtns.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "runtime/common.hpp"
#include "runtime/threads.hpp"
#include "util/text_escape.hpp"

// Holds one trace stream behind traceLock: its outputs (file, client routine, ring) and the ring
// of recent lines. The ring keeps trc_next == (trc_first + trc_end) % TRACE_CACHE_SIZE. cacheLine
// advances trc_next and trc_end together, dropping lines advances trc_first and lowers trc_end,
// and clearCache zeroes all three.
struct traceContext {
  // -1 means no file. traceTerm closes the descriptor only when closeFile is set.
  int traceFd = -1;
  // When false, only lines carrying TRACE_FLAG_FORCE are written.
  bool traceAll = true;
  bool traceCache = true;
  // Without a client context no line is emitted at all, not even into the ring.
  client_context* clientCtx = nullptr;
  char trc_cache[TRACE_CACHE_SIZE];
  size_t trc_next = 0;   // where the next line is stored
  size_t trc_first = 0;  // start of the oldest line
  size_t trc_end = 0;    // bytes in use
  LOCK_ID traceLock = THREADS_NONE;
};

namespace ferrybox::trace {

namespace {

constexpr std::string_view kMask = "********";
constexpr std::string_view kTruncated = "... (truncated)\n";
// Together with the 16 bytes of kTruncated, a cut line passed to the client routine is 4092 bytes.
constexpr size_t kClientCut = 4076;

// Folds ASCII capitals only, independent of locale. Strings of different length never match.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z')
      x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<char>(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return true;
}

// End of an unquoted secret value: LF, CR, a field separator (0xFE), a carried line break
// (0xFF), the two characters backslash and n, or the end of the line.
size_t valueEnd(const std::string& line, size_t pos) {
  for (size_t i = pos; i < line.size(); ++i) {
    const char ch = line[i];
    if (ch == '\n' || ch == '\r' || ch == '\xFE' || ch == '\xFF')
      return i;
    if (ch == '\\' && i + 1 < line.size() && line[i + 1] == 'n')
      return i;
  }
  return line.size();
}

// Masks the value starting at pos; returns the position after the mask.
size_t maskValue(std::string& line, size_t pos) {
  // A value opening with ' or " is masked between the quotes and keeps its closing quote:
  // password='abc' x becomes password='********' x. Without a closing quote, or when unquoted, the
  // value runs to valueEnd. An empty value still receives the mask.
  size_t start = pos;
  size_t end;
  if (pos < line.size() && (line[pos] == '\'' || line[pos] == '"')) {
    start = pos + 1;
    end = line.find(line[pos], start);
    if (end == std::string::npos)
      end = valueEnd(line, start);
  } else {
    end = valueEnd(line, start);
  }
  line.replace(start, end - start, kMask);
  return start + kMask.size();
}

}  // namespace

void maskSecrets(std::string& line) {
  static constexpr std::string_view kKeys[] = {
      "password=", "api_key=", "service_data=", "storage.config=", "file_crypt_config="};
  static constexpr std::string_view kUserdata = "userdata ";
  // Cheap test first: most lines hold none of the keys.
  bool candidate = false;
  // Every key ends in '=' or ' ', so a line with neither character cannot hold one.
  for (size_t i = 0; i < line.size() && !candidate; ++i) {
    const char ch = line[i];
    candidate = ch == '=' || ch == ' ';
  }
  if (!candidate)
    return;
  for (size_t i = 0; i < line.size(); ++i) {
    // OR-ing 0x20 lowers ASCII capitals. The five letters are the first letters of the keys and of
    // "userdata ".
    const char first = static_cast<char>(line[i] | 0x20);  // lower case for letters
    if (first != 'p' && first != 'a' && first != 's' && first != 'f' && first != 'u')
      continue;
    bool masked = false;
    for (std::string_view key : kKeys) {
      // Keys match anywhere, including inside a longer word, so "mypassword=x" is masked from its
      // "password=" on.
      if (line.size() - i >= key.size() &&
          equalsIgnoreCase(std::string_view(line).substr(i, key.size()), key)) {
        // Scanning resumes right after the mask. The -1 offsets the loop's ++i, so the mask is
        // never rescanned.
        i = maskValue(line, i + key.size()) - 1;
        masked = true;
        break;
      }
    }
    if (masked)
      continue;
    // "userdata " is tried only where no key with '=' matched.
    if (line.size() - i >= kUserdata.size() &&
        equalsIgnoreCase(std::string_view(line).substr(i, kUserdata.size()), kUserdata)) {
      i = maskValue(line, i + kUserdata.size()) - 1;
    }
  }
}

// Builds one text line per 32 bytes: hex digits grouped by 4 bytes with an extra space at 16, then
// the printable ASCII, with dots for other bytes.
std::string hexDump(const void* bytes, size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::string out;
  for (size_t offset = 0; offset < length; offset += 32) {
    const size_t n = std::min<size_t>(32, length - offset);
    std::string hex;
    std::string text;
    for (size_t i = 0; i < 32; ++i) {
      if (i > 0 && i % 4 == 0)
        hex.push_back(' ');
      if (i > 0 && i % 16 == 0)
        hex.push_back(' ');
      if (i < n) {
        const unsigned char b = p[offset + i];
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
        text.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
      } else {
        // A short last row is padded with spaces so its text column lines up with the full rows.
        hex.append("  ");
      }
    }
    char head[32];
    // The header shows offset + n in eight hex digits, the offset just past the row. For example,
    // 40 bytes give rows headed 00000020 and 00000028.
    std::snprintf(head, sizeof head, "    %08x ", static_cast<unsigned>(offset + n));
    out.append(head).append(hex).append("  \"").append(text).append("\"\n");
  }
  return out;
}

}  // namespace ferrybox::trace

namespace {

using ferrybox::trace::kClientCut;
using ferrybox::trace::kTruncated;

// Continues after partial writes and retries on EINTR. Any other error drops the rest of the data.
void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return;  // write errors are ignored
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Stores one line (ending in LF) in the ring, dropping the oldest whole lines to make room.
void cacheLine(traceContext* ctx, std::string_view line) {
  // Lines longer than TRACE_LINE_MAX characters plus the LF are refused.
  if (line.size() > TRACE_LINE_MAX + 1)
    return;  // callers cut longer lines first
  // Drops whole lines, from trc_first up to and including each LF, until the new line fits or the
  // ring is empty.
  while (ctx->trc_end + line.size() > TRACE_CACHE_SIZE && ctx->trc_end > 0) {
    size_t dropped = 0;
    size_t i = ctx->trc_first;
    while (dropped < ctx->trc_end) {
      const char ch = ctx->trc_cache[i];
      i = (i + 1) % TRACE_CACHE_SIZE;
      ++dropped;
      if (ch == '\n')
        break;
    }
    ctx->trc_first = i;
    ctx->trc_end -= dropped;
  }
  // Writing wraps around the end of the buffer.
  for (char ch : line) {
    ctx->trc_cache[ctx->trc_next] = ch;
    ctx->trc_next = (ctx->trc_next + 1) % TRACE_CACHE_SIZE;
  }
  ctx->trc_end += line.size();
}

// Returns the ring as one string, oldest line first.
std::string cacheContents(const traceContext* ctx) {
  std::string out;
  out.reserve(ctx->trc_end);
  for (size_t k = 0, i = ctx->trc_first; k < ctx->trc_end; ++k) {
    out.push_back(ctx->trc_cache[i]);
    i = (i + 1) % TRACE_CACHE_SIZE;
  }
  return out;
}

void clearCache(traceContext* ctx) {
  ctx->trc_next = 0;
  ctx->trc_first = 0;
  ctx->trc_end = 0;
}

// Channel flags take precedence and carry no time. With no timestamp flag on thread 0 the prefix
// is two spaces; otherwise it is the UTC time with milliseconds and the thread number.
std::string linePrefix(int flags) {
  if (flags & TRACE_FLAG_DATA_CHANNEL)
    return "DATA_CHANNEL: ";
  if (flags & TRACE_FLAG_CONTROL_CHANNEL)
    return "CONTROL_CHANNEL: ";
  const int thread = get_num_thread();
  if ((flags & TRACE_FLAG_TIMESTAMP) == 0 && thread == 0)
    return "  ";
  // The getustod value is used as microseconds: seconds are now / 1000000 and milliseconds are
  // (now % 1000000) / 1000.
  int64_t now = 0;
  getustod(&now);
  const time_t secs = static_cast<time_t>(now / 1000000);
  struct tm tmv {};
  gmtime_r(&secs, &tmv);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d.%03d (%d) ", tmv.tm_year + 1900,
                tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                static_cast<int>((now % 1000000) / 1000), thread);
  return buf;
}

// Writes one finished text (at most TRACE_TEXT_MAX bytes, no LF needed) as a trace line.
void emitLine(traceContext* ctx, int flags, std::string_view text) {
  // Expects traceLock to be held, as traceLocked and traceMem do.
  client_context* client = ctx->clientCtx;
  if (client == nullptr)
    return;
  if (!ctx->traceAll && (flags & TRACE_FLAG_FORCE) == 0)
    return;
  const CLIENT_LOG_RTN logRtn = client->logTraceRtn;
  if (!ctx->traceCache && ctx->traceFd < 0 && logRtn == nullptr)
    return;

  std::string line = linePrefix(flags);
  line.reserve(TRACE_BUFF_SIZE);
  line.append(text.substr(0, TRACE_TEXT_MAX));
  if (line.empty() || line.back() != '\n')
    line.push_back('\n');
  // Masking runs on the line as built, before escape_log_line rewrites it. tooLong is measured
  // after escaping.
  ferrybox::trace::maskSecrets(line);
  // Traces carry names and lines received from servers: no control character reaches the log.
  line = ferrybox::text::escape_log_line(line);
  // A line is "longer" when its content before the final LF exceeds the limit.
  const bool tooLong = line.size() - 1 > TRACE_LINE_MAX;

  // The ring copy is cut to TRACE_LINE_MAX - 4 bytes plus "...\n", TRACE_LINE_MAX in all, which
  // stays within cacheLine's limit.
  if (ctx->traceCache) {
    if (tooLong) {
      std::string cut = line.substr(0, TRACE_LINE_MAX - 4);
      cut.append("...\n");
      cacheLine(ctx, cut);
    } else {
      cacheLine(ctx, line);
    }
  }
  // The client routine and the file are alternatives: when a client routine exists, the file
  // receives nothing. The flag passed is true for data- and control-channel lines.
  if (logRtn != nullptr) {
    if (tooLong) {
      std::string cut = line.substr(0, kClientCut);
      cut.append(kTruncated);
      logRtn(client->clientDataCtx,
             (flags & (TRACE_FLAG_DATA_CHANNEL | TRACE_FLAG_CONTROL_CHANNEL)) != 0, cut.c_str());
    } else {
      logRtn(client->clientDataCtx,
             (flags & (TRACE_FLAG_DATA_CHANNEL | TRACE_FLAG_CONTROL_CHANNEL)) != 0, line.c_str());
    }
  } else if (ctx->traceFd >= 0) {
    // The file gets the first TRACE_LINE_MAX bytes, then kTruncated, which supplies the line's LF.
    if (tooLong) {
      writeAll(ctx->traceFd, line.data(), TRACE_LINE_MAX);
      writeAll(ctx->traceFd, kTruncated.data(), kTruncated.size());
    } else {
      writeAll(ctx->traceFd, line.data(), line.size());
    }
  }
}

// If the lock cannot be taken, the line is dropped.
void traceLocked(traceContext* ctx, int flags, std::string_view text) {
  if (wait_for_lock(ctx->traceLock, -1) != THREAD_WAIT_DONE)
    return;
  emitLine(ctx, flags, text);
  release_lock(ctx->traceLock);
}

// Cheap check before formatting: would a line with these flags be written at all?
bool wanted(const traceContext* ctx, int flags) {
  // Read without the lock, so formatting is skipped for lines emitLine would discard. emitLine
  // repeats these checks under the lock.
  return ctx->clientCtx != nullptr && (ctx->traceAll || (flags & TRACE_FLAG_FORCE) != 0);
}

void traceFormatted(void* context, int flags, const char* fmt, va_list ap) {
  auto* ctx = static_cast<traceContext*>(context);
  if (ctx == nullptr || fmt == nullptr || !wanted(ctx, flags))
    return;
  char text[TRACE_TEXT_MAX + 1];
  // vsnprintf returns the untruncated length, so n may exceed the buffer and is clamped to what
  // was written.
  const int n = std::vsnprintf(text, sizeof text, fmt, ap);
  if (n < 0)
    return;
  const size_t len = std::min<size_t>(static_cast<size_t>(n), TRACE_TEXT_MAX);
  traceLocked(ctx, flags, std::string_view(text, len));
}

}  // namespace

traceContext* traceInit(void) {
  auto* ctx = new (std::nothrow) traceContext;
  if (ctx == nullptr)
    return nullptr;
  // If no lock can be created, the half-built context is freed and null returned.
  ctx->traceLock = create_lock(0);
  if (ctx->traceLock == THREADS_NONE) {
    delete ctx;
    return nullptr;
  }
  return ctx;
}

void traceSetClientContext(traceContext* ctx, client_context* clientCtx) {
  if (ctx == nullptr || wait_for_lock(ctx->traceLock, -1) != THREAD_WAIT_DONE)
    return;
  ctx->clientCtx = clientCtx;
  release_lock(ctx->traceLock);
}

void traceSetOpts(traceContext* ctx, int fd, int traceAll, int cache) {
  if (ctx == nullptr || wait_for_lock(ctx->traceLock, -1) != THREAD_WAIT_DONE)
    return;
  ctx->traceFd = fd;
  ctx->traceAll = traceAll != 0;
  // With caching on and a file given, the kept lines are written to the file first and the ring is
  // emptied, so they reach the file once. Turning caching off discards the ring.
  if (cache != 0) {
    if (fd >= 0 && ctx->trc_end > 0) {
      // Flush the lines kept so far into the new file.
      const std::string kept = cacheContents(ctx);
      writeAll(fd, kept.data(), kept.size());
      clearCache(ctx);
    }
    ctx->traceCache = true;
  } else {
    clearCache(ctx);
    ctx->traceCache = false;
  }
  release_lock(ctx->traceLock);
}

void traceTerm(traceContext* ctx, int closeFile) {
  if (ctx == nullptr)
    return;
  // Taken so a line being written finishes first. The lock and ctx are then destroyed, so no call
  // may use ctx afterwards.
  wait_for_lock(ctx->traceLock, -1);
  if (closeFile != 0 && ctx->traceFd >= 0)
    ::close(ctx->traceFd);
  ctx->traceFd = -1;
  destroy_lock(ctx->traceLock);
  delete ctx;
}

void traceVaList(void* ctx, int flags, const char* fmt, va_list ap) {
  traceFormatted(ctx, flags, fmt, ap);
}

void trace(void* ctx, int flags, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  traceFormatted(ctx, flags, fmt, ap);
  va_end(ap);
}

void traceText(void* context, int flags, const char* text) {
  auto* ctx = static_cast<traceContext*>(context);
  if (ctx == nullptr || text == nullptr || !wanted(ctx, flags))
    return;
  // Only the first TRACE_TEXT_MAX bytes of text are read.
  const size_t len = strnlen(text, TRACE_TEXT_MAX);
  traceLocked(ctx, flags, std::string_view(text, len));
}

void traceNormal(void* ctx, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  traceFormatted(ctx, 0, fmt, ap);
  va_end(ap);
}

void traceControlChannel(void* ctx, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  traceFormatted(ctx, TRACE_FLAG_CONTROL_CHANNEL, fmt, ap);
  va_end(ap);
}

void traceDataChannel(void* ctx, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  traceFormatted(ctx, TRACE_FLAG_DATA_CHANNEL, fmt, ap);
  va_end(ap);
}

void traceMem(void* context, int flags, const void* bytes, int length) {
  auto* ctx = static_cast<traceContext*>(context);
  if (ctx == nullptr || bytes == nullptr || length <= 0 || !wanted(ctx, flags))
    return;
  // Formatting happens before the lock is taken.
  const std::string dump = ferrybox::trace::hexDump(bytes, static_cast<size_t>(length));
  if (wait_for_lock(ctx->traceLock, -1) != THREAD_WAIT_DONE)
    return;
  // One trace line per dump line, so the prefixes and limits apply to each.
  size_t pos = 0;
  // Each hexDump row ends in LF, so find always succeeds here. Holding the lock across all rows
  // keeps one dump's rows together.
  while (pos < dump.size()) {
    const size_t end = dump.find('\n', pos);
    emitLine(ctx, flags, std::string_view(dump).substr(pos, end + 1 - pos));
    pos = end + 1;
  }
  release_lock(ctx->traceLock);
}

int traceCopyCache(traceContext* ctx, char* buf, int bufSize) {
  if (buf != nullptr && bufSize > 0)
    buf[0] = '\0';
  if (ctx == nullptr || wait_for_lock(ctx->traceLock, -1) != THREAD_WAIT_DONE)
    return 0;
  // The copy is taken under the lock and buf is filled after release. With caching off, the result
  // is empty.
  const std::string kept = ctx->traceCache ? cacheContents(ctx) : std::string();
  release_lock(ctx->traceLock);
  if (buf != nullptr && bufSize > 0) {
    const size_t n = std::min(kept.size(), static_cast<size_t>(bufSize) - 1);
    std::memcpy(buf, kept.data(), n);
    buf[n] = '\0';
  }
  // Returns the full ring size even when buf was smaller, so a result above bufSize - 1 shows
  // truncation.
  return static_cast<int>(kept.size());
}

// dir and base are joined with nothing between, so dir needs its own trailing separator: "/tmp/",
// "job" and TRACE_LOG_CONTROL give "/tmp/job_control.log". Returns 1, or 0 with an empty buf for
// an unknown kind or a name that does not fit.
int traceLogFileName(char* buf, size_t bufSize, const char* dir, const char* base, int kind) {
  if (buf == nullptr || bufSize == 0)
    return 0;
  buf[0] = '\0';
  if (dir == nullptr || base == nullptr)
    return 0;
  const char* suffix = nullptr;
  switch (kind) {
    case TRACE_LOG_SESSION:
      suffix = ".log";
      break;
    case TRACE_LOG_CONTROL:
      suffix = "_control.log";
      break;
    case TRACE_LOG_DATA:
      suffix = "_data.log";
      break;
    default:
      return 0;
  }
  const int n = std::snprintf(buf, bufSize, "%s%s%s", dir, base, suffix);
  if (n < 0 || static_cast<size_t>(n) >= bufSize) {
    buf[0] = '\0';
    return 0;
  }
  return 1;
}

int traceOpenLogFile(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return -1;
  }
  // Non-blocking so that a FIFO planted under the name cannot stall the open; no O_TRUNC
  // until the file is known to be a regular file.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0)
    return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved because close may change it before the caller reads it.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  // Group and other permission bits are dropped, so 0644 becomes 0600.
  if ((st.st_mode & 077) != 0)
    ::fchmod(fd, st.st_mode & 0600);
  // Truncation happens only once the file is known to be a regular file.
  if (::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  // O_NONBLOCK is cleared so later trace writes block normally.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0)
    ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}
