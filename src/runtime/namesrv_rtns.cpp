/*
 * Resolves host names and keeps the lists of names and addresses that mean "this host". A
 * process-wide State, guarded by its mutex, holds the lists, configuration paths, cached DNS
 * domain and an optional host-name routine. nsInit and nsTerm are reference-counted and create and
 * destroy hostNamesListLock, which serialises list rebuilds and the NetBIOS socket. gethostinfo
 * handles literals, then getaddrinfo with retries, then an optional NetBIOS broadcast.
 * loadLocalHostInfo gathers interface, host-name, cluster, DNS and reverse-lookup results into
 * local lists and swaps them in, and isLocalHost checks a name or address against them.
 */
#include "runtime/namesrv_rtns.hpp"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ctype.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <resolv.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "runtime/common.hpp"
#include "runtime/cvt.hpp"

// Remains THREADS_NONE until nsInit succeeds. In that state ListLock proceeds without locking.
LOCK_ID hostNamesListLock = THREADS_NONE;

namespace {

constexpr const char* kDefaultResolvConf = "/etc/resolv.conf";
constexpr const char* kDefaultClusterConf = "/etc/cluster/cluster.conf";
constexpr size_t kResolvLineMax = 158;
constexpr size_t kClusterLineMax = 1023;
constexpr unsigned short kNetbiosPort = 137;
constexpr size_t kNetbiosQuerySize = 50;

// Lists and settings. `state.mutex` is held only for short copies and swaps.
struct State {
  // Guards every field below. Slow work such as file reads and look-ups runs on copies outside
  // this mutex.
  std::mutex mutex;
  // Counts nested nsInit calls. Only the call that drops it to zero tears the service down.
  int initCount = 0;
  std::vector<std::string> names;
  std::vector<std::string> addrs;
  bool loaded = false;
  // The getustimer reading taken when the lists were last built. loadLocalHostInfo compares its
  // age against the caller's interval.
  int64_t loadedAtUs = 0;
  std::string resolvPath = kDefaultResolvConf;
  std::string clusterPath = kDefaultClusterConf;
  // Cleared whenever the resolv.conf path changes, so getdnsdomain rereads the file.
  bool domainKnown = false;
  std::string domain;
  NS_HOSTNAME_RTN hostNameRtn = nullptr;
};

State& state() {
  static State* s = new State();  // never destroyed: detached threads may outlive main
  return *s;
}

// NetBIOS fallback state, used only under hostNamesListLock (or nsTerm).
struct NetbiosState {
  bool initTried = false;
  int socket = -1;
  std::vector<std::string> broadcastAddrs;
};

NetbiosState& netbios() {
  static NetbiosState* s = new NetbiosState();
  return *s;
}

// Atomic, so gethostinfo can read it without taking either lock.
std::atomic<bool> netbiosOn{false};

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& ch : out) {
    ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  }
  return out;
}

