// Server identity: the glob matcher, host-name rules, names read from certificates made here
// with the OpenSSL API, and the chain verification callback driven through a store context.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "miob_capture.hpp"
#include "transport/ssl_handler.hpp"
#include "transport/ssl_server_identity_verify.hpp"

namespace {

// ---------------------------------------------------------------------------------------------
// A message block that records what it is given.

// ---------------------------------------------------------------------------------------------
// Certificates made in memory.

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Each call generates a fresh P-256 elliptic-curve key. The unique_ptr frees it with EVP_PKEY_free
// when it goes out of scope.
KeyPtr makeKey() {
  return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

// Describes one certificate for makeCert. Each empty field leaves its part out. The two day counts
// are offsets from now, so the defaults make a certificate valid from one day ago until thirty
// days ahead.
struct CertSpec {
  std::vector<std::string> dnsNames;  // may hold NUL bytes
  std::string commonName;             // empty: no common name; may hold NUL bytes
  bool withIpAddress = false;         // add an iPAddress entry as well
  std::string issuerCommonName;       // empty: self-issued (issuer = subject)
  long notAfterDays = 30;
  long notBeforeDays = -1;
};

// UTF8String directly: no size limit is applied, so over-long and NUL-holding names can be made.
void addCommonName(X509_NAME* name, const std::string& cn) {
  // The name entry goes in last, at position -1, without a new set. If adding it fails, the ASSERT
  // returns only from this helper. The test is still marked failed, but makeCert goes on and
  // builds the certificate without that name.
  ASSERT_EQ(X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                       reinterpret_cast<const unsigned char*>(cn.data()),
                                       static_cast<int>(cn.size()), -1, 0),
            1);
}

// Builds and signs a certificate; `signer` signs it (its own key when null).
CertPtr makeCert(const CertSpec& spec, EVP_PKEY* key, EVP_PKEY* signer = nullptr) {
  // The certificate is filled in field by field and signed last. A signature made earlier would
  // not cover the later changes.
  CertPtr cert(X509_new(), X509_free);
  // The version field counts from zero, so 2 marks an X.509 v3 certificate. Version 3 is the one
  // that carries extensions such as subjectAltName.
  X509_set_version(cert.get(), 2);
  // Every certificate made here shares serial number 7. The chain callback below is driven by hand
  // and never compares serials.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  // Each offset is days times 86400 seconds from the current time. With the default -1, notBefore
  // lies 86400 seconds in the past, so the certificate is already valid when it is checked.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.notBeforeDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.notAfterDays * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The organisation entry is always present. A certificate with no common name therefore still
  // has a non-empty subject, and get_common_name must return null for it.
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Ferrybox tests"), -1, -1, 0);
  // An empty commonName adds no CN entry at all. It does not add an empty one.
  if (!spec.commonName.empty()) {
    addCommonName(subject, spec.commonName);
  }
  // Without an issuer name the certificate is self-issued. Its issuer name is a copy of the
  // finished subject.
  if (spec.issuerCommonName.empty()) {
    X509_set_issuer_name(cert.get(), subject);
  } else {
    // The issuer name is built apart from the subject with the same organisation plus the given
    // CN. Once it is set on the certificate it is freed here, so the certificate keeps its own
    // copy.
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Ferrybox tests"), -1, -1, 0);
    addCommonName(issuer, spec.issuerCommonName);
    X509_set_issuer_name(cert.get(), issuer);
    X509_NAME_free(issuer);
  }
  // The extension is added only when there is at least one entry. A bare spec yields a certificate
  // with no subjectAltName, which get_subject_alt_names reports as null with a count of 0.
  if (!spec.dnsNames.empty() || spec.withIpAddress) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    // The address entry is pushed first. So in an accessor check it sits at index 0, and the DNS
    // names follow from index 1.
    if (spec.withIpAddress) {
      GENERAL_NAME* ip = GENERAL_NAME_new();
      ASN1_OCTET_STRING* addr = ASN1_OCTET_STRING_new();
      const unsigned char loop[4] = {127, 0, 0, 1};
      ASN1_OCTET_STRING_set(addr, loop, 4);
      GENERAL_NAME_set0_value(ip, GEN_IPADD, addr);
      sk_GENERAL_NAME_push(names, ip);
    }
    for (const auto& dns : spec.dnsNames) {
      GENERAL_NAME* gn = GENERAL_NAME_new();
      ASN1_IA5STRING* text = ASN1_IA5STRING_new();
      // The length is passed explicitly, so a NUL byte inside the name is stored along with
      // everything after it.
      ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size()));
      GENERAL_NAME_set0_value(gn, GEN_DNS, text);
      sk_GENERAL_NAME_push(names, gn);
    }
    // The stack is DER-encoded into the extension here. That is why it can be freed right after.
    X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
  }
  // A leaf meant to chain to a CA is signed with the CA's key. Otherwise the certificate signs
  // itself with its own key.
  X509_sign(cert.get(), signer != nullptr ? signer : key, EVP_sha256());
  return cert;
}

