#pragma once

#include <openssl/x509.h>

#include <string_view>

namespace SSLhelper {

// Names and host texts longer than this are never compared.
inline constexpr std::size_t MAX_HOST_NAME_LENGTH = 511;

// Results of verify_hostname.
inline constexpr int HOSTNAME_MATCH = 0;
inline constexpr int HOSTNAME_MISMATCH = 1;
inline constexpr int HOSTNAME_BAD_CERT_NAME = 2;  // a DNS name or common name holds a NUL byte
inline constexpr int HOSTNAME_BAD_ARGUMENT = -1;  // null certificate or host

// Checks the server certificate `cert` against `host`.
//
// The DNS entries of the subject alternative names are compared with the host in order (names
// longer than MAX_HOST_NAME_LENGTH are skipped); when none matches, the first common name is
// compared. A certificate that carries a NUL byte in any DNS name or in its common name is
// refused outright (HOSTNAME_BAD_CERT_NAME) -- such a name exists only to fool C-string
// comparisons. An empty host or one longer than MAX_HOST_NAME_LENGTH never matches.
// Comparison rules: see compare_host_name.
// Returns HOSTNAME_MATCH, HOSTNAME_MISMATCH, HOSTNAME_BAD_CERT_NAME or HOSTNAME_BAD_ARGUMENT.
// Does not touch OpenSSL's error queue. Thread-safe.
[[nodiscard]] int verify_hostname(const X509* cert, const char* host);

// True when `host` matches the certificate name `name`. Both are compared in lower case. When
// either holds a ".", both must, and their parts from the first "." on must be equal; the first
// labels are then compared as a glob with the name as the pattern (glob_match). When that
// fails, the comparison is repeated once with the host's trailing "." removed, or with a "."
// appended when it has none. An empty host or name never matches.
[[nodiscard]] bool compare_host_name(std::string_view host, std::string_view name);

// Glob match of the whole of `text` against `pattern`: "?" matches one character, "*" any
// sequence (also empty), "[set]" one character of the set (ranges "a-z" allowed, a leading "^"
// negates, "]" right after the opening bracket or "^" is a member, "\" escapes inside the set),
// "\" makes the next character literal; any other character must be equal (case included). A
// set without its closing "]" or a trailing lone "\" makes the pattern match nothing.
// Iterative: at most O(pattern length x text length) steps, whatever the pattern.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace SSLhelper
