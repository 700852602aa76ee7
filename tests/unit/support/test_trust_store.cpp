// The trust store and the peer verification of TLS clients: the host-name check and its glob
// rules, the verification callbacks during real handshakes (over a socket pair) against the
// test CA, soft errors, error texts, CA bundle selection and the trust store's certificate list.

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.hpp"
#include "support/logger/logger.hpp"
#include "support/sslhelper/ca_bundle.hpp"
#include "support/sslhelper/linux_openssl_truststore.hpp"
#include "support/sslhelper/openssl_instance.hpp"
#include "support/sslhelper/openssl_truststore.hpp"
#include "support/sslhelper/peer_verify.hpp"
#include "support/sslhelper/ssl_errors.hpp"
#include "support/sslhelper/verify_hostname.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Passes the OpenSSL free function as a non-type template argument, so each unique_ptr alias below
// releases its object with the matching free call and stores no deleter object.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;

// The test certificate directory comes from a build macro; each name used below maps to a
// "<name>.pem" certificate and a "<name>.key" private key in it.
const fs::path kCerts = FERRYBOX_TEST_CERTS_DIR;
// The prefix handed to format_cert_verify_error, so the handshake table can spell out the full
// expected rejection text.
const std::string kRejected = "Failed to validate host certificate";

// Reads the whole file as bytes; a missing or unreadable file leaves the stream failed and yields
// an empty string instead of throwing.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns an empty pointer when the file is missing or holds no PEM certificate, so callers must
// check the result before use.
X509Ptr load_cert(const std::string& name) {
  const std::string pem = read_text(kCerts / (name + ".pem"));
  // The memory BIO reads straight from pem's buffer, so it is freed here while pem is still alive.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // The null callback and password arguments mean the PEM must be unencrypted.
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// Mirrors load_cert for the unencrypted private key; an empty pointer means the key file was
// missing or unreadable.
KeyPtr load_key(const std::string& name) {
  const std::string pem = read_text(kCerts / (name + ".key"));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  KeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// Keeps a generated key with its certificate so a handshake server can present both and both are
// freed together.
struct key_and_cert {
  KeyPtr key;
  X509Ptr cert;
};

// A leaf certificate valid for a day with the common name `cn` (omitted when empty) and the
// DNS names `sans` (no extension when empty), signed by `issuer`/`issuer_key`, or by itself
// when no issuer is given. Names are stored with their full length, so a NUL byte stays in.
key_and_cert make_cert(const std::string& cn, const std::vector<std::string>& sans,
                       X509* issuer = nullptr, EVP_PKEY* issuer_key = nullptr) {
  key_and_cert out;
  // One fresh P-256 key is both the certificate's public key and, when no issuer key is given, its
  // signing key.
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  X509* cert = out.cert.get();
  X509_set_version(cert, X509_VERSION_3);
  // A process-wide counter gives each generated certificate its own serial: the first call uses
  // 1001, the next 1002.
  static long serial = 1000;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  // Validity runs from one hour before now to one day after, so a certificate made just before a
  // handshake is already valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, out.key.get());
  X509_NAME* subject = X509_get_subject_name(cert);
  if (!cn.empty()) {
    // Passing cn.size() instead of relying on a terminator keeps an embedded NUL byte in the CN;
    // -1 appends the entry at the end of the name.
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.data()),
                               static_cast<int>(cn.size()), -1, 0);
  }
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
  if (!sans.empty()) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    for (const auto& san : sans) {
      ASN1_IA5STRING* text = ASN1_IA5STRING_new();
      ASN1_STRING_set(text, san.data(), static_cast<int>(san.size()));
      GENERAL_NAME* name = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(name, GEN_DNS, text);
      sk_GENERAL_NAME_push(names, name);
    }
    X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
  }
  // Signing must come last, because the signature covers every field set above; any later change
  // would invalidate it.
  X509_sign(cert, issuer_key ? issuer_key : out.key.get(), EVP_sha256());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Glob and host-name comparison

