// TLS on an engine connection: the SSL handle, the client handshake under a deadline, and
// encrypted or clear reads and writes over a transport BIO.
#include "transport/ssl_handler.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <climits>
#include <cstdint>
#include <mutex>

#include "runtime/common.hpp"
#include "transport/transport_bio.hpp"

// Sets up and drives client-side TLS on an engine connection's transport BIO, and maps every
// library or system failure to an engine error number returned through errorCode. setup_ssl must
// run first: under one process-wide mutex it sets the shared context's verification callback and
// creates the handle. It then picks the cipher list from the encryption mode, caps the protocol at
// TLS 1.2, attaches cbInfo as extra data 0 with the server name indication, and finally gives the
// BIO to the handle. initiate_ssl_handshake then steps the handshake, waiting on the BIO for
// readiness under a deadline, and records completion in ssl_handler_info. After that, the
// encrypted calls go through the handle and the clear calls go straight to the BIO, each clearing
// errno and the error queue first so that what it reads afterwards belongs to its own call.
const char* const ISE_SSL_DEFAULT_CIPHER_LIST =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:"
    "AES256-SHA256:AES256-SHA:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:"
    "ECDHE-RSA-AES128-SHA:AES128-GCM-SHA256:AES128-SHA256:AES128-SHA";
// NULL suites sit below every security level but 0, and exist only up to TLS 1.2.
const char* const NULL_CIPHER_LIST = "NULL:@SECLEVEL=0";

