// Fuzz target for the server identity check: certificate names come from the server, and a
// certificate name is used as a pattern. The glob matcher must agree with a straightforward
// table-based matcher written here, and the certificate readers must stay inside the parsed
// certificate whatever its names hold.
//
// Input: [n1][server name: n1 bytes][n2][subject: n2 bytes][n3][pattern: n3 bytes][DER bytes]
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "transport/ssl_handler.hpp"
#include "transport/ssl_server_identity_verify.hpp"

namespace {

void check(bool ok) {
  if (!ok)
    std::abort();
}

// One pattern element.
struct Element {
  enum Kind { kStar, kAny, kSet, kLiteral } kind = kLiteral;
  unsigned char literal = 0;
  bool negate = false;
  std::vector<std::pair<unsigned char, unsigned char>> ranges;
  bool matches(unsigned char c) const {
    switch (kind) {
      case kAny:
        return true;
      case kLiteral:
        return c == literal;
      case kSet: {
        bool in = false;
        for (const auto& r : ranges)
          in = in || (c >= r.first && c <= r.second);
        return in != negate;
      }
      default:
        return false;
    }
  }
};

// Splits a pattern into elements; false when it can never match (ends inside a set, or a
// lone trailing backslash).
bool parse(const std::string& p, std::vector<Element>& out) {
  size_t i = 0;
  while (i < p.size()) {
    Element e;
    e.kind = Element::kLiteral;
    const char c = p[i];
    if (c == '*') {
      e.kind = Element::kStar;
      ++i;
    } else if (c == '?') {
      e.kind = Element::kAny;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= p.size())
        return false;
      e.literal = static_cast<unsigned char>(p[i + 1]);
      i += 2;
    } else if (c == '[') {
      e.kind = Element::kSet;
      ++i;
      if (i < p.size() && p[i] == '^') {
        e.negate = true;
        ++i;
      }
      for (;;) {
        if (i >= p.size())
          return false;
        if (p[i] == ']') {
          ++i;
          break;
        }
        auto readChar = [&](unsigned char& ch) {
          if (p[i] == '\\')
            ++i;
          if (i >= p.size())
            return false;
          ch = static_cast<unsigned char>(p[i++]);
          return true;
        };
        unsigned char lo = 0;
        if (!readChar(lo))
          return false;
        unsigned char hi = lo;
        if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
          ++i;
          if (!readChar(hi))
            return false;
        }
        e.ranges.emplace_back(lo, hi);
      }
    } else {
      e.literal = static_cast<unsigned char>(c);
      ++i;
    }
    out.push_back(std::move(e));
  }
  return true;
}

// Table: can subject[i..] be matched by elements[j..]?
int reference(const std::string& s, const std::string& p) {
  std::vector<Element> el;
  if (!parse(p, el))
    return -1;
  const size_t n = s.size(), m = el.size();
  std::vector<std::vector<char>> ok(n + 1, std::vector<char>(m + 1, 0));
  ok[n][m] = 1;
  for (size_t j = m; j-- > 0;)
    ok[n][j] = el[j].kind == Element::kStar && ok[n][j + 1];
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      if (el[j].kind == Element::kStar)
        ok[i][j] = ok[i][j + 1] || ok[i + 1][j];
      else
        ok[i][j] = el[j].matches(static_cast<unsigned char>(s[i])) && ok[i + 1][j + 1];
    }
  }
  return ok[0][0] ? 0 : -1;
}

bool take(const uint8_t*& data, size_t& size, std::string& out) {
  if (size < 1)
    return false;
  const size_t n = data[0];
  if (size < 1 + n)
    return false;
  out.assign(reinterpret_cast<const char*>(data + 1), n);
  data += 1 + n;
  size -= 1 + n;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string server, subject, pattern;
  if (!take(data, size, server) || !take(data, size, subject) || !take(data, size, pattern))
    return 0;
  // The matchers work on C strings.
  for (std::string* s : {&server, &subject, &pattern})
    s->erase(s->find('\0') == std::string::npos ? s->size() : s->find('\0'));

  const int got = is_match_wildcard(subject.c_str(), pattern.c_str());
  check(got == reference(subject, pattern));
  const int dns = is_dns_name_match(subject.c_str(), pattern.c_str());
  check(dns == 0 || dns == -1);
  const int dots = is_dns_name_match_with_trailing_dots(
      subject.c_str(), static_cast<int>(subject.size()), pattern.c_str());
  check(dots == 0 || dots == -1);
  check(dns != 0 || dots == 0);  // a plain match is also a match with the dot rules

  const unsigned char* der = data;
  X509* cert = d2i_X509(nullptr, &der, static_cast<long>(size));
  if (cert == nullptr)
    return 0;
  int count = 0;
  GENERAL_NAMES* names = get_subject_alt_names(cert, &count);
  for (int i = 0; i < count; ++i) {
    int length = -1;
    const char* name = get_dns_name(names, i, &length);
    check(name != nullptr ? length >= 0 : length == 0);
    for (int k = 0; name != nullptr && k < length; ++k)
      check(name[k] != '\0');  // never a name with a NUL byte inside
  }
  GENERAL_NAMES_free(names);
  int cnLength = -1;
  const char* cn = get_common_name(cert, &cnLength);
  for (int k = 0; cn != nullptr && k < cnLength; ++k)
    check(cn[k] != '\0');

  MIOB silent{};
  int rootDepth = 0;
  unsigned char verified = 0;
  ssl_callback_info cb{&rootDepth, "control", server.c_str(), &verified, nullptr, 1, &silent};
  const int rc = verify_server_identity(&cb, cert);
  check(rc == 0 || rc == -1);
  X509_free(cert);
  return 0;
}
