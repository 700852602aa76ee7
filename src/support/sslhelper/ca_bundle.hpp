#pragma once

#include <string>
#include <string_view>

namespace SSLhelper {

// The CA bundle that TLS clients trust by default.
inline constexpr std::string_view TRUST_BUNDLE_PATH = "/etc/ssl/certs/ca-bundle.trust.crt";
// The system's own bundle, used where the one above does not exist.
inline constexpr std::string_view SYSTEM_CA_BUNDLE_PATH = "/etc/ssl/certs/ca-certificates.crt";

// Pure choice of a bundle: `configured` when it is not empty (used as given, even when the file
// is missing, so that a wrong setting shows as failed verification rather than silently falling
// back); otherwise `preferred` when that path exists; otherwise `fallback`.
[[nodiscard]] std::string choose_ca_bundle(std::string_view configured, std::string_view preferred,
                                           std::string_view fallback);

// The bundle path TLS clients pass to populateCerts: the process-wide setting when one is set,
// else TRUST_BUNDLE_PATH when it exists, else SYSTEM_CA_BUNDLE_PATH. Thread-safe.
[[nodiscard]] std::string ca_bundle_path();

// Sets (or, with an empty text, clears) the process-wide bundle setting. Thread-safe.
void set_ca_bundle_path(std::string path);

}  // namespace SSLhelper
