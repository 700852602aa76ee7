// The file I/O chain as the engine sees it: the adapter's table over real files, checked
// against the openssl program for whole files, resumed files, several open files and
// threads, and against a faulty device for error propagation.
#include "bridge/cte_io_bridge.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.hpp"
#include "bridge/VuzCteIoDevice.hpp"
#include "bridge/cte_io_adapter.hpp"
#include "bridge/cte_io_builder.hpp"
#include "bridge_test_util.hpp"
#include "engine/manifest_rtns.hpp"

using namespace halvoric;
using bridge_test::opensslCtr;
using bridge_test::pattern;
using bridge_test::readFile;
using bridge_test::writeFile;

namespace {

struct KeyIv {
  std::string key;
  std::string iv;
};

const KeyIv PLAIN_KEY{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                      "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"};
// Upper case, and a counter whose low half is about to wrap (the carry must reach the high
// half exactly as the cipher's own stepping does).
const KeyIv WRAPPING_KEY{"C0FFEE00C0FFEE00C0FFEE00C0FFEE00C0FFEE00C0FFEE00C0FFEE00C0FFEE00",
                         "0123456789ABCDEFFFFFFFFFFFFFFFFB"};

// A device over the real files with scripted faults.
class FaultyDevice : public cte_io_device {
 public:
  unsigned maxWrite = 0;                // > 0: at most this many bytes per device write
  std::optional<uint64_t> failWriteAt;  // fail (once) the write that would pass this total
  int failWriteErrno = ENOSPC;
  bool failNextRead = false;  // next read returns -1 with EIO
  bool throwOnRead = false;   // reads throw
  std::chrono::microseconds readDelay{0};

  int open(const char* name, int flags, int mode) override { return real.open(name, flags, mode); }
  int read(int fd, void* buffer, unsigned int length) override {
    if (throwOnRead) {
      throw std::runtime_error("device read failed");
    }
    if (failNextRead) {
      failNextRead = false;
      errno = EIO;
      return -1;
    }
    const auto until = std::chrono::steady_clock::now() + readDelay;
    while (std::chrono::steady_clock::now() < until) {
    }
    return real.read(fd, buffer, length);
  }
  int write(int fd, const void* buffer, unsigned int length) override {
    if (maxWrite > 0) {
      length = std::min(length, maxWrite);
    }
    if (failWriteAt && written + length > *failWriteAt) {
      const auto allowed = static_cast<unsigned>(*failWriteAt - written);
      failWriteAt.reset();
      if (allowed == 0) {
        errno = failWriteErrno;
        return -1;
      }
      length = allowed;  // a short write, then the failure on the next call
      failWriteAt = written + allowed;
    }
    const int n = real.write(fd, buffer, length);
    if (n > 0) {
      written += static_cast<uint64_t>(n);
    }
    return n;
  }
  int stat(const char* name, vuz_stat* st) override { return real.stat(name, st); }
  int truncate(int fd, double length) override { return real.truncate(fd, length); }
  int close(int fd) override { return real.close(fd); }
  double set_file_pointer(int fd, double offset, EVP_MD_CTX* digest) override {
    return real.set_file_pointer(fd, offset, digest);
  }

  uint64_t written = 0;

 private:
  VuzCteIoDevice real;
};

class SharedFactory : public cte_io_device_factory {
 public:
  explicit SharedFactory(std::shared_ptr<cte_io_device> device) : _device(std::move(device)) {}
  std::shared_ptr<cte_io_device> create() const override { return _device; }

