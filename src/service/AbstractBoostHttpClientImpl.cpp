/*
 * Performs one HTTP/1.x exchange over a Boost.Asio TLS stream, or over the TCP layer beneath it.
 * Each resolve, connect, write and read is a single asynchronous operation driven by
 * runWithDeadline, which bounds it by its own timeout and the request-wide deadline and also
 * honours cancel(). Received bytes accumulate in _responseStreamBuf. isHeaderComplete finds the
 * end of the head, readStatusLine and processHeaders choose the body framing, and readBody reads
 * until isBodyComplete agrees. For chunked bodies, ChunkedBodyDecoder scans incrementally while
 * reading and decodes once more into text when sendRequest extracts the body.
 */
#include "service/AbstractBoostHttpClientImpl.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <functional>

#include "service/HttpException.hpp"

namespace Halvoric::Qrv {
namespace {

// Without this cap a peer could grow _line without bound by never sending a line end. A longer
// size line fails as an invalid chunk size.
constexpr std::size_t kMaxChunkLine = 4096;  // a chunk-size line with its extensions
// readHeaders skips at most this many 1xx answers before the final one.
constexpr int kMaxInterimResponses = 8;
// Size of the stack buffer readSome uses, so each read appends at most 16 KiB.
constexpr std::size_t kReadPiece = 16 * 1024;

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// Returns -1 for a non-hex byte, which ends the digit run in onSizeLine.
int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// A word from the peer made safe for an exception text: printable ASCII only, at most 32 bytes.
std::string printable(std::string_view word) {
  std::string out;
  // Only the first 32 bytes are kept, and any byte outside printable ASCII is shown as '?'.
  for (const char c : word.substr(0, 32)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u >= 0x20 && u < 0x7f) ? c : '?';
  }
  return out;
}

// The next line of `head` starting at `pos` (without its LF and a CR before it); moves `pos`
// past the line end. Returns false at the end of `head`.
bool nextLine(std::string_view head, std::size_t& pos, std::string_view& line) {
  if (pos >= head.size()) {
    return false;
  }
  const auto lf = head.find('\n', pos);
  // A last line without an LF is still returned whole, and pos moves to the end so the next call
  // returns false.
  const std::size_t end = lf == std::string_view::npos ? head.size() : lf;
  line = head.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  pos = lf == std::string_view::npos ? head.size() : lf + 1;
  return true;
}

bool isTruncation(const boost::system::error_code& ec) {
  // stream_truncated is Boost's code for a TLS stream whose TCP connection closed without
  // close_notify.
  if (ec == boost::asio::ssl::error::stream_truncated) {
    return true;
  }
  // OpenSSL 3 reports a TCP close without close_notify as its own error when it sees it first.
  return ec.category() == boost::asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) ==
             SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

}  // namespace

// ---- ChunkedBodyDecoder ---------------------------------------------------------------------

ChunkedBodyDecoder::ChunkedBodyDecoder(std::size_t maxBodyBytes, std::size_t maxTrailerBytes)
    : _maxBody(maxBodyBytes), _maxTrailer(maxTrailerBytes) {}

// Once the state is Failed, feed's loop stops at once and later input is ignored. The text stays
// available through error().
void ChunkedBodyDecoder::fail(std::string text) {
  _state = State::Failed;
  _error = std::move(text);
}

