/*
 * Checks the default file I/O table and the helpers built on it against real files in a temporary
 * directory. populate_default_io_interface fills each slot with a cte_vuz_* routine, and the tests
 * then call through the table as a client would: open, write, close, stat, read, truncate and
 * set_file_ptr. cte_file_io_fstat is checked both through the table's fstat slot and with that
 * slot empty. A SHA-1 of the file's prefix checks that set_file_ptr feeds the bytes it skips into
 * a caller's digest.
 */
#include "engine/cte_file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "TempDir.hpp"

namespace {

using ferrybox::test::TempDir;

// Returns the raw binary SHA-1 digest, with its length from EVP, so it compares byte for byte with
// the EVP_DigestFinal_ex output below.
std::string sha1Of(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), md, &length, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), length);
}

TEST(CteFileIo, PopulateFillsEverySlotWithTheDefaults) {
  cte_file_io_interface io;
  // Filling the table with 0xAB makes any slot that populate leaves unset show up as a wrong
  // pointer.
  std::memset(&io, 0xAB, sizeof io);
  int context = 0;
  populate_default_io_interface(&io, &context);
  EXPECT_EQ(io.client_context, &context);
  EXPECT_EQ(io.file_io_open, &cte_vuz_open);
  EXPECT_EQ(io.file_io_read, &cte_vuz_read);
  EXPECT_EQ(io.file_io_write, &cte_vuz_write);
  EXPECT_EQ(io.file_io_stat, &cte_vuz_stat);
  EXPECT_EQ(io.file_io_ftruncate, &cte_vuz_ftruncate);
  EXPECT_EQ(io.file_io_close, &cte_vuz_close);
  EXPECT_EQ(io.file_io_set_file_ptr, &cte_vuz_set_file_ptr);
  EXPECT_EQ(io.file_io_fstat, &cte_vuz_fstat);
  populate_default_io_interface(nullptr, &context);  // nothing happens
}

// Counts calls so the test can tell whether cte_file_io_fstat went through the table's slot; it
// delegates to the default so both passes give comparable results.
int g_tableFstatCalls = 0;
int table_fstat(void* context, int fd, vuz_stat* st) {
  ++g_tableFstatCalls;
  return cte_vuz_fstat(context, fd, st);
}