namespace {

// Shortest readiness wait of the handshake, also once the deadline has passed.
constexpr int kMinHandshakeWaitMs = 1000;

// Every trace and message in this file gets its block through here, so a missing cbInfo passes
// nullptr instead of being dereferenced.
const MIOB* miobOf(const ssl_callback_info* cbInfo) {
  return cbInfo != nullptr ? cbInfo->miobp : nullptr;
}

// Gives "" for null so that no %s in a trace or message ever receives a null pointer.
const char* textOr(const char* text) {
  return text != nullptr ? text : "";
}
const char* channelName(const ssl_callback_info* cbInfo) {
  return cbInfo != nullptr ? textOr(cbInfo->name) : "";
}
const char* serverOf(const ssl_callback_info* cbInfo) {
  return cbInfo != nullptr ? textOr(cbInfo->serverName) : "";
}

// Wraps a system error number as an engine error number in category 2; socketError(0) is how the
// handshake codes a transport end of file.
int socketError(int number) {
  return ConvertErrorNum(static_cast<unsigned long>(number), 2);
}

// An OpenSSL error code as an engine error number; an empty queue gives the generic SSL error.
int sslError(unsigned long code) {
  return ConvertErrorNum(code != 0 ? code : static_cast<unsigned long>(SSL_GENERIC_ERROR),
                         ERRNUM_CAT_SSL);
}

// The library's reason text for the code, or "SSL error" when the code is 0 or the library has no
// text for it.
const char* reasonText(unsigned long code) {
  const char* text = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return text != nullptr ? text : "SSL error";
}

// OpenSSL 3 reports a peer that closed the transport mid-record as an SSL error when the BIO
// answers BIO_CTRL_EOF; to us that is the transport's end of file, as with a BIO that does not.
bool isUnexpectedEof(unsigned long code) {
  // Compares the library and reason parts packed into the code; an empty queue (code 0) never
  // counts as this end of file.
  return code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL &&
         ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// The system error number left by the transport, without category bits; 0 when none.
int pendingSystemError(int savedErrno) {
  // Callers pass errno as captured right after the OpenSSL call, before SSL_get_error or a trace
  // could change it.
  return savedErrno & ERRNUM_VALUE_MASK;
}

// Same clock as the caller's expiryTime, so the two can be subtracted directly.
int64_t nowUs() {
  int64_t t = 0;
  getustimer(&t);
  return t;
}

// The readiness wait of one handshake turn: for ever without a deadline, else the time left,
// never less than kMinHandshakeWaitMs.
int handshakeWaitMs(int64_t expiryTime) {
  // -1 is handed to BioRecvWait/BioSendWait as "no limit".
  if (expiryTime <= 0) {
    return -1;
  }
  const int64_t leftUs = expiryTime - nowUs();
  // Rounds microseconds up to whole milliseconds: 2,500,000 µs left gives 2500 ms, 1500 µs gives 2
  // ms (then raised to 1000), and a passed deadline gives 0 (also raised to 1000).
  int64_t leftMs = leftUs > 0 ? (leftUs + 999) / 1000 : 0;
  if (leftMs < kMinHandshakeWaitMs) {
    leftMs = kMinHandshakeWaitMs;
  }
  // The waits take an int, so a far deadline is clamped rather than wrapped.
  return leftMs > INT_MAX ? INT_MAX : static_cast<int>(leftMs);
}

bool deadlinePassed(int64_t expiryTime) {
  // No deadline never passes, and reaching the expiry time exactly already counts as passed.
  return expiryTime > 0 && nowUs() >= expiryTime;
}

// The pointer is optional, so a record without a clean-shutdown flag is simply left alone.
void clearCleanShutdown(ssl_callback_info* cbInfo) {
  if (cbInfo != nullptr && cbInfo->doCleanShutdown != nullptr) {
    *cbInfo->doCleanShutdown = 0;
  }
}

// Serialises the check-and-set of a shared context's verification mode with the handles made
// from it, so that connector threads creating handles at once never race on the context.
std::mutex& contextMutex() {
  // One function-local mutex is shared by every context; C++ initialises it once, on the first
  // call, even when threads arrive together.
  static std::mutex m;
  return m;
}

// Compared as a whole against the context's current mode, so a context holding any other
// combination is reset to exactly this one.
constexpr int kVerifyMode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;

// Longest DNS name without its trailing dot.
constexpr size_t kMaxHostNameLength = 253;

// Only letters, digits, '-' and '_' are accepted; where a hyphen may sit and how long a label is
// are not checked.
bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Labels of host-name characters separated by single dots, the last one not all digits (such a
// name is an address in one of inet_aton's forms, such as "127.1").
bool isDnsHostName(const std::string& name) {
  // Callers strip a trailing dot first, so 253 is compared with the bare name.
  if (name.empty() || name.size() > kMaxHostNameLength) {
    return false;
  }
  size_t labelStart = 0;
  bool lastAllDigits = true;
  // Running to i == size closes the final label as if a dot followed it. lastAllDigits is reset
  // only at inner dots, so at the end it describes the last label. Examples: "host.123" and
  // "127.1" are refused, "a..b" and ".a" fail on an empty label, and "db1.example.com" passes.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (i == labelStart) {
        return false;  // empty label
      }
      labelStart = i + 1;
      if (i < name.size()) {
        lastAllDigits = true;
      }
      continue;
    }
    if (!isHostNameChar(name[i])) {
      return false;
    }
    if (name[i] < '0' || name[i] > '9') {
      lastAllDigits = false;
    }
  }
  return !lastAllDigits;
}

bool isAddressLiteral(const std::string& name) {
  // inet_pton's AF_INET form takes only dotted quads, so shorter forms such as "127.1" are caught
  // by isDnsHostName's digit rule instead.
  in_addr v4{};
  in6_addr v6{};
  std::string bare = name;
  // A bracketed IPv6 literal such as "[::1]" is unwrapped to "::1" before parsing.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  return inet_pton(AF_INET, bare.c_str(), &v4) == 1 || inet_pton(AF_INET6, bare.c_str(), &v6) == 1;
}

}  // namespace

std::string ssl_server_name_indication(const char* serverName) {
  if (serverName == nullptr) {
    return {};
  }
  std::string name(serverName);
  if (isAddressLiteral(name)) {
    return {};  // an address is never sent as a server name
  }
  if (!name.empty() && name.back() == '.') {
    name.pop_back();  // the indication carries no trailing dot
  }
  return isDnsHostName(name) ? name : std::string();
}