// Joins two parts around a single NUL byte. For example, withNul("a", "b") has size 3, but read as
// a C string it ends after "a".
std::string withNul(const std::string& a, const std::string& b) {
  std::string s = a;
  s.push_back('\0');
  s += b;
  return s;
}

// ---------------------------------------------------------------------------------------------
// The glob matcher

TEST(SslIdentity, WildcardPatternTable) {
  // Here 0 means the subject matches the pattern and -1 means it does not.
  struct Case {
    const char* subject;
    const char* pattern;
    int expected;
  };
  // The rows cover '*', '?', sets, ranges, '^' negation, escapes and unterminated sets. Every row
  // ends in 0 or -1.
  const Case cases[] = {
      {"fo", "f*o", 0},
      {"foo", "f*o", 0},
      {"fxyzo", "f*o", 0},
      {"fxa", "f*o", -1},
      {"f", "f*o", -1},
      {"abc", "*", 0},
      {"", "*", 0},
      {"", "", 0},
      {"a", "", -1},
      {"", "a", -1},
      {"abc", "abc", 0},
      {"abC", "abc", -1},  // case-sensitive
      {"abc", "a?c", 0},
      {"ab", "ab?", -1},  // '?' never matches the end of the subject
      {"5", "[0-9]", 0},
      {"0", "[0-9]", 0},
      {"9", "[0-9]", 0},
      {"x", "[0-9]", -1},
      {"5", "[^0-9]", -1},
      {"x", "[^0-9]", 0},
      {"", "[0-9]", -1},  // a set never matches the end of the subject
      {"b", "[abc]", 0},
      {"d", "[abc]", -1},
      {"-", "[a-]", 0},  // a '-' before ']' is itself
      {"a", "[a", -1},   // the pattern ends inside a set
      {"a", "*[a", -1},
      {"x[", "x[", -1},
      {"*", "\\*", 0},
      {"a", "\\*", -1},
      {"?", "\\?", 0},
      {"[", "\\[", 0},
      {"]", "[\\]]", 0},
      {"a*c", "a\\*c", 0},
      {"abc", "a\\*c", -1},
      {"www1", "www[0-9]", 0},
      {"www12", "www[0-9]", -1},
      {"mississippi", "m*iss*ppi", 0},
      {"mississippi", "m*iss*pp", -1},
      {"aaa", "a*a*a", 0},
      {"aa", "a*a*a", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_match_wildcard(c.subject, c.pattern), c.expected)
        << "subject '" << c.subject << "' pattern '" << c.pattern << "'";
  }
  // A null subject or a null pattern gives -1, the no-match result.
  EXPECT_EQ(is_match_wildcard(nullptr, "*"), -1);
  EXPECT_EQ(is_match_wildcard("a", nullptr), -1);
}

TEST(SslIdentity, ManyStarsAgainstALongSubjectEndQuickly) {
  // A recursive matcher takes exponential time here; the iterative one is bounded by the
  // product of the lengths.
  std::string pattern;
  // The pattern holds 61 stars: sixty "*a" pieces and a closing "*b".
  for (int i = 0; i < 60; ++i) {
    pattern += "*a";
  }
  pattern += "*b";
  // A subject of 511 'a' characters has no 'b', so the pattern must fail. Appending one 'b' makes
  // it match.
  const std::string subject(511, 'a');
  EXPECT_EQ(is_match_wildcard(subject.c_str(), pattern.c_str()), -1);
  EXPECT_EQ(is_match_wildcard((subject + "b").c_str(), pattern.c_str()), 0);
}

// ---------------------------------------------------------------------------------------------
// Host-name rules