 private:
  std::shared_ptr<cte_io_device> _device;
};

cte_io_filter_attribute_list aes(const KeyIv& k) {
  cte_io_filter_attribute_list list;
  list.add_attribue(cte_io_filter_attribute("aes-256-ctr", k.key, k.iv));
  return list;
}

std::unique_ptr<cte_io_adapter> chain(crypto::direction_type direction, const KeyIv& k,
                                      std::shared_ptr<cte_io_device> device = nullptr) {
  if (!device) {
    device = std::make_shared<VuzCteIoDevice>();
  }
  return cte_io_builder::build(direction, aes(k), SharedFactory(device));
}

int openFile(const cte_file_io_interface* t, const std::filesystem::path& p, int flags) {
  if ((flags & O_CREAT) != 0) {
    return t->file_io_open(t->client_context, p.c_str(), flags, 0600);
  }
  return t->file_io_open(t->client_context, p.c_str(), flags);
}

std::string readRest(const cte_file_io_interface* t, int fd, unsigned piece) {
  std::string out;
  std::vector<char> buffer(piece);
  for (;;) {
    const int n = t->file_io_read(t->client_context, fd, buffer.data(), piece);
    if (n <= 0) {
      EXPECT_EQ(n, 0) << "read failed, errno " << errno;
      return out;
    }
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

void writeAll(const cte_file_io_interface* t, int fd, const std::string& data, unsigned piece) {
  std::size_t done = 0;
  while (done < data.size()) {
    const auto want = static_cast<unsigned>(std::min<std::size_t>(piece, data.size() - done));
    const int n =
        t->file_io_write(t->client_context, fd, const_cast<char*>(data.data() + done), want);
    ASSERT_GT(n, 0) << "write failed at " << done << ", errno " << errno;
    done += static_cast<std::size_t>(n);
  }
}

std::string sha1(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), md, &length, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), length);
}

const std::size_t SIZES[] = {0, 1, 15, 16, 17, 64000, 64001, 65537, (1u << 20) + 3};

// Upload: reading a file through the chain yields exactly the openssl ciphertext, with the
// same length, for small and large files and read sizes up to 1 000 000 bytes.
TEST(CteIoBridge, UploadReadsMatchOpensslForAllSizes) {
  ferrybox::test::TempDir dir;
  for (const auto& k : {PLAIN_KEY, WRAPPING_KEY}) {
    auto adapter = chain(crypto::DIRECTION_UPLOAD, k);
    const auto* t = adapter->get_interface();
    for (std::size_t size : SIZES) {
      const std::string plain = pattern(size, static_cast<unsigned>(size));
      const auto path = dir.write("up.bin", plain);
      const std::string expected = opensslCtr(dir.path(), k.key, k.iv, plain);
      ASSERT_EQ(expected.size(), plain.size());
      for (unsigned piece : {4099u, 1000000u}) {
        const int fd = openFile(t, path, O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(readRest(t, fd, piece), expected) << "size " << size << " piece " << piece;
        EXPECT_EQ(t->file_io_close(t->client_context, fd), 0);
      }
    }
    EXPECT_EQ(adapter->get_bridge()->open_file_count(), 0u);
  }
}

// Download: writing the stored form through the chain leaves the plaintext, whatever the
// write sizes (including writes larger than the scratch buffer).
TEST(CteIoBridge, DownloadWritesLeavePlaintextForAllSizes) {
  ferrybox::test::TempDir dir;
  auto adapter = chain(crypto::DIRECTION_DOWNLOAD, PLAIN_KEY);
  const auto* t = adapter->get_interface();
  for (std::size_t size : SIZES) {
    const std::string plain = pattern(size, static_cast<unsigned>(size) + 99);
    const std::string stored = opensslCtr(dir.path(), PLAIN_KEY.key, PLAIN_KEY.iv, plain);
    for (unsigned piece : {4099u, 200000u}) {
      const auto path = dir.path() / "down.bin";
      const int fd = openFile(t, path, O_WRONLY | O_CREAT | O_TRUNC);
      ASSERT_GE(fd, 0);
      writeAll(t, fd, stored, piece);
      EXPECT_EQ(t->file_io_close(t->client_context, fd), 0);
      EXPECT_EQ(readFile(path), plain) << "size " << size << " piece " << piece;
    }
  }
}

// Resume at offsets that are not multiples of 16: the file is positioned at exactly the
// offset and the keystream continues as the tool's output does, in both directions.
TEST(CteIoBridge, ResumedFilesContinueExactlyAtTheOffset) {
  ferrybox::test::TempDir dir;
  const std::string plain = pattern(200000, 5);
  for (const auto& k : {PLAIN_KEY, WRAPPING_KEY}) {
    const std::string stored = opensslCtr(dir.path(), k.key, k.iv, plain);
    for (uint64_t offset : {1ull, 100ull, 4096ull, 65537ull, 199999ull, 200000ull}) {
      // Upload: read a little, then resume at the offset the server asked for.
      auto up = chain(crypto::DIRECTION_UPLOAD, k);
      const auto* t = up->get_interface();
      const auto source = dir.write("source.bin", plain);
      int fd = openFile(t, source, O_RDONLY);
      ASSERT_GE(fd, 0);
      char first[37];
      ASSERT_EQ(t->file_io_read(t->client_context, fd, first, sizeof first), 37);
      EXPECT_EQ(
          t->file_io_set_file_ptr(t->client_context, fd, static_cast<double>(offset), nullptr),
          static_cast<double>(offset));
      EXPECT_EQ(readRest(t, fd, 4099), stored.substr(offset)) << "upload offset " << offset;
      EXPECT_EQ(t->file_io_close(t->client_context, fd), 0);

      // Download: the first part arrived in an earlier attempt; a new chain resumes.
      const auto work = dir.path() / "work.bin";
      {
        auto earlier = chain(crypto::DIRECTION_DOWNLOAD, k);
        const auto* e = earlier->get_interface();
        fd = openFile(e, work, O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_GE(fd, 0);
        writeAll(e, fd, stored.substr(0, offset), 4099);
        EXPECT_EQ(e->file_io_close(e->client_context, fd), 0);
      }
      auto down = chain(crypto::DIRECTION_DOWNLOAD, k);
      const auto* d = down->get_interface();
      fd = openFile(d, work, O_WRONLY);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(
          d->file_io_set_file_ptr(d->client_context, fd, static_cast<double>(offset), nullptr),
          static_cast<double>(offset));
      writeAll(d, fd, stored.substr(offset), 64000);
      EXPECT_EQ(d->file_io_close(d->client_context, fd), 0);
      EXPECT_EQ(readFile(work), plain) << "download offset " << offset;
    }
  }
}

// A digest passed with a reposition covers the stored form of the skipped bytes (what the
// server holds), and the stream continues right after them.
TEST(CteIoBridge, DigestOnRepositionCoversTheStoredBytes) {
  ferrybox::test::TempDir dir;
  const std::string plain = pattern(100000, 11);
  const std::string stored = opensslCtr(dir.path(), PLAIN_KEY.key, PLAIN_KEY.iv, plain);
  const auto path = dir.write("f.bin", plain);
  auto adapter = chain(crypto::DIRECTION_UPLOAD, PLAIN_KEY);
  const auto* t = adapter->get_interface();
  for (uint64_t offset : {100ull, 70001ull}) {
    const int fd = openFile(t, path, O_RDONLY);
    ASSERT_GE(fd, 0);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr), 1);
    EXPECT_EQ(t->file_io_set_file_ptr(t->client_context, fd, static_cast<double>(offset), ctx),
              static_cast<double>(offset));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_DigestFinal_ex(ctx, md, &length), 1);
    EVP_MD_CTX_free(ctx);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(md), length), sha1(stored.substr(0, offset)));
    EXPECT_EQ(readRest(t, fd, 4099), stored.substr(offset));
    EXPECT_EQ(t->file_io_close(t->client_context, fd), 0);
  }
  // An offset beyond the end fails.
  const int fd = openFile(t, path, O_RDONLY);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr), 1);
  errno = 0;
  EXPECT_EQ(t->file_io_set_file_ptr(t->client_context, fd, 100001.0, ctx), -1.0);
  EXPECT_EQ(errno, EINVAL);
  EVP_MD_CTX_free(ctx);
  EXPECT_EQ(t->file_io_close(t->client_context, fd), 0);
}

