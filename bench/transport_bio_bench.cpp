// Cost of the TCP transport BIO over a loopback TCP connection: each iteration writes a chunk
// on one side and reads it back on the other, once through BIO_write/BIO_read on our BIO and
// once through plain send/recv (the baseline) in the same run. Compare the time per iteration
// (or bytes per second) of BM_TcpBioWriteRead with BM_RawSendRecv for the same chunk size.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "transport/transport_bio.hpp"

namespace {

struct LoopbackPair {
  int a = -1;
  int b = -1;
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
    a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      b = accept(lsn, nullptr, nullptr);
    }
    close(lsn);
  }
  ~LoopbackPair() {
    close(a);
    close(b);
  }
};

// Reads exactly `len` bytes through `rd`.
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

void BM_RawSendRecv(benchmark::State& state) {
  LoopbackPair p;
  const int chunk = static_cast<int>(state.range(0));
  std::vector<char> out(static_cast<size_t>(chunk), 'x'), in(static_cast<size_t>(chunk));
  for (auto _ : state) {
    if (send(p.a, out.data(), out.size(), MSG_NOSIGNAL) != chunk ||
        !readAll([&](char* b, int n) { return static_cast<int>(recv(p.b, b, n, 0)); }, in.data(),
                 chunk)) {
      state.SkipWithError("loopback transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * chunk);
}

void BM_TcpBioWriteRead(benchmark::State& state) {
  LoopbackPair p;
  BIO* wr = BIO_new_tcptrans(p.a, 0);
  BIO* rd = BIO_new_tcptrans(p.b, 0);
  const int chunk = static_cast<int>(state.range(0));
  std::vector<char> out(static_cast<size_t>(chunk), 'x'), in(static_cast<size_t>(chunk));
  for (auto _ : state) {
    if (BIO_write(wr, out.data(), chunk) != chunk ||
        !readAll([&](char* b, int n) { return BIO_read(rd, b, n); }, in.data(), chunk)) {
      state.SkipWithError("loopback transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * chunk);
  BIO_free(wr);
  BIO_free(rd);
}

BENCHMARK(BM_RawSendRecv)->Arg(64)->Arg(16384);
BENCHMARK(BM_TcpBioWriteRead)->Arg(64)->Arg(16384);

}  // namespace