int ssl_set_server_name(SSL* ssl, const ssl_callback_info* cbInfo) {
  if (ssl == nullptr) {
    return -1;
  }
  // A null cbInfo or server name reads as "", which yields no indication and the 0 path.
  const char* server = serverOf(cbInfo);
  const std::string sni = ssl_server_name_indication(server);
  if (sni.empty()) {
    SSL_set_tlsext_host_name(ssl, nullptr);  // removes a name set before
    MIOB_TRACE(miobOf(cbInfo), "The %s channel TLS handshake names no server ('%s')\n",
               channelName(cbInfo), server);
    return 0;
  }
  if (SSL_set_tlsext_host_name(ssl, sni.c_str()) != 1) {
    MIOB_TRACE(miobOf(cbInfo), "The %s channel TLS handshake cannot name the server '%s': %s\n",
               channelName(cbInfo), sni.c_str(), reasonText(ERR_peek_error()));
    // The queue is cleared here, so setup_ssl, which peeks at it after this -1, finds it empty and
    // reports the generic SSL error.
    ERR_clear_error();
    return -1;
  }
  MIOB_TRACE(miobOf(cbInfo), "The %s channel TLS handshake names the server '%s'\n",
             channelName(cbInfo), sni.c_str());
  return 1;
}

int setup_ssl(SSL_CTX* sslContext, BIO* bio, ssl_handler_info* sslInfo, ssl_callback_info* cbInfo,
              int encryptionMode, const char* clientName) {
  // An explicit clientName takes precedence over cbInfo's channel name, but in traces only.
  const char* name = clientName != nullptr ? clientName : channelName(cbInfo);
  // On this path nothing is created and the BIO is left untouched; sslError(0) gives the generic
  // SSL error code.
  if (sslContext == nullptr || bio == nullptr || sslInfo == nullptr || cbInfo == nullptr) {
    MIOB_TRACE(miobOf(cbInfo), "Error creating the %s channel SSL handle: %s\n", name,
               "missing context, BIO or connection information");
    const int code = sslError(0);
    MIOB_ERROR(miobOf(cbInfo), 41012, "server='%s' err='%s'", serverOf(cbInfo), GetErrorMsg(code));
    return code;
  }

  // Emptying the queue first makes the peek after a failed configuration step name this call's
  // error and not a leftover one.
  ERR_clear_error();
  SSL* ssl = nullptr;
  {
    // SSL_new copies the context's verify mode and callback into the new handle, so checking,
    // setting and creating must all happen under the same lock. The check means a context that is
    // already set is never written again.
    std::lock_guard<std::mutex> lock(contextMutex());
    if (SSL_CTX_get_verify_mode(sslContext) != kVerifyMode ||
        SSL_CTX_get_verify_callback(sslContext) != verify_server_certificate) {
      SSL_CTX_set_verify(sslContext, kVerifyMode, verify_server_certificate);
    }
    ssl = SSL_new(sslContext);
  }

  // Modes NONE and UNSIGNED take the NULL suites; STRONG and any other value take the default
  // list.
  const char* cipherList = (encryptionMode == SSL_MODE_NONE || encryptionMode == SSL_MODE_UNSIGNED)
                               ? NULL_CIPHER_LIST
                               : ISE_SSL_DEFAULT_CIPHER_LIST;
  // Engine connections stay at TLS 1.2: the NULL suites, the switch to clear traffic after the
  // handshake and the close-notify re-handshake all depend on it.
  const bool configured = ssl != nullptr && SSL_set_cipher_list(ssl, cipherList) == 1 &&
                          SSL_set_max_proto_version(ssl, TLS1_2_VERSION) == 1 &&
                          SSL_set_ex_data(ssl, 0, cbInfo) == 1 &&
                          ssl_set_server_name(ssl, cbInfo) >= 0;
  // The && chain stops at the first step that fails, and a null SSL_new result lands here too.
  // ssl_set_server_name returning 0 (no name) still counts as configured; only -1 fails. SSL_free
  // of a null handle does nothing.
  if (!configured) {
    const unsigned long error = ERR_peek_error();
    MIOB_TRACE(miobOf(cbInfo), "Error creating the %s channel SSL handle: %s\n", name,
               reasonText(error));
    const int code = sslError(error);
    MIOB_ERROR(miobOf(cbInfo), 41012, "server='%s' err='%s'", serverOf(cbInfo), GetErrorMsg(code));
    ERR_clear_error();
    SSL_free(ssl);  // the BIO is not attached yet: it stays the caller's
    return code;
  }

  // The channel retries a blocked write from its queue, possibly from another address, and
  // counts partial sends; reads never pull more than one record from the transport.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(ssl, 0);
  // The same BIO serves both directions; from here on freeing the handle also frees it, as the
  // header states.
  SSL_set_bio(ssl, bio, bio);
  // Client mode, so the first SSL_do_handshake sends the opening message instead of waiting for
  // one.
  SSL_set_connect_state(ssl);

  // Both flags start cleared for the new handle; only the handshake sets them.
  sslInfo->sslHandle = ssl;
  sslInfo->sslHandshakeInitiated = 0;
  sslInfo->sslHandshakeComplete = 0;
  return 0;
}

