// Helpers for the file I/O chain tests: file contents, deterministic data and the openssl
// program as the reference for the stored (encrypted) form.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ProcessRunner.hpp"

namespace bridge_test {

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// `size` bytes that differ with `seed` and do not repeat with any short period.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string data(size, '\0');
  uint32_t x = 2463534242u ^ seed;
  for (auto& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return data;
}

inline std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const auto candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && std::filesystem::exists(candidate)) {
      return candidate.string();
    }
  }
  throw std::runtime_error("program not found: " + name);
}

// The stored form of `plain`: "openssl enc -aes-256-ctr -K key -iv iv" run on a file in
// `dir`. Counter mode is its own inverse, so this also decrypts.
inline std::string opensslCtr(const std::filesystem::path& dir, const std::string& keyHex,
                              const std::string& ivHex, const std::string& plain) {
  const auto in = dir / "oracle-in";
  const auto out = dir / "oracle-out";
  writeFile(in, plain);
  const auto result = ferrybox::test::runProcess(
      findProgram("openssl"), {"enc", "-aes-256-ctr", "-K", keyHex, "-iv", ivHex, "-nosalt", "-in",
                               in.string(), "-out", out.string()});
  if (result.exitCode != 0) {
    throw std::runtime_error("openssl enc failed: " + result.err);
  }
  return readFile(out);
}

}  // namespace bridge_test