// Collects bytes of the current line up to and including its LF; true when the line is whole
// (then in _line without the LF).
bool ChunkedBodyDecoder::takeLine(std::string_view bytes, std::size_t& i) {
  const auto lf = bytes.find('\n', i);
  const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf;
  // Example: in the size-line phase with 4000 bytes already held in _line and 200 more before the
  // LF, 4200 exceeds 4096 and the chunk size is reported invalid.
  const std::size_t limit = _phase == Phase::Trailer ? _maxTrailer : kMaxChunkLine;
  if (_line.size() + (end - i) > limit) {
    fail(_phase == Phase::Trailer ? "Response trailers too large"
                                  : "Invalid chunk size in response");
    return false;
  }
  _line.append(bytes.substr(i, end - i));
  if (_phase == Phase::Trailer) {
    // Trailer bytes are summed over all trailer lines, not just the current one, so many short
    // trailer lines also reach _maxTrailer. LFs are not counted.
    _trailerBytes += end - i;
    if (_trailerBytes > _maxTrailer) {
      fail("Response trailers too large");
      return false;
    }
  }
  // For a partial line, i moves to the end of the input and the partial text stays in _line until
  // the next feed call.
  i = end;
  if (lf == std::string_view::npos) {
    return false;
  }
  ++i;
  return true;
}

void ChunkedBodyDecoder::onSizeLine() {
  const std::string_view line = trim(_line);
  std::size_t size = 0;
  std::size_t digits = 0;
  while (digits < line.size() && hexValue(line[digits]) >= 0) {
    size = size * 16 + static_cast<std::size_t>(hexValue(line[digits]));
    ++digits;
    // The size is checked after every digit, so a long hex run stops before size_t can overflow.
    // With _maxBody at 1 MiB, "FFFFFFFFFF" fails at the sixth digit, because 0xFFFFFF exceeds
    // 0x100000 while 0xFFFFF does not.
    if (size > _maxBody) {
      fail("Response body too large");
      return;
    }
  }
  const std::string_view rest = trim(line.substr(digits));
  // Chunk extensions after ';' are accepted and ignored. "1a;name=v" gives 26, while "1a x" and
  // ";x" fail.
  if (digits == 0 || (!rest.empty() && rest.front() != ';')) {
    fail("Invalid chunk size in response");
    return;
  }
  // A zero-size chunk is the last one, and only trailer lines follow it.
  if (size == 0) {
    _phase = Phase::Trailer;
    return;
  }
  // The limit applies to the running total. With _maxBody 100, chunks of 60 and 50 fail at the
  // second one, because 110 exceeds 100.
  if (_decoded + size > _maxBody) {
    fail("Response body too large");
    return;
  }
  _remaining = size;
  _phase = Phase::Data;
}

// May be called repeatedly with successive pieces, and the phase and partial line carry across
// calls. A null out scans the framing without storing the data.
ChunkedBodyDecoder::State ChunkedBodyDecoder::feed(std::string_view bytes, std::string* out) {
  std::size_t i = 0;
  while (_state == State::NeedMore && i < bytes.size()) {
    switch (_phase) {
      case Phase::SizeLine:
        if (takeLine(bytes, i)) {
          onSizeLine();
          _line.clear();
        }
        break;
      case Phase::Data: {
        // Copies as much of the current chunk as this piece holds, and the rest is taken in later
        // calls.
        const std::size_t n = std::min(_remaining, bytes.size() - i);
        if (out != nullptr) {
          out->append(bytes.substr(i, n));
        }
        i += n;
        _remaining -= n;
        _decoded += n;
        if (_remaining == 0) {
          _phase = Phase::DataEnd;
        }
        break;
      }
      case Phase::DataEnd: {
        // Only blanks may stand between the chunk's data and its line end; decided byte by
        // byte so that a stray byte fails at once instead of waiting for a line end.
        const char c = bytes[i++];
        // For "abc\r\n" the CR is skipped as white space and the LF returns to reading a size
        // line. A letter in that position fails immediately.
        if (c == '\n') {
          _phase = Phase::SizeLine;
        } else if (!isSpace(c)) {
          fail("Http Response length error.");
        }
        break;
      }
      case Phase::Trailer:
        if (takeLine(bytes, i)) {
          // Only an empty trailer line ends the body. Trailer lines with content are checked
          // against the limit and then discarded.
          if (trim(_line).empty()) {
            _state = State::Done;
          }
          _line.clear();
        }
        break;
    }
  }
  // Bytes after the end of the body are not counted, because the loop stops once the state is
  // Done.
  _consumed += i;
  return _state;
}

