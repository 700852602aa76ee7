// Server certificate checks: the chain callback and the host-name check against the
// certificate's subject alternative DNS names and common name.
#include "transport/ssl_server_identity_verify.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Longest name (server name, DNS name, common name, first label) that takes part in a match.
constexpr size_t kMaxNameLength = 511;

// Verdicts of the chain that we accept: no error, and "unable to get the revocation list".
constexpr int kVerdictOk = X509_V_OK;
constexpr int kVerdictNoCrl = X509_V_ERR_UNABLE_TO_GET_CRL;  // 3

const MIOB* miobOf(const ssl_callback_info* cbInfo) {
  return cbInfo != nullptr ? cbInfo->miobp : nullptr;
}

const char* textOr(const char* text) {
  return text != nullptr ? text : "";
}

// Host names are compared in lower case wherever a certificate name is checked against them.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') {
      ch = static_cast<char>(ch - 'A' + 'a');
    }
  }
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z')
      x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) {
      return false;
    }
  }
  return true;
}

// One pattern element other than '*' against one subject character.
enum class TokenResult { kMatch, kNoMatch, kMalformed };

// Reads one escaped-or-plain character of a set at *q; false when the pattern ends.
bool readSetChar(const char*& q, unsigned char& out) {
  if (*q == '\\') {
    ++q;
  }
  if (*q == '\0') {
    return false;
  }
  out = static_cast<unsigned char>(*q++);
  return true;
}

// Matches the element at `p` against `c`. On kMatch, *next is the first pattern character after
// the element. kMalformed: the pattern ends inside a set (such a pattern never matches).
TokenResult matchToken(const char* p, unsigned char c, const char** next) {
  switch (*p) {
    case '?':
      *next = p + 1;
      return TokenResult::kMatch;
    case '\\':
      if (p[1] == '\0') {
        return TokenResult::kNoMatch;  // a lone trailing backslash matches nothing
      }
      *next = p + 2;
      return static_cast<unsigned char>(p[1]) == c ? TokenResult::kMatch : TokenResult::kNoMatch;
    case '[': {
      const char* q = p + 1;
      bool negate = false;
      if (*q == '^') {
        negate = true;
        ++q;
      }
      bool inSet = false;
      for (;;) {
        if (*q == '\0') {
          return TokenResult::kMalformed;
        }
        if (*q == ']') {
          ++q;
          break;
        }
        unsigned char lo = 0;
        if (!readSetChar(q, lo)) {
          return TokenResult::kMalformed;
        }
        unsigned char hi = lo;
        if (q[0] == '-' && q[1] != ']' && q[1] != '\0') {
          ++q;
          if (!readSetChar(q, hi)) {
            return TokenResult::kMalformed;
          }
        }
        if (c >= lo && c <= hi) {
          inSet = true;
        }
      }
      *next = q;
      return inSet != negate ? TokenResult::kMatch : TokenResult::kNoMatch;
    }
    default:
      *next = p + 1;
      return static_cast<unsigned char>(*p) == c ? TokenResult::kMatch : TokenResult::kNoMatch;
  }
}

// Outcome of reading a name out of a certificate.
enum class NameStatus { kFound, kAbsent, kHoldsNul };

NameStatus readAsn1Name(const ASN1_STRING* value, const char** text, int* length) {
  *text = nullptr;
  *length = 0;
  if (value == nullptr) {
    return NameStatus::kAbsent;
  }
  const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
  const int size = ASN1_STRING_length(value);
  if (data == nullptr || size < 0) {
    return NameStatus::kAbsent;
  }
  // A name with a NUL byte inside would compare as its prefix: never let it match.
  if (size > 0 && memchr(data, '\0', static_cast<size_t>(size)) != nullptr) {
    return NameStatus::kHoldsNul;
  }
  *text = data;
  *length = size;
  return NameStatus::kFound;
}

NameStatus readCommonName(X509* certificate, const char** text, int* length) {
  *text = nullptr;
  *length = 0;
  if (certificate == nullptr) {
    return NameStatus::kAbsent;
  }
  const X509_NAME* subject = X509_get_subject_name(certificate);
  if (subject == nullptr) {
    return NameStatus::kAbsent;
  }
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) {
    return NameStatus::kAbsent;
  }
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, index);
  return readAsn1Name(X509_NAME_ENTRY_get_data(entry), text, length);
}