TEST(TrustStoreGlob, PatternTable) {
  // The table pins down the glob syntax: "*" matches any run, including an empty one; "?" matches
  // exactly one character; brackets hold sets and ranges, negated by "^"; "]" first or "-" last in
  // a set is literal; a backslash makes the next character literal. Malformed patterns match
  // nothing.
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"www", "www", true},
      {"www", "ww", false},
      {"www", "wwww", false},
      {"*", "", true},
      {"*", "anything", true},
      {"w*", "www", true},
      {"*w", "xyz", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"a*bc", "abcbc", true},
      {"?", "x", true},
      {"?", "", false},
      {"a?c", "abc", true},
      {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[^a-c]", "d", true},
      {"[^a-c]", "a", false},
      {"[]a]", "]", true},
      {"[a-]", "-", true},
      {"[0-9][0-9]", "42", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
      {"[\\]]", "]", true},
      {"Www", "www", false},    // the glob itself is case-sensitive
      {"[abc", "a", false},     // unterminated set matches nothing
      {"abc\\", "abc", false},  // trailing escape matches nothing
      {"", "", true},
      {"", "a", false},
  };
  // The streamed message names the failing row, since every row runs inside one test.
  for (const auto& c : cases) {
    EXPECT_EQ(SSLhelper::glob_match(c.pattern, c.text), c.match)
        << "pattern \"" << c.pattern << "\" text \"" << c.text << "\"";
  }
}

// The pattern is sixty "*a" pairs and then "*b". Against 500 'a' bytes there is no 'b', so it must
// fail. Adding a trailing "b" makes it match. Both calls have to finish quickly.
TEST(TrustStoreGlob, PathologicalPatternFinishesWithoutBacktrackingBlowUp) {
  // A recursive matcher takes exponential time on many stars against a long near-miss.
  std::string pattern;
  for (int i = 0; i < 60; ++i) {
    pattern += "*a";
  }
  pattern += "*b";
  const std::string text(500, 'a');
  EXPECT_FALSE(SSLhelper::glob_match(pattern, text));
  EXPECT_TRUE(SSLhelper::glob_match(pattern, text + "b"));
  std::string questions;
  // A hundred "*?" pairs plus "x" needs at least 101 characters ending in 'x'. The all-'a' text
  // has no 'x', so the answer is false, again without an exponential search.
  for (int i = 0; i < 100; ++i) {
    questions += "*?";
  }
  EXPECT_FALSE(SSLhelper::glob_match(questions + "x", text));
}

// Host and certificate name are compared case-insensitively. A wildcard stands for the first label
// only. A single trailing dot on either side is ignored, but a double dot is not. An empty host or
// name never matches, not even "*".
TEST(TrustStoreHostName, CompareTable) {
  const struct {
    const char* host;
    const char* name;
    bool match;
  } cases[] = {
      {"www.example.test", "www.example.test", true},
      {"www.example.test", "*.example.test", true},
      {"ANY.Example.TEST", "*.example.test", true},
      {"WWW.example.test", "www.example.test", true},  // names compared in lower case
      {"www.example.test", "WWW.EXAMPLE.TEST", true},
      {"a.b.example.test", "*.example.test", false},  // "*" covers the first label only
      {"example.test", "*.example.test", false},
      {"www.other.test", "*.example.test", false},
      {"w1.example.test", "w?.example.test", true},
      {"w12.example.test", "w?.example.test", false},
      {"web3.example.test", "web[0-9].example.test", true},
      {"localhost", "localhost", true},
      {"localhost", "*", true},
      {"localhost", "localhost.test", false},  // one has a dot, the other not
      {"localhost.test", "localhost", false},
      {"localhost.", "localhost", true},  // trailing dot, both directions
      {"localhost", "localhost.", true},
      {"www.example.test.", "www.example.test", true},
      {"www.example.test", "www.example.test.", true},
      {"www.example.test..", "www.example.test", false},
      {".", "localhost", false},
      {"", "localhost", false},
      {"localhost", "", false},
      {"", "*", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SSLhelper::compare_host_name(c.host, c.name), c.match)
        << "host \"" << c.host << "\" name \"" << c.name << "\"";
  }
}