// The engine's end-block digest, taken through the table while another file of the same
// chain is half read, covers the stored bytes of the range and leaves the other file alone.
TEST(CteIoBridge, EngineEndBlockDigestThroughTheTableCoversStoredBytes) {
  ferrybox::test::TempDir dir;
  const std::string plain = pattern(300000, 41);
  const std::string stored = opensslCtr(dir.path(), PLAIN_KEY.key, PLAIN_KEY.iv, plain);
  const auto path = dir.write("eb.bin", plain);
  for (auto direction : {crypto::DIRECTION_UPLOAD, crypto::DIRECTION_DOWNLOAD}) {
    auto adapter = chain(direction, PLAIN_KEY);
    const auto* t = adapter->get_interface();
    const int streaming = openFile(t, path, O_RDONLY);
    std::vector<char> head(1001);
    ASSERT_EQ(t->file_io_read(t->client_context, streaming, head.data(), 1001), 1001);
    for (auto [offset, length] : {std::pair{100.0, 4000}, std::pair{250003.0, 49997}}) {
      unsigned char md[EVP_MAX_MD_SIZE];
      const int n = manifest_get_message_digest(path.c_str(), "SHA1", length, md, offset, t);
      ASSERT_EQ(n, 20);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(md), 20),
                sha1(stored.substr(static_cast<std::size_t>(offset), length)));
    }
    EXPECT_EQ(std::string(head.data(), 1001) + readRest(t, streaming, 65536), stored);
    EXPECT_EQ(t->file_io_close(t->client_context, streaming), 0);
  }
}

