/*
 * Converts socket addresses between their binary and text forms for IPv4 and IPv6. The conversion
 * itself is done by thin inet_ntop and inet_pton wrappers, and each failure also records an error
 * number in the socket category through SetErrorNum.
 */
#include "runtime/cvt.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "runtime/common.hpp"

const char* s_inet_ntop(int af, const void* src, char* dst, socklen_t size) {
  return inet_ntop(af, src, dst, size);
}

int s_inet_pton(int af, const char* src, void* dst) {
  return inet_pton(af, src, dst);
}

// The text is emptied before any check, so a caller that ignores the return value still sees "" on
// failure.
int cvt_ntop(const struct sockaddr* sockAddr, char* text) {
  if (text != nullptr) {
    text[0] = '\0';
  }
  if (sockAddr == nullptr || text == nullptr) {
    SetErrorNum(EAFNOSUPPORT, ERRNUM_CAT_SOCKET);
    return -1;
  }
  const void* raw = nullptr;
  if (sockAddr->sa_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(sockAddr)->sin_addr;
  } else if (sockAddr->sa_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(sockAddr)->sin6_addr;
  } else {
    SetErrorNum(EAFNOSUPPORT, ERRNUM_CAT_SOCKET);
    return -1;
  }
  // The buffer is assumed to hold CVT_ADDRSTRLEN bytes. inet_ntop's errno becomes the recorded
  // error.
  if (s_inet_ntop(sockAddr->sa_family, raw, text, CVT_ADDRSTRLEN) == nullptr) {
    text[0] = '\0';
    SetErrorNum(errno, ERRNUM_CAT_SOCKET);
    return -1;
  }
  return 0;
}

int cvt_pton(const char* text, struct sockaddr* sockAddr, int family) {
  if (family != AF_INET && family != AF_INET6) {
    SetErrorNum(EAFNOSUPPORT, ERRNUM_CAT_SOCKET);
    return -1;
  }
  if (text == nullptr || sockAddr == nullptr) {
    SetErrorNum(EINVAL, ERRNUM_CAT_SOCKET);
    return -1;
  }
  if (family == AF_INET) {
    in_addr addr{};
    if (s_inet_pton(AF_INET, text, &addr) != 1) {
      SetErrorNum(EINVAL, ERRNUM_CAT_SOCKET);
      return -1;
    }
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_addr = addr;
    // Only sizeof(sockaddr_in) bytes are written, so any larger buffer behind sockAddr keeps its
    // remaining bytes.
    memcpy(sockAddr, &out, sizeof(out));
    return 0;
  }
  in6_addr addr{};
  if (s_inet_pton(AF_INET6, text, &addr) != 1) {
    SetErrorNum(EINVAL, ERRNUM_CAT_SOCKET);
    return -1;
  }
  sockaddr_in6 out{};
  out.sin6_family = AF_INET6;
  out.sin6_addr = addr;
  memcpy(sockAddr, &out, sizeof(out));
  return 0;
}

// IPv4 is tried first, so dotted text is always stored as AF_INET. Only text that fails as IPv4 is
// parsed as IPv6, which writes a full sockaddr_in6.
int cvt_pton_ex(const char* text, struct sockaddr* sockAddr) {
  if (cvt_pton(text, sockAddr, AF_INET) == 0) {
    return 0;
  }
  return cvt_pton(text, sockAddr, AF_INET6);
}
