#include "library/TransferLibraryImpl.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "library/ValidationException.hpp"
#include "runtime/conninfo.hpp"
#include "runtime/namesrv_rtns.hpp"
#include "service/APIKeyVerify.hpp"
#include "service/APIRequestFactory.hpp"
#include "service/CppHttpHelper.hpp"
#include "service/HttpHelper.hpp"
#include "service/NetworkInfoProvider.hpp"

namespace Halvoric::Qrv {
namespace {

// A provider with fixed answers that counts how often it is asked.
class FakeProvider : public NetworkInfoProvider {
 public:
  explicit FakeProvider(std::string hostName = "peer-host.example") : _hostName(hostName) {
    _info.setHostname(_hostName);
    _info.setHostIP("192.0.2.7");
  }
  std::string getLocalHostName() override {
    ++nameCalls;
    return _hostName;
  }
  NetworkConnectionInfo getNetworkConnectionInfo() override { return _info; }

  std::atomic<int> nameCalls{0};
  std::string _hostName;
  NetworkConnectionInfo _info;
};

class FakeHelper : public HttpHelper {};

// Every test starts and ends with the front not initialised and nothing registered.
class TransferLibraryImplTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    TransferLibraryImpl::cleanup();
    TransferLibraryImpl::registerHTTPClient(nullptr);
    TransferLibraryImpl::registerNetworkInfoProvider(nullptr);
    TransferLibraryImpl::setProxyUrl("");
    TransferLibraryImpl::setAPIUrl("");
  }
};

TEST_F(TransferLibraryImplTest, SecondInitializeKeepsTheFirstKey) {
  TransferLibraryImpl::initialize("first-key");
  TransferLibraryImpl::initialize("second-key");
  EXPECT_TRUE(TransferLibraryImpl::isInitialized());
  EXPECT_EQ(TransferLibraryImpl::getApiKey(), "first-key");
  EXPECT_EQ(TransferLibraryImpl::getLibVersion(), "1.0");
}

TEST_F(TransferLibraryImplTest, CleanupThenInitializeWorksAgain) {
  TransferLibraryImpl::initialize("first-key");
  ASSERT_NE(TransferLibraryImpl::getHttpHelper(), nullptr);
  TransferLibraryImpl::cleanup();
  EXPECT_FALSE(TransferLibraryImpl::isInitialized());
  EXPECT_EQ(TransferLibraryImpl::getApiKey(), "");
  EXPECT_EQ(TransferLibraryImpl::getHttpHelper(), nullptr);
  TransferLibraryImpl::cleanup();  // a second cleanup does nothing

  TransferLibraryImpl::initialize("second-key");
  EXPECT_TRUE(TransferLibraryImpl::isInitialized());
  EXPECT_EQ(TransferLibraryImpl::getApiKey(), "second-key");
  EXPECT_NE(TransferLibraryImpl::getHttpHelper(), nullptr);
}

TEST_F(TransferLibraryImplTest, ConcurrentInitializeReturnsOnlyWhenDone) {
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> go{false};
    std::atomic<int> readyAfterReturn{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) {
        }
        TransferLibraryImpl::initialize("key-" + std::to_string(i));
        // Whoever returns must find the front complete: the built-in client exists and the
        // key is one of the callers'.
        if (TransferLibraryImpl::getHttpHelper() != nullptr &&
            TransferLibraryImpl::getApiKey().rfind("key-", 0) == 0)
          ++readyAfterReturn;
      });
    }
    go.store(true);
    for (std::thread& t : threads)
      t.join();
    EXPECT_EQ(readyAfterReturn.load(), 4) << "round " << round;
    TransferLibraryImpl::cleanup();
  }
}

TEST_F(TransferLibraryImplTest, InitializeIgnoresSigpipeAndSighup) {
  TransferLibraryImpl::initialize("key");
  for (int signalNumber : {SIGPIPE, SIGHUP}) {
    struct sigaction current;
    ASSERT_EQ(sigaction(signalNumber, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN) << signalNumber;
  }
}

TEST_F(TransferLibraryImplTest, ProxyUrl) {
  TransferLibraryImpl::setProxyUrl("http://proxy.example:3128");
  EXPECT_EQ(TransferLibraryImpl::getProxyUrl(), "http://proxy.example:3128");
  EXPECT_EQ(APIKeyVerify::getProxyUrl(), "http://proxy.example:3128");

  try {
    TransferLibraryImpl::setProxyUrl("proxy:3128");
    ADD_FAILURE() << "a URL without a scheme was accepted";
  } catch (const ValidationException& e) {
    EXPECT_STREQ(e.what(), "Invalid proxy URL: '://' not found in input: proxy:3128");
  }
  EXPECT_EQ(TransferLibraryImpl::getProxyUrl(), "http://proxy.example:3128");

  TransferLibraryImpl::setProxyUrl("");
  EXPECT_EQ(TransferLibraryImpl::getProxyUrl(), "");
  EXPECT_EQ(APIKeyVerify::getProxyUrl(), "");
}

TEST_F(TransferLibraryImplTest, RefusedProxyUrlNeverShowsCredentials) {
  for (const std::string url :
       {"http://user:s3cr3t@proxy.example:1", "user:s3cr3t@proxy.example:3128",
        "http://user:s3cr3t@proxy.example:notaport"}) {
    try {
      TransferLibraryImpl::setProxyUrl(url);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationException& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("Invalid proxy URL: ", 0), 0u) << text;
      EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    }
  }
  EXPECT_THROW(TransferLibraryImpl::setProxyUrl("http://proxy.example:3128\r\nX-Injected: 1"),
               ValidationException);
  EXPECT_EQ(TransferLibraryImpl::getProxyUrl(), "");
}