// Called at the end of the stream. Inside the trailers, a missing final empty line is accepted; in
// any other phase the body was cut short.
ChunkedBodyDecoder::State ChunkedBodyDecoder::finish() {
  if (_state == State::NeedMore) {
    if (_phase == Phase::Trailer) {
      _state = State::Done;
    } else {
      fail("Unexpected end of stream inside a chunked response body");
    }
  }
  return _state;
}

// ---- AbstractBoostHttpClientImpl --------------------------------------------------------------

AbstractBoostHttpClientImpl::AbstractBoostHttpClientImpl(const HttpRequest& request,
                                                         HttpClientSettings settings)
    : _httpRequest(request), _url(request.getUrl()), _settings(std::move(settings)) {
  // Set at construction and set again in sendRequest, so the request-wide timeout counts from the
  // send.
  _requestDeadline = std::chrono::steady_clock::now() + _settings.requestTimeout;
}

AbstractBoostHttpClientImpl::~AbstractBoostHttpClientImpl() {
  if (_socket) {
    boost::system::error_code ignored;
    // Closes the TCP connection beneath the TLS layer. Any close error is discarded so the
    // destructor cannot throw.
    _socket->lowest_layer().close(ignored);
  }
}

HttpResponse AbstractBoostHttpClientImpl::sendRequest(const std::string& requestText) {
  _requestStreamBuf = requestText;
  // The deadline restarts here, so time spent between construction and sending is not charged to
  // the request.
  _requestDeadline = std::chrono::steady_clock::now() + _settings.requestTimeout;
  startConnect();
  // startConnect is expected to have read the response by this point. The body is then taken from
  // _responseStreamBuf according to the framing processHeaders chose.
  if (_framing == BodyFraming::Chunked) {
    writeResponseChunkedBody();
  } else {
    writeResponseBody();
  }
  return _httpResponse;
}

void AbstractBoostHttpClientImpl::clearResponse() {
  // Resets every piece of per-response parsing state, including the incremental chunk scan.
  // readHeaders relies on this between interim answers.
  _httpResponse = HttpResponse();
  _responseStreamBuf.clear();
  _headerEnd = std::string::npos;
  _headSearchFrom = 0;
  _framing = BodyFraming::None;
  _contentLength = 0;
  _chunkScan.reset();
  _chunkScanned = 0;
}

bool AbstractBoostHttpClientImpl::isHeaderComplete() {
  if (_headerEnd != std::string::npos) {
    return true;
  }
  // The head ends at the first empty line: LF LF or LF CR LF.
  for (std::size_t pos = _responseStreamBuf.find('\n', _headSearchFrom); pos != std::string::npos;
       pos = _responseStreamBuf.find('\n', pos + 1)) {
    std::size_t next = pos + 1;
    // For a buffer ending in "\r\n\r\n", the first of those LFs is followed by a CR and then an
    // LF. The head therefore ends just after the last LF.
    if (next < _responseStreamBuf.size() && _responseStreamBuf[next] == '\r') {
      ++next;
    }
    if (next < _responseStreamBuf.size() && _responseStreamBuf[next] == '\n') {
      // next + 1 is the length of the whole head, including its final empty line.
      if (next + 1 > _settings.maxHeaderBytes) {
        throw HttpException("Response header too large");
      }
      _headerEnd = next + 1;
      return true;
    }
    if (next >= _responseStreamBuf.size()) {
      break;  // the bytes after this LF have not arrived yet: look again from here
    }
  }
  // Resume from the last LF that might begin the empty line.
  const auto lastLf = _responseStreamBuf.rfind('\n');
  // Only the last LF could still start the empty line once more bytes arrive. Every earlier LF was
  // followed by a byte that rules this out.
  _headSearchFrom = lastLf == std::string::npos ? 0 : lastLf;
  // Caps an unfinished head too, so a peer that never sends the empty line cannot grow the buffer
  // without bound.
  if (_responseStreamBuf.size() > _settings.maxHeaderBytes) {
    throw HttpException("Response header too large");
  }
  return false;
}

