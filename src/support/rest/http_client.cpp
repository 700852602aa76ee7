#include "support/rest/http_client.hpp"

#include <stdexcept>

namespace rest {

std::shared_ptr<http_request> http_client::make(http_method method, const uri_builder& target) {
  std::lock_guard lock(_mutex);
  return std::make_shared<http_request>(method, target, _settings, _proxy);
}

std::shared_ptr<http_request> http_client::get(const uri_builder& target) {
  return make(http_method::get, target);
}

std::shared_ptr<http_request> http_client::post(const uri_builder& target) {
  return make(http_method::post, target);
}

void http_client::reset_proxy(std::shared_ptr<http_proxy>& proxy) {
  std::lock_guard lock(_mutex);
  if (proxy) {
    _proxy = *proxy;
  } else {
    _proxy.reset();
  }
}

void http_client::set_read_timeout(int seconds) {
  if (seconds < 0) {
    throw std::invalid_argument("negative read time-out");
  }
  set_read_timeout(std::chrono::seconds(seconds));
}

void http_client::set_read_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(_mutex);
  _settings.read_timeout = timeout;
}

}  // namespace rest
