#pragma once
// The pieces every transport BIO method shares (the TCP method in transport_bio.cpp, the UDP
// method in udptrans_bio.cpp): building the method once with a type index of its own, the
// state object hung on the BIO's data pointer, the control commands all kinds answer alike,
// attaching a new number (socket or connection id) with BIO_C_SET_FD, and setting the retry
// flags after a transfer.
//
// Threads: as any OpenSSL BIO; nothing here holds state of its own.
#include <openssl/bio.h>

#include <new>

namespace transport_bio {

// The entries a transport method is made of.
struct MethodEntries {
  int (*write)(BIO*, const char*, int);
  int (*read)(BIO*, char*, int);
  int (*puts)(BIO*, const char*);
  long (*ctrl)(BIO*, int, long, void*);
  int (*create)(BIO*);
  int (*destroy)(BIO*);
};

// A method built once per process and never freed (BIOs may still be freed during static
// destruction). method is nullptr (type 0) when OpenSSL could not build it.
struct BuiltMethod {
  BIO_METHOD* method = nullptr;
  int type = 0;
};

// A new method named `name` of type (fresh index | typeBits) with the given entries.
BuiltMethod buildMethod(int typeBits, const char* name, const MethodEntries& entries);

// True when bio is of the built method m.
bool isOf(const BIO* bio, const BuiltMethod& m);

// The state of type State under bio's data pointer (nullptr before create / after destroy).
template <class State>
State* stateOf(const BIO* bio) {
  return static_cast<State*>(BIO_get_data(const_cast<BIO*>(bio)));
}

// The create entry: a fresh State on the data pointer, no number attached. 0 when out of
// memory.
template <class State>
int createState(BIO* bio) {
  auto* st = new (std::nothrow) State;
  if (st == nullptr) {
    return 0;
  }
  BIO_set_data(bio, st);
  BIO_set_init(bio, 0);
  return 1;
}

// The destroy entry: release(bio) gives up the attached number, then the State goes.
template <class State>
int destroyState(BIO* bio, void (*release)(BIO*)) {
  if (bio == nullptr) {
    return 0;
  }
  release(bio);
  delete stateOf<State>(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

// The control commands every transport BIO answers alike (close flag, flush, dup). True with
// *result set when cmd is one of them.
bool commonCtrl(BIO* bio, int cmd, long num, long* result);

// BIO_C_SET_FD: release(bio) gives up the number attached so far, attach(bio, *ptr) stores the
// new one; the close flag becomes num and the BIO is initialised. -> 1, or 0 for a null ptr.
long attachNumber(BIO* bio, long num, const void* ptr, void (*release)(BIO*),
                  void (*attach)(BIO*, int));

// Sets the BIO's retry flags after a transfer that returned n with error err: "retry" (read or
// write as `reading` says) only when n < 1 and retryable. Leaves errno at err; returns n.
int finishTransfer(BIO* bio, int n, int err, bool retryable, bool reading);

}  // namespace transport_bio
