// OpenSSL BIO method over an HTTP tunnel session (see httptrans_bio.hpp).
//
// The BIO's data pointer holds HttpBioState (the session, one interrupt word per wait
// direction, the abort flag and the optional read buffer); the BIO's init flag says whether a
// session is attached.
#include "transport/httptrans_bio.hpp"

#include <errno.h>

#include <atomic>
#include <cstring>

#include "transport/transport_bio_method.hpp"

namespace {

struct HttpBioState {
  HTTP_SESSION sess = nullptr;
  // Words handed to httptrans_select by the two waits (a select needs one to wait on).
  int recvInterrupt = 0;
  int sendInterrupt = 0;
  std::atomic<bool> aborted{false};      // httptrans_bio_abort: every wait and transfer fails
  transport_bio::ReadBuffer readBuffer;  // off: reads go straight to the session
};

HttpBioState* bioState(const BIO* bio) {
  return transport_bio::stateOf<HttpBioState>(bio);
}

// The state when a session is attached, else nullptr.
HttpBioState* attached(const BIO* bio) {
  if (bio == nullptr || BIO_get_init(const_cast<BIO*>(bio)) == 0) {
    return nullptr;
  }
  HttpBioState* st = bioState(bio);
  return st != nullptr && st->sess != nullptr ? st : nullptr;
}

// Terminates the session when the BIO owns it; the BIO has none afterwards.
void releaseSession(BIO* bio) {
  HttpBioState* st = bioState(bio);
  if (BIO_get_shutdown(bio) != 0 && attached(bio) != nullptr) {
    httptrans_term(st->sess);
  }
  BIO_set_init(bio, 0);
  if (st != nullptr) {
    st->sess = nullptr;
  }
}

int failInvalid() {
  return transport_bio::failWith(EINVAL);
}

// ---------------------------------------------------------------------------------------------
// Method entries

int httpWrite(BIO* bio, const char* data, int len) {
  if (data == nullptr) {
    return 0;
  }
  return transport_bio::transferOn(bio, attached(bio), len, false, [&](HttpBioState* st) {
    return httptrans_send(st->sess, data, len);
  });
}

// One httptrans_recv into out (the read buffer's transport read).
int recvInto(BIO* bio, char* out, int len) {
  return transport_bio::transferOn(bio, attached(bio), len, true, [&](HttpBioState* st) {
    return httptrans_recv(st->sess, out, len);
  });
}

int httpRead(BIO* bio, char* out, int len) {
  if (out == nullptr || len <= 0) {
    return 0;
  }
  HttpBioState* st = attached(bio);
  if (st == nullptr || st->aborted.load()) {
    return recvInto(bio, out, len);  // fails as the BIO's state says, buffered bytes or not
  }
  return st->readBuffer.read(bio, out, len, recvInto);
}

int httpPuts(BIO* bio, const char* text) {
  if (text == nullptr) {
    return 0;
  }
  return httpWrite(bio, text, static_cast<int>(std::strlen(text)));
}

// Buffered bytes plus the session's queued ones; -1 without a session.
long pendingBytes(const BIO* bio) {
  const HttpBioState* st = attached(bio);
  if (st == nullptr) {
    return -1;
  }
  return static_cast<long>(st->readBuffer.buffered()) + httptrans_get_pending(st->sess);
}

long httpCtrl(BIO* bio, int cmd, long num, void* /*ptr*/) {
  long result = 0;
  if (transport_bio::commonCtrl(bio, cmd, num, &result)) {
    return result;
  }
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return pendingBytes(bio);
    case BIO_C_GET_FD:
      return -1;  // a session is no descriptor
    default:
      return 0;
  }
}

int httpCreate(BIO* bio) {
  return transport_bio::createState<HttpBioState>(bio);
}

int httpDestroy(BIO* bio) {
  return transport_bio::destroyState<HttpBioState>(bio, releaseSession);
}

const transport_bio::BuiltMethod& httpMethod() {
  // A source/sink without the descriptor bit: there is no socket under it.
  static const transport_bio::BuiltMethod m = transport_bio::buildMethod(
      BIO_TYPE_SOURCE_SINK, "http_transport",
      {httpWrite, httpRead, httpPuts, httpCtrl, httpCreate, httpDestroy});
  return m;
}

// One select on the session in one direction, until ready, the limit, or an error.
int waitReady(BIO* bio, int timeoutMs, bool forRead) {
  HttpBioState* st = httptrans_bio_is(bio) ? attached(bio) : nullptr;
  if (st == nullptr) {
    return failInvalid();
  }
  if (forRead && !st->aborted.load() && st->readBuffer.buffered() > 0) {
    return 0;  // bytes already taken from the session wait in the BIO
  }
  int* word = forRead ? &st->recvInterrupt : &st->sendInterrupt;
  return transport_bio::waitInterruptible(timeoutMs, st->aborted, [&](int waitMs) {
    int readable = forRead ? 1 : 0;
    int writable = forRead ? 0 : 1;
    const int rc = httptrans_select(st->sess, &readable, &writable, waitMs, word);
    if (rc < 0) {
      return -1;
    }
    if (rc == 0) {
      return (forRead ? readable : writable) != 0 ? 0 : 2;
    }
    // Interrupted or timed out: the select says which only through the clock.
    return 2;
  });
}

}  // namespace

const BIO_METHOD* BIO_s_httptransp(void) {
  return httpMethod().method;
}

BIO* BIO_new_httptrans(HTTP_SESSION sess, int closeFlag) {
  const BIO_METHOD* m = BIO_s_httptransp();
  if (m == nullptr || sess == nullptr) {
    return nullptr;
  }
  BIO* bio = BIO_new(m);
  if (bio == nullptr) {
    return nullptr;
  }
  bioState(bio)->sess = sess;
  BIO_set_shutdown(bio, closeFlag);
  BIO_set_init(bio, 1);
  return bio;
}

bool httptrans_bio_is(const BIO* bio) {
  return transport_bio::isOf(bio, httpMethod());
}

int httptrans_bio_recv_wait(BIO* bio, int timeoutMs) {
  return waitReady(bio, timeoutMs, true);
}

int httptrans_bio_send_wait(BIO* bio, int timeoutMs) {
  return waitReady(bio, timeoutMs, false);
}

int httptrans_bio_abort(BIO* bio) {
  HttpBioState* st = httptrans_bio_is(bio) ? attached(bio) : nullptr;
  if (st == nullptr) {
    return failInvalid();
  }
  st->aborted.store(true);
  httptrans_select_interrupt(st->sess, &st->recvInterrupt);
  httptrans_select_interrupt(st->sess, &st->sendInterrupt);
  return 0;
}

transport_bio::ReadBuffer* httptrans_bio_read_buffer(BIO* bio) {
  HttpBioState* st = httptrans_bio_is(bio) ? bioState(bio) : nullptr;
  return st != nullptr ? &st->readBuffer : nullptr;
}

int httptrans_bio_set_blocking(BIO* bio, int onOffFlag) {
  HttpBioState* st = httptrans_bio_is(bio) ? attached(bio) : nullptr;
  if (st == nullptr) {
    return failInvalid();
  }
  const int mode = onOffFlag != 0 ? HTTP_BLOCKING : HTTP_NONBLOCKING;
  return httptrans_set_session_mode(st->sess, mode) == 0 ? 0 : -1;
}
