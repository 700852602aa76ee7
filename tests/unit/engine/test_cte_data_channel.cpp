// The data channel's element reader and the data element thread's protocol checks, on a real
// channel over a socket pair.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "test_cte_data_fixture.hpp"

using data_test::encode;
using data_test::encodeText;
using data_test::StreamsFixture;

namespace {

std::string bytesOf(int n, int seed) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; ++i)
    s[static_cast<size_t>(i)] = static_cast<char>((i * 7 + seed) & 0xff);
  return s;
}

class DataChannelReader : public StreamsFixture {
 protected:
  void SetUp() override { start(TRANSFER_RECEIVE); }

  // Takes every queued element off the queue, returning it to the pool.
  std::vector<data_test::Element> drainQueue() {
    std::vector<data_test::Element> out;
    for (;;) {
      session_lock_data(s_);
      data_element_buffer* d = dequeue_input(s_);
      session_unlock_data(s_);
      if (d == nullptr)
        break;
      data_test::Element e;
      e.type = d->deb_dataElement.de_type;
      e.stream = d->deb_dataElement.de_stream;
      e.payload.assign(reinterpret_cast<const char*>(d->deb_dataElement.de_data),
                       static_cast<size_t>(d->deb_length));
      out.push_back(std::move(e));
      release_input(s_, d);
    }
    return out;
  }
};

TEST_F(DataChannelReader, ElementsSurviveEveryChunking) {
  struct Want {
    int type, stream;
    std::string payload;
  };
  const std::vector<Want> want = {
      {DE_DATA, 1, ""},
      {DE_DATA, 1, bytesOf(1, 1)},
      {DE_DATA, 1, bytesOf(63999, 2)},
      {DE_DATA, 1, bytesOf(64000, 3)},
      {DE_ABORT, 1, std::string("7 reason") + '\0'},
      {DE_MANIFEST_TERMINATOR, 0, std::string(1, '\0')},
  };
  std::string stream;
  for (const auto& w : want)
    stream += encode(w.type, w.stream, w.payload);
  const std::vector<size_t> chunkings = {1, 3, 4, 5, 64004, stream.size()};
  for (size_t chunk : chunkings) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    std::thread writer([&] {
      for (size_t at = 0; at < stream.size(); at += chunk) {
        peerWrite(stream.substr(at, chunk), false);
      }
    });
    ASSERT_TRUE(pumpUntil([&] { return queued() == static_cast<int>(want.size()); }));
    writer.join();
    const auto got = drainQueue();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].type, want[i].type) << i;
      EXPECT_EQ(got[i].stream, want[i].stream) << i;
      EXPECT_TRUE(got[i].payload == want[i].payload) << i;
    }
    EXPECT_EQ(completion(), 0);
  }
}

TEST_F(DataChannelReader, OversizedLengthEndsTheTransfer) {
  peerWrite(encode(DE_DATA, 1, bytesOf(10, 0), 64001));
  pumpUntil([&] { return completion() != 0; });
  EXPECT_EQ(completion(), 38);
  EXPECT_TRUE(rec_.hasMessage(41113));
  EXPECT_EQ(queued(), 0);
}

TEST_F(DataChannelReader, StallsWhenThePoolIsEmptyAndResumesWithNothingLost) {
  std::string all;
  const int total = 40;
  for (int i = 0; i < total; ++i)
    all += encodeText(DE_ACKABORT, 1, std::to_string(i));
  peerWrite(all, false);
  data_channel_incoming_callback(s_);
  EXPECT_EQ(queued(), 32);
  EXPECT_EQ(s_->cs_data.cs_dataChannelInputStalled, 1);
  // While stalled the routine reads nothing more.
  data_channel_incoming_callback(s_);
  EXPECT_EQ(queued(), 32);
  std::vector<std::string> seen;
  while (static_cast<int>(seen.size()) < total) {
    session_lock_data(s_);
    data_element_buffer* d = dequeue_input(s_);
    session_unlock_data(s_);
    ASSERT_NE(d, nullptr) << "after " << seen.size();
    seen.push_back(de_payload_text(d));
    release_input(s_, d);  // switches the input on again
    EXPECT_EQ(s_->cs_data.cs_dataChannelInputStalled, 0);
    data_channel_incoming_callback(s_);  // what the feigned event would run
  }
  for (int i = 0; i < total; ++i)
    EXPECT_EQ(seen[static_cast<size_t>(i)], std::to_string(i));
  EXPECT_TRUE(
      rec_.traced("Register incoming callbacks for the data channel (data element thread)."));
  EXPECT_EQ(completion(), 0);
}

