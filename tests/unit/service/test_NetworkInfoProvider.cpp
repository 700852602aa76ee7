// The built-in host description with scripted system routines (no look-ups leave the process).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "service/NetworkInfoProvider.hpp"
#include "service/TransferStats.hpp"

namespace Halvoric::Qrv {
namespace {

std::string scriptedHost;
bool hostFails = false;
bool hostFillsBuffer = false;
std::string scriptedDomain;
bool connectionFails = false;

int fakeHostName(char* name, std::size_t size) {
  if (hostFails)
    return -1;
  if (hostFillsBuffer) {
    std::memset(name, 'N', size);  // truncated, not terminated
    return 0;
  }
  std::strncpy(name, scriptedHost.c_str(), size);
  return 0;
}

int fakeDomain(char* suffix, int* size) {
  if (scriptedDomain.empty())
    return 0;
  std::strcpy(suffix, scriptedDomain.c_str());
  *size = static_cast<int>(scriptedDomain.size());
  return 1;
}

int fakeConnectionInfo(ConnectionInfoStruct* info, MIOB*) {
  std::strcpy(info->hostName, "host.test");
  std::strcpy(info->hostIP, "192.0.2.7");
  std::strcpy(info->MACaddress, "02:00:00:00:00:01");
  std::strcpy(info->OSArch, "x86_64");
  std::strcpy(info->OSName, "Linux");
  std::memset(info->OSVersion, 'v', sizeof info->OSVersion);  // a field filled to the end
  std::strcpy(info->nicInterfaceName, "eth0");
  return connectionFails ? 0 : 1;
}

const BuiltInNetworkInfoProvider::Routines kFakes{&fakeHostName, &fakeDomain, &fakeConnectionInfo};

TEST(NetworkInfoProviderTest, LocalHostName) {
  struct Case {
    std::string host, domain;
    bool fails, fills;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"host", "example.com", false, false, "host.example.com"},
      {"host", "", false, false, "host"},
      {"Host.Example.COM.", "other.test", false, false, "host.example.com"},
      {"HOST", "Example.Test", false, false, "host.example.test"},
      {"h..", "", false, false, "h."},
      {"x", "", true, false, ""},
      {"", "", false, true, std::string(128, 'n')},
  };
  for (const Case& c : cases) {
    scriptedHost = c.host;
    scriptedDomain = c.domain;
    hostFails = c.fails;
    hostFillsBuffer = c.fills;
    BuiltInNetworkInfoProvider provider(kFakes);
    EXPECT_EQ(provider.getLocalHostName(), c.expected) << c.host;
  }
  hostFails = false;
  hostFillsBuffer = false;
}

TEST(NetworkInfoProviderTest, ConnectionInfoIsCopiedOrAllEmpty) {
  connectionFails = false;
  BuiltInNetworkInfoProvider provider(kFakes);
  const NetworkConnectionInfo info = provider.getNetworkConnectionInfo();
  EXPECT_EQ(info.getHostname(), "host.test");
  EXPECT_EQ(info.getHostIP(), "192.0.2.7");
  EXPECT_EQ(info.getMACaddress(), "02:00:00:00:00:01");
  EXPECT_EQ(info.getOSArch(), "x86_64");
  EXPECT_EQ(info.getOSName(), "Linux");
  EXPECT_EQ(info.getOSVersion(), std::string(256, 'v'));
  EXPECT_EQ(info.getNICInterfaceName(), "eth0");
  EXPECT_EQ(info.getUserAgent(), "");

  connectionFails = true;
  const NetworkConnectionInfo none = provider.getNetworkConnectionInfo();
  for (const std::string& f :
       {none.getHostname(), none.getHostIP(), none.getMACaddress(), none.getOSArch(),
        none.getOSName(), none.getOSVersion(), none.getNICInterfaceName(), none.getUserAgent()}) {
    EXPECT_EQ(f, "");
  }
  connectionFails = false;

  BuiltInNetworkInfoProvider nothing(
      BuiltInNetworkInfoProvider::Routines{nullptr, nullptr, nullptr});
  EXPECT_EQ(nothing.getLocalHostName(), "");
  EXPECT_EQ(nothing.getNetworkConnectionInfo().getHostIP(), "");
}

TEST(TransferStatsTest, DefaultsAndCopies) {
  TransferStats stats;
  EXPECT_EQ(stats._version, "1.1");
  EXPECT_EQ(stats._transferDirection, TransferDirection::UPLOAD);
  EXPECT_EQ(stats._transferState, TransferState::IDLE);
  stats._fileStats.push_back(FileStat{"a.txt", "done", 10, 10, "F", 1700000000});
  TransferStats copy = stats;
  stats._fileStats.clear();
  ASSERT_EQ(copy._fileStats.size(), 1U);
  EXPECT_EQ(copy._fileStats[0]._fileName, "a.txt");
}

}  // namespace
}  // namespace Halvoric::Qrv