// Files open at the same time keep their own keystreams; a seek on one neither disturbs the
// other nor shifts the stream of a file opened later.
TEST(CteIoBridge, FilesOpenTogetherDoNotDisturbEachOther) {
  ferrybox::test::TempDir dir;
  const std::string plainA = pattern(50000, 21);
  const std::string plainB = pattern(30000, 22);
  const std::string storedA = opensslCtr(dir.path(), PLAIN_KEY.key, PLAIN_KEY.iv, plainA);
  const std::string storedB = opensslCtr(dir.path(), PLAIN_KEY.key, PLAIN_KEY.iv, plainB);
  const auto a = dir.write("a.bin", plainA);
  const auto b = dir.write("b.bin", plainB);
  auto adapter = chain(crypto::DIRECTION_UPLOAD, PLAIN_KEY);
  const auto* t = adapter->get_interface();

  const int fa = openFile(t, a, O_RDONLY);
  const int fb = openFile(t, b, O_RDONLY);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  EXPECT_EQ(adapter->get_bridge()->open_file_count(), 2u);
  std::string gotA;
  std::string gotB;
  std::vector<char> buffer(1000);
  bool seeked = false;
  for (;;) {
    const int na = t->file_io_read(t->client_context, fa, buffer.data(), 1000);
    ASSERT_GE(na, 0);
    gotA.append(buffer.data(), static_cast<std::size_t>(na));
    if (!seeked && gotA.size() >= 10000) {
      ASSERT_EQ(t->file_io_set_file_ptr(t->client_context, fa, 333.0, nullptr), 333.0);
      gotA.resize(333);
      seeked = true;
    }
    const int nb = t->file_io_read(t->client_context, fb, buffer.data(), 777);
    ASSERT_GE(nb, 0);
    gotB.append(buffer.data(), static_cast<std::size_t>(nb));
    if (na == 0 && nb == 0) {
      break;
    }
  }
  EXPECT_EQ(gotA.substr(333), storedA.substr(333));
  EXPECT_EQ(gotB, storedB);

  const int fc = openFile(t, b, O_RDONLY);  // opened after the seek on a
  EXPECT_EQ(readRest(t, fc, 4099), storedB);
  for (int fd : {fa, fb, fc}) {
    EXPECT_EQ(t->file_io_close(t->client_context, fd), 0);
  }
  EXPECT_EQ(adapter->get_bridge()->open_file_count(), 0u);
}

TEST(CteIoBridge, ThreadsStreamingTheirOwnFilesGetTheirOwnResults) {
  ferrybox::test::TempDir dir;
  constexpr int THREADS = 4;
  std::vector<std::string> plain(THREADS);
  std::vector<std::string> stored(THREADS);
  for (int i = 0; i < THREADS; ++i) {
    plain[i] = pattern(300000, 100 + i);
    stored[i] = opensslCtr(dir.path(), PLAIN_KEY.key, PLAIN_KEY.iv, plain[i]);
    dir.write("t" + std::to_string(i), plain[i]);
  }
  auto up = chain(crypto::DIRECTION_UPLOAD, PLAIN_KEY);
  auto down = chain(crypto::DIRECTION_DOWNLOAD, PLAIN_KEY);
  std::vector<std::string> read(THREADS);
  std::vector<std::thread> workers;
  for (int i = 0; i < THREADS; ++i) {
    workers.emplace_back([&, i] {
      const auto* t = up->get_interface();
      const int fd = openFile(t, dir.path() / ("t" + std::to_string(i)), O_RDONLY);
      read[i] = readRest(t, fd, 4099 + 16 * i);
      t->file_io_close(t->client_context, fd);
      const auto* d = down->get_interface();
      const int out = openFile(d, dir.path() / ("w" + std::to_string(i)), O_WRONLY | O_CREAT);
      writeAll(d, out, stored[i], 3001 + 7 * i);
      d->file_io_close(d->client_context, out);
    });
  }
  for (auto& w : workers) {
    w.join();
  }
  for (int i = 0; i < THREADS; ++i) {
    EXPECT_EQ(read[i], stored[i]) << "thread " << i;
    EXPECT_EQ(readFile(dir.path() / ("w" + std::to_string(i))), plain[i]) << "thread " << i;
  }
}

