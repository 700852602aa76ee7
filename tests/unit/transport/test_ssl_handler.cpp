// The SSL handle, the client handshake and SSL I/O over the TCP transport BIO, against a TLS
// server of the test's own running on a thread, over loopback. The server uses the build's
// test certificates; the client trusts only the test CA.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peer_process.hpp"  // FERRYBOX_TEST_CERTS_DIR
#include "runtime/common.hpp"
#include "runtime/sockstuf.hpp"
#include "transport/ssl_handler.hpp"
#include "transport/ssl_support.hpp"
#include "transport/transport_bio.hpp"

namespace {

// Directory of the build's test certificates; the server's `<cert>.pem` and `<cert>.key` and the
// client's trusted `ca.pem` are all built from it.
const std::string kCerts = FERRYBOX_TEST_CERTS_DIR;

// Turns an errno value into the library's error number in the socket category, so expected `err`
// values can be written as `sockErr(EAGAIN)` and the like.
int sockErr(int e) {
  return ConvertErrorNum(static_cast<unsigned long>(e), ERRNUM_CAT_SOCKET);
}
// The category sits in the top four bits of a 32-bit code: shifting right by 28 leaves only those
// bits. The cast to unsigned keeps a negative code from sign-extending into them.
bool isSslCategory(int code) {
  return (static_cast<unsigned int>(code) >> 28) == ERRNUM_CAT_SSL;
}

// ---------------------------------------------------------------------------------------------
// A message block that records what it is given.

struct Recorder {
  // Guards all three vectors; every accessor and both record callbacks take it.
  std::mutex mutex;
  // `ids` and `params` are parallel: `params[i]` is the formatted text of message `ids[i]`.
  std::vector<unsigned int> ids;
  std::vector<std::string> params;
  std::vector<std::string> traces;

  // Substring match against each trace line on its own, so a search text must fall within one
  // trace call's output.
  bool traced(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& t : traces) {
      if (t.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  bool has(unsigned int id) {
    std::lock_guard<std::mutex> lock(mutex);
    for (unsigned int i : ids) {
      if (i == id) {
        return true;
      }
    }
    return false;
  }
  // Returns the text of the first message with this id, or an empty string when the id never came,
  // which looks the same as a message with empty text.
  std::string paramsOf(unsigned int id) {
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == id) {
        return params[i];
      }
    }
    return {};
  }
  // Joins every trace line, for failure output and for checking that no payload bytes ever reach a
  // trace.
  std::string allTraces() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string all;
    for (const auto& t : traces) {
      all += t;
    }
    return all;
  }
};

// Matches the message routine slots of `MIOB`: the unnamed arguments are ignored, and only the id
// and the formatted text are kept. `vsnprintf` truncates text longer than the 2048-byte buffer.
void recordMessage(void* ctx, unsigned int msgId, int, const char*, const char*, const char* fmt,
                   ...) {
  auto* r = static_cast<Recorder*>(ctx);
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(r->mutex);
  r->ids.push_back(msgId);
  r->params.emplace_back(buf);
}

// Trace routine: each call becomes one entry, truncated at 4096 bytes.
void recordTrace(void* ctx, const char* fmt, ...) {
  auto* r = static_cast<Recorder*>(ctx);
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(r->mutex);
  r->traces.emplace_back(buf);
}

// ---------------------------------------------------------------------------------------------
// Loopback TCP pair: the client side non-blocking, as a channel's socket is.

struct TcpPair {
  int client = -1;
  int server = -1;
  // Closes only descriptors still owned. Tests hand the server side to `TlsPeer` through
  // `std::exchange(p.server, -1)` so it is not closed twice.
  ~TcpPair() {
    if (client >= 0) {
      close(client);
    }
    if (server >= 0) {
      close(server);
    }
  }
};