TEST_F(DataChannelReader, InputStaysOffUntilActivation) {
  s_->cs_streamsPrivate->inputEnabled = 0;
  peerWrite(encodeText(DE_ACKABORT, 1, "1"), false);
  data_channel_incoming_callback(s_);
  EXPECT_EQ(queued(), 0);
  s_->cs_streamsPrivate->inputEnabled = 1;
  data_channel_incoming_callback(s_);
  EXPECT_EQ(queued(), 1);
}

TEST_F(DataChannelReader, TextPayloadWithoutNulIsReadWithinItsLength) {
  // A full-size text element with no NUL: parsing must stay inside the element.
  std::string junk(64000, '9');
  peerWrite(encode(DE_SETLOC, 1, junk), false);
  data_channel_incoming_callback(s_);
  session_lock_data(s_);
  data_element_buffer* d = dequeue_input(s_);
  session_unlock_data(s_);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(de_payload_text(d).size(), 64000u);
  release_input(s_, d);
  int seq = 0;
  int64_t count = 0;
  EXPECT_FALSE(de_parse_seq("12abc", seq));
  EXPECT_FALSE(de_parse_seq("-1", seq));
  EXPECT_FALSE(de_parse_count("", count));
  EXPECT_TRUE(de_parse_count("64000", count));
  EXPECT_EQ(count, 64000);
}

// ---------------------------------------------------------------------------------------------
// Protocol checks of the data element thread.

struct ProtocolCase {
  const char* name;
  int direction;
  std::string bytes;
  int completion;
  unsigned message;  // 0: none expected
};

class DataElementProtocol : public StreamsFixture,
                            public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(DataElementProtocol, EndsOrDropsAsItShould) {
  const ProtocolCase& c = GetParam();
  start(c.direction);
  startElementThread();
  peerWrite(c.bytes);
  if (c.completion != 0) {
    ASSERT_TRUE(pumpUntil([&] { return completion() != 0; })) << c.name;
  } else {
    // Followed by a marker that must be processed: the bad element did not stop the thread.
    peerWrite(encodeText(DE_ACKABORT, 1, ""));
    ASSERT_TRUE(pumpUntil([&] {
      return rec_.traced("acknowledges abort of some unspecified file");
    })) << c.name;
  }
  EXPECT_EQ(completion(), c.completion) << c.name;
  if (c.message != 0) {
    EXPECT_TRUE(rec_.hasMessage(c.message)) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataElementProtocol,
    ::testing::Values(
        ProtocolCase{"unknown type dropped", TRANSFER_RECEIVE, encode(99, 1, "x"), 0, 0},
        ProtocolCase{"stream id 2", TRANSFER_RECEIVE, encode(DE_DATA, 2, "x"), 38, 41115},
        ProtocolCase{"file complete on a download", TRANSFER_RECEIVE,
                     encodeText(DE_FILE_COMPLETE, 1, "1 0"), 38, 41128},
        ProtocolCase{"activate of an unknown item", TRANSFER_RECEIVE,
                     encodeText(DE_STREAM_ACTIVATE, 1, "5 fast"), 38, 30117},
        ProtocolCase{"activate with a bad number", TRANSFER_RECEIVE,
                     encodeText(DE_STREAM_ACTIVATE, 1, "5x fast"), 38, 30117},
        ProtocolCase{"data while idle", TRANSFER_RECEIVE, encode(DE_DATA, 1, "abc"), 38, 41128},
        ProtocolCase{"manifest info before activation", TRANSFER_RECEIVE,
                     encode(DE_MANIFEST_INFO, 0, "abc"), 38, 41128},
        ProtocolCase{"abort with no number", TRANSFER_RECEIVE, encodeText(DE_ABORT, 1, "x y"), 38,
                     41115},
        ProtocolCase{"abort of an inactive item", TRANSFER_RECEIVE,
                     encodeText(DE_ABORT, 1, "3 why"), 38, 41116},
        ProtocolCase{"file complete for an unknown item", TRANSFER_SEND,
                     encodeText(DE_FILE_COMPLETE, 1, "10 4"), 38, 41116},
        ProtocolCase{"file complete with a bad number", TRANSFER_SEND,
                     encodeText(DE_FILE_COMPLETE, 1, "10 4z"), 38, 41115},
        ProtocolCase{"unrequested ackabort on upload", TRANSFER_SEND,
                     encodeText(DE_ACKABORT, 1, "1"), 38, 41115},
        ProtocolCase{"activate manifest on upload", TRANSFER_SEND,
                     encodeText(DE_ACTIVATE_MANIFEST, 0, ""), 38, 41128}),
    [](const ::testing::TestParamInfo<ProtocolCase>& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
          ch = '_';
      return n;
    });

}  // namespace

