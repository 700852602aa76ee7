// OpenSSL BIO method over a connection of a UDP session (see udptrans_bio.hpp).
//
// The BIO's data pointer holds UdpBioState (session, connection id and one interrupt word per
// wait direction); the BIO's init flag says whether a connection is attached.
#include "transport/udptrans_bio.hpp"

#include <errno.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "runtime/common.hpp"

using udptrans::UDP_SESSION;

namespace {

// Highest id a connection set can name.
constexpr int kMaxConnectionId = 255;
constexpr int64_t kUsPerMs = 1000;

struct UdpBioState {
  UDP_SESSION sess = nullptr;
  int cid = -1;
  // Words handed to udptrans_select by the two waits (a select needs one to wait on).
  std::atomic<int> recvInterrupt{0};
  std::atomic<int> sendInterrupt{0};
};

UdpBioState* bioState(const BIO* bio) {
  return static_cast<UdpBioState*>(BIO_get_data(const_cast<BIO*>(bio)));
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

int failInvalid() {
  SetErrorNum(EINVAL, ERRNUM_CAT_SOCKET);
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Method entries

// Sets the retry flags from a transfer's result: only EAGAIN means "later".
int finishTransfer(BIO* bio, int n, bool reading) {
  const int err = errno;
  BIO_clear_retry_flags(bio);
  if (n < 1 && err == EAGAIN) {
    if (reading) {
      BIO_set_retry_read(bio);
    } else {
      BIO_set_retry_write(bio);
    }
  }
  errno = err;
  return n;
}

int udpWrite(BIO* bio, const char* data, int len) {
  if (data == nullptr || len <= 0) {
    return 0;
  }
  UdpBioState* st = attached(bio);
  if (st == nullptr) {
    BIO_clear_retry_flags(bio);
    return failInvalid();
  }
  errno = 0;
  return finishTransfer(bio, udptrans::udptrans_send(st->sess, st->cid, data, len), false);
}

int udpRead(BIO* bio, char* out, int len) {
  if (out == nullptr || len <= 0) {
    return 0;
  }
  UdpBioState* st = attached(bio);
  if (st == nullptr) {
    BIO_clear_retry_flags(bio);
    return failInvalid();
  }
  errno = 0;
  return finishTransfer(bio, udptrans::udptrans_recv(st->sess, st->cid, out, len), true);
}

int udpPuts(BIO* bio, const char* text) {
  if (text == nullptr) {
    return 0;
  }
  return udpWrite(bio, text, static_cast<int>(std::strlen(text)));
}

long udpCtrl(BIO* bio, int cmd, long num, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(bio, static_cast<int>(num));
      return 1;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_CTRL_PENDING: {
      const UdpBioState* st = attached(bio);
      return st != nullptr ? udptrans::udptrans_get_connection_pending(st->sess, st->cid) : -1;
    }
    case BIO_C_GET_FD:
      // A connection id is no descriptor (see the header).
      return -1;
    case BIO_C_SET_FD:
      if (ptr == nullptr || bioState(bio) == nullptr) {
        return 0;
      }
      releaseConnection(bio);
      bioState(bio)->cid = *static_cast<const int*>(ptr);
      BIO_set_shutdown(bio, static_cast<int>(num));
      BIO_set_init(bio, 1);
      return 1;
    default:
      return 0;
  }
}

int udpCreate(BIO* bio) {
  auto* st = new (std::nothrow) UdpBioState;
  if (st == nullptr) {
    return 0;
  }
  BIO_set_data(bio, st);
  BIO_set_init(bio, 0);
  return 1;
}

int udpDestroy(BIO* bio) {
  if (bio == nullptr) {
    return 0;
  }
  releaseConnection(bio);
  delete bioState(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Method table (built once)

struct UdpMethod {
  BIO_METHOD* method = nullptr;
  int type = 0;

  UdpMethod() {
    const int index = BIO_get_new_index();
    if (index <= 0) {
      return;
    }
    // A source/sink without the descriptor bit: the number is a connection id.
    const int t = index | BIO_TYPE_SOURCE_SINK;
    BIO_METHOD* m = BIO_meth_new(t, "udp_transport");
    if (m == nullptr) {
      return;
    }
    if (BIO_meth_set_write(m, udpWrite) != 1 || BIO_meth_set_read(m, udpRead) != 1 ||
        BIO_meth_set_puts(m, udpPuts) != 1 || BIO_meth_set_ctrl(m, udpCtrl) != 1 ||
        BIO_meth_set_create(m, udpCreate) != 1 || BIO_meth_set_destroy(m, udpDestroy) != 1) {
      BIO_meth_free(m);
      return;
    }
    method = m;
    type = t;
  }
  // Never freed: BIOs may still be freed during static destruction.
};

const UdpMethod& udpMethod() {
  static const UdpMethod m;
  return m;
}

// One select on the BIO's connection in one direction, until ready, the limit, or an error.
int waitReady(BIO* bio, int timeoutMs, bool forRead) {
  UdpBioState* st = attached(bio);
  if (st == nullptr) {
    return failInvalid();
  }
  std::atomic<int>* word = forRead ? &st->recvInterrupt : &st->sendInterrupt;
  int64_t deadline = 0;
  if (timeoutMs >= 0) {
    getustimer(&deadline);
    deadline += static_cast<int64_t>(timeoutMs) * kUsPerMs;
  }
  int waitMs = timeoutMs < 0 ? -1 : timeoutMs;
  for (;;) {
    udptrans::cnct_set rd;
    udptrans::cnct_set wr;
    udptrans::CNCT_SET(st->cid, forRead ? &rd : &wr);
    const int rc = udptrans::udptrans_select(st->sess, &rd, &wr, waitMs, word);
    if (rc < 0) {
      return -1;
    }
    if (rc == 0) {
      return udptrans::CNCT_ISSET(st->cid, forRead ? &rd : &wr) ? 0 : 1;
    }
    // Interrupted (nothing but a stray wake-up uses this word): wait for what is left.
    if (timeoutMs >= 0) {
      int64_t now = 0;
      getustimer(&now);
      if (now >= deadline) {
        return 1;
      }
      waitMs = static_cast<int>((deadline - now + kUsPerMs - 1) / kUsPerMs);
    }
  }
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
  const UdpMethod& m = udpMethod();
  return bio != nullptr && m.method != nullptr && BIO_method_type(bio) == m.type;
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

int udptrans_bio_set_blocking(BIO* bio, int onOffFlag) {
  UdpBioState* st = udptrans_bio_is(bio) ? attached(bio) : nullptr;
  if (st == nullptr) {
    return failInvalid();
  }
  const int mode = onOffFlag != 0 ? udptrans::BLOCKING : udptrans::NONBLOCKING;
  return udptrans::udptrans_set_connection_mode(st->sess, st->cid, mode) == 0 ? 0 : -1;
}
