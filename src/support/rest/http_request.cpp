/*
 * Sends one request through its retry policy, each attempt on a fresh connection that is closed
 * when the attempt returns or throws. An attempt connects to the proxy or the target, opens a
 * CONNECT tunnel when an https target goes through a proxy, runs TLS for https, then writes the
 * text from write_request and reads the answer. pump() moves bytes from the connection into an
 * http_response_parser. finishResponse() turns the parser's end state into a response or a throw.
 * send() catches every std::exception of an attempt and turns it into a failure response. Each
 * attempt rewrites "host", "connection" and "content-length" in the shared _headers.
 */
#include "support/rest/http_request.hpp"

#include <exception>
#include <sstream>
#include <stdexcept>

#include "support/logger/logger.hpp"
#include "support/rest/http_connection.hpp"
#include "support/rest/http_response_parser.hpp"

namespace rest {
namespace {

// A function-local static, so the logger is looked up once and its first use is thread-safe.
std::shared_ptr<logger::logger> log() {
  static const auto instance = logger::logger::get("http_client");
  return instance;
}

// Errors caused by the stream ending get the prefix, so premature_end reads "Network error:
// Unexpected end of file while reading response body"; parse errors keep their bare text.
std::string failureText(http_parse_error error) {
  const std::string text(error_text(error));
  if (error == http_parse_error::unexpected_eof || error == http_parse_error::premature_end) {
    return "Network error: " + text;
  }
  return text;
}

// Feeds the response's bytes to `parser` until it is complete or failed or, with
// `stop_at_interim`, until a "100" interim answer ended. Bytes read but not yet consumed stay in
// `pending` for the next call.
http_parse_state pump(http_connection& connection, http_response_parser& parser,
                      std::string& pending, bool stop_at_interim) {
  // One read takes at most 16 KiB.
  char buffer[16 * 1024];
  for (;;) {
    // Bytes left over from the previous call (the part after a "100" answer) are fed before
    // anything new is read.
    if (!pending.empty()) {
      const auto result = parser.feed(pending);
      pending.erase(0, result.consumed);
      // An interim answer leaves the parser back at a status line, so without stop_at_interim the
      // loop feeds the rest of `pending` at once.
      if (result.state == http_parse_state::interim) {
        if (stop_at_interim) {
          return result.state;
        }
        continue;
      }
      if (result.state != http_parse_state::need_more) {
        return result.state;
      }
      // feed() reports need_more only after taking the whole input, so nothing is left to keep.
      pending.clear();
    }
    const std::size_t n = connection.read_some(buffer, sizeof buffer);
    // At end of stream finish() decides: a body running to the close is complete, a cut head or
    // body fails.
    if (n == 0) {
      return parser.finish();
    }
    pending.assign(buffer, n);
  }
}

std::shared_ptr<http_response> finishResponse(http_response_parser& parser,
                                              http_parse_state state) {
  // Any other state here is failed; the throw reaches send(), which makes it a failure response.
  if (state == http_parse_state::complete) {
    return http_response::from_parser(parser);
  }
  throw std::runtime_error(failureText(parser.error()));
}

// Reads one whole response (after any "100" interim answers) from `connection`.
std::shared_ptr<http_response> readResponse(http_connection& connection, bool connect_request) {
  http_response_parser parser;
  // With this flag a 2xx answer to a CONNECT is taken as having no body, so the tunnel's bytes are
  // not read as one.
  parser.set_connect_request(connect_request);
  std::string pending;
  const auto state = pump(connection, parser, pending, false);
  return finishResponse(parser, state);
}

}  // namespace

http_request::http_request(http_method method, const uri_builder& target,
                           const http_client_settings& settings, std::optional<http_proxy> proxy)
    : _method(method),
      _target(target),
      _proxy(std::move(proxy)),
      _retry(settings.default_retry),
      _read_timeout(settings.read_timeout),
      _connect_timeout(settings.connect_timeout),
      _tls(settings.tls) {
  // Set here so get_headers() shows it before send(); write_request() sets it again on every
  // attempt.
  set_host_header(_method, _target, *_headers);
}

void http_request::set_write_callback(std::function<void(std::ostream&)> callback) {
  // Only a POST takes a body; the check runs before the callback is stored.
  if (_method != http_method::post) {
    throw std::logic_error("a GET request has no body");
  }
  _write_callback = std::move(callback);
}

std::shared_ptr<http_response> http_request::attempt(const std::string& body) {
  // Local to the attempt: its destructor closes the socket on every return and every throw.
  http_connection connection;
  connection.set_cancel_token(_cancel);
  const bool via_proxy = _proxy.has_value();
  const uri_builder& peer = via_proxy ? _proxy->get_uri() : _target;
  connection.open(peer.host(), peer.port(), _connect_timeout, _read_timeout);
  // Through a proxy an https target needs a tunnel first; TLS then runs inside it with the target,
  // not the proxy.
  if (via_proxy && _target.is_secure()) {
    set_host_header(_method, _target, *_headers);
    connection.write_all(write_connect_request(_target, _headers->get("host")));
    auto answer = readResponse(connection, true);
    // A refused tunnel is returned like any answer, so the retry policy sees the proxy's status.
    if (answer->get_status() != 200) {
      return answer;  // the tunnel was refused: a failed attempt with the proxy's answer
    }
  }
  if (_target.is_secure()) {
    connection.upgrade_tls(_target.host(), _tls);
  }
  request_options options;
  options.keep_alive = _keep_alive;
  // Only plain http through a proxy names the full URL; inside a tunnel the target sees the
  // ordinary form.
  options.absolute_form = via_proxy && !_target.is_secure();
  const std::string wire = write_request(_method, _target, *_headers, options, body);
  if (_method != http_method::post || !_headers->expect_100()) {
    connection.write_all(wire);
    return readResponse(connection, false);
  }
  // The head first; the body only after the server's "100" interim answer. Any other answer
  // completes the request without the body.
  connection.write_all(std::string_view(wire).substr(0, wire.size() - body.size()));
  http_response_parser parser;
  std::string pending;
  // The parser and `pending` are kept across both pumps, so bytes read after the "100" answer's
  // blank line still reach the final response.
  auto state = pump(connection, parser, pending, true);
  // On any answer other than "100" the body is never sent and that answer is the result.
  if (state == http_parse_state::interim) {
    connection.write_all(body);
    state = pump(connection, parser, pending, false);
  }
  return finishResponse(parser, state);
}

std::shared_ptr<http_response> http_request::send() {
  // Each send() starts the policy and the count afresh, so a request can be sent again.
  _retry.reset();
  _attempts = 0;
  std::shared_ptr<http_response> last;
  while (_retry.remaining() > 0) {
    // A cancel seen before an attempt runs no attempt and yields a failure with cancelled_text.
    if (_cancel && _cancel->is_cancelled()) {
      last = http_response::failure(cancelled_text);
      break;
    }
    ++_attempts;
    try {
      // The callback runs again for every attempt, so each attempt sends a full body.
      std::string body;
      if (_write_callback) {
        std::ostringstream out;
        _write_callback(out);
        body = std::move(out).str();
      }
      last = attempt(body);
    } catch (const std::exception& e) {
      log()->print<logger::level::trace>("Error executing request: ", e.what());
      last = http_response::failure(e.what());
    }
    // After a cancel the policy is not consulted, so no further attempt can start.
    if (_cancel && _cancel->is_cancelled()) {
      break;  // the answer (or the cancel's failure) of this attempt is the last
    }
    // The policy gets the status, -1 for a failure; remaining() then decides whether the loop runs
    // again.
    _retry.on_attempt(last->get_status());
  }
  return last;
}

}  // namespace rest