// Certificates are generated per row. SANs are tried in order, and the CN is consulted even when
// SANs exist but none of them matches. A SAN of 600+ characters is skipped without failing the
// certificate. A NUL byte in any SAN or in the CN gives HOSTNAME_BAD_CERT_NAME, even when an
// earlier SAN already matched.
TEST(TrustStoreHostName, VerifyHostnameOnCertificates) {
  const std::string long_label(600, 'a');
  const struct {
    const char* what;
    std::string cn;
    std::vector<std::string> sans;
    std::string host;
    int expected;
  } cases[] = {
      {"first SAN", "ignored.test", {"localhost", "other.test"}, "localhost", 0},
      {"later SAN", "ignored.test", {"other.test", "*.example.test"}, "www.example.test", 0},
      {"no SAN matches, CN does", "localhost", {"other.test"}, "localhost", 0},
      {"CN only", "www.example.test", {}, "www.example.test", 0},
      {"neither matches", "a.test", {"b.test"}, "c.test", SSLhelper::HOSTNAME_MISMATCH},
      {"no names at all", "", {}, "localhost", SSLhelper::HOSTNAME_MISMATCH},
      {"SAN too long is skipped",
       "x.test",
       {long_label + ".test"},
       long_label + ".test",
       SSLhelper::HOSTNAME_MISMATCH},
      {"long SAN skipped, next one used",
       "x.test",
       {long_label + ".test", "localhost"},
       "localhost",
       0},
      {"NUL inside a SAN",
       "x.test",
       {"localhost\0.evil.test"s},
       "localhost",
       SSLhelper::HOSTNAME_BAD_CERT_NAME},
      {"NUL in a later SAN refuses a matching cert",
       "x.test",
       {"localhost", "good.test\0.evil.test"s},
       "localhost",
       SSLhelper::HOSTNAME_BAD_CERT_NAME},
      {"NUL inside the CN",
       "localhost\0.evil.test"s,
       {},
       "localhost",
       SSLhelper::HOSTNAME_BAD_CERT_NAME},
  };
  // Each row is self-signed, because verify_hostname looks only at names, not at the chain.
  for (const auto& c : cases) {
    const auto made = make_cert(c.cn, c.sans);
    ASSERT_TRUE(made.cert) << c.what;
    EXPECT_EQ(SSLhelper::verify_hostname(made.cert.get(), c.host.c_str()), c.expected) << c.what;
  }
  const auto made = make_cert("localhost", {});
  // A null certificate or null host returns -1 instead of a HOSTNAME_ code.
  EXPECT_EQ(SSLhelper::verify_hostname(nullptr, "localhost"), -1);
  EXPECT_EQ(SSLhelper::verify_hostname(made.cert.get(), nullptr), -1);
  // None of the calls above may leave an error on the calling thread's OpenSSL queue.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Handshakes over a socket pair

struct handshake_result {
  // Both fields keep their defaults when socketpair fails, so a setup failure reads as a refused
  // connection with result -1.
  bool connected = false;
  long verify_result = -1;
};

// The defaults describe a strict client: host check on, no self-signed allowance, "localhost" as
// the expected name and the test CA as the only bundle.
struct client_setup {
  bool verify_host = true;
  bool allow_self_signed = false;
  std::string host = "localhost";
  std::string ca_bundle = (kCerts / "ca.pem").string();
};

// Runs one handshake between a server presenting `cert`/`key` and a client prepared by the
// trust store and setupPeerVerifyCallback as `setup` says.
handshake_result handshake(X509* cert, EVP_PKEY* key, const client_setup& setup) {
  std::signal(SIGPIPE, SIG_IGN);  // a side that gives up closes while the other still writes
  int fds[2];
  // fds[0] is the client end and fds[1] the server end; the whole handshake stays in this process
  // over a local stream socket.
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair";
    return {};
  }
  CtxPtr server_ctx(SSL_CTX_new(TLS_server_method()));
  EXPECT_EQ(SSL_CTX_use_certificate(server_ctx.get(), cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(server_ctx.get(), key), 1);
  // The server runs on its own thread because SSL_accept and SSL_connect both block on their
  // sockets; on one thread they would wait for each other.
  std::thread server([&] {
    SslPtr ssl(SSL_new(server_ctx.get()));
    SSL_set_fd(ssl.get(), fds[1]);
    SSL_accept(ssl.get());  // outcome seen from the client side
    // OpenSSL error queues are per thread, so the server thread empties its own queue before
    // ending.
    ERR_clear_error();
    close(fds[1]);
  });

  // Calls openssl_instance::get before the client context is created, so the library instance
  // exists first.
  SSLhelper::openssl_instance::get();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  // A bundle path that cannot be loaded leaves the client with no trusted CA, which the
  // "/nonexistent" rows rely on.
  SSLhelper::linux_openssl_truststore::instance().populateCerts(ctx.get(), setup.ca_bundle);
  EXPECT_TRUE(SSLhelper::setupPeerVerifyCallback(ctx.get(), setup.verify_host,
                                                 setup.allow_self_signed, setup.host));
  SslPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fds[0]);
  handshake_result result;
  // The verify result is read even when SSL_connect fails, so a row can tell which check rejected
  // the peer.
  result.connected = SSL_connect(ssl.get()) == 1;
  result.verify_result = SSL_get_verify_result(ssl.get());
  ERR_clear_error();
  // Shutting down and closing the client end gives the server side end-of-stream, so its
  // SSL_accept returns and the join does not hang.
  shutdown(fds[0], SHUT_RDWR);
  close(fds[0]);
  server.join();
  return result;
}

