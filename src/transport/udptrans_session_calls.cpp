// The threaded "mxwan" session API: the connection calls (create, listen, accept, connect,
// send, recv, select, shutdown, destroy and the small queries) over the connection table, with
// their waits on connection events (see udptrans_session.hpp and udptrans_connections.hpp).
#include <chrono>

#include "transport/udptrans_session_internal.hpp"

namespace udptrans {

// ---- connection calls ------------------------------------------------------------------------

namespace {

// The error of a call on a session without a running core.
int no_session_error(udp_session* s) {
  return s->last_error != 0 ? s->last_error : ENETDOWN;
}

int connect_wait(udp_session* s, std::unique_lock<std::mutex>& lk, int cid,
                 steady::time_point deadline, const char* api) {
  for (;;) {
    if (s->cnx == nullptr) {
      return api_fail(s, api, no_session_error(s));
    }
    const int r = s->cnx->connect_status(cid);
    if (r == 0) {
      return api_exit(s, api, 0);
    }
    if (r != -EINPROGRESS) {
      return api_fail(s, api, -r);
    }
    if (!wait_event(s, lk, cid, CNCT_EV_SEND, deadline) && steady::now() >= deadline) {
      if (s->cnx != nullptr) {
        s->cnx->connect_give_up(cid, ETIMEDOUT);
      }
      return api_fail(s, api, ETIMEDOUT);
    }
  }
}

}  // namespace

int udptrans_create(UDP_SESSION sess) {
  constexpr const char* kApi = "udptrans_create";
  api_entry(sess, kApi, 0, 0);
  if (sess == nullptr) {
    return api_fail(sess, kApi, EINVAL);
  }
  std::lock_guard<std::mutex> g(sess->lock);
  if (sess->cnx == nullptr) {
    return api_fail(sess, kApi, no_session_error(sess));
  }
  const int r = sess->cnx->create();
  return r >= 0 ? api_exit(sess, kApi, r) : api_fail(sess, kApi, -r);
}

int udptrans_listen(UDP_SESSION sess, int lclCid, int queueLength) {
  constexpr const char* kApi = "udptrans_listen";
  api_entry(sess, kApi, lclCid, queueLength);
  if (sess == nullptr) {
    return api_fail(sess, kApi, EINVAL);
  }
  std::lock_guard<std::mutex> g(sess->lock);
  if (sess->cnx == nullptr) {
    return api_fail(sess, kApi, no_session_error(sess));
  }
  const int r = sess->cnx->listen(lclCid, queueLength);
  return r >= 0 ? api_exit(sess, kApi, r) : api_fail(sess, kApi, -r);
}

int udptrans_accept(UDP_SESSION sess, int lclCid) {
  constexpr const char* kApi = "udptrans_accept";
  api_entry(sess, kApi, lclCid, 0);
  if (sess == nullptr) {
    return api_fail(sess, kApi, EINVAL);
  }
  std::unique_lock<std::mutex> lk(sess->lock);
  for (;;) {
    if (sess->cnx == nullptr) {
      return api_fail(sess, kApi, no_session_error(sess));
    }
    const int r = sess->cnx->accept(lclCid);
    if (r >= 0) {
      return api_exit(sess, kApi, r);
    }
    if (r != -EAGAIN || !blocking(sess, lclCid)) {
      return api_fail(sess, kApi, -r);
    }
    wait_event(sess, lk, lclCid, CNCT_EV_RECV, steady::time_point::max());
  }
}

int udptrans_connect_timed(UDP_SESSION sess, int lclCid, int serverCid, int timeOut) {
  constexpr const char* kApi = "udptrans_connect";
  api_entry(sess, kApi, lclCid, serverCid);
  if (sess == nullptr) {
    return api_fail(sess, kApi, EINVAL);
  }
  std::unique_lock<std::mutex> lk(sess->lock);
  if (sess->cnx == nullptr) {
    return api_fail(sess, kApi, no_session_error(sess));
  }
  const int r = sess->cnx->connect_start(lclCid, serverCid);
  if (r != 0) {
    return api_fail(sess, kApi, -r);
  }
  if (!blocking(sess, lclCid)) {
    return api_fail(sess, kApi, EINPROGRESS);
  }
  return connect_wait(sess, lk, lclCid, deadline_after(timeOut), kApi);
}

int udptrans_connect(UDP_SESSION sess, int lclCid, int serverCid) {
  return udptrans_connect_timed(sess, lclCid, serverCid, -1);
}

namespace {

// One turn of a send: the tail and new packets (filled with the lock released). The bytes
// accepted, or a negative errno.
int send_turn(udp_session* s, std::unique_lock<std::mutex>& lk, int cid, const uint8_t* data,
              int length) {
  send_batch batch;
  const int r = s->cnx->send_begin(cid, data, length, &batch);
  if (r != 0) {
    return r;
  }
  if (batch.count == 0) {
    return batch.tail_bytes;
  }
  const uint64_t epoch = s->run_epoch;
  lk.unlock();
  connection_table::send_fill(&batch, data);
  lk.lock();
  if (s->cnx == nullptr || s->run_epoch != epoch) {
    dgb_put_chain(s->pool, batch.head);
    return batch.tail_bytes > 0 ? batch.tail_bytes : -no_session_error(s);
  }
  return s->cnx->send_commit(&batch);
}

}  // namespace

int udptrans_send(UDP_SESSION sess, int lclCid, const void* buffer, int length) {
  constexpr const char* kApi = "udptrans_send";
  api_entry(sess, kApi, lclCid, length);
  if (sess == nullptr || (buffer == nullptr && length > 0)) {
    return api_fail(sess, kApi, EINVAL);
  }
  const auto* data = static_cast<const uint8_t*>(buffer);
  std::unique_lock<std::mutex> lk(sess->lock);
  int total = 0;
  for (;;) {
    if (sess->cnx == nullptr) {
      return total > 0 ? api_exit(sess, kApi, total) : api_fail(sess, kApi, no_session_error(sess));
    }
    const int r = send_turn(sess, lk, lclCid, data + total, length - total);
    if (r > 0) {
      total += r;
    }
    if (total == length && r >= 0) {
      return api_exit(sess, kApi, total);
    }
    if (r < 0 && r != -EAGAIN) {
      return total > 0 ? api_exit(sess, kApi, total) : api_fail(sess, kApi, -r);
    }
    if (r == -EAGAIN) {
      if (sess->cnx == nullptr || !blocking(sess, lclCid)) {
        return total > 0 ? api_exit(sess, kApi, total) : api_fail(sess, kApi, EAGAIN);
      }
      wait_event(sess, lk, lclCid, CNCT_EV_SEND, steady::time_point::max());
    }
  }
}

int udptrans_recv(UDP_SESSION sess, int lclCid, void* buffer, int length) {
  constexpr const char* kApi = "udptrans_recv";
  api_entry(sess, kApi, lclCid, length);
  if (sess == nullptr || (buffer == nullptr && length > 0)) {
    return api_fail(sess, kApi, EINVAL);
  }
  std::unique_lock<std::mutex> lk(sess->lock);
  for (;;) {
    if (sess->cnx == nullptr) {
      // A reader whose session went away gets its error (or ECONNABORTED), never an end.
      return api_fail(sess, kApi, sess->last_error != 0 ? sess->last_error : ECONNABORTED);
    }
    const int r = sess->cnx->recv(lclCid, buffer, length);
    if (r >= 0) {
      return api_exit(sess, kApi, r);
    }
    if (r != -EAGAIN || !blocking(sess, lclCid)) {
      return api_fail(sess, kApi, -r);
    }
    wait_event(sess, lk, lclCid, CNCT_EV_RECV, steady::time_point::max());
  }
}

int udptrans_select(UDP_SESSION sess, cnct_set* rdCnctSet, cnct_set* wrCnctSet, int timeOut,
                    std::atomic<int>* interruptCtrl) {
  constexpr const char* kApi = "udptrans_select";
  api_entry(sess, kApi, timeOut, 0);
  if (sess == nullptr) {
    return api_fail(sess, kApi, EINVAL);
  }
  const steady::time_point deadline = deadline_after(timeOut);
  std::unique_lock<std::mutex> lk(sess->lock);
  for (;;) {
    if (interruptCtrl != nullptr && interruptCtrl->exchange(0) != 0) {
      return api_exit(sess, kApi, 1);
    }
    if (sess->cnx == nullptr) {
      return api_fail(sess, kApi, no_session_error(sess));
    }
    cnct_set rd, wr;
    const int n = sess->cnx->select(rdCnctSet, wrCnctSet, &rd, &wr);
    if (n < 0) {
      return api_fail(sess, kApi, -n);
    }
    if (n > 0 || steady::now() >= deadline) {
      if (rdCnctSet != nullptr) {
        *rdCnctSet = rd;
      }
      if (wrCnctSet != nullptr) {
        *wrCnctSet = wr;
      }
      return api_exit(sess, kApi, 0);
    }
    wait_block b;
    b.rd = rdCnctSet != nullptr ? *rdCnctSet : cnct_set{};
    b.wr = wrCnctSet != nullptr ? *wrCnctSet : cnct_set{};
    b.interrupt = interruptCtrl;
    wait_on(sess, lk, &b, deadline);
  }
}

int udptrans_select_interrupt(UDP_SESSION sess, std::atomic<int>* interruptCtrl) {
  constexpr const char* kApi = "udptrans_select_interrupt";
  api_entry(sess, kApi, 0, 0);
  if (sess == nullptr || interruptCtrl == nullptr) {
    return api_fail(sess, kApi, EINVAL);
  }
  std::lock_guard<std::mutex> g(sess->lock);
  interruptCtrl->store(1);
  for (wait_block* b = sess->waiters; b != nullptr; b = b->next) {
    if (b->interrupt == interruptCtrl && !b->posted) {
      b->posted = true;
      b->cv.notify_one();
    }
  }
  return api_exit(sess, kApi, 0);
}

int udptrans_shutdown(UDP_SESSION sess, int lclCid) {
  constexpr const char* kApi = "udptrans_shutdown";
  api_entry(sess, kApi, lclCid, 0);
  if (sess == nullptr) {
    return api_fail(sess, kApi, EINVAL);
  }
  std::unique_lock<std::mutex> lk(sess->lock);
  if (sess->cnx == nullptr) {
    return api_fail(sess, kApi, no_session_error(sess));
  }
  if (const int r = sess->cnx->shutdown_start(lclCid); r != 0) {
    return api_fail(sess, kApi, -r);
  }
  while (sess->cnx != nullptr && !sess->cnx->shutdown_sent(lclCid)) {
    if (const int r = sess->cnx->session_check(); r != 0) {
      return api_fail(sess, kApi, -r);
    }
    wait_event(sess, lk, lclCid, CNCT_EV_SHUT, steady::time_point::max());
  }
  if (sess->cnx == nullptr) {
    return api_fail(sess, kApi, no_session_error(sess));
  }
  sess->cnx->take_posted(lclCid, CNCT_EV_SHUT);
  return api_exit(sess, kApi, 0);
}

int udptrans_destroy(UDP_SESSION sess, int lclCid) {
  constexpr const char* kApi = "udptrans_destroy";
  api_entry(sess, kApi, lclCid, 0);
  if (sess == nullptr) {
    return api_fail(sess, kApi, EINVAL);
  }
  std::lock_guard<std::mutex> g(sess->lock);
  const int r = sess->cnx != nullptr ? sess->cnx->destroy(lclCid) : -EINVAL;
  return r >= 0 ? api_exit(sess, kApi, 0) : api_fail(sess, kApi, -r);
}

int udptrans_set_connection_mode(UDP_SESSION sess, int lclCid, int mode) {
  constexpr const char* kApi = "udptrans_set_connection_mode";
  api_entry(sess, kApi, lclCid, mode);
  if (sess == nullptr) {
    return api_fail(sess, kApi, EINVAL);
  }
  std::lock_guard<std::mutex> g(sess->lock);
  const int r = sess->cnx != nullptr ? sess->cnx->set_mode(lclCid, mode) : -EINVAL;
  return r >= 0 ? api_exit(sess, kApi, 0) : api_fail(sess, kApi, -r);
}

int udptrans_get_connection_error_status(UDP_SESSION sess, int lclCid, int* errNo) {
  constexpr const char* kApi = "udptrans_get_connection_error_status";
  api_entry(sess, kApi, lclCid, 0);
  if (sess == nullptr) {
    return api_fail(sess, kApi, EINVAL);
  }
  std::lock_guard<std::mutex> g(sess->lock);
  const int r = sess->cnx != nullptr ? sess->cnx->error_status(lclCid, errNo) : -EINVAL;
  return r >= 0 ? api_exit(sess, kApi, 0) : api_fail(sess, kApi, -r);
}

int udptrans_get_connection_pending(UDP_SESSION sess, int lclCid) {
  constexpr const char* kApi = "udptrans_get_connection_pending";
  api_entry(sess, kApi, lclCid, 0);
  if (sess == nullptr) {
    return api_fail(sess, kApi, EINVAL);
  }
  std::lock_guard<std::mutex> g(sess->lock);
  const int r = sess->cnx != nullptr ? sess->cnx->pending(lclCid) : -EINVAL;
  return r >= 0 ? api_exit(sess, kApi, r) : api_fail(sess, kApi, -r);
}

}  // namespace udptrans