// ---------------------------------------------------------------------------------------------
// The launch conversation before data mode.

namespace {

class DataChannelLaunch : public StreamsFixture {};

TEST_F(DataChannelLaunch, StartedLineSwitchesToElementsAndKeepsTheBytesThatFollowIt) {
  start(TRANSFER_RECEIVE, false, DCH_WAITING_STARTED);
  // The first element arrives in the same read as the line.
  peerWrite("#data_channel_started\n" + encodeText(DE_ACKABORT, 1, "4"), false);
  data_channel_incoming_callback(s_);
  EXPECT_EQ(s_->cs_control.cs_dataChannelState, DCH_ACTIVE);
  EXPECT_NE(s_->cs_data.cs_dataElementThread, THREADS_NONE);
  EXPECT_EQ(queued(), 0);                   // input stays off until activation
  s_->cs_streamsPrivate->inputEnabled = 1;  // what activate_session does
  data_channel_incoming_callback(s_);
  // The data element thread takes it: an acknowledgement for no aborted file is only traced.
  ASSERT_TRUE(pumpUntil([&] { return rec_.traced("acknowleges abort of file sequence 4"); }));
  EXPECT_EQ(completion(), 0);
}

TEST_F(DataChannelLaunch, LaunchLineThenTheExpectedEndOfTls) {
  start(TRANSFER_SEND, false, DCH_DISCONNECT_LAUNCH);
  peerWrite("launching execution interface\n", false);
  data_channel_incoming_callback(s_);
  EXPECT_EQ(s_->cs_control.cs_dataChannelState, DCH_WAITING_SSL_DISCONNECT);
  // The end of the server's TLS session reads as an end of file: expected here.
  ::shutdown(peer_, SHUT_WR);
  data_channel_incoming_callback(s_);
  EXPECT_TRUE(rec_.traced("Expected data channel SSL renegotiation disconnect"));
  EXPECT_GE(s_->cs_control.cs_dataChannelState, DCH_WAITING_SSL_RECONNECT);
  // Here the socket itself is at its end: in any later state that ends the attempt with 41.
  EXPECT_EQ(completion(), 41);
}

TEST_F(DataChannelLaunch, RemoteProcessErrorEndsTheAttempt) {
  start(TRANSFER_SEND, false, DCH_DISCONNECT_LAUNCH);
  peerWrite("vuz_pc: the agent could not start\n", false);
  data_channel_incoming_callback(s_);
  EXPECT_EQ(completion(), 33);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The end of the data channel's input comes after the elements received before it.

namespace {

struct InputEndCase {
  const char* name;
  int sessionState;
  int completion;        // the attempt's code once the end was handled
  const char* endTrace;  // what the end of file is traced as
};

class DataChannelInputEnd : public StreamsFixture,
                            public ::testing::WithParamInterface<InputEndCase> {
 protected:
  // An upload item sent and waiting for the server's file-complete answer.
  void awaitingAnswer(int seq) {
    vuz_stat st{};
    st.dst_mode = S_IFREG | 0644;
    st.dst_size = 10;
    const std::string name = "/tmp/answer" + std::to_string(seq);
    file_trans_block* item = manifest_ftb_allocate(name.c_str(), seq, &st);
    item->ftb_disposition = FTB_DISP_SEND;
    lists_append(s_, LIST_COMPLETION, item);
  }
};

// The server confirms two files and closes the channel: the confirmations and the end of file
// arrive in one read, and both files are finished before the end is acted on.
TEST_P(DataChannelInputEnd, AnswersReceivedBeforeTheEndOfFileAreHandled) {
  const InputEndCase& c = GetParam();
  start(TRANSFER_SEND);
  s_->cs_control.cs_sessionState = c.sessionState;
  awaitingAnswer(4);
  awaitingAnswer(5);
  startElementThread();
  peerWrite(encodeText(DE_FILE_COMPLETE, 1, "10 4") + encodeText(DE_FILE_COMPLETE, 1, "10 5"),
            false);
  ASSERT_EQ(::shutdown(peer_, SHUT_WR), 0);
  data_channel_incoming_callback(s_);  // both elements and the end of file in one go
  EXPECT_TRUE(pumpUntil([&] {
    return rec_.traced(c.endTrace) && lists_count(s_, LIST_VERIFIED_COMPLETE) == 2;
  })) << c.name;
  EXPECT_EQ(lists_count(s_, LIST_COMPLETION), 0) << c.name;
  session_lock_stats(s_);
  const int transferred = s_->cs_statsData.cs_stats.csr_filesTransferred;
  session_unlock_stats(s_);
  EXPECT_EQ(transferred, 2) << c.name;
  EXPECT_EQ(completion(), c.completion) << c.name;
  EXPECT_FALSE(rec_.hasMessage(41112)) << c.name;  // an end of file is no read error
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataChannelInputEnd,
    ::testing::Values(InputEndCase{"active", SES_ACTIVE, 41, "End of file on the data channel\n"},
                      InputEndCase{"waiting for the completion", SES_WAITING_SLAVE_AGENT_COMPLETION,
                                   0, "End of file on the data channel after the transfer phase"}),
    [](const ::testing::TestParamInfo<InputEndCase>& info) {
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
          ch = '_';
      return n;
    });

// The data element thread needs an output buffer (the manifest's last response) after the input
// ended: none will come back from a channel whose peer has gone, so the attempt ends instead of
// waiting.
TEST_F(DataChannelInputEnd, AnEndedInputIsNotWaitedOutForAnOutputBuffer) {
  start(TRANSFER_RECEIVE);
  std::vector<data_element_buffer*> held;
  while (data_element_buffer* d =
             deb_allocate(s_->cs_data.cs_dataChannelBufferPool, OUTPUT_TYPE, 0))
    held.push_back(d);
  startElementThread();
  peerWrite(encodeText(DE_ACTIVATE_MANIFEST, 0, "") + encodeText(DE_MANIFEST_TERMINATOR, 0, ""),
            false);
  ASSERT_EQ(::shutdown(peer_, SHUT_WR), 0);
  data_channel_incoming_callback(s_);
  ASSERT_TRUE(pumpUntil([&] { return completion() != 0; }));
  EXPECT_EQ(completion(), 41);
  EXPECT_TRUE(rec_.traced("No free output buffer after the data channel's input ended"));
  for (data_element_buffer* d : held)
    deb_deallocate(s_->cs_data.cs_dataChannelBufferPool, d);
}

}  // namespace
