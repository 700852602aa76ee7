/*
 * Computes the cksum CRC-32 one byte at a time from a table. crc_update folds bytes into the
 * register and counts them, crc_final appends the length and complements the result, and crc_block
 * and crc_file run that sequence over memory or over a file read in 64 KiB pieces.
 */
#include "util/crc.hpp"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Table of the register after shifting each possible top byte through eight steps.
constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    // The index byte starts in the top eight bits, so eight MSB-first shifts give its whole
    // contribution.
    uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit)
      r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
    table[i] = r;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();

inline uint32_t step(uint32_t crc, unsigned char byte) {
  // The register's top byte combined with the next data byte selects the table entry, which
  // replaces eight single-bit steps.
  return (crc << 8) ^ kTable[((crc >> 24) ^ byte) & 0xFFu];
}

uint32_t feed(uint32_t crc, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    crc = step(crc, p[i]);
  return crc;
}

}  // namespace

void crc_init(crc_state* state) {
  state->crc_value = 0;
  state->crc_length = 0;
}

void crc_update(crc_state* state, const void* data, size_t length) {
  // Returning early keeps a null data pointer with length 0 away from feed.
  if (length == 0)
    return;
  state->crc_value = feed(state->crc_value, static_cast<const unsigned char*>(data), length);
  state->crc_length += length;
}

uint32_t crc_final(const crc_state* state) {
  uint32_t crc = state->crc_value;
  // A length of 300 (0x12C) feeds 0x2C, then 0x01, and stops; a length of 0 feeds nothing.
  for (uint64_t n = state->crc_length; n != 0; n >>= 8)
    crc = step(crc, static_cast<unsigned char>(n & 0xFFu));
  return ~crc;
}

uint32_t crc_block(const void* data, size_t length) {
  crc_state state;
  crc_init(&state);
  crc_update(&state, data, length);
  return crc_final(&state);
}

int crc_file(const char* path, uint32_t* crc, uint64_t* length) {
  if (path == nullptr)
    return EINVAL;
  int fd;
  // Open and read are retried on EINTR; any other failure returns errno and leaves the outputs
  // untouched.
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return errno;

  crc_state state;
  crc_init(&state);
  std::array<unsigned char, 65536> buffer;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR)
        continue;
      const int err = errno;
      ::close(fd);
      return err;
    }
    if (got == 0)
      break;
    crc_update(&state, buffer.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  if (crc != nullptr)
    *crc = crc_final(&state);
  if (length != nullptr)
    *length = state.crc_length;
  return 0;
}
