// Routing entries of a UDP transport session (see the header).
#include "transport/udptrans_routing.hpp"

#include <strings.h>

#include <cerrno>
#include <cstring>

namespace udptrans {

namespace {

constexpr const char* kAnyHost = "*";
constexpr const char* kAnyInDomain = "*.";

bool target_terminated(const ROUTING_INFO& entry) {
  // The field is 128 bytes; without a NUL inside it, later string calls would read past the field.
  return memchr(entry.ri_target_host, '\0', kRoutingTargetSize) != nullptr;
}

}  // namespace

bool routing_target_matches(const char* target, const char* host) {
  if (target == nullptr || host == nullptr || target[0] == '\0' || host[0] == '\0') {
    return false;
  }
  if (strcmp(target, kAnyHost) == 0) {
    return true;
  }
  const size_t anyLen = strlen(kAnyInDomain);
  // With target "*.example.com" and host "db.example.com", the text after the first dot,
  // "example.com", is compared.
  if (strncmp(target, kAnyInDomain, anyLen) == 0) {
    const char* dot = strchr(host, '.');
    return dot != nullptr && strcasecmp(dot + 1, target + anyLen) == 0;
  }
  const size_t hostLen = strlen(host);
  // The host must be a prefix of the target ending at a dot or at the end: host "srv" matches
  // "srv.example.com", but host "sr" does not.
  return strncasecmp(target, host, hostLen) == 0 &&
         (target[hostLen] == '\0' || target[hostLen] == '.');
}

int routing_table::set(const ROUTING_INFO& entry) {
  if (!target_terminated(entry) || entry.ri_target_host[0] == '\0') {
    return EINVAL;
  }
  const int family = entry.ri_relay_address.ss_family;
  if (family != AF_INET && family != AF_INET6) {
    return EINVAL;
  }
  // A replacement keeps the entry's place and is made even when the table is full, since the size
  // check comes after.
  for (ROUTING_INFO& held : entries_) {
    if (strcasecmp(held.ri_target_host, entry.ri_target_host) == 0) {
      held = entry;
      return 0;
    }
  }
  if (entries_.size() >= kMaxRoutingEntries) {
    return ENOMEM;
  }
  entries_.push_back(entry);
  return 0;
}

const ROUTING_INFO* routing_table::find(const char* host) const {
  // Entries are checked in insertion order, so an earlier "*" shadows every later entry.
  for (const ROUTING_INFO& held : entries_) {
    if (routing_target_matches(held.ri_target_host, host)) {
      return &held;
    }
  }
  return nullptr;
}

}  // namespace udptrans
