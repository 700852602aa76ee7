#include "library/TransferLibraryImpl.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "library/ValidationException.hpp"
#include "messages/vuz_englmsg.hpp"
#include "runtime/conninfo.hpp"
#include "runtime/namesrv_rtns.hpp"
#include "runtime/sockstuf.hpp"
#include "runtime/threads.hpp"
#include "service/APIKeyVerify.hpp"
#include "service/APIRequestFactory.hpp"
#include "service/CppHttpHelper.hpp"
#include "service/NetworkInfoProvider.hpp"
#include "service/URL.hpp"
#include "transport/ssl_support.hpp"

namespace Halvoric::Qrv {

const char* const TransferLibraryImpl::BASE_DEVELOPER_URL = "https://api.halvoric.com/v1";

namespace {

// The front's class-wide state. Made once and never destroyed, so that threads still running
// at process exit never meet a destroyed mutex.
struct FrontState {
  // Serialises initialize and cleanup: a second initialize waits here until the first one has
  // finished, then sees `initialized` and returns.
  std::mutex lifeMutex;
  // Guards every field below.
  std::mutex mutex;
  std::string apiKey;
  std::string proxyUrl;
  std::string apiUrl;
  HttpHelper* registeredHelper = nullptr;  // not owned
  std::unique_ptr<HttpHelper> builtInHelper;
  NetworkInfoProvider* registeredProvider = nullptr;  // not owned
  std::unique_ptr<NetworkInfoProvider> builtInProvider;
  // The local host name, kept for the provider that produced it.
  std::string cachedHostName;
  const NetworkInfoProvider* cachedHostNameProvider = nullptr;
  // The thread initialize registered with the engine's thread layer.
  bool threadRegistered = false;
  pthread_t registeredThread{};
};

std::atomic<bool> initialized{false};

FrontState& front() {
  static FrontState* const state = new FrontState();
  return *state;
}

// SIGPIPE (writes to a closed connection) and SIGHUP (a closed terminal) would end the process
// in the middle of a transfer; the socket layer reports the broken connection instead.
void installSigpipeHandler() {
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGHUP, &ignore, nullptr);
}

// Copies text into a buffer of size bytes: at most size - 1 bytes, always terminated.
void copyBounded(char* target, std::size_t size, const std::string& text) {
  if (target == nullptr || size == 0)
    return;
  const std::size_t length = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(target, text.data(), length);
  target[length] = '\0';
}

template <std::size_t N>
void copyField(char (&target)[N], const std::string& text) {
  copyBounded(target, N, text);
}

// The name service's host-name routine while an application provider is registered. A provider
// that itself asks the name service for the host name would come back here; that inner call
// gets the default routine.
thread_local bool inHostNameHook = false;

int hostNameHook(char* name, int size) {
  if (name == nullptr || size <= 0)
    return 0;
  if (inHostNameHook)
    return ns_default_localhostname(name, size);
  inHostNameHook = true;
  const int result =
      TransferLibraryImpl::callGetLocalHostNameHelper(name, static_cast<std::size_t>(size));
  inHostNameHook = false;
  return result;
}

// The HTTP helper the service requests use: always the front's current one.
HttpHelper* currentHttpHelper() {
  return TransferLibraryImpl::getHttpHelper();
}

}  // namespace

void TransferLibraryImpl::initialize(const std::string& apiKey) {
  FrontState& s = front();
  std::lock_guard<std::mutex> life(s.lifeMutex);
  if (initialized.load())
    return;

  installSigpipeHandler();
  const bool registered = register_thread() != THREADS_NONE;
  if (SockInitialize() != 1) {
    if (registered)
      deregister_thread();
    throw std::runtime_error("Unable to start the socket layer");
  }
  if (initialize_ssl() != 1) {
    SockFinalize();
    if (registered)
      deregister_thread();
    throw std::runtime_error("Unable to initialize the SSL library");
  }
  buildCategoryLookupTable();

  {
    std::lock_guard<std::mutex> guard(s.mutex);
    s.apiKey = apiKey;
    s.threadRegistered = registered;
    s.registeredThread = pthread_self();
    // The built-in HTTP client and network-information provider.
    if (!s.builtInHelper)
      s.builtInHelper = std::make_unique<CppHttpHelper>();
    if (!s.builtInProvider)
      s.builtInProvider = std::make_unique<BuiltInNetworkInfoProvider>();
  }
  // The engine's message output routines are installed per session by the engine bridge;
  // nothing process-wide is left to set here.
  APIRequestFactory::setHttpHelperSource(&currentHttpHelper);
  APIKeyVerify::setBaseUrl(getAPIUrl());
  APIKeyVerify::setProxyUrl(getProxyUrl());
  initialized.store(true);
}

void TransferLibraryImpl::cleanup() {
  FrontState& s = front();
  std::lock_guard<std::mutex> life(s.lifeMutex);
  if (!initialized.load())
    return;
  initialized.store(false);

  SockFinalize();
  terminate_ssl();
  termCategoryLookupTable();
  ns_set_localhostname_rtn(nullptr);

  bool deregister = false;
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    s.apiKey.clear();
    s.builtInHelper.reset();
    s.builtInProvider.reset();
    // Registered objects are the application's: they may be freed once cleanup returns, so
    // they must not be handed out after a later initialize.
    s.registeredHelper = nullptr;
    s.registeredProvider = nullptr;
    s.cachedHostName.clear();
    s.cachedHostNameProvider = nullptr;
    deregister = s.threadRegistered && pthread_equal(s.registeredThread, pthread_self()) != 0;
    s.threadRegistered = false;
  }
  if (deregister)
    deregister_thread();
}