int initiate_ssl_handshake(ssl_callback_info* cbInfo, ssl_handler_info* sslInfo, int64_t expiryTime,
                           BIO* bio, int* errorCode) {
  int ignored = 0;
  // errorCode is optional: with null, codes go to a local and only the return value (1 done, 0
  // failed) is left.
  int* code = errorCode != nullptr ? errorCode : &ignored;
  *code = 0;
  const char* name = channelName(cbInfo);
  const char* server = serverOf(cbInfo);
  // A missing handle is treated like any failed handshake: EINVAL in category 2, the
  // clean-shutdown flag cleared, 0 returned.
  if (sslInfo == nullptr || sslInfo->sslHandle == nullptr) {
    *code = socketError(EINVAL);
    clearCleanShutdown(cbInfo);
    return 0;
  }
  SSL* ssl = sslInfo->sslHandle;
  if (sslInfo->sslTrace) {
    MIOB_TRACE(miobOf(cbInfo), "Initiating the %s channel SSL handshake\n", name);
  }
  // Set before the first step, so it stays set even when the handshake then fails.
  sslInfo->sslHandshakeInitiated = 1;

  bool timedOut = false;
  for (bool firstTurn = true;; firstTurn = false) {
    // The deadline is checked on every turn, so a peer that trickles bytes cannot keep the
    // handshake alive past it. The first step always runs, and every wait lasts at least
    // kMinHandshakeWaitMs even once the deadline has passed.
    if (!firstTurn && deadlinePassed(expiryTime)) {
      timedOut = true;
      break;
    }
    // Both are emptied before the step so that what is read after it belongs to this step; errno
    // is saved at once because SSL_get_error and the traces may overwrite it.
    ERR_clear_error();
    errno = 0;
    const int result = SSL_do_handshake(ssl);
    const int savedErrno = errno;
    if (result == 1) {
      if (sslInfo->sslTrace) {
        MIOB_TRACE(miobOf(cbInfo), "The %s channel SSL handshake completes successfiully\n", name);
      }
      sslInfo->sslHandshakeComplete = 1;
      return 1;
    }
    int kind = SSL_get_error(ssl, result);
    unsigned long firstError = ERR_peek_error();
    // Recoded as a system-call failure with no library error, so the SYSCALL branch below reports
    // it as a transport error or as end of file, depending on savedErrno.
    if (kind == SSL_ERROR_SSL && isUnexpectedEof(firstError)) {
      kind = SSL_ERROR_SYSCALL;
      firstError = 0;
      ERR_clear_error();
    }

    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
      const bool wantRead = kind == SSL_ERROR_WANT_READ;
      if (sslInfo->sslTrace) {
        if (wantRead) {
          MIOB_TRACE(miobOf(cbInfo),
                     "Pausing the %s channel SSL handshake until more data arrives\n", name);
        } else {
          MIOB_TRACE(miobOf(cbInfo),
                     "Pausing the %s channel SSL handshake until more data can be sent\n", name);
        }
      }
      // With the deadline 300 ms away this still waits 1000 ms; the deadline check at the top of
      // the next turn then ends the loop.
      const int waitMs = handshakeWaitMs(expiryTime);
      // 0 is taken as ready (the step runs again), 1 as the wait running out, and anything else as
      // a wait failure whose number GetErrorNum fetches.
      const int waited = wantRead ? BioRecvWait(bio, waitMs) : BioSendWait(bio, waitMs);
      if (waited == 0) {
        continue;
      }
      if (waited == 1) {
        timedOut = true;
        break;
      }
      *code = GetErrorNum(ERRNUM_CAT_SOCKET);
      const char* text = GetErrorMsg(*code);
      MIOB_TRACE(miobOf(cbInfo),
                 "The %s channel SSL handshake fails: Transport layer wait error: %s\n", name,
                 text);
      MIOB_ERROR(miobOf(cbInfo), 41007, "server='%s' err='%s'", server, text);
      break;
    }

    // The first queued error is the one reported; an empty queue gives the generic SSL code.
    if (kind == SSL_ERROR_SSL) {
      *code = sslError(firstError);
      const char* reason = reasonText(firstError);
      MIOB_TRACE(miobOf(cbInfo), "The %s channel SSL handshake fails: %s\n", name, reason);
      MIOB_ERROR(miobOf(cbInfo), 41004, "server='%s' err='%s'", server, reason);
    } else if (kind == SSL_ERROR_SYSCALL) {
      // With no saved errno, the failure is the transport's end of file, coded as socketError(0)
      // with its own message number.
      const int systemError = pendingSystemError(savedErrno);
      if (systemError != 0) {
        *code = socketError(systemError);
        const char* text = GetErrorMsg(*code);
        MIOB_TRACE(miobOf(cbInfo),
                   "The %s channel SSL handshake fails: Transport layer error: %s\n", name, text);
        MIOB_ERROR(miobOf(cbInfo), 41006, "server='%s' err='%s'", server, text);
      } else {
        *code = socketError(0);  // end of file
        MIOB_TRACE(miobOf(cbInfo),
                   "The %s channel SSL handshake fails: Transport layer EOF detected\n", name);
        MIOB_ERROR(miobOf(cbInfo), 41005, "server='%s'", server);
      }
    } else {
      *code = sslError(firstError);
    }
    // Every failure leaves the loop here. Kinds not handled above, such as SSL_ERROR_ZERO_RETURN,
    // get only an SSL-category code, with no trace or message.
    break;
  }

  // The error queue is per thread, so leftovers are cleared so that the thread's next OpenSSL call
  // does not read them.
  ERR_clear_error();
  clearCleanShutdown(cbInfo);
  // A timeout, whether from the deadline check or from a wait, overrides any code set before with
  // ETIMEDOUT.
  if (timedOut) {
    *code = socketError(ETIMEDOUT);
    MIOB_TRACE(miobOf(cbInfo), "The %s channel SSL handshake fails: Timed out\n", name);
    MIOB_ERROR(miobOf(cbInfo), 41008, "server='%s'", server);
  }
  return 0;
}

