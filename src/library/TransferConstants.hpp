// Shared constants of the transfer objects: the default property values a new transfer starts
// with, the switch and logging texts, and the log base naming.
#ifndef FERRYBOX_LIBRARY_TRANSFERCONSTANTS_HPP
#define FERRYBOX_LIBRARY_TRANSFERCONSTANTS_HPP

#include <string>

#include "messages/property_keys.hpp"

namespace Halvoric::Qrv {

// Every transfer property key is this prefix followed by the property's name.
inline constexpr const char* TRANSFER_PROPERTY_KEY_PREFIX = PROPERTY_KEY_PREFIX;

// Defaults written into a new transfer's properties.
inline constexpr const char* UDP_AGGRESSION_DEFAULT = "2";
inline constexpr const char* FOLLOW_SYMLINKS_DEFAULT = "true";
inline constexpr const char* ALLOW_UDP_DEFAULT = "yes";
inline constexpr const char* ALLOW_HTTP_DEFAULT = "yes";
inline constexpr const char* CERTIFICATE_VALIDATE_DEFAULT = "yes";
inline constexpr const char* ENCRYPT_DEFAULT = "STRONG";
inline constexpr const char* STREAMS_DEFAULT = "2";
inline constexpr const char* LOGGING_DEFAULT = "fine";
inline constexpr const char* PROBELB_DEFAULT = "no";

// Log-on placeholders sent when the application gives no user or password. They authenticate
// nothing on this side; the password is a secret like any other and is never logged.
inline constexpr const char* DEFAULT_USERNAME = "u";
inline constexpr const char* DEFAULT_PASSWORD = "p";

// Other shared values.
inline constexpr const char* RETRIES_DEFAULT = "4";
inline constexpr const char* RESTARTS_DEFAULT = "4";
inline constexpr const char* PORTRANGE_DEFAULT = "no";
inline constexpr const char* TRANSFER_MODE_UPLOAD = "SEND";
inline constexpr const char* TRANSFER_MODE_DOWNLOAD = "RECEIVE";
inline constexpr const char* UPLOAD_DESTINATION_DIR_DEFAULT = "%vuz_default_directory%";
// Switch texts (the names without a leading underscore: those are reserved in C++).
inline constexpr const char* YES_TEXT = "yes";
inline constexpr const char* NO_TEXT = "no";
inline constexpr const char* LOGGING_INFO = "info";
inline constexpr const char* LOGGING_FINE = "fine";
inline constexpr const char* LOGGING_FINER = "finer";
inline constexpr const char* LOGGING_FINEST = "finest";

// A bandwidth throttle of this many bits per second or more is stored as
// BANDWIDTH_THROTTLE_MAX_BYTES bytes per second.
inline constexpr unsigned long long BANDWIDTH_THROTTLE_CAP_BITS = 17179869184ULL;  // 2^34
inline constexpr unsigned long long BANDWIDTH_THROTTLE_MAX_BYTES = 2147483647ULL;

// Log file naming: base = prefix + suffix, the suffix made from the local time and the process
// id with LOG_BASE_SUFFIX_FORMAT (year, month, day, hour, minute, second, microseconds, pid).
inline constexpr const char* LOG_BASE_PREFIX_DEFAULT = "qrv_sdk";
inline constexpr const char* LOG_BASE_SUFFIX_FORMAT = "-%d-%02d-%02d-%02d-%02d-%02d-%06d.%d";

// LOG_BASE_SUFFIX_FORMAT filled with the local time now and this process's id, e.g.
// "-2026-12-13-06-05-31-123456.4242". Any thread.
std::string makeLogBaseSuffix();

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_TRANSFERCONSTANTS_HPP
