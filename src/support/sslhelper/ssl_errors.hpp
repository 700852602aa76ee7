#pragma once

#include <string>

namespace SSLhelper {

// text + ": " + OpenSSL's error string of `code` + "(" + code + ") | ", then for each error
// still queued in this thread's OpenSSL error queue " - " + its error string + "\n". The queue
// is empty afterwards. Thread-safe (the queue is per thread).
[[nodiscard]] std::string format_ssl_error(const std::string& text, long code);

// text + ": " + the X.509 verification error string of `code` + " (" + code + ")".
[[nodiscard]] std::string format_cert_verify_error(const std::string& text, long code);

}  // namespace SSLhelper
