// The default file functions of the engine: thin forwards to the runtime's file wrappers.
#include "engine/cte_file_io.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

int cte_vuz_open(void* /*clientContext*/, const char* name, int flags, ...) {
  int mode = 0;
  if ((flags & CTE_FILE_IO_CREATE_FLAG) != 0) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, int);
    va_end(ap);
  }
  return vuz_openA(name, flags, mode);
}

int cte_vuz_read(void* /*clientContext*/, int fd, void* buffer, unsigned int length) {
  return vuz_read(fd, buffer, length);
}

int cte_vuz_write(void* /*clientContext*/, int fd, void* buffer, unsigned int length) {
  return vuz_write(fd, buffer, length);
}

int cte_vuz_stat(void* /*clientContext*/, const char* name, vuz_stat* st) {
  return vuz_statA(name, st);
}

int cte_vuz_ftruncate(void* /*clientContext*/, int fd, double length) {
  return vuz_ftruncate(fd, length);
}

int cte_vuz_close(void* /*clientContext*/, int fd) {
  return vuz_close(fd);
}

double cte_vuz_set_file_ptr(void* /*clientContext*/, int fd, double offset, EVP_MD_CTX* digest) {
  return vuz_set_file_ptr(fd, offset, digest);
}

int cte_vuz_fstat(void* /*clientContext*/, int fd, vuz_stat* st) {
  struct stat in {};
  if (st == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (::fstat(fd, &in) != 0)
    return -1;
  std::memset(st, 0, sizeof *st);
  st->dst_mode = static_cast<uint16_t>(in.st_mode);
  st->dst_nlink = static_cast<uint16_t>(in.st_nlink);
  st->dst_dev = static_cast<int>(in.st_dev);
  st->dst_inode = static_cast<double>(in.st_ino);
  st->dst_size = static_cast<double>(in.st_size);
  st->dst_atime = static_cast<int64_t>(in.st_atime);
  st->dst_mtime = static_cast<int64_t>(in.st_mtime);
  st->dst_ctime = static_cast<int64_t>(in.st_ctime);
  st->dst_uid = static_cast<int>(in.st_uid);
  st->dst_gid = static_cast<int>(in.st_gid);
  return 0;
}

int cte_file_io_fstat(const cte_file_io_interface& io, int fd, vuz_stat* st) {
  if (io.file_io_fstat != nullptr)
    return io.file_io_fstat(io.client_context, fd, st);
  return cte_vuz_fstat(nullptr, fd, st);
}

// The engine's own backend: every slot forwards to the runtime wrapper of the same role.
const cte_file_io_interface cte_default_file_io_interface = {
    nullptr,               // client_context: the defaults keep no state
    cte_vuz_open,          // file_io_open -> vuz_openA
    cte_vuz_read,          // file_io_read -> vuz_read
    cte_vuz_write,         // file_io_write -> vuz_write
    cte_vuz_stat,          // file_io_stat -> vuz_statA
    cte_vuz_ftruncate,     // file_io_ftruncate -> vuz_ftruncate
    cte_vuz_close,         // file_io_close -> vuz_close
    cte_vuz_set_file_ptr,  // file_io_set_file_ptr -> vuz_set_file_ptr
    cte_vuz_fstat,         // file_io_fstat -> fstat(2)
};

void populate_default_io_interface(cte_file_io_interface* fileIoInterface, void* clientContext) {
  if (fileIoInterface == nullptr) {
    return;
  }
  std::memset(fileIoInterface, 0, sizeof *fileIoInterface);
  *fileIoInterface = cte_default_file_io_interface;
  fileIoInterface->client_context = clientContext;
}
