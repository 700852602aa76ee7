#include "util/base64.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace {

constexpr char kStandardChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr uint8_t kInvalid = 0xFF;

// Reverse table: character -> 6-bit value, kInvalid for characters outside the alphabet.
constexpr std::array<uint8_t, 256> makeDecodeTable(const char* chars) {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table)
    entry = kInvalid;
  for (uint8_t i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(chars[i])] = i;
  return table;
}

constexpr std::array<uint8_t, 256> kStandardDecode = makeDecodeTable(kStandardChars);
constexpr std::array<uint8_t, 256> kUrlDecode = makeDecodeTable(kUrlChars);

}  // namespace

std::string b64_encode(std::string_view bytes, b64_alphabet alphabet, bool pad) {
  const char* chars = alphabet == B64_URL ? kUrlChars : kStandardChars;
  const size_t whole = bytes.size() / 3;
  const size_t rest = bytes.size() % 3;

  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto byteAt = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };

  for (size_t g = 0; g < whole; ++g) {
    const uint32_t v = byteAt(3 * g) << 16 | byteAt(3 * g + 1) << 8 | byteAt(3 * g + 2);
    out.push_back(chars[v >> 18 & 0x3F]);
    out.push_back(chars[v >> 12 & 0x3F]);
    out.push_back(chars[v >> 6 & 0x3F]);
    out.push_back(chars[v & 0x3F]);
  }
  if (rest != 0) {
    const size_t at = 3 * whole;
    uint32_t v = byteAt(at) << 16;
    if (rest == 2)
      v |= byteAt(at + 1) << 8;
    out.push_back(chars[v >> 18 & 0x3F]);
    out.push_back(chars[v >> 12 & 0x3F]);
    if (rest == 2) {
      out.push_back(chars[v >> 6 & 0x3F]);
    } else if (pad) {
      out.push_back('=');
    }
    if (pad)
      out.push_back('=');
  }
  return out;
}

bool b64_decode(std::string_view text, b64_alphabet alphabet, std::string& out) {
  const auto& table = alphabet == B64_URL ? kUrlDecode : kStandardDecode;

  // Split off the padding: only a whole final group may carry it, and only one or two '='.
  size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=')
    ++padding;
  if (padding > 0) {
    if (padding > 2 || text.size() % 4 != 0)
      return false;
    text.remove_suffix(padding);
  }
  // What is left: whole groups plus a tail of 0, 2 or 3 characters (1 cannot hold a byte). With
  // padding the tail must be exactly what the padding stands for.
  const size_t tail = text.size() % 4;
  if (tail == 1)
    return false;
  if (padding > 0 && tail != 4 - padding)
    return false;

  std::string decoded;
  decoded.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const uint8_t v = table[static_cast<unsigned char>(c)];
    if (v == kInvalid)
      return false;  // also catches an '=' that is not trailing
    acc = (acc << 6 | v) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      decoded.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  // Bits left over after the last byte are filler and must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return false;

  out = std::move(decoded);
  return true;
}
