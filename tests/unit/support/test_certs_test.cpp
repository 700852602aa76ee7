// Checks the certificates that tools/make-test-certs puts into the build tree: each one
// verifies (or fails) against the test CA exactly as the TLS tests expect, carries exactly
// the names listed below, and comes with the matching, owner-only private key. Also checks
// that the script regenerates the set only when it is incomplete.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ProcessRunner.hpp"
#include "TempDir.hpp"

namespace {

namespace fs = std::filesystem;

// Takes the OpenSSL free function as a template argument, so each smart pointer carries no state
// and calls the matching release. unique_ptr never passes null to it.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

// Each base name has a .pem and a .key file. The key-distinctness check and the expected directory
// listing are both built from this list.
const std::vector<std::string> kSetNames = {"ca",        "server",     "expired",
                                            "wrongname", "selfsigned", "client"};

// FERRYBOX_TEST_CERTS_DIR is a macro that the build must define.
fs::path certsDir() {
  return FERRYBOX_TEST_CERTS_DIR;
}

// Returns null if the file cannot be opened or does not begin with a PEM certificate; only the
// first certificate is read.
X509Ptr loadCert(const fs::path& file) {
  BioPtr bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) {
    return nullptr;
  }
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

KeyPtr loadKey(const fs::path& file) {
  BioPtr bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) {
    return nullptr;
  }
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Builds the string from the stored length, so embedded NULs and non-text bytes, such as a raw IP
// address, are kept.
std::string asString(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// Only the first CN entry is returned. With no CN the result is empty, so an expected "" also
// matches a missing CN.
std::string commonName(const X509_NAME* name) {
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) {
    return {};
  }
  return asString(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
}

// Every subjectAltName entry in order, as "DNS:<name>", "IP:<address>" or "other:<type>", so
// that an unexpected entry of any kind shows up in a comparison.
std::vector<std::string> altNames(X509* cert) {
  std::vector<std::string> names;
  // X509_get_ext_d2i returns null when there is no subjectAltName, and the result is then an empty
  // list.
  GeneralNamesPtr sans(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!sans) {
    return names;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(sans.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans.get(), i);
    if (gn->type == GEN_DNS) {
      names.push_back("DNS:" + asString(gn->d.dNSName));
    } else if (gn->type == GEN_IPADD) {
      std::string text;
      for (const char byte : asString(gn->d.iPAddress)) {
        text += (text.empty() ? "" : ".") + std::to_string(static_cast<unsigned char>(byte));
      }
      names.push_back("IP:" + text);
    } else {
      names.push_back("other:" + std::to_string(gn->type));
    }
  }
  return names;
}

// Verifies `cert` against a store holding only `ca`; returns the X509_V_* result.
int verifyAgainst(X509* ca, X509* cert, int purpose, unsigned long flags) {
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), ca) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1 ||
      X509_STORE_CTX_set_purpose(ctx.get(), purpose) != 1) {
    return -1;
  }
  // Flags are set after init, so they apply to this verification only.
  X509_STORE_CTX_set_flags(ctx.get(), flags);
  const int rc = X509_verify_cert(ctx.get());
  const int error = X509_STORE_CTX_get_error(ctx.get());
  return rc == 1 ? X509_V_OK : (error == X509_V_OK ? -1 : error);
}

// Cases that expect no extended key usage use this value.
constexpr uint32_t kAbsent = UINT32_MAX;  // what OpenSSL reports for a missing extension

// ---------------------------------------------------------------------------------------
// What each file of the set holds.

struct FileCase {
  std::string name;
  std::string subjectCn;
  std::string issuerCn;
  std::vector<std::string> altNames;
  bool isCa;
  // Bit masks as returned by X509_get_key_usage and X509_get_extended_key_usage; comparison is
  // exact, so an extra bit fails.
  uint32_t keyUsage;
  uint32_t extKeyUsage;
};

// Lets gtest print a case by its name instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const FileCase& c) {
  return os << c.name;
}

const uint32_t kLeafServerUsage = KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT;

