// The host-name check of server certificates: parsing, the identity rules on a parsed
// certificate, and the verification callback, both driven directly and inside a real chain
// verification. Certificates are made here with the OpenSSL API.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "connect/SSLServerIdentifyVerifier.hpp"

namespace Halvoric::Qrv {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Makes a fresh P-256 EC key on each call, owned by a KeyPtr that frees it with EVP_PKEY_free.
KeyPtr makeKey() {
  return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

// Builds the extension from OpenSSL config text, with the issuer and subject set in the context. A
// failed ASSERT returns only from this helper. X509_add_ext stores a copy, so the local extension
// can be freed afterwards.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

struct CertSpec {
  std::string commonName;       // empty: none
  std::string subjectAltNames;  // OpenSSL config form, e.g. "DNS:a.example,IP:127.0.0.1"
  bool isCa = false;
};

// Signs with `signerKey` under `issuer`'s subject; self-signed when issuer is null.
CertPtr makeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* signerKey) {
  // The serial is incremented before use, so each certificate made in a run gets a distinct
  // serial, starting at 2.
  static long serial = 1;
  CertPtr cert(X509_new(), X509_free);
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  // The certificate is valid from one day back to 30 days ahead, so small clock differences never
  // make it not yet valid or expired.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Ferrybox tests"), -1, -1, 0);
  if (!spec.commonName.empty()) {
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1,
                               -1, 0);
  }
  // For a self-signed certificate, the issuer name is its own subject, and the extension context
  // uses the certificate itself.
  X509* issuerCert = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
  if (spec.isCa) {
    addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  if (!spec.subjectAltNames.empty()) {
    addExtension(cert.get(), issuerCert, NID_subject_alt_name, spec.subjectAltNames.c_str());
  }
  // With no signerKey the certificate signs itself with its own key.
  X509_sign(cert.get(), signerKey != nullptr ? signerKey : key, EVP_sha256());
  return cert;
}

// Writes the PEM into a memory BIO and copies it into a string before BIO_free releases the
// buffer.
std::string toPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

// A test CA, a second CA nobody trusts, and leaves signed by the first.
class Certificates : public ::testing::Test {
 protected:
  // The CAs are built before the leaves, since each leaf needs its issuer's certificate and key.
  // All leaves share leafKey. strangerLeaf names localhost but chains to otherCa, which the tests
  // never add to a store.
  static void SetUpTestSuite() {
    caKey = new KeyPtr(makeKey());
    otherCaKey = new KeyPtr(makeKey());
    leafKey = new KeyPtr(makeKey());
    ca = new CertPtr(makeCert({"Ferrybox test CA", "", true}, caKey->get(), nullptr, nullptr));
    otherCa =
        new CertPtr(makeCert({"Ferrybox other CA", "", true}, otherCaKey->get(), nullptr, nullptr));
    sanLeaf = new CertPtr(makeCert({"cn.example", "DNS:localhost,IP:127.0.0.1,DNS:*.wild.example"},
                                   leafKey->get(), ca->get(), caKey->get()));
    cnOnlyLeaf =
        new CertPtr(makeCert({"cn-only.example", ""}, leafKey->get(), ca->get(), caKey->get()));
    strangerLeaf = new CertPtr(makeCert({"localhost", "DNS:localhost"}, leafKey->get(),
                                        otherCa->get(), otherCaKey->get()));
  }
  // Frees everything in reverse order of creation.
  static void TearDownTestSuite() {
    delete strangerLeaf;
    delete cnOnlyLeaf;
    delete sanLeaf;
    delete otherCa;
    delete ca;
    delete leafKey;
    delete otherCaKey;
    delete caKey;
  }