TEST(SslIdentity, DnsNameMatchTable) {
  // Here 0 means the certificate name covers the server name.
  struct Case {
    const char* server;
    const char* dns;
    int expected;
  };
  // The rows give the rules: a wildcard is only honoured in the first label, it spans one label
  // only, the first label compares with case, and the labels after it compare without.
  const Case cases[] = {
      {"a.b.c", "*.b.c", 0},
      {"a.B.C", "*.b.c", 0},  // everything after the first label without case
      {"a.b.c", "*.B.C", 0},
      {"A.b.c", "a.b.c", -1},  // the first label with case
      {"a.b.c", "*.c", -1},    // a wildcard covers one label only
      {"w.a.b.c", "*.b.c", -1},
      {"a.b.c", "a.b.c", 0},
      {"ab.b.c", "a*.b.c", 0},
      {"ba.b.c", "a*.b.c", -1},
      {"a.b.c", "*", -1},  // a dotless pattern never covers a dotted name
      {"localhost", "*", 0},
      {"localhost", "localhost", 0},
      {"localhost", "local*", 0},
      {"localhost", "localhost.x", -1},
      {"b.c", "*.b.c", -1},
      {"a.b.c", "a.b.c.d", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_dns_name_match(c.server, c.dns), c.expected)
        << "server '" << c.server << "' dns '" << c.dns << "'";
  }
}

// A single trailing dot on either name is ignored. A doubled dot on the server name is not.
TEST(SslIdentity, TrailingDotTable) {
  struct Case {
    const char* server;
    const char* dns;
    int expected;
  };
  const Case cases[] = {
      {"x.y.", "x.y", 0},   {"x.y", "x.y.", 0},  {"x.y.", "x.y.", 0},    {"x.y", "x.y", 0},
      {"x.y..", "x.y", -1}, {"x.y", "x.z.", -1}, {"a.b.c.", "*.b.c", 0},
  };
  // The server name's length is passed separately, and strlen supplies it here.
  for (const auto& c : cases) {
    EXPECT_EQ(
        is_dns_name_match_with_trailing_dots(c.server, static_cast<int>(strlen(c.server)), c.dns),
        c.expected)
        << "server '" << c.server << "' dns '" << c.dns << "'";
  }
}

// ---------------------------------------------------------------------------------------------
// Names read from certificates