// Without a configuration every call passes straight through, and read time still counts.
TEST(CteIoBridge, WithoutFiltersBytesPassThroughAndReadTimeGrows) {
  ferrybox::test::TempDir dir;
  auto device = std::make_shared<FaultyDevice>();
  device->readDelay = std::chrono::microseconds(300);
  auto adapter = cte_io_builder::build(crypto::DIRECTION_UPLOAD, {}, SharedFactory(device));
  const auto* t = adapter->get_interface();
  EXPECT_EQ(adapter->getTotalReadTime(), 0u);
  const std::string plain = pattern(70000, 3);
  const auto path = dir.write("p.bin", plain);
  int fd = openFile(t, path, O_RDONLY);
  EXPECT_EQ(readRest(t, fd, 4099), plain);
  EXPECT_EQ(adapter->get_bridge()->open_file_count(), 0u);
  EXPECT_GE(adapter->getTotalReadTime(), 300u * 18);  // 18 reads, each at least 300 us
  // A digest goes to the device, which feeds it the plain bytes.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr), 1);
  ASSERT_EQ(t->file_io_set_file_ptr(t->client_context, fd, 0.0, nullptr), 0.0);
  EXPECT_EQ(t->file_io_set_file_ptr(t->client_context, fd, 5000.0, ctx), 5000.0);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_EQ(EVP_DigestFinal_ex(ctx, md, &length), 1);
  EVP_MD_CTX_free(ctx);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(md), length), sha1(plain.substr(0, 5000)));
  EXPECT_EQ(t->file_io_close(t->client_context, fd), 0);

  const auto copy = dir.path() / "copy.bin";
  fd = openFile(t, copy, O_WRONLY | O_CREAT | O_TRUNC);
  writeAll(t, fd, plain, 65537);
  EXPECT_EQ(t->file_io_close(t->client_context, fd), 0);
  EXPECT_EQ(readFile(copy), plain);
}

