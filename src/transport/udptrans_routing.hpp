#pragma once
// Routing entries of a UDP transport session: which relay a connect to a named host goes
// through. An entry names a target host pattern and the relay's socket address; the first
// entry whose target matches the host name is used, and the session is then relayed.
//
// Matching (`routing_target_matches`), host names compared without case:
//   - "*" matches every host;
//   - "*.domain" matches a host whose part after its first dot is "domain";
//   - any other target matches a host equal to it, or a host that the target continues with a
//     dot ("srv" is matched by the target "srv.example.com").
// Setting an entry whose target equals (without case) the target of an entry already held
// replaces that entry; otherwise the entry is added, up to kMaxRoutingEntries.
//
// Threads: a table belongs to one session and is used under its lock.
#include <sys/socket.h>

#include <cstddef>
#include <vector>

namespace udptrans {

inline constexpr size_t kRoutingTargetSize = 128;
inline constexpr size_t kMaxRoutingEntries = 64;

struct ROUTING_INFO {
  char ri_target_host[kRoutingTargetSize];  // NUL-terminated inside the field
  sockaddr_storage ri_relay_address;        // address and port of the relay
};

// True when an entry with target `target` applies to a connect to `host`.
bool routing_target_matches(const char* target, const char* host);

class routing_table {
 public:
  // Adds or replaces an entry. Returns 0, EINVAL for an empty or unterminated target or a
  // relay address of another family than IPv4/IPv6, ENOMEM when the table is full.
  int set(const ROUTING_INFO& entry);
  // The first entry matching `host`, or nullptr.
  const ROUTING_INFO* find(const char* host) const;
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<ROUTING_INFO> entries_;
};

}  // namespace udptrans
