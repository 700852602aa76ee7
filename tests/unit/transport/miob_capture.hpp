// A message I/O block that records traces and numbered messages, for the transport tests.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "messages/miob.hpp"

namespace ferrybox::test {

// Routes a MIOB's error, info and trace routines into this object's lists, each routine getting
// `this` back as its context. The std::mutex member makes the class neither copyable nor movable,
// so the `this` stored in miob_ stays valid for the object's whole life. Tests hand miob() to the
// code under test and query the lists afterwards.
class MiobCapture {
 public:
  // One captured error or info message; params holds the formatted text, cut to 8191 bytes by the
  // fixed buffer in onMessage.
  struct Message {
    unsigned id;
    int severity;
    std::string params;
  };

  // Error and info both go to onMessage, so the two kinds are told apart only by the severity each
  // call passes.
  MiobCapture() {
    miob_.errorRtn = &MiobCapture::onMessage;
    miob_.errorCtx = this;
    miob_.infoRtn = &MiobCapture::onMessage;
    miob_.infoCtx = this;
    miob_.traceRtn = &MiobCapture::onTrace;
    miob_.traceCtx = this;
  }
  MIOB* miob() { return &miob_; }

  // Returns a copy taken under the lock, so callers can walk it while other threads keep
  // appending.
  std::vector<std::string> traces() const {
    std::lock_guard<std::mutex> g(mu_);
    return traces_;
  }
  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> g(mu_);
    return messages_;
  }
  // In the order recorded, with repeated ids kept.
  std::vector<unsigned> ids() const {
    std::vector<unsigned> out;
    for (const auto& m : messages())
      out.push_back(m.id);
    return out;
  }
  bool hasMessage(unsigned id) const {
    for (const auto& m : messages()) {
      if (m.id == id)
        return true;
    }
    return false;
  }
  // Gives the params of the first match; an empty string means either no such message or empty
  // params, so use hasMessage to tell them apart.
  std::string paramsOf(unsigned id) const {
    for (const auto& m : messages()) {
      if (m.id == id)
        return m.params;
    }
    return {};
  }
  // Each trace is searched on its own, so text split across two trace calls is not found.
  bool traced(const std::string& text) const {
    for (const auto& t : traces()) {
      if (t.find(text) != std::string::npos)
        return true;
    }
    return false;
  }
  std::string allTraces() const {
    std::string all;
    for (const auto& t : traces())
      all += t;
    return all;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    traces_.clear();
    messages_.clear();
  }

 private:
  // Trace texts carry their own line ends, so the stderr echo adds none. The echo happens only
  // when FERRYBOX_TEST_TRACE is set.
  static void onTrace(void* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    auto* self = static_cast<MiobCapture*>(ctx);
    if (std::getenv("FERRYBOX_TEST_TRACE") != nullptr)
      std::fprintf(stderr, "TRACE %s", buf);
    std::lock_guard<std::mutex> g(self->mu_);
    self->traces_.emplace_back(buf);
  }
  // The two unnamed string arguments are ignored.
  static void onMessage(void* ctx, unsigned id, int severity, const char*, const char*,
                        const char* fmt, ...) __attribute__((format(printf, 6, 7))) {
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    auto* self = static_cast<MiobCapture*>(ctx);
    if (std::getenv("FERRYBOX_TEST_TRACE") != nullptr)
      std::fprintf(stderr, "MSG %u %s\n", id, buf);
    std::lock_guard<std::mutex> g(self->mu_);
    self->messages_.push_back({id, severity, buf});
  }

  // Value-initialized, so every routine and context left unset in the constructor is null.
  MIOB miob_{};
  mutable std::mutex mu_;
  std::vector<std::string> traces_;
  std::vector<Message> messages_;
};

}  // namespace ferrybox::test
