#pragma once
// Does a server certificate name the host we meant to reach? Subject alternative DNS names
// first, then the first common name, with single-label wildcard patterns. Names holding a NUL
// byte never match. Pure functions; any thread.
#include <openssl/x509v3.h>

#include "transport/ssl_handler.hpp"

// 0 when `certificate` names cbInfo->serverName, -1 otherwise (traced through cbInfo->miobp).
int verify_server_identity(ssl_callback_info* cbInfo, X509* certificate);
int matches_subject_alternative_name(ssl_callback_info* cbInfo, X509* certificate);
int matches_common_name(ssl_callback_info* cbInfo, X509* certificate);

// 0 match, -1 no match.
int is_dns_name_match(const char* serverName, const char* dnsName);
int is_dns_name_match_with_trailing_dots(const char* serverName, int serverNameLength,
                                         const char* dnsName);
// Case-sensitive glob: ? * [set] [^set] [a-z] and \ escape. Linear-time in practice, never
// exponential.
int is_match_wildcard(const char* subject, const char* pattern);

// The certificate's subject alternative names (caller frees with GENERAL_NAMES_free) and
// their count; nullptr and 0 when it has none.
GENERAL_NAMES* get_subject_alt_names(X509* certificate, int* count);
// The DNS name at `index` (not NUL-terminated beyond *length; points into `names`), or
// nullptr when that entry is not a DNS name or holds a NUL byte.
const char* get_dns_name(GENERAL_NAMES* names, int index, int* length);
// The first common name of the subject (points into the certificate), or nullptr when there is
// none or it holds a NUL byte.
const char* get_common_name(X509* certificate, int* length);
