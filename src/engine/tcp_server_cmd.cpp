// The server command connection used by the load-balancer probe.
#include "engine/tcp_server_cmd.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "engine/probe_answer.hpp"
#include "runtime/common.hpp"
#include "runtime/threads.hpp"
#include "transport/ssl_handler.hpp"
#include "transport/transport_bio.hpp"
#include "transport/transport_interface.hpp"

namespace {

// Used both for the probe's deadline (expiryTime) and for the time-out thread's wait;
// server_cmd_set_timeout_for_testing replaces it.
constexpr int kDefaultTimeoutMs = 60000;
constexpr int kConnectTimeoutMs = 30;  // the binding checks its connect deadline every 500 ms
constexpr int kTimeoutThreadJoinMs = 90000;
constexpr const char* kHandshakeRequest = "initiateSSLhandshake\n";
constexpr const char* kHostInfoCommand = "{ \"command\" : \"hostinfo\" }\n";

// Atomic because the test setter and the probes may run on different threads.
std::atomic<int> g_timeoutMs{kDefaultTimeoutMs};

}  // namespace

// Holds the state of one probe at a time; cleanup resets the connection parts after each probe, so
// the object can be probed again until it has been aborted.
struct svr_connect_info {
  std::string name = "server command";
  std::string serverName;  // the host dialled (relay or server)
  std::string targetName;  // the server whose identity the certificate must prove
  int serverPort = 0;
  int encryptionMode = SSL_MODE_STRONG;
  MIOB* miobp = nullptr;
  // Set only while server_cmd_send_probe sits in the transport's event wait; abort_wait_locked
  // aborts the wait only when it is set, so a late callback or time-out does nothing.
  int in_wait_mode = 0;
  int ssl_is_on = 0;
  int caRootDepth = -1;
  unsigned char sslPeerNameVerified = 0;
  BIO* bio = nullptr;
  SSL_CTX* sslContext = nullptr;
  int64_t expiryTime = 0;
  ssl_handler_info sslInfo{};
  ssl_callback_info cbInfo{};
  int incomingCallbacksRegistered = 0;
  const transport_interface* transportInterface = nullptr;
  TRNSPRT_CHNL transportChannel = nullptr;
  struct sockaddr_storage clientAddr {};
  char* resultHostName = nullptr;
  std::string answer;  // the answer's bytes gathered so far (at most PROBE_ANSWER_MAX)
  LOCK_ID svrlock = THREADS_NONE;
  // Atomic because the time-out thread stores its own id while the probing thread reads it.
  std::atomic<THREAD_ID> waiting_thread{THREADS_NONE};
  int return_code = PROBE_RC_FAILED;
  int verifyIdentity = 1;
  // Abort path: guarded by kickMutex, never by svrlock (the handshake holds svrlock).
  std::mutex kickMutex;
  // Never reset: once set, every later server_cmd_send_probe on this object fails before
  // connecting.
  bool aborted = false;
  bool transportLive = false;  // transportChannel may be used by server_cmd_abort
  int kickFd = -1;             // the connection's socket while it is open
};

