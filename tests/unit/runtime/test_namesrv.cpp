// Name-service tests. The whole program runs inside network, mount and host-name namespaces
// of its own (see netns_sandbox.hpp): host name "testhost", resolver configuration pointing at
// a fake DNS server on 127.0.0.1:53 run by this program, and a veth pair with 10.77.0.1/24 so
// that there is a broadcast-capable interface for the NetBIOS fallback. Nothing leaves the
// sandbox.
#include "runtime/namesrv_rtns.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.hpp"
#include "netns_sandbox.hpp"
#include "runtime/common.hpp"
#include "runtime/cvt.hpp"

namespace {

using Bytes = std::vector<unsigned char>;
namespace netns = ferrybox::test::netns;

// ---------------------------------------------------------------------------------------
// DNS message building (for fixtures and the fake server)

void put16(Bytes& b, unsigned v) {
  // High byte first, the network byte order DNS and NetBIOS use.
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v & 0xFF));
}
// A 32-bit value as two big-endian halves, high half first.
void put32(Bytes& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}
// Writes a dotted name as DNS labels, each a length byte followed by its bytes, ending with a zero
// byte: "a.bc" becomes 1 'a' 2 'b' 'c' 0. An empty name gives only the zero byte.
void putName(Bytes& b, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) {
      dot = name.size();
    }
    b.push_back(static_cast<unsigned char>(dot - start));
    b.insert(b.end(), name.begin() + static_cast<long>(start),
             name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  b.push_back(0);
}
// The 12-byte DNS header, with the authority and additional counts zero. The first question name
// therefore starts at offset 12, which is why ptr(12) refers to it.
Bytes header(unsigned id, unsigned flags, unsigned qd, unsigned an) {
  Bytes b;
  put16(b, id);
  put16(b, flags);
  put16(b, qd);
  put16(b, an);
  put16(b, 0);
  put16(b, 0);
  return b;
}
// Question class 1 is IN.
void putQuestion(Bytes& b, const std::string& name, unsigned type) {
  putName(b, name);
  put16(b, type);
  put16(b, 1);
}
// A record whose owner is written as `owner` bytes (a name or a pointer).
void putRecord(Bytes& b, const Bytes& owner, unsigned type, unsigned klass, uint32_t ttl,
               const Bytes& rdata) {
  // The owner is copied byte for byte, so callers can pass a pointer, a full name or deliberately
  // malformed labels.
  b.insert(b.end(), owner.begin(), owner.end());
  put16(b, type);
  put16(b, klass);
  put32(b, ttl);
  // RDLENGTH is taken from the data actually appended.
  put16(b, static_cast<unsigned>(rdata.size()));
  b.insert(b.end(), rdata.begin(), rdata.end());
}
Bytes nameBytes(const std::string& name) {
  Bytes b;
  putName(b, name);
  return b;
}
// A compression pointer: top two bits set and a 14-bit offset, so ptr(12) is C0 0C, the first
// question name.
Bytes ptr(unsigned offset) {
  return {static_cast<unsigned char>(0xC0 | (offset >> 8)), static_cast<unsigned char>(offset)};
}
// The four address bytes in network order, as an A record holds them.
Bytes ipv4(const char* text) {
  Bytes b(4);
  inet_pton(AF_INET, text, b.data());
  return b;
}

// ok is whether ns_parse_answer returned a list; lines holds one "type name data" string per
// record, in list order.
struct Parsed {
  bool ok = false;
  std::vector<std::string> lines;  // "type name data"
};

// Flattens the parser's list into comparable strings. A data is printed dotted and must be 4
// bytes. Other data is read as terminated text whose length must equal nsDataLength. Every record
// must be marked section 1. The list is freed before returning.
Parsed parse(const Bytes& msg) {
  Parsed out;
  nsRecord* list = ns_parse_answer(msg.data(), msg.size());
  out.ok = list != nullptr;
  for (nsRecord* r = list; r != nullptr; r = r->nsNext) {
    std::string data;
    if (r->nsType == NS_TYPE_A) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, r->nsData, text, sizeof(text));
      data = text;
      EXPECT_EQ(r->nsDataLength, 4);
    } else {
      data = reinterpret_cast<const char*>(r->nsData);
      EXPECT_EQ(r->nsDataLength, static_cast<int>(data.size()));
    }
    EXPECT_EQ(r->nsSection, 1);
    out.lines.push_back(std::to_string(r->nsType) + " " + r->nsName + " " + data);
  }
  nsRecordListFree(list);
  return out;
}

// ---------------------------------------------------------------------------------------
// The DNS answer parser on crafted messages

struct ParseCase {
  // Names the case in failure output.
  const char* what;
  Bytes msg;
  // Whether the parser must return a list at all.
  bool ok;
  // Expected records as parse formats them; empty when the message must be refused.
  std::vector<std::string> lines;
};