void AbstractBoostHttpClientImpl::readStatusLine() {
  const std::string_view head(_responseStreamBuf.data(), _headerEnd == std::string::npos
                                                             ? _responseStreamBuf.size()
                                                             : _headerEnd);
  std::size_t pos = 0;
  std::string_view line;
  nextLine(head, pos, line);
  const auto versionEnd = std::find_if(line.begin(), line.end(), isBlank);
  const std::string_view version(line.data(), static_cast<std::size_t>(versionEnd - line.begin()));
  // Only the first HTTP_VERSION_LINE.size() bytes are compared, so a longer word that begins with
  // it is accepted.
  if (version.substr(0, HTTP_VERSION_LINE.size()) != HTTP_VERSION_LINE) {
    throw HttpException("Invalid response Http Version: " + printable(version));
  }
  std::string_view rest = line.substr(version.size());
  while (!rest.empty() && isBlank(rest.front())) {
    rest.remove_prefix(1);
  }
  const auto codeEnd = std::find_if(rest.begin(), rest.end(), isBlank);
  const std::string_view code(rest.data(), static_cast<std::size_t>(codeEnd - rest.begin()));
  // Three digits, 100 to 999.
  if (code.size() != 3 || code.front() == '0' || !std::all_of(code.begin(), code.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    throw HttpException("Invalid response status code");
  }
  _httpResponse.setStatusCode(static_cast<std::uint16_t>(std::stoi(std::string(code))));
  // The message keeps the blank after the code, so "HTTP/1.1 200 OK" gives " OK".
  _httpResponse.setStatusMessage(std::string(rest.substr(code.size())));
}

void AbstractBoostHttpClientImpl::processHeaders(bool requestWasConnect) {
  const std::string_view head(_responseStreamBuf.data(), _headerEnd == std::string::npos
                                                             ? _responseStreamBuf.size()
                                                             : _headerEnd);
  std::size_t pos = 0;
  std::string_view line;
  nextLine(head, pos, line);  // the status line
  // Reading stops at the empty line. Lines without a colon, or with an empty name, are skipped,
  // and names and values are trimmed.
  while (nextLine(head, pos, line) && !line.empty()) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string_view name = trim(line.substr(0, colon));
    if (name.empty()) {
      continue;
    }
    _httpResponse.addHeader(std::string(name), std::string(trim(line.substr(colon + 1))));
  }

  const int status = _httpResponse.getStatusCode();
  const HttpHeaders& headers = _httpResponse.getHeaders();
  _framing = BodyFraming::None;
  _contentLength = 0;
  // These answers never carry a body: 1xx, 204, 304, and any 2xx to a CONNECT request.
  if ((status >= 100 && status < 200) || status == 204 || status == 304 ||
      (requestWasConnect && status >= 200 && status < 300)) {
    return;
  }
  // Transfer-Encoding is checked first, so it overrides any Content-Length sent with it.
  const auto coding = headers.find("transfer-encoding");
  if (coding != headers.end()) {
    // Chunked must be the only coding: this client asks for none, and could not undo others.
    if (_httpResponse.isTransferEncodingChunked()) {
      _framing = BodyFraming::Chunked;
      return;
    }
    // A value that mentions chunked but is not accepted by isTransferEncodingChunked is refused
    // rather than guessed at.
    if (coding->second.find("chunked") != std::string::npos) {
      throw HttpException("Unsupported response transfer coding");
    }
    _framing = BodyFraming::UntilClose;  // a coding without chunked: the body runs to the end
    return;
  }
  const auto length = headers.find("content-length");
  if (length != headers.end()) {
    const std::string& text = length->second;
    // At most 19 digits keeps stoull within range, since any 19-digit number is below 2^64. Values
    // such as "+5", "-1" or "5, 5" fail the digit test.
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      throw HttpException("Invalid response Content-Length");
    }
    const unsigned long long value = std::stoull(text);
    if (value > _settings.maxBodyBytes) {
      throw HttpException("Response body too large");
    }
    _contentLength = static_cast<std::size_t>(value);
    // A zero length sets no framing, so readBody does not wait for a body.
    _framing = _contentLength == 0 ? BodyFraming::None : BodyFraming::Length;
    return;
  }
  _framing = BodyFraming::UntilClose;
}

