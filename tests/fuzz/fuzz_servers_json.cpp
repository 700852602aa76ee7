// Fuzz target for the servers JSON reader.
//
// Any input either yields servers or throws ValidationException (nothing else escapes). Every
// server read must be writable, its document must read back to equal servers (a protocol type
// named twice keeps only its last port, so the round trip compares per-type last ports), and the
// engine URL lists built from it must hold no byte that could split or redirect an entry.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "library/ValidationException.hpp"
#include "service/ServerJsonMarshaller.hpp"
#include "service/ServerUrlListMarshaller.hpp"

namespace {

using namespace Halvoric::Qrv;

void check(bool ok) {
  if (!ok)
    std::abort();
}

void checkUrlList(const Server& server) {
  for (ProtocolType type : {UDP, TCP, HTTP}) {
    const std::string list = ServerUrlListMarshaller::marshal(server, type);
    std::size_t entries = list.empty() ? 0 : 1;
    for (char c : list) {
      check(c != '\n' && c != '\r' && c != ' ' && c != '\0');
      if (c == '|')
        ++entries;
    }
    const std::size_t relays = server.getRelays().empty() ? 1 : server.getRelays().size();
    check(entries == server.getProtocols(type).size() * relays);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<Server> servers;
  try {
    servers = ServerJsonMarshaller::unmarshall(text);
  } catch (const ValidationException&) {
    return 0;
  }
  for (const Server& s : servers) {
    check(!s.getHost().empty() && s.getHost().size() <= Server::MAX_NAME_LENGTH);
    checkUrlList(s);
  }
  const std::string written = ServerJsonMarshaller::marshal(servers);
  std::vector<Server> again;
  try {
    again = ServerJsonMarshaller::unmarshall(written);
  } catch (const ValidationException&) {
    std::abort();  // what we wrote must read back
  }
  check(again.size() == servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    check(again[i].getHost() == servers[i].getHost());
    check(again[i].getRelays() == servers[i].getRelays());
    check(again[i].getServerCertificate().getCertificate() ==
          servers[i].getServerCertificate().getFormattedCertificateLF());
    for (ProtocolType type : {UDP, TCP, HTTP}) {
      const auto before = servers[i].getProtocols(type);
      const auto after = again[i].getProtocols(type);
      check(after.size() == (before.empty() ? 0U : 1U));
      if (!before.empty())
        check(after[0] == before.back());
    }
  }
  // Writing again gives the same text, unless a certificate changes under a second formatting
  // (removing "\\r" can bring a new "\\n" pair together; that is the formatting rule itself).
  bool stable = true;
  for (const Server& s : again) {
    const ServerCertificate& certificate = s.getServerCertificate();
    stable = stable && certificate.getFormattedCertificateLF() == certificate.getCertificate();
  }
  if (stable)
    check(ServerJsonMarshaller::marshal(again) == written);
  return 0;
}
