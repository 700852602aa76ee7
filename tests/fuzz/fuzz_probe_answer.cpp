// Fuzz target for the load-balancer probe's answer: any accepted host name must be empty or a
// syntactically valid host, never holding blanks, line feeds or other control bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/probe_answer.hpp"
#include "util/http_rtns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* host = nullptr;
  const int rc = probe_read_answer(reinterpret_cast<const char*>(data), size, &host, nullptr);
  if (rc == PROBE_RC_OK) {
    if (host == nullptr)
      std::abort();
    const size_t n = std::strlen(host);
    if (n != 0 && !http_is_valid_host(host, n))
      std::abort();
    for (size_t i = 0; i < n; ++i) {
      if (static_cast<unsigned char>(host[i]) <= ' ')
        std::abort();
    }
  } else if (rc != PROBE_RC_FAILED || host != nullptr) {
    std::abort();
  }
  std::free(host);
  return 0;
}
