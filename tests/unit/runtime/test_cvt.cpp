/*
 * Tests for the address-text conversions. cvt_pton parses text into a sockaddr of one given
 * family, cvt_ntop prints it back in normal form, and cvt_pton_ex tries both families. s_inet_pton
 * and s_inet_ntop wrap the inet calls. Failures report a socket-category error through the
 * runtime's error convention, so tests read GetErrorNum after a failing call.
 */
#include "runtime/cvt.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "runtime/common.hpp"

namespace {

// One parse row: the text, the family asked for, the expected return, and the normal form cvt_ntop
// should give.
struct PtonCase {
  const char* text;
  int family;
  int rc;
  const char* normal;  // cvt_ntop of the result when rc is 0
};

// The buffer is filled with 0xAB first. On failure the first byte must still be 0xAB. On success
// the port, padding, flow info and scope id must be zero, not left as filler. Printing back gives
// lower case, the longest zero run collapsed, and mapped IPv4 kept dotted. Refused inputs include
// short or out-of-range octets, trailing junk, a family mismatch, a scope suffix, empty text and
// names.
TEST(Cvt, PtonThenNtopTable) {
  const PtonCase cases[] = {
      {"127.0.0.1", AF_INET, 0, "127.0.0.1"},
      {"10.0.0.5", AF_INET, 0, "10.0.0.5"},
      {"255.255.255.255", AF_INET, 0, "255.255.255.255"},
      {"::1", AF_INET6, 0, "::1"},
      {"0:0:0:0:0:0:0:1", AF_INET6, 0, "::1"},
      {"2001:DB8:0:0:1:0:0:1", AF_INET6, 0, "2001:db8::1:0:0:1"},
      {"::ffff:192.0.2.1", AF_INET6, 0, "::ffff:192.0.2.1"},
      {"1.2.3", AF_INET, -1, nullptr},
      {"1.2.3.256", AF_INET, -1, nullptr},
      {"01.2.3.4x", AF_INET, -1, nullptr},
      {"1.2.3.4", AF_INET6, -1, nullptr},
      {"::1", AF_INET, -1, nullptr},
      {"fe80::1%lo", AF_INET6, -1, nullptr},
      {"", AF_INET, -1, nullptr},
      {"host.example", AF_INET6, -1, nullptr},
  };
  for (const auto& c : cases) {
    sockaddr_storage ss;
    std::memset(&ss, 0xAB, sizeof(ss));
    EXPECT_EQ(cvt_pton(c.text, reinterpret_cast<sockaddr*>(&ss), c.family), c.rc) << c.text;
    if (c.rc != 0) {
      EXPECT_EQ(reinterpret_cast<unsigned char*>(&ss)[0], 0xAB) << "left alone: " << c.text;
      continue;
    }
    EXPECT_EQ(ss.ss_family, c.family);
    if (c.family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
      EXPECT_EQ(in->sin_port, 0);
      for (unsigned char b : in->sin_zero) {
        EXPECT_EQ(b, 0);
      }
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
      EXPECT_EQ(in6->sin6_port, 0);
      EXPECT_EQ(in6->sin6_flowinfo, 0u);
      EXPECT_EQ(in6->sin6_scope_id, 0u);
    }
    char text[CVT_ADDRSTRLEN];
    ASSERT_EQ(cvt_ntop(reinterpret_cast<sockaddr*>(&ss), text), 0);
    EXPECT_STREQ(text, c.normal);
  }
}

// With AF_UNIX, cvt_pton fails with EAFNOSUPPORT in the socket category. cvt_ntop on an AF_UNIX
// sockaddr fails with the literal 97 and empties the output text.
TEST(Cvt, OtherFamiliesGiveError97) {
  sockaddr_storage ss{};
  EXPECT_EQ(cvt_pton("127.0.0.1", reinterpret_cast<sockaddr*>(&ss), AF_UNIX), -1);
  EXPECT_EQ(GetErrorNum(ERRNUM_CAT_SOCKET), 0x20000000 + EAFNOSUPPORT);

  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  char text[CVT_ADDRSTRLEN] = "junk";
  errno = 0;
  EXPECT_EQ(cvt_ntop(reinterpret_cast<sockaddr*>(&un), text), -1);
  EXPECT_EQ(GetErrorNum(ERRNUM_CAT_SOCKET), 0x20000000 + 97);
  EXPECT_STREQ(text, "");
}

// cvt_pton_ex picks the family from whichever parse succeeds; text that parses as neither family
// gives -1.
TEST(Cvt, PtonExTriesBothFamilies) {
  struct Case {
    const char* text;
    int rc;
    int family;
  };
  const Case cases[] = {
      {"192.0.2.7", 0, AF_INET}, {"2001:db8::7", 0, AF_INET6}, {"nonsense", -1, 0}, {"", -1, 0}};
  for (const auto& c : cases) {
    sockaddr_storage ss{};
    EXPECT_EQ(cvt_pton_ex(c.text, reinterpret_cast<sockaddr*>(&ss)), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(ss.ss_family, c.family) << c.text;
    }
  }
}

// s_inet_pton returns 1 for good text, 0 for bad text and -1 for an unknown family. s_inet_ntop
// returns nullptr when the buffer cannot hold the text, as with 4 bytes here.
TEST(Cvt, InetWrappers) {
  unsigned char raw[16];
  ASSERT_EQ(s_inet_pton(AF_INET6, "::ffff:10.1.2.3", raw), 1);
  char text[CVT_ADDRSTRLEN];
  ASSERT_NE(s_inet_ntop(AF_INET6, raw, text, sizeof(text)), nullptr);
  EXPECT_STREQ(text, "::ffff:10.1.2.3");
  EXPECT_EQ(s_inet_pton(AF_INET, "10.1.2", raw), 0);
  EXPECT_EQ(s_inet_pton(12345, "10.1.2.3", raw), -1);
  char tiny[4];
  EXPECT_EQ(s_inet_ntop(AF_INET6, raw, tiny, sizeof(tiny)), nullptr);
}

}  // namespace