// Compares the (already length-checked) server name with one certificate name, both in lower
// case.
bool namesMatch(std::string_view serverName, std::string_view certName) {
  const std::string server = lowerAscii(serverName);
  const std::string cert = lowerAscii(certName);
  return is_dns_name_match_with_trailing_dots(server.c_str(), static_cast<int>(server.size()),
                                              cert.c_str()) == 0;
}

}  // namespace

int is_match_wildcard(const char* subject, const char* pattern) {
  if (subject == nullptr || pattern == nullptr) {
    return -1;
  }
  // Iterative glob with a single backtrack point: the last star seen. When an element after
  // the star fails, the star swallows one more subject character and the elements after it are
  // tried again. Every element other than '*' consumes exactly one character, so this finds a
  // match whenever one exists, in at most |subject| x |pattern| steps.
  const char* s = subject;
  const char* p = pattern;
  const char* starPattern = nullptr;  // pattern position just after the last star
  const char* starSubject = nullptr;  // subject position that star's run ends at
  for (;;) {
    if (*p == '*') {
      while (*p == '*') {
        ++p;
      }
      if (*p == '\0') {
        return 0;  // a trailing star takes the rest of the subject
      }
      starPattern = p;
      starSubject = s;
      continue;
    }
    if (*s == '\0') {
      // No element can match the end of the subject, and a star cannot give any back.
      return *p == '\0' ? 0 : -1;
    }
    if (*p != '\0') {
      const char* next = nullptr;
      const TokenResult result = matchToken(p, static_cast<unsigned char>(*s), &next);
      if (result == TokenResult::kMalformed) {
        return -1;
      }
      if (result == TokenResult::kMatch) {
        p = next;
        ++s;
        continue;
      }
    }
    if (starPattern == nullptr) {
      return -1;
    }
    p = starPattern;
    s = ++starSubject;
  }
}

int is_dns_name_match(const char* serverName, const char* dnsName) {
  if (serverName == nullptr || dnsName == nullptr) {
    return -1;
  }
  const char* serverDot = strchr(serverName, '.');
  const char* dnsDot = strchr(dnsName, '.');
  if (serverDot == nullptr && dnsDot == nullptr) {
    return is_match_wildcard(serverName, dnsName);
  }
  if (serverDot == nullptr || dnsDot == nullptr) {
    return -1;
  }
  // Everything from the first dot on is compared without case; the wildcard covers only the
  // first label.
  if (!equalsIgnoringCase(serverDot, dnsDot)) {
    return -1;
  }
  const std::string serverLabel(
      serverName, std::min(static_cast<size_t>(serverDot - serverName), kMaxNameLength));
  const std::string dnsLabel(dnsName,
                             std::min(static_cast<size_t>(dnsDot - dnsName), kMaxNameLength));
  return is_match_wildcard(serverLabel.c_str(), dnsLabel.c_str());
}

int is_dns_name_match_with_trailing_dots(const char* serverName, int serverNameLength,
                                         const char* dnsName) {
  if (serverName == nullptr || dnsName == nullptr || serverNameLength < 0) {
    return -1;
  }
  if (is_dns_name_match(serverName, dnsName) == 0) {
    return 0;
  }
  const size_t length = strnlen(serverName, static_cast<size_t>(serverNameLength));
  if (length > kMaxNameLength) {
    return -1;
  }
  std::string other(serverName, length);
  if (!other.empty() && other.back() == '.') {
    other.pop_back();
  } else {
    other.push_back('.');
  }
  return is_dns_name_match(other.c_str(), dnsName);
}

GENERAL_NAMES* get_subject_alt_names(X509* certificate, int* count) {
  if (count != nullptr) {
    *count = 0;
  }
  if (certificate == nullptr) {
    return nullptr;
  }
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr && count != nullptr) {
    *count = sk_GENERAL_NAME_num(names);
  }
  return names;
}