TEST(SslIdentity, CertificateNameAccessors) {
  KeyPtr key = makeKey();
  CertSpec spec;
  // The middle name holds a NUL byte. It must be refused as a whole rather than cut short at the
  // NUL.
  spec.dnsNames = {"one.example.test", withNul("bad.example.test", "evil.test"), "two.test"};
  spec.withIpAddress = true;
  spec.commonName = "cn.example.test";
  CertPtr cert = makeCert(spec, key.get());

  int count = -1;
  // The count is 4: the address entry plus the three DNS names.
  GENERAL_NAMES* names = get_subject_alt_names(cert.get(), &count);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(count, 4);
  int length = -1;
  EXPECT_EQ(get_dns_name(names, 0, &length), nullptr);  // the iPAddress entry
  const char* first = get_dns_name(names, 1, &length);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first, static_cast<size_t>(length)), "one.example.test");
  // A NUL-holding name gives null and also sets length to 0.
  EXPECT_EQ(get_dns_name(names, 2, &length), nullptr);  // holds a NUL byte
  EXPECT_EQ(length, 0);
  const char* last = get_dns_name(names, 3, &length);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(std::string(last, static_cast<size_t>(length)), "two.test");
  // Indexes past either end of the list give null.
  EXPECT_EQ(get_dns_name(names, 4, &length), nullptr);
  EXPECT_EQ(get_dns_name(names, -1, &length), nullptr);
  // The returned name list belongs to the caller, who frees it here.
  GENERAL_NAMES_free(names);

  const char* cn = get_common_name(cert.get(), &length);
  ASSERT_NE(cn, nullptr);
  EXPECT_EQ(std::string(cn, static_cast<size_t>(length)), "cn.example.test");

  CertSpec bare;
  CertPtr noNames = makeCert(bare, key.get());
  // The count is reset to -1 first, so seeing 0 afterwards proves the call wrote it.
  count = -1;
  EXPECT_EQ(get_subject_alt_names(noNames.get(), &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(get_common_name(noNames.get(), &length), nullptr);

  CertSpec nulCn;
  nulCn.commonName = withNul("good.test", "evil.test");
  CertPtr badCn = makeCert(nulCn, key.get());
  // A common name holding a NUL byte is refused the same way as such a DNS name.
  EXPECT_EQ(get_common_name(badCn.get(), &length), nullptr);
}

TEST(SslIdentity, VerifyServerIdentityTable) {
  KeyPtr key = makeKey();
  // Built to exceed the length limit that the DNS-name and common-name rows below expect to trip.
  const std::string longName = std::string(596, 'a') + ".test";  // 601 characters
  struct Case {
    const char* what;
    CertSpec spec;
    std::string serverName;
    int expected;
    std::string expectedTrace;  // a trace line that must appear ("" for none)
  };
  std::vector<Case> cases;
  {
    // Each case starts from an empty CertSpec, and only the fields that case needs are set after
    // construction.
    Case c{"SAN only", {}, "localhost", 0, "Checking DNS name localhost."};
    c.spec.dnsNames = {"localhost"};
    cases.push_back(c);
  }
  {
    Case c{"CN only",
           {},
           "host.example.test",
           0,
           "Subject alternative name no match, checking common name."};
    c.spec.commonName = "host.example.test";
    cases.push_back(c);
  }
  {
    // A subjectAltName that names only other hosts does not end the check. The common name is
    // still tried.
    Case c{"SAN names another host; the CN still counts",
           {},
           "host.example.test",
           0,
           "Subject alternative name no match, checking common name."};
    c.spec.dnsNames = {"other.example.test"};
    c.spec.commonName = "host.example.test";
    cases.push_back(c);
  }
  {
    Case c{"SAN with a NUL byte", {}, "good.example.test", -1, "holds a NUL byte"};
    c.spec.dnsNames = {withNul("good.example.test", ".evil.test")};
    cases.push_back(c);
  }
  {
    Case c{"CN with a NUL byte",
           {},
           "good.example.test",
           -1,
           "Malformed certificate (common name holds a NUL byte)."};
    c.spec.commonName = withNul("good.example.test", ".evil.test");
    cases.push_back(c);
  }
  {
    // An over-long DNS name is skipped with a trace, and the next entry still matches.
    Case c{"600-character DNS name skipped",
           {},
           "ok.example.test",
           0,
           "SSL Server verify, Malformed certificate (DNS name is too long)."};
    c.spec.dnsNames = {longName, "ok.example.test"};
    cases.push_back(c);
  }
  {
    // With every name too long, the check ends in -1 after the common-name trace.
    Case c{"600-character server name",
           {},
           longName,
           -1,
           "SSL Server verify, Malformed certificate (common name is too long)."};
    c.spec.dnsNames = {longName};
    c.spec.commonName = longName;
    cases.push_back(c);
  }
  {
    Case c{"empty DNS name skipped",
           {},
           "ok.test",
           0,
           "SSL Server verify, Malformed certificate (DNS name is empty)."};
    c.spec.dnsNames = {"", "ok.test"};
    cases.push_back(c);
  }
  {
    Case c{"wildcard covers one label", {}, "a.example.test", 0, ""};
    c.spec.dnsNames = {"*.example.test"};
    cases.push_back(c);
  }
  {
    Case c{"wildcard does not cover two labels", {}, "a.b.example.test", -1, ""};
    c.spec.dnsNames = {"*.example.test"};
    cases.push_back(c);
  }
  {
    Case c{"host names compare in lower case", {}, "Host.Example.TEST", 0, ""};
    c.spec.dnsNames = {"host.example.test"};
    cases.push_back(c);
  }
  {
    Case c{"trailing dot on the server name", {}, "host.example.test.", 0, ""};
    c.spec.dnsNames = {"host.example.test"};
    cases.push_back(c);
  }
  {
    // An address entry is never compared with the server name, so a certificate holding only one
    // fails.
    Case c{"only an address entry", {}, "127.0.0.1", -1, ""};
    c.spec.withIpAddress = true;
    cases.push_back(c);
  }
  {
    Case c{"no names at all",
           {},
           "host.test",
           -1,
           "Subject alternative name no match, checking common name."};
    cases.push_back(c);
  }
  {
    // An empty server name is refused with its own trace, even though the certificate names a
    // host.
    Case c{"empty server name", {}, "", -1, "SSL Server verify - Server hostname is empty."};
    c.spec.dnsNames = {"host.test"};
    cases.push_back(c);
  }

  for (const auto& c : cases) {
    CertPtr cert = makeCert(c.spec, key.get());
    ferrybox::test::MiobCapture r;
    MIOB& miob = *r.miob();
    // The callback info is value-initialised. Only the fields the identity check reads are set.
    ssl_callback_info cb{};
    cb.name = "control";
    cb.serverName = c.serverName.c_str();
    cb.miobp = &miob;
    EXPECT_EQ(verify_server_identity(&cb, cert.get()), c.expected) << c.what;
    if (!c.expectedTrace.empty()) {
      EXPECT_TRUE(r.traced(c.expectedTrace)) << c.what;
    }
    EXPECT_TRUE(r.messages().empty()) << c.what;  // the identity check itself reports no message
  }

  // No certificate, and a block without routines (the library's checker passes one).
  ferrybox::test::MiobCapture r;
  MIOB& miob = *r.miob();
  ssl_callback_info cb{};
  cb.serverName = "host.test";
  cb.miobp = &miob;
  EXPECT_EQ(verify_server_identity(&cb, nullptr), -1);
  EXPECT_TRUE(r.traced("SSL Server verify - No server certificate."));
  // A block whose routines are all null still lets the check run and pass.
  MIOB silent{};
  CertSpec spec;
  spec.dnsNames = {"host.test"};
  CertPtr cert = makeCert(spec, key.get());
  cb.miobp = &silent;
  EXPECT_EQ(verify_server_identity(&cb, cert.get()), 0);
  // A null block pointer is accepted as well.
  cb.miobp = nullptr;
  EXPECT_EQ(verify_server_identity(&cb, cert.get()), 0);
}

// ---------------------------------------------------------------------------------------------
// The chain callback, driven through a store context with the certificate, depth and verdict
// the library would hand it.

struct CallbackCase {
  // Identifies the row in failure output.
  const char* what;
  // Index into certs: 0 is the CA-signed leaf, 1 the CA, and 2 the self-issued leaf.
  int which;  // 0 leaf, 1 CA, 2 self-issued leaf
  // Stored as the store context's error depth. Depth 0 is the server's own certificate.
  int depth;
  // Stored as the context's error, and also turned into the callback's preverify flag.
  int verdict;
  // The starting value of the root depth the callback shares through ssl_callback_info.
  int rootDepthBefore;
  unsigned char verifyIdentity;
  const char* serverName;
  // What verify_server_certificate must return: 1 accepts, 0 rejects.
  int expected;
  int rootDepthAfter;
  int peerVerifiedAfter;  // -1: unchanged (stays 7)
  // The message ids the callback must report, in order.
  std::vector<unsigned int> ids;
  const char* errText;  // text of the 41015 message, or nullptr
};

TEST(SslIdentity, VerificationCallbackTable) {
  KeyPtr caKey = makeKey();
  KeyPtr leafKey = makeKey();
  CertSpec caSpec;
  caSpec.commonName = "Ferrybox Test CA";
  CertPtr ca = makeCert(caSpec, caKey.get());
  CertSpec leafSpec;
  leafSpec.commonName = "localhost";
  leafSpec.dnsNames = {"localhost"};
  leafSpec.issuerCommonName = "Ferrybox Test CA";
  // The leaf names the CA as its issuer and is signed with the CA's key, so it is not self-issued.
  CertPtr leaf = makeCert(leafSpec, leafKey.get(), caKey.get());
  CertSpec selfSpec;
  selfSpec.dnsNames = {"localhost"};
  selfSpec.commonName = "localhost";
  // This certificate uses the leaf's key but names itself as issuer and signs itself.
  CertPtr selfIssued = makeCert(selfSpec, leafKey.get());
  X509* certs[] = {leaf.get(), ca.get(), selfIssued.get()};

  // In these rows, a CA at depth 1 with root depth 0 moves the root depth to 1, even when it has
  // expired. A self-issued certificate at depth 0 is accepted only when the root depth is -1.
  const std::vector<CallbackCase> cases = {
      {"root CA at depth 1", 1, 1, X509_V_OK, 0, 1, "localhost", 1, 1, -1, {}, nullptr},
      {"leaf naming the server", 0, 0, X509_V_OK, 1, 1, "localhost", 1, -1, 1, {}, nullptr},
      {"leaf naming another host",
       0,
       0,
       X509_V_OK,
       1,
       1,
       "other.test",
       0,
       -1,
       0,
       {41015},
       "hostname mismatch"},
      {"identity check off", 0, 0, X509_V_OK, 1, 0, "other.test", 1, -1, -1, {}, nullptr},
      {"revocation list unavailable",
       0,
       0,
       X509_V_ERR_UNABLE_TO_GET_CRL,
       1,
       1,
       "localhost",
       1,
       -1,
       1,
       {},
       nullptr},
      {"expired leaf",
       0,
       0,
       X509_V_ERR_CERT_HAS_EXPIRED,
       1,
       1,
       "localhost",
       0,
       -1,
       -1,
       {41015},
       "certificate has expired"},
      {"expired CA keeps the root depth",
       1,
       1,
       X509_V_ERR_CERT_HAS_EXPIRED,
       0,
       1,
       "localhost",
       0,
       1,
       -1,
       {41015},
       "certificate has expired"},
      {"untrusted self-signed leaf",
       2,
       0,
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
       -1,
       1,
       "localhost",
       0,
       -1,
       -1,
       {41015},
       "self-signed certificate"},
      {"self-issued below the root",
       2,
       0,
       X509_V_OK,
       1,
       1,
       "localhost",
       0,
       -1,
       -1,
       {41015},
       "application verification failure"},
      {"self-issued alone is the root", 2, 0, X509_V_OK, -1, 1, "localhost", 1, -1, 1, {}, nullptr},
  };

  // The context is needed only to create SSL handles. No handshake ever runs.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  // The store stays empty. The callback is called directly rather than through chain building.
  X509_STORE* store = X509_STORE_new();
  for (const auto& c : cases) {
    SSL* ssl = SSL_new(ctx);
    ASSERT_NE(ssl, nullptr);
    ferrybox::test::MiobCapture r;
    MIOB& miob = *r.miob();
    int rootDepth = c.rootDepthBefore;
    // The value 7 is neither 0 nor 1, so a row that must leave the flag alone can show that it
    // did.
    unsigned char peerVerified = 7;
    unsigned char clean = 1;
    // These are positional initialisers, so their order must follow ssl_callback_info's members.
    // The pointers refer to the locals above, which the callback reads and writes.
    ssl_callback_info cb{&rootDepth, "control",        c.serverName, &peerVerified,
                         &clean,     c.verifyIdentity, &miob};
    // The callback info goes in ex-data slot 0 of the handle, which is where these rows expect the
    // callback to find it.
    ASSERT_EQ(SSL_set_ex_data(ssl, 0, &cb), 1);
    X509_STORE_CTX* sctx = X509_STORE_CTX_new();
    ASSERT_EQ(X509_STORE_CTX_init(sctx, store, certs[c.which], nullptr), 1);
    // The handle is attached at the index OpenSSL uses for store contexts, so the callback can get
    // from the context back to the handle.
    X509_STORE_CTX_set_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx(), ssl);
    X509_STORE_CTX_set_current_cert(sctx, certs[c.which]);
    X509_STORE_CTX_set_error_depth(sctx, c.depth);
    X509_STORE_CTX_set_error(sctx, c.verdict);

    // The preverify flag is true only for X509_V_OK, just as the library would pass it.
    EXPECT_EQ(verify_server_certificate(c.verdict == X509_V_OK, sctx), c.expected) << c.what;
    EXPECT_EQ(rootDepth, c.rootDepthAfter) << c.what;
    EXPECT_EQ(peerVerified, c.peerVerifiedAfter < 0 ? 7 : c.peerVerifiedAfter) << c.what;
    EXPECT_EQ(r.ids(), c.ids) << c.what;
    // The parameter text is checked only when a message was recorded. The id comparison above
    // already shows whether one was expected.
    if (c.errText != nullptr && !r.messages().empty()) {
      EXPECT_EQ(r.messages().front().params,
                std::string("server='") + c.serverName + "' err='" + c.errText + "'")
          << c.what;
    }
    // An accepted server certificate at depth 0 must leave a trace saying whether the identity was
    // checked or skipped.
    if (c.expected == 1 && c.depth == 0) {
      EXPECT_TRUE(r.traced(c.verifyIdentity ? "Server identity has been verified and accepted."
                                            : "Server identity validation is disabled"))
          << c.what;
    }
    EXPECT_EQ(clean, 1) << c.what;  // only a failed handshake clears it
    X509_STORE_CTX_free(sctx);
    SSL_free(ssl);
  }

  // A handle without callback information is refused.
  SSL* bare = SSL_new(ctx);
  X509_STORE_CTX* sctx = X509_STORE_CTX_new();
  ASSERT_EQ(X509_STORE_CTX_init(sctx, store, leaf.get(), nullptr), 1);
  X509_STORE_CTX_set_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx(), bare);
  X509_STORE_CTX_set_current_cert(sctx, leaf.get());
  X509_STORE_CTX_set_error_depth(sctx, 0);
  // With no callback info on the handle, even a passed preverify is turned into a rejection.
  EXPECT_EQ(verify_server_certificate(1, sctx), 0);
  X509_STORE_CTX_free(sctx);
  SSL_free(bare);

  X509_STORE_free(store);
  SSL_CTX_free(ctx);
}

}  // namespace
