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

// The error of a read on a session that went away: its error, or ECONNABORTED (never an end).
int reader_gone_error(udp_session* s) {
  return s->last_error != 0 ? s->last_error : ECONNABORTED;
}

// Repeats step() (a connection-table call: a result >= 0 or a negative errno) while it answers
// -EAGAIN on blocking connection `cid`, waiting for event `ev` between tries. Fails with
// gone(s) when the table is gone. Lock held in lk.
template <class Step>
int retry_while_blocked(udp_session* s, std::unique_lock<std::mutex>& lk, const char* api, int cid,
                        cnct_event ev, int (*gone)(udp_session*), Step step) {
  for (;;) {
    if (s->cnx == nullptr) {
      return api_fail(s, api, gone(s));
    }
    const int r = step();
    if (r != -EAGAIN || !blocking(s, cid)) {
      return api_result(s, api, r);
    }
    wait_event(s, lk, cid, ev, steady::time_point::max());
  }
}

// A call on the connection table under the lock: fails with the session's error when there is
// no table, else answers step()'s result (>= 0, or a negative errno).
template <class Step>
int table_call(udp_session* s, const char* api, int64_t p2, int64_t p3, Step step) {
  return session_call(s, api, p2, p3, true, [&](std::unique_lock<std::mutex>&) {
    return s->cnx == nullptr ? api_fail(s, api, no_session_error(s)) : api_result(s, api, step());
  });
}

// A query of the connection table under the lock: EINVAL without a table; a success answers
// step()'s result, or 0 when `zeroOnSuccess`.
template <class Step>
int table_query(udp_session* s, const char* api, int64_t p2, int64_t p3, bool zeroOnSuccess,
                Step step) {
  return session_call(s, api, p2, p3, true, [&](std::unique_lock<std::mutex>&) {
    const int r = s->cnx != nullptr ? step() : -EINVAL;
    return api_result(s, api, zeroOnSuccess && r > 0 ? 0 : r);
  });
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
  return table_call(sess, "udptrans_create", 0, 0, [&] { return sess->cnx->create(); });
}

int udptrans_listen(UDP_SESSION sess, int lclCid, int queueLength) {
  return table_call(sess, "udptrans_listen", lclCid, queueLength,
                    [&] { return sess->cnx->listen(lclCid, queueLength); });
}

int udptrans_accept(UDP_SESSION sess, int lclCid) {
  constexpr const char* kApi = "udptrans_accept";
  return session_call(sess, kApi, lclCid, 0, true, [&](std::unique_lock<std::mutex>& lk) {
    return retry_while_blocked(sess, lk, kApi, lclCid, CNCT_EV_RECV, no_session_error,
                               [&] { return sess->cnx->accept(lclCid); });
  });
}

int udptrans_connect_timed(UDP_SESSION sess, int lclCid, int serverCid, int timeOut) {
  constexpr const char* kApi = "udptrans_connect";
  return session_call(sess, kApi, lclCid, serverCid, true, [&](std::unique_lock<std::mutex>& lk) {
    if (sess->cnx == nullptr) {
      return api_fail(sess, kApi, no_session_error(sess));
    }
    if (const int r = sess->cnx->connect_start(lclCid, serverCid); r != 0) {
      return api_fail(sess, kApi, -r);
    }
    if (!blocking(sess, lclCid)) {
      return api_fail(sess, kApi, EINPROGRESS);
    }
    return connect_wait(sess, lk, lclCid, deadline_after(timeOut), kApi);
  });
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

// Sends all `length` bytes on `cid` (lock held), waiting for room while the connection is
// blocking. Answers the bytes sent once some are, else the failure.
int send_all(udp_session* s, std::unique_lock<std::mutex>& lk, int cid, const uint8_t* data,
             int length, const char* api) {
  int total = 0;
  for (;;) {
    if (s->cnx == nullptr) {
      return total > 0 ? api_exit(s, api, total) : api_fail(s, api, no_session_error(s));
    }
    const int r = send_turn(s, lk, cid, data + total, length - total);
    if (r > 0) {
      total += r;
    }
    if (total == length && r >= 0) {
      return api_exit(s, api, total);
    }
    if (r < 0 && r != -EAGAIN) {
      return total > 0 ? api_exit(s, api, total) : api_fail(s, api, -r);
    }
    if (r == -EAGAIN) {
      if (s->cnx == nullptr || !blocking(s, cid)) {
        return total > 0 ? api_exit(s, api, total) : api_fail(s, api, EAGAIN);
      }
      wait_event(s, lk, cid, CNCT_EV_SEND, steady::time_point::max());
    }
  }
}

// One look at the connections of a select (lock held): true when the select ends, with *rv
// its answer (the sets are written back when it ends in time).
bool select_turn(udp_session* s, cnct_set* rdSet, cnct_set* wrSet, std::atomic<int>* interruptCtrl,
                 steady::time_point deadline, const char* api, int* rv) {
  if (interruptCtrl != nullptr && interruptCtrl->exchange(0) != 0) {
    *rv = api_exit(s, api, 1);
    return true;
  }
  if (s->cnx == nullptr) {
    *rv = api_fail(s, api, no_session_error(s));
    return true;
  }
  cnct_set rd, wr;
  const int n = s->cnx->select(rdSet, wrSet, &rd, &wr);
  if (n < 0) {
    *rv = api_fail(s, api, -n);
    return true;
  }
  if (n == 0 && steady::now() < deadline) {
    return false;
  }
  if (rdSet != nullptr) {
    *rdSet = rd;
  }
  if (wrSet != nullptr) {
    *wrSet = wr;
  }
  *rv = api_exit(s, api, 0);
  return true;
}

}  // namespace