// True when `name` is a case-insensitive prefix of `listed`. A name longer than the listed one
// never matches.
bool iequalsPrefix(std::string_view listed, std::string_view name) {
  if (name.size() > listed.size()) {
    return false;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    if (tolower(static_cast<unsigned char>(listed[i])) !=
        tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

// Takes hostNamesListLock when the name service is started; releases it on destruction.
class ListLock {
 public:
  ListLock() {
    if (hostNamesListLock == THREADS_NONE) {
      ok_ = true;
      return;
    }
    // ok() is true only when the wait reports THREAD_WAIT_DONE. Callers must check it and give up
    // otherwise.
    held_ = wait_for_lock(hostNamesListLock, -1) == THREAD_WAIT_DONE;
    ok_ = held_;
  }
  ~ListLock() {
    if (held_) {
      release_lock(hostNamesListLock);
    }
  }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;
  bool ok() const { return ok_; }

 private:
  bool held_ = false;
  bool ok_ = false;
};

bool canCreateSocket(int family, int sockType) {
  // Probes whether the family can be used. A sockType of 0 is probed as SOCK_STREAM, and the
  // socket is closed at once.
  const int fd = socket(family, (sockType == 0 ? SOCK_STREAM : sockType) | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  close(fd);
  return true;
}

void setPort(sockaddr_storage* ss, unsigned short port) {
  if (ss->ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(ss)->sin_port = htons(port);
  } else if (ss->ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(ss)->sin6_port = htons(port);
  }
}

// Compares address and port, plus the scope id for IPv6. Any family other than AF_INET is compared
// as IPv6.
bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) {
    return false;
  }
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_addr.s_addr == y.sin_addr.s_addr && x.sin_port == y.sin_port;
  }
  const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  return memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0 &&
         x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id;
}

uint16_t randomTxid() {
  uint16_t value = 0;
  while (getrandom(&value, sizeof(value), 0) != static_cast<ssize_t>(sizeof(value))) {
    if (errno != EINTR) {
      // No random source at all: the query is not sent (see netbiosLookup).
      return 0xFFFF;
    }
  }
  // Clearing the top bit keeps ids in 0..0x7FFF, so 0xFFFF can never be a real id and serves as
  // the failure mark.
  return static_cast<uint16_t>(value & 0x7FFF);
}

int64_t monotonicMs() {
  int64_t us = 0;
  // Divides the microsecond reading by 1000.
  getustimer(&us);
  return us / 1000;
}

// Once per process: the NetBIOS socket and the broadcast addresses of the IPv4 interfaces.
void netbiosInit(NetbiosState& nb) {
  if (nb.initTried) {
    return;
  }
  // Set before anything can fail, so a failed setup is not retried until nsTerm resets the state.
  nb.initTried = true;
  nb.socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (nb.socket < 0) {
    return;
  }
  const int one = 1;
  setsockopt(nb.socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  setsockopt(nb.socket, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  bind(nb.socket, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return;
  }
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET ||
        !(it->ifa_flags & IFF_BROADCAST) || it->ifa_broadaddr == nullptr) {
      continue;
    }
    const auto* addr = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    // Skips interfaces whose address has a first octet of 0.
    if ((ntohl(addr->sin_addr.s_addr) >> 24) == 0) {
      continue;
    }
    char text[CVT_ADDRSTRLEN];
    // Only broadcast addresses whose text fits NS_MAX_NAME are kept. Duplicates from several
    // interfaces are listed once.
    if (cvt_ntop(it->ifa_broadaddr, text) != 0 || strlen(text) > NS_MAX_NAME) {
      continue;
    }
    bool seen = false;
    for (const auto& known : nb.broadcastAddrs) {
      seen = seen || known == text;
    }
    if (!seen) {
      nb.broadcastAddrs.emplace_back(text);
    }
  }
  freeifaddrs(list);
}

// The NetBIOS last resort: broadcast a name query and wait for an answer that echoes it.
bool netbiosLookup(const char* hostName, int retries, int delayMs, in_addr* out) {
  // Holding the list lock keeps concurrent look-ups from reading each other's replies on the
  // shared socket.
  ListLock lock;
  if (!lock.ok()) {
    return false;
  }
  NetbiosState& nb = netbios();
  netbiosInit(nb);
  if (nb.socket < 0 || nb.broadcastAddrs.empty()) {
    return false;
  }
  unsigned char encoded[32];
  nbns_encode_name(hostName, encoded);
  unsigned char answer[1500];
  // Runs retries+1 rounds. Each round uses a fresh id, so a late reply to an earlier round fails
  // the id check.
  for (int attempt = 0; attempt <= retries; ++attempt) {
    const uint16_t txid = randomTxid();
    if (txid == 0xFFFF) {
      return false;
    }
    unsigned char query[kNetbiosQuerySize];
    nbns_build_query(hostName, txid, query);
    for (const auto& text : nb.broadcastAddrs) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kNetbiosPort);
      if (inet_pton(AF_INET, text.c_str(), &to.sin_addr) != 1) {
        continue;
      }
      sendto(nb.socket, query, sizeof(query), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
             sizeof(to));
    }
    // With a delay of 0 or less the poll does not wait, so only replies already queued are read.
    const int64_t deadline = monotonicMs() + (delayMs > 0 ? delayMs : 0);
    for (;;) {
      const int64_t left = deadline - monotonicMs();
      pollfd pfd{nb.socket, POLLIN, 0};
      // Replies that do not parse as the expected answer do not end the wait. The loop keeps
      // reading until the deadline passes.
      const int ready = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready <= 0) {
        break;
      }
      const ssize_t got = recv(nb.socket, answer, sizeof(answer), MSG_DONTWAIT);
      if (got > 0 && nbns_parse_answer(answer, static_cast<size_t>(got), txid, encoded, out) == 1) {
        return true;
      }
    }
  }
  return false;
}

// Reads one line at a time, keeping at most `limit` characters of each.
bool readLine(std::ifstream& in, std::string& line, size_t limit) {
  if (!std::getline(in, line)) {
    return false;
  }
  if (line.size() > limit) {
    // Longer lines are cut rather than skipped, so a keyword at the start of an over-long line is
    // still seen.
    line.resize(limit);
  }
  return true;
}

bool isLoopbackText(const char* text) {
  sockaddr_storage ss{};
  if (cvt_pton(text, reinterpret_cast<sockaddr*>(&ss), AF_INET) == 0) {
    // Loopback means any 127.x.x.x address, ::1, or an IPv4-mapped 127 address.
    return (ntohl(reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr) >> 24) == 127;
  }
  if (cvt_pton(text, reinterpret_cast<sockaddr*>(&ss), AF_INET6) == 0) {
    const in6_addr& a = reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

// The name a literal address resolves back to (name required), or "".
std::string reverseName(const char* text) {
  sockaddr_storage ss{};
  if (cvt_pton_ex(text, reinterpret_cast<sockaddr*>(&ss)) != 0) {
    return {};
  }
  const socklen_t len = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof(host), nullptr, 0,
                  NI_NAMEREQD) != 0) {
    return {};
  }
  return host;
}

// --- DNS message parsing ---------------------------------------------------------------