int send_encrypted(ssl_callback_info* cbInfo, ssl_handler_info* sslInfo, const void* buffer,
                   int length, BIO* bio, int* errorCode) {
  int ignored = 0;
  int* code = errorCode != nullptr ? errorCode : &ignored;
  *code = 0;
  if (sslInfo == nullptr || sslInfo->sslHandle == nullptr || length < 0 ||
      (buffer == nullptr && length > 0)) {
    *code = socketError(EINVAL);
    return -1;
  }
  // A zero length returns 0 before SSL_write is reached, so it never meets the error mapping
  // below.
  if (length == 0) {
    return 0;  // nothing to send
  }
  SSL* ssl = sslInfo->sslHandle;
  const char* name = channelName(cbInfo);
  const char* server = serverOf(cbInfo);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    // With partial writes enabled, a positive result may be less than length; sending the rest is
    // the caller's job.
    const int result = SSL_write(ssl, buffer, length);
    const int savedErrno = errno;
    if (result > 0) {
      if (sslInfo->sslTrace) {
        MIOB_TRACE(miobOf(cbInfo), "The %s channel SSL_write completes with %d bytes sent\n", name,
                   result);
      }
      return result;
    }
    int kind = SSL_get_error(ssl, result);
    if (kind == SSL_ERROR_SSL && isUnexpectedEof(ERR_peek_error())) {
      kind = SSL_ERROR_SYSCALL;
      ERR_clear_error();
    }
    switch (kind) {
      // The write needs records from the peer first; it waits without limit until the transport is
      // readable, then repeats the same SSL_write.
      case SSL_ERROR_WANT_READ:
        if (sslInfo->sslTrace) {
          MIOB_TRACE(miobOf(cbInfo), "The %s channel SSL_write returned ERROR_WANT_READ\n", name);
        }
        if (BioRecvWait(bio, -1) != 0) {
          *code = GetErrorNum(ERRNUM_CAT_SOCKET);
          MIOB_TRACE(miobOf(cbInfo),
                     "%s: SSL_write encountered system error waiting for data to be available: "
                     "%s\n",
                     name, GetErrorMsg(*code));
          return -1;
        }
        continue;
      // Returns the non-positive result with EAGAIN; the caller retries later with the same data,
      // which the moving-write-buffer mode allows even from another address.
      case SSL_ERROR_WANT_WRITE:
        MIOB_TRACE(miobOf(cbInfo), "The %s channel SSL_write would block\n", name);
        *code = socketError(EAGAIN);
        return result;
      // A system error with no errno means the peer closed the transport, reported as ECONNRESET.
      case SSL_ERROR_SYSCALL: {
        const int systemError = pendingSystemError(savedErrno);
        if (systemError != 0) {
          *code = socketError(systemError);
          MIOB_TRACE(miobOf(cbInfo), "The %s channel SSL_write encountered system error: %s\n",
                     name, GetErrorMsg(*code));
        } else {
          *code = socketError(ECONNRESET);
          MIOB_TRACE(miobOf(cbInfo),
                     "The %s channel SSL_write detected transport layer end of file\n", name);
        }
        MIOB_ERROR(miobOf(cbInfo), 41003, "type='%s' server='%s' err='%s'", name, server,
                   GetErrorMsg(*code));
        return -1;
      }
      // The peer's close-notify also ends sending, with the same ECONNRESET as a transport close.
      case SSL_ERROR_ZERO_RETURN:
        MIOB_TRACE(miobOf(cbInfo), "The %s channel SSL_write detected SSL end of file\n", name);
        *code = socketError(ECONNRESET);
        return -1;
      default: {
        // SSL_ERROR_SSL and anything unexpected: report every queued error, keep the first.
        unsigned long error = ERR_get_error();
        *code = sslError(error);
        // ERR_get_error pops entries, so this loop drains the queue. An empty queue still gives
        // one trace and one message, with the generic code.
        do {
          const int each = sslError(error);
          MIOB_TRACE(miobOf(cbInfo),
                     "The %s channel encountered SSL error: sslcode=%d err=%08x reason=%s\n", name,
                     kind, static_cast<unsigned int>(error), reasonText(error));
          MIOB_ERROR(miobOf(cbInfo), 41003, "type='%s' server='%s' err='%s'", name, server,
                     GetErrorMsg(each));
          error = ERR_get_error();
        } while (error != 0);
        return -1;
      }
    }
  }
}