// Each message is assembled byte by byte. The accepted ones exercise compression and skipping.
// Each refused one breaks a single rule that the parser must enforce.
std::vector<ParseCase> parseCases() {
  std::vector<ParseCase> cases;
  {
    // Flags 0x8180 mark a normal response with recursion. The A record's owner is only a pointer
    // to the question name.
    Bytes m = header(1, 0x8180, 1, 1);
    putQuestion(m, "host.example.test", 1);
    putRecord(m, ptr(12), 1, 1, 300, ipv4("10.1.2.3"));
    cases.push_back(
        {"address record, owner compressed", m, true, {"1 host.example.test 10.1.2.3"}});
  }
  {
    // www -> alias (CNAME, target compressed against the question) -> address.
    Bytes m = header(2, 0x8180, 1, 2);
    putQuestion(m, "www.example.test", 1);
    // The CNAME target is the label "alias" followed by a pointer into the question. The question
    // starts at 12 with length 3 and "www" in 13 to 15, so offset 16 is the "example" label.
    Bytes target = {5, 'a', 'l', 'i', 'a', 's'};
    const Bytes suffix = ptr(16);  // "example.test" inside the question
    target.insert(target.end(), suffix.begin(), suffix.end());
    // Offset of the CNAME's data: the record's start, plus 2 pointer bytes, plus 10 bytes of type,
    // class, TTL and RDLENGTH. The A record's owner points there, so its name decodes as
    // alias.example.test.
    const size_t cnameData = m.size() + 2 + 10;
    putRecord(m, ptr(12), 5, 1, 60, target);
    putRecord(m, ptr(static_cast<unsigned>(cnameData)), 1, 1, 60, ipv4("10.9.9.9"));
    cases.push_back({"CNAME chain",
                     m,
                     true,
                     {"5 www.example.test alias.example.test", "1 alias.example.test 10.9.9.9"}});
  }
  {
    Bytes m = header(3, 0x8180, 1, 3);
    putQuestion(m, "h.test", 1);
    // Type 15 is dropped, class 3 is dropped even for an A record, and type 12 is kept with its
    // target decoded to text.
    putRecord(m, ptr(12), 15, 1, 60, {0, 10, 1, 'm', 0});   // MX: skipped
    putRecord(m, ptr(12), 1, 3, 60, ipv4("1.1.1.1"));       // class CH: skipped
    putRecord(m, ptr(12), 12, 1, 60, nameBytes("p.test"));  // PTR: kept as text
    cases.push_back({"other types and classes skipped", m, true, {"12 h.test p.test"}});
  }
  {
    Bytes m = header(4, 0x8180, 1, 1);
    putQuestion(m, "loop.test", 1);
    // The offset where the record's owner will start, so ptr(at) points at itself.
    const unsigned at = static_cast<unsigned>(m.size());
    putRecord(m, ptr(at), 1, 1, 60, ipv4("1.2.3.4"));  // owner points at itself
    cases.push_back({"pointer to itself", m, false, {}});
  }
  {
    Bytes m = header(5, 0x8180, 1, 1);
    putQuestion(m, "fwd.test", 1);
    const unsigned at = static_cast<unsigned>(m.size());
    // The pointer targets the byte just after itself, ahead of its own position; the parser must
    // refuse it even though those bytes exist.
    putRecord(m, ptr(at + 2), 1, 1, 60, ipv4("1.2.3.4"));  // points forward
    cases.push_back({"forward pointer", m, false, {}});
  }
  {
    // Two pointers pointing at each other (a loop reached through the question).
    Bytes m = header(6, 0x8180, 0, 1);
    const Bytes a = ptr(14);
    const Bytes b = ptr(12);
    m.insert(m.end(), a.begin(), a.end());
    m.insert(m.end(), b.begin(), b.end());
    m.resize(12);
    // With no question, the owner starts at 12. The pointer there targets 14, and the pointer at
    // 14 targets 12, so the name never ends.
    Bytes loop = {0xC0, 14, 0xC0, 12};
    m.insert(m.end(), loop.begin(), loop.end());
    put16(m, 1);
    put16(m, 1);
    put32(m, 1);
    put16(m, 4);
    const Bytes addr = ipv4("1.2.3.4");
    m.insert(m.end(), addr.begin(), addr.end());
    cases.push_back({"pointer loop", m, false, {}});
  }
  {
    Bytes m = header(7, 0x8180, 1, 1);
    putQuestion(m, "t.test", 1);
    putRecord(m, ptr(12), 1, 1, 60, ipv4("1.2.3.4"));
    // The fifth byte from the end is RDLENGTH's low byte, since four address bytes follow it;
    // changing 4 to 9 makes the data run past the message.
    m[m.size() - 5] = 9;  // RDLENGTH 9, past the end
    cases.push_back({"data length past the end", m, false, {}});
  }
  {
    // The header counts two answers, but only one record follows.
    Bytes m = header(8, 0x8180, 1, 2);
    putQuestion(m, "t.test", 1);
    putRecord(m, ptr(12), 1, 1, 60, ipv4("1.2.3.4"));
    cases.push_back({"fewer records than counted", m, false, {}});
  }
  {
    Bytes m = header(9, 0x8180, 1, 1);
    putQuestion(m, "t.test", 1);
    // An A record must have exactly 4 data bytes.
    putRecord(m, ptr(12), 1, 1, 60, {1, 2, 3});
    cases.push_back({"address of 3 bytes", m, false, {}});
  }
  {
    Bytes m = header(10, 0x8180, 1, 1);
    putQuestion(m, "t.test", 1);
    Bytes data = nameBytes("c.test");
    // A CNAME's data must be exactly one name; one byte after its terminator makes the record
    // invalid.
    data.push_back(0x55);  // junk after the name inside the data
    putRecord(m, ptr(12), 5, 1, 60, data);
    cases.push_back({"junk after a CNAME target", m, false, {}});
  }
  {
    Bytes m = header(11, 0x8180, 1, 1);
    putQuestion(m, "t.test", 1);
    // A 4-byte label that fills the data with no terminating zero; the name must end inside the
    // record's own data.
    Bytes data = {4, 'c', 'c', 'c', 'c'};  // label runs off the data without an end
    putRecord(m, ptr(12), 5, 1, 60, data);
    cases.push_back({"CNAME target without an end", m, false, {}});
  }
  {
    Bytes m = header(12, 0x8180, 1, 1);
    putQuestion(m, "t.test", 1);
    // Top bits 01 make this neither a plain label length nor a pointer.
    Bytes owner = {0x40, 'x', 0};  // extended label type
    putRecord(m, owner, 1, 1, 60, ipv4("1.2.3.4"));
    cases.push_back({"extended label type", m, false, {}});
  }
  {
    // No question, so the owner is read at offset 12. Five labels of 1 + 63 bytes plus the final
    // zero make 321 bytes, beyond DNS's 255-byte limit.
    Bytes m = header(13, 0x8180, 0, 1);
    Bytes owner;
    for (int i = 0; i < 5; ++i) {
      owner.push_back(63);
      owner.insert(owner.end(), 63, 'a');
    }
    owner.push_back(0);  // 321 bytes: longer than a name may be
    putRecord(m, owner, 1, 1, 60, ipv4("1.2.3.4"));
    cases.push_back({"name longer than 255 bytes", m, false, {}});
  }
  {
    Bytes m = header(14, 0x8180, 1, 1);
    putQuestion(m, "t.test", 1);
    // Drops the last byte of the question class.
    m.resize(m.size() - 1);  // question cut short
    cases.push_back({"truncated question", m, false, {}});
  }
  // Three bytes, fewer than the 12-byte header.
  cases.push_back({"shorter than a header", Bytes{0, 1, 0x81}, false, {}});
  {
    Bytes m = header(15, 0x8180, 1, 1);
    putQuestion(m, "odd.test", 1);
    // The data is a single label "a.b" containing a dot. The parser escapes it with a backslash,
    // so the text differs from the two-label name a.b.
    putRecord(m, nameBytes("we.ird"), 5, 1, 60, {3, 'a', '.', 'b', 0});
    cases.push_back({"label holding a dot", m, true, {"5 we.ird a\\.b"}});
  }
  return cases;
}

