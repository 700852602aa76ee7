#pragma once
// OpenSSL BIO methods over the engine's transports, and the readiness waits that the SSL layer
// and the channel use on them. The methods are created once per process (BIO_meth_new with a
// type index from BIO_get_new_index); the TRANSPORT_BIO_* numbers are our own names for them.
#include <openssl/bio.h>

// Our names for the transport BIO kinds.
constexpr int TRANSPORT_BIO_TCP = 1301;   // "tcp_transport": a socket (the BIO's number)
constexpr int TRANSPORT_BIO_UDP = 1302;   // "udp_transport": a UDP session and connection id
constexpr int TRANSPORT_BIO_HTTP = 1303;  // "http_transport": an HTTP tunnel session

// BIO flag on a TCP BIO: close the socket at once instead of half-closing and draining it.
constexpr int BIO_FLAGS_TRANSPORT_NO_DRAIN = 0x800000;

// The TCP method, and a new initialised BIO on `sock`. With closeFlag 1 the BIO owns the socket
// (destroy closes it: at once with BIO_FLAGS_TRANSPORT_NO_DRAIN, else through the lingering
// close); with 0 it never closes it. nullptr when out of memory.
const BIO_METHOD* BIO_s_tcptransp(void);
BIO* BIO_new_tcptrans(int sock, int closeFlag);

// The UDP and HTTP methods and their constructors are declared in udptrans_bio.hpp and
// httptrans_bio.hpp.

// Which transport kind a BIO is: TRANSPORT_BIO_TCP/UDP/HTTP, or 0 for any other BIO.
int transport_bio_kind(const BIO* bio);

// Waits until the transport under `bio` is readable (BioRecvWait) or writable (BioSendWait).
// timeoutMs: -1 = no limit. -> 0 ready, 1 timed out, -1 error (engine error number pending).
// TCP: poll on the socket; UDP: udptrans_select on the BIO's connection; HTTP: httptrans_select
// on the BIO's session. A BIO of another kind
// fails with error 22 (EINVAL). Any thread; one waiter per direction.
int BioRecvWait(BIO* bio, int timeoutMs);
int BioSendWait(BIO* bio, int timeoutMs);
// Ends every wait on the transport under `bio`, now and later, so that a thread blocked in a
// handshake over it returns: TCP shuts the socket down both ways; UDP and HTTP mark the BIO
// aborted (waits, reads and writes fail with ECONNABORTED). Any thread, while the BIO lives. -> 0
// or -1 (another kind of BIO: error 22).
int BioAbortWaits(BIO* bio);
// Switches the transport under `bio` to blocking (onOff 1) or non-blocking (0) (a UDP BIO's
// connection mode: BLOCKING / NONBLOCKING; an HTTP BIO's session mode). -> 0 or -1.
int BioSetBlocking(BIO* bio, int onOffFlag);
// Read buffering on a TCP BIO (off when the BIO is made): with it on, a read takes what the
// socket holds (up to 128 KiB) in one call and serves the following reads from it, so a reader
// that asks for a few bytes at a time (TLS reads a record's header, then its body) makes one
// system call instead of two per record. Nothing read is lost or reordered: every read of the
// BIO returns the buffered bytes first, BioRecvWait and BIO_pending count them, and TLS above
// still reads no further than the record it asks for. Switching off is refused while bytes are
// buffered. -> 0, or -1 (another kind of BIO: error 22; no memory: ENOMEM). Same thread rules
// as reading the BIO.
int BioSetReadBuffering(BIO* bio, int onOffFlag);
// Bytes read from the socket and not yet taken from the BIO (0 for other BIOs or when off).
int BioReadBuffered(const BIO* bio);