uint16_t get16(const unsigned char* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t get32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Expands the (possibly compressed) name at `pos`. `*next` receives the offset just after the
// name's inline part, which must end at or before `limit`. Every compression pointer must
// point strictly backwards (which rules out loops); labels are at most 63 bytes and the whole
// name at most 255. Returns false on any malformation.
bool expandName(const unsigned char* msg, size_t length, size_t pos, size_t limit,
                std::string* text, size_t* next) {
  text->clear();
  // Starts at 1 for the final zero-length root label. Each label adds its length plus one, and a
  // total above 255 fails.
  size_t wire = 1;  // bytes of the uncompressed wire form, counting the root label
  bool jumped = false;
  size_t cursor = pos;
  size_t boundary = limit;  // the inline part must end here
  for (;;) {
    if (cursor >= boundary || cursor >= length) {
      return false;
    }
    const unsigned char len = msg[cursor];
    if ((len & 0xC0) == 0xC0) {
      if (cursor + 1 >= boundary || cursor + 1 >= length) {
        return false;
      }
      // The low 14 bits give the offset from the message start. For example, bytes C0 0C point to
      // offset 12, where the first question's name begins.
      const size_t target = (static_cast<size_t>(len & 0x3F) << 8) | msg[cursor + 1];
      if (!jumped) {
        *next = cursor + 2;
        jumped = true;
      }
      if (target >= cursor) {
        return false;  // forward or self pointer: a loop or garbage
      }
      // Labels reached through the pointer must lie wholly before it. This, together with the
      // backward-only rule, bounds the walk.
      boundary = cursor;  // the labels reached through the pointer lie before it
      cursor = target;
      continue;
    }
    if ((len & 0xC0) != 0) {
      return false;  // extended label types are not supported
    }
    if (len == 0) {
      if (!jumped) {
        *next = cursor + 1;
      }
      break;
    }
    if (cursor + 1 + len > boundary || cursor + 1 + len > length) {
      return false;
    }
    wire += 1u + len;
    if (wire > 255) {
      return false;
    }
    if (!text->empty()) {
      text->push_back('.');
    }
    for (size_t i = 0; i < len; ++i) {
      const unsigned char ch = msg[cursor + 1 + i];
      // Dots and backslashes inside a label are escaped, and non-printing bytes become a backslash
      // with three decimal digits (0x0A gives "\010"), so the dotted text cannot be misread.
      if (ch == '.' || ch == '\\') {
        text->push_back('\\');
        text->push_back(static_cast<char>(ch));
      } else if (ch <= 0x20 || ch >= 0x7F) {
        char escaped[5];
        snprintf(escaped, sizeof(escaped), "\\%03u", ch);
        text->append(escaped);
      } else {
        text->push_back(static_cast<char>(ch));
      }
    }
    cursor += 1u + len;
  }
  if (text->empty()) {
    *text = ".";
  }
  return true;
}

nsRecord* makeRecord(const std::string& name, int type, unsigned int ttl, const unsigned char* data,
                     size_t dataLength) {
  // One calloc holds the record, the name with its NUL, and the data with an extra NUL. A single
  // free releases everything, which nsRecordListFree relies on.
  const size_t bytes = sizeof(nsRecord) + name.size() + 1 + dataLength + 1;
  auto* record = static_cast<nsRecord*>(calloc(1, bytes));
  if (record == nullptr) {
    return nullptr;
  }
  auto* tail = reinterpret_cast<unsigned char*>(record + 1);
  record->nsName = reinterpret_cast<char*>(tail);
  memcpy(record->nsName, name.c_str(), name.size() + 1);
  record->nsData = tail + name.size() + 1;
  memcpy(record->nsData, data, dataLength);
  record->nsData[dataLength] = 0;
  record->nsType = type;
  record->nsDataLength = static_cast<int>(dataLength);
  record->nsTimeToLive = ttl;
  record->nsSection = 1;
  return record;
}

bool isNameType(int type) {
  switch (type) {
    case NS_TYPE_NS:
    case NS_TYPE_MD:
    case NS_TYPE_MF:
    case NS_TYPE_CNAME:
    case NS_TYPE_MB:
    case NS_TYPE_MG:
    case NS_TYPE_PTR:
      return true;
    default:
      return false;
  }
}

}  // namespace

int ns_lookup_error(int rc, int savedErrno) {
  switch (rc) {
    case EAI_SYSTEM:
      // EAI_SYSTEM reports the errno saved right after the failing call, falling back to EINVAL
      // when errno was 0. Codes not listed also become EINVAL.
      return savedErrno != 0 ? savedErrno : EINVAL;
    case EAI_MEMORY:
      return ENOMEM;
    case EAI_FAMILY:
      // 96 is returned as given and is not mapped to any named code here.
      return 96;
    case EAI_NODATA:
      return NSERR_NO_DATA;
    case EAI_FAIL:
      return NSERR_NO_RECOVERY;
    case EAI_AGAIN:
      return NSERR_TRY_AGAIN;
    case EAI_NONAME:
      return NSERR_HOST_NOT_FOUND;
    default:
      return EINVAL;
  }
}

// --- pure parts -------------------------------------------------------------------------

