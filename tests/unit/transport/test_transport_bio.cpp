// The TCP transport BIO (ctrl commands, retry flags, destroy with and without draining) and
// the readiness waits on transport BIOs. Everything runs over loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/common.hpp"
#include "runtime/sockstuf.hpp"
#include "bio_read_to_end.hpp"
#include "transport/transport_bio.hpp"

namespace {

struct TcpPair {
  int client = -1;  // our side (non-blocking)
  int server = -1;  // the peer (blocking)
  ~TcpPair() {
    if (client >= 0) {
      close(client);
    }
    if (server >= 0) {
      close(server);
    }
  }
  // Hands the client socket over (to a BIO that owns it).
  int releaseClient() {
    const int s = client;
    client = -1;
    return s;
  }
};

// A connected loopback TCP pair.
void makeTcpPair(TcpPair& p) {
  const int lsn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lsn, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lsn, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lsn, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(lsn, reinterpret_cast<sockaddr*>(&a), &len), 0);
  p.client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(p.client, 0);
  ASSERT_EQ(connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  p.server = accept(lsn, nullptr, nullptr);
  close(lsn);
  ASSERT_GE(p.server, 0);
  ASSERT_EQ(SetSockBlocking(p.client, 0), 0);
}

bool isOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// ---------------------------------------------------------------------------------------------
// Method and kind

TEST(TransportBio, MethodIsCreatedOnceAndRecognised) {
  const BIO_METHOD* m = BIO_s_tcptransp();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(BIO_s_tcptransp(), m);

  // Concurrent first users all see the same method.
  const BIO_METHOD* seen[4] = {};
  std::thread t[4];
  for (int i = 0; i < 4; ++i) {
    t[i] = std::thread([&seen, i] { seen[i] = BIO_s_tcptransp(); });
  }
  for (auto& th : t) {
    th.join();
  }
  for (const BIO_METHOD* s : seen) {
    EXPECT_EQ(s, m);
  }

  BioPtr tcp(BIO_new_tcptrans(-1, 0));
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(transport_bio_kind(tcp.get()), TRANSPORT_BIO_TCP);
  EXPECT_STREQ(BIO_method_name(tcp.get()), "tcp_transport");
  BioPtr mem(BIO_new(BIO_s_mem()));
  EXPECT_EQ(transport_bio_kind(mem.get()), 0);
  EXPECT_EQ(transport_bio_kind(nullptr), 0);
  // Our type index is our own: it never collides with a type of the library.
  EXPECT_NE(BIO_method_type(tcp.get()), BIO_TYPE_SOCKET);
  EXPECT_NE(BIO_method_type(tcp.get()), BIO_TYPE_DGRAM);
  EXPECT_NE(BIO_method_type(tcp.get()), 1301);
}

// ---------------------------------------------------------------------------------------------
// ctrl

TEST(TransportBio, CtrlCommands) {
  TcpPair p;
  ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
  BioPtr bio(BIO_new_tcptrans(p.client, 0));
  ASSERT_NE(bio, nullptr);
  BioPtr blank(BIO_new(BIO_s_tcptransp()));  // never given a socket
  ASSERT_NE(blank, nullptr);

  ASSERT_EQ(send(p.server, "hello", 5, 0), 5);
  ASSERT_EQ(SockRcvWait(p.client, 5000), 0);

  struct Case {
    const char* name;
    BIO* bio;
    int cmd;
    long num;
    long expected;
  };
  const Case cases[] = {
      {"get-close on a non-owning BIO", bio.get(), BIO_CTRL_GET_CLOSE, 0, 0},
      {"flush", bio.get(), BIO_CTRL_FLUSH, 0, 1},
      {"dup", bio.get(), BIO_CTRL_DUP, 0, 1},
      {"pending counts readable bytes", bio.get(), BIO_CTRL_PENDING, 0, 5},
      {"pending uninitialised", blank.get(), BIO_CTRL_PENDING, 0, -1},
      {"get-fd uninitialised", blank.get(), BIO_C_GET_FD, 0, -1},
      {"unknown command", bio.get(), BIO_CTRL_EOF, 0, 0},
      {"unknown command (kernel TLS query)", bio.get(), BIO_CTRL_GET_KTLS_SEND, 0, 0},
      {"info", bio.get(), BIO_CTRL_INFO, 0, 0},
      {"set-close returns 1", bio.get(), BIO_CTRL_SET_CLOSE, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BIO_ctrl(c.bio, c.cmd, c.num, nullptr), c.expected);
  }

  // get-fd also stores through the pointer, as the library's own socket BIOs do.
  int fd = -7;
  EXPECT_EQ(BIO_get_fd(bio.get(), &fd), p.client);
  EXPECT_EQ(fd, p.client);
  EXPECT_EQ(BIO_get_fd(bio.get(), nullptr), p.client);

  // set-close changes what get-close says.
  EXPECT_EQ(BIO_set_close(bio.get(), BIO_CLOSE), 1);
  EXPECT_EQ(BIO_get_close(bio.get()), BIO_CLOSE);
  EXPECT_EQ(BIO_set_close(bio.get(), BIO_NOCLOSE), 1);
  EXPECT_EQ(BIO_get_close(bio.get()), BIO_NOCLOSE);
}

TEST(TransportBio, SetFdReleasesTheOldSocketOnlyWhenOwned) {
  struct Case {
    const char* name;
    int closeFlag;
    bool oldStaysOpen;
  };
  const Case cases[] = {
      {"owned socket is closed", 1, false},
      {"borrowed socket is left alone", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
    const int old = c.closeFlag != 0 ? p.releaseClient() : p.client;
    BioPtr bio(BIO_new_tcptrans(old, c.closeFlag));
    ASSERT_NE(bio, nullptr);
    BIO_set_flags(bio.get(), BIO_FLAGS_TRANSPORT_NO_DRAIN);
    int fresh = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fresh, 0);
    EXPECT_EQ(BIO_set_fd(bio.get(), fresh, BIO_NOCLOSE), 1);
    EXPECT_EQ(isOpen(old), c.oldStaysOpen);
    EXPECT_EQ(BIO_get_fd(bio.get(), nullptr), fresh);
    EXPECT_EQ(BIO_get_close(bio.get()), BIO_NOCLOSE);
    bio.reset();
    EXPECT_TRUE(isOpen(fresh));  // the new socket was not owned
    close(fresh);
  }
}

// ---------------------------------------------------------------------------------------------
// Read and write: retry flags

TEST(TransportBio, RetryFlagsOnlyForTransientErrors) {
  enum class Op { Read, Write };
  struct Case {
    const char* name;
    Op op;
    // Prepares the pair; returns the socket the BIO is to use.
    std::function<int(TcpPair&)> setup;
    int expectSign;  // -1 negative, 0 zero, 1 positive
    bool retry;
  };
  auto nothing = [](TcpPair& p) { return p.client; };
  const Case cases[] = {
      {"read with nothing to read", Op::Read, nothing, -1, true},
      {"read with data", Op::Read,
       [](TcpPair& p) {
         EXPECT_EQ(send(p.server, "abc", 3, 0), 3);
         EXPECT_EQ(SockRcvWait(p.client, 5000), 0);
         return p.client;
       },
       1, false},
      {"read at end of stream", Op::Read,
       [](TcpPair& p) {
         shutdown(p.server, SHUT_WR);
         EXPECT_EQ(SockRcvWait(p.client, 5000), 0);
         return p.client;
       },
       0, false},
      {"read on a socket that is not connected", Op::Read,
       [](TcpPair& p) {
         close(p.client);
         p.client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
         return p.client;
       },
       -1, false},
      {"write with room", Op::Write, nothing, 1, false},
      {"write into a full send buffer", Op::Write,
       [](TcpPair& p) {
         const int small = 4096;
         setsockopt(p.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
         setsockopt(p.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
         static char chunk[65536];
         while (send(p.client, chunk, sizeof chunk, MSG_NOSIGNAL) > 0) {
         }
         return p.client;
       },
       -1, true},
      {"write on a socket that is not connected", Op::Write,
       [](TcpPair& p) {
         close(p.client);
         p.client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
         return p.client;
       },
       -1, false},
      {"write after the peer reset the connection", Op::Write,
       [](TcpPair& p) {
         linger l{1, 0};
         setsockopt(p.server, SOL_SOCKET, SO_LINGER, &l, sizeof l);
         close(p.server);
         p.server = -1;
         EXPECT_EQ(SockRcvWait(p.client, 5000), 0);
         return p.client;
       },
       -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
    const int sock = c.setup(p);
    BioPtr bio(BIO_new_tcptrans(sock, 0));
    ASSERT_NE(bio, nullptr);
    char buf[64] = "payload";
    const int n =
        c.op == Op::Read ? BIO_read(bio.get(), buf, sizeof buf) : BIO_write(bio.get(), buf, 7);
    EXPECT_EQ((n > 0) - (n < 0), c.expectSign) << "result " << n;
    EXPECT_EQ(BIO_should_retry(bio.get()) != 0, c.retry);
    if (c.retry) {
      EXPECT_EQ(BIO_should_read(bio.get()) != 0, c.op == Op::Read);
      EXPECT_EQ(BIO_should_write(bio.get()) != 0, c.op == Op::Write);
    }
  }
}

TEST(TransportBio, PutsWritesTheWholeString) {
  TcpPair p;
  ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
  BioPtr bio(BIO_new_tcptrans(p.client, 0));
  ASSERT_EQ(BIO_puts(bio.get(), "line one\n"), 9);
  char buf[16] = {};
  ASSERT_EQ(recv(p.server, buf, sizeof buf, 0), 9);
  EXPECT_STREQ(buf, "line one\n");
  // And a read through the BIO gets what the peer sent.
  ASSERT_EQ(send(p.server, "xyz", 3, 0), 3);
  ASSERT_EQ(BioRecvWait(bio.get(), 5000), 0);
  char in[8] = {};
  EXPECT_EQ(BIO_read(bio.get(), in, sizeof in), 3);
  EXPECT_STREQ(in, "xyz");
}

// ---------------------------------------------------------------------------------------------
// Destroy

// What the peer sees when our side goes away while unread data of the peer is still queued.
enum class PeerSees { Reset, OrderlyClose, StillOpen };

PeerSees peerView(int server) {
  if (SockRcvWait(server, 5000) != 0) {
    return PeerSees::StillOpen;
  }
  char b[16];
  const ssize_t n = recv(server, b, sizeof b, MSG_DONTWAIT);
  if (n == 0) {
    return PeerSees::OrderlyClose;
  }
  if (n < 0 && errno == ECONNRESET) {
    return PeerSees::Reset;
  }
  return PeerSees::StillOpen;
}

class TransportBioDestroy : public ::testing::Test {
 protected:
  void SetUp() override {
    SockLingerTimings t;
    t.pollMs = 10;
    t.drainLimitMs = 2000;
    t.threadWaitMs = 2000;
    SockSetLingerTimings(&t);
    ASSERT_EQ(SockInitialize(), 1);
  }
  void TearDown() override {
    SockFinalize();
    SockSetLingerTimings(nullptr);
  }
};

TEST_F(TransportBioDestroy, DrainsOrClosesAtOnceAsAsked) {
  struct Case {
    const char* name;
    int closeFlag;
    bool noDrain;
    PeerSees expected;
  };
  const Case cases[] = {
      {"owned, no-drain: closed at once (unread data resets)", 1, true, PeerSees::Reset},
      {"owned: half-closed and drained", 1, false, PeerSees::OrderlyClose},
      {"not owned: left open", 0, false, PeerSees::StillOpen},
      {"not owned, no-drain flag: still left open", 0, true, PeerSees::StillOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
    // Data of the peer that our side never reads.
    ASSERT_EQ(send(p.server, "unread", 6, 0), 6);
    ASSERT_EQ(SockRcvWait(p.client, 5000), 0);
    const int sock = c.closeFlag != 0 ? p.releaseClient() : p.client;
    BIO* bio = BIO_new_tcptrans(sock, c.closeFlag);
    ASSERT_NE(bio, nullptr);
    if (c.noDrain) {
      BIO_set_flags(bio, BIO_FLAGS_TRANSPORT_NO_DRAIN);
    }
    BIO_free(bio);
    if (c.expected == PeerSees::StillOpen) {
      // Nothing reached the peer, and our side can still talk.
      pollfd pf{p.server, POLLIN, 0};
      EXPECT_EQ(poll(&pf, 1, 0), 0);
      EXPECT_EQ(send(sock, "x", 1, MSG_NOSIGNAL), 1);
      continue;
    }
    EXPECT_EQ(peerView(p.server), c.expected);
    if (c.expected == PeerSees::OrderlyClose) {
      // The lingering side keeps reading what the peer still sends, so late data causes no
      // reset; once the peer closes too, the socket is closed.
      EXPECT_EQ(SockLingeringCount(), 1);
      EXPECT_EQ(send(p.server, "late", 4, MSG_NOSIGNAL), 4);
      close(p.server);
      p.server = -1;
      for (int i = 0; i < 500 && SockLingeringCount() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(SockLingeringCount(), 0);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Readiness waits and blocking mode

TEST(TransportBioWait, ReadyTimedOutAndRefused) {
  TcpPair p;
  ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
  BioPtr tcp(BIO_new_tcptrans(p.client, 0));
  BioPtr mem(BIO_new(BIO_s_mem()));
  BioPtr blank(BIO_new(BIO_s_tcptransp()));

  // Nothing to read yet: a short wait times out; writable at once.
  EXPECT_EQ(BioRecvWait(tcp.get(), 20), 1);
  EXPECT_EQ(BioSendWait(tcp.get(), 0), 0);
  EXPECT_EQ(BioSendWait(tcp.get(), -1), 0);

  // Data arriving while a reader waits without a limit wakes it.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(send(p.server, "q", 1, 0), 1);
  });
  EXPECT_EQ(BioRecvWait(tcp.get(), -1), 0);
  writer.join();

  struct Refused {
    const char* name;
    BIO* bio;
  };
  const Refused refused[] = {
      {"memory BIO", mem.get()}, {"null", nullptr}, {"transport BIO without socket", blank.get()}};
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    errno = 0;
    EXPECT_EQ(BioAbortWaits(r.bio), -1);
    EXPECT_EQ(GetErrorNum(ERRNUM_CAT_SOCKET), ERRNUM_SOCKET_BASE + EINVAL);
    errno = 0;
    EXPECT_EQ(BioRecvWait(r.bio, 10), -1);
    EXPECT_EQ(GetErrorNum(ERRNUM_CAT_SOCKET), ERRNUM_SOCKET_BASE + EINVAL);
    errno = 0;
    EXPECT_EQ(BioSendWait(r.bio, 10), -1);
    EXPECT_EQ(GetErrorNum(ERRNUM_CAT_SOCKET), ERRNUM_SOCKET_BASE + EINVAL);
    errno = 0;
    EXPECT_EQ(BioSetBlocking(r.bio, 1), -1);
    EXPECT_EQ(GetErrorNum(ERRNUM_CAT_SOCKET), ERRNUM_SOCKET_BASE + EINVAL);
  }
}

// Aborting the waits shuts the socket down: a reader blocked without a limit wakes and reads
// the end of the stream (a closing channel cuts a TLS handshake short this way).
TEST(TransportBioWait, AbortEndsABlockedWait) {
  TcpPair p;
  ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
  BioPtr tcp(BIO_new_tcptrans(p.client, 0));
  std::atomic<bool> aborted{false};
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    aborted = true;
    EXPECT_EQ(BioAbortWaits(tcp.get()), 0);
  });
  EXPECT_EQ(BioRecvWait(tcp.get(), -1), 0);
  aborter.join();
  EXPECT_TRUE(aborted.load()) << "the wait ended before the abort";
  char c = 0;
  EXPECT_EQ(BIO_read(tcp.get(), &c, 1), 0);
}

// ---------------------------------------------------------------------------------------------
// The read buffer

using ferrybox::test::readToEnd;

TEST(TransportBioReadBuffer, SmallReadsAreServedFromOneSocketRead) {
  TcpPair p;
  ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
  BioPtr bio(BIO_new_tcptrans(p.client, 0));
  ASSERT_EQ(BioSetReadBuffering(bio.get(), 1), 0);
  std::string sent(100, '\0');
  for (size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<char>(i * 3);
  }
  ASSERT_EQ(send(p.server, sent.data(), sent.size(), 0), 100);
  ASSERT_EQ(SockRcvWait(p.client, 5000), 0);

  // A TLS record header's worth: the one socket read took everything that was there.
  char buf[128];
  ASSERT_EQ(BIO_read(bio.get(), buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), sent.substr(0, 5));
  EXPECT_EQ(BioReadBuffered(bio.get()), 95);
  EXPECT_EQ(BIO_pending(bio.get()), 95);
  // The socket itself is empty now, yet the BIO is readable.
  EXPECT_EQ(SockRcvWait(p.client, 0), 1);
  EXPECT_EQ(BioRecvWait(bio.get(), 0), 0);
  // Switching off would lose the buffered bytes: refused.
  EXPECT_EQ(BioSetReadBuffering(bio.get(), 0), -1);

  // The rest comes in order, then "nothing yet" as the socket says it.
  std::string rest;
  int n = 0;
  while ((n = BIO_read(bio.get(), buf, 7)) > 0) {
    rest.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(rest, sent.substr(5));
  EXPECT_EQ(n, -1);
  EXPECT_NE(BIO_should_retry(bio.get()), 0);
  EXPECT_NE(BIO_should_read(bio.get()), 0);
  EXPECT_EQ(BioReadBuffered(bio.get()), 0);
  EXPECT_EQ(BioSetReadBuffering(bio.get(), 0), 0);

  // Other BIOs have no read buffer.
  BioPtr mem(BIO_new(BIO_s_mem()));
  errno = 0;
  EXPECT_EQ(BioSetReadBuffering(mem.get(), 1), -1);
  EXPECT_EQ(GetErrorNum(ERRNUM_CAT_SOCKET), ERRNUM_SOCKET_BASE + EINVAL);
  EXPECT_EQ(BioReadBuffered(mem.get()), 0);
}

TEST(TransportBioReadBuffer, EveryByteOnceAndInOrderWhateverTheReadSizes) {
  // Read sizes: TLS record headers and bodies, single bytes, and reads larger than the buffer
  // (those go straight to the socket once the buffer is empty).
  const std::vector<std::vector<int>> patterns = {
      {5, 16389}, {1}, {5, 300000}, {4096, 3, 131072, 131073}};
  std::string sent(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  }
  for (const auto& sizes : patterns) {
    SCOPED_TRACE(testing::Message() << "first read size " << sizes.front());
    TcpPair p;
    ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
    BioPtr bio(BIO_new_tcptrans(p.client, 0));
    ASSERT_EQ(BioSetReadBuffering(bio.get(), 1), 0);
    std::thread writer([&] {
      // Pieces of uneven sizes, then the end of the stream.
      size_t at = 0;
      for (size_t k = 1; at < sent.size(); ++k) {
        const size_t piece = std::min(sent.size() - at, (k * 7919) % 70000 + 1);
        ASSERT_EQ(send(p.server, sent.data() + at, piece, MSG_NOSIGNAL),
                  static_cast<ssize_t>(piece));
        at += piece;
      }
      shutdown(p.server, SHUT_WR);
    });
    std::string got;
    EXPECT_TRUE(readToEnd(bio.get(), sizes, got));
    writer.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    // The end of the stream stays the end.
    char b;
    EXPECT_EQ(BIO_read(bio.get(), &b, 1), 0);
  }
}

TEST(TransportBioWait, SetBlockingSwitchesTheSocket) {
  TcpPair p;
  ASSERT_NO_FATAL_FAILURE(makeTcpPair(p));
  BioPtr tcp(BIO_new_tcptrans(p.client, 0));
  EXPECT_EQ(BioSetBlocking(tcp.get(), 1), 0);
  EXPECT_EQ(fcntl(p.client, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(BioSetBlocking(tcp.get(), 0), 0);
  EXPECT_NE(fcntl(p.client, F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
