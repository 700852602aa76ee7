// The HTTP tunnel's request header: one of four fixed texts (GET or POST, direct or through a
// proxy) written into the caller's buffer with a bounds check on every piece.
#include "transport/httptrans_request.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "util/base64.hpp"

namespace httptrans {

namespace {

constexpr std::string_view kTunnelPath = "/halvoric/tunnel/v2/http?unique=";
constexpr std::string_view kLinesBeforeCookie =
    "HTTP-Version: HTTP/1.1\n"
    "Content-Type: application/x-www-form-urlencoded; charset=UTF8\n"
    "Proxy-Connection: Keep-Alive\n";
constexpr std::string_view kUserAgentLine = "User-Agent: Halvoric HTTP Tunnel Client\n";
constexpr std::string_view kClosingLines =
    "Accept: text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2\n"
    "Connection: keep-alive\n"
    "\n";

// Appends text to a fixed buffer; once a piece does not fit, every later piece is refused too.
// The last byte of the buffer is kept for the terminating NUL.
class header_writer {
 public:
  explicit header_writer(std::span<char> out)
      : out_(out.first(std::min(out.size(), kHeaderBufferSize))) {}

  void text(std::string_view piece) {
    if (overflow_ || out_.empty() || piece.size() > out_.size() - 1 - size_) {
      overflow_ = true;
      return;
    }
    std::copy(piece.begin(), piece.end(), out_.data() + size_);
    size_ += piece.size();
  }

  void number(int64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    text(std::string_view(digits, static_cast<size_t>(result.ptr - digits)));
  }

  // "name:port"
  void host(const request_target& target) {
    text(target.serverName);
    text(":");
    number(target.serverPort);
  }

  // The length written, NUL-terminated, or 0 after an overflow.
  size_t finish() {
    if (overflow_)
      return 0;
    out_[size_] = '\0';
    return size_;
  }

 private:
  std::span<char> out_;
  size_t size_ = 0;
  bool overflow_ = false;
};

// A name goes into the request line and the Host line as it is: anything but visible ASCII
// could end a line early or split the request line.
bool is_header_safe(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > ' ' && byte < 0x7F;
  });
}

void write_request_line(header_writer& w, bool isGet, const request_target& target,
                        int64_t uniqueMs) {
  w.text(isGet ? "GET " : "POST ");
  if (target.viaProxy) {
    w.text("http://");
    w.host(target);
  }
  w.text(kTunnelPath);
  w.number(uniqueMs);
  w.text(" HTTP/1.1\n");
}

}  // namespace

request_header build_request_header(std::span<char> out, const request_target& target,
                                    int64_t uniqueMs, std::span<const uint8_t> content) {
  request_header result;
  if (!is_header_safe(target.serverName)) {
    result.error = header_error::invalid_target;
    return result;
  }
  result.isGet = content.size() < kGetContentLimit;
  std::string cookie;  // at most 2732 characters for a GET's content
  if (result.isGet) {
    cookie =
        b64_encode(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()),
                   B64_URL, true);
    if (cookie.size() > kMaxCookieLength) {
      result.error = header_error::encoding;
      return result;
    }
    result.cookieLength = cookie.size();
  }
  header_writer w(out);
  write_request_line(w, result.isGet, target, uniqueMs);
  w.text(kLinesBeforeCookie);
  if (result.isGet) {
    w.text("Cookie: p=");
    w.text(cookie);
    w.text("\n");
  }
  w.text(kUserAgentLine);
  w.text("Host: ");
  w.host(target);
  w.text("\n");
  if (!result.isGet) {
    w.text("Content-Length: ");
    w.number(static_cast<int64_t>(content.size()));
    w.text("\n");
  }
  w.text(kClosingLines);
  result.length = w.finish();
  if (result.length == 0) {
    result.error = header_error::overflow;
    result.cookieLength = 0;
  }
  return result;
}

}  // namespace httptrans