const char* get_dns_name(GENERAL_NAMES* names, int index, int* length) {
  if (length != nullptr) {
    *length = 0;
  }
  if (names == nullptr || index < 0 || index >= sk_GENERAL_NAME_num(names)) {
    return nullptr;
  }
  const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, index);
  if (entry == nullptr || entry->type != GEN_DNS) {
    return nullptr;
  }
  const char* text = nullptr;
  int size = 0;
  if (readAsn1Name(entry->d.dNSName, &text, &size) != NameStatus::kFound) {
    return nullptr;
  }
  if (length != nullptr) {
    *length = size;
  }
  return text;
}

const char* get_common_name(X509* certificate, int* length) {
  const char* text = nullptr;
  int size = 0;
  if (readCommonName(certificate, &text, &size) != NameStatus::kFound) {
    if (length != nullptr) {
      *length = 0;
    }
    return nullptr;
  }
  if (length != nullptr) {
    *length = size;
  }
  return text;
}

int matches_subject_alternative_name(ssl_callback_info* cbInfo, X509* certificate) {
  if (cbInfo == nullptr || cbInfo->serverName == nullptr || certificate == nullptr) {
    return -1;
  }
  const std::string_view serverName(cbInfo->serverName);
  int count = 0;
  GENERAL_NAMES* names = get_subject_alt_names(certificate, &count);
  if (names == nullptr) {
    return -1;
  }
  int result = -1;
  for (int i = 0; i < count && result != 0; ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
    if (entry == nullptr || entry->type != GEN_DNS) {
      continue;
    }
    const char* dnsName = nullptr;
    int dnsLength = 0;
    if (readAsn1Name(entry->d.dNSName, &dnsName, &dnsLength) == NameStatus::kHoldsNul) {
      MIOB_TRACE(miobOf(cbInfo),
                 "SSL Server verify, Malformed certificate (DNS name holds a NUL byte).");
      continue;
    }
    if (serverName.size() > kMaxNameLength || static_cast<size_t>(dnsLength) > kMaxNameLength) {
      MIOB_TRACE(miobOf(cbInfo),
                 "SSL Server verify, Malformed certificate (DNS name is too long).");
      continue;
    }
    if (serverName.empty() || dnsLength == 0) {
      MIOB_TRACE(miobOf(cbInfo), "SSL Server verify, Malformed certificate (DNS name is empty).");
      continue;
    }
    const std::string dns(dnsName, static_cast<size_t>(dnsLength));
    MIOB_TRACE(miobOf(cbInfo), "SSL Server verify, Checking DNS name %s.", dns.c_str());
    if (namesMatch(serverName, dns)) {
      result = 0;
    }
  }
  GENERAL_NAMES_free(names);
  return result;
}

int matches_common_name(ssl_callback_info* cbInfo, X509* certificate) {
  if (cbInfo == nullptr || cbInfo->serverName == nullptr || certificate == nullptr) {
    return -1;
  }
  const std::string_view serverName(cbInfo->serverName);
  const char* commonName = nullptr;
  int length = 0;
  switch (readCommonName(certificate, &commonName, &length)) {
    case NameStatus::kAbsent:
      return -1;
    case NameStatus::kHoldsNul:
      MIOB_TRACE(miobOf(cbInfo),
                 "SSL Server verify, Malformed certificate (common name holds a NUL byte).");
      return -1;
    case NameStatus::kFound:
      break;
  }
  if (serverName.size() > kMaxNameLength || static_cast<size_t>(length) > kMaxNameLength) {
    MIOB_TRACE(miobOf(cbInfo),
               "SSL Server verify, Malformed certificate (common name is too long).");
    return -1;
  }
  if (serverName.empty() || length == 0) {
    MIOB_TRACE(miobOf(cbInfo), "SSL Server verify, Malformed certificate (common name is empty).");
    return -1;
  }
  return namesMatch(serverName, std::string_view(commonName, static_cast<size_t>(length))) ? 0 : -1;
}

int verify_server_identity(ssl_callback_info* cbInfo, X509* certificate) {
  if (cbInfo == nullptr || cbInfo->serverName == nullptr || cbInfo->serverName[0] == '\0') {
    MIOB_TRACE(miobOf(cbInfo), "SSL Server verify - Server hostname is empty.");
    return -1;
  }
  if (certificate == nullptr) {
    MIOB_TRACE(miobOf(cbInfo), "SSL Server verify - No server certificate.");
    return -1;
  }
  if (matches_subject_alternative_name(cbInfo, certificate) == 0) {
    return 0;
  }
  // The common name is consulted even when the certificate has DNS names.
  MIOB_TRACE(miobOf(cbInfo),
             "SSL Server verify, Subject alternative name no match, checking common name.");
  return matches_common_name(cbInfo, certificate);
}

