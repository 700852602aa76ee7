// The engine's error-number convention, clocks and a few small system helpers.
//
// Error numbers. An engine error number is an int whose top four bits name its category and
// whose low 28 bits carry the number within that category:
//   ERRNUM_CAT_RUNTIME (1)  0x1nnnnnnn  a C library errno from a runtime (file, memory) call
//   ERRNUM_CAT_SOCKET  (2)  0x2nnnnnnn  a socket errno, or a name-service number 1001..1004
//   ERRNUM_CAT_SSL     (4)  0x4nnnnnnn  an OpenSSL error, re-packed (see ConvertErrorNum)
// The pending number of a thread lives in that thread's errno (SetErrorNum / GetErrorNum), so
// it must be read before any other library call can overwrite it.
//
// Clocks. getustod reads the wall clock (time stamps for logs, statistics, manifests).
// getustimer reads the monotonic clock (timers, deadlines, pacing); its values are only
// meaningful relative to each other and must never be mixed with getustod values.
//
// Every function here may be called from any thread.
#ifndef FERRYBOX_RUNTIME_COMMON_HPP
#define FERRYBOX_RUNTIME_COMMON_HPP

#include <cstddef>
#include <cstdint>

// Error categories (the top four bits of an engine error number, shifted down).
#define ERRNUM_CAT_RUNTIME 1
#define ERRNUM_CAT_SOCKET 2
#define ERRNUM_CAT_SSL 4

// The category bits themselves.
#define ERRNUM_RUNTIME_BASE 0x10000000
#define ERRNUM_SOCKET_BASE 0x20000000
#define ERRNUM_SSL_BASE 0x40000000
#define ERRNUM_VALUE_MASK 0x0FFFFFFF

// Name-service error numbers (category 2).
#define NSERR_HOST_NOT_FOUND 1001  // "Host not found"
#define NSERR_TRY_AGAIN 1002       // "Non-authoritative: host not found"
#define NSERR_NO_RECOVERY 1003     // "Non-recoverable error"
#define NSERR_NO_DATA 1004         // "Valid name; no data record of requested type"

// The category-4 value that means "an SSL failure without an OpenSSL error code".
#define SSL_GENERIC_ERROR 0x0FFFFFFF

// Returns the calling thread's pending error number (its errno) as an engine error number of
// `category` (ERRNUM_CAT_*); -1 for another category. For category 4 the pending number is
// already in re-packed form (SetErrorNum re-packs) and is returned with the category bits.
int GetErrorNum(int category);

// Makes `number` the calling thread's pending error number in `category`:
//   category 1 and 2: errno = the low 28 bits of number; for category 2 a number above 1000
//                     (the name-service numbers) also gets bit 29 (0x20000000);
//   category 4:       number is an OpenSSL error code (or SSL_GENERIC_ERROR); errno = the low
//                     28 bits of ConvertErrorNum(number, 4);
//   any other category: errno = the low 28 bits of number.
void SetErrorNum(int number, int category);

// Converts a raw `number` of `category` into an engine error number:
//   category 2 → low 28 bits + 0x20000000;  category 1 → low 28 bits + 0x10000000;
//   category 4 → 0x40000000 + (OpenSSL library code, 8 bits) << 20 + (reason code with its
//                flag bits, 20 bits); a number whose low 28 bits are SSL_GENERIC_ERROR gives
//                0x4FFFFFFF; other categories → -1.
// The category-4 layout keeps library and reason of OpenSSL 3 codes (library in bits 23-30,
// reason in bits 0-22) so that GetErrorMsg can show the right reason text.
int ConvertErrorNum(unsigned long number, int category);

// The text of an engine error number:
//   category 2: 1001..1004 → the name-service texts above; else the C library's text, else
//               "Socket error number %d";
//   category 4: 0x4FFFFFFF → "SSL error"; else "SSL error - %s" with OpenSSL's reason text (the
//               library:reason numbers when OpenSSL has no text for it);
//   category 1: the C library's text, else "Runtime error number %d\n";
//   other:      "Unsupported error number type %d with error number %d".
// Fixed texts are returned as literals; formatted texts are written into the calling thread's
// message buffer (get_thread_msg_buffer), valid until the thread's next GetErrorMsg call or
// its end. Never returns null.
const char* GetErrorMsg(int number);

// Stores the wall-clock time in microseconds since the epoch in *t. Returns 0.
int getustod(int64_t* t);

// Stores the monotonic clock in microseconds in *t (an arbitrary but fixed origin, never
// jumping with clock adjustments). Returns 0.
int getustimer(int64_t* t);

// Milliseconds from firstTime to secondTime (both in microseconds of the same clock). When
// secondTime is earlier than firstTime the result is 0, never a huge wrapped value; a span
// longer than UINT32_MAX ms is clamped to UINT32_MAX.
uint32_t timeDiff(int64_t firstTime, int64_t secondTime);

// 64-bit host ↔ network (big-endian) byte order.
uint64_t hton64(uint64_t v);
uint64_t ntoh64(uint64_t v);

// Copies the user name of the process's real user into buffer (NUL-terminated) and sets *size
// to its length; returns 1. Returns 0 with *size = length + 1 when the name (with its NUL) does
// not fit in *size bytes (buffer untouched), 0 with *size = -1 when the user has no entry.
// Requires size != nullptr; buffer may be null only when *size is 0.
int getusername(char* buffer, int* size);

// getusername for an explicit user id (same results); lets tests reach the "no entry" case.
int getusername_for_uid(unsigned int uid, char* buffer, int* size);

// Always 0: the engine runs on Linux.
int runningOnWindowsOS(void);

#endif  // FERRYBOX_RUNTIME_COMMON_HPP