nsRecord* ns_parse_answer(const unsigned char* msg, size_t length) {
  if (msg == nullptr || length < 12) {
    return nullptr;
  }
  // qdCount sits at offset 4 and anCount at offset 6 of the 12-byte header. Questions are skipped
  // as a name plus four bytes of type and class.
  const unsigned qdCount = get16(msg + 4);
  const unsigned anCount = get16(msg + 6);
  size_t pos = 12;
  std::string name;
  for (unsigned i = 0; i < qdCount; ++i) {
    size_t next = 0;
    if (!expandName(msg, length, pos, length, &name, &next) || next + 4 > length) {
      return nullptr;
    }
    pos = next + 4;
  }
  nsRecord* head = nullptr;
  nsRecord** tail = &head;
  auto fail = [&head]() -> nsRecord* {
    nsRecordListFree(head);
    return nullptr;
  };
  for (unsigned i = 0; i < anCount; ++i) {
    size_t next = 0;
    // Each answer is a name followed by 10 fixed bytes: type, class, TTL and data length.
    if (!expandName(msg, length, pos, length, &name, &next) || next + 10 > length) {
      return fail();
    }
    const int type = get16(msg + next);
    const int klass = get16(msg + next + 2);
    const uint32_t ttl = get32(msg + next + 4);
    const size_t rdLength = get16(msg + next + 8);
    const size_t rdata = next + 10;
    if (rdata + rdLength > length) {
      return fail();
    }
    // The position advances before the type is examined, so skipped records do not desynchronise
    // the records that follow.
    pos = rdata + rdLength;
    nsRecord* record = nullptr;
    if (type == NS_TYPE_A) {
      if (klass != C_IN) {
        continue;
      }
      // An IN-class A record must carry exactly four data bytes. Any other length fails the whole
      // parse instead of skipping the record.
      if (rdLength != 4) {
        return fail();
      }
      record = makeRecord(name, type, ttl, msg + rdata, rdLength);
    } else if (isNameType(type)) {
      std::string target;
      size_t after = 0;
      // Name-type data must expand to a name that ends exactly at the end of its data.
      if (rdLength == 0 || !expandName(msg, length, rdata, rdata + rdLength, &target, &after) ||
          after != rdata + rdLength) {
        return fail();
      }
      record = makeRecord(name, type, ttl, reinterpret_cast<const unsigned char*>(target.c_str()),
                          target.size());
    } else {
      // Types other than A and the name types are skipped without producing a record.
      continue;
    }
    if (record == nullptr) {
      return fail();
    }
    *tail = record;
    tail = &record->nsNext;
  }
  return head;
}

void nsRecordListFree(nsRecord* list) {
  while (list != nullptr) {
    nsRecord* next = list->nsNext;
    free(list);
    list = next;
  }
}

// Names are stored in lower case, and a shorter name that is a dot-bounded prefix of a longer one
// is covered by it. For example, with "host" listed, adding "host.example.com" replaces it. Adding
// "HOST" afterwards changes nothing. Returns 1 only when the list changed.
int ns_add_name(std::vector<std::string>& names, std::string_view name) {
  if (name.empty() || name.size() > NS_MAX_NAME) {
    return 0;
  }
  const std::string added = lower(name);
  for (auto& listed : names) {
    // The new name is a listed one, or a prefix of one ending at a dot: nothing to add.
    if (listed.size() >= added.size() && iequalsPrefix(listed, added) &&
        (listed.size() == added.size() || listed[added.size()] == '.')) {
      return 0;
    }
    // A listed name is a prefix of the new one ending at a dot: the longer name replaces it.
    if (added.size() > listed.size() && iequalsPrefix(added, listed) &&
        added[listed.size()] == '.') {
      listed = added;
      return 1;
    }
  }
  names.push_back(added);
  return 1;
}

int ns_add_addr(std::vector<std::string>& addrs, std::string_view addr) {
  // Addresses are compared as exact text, so callers pass text produced by cvt_ntop to keep one
  // form per address.
  if (addr.empty() || addr.size() > NS_MAX_NAME) {
    return 0;
  }
  for (const auto& listed : addrs) {
    if (listed == addr) {
      return 0;
    }
  }
  addrs.emplace_back(addr);
  return 1;
}

void nbns_encode_name(const char* hostName, unsigned char out[32]) {
  unsigned char raw[16];
  // The name is padded with spaces to 15 characters, and byte 16 is set to zero. Copying stops at
  // the first dot and upper-cases each character.
  memset(raw, ' ', 15);
  raw[15] = 0x00;
  for (size_t i = 0; i < 15 && hostName != nullptr && hostName[i] != '\0' && hostName[i] != '.';
       ++i) {
    raw[i] = static_cast<unsigned char>(toupper(static_cast<unsigned char>(hostName[i])));
  }
  // Each byte becomes two letters, 'A' plus its high nibble and 'A' plus its low nibble. For
  // example, 'A' (0x41) becomes "EB" and a space (0x20) becomes "CA".
  for (size_t i = 0; i < 16; ++i) {
    out[2 * i] = static_cast<unsigned char>('A' + (raw[i] >> 4));
    out[2 * i + 1] = static_cast<unsigned char>('A' + (raw[i] & 0x0F));
  }
}

size_t nbns_build_query(const char* hostName, uint16_t txid, unsigned char out[50]) {
  memset(out, 0, kNetbiosQuerySize);
  out[0] = static_cast<unsigned char>(txid >> 8);
  out[1] = static_cast<unsigned char>(txid & 0xFF);
  out[2] = 0x01;  // recursion desired
  out[3] = 0x10;  // broadcast
  out[5] = 1;     // one question
  // The name length byte 0x20 (32) comes before the 32 encoded letters at offsets 13 to 44.
  out[12] = 0x20;
  nbns_encode_name(hostName, out + 13);
  out[45] = 0x00;  // end of name
  out[47] = 0x20;  // type NB
  out[49] = 0x01;  // class IN
  return kNetbiosQuerySize;
}

