// The REST client against small servers on 127.0.0.1: exact request bytes, response bodies of
// every framing (plain and TLS), failures and their texts, the retry policy, the proxy paths
// and the read time-out.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/rest/http_client.hpp"
#include "support/rest/retry_policy.hpp"
#include "support/sslhelper/ssl_errors.hpp"

namespace {

using namespace std::chrono_literals;

// Directory of the test certificates, taken from a build-time macro; the server loads "<name>.pem"
// and "<name>.key" from it, and the client trusts "ca.pem" from it.
const std::string kCerts = FERRYBOX_TEST_CERTS_DIR;

// What the server does on one connection: send each piece separately (one TLS record each),
// then close; or, with `hang`, send nothing and wait until the client goes away.
struct Reply {
  // Each piece is written with its own write call, so under TLS each one becomes a separate
  // SSL_write, and the client has to join the head and body across reads.
  std::vector<std::string> pieces;
  // With hang set, the pieces are ignored and the server reads and discards bytes until the client
  // closes or the server stops.
  bool hang = false;
  // Sent as soon as the request head arrived, before the body is read; with `head_only` the
  // body is not waited for and the pieces follow at once.
  std::string after_head;
  // With head_only set, readRequest returns as soon as the head arrives, so the server never waits
  // for a body. The pieces then follow at once, as a server refusing an Expect request would send
  // them.
  bool head_only = false;
};

// A reply of a single piece, with no hang, no interim answer and a full read of the request.
Reply answer(std::string text) {
  return Reply{{std::move(text)}, false, {}, false};
}

// Content-Length is the body's byte count. For example, ("200 OK", "done") gives "HTTP/1.1 200
// OK\r\nContent-Length: 4\r\n\r\ndone".
std::string withLength(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// A scripted server on 127.0.0.1 (port chosen by the system), plain or TLS. Connection i gets
// replies[min(i, last)] and its request bytes are recorded. With a tunnel target a CONNECT
// request is answered with 200 and bytes are relayed to 127.0.0.1:<target> both ways.
class TestServer {
 public:
  // An empty cert means plain HTTP. Otherwise the chain and key are loaded before the socket
  // exists, and a load failure throws.
  explicit TestServer(std::vector<Reply> replies, std::string cert = {},
                      std::uint16_t tunnel_target = 0)
      : _replies(std::move(replies)), _tunnel_target(tunnel_target) {
    if (!cert.empty()) {
      _ctx = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_chain_file(_ctx, (kCerts + "/" + cert + ".pem").c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(_ctx, (kCerts + "/" + cert + ".key").c_str(),
                                      SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("cannot load test certificate " + cert);
      }
    }
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the kernel picks a free one; the backlog of 8 is enough because
    // connections are served one at a time.
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(_fd, 8) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The chosen port is read back with getsockname; url(), the tunnel tests and the expected Host
    // headers all depend on it.
    _port = ntohs(a.sin_port);
    // The thread starts only after _fd and _port are set, because run() reads both.
    _thread = std::thread([this] { run(); });
  }

  // The server thread only ever waits in 50 ms poll slices that check _stop, so join() returns
  // soon after the current step, even when a connection is hanging or tunnelling.
  ~TestServer() {
    // _stop must be set before join; otherwise run() keeps waiting for the next connection and
    // join never returns.
    _stop = true;
    _thread.join();
    ::close(_fd);
    if (_ctx != nullptr) {
      SSL_CTX_free(_ctx);
    }
  }

  [[nodiscard]] std::uint16_t port() const { return _port; }
  // The scheme follows whether a TLS context was loaded, so a test gets https URLs exactly when it
  // passed a certificate.
  [[nodiscard]] std::string url(const std::string& path) const {
    return std::string(_ctx != nullptr ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(_port) + path;
  }
  // Returns a copy taken under the mutex, because the server thread appends while tests poll this
  // from other threads.
  [[nodiscard]] std::vector<std::string> requests() {
    std::lock_guard lock(_mutex);
    return _requests;
  }

 private:
  // A connection socket with an optional TLS session; read and write go through SSL when ssl is
  // set and through the raw socket otherwise.
  struct Conn {
    int fd;
    SSL* ssl;
    ssize_t read(char* b, std::size_t n) const {
      // SSL_read takes an int length; the buffers passed here are at most 4096 bytes, so the cast
      // keeps the value.
      return ssl != nullptr ? SSL_read(ssl, b, static_cast<int>(n)) : ::recv(fd, b, n, 0);
    }
    // Write results are ignored. MSG_NOSIGNAL keeps a plain send to a closed peer from raising
    // SIGPIPE, but SSL_write has no such flag, which is why the cancel test ignores SIGPIPE.
    void write(const std::string& s) const {
      if (ssl != nullptr) {
        SSL_write(ssl, s.data(), static_cast<int>(s.size()));
      } else {
        (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      }
    }
  };

  // Returns true on any poll event, including a hang-up, which makes the following read return 0.
  // It returns false only once _stop is set.
  bool readable(int fd) const {
    while (!_stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        return true;
      }
    }
    return false;
  }

  // The request head plus a content-length body; empty when the client went away.
  std::string readRequest(const Conn& c, const Reply* reply = nullptr) const {
    // The head is checked again on every pass of the loop; this flag makes sure the interim answer
    // is written only once.
    bool head_answered = false;
    std::string in;
    char buf[4096];
    for (;;) {
      // A fresh search of the whole buffer each pass; head_end is the offset of the blank line
      // that ends the head.
      const auto head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        if (reply != nullptr && !head_answered && !reply->after_head.empty()) {
          head_answered = true;
          c.write(reply->after_head);
        }
        if (reply != nullptr && reply->head_only) {
          return in;
        }
        // The needed length is the head, plus 4 bytes for the CRLFCRLF, plus the declared body.
        // For example, head_end 40 with "content-length: 8" gives want 52.
        std::size_t want = head_end + 4;
        // Only the lowercase name is matched, which is the form the client writes. A match at or
        // after head_end would lie in the body, so it is ignored.
        const auto cl = in.find("content-length: ");
        if (cl != std::string::npos && cl < head_end) {
          // stoul reads the leading digits and stops at the following "\r".
          want += std::stoul(in.substr(cl + 16));
        }
        if (in.size() >= want) {
          return in;
        }
      }
      // Decrypted TLS bytes can already sit in the SSL buffer, where poll on the socket cannot see
      // them. Without the SSL_pending check, the loop could wait for data it has already received.
      if ((c.ssl == nullptr || SSL_pending(c.ssl) == 0) && !readable(c.fd)) {
        return in;
      }
      const ssize_t n = c.read(buf, sizeof buf);
      // Zero or a negative count means the client closed or failed; whatever was read so far is
      // returned, possibly empty.
      if (n <= 0) {
        return in;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Connects to the target on loopback and, only on success, answers 200. It then copies bytes
  // both ways in 50 ms poll slices until either side closes or the server stops. If the connect
  // fails, the client just sees the connection close with no answer.
  void tunnel(int client) const {
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(_tunnel_target);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
    char buf[16384];
    while (!_stop) {
      pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) {
        continue;
      }
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        // A hang-up or error is also handled here, so the recv below returns 0 or -1 and ends the
        // relay.
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
          break;
        }
        (void)::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
      if (done) {
        break;
      }
    }
    ::close(up);
  }

  // A failed TLS handshake returns before anything is recorded. That is why the certificate tests
  // expect requests() to stay empty.
  void serve(int fd, std::size_t index) {
    Conn c{fd, nullptr};
    if (_ctx != nullptr) {
      c.ssl = SSL_new(_ctx);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) != 1) {
        SSL_free(c.ssl);
        ERR_clear_error();
        return;
      }
    }
    // The index is clamped to the last reply. With {503, 200}, connection 0 gets 503 and
    // connection 1 and every later one get 200.
    const Reply& reply = _replies[std::min(index, _replies.size() - 1)];
    const std::string request = readRequest(c, &reply);
    {
      std::lock_guard lock(_mutex);
      // The request is recorded before any reply, so a test polling requests() sees it while the
      // server is still hanging; the cancel test relies on this.
      _requests.push_back(request);
    }
    // rfind with position 0 is a prefix test. A CONNECT is tunnelled only when a target is set;
    // otherwise it gets the scripted reply like any other request.
    if (_tunnel_target != 0 && request.rfind("CONNECT ", 0) == 0) {
      // The tunnel relays over the raw fd, so it assumes the proxy itself listens without TLS.
      tunnel(fd);
      return;
    }
    if (reply.hang) {
      char buf[256];
      // Drains the input until the client closes or the server stops, and sends nothing.
      while (readable(fd) && c.read(buf, sizeof buf) > 0) {
      }
    } else {
      for (const auto& piece : reply.pieces) {
        c.write(piece);
      }
    }
    // close_notify is sent before the session is freed; run() closes the fd afterwards.
    if (c.ssl != nullptr) {
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
    }
  }

  // Connections are accepted and served one after another on this thread, so index counts them in
  // accept order. The loop ends only when readable() reports a stop.
  void run() {
    for (std::size_t index = 0; !_stop;) {
      if (!readable(_fd)) {
        break;
      }
      const int fd = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // A failed accept uses no reply index.
        continue;
      }
      serve(fd, index++);
      ::close(fd);
    }
  }

  std::vector<Reply> _replies;
  std::uint16_t _tunnel_target;
  // Null for a plain server; url() and serve() both branch on it.
  SSL_CTX* _ctx = nullptr;
  int _fd = -1;
  std::uint16_t _port = 0;
  // Written by the destructor and read by the server thread, hence atomic.
  std::atomic<bool> _stop{false};
  // Guards _requests, which the server thread appends to while test threads read it.
  std::mutex _mutex;
  std::vector<std::string> _requests;
  // Declared last, so every member the thread uses is built before the constructor body starts it.
  std::thread _thread;
};

// Client settings for tests: no retry waits, a short read time-out, the test CA.
rest::http_client_settings testSettings() {
  // retry_policy(3, 0ms, 2) allows three attempts with zero delays, so retry tests run fast. The 2
  // s read time-out bounds any test whose server stays silent.
  rest::http_client_settings s;
  s.default_retry = rest::retry_policy(3, 0ms, 2);
  s.read_timeout = 2s;
  s.tls.ca_bundle = kCerts + "/ca.pem";
  return s;
}

// Drains the response body into a string through extract_content.
std::string content(const rest::http_response& r) {
  std::ostringstream out;
  r.extract_content(out);
  return out.str();
}

// The path is percent-encoded ("%" becomes "%25" and a space "%20"). Header names are lowercased
// and sorted, and Host carries the non-default port. Response header lookup uses the lowercased
// name, while the value keeps its case.
TEST(HttpClient, GetSendsExactBytesAndReadsResponse) {
  TestServer server(
      {answer("HTTP/1.1 200 OK\r\nX-Mixed-Case: Keep This\r\nContent-Length: 5\r\n"
              "\r\nhello")});
  rest::http_client client(testSettings());
  auto request = client.get(rest::uri_builder(server.url("/apiKey/K%Y/validate?a=b c")));
  auto response = request->send();
  ASSERT_EQ(response->get_status(), 200) << response->get_message();
  EXPECT_EQ(response->get_message(), "OK");
  EXPECT_EQ(content(*response), "hello");
  EXPECT_EQ(response->get_headers().at("x-mixed-case"), "Keep This");
  // A 200 counts as success, so the first attempt is the last.
  EXPECT_EQ(request->attempts(), 1);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0],
            "GET /apiKey/K%25Y/validate?a=b%20c HTTP/1.1\r\nconnection: Close\r\nhost: "
            "127.0.0.1:" +
                std::to_string(server.port()) + "\r\n\r\n");
}