int udptrans_send(UDP_SESSION sess, int lclCid, const void* buffer, int length) {
  constexpr const char* kApi = "udptrans_send";
  const bool argsOk = buffer != nullptr || length <= 0;
  return session_call(sess, kApi, lclCid, length, argsOk, [&](std::unique_lock<std::mutex>& lk) {
    return send_all(sess, lk, lclCid, static_cast<const uint8_t*>(buffer), length, kApi);
  });
}

int udptrans_recv(UDP_SESSION sess, int lclCid, void* buffer, int length) {
  constexpr const char* kApi = "udptrans_recv";
  const bool argsOk = buffer != nullptr || length <= 0;
  return session_call(sess, kApi, lclCid, length, argsOk, [&](std::unique_lock<std::mutex>& lk) {
    return retry_while_blocked(sess, lk, kApi, lclCid, CNCT_EV_RECV, reader_gone_error,
                               [&] { return sess->cnx->recv(lclCid, buffer, length); });
  });
}

int udptrans_select(UDP_SESSION sess, cnct_set* rdCnctSet, cnct_set* wrCnctSet, int timeOut,
                    std::atomic<int>* interruptCtrl) {
  constexpr const char* kApi = "udptrans_select";
  const steady::time_point deadline = deadline_after(timeOut);
  return session_call(sess, kApi, timeOut, 0, true, [&](std::unique_lock<std::mutex>& lk) {
    int rv = 0;
    while (!select_turn(sess, rdCnctSet, wrCnctSet, interruptCtrl, deadline, kApi, &rv)) {
      wait_block b;
      b.rd = rdCnctSet != nullptr ? *rdCnctSet : cnct_set{};
      b.wr = wrCnctSet != nullptr ? *wrCnctSet : cnct_set{};
      b.interrupt = interruptCtrl;
      wait_on(sess, lk, &b, deadline);
    }
    return rv;
  });
}

int udptrans_select_interrupt(UDP_SESSION sess, std::atomic<int>* interruptCtrl) {
  constexpr const char* kApi = "udptrans_select_interrupt";
  const bool argsOk = interruptCtrl != nullptr;
  return session_call(sess, kApi, 0, 0, argsOk, [&](std::unique_lock<std::mutex>&) {
    interruptCtrl->store(1);
    for (wait_block* b = sess->waiters; b != nullptr; b = b->next) {
      if (b->interrupt == interruptCtrl && !b->posted) {
        b->posted = true;
        b->cv.notify_one();
      }
    }
    return api_exit(sess, kApi, 0);
  });
}

namespace {

// Waits (lock held) until the shutdown of `cid` is sent. 0, or a negative errno.
int wait_shutdown_sent(udp_session* s, std::unique_lock<std::mutex>& lk, int cid) {
  while (s->cnx != nullptr && !s->cnx->shutdown_sent(cid)) {
    if (const int r = s->cnx->session_check(); r != 0) {
      return r;
    }
    wait_event(s, lk, cid, CNCT_EV_SHUT, steady::time_point::max());
  }
  if (s->cnx == nullptr) {
    return -no_session_error(s);
  }
  s->cnx->take_posted(cid, CNCT_EV_SHUT);
  return 0;
}

}  // namespace

int udptrans_shutdown(UDP_SESSION sess, int lclCid) {
  constexpr const char* kApi = "udptrans_shutdown";
  return session_call(sess, kApi, lclCid, 0, true, [&](std::unique_lock<std::mutex>& lk) {
    if (sess->cnx == nullptr) {
      return api_fail(sess, kApi, no_session_error(sess));
    }
    if (const int r = sess->cnx->shutdown_start(lclCid); r != 0) {
      return api_fail(sess, kApi, -r);
    }
    return api_result(sess, kApi, wait_shutdown_sent(sess, lk, lclCid));
  });
}

int udptrans_destroy(UDP_SESSION sess, int lclCid) {
  return table_query(sess, "udptrans_destroy", lclCid, 0, true,
                     [&] { return sess->cnx->destroy(lclCid); });
}

int udptrans_set_connection_mode(UDP_SESSION sess, int lclCid, int mode) {
  return table_query(sess, "udptrans_set_connection_mode", lclCid, mode, true,
                     [&] { return sess->cnx->set_mode(lclCid, mode); });
}

int udptrans_get_connection_error_status(UDP_SESSION sess, int lclCid, int* errNo) {
  return table_query(sess, "udptrans_get_connection_error_status", lclCid, 0, true,
                     [&] { return sess->cnx->error_status(lclCid, errNo); });
}

int udptrans_get_connection_pending(UDP_SESSION sess, int lclCid) {
  return table_query(sess, "udptrans_get_connection_pending", lclCid, 0, false,
                     [&] { return sess->cnx->pending(lclCid); });
}

}  // namespace udptrans