// selfsigned is the only leaf whose issuer CN matches its own subject. The CA has no extended key
// usage, and client has no subjectAltName.
const FileCase kFileCases[] = {
    {"ca",
     "Ferrybox Test CA",
     "Ferrybox Test CA",
     {},
     true,
     KU_KEY_CERT_SIGN | KU_CRL_SIGN,
     kAbsent},
    {"server",
     "localhost",
     "Ferrybox Test CA",
     {"DNS:localhost", "DNS:127.0.0.1"},
     false,
     kLeafServerUsage,
     XKU_SSL_SERVER},
    {"expired",
     "localhost",
     "Ferrybox Test CA",
     {"DNS:localhost", "DNS:127.0.0.1"},
     false,
     kLeafServerUsage,
     XKU_SSL_SERVER},
    {"wrongname",
     "wrong.example.invalid",
     "Ferrybox Test CA",
     {"DNS:wrong.example.invalid"},
     false,
     kLeafServerUsage,
     XKU_SSL_SERVER},
    {"selfsigned",
     "localhost",
     "localhost",
     {"DNS:localhost", "DNS:127.0.0.1"},
     false,
     kLeafServerUsage,
     XKU_SSL_SERVER},
    {"client",
     "ferrybox-test-client",
     "Ferrybox Test CA",
     {},
     false,
     KU_DIGITAL_SIGNATURE,
     XKU_SSL_CLIENT},
};

class CertificateFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(CertificateFile, CarriesExactlyTheExpectedNamesAndUsages) {
  const FileCase& c = GetParam();
  X509Ptr cert = loadCert(certsDir() / (c.name + ".pem"));
  ASSERT_TRUE(cert) << "cannot read " << c.name << ".pem";

  EXPECT_EQ(commonName(X509_get_subject_name(cert.get())), c.subjectCn);
  EXPECT_EQ(commonName(X509_get_issuer_name(cert.get())), c.issuerCn);
  EXPECT_EQ(altNames(cert.get()), c.altNames);
  // X509_check_ca returns a non-zero kind for any CA form, so only zero versus non-zero is
  // compared.
  EXPECT_EQ(X509_check_ca(cert.get()) != 0, c.isCa);
  EXPECT_EQ(X509_get_key_usage(cert.get()), c.keyUsage);
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), c.extKeyUsage);
}

