// Reading a transport BIO to the end of its stream in chosen read sizes, for the read-buffer
// tests of the TCP and UDP BIOs.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <string>
#include <vector>

#include "transport/transport_bio.hpp"

namespace ferrybox::test {

// Reads what the BIO gives into `out` until the end of the stream, in read sizes taken in turn
// from `sizes`, waiting (10 s at most) whenever a read would block. False on a read error or a
// stalled stream.
inline bool readToEnd(BIO* bio, const std::vector<int>& sizes, std::string& out) {
  std::vector<char> buf(1 << 20);
  for (size_t turn = 0;; ++turn) {
    const int want = sizes[turn % sizes.size()];
    const int n = BIO_read(bio, buf.data(), want);
    if (n > 0) {
      EXPECT_LE(n, want);
      out.append(buf.data(), static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      return true;
    }
    if (BIO_should_retry(bio) == 0 || BioRecvWait(bio, 10000) != 0) {
      return false;
    }
  }
}

}  // namespace ferrybox::test