// Both the accept/refuse outcome and the exact records are checked for each message.
TEST(NsParseAnswer, CraftedMessages) {
  for (const auto& c : parseCases()) {
    const Parsed p = parse(c.msg);
    EXPECT_EQ(p.ok, c.ok) << c.what;
    EXPECT_EQ(p.lines, c.lines) << c.what;
    // Every prefix of the message is either a clean failure or a shorter valid answer; none
    // may read outside the bytes given (checked under the sanitizers).
    for (size_t cut = 0; cut < c.msg.size(); ++cut) {
      Bytes prefix(c.msg.begin(), c.msg.begin() + static_cast<long>(cut));
      nsRecordListFree(ns_parse_answer(prefix.data(), prefix.size()));
    }
  }
}

// ---------------------------------------------------------------------------------------
// NetBIOS query and answer

Bytes validNetbiosAnswer(uint16_t txid, const char* name, const char* address) {
  // Builds a 62-byte positive name-query response with 0 questions and 1 answer. The layout is:
  // the 12-byte header; at 12 the name length 0x20; at 13 to 44 the 32 encoded bytes; at 45 the
  // zero terminator; type 0x20; class 1; TTL 300; at 54 to 55 a data length of 6; two flag bytes;
  // and at 58 to 61 the address.
  Bytes b;
  put16(b, txid);
  put16(b, 0x8500);
  put16(b, 0);
  put16(b, 1);
  put16(b, 0);
  put16(b, 0);
  b.push_back(0x20);
  unsigned char encoded[32];
  nbns_encode_name(name, encoded);
  b.insert(b.end(), encoded, encoded + 32);
  b.push_back(0);
  put16(b, 0x20);
  put16(b, 1);
  put32(b, 300);
  put16(b, 6);
  put16(b, 0);
  const Bytes addr = ipv4(address);
  b.insert(b.end(), addr.begin(), addr.end());
  return b;
}

// The name is cut at its first dot, upper-cased and padded with spaces to 15 bytes, plus a zero
// 16th byte. Each byte becomes two letters, one per nibble added to 'A': 'F' (0x46) gives "EG", a
// space gives "CA", and the zero byte gives "AA".
TEST(Netbios, EncodingAndQuery) {
  unsigned char encoded[32];
  nbns_encode_name("fred.example.test", encoded);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(encoded), 32),
            "EGFCEFEE" + std::string("CACACACACACACACACACACA") + "AA");
  nbns_encode_name("a-very-long-host-name", encoded);  // 15 characters kept, upper case
  EXPECT_EQ(std::string(reinterpret_cast<char*>(encoded), 30), "EBCNFGEFFCFJCNEMEPEOEHCNEIEPFD");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(encoded) + 30, 2), "AA");

  // A query is exactly 50 bytes: a header with the id and one question, the length byte 0x20, the
  // 32 encoded bytes, a zero terminator, type 0x20 and class 1.
  unsigned char query[50];
  ASSERT_EQ(nbns_build_query("fred", 0x1234, query), 50u);
  const Bytes expectedHead = {0x12, 0x34, 0x01, 0x10, 0, 1, 0, 0, 0, 0, 0, 0, 0x20};
  EXPECT_EQ(Bytes(query, query + 13), expectedHead);
  nbns_encode_name("fred", encoded);
  EXPECT_EQ(0, memcmp(query + 13, encoded, 32));
  const Bytes expectedTail = {0, 0, 0x20, 0, 1};
  EXPECT_EQ(Bytes(query + 45, query + 50), expectedTail);
}

