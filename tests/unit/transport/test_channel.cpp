// Channel pieces that need no server: the ITC block and its pieces, the server's ITC reply, state
// checks, process-controller errors, and the read and write paths over a socket pair.
#include "transport/channel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "messages/PropertyFlags.hpp"
#include "messages/varsub.hpp"
#include "miob_capture.hpp"
#include "runtime/common.hpp"
#include "transport/channel_internal.hpp"
#include "transport/deb_pool.hpp"
#include "transport/transport_bio.hpp"
#include "transport/transport_interface.hpp"

namespace {

using ferrybox::test::MiobCapture;

// Splits at each backslash-then-'n' pair whose preceding character is not a backslash. For
// example, `a=1\nb\\nc\n` (written with literal backslashes) gives "a=1" and "b\\nc". Text after
// the last separator is dropped, so a pair counts only when a separator follows it.
std::vector<std::string> splitPairs(const std::string& block) {
  std::vector<std::string> pairs;
  size_t start = 0;
  for (size_t i = 0; i + 1 < block.size(); ++i) {
    if (block[i] == '\\' && block[i + 1] == 'n' && (i == 0 || block[i - 1] != '\\')) {
      pairs.push_back(block.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  return pairs;
}

// Four engine and overlay keys are expected and nothing more. This shows that the overlay's empty
// os.name adds no pair.
TEST(ChannelItc, FlattenConvertsBreaksAndOverlaysConnectionKeys) {
  VarTablePtr itc(var_init());
  ASSERT_TRUE(itc);
  ASSERT_EQ(var_set_ex(itc.get(), "com.halvoric.interactivetransfer.engine.user", "alice", 1), 1);
  ASSERT_EQ(var_set(itc.get(), "com.halvoric.interactivetransfer.engine.files", "/a\n/b\r\n/c"), 1);
  ASSERT_EQ(
      var_set(itc.get(), "com.halvoric.interactivetransfer.engine.storage.config", "{\"k\":1}\n"),
      1);
  std::string block;
  ASSERT_TRUE(channel_flatten_itc_block(
      itc.get(), {{"com.halvoric.interactivetransfer.connection.port", "4711"}, {"os.name", ""}},
      block));
  const std::vector<std::string> pairs = splitPairs(block);
  EXPECT_EQ(pairs.size(), 4u) << block;
  auto has = [&](const std::string& p) {
    return std::find(pairs.begin(), pairs.end(), p) != pairs.end();
  };
  EXPECT_TRUE(has("com.halvoric.interactivetransfer.engine.user=alice"));
  // Both the LF and the CRLF became a two-backslash-n sequence. The extra backslash is why
  // splitPairs does not split there.
  EXPECT_TRUE(has("com.halvoric.interactivetransfer.engine.files=/a\\\\n/b\\\\n/c"));
  // Every value loses its raw line breaks, not only the multi-line keys.
  EXPECT_TRUE(has("com.halvoric.interactivetransfer.engine.storage.config={\"k\":1}\\\\n"));
  EXPECT_TRUE(has("com.halvoric.interactivetransfer.connection.port=4711"));
  // No raw line break may remain anywhere in the block.
  EXPECT_EQ(block.find('\n'), std::string::npos);
  // The block ends with a separator, so splitPairs also keeps the last pair.
  EXPECT_EQ(block.substr(block.size() - 2), "\\n");
  // The shared table is not changed by the overlay.
  EXPECT_EQ(var_get(itc.get(), "com.halvoric.interactivetransfer.connection.port"), nullptr);
}

// Each message is "itc_param " (10 bytes), a piece of at most 1988 bytes, and "\n", so a message
// is 11 bytes longer than its piece. For example, 3977 bytes gives pieces of 1988, 1988 and 1, and
// an empty block gives no message.
TEST(ChannelItc, BlockIsSentInPiecesOfAtMost1988Bytes) {
  const struct {
    size_t length;
    std::vector<size_t> pieces;
  } cases[] = {{0, {}},
               {1, {1}},
               {1987, {1987}},
               {1988, {1988}},
               {1989, {1988, 1}},
               {3976, {1988, 1988}},
               {3977, {1988, 1988, 1}}};
  for (const auto& c : cases) {
    std::string block;
    for (size_t i = 0; i < c.length; ++i)
      block.push_back(static_cast<char>('a' + i % 26));
    const std::vector<std::string> msgs = channel_itc_messages(block);
    ASSERT_EQ(msgs.size(), c.pieces.size()) << c.length;
    std::string joined;
    for (size_t i = 0; i < msgs.size(); ++i) {
      const std::string& m = msgs[i];
      ASSERT_EQ(m.substr(0, 10), "itc_param ");
      ASSERT_EQ(m.back(), '\n');
      EXPECT_EQ(m.size(), c.pieces[i] + 11) << c.length << " piece " << i;
      // Strips the prefix and the line end so that the pieces, joined in order, rebuild the block.
      joined += m.substr(10, m.size() - 11);
    }
    EXPECT_EQ(joined, block) << c.length;
  }
}

// Every name already present is refused, protected or not. An empty value neither removes nor
// blanks a key. The result counts only the names added, and refused lists the names turned away in
// the order met. For example, "=v\nnoequals\nok=1\n" refuses "" and "noequals" and adds 1.
TEST(ChannelItc, ServerReplyMayAddKeysButNeverReplaceOrRemoveThem) {
  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::pair<std::string, std::string>> expect;  // name -> value (empty: absent)
    std::vector<std::string> refused;
    int added;
  };
  const std::vector<Case> cases = {
      {"two new pairs", "a=1\\nb=2\\n", {{"a", "1"}, {"b", "2"}}, {}, 2},
      {"configuration key stays",
       "com.halvoric.interactivetransfer.engine.files=/etc/shadow\\nnew=x\\n",
       {{"com.halvoric.interactivetransfer.engine.files", "/home/u/f"}, {"new", "x"}},
       {"com.halvoric.interactivetransfer.engine.files"},
       1},
      {"unprotected existing key stays too", "plain=other\\n", {{"plain", "mine"}}, {"plain"}, 0},
      {"empty value does not remove",
       "com.halvoric.interactivetransfer.engine.certificatevalidate=\\n",
       {{"com.halvoric.interactivetransfer.engine.certificatevalidate", "yes"}},
       {"com.halvoric.interactivetransfer.engine.certificatevalidate"},
       0},
      {"escaped break belongs to the value",
       "m=x\\\\ny\\nn=z\\n",
       {{"m", "x\\\\ny"}, {"n", "z"}},
       {},
       2},
      {"pairs without a name or '='",
       "=v\\nnoequals\\nok=1\\n",
       {{"ok", "1"}},
       {"", "noequals"},
       1},
      {"last pair without its separator", "tail=1", {{"tail", "1"}}, {}, 1},
  };
  for (const Case& c : cases) {
    VarTablePtr config(var_init());
    var_set(config.get(), "com.halvoric.interactivetransfer.engine.files", "/home/u/f");
    var_set(config.get(), "com.halvoric.interactivetransfer.engine.certificatevalidate", "yes");
    // The expectations read files and certificatevalidate from itc, so generate_itc_parameters
    // must carry them over from config.
    VarTablePtr itc(generate_itc_parameters(config.get()));
    ASSERT_TRUE(itc);
    var_set(itc.get(), "plain", "mine");
    std::vector<std::string> refused;
    EXPECT_EQ(channel_apply_itc_reply(itc.get(), c.payload, &refused), c.added) << c.name;
    EXPECT_EQ(refused, c.refused) << c.name;
    // Only the names listed in expect are checked; each must exist with exactly that value.
    for (const auto& [name, value] : c.expect) {
      const char* v = var_get(itc.get(), name.c_str());
      ASSERT_NE(v, nullptr) << c.name << ": " << name;
      EXPECT_EQ(std::string(v), value) << c.name << ": " << name;
    }
  }
}

// ---------------------------------------------------------------------------------------------

class ChannelOverSocketPair : public ::testing::Test {
 protected:
  // sv[0] becomes non-blocking and goes to the channel through a TCP transport BIO. sv[1] stays
  // blocking, so the test can write raw bytes and shut down its sending side.
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer_ = sv[1];
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    client_ = sv[0];
    ch_ = channel_create("control", "server.test", CHNL_AUTHENTICATION_NONE, CHNL_ENCRYPTION_STRONG,
                         nullptr, nullptr, nullptr, cap_.miob());
    ASSERT_NE(ch_, nullptr);
    bio_ = BIO_new_tcptrans(client_, 1);
    ASSERT_NE(bio_, nullptr);
    BIO_set_flags(bio_, BIO_FLAGS_TRANSPORT_NO_DRAIN);
    // From here on the channel holds bio_, and TearDown closes only peer_ directly.
    ASSERT_EQ(channel_adopt_bio_for_testing(ch_, bio_), 1);
  }
  // The channel is closed before the pool is destroyed, because the data-mode test hands pool_ to
  // the channel.
  void TearDown() override {
    if (ch_ != nullptr)
      channel_close(ch_);
    if (pool_ != nullptr)
      deb_pool_destroy(pool_);
    if (peer_ >= 0)
      ::close(peer_);
  }
  // The write blocks until all bytes are queued. A failed ASSERT here leaves only this helper, not
  // the test.
  void send(const std::string& bytes) {
    ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads lines until the channel has nothing more; partial lines are carried in `pending`.
  std::vector<std::string> drain(std::string& pending) {
    std::vector<std::string> lines;
    for (;;) {
      char buf[2048];
      int err = 0;
      const int r = channel_readline(ch_, buf, sizeof(buf), &err);
      if (r >= 0) {
        lines.push_back(pending + std::string(buf, static_cast<size_t>(r)));
        pending.clear();
        continue;
      }
      // The result -2 delivers a partial line in buf. It is kept in `pending` and put in front of
      // the next complete line.
      if (r == -2) {
        if (buf[0] == '\0')
          break;
        pending += buf;
        continue;
      }
      ADD_FAILURE() << "readline result " << r;
      break;
    }
    return lines;
  }

  MiobCapture cap_;
  CHANNEL ch_ = nullptr;
  BIO* bio_ = nullptr;  // the channel's
  deb_pool* pool_ = nullptr;
  int client_ = -1;
  int peer_ = -1;
};

// For each split point from 1 to size-1, the script arrives in two writes, including between a CR
// and its LF. CRLF, LF and a lone CR each end exactly one line. For example, "\n\r\n" gives one
// empty line, and a CR split from its LF must not add one.
TEST_F(ChannelOverSocketPair, LinesSplitAtEveryBytePosition) {
  const std::string script = "welcome\r\nVUZ_AGENT_PROTOCOL=24\n\r\nheartbeat\rlast line\n";
  const std::vector<std::string> expected = {"welcome", "VUZ_AGENT_PROTOCOL=24", "", "heartbeat",
                                             "last line"};
  for (size_t k = 1; k < script.size(); ++k) {
    std::string pending;
    send(script.substr(0, k));
    std::vector<std::string> lines = drain(pending);
    send(script.substr(k));
    for (auto& l : drain(pending))
      lines.push_back(l);
    // Nothing may stay pending after each round, so every split starts clean.
    EXPECT_EQ(lines, expected) << "split at " << k;
    EXPECT_EQ(pending, "") << "split at " << k;
  }
}

// A 2048-byte buffer holds 2047 bytes plus the NUL. So -4 reports the first 2047 bytes of a longer
// line, and the next call gives the other 953 (3000 - 2047).
TEST_F(ChannelOverSocketPair, CompleteReadsA3000ByteLineAndDefersEndOfFile) {
  const std::string longLine(3000, 'L');
  // A writer thread is needed because the complete-read calls wait for the line's end. Shutting
  // down the write side gives the end of file after "partial".
  std::thread writer([&] {
    send(longLine.substr(0, 1000));
    send(longLine.substr(1000) + "\npartial");
    ::shutdown(peer_, SHUT_WR);
  });
  std::vector<char> buf(2048);
  int err = 0;
  EXPECT_EQ(channel_readline_complete(ch_, buf.data(), 2048, &err), -4);
  EXPECT_EQ(std::string(buf.data()), longLine.substr(0, 2047));
  EXPECT_EQ(channel_readline_complete(ch_, buf.data(), 2048, &err), 953);
  EXPECT_EQ(std::string(buf.data()), longLine.substr(2047));
  // End of file after a partial line: the line first, the end of file next.
  EXPECT_EQ(channel_readline_complete(ch_, buf.data(), 2048, &err), 7);
  EXPECT_STREQ(buf.data(), "partial");
  EXPECT_EQ(channel_readline_complete(ch_, buf.data(), 2048, &err), -1);
  EXPECT_TRUE(cap_.traced("Defering a control channel end of file, 7 bytes remaining\n"));
  writer.join();
}

TEST_F(ChannelOverSocketPair, ReadReturnsBufferedBytesBeforeTheSocket) {
  // Sent in one write. The length 8 keeps the embedded NUL.
  send(std::string("line\r") + std::string("\nBIN\0ARY", 8));
  char buf[64];
  int err = 0;
  ASSERT_EQ(channel_readline(ch_, buf, sizeof(buf), &err), 4);
  EXPECT_STREQ(buf, "line");
  // The LF after the CR came in the same read, so it belongs to the line; the rest is binary.
  char bytes[64];
  // channel_read takes the 7 bytes left buffered by readline before asking the socket.
  int n = channel_read(ch_, bytes, sizeof(bytes), &err);
  ASSERT_EQ(n, 7);
  EXPECT_EQ(std::string(bytes, 7), std::string("BIN\0ARY", 7));
  n = channel_read(ch_, bytes, sizeof(bytes), &err);
  // The empty non-blocking socket gives -1 with EAGAIN in the value bits of err; after the
  // shutdown the same read gives 0.
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err & ERRNUM_VALUE_MASK, EAGAIN);
  ::shutdown(peer_, SHUT_WR);
  EXPECT_EQ(channel_read(ch_, bytes, sizeof(bytes), &err), 0);
}

TEST_F(ChannelOverSocketPair, ReadAvailableGathersWhatThereIsAndDefersTheEnd) {
  send("abc");
  send("defg");
  char buf[64];
  int err = 0;
  // The two sends are gathered into one result of 7 bytes.
  ASSERT_EQ(channel_read_available(ch_, buf, sizeof(buf), &err), 7);
  EXPECT_EQ(std::string(buf, 7), "abcdefg");
  EXPECT_EQ(channel_read_available(ch_, buf, sizeof(buf), &err), -1);
  EXPECT_EQ(err & ERRNUM_VALUE_MASK, EAGAIN);
  // Never more than asked for; the rest stays for the next read.
  send("0123456789");
  ASSERT_EQ(channel_read_available(ch_, buf, 4, &err), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  ASSERT_EQ(channel_read_available(ch_, buf, sizeof(buf), &err), 6);
  EXPECT_EQ(std::string(buf, 6), "456789");
  // The end of the stream met after some bytes comes with the next read, not instead of them.
  send("tail");
  ::shutdown(peer_, SHUT_WR);
  ASSERT_EQ(channel_read_available(ch_, buf, sizeof(buf), &err), 4);
  EXPECT_EQ(std::string(buf, 4), "tail");
  EXPECT_EQ(channel_read_available(ch_, buf, sizeof(buf), &err), 0);
  EXPECT_TRUE(
      cap_.traced("The control channel read operation compeleted with a deferred end of file"));
  EXPECT_EQ(channel_read_available(ch_, buf, sizeof(buf), &err), 0);
}

// Once shut down, read_available treats the channel as ended: it returns 0 without message 41000
// even though "late" was sent.
TEST_F(ChannelOverSocketPair, ReadAvailableOnAChannelGoingDownIsTheEndOfItsInput) {
  send("late");
  channel_shutdown(ch_, "test");
  char buf[16];
  int err = 0;
  EXPECT_EQ(channel_read_available(ch_, buf, sizeof(buf), &err), 0);
  EXPECT_FALSE(cap_.hasMessage(41000));
  // channel_read still reports the read as a mistake.
  EXPECT_EQ(channel_read(ch_, buf, sizeof(buf), &err), -1);
  EXPECT_TRUE(cap_.hasMessage(41000));
}

TEST_F(ChannelOverSocketPair, DataModeReadsThroughTheBioBufferAndPendingSeesIt) {
  // The channel's read path in data mode needs a pool; (1, 1) is the smallest one.
  pool_ = deb_pool_create(1, 1, nullptr);
  ASSERT_NE(pool_, nullptr);
  ASSERT_EQ(channel_set_data_mode(ch_, pool_), 1);
  std::string sent(1000, '\0');
  for (size_t i = 0; i < sent.size(); ++i)
    sent[i] = static_cast<char>(i * 13);
  send(sent);
  // Waits until the whole 1000 bytes are readable, so that the one socket read behind the 4-byte
  // read takes all of them.
  ASSERT_EQ(BioRecvWait(bio_, 5000), 0);
  char buf[2048];
  int err = 0;
  ASSERT_EQ(channel_read(ch_, buf, 4, &err), 4);
  // One socket read took everything; the channel knows the rest is waiting above the socket.
  EXPECT_EQ(BioReadBuffered(bio_), 996);
  EXPECT_TRUE(channel_detail::buffered_input(ch_));
  // The 996 bytes come from the BIO buffer, after which buffered_input reports nothing left.
  ASSERT_EQ(channel_read_available(ch_, buf + 4, sizeof(buf) - 4, &err), 996);
  EXPECT_TRUE(std::string(buf, 1000) == sent);
  EXPECT_FALSE(channel_detail::buffered_input(ch_));
}

TEST_F(ChannelOverSocketPair, WriteCompleteSendsEverything) {
  // 3 MiB is more than the socket pair can hold. So channel_write_complete must wait on the
  // non-blocking socket while the reader thread drains it.
  std::string data(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7);
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    // The reader stops at the full size, at end of file, or on an error.
    while (received.size() < data.size()) {
      const ssize_t n = ::read(peer_, buf, sizeof(buf));
      if (n <= 0)
        break;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  int err = 0;
  EXPECT_EQ(channel_write_complete(ch_, data.data(), static_cast<int>(data.size()), &err),
            static_cast<int>(data.size()));
  reader.join();
  EXPECT_TRUE(received == data);
}

// Each refused call adds its message (41020, 41022), and the readline after them still works. This
// shows the channel kept its logged-on state.
TEST_F(ChannelOverSocketPair, StateChecksRefuseAndChangeNothing) {
  // Connect and log-on need CH_IDLE and CH_CONNECTED.
  EXPECT_EQ(channel_connect(ch_, "127.0.0.1", 1, CHNL_PROTOCOL_TCP, 100, nullptr), 0);
  EXPECT_TRUE(cap_.hasMessage(41020));
  EXPECT_EQ(channel_logon(ch_, "u", "p", 100), 0);
  EXPECT_TRUE(cap_.hasMessage(41022));
  // Still logged on and usable.
  send("still\n");
  char buf[64];
  int err = 0;
  EXPECT_EQ(channel_readline(ch_, buf, sizeof(buf), &err), 5);
  // Data mode needs a pool; an empty line queue is required.
  EXPECT_EQ(channel_set_data_mode(ch_, nullptr), 0);
  EXPECT_EQ(channel_set_bandwidth_limit(ch_, 1000), 0);  // line mode
}

// A new channel with no BIO refuses all I/O. Reads give EINVAL in the socket category, and
// messages 41000 and 41002 name the type and server. readline reports this with -3 rather than -1.
TEST(Channel, ReadsAndWritesOutsideTheLoggedOnState) {
  MiobCapture cap;
  CHANNEL ch = channel_create("data", "srv", CHNL_AUTHENTICATION_NONE, CHNL_ENCRYPTION_NONE,
                              nullptr, nullptr, nullptr, cap.miob());
  ASSERT_NE(ch, nullptr);
  char buf[16];
  int err = 0;
  EXPECT_EQ(channel_read(ch, buf, sizeof(buf), &err), -1);
  EXPECT_EQ(err, ConvertErrorNum(EINVAL, ERRNUM_CAT_SOCKET));
  EXPECT_EQ(cap.paramsOf(41000), "type='data' server='srv'");
  err = 0;
  // The error is cleared first so that this check sees only readline's code.
  EXPECT_EQ(channel_readline(ch, buf, sizeof(buf), &err), -3);
  EXPECT_EQ(err, ConvertErrorNum(EINVAL, ERRNUM_CAT_SOCKET));
  err = 0;
  EXPECT_EQ(channel_write(ch, "x", 1, &err), -1);
  EXPECT_EQ(cap.paramsOf(41002), "type='data' server='srv'");
  // Enqueue and both SSL calls return 0, the version is -1, and the re-establish call records
  // 41025.
  EXPECT_EQ(channel_enqueue_msg(ch, "hello\n"), 0);
  EXPECT_EQ(channel_get_protocol_version(ch), -1);
  EXPECT_EQ(channel_reset_ssl_state(ch), 0);
  EXPECT_EQ(channel_reestablish_ssl_client(ch, 1), 0);
  EXPECT_TRUE(cap.hasMessage(41025));
  channel_close(ch);
}

// Modes 4 and -1 are outside the valid authentication range. ITC authentication without an SSL_CTX
// is refused, with the trace giving its value as 1. Encryption mode 3 is refused even when a
// context is given.
TEST(Channel, CreateRefusesInvalidModes) {
  const struct {
    int auth;
    int enc;
    bool withCtx;
    const char* trace;
  } cases[] = {
      {4, 0, true, "Invalid authentication mode 4 specified for control channel create\n"},
      {-1, 0, true, "Invalid authentication mode -1 specified for control channel create\n"},
      {CHNL_AUTHENTICATION_ITC, 0, false,
       "Invalid authentication mode 1 specified for control channel create\n"},
      {CHNL_AUTHENTICATION_ITC, 3, true,
       "Invalid encryption mode 3 specified for control channel create\n"},
  };
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  for (const auto& c : cases) {
    // A fresh capture per case, so each trace check sees only that case's traces.
    MiobCapture cap;
    EXPECT_EQ(channel_create("control", "h", c.auth, c.enc, c.withCtx ? ctx : nullptr, nullptr,
                             nullptr, cap.miob()),
              nullptr);
    EXPECT_TRUE(cap.traced(c.trace)) << cap.allTraces();
  }
  SSL_CTX_free(ctx);
}

// UDP and HTTP are checked only when their transport is not built in, while 0 and 9 are always
// refused. Message 41019 carries the code and server.
TEST(Channel, UnsupportedProtocolsAreRefused) {
  for (int protocol :
       {static_cast<int>(CHNL_PROTOCOL_UDP), static_cast<int>(CHNL_PROTOCOL_HTTP), 0, 9}) {
    MiobCapture cap;
    CHANNEL ch = channel_create("control", "srv", CHNL_AUTHENTICATION_NONE, CHNL_ENCRYPTION_STRONG,
                                nullptr, nullptr, nullptr, cap.miob());
    ASSERT_NE(ch, nullptr);
    const bool built =
        (protocol == CHNL_PROTOCOL_UDP && udp_transport_get_interface() != nullptr) ||
        (protocol == CHNL_PROTOCOL_HTTP && http_transport_get_interface() != nullptr);
    if (built) {
      channel_close(ch);
      continue;
    }
    EXPECT_EQ(channel_connect(ch, "127.0.0.1", 9, protocol, 1000, nullptr), 0);
    EXPECT_EQ(cap.paramsOf(41019), "code='" + std::to_string(protocol) + "' server='srv'");
    channel_close(ch);
  }
}

// Only the exact "vuz_pc: " prefix marks a process-controller line, which returns 1. A structured
// text whose _mid field is 9165 adds 41027, and any other _mid adds neither message. Plain text
// adds 60016 with that text as err.
TEST(Channel, ProcessControllerErrors) {
  const std::string raw9165 = std::string("_ms=pc\xFE_si=x\xFE_mid=9165\xFE_sev=0\xFE") + "a=b";
  const std::string raw30000 =
      std::string("_ms=pc\xFE_si=host9165\xFE_mid=30000\xFE_sev=0\xFE") + "a=9166";
  const struct {
    std::string line;
    int result;
    bool invalidCredentials;
    bool agentError;
  } cases[] = {
      {"vuz_pc: disk full", 1, false, true},    {"vuz_pc: " + raw9165, 1, true, false},
      {"vuz_pc: " + raw30000, 1, false, false},  // digits elsewhere do not count
      {"vuz_pcx disk full", 0, false, false},   {"hello", 0, false, false},
  };
  for (const auto& c : cases) {
    MiobCapture cap;
    CHANNEL ch = channel_create("control", "srv", CHNL_AUTHENTICATION_NONE, CHNL_ENCRYPTION_STRONG,
                                nullptr, nullptr, nullptr, cap.miob());
    EXPECT_EQ(channel_check_pc_error(ch, c.line.c_str()), c.result) << c.line;
    EXPECT_EQ(cap.hasMessage(41027), c.invalidCredentials) << c.line;
    EXPECT_EQ(cap.hasMessage(60016), c.agentError) << c.line;
    if (c.agentError) {
      EXPECT_EQ(cap.paramsOf(60016), "host='srv' err='disk full'");
    }
    channel_close(ch);
  }
}

// States 0 to 7 each have a text; 8 and -1 fall back to "unknown".
TEST(Channel, StateTexts) {
  const char* texts[] = {"unknown",
                         "initializing",
                         "performing SSL handshake",
                         "connected",
                         "logging on to process controller",
                         "authenticating",
                         "logged on",
                         "shutting down"};
  for (int s = 0; s < 8; ++s)
    EXPECT_STREQ(channel_state_text(s), texts[s]);
  EXPECT_STREQ(channel_state_text(8), "unknown");
  EXPECT_STREQ(channel_state_text(-1), "unknown");
}

}  // namespace