TEST_F(TransferLibraryImplTest, ApiUrlDefaultsToTheServiceAndReachesKeyValidation) {
  TransferLibraryImpl::initialize("key");
  EXPECT_EQ(TransferLibraryImpl::getAPIUrl(), TransferLibraryImpl::BASE_DEVELOPER_URL);
  EXPECT_EQ(APIKeyVerify::getBaseUrl(), TransferLibraryImpl::BASE_DEVELOPER_URL);

  TransferLibraryImpl::setAPIUrl("http://127.0.0.1:9/api");
  EXPECT_EQ(TransferLibraryImpl::getAPIUrl(), "http://127.0.0.1:9/api");
  EXPECT_EQ(APIKeyVerify::getBaseUrl(), "http://127.0.0.1:9/api");

  TransferLibraryImpl::setAPIUrl("");
  EXPECT_EQ(TransferLibraryImpl::getAPIUrl(), TransferLibraryImpl::BASE_DEVELOPER_URL);
  EXPECT_EQ(APIKeyVerify::getBaseUrl(), TransferLibraryImpl::BASE_DEVELOPER_URL);
}

TEST_F(TransferLibraryImplTest, HttpHelperIsTheRegisteredOneWithTheProxySet) {
  TransferLibraryImpl::initialize("key");
  TransferLibraryImpl::setProxyUrl("http://proxy.example:3128");
  HttpHelper* builtIn = TransferLibraryImpl::getHttpHelper();
  ASSERT_NE(dynamic_cast<CppHttpHelper*>(builtIn), nullptr);
  EXPECT_EQ(builtIn->getProxy(), "http://proxy.example:3128");

  FakeHelper fake;
  TransferLibraryImpl::registerHTTPClient(&fake);
  EXPECT_EQ(TransferLibraryImpl::getHttpHelper(), &fake);
  EXPECT_EQ(fake.getProxy(), "http://proxy.example:3128");
  // The service requests get their helper from the front.
  EXPECT_EQ(APIRequestFactory::getHttpConnection(), &fake);

  TransferLibraryImpl::setProxyUrl("");
  EXPECT_EQ(TransferLibraryImpl::getHttpHelper(), &fake);
  EXPECT_EQ(fake.getProxy(), "");

  TransferLibraryImpl::registerHTTPClient(nullptr);
  EXPECT_EQ(TransferLibraryImpl::getHttpHelper(), builtIn);
}

TEST_F(TransferLibraryImplTest, CleanupForgetsRegisteredObjects) {
  TransferLibraryImpl::initialize("key");
  FakeHelper fake;
  FakeProvider provider;
  TransferLibraryImpl::registerHTTPClient(&fake);
  TransferLibraryImpl::registerNetworkInfoProvider(&provider);
  TransferLibraryImpl::cleanup();
  TransferLibraryImpl::initialize("key");
  EXPECT_NE(TransferLibraryImpl::getHttpHelper(), &fake);
  EXPECT_NE(TransferLibraryImpl::getNetworkInfoProvider(), &provider);
  EXPECT_EQ(APIRequestFactory::getHttpConnection(), TransferLibraryImpl::getHttpHelper());
}

TEST_F(TransferLibraryImplTest, LocalHostNameComesFromTheProviderOnce) {
  TransferLibraryImpl::initialize("key");
  FakeProvider first("first.example");
  TransferLibraryImpl::registerNetworkInfoProvider(&first);
  EXPECT_EQ(TransferLibraryImpl::getNetworkInfoProvider(), &first);
  EXPECT_EQ(TransferLibraryImpl::getLocalHostname(), "first.example");
  EXPECT_EQ(TransferLibraryImpl::getLocalHostname(), "first.example");
  EXPECT_EQ(first.nameCalls.load(), 1);

  // Another provider answers from then on.
  FakeProvider second("second.example");
  TransferLibraryImpl::registerNetworkInfoProvider(&second);
  EXPECT_EQ(TransferLibraryImpl::getLocalHostname(), "second.example");
  TransferLibraryImpl::registerNetworkInfoProvider(nullptr);
  EXPECT_NE(
      dynamic_cast<BuiltInNetworkInfoProvider*>(TransferLibraryImpl::getNetworkInfoProvider()),
      nullptr);
}

