#pragma once
// Sequence arithmetic of the UDP transport.
//
// Connection packets carry 30-bit sequence numbers that wrap at 0x40000000; one sequence is
// ahead of another when the forward distance from the other to it, taken modulo 0x40000000, is
// below 0x20000000. Acknowledgements carry their own 16-bit numbers that wrap at 65536.
//
// Everything here is constexpr and free of state: any thread may use it.
#include <cstdint>

namespace udptrans {

inline constexpr uint32_t kSeqModulus = 0x40000000u;  // 30-bit sequence space
inline constexpr uint32_t kSeqMask = kSeqModulus - 1;
inline constexpr uint32_t kSeqHalf = 0x20000000u;  // distances below this count as "ahead"

// True when `raw` fits the 30-bit sequence space (bits 30 and 31 clear).
constexpr bool seq_valid(uint32_t raw) {
  return (raw & ~kSeqMask) == 0;
}

// `s` + `n`, modulo 0x40000000. `n` may be any 32-bit count.
constexpr uint32_t seq_add(uint32_t s, uint32_t n) {
  return (s + n) & kSeqMask;
}

constexpr uint32_t seq_inc(uint32_t s) {
  return seq_add(s, 1);
}

constexpr uint32_t seq_dec(uint32_t s) {
  return (s - 1) & kSeqMask;
}

// Forward distance from `from` to `to`, modulo 0x40000000 (0 .. 0x3FFFFFFF).
constexpr uint32_t seq_offset(uint32_t from, uint32_t to) {
  return (to - from) & kSeqMask;
}

// True when `a` is strictly ahead of `b`: the distance from b to a is 1 .. 0x1FFFFFFF.
constexpr bool seq_ahead(uint32_t a, uint32_t b) {
  const uint32_t d = seq_offset(b, a);
  return d != 0 && d < kSeqHalf;
}

// True when `a` equals `b` or is ahead of it (distance from b to a below 0x20000000).
constexpr bool seq_ahead_or_equal(uint32_t a, uint32_t b) {
  return seq_offset(b, a) < kSeqHalf;
}

// Acknowledgement numbers (16 bits, modulo 65536).
constexpr uint16_t ack_seq_inc(uint16_t n) {
  return static_cast<uint16_t>(n + 1);
}

// True when acknowledgement number `a` is newer than `b`: the distance from b to a is
// 1 .. 32767 modulo 65536.
constexpr bool ack_seq_newer(uint16_t a, uint16_t b) {
  const auto d = static_cast<uint16_t>(a - b);
  return d != 0 && d < 0x8000u;
}

}  // namespace udptrans
