/*
 * Checks and stores a server's host and relay names, picks its protocols by type and compares two
 * servers. setHost and addRelay take the same steps: trim the ends, then throw
 * std::invalid_argument for empty, over-long or non-name text. Only after every check passes do
 * they store the name, so a refused name leaves the Server as it was. The host is lower-cased and
 * replaced; relays keep their case and are appended.
 */
#include "service/Server.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace Halvoric::Qrv {

namespace {

// The same six characters the C locale treats as white space, tested directly so the result does
// not depend on the current locale.
bool isBlank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Moves `first` forward and `last` back past blanks. For "  ab \n", first stops at 2 and last at
// 4, giving "ab". All-blank text meets at first == last and gives "".
std::string trim(const std::string& text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && isBlank(static_cast<unsigned char>(text[first])))
    ++first;
  while (last > first && isBlank(static_cast<unsigned char>(text[last - 1])))
    --last;
  return text.substr(first, last - first);
}

// Host and relay names travel inside the engine's URL list, so only name characters pass.
bool isNameText(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

}  // namespace

void Server::setHost(const std::string& host) {
  std::string name = trim(host);
  if (name.empty()) {
    throw std::invalid_argument("Missing Host Name");
  }
  // The length is checked after trimming, so surrounding white space does not count toward the
  // limit.
  if (name.size() > MAX_NAME_LENGTH) {
    throw std::invalid_argument("Host Name should not be longer than " +
                                std::to_string(MAX_NAME_LENGTH) + " characters");
  }
  if (!isNameText(name)) {
    throw std::invalid_argument("Host Name holds a character that is not allowed");
  }
  // ASCII-only lower-casing, so "Node-A.Local" is stored as "node-a.local"; the character check
  // above has already ruled out anything else.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  _host = std::move(name);
}

void Server::addRelay(const std::string& relay) {
  std::string name = trim(relay);
  if (name.empty()) {
    throw std::invalid_argument("Missing Relay");
  }
  if (name.size() > MAX_NAME_LENGTH) {
    throw std::invalid_argument("Relay Name too long (>" + std::to_string(MAX_NAME_LENGTH) +
                                " characters");
  }
  if (!isNameText(name)) {
    throw std::invalid_argument("Relay Name holds a character that is not allowed");
  }
  // Relays are not de-duplicated; adding the same name twice gives two entries.
  _relays.push_back(std::move(name));
}

std::vector<Protocol> Server::getProtocols(ProtocolType type) const {
  std::vector<Protocol> result;
  std::copy_if(_protocols.begin(), _protocols.end(), std::back_inserter(result),
               [type](const Protocol& p) { return p.getProtocol() == type; });
  return result;
}

// Sizes are compared first, so the loops below only have to look each element of `other` up in
// this server. Order is ignored: [tcp 80, udp 9000] equals [udp 9000, tcp 80].
bool Server::operator==(const Server& other) const {
  if (_host != other._host || !(_serverCertificate == other._serverCertificate) ||
      _protocols.size() != other._protocols.size() || _relays.size() != other._relays.size()) {
    return false;
  }
  for (const Protocol& p : other._protocols) {
    if (std::find(_protocols.begin(), _protocols.end(), p) == _protocols.end())
      return false;
  }
  for (const std::string& r : other._relays) {
    if (std::find(_relays.begin(), _relays.end(), r) == _relays.end())
      return false;
  }
  return true;
}

}  // namespace Halvoric::Qrv