int nbns_parse_answer(const unsigned char* data, size_t length, uint16_t txid,
                      const unsigned char encodedName[32], struct in_addr* addr) {
  if (data == nullptr || length <= 61 || encodedName == nullptr) {
    return 0;
  }
  const uint16_t flags = get16(data + 2);
  // Requires the reply bit 0x8000 to be set and the bits under 0x7800, 0x0010 and 0x000F to be
  // clear. Anything else is not accepted as a positive answer.
  if (!(flags & 0x8000) || (flags & 0x7800) != 0 || (flags & 0x0010) != 0 ||
      (flags & 0x000F) != 0) {
    return 0;
  }
  // The id must match the query, the question count must be zero and there must be at least one
  // answer.
  if (get16(data) != txid || get16(data + 4) != 0 || get16(data + 6) < 1) {
    return 0;
  }
  const size_t nameLength = data[12];
  if (nameLength < 1 || nameLength > 32) {
    return 0;
  }
  // The answer must name exactly what was asked.
  if (nameLength != 32 || memcmp(data + 13, encodedName, 32) != 0 || data[13 + 32] != 0) {
    return 0;
  }
  // Name length byte, 32 letters and the terminator bring the offset to 46. Type, class and TTL
  // follow, so the data length sits at offset 54.
  const size_t afterName = 13 + nameLength + 1;  // type, class, TTL, data length follow
  const size_t rdLengthAt = afterName + 8;
  if (rdLengthAt + 2 > length) {
    return 0;
  }
  const size_t rdLength = get16(data + rdLengthAt);
  const size_t rdata = rdLengthAt + 2;
  // At least six data bytes are required. The address is read after the first two, which hold the
  // flags that come before each address.
  if (rdLength <= 5 || rdata + rdLength > length) {
    return 0;
  }
  if (addr != nullptr) {
    memcpy(&addr->s_addr, data + rdata + 2, 4);
  }
  return 1;
}

// --- settings ---------------------------------------------------------------------------

void ns_set_netbios_fallback(int on) {
  netbiosOn.store(on != 0);
}

void ns_set_resolv_conf_path(const char* path) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  // A null path restores the default. The cached domain is dropped so the next getdnsdomain reads
  // the new file.
  s.resolvPath = path != nullptr ? path : kDefaultResolvConf;
  s.domainKnown = false;
  s.domain.clear();
}

void ns_set_cluster_conf_path(const char* path) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.clusterPath = path != nullptr ? path : kDefaultClusterConf;
}

void ns_set_localhostname_rtn(NS_HOSTNAME_RTN rtn) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.hostNameRtn = rtn;
}

std::vector<std::string> ns_get_local_names(void) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.names;
}

std::vector<std::string> ns_get_local_addrs(void) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.addrs;
}

// --- service ----------------------------------------------------------------------------

int nsInit(void) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  // Later calls only add to the count. The lock and resolver are set up once, and a failed first
  // call leaves the count at zero so the next call tries again.
  if (s.initCount > 0) {
    ++s.initCount;
    return 1;
  }
  const LOCK_ID lock = create_lock(0);
  if (lock == THREADS_NONE) {
    return 0;
  }
  if (res_init() != 0) {
    destroy_lock(lock);
    return 0;
  }
  hostNamesListLock = lock;
  s.initCount = 1;
  return 1;
}

void nsTerm(void) {
  State& s = state();
  LOCK_ID lock = THREADS_NONE;
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    // A call without a matching nsInit returns immediately. Only the last matching call clears the
    // lists and detaches the lock.
    if (s.initCount == 0 || --s.initCount > 0) {
      return;
    }
    s.names.clear();
    s.addrs.clear();
    s.loaded = false;
    lock = hostNamesListLock;
    hostNamesListLock = THREADS_NONE;
  }
  NetbiosState& nb = netbios();
  if (nb.socket >= 0) {
    close(nb.socket);
  }
  // Resetting initTried lets the next lookup after nsInit rebuild the socket and broadcast list.
  nb = NetbiosState{};
  if (lock != THREADS_NONE) {
    // Destroyed after the mutex is released, once hostNamesListLock already reads THREADS_NONE, so
    // new ListLocks no longer wait on it.
    destroy_lock(lock);
  }
}