// nbns_parse_answer accepts only a response with the expected id, opcode 0, broadcast bit clear,
// result 0, no questions, one answer, at least 62 bytes, a terminated 32-byte name equal to the
// expected encoding, and data length 6 within the packet. Trailing bytes are allowed. Mutated
// offsets follow validNetbiosAnswer's layout: 12 is the name length, 14 is inside the encoded
// name, 45 is the terminator and 55 is the data length's low byte.
TEST(Netbios, AnswerMatrix) {
  unsigned char encoded[32];
  nbns_encode_name("winbox", encoded);
  struct Case {
    const char* what;
    void (*mutate)(Bytes&);
    int expected;
  };
  const Case cases[] = {
      {"valid 62-byte answer", [](Bytes&) {}, 1},
      {"longer packet", [](Bytes& b) { b.push_back(0); }, 1},
      {"wrong transaction id", [](Bytes& b) { b[1] ^= 1; }, 0},
      {"response bit clear", [](Bytes& b) { b[2] &= 0x7F; }, 0},
      {"operation code not 0", [](Bytes& b) { b[2] |= 0x08; }, 0},
      {"broadcast bit set", [](Bytes& b) { b[3] |= 0x10; }, 0},
      {"result code not 0", [](Bytes& b) { b[3] |= 0x03; }, 0},
      {"a question", [](Bytes& b) { b[5] = 1; }, 0},
      {"no answer", [](Bytes& b) { b[7] = 0; }, 0},
      {"61 bytes", [](Bytes& b) { b.resize(61); }, 0},
      {"name length 0", [](Bytes& b) { b[12] = 0; }, 0},
      {"name length 33", [](Bytes& b) { b[12] = 33; }, 0},
      {"another name", [](Bytes& b) { b[14] = 'B'; }, 0},
      {"name not ended", [](Bytes& b) { b[45] = 1; }, 0},
      {"data length 5", [](Bytes& b) { b[55] = 5; }, 0},
      {"data length past the end", [](Bytes& b) { b[55] = 7; }, 0},
  };
  for (const auto& c : cases) {
    // A fresh packet per row, so each mutation is the only defect.
    Bytes b = validNetbiosAnswer(0x2345, "WINBOX", "10.77.0.99");
    c.mutate(b);
    in_addr addr{};
    EXPECT_EQ(nbns_parse_answer(b.data(), b.size(), 0x2345, encoded, &addr), c.expected) << c.what;
    if (c.expected == 1) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &addr, text, sizeof(text));
      EXPECT_STREQ(text, "10.77.0.99") << c.what;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Name list rules

TEST(NsNameRules, AddingNames) {
  struct Case {
    std::vector<std::string> adds;
    std::vector<std::string> expected;
  };
  // One character past the 127 that another row shows is accepted.
  const std::string tooLong(128, 'x');
  const Case cases[] = {
      {{"host", "HOST.Example.COM"}, {"host.example.com"}},
      {{"host.example.com", "host"}, {"host.example.com"}},
      {{"host.example.com", "HOST.example"}, {"host.example.com"}},
      {{"host", "hostess"}, {"host", "hostess"}},
      {{"hostess", "host"}, {"hostess", "host"}},
      {{"a.b", "a.c"}, {"a.b", "a.c"}},
      {{"Node", "node"}, {"node"}},
      {{"", tooLong, "ok"}, {"ok"}},
      {{std::string(127, 'y')}, {std::string(127, 'y')}},
      {{"x", "x.y", "x.y.z", "x"}, {"x.y.z"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& n : c.adds) {
      ns_add_name(names, n);
    }
    EXPECT_EQ(names, c.expected) << "first add: " << c.adds.front();
  }
  std::vector<std::string> addrs;
  // ns_add_addr returns 1 when it appends and 0 for an address already listed; insertion order is
  // kept.
  EXPECT_EQ(ns_add_addr(addrs, "10.0.0.1"), 1);
  EXPECT_EQ(ns_add_addr(addrs, "10.0.0.1"), 0);
  EXPECT_EQ(ns_add_addr(addrs, "::1"), 1);
  EXPECT_EQ(addrs, (std::vector<std::string>{"10.0.0.1", "::1"}));
}

// ---------------------------------------------------------------------------------------
// The resolver configuration and the cluster configuration

TEST(NsFiles, DnsDomainFromResolverConfiguration) {
  ferrybox::test::TempDir dir;
  struct Case {
    const char* content;
    const char* domain;  // null: none
  };
  const std::string longDomain = std::string(150, 'd') + ".test";
  const std::string longLine = "domain " + longDomain + "\n";
  const Case cases[] = {
      {"domain Example.COM\n", "example.com"},
      {"nameserver 1.2.3.4\ndomain first.test\ndomain second.test\n", "second.test"},
      {"domain\tTabbed.Test  \n", "tabbed.test"},
      {"search a.test b.test\n", nullptr},
      {"domainx foo.test\n", nullptr},
      {"domain\n", nullptr},
      {" domain indented.test\n", nullptr},
      {longLine.c_str(), nullptr},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each row sets a new path. The changing results show that a domain kept from an earlier path
    // does not carry over to the next one.
    const auto path = dir.write("resolv" + std::to_string(i++), c.content);
    ns_set_resolv_conf_path(path.c_str());
    char buffer[256];
    // size is in and out: the buffer's size on entry, and the domain's length on success.
    int size = sizeof(buffer);
    const int rc = getdnsdomain(buffer, &size);
    if (c.domain == nullptr) {
      EXPECT_EQ(rc, 0) << c.content;
    } else {
      ASSERT_EQ(rc, 1) << c.content;
      EXPECT_STREQ(buffer, c.domain);
      EXPECT_EQ(size, static_cast<int>(strlen(c.domain)));
    }
  }

  // Buffer sizes: the length alone is too small; length + 1 fits.
  const auto path = dir.write("sizes", "domain abc.test\n");
  ns_set_resolv_conf_path(path.c_str());
  struct SizeCase {
    int size;
    int rc;
    int sizeAfter;
  };
  // For "abc.test" (8 bytes), success needs size above 8 and reports 8. Sizes 8 and 0 fail, report
  // 9 (length plus terminator), and leave the buffer unwritten.
  const SizeCase sizes[] = {{8, 0, 9}, {9, 1, 8}, {0, 0, 9}, {100, 1, 8}};
  for (const auto& s : sizes) {
    char buffer[128] = "untouched";
    int size = s.size;
    EXPECT_EQ(getdnsdomain(buffer, &size), s.rc) << s.size;
    EXPECT_EQ(size, s.sizeAfter) << s.size;
    EXPECT_STREQ(buffer, s.rc == 1 ? "abc.test" : "untouched");
  }

  // No domain line: nothing is kept, so a later call sees a domain added meanwhile.
  const auto later = dir.write("later", "search x.test\n");
  ns_set_resolv_conf_path(later.c_str());
  char buffer[128];
  int size = sizeof(buffer);
  EXPECT_EQ(getdnsdomain(buffer, &size), 0);
  // Rewrites the same path in place, so only the file's content changes between the two calls.
  dir.write("later", "domain late.test\n");
  size = sizeof(buffer);
  EXPECT_EQ(getdnsdomain(buffer, &size), 1);
  EXPECT_STREQ(buffer, "late.test");
  // Once known, the domain is kept even when the file changes.
  dir.write("later", "domain changed.test\n");
  size = sizeof(buffer);
  EXPECT_EQ(getdnsdomain(buffer, &size), 1);
  EXPECT_STREQ(buffer, "late.test");
  // Clears the test path so later tests do not read files from this temporary directory.
  ns_set_resolv_conf_path(nullptr);
}

// ---------------------------------------------------------------------------------------
// A fake DNS server on 127.0.0.1:53 inside the sandbox

struct FakeRecord {
  // Name the record is stored under in the answer; equal to the question, it is compressed to
  // ptr(12).
  std::string owner;
  // Type numbers used here: 1 (A), 28 (AAAA), 5 (CNAME) and 12 (PTR).
  unsigned type;
  std::string data;  // an IPv4/IPv6 address, or a name
};

class FakeDns {
 public:
  void start() {
    // Close-on-exec keeps the port's descriptor out of child processes the tests start.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      netns::die("the fake DNS server cannot bind 127.0.0.1:53");
    }
    // The thread keeps `this`; dns() never deletes the object, so the pointer stays valid for the
    // whole run.
    thread_ = std::thread([this] { serve(); });
  }

  void add(const std::string& name, std::vector<FakeRecord> records) {
    std::lock_guard<std::mutex> g(m_);
    zone_[name] = std::move(records);
  }
  // Names starting with prefix get SERVFAIL for the next `times` queries. A negative count never
  // runs down, so those names fail for the rest of the run.
  void servfail(const std::string& prefix, int times) {
    std::lock_guard<std::mutex> g(m_);
    servfail_[prefix] = times;
  }
  // A canned reply for A queries on that exact lower-case name; only its id bytes are replaced.
  void raw(const std::string& name, Bytes reply) {
    std::lock_guard<std::mutex> g(m_);
    raw_[name] = std::move(reply);
  }
  // Counts include every query whose name starts with prefix, so retries and search-domain
  // variants all add up.
  int queries(const std::string& prefix) {
    std::lock_guard<std::mutex> g(m_);
    int total = 0;
    for (const auto& [name, count] : counts_) {
      if (name.rfind(prefix, 0) == 0) {
        total += count;
      }
    }
    return total;
  }
  int totalQueries() {
    std::lock_guard<std::mutex> g(m_);
    int total = 0;
    for (const auto& [name, count] : counts_) {
      total += count;
    }
    return total;
  }

 private:
  // Blocks in recvfrom forever. Messages shorter than a header are ignored, and an empty reply
  // from answer sends nothing.
  void serve() {
    unsigned char buf[1500];
    for (;;) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      const ssize_t n =
          recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 12) {
        continue;
      }
      const Bytes reply = answer(Bytes(buf, buf + n));
      if (!reply.empty()) {
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
    }
  }

  // Reads the question name as plain labels from offset 12 and lower-cases it. pos ends on the
  // name's zero byte, so the type is at pos+1 and pos+2, and the question ends at pos+5. Rules
  // apply in order: a pending SERVFAIL, then a raw reply, then a name missing from the zone
  // (answered with no such name), then the zone's records.
  Bytes answer(const Bytes& q) {
    size_t pos = 12;
    std::string name;
    while (pos < q.size() && q[pos] != 0) {
      const size_t len = q[pos];
      if (!name.empty()) {
        name += '.';
      }
      name.append(q.begin() + static_cast<long>(pos + 1),
                  q.begin() + static_cast<long>(std::min(q.size(), pos + 1 + len)));
      pos += 1 + len;
    }
    // The terminator, type and class need five bytes from pos; without them no reply is sent.
    if (pos + 5 > q.size()) {
      return {};
    }
    for (auto& ch : name) {
      ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    }
    const unsigned qtype = (q[pos + 1] << 8) | q[pos + 2];
    const Bytes question(q.begin() + 12, q.begin() + static_cast<long>(pos + 5));
    const unsigned id = (q[0] << 8) | q[1];
    std::lock_guard<std::mutex> g(m_);
    // Counted before any rule applies, so failed and unknown names show in queries() too.
    ++counts_[name];
    for (auto& [prefix, left] : servfail_) {
      if (name.rfind(prefix, 0) == 0 && left != 0) {
        if (left > 0) {
          --left;
        }
        // Rcode 2 (server failure), echoing the question with no answers.
        Bytes r = header(id, 0x8182, 1, 0);
        r.insert(r.end(), question.begin(), question.end());
        return r;
      }
    }
    // Only A queries get the raw reply; other types for the same name fall through to the zone.
    if (auto it = raw_.find(name); it != raw_.end() && qtype == 1) {
      Bytes r = it->second;
      r[0] = static_cast<unsigned char>(id >> 8);
      r[1] = static_cast<unsigned char>(id & 0xFF);
      return r;
    }
    auto it = zone_.find(name);
    if (it == zone_.end()) {
      Bytes r = header(id, 0x8183, 1, 0);  // no such name
      r.insert(r.end(), question.begin(), question.end());
      return r;
    }
    std::vector<const FakeRecord*> chosen;
    for (const auto& rec : it->second) {
      // CNAME records come back for any query type. Storing the alias's A record under the queried
      // name lets one query return the whole chain.
      if (rec.type == qtype || rec.type == 5) {
        chosen.push_back(&rec);
      }
    }
    // The answer count matches the records chosen.
    Bytes r = header(id, 0x8180, 1, static_cast<unsigned>(chosen.size()));
    r.insert(r.end(), question.begin(), question.end());
    for (const FakeRecord* rec : chosen) {
      Bytes data;
      if (rec->type == 1) {
        data = ipv4(rec->data.c_str());
      } else if (rec->type == 28) {
        data.resize(16);
        inet_pton(AF_INET6, rec->data.c_str(), data.data());
      } else {
        data = nameBytes(rec->data);
      }
      // Records of the queried name are owned by ptr(12); others are written out in full. The TTL
      // is 60 seconds, which QueryAnswerRecords checks.
      putRecord(r, rec->owner == name ? ptr(12) : nameBytes(rec->owner), rec->type, 1, 60, data);
    }
    return r;
  }

  // Bound once in start; not closed, because the server runs to the end of the program.
  int fd_ = -1;
  std::thread thread_;
  std::mutex m_;
  // Records keyed by the lower-case query name.
  std::map<std::string, std::vector<FakeRecord>> zone_;
  // Remaining SERVFAIL answers per name prefix; a negative value means without end.
  std::map<std::string, int> servfail_;
  std::map<std::string, Bytes> raw_;
  // Queries seen per lower-case name.
  std::map<std::string, int> counts_;
};

