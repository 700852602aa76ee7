// Name service of the engine: host-name resolution with retries (and an optional NetBIOS
// last resort), the names and addresses that denote the local host, the local host name and
// address, the DNS domain, the cluster name, and DNS address queries.
//
// nsInit / nsTerm are called by the socket layer's start and end (one nsInit per nsTerm).
// Everything else may be called from any thread after nsInit; the process-wide lists are
// guarded by hostNamesListLock. Failures set the engine error number (category 2, see
// runtime/common.hpp): 1001..1004 for the name-service failures, else a system errno.
//
// The NetBIOS fallback broadcasts an unauthenticated name query to the local networks; it is
// off unless ns_set_netbios_fallback(1) turns it on, and even then it accepts only an answer
// that echoes the queried name and the query's random transaction id.
#ifndef FERRYBOX_RUNTIME_NAMESRV_RTNS_HPP
#define FERRYBOX_RUNTIME_NAMESRV_RTNS_HPP

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/threads.hpp"

// Longest host name kept in the local lists (characters, without the NUL).
#define NS_MAX_NAME 127
// Size of the buffer getlocalhostname fills (128 characters plus the NUL).
#define NS_LOCALHOSTNAME_SIZE 129
// Size of the buffer getclustername fills.
#define NS_CLUSTERNAME_SIZE 128

// DNS record types that nsQuery keeps.
#define NS_TYPE_A 1
#define NS_TYPE_NS 2
#define NS_TYPE_MD 3
#define NS_TYPE_MF 4
#define NS_TYPE_CNAME 5
#define NS_TYPE_MB 7
#define NS_TYPE_MG 8
#define NS_TYPE_PTR 12

// One DNS answer record. Each record is a single allocation holding its name and data; free a
// list with nsRecordListFree.
typedef struct nsRecord {
  struct nsRecord* nsNext;
  char* nsName;               // owner name, as text
  int nsType;                 // record type
  int nsDataLength;           // bytes of nsData (a text's length without its NUL)
  unsigned int nsTimeToLive;  // seconds
  int nsSection;              // 1 = answer section
  unsigned char* nsData;      // type 1: the raw address bytes; name types: the name as text
} nsRecord;

// The lock that serialises list building (loadLocalHostInfo) and the NetBIOS fallback (its
// socket and broadcast addresses). The lists themselves are swapped and read under a short
// internal mutex, so a reader sees either the old or the new lists and never waits for a build.
extern LOCK_ID hostNamesListLock;

// Starts the name service: creates hostNamesListLock and initialises the resolver. Counted:
// only the first call does the work. Returns 1, or 0 when the lock cannot be created or the
// resolver cannot be initialised.
int nsInit(void);

// Undoes one nsInit; the last one frees the lists, closes the NetBIOS socket and destroys the
// lock. The caller guarantees no other thread is inside the name service then.
void nsTerm(void);

// Resolves hostName for `family` (0 any, 2 IPv4, 10 IPv6) and `sockType` (0 any, 1 stream,
// 2 datagram), storing up to arraySize socket addresses (each with `port`) in sockAddrArray in
// the resolver's order, skipping addresses of a family on which no such socket can be created
// and repeats of an address already stored. Returns the count stored, or 0 with the error
// number set:
//   - a literal IPv4 or IPv6 address is taken as it is, without any look-up (error 97 when it
//     is of the other family than `family` asks for);
//   - otherwise the name is looked up; a temporary failure is retried lookupRetries more times,
//     retryDelayMsecs apart (when at least 1);
//   - when the look-up finds nothing and the NetBIOS fallback is on, it is tried (at most
//     (lookupRetries + 1) x retryDelayMsecs more);
//   - failure numbers: 1001 no such name, 1002 try again, 1003 non-recoverable, 1004 no data,
//     12 out of memory, 96 family not supported, a system error's errno, else 22 (also for a
//     null or empty name, a null array or arraySize < 1).
int gethostinfo(const char* hostName, int family, unsigned short port, int sockType,
                int lookupRetries, int retryDelayMsecs, struct sockaddr_storage* sockAddrArray,
                int arraySize);

// Copies the local host name (at most 128 characters) into hostName, which must hold
// NS_LOCALHOSTNAME_SIZE bytes. Returns 1, or 0 (hostName "") when there is none.
int getlocalhostname(char* hostName);

// The routine that supplies the local host name: copies at most `size` bytes (with the NUL)
// and returns 1, or 0 when there is none. The library front installs its own; until then the
// default is ns_default_localhostname. Null restores the default.
typedef int (*NS_HOSTNAME_RTN)(char* name, int size);
void ns_set_localhostname_rtn(NS_HOSTNAME_RTN rtn);

// The default host-name routine: the system host name, completed with "." and the DNS domain
// (getdnsdomain) when it has no dot and a domain is known.
int ns_default_localhostname(char* name, int size);

// The first address of the local host name of `family` on which a stream socket can be
// created, with `port`. Returns 1, or 0 with error 22 (no hostAddr), the look-up's error, or
// 99 when no usable address exists.
int getlocalhostaddr(int family, unsigned short port, struct sockaddr_storage* hostAddr);

