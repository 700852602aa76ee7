// The channel's line splitter, driven by a scripted byte source (no sockets).
#include "transport/line_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// Hands out scripted chunks, one per read (cut to the read size); then would-block, end of
// stream or an error, as configured.
struct Script {
  // After the scripted chunks run out, read reports this outcome on every later call; WouldBlock
  // is the default, so a script left alone just runs dry.
  enum End { WouldBlock, Eof, Error };
  std::deque<std::string> chunks;
  End end = WouldBlock;
  int errorCode = 0x20000068;  // ECONNRESET in the socket category
  bool waitFails = false;
  // Counts every read call, including those that report the end state, so a test can check that no
  // further reads happened.
  int reads = 0;

  // Copies at most size bytes from the front chunk and erases them, popping the chunk once empty;
  // e.g. size 10 against "abcdefghijklmno" returns 10 and leaves "klmno" for the next read. Only
  // an empty deque reaches the end-state branches, and only the Error branch writes *err.
  static int read(void* ctx, char* buf, int size, int* err) {
    auto* s = static_cast<Script*>(ctx);
    ++s->reads;
    if (s->chunks.empty()) {
      if (s->end == Eof)
        return 0;
      if (s->end == Error) {
        *err = s->errorCode;
        return LORB_SOURCE_ERROR;
      }
      return LORB_SOURCE_WOULD_BLOCK;
    }
    std::string& c = s->chunks.front();
    const int n = std::min<int>(size, static_cast<int>(c.size()));
    std::memcpy(buf, c.data(), static_cast<size_t>(n));
    c.erase(0, static_cast<size_t>(n));
    if (c.empty())
      s->chunks.pop_front();
    return n;
  }
  // Fails with the timeout code when forced to, or when nothing is left and the end state is
  // would-block, since waiting could then never yield bytes; otherwise it reports readiness so the
  // next read returns a chunk, end of stream or the error.
  static int wait(void* ctx, int* err) {
    auto* s = static_cast<Script*>(ctx);
    if (s->waitFails || (s->chunks.empty() && s->end == WouldBlock)) {
      *err = 0x2000006E;  // ETIMEDOUT
      return -1;
    }
    return 0;
  }
  // Both callbacks get this object as their context, so the returned struct is only usable while
  // the Script lives.
  lorb_source source() { return lorb_source{read, wait, this}; }
};

// Records just the kind of each observer notification, in arrival order; the other two arguments
// are ignored.
struct Events {
  std::vector<int> kinds;
  static void on(void* ctx, int kind, int, int) {
    static_cast<Events*>(ctx)->kinds.push_back(kind);
  }
  lorb_observer observer() { return lorb_observer{on, this}; }
};

// Reads lines the way the initialisation conversation does: partial results are appended to the
// line being assembled; stops when the source has nothing more.
std::vector<std::string> drain(LORB* lb, Script& script, std::string& pending) {
  std::vector<std::string> lines;
  // The deferred slot lives across iterations so an outcome held back by one call can be delivered
  // by a later one.
  int saved = LORB_NO_DEFERRED;
  const lorb_source src = script.source();
  // The guard bounds the loop so a splitter that kept returning partial results without progress
  // fails the test instead of hanging it.
  for (int guard = 0; guard < 10000; ++guard) {
    char out[LORB_BUFFER_SIZE];
    int err = 0;
    const int r = lorb_readline(lb, &saved, out, sizeof(out), &src, &err, nullptr);
    // A non-negative result is a finished line of r bytes, joined to partial text in pending; the
    // caller keeps pending across drain calls, so a line spread over several chunks comes out
    // whole.
    if (r >= 0) {
      pending.append(out, static_cast<size_t>(r));
      lines.push_back(pending);
      pending.clear();
      continue;
    }
    // A partial piece comes back NUL-terminated; the loop ends only when neither the splitter nor
    // the script still holds bytes, otherwise it reads again.
    if (r == LORB_PARTIAL) {
      pending.append(out);
      if (!lorb_has_bytes(lb) && script.chunks.empty())
        break;
      continue;
    }
    // Any other result, such as would-block, ends this drain and leaves unfinished text in
    // pending.
    break;
  }
  return lines;
}

// Queues one chunk at a time and drains after each, so every chunk boundary is a read boundary,
// with the same LORB and pending carried across them.
std::vector<std::string> linesOf(const std::vector<std::string>& chunks) {
  LORB lb;
  lorb_reset(&lb);
  Script script;
  std::string pending;
  std::vector<std::string> lines;
  for (const std::string& c : chunks) {
    script.chunks.push_back(c);
    for (auto& l : drain(&lb, script, pending))
      lines.push_back(l);
  }
  return lines;
}