TEST(TrustStoreHandshake, TestCertificatesAgainstTheCa) {
  // With allow_self_signed, soft results (18, 20 and 21 here) let the handshake through, yet
  // verify_result still reports them. Hostname mismatch (62) and expiry (10) stay fatal. With
  // verify_host off only the chain is judged. The expected text has the form "prefix: message
  // (code)".
  const struct {
    const char* cert;
    client_setup setup;
    bool connected;
    long result;
    const char* text;  // format_cert_verify_error(kRejected, result) when rejected
  } cases[] = {
      {"server", {}, true, X509_V_OK, nullptr},
      {"server", {.host = "127.0.0.1"}, true, X509_V_OK, nullptr},
      {"server", {.host = "LocalHost"}, true, X509_V_OK, nullptr},
      {"server", {.host = "localhost."}, true, X509_V_OK, nullptr},
      {"server",
       {.host = "otherhost"},
       false,
       X509_V_ERR_HOSTNAME_MISMATCH,
       "Failed to validate host certificate: hostname mismatch (62)"},
      {"wrongname",
       {},
       false,
       X509_V_ERR_HOSTNAME_MISMATCH,
       "Failed to validate host certificate: hostname mismatch (62)"},
      {"expired",
       {},
       false,
       X509_V_ERR_CERT_HAS_EXPIRED,
       "Failed to validate host certificate: certificate has expired (10)"},
      {"selfsigned",
       {},
       false,
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
       "Failed to validate host certificate: self-signed certificate (18)"},
      // Self-signed allowed: soft errors pass, the rest still fail.
      {"selfsigned",
       {.allow_self_signed = true},
       true,
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
       nullptr},
      {"selfsigned",
       {.allow_self_signed = true, .host = "otherhost"},
       false,
       X509_V_ERR_HOSTNAME_MISMATCH,
       nullptr},
      {"wrongname", {.allow_self_signed = true}, false, X509_V_ERR_HOSTNAME_MISMATCH, nullptr},
      {"expired", {.allow_self_signed = true}, false, X509_V_ERR_CERT_HAS_EXPIRED, nullptr},
      // Without the host check only the chain counts.
      {"wrongname", {.verify_host = false}, true, X509_V_OK, nullptr},
      {"expired", {.verify_host = false}, false, X509_V_ERR_CERT_HAS_EXPIRED, nullptr},
      {"selfsigned",
       {.verify_host = false},
       false,
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
       nullptr},
      {"selfsigned",
       {.verify_host = false, .allow_self_signed = true},
       true,
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
       nullptr},
      // No CA loaded: nothing verifies, unless unknown issuers are allowed.
      {"server",
       {.ca_bundle = "/nonexistent/bundle.pem"},
       false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
       "Failed to validate host certificate: unable to get local issuer certificate (20)"},
      // (OpenSSL then goes on to the leaf signature it cannot check: the last result is 21.)
      {"server",
       {.allow_self_signed = true, .ca_bundle = "/nonexistent/bundle.pem"},
       true,
       X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE,
       nullptr},
  };
  // The trace labels any failure with the row's inputs, since all rows share one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " host=" + c.setup.host +
                 " verify_host=" + std::to_string(c.setup.verify_host) + " allow_self_signed=" +
                 std::to_string(c.setup.allow_self_signed) + " bundle=" + c.setup.ca_bundle);
    // A certificate and its key share a base name in the test directory.
    const auto cert = load_cert(c.cert);
    const auto key = load_key(c.cert);
    ASSERT_TRUE(cert && key);
    const auto r = handshake(cert.get(), key.get(), c.setup);
    EXPECT_EQ(r.connected, c.connected);
    EXPECT_EQ(r.verify_result, c.result);
    // Only rows with an expected text are checked against format_cert_verify_error; a null text
    // skips the check.
    if (c.text != nullptr) {
      EXPECT_EQ(SSLhelper::format_cert_verify_error(kRejected, r.verify_result), c.text);
    }
  }
}