namespace {

void lock_object(svr_connect_info* o) {
  MIOB_TRACE(o->miobp, "Waiting for the server command lock\n");
  if (wait_for_lock(o->svrlock, -1) != THREAD_WAIT_DONE) {
    MIOB_TRACE(o->miobp, "The wait for the server command lock was aborted\n");
    return;
  }
  MIOB_TRACE(o->miobp, "Obtained for the server command lock\n");
}

void unlock_object(svr_connect_info* o) {
  MIOB_TRACE(o->miobp, "Releasing the server command lock\n");
  release_lock(o->svrlock);
}

int socket_of(BIO* bio) {
  int fd = -1;
  if (bio != nullptr)
    BIO_get_fd(bio, &fd);
  return fd;
}

// Callers hold svrlock; clearing in_wait_mode makes the repeated calls from the callback, the
// time-out thread and cleanup harmless.
void abort_wait_locked(svr_connect_info* o) {
  if (o->in_wait_mode && o->transportInterface != nullptr && o->transportChannel != nullptr) {
    o->transportInterface->trnsprt_abort_events_wait(o->transportChannel);
  }
  o->in_wait_mode = 0;
}

// Counts as success only when the whole text went out in this one call; a partial send is a
// failure.
bool send_text(svr_connect_info* o, const char* text) {
  int err = 0;
  const int length = static_cast<int>(strlen(text));
  int sent;
  if (o->ssl_is_on) {
    sent = send_encrypted(&o->cbInfo, &o->sslInfo, text, length, o->bio, &err);
  } else {
    sent = send_in_clear(&o->cbInfo, &o->sslInfo, text, length, o->bio, &err);
  }
  return sent == length;
}

// TLS on the connection after the server asked for it. -> true when the handshake succeeded.
bool start_tls(svr_connect_info* o) {
  // The verification outputs are reset before each handshake. cbInfo keeps pointers into this
  // object's fields and strings, so they must stay unchanged until cleanup frees the SSL session.
  o->caRootDepth = -1;
  o->sslPeerNameVerified = 0;
  o->cbInfo.caRootDepth = &o->caRootDepth;
  o->cbInfo.name = o->name.c_str();
  // The certificate is checked against the probed server (targetName), not the relay that was
  // dialled (serverName).
  o->cbInfo.serverName = o->targetName.c_str();
  o->cbInfo.sslPeerNameVerified = &o->sslPeerNameVerified;
  o->cbInfo.doCleanShutdown = nullptr;
  o->cbInfo.isVerifyServerIdentity = static_cast<unsigned char>(o->verifyIdentity ? 1 : 0);
  o->cbInfo.miobp = o->miobp;
  if (setup_ssl(o->sslContext, o->bio, &o->sslInfo, &o->cbInfo, o->encryptionMode,
                o->name.c_str()) != 0) {
    return false;
  }
  int err = 0;
  if (initiate_ssl_handshake(&o->cbInfo, &o->sslInfo, o->expiryTime, o->bio, &err) != 1) {
    return false;
  }
  if (o->encryptionMode == SSL_MODE_UNSIGNED)
    o->sslInfo.sslHandshakeComplete = 0;
  o->ssl_is_on = 1;
  return true;
}

bool would_block(int err) {
  return err == ConvertErrorNum(EAGAIN, ERRNUM_CAT_SOCKET) ||
         err == ConvertErrorNum(EWOULDBLOCK, ERRNUM_CAT_SOCKET);
}

// One read of at most `room` bytes into `data` (terminated), through TLS when it is on. Returns
// the bytes read; 0 when nothing is there yet; -1 when the read failed or the stream ended (the
// result is then set and the wait aborted).
int read_piece_locked(svr_connect_info* o, char* data, int room) {
  int err = 0;
  const int got = o->ssl_is_on ? recv_encrypted(&o->cbInfo, &o->sslInfo, data, room, o->bio, &err)
                               : read_in_clear(&o->cbInfo, &o->sslInfo, data, room, o->bio, &err);
  // A return of 0 means the stream ended and counts as a failure; a negative return with EAGAIN or
  // EWOULDBLOCK returns 0 so the event wait goes on.
  if (got <= 0) {
    if (got < 0 && would_block(err))
      return 0;
    o->return_code = PROBE_RC_READ_FAILED;
    abort_wait_locked(o);
    return -1;
  }
  // Needs room + 1 bytes in data; both callers pass buffers of PROBE_ANSWER_MAX + 1 bytes with
  // room at most PROBE_ANSWER_MAX.
  data[got] = '\0';
  MIOB_TRACE(o->miobp, "The %s received %s from %s", o->name.c_str(), data, o->serverName.c_str());
  return got;
}

// Reads the answer (whatever comes in clear, or the host information under TLS) and ends the
// wait once it is whole, or once PROBE_ANSWER_MAX bytes came without closing it.
void finish_answer_locked(svr_connect_info* o) {
  char* host = nullptr;
  // Only a successful read replaces the result. On failure resultHostName stays null (send_probe
  // cleared it), so send_probe keeps the failure code.
  if (probe_read_answer(o->answer.data(), o->answer.size(), &host, o->miobp) == PROBE_RC_OK) {
    free(o->resultHostName);
    o->resultHostName = host;
  }
  // The wait ends whether or not the answer could be read.
  abort_wait_locked(o);
}

// In clear the server's one read is either the handshake request or an answer as it stands.
void incoming_clear_locked(svr_connect_info* o) {
  char data[PROBE_ANSWER_MAX + 1];
  const int got = read_piece_locked(o, data, PROBE_ANSWER_MAX);
  if (got <= 0)
    return;
  // The whole read must be exactly the request text; anything else, including the request split
  // over two reads, is parsed as an answer.
  if (strcmp(data, kHandshakeRequest) == 0) {
    if (!start_tls(o)) {
      o->return_code = PROBE_RC_READ_FAILED;  // the wait goes on until the deadline
    } else if (!send_text(o, kHostInfoCommand)) {
      o->return_code = PROBE_RC_READ_FAILED;
      abort_wait_locked(o);
    }
    return;
  }
  // In clear nothing is gathered: this single read is the whole answer.
  o->answer.assign(data, static_cast<size_t>(got));
  finish_answer_locked(o);
}

// Under TLS the answer may span several records: gather until it is whole (or the deadline).
void incoming_answer_locked(svr_connect_info* o) {
  char data[PROBE_ANSWER_MAX + 1];
  do {
    // room shrinks as bytes gather: after 1000 bytes only 23 are read. The loop stops at 1023, so
    // a read starts only with room left.
    const int room = PROBE_ANSWER_MAX - static_cast<int>(o->answer.size());
    const int got = read_piece_locked(o, data, room);
    if (got <= 0)
      return;
    o->answer.append(data, static_cast<size_t>(got));
  } while (probe_answer_state(o->answer.data(), o->answer.size()) == PROBE_ANSWER_INCOMPLETE &&
           o->answer.size() < PROBE_ANSWER_MAX && SSL_pending(o->sslInfo.sslHandle) > 0);
  // An answer that reaches PROBE_ANSWER_MAX bytes without closing still goes to
  // finish_answer_locked, which decides the outcome.
  if (probe_answer_state(o->answer.data(), o->answer.size()) == PROBE_ANSWER_INCOMPLETE &&
      o->answer.size() < PROBE_ANSWER_MAX) {
    return;  // the rest is still on its way
  }
  finish_answer_locked(o);
}

// Runs inside trnsprt_wait_for_events on the probing thread. ssl_is_on picks the phase: before the
// handshake the read is in clear, afterwards it is the answer.
void incoming_callback(void* ctx) {
  auto* o = static_cast<svr_connect_info*>(ctx);
  lock_object(o);
  if (o->ssl_is_on)
    incoming_answer_locked(o);
  else
    incoming_clear_locked(o);
  unlock_object(o);
}

int timeout_thread(void* arg) {
  auto* o = static_cast<svr_connect_info*>(arg);
  // Records its id so the probing thread can wake it early with post_thread_event.
  o->waiting_thread.store(get_object_id_thread());
  // Returns at the time-out, or earlier when the probing thread posts the event after its wait has
  // ended.
  wait_for_thread_event(g_timeoutMs.load());
  lock_object(o);
  if (o->in_wait_mode) {
    MIOB_TRACE(o->miobp, "The %s timed out waiting for response from %s", o->name.c_str(),
               o->serverName.c_str());
    abort_wait_locked(o);
  }
  unlock_object(o);
  MIOB_TRACE(o->miobp, "The server command timeout thread exits");
  return 0;
}

// Order matters. The wait ends first. The abort path is closed under kickMutex so server_cmd_abort
// cannot reach the channel once it is freed. The callback is deregistered before the SSL session
// and BIO it reads are freed. The transport goes last.
void cleanup(svr_connect_info* o) {
  lock_object(o);
  abort_wait_locked(o);
  {
    std::lock_guard<std::mutex> kick(o->kickMutex);
    o->transportLive = false;
    o->kickFd = -1;
  }
  if (o->incomingCallbacksRegistered && o->transportChannel != nullptr) {
    MIOB_TRACE(o->miobp, "Disabling %s callback\n", o->name.c_str());
    o->transportInterface->trnsprt_deregister_incoming_callback(o->transportChannel);
    o->incomingCallbacksRegistered = 0;
  }
  if (o->sslInfo.sslHandle != nullptr) {
    if (o->sslInfo.sslTrace) {
      MIOB_TRACE(o->miobp, "Shutting down the %s SSL connection to '%s'\n", o->name.c_str(),
                 o->serverName.c_str());
    }
    if (o->ssl_is_on) {
      // Non-blocking, so SSL_shutdown does not wait for the peer.
      BioSetBlocking(o->bio, 0);
      SSL_shutdown(o->sslInfo.sslHandle);
      o->ssl_is_on = 0;
    }
    SSL_free(o->sslInfo.sslHandle);  // frees the BIO too
    o->sslInfo.sslHandle = nullptr;
  } else if (o->bio != nullptr) {
    BIO_free(o->bio);
  }
  o->bio = nullptr;
  // Cleared so the next probe starts without the old handle.
  o->sslInfo = ssl_handler_info{};
  if (o->transportChannel != nullptr) {
    o->transportInterface->trnsprt_term(o->transportChannel);
    o->transportChannel = nullptr;
  }
  o->serverName.clear();
  unlock_object(o);
}

}  // namespace

