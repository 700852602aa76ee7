// Fuzz target: the DNS answer parser of the name service (any bytes a DNS server may send).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/namesrv_rtns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nsRecord* list = ns_parse_answer(data, size);
  size_t count = 0;
  for (nsRecord* r = list; r != nullptr; r = r->nsNext) {
    // What callers rely on: a name, and data of the stated length (4 bytes for an address,
    // a NUL-terminated text of at most 4 x 255 characters for a name).
    if (r->nsName == nullptr || r->nsData == nullptr || r->nsSection != 1 ||
        strlen(r->nsName) > 4 * 255) {
      abort();
    }
    if (r->nsType == NS_TYPE_A && r->nsDataLength != 4) {
      abort();
    }
    if (r->nsType != NS_TYPE_A &&
        strlen(reinterpret_cast<const char*>(r->nsData)) != static_cast<size_t>(r->nsDataLength)) {
      abort();
    }
    // Each record needs at least 11 bytes of message (a pointer or root name plus 10).
    if (++count > size / 11 + 1) {
      abort();
    }
  }
  nsRecordListFree(list);
  return 0;
}