// Unlike the GET above, the POST's Host header omits the port. Content-Length is 8, the byte count
// of the written body, and the user's headers come out lowercased in name order.
TEST(HttpClient, PostSendsBareHostHeadersAndBody) {
  TestServer server({answer(withLength("201 Created", "{}"))});
  rest::http_client client(testSettings());
  auto request = client.post(rest::uri_builder(server.url("/stats")));
  request->get_headers()->set("Content-Type", "application/json");
  request->get_headers()->set("accept", "application/json");
  request->write_content([](std::ostream& out) { out << "{\"a\":1}\n"; });
  auto response = request->send();
  ASSERT_EQ(response->get_status(), 201) << response->get_message();
  EXPECT_EQ(content(*response), "{}");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0],
            "POST /stats HTTP/1.1\r\naccept: application/json\r\nconnection: Close\r\n"
            "content-length: 8\r\ncontent-type: application/json\r\nhost: 127.0.0.1\r\n\r\n"
            "{\"a\":1}\n");
}

struct BodyCase {
  const char* name;
  std::vector<std::string> pieces;
  std::string body;
};

// Cases: a split head; chunked sizes in hex ("A" is 10, "b" is 11) with a chunk extension; a body
// that ends at the close; Keep-Alive with no length, still read to the close; and 100000 bytes,
// which under TLS needs several records of at most 16384 bytes each.
const std::vector<BodyCase> kBodies = {
    {"content-length", {withLength("200 OK", "0123456789")}, "0123456789"},
    {"content-length-split",
     {"HTTP/1.1 200 OK\r\nContent-", "Length: 6\r\n\r\nab", "cd", "ef"},
     "abcdef"},
    {"chunked-hex-cases-ext",
     {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "A;name=val\r\n0123456789\r\n",
      "b\r\nabcdefghijk\r\n", "0\r\n\r\n"},
     "0123456789abcdefghijk"},
    {"end-of-stream", {"HTTP/1.1 200 OK\r\n\r\nuntil the ", "end"}, "until the end"},
    {"keep-alive-without-length",
     {"HTTP/1.1 200 OK\r\nConnection: KEEP-ALIVE\r\n\r\nrest"},
     "rest"},
    {"large-many-records",
     {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", std::string(40000, 'x'),
      std::string(60000, 'y')},
     std::string(40000, 'x') + std::string(60000, 'y')},
};

