// Fuzz target for the text routines of src/util that read outside input: the token scanner and
// number readers, the file-name clean-up and safety check, and the URL, host and HTTP header
// readers. Besides staying inside their buffers, each must keep its stated invariants.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/fn_rtns.hpp"
#include "util/http_rtns.hpp"
#include "util/strscan.hpp"

namespace {

// Any broken invariant aborts the process, so the fuzzer records the input as a crash.
void check(bool ok) {
  if (!ok)
    std::abort();
}

void scanTokens(const std::string& text, int flags) {
  strscan_ctx ctx;
  strscan_init(&ctx, text.data(), text.size());
  // Sixteen bytes keeps the buffer small, so longer tokens must come back as STRSCAN_TOO_LONG
  // instead of overrunning it.
  char token[16];
  // If every call consumes at least one byte, STRSCAN_END arrives within size + 1 calls; running
  // past that bound means the scanner is stuck.
  for (size_t guard = 0; guard <= text.size() + 1; ++guard) {
    const int rc = strscan_token(&ctx, token, sizeof token, flags);
    if (rc == STRSCAN_END || rc == STRSCAN_BAD_QUOTE)
      return;
    check(rc == STRSCAN_TOO_LONG || (rc >= 0 && rc < static_cast<int>(sizeof token)));
    check(ctx.ss_next <= ctx.ss_end);
  }
  std::abort();  // the scanner did not make progress
}

// fn_clean reads a C string, so an embedded NUL would hide the bytes after it.
void cleanNames(const std::string& text) {
  if (text.find('\0') != std::string::npos)
    return;
  char once[FN_MAX_PATH];
  char twice[FN_MAX_PATH];
  const int rc = fn_clean(text.c_str(), once, sizeof once, FN_DROP_TRAILING);
  check(rc == FN_TRUNCATED || (rc >= 0 && static_cast<size_t>(rc) == std::strlen(once)));
  if (rc >= 0) {
    check(std::strchr(once, '\\') == nullptr && std::strstr(once, "//") == nullptr);
    // Cleaning is idempotent: a cleaned name cleaned again gives the same text and the same return
    // code.
    check(fn_clean(once, twice, sizeof twice, FN_DROP_TRAILING) == rc);
    check(std::strcmp(once, twice) == 0);
    if (fn_is_safe_relative(once)) {
      // Slashes around the name let one search catch "." or ".." as the first or last part too,
      // e.g. "a/.." becomes "/a/../".
      const std::string wrapped = "/" + std::string(once) + "/";
      check(once[0] != '/' && wrapped.find("/../") == std::string::npos &&
            wrapped.find("/./") == std::string::npos);
    }
  }
}

void readHttp(const std::string& text) {
  http_engine_url url;
  if (http_parse_engine_url(text.data(), text.size(), &url) == HTTP_OK) {
    check(std::strlen(url.eu_server) > 0 && std::strlen(url.eu_server) < sizeof url.eu_server);
    check(url.eu_port >= 0 && url.eu_port <= 65535);
    check(std::strpbrk(url.eu_server, "\r\n @/") == nullptr);
  }
  char host[64];
  int port = 0;
  // Port 80 is the default here, so a host with no port must still report a port from 1 to 65535.
  if (http_split_host_port(text.data(), text.size(), host, sizeof host, 80, &port) == HTTP_OK)
    check(port >= 1 && port <= 65535 && std::strpbrk(host, "\r\n /") == nullptr);
  int major = 0, minor = 0, status = 0;
  const char* reason = nullptr;
  if (http_parse_status_line(text.data(), text.size(), &major, &minor, &status, &reason) == HTTP_OK)
    check(status >= 0 && status <= 999 && reason >= text.data() &&
          reason <= text.data() + text.size());
  const char* value = nullptr;
  size_t length = 0;
  if (http_header_value(text.data(), text.size(), "Content-Length", &value, &length)) {
    check(value >= text.data() && value + length <= text.data() + text.size());
    uint64_t n = 0;
    (void)http_parse_content_length(value, length, 8388608, &n);
    check(n <= 8388608);
  }
  // A header line built from any text never holds a line break inside it.
  if (text.find('\0') == std::string::npos) {
    char buffer[256];
    size_t used = 0;
    // With "\n" as the line ending, the only line break allowed is the final byte; a CR or LF from
    // the value must be refused or removed.
    if (http_header_add(buffer, sizeof buffer, &used, "X-Value", text.c_str(), "\n") == HTTP_OK)
      check(std::strchr(buffer, '\r') == nullptr && std::strchr(buffer, '\n') == buffer + used - 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  scanTokens(text, STRSCAN_PLAIN);
  scanTokens(text, STRSCAN_QUOTES);
  uint64_t u = 0;
  int64_t i = 0;
  (void)strscan_u64(text.data(), text.size(), 1000000, &u);
  check(u <= 1000000);
  (void)strscan_i64(text.data(), text.size(), -5, 5, &i);
  check(i >= -5 && i <= 5);
  cleanNames(text);
  readHttp(text);
  return 0;
}
