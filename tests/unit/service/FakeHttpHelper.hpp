#pragma once
// A scripted HTTP helper for the service request tests: answers from a queue (a response, or an
// exception with a given text), records every request it was asked to send. Thread-safe, so a
// test may watch it from another thread.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/HttpException.hpp"
#include "service/HttpHelper.hpp"

namespace Halvoric::Qrv::test {

struct ScriptedAnswer {
  HttpResponse response;
  std::string throwText;  // not empty: throw HttpException(throwText) instead
  static ScriptedAnswer status(std::uint16_t code, std::string message = {},
                               std::string body = {}) {
    return ScriptedAnswer{HttpResponse(code, message, body), {}};
  }
  static ScriptedAnswer failure(std::string text) { return ScriptedAnswer{{}, std::move(text)}; }
};

struct RecordedRequest {
  std::string method;  // "GET" or "POST"
  HttpRequest request;
};

class FakeHttpHelper : public HttpHelper {
 public:
  void script(std::vector<ScriptedAnswer> answers) {
    std::lock_guard<std::mutex> lock(_mutex);
    _answers.insert(_answers.end(), answers.begin(), answers.end());
  }
  HttpResponse performGet(const HttpRequest& request) override { return answer("GET", request); }
  HttpResponse performPost(const HttpRequest& request) override { return answer("POST", request); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _requests;
  }
  std::size_t requestCount() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _requests.size();
  }
  // Blocks until at least `count` requests were made.
  void waitForRequests(std::size_t count) const {
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait(lock, [&] { return _requests.size() >= count; });
  }

 private:
  HttpResponse answer(const std::string& method, const HttpRequest& request) {
    ScriptedAnswer next;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _requests.push_back({method, request});
      if (_answers.empty()) {
        next = ScriptedAnswer::failure("no scripted answer left");
      } else {
        next = _answers.front();
        _answers.pop_front();
      }
    }
    _changed.notify_all();
    if (!next.throwText.empty()) {
      throw HttpException(next.throwText);
    }
    return next.response;
  }

  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  std::deque<ScriptedAnswer> _answers;
  std::vector<RecordedRequest> _requests;
};

}  // namespace Halvoric::Qrv::test
