/*
 * Implements the engine's error numbers, clocks and user lookup. ConvertErrorNum packs a raw errno
 * or OpenSSL code into a category-tagged int. SetErrorNum stores such a value in the thread's
 * errno, GetErrorNum reads it back with its category bits, and GetErrorMsg turns an engine number
 * into text. Formatted texts go into the thread's message buffer. Both clock readers share
 * readClock, and timeDiff turns two readings into clamped milliseconds.
 */
#include "runtime/common.hpp"

#include <errno.h>
#include <openssl/err.h>
#include <pwd.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "runtime/threads.hpp"

namespace {

// The library code sits in bits 20-27 of the re-packed value and the reason in bits 0-19. Packing
// in ConvertErrorNum and unpacking in GetErrorMsg must use the same shift and masks.
constexpr uint32_t kSslLibShift = 20;
constexpr uint32_t kSslLibMask = 0xFF;
constexpr uint32_t kSslReasonMask = 0xFFFFF;

// Null for any number outside 1001..1004 lets GetErrorMsg fall back to the C library text.
const char* nameServiceText(int value) {
  switch (value) {
    case NSERR_HOST_NOT_FOUND:
      return "Host not found";
    case NSERR_TRY_AGAIN:
      return "Non-authoritative: host not found";
    case NSERR_NO_RECOVERY:
      return "Non-recoverable error";
    case NSERR_NO_DATA:
      return "Valid name; no data record of requested type";
    default:
      return nullptr;
  }
}

// The C library's description of an errno value, or null when it has none (glibc's strerror
// would answer "Unknown error N" instead, hiding the fallback texts). Thread-safe.
const char* libcText(int value) {
  return strerrordesc_np(value);
}

int64_t readClock(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  // tv_nsec / 1000 truncates to whole microseconds; for example, 5 s and 1999 ns gives 5000001.
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

int ConvertErrorNum(unsigned long number, int category) {
  switch (category) {
    case ERRNUM_CAT_SOCKET:
      return static_cast<int>((number & ERRNUM_VALUE_MASK) + ERRNUM_SOCKET_BASE);
    case ERRNUM_CAT_RUNTIME:
      return static_cast<int>((number & ERRNUM_VALUE_MASK) + ERRNUM_RUNTIME_BASE);
    case ERRNUM_CAT_SSL: {
      // The generic code is checked before unpacking, so 0x0FFFFFFF maps to 0x4FFFFFFF instead of
      // being split into library and reason fields.
      if ((number & ERRNUM_VALUE_MASK) == SSL_GENERIC_ERROR) {
        return ERRNUM_SSL_BASE + SSL_GENERIC_ERROR;
      }
      const auto lib = static_cast<uint32_t>(ERR_GET_LIB(number)) & kSslLibMask;
      const auto reason = static_cast<uint32_t>(ERR_GET_REASON(number)) & kSslReasonMask;
      // Example: library 20, reason 134 gives 0x40000000 + 0x1400000 + 0x86 = 0x41400086.
      return static_cast<int>(ERRNUM_SSL_BASE + (lib << kSslLibShift) + reason);
    }
    default:
      return -1;
  }
}

void SetErrorNum(int number, int category) {
  int value;
  if (category == ERRNUM_CAT_SSL) {
    // The OpenSSL code is re-packed before it is stored, and masked to 28 bits so that GetErrorNum
    // can add the category bits back. The cast through unsigned int keeps a negative int from
    // sign-extending to 64 bits.
    value = ConvertErrorNum(static_cast<unsigned long>(static_cast<unsigned int>(number)),
                            ERRNUM_CAT_SSL) &
            ERRNUM_VALUE_MASK;
  } else {
    value = number & ERRNUM_VALUE_MASK;
    // Name-service numbers above 1000 also carry the socket category bit inside errno; GetErrorNum
    // masks it off again.
    if (category == ERRNUM_CAT_SOCKET && value > 1000) {
      value |= ERRNUM_SOCKET_BASE;
    }
  }
  errno = value;
}

int GetErrorNum(int category) {
  const int value = errno;
  if (category == ERRNUM_CAT_SSL) {
    // The stored SSL value is already re-packed, so only the category bits are added;
    // ConvertErrorNum would unpack it a second time.
    return ERRNUM_SSL_BASE + (value & ERRNUM_VALUE_MASK);
  }
  return ConvertErrorNum(static_cast<unsigned long>(static_cast<unsigned int>(value)), category);
}

const char* GetErrorMsg(int number) {
  const auto unumber = static_cast<uint32_t>(number);
  // The top four bits select the category; for example, 0x20000068 gives category 2, value 104.
  const int category = static_cast<int>(unumber >> 28);
  const int value = static_cast<int>(unumber & ERRNUM_VALUE_MASK);
  char* buffer = get_thread_msg_buffer();
  switch (category) {
    case ERRNUM_CAT_SOCKET: {
      if (const char* text = nameServiceText(value)) {
        return text;
      }
      if (const char* text = libcText(value)) {
        return text;
      }
      snprintf(buffer, THREADS_MSG_BUFFER_SIZE, "Socket error number %d", value);
      return buffer;
    }
    case ERRNUM_CAT_SSL: {
      if (value == SSL_GENERIC_ERROR) {
        return "SSL error";
      }
      const int lib =
          static_cast<int>((static_cast<uint32_t>(value) >> kSslLibShift) & kSslLibMask);
      const int reason = static_cast<int>(static_cast<uint32_t>(value) & kSslReasonMask);
      // ERR_PACK with function 0 rebuilds an OpenSSL code from the unpacked library and reason, so
      // that ERR_reason_error_string can find its text.
      const char* text = ERR_reason_error_string(ERR_PACK(lib, 0, reason));
      if (text != nullptr) {
        snprintf(buffer, THREADS_MSG_BUFFER_SIZE, "SSL error - %s", text);
      } else {
        snprintf(buffer, THREADS_MSG_BUFFER_SIZE, "SSL error - library %d reason %d", lib, reason);
      }
      return buffer;
    }
    case ERRNUM_CAT_RUNTIME: {
      if (const char* text = libcText(value)) {
        return text;
      }
      snprintf(buffer, THREADS_MSG_BUFFER_SIZE, "Runtime error number %d\n", value);
      return buffer;
    }
    default:
      snprintf(buffer, THREADS_MSG_BUFFER_SIZE,
               "Unsupported error number type %d with error number %d", category, value);
      return buffer;
  }
}

int getustod(int64_t* t) {
  *t = readClock(CLOCK_REALTIME);
  return 0;
}

int getustimer(int64_t* t) {
  *t = readClock(CLOCK_MONOTONIC);
  return 0;
}

uint32_t timeDiff(int64_t firstTime, int64_t secondTime) {
  // Equal or reversed times give 0 instead of a wrapped difference.
  if (secondTime <= firstTime) {
    return 0;
  }
  // Both values are microseconds of one clock, so the difference cannot overflow in practice;
  // compute it unsigned to stay defined for any pair of inputs.
  const uint64_t us = static_cast<uint64_t>(secondTime) - static_cast<uint64_t>(firstTime);
  const uint64_t ms = us / 1000;
  // UINT32_MAX milliseconds is about 49.7 days; any longer span saturates at that value.
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

uint64_t hton64(uint64_t v) {
  uint64_t out = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&out);
  // The least significant byte of v lands in the last byte of out, so out's memory holds v
  // big-endian on any host. Applying the function twice restores v, which is why ntoh64 reuses it.
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<unsigned char>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

uint64_t ntoh64(uint64_t v) {
  return hton64(v);
}

int getusername_for_uid(unsigned int uid, char* buffer, int* size) {
  // When sysconf reports no usable limit, 16384 bytes is the starting size.
  long bufLen = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (bufLen <= 0) {
    bufLen = 16384;
  }
  std::vector<char> scratch(static_cast<size_t>(bufLen));
  passwd pwd{};
  passwd* found = nullptr;
  int rc;
  // ERANGE means the scratch buffer was too small. It doubles until the lookup succeeds or the
  // buffer reaches 1 MiB.
  while ((rc = getpwuid_r(static_cast<uid_t>(uid), &pwd, scratch.data(), scratch.size(), &found)) ==
             ERANGE &&
         scratch.size() < (1u << 20)) {
    scratch.resize(scratch.size() * 2);
  }
  if (rc != 0 || found == nullptr || pwd.pw_name == nullptr) {
    *size = -1;
    return 0;
  }
  const size_t length = strlen(pwd.pw_name);
  // A negative or too small *size, or a null buffer, makes the function report the size it needs,
  // including the NUL. On success *size is the length without the NUL.
  if (*size < 0 || static_cast<size_t>(*size) < length + 1 || buffer == nullptr) {
    *size = static_cast<int>(length + 1);
    return 0;
  }
  memcpy(buffer, pwd.pw_name, length + 1);
  *size = static_cast<int>(length);
  return 1;
}

int getusername(char* buffer, int* size) {
  return getusername_for_uid(static_cast<unsigned int>(getuid()), buffer, size);
}

int runningOnWindowsOS(void) {
  return 0;
}
