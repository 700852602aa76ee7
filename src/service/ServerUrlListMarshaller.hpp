#pragma once
// The engine URL list of one server and protocol type: the value of the engine variable
// "com.halvoric.interactivetransfer.engine.url_list". Entries "scheme://host[@relay][:port]"
// joined with "|": one per protocol of the type, times one per relay (or one without a relay).
// Host and relay text is safe here because Server accepts only name characters. Stateless; any
// thread.
#include <string>

#include "service/Server.hpp"

namespace Halvoric::Qrv {

class ServerUrlListMarshaller {
 public:
  // "" when the server has no protocol of that type.
  static std::string marshal(const Server& server, const ProtocolType& type);

  // "mxwan://" for UDP, "mxtcp://" for TCP, "http://" for HTTP.
  static std::string getProtocolNameString(const ProtocolType& type);
  // One entry; an empty relay means a direct entry, port 0 leaves the port out.
  static std::string getServerProtocolUrl(const std::string& host, const std::string& relay,
                                          const Protocol& protocol);
  // Appends one entry, preceded by "|" when `list` is not empty.
  static void appendServerProtocolUrl(std::string& list, const std::string& host,
                                      const std::string& relay, const Protocol& protocol);
  // Appends the direct entry.
  static void appendServerProtocolUrl(std::string& list, const std::string& host,
                                      const Protocol& protocol);
};

}  // namespace Halvoric::Qrv