// The status of an open file agrees with the status of its name, through the table's fstat or,
// for a table without one, from the system; a bad descriptor fails with its errno.
TEST(CteFileIo, StatusOfAnOpenFileAgreesWithItsName) {
  TempDir dir;
  const std::string path = dir.write("open.bin", std::string(12345, 'o')).string();
  cte_file_io_interface io;
  populate_default_io_interface(&io, nullptr);
  vuz_stat byName{};
  ASSERT_EQ(io.file_io_stat(io.client_context, path.c_str(), &byName), 0);
  const int fd = io.file_io_open(io.client_context, path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // First pass uses the counting slot and expects one call; second pass has an empty slot, the
  // counter stays at 0, and the status must still match.
  for (CTE_VUZ_FSTAT slot : {static_cast<CTE_VUZ_FSTAT>(table_fstat), CTE_VUZ_FSTAT{nullptr}}) {
    g_tableFstatCalls = 0;
    io.file_io_fstat = slot;
    vuz_stat byFd{};
    ASSERT_EQ(cte_file_io_fstat(io, fd, &byFd), 0);
    EXPECT_EQ(g_tableFstatCalls, slot != nullptr ? 1 : 0);
    EXPECT_EQ(byFd.dst_size, 12345);
    EXPECT_EQ(byFd.dst_size, byName.dst_size);
    EXPECT_EQ(byFd.dst_mtime, byName.dst_mtime);
    EXPECT_EQ(byFd.dst_mode, byName.dst_mode);
    EXPECT_EQ(byFd.dst_inode, byName.dst_inode);
  }
  EXPECT_EQ(io.file_io_close(io.client_context, fd), 0);
  vuz_stat none{};
  // errno is cleared so the EBADF check sees only what the fstat on the closed descriptor set.
  errno = 0;
  EXPECT_EQ(cte_file_io_fstat(io, fd, &none), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(CteFileIo, DefaultsWriteReadStatTruncateAFile) {
  TempDir dir;
  const std::string path = (dir.path() / "work").string();
  cte_file_io_interface io;
  populate_default_io_interface(&io, nullptr);

  // Create with a mode (read only when the create flag is given), write, close.
  const mode_t oldMask = umask(077);
  int fd = io.file_io_open(io.client_context, path.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | VUZ_O_CLOEXEC, 0640);
  // The umask is process-wide, so it is restored right after the create to keep other tests
  // unaffected.
  umask(oldMask);
  ASSERT_GE(fd, 0);
  // VUZ_O_CLOEXEC passed to open must show up as FD_CLOEXEC on the descriptor.
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  std::string content = "hello, resumable world";
  EXPECT_EQ(io.file_io_write(io.client_context, fd, content.data(),
                             static_cast<unsigned>(content.size())),
            static_cast<int>(content.size()));
  EXPECT_EQ(io.file_io_close(io.client_context, fd), 0);

  vuz_stat st{};
  ASSERT_EQ(io.file_io_stat(io.client_context, path.c_str(), &st), 0);
  EXPECT_EQ(st.dst_size, static_cast<double>(content.size()));
  EXPECT_EQ(st.dst_mode & 0777, 0600);  // 0640 under the umask 077
  EXPECT_EQ(st.dst_mode & S_IFMT, S_IFREG);

  // Read it back, then cut it.
  fd = io.file_io_open(io.client_context, path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Zeroed and larger than the 22-byte content, so the read result stays NUL-terminated for the
  // std::string comparison.
  char buffer[64] = {};
  EXPECT_EQ(io.file_io_read(io.client_context, fd, buffer, sizeof buffer),
            static_cast<int>(content.size()));
  EXPECT_EQ(std::string(buffer), content);
  EXPECT_EQ(io.file_io_ftruncate(io.client_context, fd, 5), 0);
  EXPECT_EQ(io.file_io_close(io.client_context, fd), 0);
  ASSERT_EQ(io.file_io_stat(io.client_context, path.c_str(), &st), 0);
  EXPECT_EQ(st.dst_size, 5);

  // Failures come back as -1.
  EXPECT_EQ(io.file_io_open(io.client_context, (dir.path() / "none").c_str(), O_RDONLY), -1);
  EXPECT_EQ(io.file_io_stat(io.client_context, (dir.path() / "none").c_str(), &st), -1);
}

TEST(CteFileIo, SetFilePtrFeedsTheSkippedBytesToTheDigest) {
  TempDir dir;
  std::string content(100000, '\0');
  for (size_t i = 0; i < content.size(); ++i) {
    // The i >> 9 term shifts the pattern every 512 bytes, so it does not simply repeat every 256
    // bytes and a digest over the wrong span would differ.
    content[i] = static_cast<char>(i * 7 + (i >> 9));
  }
  const auto path = dir.write("source", content);
  cte_file_io_interface io;
  populate_default_io_interface(&io, nullptr);

  struct Case {
    const char* what;
    double offset;
    bool withDigest;
    double expected;
  } cases[] = {
      {"resume inside the file", 70001, true, 70001},
      {"resume at the end", 100000, true, 100000},
      {"position without a digest", 4096, false, 4096},
      {"offset beyond the end is refused", 100001, true, -1},
      {"negative offset is refused", -5, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = io.file_io_open(io.client_context, path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr), 1);
    // Returns the new position or -1 when refused; for 70001 the digest must cover bytes 0 to
    // 70000, and the next read gives content[70001].
    const double at =
        io.file_io_set_file_ptr(io.client_context, fd, c.offset, c.withDigest ? md.get() : nullptr);
    EXPECT_EQ(at, c.expected);
    if (c.expected >= 0) {
      // The digest covers exactly the skipped bytes, and reading goes on from the offset.
      if (c.withDigest) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(md.get(), out, &length);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length),
                  sha1Of(content.substr(0, static_cast<size_t>(c.offset))));
      }
      char next = 0;
      const int got = io.file_io_read(io.client_context, fd, &next, 1);
      // At offset 100000, the end of the file, the read returns 0 instead of a byte.
      if (c.offset < static_cast<double>(content.size())) {
        ASSERT_EQ(got, 1);
        EXPECT_EQ(next, content[static_cast<size_t>(c.offset)]);
      } else {
        EXPECT_EQ(got, 0);
      }
    }
    EXPECT_EQ(io.file_io_close(io.client_context, fd), 0);
  }
}

}  // namespace
