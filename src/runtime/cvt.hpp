// Address text conversions: socket addresses to and from their text forms (IPv4 dotted quads,
// IPv6 in the forms of RFC 4291 / RFC 5952 output).
//
// Failures set the engine error number (category 2, see runtime/common.hpp). Every function is
// thread-safe.
#ifndef FERRYBOX_RUNTIME_CVT_HPP
#define FERRYBOX_RUNTIME_CVT_HPP

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

// Size of a text buffer that holds any address cvt_ntop can write (with its NUL).
#define CVT_ADDRSTRLEN INET6_ADDRSTRLEN

// Writes the address of sockAddr (AF_INET or AF_INET6; the port is ignored) as text into
// `text`, which must hold CVT_ADDRSTRLEN bytes. Returns 0, or -1 with error 97 (EAFNOSUPPORT)
// for any other family or a null argument (then text, when given, is set to "").
int cvt_ntop(const struct sockaddr* sockAddr, char* text);

// When `text` is an address of `family` (AF_INET or AF_INET6), clears the socket address of
// that family at sockAddr (sizeof(sockaddr_in) or sizeof(sockaddr_in6) bytes) and fills in the
// family and the address (port 0); returns 0. Otherwise returns -1 and leaves sockAddr as it
// was (error 97 for another family, 22 for a text that is not an address of the family).
int cvt_pton(const char* text, struct sockaddr* sockAddr, int family);

// cvt_pton with AF_INET, then AF_INET6. sockAddr must hold a sockaddr_in6 (or be a
// sockaddr_storage).
int cvt_pton_ex(const char* text, struct sockaddr* sockAddr);

// The inet_ntop / inet_pton conversions with the same contracts: s_inet_ntop returns dst, or
// null (errno EAFNOSUPPORT or ENOSPC); s_inet_pton returns 1 converted, 0 not an address of
// af, -1 unsupported af.
const char* s_inet_ntop(int af, const void* src, char* dst, socklen_t size);
int s_inet_pton(int af, const char* src, void* dst);

#endif  // FERRYBOX_RUNTIME_CVT_HPP
