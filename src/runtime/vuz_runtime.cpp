/*
 * Wraps POSIX file, directory and link calls behind vuz_* functions that take and return offsets
 * and sizes as doubles, and report bad arguments through SetErrorNum with the runtime category.
 * vuz_runtime_init creates one shared recursive lock from the threads layer when the program is
 * multithreaded, and vuz_runtime_term destroys it. Offsets are checked to be whole numbers within
 * off_t range before use. vuz_set_file_ptr can feed a digest context with the bytes it skips while
 * repositioning, so that a resumed transfer still gets a complete digest. Whole-file locks are
 * open-file-description locks, so they belong to the descriptor rather than to the process.
 */
#include "runtime/vuz_runtime.hpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <new>
#include <vector>

#include "runtime/common.hpp"

// Stays THREADS_NONE until vuz_runtime_init creates the lock, and returns to THREADS_NONE after
// vuz_runtime_term.
LOCK_ID runtimeLock = THREADS_NONE;

namespace {

// An offset given as a double that is a whole, non-negative number representable as off_t.
bool toOffset(double value, off_t* out) {
  // The negated comparison also rejects NaN. The bound 9.2e18 lies below 2^63 (about 9.22e18), so
  // the cast cannot overflow a 64-bit off_t. For example, 1.5 fails the floor test.
  if (!(value >= 0.0) || value != std::floor(value) || value >= 9.2e18) {
    return false;
  }
  *out = static_cast<off_t>(value);
  return true;
}

// Mode and link count are cut to 16 bits, while inode and size become doubles. Extended attributes
// are always reported as 0.
void fillStat(const struct stat& in, vuz_stat* out) {
  *out = vuz_stat{};
  out->dst_mode = static_cast<uint16_t>(in.st_mode);
  out->dst_nlink = static_cast<uint16_t>(in.st_nlink);
  out->dst_dev = static_cast<int>(in.st_dev);
  out->dst_inode = static_cast<double>(in.st_ino);
  out->dst_size = static_cast<double>(in.st_size);
  out->dst_atime = static_cast<int64_t>(in.st_atime);
  out->dst_mtime = static_cast<int64_t>(in.st_mtime);
  out->dst_ctime = static_cast<int64_t>(in.st_ctime);
  out->dst_uid = static_cast<int>(in.st_uid);
  out->dst_gid = static_cast<int>(in.st_gid);
  out->dst_ex_attributes = 0;
}

// Offset 0 with length 0 covers the whole file, including any later growth. Returns 1 on success,
// or 0 with errno left by fcntl. Only the blocking form retries after a signal interrupts it.
int lockWhole(int fd, short type, int noWait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of the file, however long it grows
  fl.l_pid = 0;  // required for open-file-description locks
  int rc;
  do {
    rc = fcntl(fd, noWait ? F_OFD_SETLK : F_OFD_SETLKW, &fl);
  } while (rc == -1 && errno == EINTR && !noWait);
  return rc == 0 ? 1 : 0;
}

}  // namespace

// A single-threaded call or a repeated call creates nothing and returns 1. The function returns 0
// only when no lock slot is free.
int vuz_runtime_init(int multiThreaded) {
  if (!multiThreaded || runtimeLock != THREADS_NONE) {
    return 1;
  }
  const LOCK_ID lock = create_lock(0);
  if (lock == THREADS_NONE) {
    return 0;
  }
  runtimeLock = lock;
  return 1;
}

void vuz_runtime_term(void) {
  if (runtimeLock != THREADS_NONE) {
    destroy_lock(runtimeLock);
    runtimeLock = THREADS_NONE;
  }
}

int vuz_accessA(const char* fileName, int mode) {
  return access(fileName, mode);
}
int vuz_close(int fd) {
  return close(fd);
}

// On failure, returns -1 with errno left by fstat and leaves *size untouched.
int vuz_fsize(int fd, double* size) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return -1;
  }
  *size = static_cast<double>(st.st_size);
  return 0;
}

int vuz_ftruncate(int fd, double length) {
  off_t len;
  if (!toOffset(length, &len)) {
    SetErrorNum(EINVAL, ERRNUM_CAT_RUNTIME);
    return -1;
  }
  return ftruncate(fd, len);
}

