// The built-in HTTPS client end to end over loopback: against the test peer's cloud mode (HTTPS
// with the test CA as the trusted CA) and proxy mode, and against small scripted TLS and plain
// servers for the odd answers, certificates, proxies and time-outs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.hpp"
#include "peer_process.hpp"
#include "service/BuiltInCertificate.hpp"
#include "service/CppHttpHelper.hpp"
#include "service/HttpException.hpp"

using namespace Halvoric::Qrv;
using namespace std::chrono_literals;
using ferrybox::test::PeerProcess;
using ferrybox::test::TempDir;

namespace {

// The directory is given at build time. It holds the test CA (ca.pem, ca.key) and the server pairs
// named <name>.pem and <name>.key.
const std::string kCerts = FERRYBOX_TEST_CERTS_DIR;

// Reads the whole file; a file that cannot be opened yields "" rather than an error.
std::string slurp(const std::string& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Settings trusting the test CA, with short time-outs so that silence ends quickly.
HttpClientSettings testSettings(std::chrono::milliseconds io = 2s) {
  // The io argument sets only the per-read time-out, so the cases that expect silence can shorten
  // it; requestTimeout bounds the whole request at 10 s.
  HttpClientSettings s;
  s.trustedCaPem = slurp(kCerts + "/ca.pem");
  s.connectTimeout = 2s;
  s.handshakeTimeout = 2s;
  s.ioTimeout = io;
  s.requestTimeout = 10s;
  return s;
}

// Runs `request` and returns the exception text ("" when it succeeded).
template <typename F>
std::string failureOf(F&& request) {
  // Only std::exception and its subclasses are caught, so any other throw escapes into the test
  // body.
  try {
    request();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// What a scripted server does on one connection: after reading the request head (and a
// content-length body), write each piece separately (one TLS record each), then end.
struct Script {
  enum class End { Notify, Abrupt, Hang };  // close_notify and close; close only; stay silent
  std::vector<std::string> pieces;
  End end = End::Notify;
  std::uint16_t tunnelTo = 0;  // plain servers: after the pieces, relay to this loopback port
  bool silent = false;         // TLS servers: accept TCP but never start the handshake
};

using UniqueCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// Loads a certificate chain and its key into a new server context. A file that fails to load
// throws with the certificate path, so a missing test file stops the test instead of giving a
// server that fails every handshake.
UniqueCtx serverContext(const std::string& certFile, const std::string& keyFile) {
  UniqueCtx ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot load " + certFile);
  }
  return ctx;
}

// For example, "wrongname" becomes kCerts/wrongname.pem and kCerts/wrongname.key.
UniqueCtx testCertContext(const std::string& name) {
  return serverContext(kCerts + "/" + name + ".pem", kCerts + "/" + name + ".key");
}

// A scripted server on 127.0.0.1 (port chosen by the system), TLS when given a context.
// Connection i plays scripts[min(i, last)]; request bytes and SNI names are recorded.
class ScriptedServer {
 public:
  // Without a context the server speaks plain TCP, which is how the proxy cases use it. Binding
  // port 0 lets the system pick a free port, which getsockname reads back. The thread starts last,
  // once the socket and the port are ready. The scripts vector must not be empty, since run
  // indexes size() - 1.
  ScriptedServer(std::vector<Script> scripts, UniqueCtx ctx = UniqueCtx(nullptr, &SSL_CTX_free))
      : _scripts(std::move(scripts)), _ctx(std::move(ctx)) {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(_fd, 8) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    _port = ntohs(a.sin_port);
    _thread = std::thread([this] { run(); });
  }
  // Setting _stop first lets the server thread leave its 20 ms poll steps. The listening socket is
  // closed only after the join, when nothing polls it any more.
  ~ScriptedServer() {
    _stop = true;
    _thread.join();
    ::close(_fd);
  }

  [[nodiscard]] std::uint16_t port() const { return _port; }
  // The scheme is always https, also for plain servers. Passing a host name such as "localhost"
  // instead of the default address makes the client send SNI and check that name against the
  // certificate.
  [[nodiscard]] std::string url(const std::string& path, const std::string& host = "127.0.0.1") {
    return "https://" + host + ":" + std::to_string(_port) + path;
  }
  // The server thread appends while the test reads, so both getters return copies taken under the
  // mutex.
  [[nodiscard]] std::vector<std::string> requests() {
    std::lock_guard lock(_mutex);
    return _requests;
  }
  [[nodiscard]] std::vector<std::string> serverNames() {
    std::lock_guard lock(_mutex);
    return _names;
  }

 private:
  // One accepted connection, read and written through TLS when ssl is set and through the bare
  // socket otherwise.
  struct Conn {
    int fd;
    SSL* ssl;
    ssize_t read(char* b, std::size_t n) const {
      return ssl != nullptr ? SSL_read(ssl, b, static_cast<int>(n)) : ::recv(fd, b, n, 0);
    }
    void write(const std::string& s) const {
      if (ssl != nullptr) {
        // Each call sends one TLS record, which is what lets a script split an answer across
        // records.
        SSL_write(ssl, s.data(), static_cast<int>(s.size()));
      } else {
        (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      }
    }
  };

  // Polls in 20 ms slices with no time-out of its own: it waits as long as the client stays quiet,
  // and returns false only once the server is stopping.
  bool readable(int fd) const {
    while (!_stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        return true;
      }
    }
    return false;
  }

  // Collects bytes until the head ends and, when the head declares a Content-Length, until that
  // many body bytes follow. Example: a head whose blank line starts at offset 120 with
  // "Content-Length: 3" needs 120 + 4 + 3 = 127 bytes. Only that exact spelling of the header is
  // recognised, which matches the bytes the client is expected to send. On a close, an error or a
  // shutdown it returns what it has.
  std::string readRequest(const Conn& c) const {
    std::string in;
    char buf[4096];
    for (;;) {
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t want = end + 4;
        const auto cl = in.find("Content-Length: ");
        // The header must lie before the blank line, so a body that contains the same text is not
        // taken for it.
        if (cl != std::string::npos && cl < end) {
          want += std::stoul(in.substr(cl + 16));
        }
        if (in.size() >= want) {
          return in;
        }
      }
      // TLS may already hold decrypted bytes that a poll on the socket would not show, so polling
      // is skipped while SSL_pending reports any.
      if ((c.ssl == nullptr || SSL_pending(c.ssl) == 0) && !readable(c.fd)) {
        return in;
      }
      const ssize_t n = c.read(buf, sizeof buf);
      if (n <= 0) {
        return in;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Makes a plain server act as a CONNECT proxy. After its answer pieces it opens a connection to
  // the target port and copies bytes each way until either side closes or the server stops.
  void relay(int client, std::uint16_t port) const {
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char buf[16384];
      for (bool done = false; !done && !_stop;) {
        pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
        if (::poll(p, 2, 20) <= 0) {
          continue;
        }
        for (int i = 0; i < 2 && !done; ++i) {
          // A hang-up or an error also leads to recv, whose 0 or -1 then ends the relay.
          if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
            done = n <= 0;
            if (!done) {
              (void)::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
          }
        }
      }
    }
    ::close(up);
  }

  void serve(int fd, const Script& script) {
    Conn c{fd, nullptr};
    // Accepts TCP but never runs the TLS accept. It drains what the client sends (its hello) until
    // the client closes or the test ends, so only the client's handshake time-out can end the
    // attempt.
    if (script.silent) {
      readable(fd);  // until the client gives up (or the test ends)
      char buf[64];
      while (readable(fd) && ::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      return;
    }
    if (_ctx) {
      c.ssl = SSL_new(_ctx.get());
      SSL_set_fd(c.ssl, fd);
      // A handshake the client broke off, for example because it refused the certificate, still
      // adds an empty entry to the requests; tests use it to show that no request bytes were sent.
      // Clearing the error queue keeps this failure out of later OpenSSL calls on this thread.
      if (SSL_accept(c.ssl) != 1) {
        SSL_free(c.ssl);
        ERR_clear_error();
        std::lock_guard lock(_mutex);
        _requests.emplace_back();
        return;
      }
      // An empty name is stored when the client sent no SNI, as it does when the host is an
      // address.
      const char* name = SSL_get_servername(c.ssl, TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(_mutex);
      _names.emplace_back(name != nullptr ? name : "");
    }
    const std::string request = readRequest(c);
    {
      std::lock_guard lock(_mutex);
      _requests.push_back(request);
    }
    // The answer is written only after the whole request has been read.
    for (const auto& piece : script.pieces) {
      c.write(piece);
    }
    if (script.tunnelTo != 0) {
      relay(fd, script.tunnelTo);
    } else if (script.end == Script::End::Hang) {
      char buf[256];
      while (readable(fd) && c.read(buf, sizeof buf) > 0) {
      }
    } else if (script.end == Script::End::Notify && c.ssl != nullptr) {
      // Notify sends close_notify before the close; Abrupt falls through to the plain close in run
      // with no alert.
      SSL_shutdown(c.ssl);
    }
    if (c.ssl != nullptr) {
      SSL_free(c.ssl);
    }
  }

  // Serves one connection at a time, so a second one waits in the accept queue until the first is
  // done. Connection numbers map to scripts, and the last script repeats: with two scripts,
  // connections 0, 1 and 2 play scripts 0, 1 and 1.
  void run() {
    for (std::size_t index = 0; !_stop;) {
      // readable returns false only once the server is stopping.
      if (!readable(_fd)) {
        break;
      }
      const int fd = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      serve(fd, _scripts[std::min(index++, _scripts.size() - 1)]);
      ::close(fd);
    }
  }

  std::vector<Script> _scripts;
  UniqueCtx _ctx;
  int _fd = -1;
  std::uint16_t _port = 0;
  // _stop is shared with the destructor's thread. _mutex guards _requests and _names, which the
  // test thread reads through the getters.
  std::atomic<bool> _stop{false};
  std::mutex _mutex;
  std::vector<std::string> _requests;
  std::vector<std::string> _names;
  std::thread _thread;
};

// Builds a script that writes the given pieces and ends as told, with no tunnel and no silence.
Script reply(std::vector<std::string> pieces, Script::End end = Script::End::Notify) {
  Script s;
  s.pieces = std::move(pieces);
  s.end = end;
  return s;
}

// A loopback port on which nothing listens.
std::uint16_t closedPort() {
  // Binds port 0 to learn a free port and closes it without listening, so a connect there is
  // refused as long as nothing else takes the port in between.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

// ---- scheme and request bytes -----------------------------------------------------------------

TEST(CppHttpHelper, RefusesEverySchemeButHttpsBeforeConnecting) {
  // Every URL points at a closed port, so any result other than the scheme error would show up as
  // a connect error. The scheme is quoted as given, so "HTTP" stays in capitals.
  CppHttpHelper helper(testSettings());
  const std::uint16_t port = closedPort();
  for (const std::string scheme : {"http", "HTTP", "ftp", "mxtcp"}) {
    const std::string url = scheme + "://127.0.0.1:" + std::to_string(port) + "/x";
    EXPECT_EQ(failureOf([&] { (void)helper.performGet(url); }), "Unsupported protocol: " + scheme);
    EXPECT_EQ(failureOf([&] { (void)helper.performPost(HttpRequest(url)); }),
              "Unsupported protocol: " + scheme);
  }
  // Any case of https passes the check (and then fails to connect here).
  const std::string text = failureOf(
      [&] { (void)helper.performGet("HTTPS://127.0.0.1:" + std::to_string(port) + "/x"); });
  // rfind with position 0 matches only at the start, which makes this a prefix check.
  EXPECT_EQ(text.rfind("Https start connect error: connect: ", 0), 0u) << text;
}

TEST(CppHttpHelper, SendsExactRequestBytesWithSniAndReadsTheAnswer) {
  // The one script repeats, so the GET and the POST each get the same answer on their own
  // connection.
  ScriptedServer server(
      {reply({"HTTP/1.1 200 OK\r\nContent-Type: Application/Json\r\nContent-Length: 2\r\n\r\n{}"})},
      testCertContext("server"));
  CppHttpHelper helper(testSettings());

  // A host name rather than an address, so SNI is sent; the server certificate is accepted both
  // for this name and for 127.0.0.1.
  HttpResponse get = helper.performGet(server.url("/api/apiKey/K/validate", "localhost"));
  EXPECT_EQ(get.getStatusCode(), 200);
  // The message keeps the space between the status code and the reason.
  EXPECT_EQ(get.getMessage(), " OK");
  EXPECT_EQ(get.getBody(), "{}");
  // Header names and values in the answer are both lower-cased: "Content-Type: Application/Json"
  // is found under "content-type" with the value "application/json".
  EXPECT_EQ(get.getHeaders().at("content-type"), "application/json");

  HttpRequest post(server.url("/stats?x=1"));
  post.addHeader("Content-Type", "Application/JSON");
  post.addHeader("User-Agent", "Lib 1.0");
  post.setBody("abc");
  EXPECT_EQ(helper.performPost(post).getStatusCode(), 200);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The GET carries only Host, Accept and Connection: close. The POST lower-cases the caller's
  // headers in name and value ("User-Agent: Lib 1.0" goes out as "user-agent: lib 1.0"). They come
  // before the added Accept, a Content-Length counting the 3 body bytes, and Connection.
  EXPECT_EQ(requests[0],
            "GET /api/apiKey/K/validate HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(requests[1],
            "POST /stats?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/json\r\n"
            "user-agent: lib 1.0\r\nAccept: */*\r\nContent-Length: 3\r\nConnection: close\r\n"
            "\r\nabc");
  // The server name goes out for a host name, never for an address.
  EXPECT_EQ(server.serverNames(), (std::vector<std::string>{"localhost", ""}));
}

// ---- odd answers ------------------------------------------------------------------------------

TEST(CppHttpHelper, OddAnswersAreFramedByTheRules) {
  using End = Script::End;
  // The head of a chunked answer; each case appends its own chunk lines.
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    Script script;
    std::uint16_t status;
    std::string body;
    std::string error;  // "" when the request succeeds
  };
  // The hex sizes "A" and "a" both mean 10, the ";x=1" extension is skipped, and chunk data may
  // cross record boundaries. Any byte other than CRLF after chunk data gives the length error,
  // without the connect prefix. A short chunk fails whether or not close_notify came. A body with
  // neither a length nor chunking runs to the close and is accepted even without close_notify; a
  // Content-Length body cut short is not.
  const std::vector<Case> cases = {
      {"chunked with extensions, both hex cases, split across TLS records",
       reply({chunkedHead, "A;x=1\r\n01234", "56789\r\na\r\nABCDEFGHIJ\r", "\n0\r\n\r\n"}), 200,
       "0123456789ABCDEFGHIJ", ""},
      {"stray byte after chunk data", reply({chunkedHead + "3\r\nabcX\r\n0\r\n\r\n"}), 0, "",
       "Http Response length error."},
      {"truncated chunk, peer closes without close_notify",
       reply({chunkedHead + "8\r\nabc"}, End::Abrupt), 0, "",
       "Https start connect error: Unexpected end of stream inside a chunked response body"},
      {"truncated chunk, peer closes with close_notify", reply({chunkedHead + "8\r\nabc"}), 0, "",
       "Https start connect error: Unexpected end of stream inside a chunked response body"},
      {"HTTP/1.0 accepted", reply({"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}), 200, "ok",
       ""},
      {"HTTP/2 refused", reply({"HTTP/2 200\r\nContent-Length: 2\r\n\r\nok"}), 0, "",
       "Https start connect error: Invalid response Http Version: HTTP/2"},
      {"end-of-stream body, close without close_notify accepted",
       reply({"HTTP/1.1 200 OK\r\n\r\nfirst ", "second"}, End::Abrupt), 200, "first second", ""},
      {"end-of-stream body, close_notify", reply({"HTTP/1.1 200 OK\r\n\r\nall"}), 200, "all", ""},
      {"content-length body cut short",
       reply({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, End::Abrupt), 0, "",
       "Https start connect error: Unexpected end of stream inside the response body"},
      {"content-length body complete while the peer stays open: no wait for the close",
       reply({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "abc"}, End::Hang), 200, "abc", ""},
      {"chunked body complete while the peer stays open",
       reply({chunkedHead + "3\r\nabc\r\n0\r\n\r\n"}, End::Hang), 200, "abc", ""},
      {"content-length 0 ignores what follows",
       reply({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nleftover"}), 200, "", ""},
      {"interim answer before the real one",
       reply(
           {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx"}),
       201, "x", ""},
      {"silence after the request", reply({}, End::Hang), 0, "",
       "Https start connect error: read timed out"},
      {"head cut off", reply({"HTTP/1.1 200 OK\r\nContent-"}, End::Abrupt), 0, "",
       "Https start connect error: Unexpected end of stream while reading the response header"},
  };
  // A fresh server per case means each script plays on the first connection. The Hang cases pass
  // only if the client stops reading once the body is complete; extra bytes after Content-Length 0
  // are ignored, and a 100 Continue is skipped before the real answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.script}, testCertContext("server"));
    // A 300 ms read time-out keeps the silence case short. Any needless wait in the Hang cases
    // then ends in a time-out text instead of the expected result.
    CppHttpHelper helper(testSettings(300ms));
    HttpResponse response;
    // response is assigned only when the call returns, so after a failure it stays default.
    const std::string error = failureOf([&] { response = helper.performGet(server.url("/")); });
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(response.getStatusCode(), c.status);
      EXPECT_EQ(response.getBody(), c.body);
    }
  }
}

TEST(CppHttpHelper, CapsEndOversizedAnswers) {
  // Caps of 1024 header bytes and 4096 body bytes.
  HttpClientSettings small = testSettings();
  small.maxHeaderBytes = 1024;
  small.maxBodyBytes = 4096;
  struct Case {
    const char* name;
    Script script;
    std::string error;
  };
  // Each answer stays open (Hang), so the error must come from a cap and not from a close. A
  // header line of 2000 bytes passes the 1024 cap before the head ends. 5000 body bytes without a
  // length pass 4096. A declared length of 4097 is refused from the head alone, before any body
  // byte arrives.
  const std::vector<Case> cases = {
      {"endless head",
       reply({"HTTP/1.1 200 OK\r\n", "X: " + std::string(2000, 'a')}, Script::End::Hang),
       "Https start connect error: Response header too large"},
      {"endless body to the close",
       reply({"HTTP/1.1 200 OK\r\n\r\n", std::string(5000, 'b')}, Script::End::Hang),
       "Https start connect error: Response body too large"},
      {"declared length over the cap",
       reply({"HTTP/1.1 200 OK\r\nContent-Length: 4097\r\n\r\n"}, Script::End::Hang),
       "Https start connect error: Response body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.script}, testCertContext("server"));
    CppHttpHelper helper(small);
    EXPECT_EQ(failureOf([&] { (void)helper.performGet(server.url("/")); }), c.error);
  }
}

// ---- certificates -----------------------------------------------------------------------------

// A certificate for `commonName` with no subject alternative names at all, signed by the test
// CA, and its key.
UniqueCtx cnOnlyContext(const std::string& commonName) {
  // Returns nullptr when the file cannot be opened, which the check below turns into an exception.
  auto readKey = [](const std::string& file) {
    std::unique_ptr<FILE, decltype(&fclose)> f(fopen(file.c_str(), "r"), &fclose);
    return f ? PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr) : nullptr;
  };
  std::unique_ptr<FILE, decltype(&fclose)> caFile(fopen((kCerts + "/ca.pem").c_str(), "r"),
                                                  &fclose);
  std::unique_ptr<X509, decltype(&X509_free)> ca(
      caFile ? PEM_read_X509(caFile.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> caKey(readKey(kCerts + "/ca.key"),
                                                            &EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  // Any missing piece throws before the build starts, so a case never runs against a half-made
  // certificate.
  if (!ca || !caKey || !key || !cert) {
    throw std::runtime_error("cannot make a CN-only certificate");
  }
  // The value 2 means an X.509 v3 certificate. No extensions are added, so there is no subject
  // alternative name and the client has to fall back to the common name.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // The serial is built from two random bytes with the low bit set, so it is odd and never zero:
  // the bytes 0x12 and 0x34 give 0x123401.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), (serial[0] << 16) | (serial[1] << 8) | 1);
  // Valid from an hour ago to a day ahead, so a small clock difference does not make it look not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // The issuer is set to the test CA's subject and the certificate is signed with the CA's key, so
  // the chain ends at the trusted test CA.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign a CN-only certificate");
  }
  UniqueCtx ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  SSL_CTX_use_certificate(ctx.get(), cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), key.get());
  return ctx;
}

TEST(CppHttpHelper, CertificatesAreCheckedAgainstTheTrustedCaAndTheHost) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // Every refusal starts with this text; the OpenSSL reason follows it in parentheses.
  const std::string prefix = "Https start connect error: handshake: ";
  struct Case {
    const char* name;
    std::function<UniqueCtx()> serverCert;
    std::string trustedCa;     // file in the test certificates; "" = the test CA
    std::string expectedPart;  // "" = accepted
    std::string host = "127.0.0.1";
  };
  const std::vector<Case> cases = {
      {"server certificate for the host", [] { return testCertContext("server"); }, "", ""},
      {"wrong name", [] { return testCertContext("wrongname"); }, "", "(hostname mismatch)"},
      {"expired", [] { return testCertContext("expired"); }, "", "(certificate has expired)"},
      {"self-signed", [] { return testCertContext("selfsigned"); }, "",
       "(self-signed certificate)"},
      {"chain to a CA that is not trusted", [] { return testCertContext("server"); },
       "selfsigned.pem", "(unable to get local issuer certificate)"},
      {"common name only, matching", [] { return cnOnlyContext("127.0.0.1"); }, "", ""},
      {"common name only, another name", [] { return cnOnlyContext("other.example"); }, "",
       "(hostname mismatch)"},
      {"host name in capitals matches the lower-case name",
       [] { return testCertContext("server"); }, "", "", "LocalHost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server with the certificate under test and the same two-byte answer.
    ScriptedServer server({reply({ok})}, c.serverCert());
    HttpClientSettings settings = testSettings();
    if (!c.trustedCa.empty()) {
      settings.trustedCaPem = slurp(kCerts + "/" + c.trustedCa);
    }
    CppHttpHelper helper(settings);
    HttpResponse response;
    const std::string error =
        failureOf([&] { response = helper.performGet(server.url("/", c.host)); });
    if (c.expectedPart.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(response.getBody(), "ok");
    } else {
      EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
      EXPECT_NE(error.find(c.expectedPart), std::string::npos) << error;
      // Nothing was sent to a server that failed the check.
      for (const auto& sent : server.requests()) {
        EXPECT_EQ(sent, "");
      }
    }
  }
}

TEST(CppHttpHelper, BuiltInAnchorIsTheExpiredPublicRoot) {
  // Length -1 makes the buffer run up to the terminating NUL.
  BIO* bio = BIO_new_mem_buf(COMODO_CERTIFICATE, -1);
  ASSERT_NE(bio, nullptr);
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  char subject[256] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  EXPECT_STREQ(subject,
               "/C=SE/O=AddTrust AB/OU=AddTrust External TTP Network/CN=AddTrust External CA Root");
  // Subject equal to issuer: the certificate is self-issued, as a root is.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha1WithRSAEncryption);
  // Valid until 30 May 2020: expired now, and still the only certificate a default client trusts.
  EXPECT_LT(X509_cmp_current_time(X509_get0_notAfter(cert)), 0);
  // get0 returns the key still owned by the certificate, so only the certificate is freed below.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_verify(cert, key), 1);  // the self-signature holds: the text is intact
  X509_free(cert);
}

TEST(CppHttpHelper, DefaultAnchorRefusesOtherServersAndUnusableCaTextTrustsNothing) {
  {
    // The test server's chain ends at the test CA, which the default helper does not trust.
    ScriptedServer server({reply({"HTTP/1.1 200 OK\r\n\r\n"})}, testCertContext("server"));
    CppHttpHelper builtIn;  // trusts the built-in anchor only
    const std::string failure = failureOf([&] { (void)builtIn.performGet(server.url("/")); });
    EXPECT_EQ(failure.rfind("Https start connect error: handshake: certificate verify failed", 0),
              0u)
        << failure;
    for (const auto& sent : server.requests())
      EXPECT_EQ(sent, "");  // nothing crossed
  }
  ScriptedServer server({reply({"HTTP/1.1 200 OK\r\n\r\n"})}, testCertContext("server"));
  HttpClientSettings garbage = testSettings();
  // Markers around text that is not base64 yield no certificate, and the request fails before
  // connecting.
  garbage.trustedCaPem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  CppHttpHelper broken(garbage);
  EXPECT_EQ(failureOf([&] { (void)broken.performGet(server.url("/")); }),
            "Https start connect error: add_certificate_authority: no usable certificate in the "
            "trusted CA text");
  // Empty rather than holding one "" entry: no TCP connection was made at all, unlike after a
  // refused handshake.
  EXPECT_TRUE(server.requests().empty());  // refused before connecting
}

// ---- time-outs --------------------------------------------------------------------------------

TEST(CppHttpHelper, SilentPeersEndInTimeOuts) {
  {
    // The TCP connect succeeds, but no handshake answer ever comes, so the 200 ms handshake limit
    // fires.
    Script silent;
    silent.silent = true;
    ScriptedServer server({silent}, testCertContext("server"));
    HttpClientSettings s = testSettings();
    s.handshakeTimeout = 200ms;
    CppHttpHelper helper(s);
    EXPECT_EQ(failureOf([&] { (void)helper.performGet(server.url("/")); }),
              "Https start connect error: handshake timed out");
  }
  {
    // A listener whose accept queue is full drops further connection attempts, so the connect
    // itself never completes.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A backlog of 0 together with the two filler connects below leaves no room for the client's
    // attempt.
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
      // Non-blocking, so each connect returns at once while the kernel completes it into the
      // queue.
      fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      (void)::connect(fillers.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    HttpClientSettings s = testSettings();
    s.connectTimeout = 300ms;
    CppHttpHelper helper(s);
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    const std::string error = failureOf([&] { (void)helper.performGet(url); });
    // The fillers stay open until the request has failed, which keeps the queue full the whole
    // time.
    for (const int fd : fillers) {
      ::close(fd);
    }
    ::close(listener);
    EXPECT_EQ(error, "Https start connect error: connect timed out");
  }
  {
    // A peer that keeps sending within every read time-out still ends at the request's overall
    // limit (here it sends a body without length and never closes).
    ScriptedServer server({reply({"HTTP/1.1 200 OK\r\n\r\n", "x", "y"}, Script::End::Hang)},
                          testCertContext("server"));
    // With a 5 s read time-out no single read can time out within the 300 ms request limit, so
    // only the overall limit can produce the expected text.
    HttpClientSettings s = testSettings(5s);
    s.requestTimeout = 300ms;
    CppHttpHelper helper(s);
    EXPECT_EQ(failureOf([&] { (void)helper.performGet(server.url("/")); }),
              "Https start connect error: request timed out");
  }
}

TEST(CppHttpHelper, CancelClosesARequestInFlight) {
  // The server has the request and stays silent; every time-out is far away. The cancel from
  // another thread ends the request at once. A request begun after the cancel still runs.
  ScriptedServer server({reply({}, Script::End::Hang), reply({"HTTP/1.1 200 OK\r\n"
                                                              "Content-Length: 2\r\n\r\nok"})},
                        testCertContext("server"));
  // 30 s reads leave the cancel as the only thing that can end the first request soon.
  CppHttpHelper helper(testSettings(30s));
  auto cancellation = std::make_shared<RequestCancellation>();
  std::thread canceller([&] {
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Waits until the server has recorded the whole request, so the cancel lands while the client
    // is waiting for the answer; the 30 s bound keeps a request that never arrives from hanging
    // this thread.
    while (server.requests().empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    cancellation->cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  const std::string error = failureOf([&] {
    (void)helper.performCancellableRequest(HttpRequest(server.url("/slow")), HttpRequest::HttpGET,
                                           cancellation);
  });
  canceller.join();
  EXPECT_NE(error.find("Request cancelled"), std::string::npos) << error;
  // Less than 30 s shows that the cancel ended the request, not the read time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // The same cancellation object, already cancelled, is passed again; the second connection plays
  // the second script and answers.
  const HttpResponse later = helper.performCancellableRequest(HttpRequest(server.url("/later")),
                                                              HttpRequest::HttpGET, cancellation);
  EXPECT_EQ(later.getStatusCode(), 200);
  EXPECT_EQ(later.getBody(), "ok");
}

// ---- the test peer: cloud mode and proxy mode -------------------------------------------------

class PeerTest : public ::testing::Test {
 protected:
  PeerTest() {
    keys_ = dir_.write("keys.json", R"({"keys":{
      "valid-key-0001":{"validAgentsList":["127.0.0.1"],"transferStatsUrl":"${self}/stats"},
      "chunky-key-01":{"validAgentsList":["127.0.0.1"],"chunked":5},
      "cut-key-0001":{"validAgentsList":["127.0.0.1"],"fault":"cut"}
    }})");
  }
  PeerProcess startCloud() {
    // Listening on port 0 lets the peer choose a port, which port() reads back. The peer serves
    // TLS with the test server pair that testSettings trusts, and logs posted stats to stats.log.
    return PeerProcess({"cloud", "--keys", keys_.string(), "--listen", "127.0.0.1:0", "--stats-log",
                        (dir_.path() / "stats.log").string(), "--tls", kCerts + "/server.pem",
                        kCerts + "/server.key"},
                       dir_.path() / "cloud.err");
  }
  PeerProcess startProxy(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"proxy", "--listen", "127.0.0.1:0", "--log",
                                     (dir_.path() / "proxy.log").string()};
    // Extra flags go after the defaults, for example --refuse-connect.
    args.insert(args.end(), extra.begin(), extra.end());
    return PeerProcess(args, dir_.path() / "proxy.err");
  }
  std::string proxyLog() const { return slurp((dir_.path() / "proxy.log").string()); }
  std::string statsLog() const { return slurp((dir_.path() / "stats.log").string()); }

  // All files of one test, keys and logs alike, live in this temporary directory.
  TempDir dir_;
  std::filesystem::path keys_;
};

TEST_F(PeerTest, ValidatesAndPostsAgainstTheCloudPeer) {
  PeerProcess cloud = startCloud();
  const std::string base = "https://127.0.0.1:" + std::to_string(cloud.port());
  CppHttpHelper helper(testSettings());

  const HttpResponse ok = helper.performGet(base + "/apiKey/valid-key-0001/validate");
  EXPECT_EQ(ok.getStatusCode(), 200) << ok.getMessage();
  const std::string expectedBody =
      "{\"transferStatsUrl\":\"" + base + "/stats\",\"validAgentsList\":[\"127.0.0.1\"]}";
  EXPECT_EQ(ok.getBody(), expectedBody);

  // The same answer framed in chunks decodes to the same body.
  const HttpResponse chunked = helper.performGet(base + "/apiKey/chunky-key-01/validate");
  EXPECT_EQ(chunked.getStatusCode(), 200);
  EXPECT_EQ(chunked.getBody(), "{\"validAgentsList\":[\"127.0.0.1\"]}");

  // A refused key is an answer, not a failure.
  const HttpResponse refused = helper.performGet(base + "/apiKey/nope/validate");
  EXPECT_EQ(refused.getStatusCode(), 401);

  // A body cut half-way is a failure, never a short body.
  EXPECT_EQ(failureOf([&] { (void)helper.performGet(base + "/apiKey/cut-key-0001/validate"); }),
            "Https start connect error: Unexpected end of stream inside the response body");

  HttpRequest post(base + "/stats");
  post.addHeader("Content-Type", "application/json");
  post.setBody("{\"a\":1}\n");
  const HttpResponse posted = helper.performPost(post);
  EXPECT_EQ(posted.getStatusCode(), 200);
  EXPECT_EQ(posted.getBody(), "{}");
  // The stats log stores the posted body as a JSON string, so its quotes and its newline appear
  // escaped.
  EXPECT_NE(statsLog().find("\"body\":\"{\\\"a\\\":1}\\n\""), std::string::npos) << statsLog();
}

TEST_F(PeerTest, RequestsRunConcurrently) {
  PeerProcess cloud = startCloud();
  const std::string url =
      "https://127.0.0.1:" + std::to_string(cloud.port()) + "/apiKey/valid-key-0001/validate";
  CppHttpHelper helper(testSettings());
  // Atomic because four threads count into it.
  std::atomic<int> okCount{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        // Failures are swallowed so that any of them shows as a count below 12 instead of ending a
        // thread with an exception.
        try {
          if (helper.performGet(url).getStatusCode() == 200) {
            ++okCount;
          }
        } catch (const std::exception&) {
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // 4 threads times 3 requests, all through one shared helper.
  EXPECT_EQ(okCount.load(), 12);
}

TEST_F(PeerTest, TunnelsThroughTheProxyPeerWithoutCredentials) {
  PeerProcess cloud = startCloud();
  PeerProcess proxy = startProxy();
  const std::string authority = "127.0.0.1:" + std::to_string(cloud.port());
  HttpRequest request("https://" + authority + "/apiKey/valid-key-0001/validate");
  request.setProxy("http://127.0.0.1:" + std::to_string(proxy.port()));
  CppHttpHelper helper(testSettings());
  // The helper opens a CONNECT tunnel through the proxy and runs TLS to the cloud peer inside it.
  const HttpResponse ok = helper.performGet(request);
  EXPECT_EQ(ok.getStatusCode(), 200) << ok.getMessage();
  EXPECT_NE(ok.getBody().find("validAgentsList"), std::string::npos);

  const std::string log = proxyLog();
  EXPECT_NE(log.find("\"method\":\"CONNECT\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"target\":\"" + authority + "\""), std::string::npos) << log;
  // The exact header list holds only Host, so no credentials header went to the proxy.
  EXPECT_NE(log.find("\"headers\":[[\"Host\",\"" + authority + "\"]]"), std::string::npos) << log;
  EXPECT_NE(log.find("\"outcome\":\"tunnel\""), std::string::npos) << log;
}

TEST_F(PeerTest, ProxyRefusalAndUnreachableProxy) {
  PeerProcess cloud = startCloud();
  // --refuse-connect makes the proxy turn the CONNECT down.
  PeerProcess proxy = startProxy({"--refuse-connect"});
  HttpRequest request("https://127.0.0.1:" + std::to_string(cloud.port()) + "/x");
  request.setProxy("http://127.0.0.1:" + std::to_string(proxy.port()));
  CppHttpHelper helper(testSettings());
  // HttpException is caught ahead of std::runtime_error, so a refusal that arrives as an
  // HttpException is reported instead of matching the broader handler.
  try {
    (void)helper.performGet(request);
    ADD_FAILURE() << "no exception";
  } catch (const HttpException& e) {
    ADD_FAILURE() << "not a plain runtime_error: " << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Response from proxy error");
  }

  // A closed port, so the connect to the proxy itself is refused.
  request.setProxy("http://127.0.0.1:" + std::to_string(closedPort()));
  const std::string error = failureOf([&] { (void)helper.performGet(request); });
  EXPECT_EQ(error.rfind("Failed to establish connection to proxy: connect: ", 0), 0u) << error;
}

// ---- odd proxies ------------------------------------------------------------------------------

TEST(CppHttpHelperProxy, OnlyTheHeadOfTheProxyAnswerIsRead) {
  // The target is a TLS server, and each proxy below is a plain scripted server. Only the two
  // tunnel cases reach the target, one connection each, and its one script serves both.
  ScriptedServer target({reply({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"})},
                        testCertContext("server"));
  struct Case {
    const char* name;
    Script proxy;
    std::string error;  // "" = the request reaches the target
  };
  // The answer announces 10 body bytes but sends none: a client reading that body would wait into
  // its 5 s read time-out instead of starting TLS.
  Script tunnel200 = reply({"HTTP/1.1 200 Connection established\r\nContent-Length: 10\r\n\r\n"});
  tunnel200.tunnelTo = target.port();
  // A 2xx other than 200 also opens the tunnel.
  Script tunnel204 = reply({"HTTP/1.1 204 No Content\r\n\r\n"});
  tunnel204.tunnelTo = target.port();
  // The 407 answer also announces a body that never comes, and the connection stays open, so a
  // client reading that body would time out. After a 200, bytes the proxy sends before the
  // client's handshake are refused.
  const std::vector<Case> cases = {
      {"200 announcing a body: TLS starts at once", tunnel200, ""},
      {"any 2xx opens the tunnel", tunnel204, ""},
      {"407 with a body on a kept connection fails at once",
       reply({"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 100\r\n\r\n"},
             Script::End::Hang),
       "Response from proxy error"},
      {"HTTP/2 answer", reply({"HTTP/2 200\r\n\r\n"}, Script::End::Hang),
       "Failed to establish connection to proxy: Invalid response Http Version: HTTP/2"},
      {"closed without an answer", reply({}, Script::End::Abrupt),
       "Failed to establish connection to proxy: Unexpected end of stream while reading the "
       "response header"},
      {"silent proxy", reply({}, Script::End::Hang),
       "Failed to establish connection to proxy: read timed out"},
      {"data after a 200 before our handshake",
       reply({"HTTP/1.1 200 OK\r\n\r\nsurprise"}, Script::End::Hang),
       "Failed to establish connection to proxy: unexpected data after the proxy's answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer proxy({c.proxy});
    // "localhost" makes both the CONNECT authority and the SNI inside the tunnel use that name.
    HttpRequest request(target.url("/x", "localhost"));
    request.setProxy("http://127.0.0.1:" + std::to_string(proxy.port()));
    // A generous read time-out: a client still reading the proxy's body would show up as a
    // time-out text instead of the expected one.
    CppHttpHelper helper(testSettings(c.name[0] == 's' ? 300ms : 5s));
    HttpResponse response;
    const std::string error = failureOf([&] { response = helper.performGet(request); });
    EXPECT_EQ(error, c.error);
    const auto sent = proxy.requests();
    // Each case is one attempt: exactly one connection reaches the proxy, even when the request
    // fails.
    ASSERT_EQ(sent.size(), 1u);
    const std::string authority = "localhost:" + std::to_string(target.port());
    // The CONNECT carries only the request line and Host, both naming the target authority.
    EXPECT_EQ(sent[0], "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    if (c.error.empty()) {
      EXPECT_EQ(response.getBody(), "ok");
    }
  }
  // Inside the tunnel the certificate was checked against the target host, with SNI.
  const auto names = target.serverNames();
  // Two handshakes, one for each tunnel case.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "localhost");
}

}  // namespace