bool TransferLibraryImpl::isInitialized() {
  return initialized.load();
}

std::string TransferLibraryImpl::getLibVersion() {
  return LIB_VERSION;
}

void TransferLibraryImpl::setApiKey(const std::string& apiKey) {
  FrontState& s = front();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.apiKey = apiKey;
}

std::string TransferLibraryImpl::getApiKey() {
  FrontState& s = front();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.apiKey;
}

void TransferLibraryImpl::setProxyUrl(const std::string& url) {
  if (!url.empty()) {
    // A line break or other control character would end up inside the proxy request's lines.
    for (unsigned char c : url) {
      if (c < 0x20 || c == 0x7f)
        throw ValidationException("Invalid proxy URL: control character in input");
    }
    try {
      const URL parsed(url);
      (void)parsed;
    } catch (const MalformedUrlException& e) {
      // The parser's text never shows what precedes an "@" (user and password).
      throw ValidationException(std::string("Invalid proxy URL: ") + e.what());
    }
  }
  {
    FrontState& s = front();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.proxyUrl = url;
  }
  APIKeyVerify::setProxyUrl(url);
}

std::string TransferLibraryImpl::getProxyUrl() {
  FrontState& s = front();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.proxyUrl;
}

void TransferLibraryImpl::setAPIUrl(const std::string& url) {
  {
    FrontState& s = front();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.apiUrl = url;
  }
  // An empty setting means the default service, never an empty base URL.
  APIKeyVerify::setBaseUrl(getAPIUrl());
}

std::string TransferLibraryImpl::getAPIUrl() {
  FrontState& s = front();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.apiUrl.empty() ? std::string(BASE_DEVELOPER_URL) : s.apiUrl;
}

void TransferLibraryImpl::registerHTTPClient(HttpHelper* helper) {
  FrontState& s = front();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.registeredHelper = helper;
}

HttpHelper* TransferLibraryImpl::getHttpHelper() {
  FrontState& s = front();
  std::lock_guard<std::mutex> guard(s.mutex);
  HttpHelper* helper = s.registeredHelper != nullptr ? s.registeredHelper : s.builtInHelper.get();
  if (helper != nullptr && helper->getProxy() != s.proxyUrl)
    helper->setProxy(s.proxyUrl);
  return helper;
}

void TransferLibraryImpl::registerNetworkInfoProvider(NetworkInfoProvider* provider) {
  {
    FrontState& s = front();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.registeredProvider = provider;
    s.cachedHostName.clear();
    s.cachedHostNameProvider = nullptr;
  }
  // The engine asks the name service for the local host name (channel log-on, connection
  // information); an application's provider answers it from now on. The built-in provider
  // and the name service's default routine agree, so without one the default stays.
  ns_set_localhostname_rtn(provider != nullptr ? &hostNameHook : nullptr);
}

NetworkInfoProvider* TransferLibraryImpl::getNetworkInfoProvider() {
  FrontState& s = front();
  std::lock_guard<std::mutex> guard(s.mutex);
  if (s.registeredProvider != nullptr)
    return s.registeredProvider;
  if (!s.builtInProvider)
    s.builtInProvider = std::make_unique<BuiltInNetworkInfoProvider>();
  return s.builtInProvider.get();
}

std::string TransferLibraryImpl::getLocalHostname() {
  NetworkInfoProvider* provider = getNetworkInfoProvider();
  FrontState& s = front();
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.cachedHostNameProvider == provider && !s.cachedHostName.empty())
      return s.cachedHostName;
  }
  // Asked without the lock: a provider may take its time (or call back into the front).
  const std::string name = provider->getLocalHostName();
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    const NetworkInfoProvider* current =
        s.registeredProvider != nullptr ? s.registeredProvider : s.builtInProvider.get();
    if (current == provider && !name.empty()) {
      s.cachedHostName = name;
      s.cachedHostNameProvider = provider;
    }
  }
  return name;
}

int TransferLibraryImpl::callGetLocalHostNameHelper(char* name, std::size_t size) {
  if (name == nullptr || size == 0)
    return 0;
  try {
    const std::string hostName = getLocalHostname();
    copyBounded(name, size, hostName);
    return hostName.empty() ? 0 : 1;
  } catch (...) {
    name[0] = '\0';
    return 0;
  }
}

int TransferLibraryImpl::callGetConnectionInfo(connectionInfoStruct* info, msgIoBlock_t* miob) {
  (void)miob;
  if (info == nullptr)
    return 0;
  std::memset(info, 0, sizeof *info);
  try {
    const NetworkConnectionInfo ci = getNetworkInfoProvider()->getNetworkConnectionInfo();
    copyField(info->hostName, ci.getHostname());
    copyField(info->hostIP, ci.getHostIP());
    copyField(info->MACaddress, ci.getMACaddress());
    copyField(info->nicInterfaceName, ci.getNICInterfaceName());
    copyField(info->OSArch, ci.getOSArch());
    copyField(info->OSName, ci.getOSName());
    copyField(info->OSVersion, ci.getOSVersion());
    return info->hostName[0] != '\0' ? 1 : 0;
  } catch (...) {
    std::memset(info, 0, sizeof *info);
    return 0;
  }
}

}  // namespace Halvoric::Qrv