TEST(LineBuffer, SplitsLinesAsTable) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"crlf and lf in one read", {"abc\r\ndef\n"}, {"abc", "def"}},
      {"partial then the rest", {"abc", "\r\ndef\n"}, {"abc", "def"}},
      {"cr ends one read, lf starts the next", {"abc\r", "\ndef\n"}, {"abc", "def"}},
      {"lone cr is a terminator", {"abc\rdef\n"}, {"abc", "def"}},
      {"cr cr lf gives an empty line", {"abc\r\r\ndef\n"}, {"abc", "", "def"}},
      {"lf cr gives an empty line", {"a\n\rb\n"}, {"a", "", "b"}},
      {"nul followed by bytes ends a line", {std::string("a\0b\n", 4)}, {"a", "b"}},
      {"nul at the end of a read is dropped", {std::string("ab\0", 3), "cd\n"}, {"abcd"}},
      {"remembered cr does not eat other bytes", {"abc\r", "def\n"}, {"abc", "def"}},
      {"read holding only the awaited lf", {"abc\r", "\n", "def\n"}, {"abc", "def"}},
  };
  for (const Case& c : cases) {
    // The case name is streamed into the failure message so a failing row can be identified.
    EXPECT_EQ(linesOf(c.chunks), c.lines) << c.name;
  }
}

TEST(LineBuffer, SameLinesWhateverTheSplit) {
  // (A NUL is left out: whether it ends a line depends on what follows it in the same read.)
  const std::string script = "alpha\r\nbeta\n\r\ngamma\rdelta\n\nend\r\n";
  const std::vector<std::string> whole = linesOf({script});
  ASSERT_EQ(whole, (std::vector<std::string>{"alpha", "beta", "", "gamma", "delta", "", "end"}));
  // Tries every single cut and every pair of cuts; for this 32-byte script that is 31 single
  // splits and 465 pairs, and the inner ASSERT stops the test at the first bad pair.
  for (size_t i = 1; i < script.size(); ++i) {
    EXPECT_EQ(linesOf({script.substr(0, i), script.substr(i)}), whole) << "split at " << i;
    for (size_t j = i + 1; j < script.size(); ++j) {
      ASSERT_EQ(linesOf({script.substr(0, i), script.substr(i, j - i), script.substr(j)}), whole)
          << "split at " << i << " and " << j;
    }
  }
}

TEST(LineBuffer, PartialLineComesBackWithMinusTwo) {
  LORB lb;
  lorb_reset(&lb);
  Script script;
  script.chunks = {"abc"};
  const lorb_source src = script.source();
  int saved = 0;
  char out[64];
  EXPECT_EQ(lorb_readline(&lb, &saved, out, sizeof(out), &src, nullptr, nullptr), LORB_PARTIAL);
  EXPECT_STREQ(out, "abc");
  // Nothing more yet: -2 with an empty result.
  EXPECT_EQ(lorb_readline(&lb, &saved, out, sizeof(out), &src, nullptr, nullptr), LORB_PARTIAL);
  EXPECT_STREQ(out, "");
  // The single read brings in "def\nrest" together, so the call after the line returns "rest" as a
  // partial piece.
  script.chunks = {"def\nrest"};
  EXPECT_EQ(lorb_readline(&lb, &saved, out, sizeof(out), &src, nullptr, nullptr), 3);
  EXPECT_STREQ(out, "def");
  EXPECT_EQ(lorb_readline(&lb, &saved, out, sizeof(out), &src, nullptr, nullptr), LORB_PARTIAL);
  EXPECT_STREQ(out, "rest");
}

TEST(LineBuffer, LineLongerThanTheCallersBuffer) {
  LORB lb;
  lorb_reset(&lb);
  Script script;
  script.chunks = {"abcdefghijklmno\nz\n"};
  const lorb_source src = script.source();
  int saved = 0;
  char out[10];
  // With a 10-byte buffer the first call returns 9 characters plus the terminator; the rest of the
  // line, "jklmno", then comes back as a line of 6.
  EXPECT_EQ(lorb_readline(&lb, &saved, out, sizeof(out), &src, nullptr, nullptr), LORB_TRUNCATED);
  EXPECT_STREQ(out, "abcdefghi");
  EXPECT_EQ(lorb_readline(&lb, &saved, out, sizeof(out), &src, nullptr, nullptr), 6);
  EXPECT_STREQ(out, "jklmno");
  EXPECT_EQ(lorb_readline(&lb, &saved, out, sizeof(out), &src, nullptr, nullptr), 1);
  EXPECT_STREQ(out, "z");
  // A buffer of fewer than two bytes is refused.
  EXPECT_EQ(lorb_readline(&lb, &saved, out, 1, &src, nullptr, nullptr), LORB_TRUNCATED);
}

TEST(LineBuffer, CompleteReadOfA3000ByteLine) {
  LORB lb;
  lorb_reset(&lb);
  Script script;
  const std::string line(3000, 'q');
  script.chunks = {line + "\nnext\n"};
  const lorb_source src = script.source();
  int saved = 0;
  std::vector<char> out(2048);
  int err = 0;
  // A 2048-byte buffer holds 2047 characters and the terminator, so the second call returns the
  // remaining 3000 - 2047 = 953 and consumes the line end.
  EXPECT_EQ(lorb_readline_complete(&lb, &saved, out.data(), 2048, &src, &err, nullptr),
            LORB_TRUNCATED);
  EXPECT_EQ(std::string(out.data()), line.substr(0, 2047));
  EXPECT_EQ(lorb_readline_complete(&lb, &saved, out.data(), 2048, &src, &err, nullptr), 953);
  EXPECT_EQ(std::string(out.data()), line.substr(2047));
  EXPECT_EQ(lorb_readline_complete(&lb, &saved, out.data(), 2048, &src, &err, nullptr), 4);
  EXPECT_STREQ(out.data(), "next");
}