// Unlike toOffset, this accepts negative offsets, because SEEK_CUR and SEEK_END may move
// backwards. NaN is rejected because it never equals its own floor.
double vuz_lseek(int fd, double offset, int origin) {
  if (offset != std::floor(offset) || std::fabs(offset) >= 9.2e18) {
    SetErrorNum(EINVAL, ERRNUM_CAT_RUNTIME);
    return -1;
  }
  const off_t rc = lseek(fd, static_cast<off_t>(offset), origin);
  return rc < 0 ? -1.0 : static_cast<double>(rc);
}

int vuz_lstatA(const char* fileName, vuz_stat* st) {
  struct stat in {};
  if (lstat(fileName, &in) != 0) {
    return -1;
  }
  fillStat(in, st);
  return 0;
}

int vuz_statA(const char* fileName, vuz_stat* st) {
  struct stat in {};
  if (stat(fileName, &in) != 0) {
    return -1;
  }
  fillStat(in, st);
  return 0;
}

// Only checks that the file exists; the flags are ignored. Returns 0 when stat succeeds and -1
// otherwise.
int vuz_file_inuse_checkA(const char* fileName, int /*openFlags*/) {
  struct stat in {};
  return stat(fileName, &in) == 0 ? 0 : -1;
}

int vuz_mkdirA(const char* dirName, unsigned int mode) {
  return mkdir(dirName, static_cast<mode_t>(mode));
}

// VUZ_O_CLOEXEC is swapped for the system O_CLOEXEC. The mode is passed to open only together with
// O_CREAT.
int vuz_openA(const char* fileName, int openFlags, int mode) {
  int flags = openFlags;
  if (flags & VUZ_O_CLOEXEC) {
    flags = (flags & ~VUZ_O_CLOEXEC) | O_CLOEXEC;
  }
  if (flags & O_CREAT) {
    return open(fileName, flags, static_cast<mode_t>(mode));
  }
  return open(fileName, flags);
}

int vuz_read(int fd, void* buffer, unsigned int length) {
  return static_cast<int>(read(fd, buffer, length));
}

int vuz_write(int fd, const void* buffer, unsigned int length) {
  return static_cast<int>(write(fd, buffer, length));
}

// readlink adds no terminator, so one is written only when the target is shorter than the buffer.
// A result equal to bufferSize means the name may be cut and is not terminated.
int vuz_readlinkA(const char* linkName, char* buffer, int bufferSize) {
  if (bufferSize < 0) {
    SetErrorNum(EINVAL, ERRNUM_CAT_RUNTIME);
    return -1;
  }
  const ssize_t rc = readlink(linkName, buffer, static_cast<size_t>(bufferSize));
  if (rc >= 0 && rc < bufferSize) {
    buffer[rc] = '\0';
  }
  return static_cast<int>(rc);
}

void vuz_free_dirent(vuz_dirent* dentry) {
  delete dentry;
}

// Returns 1 with *dentry filled, reusing the entry allocated on the first call. At the end of the
// directory or on error, it frees the entry, sets *dentry to null and returns 0. errno is cleared
// before readdir and saved across the free, so it is 0 at the end and holds readdir's error
// otherwise.
int vuz_readdir(DIR* dirHandle, vuz_dirent** dentry) {
  if (dentry == nullptr) {
    SetErrorNum(EINVAL, ERRNUM_CAT_RUNTIME);
    return 0;
  }
  if (dirHandle == nullptr) {
    vuz_free_dirent(*dentry);
    *dentry = nullptr;
    SetErrorNum(EINVAL, ERRNUM_CAT_RUNTIME);
    return 0;
  }
  if (*dentry == nullptr) {
    *dentry = new (std::nothrow) vuz_dirent{};
    if (*dentry == nullptr) {
      SetErrorNum(ENOMEM, ERRNUM_CAT_RUNTIME);
      return 0;
    }
  }
  errno = 0;
  const dirent* entry = readdir(dirHandle);
  if (entry == nullptr) {
    const int saved = errno;
    vuz_free_dirent(*dentry);
    *dentry = nullptr;
    errno = saved;
    return 0;
  }
  vuz_dirent* out = *dentry;
  out->dd_inode = static_cast<double>(entry->d_ino);
  out->dd_offset = static_cast<double>(entry->d_off);
  out->dd_reclen = entry->d_reclen;
  // Names are cut at VUZ_DIRENT_NAME_MAX bytes, so dd_name must have room for that many bytes plus
  // the terminator.
  const size_t len = strnlen(entry->d_name, VUZ_DIRENT_NAME_MAX);
  memcpy(out->dd_name, entry->d_name, len);
  out->dd_name[len] = '\0';
  return 1;
}

int vuz_renameA(const char* oldName, const char* newName) {
  return rename(oldName, newName);
}