int recv_encrypted(ssl_callback_info* cbInfo, ssl_handler_info* sslInfo, void* buffer, int size,
                   BIO* bio, int* errorCode) {
  int ignored = 0;
  int* code = errorCode != nullptr ? errorCode : &ignored;
  *code = 0;
  // A read of nothing must not look like the end of the stream.
  if (sslInfo == nullptr || sslInfo->sslHandle == nullptr || buffer == nullptr || size <= 0) {
    *code = socketError(EINVAL);
    return -1;
  }
  SSL* ssl = sslInfo->sslHandle;
  const char* name = channelName(cbInfo);
  const char* server = serverOf(cbInfo);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int result = SSL_read(ssl, buffer, size);
    const int savedErrno = errno;
    if (result > 0) {
      if (sslInfo->sslTrace) {
        MIOB_TRACE(miobOf(cbInfo), "The %s channel SSL_read completed with %d bytes reqd\n", name,
                   result);
      }
      return result;
    }
    int kind = SSL_get_error(ssl, result);
    // An abrupt transport close is returned as end of stream (0) with no error code, just like a
    // close-notify.
    if (kind == SSL_ERROR_SSL && isUnexpectedEof(ERR_peek_error())) {
      ERR_clear_error();
      MIOB_TRACE(miobOf(cbInfo), "The %s channel SSL_read detected transport layer end of file\n",
                 name);
      return 0;
    }
    switch (kind) {
      // Unlike the write path, a read that needs more transport data does not wait; it returns
      // EAGAIN for the caller to poll again.
      case SSL_ERROR_WANT_READ:
        MIOB_TRACE(miobOf(cbInfo), "The %s channel SSL_read would block\n", name);
        *code = socketError(EAGAIN);
        return -1;
      // The read needs to send records first; it waits without limit until the transport is
      // writable, then repeats SSL_read.
      case SSL_ERROR_WANT_WRITE:
        if (sslInfo->sslTrace) {
          MIOB_TRACE(miobOf(cbInfo), "The %s channel SSL_read returns ERROR_WANT_WRITE\n", name);
        }
        if (BioSendWait(bio, -1) != 0) {
          *code = GetErrorNum(ERRNUM_CAT_SOCKET);
          const char* text = GetErrorMsg(*code);
          MIOB_TRACE(miobOf(cbInfo),
                     "The %s channel SSL read encountered system error waiting for ready to "
                     "send: %s\n",
                     name, text);
          MIOB_ERROR(miobOf(cbInfo), 41001, "type='%s' server='%s' err='%s'", name, server, text);
          return -1;
        }
        continue;
      case SSL_ERROR_SYSCALL: {
        const int systemError = pendingSystemError(savedErrno);
        // Only a 0 result with no errno is end of file. For example, a result of -1 with errno 0
        // is reported as EIO, and with errno ECONNRESET as that error.
        if (result != 0 || systemError != 0) {
          *code = socketError(systemError != 0 ? systemError : EIO);
          const char* text = GetErrorMsg(*code);
          MIOB_TRACE(miobOf(cbInfo), "The %s channel SSL_read encountered system error: %s\n", name,
                     text);
          MIOB_ERROR(miobOf(cbInfo), 41001, "type='%s' server='%s' err='%s'", name, server, text);
          return -1;
        }
        MIOB_TRACE(miobOf(cbInfo), "The %s channel SSL_read detected transport layer end of file\n",
                   name);
        return 0;
      }
      // The peer's close-notify is an orderly end of stream: 0 returned, errorCode left at 0.
      case SSL_ERROR_ZERO_RETURN:
        MIOB_TRACE(miobOf(cbInfo), "The %s channel SSL_read detected SSL end of file\n", name);
        return 0;
      default: {
        // The first queued error is the one the caller gets, in the SSL category.
        unsigned long error = ERR_get_error();
        *code = sslError(error);
        do {
          MIOB_TRACE(miobOf(cbInfo),
                     "The %s channel SSL_read completed with error: sslcode=%d err=%08x "
                     "reason=%s\n",
                     name, kind, static_cast<unsigned int>(error), reasonText(error));
          MIOB_ERROR(miobOf(cbInfo), 41001, "type='%s' server='%s' err='%s'", name, server,
                     GetErrorMsg(sslError(error)));
          error = ERR_get_error();
        } while (error != 0);
        return -1;
      }
    }
  }
}

