#pragma once
// The common part of the built-in HTTPS client: the request and response buffers, the
// connection (a TLS stream over a TCP socket, both owned here), every wait bounded by a
// deadline, and the reading of the response: head, status line, headers and a body framed by
// RFC 7230 section 3.3.3 (chunked to the last chunk, Content-Length exactly, otherwise to the
// end of the stream), with size caps.
//
// One object serves one request over one connection and is used by one thread at a time.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/HttpHelper.hpp"
#include "service/IHttpClientImpl.hpp"

namespace Halvoric::Qrv {

// Incremental decoder of a chunked response body. Chunk sizes are hexadecimal in either case;
// chunk extensions after ";" are ignored; the data of each chunk must be followed by its line
// end (blanks allowed before it), otherwise "Http Response length error."; trailer lines after
// the last chunk are skipped up to the empty line that ends the message. Pure; one thread at a
// time.
class ChunkedBodyDecoder {
 public:
  enum class State { NeedMore, Done, Failed };

  // The decoded body may not exceed `maxBodyBytes`; trailers may not exceed `maxTrailerBytes`.
  ChunkedBodyDecoder(std::size_t maxBodyBytes, std::size_t maxTrailerBytes);

  // Consumes bytes of the body as they arrive (any split), appending decoded data to `out`
  // when it is not null. Bytes after the end of the message are not consumed. Once Done or
  // Failed, further input changes nothing.
  State feed(std::string_view bytes, std::string* out);
  // The stream ended: Done when the last chunk had arrived (trailers may be cut off), else
  // Failed with "Unexpected end of stream inside a chunked response body".
  State finish();

  [[nodiscard]] State state() const noexcept { return _state; }
  // The failure text: "Http Response length error." (bytes after a chunk's data),
  // "Invalid chunk size in response", "Response body too large", "Response trailers too large"
  // or the end-of-stream text above.
  [[nodiscard]] const std::string& error() const noexcept { return _error; }
  // Bytes of all input fed so far that belong to the body: the whole body's length once Done
  // (bytes after it are not counted); not meaningful after a failure.
  [[nodiscard]] std::size_t consumed() const noexcept { return _consumed; }

 private:
  enum class Phase { SizeLine, Data, DataEnd, Trailer };
  void fail(std::string text);
  void onSizeLine();
  bool takeLine(std::string_view bytes, std::size_t& i);

  std::size_t _maxBody;
  std::size_t _maxTrailer;
  State _state = State::NeedMore;
  Phase _phase = Phase::SizeLine;
  std::string _line;
  std::size_t _remaining = 0;  // data bytes left in the current chunk
  std::size_t _decoded = 0;
  std::size_t _trailerBytes = 0;
  std::size_t _consumed = 0;
  std::string _error;
};

class AbstractBoostHttpClientImpl : public IHttpClientImpl {
 public:
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  // A response's version word must start with this.
  static constexpr std::string_view HTTP_VERSION_LINE = "HTTP/1";

  // How the body of the response being read is delimited.
  enum class BodyFraming { None, Length, Chunked, UntilClose };

  AbstractBoostHttpClientImpl(const HttpRequest& request, HttpClientSettings settings);
  ~AbstractBoostHttpClientImpl() override;
  AbstractBoostHttpClientImpl(const AbstractBoostHttpClientImpl&) = delete;
  AbstractBoostHttpClientImpl& operator=(const AbstractBoostHttpClientImpl&) = delete;

  // Puts `requestText` in the request buffer, runs startConnect() (connect, send, receive the
  // whole response), then forms the body: the decoded chunks of a chunked response (throws
  // HttpException with the decoder's text, e.g. "Http Response length error."), otherwise the
  // Content-Length bytes or everything up to the end of the stream. Returns the response.
  HttpResponse sendRequest(const std::string& requestText) override;
  // Closes the connection on the I/O thread (a name look-up under way still ends only when the
  // system resolver returns); every later wait throws HttpException("Request cancelled").
  void cancel() override;

  // Connects, sends the request buffer and reads the whole response into the response buffer,
  // with the status line and headers stored in the response.
  virtual void startConnect() = 0;

