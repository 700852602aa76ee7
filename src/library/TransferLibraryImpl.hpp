// The library front: process-wide initialisation, the default API key, the cloud service's
// base URL and proxy, and the HTTP client and network-information provider the library uses.
#ifndef FERRYBOX_LIBRARY_TRANSFERLIBRARYIMPL_HPP
#define FERRYBOX_LIBRARY_TRANSFERLIBRARYIMPL_HPP

#include <cstddef>
#include <string>

#include "library/LibraryVersion.hpp"

struct connectionInfoStruct;
struct msgIoBlock_t;

namespace Halvoric::Qrv {

class HttpHelper;
class NetworkInfoProvider;

// All state is class-wide. Call initialize before creating a transfer object and cleanup after
// the last one is gone. The setters are meant for start-up, before transfers run; the getters
// may be called from any thread.
class TransferLibraryImpl {
 public:
  TransferLibraryImpl() = delete;

  // The first call after start or after cleanup initialises the process (signals SIGPIPE and
  // SIGHUP ignored, the calling thread registered with the engine's thread layer, sockets and
  // TLS, message categories, the built-in HTTP client and network-information provider, the
  // engine's default output routines, the key validation's base URL) and stores the key; later
  // calls do nothing. A concurrent second caller returns only once the first has finished.
  static void initialize(const std::string& apiKey);
  // Only when initialised: undoes initialize, clears the key and forgets registered (not
  // owned) HTTP client and provider.
  static void cleanup();
  static bool isInitialized();

  static std::string getLibVersion();
  static void setApiKey(const std::string& apiKey);
  static std::string getApiKey();
  // A non-empty URL must parse as a URL, else ValidationException("Invalid proxy URL: " +
  // reason) (credentials in the URL never appear in the text). An empty URL clears the proxy.
  static void setProxyUrl(const std::string& url);
  static std::string getProxyUrl();
  // The cloud service's REST base URL; empty = BASE_DEVELOPER_URL.
  static void setAPIUrl(const std::string& url);
  static std::string getAPIUrl();
  // Not owned; nullptr returns to the built-in client.
  static void registerHTTPClient(HttpHelper* helper);
  // The registered client, else the built-in one; its proxy text is set to getProxyUrl()
  // first. Null before initialize.
  static HttpHelper* getHttpHelper();
  static void registerNetworkInfoProvider(NetworkInfoProvider* provider);
  static NetworkInfoProvider* getNetworkInfoProvider();
  // From the network-information provider (cached once per process).
  static std::string getLocalHostname();

  // Engine callbacks. Copy at most size - 1 bytes and always terminate; 1 when the host name
  // is not empty, else 0.
  static int callGetLocalHostNameHelper(char* name, std::size_t size);
  static int callGetConnectionInfo(connectionInfoStruct* info, msgIoBlock_t* miob);

  static const char* const BASE_DEVELOPER_URL;
};

}  // namespace Halvoric::Qrv

#endif  // FERRYBOX_LIBRARY_TRANSFERLIBRARYIMPL_HPP
