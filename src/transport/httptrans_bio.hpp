#pragma once
// OpenSSL BIO method over an HTTP tunnel session ("http_transport"), and the readiness waits on
// it that BioRecvWait / BioSendWait / BioSetBlocking / BioAbortWaits (transport_bio.hpp)
// dispatch to for BIOs of this kind.
//
// An HTTP BIO holds a session (its pointer; the BIO's number is -1). Reads and writes are
// httptrans_recv / httptrans_send; only EAGAIN sets "should retry". With close flag 1 the BIO
// owns the session: destroy calls httptrans_term. The channel's binding makes its BIO with
// close flag 0 (the binding owns the session). BIO_get_fd answers -1: there is no descriptor.
//
// Read buffering (BioSetReadBuffering) works as on the other transport BIOs: one httptrans_recv
// takes up to 128 KiB and the reads that follow are served from it. An abort (BioAbortWaits)
// fails every later wait, read and write at once with ECONNABORTED.
//
// Threads: as any OpenSSL BIO; a reader and a writer may work at the same time, each with its
// own wait. The method is built once per process.
#include <openssl/bio.h>

#include "transport/httptrans.hpp"

namespace transport_bio {
class ReadBuffer;
}

// The method (type index from BIO_get_new_index, name "http_transport"); nullptr when OpenSSL
// could not build it.
const BIO_METHOD* BIO_s_httptransp(void);

// A new initialised BIO on sess. closeFlag 1: the BIO terminates the session when it is freed.
// nullptr when out of memory.
BIO* BIO_new_httptrans(HTTP_SESSION sess, int closeFlag);

// True when bio is an HTTP BIO (of the method above).
bool httptrans_bio_is(const BIO* bio);

// The HTTP branches of BioRecvWait / BioSendWait: httptrans_select for reading (writing) with
// timeoutMs (-1 = no limit). -> 0 ready, 1 timed out, -1 error with the engine error number set
// (22 for a BIO without a session).
int httptrans_bio_recv_wait(BIO* bio, int timeoutMs);
int httptrans_bio_send_wait(BIO* bio, int timeoutMs);
// The HTTP branch of BioAbortWaits: marks the BIO aborted and interrupts both its waits.
// -> 0, or -1 (error 22) for a BIO without a session.
int httptrans_bio_abort(BIO* bio);
// The read buffer of an HTTP BIO, or nullptr for another BIO.
transport_bio::ReadBuffer* httptrans_bio_read_buffer(BIO* bio);
// The HTTP branch of BioSetBlocking: HTTP_BLOCKING for onOffFlag 1, else HTTP_NONBLOCKING.
// -> 0 or -1 (error number set).
int httptrans_bio_set_blocking(BIO* bio, int onOffFlag);
