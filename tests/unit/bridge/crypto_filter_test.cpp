// The crypto pieces of the file I/O chain: hex conversion, the counter block, the key's
// wiping, filter creation errors and the counter-mode filter against the openssl program.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "bridge/VuzCteIoDevice.hpp"
#include "bridge/aes_iv.hpp"
#include "bridge/aes_security_key.hpp"
#include "bridge/basic_filter.hpp"
#include "bridge/cte_io_filter_builder.hpp"
#include "bridge/evp_crypto_filter.hpp"
#include "bridge/hex_key_converter.hpp"
#include "bridge_test_util.hpp"

using namespace halvoric;
using namespace halvoric::crypto;

namespace {

// The key is 64 lowercase hex digits (32 bytes) and the IV is 32 digits (16 bytes), which are the
// sizes the AES-256 key and the counter block require.
const std::string KEY = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string IV = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// These are the raw bytes of the text with no hex decoding, used where a test needs a key or IV of
// the right length without writing hex.
std::vector<unsigned char> bytesOf(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

// An empty string gives an empty vector, and digits a–f convert the same in either case.
TEST(HexKeyConverter, ConvertsPairsOfEitherCase) {
  struct Case {
    std::string text;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"", {}},
      {"00ff", {0x00, 0xFF}},
      {"aBcD", {0xAB, 0xCD}},
      {"0123456789abcdefABCDEF",
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_key_converter::hex_to_byte_vector(c.text), c.bytes) << c.text;
  }
}

// Length is checked before content: an odd count gives length_error whatever the characters are,
// while an even count with any non-hex character gives invalid_argument. So "0x" is refused as a
// prefix and " 0" is refused for its space.
TEST(HexKeyConverter, RefusesOddLengthAndForeignCharacters) {
  struct Case {
    std::string text;
    bool lengthError;
    std::string message;
  } cases[] = {
      {"abc", true, "Invalid value specified."},   {"0", true, "Invalid value specified."},
      {"0g", false, "Received invalid hex digit"}, {"zz", false, "Received invalid hex digit"},
      {" 0", false, "Received invalid hex digit"}, {"0x", false, "Received invalid hex digit"},
  };
  for (const auto& c : cases) {
    try {
      (void)hex_key_converter::hex_to_byte_vector(c.text);
      ADD_FAILURE() << "accepted '" << c.text << "'";
    } catch (const std::length_error& e) {
      EXPECT_TRUE(c.lengthError) << c.text;
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.lengthError) << c.text;
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(AesIv, CounterIsTheLowHalfAndIncrementWrapsThere) {
  aes_iv iv(hex_key_converter::hex_to_byte_vector("0102030405060708fffffffffffffffe"));
  EXPECT_EQ(iv.get_counter(), 0xfffffffffffffffeULL);
  // 0x…fffe plus 3 is 2^64 + 1, which wraps to 1 within the low eight bytes and leaves the high
  // eight bytes unchanged.
  iv.increment(3);  // wraps within the low 64 bits, high half untouched
  EXPECT_EQ(iv.get_counter(), 1u);
  EXPECT_EQ(std::memcmp(iv.data(), "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);

  aes_iv carry(hex_key_converter::hex_to_byte_vector("01020304050607fffffffffffffffffe"));
  // advance treats all 16 bytes as one number, so the same overflow carries into the high half:
  // …07ff becomes …0800.
  carry.advance(3);  // the 128-bit step carries into the high half
  EXPECT_EQ(carry.get_counter(), 1u);
  EXPECT_EQ(std::memcmp(carry.data(), "\x01\x02\x03\x04\x05\x06\x08\x00", 8), 0);

  std::array<unsigned char, 16> raw{};
  raw[15] = 7;
  // sync copies a raw 16-byte block, so a last byte of 7 makes the counter 7.
  carry.sync(raw);
  EXPECT_EQ(carry.get_counter(), 7u);

  aes_iv a;
  aes_iv b;
  a.generate();
  b.generate();
  // Two generated IVs differ, so generate does not return a fixed value.
  EXPECT_NE(a.bytes(), b.bytes());
}

TEST(AesSecurityKey, LengthIsCheckedAndBytesAreWipedOnDestruction) {
  EXPECT_THROW(aes_security_key<32>(std::vector<unsigned char>(31, 1)), std::length_error);
  EXPECT_THROW(aes_security_key<32>(std::vector<unsigned char>(33, 1)), std::length_error);

  // The key is built in local storage with placement new so that its bytes can still be read after
  // the destructor runs.
  alignas(aes_security_key<32>) unsigned char storage[sizeof(aes_security_key<32>)];
  auto* key = new (storage) aes_security_key<32>(std::vector<unsigned char>(32, 0xA5));
  const auto* bytes = key->data();
  // The offset of data() within the object locates the 32 key bytes in the storage.
  const std::size_t offset = static_cast<std::size_t>(bytes - storage);
  ASSERT_LE(offset + 32, sizeof storage);
  EXPECT_EQ(bytes[0], 0xA5);
  key->~aes_security_key<32>();
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(storage[offset + i], 0) << "key byte " << i << " left in memory";
  }
}

// Errors from hex decoding are rethrown as invalid_argument with a key or IV prefix, while size
// errors keep their own type. For example, 63 key digits is an odd length and so becomes
// invalid_argument, but 62 digits decode to 31 bytes and give the key-size length_error.
TEST(AesFilterCreator, BadKeyOrIvGivesTheDocumentedErrorsWithoutKeyMaterial) {
  struct Case {
    std::string name;
    std::string key;
    std::string iv;
    std::string kind;  // "invalid_argument", "length_error", "runtime_error"
    std::string message;
  } cases[] = {
      {"aes-256-ctr", KEY.substr(0, 63), IV, "invalid_argument",
       "Error creating encryption key: Invalid value specified."},
      {"aes-256-ctr", KEY.substr(0, 62), IV, "length_error",
       "Invalid key size.  The size should be 32 Bytes (256 bits)."},
      {"aes-256-ctr", KEY + "00", IV, "length_error",
       "Invalid key size.  The size should be 32 Bytes (256 bits)."},
      {"aes-256-ctr", "", IV, "length_error",
       "Invalid key size.  The size should be 32 Bytes (256 bits)."},
      {"aes-256-ctr", KEY.substr(0, 62) + "zz", IV, "invalid_argument",
       "Error creating encryption key: Received invalid hex digit"},
      {"aes-256-ctr", KEY, IV.substr(0, 31) + "g", "invalid_argument",
       "Error creating encryption iv: Received invalid hex digit"},
      {"aes-256-ctr", KEY, IV.substr(0, 31), "invalid_argument",
       "Error creating encryption iv: Invalid value specified."},
      {"aes-256-ctr", KEY, IV.substr(0, 30), "length_error",
       "Invalid iv size.  The size should be 16 Bytes (128 bits)."},
      {"aes-128-cbc", KEY, IV, "runtime_error", "invalid crypto type parameter"},
  };
  for (const auto& c : cases) {
    // A fresh bridge per case lets the filter count show that a failed build leaves nothing
    // attached.
    cte_io_bridge bridge(std::make_shared<VuzCteIoDevice>());
    cte_io_filter_attribute_list list;
    list.add_attribue(cte_io_filter_attribute(c.name, c.key, c.iv));
    cte_io_filter_builder builder(DIRECTION_UPLOAD, list, bridge);
    std::string kind;
    std::string message;
    try {
      builder.create_filters();
    } catch (const std::invalid_argument& e) {
      kind = "invalid_argument";
      message = e.what();
    } catch (const std::length_error& e) {
      kind = "length_error";
      message = e.what();
    } catch (const std::runtime_error& e) {
      kind = "runtime_error";
      message = e.what();
    }
    EXPECT_EQ(kind, c.kind) << c.message;
    EXPECT_EQ(message, c.message);
    // Neither the key's nor the IV's leading digits may appear in any error message.
    EXPECT_EQ(message.find(KEY.substr(0, 16)), std::string::npos);
    EXPECT_EQ(message.find(IV.substr(0, 16)), std::string::npos);
    EXPECT_EQ(bridge.get_filter_count(), 0u) << "a failed build left a filter behind";
  }
}

// The filter alone, driven in uneven pieces, against the openssl program; then absolute seeks
// (including one that is not a multiple of 16 and one backwards) and a clone.
TEST(EvpCryptoFilter, MatchesOpensslInPiecesAndAfterAbsoluteSeeks) {
  ferrybox::test::TempDir dir;
  // 5000 bytes of pattern data with seed 7, encrypted by the openssl program as the expected
  // output.
  const std::string plain = bridge_test::pattern(5000, 7);
  const std::string cipher = bridge_test::opensslCtr(dir.path(), KEY, IV, plain);
  ASSERT_EQ(cipher.size(), plain.size());

  evp_crypto_filter f(hex_key_converter::hex_to_byte_vector(KEY),
                      hex_key_converter::hex_to_byte_vector(IV), DIRECTION_UPLOAD);
  std::string out(plain.size(), '\0');
  std::size_t done = 0;
  // The pieces 1, 15, 16, 17, 100 and 4096 sum to 4245, so they straddle 16-byte block boundaries.
  // The filter must carry the part-used keystream across calls.
  for (unsigned piece : {1u, 15u, 16u, 17u, 100u, 4096u}) {
    piece = static_cast<unsigned>(std::min<std::size_t>(piece, plain.size() - done));
    const int produced =
        f.process(reinterpret_cast<unsigned char*>(out.data() + done),
                  reinterpret_cast<const unsigned char*>(plain.data() + done), piece);
    ASSERT_EQ(produced, static_cast<int>(piece));
    done += piece;
  }
  // This processes the remaining 755 bytes.
  f.process(reinterpret_cast<unsigned char*>(out.data() + done),
            reinterpret_cast<const unsigned char*>(plain.data() + done),
            static_cast<unsigned>(plain.size() - done));
  EXPECT_EQ(out, cipher);
  unsigned char tail[64];
  // Counter mode has no padding, so finalize emits nothing.
  EXPECT_EQ(f.finalize(tail), 0);

  // 4095 and 33 are not block multiples, and 16 and 0 lie behind the 777 bytes already processed,
  // so the seek must move backwards as well as forwards.
  for (unsigned long offset : {100ul, 4095ul, 16ul, 0ul, 33ul}) {
    // The download direction applies the same keystream, so its output is compared with the same
    // openssl cipher text.
    evp_crypto_filter g(hex_key_converter::hex_to_byte_vector(KEY),
                        hex_key_converter::hex_to_byte_vector(IV), DIRECTION_DOWNLOAD);
    g.process(reinterpret_cast<unsigned char*>(out.data()),
              reinterpret_cast<const unsigned char*>(plain.data()), 777);  // move it somewhere
    // seek returns the absolute position it reached.
    EXPECT_EQ(g.seek(offset), offset);
    std::string rest(plain.size() - offset, '\0');
    g.process(reinterpret_cast<unsigned char*>(rest.data()),
              reinterpret_cast<const unsigned char*>(plain.data() + offset),
              static_cast<unsigned>(rest.size()));
    EXPECT_EQ(rest, cipher.substr(offset)) << "offset " << offset;

    auto copy = g.clone();  // starts at offset 0 whatever g did
    std::string again(plain.size(), '\0');
    copy->process(reinterpret_cast<unsigned char*>(again.data()),
                  reinterpret_cast<const unsigned char*>(plain.data()),
                  static_cast<unsigned>(plain.size()));
    // The clone's whole output matching the cipher shows it starts from the initial IV, not from
    // g's seeked position.
    EXPECT_EQ(again, cipher);
  }
}

TEST(BasicFilter, EmptyChainPassesThroughAndChildrenChain) {
  basic_filter empty;
  const std::string text = "pass me through unchanged";
  std::string out(text.size(), '\0');
  // A filter with no children copies the input to the output and reports the full length.
  EXPECT_EQ(empty.process(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<unsigned>(text.size())),
            static_cast<int>(text.size()));
  EXPECT_EQ(out, text);
  // With no children, seek returns the requested offset unchanged.
  EXPECT_EQ(empty.seek(12345), 12345u);
  EXPECT_EQ(empty.get_filter_count(), 0u);

  // Two counter-mode children with the same key and IV cancel out when chained.
  basic_filter twice;
  // Both children use the same key and IV, so the second applies the same keystream again and
  // restores the plain text.
  for (int i = 0; i < 2; ++i) {
    twice.add(std::make_shared<evp_crypto_filter>(bytesOf(std::string(32, 'k')),
                                                  bytesOf(std::string(16, 'v')), DIRECTION_UPLOAD));
  }
  EXPECT_EQ(twice.get_filter_count(), 2u);
  // Zeroing the buffer first ensures the equality below comes from processing, not from the
  // earlier pass-through.
  std::fill(out.begin(), out.end(), '\0');
  twice.process(reinterpret_cast<unsigned char*>(out.data()),
                reinterpret_cast<const unsigned char*>(text.data()),
                static_cast<unsigned>(text.size()));
  EXPECT_EQ(out, text);
}

}  // namespace