// Created on first use and never deleted, so no destructor runs at exit; destroying the
// still-joinable serve thread would call std::terminate.
FakeDns& dns() {
  static FakeDns* server = new FakeDns();  // runs until the program ends
  return *server;
}

// Normal text form via cvt_ntop.
std::string addrText(const sockaddr_storage& ss) {
  char text[CVT_ADDRSTRLEN];
  cvt_ntop(reinterpret_cast<const sockaddr*>(&ss), text);
  return text;
}
// Port in host byte order for either family.
unsigned portOf(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port)
                                 : ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
}

// nsInit runs once for the suite and nsTerm after it; each test starts with the NetBIOS fallback
// off.
class NameService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(nsInit(), 1); }
  static void TearDownTestSuite() { nsTerm(); }
  void SetUp() override { ns_set_netbios_fallback(0); }
};

// Literal addresses are converted without DNS, which the unchanged total query count proves.
// Family 0 accepts either kind, while 2 and 10 (Linux's AF_INET and AF_INET6) must match the
// literal, or the call returns 0 with EAFNOSUPPORT.
TEST_F(NameService, LiteralAddressesNeedNoLookUp) {
  const int before = dns().totalQueries();
  sockaddr_storage out[4];
  struct Case {
    const char* text;
    int family;
    int sockType;
    int rc;
    const char* addr;
  };
  const Case cases[] = {
      {"10.0.0.5", 0, 1, 1, "10.0.0.5"}, {"10.0.0.5", 2, 2, 1, "10.0.0.5"},
      {"::1", 0, 1, 1, "::1"},           {"0:0:0:0:0:0:0:1", 10, 0, 1, "::1"},
      {"10.0.0.5", 10, 1, 0, nullptr},   {"::1", 2, 1, 0, nullptr},
  };
  for (const auto& c : cases) {
    memset(out, 0, sizeof(out));
    // Arguments: the name, family, port, socket type, retry count (as the retry test shows), a
    // further setting, then the output array and its size. The return value is the number of
    // addresses stored.
    EXPECT_EQ(gethostinfo(c.text, c.family, 80, c.sockType, 3, 10, out, 4), c.rc) << c.text;
    if (c.rc == 1) {
      EXPECT_EQ(addrText(out[0]), c.addr);
      EXPECT_EQ(portOf(out[0]), 80u);
    } else {
      EXPECT_EQ(GetErrorNum(ERRNUM_CAT_SOCKET), 0x20000000 + EAFNOSUPPORT) << c.text;
    }
  }
  EXPECT_EQ(dns().totalQueries(), before);
}

