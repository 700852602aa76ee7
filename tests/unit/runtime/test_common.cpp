/*
 * Unit tests for the runtime's shared helpers: the error-number convention, the microsecond clocks
 * and timeDiff, the 64-bit byte-order helpers and the user-name look-ups. ConvertErrorNum packs a
 * raw number and a category into one int. SetErrorNum and GetErrorNum carry that value through
 * errno, and GetErrorMsg turns it into text. Most tests are tables: each row holds inputs and the
 * exact expected result, and a failing row prints its inputs. Some tests rely on per-thread state:
 * errno written by SetErrorNum is what GetErrorNum reads back, and the formatted texts from
 * GetErrorMsg are expected to be kept per thread.
 */
#include "runtime/common.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

// One conversion row: the raw number, its category, and the packed int ConvertErrorNum must
// return, with -1 for a category it refuses.
struct ConvertCase {
  unsigned long number;
  int category;
  int expected;
};

// The rows fix these category bits. Socket numbers gain 0x20000000, and runtime numbers gain
// 0x10000000 with only the low 28 bits kept, so 0xF0000005 becomes 0x10000005. SSL codes gain
// 0x40000000, with the OpenSSL library at bit 20 and the reason below it. Categories 0, 3 and 8
// give -1.
TEST(CommonErrorNumbers, ConvertErrorNumTable) {
  // Built with ERR_PACK, so the expected value follows whatever bit layout the linked OpenSSL uses
  // for library and reason.
  const unsigned long sslCode = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER);
  const ConvertCase cases[] = {
      {ECONNRESET, ERRNUM_CAT_SOCKET, 0x20000000 + ECONNRESET},
      {NSERR_HOST_NOT_FOUND, ERRNUM_CAT_SOCKET, 0x20000000 + 1001},
      {0x200003E9, ERRNUM_CAT_SOCKET, 0x200003E9},  // already carries bit 29: unchanged
      {EIO, ERRNUM_CAT_RUNTIME, 0x10000000 + EIO},
      {0xF0000005, ERRNUM_CAT_RUNTIME, 0x10000005},  // only the low 28 bits survive
      {SSL_GENERIC_ERROR, ERRNUM_CAT_SSL, 0x4FFFFFFF},
      {sslCode, ERRNUM_CAT_SSL,
       static_cast<int>(0x40000000u | (ERR_LIB_SSL << 20) | SSL_R_WRONG_VERSION_NUMBER)},
      {5, 0, -1},
      {5, 3, -1},
      {5, 8, -1},
  };
  // The number is streamed in hex so a failing row can be matched to the table at a glance.
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertErrorNum(c.number, c.category), c.expected)
        << "number " << std::hex << c.number << " category " << c.category;
  }
}

