// A bare session block with a data channel over a socket pair, for the data channel and stream
// tests. The test plays the server on the other end of the pair: it writes elements there and
// reads what the client sends. The channel has no event thread, so the test pumps it: it calls
// the data channel's incoming routine when bytes wait, and runs the channel's outgoing routine
// to push queued elements onto the socket.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/cte_data_internal.hpp"
#include "engine/cte_session_shell.hpp"
#include "transport/channel_internal.hpp"
#include "transport/transport_bio.hpp"

namespace data_test {

// Records messages and traces from any thread.
struct Recorder {
  struct Message {
    unsigned id;
    int severity;
    std::string params;
  };
  std::mutex mu;
  std::vector<Message> messages;
  std::vector<std::string> traces;
  MIOB miob{};

  Recorder() {
    miob.errorRtn = &Recorder::onMessage;
    miob.errorCtx = this;
    miob.infoRtn = &Recorder::onMessage;
    miob.infoCtx = this;
    miob.traceRtn = &Recorder::onTrace;
    miob.traceCtx = this;
    miob.textRtn = &Recorder::onTrace;
    miob.textCtx = this;
  }
  static std::string format(const char* fmt, va_list ap) {
    std::vector<char> buffer(70000);
    std::vsnprintf(buffer.data(), buffer.size(), fmt, ap);
    return buffer.data();
  }
  __attribute__((format(printf, 6, 7))) static void onMessage(void* ctx, unsigned id, int severity,
                                                              const char*, const char*,
                                                              const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    auto* r = static_cast<Recorder*>(ctx);
    std::string text = format(fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(r->mu);
    r->messages.push_back({id, severity, text});
  }
  __attribute__((format(printf, 2, 3))) static void onTrace(void* ctx, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    auto* r = static_cast<Recorder*>(ctx);
    std::string text = format(fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(r->mu);
    r->traces.push_back(text);
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu);
    messages.clear();
    traces.clear();
  }
  bool hasMessage(unsigned id) {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& m : messages)
      if (m.id == id)
        return true;
    return false;
  }
  bool traced(const std::string& part) {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& t : traces)
      if (t.find(part) != std::string::npos)
        return true;
    return false;
  }
};

// One element as the peer sees it.
struct Element {
  int type = 0;
  int stream = 0;
  std::string payload;
  std::string text() const {  // up to the NUL
    return payload.substr(0, payload.find('\0'));
  }
};

inline std::string encode(int type, int stream, const std::string& payload, int lengthField = -1) {
  const int len = lengthField >= 0 ? lengthField : static_cast<int>(payload.size());
  std::string out;
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(stream));
  out.push_back(static_cast<char>((len >> 8) & 0xff));
  out.push_back(static_cast<char>(len & 0xff));
  return out + payload;
}
inline std::string encodeText(int type, int stream, const std::string& text) {
  return encode(type, stream, text + std::string(1, '\0'));
}

class StreamsFixture : public ::testing::Test {
 protected:
  // dataMode false: the channel is still in line mode and the data channel waits for the
  // launch conversation (state `dataState`), as right after its log-on.
  void start(int direction, bool dataMode = true, int dataState = DCH_ACTIVE) {
    s_ = cte_session_alloc_blk(&rec_.miob, direction);
    ASSERT_NE(s_, nullptr);
    s_->cs_shellPrivate = new cte_shell_private();
    ASSERT_EQ(streams_init(s_), 1);
    ASSERT_EQ(data_create_buffer_pool(s_), 1);
    s_->cs_streamsPrivate->inputWaitMs = 20;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client_ = sv[0];
    peer_ = sv[1];
    ::fcntl(client_, F_SETFL, ::fcntl(client_, F_GETFL) | O_NONBLOCK);
    ::fcntl(peer_, F_SETFL, ::fcntl(peer_, F_GETFL) | O_NONBLOCK);
    ch_ = channel_create("data", "server.test", CHNL_AUTHENTICATION_NONE, CHNL_ENCRYPTION_STRONG,
                         nullptr, nullptr, nullptr, s_->cs_miobp);
    ASSERT_NE(ch_, nullptr);
    BIO* bio = BIO_new_tcptrans(client_, 1);
    ASSERT_NE(bio, nullptr);
    BIO_set_flags(bio, BIO_FLAGS_TRANSPORT_NO_DRAIN);
    ASSERT_EQ(channel_adopt_bio_for_testing(ch_, bio), 1);
    if (dataMode) {
      ASSERT_EQ(channel_set_data_mode(ch_, s_->cs_data.cs_dataChannelBufferPool), 1);
    }
    s_->cs_data.cs_dataChannel = ch_;
    s_->cs_control.cs_dataChannelState = dataState;
    s_->cs_control.cs_sessionState = SES_ACTIVE;
    s_->cs_config.cs_fileRetryCount = 2;
    s_->cs_streamsPrivate->inputEnabled = dataMode ? 1 : 0;
    s_->cs_streams[0].str_state = STR_IDLE;
    s_->cs_streams[1].str_state = STR_IDLE;
  }