TEST_F(NameService, LookUpsAndErrorMapping) {
  dns().add("multi.example.test", {{"multi.example.test", 1, "10.0.0.1"},
                                   {"multi.example.test", 1, "10.0.0.2"},
                                   {"multi.example.test", 1, "10.0.0.3"}});
  dns().add("six.example.test", {{"six.example.test", 28, "fd00::6"}});
  sockaddr_storage out[8];

  // Three A records give three entries in no fixed order, hence the sort.
  EXPECT_EQ(gethostinfo("multi.example.test", 2, 443, 1, 0, 0, out, 8), 3);
  std::vector<std::string> got = {addrText(out[0]), addrText(out[1]), addrText(out[2])};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(portOf(out[2]), 443u);

  // arraySize caps the count; socket type 0 gives each address once.
  EXPECT_EQ(gethostinfo("multi.example.test", 2, 1, 1, 0, 0, out, 2), 2);
  EXPECT_EQ(gethostinfo("multi.example.test", 2, 1, 0, 0, 0, out, 8), 3);
  EXPECT_EQ(gethostinfo("six.example.test", 10, 7, 2, 0, 0, out, 8), 1);
  EXPECT_EQ(addrText(out[0]), "fd00::6");

  struct ErrorCase {
    const char* name;
    int family;
    int error;
  };
  // An unknown name gives 1001, the host-not-found number, and an empty name gives EINVAL.
  const ErrorCase errors[] = {
      {"nosuch.example.test", 0, 1001},
      {"multi.example.test", 5, 96},  // a family the resolver does not support
      {"", 0, EINVAL},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(gethostinfo(e.name, e.family, 1, 1, 0, 0, out, 8), 0) << e.name;
    EXPECT_EQ(GetErrorNum(ERRNUM_CAT_SOCKET), 0x20000000 + e.error) << e.name;
  }
  // A null output array or a size of 0 gives 0.
  EXPECT_EQ(gethostinfo("multi.example.test", 2, 1, 1, 0, 0, nullptr, 8), 0);
  EXPECT_EQ(gethostinfo("multi.example.test", 2, 1, 1, 0, 0, out, 0), 0);
}

// With every attempt answered SERVFAIL and 2 retries, the call gives 0 with NSERR_TRY_AGAIN. The
// check uses at least 3 queries because the resolver may also try search-domain variants.
TEST_F(NameService, TemporaryFailuresAreRetried) {
  sockaddr_storage out[4];
  dns().servfail("always.", -1);
  const int before = dns().queries("always.");
  EXPECT_EQ(gethostinfo("always.example.test", 2, 1, 1, 2, 1, out, 4), 0);
  EXPECT_EQ(GetErrorNum(ERRNUM_CAT_SOCKET), 0x20000000 + NSERR_TRY_AGAIN);
  EXPECT_GE(dns().queries("always.") - before, 3);  // the first attempt and two retries

  dns().add("flaky.example.test", {{"flaky.example.test", 1, "10.5.5.5"}});
  // An absolute name (trailing dot) is asked once per attempt, without the search domain.
  dns().servfail("flaky.", 1);
  // One SERVFAIL and then a normal answer: a retry, within the 3 allowed, returns the address.
  EXPECT_EQ(gethostinfo("flaky.example.test.", 2, 1, 1, 3, 1, out, 4), 1);
  EXPECT_EQ(addrText(out[0]), "10.5.5.5");
}

// nsQuery returns records in answer order: the CNAME first with its target as text in nsData, then
// the A record with TTL 60 and 4 raw bytes. An unknown name gives nullptr. So does an AAAA query
// answered only with the CNAME.
TEST_F(NameService, QueryAnswerRecords) {
  dns().add("www.example.test",
            {{"www.example.test", 5, "alias.example.test"}, {"alias.example.test", 1, "10.8.8.8"}});
  nsRecord* list = nsQuery("www.example.test", NS_TYPE_A);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->nsNext, nullptr);
  EXPECT_EQ(list->nsType, NS_TYPE_CNAME);
  EXPECT_STREQ(list->nsName, "www.example.test");
  EXPECT_STREQ(reinterpret_cast<char*>(list->nsData), "alias.example.test");
  EXPECT_EQ(list->nsNext->nsType, NS_TYPE_A);
  EXPECT_STREQ(list->nsNext->nsName, "alias.example.test");
  EXPECT_EQ(list->nsNext->nsTimeToLive, 60u);
  const Bytes expected = ipv4("10.8.8.8");
  EXPECT_EQ(0, memcmp(list->nsNext->nsData, expected.data(), 4));
  EXPECT_EQ(list->nsNext->nsNext, nullptr);
  nsRecordListFree(list);

  EXPECT_EQ(nsQuery("nosuch.example.test", NS_TYPE_A), nullptr);
  EXPECT_EQ(nsQuery("www.example.test", 28), nullptr);

  // A malformed answer from the server (a pointer loop) gives none.
  Bytes bad = header(0, 0x8180, 1, 1);
  putQuestion(bad, "bad.example.test", 1);
  const unsigned at = static_cast<unsigned>(bad.size());
  putRecord(bad, ptr(at), 1, 1, 60, ipv4("1.2.3.4"));
  dns().raw("bad.example.test", bad);
  EXPECT_EQ(nsQuery("bad.example.test", NS_TYPE_A), nullptr);
}

// getlocalhostname completes the system name with the resolver's domain. An installed routine
// replaces it. A routine returning 0 makes it return 0 with an empty name, and getlocalhostaddr
// then fails too, since it starts from that name.
TEST_F(NameService, LocalHostNameAndAddress) {
  char name[NS_LOCALHOSTNAME_SIZE];
  ASSERT_EQ(getlocalhostname(name), 1);
  EXPECT_STREQ(name, "testhost.example.test");  // system name completed with the domain

  // A lambda without captures converts to the plain function pointer the setter takes.
  ns_set_localhostname_rtn([](char* out, int size) {
    snprintf(out, static_cast<size_t>(size), "%s", "installed.example.test");
    return 1;
  });
  ASSERT_EQ(getlocalhostname(name), 1);
  EXPECT_STREQ(name, "installed.example.test");
  ns_set_localhostname_rtn([](char* out, int) {
    out[0] = '\0';
    return 0;
  });
  EXPECT_EQ(getlocalhostname(name), 0);
  EXPECT_STREQ(name, "");
  sockaddr_storage addr{};
  EXPECT_EQ(getlocalhostaddr(AF_INET, 99, &addr), 0);
  ns_set_localhostname_rtn(nullptr);

  ASSERT_EQ(getlocalhostaddr(AF_INET, 99, &addr), 1);
  EXPECT_EQ(addrText(addr), "10.77.0.1");
  EXPECT_EQ(portOf(addr), 99u);
  EXPECT_EQ(getlocalhostaddr(AF_INET, 99, nullptr), 0);
  EXPECT_EQ(GetErrorNum(ERRNUM_CAT_SOCKET), 0x20000000 + EINVAL);
  // The fake zone has no AAAA record for the host.
  EXPECT_EQ(getlocalhostaddr(AF_INET6, 99, &addr), 0);  // the name has no IPv6 address
}

