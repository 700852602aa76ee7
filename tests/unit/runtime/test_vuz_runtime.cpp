/*
 * Tests the vuz runtime's file and path wrappers: path-parent matching, opening with and without
 * VUZ_O_CLOEXEC, seeking while feeding the skipped bytes into an OpenSSL SHA-1 context, advisory
 * locks, renames over files and symbolic links, directory listing, and sizes and offsets passed as
 * doubles. The SHA-1 helpers at the top let a test compare what vuz_set_file_ptr digested with a
 * one-shot hash of the slice it should have read. VuzFileTest writes a deterministic 100000-byte
 * file into a TempDir and opens it for each test, while the other tests build their own
 * directories.
 */
#include "runtime/vuz_runtime.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "runtime/common.hpp"

namespace {

using ferrybox::test::TempDir;

// Lets unique_ptr free an EVP_MD_CTX, so a context is still released when an ASSERT leaves a test
// early.
struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestPtr = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// The result of EVP_DigestInit_ex is not checked, so a failed init shows up only as a digest
// mismatch.
DigestPtr newSha1() {
  DigestPtr ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
  return ctx;
}

// The buffer holds the largest digest OpenSSL can produce, and len trims it, to 20 bytes for
// SHA-1. The raw bytes go into a std::string, so EXPECT_EQ can compare two digests directly.
std::string finish(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// sha1Of("") equals finish() on a context that was never fed. The tests use this to check that
// nothing was digested.
std::string sha1Of(const std::string& data) {
  auto ctx = newSha1();
  EVP_DigestUpdate(ctx.get(), data.data(), data.size());
  return finish(ctx.get());
}

// Each byte is the top 8 bits of a 32-bit state that is multiplied and added to on every step,
// wrapping modulo 2^32. The same bytes come out on every run, yet neighbouring bytes differ, so a
// read from the wrong offset changes the hash.
std::string patterned(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 12345;
  for (auto& ch : data) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  return data;
}

// A child matches when it equals the parent or continues it after a '/'. Trailing slashes on
// either side are ignored, "/a/bc" does not match "/a/b", case counts, an empty parent matches
// only an empty child, and a null on either side gives 0.
TEST(VuzRuntime, IsPathParentTable) {
  struct Case {
    const char* parent;
    const char* child;
    int expected;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", 1},   {"/a/b", "/a/b/c", 1}, {"/a/b", "/a/b/", 1},
      {"/a/b", "/a/bc", 0},  {"/a/b", "/a", 0},     {"/a/b/", "/a/b/c", 1},
      {"/a/b/", "/a/b", 1},  {"/", "/x", 1},        {"/", "/", 1},
      {"/", "x", 0},         {"rel", "rel/x", 1},   {"rel", "relx", 0},
      {"", "/x", 0},         {"", "", 1},           {"/a/b", "", 0},
      {"/a/b", "/A/B/c", 0}, {nullptr, "/x", 0},    {"/x", nullptr, 0},
  };
  for (const auto& c : cases) {
    // Null pointers are printed as "(null)", because streaming a null char* is undefined.
    EXPECT_EQ(vuz_is_path_parentA(c.parent, c.child), c.expected)
        << (c.parent ? c.parent : "(null)") << " / " << (c.child ? c.child : "(null)");
  }
}

class VuzFileTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, and TearDown then sees fd_ still at -1.
  void SetUp() override {
    data_ = patterned(100000);
    path_ = dir_.write("data.bin", data_).string();
    fd_ = vuz_openA(path_.c_str(), O_RDONLY | VUZ_O_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) {
      vuz_close(fd_);
    }
  }
  TempDir dir_;
  std::string data_;
  std::string path_;
  int fd_ = -1;
};

// The cases straddle 32768, 65536 and the end of the file. From start, vuz_set_file_ptr hashes the
// bytes up to offset and leaves the pointer there. For example {1000, 5000} hashes
// data_[1000..4999], and the next read returns data_[5000].
TEST_F(VuzFileTest, SetFilePtrFeedsTheDigestUpToTheOffset) {
  struct Case {
    double start;
    double offset;
  };
  const Case cases[] = {{0, 0},       {0, 1},         {0, 32767},  {0, 32768},
                        {0, 32769},   {0, 65536},     {0, 99999},  {0, 100000},
                        {1000, 5000}, {30000, 70000}, {5000, 5000}};
  for (const auto& c : cases) {
    ASSERT_EQ(vuz_lseek(fd_, c.start, SEEK_SET), c.start);
    auto ctx = newSha1();
    EXPECT_EQ(vuz_set_file_ptr(fd_, c.offset, ctx.get()), c.offset)
        << c.start << " -> " << c.offset;
    const auto from = static_cast<size_t>(c.start);
    const auto to = static_cast<size_t>(c.offset);
    // The expected digest covers the half-open range [start, offset), and {5000, 5000} expects the
    // empty hash.
    EXPECT_EQ(finish(ctx.get()), sha1Of(c.offset > 0 ? data_.substr(from, to - from) : ""))
        << c.start << " -> " << c.offset;
    EXPECT_EQ(vuz_lseek(fd_, 0, SEEK_CUR), c.offset);
    // At offset 100000 the file has ended, so there is no next byte to compare.
    if (c.offset < 100000) {
      char next = 0;
      ASSERT_EQ(vuz_read(fd_, &next, 1), 1);
      EXPECT_EQ(next, data_[to]);
    }
  }
}

// The refused offsets are negative, past the end (100001 and 1e12) and fractional (10.5). Each one
// must return -1 and set the runtime error number. The pointer stays where it was and the digest
// receives nothing.
TEST_F(VuzFileTest, SetFilePtrRefusesBadOffsets) {
  struct Case {
    double offset;
    bool withDigest;
  };
  const Case cases[] = {{-1, false},    {-1, true},    {100001, false},
                        {100001, true}, {1e12, false}, {10.5, false}};
  for (const auto& c : cases) {
    // The pointer is reset to 40 before every case, so a move made by the previous case cannot
    // hide one made by this case.
    ASSERT_EQ(vuz_lseek(fd_, 40, SEEK_SET), 40);
    auto ctx = newSha1();
    errno = 0;
    EXPECT_EQ(vuz_set_file_ptr(fd_, c.offset, c.withDigest ? ctx.get() : nullptr), -1) << c.offset;
    EXPECT_EQ(GetErrorNum(ERRNUM_CAT_RUNTIME), 0x10000000 + EINVAL) << c.offset;
    // Neither moved nor digested: a resume offset beyond the file must not leave a hole.
    EXPECT_EQ(vuz_lseek(fd_, 0, SEEK_CUR), 40);
    EXPECT_EQ(finish(ctx.get()), sha1Of(""));
  }
  // A write descriptor is not extended either.
  const int wfd = vuz_openA(path_.c_str(), O_WRONLY, 0);
  // Asking for 200000 through a write-only descriptor is refused, and vuz_fsize shows the file
  // still holds 100000 bytes.
  ASSERT_GE(wfd, 0);
  EXPECT_EQ(vuz_set_file_ptr(wfd, 200000, nullptr), -1);
  double size = 0;
  ASSERT_EQ(vuz_fsize(wfd, &size), 0);
  EXPECT_EQ(size, 100000);
  vuz_close(wfd);
}

TEST_F(VuzFileTest, OpenCloexecAndCreateMode) {
  // The fixture opened fd_ with VUZ_O_CLOEXEC, so FD_CLOEXEC must be set on it, but not on the
  // plain open that follows.
  EXPECT_TRUE(fcntl(fd_, F_GETFD) & FD_CLOEXEC);
  const int plain = vuz_openA(path_.c_str(), O_RDONLY, 0);
  ASSERT_GE(plain, 0);
  EXPECT_FALSE(fcntl(plain, F_GETFD) & FD_CLOEXEC);
  vuz_close(plain);

  const std::string created = (dir_.path() / "new.bin").string();
  // O_EXCL with mode 0600 creates the file. It is written with 5 bytes and truncated to 3, and a
  // negative length is refused, so the stat below expects size 3.
  const int fd = vuz_openA(created.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(vuz_write(fd, "hello", 5), 5);
  EXPECT_EQ(vuz_ftruncate(fd, 3), 0);
  EXPECT_EQ(vuz_ftruncate(fd, -1), -1);
  vuz_close(fd);
  vuz_stat st{};
  ASSERT_EQ(vuz_statA(created.c_str(), &st), 0);
  EXPECT_EQ(st.dst_mode & 0777, 0600);
  EXPECT_EQ(st.dst_size, 3);
  EXPECT_TRUE(S_ISREG(st.dst_mode));
  EXPECT_EQ(st.dst_ex_attributes, 0u);
  // The in-use check gives 0 for the closed file and -1 for a path that does not exist.
  EXPECT_EQ(vuz_file_inuse_checkA(created.c_str(), 0), 0);
  EXPECT_EQ(vuz_file_inuse_checkA((dir_.path() / "absent").c_str(), 0), -1);
}

TEST(VuzRuntime, RenameNeverWidensPermissions) {
  TempDir dir;
  const auto src = dir.write("src", "new content").string();
  const auto dst = dir.write("dst", "old content").string();
  const auto outside = dir.write("outside", "not to be touched").string();
  ASSERT_EQ(chmod(src.c_str(), 0640), 0);
  ASSERT_EQ(chmod(dst.c_str(), 0600), 0);
  ASSERT_EQ(chmod(outside.c_str(), 0600), 0);

  // A failed rename leaves the existing target exactly as it was.
  EXPECT_EQ(vuz_renameA((dir.path() / "missing").c_str(), dst.c_str()), -1);
  // The failed rename from a missing source must leave dst with its 0600 mode.
  struct stat st {};
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A successful rename replaces the target with the source, keeping the source's mode.
  EXPECT_EQ(vuz_renameA(src.c_str(), dst.c_str()), 0);
  // After the rename dst carries src's 0640 mode rather than keeping its own 0600.
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A target that is a symbolic link: the link is replaced, the file it named is untouched.
  const auto link = (dir.path() / "link").string();
  ASSERT_EQ(vuz_symlinkA(outside.c_str(), link.c_str()), 0);
  char target[4096];
  // vuz_readlinkA returns the target's length, and target is then read as a C string.
  EXPECT_EQ(vuz_readlinkA(link.c_str(), target, sizeof(target)), static_cast<int>(outside.size()));
  EXPECT_EQ(std::string(target), outside);
  // Renaming onto the link replaces the link itself. outside keeps its 0600 mode, and lstat finds
  // a regular file at the link's path.
  EXPECT_EQ(vuz_renameA(dst.c_str(), link.c_str()), 0);
  ASSERT_EQ(stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  vuz_stat vst{};
  ASSERT_EQ(vuz_lstatA(link.c_str(), &vst), 0);
  EXPECT_TRUE(S_ISREG(vst.dst_mode));
}

// vuz_lock_file returns 1 when it takes the lock and 0 when it is refused. Two descriptors opened
// on the same file conflict with each other. Trace: a takes x, so b is refused both x and s. a
// unlocks, then b and a share. a cannot upgrade to x while b shares. b unlocks, a takes and drops
// x, and b then takes x.
TEST(VuzRuntime, LockFileTable) {
  TempDir dir;
  const auto path = dir.write("locked", "x").string();
  const int a = vuz_openA(path.c_str(), O_RDWR, 0);
  const int b = vuz_openA(path.c_str(), O_RDWR, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  struct Step {
    int fd;
    const char* op;  // "x" exclusive, "s" shared, "u" unlock
    int expected;
  };
  const Step steps[] = {
      {a, "x", 1}, {b, "x", 0}, {b, "s", 0}, {a, "u", 1}, {b, "s", 1}, {a, "s", 1},
      {a, "x", 0}, {b, "u", 1}, {a, "x", 1}, {a, "u", 1}, {b, "x", 1},
  };
  int i = 0;
  for (const auto& s : steps) {
    int rc;
    if (s.op[0] == 'u') {
      rc = vuz_unlock_file(s.fd);
    } else {
      rc = vuz_lock_file(s.fd, s.op[0] == 'x', 1);
    }
    EXPECT_EQ(rc, s.expected) << "step " << i;
    ++i;
  }
  // The lock survives the closing of another descriptor of the same file.
  const int c = vuz_openA(path.c_str(), O_RDONLY, 0);
  ASSERT_GE(c, 0);
  vuz_close(c);
  // b still holds the exclusive lock, so closing the unrelated descriptor c did not release it,
  // and a is refused a shared lock.
  EXPECT_EQ(vuz_lock_file(a, 0, 1), 0);
  vuz_close(b);
  // Closing b drops b's lock, so a can now take the exclusive lock.
  EXPECT_EQ(vuz_lock_file(a, 1, 1), 1);
  vuz_close(a);
  // A descriptor of -1 gives 0 rather than a lock.
  EXPECT_EQ(vuz_lock_file(-1, 1, 1), 0);
}

TEST(VuzRuntime, ReaddirListsEntriesAndFreesAtTheEnd) {
  TempDir dir;
  dir.write("one", "1");
  dir.write("two", "2");
  // 255 characters is the longest file name most filesystems accept.
  const std::string longName(255, 'n');
  dir.write(longName, "3");
  ASSERT_EQ(vuz_mkdirA((dir.path() / "sub").c_str(), 0700), 0);
  DIR* handle = opendir(dir.path().c_str());
  ASSERT_NE(handle, nullptr);
  vuz_dirent* entry = nullptr;
  std::set<std::string> names;
  while (vuz_readdir(handle, &entry) == 1) {
    ASSERT_NE(entry, nullptr);
    names.insert(entry->dd_name);
    EXPECT_GT(entry->dd_reclen, 0);
  }
  EXPECT_EQ(entry, nullptr);
  closedir(handle);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "one", "two", "sub", longName}));
  // Removing sub and one, then checking access, confirms that rmdir and unlink took effect.
  EXPECT_EQ(vuz_rmdirA((dir.path() / "sub").c_str()), 0);
  EXPECT_EQ(vuz_unlinkA((dir.path() / "one").c_str()), 0);
  EXPECT_EQ(vuz_accessA((dir.path() / "one").c_str(), F_OK), -1);
}

TEST(VuzRuntime, SizesAndOffsetsAsDoubles) {
  TempDir dir;
  const auto path = dir.write("sparse", "").string();
  const int fd = vuz_openA(path.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // 5 GiB does not fit in 32 bits but is held exactly by a double, whose integers are exact up to
  // 2^53. ftruncate therefore extends the empty file sparsely to exactly that size.
  const double big = 5.0 * 1024 * 1024 * 1024;  // beyond 32 bits
  ASSERT_EQ(vuz_ftruncate(fd, big), 0);
  double size = 0;
  ASSERT_EQ(vuz_fsize(fd, &size), 0);
  EXPECT_EQ(size, big);
  EXPECT_EQ(vuz_lseek(fd, big - 1, SEEK_SET), big - 1);
  // With a null digest, the move from big-1 to big still succeeds and returns the new offset.
  EXPECT_EQ(vuz_set_file_ptr(fd, big, nullptr), big);
  EXPECT_EQ(vuz_lseek(fd, -1, SEEK_SET), -1);
  vuz_close(fd);
  // fd was closed on the line above, so vuz_fsize must fail on it.
  EXPECT_EQ(vuz_fsize(fd, &size), -1);

  // vuz_runtime_init moves the global runtimeLock away from THREADS_NONE, and vuz_runtime_term
  // must put it back.
  ASSERT_EQ(vuz_runtime_init(1), 1);
  EXPECT_NE(runtimeLock, THREADS_NONE);
  vuz_runtime_term();
  EXPECT_EQ(runtimeLock, THREADS_NONE);
  // attributes starts at 7, so the check shows vuz_gtattrA overwrote it with 0.
  unsigned int attributes = 7;
  EXPECT_EQ(vuz_gtattrA(path.c_str(), &attributes), 0);
  EXPECT_EQ(attributes, 0u);
  EXPECT_EQ(vuz_chattrA(path.c_str(), 1), 0);
  EXPECT_EQ(vuz_set_backup_access(), 1);
  EXPECT_EQ(vuz_set_restore_access(), 1);
}

}  // namespace