int gethostinfo(const char* hostName, int family, unsigned short port, int sockType,
                int lookupRetries, int retryDelayMsecs, struct sockaddr_storage* sockAddrArray,
                int arraySize) {
  if (hostName == nullptr || hostName[0] == '\0' || sockAddrArray == nullptr || arraySize < 1) {
    SetErrorNum(EINVAL, ERRNUM_CAT_SOCKET);
    return 0;
  }
  // A literal address needs no look-up.
  for (int literalFamily : {AF_INET, AF_INET6}) {
    sockaddr_storage ss{};
    if (cvt_pton(hostName, reinterpret_cast<sockaddr*>(&ss), literalFamily) != 0) {
      continue;
    }
    // Family 0 accepts either literal family. A literal of the other family is refused rather than
    // looked up.
    if (family != 0 && family != literalFamily) {
      SetErrorNum(EAFNOSUPPORT, ERRNUM_CAT_SOCKET);
      return 0;
    }
    if (!canCreateSocket(literalFamily, sockType)) {
      SetErrorNum(errno, ERRNUM_CAT_SOCKET);
      return 0;
    }
    setPort(&ss, port);
    sockAddrArray[0] = ss;
    return 1;
  }

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = sockType;
  // The port is passed as numeric text, and AI_NUMERICSERV keeps getaddrinfo from resolving it as
  // a service name.
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  addrinfo* results = nullptr;
  int rc = 0;
  int savedErrno = 0;
  for (int attempt = 0;; ++attempt) {
    errno = 0;
    rc = getaddrinfo(hostName, service.c_str(), &hints, &results);
    savedErrno = errno;
    // Only EAI_AGAIN is retried. With lookupRetries 2 there are at most three calls, with
    // retryDelayMsecs waited between them.
    if (rc != EAI_AGAIN || attempt >= lookupRetries) {
      break;
    }
    if (retryDelayMsecs >= 1) {
      delay_thread(retryDelayMsecs);
    }
  }
  if (rc != 0) {
    // The broadcast fallback applies only when it is switched on, sockType is between 0 and 2, and
    // IPv4 is acceptable.
    if (netbiosOn.load() && sockType >= 0 && sockType <= 2 && (family == 0 || family == AF_INET)) {
      in_addr found{};
      if (netbiosLookup(hostName, lookupRetries, retryDelayMsecs, &found)) {
        if (!canCreateSocket(AF_INET, sockType)) {
          SetErrorNum(errno, ERRNUM_CAT_SOCKET);
          return 0;
        }
        sockaddr_storage ss{};
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_addr = found;
        in->sin_port = htons(port);
        sockAddrArray[0] = ss;
        return 1;
      }
    }
    // The error comes from the getaddrinfo result, even when the NetBIOS attempt also ran.
    SetErrorNum(ns_lookup_error(rc, savedErrno), ERRNUM_CAT_SOCKET);
    return 0;
  }
  int count = 0;
  int socketError = 0;
  for (addrinfo* it = results; it != nullptr && count < arraySize; it = it->ai_next) {
    if ((it->ai_family != AF_INET && it->ai_family != AF_INET6) || it->ai_addr == nullptr ||
        it->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    // Families that cannot open a socket of the requested type are skipped. The last such errno is
    // reported if nothing usable remains.
    if (!canCreateSocket(it->ai_family, sockType)) {
      socketError = errno;
      continue;
    }
    sockaddr_storage ss{};
    memcpy(&ss, it->ai_addr, it->ai_addrlen);
    setPort(&ss, port);
    bool repeat = false;
    // getaddrinfo may list the same address once per protocol. Only the first copy, compared with
    // its port applied, is kept.
    for (int i = 0; i < count && !repeat; ++i) {
      repeat = sameAddress(sockAddrArray[i], ss);
    }
    if (!repeat) {
      sockAddrArray[count++] = ss;
    }
  }
  freeaddrinfo(results);
  if (count == 0) {
    // With no usable entry the error is the last socket errno, else EADDRNOTAVAIL, and 0 is
    // returned.
    SetErrorNum(socketError != 0 ? socketError : EADDRNOTAVAIL, ERRNUM_CAT_SOCKET);
  }
  return count;
}

int getdnsdomain(char* dnsSuffix, int* suffixSize) {
  if (suffixSize == nullptr) {
    return 0;
  }
  State& s = state();
  std::string domain;
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    if (!s.domainKnown) {
      std::ifstream in(s.resolvPath);
      std::string line;
      bool found = false;
      std::string candidate;
      // Each "domain" line replaces the previous candidate, so the last one in the file wins.
      while (readLine(in, line, kResolvLineMax)) {
        if (line.compare(0, 6, "domain") != 0 || line.size() < 7 ||
            !isspace(static_cast<unsigned char>(line[6]))) {
          continue;
        }
        size_t start = 7;
        while (start < line.size() && isspace(static_cast<unsigned char>(line[start]))) {
          ++start;
        }
        size_t end = start;
        while (end < line.size() && !isspace(static_cast<unsigned char>(line[end]))) {
          ++end;
        }
        found = true;
        candidate = line.substr(start, end - start);
      }
      // A domain that does not fit the 127-character limit counts as none.
      if (found && !candidate.empty() && candidate.size() <= NS_MAX_NAME) {
        s.domain = lower(candidate);
        s.domainKnown = true;
      }
    }
    // A missing file, no domain line or an over-long value leaves the domain unknown. The file is
    // then read again on the next call.
    if (!s.domainKnown) {
      return 0;
    }
    domain = s.domain;
  }
  const int length = static_cast<int>(domain.size());
  // Size protocol: when the buffer is null or too small, *suffixSize receives the size needed
  // including the NUL, and 0 is returned. On success it receives the length without the NUL. For
  // example, "example.com" needs 12 and returns 11.
  if (dnsSuffix == nullptr || *suffixSize < length + 1) {
    *suffixSize = length + 1;
    return 0;
  }
  memcpy(dnsSuffix, domain.c_str(), domain.size() + 1);
  *suffixSize = length;
  return 1;
}

int ns_default_localhostname(char* name, int size) {
  if (name == nullptr || size < 1) {
    return 0;
  }
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') {
    name[0] = '\0';
    return 0;
  }
  std::string full = host;
  // A dotless name gets the DNS domain appended. For example, "node1" with domain "example.com"
  // becomes "node1.example.com".
  if (full.find('.') == std::string::npos) {
    char domain[NS_MAX_NAME + 1];
    int domainSize = sizeof(domain);
    if (getdnsdomain(domain, &domainSize) == 1) {
      full += '.';
      full += domain;
    }
  }
  // The result is cut to size-1 characters, and the call still returns 1.
  const size_t copy = std::min(full.size(), static_cast<size_t>(size - 1));
  memcpy(name, full.data(), copy);
  name[copy] = '\0';
  return 1;
}

int getlocalhostname(char* hostName) {
  if (hostName == nullptr) {
    return 0;
  }
  NS_HOSTNAME_RTN rtn;
  {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // The routine is chosen under the mutex but called outside it, so a slow routine does not
    // block other users of State.
    rtn = s.hostNameRtn != nullptr ? s.hostNameRtn : ns_default_localhostname;
  }
  hostName[0] = '\0';
  if (rtn(hostName, NS_LOCALHOSTNAME_SIZE) != 1) {
    hostName[0] = '\0';
    return 0;
  }
  // Forces termination in case the routine filled the whole buffer.
  hostName[NS_LOCALHOSTNAME_SIZE - 1] = '\0';
  return hostName[0] != '\0' ? 1 : 0;
}

