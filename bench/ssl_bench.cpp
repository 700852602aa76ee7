// Cost of the engine's SSL layer over a loopback TCP connection, against OpenSSL driven
// directly over its own socket BIO (the baseline), in the same run and with the same cipher
// (TLS 1.2, ECDHE-RSA-AES256-GCM-SHA384) and the same server side.
//
// BM_*RoundTrip: each iteration sends one element from the client and echoes it back from the
// server; ours is send_encrypted/recv_encrypted over the TCP transport BIO, the baseline is
// SSL_write/SSL_read over SSL_set_fd. Compare bytes per second of the pairs with the same
// element size. BM_*Handshake: one full handshake per iteration (server on a thread).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "peer_process.hpp"  // FERRYBOX_TEST_CERTS_DIR
#include "runtime/common.hpp"
#include "transport/ssl_handler.hpp"
#include "transport/ssl_support.hpp"
#include "transport/transport_bio.hpp"

namespace {

const std::string kCerts = FERRYBOX_TEST_CERTS_DIR;

struct LoopbackPair {
  int client = -1;
  int server = -1;
  LoopbackPair() {
    const int lsn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (lsn < 0 || bind(lsn, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(lsn, 1) != 0 || getsockname(lsn, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(lsn);
      return;
    }
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      server = accept(lsn, nullptr, nullptr);
    }
    close(lsn);
    // Room for a whole element in flight, so one thread can write and then read.
    const int size = 1 << 20;
    const int one = 1;
    for (int fd : {client, server}) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
  }
  ~LoopbackPair() {
    close(client);
    close(server);
  }
};

// Both contexts are made once, so the handshake figures hold only the handshake.
SSL_CTX* makeServerContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, "ECDHE-RSA-AES256-GCM-SHA384");
  SSL_CTX_use_certificate_chain_file(ctx, (kCerts + "/server.pem").c_str());
  SSL_CTX_use_PrivateKey_file(ctx, (kCerts + "/server.key").c_str(), SSL_FILETYPE_PEM);
  return ctx;
}

SSL_CTX* makeClientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, (kCerts + "/ca.pem").c_str(), nullptr);
  return ctx;
}

SSL_CTX* serverContext() {
  static SSL_CTX* const ctx = makeServerContext();
  return ctx;
}
// Separate client contexts: ours sets its verification callback on the context it is given.
SSL_CTX* clientContext(bool ours) {
  static SSL_CTX* const oursCtx = makeClientContext();
  static SSL_CTX* const baselineCtx = makeClientContext();
  return ours ? oursCtx : baselineCtx;
}

// One client connection, ours or the baseline, with its server end.
struct Connection {
  LoopbackPair pair;
  SSL_CTX* sctx = serverContext();
  SSL_CTX* cctx;
  SSL* server = nullptr;
  SSL* client = nullptr;  // the baseline's handle
  // Ours.
  int rootDepth = -1;
  unsigned char peerVerified = 0;
  unsigned char clean = 1;
  ssl_callback_info cb{&rootDepth, "data", "localhost", &peerVerified, &clean, 1, nullptr};
  ssl_handler_info info{};
  BIO* bio = nullptr;

  explicit Connection(bool ours) : cctx(clientContext(ours)) {
    server = SSL_new(sctx);
    SSL_set_fd(server, pair.server);
    std::thread peer([this] { SSL_accept(server); });
    if (ours) {
      bio = BIO_new_tcptrans(pair.client, 0);
      int err = 0;
      if (setup_ssl(cctx, bio, &info, &cb, SSL_MODE_STRONG, "data") != 0 ||
          initiate_ssl_handshake(&cb, &info, 0, bio, &err) != 1) {
        ok = false;
      }
    } else {
      client = SSL_new(cctx);
      SSL_set_verify(client, SSL_VERIFY_PEER, nullptr);
      SSL_set1_host(client, "localhost");
      SSL_set_max_proto_version(client, TLS1_2_VERSION);
      SSL_set_fd(client, pair.client);
      ok = SSL_connect(client) == 1;
    }
    peer.join();
  }
  ~Connection() {
    SSL_free(info.sslHandle);
    SSL_free(client);
    SSL_free(server);
  }
  bool ok = true;
};

template <typename Read>
bool readAll(Read rd, char* buf, int len) {
  int got = 0;
  while (got < len) {
    const int n = rd(buf + got, len - got);
    if (n <= 0) {
      return false;
    }
    got += n;
  }
  return true;
}

void init() {
  static const bool done = [] {
    signal(SIGPIPE, SIG_IGN);
    return initialize_ssl() == 1;
  }();
  (void)done;
}

void BM_BaselineRoundTrip(benchmark::State& state) {
  init();
  Connection c(false);
  if (!c.ok) {
    state.SkipWithError("handshake failed");
    return;
  }
  const int chunk = static_cast<int>(state.range(0));
  std::vector<char> out(static_cast<size_t>(chunk), 'x'), mid(out.size()), in(out.size());
  for (auto _ : state) {
    if (!readAll([&](char* b, int n) { return SSL_write(c.client, b, n); }, out.data(), chunk) ||
        !readAll([&](char* b, int n) { return SSL_read(c.server, b, n); }, mid.data(), chunk) ||
        !readAll([&](char* b, int n) { return SSL_write(c.server, b, n); }, mid.data(), chunk) ||
        !readAll([&](char* b, int n) { return SSL_read(c.client, b, n); }, in.data(), chunk)) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * chunk * 2);
}

void BM_OursRoundTrip(benchmark::State& state) {
  init();
  Connection c(true);
  if (!c.ok) {
    state.SkipWithError("handshake failed");
    return;
  }
  const int chunk = static_cast<int>(state.range(0));
  std::vector<char> out(static_cast<size_t>(chunk), 'x'), mid(out.size()), in(out.size());
  int err = 0;
  for (auto _ : state) {
    if (!readAll([&](char* b, int n) { return send_encrypted(&c.cb, &c.info, b, n, c.bio, &err); },
                 out.data(), chunk) ||
        !readAll([&](char* b, int n) { return SSL_read(c.server, b, n); }, mid.data(), chunk) ||
        !readAll([&](char* b, int n) { return SSL_write(c.server, b, n); }, mid.data(), chunk) ||
        !readAll([&](char* b, int n) { return recv_encrypted(&c.cb, &c.info, b, n, c.bio, &err); },
                 in.data(), chunk)) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * chunk * 2);
}

void BM_BaselineHandshake(benchmark::State& state) {
  init();
  for (auto _ : state) {
    Connection c(false);
    if (!c.ok) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
}

void BM_OursHandshake(benchmark::State& state) {
  init();
  for (auto _ : state) {
    Connection c(true);
    if (!c.ok) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
}

}  // namespace

BENCHMARK(BM_BaselineRoundTrip)->Arg(1024)->Arg(64000)->UseRealTime();
BENCHMARK(BM_OursRoundTrip)->Arg(1024)->Arg(64000)->UseRealTime();
BENCHMARK(BM_BaselineHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OursHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime();