// Each case gets a fresh server and client, first over plain HTTP and then over TLS with the test
// CA.
TEST(HttpClient, BodiesOfEveryFramingPlainAndTls) {
  for (const bool tls : {false, true}) {
    for (const auto& c : kBodies) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " tls" : " plain"));
      TestServer server({Reply{c.pieces, false, {}, false}}, tls ? "server" : "");
      rest::http_client client(testSettings());
      auto response = client.get(rest::uri_builder(server.url("/b")))->send();
      ASSERT_EQ(response->get_status(), 200) << response->get_message();
      EXPECT_EQ(content(*response), c.body);
    }
  }
}

struct FailureCase {
  const char* name;
  std::string reply;
  int status;
  std::string message;
  int attempts;
};

// Transport and framing failures give status -1. "Unexpected end of file" means nothing arrived,
// while the parser's premature-end text means the framing was cut short. Every case the policy
// counts as a failure takes three attempts; the statuses it counts as success take one.
TEST(HttpClient, BrokenResponsesAndRetries) {
  const std::string eof = "Network error: Unexpected end of file while reading response";
  const std::string early =
      "Network error: " + std::string(rest::error_text(rest::http_parse_error::premature_end));
  const std::vector<FailureCase> cases = {
      {"empty", "", -1, eof, 3},
      {"short-content-length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", -1, early, 3},
      {"chunked-without-last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       -1, early, 3},
      {"head-cut", "HTTP/1.1 200 OK\r\nContent-Le", -1, early, 3},
      {"garbage-status", "garbage\r\n\r\n", -1, "unexpected response from server", 3},
      {"non-numeric-status", withLength("abc Odd", ""), 503, "stoi", 3},
      {"500", withLength("500 Internal Server Error", "oops"), 500, "Internal Server Error", 3},
      {"404", withLength("404 Not Found", "none"), 404, "Not Found", 1},
      {"401", withLength("401 Unauthorized", ""), 401, "Unauthorized", 1},
      {"302", withLength("302 Found", ""), 302, "Found", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server({answer(c.reply)});
    rest::http_client client(testSettings());
    auto request = client.get(rest::uri_builder(server.url("/r")));
    auto response = request->send();
    EXPECT_EQ(response->get_status(), c.status);
    EXPECT_EQ(response->get_message(), c.message);
    EXPECT_EQ(request->attempts(), c.attempts);
    // The server sees one request per attempt, so each retry opens a new connection.
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(c.attempts));
  }
}

// Retries stop at the first success, and the final response's body can still be read. When every
// attempt fails, the last 500 and its body are returned after three attempts.
TEST(HttpClient, ServerErrorBodyStaysReadableAndLaterSuccessEndsRetries) {
  TestServer server({answer(withLength("503 Busy", "wait")), answer(withLength("200 OK", "done"))});
  rest::http_client client(testSettings());
  auto request = client.get(rest::uri_builder(server.url("/r")));
  auto response = request->send();
  EXPECT_EQ(response->get_status(), 200);
  EXPECT_EQ(content(*response), "done");
  EXPECT_EQ(request->attempts(), 2);

  // A new server on the same client shows that a client's earlier request does not carry over its
  // attempt count.
  TestServer failing({answer(withLength("500 Internal Server Error", "details"))});
  auto again = client.get(rest::uri_builder(failing.url("/r")));
  auto last = again->send();
  EXPECT_EQ(last->get_status(), 500);
  EXPECT_EQ(content(*last), "details");
  EXPECT_EQ(again->attempts(), 3);
}

// In the "continue" case the server sends 100 Continue after the head, and the client then sends
// the body. In the "refused" case the server answers 417 without waiting, and the recorded tail is
// only the blank line: the body was never sent.
TEST(HttpClient, ExpectContinueSendsBodyOnlyAfterInterimAnswer) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string recorded_tail;  // what the server saw after the head
  };
  const std::vector<Case> cases = {
      {"continue",
       Reply{{withLength("200 OK", "taken")}, false, "HTTP/1.1 100 Continue\r\n\r\n", false}, 200,
       "\r\n\r\nbody"},
      {"refused", Reply{{withLength("417 Expectation Failed", "")}, false, {}, true}, 417,
       "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server({c.reply});
    auto settings = testSettings();
    // 417 is not a success for the policy, so a single attempt keeps the server from recording a
    // second request.
    settings.default_retry = rest::retry_policy(1, 0ms, 2);
    rest::http_client client(settings);
    auto request = client.post(rest::uri_builder(server.url("/up")));
    request->get_headers()->set_expect_100(true);
    request->write_content([](std::ostream& out) { out << "body"; });
    auto response = request->send();
    EXPECT_EQ(response->get_status(), c.status) << response->get_message();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("expect: 100-Continue\r\n"), std::string::npos);
    // The tail starts at the blank line, so it holds exactly what followed the head.
    const auto tail = requests[0].substr(requests[0].find("\r\n\r\n"));
    EXPECT_EQ(tail, c.recorded_tail);
  }
}

