#pragma once

// CRC-32 of the POSIX `cksum` utility, over a block of bytes or a whole file.
//
// The CRC uses the polynomial 0x04C11DB7, most significant bit first, starting from 0; after the
// data, the data length is fed in byte by byte from its low byte until the remaining length is
// zero (nothing at all for length 0), and the result is complemented. `crc_block` of a file's
// contents equals the first number `cksum` prints for that file.
//
// Every function is pure or works only on what the caller passes: no global state, safe to call
// from any thread.

#include <cstddef>
#include <cstdint>

// A running CRC for data that arrives in pieces. Fill it with `crc_init`, feed it with
// `crc_update` (any number of calls, any piece sizes) and finish with `crc_final`.
struct crc_state {
  uint32_t crc_value;   // the CRC register over the bytes fed so far
  uint64_t crc_length;  // the number of bytes fed so far
};

// Resets `state` to "no bytes seen".
void crc_init(crc_state* state);

// Feeds `length` bytes at `data` into `state`. `data` may be null only when `length` is 0.
void crc_update(crc_state* state, const void* data, size_t length);

// Returns the finished CRC of everything fed since `crc_init` (the length appended and the
// register complemented). `state` is not changed, so more data may still be fed afterwards.
[[nodiscard]] uint32_t crc_final(const crc_state* state);

// The finished CRC of `length` bytes at `data` (null only with `length` 0).
[[nodiscard]] uint32_t crc_block(const void* data, size_t length);

// Reads the file at `path` to its end and stores its CRC in `*crc` and its size in bytes in
// `*length` (either pointer may be null). Returns 0 on success, or the `errno` value of the
// failed open or read (the outputs are then left alone); EINVAL for a null path. Interrupted
// reads are retried. The file is opened read-only with close-on-exec and closed before return.
[[nodiscard]] int crc_file(const char* path, uint32_t* crc, uint64_t* length);
