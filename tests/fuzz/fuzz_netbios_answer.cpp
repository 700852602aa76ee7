// Fuzz target: the NetBIOS name-query answer check (any datagram a host on the local network
// may send to the fallback's socket). The first two input bytes are the expected transaction
// id, the rest is the datagram.
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/namesrv_rtns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const uint16_t txid = static_cast<uint16_t>((data[0] << 8) | data[1]);
  const unsigned char* packet = data + 2;
  const size_t length = size - 2;
  unsigned char encoded[32];
  nbns_encode_name("fuzzhost", encoded);
  in_addr addr{};
  if (nbns_parse_answer(packet, length, txid, encoded, &addr) == 1) {
    // Accepted answers echo the id and the queried name, and hold the address in the packet.
    if (length <= 61 || packet[0] != data[0] || packet[1] != data[1] ||
        memcmp(packet + 13, encoded, 32) != 0 || memcmp(&addr.s_addr, packet + 58, 4) != 0) {
      abort();
    }
  }
  // The query builder over a name taken from the input (at most 20 characters, NUL-ended).
  char name[21] = {};
  memcpy(name, packet, length < 20 ? length : 20);
  unsigned char query[50];
  if (nbns_build_query(name, txid, query) != 50 || query[12] != 0x20 || query[45] != 0) {
    abort();
  }
  return 0;
}