  static KeyPtr* caKey;
  static KeyPtr* otherCaKey;
  static KeyPtr* leafKey;
  static CertPtr* ca;
  static CertPtr* otherCa;
  static CertPtr* sanLeaf;
  static CertPtr* cnOnlyLeaf;
  static CertPtr* strangerLeaf;
};

KeyPtr* Certificates::caKey = nullptr;
KeyPtr* Certificates::otherCaKey = nullptr;
KeyPtr* Certificates::leafKey = nullptr;
CertPtr* Certificates::ca = nullptr;
CertPtr* Certificates::otherCa = nullptr;
CertPtr* Certificates::sanLeaf = nullptr;
CertPtr* Certificates::cnOnlyLeaf = nullptr;
CertPtr* Certificates::strangerLeaf = nullptr;

// ---------------------------------------------------------------------------------------------
// Parsing

TEST_F(Certificates, ParsesTheCertificateAndItsDnsNames) {
  // The parsed handle must compare equal to the source certificate.
  const SSLServerIdentifyVerifier verifier(toPem(sanLeaf->get()));
  ASSERT_NE(verifier.getNativeX509Handle(), nullptr);
  EXPECT_EQ(X509_cmp(verifier.getNativeX509Handle(), sanLeaf->get()), 0);
  // The IP entry is not a DNS name and is left out; the order is the certificate's.
  EXPECT_EQ(verifier.getSubjectAltNames(),
            (std::vector<std::string>{"localhost", "*.wild.example"}));
  EXPECT_EQ(verifier.getCommonName(), "cn.example");

  const SSLServerIdentifyVerifier cnOnly(toPem(cnOnlyLeaf->get()));
  EXPECT_TRUE(cnOnly.getSubjectAltNames().empty());
  EXPECT_EQ(cnOnly.getCommonName(), "cn-only.example");
}

// Empty text, free text, base64 that holds no certificate and a PEM cut in half all throw the same
// message.
TEST_F(Certificates, TextThatHoldsNoCertificateIsRefused) {
  const std::string pem = toPem(sanLeaf->get());
  const std::vector<std::string> inputs = {
      "", "not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
      pem.substr(0, pem.size() / 2),  // cut short
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    try {
      SSLServerIdentifyVerifier verifier(input);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "cannot initialize certificate: read failed");
    }
    // After each failure the OpenSSL error queue must be empty, so later OpenSSL calls on this
    // thread see no stale errors.
    EXPECT_EQ(ERR_peek_error(), 0UL) << "error queue left behind";
  }
}

// ---------------------------------------------------------------------------------------------
// Identity rules on a parsed certificate