// Binds to port 0 to learn a free port and closes the socket without listening. Nothing listens
// there unless another process takes the port in the meantime.
std::uint16_t unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(HttpClient, RefusedPortGivesExactTextAfterThreeAttempts) {
  const auto port = std::to_string(unusedPort());
  rest::http_client client(testSettings());
  auto request = client.get(rest::uri_builder("http://127.0.0.1:" + port + "/x"));
  auto response = request->send();
  EXPECT_EQ(response->get_status(), -1);
  EXPECT_EQ(response->get_message(),
            "Connection failed: cannot connect socket for endpoint: "
            "127.0.0.1:" +
                port + " Error: Connection refused (111)");
  // After a connect failure the response asks for the connection to be closed.
  EXPECT_TRUE(response->close_connection());
  EXPECT_EQ(request->attempts(), 3);
}

// Each of the three attempts waits the full 150 ms for a server that reads but never answers.
TEST(HttpClient, SilentServerEndsAtReadTimeout) {
  // A silent server is a time-out naming the limit and the address, not an end of file.
  TestServer server({Reply{{}, true, {}, false}});
  rest::http_client client(testSettings());
  client.set_read_timeout(150ms);
  auto request = client.get(rest::uri_builder(server.url("/slow")));
  auto response = request->send();
  EXPECT_EQ(response->get_status(), -1);
  EXPECT_EQ(response->get_message(),
            "Network error: Timed out after 150 ms waiting for a response from 127.0.0.1:" +
                std::to_string(server.port()));
  EXPECT_EQ(request->attempts(), 3);
}

