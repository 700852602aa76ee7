// Thin file-system wrappers of the engine. Each is a direct call of the system function of the
// same role unless its comment says otherwise; on failure the system's errno is left as the
// pending engine error number (category 1, read it with GetErrorNum(ERRNUM_CAT_RUNTIME)).
// File sizes and offsets cross this interface as doubles (exact up to 2^53 bytes).
//
// Every function may be called from any thread; none keeps state across calls except
// vuz_runtime_init/term (the runtime lock) and vuz_readdir (the caller's entry).
#ifndef FERRYBOX_RUNTIME_VUZ_RUNTIME_HPP
#define FERRYBOX_RUNTIME_VUZ_RUNTIME_HPP

#include <dirent.h>
#include <openssl/evp.h>
#include <utime.h>

#include <cstdint>
#include <cstdio>

#include "runtime/threads.hpp"

// The open flag that makes vuz_openA's descriptor close-on-exec (taken out before opening).
#define VUZ_O_CLOEXEC 0x40000000

// Bytes read per piece when vuz_set_file_ptr feeds a digest.
#define VUZ_DIGEST_PIECE 32768

typedef struct vuz_stat {
  uint16_t dst_mode;   // st_mode, truncated to 16 bits (type and permission bits)
  uint16_t dst_nlink;  // link count, truncated to 16 bits
  int dst_dev;
  double dst_inode;
  double dst_size;
  int64_t dst_atime;  // seconds since the epoch
  int64_t dst_mtime;
  int64_t dst_ctime;
  int dst_uid;
  int dst_gid;
  unsigned int dst_ex_attributes;  // always 0
} vuz_stat;

#define VUZ_DIRENT_NAME_MAX 4096

typedef struct vuz_dirent {
  double dd_inode;
  double dd_offset;
  uint16_t dd_reclen;
  char dd_name[VUZ_DIRENT_NAME_MAX + 1];
} vuz_dirent;

// The runtime lock (THREADS_NONE unless vuz_runtime_init made one).
extern LOCK_ID runtimeLock;

// With multiThreaded non-zero creates runtimeLock (once; a second call keeps the first lock).
// Returns 1, or 0 when the lock cannot be created.
int vuz_runtime_init(int multiThreaded);
// Destroys runtimeLock when there is one.
void vuz_runtime_term(void);

int vuz_accessA(const char* fileName, int mode);
int vuz_close(int fd);

// Stores the size of the open file fd in *size. Returns 0, or -1.
int vuz_fsize(int fd, double* size);
// Truncates (or extends) fd to `length` bytes. Returns 0, or -1 (error 22 for a negative or
// non-integral length).
int vuz_ftruncate(int fd, double length);
// lseek with offset and result as doubles; -1 on failure.
double vuz_lseek(int fd, double offset, int origin);

// Fill *st from lstat/stat of fileName. Return 0, or -1.
int vuz_lstatA(const char* fileName, vuz_stat* st);
int vuz_statA(const char* fileName, vuz_stat* st);

// 0 when fileName exists, -1 otherwise (openFlags is accepted for the interface and unused).
int vuz_file_inuse_checkA(const char* fileName, int openFlags);

int vuz_mkdirA(const char* dirName, unsigned int mode);

// open(2) of fileName. VUZ_O_CLOEXEC in openFlags is removed and makes the descriptor
// close-on-exec; mode is passed only when O_CREAT is set. Returns the descriptor, or -1.
int vuz_openA(const char* fileName, int openFlags, int mode);

int vuz_read(int fd, void* buffer, unsigned int length);
int vuz_write(int fd, const void* buffer, unsigned int length);

// readlink(2); when there is room the text is also NUL-terminated. Returns the length, or -1.
int vuz_readlinkA(const char* linkName, char* buffer, int bufferSize);

// Reads the next entry of dirHandle into *dentry, allocating the entry on first use (*dentry
// null). Returns 1 with the entry (name at most VUZ_DIRENT_NAME_MAX characters), or 0 at the
// end or on error, in which case the entry is freed and *dentry set to null. The entry belongs
// to the caller between calls; free it with vuz_free_dirent when stopping early.
int vuz_readdir(DIR* dirHandle, vuz_dirent** dentry);
void vuz_free_dirent(vuz_dirent* dentry);

// Atomic rename(2) of oldName to newName. The target's permissions are never changed: an
// existing target is replaced by the rename itself, and when the rename fails the target is
// left exactly as it was.
int vuz_renameA(const char* oldName, const char* newName);
int vuz_rmdirA(const char* dirName);

// Positions fd at `offset` and returns the new position, or -1.
//   - A negative or non-integral offset fails with error 22 (category 1).
//   - An offset beyond the end of a regular file fails with error 22, the position and the
//     digest untouched: a file is never positioned (or extended) past its end here.
//   - With digestCtx and offset > 0, the bytes from the current position up to offset are read
//     in VUZ_DIGEST_PIECE pieces and fed to the digest (so a resumed file's digest covers the
//     part already transferred). A read error fails with its errno (category 1); when the file
//     ends before offset (it shrank meanwhile) the result is -1 with error 22.
// When the digest reading ended exactly at offset no further seek is made.
double vuz_set_file_ptr(int fd, double offset, EVP_MD_CTX* digestCtx);

int vuz_symlinkA(const char* target, const char* linkName);
int vuz_unlinkA(const char* fileName);
int vuz_utimeA(const char* fileName, const struct utimbuf* times);

// 1 when `child` equals `parent` or lies below it ("/a/b" is a parent of "/a/b" and "/a/b/c",
// not of "/a/bc"). Trailing "/" of the parent are ignored, so "/" is the parent of every
// absolute path. Plain text comparison: neither path is cleaned, so ".." components must be
// resolved by the caller. 0 for a null or empty argument (unless both are equal and non-null).
int vuz_is_path_parentA(const char* parent, const char* child);

// Whole-file advisory lock on fd: a write lock when exclusive, else a read lock; with noWait
// fails at once instead of waiting. Open-file-description locks are used, so the lock belongs
// to this descriptor (and its duplicates), is not lost when another descriptor of the same
// file is closed, and conflicts with locks through other descriptors in this process too.
// Return 1 on success, else 0.
int vuz_lock_file(int fd, int exclusive, int noWait);
int vuz_unlock_file(int fd);

// Do-nothing compatibility entries.
int vuz_chattrA(const char* fileName, unsigned int attributes);   // 0
int vuz_gtattrA(const char* fileName, unsigned int* attributes);  // 0
int vuz_set_backup_access(void);                                  // 1
int vuz_set_restore_access(void);                                 // 1

#endif  // FERRYBOX_RUNTIME_VUZ_RUNTIME_HPP
