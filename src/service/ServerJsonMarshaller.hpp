#pragma once
// The servers JSON document: the text form of a server list carried by the transfer property
// "com.halvoric.interactivetransfer.engine.servers".
//
// Document: an array of server objects (a single object is accepted on input). Object members,
// written in this order: "target" (host), "caCert" (certificate with real line feeds, "" when
// none), "protocols" (object: "udp"/"tcp"/"http" -> port; a later protocol of the same type
// overwrites an earlier one), "relays" (array of names). Written compactly with one trailing
// line feed. Stateless; any thread.
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "service/Server.hpp"

namespace Halvoric::Qrv {

class ServerJsonMarshaller {
 public:
  static inline const std::string TARGET_KEY = "target";
  static inline const std::string CA_CERT_KEY = "caCert";
  static inline const std::string RELAYS_KEY = "relays";
  static inline const std::string PROTOCOLS_KEY = "protocols";
  // The property whose value this document is; named in the exceptions of unmarshall.
  static inline const std::string SERVERS_PROPERTY =
      "com.halvoric.interactivetransfer.engine.servers";
  static const std::map<ProtocolType, std::string> PROTOCOL_NAMES_MAP;
  static const std::map<std::string, ProtocolType> PROTOCOL_TYPES_MAP;

  // "[obj,obj,...]\n" ("[]\n" for none).
  static std::string marshal(const std::vector<Server>& servers);
  // "obj\n".
  static std::string marshal(const Server& server);

  // Reads a document. Text that is not JSON, or JSON that is neither an array nor an object,
  // gives no servers. An element whose "target" is empty, absent or not a string (or that is
  // not an object) is skipped. Any other bad server — an unknown protocol name, a port that is
  // not an integer in 0..65535, a host or relay refused by Server, a member of the wrong type —
  // throws ValidationException(SERVERS_PROPERTY, reason) for the whole document; the reason
  // never repeats certificate text.
  static std::vector<Server> unmarshall(const std::string& json);

  // Helpers (public so the pieces can be tested on their own).
  static Json::Value getProtocolsJsonValue(const Server& server);
  static Json::Value getRelaysJsonValue(const Server& server);
  // Throws ValidationException("Mandatory JSON field target is not set") for a missing target,
  // std::invalid_argument / ValidationException for other bad content.
  static Server getServerFromJsonValue(const Json::Value& value);
  // Appends the server read from `value`, or nothing when its target is missing.
  static void appendServerFromJsonValue(const Json::Value& value, std::vector<Server>& servers);
  // One protocol from a "protocols" member (name lower-cased before look-up).
  static Protocol getProtocolFromJsonIterator(const Json::Value::const_iterator& it);
  // The compact text of one server object, members in document order (no line feed).
  static std::string getServerJsonValue(const Server& server);
};

}  // namespace Halvoric::Qrv
