/*
 * Matches a host name against a certificate's DNS alternative names and common name. Both sides
 * are lower-cased and split at the first dot: the rest must be equal, and only the first label is
 * compared as a glob pattern with "*", "?", escapes and character classes. A trailing dot on
 * either side is tolerated, and a certificate name holding a NUL byte refuses the whole
 * certificate.
 */
#include "support/sslhelper/verify_hostname.hpp"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace SSLhelper {

namespace {

// Result of matching one pattern element against one character.
enum class element_result { match, no_match, malformed };

// Matches the single pattern element starting at pattern[p] (not "*") against `c`; on a match
// or no-match sets `next` to the index after the element.
element_result match_element(std::string_view pattern, std::size_t p, char c, std::size_t& next) {
  const char first = pattern[p];
  if (first == '?') {
    next = p + 1;
    return element_result::match;
  }
  if (first == '\\') {
    if (p + 1 >= pattern.size()) {
      return element_result::malformed;
    }
    next = p + 2;
    return pattern[p + 1] == c ? element_result::match : element_result::no_match;
  }
  if (first != '[') {
    next = p + 1;
    return first == c ? element_result::match : element_result::no_match;
  }
  // Character class: an optional "^" negates it, a "]" right after the opening is a literal
  // member, and members are single characters or ranges with escapable ends. Example: "[a-c]"
  // against 'b' reads low 'a', sees "-c", sets high to 'c', then "]" ends the class with a match.
  std::size_t i = p + 1;
  bool negate = false;
  if (i < pattern.size() && pattern[i] == '^') {
    negate = true;
    ++i;
  }
  bool found = false;
  bool first_member = true;
  while (true) {
    if (i >= pattern.size()) {
      return element_result::malformed;
    }
    char low = pattern[i];
    if (low == ']' && !first_member) {
      ++i;
      break;
    }
    first_member = false;
    if (low == '\\') {
      if (i + 1 >= pattern.size()) {
        return element_result::malformed;
      }
      low = pattern[++i];
    }
    ++i;
    char high = low;
    // A "-" just before "]" is a member of its own rather than a range, so "[a-]" holds 'a' and
    // '-'.
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      high = pattern[i + 1];
      i += 2;
      if (high == '\\') {
        if (i >= pattern.size()) {
          return element_result::malformed;
        }
        high = pattern[i++];
      }
    }
    const auto uc = static_cast<unsigned char>(c);
    if (uc >= static_cast<unsigned char>(low) && uc <= static_cast<unsigned char>(high)) {
      found = true;
    }
  }
  next = i;
  return found != negate ? element_result::match : element_result::no_match;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool compare_once(std::string_view host, std::string_view name) {
  const std::size_t host_dot = host.find('.');
  const std::size_t name_dot = name.find('.');
  // Both names or neither must hold a dot, so a name without a dot, even "*", cannot match a
  // dotted host.
  if ((host_dot == std::string_view::npos) != (name_dot == std::string_view::npos)) {
    return false;
  }
  // Everything from the first dot is compared literally, so a wildcard covers one label only:
  // "*.example.com" matches "a.example.com" but not "a.b.example.com", whose text after the first
  // dot is ".b.example.com".
  if (host_dot != std::string_view::npos && host.substr(host_dot) != name.substr(name_dot)) {
    return false;
  }
  return glob_match(name.substr(0, name_dot), host.substr(0, host_dot));
}

// The text of `s` when it holds no NUL byte; std::nullopt otherwise.
std::optional<std::string_view> clean_text(const unsigned char* data, int length) {
  if (data == nullptr || length < 0) {
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(length);
  if (std::memchr(data, 0, size) != nullptr) {
    return std::nullopt;
  }
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

struct general_names_deleter {
  void operator()(GENERAL_NAMES* names) const noexcept { GENERAL_NAMES_free(names); }
};

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star_p = std::string_view::npos;  // pattern index just after the last "*"
  std::size_t star_t = 0;                       // text index that "*" is currently matched up to
  // Example: pattern "a*c" against "abc": 'a' matches, "*" sets star_p 2 and star_t 1, 'c' fails
  // on 'b', so the star takes 'b' and 'c' is retried against 'c'; the text ends with the pattern
  // used up.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;
      star_t = t;
      continue;
    }
    if (p < pattern.size()) {
      std::size_t next = 0;
      const element_result r = match_element(pattern, p, text[t], next);
      // A malformed element fails the match at once, even when an earlier "*" could have skipped
      // past it.
      if (r == element_result::malformed) {
        return false;
      }
      if (r == element_result::match) {
        p = next;
        ++t;
        continue;
      }
    }
    if (star_p == std::string_view::npos) {
      return false;
    }
    // Let the last "*" swallow one more character and retry from just after it. Earlier stars
    // never need revisiting, which keeps this linear in the number of restarts.
    p = star_p;
    t = ++star_t;
  }
  // Only trailing stars may remain once the text is used up, so "*" also matches an empty label.
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

bool compare_host_name(std::string_view host, std::string_view name) {
  if (host.empty() || name.empty()) {
    return false;
  }
  const std::string h = lower(host);
  const std::string n = lower(name);
  if (compare_once(h, n)) {
    return true;
  }
  // A trailing dot is tried the other way: "example.com." is stripped to match the name
  // "example.com", and "example.com" gets a dot to match "example.com."; a host of just "." strips
  // to empty and fails.
  if (h.back() == '.') {
    const std::string_view stripped = std::string_view(h).substr(0, h.size() - 1);
    return !stripped.empty() && compare_once(stripped, n);
  }
  return compare_once(h + ".", n);
}

int verify_hostname(const X509* cert, const char* host) {
  if (cert == nullptr || host == nullptr) {
    return HOSTNAME_BAD_ARGUMENT;
  }
  const std::string_view host_text(host);
  // An empty or overlong host never matches, whatever the certificate holds.
  if (host_text.empty() || host_text.size() > MAX_HOST_NAME_LENGTH) {
    return HOSTNAME_MISMATCH;
  }

  bool matched = false;
  std::unique_ptr<GENERAL_NAMES, general_names_deleter> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (names) {
    const int count = sk_GENERAL_NAME_num(names.get());
    for (int i = 0; i < count; ++i) {
      const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), i);
      // Only DNS entries count; other kinds of alternative name are skipped.
      if (entry == nullptr || entry->type != GEN_DNS) {
        continue;
      }
      const ASN1_IA5STRING* dns = entry->d.dNSName;
      const auto text = clean_text(ASN1_STRING_get0_data(dns), ASN1_STRING_length(dns));
      if (!text) {
        return HOSTNAME_BAD_CERT_NAME;
      }
      // Keep scanning after a match so that a NUL-bearing name anywhere refuses the certificate.
      if (!matched && text->size() <= MAX_HOST_NAME_LENGTH && compare_host_name(host_text, *text)) {
        matched = true;
      }
    }
  }

  const X509_NAME* subject = X509_get_subject_name(cert);
  const int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (index >= 0) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    // ASN1_STRING_to_UTF8 allocates the converted text, freed below once the compare is done; a
    // failed conversion leaves the result to the alternative names alone.
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) {
      return matched ? HOSTNAME_MATCH : HOSTNAME_MISMATCH;
    }
    const auto text = clean_text(utf8, length);
    const bool cn_matches =
        text && text->size() <= MAX_HOST_NAME_LENGTH && compare_host_name(host_text, *text);
    OPENSSL_free(utf8);
    if (!text) {
      // A common name with a NUL byte refuses the certificate even when an alternative name
      // already matched.
      return HOSTNAME_BAD_CERT_NAME;
    }
    matched = matched || cn_matches;
  }
  return matched ? HOSTNAME_MATCH : HOSTNAME_MISMATCH;
}

}  // namespace SSLhelper