int vuz_rmdirA(const char* dirName) {
  return rmdir(dirName);
}

// Moves fd to a whole offset no larger than a regular file's size and returns that offset, or -1.
// With a digest and an offset above 0, it reads from the current position up to the offset in
// VUZ_DIGEST_PIECE chunks and adds each chunk to the digest. For example, from position 0 to
// offset 10000 with 4096-byte pieces, it digests 4096, 4096 and then 1808 bytes, and ends already
// at the offset.
double vuz_set_file_ptr(int fd, double offset, EVP_MD_CTX* digestCtx) {
  off_t target;
  if (!toOffset(offset, &target)) {
    SetErrorNum(EINVAL, ERRNUM_CAT_RUNTIME);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return -1;
  }
  if (S_ISREG(st.st_mode) && target > st.st_size) {
    // A resume offset beyond the data that exists would leave a hole (on write) or a digest
    // over less than the offset claims (on read): refuse it.
    SetErrorNum(EINVAL, ERRNUM_CAT_RUNTIME);
    return -1;
  }
  if (digestCtx != nullptr && target > 0) {
    off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0) {
      return -1;
    }
    std::vector<unsigned char> piece(VUZ_DIGEST_PIECE);
    while (position < target) {
      const off_t want = std::min<off_t>(target - position, VUZ_DIGEST_PIECE);
      const ssize_t got = read(fd, piece.data(), static_cast<size_t>(want));
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        SetErrorNum(errno, ERRNUM_CAT_RUNTIME);
        return -1;
      }
      if (got == 0) {
        break;  // the file ended early
      }
      if (EVP_DigestUpdate(digestCtx, piece.data(), static_cast<size_t>(got)) != 1) {
        SetErrorNum(EIO, ERRNUM_CAT_RUNTIME);
        return -1;
      }
      position += got;
    }
    if (position == target) {
      return static_cast<double>(target);
    }
    // A start past the offset skips the loop with nothing digested, and the lseek below moves the
    // descriptor back. A non-regular file that ends early fails instead.
    if (position > target) {
      // Started beyond the offset: the digest has nothing to add, just reposition below.
    } else {
      SetErrorNum(EINVAL, ERRNUM_CAT_RUNTIME);
      return -1;
    }
  }
  const off_t rc = lseek(fd, target, SEEK_SET);
  return rc < 0 ? -1.0 : static_cast<double>(rc);
}

int vuz_symlinkA(const char* target, const char* linkName) {
  return symlink(target, linkName);
}
int vuz_unlinkA(const char* fileName) {
  return unlink(fileName);
}
int vuz_utimeA(const char* fileName, const struct utimbuf* times) {
  return utime(fileName, times);
}

// Returns 1 when child equals parent or lies under it by whole components: "/a/b" is a parent of
// "/a/b/c" but not of "/a/bc". Trailing slashes on the parent are ignored. An empty parent matches
// only an empty child.
int vuz_is_path_parentA(const char* parent, const char* child) {
  if (parent == nullptr || child == nullptr) {
    return 0;
  }
  if (strcmp(parent, child) == 0) {
    return 1;
  }
  size_t plen = strlen(parent);
  if (plen == 0) {
    return 0;
  }
  while (plen > 0 && parent[plen - 1] == '/') {
    --plen;
  }
  // plen 0 now means the parent was "/" (or "//..."): the root is the parent of every
  // absolute path.
  if (strncmp(parent, child, plen) != 0) {
    return 0;
  }
  return child[plen] == '\0' || child[plen] == '/' ? 1 : 0;
}

// Returns 1 once the read or write lock is held. With noWait set, a conflicting lock gives 0 at
// once.
int vuz_lock_file(int fd, int exclusive, int noWait) {
  return lockWhole(fd, exclusive ? F_WRLCK : F_RDLCK, noWait);
}

// Unlocking never waits.
int vuz_unlock_file(int fd) {
  return lockWhole(fd, F_UNLCK, 1);
}

// Attributes are not kept: setting them succeeds with no effect, and reading them always reports
// none.
int vuz_chattrA(const char* /*fileName*/, unsigned int /*attributes*/) {
  return 0;
}
int vuz_gtattrA(const char* /*fileName*/, unsigned int* attributes) {
  if (attributes != nullptr) {
    *attributes = 0;
  }
  return 0;
}
// Both access calls return 1 without changing anything.
int vuz_set_backup_access(void) {
  return 1;
}
int vuz_set_restore_access(void) {
  return 1;
}