// An end of stream or error arriving after "ab" and "c" is held back: the first call returns the
// three bytes and leaves saved set, the second returns the held outcome and clears saved, and the
// observer sees a defer event followed by a return event.
TEST(LineBuffer, CompleteReadDefersEndOfStreamAndErrors) {
  struct Case {
    const char* name;
    Script::End end;
    int secondResult;
    int deferEvent;
    int returnEvent;
  };
  const Case cases[] = {
      {"end of stream", Script::Eof, LORB_EOF, LORB_EV_DEFERRING_EOF,
       LORB_EV_DEFERRED_EOF_RETURNED},
      {"read error", Script::Error, LORB_ERROR, LORB_EV_DEFERRING_ERROR,
       LORB_EV_DEFERRED_ERROR_RETURNED},
  };
  for (const Case& c : cases) {
    LORB lb;
    lorb_reset(&lb);
    Script script;
    script.chunks = {"ab", "c"};
    script.end = c.end;
    Events events;
    const lorb_observer obs = events.observer();
    const lorb_source src = script.source();
    int saved = 0;
    char out[64];
    int err = 0;
    EXPECT_EQ(lorb_readline_complete(&lb, &saved, out, sizeof(out), &src, &err, &obs), 3) << c.name;
    EXPECT_STREQ(out, "abc") << c.name;
    EXPECT_NE(saved, LORB_NO_DEFERRED) << c.name;
    // Cleared so the error check below reflects what the second call wrote.
    err = 0;
    EXPECT_EQ(lorb_readline_complete(&lb, &saved, out, sizeof(out), &src, &err, &obs),
              c.secondResult)
        << c.name;
    if (c.end == Script::Error) {
      EXPECT_EQ(err, script.errorCode) << c.name;
    }
    EXPECT_EQ(saved, LORB_NO_DEFERRED) << c.name;
    EXPECT_EQ(events.kinds, (std::vector<int>{c.deferEvent, c.returnEvent})) << c.name;
  }
}

TEST(LineBuffer, CompleteReadWaitFailure) {
  LORB lb;
  lorb_reset(&lb);
  Events events;
  const lorb_observer obs = events.observer();
  char out[64];
  int err = 0;
  // The same LORB, saved value and observer carry into the second block; only the recorded event
  // kinds are cleared between the two.
  int saved = 0;
  {
    // Nothing gathered: the error is returned at once.
    Script script;
    script.waitFails = true;
    const lorb_source src = script.source();
    EXPECT_EQ(lorb_readline_complete(&lb, &saved, out, sizeof(out), &src, &err, &obs), LORB_ERROR);
    EXPECT_EQ(err, 0x2000006E);
    EXPECT_EQ(events.kinds, std::vector<int>{LORB_EV_WAIT_FAILED});
  }
  {
    // Bytes gathered: they come first, the failure on the next call.
    Script script;
    script.chunks = {"xy"};
    script.waitFails = true;
    const lorb_source src = script.source();
    events.kinds.clear();
    // The gathered "xy" is returned ahead of the wait failure, which then surfaces as an error
    // with the timeout code on the next call.
    EXPECT_EQ(lorb_readline_complete(&lb, &saved, out, sizeof(out), &src, &err, &obs), 2);
    EXPECT_STREQ(out, "xy");
    EXPECT_EQ(lorb_readline_complete(&lb, &saved, out, sizeof(out), &src, &err, &obs), LORB_ERROR);
    EXPECT_EQ(err, 0x2000006E);
  }
}

// Bytes pulled in along with the line are handed out by take_bytes in order, at most the requested
// count per call; reads staying at 1 shows neither call touched the source.
TEST(LineBuffer, TakeBytesReturnsBufferedBytesFirst) {
  LORB lb;
  lorb_reset(&lb);
  Script script;
  script.chunks = {"line\nBINARY"};
  const lorb_source src = script.source();
  int saved = 0;
  char out[64];
  ASSERT_EQ(lorb_readline(&lb, &saved, out, sizeof(out), &src, nullptr, nullptr), 4);
  char bytes[4];
  EXPECT_EQ(lorb_take_bytes(&lb, bytes, 4), 4);
  EXPECT_EQ(std::string(bytes, 4), "BINA");
  EXPECT_EQ(lorb_take_bytes(&lb, bytes, 4), 2);
  EXPECT_EQ(std::string(bytes, 2), "RY");
  EXPECT_FALSE(lorb_has_bytes(&lb));
  EXPECT_EQ(script.reads, 1);
}

}  // namespace