bool AbstractBoostHttpClientImpl::isBodyExpected() const noexcept {
  return _framing != BodyFraming::None;
}

bool AbstractBoostHttpClientImpl::isBodyComplete() {
  // These are the bytes after the head. The min covers _headerEnd still being npos.
  const std::size_t have =
      _responseStreamBuf.size() - std::min(_headerEnd, _responseStreamBuf.size());
  switch (_framing) {
    case BodyFraming::None:
      return true;
    case BodyFraming::Length:
      return have >= _contentLength;
    case BodyFraming::UntilClose:
      // A body that runs until the connection closes is never complete while reading. Only the
      // size cap is enforced here.
      if (have > _settings.maxBodyBytes) {
        throw HttpException("Response body too large");
      }
      return false;
    case BodyFraming::Chunked:
      break;
  }
  // The scanning decoder is created on the first chunked check. _chunkScanned records how many
  // body bytes it has seen, so each call feeds only the bytes that arrived since the last one.
  if (!_chunkScan) {
    _chunkScan =
        std::make_unique<ChunkedBodyDecoder>(_settings.maxBodyBytes, _settings.maxHeaderBytes);
    _chunkScanned = 0;
  }
  const std::string_view fresh =
      std::string_view(_responseStreamBuf).substr(_headerEnd + _chunkScanned);
  _chunkScanned += fresh.size();
  const auto state = _chunkScan->feed(fresh, nullptr);
  // A framing error ends the reading; writeResponseChunkedBody reports it.
  if (state != ChunkedBodyDecoder::State::NeedMore) {
    return true;
  }
  // Chunk framing may add to the data; bound what is buffered all the same.
  if (have > 2 * _settings.maxBodyBytes + _settings.maxHeaderBytes) {
    throw HttpException("Response body too large");
  }
  return false;
}

void AbstractBoostHttpClientImpl::writeResponseBody() {
  if (_framing == BodyFraming::None || _headerEnd == std::string::npos) {
    _httpResponse.setBody(std::string());
    return;
  }
  std::string body = _responseStreamBuf.substr(_headerEnd);
  // Extra bytes beyond the declared length are dropped. With Content-Length 5, "helloXY" gives
  // "hello".
  if (_framing == BodyFraming::Length && body.size() > _contentLength) {
    body.resize(_contentLength);
  }
  _httpResponse.setBody(body);
}

void AbstractBoostHttpClientImpl::writeResponseChunkedBody() {
  // A fresh decoder works through the whole raw body again, this time storing the data. The
  // trailer limit reuses maxHeaderBytes.
  ChunkedBodyDecoder decoder(_settings.maxBodyBytes, _settings.maxHeaderBytes);
  std::string body;
  const std::string_view raw = _headerEnd == std::string::npos
                                   ? std::string_view()
                                   : std::string_view(_responseStreamBuf).substr(_headerEnd);
  auto state = decoder.feed(raw, &body);
  // finish accepts a body whose trailers end without the final empty line, and fails any other
  // cut-off body.
  if (state == ChunkedBodyDecoder::State::NeedMore) {
    state = decoder.finish();
  }
  if (state == ChunkedBodyDecoder::State::Failed) {
    throw HttpException(decoder.error());
  }
  _httpResponse.setBody(body);
}

// ---- I/O with deadlines ---------------------------------------------------------------------

