#pragma once
// Helpers of the engine session bridge's unit tests: a transfer table that an engine session
// accepts (no connection is made unless a test asks for one), a loopback listener that tells
// whether anything dialled it, and stderr capture.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "TempDir.hpp"
#include "bridge/VUZTransferEngine.hpp"
#include "library/TransferVariableTable.hpp"
#include "messages/property_keys.hpp"

namespace ferrybox::test::bridge {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Upload settings of one local file; url names the server(s).
inline std::shared_ptr<Halvoric::Qrv::TransferVariableTable> uploadTable(
    const TempDir& dir, const std::string& url = "mxtcp://127.0.0.1:9") {
  auto table = std::make_shared<Halvoric::Qrv::TransferVariableTable>();
  const std::string file = dir.write("src/f.txt", "payload\n").string();
  table->addVarTableEntry(PROP_KEY_USER, "alice");
  table->addVarTableEntry(PROP_KEY_PASSWORD, "unit-Pa55word");
  table->addVarTableEntry(PROP_KEY_CA_CERTIFICATE,
                          readFile(std::string(FERRYBOX_TEST_CERTS_DIR) + "/ca.pem"));
  table->addVarTableEntry(PROP_KEY_URL_LIST, url);
  table->addVarTableEntry(PROP_KEY_MODE, "SEND");
  table->addVarTableEntry(PROP_KEY_FILES, file);
  table->addVarTableEntry(PROP_KEY_DESTINATION_DIR, "/store");
  table->addVarTableEntry(PROP_KEY_ENCRYPT, "strong");
  return table;
}

// A listening TCP socket on 127.0.0.1 (ephemeral port) that never accepts.
class LoopbackListener {
 public:
  LoopbackListener() {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(_fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
    _port = ntohs(a.sin_port);
  }
  ~LoopbackListener() { ::close(_fd); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return _port; }
  // Whether a connection waits in the queue right now.
  bool dialled() const {
    pollfd p{_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int _fd = -1;
  int _port = 0;
};

// Exposes the session handle of an engine object.
class OpenEngine : public Halvoric::Qrv::VUZTransferEngine {
 public:
  using VUZTransferEngine::sessionHandle;
};

}  // namespace ferrybox::test::bridge