// Uses ASSERT macros, so it returns void and callers wrap it in `ASSERT_NO_FATAL_FAILURE` to stop
// on a failure here.
void makeTcpPair(TcpPair& p) {
  const int lsn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lsn, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port asks the kernel for any free port; `getsockname` then reads back the one
  // chosen.
  ASSERT_EQ(bind(lsn, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lsn, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(lsn, reinterpret_cast<sockaddr*>(&a), &len), 0);
  p.client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(p.client, 0);
  // The client connects while still blocking. The listen backlog completes the TCP handshake, so
  // `connect` returns before `accept` runs on the same thread.
  ASSERT_EQ(connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  p.server = accept(lsn, nullptr, nullptr);
  // Only the one accepted connection is needed, so the listener goes at once.
  close(lsn);
  ASSERT_GE(p.server, 0);
  // Non-blocking is switched on only after `connect`, so the connect itself stays synchronous.
  ASSERT_EQ(SetSockBlocking(p.client, 0), 0);
}

// ---------------------------------------------------------------------------------------------
// The test's TLS server, on a thread of its own over a blocking socket.

enum class Act {
  kEcho,             // handshake, answer one message with "pong:" + message, then close
  kClearEcho,        // handshake, then the same in clear over the raw socket
  kSilent,           // never answer; wait for the client to go away
  kTrickle,          // answer with one byte of a record every 100 ms
  kCloseAfterHello,  // read the client's first record, then close cleanly (FIN)
  kResetAfterHello,  // read the client's first record, then reset the connection
  kJunkRecord,       // handshake, then send a record that fails authentication
  // Handshake, then close the socket with a reset and no close notification.
  kResetAfterHandshake,
  kTlsThenClear,  // handshake, one message, the close notification, then clear text on the socket
};

struct PeerOptions {
  Act act = Act::kEcho;
  // Base name of the server's certificate and key files under `kCerts`.
  std::string cert = "server";
  // Restricts the server to suites without encryption, at security level 0, which these suites
  // need.
  bool nullCiphers = false;
  bool closeNotify = true;  // kEcho: send the SSL close notification before closing
};

class TlsPeer {
 public:
  // The thread starts at once and owns `fd` from here on. `fd_` and `options_` are set before the
  // body runs, so `run()` sees them.
  TlsPeer(int fd, PeerOptions options) : fd_(fd), options_(std::move(options)) {
    thread_ = std::thread([this] { run(); });
  }
  ~TlsPeer() { stop(); }
  void stop() {
    // Whichever of `stop()` and `closeSocket()` exchanges first gets the descriptor. The other
    // sees -1 and leaves it alone, so it is closed exactly once.
    const int fd = fd_.exchange(-1);
    if (fd >= 0) {
      shutdown(fd, SHUT_RDWR);  // wakes a blocked read
    }
    if (thread_.joinable()) {
      thread_.join();
    }
    // Closed only after the join. The thread keeps its own copy of the number in `act()`, and this
    // order keeps it from using a number the kernel could hand out again.
    if (fd >= 0) {
      close(fd);
    }
  }
  // Waits (up to 10 s) until the thread has done its part.
  bool waitFinished() {
    // Polls the flag every millisecond, 10000 times, which is about 10 s.
    for (int i = 0; i < 10000 && !finished; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return finished;
  }
  std::atomic<bool> accepted{false};
  std::atomic<bool> trickleFinished{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> streamSent{false};  // kTlsThenClear: everything is on the socket
  // The thread writes these fields without synchronisation. Tests read them only after `stop()`,
  // whose join orders the accesses.
  std::string received;                 // written by the thread, read after stop()
  // The client hello's server name indication, as the server saw it (read after stop()).
  bool helloSeen = false;
  bool sniSent = false;
  std::string sni;

 private:
  // Closes the socket from the thread (with a reset when asked), unless stop() has taken it.
  void closeSocket(bool reset) {
    const int fd = fd_.exchange(-1);
    if (fd < 0) {
      return;
    }
    if (reset) {
      linger l{1, 0};
      // `SO_LINGER` on with a zero timeout makes `close` send a reset instead of a FIN.
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(fd);
  }

  // `recv` may return fewer bytes than asked, so it loops until `n` bytes arrive. It fails on end
  // of stream (0) or on an error (negative).
  bool readExactly(int fd, unsigned char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = recv(fd, out + got, n - got, 0);
      if (r <= 0) {
        return false;
      }
      got += static_cast<size_t>(r);
    }
    return true;
  }

  // Drains and discards input until `recv` reports end of stream or an error. That happens when
  // the client closes, or when `stop()` shuts the socket down.
  void waitForClientToLeave(int fd) {
    char sink[256];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }

  void run() {
    act();
    // Set on every path out of `act()`, early returns included; `waitFinished()` polls it.
    finished = true;
  }

  // Server-name callback, run while the server processes the client hello. It always returns OK,
  // so the handshake goes on whether or not a host name was sent; `helloSeen` shows the callback
  // ran at all.
  static int recordServerName(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<TlsPeer*>(arg);
    self->helloSeen = true;
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
      self->sniSent = true;
      self->sni = name;
    }
    return SSL_TLSEXT_ERR_OK;
  }

  bool readRecord(int fd) {
    unsigned char header[5];
    if (!readExactly(fd, header, sizeof header)) {
      return false;
    }
    // A TLS record header is type, two version bytes, then a big-endian length. For example, bytes
    // 3 and 4 of 0x01 and 0x00 give 256. The body is read only to consume it.
    std::vector<unsigned char> body((header[3] << 8) | header[4]);
    return readExactly(fd, body.data(), body.size());
  }

  void act() {
    // The first switch handles the acts that never need a TLS server; the rest fall through to the
    // handshake below.
    const int fd = fd_.load();
    switch (options_.act) {
      case Act::kSilent:
        waitForClientToLeave(fd);
        return;
      case Act::kTrickle: {
        if (!readRecord(fd)) {
          return;
        }
        // A handshake record header announcing 256 bytes, then its body a byte at a time.
        const unsigned char header[5] = {0x16, 0x03, 0x03, 0x01, 0x00};
        // Five header bytes and then 60 body bytes, fewer than the 256 announced, so the record
        // never completes. At up to 100 ms per byte this takes about 6.5 s.
        for (int i = 0; i < 5 + 60; ++i) {
          const unsigned char b = i < 5 ? header[i] : 0x00;
          if (send(fd, &b, 1, MSG_NOSIGNAL) != 1) {
            return;
          }
          pollfd pfd{fd, POLLIN, 0};
          // Readable before the 100 ms are up means the client sent something or closed, and
          // either way the trickle stops.
          if (poll(&pfd, 1, 100) > 0) {
            return;  // the client went away
          }
        }
        // Reached only when all 65 bytes went out without the client stirring.
        trickleFinished = true;
        waitForClientToLeave(fd);
        return;
      }
      case Act::kCloseAfterHello:
      case Act::kResetAfterHello: {
        // Consumes the client hello before closing, so the client fails mid-handshake rather than
        // on connect.
        if (!readRecord(fd)) {
          return;
        }
        closeSocket(options_.act == Act::kResetAfterHello);
        return;
      }
      default:
        break;
    }

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // No session tickets are issued.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // Passes `this` so the static callback can store what it sees in this peer.
    SSL_CTX_set_tlsext_servername_callback(ctx, &TlsPeer::recordServerName);
    SSL_CTX_set_tlsext_servername_arg(ctx, this);
    if (options_.nullCiphers) {
      SSL_CTX_set_cipher_list(ctx, "NULL:@SECLEVEL=0");
    }
    const std::string pem = kCerts + "/" + options_.cert + ".pem";
    const std::string key = kCerts + "/" + options_.cert + ".key";
    // A load failure is reported as a non-fatal test failure from this thread, and the thread ends
    // without a handshake.
    if (SSL_CTX_use_certificate_chain_file(ctx, pem.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "cannot load " << pem;
      SSL_CTX_free(ctx);
      return;
    }
    SSL* ssl = SSL_new(ctx);
    // The socket is blocking, so `SSL_accept` blocks until the handshake completes or fails.
    // `accepted` is set only on success, which `RefusedCertificates` relies on.
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      accepted = true;
      switch (options_.act) {
        case Act::kEcho: {
          char buf[256];
          // Exactly one read of up to 256 bytes; the reply is "pong:" plus what it returned.
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n > 0) {
            received.assign(buf, static_cast<size_t>(n));
            const std::string answer = "pong:" + received;
            SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
          }
          if (options_.closeNotify) {
            // Sends the close notification without waiting for the client's reply. With
            // `closeNotify` off, the client sees only the TCP end of stream.
            SSL_shutdown(ssl);
          }
          closeSocket(false);
          break;
        }
        case Act::kClearEcho: {
          char buf[256];
          // After the handshake the raw descriptor is used directly, bypassing SSL, so the reply
          // travels unencrypted.
          const ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n > 0) {
            received.assign(buf, static_cast<size_t>(n));
            const std::string answer = "pong:" + received;
            send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
          }
          closeSocket(false);
          break;
        }
        case Act::kJunkRecord: {
          // An application-data record header (type 0x17, TLS 1.2 version bytes, length 48) and 48
          // bytes of the same filler, which cannot pass the session's record authentication.
          unsigned char record[5 + 48] = {0x17, 0x03, 0x03, 0x00, 48};
          memset(record + 5, 0x5A, 48);
          send(fd, record, sizeof record, MSG_NOSIGNAL);
          waitForClientToLeave(fd);
          break;
        }
        case Act::kResetAfterHandshake:
          closeSocket(true);
          break;
        case Act::kTlsThenClear: {
          SSL_write(ssl, "in tls", 6);
          SSL_shutdown(ssl);  // the close notification; the socket stays open
          send(fd, "in clear\n", 9, MSG_NOSIGNAL);
          streamSent = true;
          waitForClientToLeave(fd);
          break;
        }
        default:
          break;
      }
    } else {
      // A failed handshake leaves entries in this thread's OpenSSL error queue; they are dropped
      // here, and again after the frees.
      ERR_clear_error();
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
  }

  // Atomic because the test thread (in `stop()`) and the peer thread (in `closeSocket()`) both
  // exchange it.
  std::atomic<int> fd_;
  PeerOptions options_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// The client side of one connection.

struct Client {
  Recorder rec;
  MIOB miob{};
  // These three are written by the library through pointers in `cb`. The starting values let tests
  // see a change: `cleanShutdown` drops to 0 on a failure, and `peerVerified` rises to 1 after a
  // verified handshake.
  int rootDepth = -1;
  unsigned char peerVerified = 0;
  unsigned char cleanShutdown = 1;
  ssl_callback_info cb{};
  ssl_handler_info info{};
  SSL_CTX* ctx = nullptr;
  BIO* bio = nullptr;

  Client(const char* serverName, unsigned char verifyIdentity) {
    miob.errorRtn = recordMessage;
    miob.errorCtx = &rec;
    miob.infoRtn = recordMessage;
    miob.infoCtx = &rec;
    miob.traceRtn = recordTrace;
    miob.traceCtx = &rec;
    // `serverName` is checked against the certificate and used for the name indication. A zero
    // `verifyIdentity` turns the name check off, as `IdentityCheckOffAcceptsAnotherName` shows.
    cb = {&rootDepth, "control", serverName, &peerVerified, &cleanShutdown, verifyIdentity, &miob};
    info.sslTrace = 1;
    ctx = SSL_CTX_new(TLS_client_method());
    // Only the test CA is trusted, so a self-signed server certificate fails verification.
    SSL_CTX_load_verify_locations(ctx, (kCerts + "/ca.pem").c_str(), nullptr);
  }
  ~Client() {
    if (info.sslHandle != nullptr) {
      SSL_free(info.sslHandle);  // frees the BIO too; the socket stays the pair's
    } else if (bio != nullptr) {
      BIO_free(bio);
    }
    // `SSL_CTX_free` accepts null, so this holds even when context creation failed.
    SSL_CTX_free(ctx);
  }
  // `setup_ssl` returns 0 on success, and a code in the SSL category on failure.
  int setup(int sock, int mode) {
    bio = BIO_new_tcptrans(sock, 0);
    return setup_ssl(ctx, bio, &info, &cb, mode, "control");
  }
  int handshake(int64_t deadlineMs, int* err) {
    int64_t now = 0;
    getustimer(&now);
    // The deadline is absolute, in microseconds. For example, a clock reading of 5,000,000 and a
    // deadline of 50 ms give 5,050,000. A non-positive `deadlineMs` passes 0.
    return initiate_ssl_handshake(&cb, &info, deadlineMs > 0 ? now + deadlineMs * 1000 : 0, bio,
                                  err);
  }
  // Waits for readability, then reads once.
  int readEncrypted(std::string& out, int* err) {
    if (BioRecvWait(bio, 10000) != 0) {
      // -99 is distinct from every result `recv_encrypted` gives (-1, 0 or a count), so a failed
      // wait cannot pass for an error or end of stream.
      return -99;
    }
    char buf[512];
    const int n = recv_encrypted(&cb, &info, buf, sizeof buf, bio, err);
    // `out` is left unchanged when nothing was read; callers go by the return value.
    if (n > 0) {
      out.assign(buf, static_cast<size_t>(n));
    }
    return n;
  }
};

class SslHandler : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As in the library: the test server's plain socket BIO may write to a closed peer.
    signal(SIGPIPE, SIG_IGN);
    // Runs once for the suite, before any test in it; `initialize_ssl` returns 1 on success.
    ASSERT_EQ(initialize_ssl(), 1);
  }
};

// ---------------------------------------------------------------------------------------------

TEST_F(SslHandler, SetupConfiguresTheHandle) {
  struct Case {
    int mode;
    bool nullSuites;
  };
  // Modes 1 and 2 must offer only NULL suites. Modes 0, 3 and 9 must offer none, with
  // ECDHE-RSA-AES256-GCM-SHA384 first.
  const Case cases[] = {{0, false}, {1, true}, {2, true}, {3, false}, {9, false}};
  for (const auto& c : cases) {
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
    Client client("localhost", 1);
    ASSERT_EQ(client.setup(p.client, c.mode), 0) << c.mode;
    SSL* ssl = client.info.sslHandle;
    ASSERT_NE(ssl, nullptr);
    // Peer verification is required on the context as well as on the handle.
    EXPECT_EQ(SSL_CTX_get_verify_mode(client.ctx),
              SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    EXPECT_EQ(SSL_get_verify_mode(ssl), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    EXPECT_EQ(SSL_get_verify_callback(ssl), verify_server_certificate);
    EXPECT_EQ(SSL_get_max_proto_version(ssl), TLS1_2_VERSION);
    EXPECT_EQ(SSL_get_mode(ssl) & SSL_MODE_ENABLE_PARTIAL_WRITE, SSL_MODE_ENABLE_PARTIAL_WRITE);
    EXPECT_EQ(SSL_get_mode(ssl) & SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Read-ahead must stay off, or SSL could pull bytes past the end of the TLS stream out of the
    // BIO (see `BytesAfterTheTlsStreamStayForTheClearReads`).
    EXPECT_EQ(SSL_get_read_ahead(ssl), 0);
    // Slot 0 of the handle's extra data points at the callback info.
    EXPECT_EQ(SSL_get_ex_data(ssl, 0), &client.cb);
    EXPECT_EQ(SSL_get_rbio(ssl), client.bio);
    EXPECT_EQ(SSL_get_wbio(ssl), client.bio);
    EXPECT_EQ(SSL_is_server(ssl), 0);

    // `get1` returns a new stack the caller must free, done further down.
    STACK_OF(SSL_CIPHER)* suites = SSL_get1_supported_ciphers(ssl);
    ASSERT_NE(suites, nullptr);
    ASSERT_GT(sk_SSL_CIPHER_num(suites), 0);
    for (int i = 0; i < sk_SSL_CIPHER_num(suites); ++i) {
      const std::string name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(suites, i));
      EXPECT_EQ(name.find("NULL") != std::string::npos, c.nullSuites) << c.mode << " " << name;
    }
    if (!c.nullSuites) {
      EXPECT_STREQ(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(suites, 0)),
                   "ECDHE-RSA-AES256-GCM-SHA384");
    }
    sk_SSL_CIPHER_free(suites);
    // A successful setup reports no messages.
    EXPECT_TRUE(client.rec.ids.empty());
  }

  // Without a context: message 41012 and a non-zero engine error number in the SSL category.
  Client client("localhost", 1);
  // The BIO wraps no socket and is never used for I/O. It is freed below because the failed setup
  // leaves no handle to own it.
  BIO* bio = BIO_new_tcptrans(-1, 0);
  const int rc = setup_ssl(nullptr, bio, &client.info, &client.cb, 0, "control");
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(isSslCategory(rc));
  EXPECT_EQ(client.rec.ids, (std::vector<unsigned int>{41012}));
  EXPECT_TRUE(client.rec.traced("Error creating the control channel SSL handle: "));
  EXPECT_EQ(client.info.sslHandle, nullptr);
  BIO_free(bio);
}

TEST_F(SslHandler, HandshakeAndEncryptedRoundTrip) {
  struct Case {
    int mode;
    bool closeNotify;
    bool expectNullCipher;
    const char* endTrace;
  };
  const Case cases[] = {
      {0, true, false, "The control channel SSL_read detected SSL end of file\n"},
      {0, false, false, "The control channel SSL_read detected transport layer end of file\n"},
      {1, true, true, "The control channel SSL_read detected SSL end of file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " closeNotify " << c.closeNotify);
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
    PeerOptions options;
    options.nullCiphers = c.expectNullCipher;
    options.closeNotify = c.closeNotify;
    // Ownership of the server socket moves to the peer; `-1` keeps `TcpPair` from closing it too.
    TlsPeer peer(std::exchange(p.server, -1), options);
    Client client("localhost", 1);
    ASSERT_EQ(client.setup(p.client, c.mode), 0);
    int err = -1;
    ASSERT_EQ(client.handshake(10000, &err), 1) << client.rec.allTraces();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(client.info.sslHandshakeInitiated, 1);
    EXPECT_EQ(client.info.sslHandshakeComplete, 1);
    EXPECT_EQ(client.peerVerified, 1);
    // A successful verification leaves `rootDepth` at its starting -1.
    EXPECT_EQ(client.rootDepth, -1);
    EXPECT_EQ(client.cleanShutdown, 1);
    EXPECT_EQ(SSL_version(client.info.sslHandle), TLS1_2_VERSION);
    const std::string cipher = SSL_get_cipher_name(client.info.sslHandle);
    EXPECT_EQ(cipher.find("NULL") != std::string::npos, c.expectNullCipher) << cipher;
    EXPECT_TRUE(client.rec.traced("Initiating the control channel SSL handshake\n"));
    EXPECT_TRUE(client.rec.traced("The control channel SSL handshake completes successfiully\n"));
    EXPECT_TRUE(client.rec.traced("Server identity has been verified and accepted."));

    // Nothing sent yet by the server: the read would block.
    char scratch[16];
    err = 0;
    // The client socket is non-blocking, so an empty read returns -1 with `EAGAIN` rather than 0,
    // which would mean end of stream.
    EXPECT_EQ(recv_encrypted(&client.cb, &client.info, scratch, sizeof scratch, client.bio, &err),
              -1);
    EXPECT_EQ(err, sockErr(EAGAIN));
    EXPECT_TRUE(client.rec.traced("The control channel SSL_read would block\n"));

    err = -1;
    EXPECT_EQ(send_encrypted(&client.cb, &client.info, "ping", 4, client.bio, &err), 4);
    EXPECT_TRUE(client.rec.traced("The control channel SSL_write completes with 4 bytes sent\n"));
    std::string answer;
    // 9 is the length of "pong:ping".
    EXPECT_EQ(client.readEncrypted(answer, &err), 9);
    EXPECT_EQ(answer, "pong:ping");
    EXPECT_TRUE(client.rec.traced("The control channel SSL_read completed with 9 bytes reqd\n"));

    // The server closes: end of stream, with or without its close notification.
    EXPECT_EQ(client.readEncrypted(answer, &err), 0);
    EXPECT_TRUE(client.rec.traced(c.endTrace)) << client.rec.allTraces();
    peer.stop();
    EXPECT_EQ(peer.received, "ping");
    // Google Test builds the message only when the check fails, and then `ids` is non-empty, so
    // `front()` is valid there.
    EXPECT_TRUE(client.rec.ids.empty()) << client.rec.ids.front();
    // Traces never carry the data.
    EXPECT_EQ(client.rec.allTraces().find("ping"), std::string::npos);
  }
}

TEST_F(SslHandler, RefusedCertificates) {
  struct Case {
    const char* cert;
    const char* serverName;
    const char* errText;
  };
  // The first three server certificates fail verification. The last certificate is good, but the
  // name asked for does not match it.
  const Case cases[] = {
      {"wrongname", "localhost", "hostname mismatch"},
      {"expired", "localhost", "certificate has expired"},
      {"selfsigned", "localhost", "self-signed certificate"},
      {"server", "elsewhere.example.test", "hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
    PeerOptions options;
    options.cert = c.cert;
    TlsPeer peer(std::exchange(p.server, -1), options);
    Client client(c.serverName, 1);
    ASSERT_EQ(client.setup(p.client, 0), 0);
    int err = 0;
    EXPECT_EQ(client.handshake(10000, &err), 0);
    EXPECT_TRUE(isSslCategory(err)) << std::hex << err;
    // Both messages come, in this order; the first carries the server name and the verification
    // error text.
    EXPECT_EQ(client.rec.ids, (std::vector<unsigned int>{41015, 41004}));
    EXPECT_EQ(client.rec.paramsOf(41015),
              std::string("server='") + c.serverName + "' err='" + c.errText + "'");
    EXPECT_EQ(client.info.sslHandshakeInitiated, 1);
    EXPECT_EQ(client.info.sslHandshakeComplete, 0);
    EXPECT_EQ(client.cleanShutdown, 0);
    EXPECT_EQ(client.peerVerified, 0);
    EXPECT_TRUE(client.rec.traced("The control channel SSL handshake fails: "));
    // The client closes its socket before `stop()`.
    close(std::exchange(p.client, -1));
    peer.stop();
    // The client refuses the certificate, so the server never completes its accept.
    EXPECT_FALSE(peer.accepted);
  }
}

TEST_F(SslHandler, IdentityCheckOffAcceptsAnotherName) {
  TcpPair p;
  ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
  PeerOptions options;
  options.cert = "wrongname";
  TlsPeer peer(std::exchange(p.server, -1), options);
  // The certificate still chains to the trusted CA; only the name check is off, and `peerVerified`
  // stays 0.
  Client client("localhost", 0);
  ASSERT_EQ(client.setup(p.client, 0), 0);
  int err = -1;
  ASSERT_EQ(client.handshake(10000, &err), 1) << client.rec.allTraces();
  EXPECT_EQ(client.peerVerified, 0);
  EXPECT_TRUE(client.rec.traced("Server identity validation is disabled, accepting certificate."));
  EXPECT_TRUE(client.rec.ids.empty());
}

// A plain function test, without the SSL fixture. Host names get an indication, with a trailing
// dot removed. Addresses in any form, empty or malformed labels, whitespace and a port suffix get
// none. 253 characters are accepted and 254 refused.
TEST(SslServerName, IndicationOnlyForDnsHostNames) {
  const struct {
    const char* serverName;
    const char* sni;  // "" = none
  } cases[] = {
      {"localhost", "localhost"},
      {"node7.example", "node7.example"},
      {"Node7.Example.", "Node7.Example"},  // the indication carries no trailing dot
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"host_1.lan", "host_1.lan"},
      {"a1.2b", "a1.2b"},
      {"127.0.0.1", ""},
      {"10.1.2.3", ""},
      {"127.1", ""},  // inet_aton's short form of an address
      {"192.168.1.1.", ""},
      {"::1", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
      {"2001:db8::7", ""},
      {"", ""},
      {".", ""},
      {"a..b", ""},
      {".a", ""},
      {"a b", ""},
      {"a\nb", ""},
      {"host:49221", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ssl_server_name_indication(c.serverName), c.sni) << c.serverName;
  }
  EXPECT_EQ(ssl_server_name_indication(nullptr), "");
  EXPECT_EQ(ssl_server_name_indication(std::string(253, 'a').c_str()), std::string(253, 'a'));
  EXPECT_EQ(ssl_server_name_indication(std::string(254, 'a').c_str()), "");
}

TEST_F(SslHandler, HandshakeNamesTheServerOnlyWhenItIsAHostName) {
  const struct {
    const char* serverName;
    const char* sni;  // nullptr: no indication
  } cases[] = {{"localhost", "localhost"}, {"localhost.", "localhost"}, {"127.0.0.1", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverName);
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
    TlsPeer peer(std::exchange(p.server, -1), PeerOptions{});
    Client client(c.serverName, 0);
    ASSERT_EQ(client.setup(p.client, 0), 0);
    int err = -1;
    ASSERT_EQ(client.handshake(10000, &err), 1) << client.rec.allTraces();
    // Stopped first, so the plain fields written by the peer thread are read after the join.
    peer.stop();
    EXPECT_TRUE(peer.helloSeen);
    EXPECT_EQ(peer.sniSent, c.sni != nullptr);
    if (c.sni != nullptr) {
      EXPECT_EQ(peer.sni, c.sni);
      EXPECT_TRUE(client.rec.traced(std::string("The control channel TLS handshake names the "
                                                "server '") +
                                    c.sni + "'\n"));
    } else {
      EXPECT_TRUE(client.rec.traced("The control channel TLS handshake names no server"));
    }
  }
}

TEST_F(SslHandler, TransportFailuresDuringTheHandshake) {
  struct Case {
    Act act;
    unsigned int id;
    int err;
    const char* trace;
  };
  // A FIN after the client hello gives 41005 with the error number for errno 0. A reset gives
  // 41006 with `ECONNRESET`.
  const Case cases[] = {
      {Act::kCloseAfterHello, 41005, sockErr(0),
       "The control channel SSL handshake fails: Transport layer EOF detected\n"},
      {Act::kResetAfterHello, 41006, sockErr(ECONNRESET),
       "The control channel SSL handshake fails: Transport layer error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
    PeerOptions options;
    options.act = c.act;
    TlsPeer peer(std::exchange(p.server, -1), options);
    Client client("localhost", 1);
    ASSERT_EQ(client.setup(p.client, 0), 0);
    int err = 0;
    EXPECT_EQ(client.handshake(10000, &err), 0);
    EXPECT_EQ(err, c.err) << std::hex << err;
    EXPECT_EQ(client.rec.ids, (std::vector<unsigned int>{c.id}));
    EXPECT_TRUE(client.rec.traced(c.trace)) << client.rec.allTraces();
    EXPECT_EQ(client.cleanShutdown, 0);
    peer.stop();
  }
}

TEST_F(SslHandler, SilentServerTimesOut) {
  // The deadline is already close; the readiness wait still lasts its minimum of 1000 ms and
  // then the handshake ends with the time-out.
  TcpPair p;
  ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
  PeerOptions options;
  options.act = Act::kSilent;
  TlsPeer peer(std::exchange(p.server, -1), options);
  Client client("localhost", 1);
  ASSERT_EQ(client.setup(p.client, 0), 0);
  int err = 0;
  // 50 ms from now: far less than the server's silence.
  EXPECT_EQ(client.handshake(50, &err), 0);
  EXPECT_EQ(err, sockErr(ETIMEDOUT));
  EXPECT_EQ(client.rec.ids, (std::vector<unsigned int>{41008}));
  EXPECT_EQ(client.rec.paramsOf(41008), "server='localhost'");
  EXPECT_TRUE(client.rec.traced("The control channel SSL handshake fails: Timed out\n"));
  EXPECT_TRUE(
      client.rec.traced("Pausing the control channel SSL handshake until more data arrives\n"));
  EXPECT_EQ(client.cleanShutdown, 0);
  close(std::exchange(p.client, -1));
  peer.stop();
}

TEST_F(SslHandler, TricklingServerCannotOutlastTheDeadline) {
  // A byte every 100 ms keeps every readiness wait short; the deadline still ends the
  // handshake long before the server has finished trickling.
  TcpPair p;
  ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
  PeerOptions options;
  options.act = Act::kTrickle;
  TlsPeer peer(std::exchange(p.server, -1), options);
  Client client("localhost", 1);
  ASSERT_EQ(client.setup(p.client, 0), 0);
  int err = 0;
  // 300 ms, while the server needs about 6.5 s to trickle its 65 bytes.
  EXPECT_EQ(client.handshake(300, &err), 0);
  EXPECT_FALSE(peer.trickleFinished);
  EXPECT_EQ(err, sockErr(ETIMEDOUT));
  EXPECT_EQ(client.rec.ids, (std::vector<unsigned int>{41008}));
  close(std::exchange(p.client, -1));
  peer.stop();
}

TEST_F(SslHandler, ClearTrafficAfterAnUnsignedHandshake) {
  TcpPair p;
  ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
  PeerOptions options;
  options.act = Act::kClearEcho;
  options.nullCiphers = true;
  TlsPeer peer(std::exchange(p.server, -1), options);
  Client client("localhost", 1);
  // The handshake here runs over NULL suites, which the server offers, and the traffic after it is
  // clear.
  ASSERT_EQ(client.setup(p.client, SSL_MODE_UNSIGNED), 0);
  int err = -1;
  ASSERT_EQ(client.handshake(10000, &err), 1) << client.rec.allTraces();
  client.info.sslHandshakeComplete = 0;  // what the channel does in this mode

  char buf[64];
  err = 0;
  // `read_in_clear` on an empty non-blocking socket returns -1 with `EAGAIN`, not 0.
  EXPECT_EQ(read_in_clear(&client.cb, &client.info, buf, sizeof buf, client.bio, &err), -1);
  EXPECT_EQ(err, sockErr(EAGAIN));
  EXPECT_TRUE(client.rec.traced("The control channel BIO_read would block\n"));

  EXPECT_EQ(send_in_clear(&client.cb, &client.info, "hello", 5, client.bio, &err), 5);
  EXPECT_TRUE(client.rec.traced("The control channel BIO_write completed with 5 bytes written\n"));
  ASSERT_EQ(BioRecvWait(client.bio, 10000), 0);
  // 10 is the length of "pong:hello".
  EXPECT_EQ(read_in_clear(&client.cb, &client.info, buf, sizeof buf, client.bio, &err), 10);
  EXPECT_EQ(std::string(buf, 10), "pong:hello");
  EXPECT_TRUE(client.rec.traced("The control channel BIO_read completed with 10 bytes read\n"));
  ASSERT_EQ(BioRecvWait(client.bio, 10000), 0);
  // The server closed after answering, so the clear read returns 0.
  EXPECT_EQ(read_in_clear(&client.cb, &client.info, buf, sizeof buf, client.bio, &err), 0);
  EXPECT_TRUE(client.rec.traced("The control channel BIO_read detected end of file\n"));
  peer.stop();
  EXPECT_EQ(peer.received, "hello");
  EXPECT_TRUE(client.rec.ids.empty());
}

// The switch to clear text on the same socket: whatever follows the TLS stream is never taken by
// TLS (no read-ahead), also when the transport BIO buffers its reads (on from the start, or
// switched on after the handshake as the channel does in data mode): the bytes wait in the BIO,
// where the clear read finds them.
TEST_F(SslHandler, BytesAfterTheTlsStreamStayForTheClearReads) {
  enum class Buffering { kOff, kFromTheStart, kAfterTheHandshake };
  for (Buffering buffering :
       {Buffering::kOff, Buffering::kFromTheStart, Buffering::kAfterTheHandshake}) {
    SCOPED_TRACE(testing::Message() << "buffering " << static_cast<int>(buffering));
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
    PeerOptions options;
    options.act = Act::kTlsThenClear;
    TlsPeer peer(std::exchange(p.server, -1), options);
    Client client("localhost", 1);
    ASSERT_EQ(client.setup(p.client, 0), 0);
    if (buffering == Buffering::kFromTheStart) {
      ASSERT_EQ(BioSetReadBuffering(client.bio, 1), 0);
    }
    int err = -1;
    ASSERT_EQ(client.handshake(10000, &err), 1) << client.rec.allTraces();
    if (buffering == Buffering::kAfterTheHandshake) {
      ASSERT_EQ(BioSetReadBuffering(client.bio, 1), 0);
    }
    // The TLS part, its end and the clear part are all on their way before the first read.
    for (int i = 0; i < 10000 && !peer.streamSent; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(peer.streamSent);

    std::string inTls;
    std::string piece;
    int n = 0;
    // Reads until end of stream (0), an error (-1) or a failed wait (-99); the check that follows
    // expects the end of stream.
    while ((n = client.readEncrypted(piece, &err)) > 0) {
      inTls += piece;
    }
    EXPECT_EQ(n, 0) << client.rec.allTraces();
    EXPECT_EQ(inTls, "in tls");
    EXPECT_TRUE(client.rec.traced("The control channel SSL_read detected SSL end of file\n"));
    if (buffering != Buffering::kOff) {
      // The socket read that brought the end of TLS brought the clear bytes too.
      EXPECT_EQ(BioReadBuffered(client.bio), 9);
    }

    client.info.sslHandshakeComplete = 0;  // what the channel does at the switch
    ASSERT_EQ(BioRecvWait(client.bio, 10000), 0);
    char buf[64];
    err = 0;
    // 9 is the length of "in clear\n".
    n = read_in_clear(&client.cb, &client.info, buf, sizeof buf, client.bio, &err);
    ASSERT_EQ(n, 9);
    EXPECT_EQ(std::string(buf, 9), "in clear\n");
    peer.stop();
    EXPECT_TRUE(client.rec.ids.empty());
  }
}

TEST_F(SslHandler, ReadAndWriteErrorsAreReported) {
  {
    SCOPED_TRACE("a record that fails authentication");
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
    PeerOptions options;
    options.act = Act::kJunkRecord;
    TlsPeer peer(std::exchange(p.server, -1), options);
    Client client("localhost", 1);
    ASSERT_EQ(client.setup(p.client, 0), 0);
    int err = 0;
    ASSERT_EQ(client.handshake(10000, &err), 1);
    std::string out;
    EXPECT_EQ(client.readEncrypted(out, &err), -1);
    EXPECT_TRUE(isSslCategory(err)) << std::hex << err;
    ASSERT_FALSE(client.rec.ids.empty());
    // The junk record may give more than one message, but each must be 41001.
    for (unsigned int id : client.rec.ids) {
      EXPECT_EQ(id, 41001u);
    }
    // `rfind` at position 0 tests that the text starts with this prefix.
    EXPECT_EQ(
        client.rec.paramsOf(41001).rfind("type='control' server='localhost' err='SSL error", 0), 0u)
        << client.rec.paramsOf(41001);
    EXPECT_TRUE(client.rec.traced("The control channel SSL_read completed with error: sslcode=1 "));
    close(std::exchange(p.client, -1));
    peer.stop();
  }
  {
    SCOPED_TRACE("writing after the server reset the connection");
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
    PeerOptions options;
    options.act = Act::kResetAfterHandshake;
    TlsPeer peer(std::exchange(p.server, -1), options);
    Client client("localhost", 1);
    ASSERT_EQ(client.setup(p.client, 0), 0);
    int err = 0;
    ASSERT_EQ(client.handshake(10000, &err), 1);
    // Waiting for the thread makes sure the reset was sent before `stop()`. `stop()` then only
    // joins, because the thread already took the descriptor.
    ASSERT_TRUE(peer.waitFinished());
    peer.stop();
    ASSERT_EQ(BioRecvWait(client.bio, 10000), 0);  // the reset has arrived
    const std::string data(1000, 'x');
    int rc = 0;
    // Up to three writes, stopping at the first failure: a write can still be accepted locally
    // before the reset shows. Either `ECONNRESET` or `EPIPE` may come back.
    for (int i = 0; i < 3 && rc >= 0; ++i) {
      rc = send_encrypted(&client.cb, &client.info, data.data(), static_cast<int>(data.size()),
                          client.bio, &err);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(err == sockErr(ECONNRESET) || err == sockErr(EPIPE)) << std::hex << err;
    EXPECT_EQ(client.rec.ids, (std::vector<unsigned int>{41003}));
    EXPECT_TRUE(client.rec.traced("The control channel SSL_write encountered system error: "));
  }
}

TEST_F(SslHandler, InvalidArgumentsNeverLookLikeEndOfStream) {
  Client client("localhost", 1);
  // A zeroed info with no handle and a null BIO. Both reads must fail with `EINVAL` rather than
  // return 0, which callers take as end of stream; the clear read asks for zero bytes.
  ssl_handler_info none{};
  char buf[8];
  int err = 0;
  EXPECT_EQ(recv_encrypted(&client.cb, &none, buf, sizeof buf, nullptr, &err), -1);
  EXPECT_EQ(err, sockErr(EINVAL));
  EXPECT_EQ(read_in_clear(&client.cb, &none, buf, 0, nullptr, &err), -1);
  EXPECT_EQ(err, sockErr(EINVAL));
  EXPECT_EQ(send_encrypted(&client.cb, &none, "x", 1, nullptr, &err), -1);
  // A handshake with no handle fails with 0 and clears `cleanShutdown`.
  EXPECT_EQ(initiate_ssl_handshake(&client.cb, &none, 0, nullptr, &err), 0);
  EXPECT_EQ(client.cleanShutdown, 0);
}

// Eight threads call `initialize_ssl` at once and all must get 1. `terminate_ssl` twice must be
// harmless, and after that the library must initialise again and still create a context.
TEST(SslSupport, InitialiseAndTerminateAreIdempotentAndThreadSafe) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&ok] {
      if (initialize_ssl() == 1) {
        ++ok;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(ok.load(), 8);
  terminate_ssl();
  terminate_ssl();
  // The library can be set up again after a clean-up, and still works.
  ASSERT_EQ(initialize_ssl(), 1);
  ASSERT_EQ(initialize_ssl(), 1);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  EXPECT_NE(ctx, nullptr);
  SSL_CTX_free(ctx);
}

}  // namespace