TEST_F(NameService, ClusterName) {
  ferrybox::test::TempDir dir;
  struct Case {
    const char* content;
    const char* name;
  };
  const Case cases[] = {
      {"<cluster>\n<resources>\n<ip address=\"127.0.0.1\"/>\n<ip address=\"10.77.0.1\"/>\n"
       "</resources>\n</cluster>\n",
       "node7.example.test"},
      {"<ip address=\"10.77.0.1\"/>\n<resources>\n</resources>\n", nullptr},
      {"<resources>\n<ip address=\"node7\"/>\n<ip address=\"::1\"/>\n</resources>\n", nullptr},
      {"<resources>\n<ip address=\"10.77.0.2\"/>\n</resources>\n", nullptr},  // no reverse name
      {"<resources><ip address=\"10.77.0.1\"/></resources>\n", "node7.example.test"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const auto path = dir.write("cluster" + std::to_string(i++), c.content);
    ns_set_cluster_conf_path(path.c_str());
    // Starts as "junk" so a failed call is seen to empty it.
    char name[NS_CLUSTERNAME_SIZE] = "junk";
    EXPECT_EQ(getclustername(name), c.name != nullptr ? 1 : 0) << c.content;
    EXPECT_STREQ(name, c.name != nullptr ? c.name : "") << c.content;
  }
  ns_set_cluster_conf_path((dir.path() / "absent").c_str());
  char name[NS_CLUSTERNAME_SIZE] = "junk";
  EXPECT_EQ(getclustername(name), 0);
  EXPECT_STREQ(name, "");
  ns_set_cluster_conf_path(nullptr);
}

// loadLocalHostInfo fills lists with the host name, its CNAME target, its addresses, their reverse
// names, and the addresses of localhost. isLocalHost matches "*", ignores case, and accepts a
// shorter form of a listed name that ends at a dot. Longer names, empty text, null and 128
// characters do not match. Addresses are compared in normal form, and a mapped IPv4 address is not
// matched.
TEST_F(NameService, LocalHostListsAndIsLocalHost) {
  // A missing cluster file, so no cluster name joins the lists.
  ns_set_cluster_conf_path("/nonexistent/cluster.conf");
  ASSERT_EQ(loadLocalHostInfo(nullptr, 0), 1);
  const auto names = ns_get_local_names();
  const auto addrs = ns_get_local_addrs();
  auto has = [](const std::vector<std::string>& list, const char* item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  };
  EXPECT_TRUE(has(names, "testhost.example.test"));
  EXPECT_TRUE(has(names, "node7.example.test"));  // CNAME target, A owner and reverse name
  EXPECT_TRUE(has(names, "localhost"));           // reverse name of 127.0.0.1
  EXPECT_TRUE(has(addrs, "10.77.0.1"));
  EXPECT_TRUE(has(addrs, "127.0.0.1"));
  EXPECT_TRUE(has(addrs, "::1"));  // an address of "localhost"

  struct Case {
    const char* text;
    int expected;
  };
  const std::string tooLong(128, 'a');
  const Case cases[] = {
      {"*", 1},
      {"", 0},
      {tooLong.c_str(), 0},
      {nullptr, 0},
      {"TESTHOST", 1},
      {"testhost.Example.Test", 1},
      {"testhost.example", 1},
      {"testhos", 0},
      {"testhost.example.test.extra", 0},
      {"Node7", 1},
      {"localhost", 1},
      {"localhost.example.test", 0},  // a qualified name never matches a listed short one
      {"otherhost", 0},
      {"10.77.0.1", 1},
      {"127.0.0.1", 1},
      {"0:0:0:0:0:0:0:1", 1},  // normalised to "::1"
      {"::ffff:10.77.0.1", 0},
      {"10.77.0.2", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLocalHost(c.text), c.expected) << (c.text ? c.text : "(null)");
  }

  // reqUpdateMs 0 keeps the lists once built: a second call does no look-ups.
  const int before = dns().totalQueries();
  ASSERT_EQ(loadLocalHostInfo(nullptr, 0), 1);
  EXPECT_EQ(dns().totalQueries(), before);
  ns_set_cluster_conf_path(nullptr);
}

// Three readers call isLocalHost nonstop while the lists are rebuilt five times; a single miss
// means a reader saw a list part-way through a rebuild.
TEST_F(NameService, ReadersSeeWholeListsDuringRebuilds) {
  ns_set_cluster_conf_path("/nonexistent/cluster.conf");
  ASSERT_EQ(loadLocalHostInfo(nullptr, 0), 1);
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (isLocalHost("testhost") != 1 || isLocalHost("10.77.0.1") != 1) {
          ++misses;
        }
        ++reads;
      }
    });
  }
  // reqUpdateMs 1: lists older than a millisecond are rebuilt, so every call rebuilds.
  const int before = dns().totalQueries();
  for (int i = 0; i < 5; ++i) {
    // The 2 ms pause makes the lists older than the 1 ms limit, so each call rebuilds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(loadLocalHostInfo(nullptr, 1), 1);
  }
  stop = true;
  for (auto& t : readers) {
    t.join();
  }
  // At least five DNS queries show that rebuilds really happened while readers ran.
  EXPECT_GE(dns().totalQueries() - before, 5);  // the lists were really rebuilt
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(misses.load(), 0);
  ns_set_cluster_conf_path(nullptr);
}

// ---------------------------------------------------------------------------------------
// The NetBIOS fallback, answered by a responder on UDP port 137 inside the sandbox

