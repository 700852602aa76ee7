#pragma once
// OpenSSL BIO method over one connection of a "mxwan" UDP session ("udp_transport"), and the
// readiness waits on it that BioRecvWait / BioSendWait / BioSetBlocking (transport_bio.hpp)
// dispatch to for BIOs of this kind.
//
// A UDP BIO holds a session (not owned: it must outlive the BIO) and a connection id. Reads and
// writes are udptrans_recv / udptrans_send on that connection; only EAGAIN sets "should retry"
// (anything else is a failure of the connection or the session, never a reason to try again).
// With close flag 1 the BIO owns the connection: destroy (and set-fd over it) releases it with
// udptrans_destroy. The channel's binding makes its BIO with close flag 0.
//
// The connection id is not a descriptor: the method is a source/sink without the descriptor
// type bit, and BIO_get_fd answers -1, so nothing above (SSL_get_fd, a caller that shuts a
// socket down to interrupt a wait) ever takes the id for a socket. udptrans_bio_connection
// gives the session and the id to code that needs them.
//
// Read buffering (BioSetReadBuffering, off when the BIO is made; the channel switches it on in
// data mode) works as on the TCP BIO: one udptrans_recv takes up to 128 KiB and the following
// reads are served from it, so TLS costs one session call per buffer instead of two per record.
// Buffered bytes come before anything else the connection gives (data, end of stream, error);
// BIO_pending, BioReadBuffered and BioRecvWait count them; an abort fails reads and waits at
// once even while bytes wait; attaching another connection forgets them.
//
// Threads: as any OpenSSL BIO; a reader and a writer may work at the same time, each with its
// own wait (the session serialises the calls). The method is built once per process.
//
// The BIO needs only the session layer (udptrans_session.hpp), not the channel or its binding,
// so a test peer may use it on its own sessions.
#include <openssl/bio.h>

#include "transport/udptrans_session.hpp"

namespace transport_bio {
class ReadBuffer;
}

// The method (type index from BIO_get_new_index, name "udp_transport"); nullptr when OpenSSL
// could not build it.
const BIO_METHOD* BIO_s_udptransp(void);

// A new initialised BIO on connection cncId of sess. closeFlag 1: the BIO releases the
// connection when it is freed. nullptr when out of memory.
BIO* BIO_new_udptrans(udptrans::UDP_SESSION sess, int cncId, int closeFlag);

// True when bio is a UDP BIO (of the method above).
bool udptrans_bio_is(const BIO* bio);

// The session and connection id under a UDP BIO. -> 1 when it has a connection (the outputs
// are set when not null), 0 for another BIO or one not initialised.
int udptrans_bio_connection(const BIO* bio, udptrans::UDP_SESSION* sess, int* cncId);

// The UDP branches of BioRecvWait / BioSendWait: udptrans_select on the BIO's connection for
// readable (writable) with timeoutMs (-1 = no limit). -> 0 ready, 1 timed out, -1 error with
// the engine error number set (22 for a BIO without a connection).
int udptrans_bio_recv_wait(BIO* bio, int timeoutMs);
int udptrans_bio_send_wait(BIO* bio, int timeoutMs);
// The UDP branch of BioAbortWaits: marks the BIO aborted and interrupts both its waits; every
// wait, read and write on it fails from then on with ECONNABORTED (a closing channel cuts its
// TLS handshake short this way). -> 0, or -1 (error 22) for a BIO without a connection.
int udptrans_bio_abort(BIO* bio);
// The read buffer of a UDP BIO (what BioSetReadBuffering and BioReadBuffered work on), or
// nullptr for another BIO.
transport_bio::ReadBuffer* udptrans_bio_read_buffer(BIO* bio);
// The UDP branch of BioSetBlocking: the connection's mode, BLOCKING for onOffFlag 1, else
// NONBLOCKING. -> 0 or -1 (error number set).
int udptrans_bio_set_blocking(BIO* bio, int onOffFlag);
