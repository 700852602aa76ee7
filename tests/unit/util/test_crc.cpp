#include "util/crc.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ProcessRunner.hpp"
#include "TempDir.hpp"

namespace {

using ferrybox::test::runProcess;
using ferrybox::test::TempDir;
using namespace std::string_literals;

// The CRC and the length that the system's cksum prints for `path`.
std::pair<uint32_t, uint64_t> cksumOf(const std::string& path) {
  const auto result = runProcess("/usr/bin/cksum", {path});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  unsigned long crc = 0;
  unsigned long long length = 0;
  EXPECT_EQ(std::sscanf(result.out.c_str(), "%lu %llu", &crc, &length), 2) << result.out;
  return {static_cast<uint32_t>(crc), static_cast<uint64_t>(length)};
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s)
    c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Fixed values of the cksum CRC, independent of the system's command.
TEST(Crc, KnownValues) {
  const struct {
    std::string data;
    uint32_t crc;
  } cases[] = {
      {"", 4294967295u},
      {"123456789", 930766865u},
      {"a", 1220704766u},
  };
  for (const auto& c : cases)
    EXPECT_EQ(crc_block(c.data.data(), c.data.size()), c.crc) << "'" << c.data << "'";
  EXPECT_EQ(crc_block(nullptr, 0), 4294967295u);
}

// Files of sizes around the length-byte boundaries and the read buffer size agree with cksum,
// both read from the file and computed over the same bytes in memory.
TEST(Crc, MatchesTheCksumCommand) {
  TempDir dir;
  const size_t sizes[] = {0, 1, 255, 256, 257, 65535, 65536, 65537, 200000};
  for (size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string bytes = randomBytes(size, static_cast<unsigned>(size) + 7);
    const auto path = dir.write("f" + std::to_string(size), bytes);
    const auto [expectedCrc, expectedLength] = cksumOf(path.string());
    ASSERT_EQ(expectedLength, size);

    EXPECT_EQ(crc_block(bytes.data(), bytes.size()), expectedCrc);
    uint32_t crc = 0;
    uint64_t length = 12345;
    ASSERT_EQ(crc_file(path.c_str(), &crc, &length), 0);
    EXPECT_EQ(crc, expectedCrc);
    EXPECT_EQ(length, size);
  }
  // Text with embedded NUL and high bytes.
  const std::string text = "line one\n\0\xff\xfe tail"s;
  const auto path = dir.write("text", text);
  EXPECT_EQ(crc_block(text.data(), text.size()), cksumOf(path.string()).first);
}

// Feeding the data in pieces of any size gives the one-shot result, and crc_final does not
// disturb a running state.
TEST(Crc, PiecewiseEqualsOneShot) {
  const std::string bytes = randomBytes(5000, 99);
  const uint32_t expected = crc_block(bytes.data(), bytes.size());
  for (size_t piece : {size_t{1}, size_t{3}, size_t{64}, size_t{4999}, size_t{5000}}) {
    crc_state state;
    crc_init(&state);
    uint32_t midway = 0;
    for (size_t off = 0; off < bytes.size(); off += piece) {
      crc_update(&state, bytes.data() + off, std::min(piece, bytes.size() - off));
      if (off == 0)
        midway = crc_final(&state);
    }
    EXPECT_EQ(crc_final(&state), expected) << "piece " << piece;
    EXPECT_EQ(midway, crc_block(bytes.data(), std::min(piece, bytes.size())));
  }
}

TEST(Crc, FileErrorsAreReportedAndLeaveTheOutputsAlone) {
  TempDir dir;
  const struct {
    std::string path;
    int err;
  } cases[] = {
      {(dir.path() / "missing").string(), ENOENT},
      {dir.path().string(), EISDIR},
  };
  for (const auto& c : cases) {
    uint32_t crc = 7;
    uint64_t length = 9;
    EXPECT_EQ(crc_file(c.path.c_str(), &crc, &length), c.err) << c.path;
    EXPECT_EQ(crc, 7u);
    EXPECT_EQ(length, 9u);
  }
  EXPECT_EQ(crc_file(nullptr, nullptr, nullptr), EINVAL);
}

}  // namespace