  // Response-reading steps over the response buffer; pure, public for tests.
  //
  // True when the buffer holds a complete head (an empty line ended by LF or CR LF); records
  // where the body starts. Throws HttpException("Response header too large") when the head is
  // or would be larger than maxHeaderBytes.
  bool isHeaderComplete();
  // Parses the status line of the complete head: version word, status code, rest of the line
  // (leading blank kept) as the message. Throws HttpException "Invalid response Http Version: "
  // + version when the version does not start with "HTTP/1", "Invalid response status code"
  // unless the code is three digits from 100 to 999.
  void readStatusLine();
  // Stores the head's header lines (split at the first ":", trimmed, lower-cased by
  // HttpResponse::addHeader; lines without ":" ignored) and decides the body framing for
  // `requestWasConnect` (a 2xx answer to CONNECT has no body). Throws HttpException for a
  // Content-Length that is not plain decimal or a transfer coding other than "chunked" alone
  // on top of others, and "Response body too large" for a declared length over the cap.
  void processHeaders(bool requestWasConnect = false);
  // True when the response has a body to read (chunked, a non-zero length, or to the end).
  [[nodiscard]] bool isBodyExpected() const noexcept;
  // Sets the body from the buffered bytes after the head (exactly Content-Length bytes or all
  // of them) / decodes the buffered chunked body (throws HttpException on a framing error).
  void writeResponseBody();
  void writeResponseChunkedBody();
  // True once the buffered body bytes hold the whole body for the decided framing (always
  // false for UntilClose). Throws HttpException("Response body too large") past the caps.
  bool isBodyComplete();

  // Appends bytes to the response buffer (test seam for the steps above).
  void appendResponseBytes(std::string_view bytes) { _responseStreamBuf.append(bytes); }
  [[nodiscard]] const HttpResponse& response() const noexcept { return _httpResponse; }
  [[nodiscard]] BodyFraming framing() const noexcept { return _framing; }

 protected:
  enum class Layer { Plain, Tls };  // the TCP socket itself, or the TLS stream over it
  enum class ReadResult { Data, End, Truncated };  // end: clean EOF / close_notify

  // Runs the io_context until the pending operation completes or `timeout` (cut to the
  // request's overall deadline) passes; on time-out calls `cancel` (empty: closes the
  // connection), lets the operation finish as aborted and throws HttpException(what +
  // " timed out"), or HttpException("request timed out") when the overall deadline came first.
  void runWithDeadline(std::chrono::milliseconds timeout, const std::string& what,
                       const std::function<void()>& cancel = {});
  // Resolves `host`:`port` and connects the socket to the results in order until one accepts
  // (creates the TLS stream over it from `ctx`). Throws boost::system::system_error with
  // context "resolve" or "connect", HttpException on time-out.
  void connectSocket(const std::string& host, std::uint16_t port, boost::asio::ssl::context& ctx);
  // Writes all of `bytes`; throws system_error ("write") or HttpException on time-out.
  void writeAll(Layer layer, std::string_view bytes);
  // Reads what is available (at least one byte) into the response buffer.
  ReadResult readSome(Layer layer);
  // Reads until isHeaderComplete(); end of stream first: HttpException.
  void readHeaders(Layer layer);
  // Reads until the body is whole per the framing; a premature end is an HttpException, a
  // truncated TLS close counts as the end only for a body delimited by the end of the stream.
  void readBody(Layer layer);
  // Forgets the response read so far (status 0, no headers, empty buffer).
  void clearResponse();

  std::string _requestStreamBuf;
  std::string _responseStreamBuf;
  boost::asio::io_context _ioService;
  HttpRequest _httpRequest;
  HttpResponse _httpResponse;
  URL _url;
  std::shared_ptr<TlsStream> _socket;

  HttpClientSettings _settings;
  std::chrono::steady_clock::time_point _requestDeadline;
  std::size_t _headerEnd = std::string::npos;  // offset of the body in the response buffer
  std::size_t _headSearchFrom = 0;
  BodyFraming _framing = BodyFraming::None;
  std::size_t _contentLength = 0;
  std::unique_ptr<ChunkedBodyDecoder> _chunkScan;  // finds the end of a chunked body
  std::size_t _chunkScanned = 0;
  std::atomic<bool> _cancelled{false};  // set by cancel() from any thread
};

}  // namespace Halvoric::Qrv
