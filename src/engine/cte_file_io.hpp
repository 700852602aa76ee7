// The engine's table of file functions. The engine never touches a transferred file directly:
// every open, read, write, stat, truncate, close and reposition of a source file (upload) or a
// work file (download) goes through a cte_file_io_interface held by the session. Until a client
// registers its own table the session holds the defaults below, which call the runtime's file
// wrappers (runtime/vuz_runtime.hpp).
//
// Local metadata (checkpoint files, unlink, rename, mkdir, utime, lstat) does not go through
// the table: it uses the runtime wrappers directly, so a client table that transforms content
// (an encryption filter, say) only ever sees transferred file contents.
//
// Thread safety: the engine calls the table's functions from several threads at once (the file
// stream's work thread, the data element thread computing end-block digests, the manifest
// thread taking file status). A registered table must therefore be safe for concurrent calls
// on different descriptors, and must keep any per-file state per descriptor. The defaults
// keep no state at all.
//
// Descriptors: the engine compares the status of an open source (the table's fstat) with the
// status it described the file by (the table's stat), so the two must agree on size and times.
// A table without an fstat (the slot is optional, null) must hand out system descriptors of the
// files, whose status the engine then asks the system for.
//
// Errors: every int function returns -1 on failure, and set_file_ptr returns -1.0; the reason
// is left in errno (the pending engine error number, category 1). A client table that fails
// for its own reasons must set errno too (EIO when nothing fits better), because the engine's
// messages print it.
#ifndef FERRYBOX_ENGINE_CTE_FILE_IO_HPP
#define FERRYBOX_ENGINE_CTE_FILE_IO_HPP

#include <openssl/evp.h>

#include "runtime/vuz_runtime.hpp"

// The open flag after which a mode argument (int) follows in CTE_VUZ_OPEN (O_CREAT on Linux).
#define CTE_FILE_IO_CREATE_FLAG 0x40

// open: (context, name, flags[, mode]) -> descriptor or -1. The mode is read only when
// CTE_FILE_IO_CREATE_FLAG is set in flags. VUZ_O_CLOEXEC in flags asks for a close-on-exec
// descriptor.
typedef int (*CTE_VUZ_OPEN)(void* clientContext, const char* name, int flags, ...);
// read: up to length bytes into buffer -> bytes read (0 at the end), or -1.
typedef int (*CTE_VUZ_READ)(void* clientContext, int fd, void* buffer, unsigned int length);
// write: up to length bytes from buffer -> bytes written, or -1.
typedef int (*CTE_VUZ_WRITE)(void* clientContext, int fd, void* buffer, unsigned int length);
// stat (following symbolic links) -> 0 with *st filled, or -1.
typedef int (*CTE_VUZ_STAT)(void* clientContext, const char* name, vuz_stat* st);
// truncate or extend the open file to length bytes -> 0, or -1.
typedef int (*CTE_VUZ_FTRUNCATE)(void* clientContext, int fd, double length);
// close -> 0, or -1.
typedef int (*CTE_VUZ_CLOSE)(void* clientContext, int fd);
// fstat: status of the open file -> 0 with *st filled, or -1. Optional (see above).
typedef int (*CTE_VUZ_FSTAT)(void* clientContext, int fd, vuz_stat* st);
// Position the open file at offset -> the new position, or -1.0. With a digest and offset > 0
// the bytes from the current position up to offset are fed to the digest first, so that a
// resumed file's digest covers the part already transferred. The caller compares the result
// with the offset it asked for.
typedef double (*CTE_SET_FILE_PTR)(void* clientContext, int fd, double offset, EVP_MD_CTX* digest);

// The table. Every function receives client_context as its first argument.
typedef struct cte_file_io_interface {
  void* client_context;                   // the client's own state; not owned
  CTE_VUZ_OPEN file_io_open;              // open a file
  CTE_VUZ_READ file_io_read;              // read from an open file
  CTE_VUZ_WRITE file_io_write;            // write to an open file
  CTE_VUZ_STAT file_io_stat;              // status of a named file (links followed)
  CTE_VUZ_FTRUNCATE file_io_ftruncate;    // set the length of an open file
  CTE_VUZ_CLOSE file_io_close;            // close an open file
  CTE_SET_FILE_PTR file_io_set_file_ptr;  // reposition, optionally feeding a digest
  CTE_VUZ_FSTAT file_io_fstat;            // status of an open file (optional)
} cte_file_io_interface;

// The default functions. Each ignores its context and calls the runtime wrapper of the same
// role (vuz_openA, vuz_read, vuz_write, vuz_statA, vuz_ftruncate, vuz_close,
// vuz_set_file_ptr; cte_vuz_fstat is fstat(2) with vuz_statA's conversion), with that wrapper's
// contract. Any thread.
int cte_vuz_open(void* clientContext, const char* name, int flags, ...);
int cte_vuz_read(void* clientContext, int fd, void* buffer, unsigned int length);
int cte_vuz_write(void* clientContext, int fd, void* buffer, unsigned int length);
int cte_vuz_stat(void* clientContext, const char* name, vuz_stat* st);
int cte_vuz_ftruncate(void* clientContext, int fd, double length);
int cte_vuz_close(void* clientContext, int fd);
double cte_vuz_set_file_ptr(void* clientContext, int fd, double offset, EVP_MD_CTX* digest);
int cte_vuz_fstat(void* clientContext, int fd, vuz_stat* st);

// The status of the open file fd through the table: its fstat, or cte_vuz_fstat when it has
// none. 0 with *st filled, or -1 with errno set. Any thread.
int cte_file_io_fstat(const cte_file_io_interface& io, int fd, vuz_stat* st);

// The default table (client_context null).
extern const cte_file_io_interface cte_default_file_io_interface;

// Clears *fileIoInterface and fills it with the default functions and clientContext.
// Nothing happens for a null table. Any thread; the table is the caller's.
void populate_default_io_interface(cte_file_io_interface* fileIoInterface, void* clientContext);

#endif  // FERRYBOX_ENGINE_CTE_FILE_IO_HPP
