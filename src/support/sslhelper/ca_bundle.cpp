/*
 * Picks the CA bundle file for TLS clients: a process-wide setting guarded by a mutex, else a
 * preferred file if it exists, else a fallback.
 */
#include "support/sslhelper/ca_bundle.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

namespace SSLhelper {

namespace {

std::mutex& setting_mutex() {
  // Never freed, so no exit-time destructor can run while another thread still locks it.
  static auto* m = new std::mutex;
  return *m;
}

std::string& setting() {
  static auto* s = new std::string;
  return *s;
}

}  // namespace

std::string choose_ca_bundle(std::string_view configured, std::string_view preferred,
                             std::string_view fallback) {
  if (!configured.empty()) {
    return std::string(configured);
  }
  // The error_code overload of exists does not throw; a failed check counts as missing and leads
  // to the fallback.
  std::error_code error;
  if (!preferred.empty() && std::filesystem::exists(std::filesystem::path(preferred), error)) {
    return std::string(preferred);
  }
  return std::string(fallback);
}

std::string ca_bundle_path() {
  std::string configured;
  {
    std::lock_guard lock(setting_mutex());
    configured = setting();
  }
  return choose_ca_bundle(configured, TRUST_BUNDLE_PATH, SYSTEM_CA_BUNDLE_PATH);
}

void set_ca_bundle_path(std::string path) {
  std::lock_guard lock(setting_mutex());
  setting() = std::move(path);
}

}  // namespace SSLhelper
