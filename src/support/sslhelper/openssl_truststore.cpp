/*
 * Keeps a mutex-guarded list of trusted CA certificates, fills it on first read through the
 * virtual createOSTrustedCAlist, and adds it to the certificate store of each TLS context. Callers
 * get their own references, taken with X509_up_ref, so the list keeps its own. Also formats
 * certificate names for log lines.
 */
#include "support/sslhelper/openssl_truststore.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace SSLhelper {

namespace {

std::string name_text(const X509_NAME* name) {
  if (name == nullptr) {
    return {};
  }
  // A memory BIO collects the printed name; its buffer belongs to the BIO, so the text is copied
  // out before BIO_free, and any failure gives an empty text.
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) {
    return {};
  }
  std::string text;
  if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (data != nullptr && length > 0) {
      text.assign(data, static_cast<std::size_t>(length));
    }
  }
  BIO_free(bio);
  return text;
}

}  // namespace

std::string describe_certificate(const X509* cert) {
  if (cert == nullptr) {
    return "(no certificate)";
  }
  return "subject=" + name_text(X509_get_subject_name(cert)) +
         " issuer=" + name_text(X509_get_issuer_name(cert));
}

openssl_truststore::openssl_truststore(std::string_view logger_name)
    : _log(logger::logger::get(logger_name)) {}

openssl_truststore::~openssl_truststore() = default;

void openssl_truststore::populateCerts(SSL_CTX* ctx, const std::string& /*path*/) {
  if (ctx == nullptr) {
    return;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr) {
    return;
  }
  // Errors pushed while adding are dropped at the pop, so they do not reach later error reports.
  ERR_set_mark();
  for (const auto& cert : getOSTrustedCAlist()) {
    X509_STORE_add_cert(store, cert.get());  // a duplicate is not an error worth reporting
  }
  ERR_pop_to_mark();
}

void openssl_truststore::createOSTrustedCAlist() {}

std::vector<x509_ptr> openssl_truststore::getOSTrustedCAlist() {
  {
    // One filler at a time, so that two first callers do not both fill the list.
    std::lock_guard fill(_fill_mutex);
    bool empty = false;
    {
      // Held only for the check: std::mutex is not recursive, so keeping it across the fill would
      // deadlock.
      std::lock_guard lock(_mutex);
      empty = _certs.empty();
    }
    if (empty) {
      createOSTrustedCAlist();  // may call add_trusted_ca_from_pem, which takes _mutex
    }
  }
  std::lock_guard lock(_mutex);
  std::vector<x509_ptr> copy;
  copy.reserve(_certs.size());
  for (const auto& cert : _certs) {
    // Each copy owns one extra reference; a certificate whose reference cannot be taken is left
    // out.
    if (X509_up_ref(cert.get()) == 1) {
      copy.emplace_back(cert.get());
    }
  }
  return copy;
}

bool openssl_truststore::add_trusted_ca_from_pem(const std::string& pem) {
  // The BIO reads pem's bytes in place, so it is freed before this function returns.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    return false;
  }
  ERR_set_mark();
  x509_ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  ERR_pop_to_mark();
  BIO_free(bio);
  if (!cert) {
    return false;
  }
  _log->print<logger::level::info>("Importing trusted certificate ",
                                   describe_certificate(cert.get()));
  std::lock_guard lock(_mutex);
  _certs.push_back(std::move(cert));
  return true;
}

}  // namespace SSLhelper