void AbstractBoostHttpClientImpl::cancel() {
  // The atomic flag may be set from any thread. The close itself is posted so that it runs on the
  // I/O thread.
  _cancelled.store(true);
  // Runs on the thread that runs the I/O (now, or in its next run): the pending operation ends
  // as aborted, and runWithDeadline sees the flag.
  boost::asio::post(_ioService, [this] {
    if (_socket) {
      boost::system::error_code ignored;
      _socket->lowest_layer().close(ignored);
    }
  });
}

void AbstractBoostHttpClientImpl::runWithDeadline(std::chrono::milliseconds timeout,
                                                  const std::string& what,
                                                  const std::function<void()>& cancel) {
  static const std::string kCancelled = "Request cancelled";
  if (_cancelled.load()) {
    throw HttpException(kCancelled);
  }
  const auto own = std::chrono::steady_clock::now() + timeout;
  // Whichever deadline comes first applies, and it decides the message. A read stopped by the
  // request deadline reports "request timed out"; otherwise it reports "read timed out".
  const bool overall = _requestDeadline < own;
  const auto limit = overall ? _requestDeadline : own;
  // Required because a previous run left the I/O context stopped, and run_until would otherwise
  // return at once.
  _ioService.restart();
  _ioService.run_until(limit);
  // stopped() means the context ran out of work, which here means the single pending handler has
  // run.
  if (_ioService.stopped()) {
    if (_cancelled.load()) {
      throw HttpException(kCancelled);
    }
    return;  // the operation completed (its handler ran)
  }
  // Time is up: abort the pending operation (by default by closing the socket) and run it to
  // its end so that no handler outlives this frame.
  if (cancel) {
    cancel();
  } else if (_socket) {
    boost::system::error_code ignored;
    _socket->lowest_layer().close(ignored);
  }
  // Runs the aborted operation to its end so its handler, which writes to the caller's locals by
  // reference, finishes before those locals go out of scope.
  _ioService.restart();
  _ioService.run();
  throw HttpException(overall ? std::string("request timed out") : what + " timed out");
}

void AbstractBoostHttpClientImpl::connectSocket(const std::string& host, std::uint16_t port,
                                                boost::asio::ssl::context& ctx) {
  using boost::asio::ip::tcp;
  // Each connect creates a new stream, replacing any previous one.
  _socket = std::make_shared<TlsStream>(_ioService, ctx);

  tcp::resolver resolver(_ioService);
  boost::system::error_code resolveError;
  tcp::resolver::results_type endpoints;
  // The handler writes these locals by reference. runWithDeadline returns only after the handler
  // has run, whether the operation completed or was aborted.
  resolver.async_resolve(host, std::to_string(port),
                         [&](const boost::system::error_code& ec, tcp::resolver::results_type r) {
                           resolveError = ec;
                           endpoints = std::move(r);
                         });
  // A cancelled look-up still ends only when the system resolver returns.
  runWithDeadline(_settings.connectTimeout, "resolve", [&resolver] { resolver.cancel(); });
  if (resolveError) {
    // Resolve and connect failures surface as boost::system::system_error rather than
    // HttpException.
    throw boost::system::system_error(resolveError, "resolve");
  }

  boost::system::error_code connectError;
  // async_connect tries the resolved endpoints in order until one connects.
  boost::asio::async_connect(
      _socket->lowest_layer(), endpoints,
      [&](const boost::system::error_code& ec, const tcp::endpoint&) { connectError = ec; });
  runWithDeadline(_settings.connectTimeout, "connect");
  if (connectError) {
    throw boost::system::system_error(connectError, "connect");
  }
}

// Layer::Tls writes through the TLS stream. Any other layer writes to the TCP stream beneath it
// without encryption.
void AbstractBoostHttpClientImpl::writeAll(Layer layer, std::string_view bytes) {
  boost::system::error_code error;
  auto done = [&](const boost::system::error_code& ec, std::size_t) { error = ec; };
  // The buffer points into `bytes`, which the caller keeps alive because runWithDeadline waits for
  // the write to finish.
  const auto buffer = boost::asio::buffer(bytes.data(), bytes.size());
  if (layer == Layer::Tls) {
    boost::asio::async_write(*_socket, buffer, done);
  } else {
    boost::asio::async_write(_socket->next_layer(), buffer, done);
  }
  runWithDeadline(_settings.ioTimeout, "write");
  if (error) {
    throw boost::system::system_error(error, "write");
  }
}