TEST(HttpClient, CancelEndsARequestInFlightAtOnce) {
  // The server has the request and stays silent; the read time-out is far away. A cancel from
  // another thread ends the attempt at once and no further attempt follows.
  ::signal(SIGPIPE, SIG_IGN);  // the TLS server's close_notify may meet the closed socket
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    TestServer server({Reply{{}, true, {}, false}}, tls ? "server" : "");
    rest::http_client client(testSettings());
    // The 60 s time-out is far beyond the 30 s bound checked below, so only the cancel can end the
    // send within that bound.
    client.set_read_timeout(std::chrono::milliseconds(60s));
    auto request = client.get(rest::uri_builder(server.url("/slow")));
    auto token = std::make_shared<rest::cancel_token>();
    request->set_cancel_token(token);
    std::thread canceller([&] {
      // The wait is bounded, so the test still finishes if the server never records the request.
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (server.requests().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
      token->cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    auto response = request->send();
    canceller.join();
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(response->get_status(), -1);
    EXPECT_EQ(response->get_message(), rest::cancelled_text);
    EXPECT_EQ(request->attempts(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the read time-out ended it";
    // A cancelled token ends later requests before they connect.
    auto later = client.get(rest::uri_builder(server.url("/later")));
    later->set_cancel_token(token);
    EXPECT_EQ(later->send()->get_message(), rest::cancelled_text);
    // With the token already cancelled, send returns before any attempt, so the count stays 0.
    EXPECT_EQ(later->attempts(), 0);
  }
}

// Each certificate fails verification with its own X509 code, and the message wraps the formatted
// verify error. The handshake fails, so no request bytes are written.
TEST(HttpClient, CertificateFailuresGiveVerificationText) {
  struct Case {
    const char* cert;
    long code;
  };
  for (const auto& c : {Case{"expired", X509_V_ERR_CERT_HAS_EXPIRED},
                        Case{"wrongname", X509_V_ERR_HOSTNAME_MISMATCH},
                        Case{"selfsigned", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT}}) {
    SCOPED_TRACE(c.cert);
    TestServer server({answer(withLength("200 OK", "secret"))}, c.cert);
    rest::http_client client(testSettings());
    auto request = client.get(rest::uri_builder(server.url("/")));
    auto response = request->send();
    EXPECT_EQ(response->get_status(), -1);
    EXPECT_EQ(response->get_message(),
              "SSL error: " + SSLhelper::format_cert_verify_error(
                                  "Failed to validate host certificate", c.code));
    EXPECT_TRUE(server.requests().empty());  // no request bytes ever reached the server
  }
}

// allow_selfsigned_cert accepts the self-signed certificate, but not a wrong name or an expired
// one. Turning off verify_hostname accepts the wrong name.
TEST(HttpClient, RelaxedVerificationSettingsAcceptOnlyWhatTheyRelax) {
  struct Case {
    const char* cert;
    bool verify_hostname;
    bool allow_selfsigned;
    int status;
  };
  for (const auto& c : {Case{"selfsigned", true, true, 200}, Case{"wrongname", false, false, 200},
                        Case{"wrongname", true, true, -1}, Case{"expired", true, true, -1}}) {
    SCOPED_TRACE(std::string(c.cert) + (c.verify_hostname ? " verify" : "") +
                 (c.allow_selfsigned ? " selfsigned-ok" : ""));
    TestServer server({answer(withLength("200 OK", "x"))}, c.cert);
    auto settings = testSettings();
    settings.tls.verify_hostname = c.verify_hostname;
    settings.tls.allow_selfsigned_cert = c.allow_selfsigned;
    rest::http_client client(settings);
    auto response = client.get(rest::uri_builder(server.url("/")))->send();
    EXPECT_EQ(response->get_status(), c.status) << response->get_message();
  }
}

// The bundle holds only the self-signed certificate, so the server's chain has no trusted root.
// Only the message prefix is checked.
TEST(HttpClient, UntrustedCaIsRefused) {
  TestServer server({answer(withLength("200 OK", "x"))}, "server");
  auto settings = testSettings();
  settings.tls.ca_bundle = kCerts + "/selfsigned.pem";  // trusts something else only
  rest::http_client client(settings);
  auto response = client.get(rest::uri_builder(server.url("/")))->send();
  EXPECT_EQ(response->get_status(), -1);
  EXPECT_EQ(response->get_message().rfind("SSL error: Failed to validate host certificate", 0), 0u)
      << response->get_message();
}

// A plain target through the proxy is requested in absolute form, with the space encoded. Port 9
// is never contacted, since the proxy answers. Resetting to a null proxy sends later requests
// directly, so the proxy's count stays 1.
TEST(HttpClient, ProxyAbsoluteFormForPlainTarget) {
  TestServer proxy({answer(withLength("200 OK", "via proxy"))});
  rest::http_client client(testSettings());
  auto p = std::make_shared<rest::http_proxy>(
      rest::http_proxy::from_spec("127.0.0.1:" + std::to_string(proxy.port())));
  client.reset_proxy(p);
  auto response = client.get(rest::uri_builder("http://127.0.0.1:9/a b"))->send();
  ASSERT_EQ(response->get_status(), 200) << response->get_message();
  EXPECT_EQ(content(*response), "via proxy");
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(
      requests[0],
      "GET http://127.0.0.1:9/a%20b HTTP/1.1\r\nconnection: Close\r\nhost: 127.0.0.1:9\r\n\r\n");

  std::shared_ptr<rest::http_proxy> none;
  client.reset_proxy(none);
  TestServer direct({answer(withLength("200 OK", "direct"))});
  auto direct_response = client.get(rest::uri_builder(direct.url("/")))->send();
  EXPECT_EQ(content(*direct_response), "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// The proxy answers the CONNECT by relaying to the TLS target, and the client then runs TLS and
// the POST through that tunnel. Here the CONNECT's Host header carries no port, while the proxy
// made from a spec below expects one.
TEST(HttpClient, ProxyTunnelForSecureTarget) {
  TestServer target(
      {answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nsafe\r\n0\r\n\r\n")},
      "server");
  // The "unused" reply is never sent, because a CONNECT is diverted to the tunnel first.
  TestServer proxy({answer("unused")}, {}, target.port());
  rest::http_client client(testSettings());
  auto p = std::make_shared<rest::http_proxy>(
      rest::uri_builder("http://127.0.0.1:" + std::to_string(proxy.port())));
  client.reset_proxy(p);
  auto request = client.post(rest::uri_builder(target.url("/stats")));
  request->write_content([](std::ostream& out) { out << "x"; });
  auto response = request->send();
  ASSERT_EQ(response->get_status(), 200) << response->get_message();
  EXPECT_EQ(content(*response), "safe");
  const std::string hostport = "127.0.0.1:" + std::to_string(target.port());
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0], "CONNECT " + hostport + " HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0],
            "POST /stats HTTP/1.1\r\nconnection: Close\r\ncontent-length: 1\r\nhost: "
            "127.0.0.1\r\n\r\nx");
}

// A 407 to the CONNECT comes back as the response status. It is not a success, so each of the
// three attempts sends its own CONNECT.
TEST(HttpClient, ProxyRefusingTunnelIsRetriedAndReturned) {
  TestServer proxy({answer(withLength("407 Proxy Authentication Required", ""))});
  rest::http_client client(testSettings());
  auto p = std::make_shared<rest::http_proxy>(
      rest::http_proxy::from_spec("127.0.0.1:" + std::to_string(proxy.port())));
  client.reset_proxy(p);
  auto request = client.get(rest::uri_builder("https://127.0.0.1:8443/"));
  auto response = request->send();
  EXPECT_EQ(response->get_status(), 407);
  EXPECT_EQ(request->attempts(), 3);
  ASSERT_EQ(proxy.requests().size(), 3u);
  EXPECT_EQ(proxy.requests()[0], "CONNECT 127.0.0.1:8443 HTTP/1.1\r\nhost: 127.0.0.1:8443\r\n\r\n");
}

// from_spec splits host and port at the last colon and also accepts a leading scheme. A missing or
// empty port, an empty host or a non-numeric port throws.
TEST(HttpClient, ProxySpecSplitsAtLastColon) {
  EXPECT_EQ(rest::http_proxy::from_spec("proxy.example:3128").get_uri().host(), "proxy.example");
  EXPECT_EQ(rest::http_proxy::from_spec("proxy.example:3128").get_uri().port(), 3128);
  EXPECT_EQ(rest::http_proxy::from_spec("http://p:8080").get_uri().port(), 8080);
  for (const char* bad : {"noport", "host:", ":80", "host:x1"}) {
    SCOPED_TRACE(bad);
    EXPECT_ANY_THROW((void)rest::http_proxy::from_spec(bad));
  }
}

// The test expects one recorded delay per failing status and none for a success, which sets
// remaining to 0. The delays start at 0, then the initial delay, then that delay times the factor
// again and again: (5, 10ms, 3) gives 0, 10, 30, 90, 270.
TEST(RetryPolicy, DelaysAndSuccessRule) {
  struct Case {
    rest::retry_policy policy;
    int failures;  // failing statuses before a success (or all of them)
    std::vector<long long> delays;
    int remaining_after;
  };
  std::vector<Case> cases;
  cases.push_back({rest::retry_policy(), 3, {0, 100, 200}, 0});  // the defaults
  cases.push_back({rest::retry_policy(5, 10ms, 3), 5, {0, 10, 30, 90, 270}, 0});
  cases.push_back({rest::retry_policy(), 1, {0}, 0});  // success on the second attempt
  for (auto& c : cases) {
    std::vector<long long> seen;
    // The sleeper is replaced, so no real time passes and each delay is recorded.
    c.policy.set_sleeper([&seen](std::chrono::milliseconds d) { seen.push_back(d.count()); });
    // reset restores the full count of attempts before the loop uses them up.
    c.policy.reset();
    int attempts = 0;
    while (c.policy.remaining() > 0) {
      c.policy.on_attempt(attempts++ < c.failures ? 500 : 200);
    }
    EXPECT_EQ(seen, c.delays);
    EXPECT_EQ(c.policy.remaining(), c.remaining_after);
  }

  // A request's policy sleeps between attempts as its client's policy says.
  TestServer server({answer(withLength("500 Internal Server Error", ""))});
  auto settings = testSettings();
  std::vector<long long> slept;
  settings.default_retry = rest::retry_policy();
  // The sleeper set on the client's default policy goes into the request's policy, so three
  // failing attempts record the default delays 0, 100, 200.
  settings.default_retry.set_sleeper(
      [&slept](std::chrono::milliseconds d) { slept.push_back(d.count()); });
  rest::http_client client(settings);
  auto response = client.get(rest::uri_builder(server.url("/")))->send();
  EXPECT_EQ(response->get_status(), 500);
  EXPECT_EQ(slept, (std::vector<long long>{0, 100, 200}));

  struct Status {
    int status;
    bool success;
  };
  // -1 and 400, 403 and 500 count as failures. The 1xx to 3xx codes listed, and 401 and 404, count
  // as success.
  for (const auto& s : {Status{-1, false}, Status{100, true}, Status{200, true}, Status{399, true},
                        Status{400, false}, Status{401, true}, Status{403, false},
                        Status{404, true}, Status{500, false}}) {
    EXPECT_EQ(rest::retry_policy::is_success(s.status), s.success) << s.status;
  }
}

}  // namespace
