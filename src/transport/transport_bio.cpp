// OpenSSL BIO method over a TCP socket, and the readiness waits on transport BIOs (the UDP and
// HTTP kinds' methods and waits are in udptrans_bio.cpp and httptrans_bio.cpp).
//
// The BIO's data pointer holds its state (TcpBioState: the socket and the optional read buffer);
// the BIO's init flag says whether a socket is attached. The method is built once per process (a
// function-local static, so concurrent first calls are safe) with a type index of its own from
// BIO_get_new_index().
//
// Read buffering (off unless BioSetReadBuffering switches it on; transport_bio::ReadBuffer,
// shared with the UDP BIO): a read takes what the socket holds, up to the buffer's size, in one
// call and serves the reads that follow from it. TLS above the BIO still asks for exactly the
// bytes of the record it reads (no read-ahead), so nothing beyond the TLS stream is consumed by
// TLS: bytes after it stay in this BIO, where every further read of the channel (clear text, a
// new handshake on the same socket) finds them.
#include "transport/transport_bio.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "runtime/common.hpp"
#include "runtime/sockstuf.hpp"
#include "transport/transport_bio_method.hpp"
#include "transport/httptrans_bio.hpp"
#include "transport/udptrans_bio.hpp"

namespace {

struct TcpBioState {
  int sock = -1;
  transport_bio::ReadBuffer readBuffer;  // off: reads go straight to the socket
};

// ---------------------------------------------------------------------------------------------
// The state stored in a TCP BIO

TcpBioState* bioState(const BIO* bio) {
  return transport_bio::stateOf<TcpBioState>(bio);
}

int bioSocket(const BIO* bio) {
  const TcpBioState* st = bioState(bio);
  return st != nullptr ? st->sock : -1;
}

void setBioSocket(BIO* bio, int sock) {
  TcpBioState* st = bioState(bio);
  if (st == nullptr)
    return;
  st->sock = sock;
  // Bytes of another socket never belong to this one.
  st->readBuffer.drop();
}

int bufferedBytes(const BIO* bio) {
  const TcpBioState* st = bioState(bio);
  return st != nullptr ? st->readBuffer.buffered() : 0;
}

// After the connection is up only these mean "try again later"; anything else (ENOTCONN on a
// dead socket, EPROTO, ...) is a real failure, so a caller never spins on a broken socket.
bool tcpRetryable(int err) {
  return err == EINTR || err == EAGAIN || err == EWOULDBLOCK;
}

// Gives up the BIO's socket when the BIO owns it: at once with the no-drain flag, else through
// the lingering close (half-close, drain what the peer still sends, then close).
void releaseTcpSocket(BIO* bio) {
  if (BIO_get_shutdown(bio) != 0 && BIO_get_init(bio) != 0) {
    const int sock = bioSocket(bio);
    if (BIO_test_flags(bio, BIO_FLAGS_TRANSPORT_NO_DRAIN) != 0) {
      close(sock);
    } else {
      SockShutdown(sock);
    }
  }
  BIO_set_init(bio, 0);
  setBioSocket(bio, -1);
}

// ---------------------------------------------------------------------------------------------
// Method entries

int tcpWrite(BIO* bio, const char* data, int len) {
  if (data == nullptr || len <= 0) {
    return 0;
  }
  errno = 0;
  // MSG_NOSIGNAL: a peer that went away is an EPIPE result, never a process-wide signal.
  const ssize_t n = send(bioSocket(bio), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  const int err = errno;
  return transport_bio::finishTransfer(bio, static_cast<int>(n), err, tcpRetryable(err), false);
}

// One recv into `out`, with the BIO's retry flags set as the result says.
int recvInto(BIO* bio, char* out, int len) {
  errno = 0;
  const ssize_t n = recv(bioSocket(bio), out, static_cast<size_t>(len), 0);
  const int err = errno;
  return transport_bio::finishTransfer(bio, static_cast<int>(n), err, tcpRetryable(err), true);
}

int tcpRead(BIO* bio, char* out, int len) {
  if (out == nullptr || len <= 0) {
    return 0;
  }
  TcpBioState* st = bioState(bio);
  if (st == nullptr) {
    return recvInto(bio, out, len);
  }
  return st->readBuffer.read(bio, out, len, recvInto);
}

int tcpPuts(BIO* bio, const char* text) {
  if (text == nullptr) {
    return 0;
  }
  return tcpWrite(bio, text, static_cast<int>(strlen(text)));
}

long tcpCtrl(BIO* bio, int cmd, long num, void* ptr) {
  long result = 0;
  if (transport_bio::commonCtrl(bio, cmd, num, &result)) {
    return result;
  }
  switch (cmd) {
    case BIO_CTRL_PENDING: {
      if (BIO_get_init(bio) == 0) {
        return -1;
      }
      const int inSocket = GetSockPending(bioSocket(bio));
      const int buffered = bufferedBytes(bio);
      if (inSocket < 0) {
        return buffered > 0 ? buffered : inSocket;
      }
      return buffered + inSocket;
    }
    case BIO_C_GET_FD: {
      const int sock = BIO_get_init(bio) != 0 ? bioSocket(bio) : -1;
      if (sock >= 0 && ptr != nullptr) {
        *static_cast<int*>(ptr) = sock;
      }
      return sock;
    }
    case BIO_C_SET_FD:
      return transport_bio::attachNumber(bio, num, ptr, releaseTcpSocket, setBioSocket);
    default:
      return 0;
  }
}

int tcpCreate(BIO* bio) {
  return transport_bio::createState<TcpBioState>(bio);
}

int tcpDestroy(BIO* bio) {
  return transport_bio::destroyState<TcpBioState>(bio, releaseTcpSocket);
}

// ---------------------------------------------------------------------------------------------
// Method table (built once)

const transport_bio::BuiltMethod& tcpMethod() {
  // A descriptor source/sink: the number is a real socket, so SSL_get_fd works on it.
  static const transport_bio::BuiltMethod m =
      transport_bio::buildMethod(BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "tcp_transport",
                                 {tcpWrite, tcpRead, tcpPuts, tcpCtrl, tcpCreate, tcpDestroy});
  return m;
}

// The socket under a TCP BIO, or -1 when it has none (the caller fails with error 22).
int waitSocket(BIO* bio) {
  if (bio == nullptr || BIO_get_init(bio) == 0) {
    return -1;
  }
  return bioSocket(bio);
}

int failInvalid() {
  SetErrorNum(EINVAL, ERRNUM_CAT_SOCKET);
  return -1;
}

// The read buffer of a transport BIO, or nullptr for another BIO.
transport_bio::ReadBuffer* readBufferOf(BIO* bio) {
  switch (transport_bio_kind(bio)) {
    case TRANSPORT_BIO_TCP: {
      TcpBioState* st = bioState(bio);
      return st != nullptr ? &st->readBuffer : nullptr;
    }
    case TRANSPORT_BIO_UDP:
      return udptrans_bio_read_buffer(bio);
    case TRANSPORT_BIO_HTTP:
      return httptrans_bio_read_buffer(bio);
    default:
      return nullptr;
  }
}

}  // namespace

const BIO_METHOD* BIO_s_tcptransp(void) {
  return tcpMethod().method;
}

BIO* BIO_new_tcptrans(int sock, int closeFlag) {
  const BIO_METHOD* m = BIO_s_tcptransp();
  if (m == nullptr) {
    return nullptr;
  }
  BIO* bio = BIO_new(m);
  if (bio == nullptr) {
    return nullptr;
  }
  BIO_set_fd(bio, sock, closeFlag);
  return bio;
}

int transport_bio_kind(const BIO* bio) {
  if (bio == nullptr) {
    return 0;
  }
  if (transport_bio::isOf(bio, tcpMethod())) {
    return TRANSPORT_BIO_TCP;
  }
  if (udptrans_bio_is(bio)) {
    return TRANSPORT_BIO_UDP;
  }
  if (httptrans_bio_is(bio)) {
    return TRANSPORT_BIO_HTTP;
  }
  return 0;
}

int BioRecvWait(BIO* bio, int timeoutMs) {
  switch (transport_bio_kind(bio)) {
    case TRANSPORT_BIO_TCP: {
      const int sock = waitSocket(bio);
      if (sock >= 0 && bufferedBytes(bio) > 0) {
        return 0;  // bytes already read from the socket wait in the BIO
      }
      return sock < 0 ? failInvalid() : SockRcvWait(sock, timeoutMs < 0 ? -1 : timeoutMs);
    }
    case TRANSPORT_BIO_UDP:
      return udptrans_bio_recv_wait(bio, timeoutMs);
    case TRANSPORT_BIO_HTTP:
      return httptrans_bio_recv_wait(bio, timeoutMs);
    default:
      return failInvalid();
  }
}

int BioSendWait(BIO* bio, int timeoutMs) {
  switch (transport_bio_kind(bio)) {
    case TRANSPORT_BIO_TCP: {
      const int sock = waitSocket(bio);
      return sock < 0 ? failInvalid() : SockSndWait(sock, timeoutMs < 0 ? -1 : timeoutMs);
    }
    case TRANSPORT_BIO_UDP:
      return udptrans_bio_send_wait(bio, timeoutMs);
    case TRANSPORT_BIO_HTTP:
      return httptrans_bio_send_wait(bio, timeoutMs);
    default:
      return failInvalid();
  }
}

int BioAbortWaits(BIO* bio) {
  switch (transport_bio_kind(bio)) {
    case TRANSPORT_BIO_TCP: {
      const int sock = waitSocket(bio);
      return sock < 0 ? failInvalid() : ::shutdown(sock, SHUT_RDWR) == 0 ? 0 : -1;
    }
    case TRANSPORT_BIO_UDP:
      return udptrans_bio_abort(bio);
    case TRANSPORT_BIO_HTTP:
      return httptrans_bio_abort(bio);
    default:
      return failInvalid();
  }
}

int BioSetBlocking(BIO* bio, int onOffFlag) {
  switch (transport_bio_kind(bio)) {
    case TRANSPORT_BIO_TCP: {
      const int sock = waitSocket(bio);
      return sock < 0 ? failInvalid() : SetSockBlocking(sock, onOffFlag);
    }
    case TRANSPORT_BIO_UDP:
      return udptrans_bio_set_blocking(bio, onOffFlag);
    case TRANSPORT_BIO_HTTP:
      return httptrans_bio_set_blocking(bio, onOffFlag);
    default:
      return failInvalid();
  }
}

int BioSetReadBuffering(BIO* bio, int onOffFlag) {
  transport_bio::ReadBuffer* buffer = readBufferOf(bio);
  return buffer != nullptr ? buffer->set(onOffFlag) : failInvalid();
}

int BioReadBuffered(const BIO* bio) {
  const transport_bio::ReadBuffer* buffer = readBufferOf(const_cast<BIO*>(bio));
  return buffer != nullptr ? buffer->buffered() : 0;
}