// Writes straight to the BIO, bypassing the handle, so the bytes leave unencrypted; sslInfo may be
// null and only switches tracing.
int send_in_clear(ssl_callback_info* cbInfo, ssl_handler_info* sslInfo, const void* buffer,
                  int length, BIO* bio, int* errorCode) {
  int ignored = 0;
  int* code = errorCode != nullptr ? errorCode : &ignored;
  *code = 0;
  if (bio == nullptr || length < 0 || (buffer == nullptr && length > 0)) {
    *code = socketError(EINVAL);
    return -1;
  }
  if (length == 0) {
    return 0;  // nothing to send
  }
  const bool traceOn = sslInfo != nullptr && sslInfo->sslTrace;
  const char* name = channelName(cbInfo);
  errno = 0;
  const int result = BIO_write(bio, buffer, length);
  const int savedErrno = errno;
  if (result > 0) {
    if (traceOn) {
      MIOB_TRACE(miobOf(cbInfo), "The %s channel BIO_write completed with %d bytes written\n", name,
                 result);
    }
    return result;
  }
  // A retryable failure returns BIO_write's own result (0 or negative) with EAGAIN, so callers
  // must test the code, not just the sign.
  if (BIO_should_retry(bio)) {
    if (traceOn) {
      MIOB_TRACE(miobOf(cbInfo), "The %s channel BIO_write would block\n", name);
    }
    *code = socketError(EAGAIN);
    return result;
  }
  const int systemError = pendingSystemError(savedErrno);
  *code = socketError(systemError != 0 ? systemError : ECONNRESET);
  const char* text = GetErrorMsg(*code);
  MIOB_TRACE(miobOf(cbInfo), "The %s channel BIO_write completed with error: %s\n", name, text);
  MIOB_ERROR(miobOf(cbInfo), 41003, "type='%s' server='%s' err='%s'", name, serverOf(cbInfo), text);
  // A 0 result is turned into -1, so a hard failure always reads as negative.
  return result < 0 ? result : -1;
}

