// OpenSSL BIO method over a connection of a UDP session (see udptrans_bio.hpp).
//
// The BIO's data pointer holds UdpBioState (session, connection id, one interrupt word per wait
// direction and the optional read buffer); the BIO's init flag says whether a connection is
// attached.
#include "transport/udptrans_bio.hpp"

#include <errno.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "runtime/common.hpp"
#include "transport/transport_bio_method.hpp"

using udptrans::UDP_SESSION;

namespace {

// Highest id a connection set can name.
constexpr int kMaxConnectionId = 255;

struct UdpBioState {
  UDP_SESSION sess = nullptr;
  int cid = -1;
  // Words handed to udptrans_select by the two waits (a select needs one to wait on).
  std::atomic<int> recvInterrupt{0};
  std::atomic<int> sendInterrupt{0};
  std::atomic<bool> aborted{false};      // udptrans_bio_abort: every wait and transfer fails
  transport_bio::ReadBuffer readBuffer;  // off: reads go straight to the connection
};

UdpBioState* bioState(const BIO* bio) {
  return transport_bio::stateOf<UdpBioState>(bio);
}

// The attached connection, or nullptr when the BIO has none.
UdpBioState* attached(const BIO* bio) {
  if (bio == nullptr || BIO_get_init(const_cast<BIO*>(bio)) == 0) {
    return nullptr;
  }
  UdpBioState* st = bioState(bio);
  return st != nullptr && st->sess != nullptr && st->cid >= 0 && st->cid <= kMaxConnectionId
             ? st
             : nullptr;
}

// Releases the BIO's connection when the BIO owns it; the BIO has none afterwards.
void releaseConnection(BIO* bio) {
  UdpBioState* st = bioState(bio);
  if (BIO_get_shutdown(bio) != 0 && attached(bio) != nullptr) {
    udptrans::udptrans_destroy(st->sess, st->cid);
  }
  BIO_set_init(bio, 0);
  if (st != nullptr) {
    st->cid = -1;
  }
}

void attachConnection(BIO* bio, int cid) {
  UdpBioState* st = bioState(bio);
  st->cid = cid;
  // Bytes of another connection never belong to this one.
  st->readBuffer.drop();
}

int failInvalid() {
  return transport_bio::failWith(EINVAL);
}

int failAborted() {
  return transport_bio::failWith(ECONNABORTED);
}

// ---------------------------------------------------------------------------------------------
// Method entries

int udpWrite(BIO* bio, const char* data, int len) {
  if (data == nullptr) {
    return 0;
  }
  return transport_bio::transferOn(bio, attached(bio), len, false, [&](UdpBioState* st) {
    return udptrans::udptrans_send(st->sess, st->cid, data, len);
  });
}

// One udptrans_recv into out (the read buffer's transport read).
int recvInto(BIO* bio, char* out, int len) {
  return transport_bio::transferOn(bio, attached(bio), len, true, [&](UdpBioState* st) {
    return udptrans::udptrans_recv(st->sess, st->cid, out, len);
  });
}

int udpRead(BIO* bio, char* out, int len) {
  if (out == nullptr || len <= 0) {
    return 0;
  }
  UdpBioState* st = attached(bio);
  if (st == nullptr || st->aborted.load()) {
    return recvInto(bio, out, len);  // fails as the BIO's state says, buffered bytes or not
  }
  return st->readBuffer.read(bio, out, len, recvInto);
}

// Buffered bytes plus the connection's queued ones; -1 without a connection, and the
// connection's failure only when nothing is buffered.
long pendingBytes(const BIO* bio) {
  const UdpBioState* st = attached(bio);
  if (st == nullptr) {
    return -1;
  }
  const int buffered = st->readBuffer.buffered();
  const int queued = udptrans::udptrans_get_connection_pending(st->sess, st->cid);
  if (queued < 0) {
    return buffered > 0 ? buffered : queued;
  }
  return static_cast<long>(buffered) + queued;
}

int udpPuts(BIO* bio, const char* text) {
  if (text == nullptr) {
    return 0;
  }
  return udpWrite(bio, text, static_cast<int>(std::strlen(text)));
}

long udpCtrl(BIO* bio, int cmd, long num, void* ptr) {
  long result = 0;
  if (transport_bio::commonCtrl(bio, cmd, num, &result)) {
    return result;
  }
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return pendingBytes(bio);
    case BIO_C_GET_FD:
      // A connection id is no descriptor (see the header).
      return -1;
    case BIO_C_SET_FD:
      if (bioState(bio) == nullptr) {
        return 0;
      }
      return transport_bio::attachNumber(bio, num, ptr, releaseConnection, attachConnection);
    default:
      return 0;
  }
}