TEST_F(TransferLibraryImplTest, HostNameCallbackTruncatesAndTerminates) {
  TransferLibraryImpl::initialize("key");
  FakeProvider provider(std::string(200, 'h'));
  TransferLibraryImpl::registerNetworkInfoProvider(&provider);

  char buffer[140];
  std::memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(TransferLibraryImpl::callGetLocalHostNameHelper(buffer, 128), 1);
  EXPECT_EQ(std::strlen(buffer), 127u);
  EXPECT_EQ(std::string(buffer), std::string(127, 'h'));
  EXPECT_EQ(buffer[128], 'X');  // nothing written beyond the given size

  EXPECT_EQ(TransferLibraryImpl::callGetLocalHostNameHelper(buffer, 0), 0);
  EXPECT_EQ(TransferLibraryImpl::callGetLocalHostNameHelper(nullptr, 16), 0);

  FakeProvider empty("");
  TransferLibraryImpl::registerNetworkInfoProvider(&empty);
  std::memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(TransferLibraryImpl::callGetLocalHostNameHelper(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
}

TEST_F(TransferLibraryImplTest, ConnectionInfoCallbackTruncatesAndTerminatesEveryField) {
  TransferLibraryImpl::initialize("key");
  FakeProvider provider;
  const std::string longText(300, 'v');
  provider._info.setHostname(std::string(200, 'h'));
  provider._info.setHostIP(longText);
  provider._info.setMACaddress(longText);
  provider._info.setNICInterfaceName(longText);
  provider._info.setOSArch(longText);
  provider._info.setOSName(longText);
  provider._info.setOSVersion(longText);
  TransferLibraryImpl::registerNetworkInfoProvider(&provider);

  ConnectionInfoStruct info;
  std::memset(&info, 'X', sizeof info);
  EXPECT_EQ(TransferLibraryImpl::callGetConnectionInfo(&info, nullptr), 1);
  EXPECT_EQ(std::string(info.hostName), std::string(127, 'h'));
  EXPECT_EQ(std::strlen(info.hostIP), sizeof info.hostIP - 1);
  EXPECT_EQ(std::strlen(info.MACaddress), sizeof info.MACaddress - 1);
  EXPECT_EQ(std::strlen(info.nicInterfaceName), sizeof info.nicInterfaceName - 1);
  EXPECT_EQ(std::strlen(info.OSArch), sizeof info.OSArch - 1);
  EXPECT_EQ(std::strlen(info.OSName), sizeof info.OSName - 1);
  EXPECT_EQ(std::strlen(info.OSVersion), sizeof info.OSVersion - 1);

  provider._info = NetworkConnectionInfo();
  provider._info.setHostIP("192.0.2.7");
  EXPECT_EQ(TransferLibraryImpl::callGetConnectionInfo(&info, nullptr), 0);
  EXPECT_STREQ(info.hostName, "");
  EXPECT_STREQ(info.hostIP, "192.0.2.7");
  EXPECT_EQ(TransferLibraryImpl::callGetConnectionInfo(nullptr, nullptr), 0);
}

// A provider that asks the engine's name service itself (which, while it is registered, asks
// the provider again).
class ReentrantProvider : public FakeProvider {
 public:
  std::string getLocalHostName() override {
    char name[NS_LOCALHOSTNAME_SIZE] = {};
    getlocalhostname(name);
    return std::string("outer-") + name;
  }
};

TEST_F(TransferLibraryImplTest, EngineNameServiceAsksTheRegisteredProvider) {
  TransferLibraryImpl::initialize("key");
  char system[NS_LOCALHOSTNAME_SIZE] = {};
  getlocalhostname(system);

  FakeProvider provider("app-host.example");
  TransferLibraryImpl::registerNetworkInfoProvider(&provider);
  char name[NS_LOCALHOSTNAME_SIZE] = {};
  EXPECT_EQ(getlocalhostname(name), 1);
  EXPECT_STREQ(name, "app-host.example");

  ReentrantProvider reentrant;
  TransferLibraryImpl::registerNetworkInfoProvider(&reentrant);
  std::memset(name, 0, sizeof name);
  getlocalhostname(name);
  EXPECT_EQ(std::string(name), "outer-" + std::string(system));

  // Without an application provider the engine's own routine answers again.
  TransferLibraryImpl::registerNetworkInfoProvider(nullptr);
  std::memset(name, 0, sizeof name);
  getlocalhostname(name);
  EXPECT_STREQ(name, system);

  // cleanup restores it as well.
  TransferLibraryImpl::registerNetworkInfoProvider(&provider);
  TransferLibraryImpl::cleanup();
  std::memset(name, 0, sizeof name);
  getlocalhostname(name);
  EXPECT_STREQ(name, system);
}

}  // namespace
}  // namespace Halvoric::Qrv
