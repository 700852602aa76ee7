// The pieces every transport BIO method shares (see transport_bio_method.hpp).
#include "transport/transport_bio_method.hpp"

#include <errno.h>

#include <cstring>

#include "runtime/common.hpp"

namespace transport_bio {

BuiltMethod buildMethod(int typeBits, const char* name, const MethodEntries& e) {
  const int index = BIO_get_new_index();
  if (index <= 0) {
    return {};
  }
  const int type = index | typeBits;
  BIO_METHOD* m = BIO_meth_new(type, name);
  if (m == nullptr) {
    return {};
  }
  if (BIO_meth_set_write(m, e.write) != 1 || BIO_meth_set_read(m, e.read) != 1 ||
      BIO_meth_set_puts(m, e.puts) != 1 || BIO_meth_set_ctrl(m, e.ctrl) != 1 ||
      BIO_meth_set_create(m, e.create) != 1 || BIO_meth_set_destroy(m, e.destroy) != 1) {
    BIO_meth_free(m);
    return {};
  }
  return {m, type};
}

int failWith(int err) {
  SetErrorNum(err, ERRNUM_CAT_SOCKET);
  return -1;
}

int64_t monotonicUs() {
  int64_t t = 0;
  getustimer(&t);
  return t;
}

bool isOf(const BIO* bio, const BuiltMethod& m) {
  return bio != nullptr && m.method != nullptr && BIO_method_type(bio) == m.type;
}

bool commonCtrl(BIO* bio, int cmd, long num, long* result) {
  switch (cmd) {
    case BIO_CTRL_GET_CLOSE:
      *result = BIO_get_shutdown(bio);
      return true;
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(bio, static_cast<int>(num));
      *result = 1;
      return true;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      *result = 1;
      return true;
    default:
      return false;
  }
}

// The old number is released first, under the old close flag, and only then does num become the
// close flag. Doing it the other way round would close or keep the previous socket by the new
// BIO's rule.
long attachNumber(BIO* bio, long num, const void* ptr, void (*release)(BIO*),
                  void (*attach)(BIO*, int)) {
  if (ptr == nullptr) {
    return 0;
  }
  release(bio);
  attach(bio, *static_cast<const int*>(ptr));
  BIO_set_shutdown(bio, static_cast<int>(num));
  BIO_set_init(bio, 1);
  return 1;
}

int finishTransfer(BIO* bio, int n, int err, bool retryable, bool reading) {
  BIO_clear_retry_flags(bio);
  // n of 0 counts as well. A recv that returns 0 at end of stream leaves err 0, so it gets no
  // retry flag and the caller sees the end rather than being told to retry.
  if (n < 1 && retryable) {
    if (reading) {
      BIO_set_retry_read(bio);
    } else {
      BIO_set_retry_write(bio);
    }
  }
  errno = err;
  return n;
}

int ReadBuffer::set(int onOffFlag) {
  if (onOffFlag == 0) {
    if (buffered() > 0) {
      SetErrorNum(EINVAL, ERRNUM_CAT_SOCKET);  // the waiting bytes would be lost
      return -1;
    }
    data_.reset();
    drop();
    return 0;
  }
  // Switching on while already on keeps the buffer and any bytes waiting in it.
  if (data_ == nullptr) {
    data_.reset(new (std::nothrow) char[kSize]);
    if (data_ == nullptr) {
      SetErrorNum(ENOMEM, ERRNUM_CAT_SOCKET);
      return -1;
    }
    drop();
  }
  return 0;
}

int ReadBuffer::read(BIO* bio, char* out, int len, Fill fill) {
  if (data_ == nullptr) {
    return fill(bio, out, len);
  }
  if (buffered() == 0) {
    // A read as large as the buffer gains nothing from it.
    if (len >= kSize) {
      return fill(bio, out, len);
    }
    drop();
    // fill sets the retry flags itself. A result below 1 is passed up without touching start_ or
    // end_, so the buffer stays empty.
    const int n = fill(bio, data_.get(), kSize);
    if (n < 1) {
      return n;  // end of stream, error or nothing yet: as the transport said
    }
    end_ = n;
  }
  // The bytes come from the buffer, so any retry flag left from an earlier call must not mark this
  // successful read.
  BIO_clear_retry_flags(bio);
  // With start_ 0 and end_ 100, a read of 5 takes 5 and sets start_ to 5. A following read of 200
  // takes the remaining 95. The read after that refills the buffer.
  const int take = len < buffered() ? len : buffered();
  std::memcpy(out, data_.get() + start_, static_cast<size_t>(take));
  start_ += take;
  return take;
}

}  // namespace transport_bio