AbstractBoostHttpClientImpl::ReadResult AbstractBoostHttpClientImpl::readSome(Layer layer) {
  // The buffer lives on the stack; the read ends before this function returns because
  // runWithDeadline waits for it.
  char piece[kReadPiece];
  boost::system::error_code error;
  std::size_t got = 0;
  auto done = [&](const boost::system::error_code& ec, std::size_t n) {
    error = ec;
    got = n;
  };
  if (layer == Layer::Tls) {
    _socket->async_read_some(boost::asio::buffer(piece), done);
  } else {
    _socket->next_layer().async_read_some(boost::asio::buffer(piece), done);
  }
  runWithDeadline(_settings.ioTimeout, "read");
  // Bytes are appended before the error check, so any data reported together with an error is
  // kept.
  _responseStreamBuf.append(piece, got);
  if (!error) {
    return ReadResult::Data;
  }
  // A clean end of stream. A TLS truncation is reported separately, so that only readers that
  // accept it treat it as an end.
  if (error == boost::asio::error::eof) {
    return ReadResult::End;
  }
  if (layer == Layer::Tls && isTruncation(error)) {
    return ReadResult::Truncated;
  }
  throw boost::system::system_error(error, "read");
}

void AbstractBoostHttpClientImpl::readHeaders(Layer layer) {
  for (int interim = 0;; ++interim) {
    while (!isHeaderComplete()) {
      // After the stream ends, the head may still be complete from bytes already buffered, so it
      // is checked once more before failing.
      if (readSome(layer) != ReadResult::Data && !isHeaderComplete()) {
        throw HttpException("Unexpected end of stream while reading the response header");
      }
    }
    readStatusLine();
    const int status = _httpResponse.getStatusCode();
    // Interim answers (100 Continue, 102, 103) come before the real one; 101 would end HTTP.
    if (status < 100 || status >= 200 || status == 101) {
      return;
    }
    // interim starts at 0, so eight 1xx answers are skipped and a ninth one throws.
    if (interim >= kMaxInterimResponses) {
      throw HttpException("Too many interim responses");
    }
    // Bytes after an interim head belong to the next answer, such as the start of the 200 head
    // arriving in the same read, so they are carried over.
    const std::string after = _responseStreamBuf.substr(_headerEnd);
    clearResponse();
    _responseStreamBuf = after;
  }
}

void AbstractBoostHttpClientImpl::readBody(Layer layer) {
  while (!isBodyComplete()) {
    const ReadResult result = readSome(layer);
    if (result == ReadResult::Data) {
      continue;
    }
    // The peer closed. Only a body delimited by the end of the stream may end here; its end
    // may also be a TLS close without close_notify (the peer's length is unknown anyway).
    if (_framing == BodyFraming::UntilClose) {
      (void)isBodyComplete();  // applies the size cap to the last bytes
      return;
    }
    // A fixed-length or chunked body may have been completed by the bytes of this last read.
    if (isBodyComplete()) {
      return;
    }
    if (_framing == BodyFraming::Chunked && _chunkScan) {
      // finish reports Done only when the stream ended inside the trailers. Every other cut-off in
      // the chunk framing throws the decoder's error.
      _chunkScan->finish();
      if (_chunkScan->state() == ChunkedBodyDecoder::State::Done) {
        return;  // only trailers were cut off
      }
      throw HttpException(_chunkScan->error());
    }
    // Reached when a fixed-length body ended short of its declared length.
    throw HttpException("Unexpected end of stream inside the response body");
  }
}

}  // namespace Halvoric::Qrv
