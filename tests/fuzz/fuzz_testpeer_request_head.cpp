// Fuzz target for the test peer's request-head parser (everything before the blank line of a
// request). An accepted head must give a well-formed request whose fields hold no line breaks
// or stray blanks, and writing it back out in canonical form must parse to the same request.
// A refused head must come with a reason and leave nothing half-filled behind that matters.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http_server.hpp"

namespace {

using ferrybox::testpeer::HttpRequest;
using ferrybox::testpeer::parseRequestHead;

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

bool isToken(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool hasLineBreak(std::string_view text) {
  return text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos;
}

void checkWellFormed(const HttpRequest& r) {
  check(isToken(r.method));
  check(!r.target.empty() && r.target.front() == '/');
  check(r.target.find(' ') == std::string::npos && !hasLineBreak(r.target));
  check(r.target.compare(0, r.path.size(), r.path) == 0);
  check(r.path.find('?') == std::string::npos);
  check(r.path.size() == r.target.size() || r.target[r.path.size()] == '?');
  check(r.version == "HTTP/1.1" || r.version == "HTTP/1.0");
  for (const auto& [name, value] : r.headers) {
    check(isToken(name));
    check(!hasLineBreak(value));
    if (!value.empty()) {
      check(value.front() != ' ' && value.front() != '\t');
      check(value.back() != ' ' && value.back() != '\t');
    }
    // Look-up is case-insensitive and finds the first header of that name.
    std::string upper = name;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
      }
    }
    for (const auto& [n2, v2] : r.headers) {
      std::string u2 = n2;
      for (char& c : u2) {
        if (c >= 'a' && c <= 'z') {
          c = static_cast<char>(c - 'a' + 'A');
        }
      }
      if (u2 == upper) {
        check(r.header(upper) == v2);
        break;
      }
    }
  }
}

std::string canonical(const HttpRequest& r) {
  std::string out = r.method + " " + r.target + " " + r.version;
  for (const auto& [name, value] : r.headers) {
    out += "\r\n" + name + ": " + value;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  HttpRequest request;
  request.body = "left over";
  const std::string error = parseRequestHead(head, request);
  if (!error.empty()) {
    check(!hasLineBreak(error));
    check(request.body.empty());  // the output is reset before parsing
    return 0;
  }
  checkWellFormed(request);
  check(request.body.empty() && request.peer.empty());

  HttpRequest again;
  check(parseRequestHead(canonical(request), again).empty());
  check(again.method == request.method && again.target == request.target &&
        again.path == request.path && again.version == request.version &&
        again.headers == request.headers);
  return 0;
}