int getlocalhostaddr(int family, unsigned short port, struct sockaddr_storage* hostAddr) {
  if (hostAddr == nullptr) {
    SetErrorNum(EINVAL, ERRNUM_CAT_SOCKET);
    return 0;
  }
  char name[NS_LOCALHOSTNAME_SIZE];
  if (getlocalhostname(name) != 1) {
    SetErrorNum(NSERR_HOST_NOT_FOUND, ERRNUM_CAT_SOCKET);
    return 0;
  }
  sockaddr_storage found[16];
  // Takes the first of at most 16 addresses, using a stream socket type, 2 retries and 100 ms
  // delays.
  if (gethostinfo(name, family, port, SOCK_STREAM, 2, 100, found, 16) < 1) {
    return 0;  // the look-up's error, or 99 when no address was usable
  }
  *hostAddr = found[0];
  return 1;
}

int getclustername(char* clusterName) {
  if (clusterName == nullptr) {
    return 0;
  }
  clusterName[0] = '\0';
  std::string path;
  {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    path = s.clusterPath;
  }
  std::ifstream in(path);
  std::string line;
  bool inResources = false;
  // Only addresses inside a <resources> block count. Each <ip address" tag on a line is examined,
  // reading the text between the next pair of double quotes.
  while (readLine(in, line, kClusterLineMax)) {
    if (!inResources) {
      if (line.find("<resources>") == std::string::npos) {
        continue;
      }
      inResources = true;
    }
    // A closing tag on a line without an address closes the block at once. A line holding both is
    // scanned first and closes the block below.
    if (line.find("</resources>") != std::string::npos &&
        line.find("<ip address") == std::string::npos) {
      inResources = false;
      continue;
    }
    size_t at = line.find("<ip address");
    while (at != std::string::npos) {
      const size_t open = line.find('"', at);
      const size_t close = open == std::string::npos ? open : line.find('"', open + 1);
      if (close == std::string::npos) {
        break;
      }
      const std::string value = line.substr(open + 1, close - open - 1);
      sockaddr_storage ss{};
      // The first non-loopback literal that has a reverse name shorter than NS_CLUSTERNAME_SIZE
      // wins. Others are passed over.
      if (cvt_pton_ex(value.c_str(), reinterpret_cast<sockaddr*>(&ss)) == 0 &&
          !isLoopbackText(value.c_str())) {
        const std::string name = reverseName(value.c_str());
        if (!name.empty() && name.size() < NS_CLUSTERNAME_SIZE) {
          memcpy(clusterName, name.c_str(), name.size() + 1);
          return 1;
        }
      }
      at = line.find("<ip address", close);
    }
    if (line.find("</resources>") != std::string::npos) {
      inResources = false;
    }
  }
  return 0;
}

nsRecord* nsQuery(const char* name, int type) {
  // Only A queries are accepted. Any other type fails with EINVAL.
  if (name == nullptr || name[0] == '\0' || type != NS_TYPE_A) {
    SetErrorNum(EINVAL, ERRNUM_CAT_SOCKET);
    return nullptr;
  }
  struct __res_state rs;
  memset(&rs, 0, sizeof(rs));
  // A private resolver state per call keeps concurrent queries from sharing resolver data.
  if (res_ninit(&rs) != 0) {
    SetErrorNum(NSERR_NO_RECOVERY, ERRNUM_CAT_SOCKET);
    return nullptr;
  }
  std::vector<unsigned char> answer(65536);
  const int length =
      res_nquery(&rs, name, C_IN, type, answer.data(), static_cast<int>(answer.size()));
  // The resolver's error is read before res_nclose and mapped to the service's own codes.
  const int herr = rs.res_h_errno;
  res_nclose(&rs);
  if (length < 0) {
    switch (herr) {
      case HOST_NOT_FOUND:
        SetErrorNum(NSERR_HOST_NOT_FOUND, ERRNUM_CAT_SOCKET);
        break;
      case TRY_AGAIN:
        SetErrorNum(NSERR_TRY_AGAIN, ERRNUM_CAT_SOCKET);
        break;
      case NO_DATA:
        SetErrorNum(NSERR_NO_DATA, ERRNUM_CAT_SOCKET);
        break;
      default:
        SetErrorNum(NSERR_NO_RECOVERY, ERRNUM_CAT_SOCKET);
        break;
    }
    return nullptr;
  }
  nsRecord* records =
      ns_parse_answer(answer.data(), std::min(static_cast<size_t>(length), answer.size()));
  if (records == nullptr) {
    // A reply that parses to no usable record, or is malformed, is reported as no data.
    SetErrorNum(NSERR_NO_DATA, ERRNUM_CAT_SOCKET);
  }
  return records;
}