// Copies the DNS domain (lower case) into dnsSuffix and sets *suffixSize to its length;
// returns 1. Returns 0 when there is none, or when it does not fit in *suffixSize bytes with
// its NUL (then *suffixSize = length + 1 and dnsSuffix is untouched). The domain comes from
// the last "domain" line of the resolver configuration, read once and kept; when there is no
// such line nothing is kept and the next call reads again. A domain longer than 127
// characters counts as none.
int getdnsdomain(char* dnsSuffix, int* suffixSize);

// Copies the cluster name (at most 127 characters) into clusterName, which must hold
// NS_CLUSTERNAME_SIZE bytes; returns 1. Else 0 and clusterName "".
int getclustername(char* clusterName);

// (Re)builds the local host lists (interface addresses, host name, cluster name, DNS names,
// reverse names, addresses of every name) and swaps them in. The lists are built without the
// lock and swapped under it. With reqUpdateMs <= 0 lists that were built once are kept
// (the build can take long with an unreachable DNS server); with reqUpdateMs > 0 they are
// rebuilt when older than that. localHostNamesFile is accepted for the interface and unused.
// Returns 1, or 0 when the lock cannot be taken.
int loadLocalHostInfo(const char* localHostNamesFile, int reqUpdateMs);

// 1 when nameOrAddr denotes the local host, else 0: "*" always; a literal address when its
// normal text form is listed; a name when it equals a listed name or the part of a listed name
// before a "." (ignoring case). Null, empty or longer than 127 characters: 0.
int isLocalHost(const char* nameOrAddr);

// Asks DNS for records of `type` (only 1, address records of class Internet, is supported) of
// `name` and returns the answer section's records (see nsRecord), or null on any failure.
nsRecord* nsQuery(const char* name, int type);
void nsRecordListFree(nsRecord* list);

// The engine error number (socket category) for a failed getaddrinfo/getnameinfo result `rc`;
// `savedErrno` is errno as it was right after the call (used for EAI_SYSTEM).
int ns_lookup_error(int rc, int savedErrno);

// ------------------------------------------------------------------------------------------
// Pure parts, exposed for tests and fuzzing (no I/O, no global state)

// Parses a DNS message `msg` of `length` bytes: the records of its answer section of type
// NS_TYPE_A (class Internet, 4 data bytes) keep their raw data, records of the name types
// (2, 3, 4, 5, 7, 8, 12) keep their expanded name as text, other records are skipped. Every
// length and compression pointer is checked against the message; any malformation gives null
// (and frees what was built).
nsRecord* ns_parse_answer(const unsigned char* msg, size_t length);

// Adds `name` to a list of names under the local-list rules (lower case, at most 127
// characters, longer names than that refused, empty names ignored): when a listed name
// followed by "." is a prefix of the new one (ignoring case), the new name replaces it; when
// the new name is a prefix of a listed one followed by "." or the end, nothing changes;
// otherwise it is appended. Returns 1 when the list changed.
int ns_add_name(std::vector<std::string>& names, std::string_view name);

// Appends the address text `addr` unless the same text is listed. Returns 1 when added.
int ns_add_addr(std::vector<std::string>& addrs, std::string_view addr);

// The NetBIOS first-level encoding of the first label of hostName (upper case, at most 15
// characters, blank padded, suffix byte 0x00): 32 letters 'A'..'P' into out.
void nbns_encode_name(const char* hostName, unsigned char out[32]);

// Builds the 50-byte NAME QUERY REQUEST for hostName with transaction id txid (broadcast,
// recursion desired, one question of type NB and class IN) into out; returns 50.
size_t nbns_build_query(const char* hostName, uint16_t txid, unsigned char out[50]);

// Checks a NAME QUERY answer of `length` bytes: longer than 61 bytes, a response (opcode 0,
// broadcast bit clear, result 0) with no question and at least one answer, transaction id
// txid, an answer name of 1 to 32 bytes that equals encodedName (the 32 letters of the query),
// a data length above 5 that fits in the packet. Returns 1 with the address (the four bytes
// after the NB flags) in *addr, else 0.
int nbns_parse_answer(const unsigned char* data, size_t length, uint16_t txid,
                      const unsigned char encodedName[32], struct in_addr* addr);

// ------------------------------------------------------------------------------------------
// Settings

// Turns the NetBIOS last-resort look-up on (non-zero) or off (0, the default).
void ns_set_netbios_fallback(int on);

// Paths of the files read (for tests; null restores "/etc/resolv.conf" and
// "/etc/cluster/cluster.conf"). Setting the resolver path also forgets a kept DNS domain.
void ns_set_resolv_conf_path(const char* path);
void ns_set_cluster_conf_path(const char* path);

// Copies of the current local lists (for tests and diagnostics).
std::vector<std::string> ns_get_local_names(void);
std::vector<std::string> ns_get_local_addrs(void);

#endif  // FERRYBOX_RUNTIME_NAMESRV_RTNS_HPP
