#pragma once
// TLS on an engine connection (channels and the probe): creating the SSL handle with its cipher
// list and verification, the client handshake under a deadline, and encrypted or clear reads
// and writes over a transport BIO, with the engine's traces and numbered messages.
//
// One connection's handle is used by one thread at a time (its owner serialises). Error codes
// returned through `errorCode` are engine error numbers (runtime/common.hpp): system errors in
// category 2, SSL library errors in category 4.
#include <openssl/ssl.h>

#include <cstdint>
#include <string>

#include "messages/miob.hpp"

// Per-connection SSL state, owned by the connection.
typedef struct ssl_handler_info {
  SSL* sslHandle;                       // the handle, or nullptr
  unsigned char sslHandshakeInitiated;  // a handshake was started
  unsigned char sslHandshakeComplete;   // it completed (cleared to fall back to clear traffic)
  unsigned char sslTrace;               // trace every read, write and handshake step
} ssl_handler_info;

// What the verification callback needs; attached to the SSL handle (extra-data index 0). All
// pointers point into the owner's record and must outlive the handle.
typedef struct ssl_callback_info {
  int* caRootDepth;                      // deepest chain position seen; -1 once a chain ended
  const char* name;                      // "control", "data", "server command"
  const char* serverName;                // host name the server must prove
  unsigned char* sslPeerNameVerified;    // set when the identity check passed
  unsigned char* doCleanShutdown;        // cleared when a handshake fails (may be nullptr)
  unsigned char isVerifyServerIdentity;  // 1: check the identity at depth 0
  MIOB* miobp;                           // trace and message routines
} ssl_callback_info;

// Encryption modes of a connection (same values as the channel's).
constexpr int SSL_MODE_STRONG = 0;
constexpr int SSL_MODE_NONE = 1;
constexpr int SSL_MODE_UNSIGNED = 2;

// The strong cipher list; modes 1 and 2 use NULL_CIPHER_LIST.
extern const char* const ISE_SSL_DEFAULT_CIPHER_LIST;
extern const char* const NULL_CIPHER_LIST;  // "NULL:@SECLEVEL=0"

// Creates the handle on `sslContext` over `bio` (used for both directions, client mode), with
// the cipher list of `encryptionMode`, `verify_server_certificate` and the server name
// indication of cbInfo->serverName (ssl_set_server_name). -> 0, or the SSL
// library's error code after trace + message 41012. `sslInfo->sslHandle` owns `bio` on success.
int setup_ssl(SSL_CTX* sslContext, BIO* bio, ssl_handler_info* sslInfo, ssl_callback_info* cbInfo,
              int encryptionMode, const char* clientName);

// The server name indication a client sends for `serverName`: the name without a trailing dot
// when it is a DNS host name; "" (no indication) when it is an IPv4 or IPv6 literal, empty,
// longer than 253 characters, or holds anything but letters, digits, '-' and '_' in labels
// separated by single dots (a last label of digits only reads as an address). Pure.
std::string ssl_server_name_indication(const char* serverName);

// Sets what the next client handshake on `ssl` sends as server name indication, from
// cbInfo->serverName (see ssl_server_name_indication; a name set before is removed when none
// applies). setup_ssl calls it; a new handshake on the same handle after SSL_clear calls it
// again. Traced through cbInfo's message block. -> 1 a name will be sent, 0 none, -1 the library
// refused the name (its error queue is cleared).
int ssl_set_server_name(SSL* ssl, const ssl_callback_info* cbInfo);

// Runs the client handshake. expiryTime: absolute monotonic µs (getustimer), <= 0 no deadline;
// every readiness wait lasts at least 1000 ms. -> 1 done, 0 failed (errorCode set, reported,
// *cbInfo->doCleanShutdown cleared).
int initiate_ssl_handshake(ssl_callback_info* cbInfo, ssl_handler_info* sslInfo, int64_t expiryTime,
                           BIO* bio, int* errorCode);

// -> bytes written, or < 1 with errorCode set (EAGAIN in category 2 when it would block).
int send_encrypted(ssl_callback_info* cbInfo, ssl_handler_info* sslInfo, const void* buffer,
                   int length, BIO* bio, int* errorCode);
int send_in_clear(ssl_callback_info* cbInfo, ssl_handler_info* sslInfo, const void* buffer,
                  int length, BIO* bio, int* errorCode);
// -> bytes read, 0 at end of stream, -1 on error (errorCode set; EAGAIN when it would block).
int recv_encrypted(ssl_callback_info* cbInfo, ssl_handler_info* sslInfo, void* buffer, int size,
                   BIO* bio, int* errorCode);
int read_in_clear(ssl_callback_info* cbInfo, ssl_handler_info* sslInfo, void* buffer, int size,
                  BIO* bio, int* errorCode);

// The SSL library's verification callback: 1 accept, 0 reject.
int verify_server_certificate(int preverify, X509_STORE_CTX* context);