int loadLocalHostInfo(const char* /*localHostNamesFile*/, int reqUpdateMs) {
  ListLock lock;  // one build at a time
  if (!lock.ok()) {
    return 0;
  }
  State& s = state();
  int64_t now = 0;
  getustimer(&now);
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    // The lists are reused when already built and either reqUpdateMs is 0 or less, or they are
    // younger than it. For example, with 5000 ms and a build 3 s old, no rebuild happens.
    if (s.loaded &&
        (reqUpdateMs <= 0 || now - s.loadedAtUs < static_cast<int64_t>(reqUpdateMs) * 1000)) {
      return 1;
    }
  }
  std::vector<std::string> names;
  std::vector<std::string> addrs;

  // 1. Addresses of the IPv4 interfaces that are up, then the loopback address.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET ||
          !(it->ifa_flags & IFF_UP)) {
        continue;
      }
      char text[CVT_ADDRSTRLEN];
      if (cvt_ntop(it->ifa_addr, text) == 0) {
        ns_add_addr(addrs, text);
      }
    }
    freeifaddrs(list);
  }
  // The IPv4 loopback text is always listed, even when getifaddrs fails.
  ns_add_addr(addrs, "127.0.0.1");

  // 2. The local host name.
  char hostName[NS_LOCALHOSTNAME_SIZE];
  if (getlocalhostname(hostName) == 1) {
    ns_add_name(names, hostName);
  }

  // 3. The cluster name, its canonical name and address.
  char cluster[NS_CLUSTERNAME_SIZE];
  if (getclustername(cluster) == 1) {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    const int rc = getaddrinfo(cluster, nullptr, &hints, &results);
    if (rc == 0) {
      addrinfo* chosen = results;
      for (addrinfo* it = results; it != nullptr; it = it->ai_next) {
        if (it->ai_canonname != nullptr && it->ai_canonname[0] != '\0') {
          chosen = it;
          break;
        }
      }
      // The first result carrying a canonical name is preferred. When none does, the cluster name
      // itself is listed with the first result's address.
      ns_add_name(names, chosen->ai_canonname != nullptr && chosen->ai_canonname[0] != '\0'
                             ? chosen->ai_canonname
                             : cluster);
      char text[CVT_ADDRSTRLEN];
      if (chosen->ai_addr != nullptr && cvt_ntop(chosen->ai_addr, text) == 0) {
        ns_add_addr(addrs, text);
      }
      freeaddrinfo(results);
    } else {
      // A failed cluster look-up only records an error. The build continues and still returns 1.
      SetErrorNum(ns_lookup_error(rc, errno), ERRNUM_CAT_SOCKET);
    }
  }

  // 4. DNS names of the first name: owners of address records, CNAME owners and targets.
  if (!names.empty()) {
    // Only the first listed name is queried. Address-record owners and both sides of CNAME records
    // join the names.
    nsRecord* records = nsQuery(names.front().c_str(), NS_TYPE_A);
    for (nsRecord* r = records; r != nullptr; r = r->nsNext) {
      if (r->nsType == NS_TYPE_A) {
        ns_add_name(names, r->nsName);
      } else if (r->nsType == NS_TYPE_CNAME) {
        ns_add_name(names, r->nsName);
        ns_add_name(names, reinterpret_cast<const char*>(r->nsData));
      }
    }
    nsRecordListFree(records);
  }

  // 5. Names the addresses resolve back to.
  for (const std::string& addr : std::vector<std::string>(addrs)) {
    const std::string name = reverseName(addr.c_str());
    if (!name.empty()) {
      ns_add_name(names, name);
    }
  }

  // 6. Every address of every name.
  for (const std::string& name : std::vector<std::string>(names)) {
    sockaddr_storage found[10];
    // The port only satisfies gethostinfo's interface. Only the address text is kept, and cvt_ntop
    // ignores the port.
    const int count = gethostinfo(name.c_str(), 0, 2222, SOCK_STREAM, 10, 100, found, 10);
    for (int i = 0; i < count; ++i) {
      char text[CVT_ADDRSTRLEN];
      if (cvt_ntop(reinterpret_cast<sockaddr*>(&found[i]), text) == 0) {
        ns_add_addr(addrs, text);
      }
    }
  }

  // The new lists replace the old in one step under the mutex, so readers see either the complete
  // old lists or the complete new ones.
  std::lock_guard<std::mutex> guard(s.mutex);
  s.names.swap(names);
  s.addrs.swap(addrs);
  s.loaded = true;
  s.loadedAtUs = now;
  return 1;
}

int isLocalHost(const char* nameOrAddr) {
  if (nameOrAddr == nullptr) {
    return 0;
  }
  const size_t length = strlen(nameOrAddr);
  if (length == 0 || length > NS_MAX_NAME) {
    return 0;
  }
  // "*" always counts as local, even before any list is loaded.
  if (strcmp(nameOrAddr, "*") == 0) {
    return 1;
  }
  State& s = state();
  sockaddr_storage ss{};
  if (cvt_pton_ex(nameOrAddr, reinterpret_cast<sockaddr*>(&ss)) == 0) {
    char text[CVT_ADDRSTRLEN];
    // Round-tripping normalises the literal. For example, "0:0:0:0:0:0:0:1" becomes "::1", which
    // matches the text stored from cvt_ntop.
    if (cvt_ntop(reinterpret_cast<sockaddr*>(&ss), text) != 0) {
      return 0;
    }
    std::lock_guard<std::mutex> guard(s.mutex);
    for (const auto& listed : s.addrs) {
      if (listed == text) {
        return 1;
      }
    }
    return 0;
  }
  const std::string_view name(nameOrAddr, length);
  std::lock_guard<std::mutex> guard(s.mutex);
  for (const auto& listed : s.names) {
    // Names match case-insensitively, either exactly or as a dot-bounded prefix. For example,
    // "HOST" matches a listed "host.example.com". Until loadLocalHostInfo has run, both lists are
    // empty and only "*" matches.
    if (iequalsPrefix(listed, name) && (listed.size() == length || listed[length] == '.')) {
      return 1;
    }
  }
  return 0;
}