int udpCreate(BIO* bio) {
  return transport_bio::createState<UdpBioState>(bio);
}

int udpDestroy(BIO* bio) {
  return transport_bio::destroyState<UdpBioState>(bio, releaseConnection);
}

// ---------------------------------------------------------------------------------------------
// Method table (built once)

const transport_bio::BuiltMethod& udpMethod() {
  // A source/sink without the descriptor bit: the number is a connection id.
  static const transport_bio::BuiltMethod m =
      transport_bio::buildMethod(BIO_TYPE_SOURCE_SINK, "udp_transport",
                                 {udpWrite, udpRead, udpPuts, udpCtrl, udpCreate, udpDestroy});
  return m;
}

// One select on the BIO's connection in one direction, until ready, the limit, or an error.
int waitReady(BIO* bio, int timeoutMs, bool forRead) {
  UdpBioState* st = attached(bio);
  if (st == nullptr) {
    return failInvalid();
  }
  if (st->aborted.load()) {
    return failAborted();
  }
  if (forRead && st->readBuffer.buffered() > 0) {
    return 0;  // bytes already taken from the connection wait in the BIO
  }
  std::atomic<int>* word = forRead ? &st->recvInterrupt : &st->sendInterrupt;
  return transport_bio::waitInterruptible(timeoutMs, st->aborted, [&](int waitMs) {
    udptrans::cnct_set rd;
    udptrans::cnct_set wr;
    udptrans::CNCT_SET(st->cid, forRead ? &rd : &wr);
    const int rc = udptrans::udptrans_select(st->sess, &rd, &wr, waitMs, word);
    if (rc <= 0) {
      return rc < 0 ? -1 : udptrans::CNCT_ISSET(st->cid, forRead ? &rd : &wr) ? 0 : 1;
    }
    return 2;  // interrupted: an abort (checked again) or a stray wake-up
  });
}

}  // namespace

const BIO_METHOD* BIO_s_udptransp(void) {
  return udpMethod().method;
}

BIO* BIO_new_udptrans(UDP_SESSION sess, int cncId, int closeFlag) {
  const BIO_METHOD* m = BIO_s_udptransp();
  if (m == nullptr) {
    return nullptr;
  }
  BIO* bio = BIO_new(m);
  if (bio == nullptr) {
    return nullptr;
  }
  bioState(bio)->sess = sess;
  BIO_set_fd(bio, cncId, closeFlag);
  return bio;
}

bool udptrans_bio_is(const BIO* bio) {
  return transport_bio::isOf(bio, udpMethod());
}

int udptrans_bio_connection(const BIO* bio, UDP_SESSION* sess, int* cncId) {
  if (!udptrans_bio_is(bio)) {
    return 0;
  }
  const UdpBioState* st = attached(bio);
  if (st == nullptr) {
    return 0;
  }
  if (sess != nullptr) {
    *sess = st->sess;
  }
  if (cncId != nullptr) {
    *cncId = st->cid;
  }
  return 1;
}

int udptrans_bio_recv_wait(BIO* bio, int timeoutMs) {
  return udptrans_bio_is(bio) ? waitReady(bio, timeoutMs, true) : failInvalid();
}

int udptrans_bio_send_wait(BIO* bio, int timeoutMs) {
  return udptrans_bio_is(bio) ? waitReady(bio, timeoutMs, false) : failInvalid();
}

int udptrans_bio_abort(BIO* bio) {
  UdpBioState* st = udptrans_bio_is(bio) ? attached(bio) : nullptr;
  if (st == nullptr) {
    return failInvalid();
  }
  st->aborted.store(true);
  udptrans::udptrans_select_interrupt(st->sess, &st->recvInterrupt);
  udptrans::udptrans_select_interrupt(st->sess, &st->sendInterrupt);
  return 0;
}

transport_bio::ReadBuffer* udptrans_bio_read_buffer(BIO* bio) {
  UdpBioState* st = udptrans_bio_is(bio) ? bioState(bio) : nullptr;
  return st != nullptr ? &st->readBuffer : nullptr;
}

int udptrans_bio_set_blocking(BIO* bio, int onOffFlag) {
  UdpBioState* st = udptrans_bio_is(bio) ? attached(bio) : nullptr;
  if (st == nullptr) {
    return failInvalid();
  }
  const int mode = onOffFlag != 0 ? udptrans::BLOCKING : udptrans::NONBLOCKING;
  return udptrans::udptrans_set_connection_mode(st->sess, st->cid, mode) == 0 ? 0 : -1;
}