// Certificates are generated on the fly and signed by the test CA, so the chain is good and only
// the names decide. In a handshake, a NUL byte in a SAN or in the CN is reported as
// X509_V_ERR_HOSTNAME_MISMATCH, the same code as a plain mismatch.
TEST(TrustStoreHandshake, GeneratedCertificatesSignedByTheCa) {
  const auto ca = load_cert("ca");
  const auto ca_key = load_key("ca");
  ASSERT_TRUE(ca && ca_key);
  const struct {
    const char* what;
    std::string cn;
    std::vector<std::string> sans;
    std::string host;
    bool connected;
    long result;
  } cases[] = {
      {"CN fallback", "localhost", {"other.test"}, "localhost", true, X509_V_OK},
      {"wildcard SAN", "x.test", {"*.example.test"}, "Www.Example.Test", true, X509_V_OK},
      {"wildcard is one label",
       "x.test",
       {"*.example.test"},
       "a.b.example.test",
       false,
       X509_V_ERR_HOSTNAME_MISMATCH},
      {"NUL in SAN",
       "x.test",
       {"localhost\0.evil.test"s},
       "localhost",
       false,
       X509_V_ERR_HOSTNAME_MISMATCH},
      {"NUL in CN", "localhost\0.evil.test"s, {}, "localhost", false, X509_V_ERR_HOSTNAME_MISMATCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto made = make_cert(c.cn, c.sans, ca.get(), ca_key.get());
    // Only the host is set; the other client_setup fields keep their strict defaults.
    const auto r = handshake(made.cert.get(), made.key.get(), {.host = c.host});
    EXPECT_EQ(r.connected, c.connected);
    EXPECT_EQ(r.verify_result, c.result);
  }
}

// Sets up its own socket pair and server thread, as handshake does, so it can call
// setupPeerVerifyCallback twice on one context before connecting.
TEST(TrustStoreHandshake, SetupReplacesTheStoredHost) {
  // Ignores SIGPIPE for the same reason as in handshake: one side may close while the other still
  // writes.
  std::signal(SIGPIPE, SIG_IGN);
  const auto cert = load_cert("server");
  const auto key = load_key("server");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  CtxPtr server_ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(server_ctx.get(), cert.get());
  SSL_CTX_use_PrivateKey(server_ctx.get(), key.get());
  std::thread server([&] {
    SslPtr ssl(SSL_new(server_ctx.get()));
    SSL_set_fd(ssl.get(), fds[1]);
    SSL_accept(ssl.get());
    ERR_clear_error();
    close(fds[1]);
  });
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SSLhelper::linux_openssl_truststore::instance().populateCerts(ctx.get(),
                                                                (kCerts / "ca.pem").string());
  {
    // The caller's string goes away; the context keeps its own copy.
    std::string first = "wrong.example.invalid";
    ASSERT_TRUE(SSLhelper::setupPeerVerifyCallback(ctx.get(), true, false, first));
  }
  // The second call replaces the stored host. The handshake only succeeds if the context compares
  // against "localhost" rather than the first, already destroyed string.
  ASSERT_TRUE(SSLhelper::setupPeerVerifyCallback(ctx.get(), true, false, "localhost"));
  SslPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fds[0]);
  EXPECT_EQ(SSL_connect(ssl.get()), 1);
  EXPECT_EQ(SSL_get_verify_result(ssl.get()), X509_V_OK);
  ERR_clear_error();
  shutdown(fds[0], SHUT_RDWR);
  close(fds[0]);
  server.join();
}

// A null context is refused. On a real context the call configures SSLv3 off, peer verification
// that fails without a peer certificate, and a verify callback, even when the host check is off.
TEST(TrustStoreSetup, ContextSettingsAndRefusals) {
  EXPECT_FALSE(SSLhelper::setupPeerVerifyCallback(nullptr, true, false, "localhost"));
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(SSLhelper::setupPeerVerifyCallback(ctx.get(), false, false, "localhost"));
  EXPECT_NE(SSL_CTX_get_options(ctx.get()) & SSL_OP_NO_SSLv3, 0u);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  EXPECT_NE(SSL_CTX_get_verify_callback(ctx.get()), nullptr);
  // A host with a NUL byte would be checked as its shorter prefix: refused.
  EXPECT_FALSE(SSLhelper::setupPeerVerifyCallback(ctx.get(), true, false, "localhost\0.evil"s));
}