namespace {

// Refuses the certificate under check: message 41015 with the text of `verdict`; at depth 0
// the chain has ended.
int refuseCertificate(ssl_callback_info* cbInfo, X509_STORE_CTX* context, int depth, int verdict) {
  X509_STORE_CTX_set_error(context, verdict);
  MIOB_ERROR(miobOf(cbInfo), 41015, "server='%s' err='%s'", textOr(cbInfo->serverName),
             X509_verify_cert_error_string(verdict));
  if (depth == 0 && cbInfo->caRootDepth != nullptr) {
    *cbInfo->caRootDepth = -1;
  }
  return 0;
}

}  // namespace

int verify_server_certificate(int /*preverify*/, X509_STORE_CTX* context) {
  if (context == nullptr) {
    return 0;
  }
  X509* certificate = X509_STORE_CTX_get_current_cert(context);
  const int verdict = X509_STORE_CTX_get_error(context);
  const int depth = X509_STORE_CTX_get_error_depth(context);
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* cbInfo =
      ssl != nullptr ? static_cast<ssl_callback_info*>(SSL_get_ex_data(ssl, 0)) : nullptr;
  if (cbInfo == nullptr) {
    // A handle that was not made by setup_ssl: nothing to check the server against.
    return 0;
  }

  if (depth > 0 && cbInfo->caRootDepth != nullptr && depth > *cbInfo->caRootDepth) {
    *cbInfo->caRootDepth = depth;
  }
  const int rootDepth = cbInfo->caRootDepth != nullptr ? *cbInfo->caRootDepth : 0;

  if (verdict != kVerdictOk && verdict != kVerdictNoCrl) {
    return refuseCertificate(cbInfo, context, depth, verdict);
  }

  MIOB_TRACE(miobOf(cbInfo), "Checking certificate at depth %d, root depth is %d.", depth,
             rootDepth);

  const X509_NAME* subject = certificate != nullptr ? X509_get_subject_name(certificate) : nullptr;
  const X509_NAME* issuer = certificate != nullptr ? X509_get_issuer_name(certificate) : nullptr;
  if (subject == nullptr || issuer == nullptr) {
    return refuseCertificate(cbInfo, context, depth, X509_V_ERR_APPLICATION_VERIFICATION);
  }
  if (X509_NAME_cmp(subject, issuer) != 0) {
    MIOB_TRACE(miobOf(cbInfo), "Certificate Subject and Issuers are different.");
  } else if (depth < rootDepth) {
    // Self-issued below the root of the chain: not a certificate a CA would place there.
    return refuseCertificate(cbInfo, context, depth, X509_V_ERR_APPLICATION_VERIFICATION);
  } else {
    MIOB_TRACE(miobOf(cbInfo), "Ignore certificate with the same Subject and Issuer at dept %d.",
               depth);
  }

  if (depth > 0) {
    MIOB_TRACE(miobOf(cbInfo), "Accepting certificate at non-zero depth.");
    return 1;
  }

  if (cbInfo->isVerifyServerIdentity == 1) {
    if (verify_server_identity(cbInfo, certificate) != 0) {
      if (cbInfo->sslPeerNameVerified != nullptr) {
        *cbInfo->sslPeerNameVerified = 0;
      }
      // The chain itself passed, so its verdict says nothing; name the real reason.
      return refuseCertificate(cbInfo, context, depth, X509_V_ERR_HOSTNAME_MISMATCH);
    }
    if (cbInfo->sslPeerNameVerified != nullptr) {
      *cbInfo->sslPeerNameVerified = 1;
    }
    MIOB_TRACE(miobOf(cbInfo), "Server identity has been verified and accepted.");
  } else {
    MIOB_TRACE(miobOf(cbInfo), "Server identity validation is disabled, accepting certificate.");
  }
  if (cbInfo->caRootDepth != nullptr) {
    *cbInfo->caRootDepth = -1;
  }
  return 1;
}