class NetbiosResponder {
 public:
  // kEcho answers for the queried name, kWrongName answers for another name, and kWrongTxid flips
  // one bit in each byte of the id.
  enum Mode { kEcho, kWrongName, kWrongTxid };
  explicit NetbiosResponder(Mode mode) : mode_(mode) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // One responder per case binds port 137 right after the last one closed; SO_REUSEADDR keeps
    // that bind from failing.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(137);
    // The zeroed address binds all local addresses, so queries sent to the veth's broadcast
    // address reach the socket.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      netns::die("the NetBIOS responder cannot bind port 137");
    }
    thread_ = std::thread([this] { serve(); });
  }
  // serve wakes at least every 20 ms, so it sees stop_ soon; the socket is closed only after the
  // thread has exited.
  ~NetbiosResponder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::vector<Bytes> queries() {
    std::lock_guard<std::mutex> g(m_);
    return queries_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      // A 20 ms timeout, rather than blocking in recvfrom, lets stop_ be checked regularly.
      if (poll(&pfd, 1, 20) <= 0) {
        continue;
      }
      unsigned char buf[600];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n =
          recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Anything shorter than a 50-byte query is ignored.
      if (n < 50) {
        continue;
      }
      {
        std::lock_guard<std::mutex> g(m_);
        queries_.emplace_back(buf, buf + n);
      }
      uint16_t txid = static_cast<uint16_t>((buf[0] << 8) | buf[1]);
      // Decode the queried name back to text for the answer.
      std::string name;
      // Reverses the nibble encoding from offset 13: each pair of letters minus 'A' gives one
      // byte. Only 15 bytes are decoded, skipping the suffix byte, and the padding spaces are cut
      // next.
      for (int i = 0; i < 15; ++i) {
        name += static_cast<char>(((buf[13 + 2 * i] - 'A') << 4) | (buf[14 + 2 * i] - 'A'));
      }
      name = name.substr(0, name.find(' '));
      if (mode_ == kWrongName) {
        name = "SOMEONEELSE";
      }
      if (mode_ == kWrongTxid) {
        // Flipping one bit in each byte guarantees an id different from the query's.
        txid = static_cast<uint16_t>(txid ^ 0x0101);
      }
      const Bytes reply = validNetbiosAnswer(txid, name.c_str(), "10.77.0.99");
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  Mode mode_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<Bytes> queries_;
};

// With the fallback off, an unresolvable name fails as host-not-found and no NetBIOS query reaches
// port 137.
TEST_F(NameService, NetbiosFallbackIsOffByDefault) {
  NetbiosResponder responder(NetbiosResponder::kEcho);
  sockaddr_storage out[2];
  EXPECT_EQ(gethostinfo("winbox", 0, 445, 1, 1, 50, out, 2), 0);
  EXPECT_EQ(GetErrorNum(ERRNUM_CAT_SOCKET), 0x20000000 + NSERR_HOST_NOT_FOUND);
  EXPECT_TRUE(responder.queries().empty());
}

// DNS knows no WinBox.example.test, so the fallback queries the first label upper-cased, WINBOX.
// An echoed answer is accepted with its address and the requested port. A wrong name or id is
// rejected with host-not-found. All queries are collected to compare their ids.
TEST_F(NameService, NetbiosFallbackWhenOn) {
  ns_set_netbios_fallback(1);
  std::vector<int> txids;
  struct Case {
    NetbiosResponder::Mode mode;
    int rc;
  };
  const Case cases[] = {{NetbiosResponder::kEcho, 1},
                        {NetbiosResponder::kWrongName, 0},
                        {NetbiosResponder::kWrongTxid, 0}};
  for (const auto& c : cases) {
    NetbiosResponder responder(c.mode);
    sockaddr_storage out[2];
    EXPECT_EQ(gethostinfo("WinBox.example.test", 0, 445, 1, 1, 100, out, 2), c.rc)
        << "mode " << c.mode;
    if (c.rc == 1) {
      EXPECT_EQ(addrText(out[0]), "10.77.0.99");
      EXPECT_EQ(portOf(out[0]), 445u);
    } else {
      EXPECT_EQ(GetErrorNum(ERRNUM_CAT_SOCKET), 0x20000000 + NSERR_HOST_NOT_FOUND);
    }
    const auto queries = responder.queries();
    ASSERT_FALSE(queries.empty());
    unsigned char encoded[32];
    nbns_encode_name("WINBOX", encoded);
    for (const auto& q : queries) {
      ASSERT_EQ(q.size(), 50u);
      // The transaction id must have its top bit clear.
      EXPECT_LT((q[0] << 8) | q[1], 32768);
      // The flag bytes nbns_build_query writes.
      EXPECT_EQ(q[2], 0x01);
      EXPECT_EQ(q[3], 0x10);
      EXPECT_EQ(0, memcmp(q.data() + 13, encoded, 32));
      txids.push_back((q[0] << 8) | q[1]);
    }
    // Rejected answers keep the fallback trying: one query per attempt (retries + 1).
    if (c.rc == 0) {
      // With 1 retry, a rejected answer leads to exactly two queries.
      EXPECT_EQ(queries.size(), 2u);
    }
  }
  // Each attempt draws a fresh random id (all five equal by chance: about 1 in 2^60).
  std::sort(txids.begin(), txids.end());
  // Up to five queries are gathered over the three cases; at least two distinct ids must appear.
  EXPECT_GT(std::unique(txids.begin(), txids.end()) - txids.begin(), 1);
  ns_set_netbios_fallback(0);
}

}  // namespace

int main(int argc, char** argv) {
  netns::enter(argc, argv);
  netns::run("ip link set lo up");
  netns::run("ip link add v0 type veth peer name v1");
  netns::run("ip addr add 10.77.0.1/24 brd 10.77.0.255 dev v0");
  netns::run("ip link set v0 up && ip link set v1 up");
  if (sethostname("testhost", 8) != 0) {
    netns::die("cannot set the sandbox's host name");
  }
  netns::bindFile("127.0.0.1 localhost\n::1 localhost\n", "/etc/hosts");
  netns::bindFile("nameserver 127.0.0.1\noptions timeout:1 attempts:1\ndomain example.test\n",
                  "/etc/resolv.conf");
  netns::bindFile("hosts: files dns\n", "/etc/nsswitch.conf");
  // The CNAME and the alias's A record are both stored under testhost, so one A query returns the
  // whole chain.
  dns().add("testhost.example.test", {{"testhost.example.test", 5, "node7.example.test"},
                                      {"node7.example.test", 1, "10.77.0.1"}});
  dns().add("node7.example.test", {{"node7.example.test", 1, "10.77.0.1"}});
  dns().add("1.0.77.10.in-addr.arpa", {{"1.0.77.10.in-addr.arpa", 12, "node7.example.test"}});
  // Started only after the zone is filled, so the first query already sees every record.
  dns().start();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
