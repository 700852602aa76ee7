/*
 * Writes, reads and hashes test files, and maps a whole tree to per-entry SHA-256 digests for
 * comparison; writing and hashing stream through 1 MiB buffers.
 */
#include "FileTree.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace ferrybox::test {

namespace fs = std::filesystem;

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void writePattern(const fs::path& p, std::uint64_t size, std::uint32_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  // The seed is mixed into a nonzero constant so seed 0 still starts nonzero; xorshift started at
  // zero stays zero.
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  std::vector<char> buf(1 << 20);
  while (size > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, buf.size()));
    for (std::size_t i = 0; i < n; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // Each step yields 8 bytes; when n is not a multiple of 8, only the leading bytes of the
      // last word are copied (n=17 copies 8, 8, then 1).
      std::memcpy(buf.data() + i, &x, std::min<std::size_t>(8, n - i));
    }
    out.write(buf.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

std::string sha256File(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The final short read fails the stream, but gcount still holds its byte count, so the tail is
    // hashed before the loop ends.
    EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

std::map<std::string, std::string> treeDigests(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root))
    return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Relative keys let trees at different roots compare equal.
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink())
      out[rel] = "link";
    else if (e.is_directory())
      out[rel] = "dir";
    else
      out[rel] = sha256File(e.path());
  }
  return out;
}

}  // namespace ferrybox::test