TEST_P(CertificateFile, KeyMatchesCertificateAndIsOwnerOnly) {
  const FileCase& c = GetParam();
  const fs::path keyFile = certsDir() / (c.name + ".key");
  X509Ptr cert = loadCert(certsDir() / (c.name + ".pem"));
  KeyPtr key = loadKey(keyFile);
  ASSERT_TRUE(cert) << "cannot read " << c.name << ".pem";
  ASSERT_TRUE(key) << "cannot read " << keyFile;

  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  // Masking with perms::all drops set-uid and similar bits; the remaining mode must be exactly
  // owner read and write.
  EXPECT_EQ(fs::status(keyFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The case name becomes the test name, so names must be valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(TestCerts, CertificateFile, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return info.param.name; });

TEST(TestCerts, KeysAreDistinct) {
  // A mistake that reused one key would let a wrong certificate pass a key check.
  X509Ptr server = loadCert(certsDir() / "server.pem");
  ASSERT_TRUE(server);
  // Every other key is tried only against the server certificate; other pairs are not compared.
  for (const std::string& other : kSetNames) {
    if (other == "server") {
      continue;
    }
    KeyPtr key = loadKey(certsDir() / (other + ".key"));
    ASSERT_TRUE(key) << other;
    EXPECT_NE(X509_check_private_key(server.get(), key.get()), 1) << other;
  }
}

// ---------------------------------------------------------------------------------------
// How each certificate fares against a store that trusts only the test CA.

struct VerifyCase {
  std::string label;
  std::string file;
  int purpose;
  unsigned long flags;
  int expected;
};

std::ostream& operator<<(std::ostream& os, const VerifyCase& c) {
  return os << c.label;
}

// Each case is run with a fresh store and context.
const VerifyCase kVerifyCases[] = {
    {"server", "server", X509_PURPOSE_SSL_SERVER, 0, X509_V_OK},
    {"expired", "expired", X509_PURPOSE_SSL_SERVER, 0, X509_V_ERR_CERT_HAS_EXPIRED},
    // Its dates are all that is wrong with it.
    {"expired_without_time_check", "expired", X509_PURPOSE_SSL_SERVER, X509_V_FLAG_NO_CHECK_TIME,
     X509_V_OK},
    // A valid chain: only a host-name check can refuse it.
    {"wrongname", "wrongname", X509_PURPOSE_SSL_SERVER, 0, X509_V_OK},
    {"selfsigned", "selfsigned", X509_PURPOSE_SSL_SERVER, 0,
     X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
    {"client", "client", X509_PURPOSE_SSL_CLIENT, 0, X509_V_OK},
    {"client_as_server", "client", X509_PURPOSE_SSL_SERVER, 0, X509_V_ERR_INVALID_PURPOSE},
    {"server_as_client", "server", X509_PURPOSE_SSL_CLIENT, 0, X509_V_ERR_INVALID_PURPOSE},
};

class Verification : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(Verification, GivesTheExpectedResult) {
  const VerifyCase& c = GetParam();
  X509Ptr ca = loadCert(certsDir() / "ca.pem");
  X509Ptr cert = loadCert(certsDir() / (c.file + ".pem"));
  ASSERT_TRUE(ca) << "cannot read ca.pem";
  ASSERT_TRUE(cert) << "cannot read " << c.file << ".pem";

  const int result = verifyAgainst(ca.get(), cert.get(), c.purpose, c.flags);
  // The error strings are printed so a mismatch names both results, not just two numbers.
  EXPECT_EQ(result, c.expected) << "got " << X509_verify_cert_error_string(result) << ", expected "
                                << X509_verify_cert_error_string(c.expected);
}

INSTANTIATE_TEST_SUITE_P(TestCerts, Verification, ::testing::ValuesIn(kVerifyCases),
                         [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------
// The script itself: quiet, complete, and idempotent.

std::map<std::string, fs::file_time_type> modificationTimes(const fs::path& dir) {
  // Lists only top-level entries, keyed by file name. The map's ordering lets entriesOf return
  // sorted names.
  std::map<std::string, fs::file_time_type> times;
  for (const auto& entry : fs::directory_iterator(dir)) {
    times[entry.path().filename().string()] = entry.last_write_time();
  }
  return times;
}

std::vector<std::string> expectedEntries() {
  // The lock file is expected to stay in the output directory; the list is sorted to match
  // entriesOf.
  std::vector<std::string> entries = {".lock"};
  for (const std::string& name : kSetNames) {
    entries.push_back(name + ".key");
    entries.push_back(name + ".pem");
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<std::string> entriesOf(const std::map<std::string, fs::file_time_type>& times) {
  std::vector<std::string> entries;
  for (const auto& [name, time] : times) {
    entries.push_back(name);
  }
  return entries;
}

// Three runs in a fresh temporary directory: the first creates the set silently, the second must
// leave every modification time unchanged, and the third, after client.key is removed, must
// rebuild every file.
TEST(MakeTestCerts, GeneratesOnceAndRegeneratesTheWholeSetWhenAFileIsMissing) {
  ferrybox::test::TempDir tmp;
  const fs::path out = tmp.path() / "certs";
  auto run = [&] { return ferrybox::test::runProcess(FERRYBOX_MAKE_TEST_CERTS, {out.string()}); };

  const auto first = run();
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "");
  const auto generated = modificationTimes(out);
  // Every output, and no temporary leftovers.
  EXPECT_EQ(entriesOf(generated), expectedEntries());

  const auto second = run();
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out + second.err, "");
  EXPECT_EQ(modificationTimes(out), generated) << "an up-to-date set was rewritten";

  // The old CA is read before the third run so it can be compared with the new one.
  X509Ptr oldCa = loadCert(out / "ca.pem");
  ASSERT_TRUE(oldCa);
  fs::remove(out / "client.key");
  const auto third = run();
  ASSERT_EQ(third.exitCode, 0) << third.err;
  EXPECT_EQ(entriesOf(modificationTimes(out)), expectedEntries());

  // A fresh CA, and every leaf signed by it rather than by the old one.
  X509Ptr newCa = loadCert(out / "ca.pem");
  X509Ptr server = loadCert(out / "server.pem");
  X509Ptr client = loadCert(out / "client.pem");
  KeyPtr clientKey = loadKey(out / "client.key");
  ASSERT_TRUE(newCa && server && client && clientKey);
  EXPECT_NE(X509_cmp(oldCa.get(), newCa.get()), 0);
  EXPECT_EQ(verifyAgainst(newCa.get(), server.get(), X509_PURPOSE_SSL_SERVER, 0), X509_V_OK);
  // The rebuilt server certificate must fail against the old CA with a missing-issuer error, which
  // shows the leaves were re-signed and not copied.
  EXPECT_EQ(verifyAgainst(oldCa.get(), server.get(), X509_PURPOSE_SSL_SERVER, 0),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(X509_check_private_key(client.get(), clientKey.get()), 1);
}

}  // namespace
