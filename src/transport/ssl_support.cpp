// Process-wide set-up of the SSL library for the engine.
#include "transport/ssl_support.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "runtime/common.hpp"

namespace {

std::mutex& stateMutex() {
  static std::mutex m;
  return m;
}
bool initialized = false;  // guarded by stateMutex()

// Mixes 1024 bytes derived from the clock into the library's random pool. They are
// predictable, so they are credited with no entropy: the library seeds itself from the
// operating system, and this only adds to that.
void addClockBytesToPool() {
  int64_t now = 0;
  getustod(&now);
  srand(static_cast<unsigned int>(now % 1000000));
  std::array<unsigned char, 1024> bytes{};
  for (unsigned char& b : bytes) {
    b = static_cast<unsigned char>(rand() & 0xFF);
  }
  RAND_add(bytes.data(), static_cast<int>(bytes.size()), 0.0);
}

}  // namespace

int initialize_ssl(void) {
  std::lock_guard<std::mutex> lock(stateMutex());
  if (initialized) {
    return 1;
  }
  addClockBytesToPool();
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) !=
      1) {
    return 0;
  }
  // The library guards its own shared state and finds the calling thread by itself: the
  // locking and thread-id callbacks that older versions needed no longer exist, so no engine
  // locks are made for it.
  initialized = true;
  return 1;
}

void terminate_ssl(void) {
  std::lock_guard<std::mutex> lock(stateMutex());
  if (!initialized) {
    return;
  }
  // Only the calling thread's state is released. OPENSSL_cleanup is never called: after it
  // the library cannot be initialised again in this process, and the library front allows
  // initialise after clean-up.
  ERR_clear_error();
  OPENSSL_thread_stop();
  initialized = false;
}