// Short and failing device writes: the file still ends up right once the caller continues,
// because the keystream follows the bytes the device really took.
TEST(CteIoBridge, ShortAndFailedDeviceWritesKeepTheKeystreamInStep) {
  ferrybox::test::TempDir dir;
  const std::string plain = pattern(150000, 8);
  const std::string stored = opensslCtr(dir.path(), PLAIN_KEY.key, PLAIN_KEY.iv, plain);
  struct Case {
    const char* name;
    unsigned maxWrite;
    std::optional<uint64_t> failAt;
    int failedCalls;  // calls that return -1
    int shortCalls;   // calls that return fewer bytes than asked (a failure part way)
  } cases[] = {
      {"short writes", 1000, std::nullopt, 0, 0},
      {"failure part way through a call", 0, 70001, 0, 1},
      {"failure at a call boundary", 0, 64000, 1, 0},
  };
  for (const auto& c : cases) {
    auto device = std::make_shared<FaultyDevice>();
    device->maxWrite = c.maxWrite;
    device->failWriteAt = c.failAt;
    auto adapter = chain(crypto::DIRECTION_DOWNLOAD, PLAIN_KEY, device);
    const auto* t = adapter->get_interface();
    const auto path = dir.path() / "w.bin";
    const int fd = openFile(t, path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    std::size_t done = 0;
    int failures = 0;
    int shortCalls = 0;
    while (done < stored.size()) {
      const auto want = static_cast<unsigned>(std::min<std::size_t>(64000, stored.size() - done));
      errno = 0;
      const int n =
          t->file_io_write(t->client_context, fd, const_cast<char*>(stored.data() + done), want);
      if (n < 0) {
        EXPECT_EQ(errno, ENOSPC) << c.name;
        ASSERT_LT(++failures, 3) << c.name;
        continue;
      }
      shortCalls += n < static_cast<int>(want) ? 1 : 0;
      done += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(t->file_io_close(t->client_context, fd), 0);
    EXPECT_EQ(readFile(path), plain) << c.name;
    EXPECT_EQ(shortCalls, c.shortCalls) << c.name;
    EXPECT_EQ(failures, c.failedCalls) << c.name;
  }
}

TEST(CteIoBridge, FailuresReturnMinusOneWithErrnoAndNeverThrow) {
  ferrybox::test::TempDir dir;
  const std::string plain = pattern(5000, 9);
  const std::string stored = opensslCtr(dir.path(), PLAIN_KEY.key, PLAIN_KEY.iv, plain);
  const auto path = dir.write("e.bin", plain);
  auto device = std::make_shared<FaultyDevice>();
  auto adapter = chain(crypto::DIRECTION_UPLOAD, PLAIN_KEY, device);
  const auto* t = adapter->get_interface();
  char buffer[100];

  // A null context, through every slot.
  errno = 0;
  EXPECT_EQ(t->file_io_open(nullptr, path.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(t->file_io_read(nullptr, 0, buffer, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(t->file_io_write(nullptr, 0, buffer, 1), -1);
  vuz_stat st{};
  EXPECT_EQ(t->file_io_stat(nullptr, path.c_str(), &st), -1);
  EXPECT_EQ(t->file_io_ftruncate(nullptr, 0, 0), -1);
  EXPECT_EQ(t->file_io_close(nullptr, 0), -1);
  EXPECT_EQ(t->file_io_set_file_ptr(nullptr, 0, 0, nullptr), -1.0);

  // Errors of the layer below keep their errno.
  errno = 0;
  EXPECT_EQ(openFile(t, dir.path() / "missing", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(t->file_io_stat(t->client_context, (dir.path() / "missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(t->file_io_stat(t->client_context, path.c_str(), &st), 0);
  EXPECT_EQ(st.dst_size, 5000.0);

  // Appending is refused: the keystream position of an appended write is unknown.
  errno = 0;
  EXPECT_EQ(openFile(t, path, O_WRONLY | O_APPEND), -1);
  EXPECT_EQ(errno, EINVAL);

  // A descriptor that was not opened through the chain is never read unfiltered.
  const int raw = ::open(path.c_str(), O_RDONLY);
  errno = 0;
  EXPECT_EQ(t->file_io_read(t->client_context, raw, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EBADF);
  ::close(raw);

  const int fd = openFile(t, path, O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string got;
  ASSERT_EQ(t->file_io_read(t->client_context, fd, buffer, 50), 50);
  got.append(buffer, 50);
  device->failNextRead = true;  // a failed read consumes no keystream
  errno = 0;
  EXPECT_EQ(t->file_io_read(t->client_context, fd, buffer, 50), -1);
  EXPECT_EQ(errno, EIO);
  device->throwOnRead = true;  // an exception below becomes -1/EIO
  errno = 0;
  EXPECT_EQ(t->file_io_read(t->client_context, fd, buffer, 50), -1);
  EXPECT_EQ(errno, EIO);
  device->throwOnRead = false;
  // A position beyond the end is refused and leaves the file where it was.
  errno = 0;
  EXPECT_EQ(t->file_io_set_file_ptr(t->client_context, fd, 5001.0, nullptr), -1.0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(t->file_io_set_file_ptr(t->client_context, fd, -1.0, nullptr), -1.0);
  EXPECT_EQ(t->file_io_set_file_ptr(t->client_context, fd, 10.5, nullptr), -1.0);
  got += readRest(t, fd, 999);
  EXPECT_EQ(got, stored);
  EXPECT_EQ(t->file_io_close(t->client_context, fd), 0);
  EXPECT_EQ(adapter->get_bridge()->open_file_count(), 0u);
}

TEST(CteIoBridge, TruncateAndRewriteRestartsTheKeystream) {
  ferrybox::test::TempDir dir;
  const std::string plain = pattern(9000, 31);
  const std::string stored = opensslCtr(dir.path(), PLAIN_KEY.key, PLAIN_KEY.iv, plain);
  auto adapter = chain(crypto::DIRECTION_DOWNLOAD, PLAIN_KEY);
  const auto* t = adapter->get_interface();
  const auto path = dir.path() / "retry.bin";
  const int fd = openFile(t, path, O_RDWR | O_CREAT | O_TRUNC);
  writeAll(t, fd, stored.substr(0, 5555), 1234);
  // The retry starts the file again from its beginning.
  ASSERT_EQ(t->file_io_ftruncate(t->client_context, fd, 0.0), 0);
  ASSERT_EQ(t->file_io_set_file_ptr(t->client_context, fd, 0.0, nullptr), 0.0);
  writeAll(t, fd, stored, 4099);
  EXPECT_EQ(t->file_io_close(t->client_context, fd), 0);
  EXPECT_EQ(readFile(path), plain);
}

}  // namespace
