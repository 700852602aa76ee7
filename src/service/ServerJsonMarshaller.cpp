/*
 * Converts server lists to and from the servers JSON document. marshal builds each server object
 * by hand from compact pieces: the host, the formatted certificate, a protocols object and a
 * relays array. unmarshall parses with jsoncpp and reads each element through
 * getServerFromJsonValue. appendServerFromJsonValue drops elements that have no usable target. Any
 * other failure is raised as one ValidationException for the property.
 */
#include "service/ServerJsonMarshaller.hpp"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <sstream>
#include <stdexcept>

#include "library/ValidationException.hpp"

namespace Halvoric::Qrv {

// Both maps must hold the same three pairs so that output names read back as the same types.
const std::map<ProtocolType, std::string> ServerJsonMarshaller::PROTOCOL_NAMES_MAP = {
    {UDP, "udp"}, {TCP, "tcp"}, {HTTP, "http"}};
const std::map<std::string, ProtocolType> ServerJsonMarshaller::PROTOCOL_TYPES_MAP = {
    {"udp", UDP}, {"tcp", TCP}, {"http", HTTP}};

namespace {

// This text is both the exception message and the marker appendServerFromJsonValue compares
// against; changing it also changes which elements are skipped.
const char* const kMissingTarget = "Mandatory JSON field target is not set";

std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

Json::Value ServerJsonMarshaller::getProtocolsJsonValue(const Server& server) {
  Json::Value protocols(Json::objectValue);
  for (const Protocol& p : server.getProtocols()) {
    // A second protocol of a type assigns the same key again, so tcp 80 then tcp 443 is written as
    // "tcp":443.
    protocols[PROTOCOL_NAMES_MAP.at(p.getProtocol())] = Json::UInt(p.getPort());
  }
  return protocols;
}

Json::Value ServerJsonMarshaller::getRelaysJsonValue(const Server& server) {
  Json::Value relays(Json::arrayValue);
  for (const std::string& r : server.getRelays())
    relays.append(r);
  return relays;
}

std::string ServerJsonMarshaller::getServerJsonValue(const Server& server) {
  // Written by hand so the members keep their document order (a Json::Value object sorts them).
  std::string out = "{";
  // Keys and values both go through compact, so strings get JSON quoting and escaping; the
  // certificate's line feeds come out as \n escapes.
  out += compact(Json::Value(TARGET_KEY)) + ":" + compact(Json::Value(server.getHost()));
  out += "," + compact(Json::Value(CA_CERT_KEY)) + ":" +
         compact(Json::Value(server.getServerCertificate().getFormattedCertificateLF()));
  out += "," + compact(Json::Value(PROTOCOLS_KEY)) + ":" + compact(getProtocolsJsonValue(server));
  out += "," + compact(Json::Value(RELAYS_KEY)) + ":" + compact(getRelaysJsonValue(server));
  out += "}";
  return out;
}

std::string ServerJsonMarshaller::marshal(const std::vector<Server>& servers) {
  std::string out = "[";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i > 0)
      out += ",";
    out += getServerJsonValue(servers[i]);
  }
  out += "]\n";
  return out;
}

std::string ServerJsonMarshaller::marshal(const Server& server) {
  return getServerJsonValue(server) + "\n";
}

Protocol ServerJsonMarshaller::getProtocolFromJsonIterator(const Json::Value::const_iterator& it) {
  // Lower-casing first lets "UDP" or "Tcp" match the map's lower-case keys.
  const std::string name = lower(it.name());
  const auto type = PROTOCOL_TYPES_MAP.find(name);
  if (type == PROTOCOL_TYPES_MAP.end()) {
    throw ValidationException(SERVERS_PROPERTY, "Unknown protocol in servers: " + name);
  }
  const Json::Value& port = *it;
  // Only whole numbers within 16 bits; a negative, fractional or larger value is refused
  // rather than wrapped into another port.
  if (!port.isIntegral() || (port.isInt64() && port.asInt64() < 0) ||
      (port.isUInt64() && port.asUInt64() > 65535U)) {
    throw ValidationException(SERVERS_PROPERTY, "Invalid port for protocol " + name);
  }
  return Protocol(type->second, static_cast<std::uint16_t>(port.asUInt()));
}

Server ServerJsonMarshaller::getServerFromJsonValue(const Json::Value& value) {
  if (!value.isObject()) {
    // A non-object gets the missing-target message on purpose, so it is skipped like an element
    // without a target.
    throw ValidationException(kMissingTarget);
  }
  const Json::Value& target = value[TARGET_KEY];
  if (!target.isString() || target.asString().empty()) {
    throw ValidationException(kMissingTarget);
  }
  Server server;
  // setHost may throw std::invalid_argument; unmarshall turns it into a ValidationException.
  server.setHost(target.asString());
  const Json::Value& cert = value[CA_CERT_KEY];
  // Looking up an absent member of a const value gives null, so a missing caCert passes and
  // becomes an empty certificate.
  if (!cert.isNull() && !cert.isString()) {
    throw ValidationException(SERVERS_PROPERTY, "Member caCert is not a string");
  }
  server.setServerCertificate(ServerCertificate(cert.isString() ? cert.asString() : ""));
  const Json::Value& relays = value[RELAYS_KEY];
  // A relays member that is absent or not an array is ignored; only the elements of an array are
  // checked.
  if (relays.isArray()) {
    for (const Json::Value& relay : relays) {
      if (!relay.isString()) {
        throw ValidationException(SERVERS_PROPERTY, "Relay name is not a string");
      }
      server.addRelay(relay.asString());
    }
  }
  const Json::Value& protocols = value[PROTOCOLS_KEY];
  // Likewise, protocols only count when the member is an object.
  if (protocols.isObject()) {
    for (auto it = protocols.begin(); it != protocols.end(); ++it) {
      server.addProtocol(getProtocolFromJsonIterator(it));
    }
  }
  return server;
}

void ServerJsonMarshaller::appendServerFromJsonValue(const Json::Value& value,
                                                     std::vector<Server>& servers) {
  try {
    servers.push_back(getServerFromJsonValue(value));
  } catch (const ValidationException& e) {
    // Any other validation failure propagates and fails the whole document.
    if (std::string(e.what()) != kMissingTarget)
      throw;
    // A server without a target is dropped silently.
  }
}

std::vector<Server> ServerJsonMarshaller::unmarshall(const std::string& json) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["collectComments"] = false;
  // Caps the nesting depth the reader accepts.
  builder["stackLimit"] = 256;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    // Unparseable text gives an empty list rather than an exception.
    if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors)) {
      return {};
    }
  } catch (const std::exception&) {
    // The reader throws instead of failing for nesting beyond its stack limit: still not a
    // servers document.
    return {};
  }
  std::vector<Server> servers;
  try {
    if (root.isArray()) {
      for (const Json::Value& element : root)
        appendServerFromJsonValue(element, servers);
    } else if (root.isObject()) {
      appendServerFromJsonValue(root, servers);
    }
  } catch (const ValidationException&) {
    // Rethrown unchanged so the general handler below does not wrap it a second time.
    throw;
  } catch (const std::exception& e) {
    // Bad host or relay text (std::invalid_argument) and any conversion failure of the JSON
    // library: one error kind for the whole document, so callers handle a bad servers value
    // as the invalid property it is.
    throw ValidationException(SERVERS_PROPERTY, e.what());
  }
  return servers;
}

}  // namespace Halvoric::Qrv