// Like send_in_clear, this reads raw bytes from the BIO with no decryption, and sslInfo only
// switches tracing.
int read_in_clear(ssl_callback_info* cbInfo, ssl_handler_info* sslInfo, void* buffer, int size,
                  BIO* bio, int* errorCode) {
  int ignored = 0;
  int* code = errorCode != nullptr ? errorCode : &ignored;
  *code = 0;
  // A read of nothing must not look like the end of the stream.
  if (bio == nullptr || buffer == nullptr || size <= 0) {
    *code = socketError(EINVAL);
    return -1;
  }
  const bool traceOn = sslInfo != nullptr && sslInfo->sslTrace;
  const char* name = channelName(cbInfo);
  errno = 0;
  const int result = BIO_read(bio, buffer, size);
  const int savedErrno = errno;
  if (result > 0) {
    if (traceOn) {
      MIOB_TRACE(miobOf(cbInfo), "The %s channel BIO_read completed with %d bytes read\n", name,
                 result);
    }
    return result;
  }
  // 0 is taken as end of file before the retry flag is consulted, so a 0 result is never reported
  // as EAGAIN.
  if (result == 0) {
    MIOB_TRACE(miobOf(cbInfo), "The %s channel BIO_read detected end of file\n", name);
    return 0;
  }
  if (BIO_should_retry(bio)) {
    if (traceOn) {
      MIOB_TRACE(miobOf(cbInfo), "The %s channel BIO_read would block\n", name);
    }
    *code = socketError(EAGAIN);
    return -1;
  }
  // A negative result that is not retryable and leaves no errno is reported as EIO.
  const int systemError = pendingSystemError(savedErrno);
  *code = socketError(systemError != 0 ? systemError : EIO);
  const char* text = GetErrorMsg(*code);
  MIOB_TRACE(miobOf(cbInfo), "The %s channel BIO_read completed with error: %s\n", name, text);
  MIOB_ERROR(miobOf(cbInfo), 41001, "type='%s' server='%s' err='%s'", name, serverOf(cbInfo), text);
  return -1;
}
