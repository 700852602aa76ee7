#pragma once

namespace SSLhelper {

// Process-wide OpenSSL set-up, obtained by every TLS client before it creates a context.
//
// The constructor initialises the TLS library with its error strings (including the BIO
// layer's), all algorithms and the default OpenSSL configuration, and checks that the random
// generator is seeded. OpenSSL 3 keeps its own internal locks, so no locking callbacks are
// installed (uses_locking_callbacks() is always false) and nothing is uninstalled at exit.
// OpenSSL is never cleaned up explicitly: other parts of the process may still use it.
class openssl_instance {
 public:
  // The one instance, created on first call. Thread-safe.
  // Throws std::runtime_error "Failed to initialize openssl" when the library cannot be
  // initialised and "Failed to initialize openssl random" when the random generator is not
  // seeded; a later call tries again.
  static openssl_instance& get();

  openssl_instance(const openssl_instance&) = delete;
  openssl_instance& operator=(const openssl_instance&) = delete;

  [[nodiscard]] bool uses_locking_callbacks() const noexcept { return false; }

 private:
  openssl_instance();
  ~openssl_instance() = default;
};

}  // namespace SSLhelper
