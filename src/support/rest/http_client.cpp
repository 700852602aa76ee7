#include "support/rest/http_client.hpp"

#include <stdexcept>

namespace rest {

std::shared_ptr<http_request> http_client::make(http_method method, const uri_builder& target) {
  // Copied under the lock; the pools may make this thread wait, which must not hold it.
  std::optional<http_client_settings> settings;
  std::optional<http_proxy> proxy;
  {
    std::lock_guard lock(_mutex);
    settings.emplace(_settings);
    proxy = _proxy;
  }
  auto& pool = method == http_method::get ? _get_pool : _stream_pool;
  std::shared_ptr<http_request> request = pool.acquire(method, target, *settings, proxy);
  if (!proxy) {
    return request;
  }
  std::shared_ptr<proxied_request> wrapper = _proxy_pool.acquire(std::move(request));
  // Shares the wrapper's ownership: the last reference returns the wrapper to the proxy pool,
  // and with it the request to its method's pool.
  http_request* const inner = wrapper->request.get();
  return std::shared_ptr<http_request>(std::move(wrapper), inner);
}

void http_client::cancel_pools() {
  _get_pool.cancel();
  _stream_pool.cancel();
  _proxy_pool.cancel();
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