// ---------------------------------------------------------------------------------------------
// Soft errors, error texts, CA bundle, trust store list

TEST(TrustStoreSoftError, Table) {
  // 18, 20 and 21 are the results the handshake table lets through under allow_self_signed. 10
  // (expired) and 62 (hostname mismatch) stay hard, as do 0 and -1.
  const struct {
    long code;
    bool soft;
  } cases[] = {{2, true},   {18, true},  {19, true}, {20, true},  {21, true},
               {0, false},  {1, false},  {3, false}, {10, false}, {17, false},
               {22, false}, {62, false}, {-1, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(SSLhelper::isSoftError(c.code), c.soft) << c.code;
  }
}

// Three errors are queued. ERR_get_error removes and returns the oldest, the X509 one, which
// becomes the main code. Its text and decimal value come first, then " | ", then one " - ...\n"
// line for each error still queued. Afterwards the queue is empty.
TEST(TrustStoreErrors, FormatSslErrorAppendsAndEmptiesTheQueue) {
  ERR_clear_error();
  ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH);
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  const unsigned long first = ERR_get_error();
  const std::string text =
      SSLhelper::format_ssl_error("Handshake failed", static_cast<long>(first));
  EXPECT_EQ(text,
            "Handshake failed: error:05800065:x509 certificate routines::cert already in "
            "hash table(" +
                std::to_string(first) +
                ") |  - error:0A0000B9:SSL routines::no cipher match\n"
                " - error:0480006C:PEM routines::no start line\n"s)
      << text;
  EXPECT_EQ(ERR_peek_error(), 0u);
  // With code 0 and an empty queue, the zero code is still spelled out and nothing follows the
  // separator.
  EXPECT_EQ(SSLhelper::format_ssl_error("Nothing queued", 0),
            "Nothing queued: error:00000000:lib(0)::reason(0)(0) | ");
}

// The result is the prefix, ": ", the verify message and the numeric code in parentheses;
// X509_V_OK reads "ok (0)".
TEST(TrustStoreErrors, FormatCertVerifyError) {
  EXPECT_EQ(SSLhelper::format_cert_verify_error("Bad", X509_V_ERR_CERT_HAS_EXPIRED),
            "Bad: certificate has expired (10)");
  EXPECT_EQ(SSLhelper::format_cert_verify_error("Bad", X509_V_OK), "Bad: ok (0)");
}

// A non-empty configured path always wins, even when the file is missing. Otherwise the preferred
// path is used if the file exists. Otherwise the fallback is used, including when the preferred
// path is empty.
TEST(TrustStoreCaBundle, SelectionAndOverride) {
  ferrybox::test::TempDir dir;
  // The file only has to exist for choose_ca_bundle; its content "x" is never parsed.
  const auto present = dir.write("present.crt", "x").string();
  const auto missing = (dir.path() / "missing.crt").string();
  const auto fallback = (dir.path() / "fallback.crt").string();
  const struct {
    std::string configured;
    std::string preferred;
    std::string expected;
  } cases[] = {
      {"", present, present},      {"", missing, fallback},
      {"", "", fallback},          {"/chosen/by/setting.pem", present, "/chosen/by/setting.pem"},
      {missing, present, missing},  // a setting is taken as given
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SSLhelper::choose_ca_bundle(c.configured, c.preferred, fallback), c.expected)
        << c.configured << " | " << c.preferred;
  }

  // Without an override, ca_bundle_path is expected to prefer TRUST_BUNDLE_PATH when that file
  // exists and to fall back to SYSTEM_CA_BUNDLE_PATH.
  const std::string system_choice = fs::exists(std::string(SSLhelper::TRUST_BUNDLE_PATH))
                                        ? std::string(SSLhelper::TRUST_BUNDLE_PATH)
                                        : std::string(SSLhelper::SYSTEM_CA_BUNDLE_PATH);
  EXPECT_EQ(SSLhelper::ca_bundle_path(), system_choice);
  SSLhelper::set_ca_bundle_path(present);
  EXPECT_EQ(SSLhelper::ca_bundle_path(), present);
  SSLhelper::set_ca_bundle_path("");
  EXPECT_EQ(SSLhelper::ca_bundle_path(), system_choice);
}