svr_connect_info* server_cmd_init(SSL_CTX* sslContext, MIOB* miobp, int verifyIdentity) {
  auto* o = new (std::nothrow) svr_connect_info;
  if (o == nullptr) {
    MIOB_TRACE(miobp, "Insufficient memory for a new svr_connect_info block\n");
    return nullptr;
  }
  o->svrlock = create_lock(0);
  if (o->svrlock == THREADS_NONE) {
    MIOB_TRACE(miobp, "Insufficient memory for a new svr_connect_info block\n");
    delete o;
    return nullptr;
  }
  o->sslContext = sslContext;
  o->miobp = miobp;
  o->verifyIdentity = verifyIdentity;
  return o;
}

int server_cmd_send_probe(svr_connect_info* o, const char* hostName, int port,
                          const char* relayName) {
  if (o == nullptr || hostName == nullptr || relayName == nullptr)
    return PROBE_RC_FAILED;
  // Reset for each probe so nothing carries over from the previous one.
  o->return_code = PROBE_RC_FAILED;
  free(o->resultHostName);
  o->resultHostName = nullptr;
  o->answer.clear();
  {
    std::lock_guard<std::mutex> kick(o->kickMutex);
    // Checked before any channel exists, so an aborted object fails without connecting.
    if (o->aborted)
      return PROBE_RC_FAILED;
  }
  o->transportInterface = tcp_transport_get_interface();
  o->serverName = relayName;
  o->targetName = hostName;
  o->serverPort = port;
  o->expiryTime = 0;
  int64_t now = 0;
  getustimer(&now);
  // The deadline is in microseconds: 60000 ms gives now + 60,000,000 µs, which the TLS handshake
  // uses as its expiry.
  o->expiryTime = now + static_cast<int64_t>(g_timeoutMs.load()) * 1000;

  o->transportChannel =
      o->transportInterface->trnsprt_init(relayName, port, nullptr, 0, nullptr, nullptr, o->miobp);
  if (o->transportChannel == nullptr) {
    MIOB_TRACE(o->miobp, "Failed to initialize transport channel for connection to %s.", relayName);
    MIOB_TRACE(o->miobp, "A %s could not be created to send to %s:%d\n", o->name.c_str(), hostName,
               port);
    return PROBE_RC_FAILED;
  }
  {
    std::lock_guard<std::mutex> kick(o->kickMutex);
    // The channel becomes visible to server_cmd_abort only when no abort has come. An abort
    // arriving earlier only sets aborted, which the checks below then act on.
    o->transportLive = !o->aborted;
  }
  MIOB_TRACE(o->miobp, "The %s transport channel successfully created\n", o->name.c_str());
  bool connected =
      o->transportLive && o->transportInterface->trnsprt_connect(
                              o->transportChannel, &o->clientAddr, kConnectTimeoutMs) == 1;
  if (!connected) {
    MIOB_TRACE(o->miobp, "A %s socket could not be created to connect to %s:%d\n", o->name.c_str(),
               relayName, port);
  } else {
    o->bio = o->transportInterface->trnsprt_get_bio(o->transportChannel);
    if (o->bio == nullptr) {
      MIOB_TRACE(o->miobp, "Unable to make connection to %s, could not get bio socket wrapper\n",
                 relayName);
      MIOB_TRACE(o->miobp, "A %s transport bio could not be created connect to %s:%d\n",
                 o->name.c_str(), relayName, port);
      connected = false;
    } else {
      std::lock_guard<std::mutex> kick(o->kickMutex);
      // Records the socket so server_cmd_abort can shut it down while a read or handshake blocks.
      o->kickFd = socket_of(o->bio);
    }
  }
  if (connected) {
    // incomingCallbacksRegistered is cleared in cleanup, so the callback is registered again for
    // each probe.
    if (!o->incomingCallbacksRegistered) {
      MIOB_TRACE(o->miobp, "Enabling %s callback\n", o->name.c_str());
      o->incomingCallbacksRegistered = o->transportInterface->trnsprt_register_incoming_callback(
          o->transportChannel, incoming_callback, o);
    }
    std::string opening = "serverconnect\n";
    // Different names mean a relay is dialled: host "a" through relay "r" sends "connect a itc
    // high\n"; equal names send "serverconnect\n".
    if (strcmp(hostName, relayName) != 0)
      opening = "connect " + std::string(hostName) + " itc high\n";
    if (send_text(o, opening.c_str())) {
      lock_object(o);
      // Set under svrlock before the time-out thread starts, so both the thread and the callbacks
      // see the wait as active.
      o->in_wait_mode = 1;
      unlock_object(o);
      const THREAD_ID started = start_thread(timeout_thread, o);
      // Without this thread only the answer, a read failure or an abort ends the wait.
      if (started == THREADS_NONE) {
        MIOB_TRACE(o->miobp, "Warning: %s unable to start time out thread", o->name.c_str());
      }
      {
        // A cancel that came in before the wait began still ends it.
        std::lock_guard<std::mutex> kick(o->kickMutex);
        if (o->aborted)
          o->transportInterface->trnsprt_abort_events_wait(o->transportChannel);
      }
      o->transportInterface->trnsprt_wait_for_events(o->transportChannel);
      lock_object(o);
      // Cleared so a time-out thread that wakes late finds no wait to end.
      o->in_wait_mode = 0;
      unlock_object(o);
      if (started != THREADS_NONE) {
        THREAD_ID recorded = o->waiting_thread.load();
        // Wakes the thread through the id it recorded, or through the start id when it has not
        // recorded one yet, then joins it for at most 90 s.
        post_thread_event(recorded != THREADS_NONE ? recorded : started);
        wait_for_thread_termination(started, nullptr, kTimeoutThreadJoinMs);
        o->waiting_thread.store(THREADS_NONE);
      }
    }
  }
  {
    std::lock_guard<std::mutex> kick(o->kickMutex);
    if (o->aborted)
      o->return_code = PROBE_RC_FAILED;  // whatever the cut connection reported
  }
  if (o->resultHostName != nullptr)
    o->return_code = PROBE_RC_OK;
  cleanup(o);
  // cleanup leaves return_code and resultHostName alone, so the result and server_cmd_get_hostname
  // stay valid afterwards.
  return o->return_code;
}