// Plain errno values such as ECONNREFUSED go into errno unchanged. Name-service numbers are stored
// already carrying 0x20000000. GetErrorNum gives 0x20000000 + number in both cases, so a reader
// cannot tell which form was stored.
TEST(CommonErrorNumbers, SetThenGetRoundTrips) {
  SetErrorNum(ECONNREFUSED, ERRNUM_CAT_SOCKET);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(GetErrorNum(ERRNUM_CAT_SOCKET), 0x20000000 + ECONNREFUSED);

  SetErrorNum(NSERR_NO_DATA, ERRNUM_CAT_SOCKET);
  EXPECT_EQ(errno, 0x20000000 + NSERR_NO_DATA);  // bit 29 marks name-service numbers
  EXPECT_EQ(GetErrorNum(ERRNUM_CAT_SOCKET), 0x20000000 + NSERR_NO_DATA);

  SetErrorNum(ENOSPC, ERRNUM_CAT_RUNTIME);
  EXPECT_EQ(GetErrorNum(ERRNUM_CAT_RUNTIME), 0x10000000 + ENOSPC);

  // An SSL code keeps library and reason through errno, even though OpenSSL 3 puts the
  // library above bit 27.
  const unsigned long code = ERR_PACK(ERR_LIB_X509, 0, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  // The code is narrowed to int on the way into errno; the check below expects GetErrorNum to
  // rebuild exactly what ConvertErrorNum makes from the full unsigned long.
  SetErrorNum(static_cast<int>(code), ERRNUM_CAT_SSL);
  EXPECT_EQ(GetErrorNum(ERRNUM_CAT_SSL), ConvertErrorNum(code, ERRNUM_CAT_SSL));
  // SSL_GENERIC_ERROR reads back as 0x4FFFFFFF, the same value the conversion table gives it.
  SetErrorNum(SSL_GENERIC_ERROR, ERRNUM_CAT_SSL);
  EXPECT_EQ(GetErrorNum(ERRNUM_CAT_SSL), 0x4FFFFFFF);

  // Category 0 is refused on the reading side as well, with the same -1 as ConvertErrorNum.
  EXPECT_EQ(GetErrorNum(0), -1);
}

// One message row: a packed error number and the exact text GetErrorMsg must return for it.
struct MsgCase {
  int number;
  const char* text;
};

// Fixed texts cover name-service numbers 1001 to 1004. ECONNRESET and EIO give the usual system
// texts. Socket and runtime numbers without a known text fall back to "... error number N".
// 0x4FFFFFFF is the bare "SSL error". A category of 3, or a number with no category bits, names
// both type and number.
TEST(CommonErrorNumbers, GetErrorMsgTable) {
  const MsgCase cases[] = {
      {0x20000000 + 1001, "Host not found"},
      {0x20000000 + 1002, "Non-authoritative: host not found"},
      {0x20000000 + 1003, "Non-recoverable error"},
      {0x20000000 + 1004, "Valid name; no data record of requested type"},
      {0x20000000 + ECONNRESET, "Connection reset by peer"},
      {0x20000000 + 5000, "Socket error number 5000"},
      {0x10000000 + EIO, "Input/output error"},
      {0x10000000 + 9999, "Runtime error number 9999\n"},
      {0x4FFFFFFF, "SSL error"},
      {0x30000005, "Unsupported error number type 3 with error number 5"},
      {EIO, "Unsupported error number type 0 with error number 5"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(GetErrorMsg(c.number), c.text) << std::hex << c.number;
  }
}

// For a real SSL code, the expected text is "SSL error - " followed by ERR_reason_error_string of
// that code, so it tracks the linked library's strings.
TEST(CommonErrorNumbers, SslTextComesFromTheRealReason) {
  // Raise a real OpenSSL error and carry it through the convention to its text. The SSL
  // reason texts are loaded by the library's initialisation, as the channel layer does.
  ASSERT_EQ(OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr), 1);
  // Empties this thread's OpenSSL error queue, so ERR_get_error returns the error raised on the
  // next line and not an older one.
  ERR_clear_error();
  ERR_raise(ERR_LIB_SSL, SSL_R_WRONG_VERSION_NUMBER);
  const unsigned long code = ERR_get_error();
  ASSERT_NE(code, 0u);
  const char* reason = ERR_reason_error_string(code);
  ASSERT_NE(reason, nullptr);
  // The code goes through errno and back before it is formatted, so the whole SetErrorNum,
  // GetErrorNum, GetErrorMsg chain is covered.
  SetErrorNum(static_cast<int>(code), ERRNUM_CAT_SSL);
  EXPECT_EQ(std::string(GetErrorMsg(GetErrorNum(ERRNUM_CAT_SSL))),
            std::string("SSL error - ") + reason);

  // A reason from the common table (flag bits above bit 17) survives as well.
  const unsigned long common = ERR_PACK(ERR_LIB_EVP, 0, ERR_R_PASSED_NULL_PARAMETER);
  const char* commonReason = ERR_reason_error_string(common);
  ASSERT_NE(commonReason, nullptr);
  // This time it is converted directly, without errno, to check that the higher reason bits of a
  // common-table reason reach the text look-up.
  EXPECT_EQ(std::string(GetErrorMsg(ConvertErrorNum(common, ERRNUM_CAT_SSL))),
            std::string("SSL error - ") + commonReason);

  // A code OpenSSL has no text for still names its library and reason.
  EXPECT_STREQ(GetErrorMsg(ConvertErrorNum(ERR_PACK(ERR_LIB_USER, 0, 4000), ERRNUM_CAT_SSL)),
               "SSL error - library 128 reason 4000");
}

// `mine` is compared only after another thread has formatted a different number. If both threads
// used one buffer, it would read "Socket error number 7002".
TEST(CommonErrorNumbers, FormattedTextsArePerThread) {
  const char* mine = GetErrorMsg(0x20000000 + 7001);
  std::string other;
  // The text is copied into a std::string inside the thread, so the result outlives that thread's
  // storage.
  std::thread t([&] { other = GetErrorMsg(0x20000000 + 7002); });
  t.join();
  EXPECT_STREQ(mine, "Socket error number 7001");
  EXPECT_EQ(other, "Socket error number 7002");
}

// getustod gives wall-clock microseconds. time() truncates to whole seconds, hence the 2-second
// tolerance.
TEST(CommonClocks, WallClockAndMonotonicClock) {
  int64_t tod = 0;
  ASSERT_EQ(getustod(&tod), 0);
  const int64_t now = static_cast<int64_t>(time(nullptr)) * 1000000;
  EXPECT_LT(std::llabs(tod - now), 2000000);

  timespec mono{};
  // The monotonic clock is read before getustimer, so getustimer must be no smaller and within 2
  // seconds of it, which ties it to CLOCK_MONOTONIC.
  clock_gettime(CLOCK_MONOTONIC, &mono);
  int64_t timer = 0;
  ASSERT_EQ(getustimer(&timer), 0);
  const int64_t monoUs = static_cast<int64_t>(mono.tv_sec) * 1000000 + mono.tv_nsec / 1000;
  EXPECT_GE(timer, monoUs);
  EXPECT_LT(timer - monoUs, 2000000);
  int64_t previous = timer;
  // A thousand back-to-back reads must never go backwards.
  for (int i = 0; i < 1000; ++i) {
    int64_t next = 0;
    getustimer(&next);
    ASSERT_GE(next, previous);
    previous = next;
  }
}

// One timeDiff row: two microsecond stamps and the expected millisecond difference.
struct DiffCase {
  int64_t first;
  int64_t second;
  uint32_t expected;
};

// timeDiff(first, second) gives whole milliseconds from first to second, truncated: 999 µs gives
// 0, 1000 gives 1, and 1,000,000 to 3,500,000 gives 2500. A negative span gives 0, and spans above
// UINT32_MAX ms are clamped. The INT64 extremes check that the subtraction itself cannot overflow
// into a wrong result.
TEST(CommonClocks, TimeDiffTable) {
  const DiffCase cases[] = {
      {0, 0, 0},
      {0, 999, 0},
      {0, 1000, 1},
      {1000000, 3500000, 2500},
      {-1000, 1000, 2},
      {5000000, 1000000, 0},  // second earlier than first: 0, not a wrapped huge value
      {INT64_MAX, INT64_MIN, 0},
      {0, int64_t{5000000000} * 1000, UINT32_MAX},  // longer than 49.7 days: clamped
      {INT64_MIN, INT64_MAX, UINT32_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timeDiff(c.first, c.second), c.expected) << c.first << " -> " << c.second;
  }
}

// The stored bytes are compared with shifts of v, not with a constant, so the test expects
// most-significant-first order on any host. ntoh64 must undo hton64.
TEST(CommonByteOrder, Hton64IsBigEndianAndSymmetric) {
  const uint64_t values[] = {0, 1, 0x0102030405060708ull, 0xFFFFFFFFFFFFFFFFull,
                             0x8000000000000001ull};
  for (uint64_t v : values) {
    const uint64_t net = hton64(v);
    unsigned char bytes[8];
    std::memcpy(bytes, &net, 8);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(bytes[i], static_cast<unsigned char>(v >> (56 - 8 * i))) << std::hex << v;
    }
    EXPECT_EQ(ntoh64(net), v);
  }
}