// A store of the base kind, filled from PEM text (its platform list is empty).
class pem_store : public SSLhelper::openssl_truststore {
 public:
  pem_store() : openssl_truststore("pem_store_test") {}
};

TEST(TrustStoreList, PemCertificatesFeedTheBaseStore) {
  // The mutex guards the vector because the logging sink may be called from whatever thread logs.
  struct lines_t {
    std::mutex mutex;
    std::vector<std::string> all;
  } lines;
  logger::connect([&lines](logger::level, const std::string& line) {
    std::lock_guard lock(lines.mutex);
    lines.all.push_back(line);
  });
  pem_store store;  // creates the logger "pem_store_test"
  logger::reset_level("pem_store_test", logger::level::trace);
  EXPECT_TRUE(store.getOSTrustedCAlist().empty());
  EXPECT_FALSE(store.add_trusted_ca_from_pem("not a certificate"));
  EXPECT_EQ(ERR_peek_error(), 0u);
  ASSERT_TRUE(store.add_trusted_ca_from_pem(read_text(kCerts / "ca.pem")));
  const auto list = store.getOSTrustedCAlist();
  ASSERT_EQ(list.size(), 1u);
  // The buffer is zeroed and bounded by its size, so the common name comes back NUL-terminated.
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(list[0].get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Ferrybox Test CA");
  // The sink captures a local by reference, so it is disconnected before that local goes out of
  // scope.
  logger::connect(nullptr);
  ASSERT_EQ(lines.all.size(), 1u);
  EXPECT_NE(lines.all[0].find("Importing trusted certificate subject=CN=Ferrybox Test CA"),
            std::string::npos)
      << lines.all[0];

  // The base store puts its list into a context: the CA-signed server then verifies.
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  // The empty path shows that the base store copies its own list into the context's certificate
  // store.
  store.populateCerts(ctx.get(), "");
  X509_STORE_CTX* verify = X509_STORE_CTX_new();
  const auto server = load_cert("server");
  // No extra untrusted certificates are given, so verification succeeds only if the CA came in
  // through populateCerts.
  X509_STORE_CTX_init(verify, SSL_CTX_get_cert_store(ctx.get()), server.get(), nullptr);
  EXPECT_EQ(X509_verify_cert(verify), 1);
  X509_STORE_CTX_free(verify);
}

TEST(TrustStoreList, LinuxStoreLogsTheBundleAndSurvivesAMissingFile) {
  std::vector<std::string> lines;
  std::mutex mutex;
  logger::connect([&](logger::level, const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  auto& store = SSLhelper::linux_openssl_truststore::instance();
  // instance() returns the same object each time.
  EXPECT_EQ(&store, &SSLhelper::linux_openssl_truststore::instance());
  logger::reset_level("linux_openssl_truststore", logger::level::trace);
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  ERR_clear_error();
  // Loading a missing bundle must log but leave the OpenSSL error queue empty.
  store.populateCerts(ctx.get(), "/nonexistent/bundle.pem");
  EXPECT_EQ(ERR_peek_error(), 0u);  // the failed load leaves nothing queued
  // A null context must be tolerated without a crash.
  store.populateCerts(nullptr, "/nonexistent/bundle.pem");
  // The level goes back to error and the sink is removed before the captured vector goes out of
  // scope.
  logger::reset_level("linux_openssl_truststore", logger::level::error);
  logger::connect(nullptr);
  ASSERT_GE(lines.size(), 1u);
  // Only the first logged line is checked; it must end with the location that was requested.
  EXPECT_TRUE(lines[0].ends_with("loading certs from location: /nonexistent/bundle.pem"))
      << lines[0];
}

TEST(TrustStoreInstance, InitialisesOnceWithoutLockingCallbacks) {
  auto& first = SSLhelper::openssl_instance::get();
  // get() returns one shared instance, and that instance reports that it uses no locking
  // callbacks.
  EXPECT_EQ(&first, &SSLhelper::openssl_instance::get());
  EXPECT_FALSE(first.uses_locking_callbacks());
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  EXPECT_NE(ctx, nullptr);
}

}  // namespace
