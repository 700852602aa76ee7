// Connection-information tests. The program runs inside network, mount and host-name
// namespaces of its own (see netns_sandbox.hpp); each test builds the interfaces and the
// hosts file it needs there.
#include "runtime/conninfo.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "netns_sandbox.hpp"
#include "runtime/namesrv_rtns.hpp"

namespace {

namespace netns = ferrybox::test::netns;

std::string hostsFile;  // the sandbox's private /etc/hosts

struct Lines {
  std::vector<std::string> lines;
};

void collect(void* ctx, const char* fmt, ...) {
  char buffer[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buffer, sizeof(buffer), fmt, args);
  va_end(args);
  static_cast<Lines*>(ctx)->lines.emplace_back(buffer);
}

std::string upper(std::string text) {
  for (auto& ch : text) {
    ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  }
  return text;
}

// The hardware address as `ip` shows it (sysfs still shows the machine's own interfaces).
std::string ipMac(const char* interfaceName) {
  const std::string command = std::string("ip -o link show ") + interfaceName;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return {};
  }
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
    output += buffer;
  }
  pclose(pipe);
  const size_t at = output.find("link/ether ");
  return at == std::string::npos ? std::string() : upper(output.substr(at + 11, 17));
}

class ConnInfo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(nsInit(), 1); }
  static void TearDownTestSuite() { nsTerm(); }
  void TearDown() override { netns::tryRun("ip link del n0 2>/dev/null"); }
};

TEST_F(ConnInfo, FromTheFirstUpInterface) {
  netns::run("ip link add n0 type veth peer name n1");
  netns::run("ip addr add 10.66.0.7/24 dev n0 && ip link set n0 up && ip link set n1 up");
  netns::rewrite(hostsFile, "127.0.0.1 localhost\n10.66.0.7 testhost.example.test testhost\n");

  Lines out;
  MIOB miob{};
  miob.traceRtn = collect;
  miob.traceCtx = &out;
  ConnectionInfoStruct info;
  memset(&info, 0x5A, sizeof(info));
  ASSERT_EQ(getConnectionInfoPrivateImpl(&info, &miob), 1);
  EXPECT_STREQ(info.hostName, "testhost.example.test");
  EXPECT_STREQ(info.hostIP, "10.66.0.7");
  EXPECT_STREQ(info.nicInterfaceName, "n0");
  EXPECT_EQ(std::string(info.MACaddress), ipMac("n0"));
  EXPECT_EQ(strlen(info.MACaddress), 17u);
  utsname uts{};
  ASSERT_EQ(uname(&uts), 0);
  EXPECT_STREQ(info.OSName, uts.sysname);
  EXPECT_STREQ(info.OSVersion, uts.version);
  EXPECT_STREQ(info.OSArch, uts.machine);
  EXPECT_TRUE(out.lines.empty()) << out.lines.front();
}

TEST_F(ConnInfo, DownInterfacesAreSkippedAndTheHostAddressServes) {
  // n0 exists but is down: only loopback is up. The host name still resolves through the
  // hosts file, so its address is the answer.
  netns::run("ip link add n0 type veth peer name n1");
  netns::run("ip addr add 10.66.0.8/24 dev n0");
  netns::rewrite(hostsFile, "127.0.0.1 localhost\n10.66.0.8 testhost.example.test testhost\n");
  Lines out;
  MIOB miob{};
  miob.traceRtn = collect;
  miob.traceCtx = &out;
  ConnectionInfoStruct info;
  ASSERT_EQ(getConnectionInfoPrivateImpl(&info, &miob), 1);
  EXPECT_STREQ(info.hostIP, "10.66.0.8");
  EXPECT_STREQ(info.nicInterfaceName, "eth1");
  EXPECT_STREQ(info.MACaddress, "00:00:00:00:00:00");
  EXPECT_EQ(out.lines,
            (std::vector<std::string>{"Failed to retrieve network address (MAC) information\n"}));
}

TEST_F(ConnInfo, NoAddressAtAll) {
  netns::rewrite(hostsFile, "127.0.0.1 localhost\n");
  Lines out;
  MIOB miob{};
  miob.traceRtn = collect;
  miob.traceCtx = &out;
  ConnectionInfoStruct info;
  EXPECT_EQ(getConnectionInfoPrivateImpl(&info, &miob), 0);
  EXPECT_STREQ(info.hostIP, "");
  EXPECT_STREQ(info.hostName, "testhost.example.test");
  EXPECT_STREQ(info.MACaddress, "00:00:00:00:00:00");
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "Failed to retrieve the local host IP address\n",
                           "Failed to retrieve network address (MAC) information\n",
                           "Interface 'eth1' could not be located\n",
                       }));
  // Without a message block the same happens silently.
  EXPECT_EQ(getConnectionInfoPrivateImpl(&info, nullptr), 0);
  EXPECT_EQ(getConnectionInfoPrivateImpl(nullptr, nullptr), 0);
}

}  // namespace

int main(int argc, char** argv) {
  netns::enter(argc, argv);
  netns::run("ip link set lo up");
  if (sethostname("testhost", 8) != 0) {
    netns::die("cannot set the sandbox's host name");
  }
  hostsFile = netns::bindFile("127.0.0.1 localhost\n", "/etc/hosts");
  // No DNS server listens in the sandbox: look-ups of names outside the hosts file fail fast.
  netns::bindFile("nameserver 127.0.0.1\noptions timeout:1 attempts:1\ndomain example.test\n",
                  "/etc/resolv.conf");
  netns::bindFile("hosts: files dns\n", "/etc/nsswitch.conf");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