// getusername copies the current user's name only when size exceeds its length; it then returns 1
// and sets size to the length. For size equal to the length or smaller (including 0 and 1) it
// returns 0, sets size to length + 1, and leaves the buffer alone.
TEST(CommonUserName, BufferSizes) {
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string name = pw->pw_name;
  const int len = static_cast<int>(name.size());

  struct SizeCase {
    int size;
    int rc;
    int sizeAfter;
  };
  const SizeCase cases[] = {
      {len + 1, 1, len}, {len + 50, 1, len}, {len, 0, len + 1}, {1, 0, len + 1}, {0, 0, len + 1},
  };
  for (const auto& c : cases) {
    // At least one byte, so buffer[0] exists for the untouched check even in the size-0 row.
    std::string buffer(static_cast<size_t>(std::max(c.size, 1)), '#');
    int size = c.size;
    EXPECT_EQ(getusername(buffer.data(), &size), c.rc) << "size " << c.size;
    EXPECT_EQ(size, c.sizeAfter) << "size " << c.size;
    if (c.rc == 1) {
      EXPECT_EQ(std::string(buffer.c_str()), name);
    } else {
      EXPECT_EQ(buffer[0], '#');  // untouched when it does not fit
    }
  }
}

// For a uid with no passwd entry, getusername_for_uid returns 0 and sets size to -1, unlike the
// too-small case, which gives length + 1.
TEST(CommonUserName, UnknownUserGivesMinusOne) {
  // Find a user id without a passwd entry.
  unsigned int uid = 3999999;
  // Steps up from a high uid until getpwuid finds no entry, so the uid is unknown on the machine
  // running the test.
  while (getpwuid(uid) != nullptr) {
    ++uid;
  }
  char buffer[64];
  int size = sizeof(buffer);
  EXPECT_EQ(getusername_for_uid(uid, buffer, &size), 0);
  EXPECT_EQ(size, -1);
  // Pins runningOnWindowsOS to 0 on this platform.
  EXPECT_EQ(runningOnWindowsOS(), 0);
}

}  // namespace