  void startElementThread() {
    s_->cs_data.cs_dataElementThread = start_thread(data_element_thread, s_);
    ASSERT_NE(s_->cs_data.cs_dataElementThread, THREADS_NONE);
  }

  void TearDown() override {
    if (s_ == nullptr)
      return;
    __atomic_store_n(&s_->cs_control.cs_transferComplete, 1, __ATOMIC_RELEASE);
    session_lock_data(s_);
    s_->cs_data.cs_dataChannel = nullptr;
    session_unlock_data(s_);
    // The threads stop before the channel goes, as in the session.
    streams_term_threads_only();
    channel_close(ch_);
    streams_term(s_);
    lists_term(s_);
    delete s_->cs_shellPrivate;
    s_->cs_shellPrivate = nullptr;
    cte_session_free_blk(s_);
    s_ = nullptr;
    if (peer_ >= 0)
      ::close(peer_);
  }

  // Joins the threads without freeing anything (streams_term joins them again harmlessly).
  void streams_term_threads_only() {
    for (THREAD_ID* t : {&s_->cs_streams[0].str_workThreadId, &s_->cs_streams[1].str_workThreadId,
                         &s_->cs_data.cs_dataElementThread}) {
      const THREAD_ID id = *t;
      if (id == THREADS_NONE)
        continue;
      for (;;) {
        post_event(s_->cs_streams[0].str_workThreadEvent);
        post_event(s_->cs_streams[1].str_workThreadEvent);
        post_event(s_->cs_data.cs_debQueueEvent);
        if (wait_for_thread_termination(id, nullptr, 100) != THREAD_WAIT_TIMEDOUT)
          break;
      }
      *t = THREADS_NONE;
    }
  }

  // Writes all bytes to the client (waiting while the socket is full, and reading the client's
  // side meanwhile when pumpClient is set).
  void peerWrite(const std::string& bytes, bool pumpClient = true) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(peer_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << "peer write failed";
      if (pumpClient)
        pumpOnce();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // One pump step: the client reads what waits, its queued output goes onto the socket, and the
  // peer parses what arrived.
  void pumpOnce() {
    pollfd p{client_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0)
      data_channel_incoming_callback(s_);
    channel_detail::outgoing_event(ch_);
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(peer_, buf, sizeof(buf));
      if (n <= 0)
        break;
      inbound_.append(buf, static_cast<size_t>(n));
    }
    while (inbound_.size() >= 4) {
      const size_t len =
          (static_cast<uint8_t>(inbound_[2]) << 8) | static_cast<uint8_t>(inbound_[3]);
      if (inbound_.size() < 4 + len)
        break;
      Element e;
      e.type = static_cast<uint8_t>(inbound_[0]);
      e.stream = static_cast<uint8_t>(inbound_[1]);
      e.payload = inbound_.substr(4, len);
      inbound_.erase(0, 4 + len);
      std::lock_guard<std::mutex> g(sentMu_);
      sent_.push_back(std::move(e));
    }
  }

  // Pumps until pred holds (or 10 s pass). Returns pred's last value.
  bool pumpUntil(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pumpOnce();
      if (pred())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pumpOnce();
    return pred();
  }

  std::vector<Element> sent() {
    std::lock_guard<std::mutex> g(sentMu_);
    return sent_;
  }
  // The first element the client sent of `type` (payload text), or "" when none.
  bool sentType(int type, std::string* text = nullptr) {
    for (const auto& e : sent()) {
      if (e.type == type) {
        if (text != nullptr)
          *text = e.text();
        return true;
      }
    }
    return false;
  }
  int completion() {
    session_lock_control(s_);
    const int c = s_->cs_completionCode;
    session_unlock_control(s_);
    return c;
  }
  int queued() {
    session_lock_data(s_);
    int n = 0;
    for (auto* d = s_->cs_data.cs_debQueueHead; d != nullptr; d = d->deb_next)
      ++n;
    session_unlock_data(s_);
    return n;
  }

  Recorder rec_;
  cte_session_blk* s_ = nullptr;
  CHANNEL ch_ = nullptr;
  int client_ = -1;
  int peer_ = -1;
  std::string inbound_;
  std::mutex sentMu_;
  std::vector<Element> sent_;
};

}  // namespace data_test