TEST_F(Certificates, IdentityRulesTable) {
  // For every row, isValid is true exactly when the DNS-name check or the common-name check
  // matches. With null info it is false.
  struct Case {
    CertPtr* cert;
    const char* host;
    bool san;
    bool cn;
    bool valid;
  };
  const std::vector<Case> cases = {
      {sanLeaf, "localhost", true, false, true},
      {sanLeaf, "LocalHost", true, false, true},  // host names compared in lower case
      {sanLeaf, "a.wild.example", true, false, true},
      {sanLeaf, "b.a.wild.example", false, false, false},  // a wildcard covers one label
      {sanLeaf, "cn.example", false, true, true},  // the common name counts beside DNS names
      {sanLeaf, "other.example", false, false, false},
      {sanLeaf, "127.0.0.1", false, false, false},  // IP entries are not DNS names
      {cnOnlyLeaf, "cn-only.example", false, true, true},
      {cnOnlyLeaf, "cn-only.example.", false, true, true},  // trailing dot
      {cnOnlyLeaf, "localhost", false, false, false},
      {cnOnlyLeaf, "", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const SSLServerIdentifyVerifier verifier(toPem(c.cert->get()));
    ssl_callback_info info{};
    info.serverName = c.host;
    EXPECT_EQ(verifier.isSubjectAltNameMatch(&info), c.san);
    EXPECT_EQ(verifier.isCommonNameMatch(&info), c.cn);
    EXPECT_EQ(verifier.isValid(&info), c.valid);
  }
  const SSLServerIdentifyVerifier verifier(toPem(sanLeaf->get()));
  EXPECT_FALSE(verifier.isValid(nullptr));
}

// Matching ignores case and a trailing dot on either side. "*." covers exactly one label, and a
// lone "*" matches the one-label "localhost". The strings are built with explicit lengths so an
// embedded NUL stays inside them, and such a name must fail rather than match its prefix.
TEST(SSLServerIdentifyVerifier, DnsNameMatchTable) {
  struct Case {
    std::string server;
    std::string dns;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"a.example", "a.example", true},
      {"a.example.", "a.example", true},
      {"a.example", "a.example.", true},
      {"A.EXAMPLE", "a.example", true},
      {"x.a.example", "*.a.example", true},
      {"y.x.a.example", "*.a.example", false},
      {"a.example", "b.example", false},
      {"localhost", "localhost", true},
      {"localhost", "*", true},
      {"localhost", "*.example", false},
      {std::string("a.example\0.evil", 15), "a.example", false},
      {"a.example", std::string("a.example\0x", 11), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " / " + c.dns);
    EXPECT_EQ(SSLServerIdentifyVerifier::isDnsNameMatch(c.server, c.dns), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// The verification callback

TEST_F(Certificates, CallbackTable) {
  // A certificate that was not pre-verified fails at any depth. A pre-verified chain certificate,
  // at depth 1 or deeper, passes without a name check. At depth 0 the host must match the
  // certificate. A null context fails.
  struct Case {
    const char* name;
    bool preverified;
    int depth;
    CertPtr* cert;
    std::string host;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"peer names the host in a DNS name", true, 0, sanLeaf, "localhost", true},
      {"peer names the host only in its common name", true, 0, cnOnlyLeaf, "cn-only.example", true},
      {"peer names another host", true, 0, sanLeaf, "other.example", false},
      {"not pre-verified, names match", false, 0, sanLeaf, "localhost", false},
      {"not pre-verified chain certificate", false, 1, ca, "localhost", false},
      {"pre-verified chain certificate, names do not matter", true, 1, ca, "localhost", true},
      {"deeper chain certificate", true, 2, otherCa, "anything.example", true},
      {"host holding a NUL byte", true, 0, sanLeaf, std::string("localhost\0.evil", 15), false},
  };
  // An empty store is enough here, because the callback is called directly with the current
  // certificate and depth set by hand.
  X509_STORE* store = X509_STORE_new();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    ASSERT_EQ(X509_STORE_CTX_init(context, store, c.cert->get(), nullptr), 1);
    X509_STORE_CTX_set_current_cert(context, c.cert->get());
    X509_STORE_CTX_set_error_depth(context, c.depth);
    EXPECT_EQ(SSLServerIdentifyVerifier::verifyServerCertificate(c.preverified, context, c.host),
              c.expected);
    X509_STORE_CTX_free(context);
  }
  X509_STORE_free(store);
  EXPECT_FALSE(SSLServerIdentifyVerifier::verifyServerCertificate(true, nullptr, "localhost"));
}

// The callback inside OpenSSL's own chain verification, as the HTTPS client installs it.
struct ChainRun {
  std::string host;
  std::vector<int> depthsSeen;
};
thread_local ChainRun* currentRun = nullptr;

// Converts the bool result into the 1 or 0 that OpenSSL expects from a verify callback.
int chainCallback(int preverified, X509_STORE_CTX* context) {
  currentRun->depthsSeen.push_back(X509_STORE_CTX_get_error_depth(context));
  return SSLServerIdentifyVerifier::verifyServerCertificate(preverified != 0, context,
                                                            currentRun->host)
             ? 1
             : 0;
}

// Here OpenSSL walks the chain itself, with a store that trusts only ca, calling the callback at
// each depth.
TEST_F(Certificates, InsideARealChainVerification) {
  struct Case {
    const char* name;
    CertPtr* leaf;
    std::string host;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"trusted chain, DNS name", sanLeaf, "localhost", true},
      {"trusted chain, common name only", cnOnlyLeaf, "cn-only.example", true},
      {"trusted chain, wrong host", sanLeaf, "wrong.example", false},
      {"untrusted issuer", strangerLeaf, "localhost", false},
  };
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca->get());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // run lives only for one iteration, so the pointer is cleared right after the verification.
    ChainRun run{c.host, {}};
    currentRun = &run;
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    ASSERT_EQ(X509_STORE_CTX_init(context, store, c.leaf->get(), nullptr), 1);
    X509_STORE_CTX_set_verify_cb(context, &chainCallback);
    EXPECT_EQ(X509_verify_cert(context) == 1, c.expected);
    X509_STORE_CTX_free(context);
    currentRun = nullptr;
    if (c.expected) {
      // The CA was seen at depth 1 and accepted, then the peer at depth 0.
      EXPECT_EQ(run.depthsSeen, (std::vector<int>{1, 0}));
    }
  }
  X509_STORE_free(store);
  // Clears errors left on the queue by the failed verifications.
  ERR_clear_error();
}

}  // namespace
}  // namespace Halvoric::Qrv