void server_cmd_get_hostname(svr_connect_info* o, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0)
    return;
  buffer[0] = '\0';
  if (o == nullptr || o->resultHostName == nullptr)
    return;
  // The copy is bounded by size - 1: a 12-byte name with size 8 copies its first 7 bytes plus the
  // terminator.
  const size_t length = strnlen(o->resultHostName, size - 1);
  memcpy(buffer, o->resultHostName, length);
  buffer[length] = '\0';
}

void server_cmd_abort(svr_connect_info* o) {
  if (o == nullptr)
    return;
  std::lock_guard<std::mutex> kick(o->kickMutex);
  // Set before the transportLive check, so even when no channel is live, send_probe's later checks
  // see the abort.
  o->aborted = true;
  if (!o->transportLive)
    return;
  // Unblocks a handshake or read in progress, then ends the event wait.
  if (o->kickFd >= 0)
    shutdown(o->kickFd, SHUT_RDWR);
  o->transportInterface->trnsprt_abort_connection(o->transportChannel);
  o->transportInterface->trnsprt_abort_events_wait(o->transportChannel);
}

void server_cmd_term(svr_connect_info* o) {
  if (o == nullptr)
    return;
  cleanup(o);
  // Freed here, not in cleanup, so the name stays readable between probes.
  free(o->resultHostName);
  destroy_lock(o->svrlock);
  delete o;
}

void server_cmd_set_timeout_for_testing(int timeoutMs) {
  // For example 0 or -5 restores 60000 ms.
  g_timeoutMs.store(timeoutMs > 0 ? timeoutMs : kDefaultTimeoutMs);
}
